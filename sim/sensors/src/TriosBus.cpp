/*
 * Two simulated sensors sit as ModBus slaves on one bus, each with its values in a register map
 * and its behaviour in a read and a write hook. The read hook refreshes registers that a request
 * touches; the write hook finds the written value in the registers and acts on it. Each sensor's
 * mutex guards the state its hooks share with callers. Line faults are handed to the bus, while
 * Stuck and OutOfRange are flags the sensors apply to their own values.
 */
#include "simsensors/TriosBus.h"

#include <chrono>
#include <ctime>

namespace sim::sensors {

namespace {

using modbus::Fault;
using modbus::FaultSpec;
using Access = modbus::Slave::Access;

constexpr uint8_t kReadHolding = 3;
constexpr uint8_t kWriteSingle = 6;
constexpr uint8_t kWriteMultiple = 16;

int64_t monotonicSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// True when the request touches any of the width registers from reg on.
bool covers(const Access& a, uint16_t reg, uint16_t width) {
    // One shared register is enough: a read of 1003 alone touches the float at 1002. The sums are
    // wider than 16 bits, so a range at the top of the address space does not wrap.
    const unsigned first = a.start;
    const unsigned last = first + a.count; // one past
    return first < static_cast<unsigned>(reg + width) && reg < last;
}

bool isWrite(const Access& a) {
    return a.function == kWriteSingle || a.function == kWriteMultiple;
}

// The ModBus part of a fault, as the bus's fault plan.
FaultSpec busFault(SensorFault fault, int replies) {
    FaultSpec spec;
    spec.replies = replies;
    switch (fault) {
    case SensorFault::Silent:
        spec.kind = Fault::Silence;
        break;
    case SensorFault::Exception:
        spec.kind = Fault::Exception;
        spec.exceptionCode = modbus::DeviceFailure;
        break;
    case SensorFault::BadCrc:
        spec.kind = Fault::BadCrc;
        break;
    case SensorFault::BadFrame:
        spec.kind = Fault::Partial;
        break;
    default:
        spec.kind = Fault::None;
        break;
    }
    return spec;
}

// A text padded with zero bytes (or cut) to n bytes.
std::string padded(const std::string& text, size_t n) {
    std::string out = text.substr(0, n);
    out.resize(n, '\0');
    return out;
}

} // namespace

// ---- turbidity ----

TurbiditySensor::TurbiditySensor(modbus::RtuSlave& bus, World& world)
    : bus(bus), world(world), regs(bus.addSlave(kAddress)) {
    setIdentity("TT-0004711", "2.1.0", "TURB");
    regs->setRegister(100, 0);
    regs->setInt(101, 10);
    regs->setRegister(400, 1);
    regs->setRegister(401, 0);
    regs->setFloat(402, 0.0f);
    regs->setFloat(404, 1.0f);
    regs->setInt(406, 1);
    clockBase = static_cast<int64_t>(time(nullptr));
    clockSetAtS = monotonicSeconds();
    {
        // Measuring needs the settings registers set above, and fills the value registers before
        // the host has triggered anything.
        std::lock_guard<std::mutex> guard(lock);
        measure(*regs);
    }
    regs->onRead([this](modbus::Slave& s, const Access& a) { return onRead(s, a); });
    regs->onWrite([this](modbus::Slave& s, const Access& a) { return onWrite(s, a); });
}

void TurbiditySensor::setFault(SensorFault fault, int replies) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Both flags are set anew, so a fault replaces the one before. The number of replies has
        // no bearing on them: they last until the next setFault.
        stuck = fault == SensorFault::Stuck;
        outOfRange = fault == SensorFault::OutOfRange;
    }
    bus.injectFault(kAddress, busFault(fault, replies));
}

void TurbiditySensor::setCountdown(std::vector<uint16_t> values) {
    std::lock_guard<std::mutex> guard(lock);
    countdown = std::move(values);
}

void TurbiditySensor::setIdentity(const std::string& serial, const std::string& firmware,
                                  const std::string& subtype) {
    regs->setString(10, padded(serial, 10));
    regs->setString(15, padded(firmware, 10));
    regs->setString(20, padded(subtype, 4));
}

int TurbiditySensor::triggers() const {
    std::lock_guard<std::mutex> guard(lock);
    return triggerCount;
}

void TurbiditySensor::measure(modbus::Slave& s) {
    // The old values stay in the registers while triggers and the count-down go on as usual.
    if (stuck)
        return;
    const float fnu = outOfRange ? kOutOfRangeFNU : world.sensedWater().turbidityFNU;
    const float mgl = fnu * kMgLPerFNU;
    const bool post = s.getRegister(401) != 0;
    const float scaling = s.getFloat(404);
    const float offset = s.getFloat(402);
    s.setFloat(1000, fnu);
    s.setFloat(1002, mgl);
    // With 10 FNU, scaling 2 and offset 1 the scaled registers hold 21 and, from 15 mg/l, 31.
    s.setFloat(1500, post ? fnu * scaling + offset : fnu);
    s.setFloat(1502, post ? mgl * scaling + offset : mgl);
}

