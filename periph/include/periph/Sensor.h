#pragma once

#include "periph/SensorValue.h"

#include <atomic>
#include <ostream>

namespace Periph {

class supervisor;

// The invalid value of every board input: a sample outside the input's validity window, or
// no valid sample yet.
inline constexpr float INVALID_VALUE = 9999.0f;

// setValue's result for a sample outside the validity window.
inline constexpr int OUT_OF_WINDOW = -127;

// One analog board input: converts the millivolts of a sample into an engineering value.
//
// Threads: setValue runs in the reader thread of the input's converter (under the handler's
// sample lock); the factor setters and the value getters run in the user's threads without
// that lock. Factors and values are atomic floats, so a sample converted while factors change
// may mix old and new factors, and the next sample uses the new ones.
class Sensor {
public:
    Sensor() = default;
    explicit Sensor(Periph::supervisor* s) : supervisor(s) {}
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    // Converts one sample; 0 when the result is valid and stored, OUT_OF_WINDOW when
    // INVALID_VALUE was stored instead.
    virtual int setValue(float millivolts) = 0;
    virtual void dump(std::ostream& os) = 0;
    virtual ~Sensor() = default;

protected:
    // Stored for a watcher of this input; nothing reads it.
    Periph::supervisor* supervisor = nullptr;
};

std::ostream& operator<<(std::ostream& os, Sensor& s);

// The factors and validity window of a 4-20 mA loop input: (b * mV - a) * c - d, valid
// strictly between its values at 444 mV and 5000 mV. Atomic like every factor (see Sensor).
class LoopConversion {
public:
    void setFactors(float a, float b, float c, float d);
    // The value of one sample into value; false when it lies outside the window.
    bool convert(float millivolts, float& value) const;

private:
    std::atomic<float> a{0.0f}, b{2.0f}, c{1.0f}, d{0.0f};
    std::atomic<float> validLow{0.0f}, validHigh{20.0f};
};

// A 4-20 mA pressure input: (b * mV - a) * c - d, valid strictly between its values at
// 444 mV and 5000 mV.
class pressureSensor : public Sensor {
public:
    pressureSensor();

    void setConversionParms(float a, float b, float c, float d);
    int setValue(float millivolts) override;
    void dump(std::ostream& os) override;

    // The last value, INVALID_VALUE while invalid.
    float getPressureBar() const { return pressure.getPressureBar(); }

private:
    LoopConversion loop;
    Pressure pressure;
};

// A temperature input: mV * a / b + c, valid strictly between its values at 432 mV and
// 2640 mV.
class temperatureSensor : public Sensor {
public:
    temperatureSensor();

    void setConversionFactors(float a, float b, float c);
    int setValue(float millivolts) override;
    void dump(std::ostream& os) override;

    // The last value, INVALID_VALUE while invalid.
    float getTemperatureC() const { return temperature.getTemperatureC(); }

private:
    std::atomic<float> a{580.0f}, b{2400.0f}, c{-125.0f};
    std::atomic<float> validLow{-15.0f}, validHigh{675.0f};
    Temperature temperature;
};

// The 4-20 mA PAH loop input: (b * mV - a) * c - d, valid strictly between its values at
// 444 mV and 5000 mV.
class pahSensor : public Sensor {
public:
    pahSensor();

    void setConversionParms(float a, float b, float c, float d);
    int setValue(float millivolts) override;
    void dump(std::ostream& os) override;

    // The last value, INVALID_VALUE while invalid.
    float getPAH() const { return pah.load(std::memory_order_relaxed); }

private:
    LoopConversion loop;
    std::atomic<float> pah{INVALID_VALUE};
};

} // namespace Periph
