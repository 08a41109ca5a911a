/*
 * Runs a PAH sensor on a serial line with one task thread, which polls a wake-up pipe for posted
 * events and the port for packets. A packet goes from readPacket through handlePacket into the
 * stored values, which callers read under valueLock. Static calls from other threads reach the
 * instance through thisZuzuviZov, so init() has to come first, then setEnabled(true). Opening and
 * closing are posted to the task, while commands go out on the caller's own thread through
 * SendPacket, with portLock keeping the port open during a write.
 */
#include "probes/zuzuviZov.h"

#include "basis/Log.h"
#include "basis/SysPath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

std::atomic<zuzuviZov*> zuzuviZov::thisZuzuviZov{nullptr};

namespace {

constexpr unsigned char kStartByte = 0x23;
constexpr unsigned char kEndByte = 0x01;
constexpr unsigned char kEscapeByte = 0x40;
constexpr unsigned char kWakeByte = 'E';

constexpr unsigned long kHeaderBytes = 7;
constexpr unsigned long kMaxDataBytes = 256;

constexpr unsigned char kTypeMeasurement = 0x00;
constexpr unsigned char kTypeIdentity = 0xFF;

constexpr unsigned char kCmdIdentity = 0xB0;
constexpr unsigned char kCmdSetting = 0x78;
constexpr unsigned char kCmdSaveEeprom = 0xC8;
constexpr unsigned char kSettingAmplificationOff = 0x06;
constexpr unsigned char kSettingLowAmplification = 0x05;
constexpr unsigned char kSettingContinuous = 0x0F;

constexpr int kMaxPollErrors = 10;
constexpr float kFullScaleCount = 4095.0f;
constexpr float kHighRangeUgL = 500.0f;
constexpr float kLowRangeUgL = 50.0f;

const char* const kQueryFailed = "Failed to send query command to zuzuviZov - GetSerialNumber";

// The escaped form of a byte, or 0 when it goes as it is.
unsigned char escapeCode(unsigned char b) {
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

// The byte an escape code stands for, or -1 when it is not one.
int unescape(unsigned char code) {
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
        return -1;
    }
}

// Data bytes that follow the header for a size code, or 0 for a code outside the table.
unsigned long dataBytesOf(unsigned char sizeCode) {
    // The top three bits pick a power of two: 0x00 gives 2 bytes, 0x20 gives 4 and 0xE0 gives 256.
    // The low five bits must be clear, so 0x10 is refused.
    if ((sizeCode & 0x1F) != 0)
        return 0;
    return 2UL << (sizeCode >> 5);
}

} // namespace

zuzuviZov::zuzuviZov()
    : wakePipe{-1, -1}, pollCount(1), savedTermios{}, rawTermios{}, lastPahTime(0),
      continuousMode(true), pah(0.0f), serialNumber{}, firmwareVersion{} {
    setName("zuzuviZov");
    if (pipe2(wakePipe, O_CLOEXEC) != 0) {
        perror("zuzuviZov: wake-up pipe");
        exit(1);
    }
    // Entry 0 is the pipe; entry 1 is the port, with fd -1 while closed. pollCount becomes 2 once
    // the port is open, and setEnabled goes by it.
    pollSet[0] = {wakePipe[0], POLLIN, 0};
    pollSet[1] = {-1, POLLIN, 0};

    // 8 data bits at 9600 baud, modem lines ignored. VMIN 1 with VTIME 0 makes a read block until
    // a byte is there, so the timed reads call poll first.
    rawTermios.c_iflag = IGNPAR | IXON;
    rawTermios.c_oflag = 0;
    rawTermios.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
    rawTermios.c_lflag = 0;
    rawTermios.c_cc[VMIN] = 1;
    rawTermios.c_cc[VTIME] = 0;

    // Counts as a first sign of life: the age that isConnected() checks runs from here until the
    // first measurement.
    lastPahTime = monotonicSeconds();
    start();
}

zuzuviZov::~zuzuviZov() {
    // Cleared first, so static calls that start from here on return without touching the object.
    thisZuzuviZov = nullptr;
    // The task thread ends first: it may be reading the port.
    Task::quit();
    if (pollSet[1].fd >= 0) {
        tcsetattr(pollSet[1].fd, TCSANOW, &savedTermios);
        MutexLocker locker(portLock);
        close(pollSet[1].fd);
        pollSet[1].fd = -1;
        pollCount = 1;
    }
    close(wakePipe[0]);
    close(wakePipe[1]);
}

