/*
 * Stores a reading as a 32-bit kind followed by a float, and lets Level add two floats behind its
 * base part. A process-wide switch moves the NH3 limit between 100 and 1000.
 */
#include "records/MeasuredValue.h"

#include "Wire.h"

// Atomic, so that one thread can switch the range while others ask for the limit.
std::atomic<bool> Concentration::sExtendedNH3{false};

float Concentration::get_NH3_MAX_CONC() {
    return sExtendedNH3.load() ? 1000.0f : 100.0f;
}

void Concentration::set_ExtendedNH3(bool on) {
    sExtendedNH3.store(on);
}

void measuredValue::serialize(std::ostream& os) const {
    recwire::putU32(os, kind);
    recwire::putF32(os, value);
}

void measuredValue::deserialize(std::istream& is) {
    kind = static_cast<Signal::MeasuredType::Kind_t>(recwire::getU32(is));
    value = recwire::getF32(is);
}

// The base is built from the value alone, so the kind has to be carried over in the body.
Level::Level(const measuredValue& from, float first, float second)
    : measuredValue(from.value), first(first), second(second) {
    kind = from.kind;
}

void Level::serialize(std::ostream& os) const {
    measuredValue::serialize(os);
    recwire::putF32(os, first);
    recwire::putF32(os, second);
}

// The base part comes first, as in serialize: 8 bytes for kind and value, then 8 for the two
// floats.
void Level::deserialize(std::istream& is) {
    measuredValue::deserialize(is);
    first = recwire::getF32(is);
    second = recwire::getF32(is);
}

void sensoredValue::serialize(std::ostream& os) const {
    recwire::putU32(os, kind);
    recwire::putF32(os, value);
}

void sensoredValue::deserialize(std::istream& is) {
    kind = static_cast<Signal::SensorType::Kind_t>(recwire::getU32(is));
    value = recwire::getF32(is);
}