uint8_t TurbiditySensor::onRead(modbus::Slave& s, const Access& a) {
    if (a.function != kReadHolding)
        return 0;
    std::lock_guard<std::mutex> guard(lock);
    // With the default count-down a trigger is followed by a read of 5, then one of 0 that takes
    // the measurement; later reads give 0 and measure nothing. Any request that includes register
    // 1 takes a step.
    if (covers(a, 1, 1)) {
        uint16_t remaining = 0;
        if (pending) {
            if (countdownIndex < countdown.size()) {
                remaining = countdown[countdownIndex++];
            } else {
                pending = false;
                measure(s);
            }
        }
        s.setRegister(1, remaining);
    }
    if (s.getRegister(100) != 0 && (covers(a, 1000, 4) || covers(a, 1500, 4)))
        measure(s);
    if (covers(a, 104, 2))
        s.setInt(104, static_cast<uint32_t>(clockBase + monotonicSeconds() - clockSetAtS));
    return 0;
}

uint8_t TurbiditySensor::onWrite(modbus::Slave& s, const Access& a) {
    if (!isWrite(a))
        return 0;
    std::lock_guard<std::mutex> guard(lock);
    if (covers(a, 1, 1)) {
        if (s.getRegister(1) != 1)
            return modbus::IllegalDataValue; // only 1 starts a measurement
        ++triggerCount;
        // A trigger during a count-down starts it over. With an empty count-down the result is
        // there at once.
        countdownIndex = 0;
        pending = !countdown.empty();
        if (!pending)
            measure(s);
        // This shows the first value without using it up: the index stays at 0, so the next read
        // of register 1 still gives it.
        s.setRegister(1, pending ? countdown.front() : 0);
    }
    if (covers(a, 104, 2)) {
        clockBase = s.getInt(104);
        clockSetAtS = monotonicSeconds();
    }
    return 0;
}

// ---- pH ----

PhSensor::PhSensor(modbus::RtuSlave& bus, World& world)
    : bus(bus), world(world), regs(bus.addSlave(kAddress)) {
    setIdentity("TPH-00815", "1.4.2");
    regs->setRegister(1, 0);
    regs->setRegister(400, 1);
    regs->setRegister(401, 1);
    regs->setFloat(402, 0.0f);
    regs->setFloat(404, 1.0f);
    setErrorWords(0, 0, 0, 0);
    clockBase = static_cast<int64_t>(time(nullptr));
    clockSetAtS = monotonicSeconds();
    regs->setRegister(5002, 0);
    regs->onRead([this](modbus::Slave& s, const Access& a) { return onRead(s, a); });
    regs->onWrite([this](modbus::Slave& s, const Access& a) { return onWrite(s, a); });
}

void PhSensor::setFault(SensorFault fault, int replies) {
    {
        std::lock_guard<std::mutex> guard(lock);
        stuck = fault == SensorFault::Stuck;
        outOfRange = fault == SensorFault::OutOfRange;
        // Bit 0 follows the fault and the other error bits are kept: 0x0006 becomes 0x0007 under
        // OutOfRange and 0x0006 again after it.
        const uint16_t errors = regs->getRegister(5100);
        regs->setRegister(5100, outOfRange ? errors | kOutOfRangeErrorBit
                                           : errors & ~kOutOfRangeErrorBit);
    }
    bus.injectFault(kAddress, busFault(fault, replies));
}

void PhSensor::setIdentity(const std::string& serial, const std::string& firmware) {
    // The serial number's 20 bytes run into the firmware text, as on the sensor.
    regs->setString(15, padded(serial, 10));
    // The serial number fills registers 15 to 19 and the firmware 20 to 29, so twenty bytes read
    // from 15 end with the first ten of the firmware.
    regs->setString(20, padded(firmware, 20));
}

void PhSensor::setErrorWords(uint16_t permanentErrors, uint16_t permanentWarnings,
                             uint16_t temporaryErrors, uint16_t temporaryWarnings) {
    // This replaces the whole word, including the bit setFault sets for OutOfRange; to have both,
    // set the fault after this call.
    regs->setRegister(5100, permanentErrors);
    regs->setRegister(5101, permanentWarnings);
    regs->setRegister(5102, temporaryErrors);
    regs->setRegister(5103, temporaryWarnings);
}

PhSensor::Calibration PhSensor::calibration() const {
    std::lock_guard<std::mutex> guard(lock);
    return cal;
}

uint16_t PhSensor::status() const {
    std::lock_guard<std::mutex> guard(lock);
    return statusValue;
}

void PhSensor::setStatus(modbus::Slave& s, uint16_t value) {
    statusValue = value;
    // The active flag must be right before this call, as the high byte is made from it: status 2
    // during a calibration reads 0x0102.
    s.setRegister(5002, static_cast<uint16_t>((active ? 0x0100 : 0) | value));
}

