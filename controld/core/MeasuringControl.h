#pragma once

#include "basis/ByteBuf.h"
#include "basis/Signaller.h"

#include <memory>

class ConfDb;

namespace ZEZ_KAR2204 {

// The controller's measuring control: turns the start, stop, test-mode, pump, switch and
// calibration requests of the panel, the service tool, ModBus clients and the alarm server
// into requests for the signal processor, and publishes the operating mode the signal
// processor reports (4 while none is connected). It checks no request against the mode and
// waits for no answer.
//
// Everything it emits goes out on `out` (the controller's signaller) in the calling thread.
// Not thread-safe: the controller calls it from its own thread only.
class MeasuringControl {
public:
    static constexpr int NoSignalProcessor = 4;
    static constexpr int Starting = 1;

    // `active`: the active parameter set, read for AutoStartEnabled.
    MeasuringControl(Signaller& out, std::shared_ptr<ConfDb> active);

    int operatingMode() const { return mode; }
    bool autoStartOnConnect() const { return autoStart; }
    // autoStartOnConnect = AutoStartEnabled of the active set.
    void readAutoStart();

    void ChangeMode(int newMode);
    void onSpeDisconnected();
    void onSpeConnect(int);
    void onUserStartMeasuring();
    void onUserStopMeasuring();
    void onUserTestMode(bool on);
    // pump and valve: 1 to 4.
    void onUserPump(int pump, bool on);
    void onUserSwitch(int valve, bool open);
    void onUserStartFlashing();
    void onUserEndFlashing();
    void onTempCalibrationMessage(const ByteBuf& msg);
    void onTempCalibrationResponse(const ByteBuf& msg);
    void onLcpRequestVersion();
    // A client that reconnected asks for the mode: ZEZ_USER_STATE_ACK with the current one.
    void onGetState();

private:
    void emit(unsigned short id, const Var& value) { out.__signal(id, value); }

    Signaller& out;
    std::shared_ptr<ConfDb> active;
    int mode = NoSignalProcessor;
    bool autoStart = false;
};

} // namespace ZEZ_KAR2204
