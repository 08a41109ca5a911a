#pragma once

#include "probes/TriosSensor.h"

// Driver of the TriOS TpH-D pH sensor (ModBus RTU slave, address 21 in the instrument), on the
// same bus client as the turbidity sensor.
//
// Register map (holding registers, read with function 3): 1 measurement time-out, 15 serial
// number (20 bytes), 20 firmware version (20 bytes; the two overlap), 107 device clock (u32
// UNIX seconds), 109 description (64 bytes), 400 parameter index, 401 moving average, 402
// offset (f32), 404 scaling (f32), 1000 pH (f32; written with a buffer's nominal pH during
// calibration), 1002 water temperature in degrees Celsius (f32; written with the reference
// temperature during calibration), 1004 sensor quality index, 1500 / 1502 scaled pH and
// temperature, 5000 / 5001 calibration state machine control and parameter (write), 5002 its
// status (low byte), 5100..5103 permanent errors and warnings, temporary errors and warnings.
// The error and warning words are passed on as read.
//
// Every method is one client call and returns its result; a failure logs the method's line
// and counts in failCount, and leaves the caller's variable as it was, except
// GetMeasurementTimeout and GetDeviceTime, which store 0.
class TpH_D : public TriosSensor {
public:
    TpH_D(ModBusClient* bus, unsigned char address);
    ~TpH_D() override;

    bool GetMeasurementTimeout(unsigned short* timeout);

    // Both need a buffer of at least 20 bytes: a smaller size returns false without any bus
    // call, log line or count.
    bool GetSerialNumber(unsigned char* buf, unsigned long size) override;
    bool GetFirmwareVersion(unsigned char* buf, unsigned long size) override;

    bool GetDeviceTime(long* seconds) override;
    bool SetDeviceTime(long seconds) override;
    // The buffer must hold 64 bytes; the size is not checked.
    bool GetDeviceDescription(unsigned char* buf, unsigned long size) override;
    // Writes a 64-byte zero-padded block holding at most the first 63 characters.
    bool SetDeviceDescription(const char* text) override;

    bool GetParameterIndex(unsigned short* index);
    bool SetParameterIndex(unsigned short index);
    bool GetMovingAvg(unsigned short* average);
    bool SetMovingAvg(unsigned short average);
    bool GetOffset(float* offset);
    bool SetOffset(float offset);
    bool GetScaling(float* scaling);
    bool SetScaling(float scaling);

    bool GetpH(float* pH);
    bool SetpH(float pH);
    bool GetTemperature(float* celsius);
    bool SetTemperature(float celsius);
    bool GetSQI(float* quality);
    bool GetScaledpH(float* pH);
    bool GetScaledTemperature(float* celsius);

    bool SetFSMControl(unsigned short command);
    bool SetFSMParameter(unsigned short parameter);
    // Stores the low byte of the status register.
    bool GetFSMStatus(unsigned short* status);

    bool GetPermanentErrors(unsigned short* word);
    bool GetPermanentWarnings(unsigned short* word);
    bool GetTemporaryErrors(unsigned short* word);
    bool GetTemporaryWarnings(unsigned short* word);

    static constexpr unsigned long kIdentityBytes = 20;
};
