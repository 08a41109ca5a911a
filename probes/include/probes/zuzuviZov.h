#pragma once

#include "basis/Mutex.h"
#include "basis/Task.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>
#include <poll.h>
#include <termios.h>

// Driver of the TriOS zuzuviZov PAH sensor on its own serial line ("/dev/ttymxc3", 9600 baud
// 8N1, raw, software flow control on output) and its framed byte protocol.
//
// One task with its own thread "zuzuviZov" owns the port and a wake-up pipe and polls both:
// the pipe carries the task's events (open and close the port, quit; one byte "E" per event),
// the port carries the sensor's packets, decoded into the latest PAH value in ug/l and the
// sensor's identity texts. Commands to the sensor are written from the caller's thread.
//
// Packets. Host to sensor: 23 00 00 <first> <command> <data 2> 01. Sensor to host: 23 <size
// code k x 0x20: 2^(k+1) data bytes> 00 <any> <type> 00 00 <data> 01. Every byte after the
// start byte of a host packet, and the data and end bytes of a sensor packet, are escaped with
// 0x40: 0x40 -> 40 64, 0x23 -> 40 65, 0x11 -> 40 66, 0x13 -> 40 67. Type 0 is a measurement
// (12-bit count, bit 7 of the first data byte selects the range 500 ug/l over 50 ug/l), type
// 0xFF the identity (serial number and firmware version).
//
// Threads: the task thread runs the task loop, opens and closes the port and stores the
// values (under valueLock). Callers' threads read the values (GetPAH under the read lock,
// isConnected from atomics) and send commands; a send holds portLock, so it never writes into
// a descriptor that the task thread is closing. The time of the last value is kept on the
// monotonic clock, so setting the wall clock neither ages nor refreshes it.
//
// Lifecycle: created by the first init() with the port closed; the process-wide instance
// lives until the process ends. setEnabled() opens and closes the port.
class zuzuviZov : public Task, public std::enable_shared_from_this<zuzuviZov> {
public:
    static constexpr const char* kSerialDevice = "/dev/ttymxc3";
    static constexpr time_t kConnectedMaxAgeS = 10;
    static constexpr int kByteTimeoutMs = 2000;
    static constexpr unsigned long kMaxEscapedBytes = 1000;

    // The one instance, created on the first call (thread-safe) and held until the process
    // ends; later calls return the same object.
    static zuzuviZov* init();

    // Posts the opening of the port (with it closed and on true) or its closing (with it open
    // and on false) to the task, waiting for queue space but not for the operation. Without
    // an instance nothing happens.
    static void setEnabled(bool on);

    // The last PAH value in ug/l (0 until one arrived).
    static float GetPAH();

    // True when a PAH value arrived within the last 10 s (counted from construction, or from
    // SetContinuousMode, until the first one), or when continuous mode is off.
    static bool isConnected();

    // Sends amplification off, the low-amplification switch with the flag, and save to
    // EEPROM, each only after the previous one was sent; the first failure is logged and ends
    // the sequence. The sensor's replies are not awaited.
    static void SetAmplification(bool lowAmplification);

    // Restarts the age of the last value, sends the continuous-mode command and on success
    // stores the flag.
    static void SetContinuousMode(bool on);

    // Write "unknown" ("Unknown") into the caller's 10-byte buffer, then the known text and
    // return true; while none is known, send the identity query and return false.
    static bool GetSerialNumber(char* buf);
    static bool GetFirmwareVersion(char* buf);

    // Restores the port's settings and closes it after the task thread has ended.
    ~zuzuviZov() override;

    // Escapes a packet (its first byte, the start byte, stays raw). Returns the escaped
    // length, 0 when it would exceed dstSize.
    unsigned long EncodePacket(const unsigned char* src, unsigned long len, unsigned char* dst,
                               unsigned long dstSize);
    // Undoes the escaping; 0x40 followed by a byte other than 0x64..0x67 drops both. Returns
    // the decoded length, 0 when it would not fit or the buffer ends in a lone 0x40. The flag
    // is not used.
    unsigned long DecodePacket(const unsigned char* src, unsigned long len, unsigned char* dst,
                               unsigned long dstSize, bool flag);

    // The instance, null before init() and after destruction.
    static std::atomic<zuzuviZov*> thisZuzuviZov;

protected:
    void run() override;
    bool post(Event* event, bool block) override;

private:
    // The fuzz harness of the packet reader hands it prepared bytes on a descriptor of its own.
    friend class zuzuviZovReaderHarness;

    zuzuviZov();

    // Task thread.
    void InitSerial();
    void CloseSerial();
    void dispatch();
    void WakeupFn(int fd);
    void readPacket();
    void handlePacket(const unsigned char* packet, unsigned long dataBytes);
    int DoPoll(pollfd* entry);
    // One byte of the port, awaited up to kByteTimeoutMs; false when none came or the read
    // failed.
    bool readByte(unsigned char* byte);

    // Any thread. With the port closed sends nothing and returns true; false when a write
    // failed.
    bool SendPacket(unsigned char first, unsigned char command, unsigned long len,
                    unsigned char* data);
    // Trace hook; prints nothing.
    void DumpPacket(const char* label, unsigned long len, unsigned char* bytes);

    void SetPAH(float value);
    void SetSerialNumber(char* text);
    void SetFirmwareVersion(char* text);

    static time_t monotonicSeconds();
    // The identity text picked by field (size bytes, its array size) into buf, or fallback while
    // it is unknown, when the sensor is asked for its identity; true when it was known.
    static bool identityText(char* buf, size_t size, const char* fallback,
                             const char* (*field)(const zuzuviZov&));

    int wakePipe[2];
    RWLock valueLock; // guards pah, serialNumber and firmwareVersion
    // Entry 0 the pipe's read end, entry 1 the port (-1 while closed). The port's descriptor
    // changes only on the task thread and under portLock; other threads read it under
    // portLock.
    pollfd pollSet[2];
    std::atomic<int> pollCount;      // 1 while the port is closed, 2 while it is open
    termios savedTermios;            // the port's settings as found when it was opened
    termios rawTermios;              // the settings applied to the port
    std::atomic<time_t> lastPahTime; // monotonic seconds
    std::atomic<bool> continuousMode;
    float pah;
    char serialNumber[10];
    char firmwareVersion[10];

    Mutex portLock; // serialises sends with the opening and closing of the port
};
