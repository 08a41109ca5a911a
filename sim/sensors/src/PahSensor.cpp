/*
 * A serving thread owns the sensor's side of a pseudo-terminal: it polls the line and a wake pipe,
 * decodes host bytes into commands, and sends a measurement when the period is over. Input runs
 * from serveLoop through handleInput to handleCommand; packets are built by frame and leave
 * through writeLocked. Settings, fault and counters are shared with callers on other threads under
 * one mutex, and a condition variable wakes those who wait for commands or measurements.
 */
#include "simsensors/PahSensor.h"

#include "simcommon/Files.h"
#include "simcommon/Pty.h"
#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace sim::sensors {

namespace {

constexpr uint8_t kStart = 0x23;
constexpr uint8_t kEnd = 0x01;
constexpr uint8_t kEscape = 0x40;
constexpr size_t kHostPacketBytes = 8; // decoded: start, size, 0, first, command, data 2, end
constexpr uint8_t kTypeMeasurement = 0x00;
constexpr uint8_t kTypeIdentity = 0xFF;
constexpr char kWakeQuit = 'q';
constexpr char kWakePeriod = 'p';

uint8_t escapeCode(uint8_t b) {
    switch (b) {
    case 0x40:
        return 0x64;
    case 0x23:
        return 0x65;
    case 0x11:
        return 0x66;
    case 0x13:
        return 0x67;
    default:
        return 0;
    }
}

uint8_t unescape(uint8_t code) {
    switch (code) {
    case 0x64:
        return 0x40;
    case 0x65:
        return 0x23;
    case 0x66:
        return 0x11;
    case 0x67:
        return 0x13;
    default:
        // An unknown code stands for itself, so a bad escape still yields one decoded byte and the
        // packet's length stays in step.
        return code;
    }
}

void putEscaped(std::vector<uint8_t>& out, uint8_t b) {
    if (const uint8_t code = escapeCode(b)) {
        out.push_back(kEscape);
        out.push_back(code);
    } else {
        out.push_back(b);
    }
}

} // namespace

PahSensor::PahSensor(World& world, int periodMs) : world(world), period(periodMs) {
    // The slave side stays open for the sensor's life (see openRawPty()).
    const std::string name = openRawPty("PahSensor", master, slaveSide);
    if (name.empty())
        return;
    if (pipe2(wake, O_CLOEXEC) != 0) {
        perror("PahSensor: pipe");
        return;
    }
    slavePath = name;
    thread = std::thread([this] { serveLoop(); });
}

PahSensor::~PahSensor() {
    if (thread.joinable()) {
        (void)!write(wake[1], &kWakeQuit, 1);
        // The thread must be gone before the descriptors it polls are closed; the quit byte ends
        // its poll at once, however long the period.
        thread.join();
    }
    for (int fd : {master, slaveSide, wake[0], wake[1]})
        if (fd >= 0)
            close(fd);
}

bool PahSensor::linkAs(const std::string& path) const {
    return !slavePath.empty() && replaceSymlink(slavePath, path);
}

void PahSensor::setPeriodMs(int periodMs) {
    {
        // The period is stored before the wake byte is written, so the loop finds it when it
        // restarts its wait. That wait counts from the wake: going from 3000 to 1000 ms after 2900
        // ms puts the next packet 1000 ms later, not at once.
        std::lock_guard<std::mutex> guard(lock);
        period = std::chrono::milliseconds(periodMs);
    }
    (void)!write(wake[1], &kWakePeriod, 1);
}

void PahSensor::setFault(SensorFault f) {
    std::lock_guard<std::mutex> guard(lock);
    fault = f;
}

void PahSensor::setIdentity(uint16_t serial, uint8_t firmwareMajor, uint8_t firmwareMinor) {
    std::lock_guard<std::mutex> guard(lock);
    serialNo = serial;
    fwMajor = firmwareMajor;
    fwMinor = firmwareMinor;
}

std::vector<uint8_t> PahSensor::frame(uint8_t type, const std::vector<uint8_t>& data,
                                      uint8_t endByte) {
    uint8_t sizeCode = 0;
    // The size code holds k in its top three bits for 2 << k data bytes: 2 bytes give 0x00, 4 give
    // 0x20, 256 give 0xE0.
    for (uint8_t k = 0; k < 8; ++k)
        if (data.size() == (2U << k))
            sizeCode = static_cast<uint8_t>(k * 0x20);
    // These seven bytes go out raw even if one equals a special byte: 8 data bytes give size code
    // 0x40, the escape byte itself. A reader has to take them by count before it starts to
    // unescape.
    std::vector<uint8_t> out{kStart, sizeCode, 0x00, 0x00, type, 0x00, 0x00};
    for (uint8_t b : data)
        putEscaped(out, b);
    putEscaped(out, endByte);
    return out;
}

uint16_t PahSensor::countFor(float pahUgL, bool highRange) {
    const double range = highRange ? 500.0 : 50.0;
    // 25 ug/l gives 2047.5 and so 2048 in the low range, 205 in the high one. 60 ug/l in the low
    // range would be 4914 and is held at 4095; a negative value becomes 0.
    const long count = std::lround(static_cast<double>(pahUgL) * kFullScaleCount / range);
    return static_cast<uint16_t>(std::clamp(count, 0L, static_cast<long>(kFullScaleCount)));
}

bool PahSensor::sendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(lock);
    return writeLocked(bytes);
}

bool PahSensor::sendPacket(uint8_t type, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> guard(lock);
    return writeLocked(frame(type, data));
}