zuzuviZov* zuzuviZov::init() {
    // The language runs this initialiser once even when several threads call init() together. The
    // pointer is set only after the constructor has finished, so static calls never see a
    // half-built object.
    static const std::shared_ptr<zuzuviZov> instance = [] {
        std::shared_ptr<zuzuviZov> created(new zuzuviZov);
        thisZuzuviZov = created.get();
        return created;
    }();
    return instance.get();
}

time_t zuzuviZov::monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// ---- static operations (callers' threads) ----

void zuzuviZov::setEnabled(bool on) {
    zuzuviZov* self = thisZuzuviZov;
    if (self == nullptr)
        return;
    // pollCount changes when the task runs the posted event, so two quick calls can both post an
    // opening; InitSerial then finds the port open and returns.
    if (on && self->pollCount == 1)
        self->invokeAsync([self](Var, unsigned short) { self->InitSerial(); }, AsyncBlockingPost);
    else if (!on && self->pollCount == 2)
        self->invokeAsync([self](Var, unsigned short) { self->CloseSerial(); }, AsyncBlockingPost);
}

float zuzuviZov::GetPAH() {
    zuzuviZov* self = thisZuzuviZov;
    if (self == nullptr)
        return 0.0f;
    self->valueLock.lockRead();
    const float value = self->pah;
    self->valueLock.unlock();
    return value;
}

bool zuzuviZov::isConnected() {
    zuzuviZov* self = thisZuzuviZov;
    if (self == nullptr)
        return false;
    // Whole seconds on the monotonic clock, so setting the system time does not matter. With
    // continuous mode off the age does not count and the answer is true, whatever the port's
    // state.
    return monotonicSeconds() - self->lastPahTime <= kConnectedMaxAgeS || !self->continuousMode;
}

void zuzuviZov::SetAmplification(bool lowAmplification) {
    zuzuviZov* self = thisZuzuviZov;
    if (self == nullptr)
        return;
    // Three packets in a fixed order: amplification off, the low amplification switch as 1 or 0,
    // then the save. A failure ends the sequence, so no save follows a setting whose sending
    // failed.
    unsigned char off[2] = {kSettingAmplificationOff, 0x00};
    if (!self->SendPacket(0x00, kCmdSetting, sizeof off, off)) {
        ZELLogMsg(LogToBoth, "Failed to send amplification turn off command to zuzuviZov");
        return;
    }
    unsigned char low[2] = {kSettingLowAmplification,
                            static_cast<unsigned char>(lowAmplification ? 1 : 0)};
    if (!self->SendPacket(0x00, kCmdSetting, sizeof low, low)) {
        ZELLogMsg(LogToBoth, "Failed to send low amplification switch command to zuzuviZov");
        return;
    }
    unsigned char save[2] = {0x00, 0x00};
    if (!self->SendPacket(0x00, kCmdSaveEeprom, sizeof save, save))
        ZELLogMsg(LogToBoth, "Failed to send save to EEPROM command to zuzuviZov");
}

void zuzuviZov::SetContinuousMode(bool on) {
    zuzuviZov* self = thisZuzuviZov;
    if (self == nullptr)
        return;
    // Restarts the age that isConnected() checks, so the sensor has a fresh kConnectedMaxAgeS to
    // deliver a measurement after the switch.
    self->lastPahTime = monotonicSeconds();
    unsigned char data[2] = {kSettingContinuous, static_cast<unsigned char>(on ? 1 : 0)};
    if (self->SendPacket(0x00, kCmdSetting, sizeof data, data))
        self->continuousMode = on;
    else
        ZELLogMsg(LogToBoth, "Failed to send amplification turn off command to zuzuviZov");
}

