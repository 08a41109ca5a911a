#pragma once

#include "probes/TriosSensor.h"

// Driver of the TriOS TTurb turbidity sensor (ModBus RTU slave, address 40 in the instrument).
//
// Register map (holding registers, read with function 3): 1 measurement time-out (write 1 to
// trigger a measurement; 0 when its result is ready), 10 serial number (10 bytes), 15 firmware
// version (10 bytes), 20 subtype (4 bytes), 100 self-triggered measuring (0xFF00 on, 0 off),
// 101 self-trigger interval (i32), 104 device clock (u32 UNIX seconds), 106 description (64
// bytes), 400 parameter index, 401 post processing (0xFF00 on, 0 off), 402 offset (f32), 404
// scaling (f32), 406 moving average (i32), 1000 / 1002 turbidity in FNU / mg/l (f32), 1500 /
// 1502 the scaled values (f32).
//
// Every method is one client call (GetPollTurbidityFNU several) and returns its result; a
// failure logs the method's line and counts in failCount. Reads leave the caller's variable as
// it was on failure, except GetMeasurementTimeout and GetDeviceTime, which store 0. Text
// buffers must hold the register's byte count (10, 10, 4, 64); their size is not checked.
class TTurb : public TriosSensor {
public:
    TTurb(ModBusClient* bus, unsigned char address);
    ~TTurb() override;

    bool GetMeasurementTimeout(unsigned short* timeout);
    // Function 6, value 1 on register 1.
    bool TriggerMeasurement();

    bool GetSerialNumber(unsigned char* buf, unsigned long size) override;
    bool GetFirmwareVersion(unsigned char* buf, unsigned long size) override;
    bool GetSubtype(unsigned char* buf, unsigned long size);

    bool GetSelfTrigger(bool* on);
    bool SetSelfTrigger(bool on);
    bool GetSelfTriggerInterval(int* interval);
    bool SetSelfTriggerInterval(int interval);

    bool GetDeviceTime(long* seconds) override;
    bool SetDeviceTime(long seconds) override;
    bool GetDeviceDescription(unsigned char* buf, unsigned long size) override;
    // Writes a 64-byte zero-padded block holding at most the first 63 characters.
    bool SetDeviceDescription(const char* text) override;

    bool GetParameterIndex(unsigned short* index);
    bool SetParameterIndex(unsigned short index);
    bool GetPostProcessing(bool* on);
    bool SetPostProcessing(bool on);
    bool GetOffset(float* offset);
    bool SetOffset(float offset);
    bool GetScaling(float* scaling);
    bool SetScaling(float scaling);
    bool GetMovingAvg(int* average);
    bool SetMovingAvg(int average);

    bool GetTurbidityFNU(float* fnu);
    bool GetTurbidityMgL(float* mgl);
    bool GetScaledTurbidityFNU(float* fnu);
    bool GetScaledTurbidityMgL(float* mgl);

    // Waits for the measurement started by TriggerMeasurement and reads it in FNU: up to ten
    // polls of register 1, sleeping value x 10 ms (10 ms from 30 on) after each non-zero
    // answer, then register 1000. At most ten polls and 2.9 s of sleep. A sensor that has
    // failed kLostAfterFailures calls in a row counts as lost: the wait ends there with false,
    // so a silent sensor holds the caller for as many failed polls as it takes to be lost
    // (each one the client's own time-outs), not for ten polls and a read.
    bool GetPollTurbidityFNU(float* fnu);

    static constexpr int kMaxPolls = 10;
};
