#pragma once

#include <atomic>
#include <ostream>

namespace Periph {

// The last value of one board input. The reader thread of a converter writes it and other
// threads read it without a lock; the value is one atomic float, so a reader always sees a
// whole value (relaxed ordering: nothing else is published with it).
class SensorValue {
public:
    SensorValue() = default;
    explicit SensorValue(float v) : value(v) {}
    SensorValue(const SensorValue& other) : value(other.get()) {}
    SensorValue& operator=(const SensorValue& other) {
        set(other.get());
        return *this;
    }
    virtual ~SensorValue() = default;

    float get() const { return value.load(std::memory_order_relaxed); }
    void set(float v) { value.store(v, std::memory_order_relaxed); }

protected:
    std::atomic<float> value{0.0f};
};

// Bare number.
std::ostream& operator<<(std::ostream& os, const SensorValue& v);

// A pressure; the unit is whatever the input's factors make it (bar by default).
class Pressure : public SensorValue {
public:
    Pressure() : SensorValue(1.0f) {}
    Pressure(const Pressure&) = default;

    float getPressureBar() const { return get(); }
    void assign(float v) { set(v); }
    Pressure& operator=(float v) {
        set(v);
        return *this;
    }
    Pressure& operator=(const Pressure& other) {
        set(other.get());
        return *this;
    }
};

// Precision 3 in a field of width 10, then " Bar".
std::ostream& operator<<(std::ostream& os, const Pressure& p);

// A temperature in degrees Celsius.
class Temperature : public SensorValue {
public:
    Temperature() = default;
    Temperature(const Temperature&) = default;

    float getTemperatureC() const { return get(); }
    void assign(float v) { set(v); }
    Temperature& operator=(float v) {
        set(v);
        return *this;
    }
    Temperature& operator=(const Temperature& other) {
        set(other.get());
        return *this;
    }
};

// Precision 3 in a field of width 10, then " Celsius".
std::ostream& operator<<(std::ostream& os, const Temperature& t);

} // namespace Periph
