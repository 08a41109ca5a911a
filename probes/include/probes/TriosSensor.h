#pragma once

#include <atomic>

class ModBusClient;

// Common base of the drivers of the TriOS water sensors on the RS-485 sensor bus.
//
// A driver is a thin layer over one shared ModBusClient: each register method makes exactly
// one client call with a fixed register, count and data type, then keeps the consecutive
// failure count. A driver has no thread, no lock and no cache; every call blocks for the bus
// exchange in the caller's thread. The client has no lock either, so every driver sharing one
// client is called from one thread.
//
// failCount and enabled are read (and enabled written) by the owner directly; they are atomic
// because the owner's parameter handler runs on another thread than its measuring loop.
class TriosSensor {
protected:
    ModBusClient* bus;     // shared; owned by the caller, never freed here
    unsigned char address; // ModBus slave address

public:
    // 0 after every successful register call, one more after every failed one.
    std::atomic<int> failCount;
    // Consecutive failures from which the owner no longer uses the sensor (it counts as lost
    // until a recovery call succeeds).
    static constexpr int kLostAfterFailures = 6;
    // Set and read by the owner only; no driver method reads it.
    std::atomic<bool> enabled;

    // The client must be open before the first call.
    TriosSensor(ModBusClient* bus, unsigned char address);
    virtual ~TriosSensor();

    TriosSensor(const TriosSensor&) = delete;
    TriosSensor& operator=(const TriosSensor&) = delete;

    // Text reads copy the register bytes without a terminator; see each driver for the byte
    // count the buffer must hold.
    virtual bool GetSerialNumber(unsigned char* buf, unsigned long size) = 0;
    virtual bool GetFirmwareVersion(unsigned char* buf, unsigned long size) = 0;
    // Seconds of UNIX time; 0 is stored when the read fails.
    virtual bool GetDeviceTime(long* seconds) = 0;
    // Writes the low 32 bits of the seconds.
    virtual bool SetDeviceTime(long seconds) = 0;
    virtual bool GetDeviceDescription(unsigned char* buf, unsigned long size) = 0;
    virtual bool SetDeviceDescription(const char* text) = 0;

protected:
    // Bookkeeping after a register call: success clears failCount; failure logs the line
    // (standard error and syslog) and counts. Returns ok.
    bool account(bool ok, const char* failureLine);
    // One client read of a single value that stores it only on success (the caller's variable
    // stays as it was on failure). Return the client's result.
    bool readFloat(unsigned short reg, float* out);
    bool readShort(unsigned short reg, unsigned short* out);
};
