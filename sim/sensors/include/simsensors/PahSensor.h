#pragma once

#include "simsensors/SensorFault.h"
#include "simworld/World.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace sim::sensors {

// The simulated TriOS zuzuviZov PAH sensor on its own serial line (a pseudo-terminal). The
// product opens devicePath(), or a link made with linkAs (e.g. $ZEL_SYSROOT/dev/ttymxc3).
//
// What it imitates: in continuous mode (on at start) a measurement packet every period with
// the world's PAH at the sensed point as a 12-bit count of the range (500 ug/l with low
// amplification, else 50 ug/l; the count saturates at 4095); the host's commands, escaped as
// on the line: 0xB0 identity query (answered with an identity packet), 0x78 settings
// (0x06 amplification off, 0x05 low amplification on/off, 0x0F continuous mode on/off), 0xC8
// save to EEPROM. Packets are framed and escaped as the sensor does (raw header, escaped data
// and end byte).
// What it leaves out: the sensor's optics and timing, replies to settings commands, the
// meaning of amplification off, what the EEPROM would keep over a power cycle.
//
// Threads: one serving thread from construction to destruction; every member may be used from
// any thread. The world must outlive the sensor.
class PahSensor {
public:
    static constexpr int kDefaultPeriodMs = 3000;
    static constexpr int kFullScaleCount = 4095;

    // One command packet from the host, decoded.
    struct Command {
        uint8_t first = 0;
        uint8_t code = 0;
        uint8_t data0 = 0;
        uint8_t data1 = 0;
        std::vector<uint8_t> wire; // the bytes as they arrived, escaped
    };

    explicit PahSensor(World& world, int periodMs = kDefaultPeriodMs);
    ~PahSensor();

    PahSensor(const PahSensor&) = delete;
    PahSensor& operator=(const PahSensor&) = delete;

    const std::string& devicePath() const { return slavePath; }
    bool linkAs(const std::string& path) const;

    // The time between measurement packets; takes effect from the next packet.
    void setPeriodMs(int periodMs);
    // Silent: sends and answers nothing. Stuck: repeats the last count. OutOfRange: sends the
    // full-scale count. BadFrame: packets end in 0x02 instead of 0x01.
    void setFault(SensorFault fault);
    // The identity packet carries the serial number low byte first, then the firmware minor
    // and major numbers.
    void setIdentity(uint16_t serial, uint8_t firmwareMajor, uint8_t firmwareMinor);

    // Sends bytes as they stand, or one sensor packet of that type with the data (2, 4, ...
    // 256 bytes; the size code follows from it), framed and escaped. False when the write
    // failed.
    bool sendRaw(const std::vector<uint8_t>& bytes);
    bool sendPacket(uint8_t type, const std::vector<uint8_t>& data);
    // The bytes of a sensor packet as they go on the line.
    static std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t>& data,
                                      uint8_t endByte = 0x01);
    // The measurement count for a PAH value in a range.
    static uint16_t countFor(float pahUgL, bool highRange);

    std::vector<Command> commands() const;
    // Waits until at least n commands have arrived; false when timeoutMs passed first.
    bool waitForCommands(size_t n, int timeoutMs) const;
    size_t measurementsSent() const;
    bool waitForMeasurements(size_t n, int timeoutMs) const;

    bool lowAmplification() const;
    bool continuousMode() const;
    int eepromSaves() const;

    // The line's settings as the product left them (the pty is one terminal for both sides).
    termios lineSettings() const;

private:
    void serveLoop();
    void handleInput(const uint8_t* bytes, size_t n); // lock held
    void handleCommand(Command command);              // lock held
    bool writeLocked(const std::vector<uint8_t>& bytes);
    void sendMeasurementLocked();

    World& world;
    int master = -1;
    int slaveSide = -1;
    int wake[2] = {-1, -1};
    std::string slavePath;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::chrono::milliseconds period;
    SensorFault fault = SensorFault::None;
    uint16_t serialNo = 0x4711;
    uint8_t fwMajor = 2;
    uint8_t fwMinor = 3;
    bool lowAmp = false;
    bool continuous = true;
    int saves = 0;
    uint16_t lastCount = 0;
    bool lastHighRange = false;
    size_t measurements = 0;
    std::vector<Command> received;
    // Decoder state of the host packet under way.
    std::vector<uint8_t> wire;
    std::vector<uint8_t> decoded;
    bool inPacket = false;
    bool escaped = false;

    std::thread thread;
};

} // namespace sim::sensors