// The caller holds the lock, which keeps packets of the serving thread and those of sendRaw or
// sendPacket from mixing on the line.
bool PahSensor::writeLocked(const std::vector<uint8_t>& bytes) {
    // A product that is not reading gets a short wait, then the bytes are dropped.
    return sim::writeToMaster(master, bytes.data(), bytes.size());
}

std::vector<PahSensor::Command> PahSensor::commands() const {
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

bool PahSensor::waitForCommands(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return received.size() >= n; });
}

size_t PahSensor::measurementsSent() const {
    std::lock_guard<std::mutex> guard(lock);
    return measurements;
}

bool PahSensor::waitForMeasurements(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return measurements >= n; });
}

bool PahSensor::lowAmplification() const {
    std::lock_guard<std::mutex> guard(lock);
    return lowAmp;
}

bool PahSensor::continuousMode() const {
    std::lock_guard<std::mutex> guard(lock);
    return continuous;
}

int PahSensor::eepromSaves() const {
    std::lock_guard<std::mutex> guard(lock);
    return saves;
}

termios PahSensor::lineSettings() const {
    termios t{};
    if (slaveSide >= 0)
        tcgetattr(slaveSide, &t);
    return t;
}

void PahSensor::sendMeasurementLocked() {
    bool high = lowAmp;
    uint16_t count = 0;
    // The range flag is repeated with the count, since the same count means ten times as much in
    // the high range. After OutOfRange the repeated count is 4095; before any measurement it is 0.
    if (fault == SensorFault::Stuck) {
        count = lastCount;
        high = lastHighRange;
    } else if (fault == SensorFault::OutOfRange) {
        count = kFullScaleCount;
    } else {
        count = countFor(world.sensedWater().pahUgL, high);
    }
    lastCount = count;
    lastHighRange = high;
    // Bit 7 of the first byte tells the range and its low four bits are the top of the count: 2048
    // in the high range is 0x88 0x00.
    const std::vector<uint8_t> data{
        static_cast<uint8_t>((high ? 0x80 : 0x00) | ((count >> 8) & 0x0F)),
        static_cast<uint8_t>(count & 0xFF)};
    writeLocked(frame(kTypeMeasurement, data, fault == SensorFault::BadFrame ? 0x02 : kEnd));
    ++measurements;
    changed.notify_all();
}

void PahSensor::handleCommand(Command command) {
    // A silent sensor neither answers nor changes its settings, but the command is still recorded
    // below, so waitForCommands works under this fault too.
    const bool silent = fault == SensorFault::Silent;
    if (!silent) {
        switch (command.code) {
        case 0xB0:
            // With serial 0x4711 and firmware 2.3 the data is 0x11 0x47 0x03 0x02, and frame turns
            // the 0x11 into 0x40 0x66.
            writeLocked(
                frame(kTypeIdentity, {static_cast<uint8_t>(serialNo & 0xFF),
                                      static_cast<uint8_t>(serialNo >> 8), fwMinor, fwMajor}));
            break;
        case 0x78:
            if (command.data0 == 0x05)
                lowAmp = command.data1 != 0;
            else if (command.data0 == 0x0F)
                continuous = command.data1 != 0;
            break;
        case 0xC8:
            ++saves;
            break;
        default:
            break;
        }
    }
    received.push_back(std::move(command));
    changed.notify_all();
}

// The decoder state lives in members, so a packet may be split over several reads. Bytes outside a
// packet are dropped.
void PahSensor::handleInput(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        if (b == kStart) {
            // Inside a host packet the start byte is always escaped: a raw one starts anew.
            wire.assign(1, b);
            decoded.assign(1, b);
            inPacket = true;
            escaped = false;
            continue;
        }
        if (!inPacket)
            continue;
        wire.push_back(b);
        if (escaped) {
            decoded.push_back(unescape(b));
            escaped = false;
        } else if (b == kEscape) {
            escaped = true;
            continue;
        } else {
            decoded.push_back(b);
        }
        // The end is found by the decoded length alone, so escaped bytes make wire longer than
        // eight without moving the fields.
        if (decoded.size() == kHostPacketBytes) {
            inPacket = false;
            if (decoded[7] != kEnd)
                continue; // damaged: a sensor ignores it
            Command c;
            c.first = decoded[3];
            c.code = decoded[4];
            c.data0 = decoded[5];
            c.data1 = decoded[6];
            c.wire = wire;
            handleCommand(std::move(c));
        }
    }
}

void PahSensor::serveLoop() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next;
    {
        std::lock_guard<std::mutex> guard(lock);
        next = Clock::now() + period;
    }
    for (;;) {
        // The cast cuts fractions, so in the last millisecond the timeout is 0 and the loop goes
        // round until the packet is due. A time already past must also give 0, as a negative
        // timeout would make poll wait without end.
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int rc = poll(fds, 2, wait > 0 ? static_cast<int>(wait) : 0);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return;
        if ((fds[1].revents & POLLIN) != 0) {
            char c = 0;
            if (read(wake[0], &c, 1) != 1 || c == kWakeQuit)
                return;
            std::lock_guard<std::mutex> guard(lock);
            next = Clock::now() + period;
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            uint8_t chunk[256];
            const ssize_t n = read(master, chunk, sizeof chunk);
            if (n > 0) {
                std::lock_guard<std::mutex> guard(lock);
                handleInput(chunk, static_cast<size_t>(n));
            }
        }
        // Checked after the input, so a command read in this round already counts. The deadline
        // moves on even when nothing is sent, or the loop would spin while continuous mode is off;
        // counting from now avoids a burst after a delay.
        if (Clock::now() >= next) {
            std::lock_guard<std::mutex> guard(lock);
            if (continuous && fault != SensorFault::Silent)
                sendMeasurementLocked();
            next = Clock::now() + period;
        }
    }
}

} // namespace sim::sensors