uint8_t PhSensor::onRead(modbus::Slave& s, const Access& a) {
    if (a.function != kReadHolding)
        return 0;
    std::lock_guard<std::mutex> guard(lock);
    if (!stuck && (covers(a, 1000, 6) || covers(a, 1500, 4))) {
        // One sample serves all the values, so pH and temperature belong together. It overwrites
        // what the host wrote to 1000 or 1002 for a calibration, which onWrite has copied by then.
        const Water w = world.sensedWater();
        const float pH = outOfRange ? kOutOfRangePH : w.pH;
        const float celsius = outOfRange ? 150.0f : w.temperatureC;
        s.setFloat(1000, pH);
        s.setFloat(1002, celsius);
        s.setFloat(1004, outOfRange ? 0.0f : 95.0f);
        s.setFloat(1500, pH * s.getFloat(404) + s.getFloat(402));
        s.setFloat(1502, celsius);
    }
    if (covers(a, 107, 2))
        s.setInt(107, static_cast<uint32_t>(clockBase + monotonicSeconds() - clockSetAtS));
    return 0;
}

uint8_t PhSensor::onWrite(modbus::Slave& s, const Access& a) {
    if (!isWrite(a))
        return 0;
    std::lock_guard<std::mutex> guard(lock);
    if (covers(a, 107, 2)) {
        clockBase = s.getInt(107);
        clockSetAtS = monotonicSeconds();
    }
    // 1002 is tested first, so one write over both values while either is awaited counts as the
    // reference temperature. Outside the two waiting states the written values move nothing.
    if (covers(a, 1002, 2) && state == State::AwaitRefOrPh7) {
        cal.referenceC = s.getFloat(1002);
        state = State::Calibrating;
        setStatus(s, 2);
    } else if (covers(a, 1000, 2) && (state == State::AwaitRefOrPh7 || state == State::AwaitPh4)) {
        (state == State::AwaitRefOrPh7 ? cal.buffer7 : cal.buffer4) = s.getFloat(1000);
        state = State::Calibrating;
        setStatus(s, 2);
    }
    if (covers(a, 5000, 1))
        return command(s, s.getRegister(5000));
    return 0;
}

uint8_t PhSensor::command(modbus::Slave& s, uint16_t value) {
    // Recorded before it is judged, so refused and unknown commands are in the list as well.
    cal.commands.push_back(value);
    auto inSequence = [&](bool ok, State next, uint16_t status) {
        // A refused command sets status 15 but leaves the state, so the right command can still
        // follow.
        if (!ok) {
            setStatus(s, kStatusError);
            return;
        }
        state = next;
        setStatus(s, status);
    };
    switch (value) {
    case 0:
        active = false;
        inSequence(true, State::Idle, 0);
        return 0;
    case 256: {
        // The list of commands outlives the restart; everything else in cal is cleared.
        const std::vector<uint16_t> seen = std::move(cal.commands);
        cal = Calibration{};
        cal.commands = seen;
        active = true;
        inSequence(true, State::Preparing, 1);
        return 0;
    }
    case 257: {
        // Read at the moment of the command, so the host has to write 5001 first. Parameter 2, or
        // 257 without a 256 before it, gives status 15.
        const uint16_t parameter = s.getRegister(5001);
        const bool ok = state == State::Preparing && (parameter == 1 || parameter == 259);
        if (ok)
            cal.compensated = parameter == 259;
        inSequence(ok, State::Calibrating, 2);
        return 0;
    }
    case 259:
        inSequence(state == State::Calibrating, State::AwaitRefOrPh7, 7);
        return 0;
    case 260:
        inSequence(state == State::Calibrating, State::AwaitPh4, 7);
        return 0;
    case 264:
        if (state == State::Calibrating)
            ++cal.applied;
        inSequence(state == State::Calibrating, State::Calibrating, 11);
        return 0;
    case 265:
        // Tested before inSequence, which moves the state to Done.
        if (state == State::Calibrating)
            cal.finished = true;
        inSequence(state == State::Calibrating, State::Done, 11);
        return 0;
    case 258:
        // This depends on the status, not the state, and leaves the state alone: after 264
        // calibrating can go on, after 265 it takes a new 256.
        inSequence(statusValue == 11, state, 2);
        return 0;
    default:
        return modbus::IllegalDataValue;
    }
}

// ---- the bus ----

TriosBus::TriosBus(World& world)
    : rtu(std::make_unique<modbus::RtuSlave>()), turb(*rtu, world), phSensor(*rtu, world) {}

TriosBus::~TriosBus() {
    // The bus is declared first, as the sensors need it while they are built, and would by default
    // be destroyed last. Its hooks hold pointers to the sensors, so it must go before them.
    rtu.reset();
}

} // namespace sim::sensors
