#include "periph/Sensor.h"
#include "periph/SensorGroup.h"

#include <iomanip>

namespace Periph {

namespace {

constexpr std::memory_order RELAXED = std::memory_order_relaxed;

// Edges of the validity windows, in millivolts. 444 mV and 432 mV lie just below the 4 mA
// reading of a 120-ohm loop resistor (480 mV); 5000 mV is the converter's full scale and
// 2640 mV lies above the 20 mA reading (2400 mV).
constexpr float LOOP_LOW_MV = 444.0f;
constexpr float LOOP_HIGH_MV = 5000.0f;
constexpr float TEMP_LOW_MV = 432.0f;
constexpr float TEMP_HIGH_MV = 2640.0f;

// The open window (low, high): a value equal to either end is invalid.
bool inWindow(float v, float low, float high) {
    return v > low && v < high;
}

// (b * x - a) * c - d in single precision (the library is built without contraction into
// fused multiply-adds, so this rounds the same on every target).
float loopValue(float x, float a, float b, float c, float d) {
    float t = b * x;
    t = t - a;
    t = t * c;
    return t - d;
}

// The low end of a loop input's window: computed in double precision and rounded once to
// float, while the high end and every sample are computed in single precision. With the
// signal processor's factors a sample of exactly 444 mV or 5000 mV then lands on an end and
// is refused.
float loopLowEnd(float a, float b, float c, float d) {
    double low = (double(b) * double(LOOP_LOW_MV) - double(a)) * double(c) - double(d);
    return static_cast<float>(low);
}

void printFixedWidth(std::ostream& os, float v, const char* unit) {
    std::streamsize oldPrecision = os.precision(3);
    os << std::setw(10) << v << unit;
    os.precision(oldPrecision);
}

} // namespace

std::ostream& operator<<(std::ostream& os, const SensorValue& v) {
    return os << v.get();
}

std::ostream& operator<<(std::ostream& os, const Pressure& p) {
    printFixedWidth(os, p.get(), " Bar");
    return os;
}

std::ostream& operator<<(std::ostream& os, const Temperature& t) {
    printFixedWidth(os, t.get(), " Celsius");
    return os;
}

std::ostream& operator<<(std::ostream& os, Sensor& s) {
    s.dump(os);
    return os;
}

// ---- 4-20 mA loop conversion ----

void LoopConversion::setFactors(float na, float nb, float nc, float nd) {
    a.store(na, RELAXED);
    b.store(nb, RELAXED);
    c.store(nc, RELAXED);
    d.store(nd, RELAXED);
    validLow.store(loopLowEnd(na, nb, nc, nd), RELAXED);
    validHigh.store(loopValue(LOOP_HIGH_MV, na, nb, nc, nd), RELAXED);
}

bool LoopConversion::convert(float mv, float& value) const {
    value = loopValue(mv, a.load(RELAXED), b.load(RELAXED), c.load(RELAXED), d.load(RELAXED));
    return inWindow(value, validLow.load(RELAXED), validHigh.load(RELAXED));
}

// ---- pressure input ----

pressureSensor::pressureSensor() {
    pressure = INVALID_VALUE;
}

void pressureSensor::setConversionParms(float na, float nb, float nc, float nd) {
    loop.setFactors(na, nb, nc, nd);
}

int pressureSensor::setValue(float mv) {
    float v = 0.0f;
    if (loop.convert(mv, v)) {
        pressure = v;
        return 0;
    }
    pressure = INVALID_VALUE;
    return OUT_OF_WINDOW;
}

void pressureSensor::dump(std::ostream& os) {
    os << pressure;
}

// ---- temperature input ----

temperatureSensor::temperatureSensor() {
    temperature = INVALID_VALUE;
}

void temperatureSensor::setConversionFactors(float na, float nb, float nc) {
    a.store(na, RELAXED);
    b.store(nb, RELAXED);
    c.store(nc, RELAXED);
    double low = double(na) * double(TEMP_LOW_MV) / double(nb) + double(nc);
    validLow.store(static_cast<float>(low), RELAXED);
    float high = TEMP_HIGH_MV * na;
    high = high / nb;
    validHigh.store(high + nc, RELAXED);
}

int temperatureSensor::setValue(float mv) {
    float v = mv * a.load(RELAXED);
    v = v / b.load(RELAXED);
    v = v + c.load(RELAXED);
    if (inWindow(v, validLow.load(RELAXED), validHigh.load(RELAXED))) {
        temperature = v;
        return 0;
    }
    temperature = INVALID_VALUE;
    return OUT_OF_WINDOW;
}

void temperatureSensor::dump(std::ostream& os) {
    os << temperature;
}

// ---- PAH loop input ----

pahSensor::pahSensor() = default;

void pahSensor::setConversionParms(float na, float nb, float nc, float nd) {
    loop.setFactors(na, nb, nc, nd);
}

int pahSensor::setValue(float mv) {
    float v = 0.0f;
    if (loop.convert(mv, v)) {
        pah.store(v, RELAXED);
        return 0;
    }
    pah.store(INVALID_VALUE, RELAXED);
    return OUT_OF_WINDOW;
}

void pahSensor::dump(std::ostream& os) {
    os << pah.load(RELAXED);
}

// ---- group ----

SensorGroup::SensorGroup() : mvPerCount(static_cast<float>(5000.0 / 8388607.0)) {}

SensorGroup::~SensorGroup() {
    for (auto& entry : sensors)
        delete entry.second;
    sensors.clear();
}

bool SensorGroup::addSensor(unsigned char key, Periph::Sensor* sensor) {
    if (sensor == nullptr)
        return false;
    return sensors.emplace(key, sensor).second;
}

void SensorGroup::setValue(unsigned char key, int raw) {
    auto it = sensors.find(key);
    if (it == sensors.end())
        return;
    float mv = static_cast<float>(raw) * mvPerCount;
    it->second->setValue(mv);
}

std::ostream& operator<<(std::ostream& os, const SensorGroup& g) {
    static const char* const BORDER = "+----------------------------------------------------------";
    os << '\n' << BORDER << '\n';
    for (const auto& entry : g.sensors) {
        os << "|";
        entry.second->dump(os);
        os << '\n';
    }
    os << BORDER << '\n';
    return os;
}

} // namespace Periph
