#pragma once

// Measured values: one float with a kind code that says what was measured and where.
//
// Byte form of every class here: u32 kind, f32 value (8 bytes); Level appends two floats
// (16 bytes). None has an extension or a client. Written with the ZELSerializeable stream
// operator (class header in front), a Concentration, Temperature, Pressure or Voltage is the
// 13-byte MeasuredValueRecord payload of the measured-value signals:
//   u8 class id, u32 class version 1, u32 kind, f32 value.
// A reader constructs the class the signal implies, reads it with operator>> and asks
// getKind() and the value. Nothing is checked: an unexpected kind is the reader's business.
//
// Plain values; one thread at a time.

#include <atomic>
#include <cstdint>

#include "basis/Serializeable.h"
#include "records/MeasuredKinds.h"

class measuredValue : public ZELSerializeable {
public:
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void serialize2(std::ostream&) const override {}
    void deserialize2(std::istream&) override {}

    virtual Signal::MeasuredType::Kind_t getKind() const = 0;
    virtual void setKind(Signal::MeasuredType::Kind_t kind) = 0;

protected:
    explicit measuredValue(float v) : value(v) {}

    Signal::MeasuredType::Kind_t kind = static_cast<Signal::MeasuredType::Kind_t>(0);
    float value;

    friend class Level;
};

// A concentration (ppm for gases) or a water-quality value (PAH, turbidity, pH in their own
// units). Default value 0.0.
class Concentration : public measuredValue {
public:
    static constexpr unsigned char ClassId = 0;

    Concentration() : measuredValue(0.0f) {}
    explicit Concentration(float v) : measuredValue(v) {}

    float getConcentrationPPM() const { return value; }

    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return 1; }
    Signal::MeasuredType::Kind_t getKind() const override { return kind; }
    void setKind(Signal::MeasuredType::Kind_t k) override { kind = k; }

    // Gas ranges in ppm. No program of the system calls them.
    static float get_NO_MAX_CONC() { return 1500.0f; }
    static float get_NO2_MAX_CONC() { return 500.0f; }
    static float get_DIZ_MAX_CONC() { return get_NO_MAX_CONC() + get_NO2_MAX_CONC(); }
    static float get_SO2_MAX_CONC() { return 1000.0f; }
    // 100, or 1000 while the extended NH3 range is on.
    static float get_NH3_MAX_CONC();
    // Process-wide; off at start. Any thread.
    static void set_ExtendedNH3(bool on);

private:
    static std::atomic<bool> sExtendedNH3;
};

// Degrees Celsius. Default value 1.0.
class Temperature : public measuredValue {
public:
    static constexpr unsigned char ClassId = 1;

    Temperature() : measuredValue(1.0f) {}
    explicit Temperature(float v) : measuredValue(v) {}

    float getTemperatureC() const { return value; }

    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return 1; }
    Signal::MeasuredType::Kind_t getKind() const override { return kind; }
    void setKind(Signal::MeasuredType::Kind_t k) override { kind = k; }
};

// Bar (the sample-point pressures are carried in mbar). Default value 1.0.
class Pressure : public measuredValue {
public:
    static constexpr unsigned char ClassId = 2;

    Pressure() : measuredValue(1.0f) {}
    explicit Pressure(float v) : measuredValue(v) {}

    float getPressureBar() const { return value; }

    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return 1; }
    Signal::MeasuredType::Kind_t getKind() const override { return kind; }
    void setKind(Signal::MeasuredType::Kind_t k) override { kind = k; }
};

// Volts. Default value 1.0.
class Voltage : public measuredValue {
public:
    static constexpr unsigned char ClassId = 139;

    Voltage() : measuredValue(1.0f) {}
    explicit Voltage(float v) : measuredValue(v) {}

    float getVoltageV() const { return value; }

    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return 1; }
    Signal::MeasuredType::Kind_t getKind() const override { return kind; }
    void setKind(Signal::MeasuredType::Kind_t k) override { kind = k; }
};

// A measured value with two more floats (byte form 16 bytes). No user in the system.
class Level : public measuredValue {
public:
    static constexpr unsigned char ClassId = 133;

    // Copies kind and value from `from` and keeps the two floats.
    Level(const measuredValue& from, float first, float second);

    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return 1; }
    Signal::MeasuredType::Kind_t getKind() const override { return kind; }
    void setKind(Signal::MeasuredType::Kind_t k) override { kind = k; }

    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;

private:
    float first;
    float second;
};

// Base of sensor values: the same two fields with a Signal::SensorType kind.
class sensoredValue : public ZELSerializeable {
public:
    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void serialize2(std::ostream&) const override {}
    void deserialize2(std::istream&) override {}

    virtual Signal::SensorType::Kind_t getKind() const = 0;
    virtual void setKind(Signal::SensorType::Kind_t kind) = 0;

protected:
    explicit sensoredValue(float v) : value(v) {}

    Signal::SensorType::Kind_t kind = static_cast<Signal::SensorType::Kind_t>(0);
    float value;
};

// Spectrometer timing value; shares class id 1 with Temperature. No user in the system.
class DSPTiming : public sensoredValue {
public:
    static constexpr unsigned char ClassId = 1;

    DSPTiming() : sensoredValue(1.0f) {}
    explicit DSPTiming(float v) : sensoredValue(v) {}

    float getTiming() const { return value; }

    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return 1; }
    Signal::SensorType::Kind_t getKind() const override { return kind; }
    void setKind(Signal::SensorType::Kind_t k) override { kind = k; }
};