// The fallback goes in first, so buf holds a text on every path. While the field is empty, a query
// goes out and false comes back; the reply arrives later through handlePacket and fills both
// texts, so the caller has to ask again.
bool zuzuviZov::identityText(char* buf, size_t size, const char* fallback,
                             const char* (*field)(const zuzuviZov&)) {
    snprintf(buf, size, "%s", fallback);
    zuzuviZov* self = thisZuzuviZov;
    if (self == nullptr)
        return false;
    // Held through the copy, so a setter on the task thread cannot change the text halfway. It is
    // also held while SendPacket takes portLock: code that holds portLock must not then wait for
    // valueLock.
    self->valueLock.lockRead();
    const char* text = field(*self);
    bool known = text[0] != '\0';
    if (known) {
        snprintf(buf, size, "%s", text);
    } else {
        unsigned char query[2] = {0x00, 0x00};
        if (!self->SendPacket(0x00, kCmdIdentity, sizeof query, query))
            ZELLogMsg(LogToBoth, "%s", kQueryFailed);
    }
    self->valueLock.unlock();
    return known;
}

bool zuzuviZov::GetSerialNumber(char* buf) {
    return identityText(buf, sizeof serialNumber, "unknown",
                        [](const zuzuviZov& z) -> const char* { return z.serialNumber; });
}

bool zuzuviZov::GetFirmwareVersion(char* buf) {
    return identityText(buf, sizeof firmwareVersion, "Unknown",
                        [](const zuzuviZov& z) -> const char* { return z.firmwareVersion; });
}

// ---- value stores (task thread) ----

void zuzuviZov::SetPAH(float value) {
    valueLock.lockWrite();
    pah = value;
    lastPahTime = monotonicSeconds();
    valueLock.unlock();
}

void zuzuviZov::SetSerialNumber(char* text) {
    valueLock.lockWrite();
    snprintf(serialNumber, sizeof serialNumber, "%s", text);
    valueLock.unlock();
}

void zuzuviZov::SetFirmwareVersion(char* text) {
    valueLock.lockWrite();
    snprintf(firmwareVersion, sizeof firmwareVersion, "%s", text);
    valueLock.unlock();
}

// ---- packet coding ----

unsigned long zuzuviZov::EncodePacket(const unsigned char* src, unsigned long len,
                                      unsigned char* dst, unsigned long dstSize) {
    unsigned long n = 0;
    for (unsigned long i = 0; i < len; ++i) {
        // Index 0 is the start byte and stays raw, while a later 0x23 becomes 40 65, so a raw 0x23
        // marks a packet's start. For example, 23 00 11 01 goes out as 23 00 40 66 01.
        const unsigned char code = i == 0 ? 0 : escapeCode(src[i]);
        const unsigned long need = code != 0 ? 2 : 1;
        if (n + need > dstSize)
            return 0;
        if (code != 0) {
            dst[n++] = kEscapeByte;
            dst[n++] = code;
        } else {
            dst[n++] = src[i];
        }
    }
    return n;
}

unsigned long zuzuviZov::DecodePacket(const unsigned char* src, unsigned long len,
                                      unsigned char* dst, unsigned long dstSize, bool) {
    unsigned long n = 0;
    for (unsigned long i = 0; i < len; ++i) {
        unsigned char b = src[i];
        if (b == kEscapeByte) {
            if (i + 1 >= len)
                return 0; // a lone escape byte at the end
            const int plain = unescape(src[++i]);
            if (plain < 0)
                continue; // not an escape sequence: both bytes are dropped
            b = static_cast<unsigned char>(plain);
        }
        if (n >= dstSize)
            return 0;
        dst[n++] = b;
    }
    return n;
}

void zuzuviZov::DumpPacket(const char*, unsigned long, unsigned char*) {}

// ---- sending (any thread) ----

bool zuzuviZov::SendPacket(unsigned char first, unsigned char command, unsigned long len,
                           unsigned char* data) {
    // The second byte stays 0 whatever len is; the callers here pass two data bytes. Switching
    // amplification off gives 23 00 00 00 78 06 00 01.
    unsigned char raw[kHeaderBytes + kMaxDataBytes] = {kStartByte, 0x00, 0x00, first, command};
    if (len > kMaxDataBytes)
        return false;
    memcpy(raw + 5, data, len);
    raw[5 + len] = kEndByte;
    const unsigned long rawLen = 6 + len;

    unsigned char escaped[kMaxEscapedBytes];
    DumpPacket("   RAW REQ : ", rawLen, raw);
    const unsigned long n = EncodePacket(raw, rawLen, escaped, sizeof escaped);
    if (n == 0)
        return true; // does not fit: not sent
    DumpPacket("   ENCODED REQ : ", n, escaped);

    // Held until the last byte is written: packets from two threads cannot mix, and the task
    // cannot close the descriptor in between. A closed port counts as success, so true does not
    // prove that anything was sent.
    MutexLocker locker(portLock);
    const int fd = pollSet[1].fd;
    if (fd < 0)
        return true;
    unsigned long sent = 0;
    while (sent < n) {
        const ssize_t w = write(fd, escaped + sent, n - sent);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ZELLogMsg(LogToBoth, "Failed to send data to zuzuviZov");
            return false;
        }
        sent += static_cast<unsigned long>(w);
    }
    return true;
}

