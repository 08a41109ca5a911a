#pragma once

#include "simmodbus/ModBusSlave.h"
#include "simsensors/SensorFault.h"
#include "simworld/World.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::sensors {

// The simulated TriOS TTurb turbidity sensor: ModBus RTU slave 40 with its register map.
//
// What it imitates: the identity texts (10 serial, 15 firmware, 20 subtype), the settings
// registers (they hold what is written), the device clock at 104 (it runs on from the time
// written), self-triggered measuring at 100, and the single measurement: writing 1 to
// register 1 (function 6) starts one; register 1 then reads the values of the count-down (by
// default one read of 5) and then 0, and the result is taken from the world when register 1
// first reads 0. With self-triggered measuring on, every read of a measured value takes a new
// one. mg/l is FNU x 1.5; the scaled values are value x scaling (404) + offset (402) while post
// processing (401) is on, else the values themselves.
// What it leaves out: the sensor's own timing and optics, the moving average, the
// self-trigger interval (only stored).
class TurbiditySensor {
public:
    static constexpr uint8_t kAddress = 40;
    static constexpr float kMgLPerFNU = 1.5f;
    static constexpr float kOutOfRangeFNU = 5000.0f; // beyond the 0..4000 FNU range

    TurbiditySensor(modbus::RtuSlave& bus, World& world);

    TurbiditySensor(const TurbiditySensor&) = delete;
    TurbiditySensor& operator=(const TurbiditySensor&) = delete;

    // Replies affected by a ModBus fault (Silent, Exception, BadCrc): replies, or -1 for all.
    void setFault(SensorFault fault, int replies = -1);
    // What register 1 reads after a trigger, before it reads 0.
    void setCountdown(std::vector<uint16_t> values);
    void setIdentity(const std::string& serial, const std::string& firmware,
                     const std::string& subtype);

    int triggers() const;
    modbus::Slave& slave() { return *regs; }

private:
    uint8_t onRead(modbus::Slave& s, const modbus::Slave::Access& a);
    uint8_t onWrite(modbus::Slave& s, const modbus::Slave::Access& a);
    void measure(modbus::Slave& s); // lock held

    modbus::RtuSlave& bus;
    World& world;
    std::shared_ptr<modbus::Slave> regs;

    mutable std::mutex lock;
    std::vector<uint16_t> countdown{5};
    size_t countdownIndex = 0;
    bool pending = false;
    int triggerCount = 0;
    bool stuck = false;
    bool outOfRange = false;
    int64_t clockBase = 0;   // device time written last
    int64_t clockSetAtS = 0; // monotonic second it was written
};

// The simulated TriOS TpH-D pH sensor: ModBus RTU slave 21 with its register map.
//
// What it imitates: the identity texts (serial at 15 and firmware at 20, 20 bytes each,
// overlapping as on the sensor), the settings registers, the device clock at 107, pH,
// temperature and quality index from the world at every read (scaled values: value x scaling +
// offset), the error and warning words 5100..5103 as set, and the calibration state machine:
// control 5000, parameter 5001, status 5002 (its high byte is 1 while a calibration is active,
// so only the low byte is the status):
//   0 -> idle, status 0;  256 -> preparing, status 1;  257 after 256 with parameter 1 or 259
//   -> calibrating, status 2;  259 / 260 -> waiting for a value, status 7; then a write of
//   1002 (reference temperature, after 259) or 1000 (pH 7 buffer after 259, pH 4 after 260)
//   -> status 2;  264 (apply) and 265 (finish) -> status 11;  258 after status 11 -> status 2.
// A command out of sequence gives status 15 (error); an unknown one exception 3.
// What it leaves out: the calibration does not change the readings.
class PhSensor {
public:
    static constexpr uint8_t kAddress = 21;
    static constexpr float kOutOfRangePH = 15.5f;
    static constexpr uint16_t kStatusError = 15;
    static constexpr uint16_t kOutOfRangeErrorBit = 0x0001; // in the permanent errors

    // What the calibration state machine has been told.
    struct Calibration {
        std::vector<uint16_t> commands; // every control value written, in order
        bool compensated = false;       // parameter 259 (temperature compensation)
        float referenceC = 0.0f;        // reference temperature written after 259
        float buffer7 = 0.0f;           // pH written after 259
        float buffer4 = 0.0f;           // pH written after 260
        int applied = 0;                // 264 commands accepted
        bool finished = false;          // 265 accepted
    };

    PhSensor(modbus::RtuSlave& bus, World& world);

    PhSensor(const PhSensor&) = delete;
    PhSensor& operator=(const PhSensor&) = delete;

    void setFault(SensorFault fault, int replies = -1);
    void setIdentity(const std::string& serial, const std::string& firmware);
    void setErrorWords(uint16_t permanentErrors, uint16_t permanentWarnings,
                       uint16_t temporaryErrors, uint16_t temporaryWarnings);

    Calibration calibration() const;
    uint16_t status() const; // the low byte of 5002
    modbus::Slave& slave() { return *regs; }

private:
    enum class State { Idle, Preparing, Calibrating, AwaitRefOrPh7, AwaitPh4, Done };

    uint8_t onRead(modbus::Slave& s, const modbus::Slave::Access& a);
    uint8_t onWrite(modbus::Slave& s, const modbus::Slave::Access& a);
    uint8_t command(modbus::Slave& s, uint16_t value); // lock held
    void setStatus(modbus::Slave& s, uint16_t value);  // lock held

    modbus::RtuSlave& bus;
    World& world;
    std::shared_ptr<modbus::Slave> regs;

    mutable std::mutex lock;
    State state = State::Idle;
    bool active = false;
    uint16_t statusValue = 0;
    Calibration cal;
    bool stuck = false;
    bool outOfRange = false;
    int64_t clockBase = 0;
    int64_t clockSetAtS = 0;
};

// Both ModBus water sensors on one simulated RS-485 sensor bus (a pseudo-terminal). The
// product opens devicePath(), or a link made with linkAs (e.g. $ZEL_SYSROOT/dev/ttymxc2).
// The world must outlive the bus.
class TriosBus {
public:
    explicit TriosBus(World& world);
    // Stops the bus's serving thread before the sensors its hooks use go.
    ~TriosBus();

    TriosBus(const TriosBus&) = delete;
    TriosBus& operator=(const TriosBus&) = delete;

    const std::string& devicePath() const { return rtu->devicePath(); }
    bool linkAs(const std::string& path) const { return rtu->linkAs(path); }

    modbus::RtuSlave& bus() { return *rtu; }
    TurbiditySensor& turbidity() { return turb; }
    PhSensor& ph() { return phSensor; }

private:
    std::unique_ptr<modbus::RtuSlave> rtu;
    TurbiditySensor turb;
    PhSensor phSensor;
};

} // namespace sim::sensors