// ---- the task (task thread) ----

bool zuzuviZov::post(Event* event, bool block) {
    if (!Task::post(event, block))
        return false;
    // The event is queued before the byte is written, so it is there when the task wakes. Without
    // the byte, the poll in dispatch, which has no timeout, could leave the event waiting.
    const unsigned char wake = kWakeByte;
    ssize_t w;
    do {
        w = write(wakePipe[1], &wake, 1);
    } while (w < 0 && errno == EINTR);
    if (w != 1)
        fputs("zuzuviZov failed to post wakeup byte\n", stderr);
    return true;
}

void zuzuviZov::run() {
    mRunning = true;
    while (mRunning)
        dispatch();
}

void zuzuviZov::dispatch() {
    const int count = pollCount;
    const int rc = poll(pollSet, static_cast<nfds_t>(count), -1);
    if (rc <= 0)
        return;
    constexpr short kWake = POLLIN | POLLPRI | POLLERR;
    if ((pollSet[0].revents & kWake) != 0) {
        // Events go before the port, whose unread bytes are reported again by poll on the next
        // pass.
        WakeupFn(pollSet[0].fd);
        return;
    }
    // A hung-up or invalid port is handled by the reader, which then closes it.
    if (count > 1 && pollSet[1].fd >= 0 && (pollSet[1].revents & (kWake | POLLHUP | POLLNVAL)) != 0)
        readPacket();
}

void zuzuviZov::WakeupFn(int fd) {
    unsigned char byte = 0;
    ssize_t r;
    do {
        r = read(fd, &byte, 1);
    } while (r < 0 && errno == EINTR);
    if (r != 1) {
        fputs("zuzuviZov failed to read wakeup byte\n", stderr);
        return;
    }
    if (byte != kWakeByte)
        return;
    // One event per byte, matching the one byte that post() writes for each event.
    if (Event* event = takeNextEvent())
        handleEvents(event);
}

void zuzuviZov::InitSerial() {
    if (pollSet[1].fd >= 0)
        return;
    const std::string path = ZELSystemPath(kSerialDevice);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        ZELLogMsg(LogToBoth, "Failed to open serial zuzuviZov %s", path.c_str());
        return;
    }
    tcgetattr(fd, &savedTermios);
    tcsetattr(fd, TCSANOW, &rawTermios);
    tcflush(fd, TCIFLUSH);
    {
        // The descriptor is shared only after the line is set up, so SendPacket cannot write with
        // the old settings.
        MutexLocker locker(portLock);
        pollSet[1].fd = fd;
    }
    pollCount = 2;
}

void zuzuviZov::CloseSerial() {
    if (pollSet[1].fd < 0)
        return;
    {
        // Waits for a SendPacket in progress, which could otherwise go on writing to a closed or
        // reused descriptor number.
        MutexLocker locker(portLock);
        close(pollSet[1].fd);
        pollSet[1].fd = -1;
    }
    pollCount = 1;
    // rawTermios is the port's fixed setting and stays for the next opening.
    memset(&savedTermios, 0, sizeof savedTermios);
}

// Waits up to kByteTimeoutMs: positive when the entry reports something, 0 on timeout, -1 after
// ten errors. A signal starts the wait over with the full time and is not counted.
int zuzuviZov::DoPoll(pollfd* entry) {
    int errors = 0;
    for (;;) {
        entry->revents = 0;
        const int rc = poll(entry, 1, kByteTimeoutMs);
        if (rc >= 0)
            return rc;
        if (errno == EINTR)
            continue;
        if (++errors >= kMaxPollErrors) {
            perror("DoPoll - zuzuviZov");
            return -1;
        }
    }
}

bool zuzuviZov::readByte(unsigned char* byte) {
    if (DoPoll(&pollSet[1]) <= 0)
        return false;
    ssize_t r;
    do {
        r = read(pollSet[1].fd, byte, 1);
    } while (r < 0 && errno == EINTR);
    if (r == 1)
        return true;
    ZELLogMsg(LogToBoth, "Failed to read from zuzuviZov");
    return false;
}

void zuzuviZov::readPacket() {
    const int fd = pollSet[1].fd;
    const short events = pollSet[1].revents;
    unsigned char packet[kHeaderBytes + kMaxDataBytes + 1];

    // Start byte: one byte per pass of the task loop, so the pipe is served in between.
    ssize_t r;
    do {
        r = read(fd, packet, 1);
    } while (r < 0 && errno == EINTR);
    if (r != 1) {
        ZELLogMsg(LogToBoth, "Failed to read from zuzuviZov");
        // A line that hung up or went away would report itself at once forever: close it; the
        // next setEnabled(true) opens it again.
        if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            CloseSerial();
        return;
    }
    if (packet[0] != kStartByte) {
        ZELLogMsg(LogToBoth, "Looking for start byte\n");
        return;
    }

    // Header, taken raw.
    unsigned long have = 1;
    while (have < kHeaderBytes) {
        if (DoPoll(&pollSet[1]) <= 0)
            return; // partial packet dropped
        do {
            r = read(fd, packet + have, kHeaderBytes - have);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
            ZELLogMsg(LogToBoth, "Failed to read from zuzuviZov");
            return;
        }
        have += static_cast<unsigned long>(r);
    }
    if (packet[0] != kStartByte || packet[2] != 0 || packet[5] != 0 || packet[6] != 0)
        return;

    unsigned long dataBytes = dataBytesOf(packet[1]);
    unsigned long toCome = dataBytes + 1;
    if (dataBytes == 0) {
        ZELLogMsg(LogToBoth, "Bad size return from zuzuviZov: 0x%x", packet[1]);
        // Just the end byte is then read. If it is right, handlePacket gets a length of 0 and its
        // length checks drop the packet.
        toCome = 1;
    }

    // Body: data and end byte, escaped.
    for (unsigned long i = 0; i < toCome; ++i) {
        unsigned char b = 0;
        if (!readByte(&b))
            return; // timed out or failed: partial packet dropped
        // An escape pair fills one place in packet, so i counts decoded bytes: 81 40 64 on the
        // line is stored as 81 40. A code outside the table is stored as it came.
        if (b == kEscapeByte) {
            unsigned char code = 0;
            if (!readByte(&code))
                return;
            const int plain = unescape(code);
            b = plain < 0 ? code : static_cast<unsigned char>(plain);
        }
        packet[kHeaderBytes + i] = b;
    }
    DumpPacket("   RESP: ", kHeaderBytes + toCome, packet);
    if (packet[kHeaderBytes + toCome - 1] != kEndByte)
        return;
    handlePacket(packet, toCome - 1);
}

void zuzuviZov::handlePacket(const unsigned char* packet, unsigned long dataBytes) {
    const unsigned char* data = packet + kHeaderBytes;
    switch (packet[4]) {
    case kTypeMeasurement: {
        if (dataBytes < 2)
            return; // too short to hold a count
        // A 12-bit count: the low four bits of the first byte, then the second byte. Bit 7 selects
        // the range. For 08 00 the count is 2048, giving 2048 * 50 / 4095 = 25.006; for 8F FF it
        // is 4095, giving 500.
        const int count = (data[0] & 0x0F) * 256 + data[1];
        const float range = (data[0] & 0x80) != 0 ? kHighRangeUgL : kLowRangeUgL;
        SetPAH(static_cast<float>(count) * range / kFullScaleCount);
        return;
    }
    case kTypeIdentity: {
        if (dataBytes < 4)
            return; // too short to hold both texts
        char serial[sizeof serialNumber];
        char firmware[sizeof firmwareVersion];
        // High byte first, without leading zeros: data 11 47 03 02 gives serial "4711" and
        // firmware "2.3", while a serial sent as 05 12 reads "125".
        snprintf(serial, sizeof serial, "%x%x", data[1], data[0]);
        snprintf(firmware, sizeof firmware, "%x.%x", data[3], data[2]);
        SetSerialNumber(serial);
        SetFirmwareVersion(firmware);
        return;
    }
    default:
        return;
    }
}
