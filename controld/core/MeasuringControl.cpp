/*
 * Each handler turns its call into at most one emitted signal, except a connect with auto-start,
 * which emits the sensing request and then the mode change. Two values persist between calls: the
 * mode, written by ChangeMode alone, and the auto-start flag, which stays false until
 * readAutoStart first runs. User start and stop requests leave the mode untouched.
 */
#include "MeasuringControl.h"

#include "basis/ByteStream.h"
#include "basis/Signal.h"
#include "records/VersionInfo.h"
#include "setstore/ConfDb.h"

namespace ZEZ_KAR2204 {

namespace {

// Indexed by pump number minus one, so the order matters: pump 3 takes entry 2, ZEZ_SPE_PUMP3_REQ.
constexpr unsigned short kPumpRequests[] = {Signal::ZEZ_SPE_PUMP1_REQ, Signal::ZEZ_SPE_PUMP2_REQ,
                                            Signal::ZEZ_SPE_PUMP3_REQ, Signal::ZEZ_SPE_PUMP4_REQ};
constexpr unsigned short kSwitchRequests[] = {
    Signal::ZEZ_SPE_SWITCH1_REQ, Signal::ZEZ_SPE_SWITCH2_REQ, Signal::ZEZ_SPE_SWITCH3_REQ,
    Signal::ZEZ_SPE_SWITCH4_REQ};

// A request without payload.
Var noPayload() {
    return Var(Var::CharType);
}

} // namespace

MeasuringControl::MeasuringControl(Signaller& out, std::shared_ptr<ConfDb> active)
    : out(out), active(std::move(active)) {}

// Caches the setting, so a later change in the set has no effect until this runs again.
void MeasuringControl::readAutoStart() {
    autoStart = active->getValue(ConfDb::AutoStartEnabled).toBoolType();
}

void MeasuringControl::ChangeMode(int newMode) {
    mode = newMode;
    emit(Signal::ZEZ_USER_STATE_CHANGED, Var(mode));
}

void MeasuringControl::onSpeDisconnected() {
    ChangeMode(NoSignalProcessor);
}

void MeasuringControl::onSpeConnect(int) {
    // Without auto-start nothing is emitted and the mode stays as it was, NoSignalProcessor after
    // a disconnect.
    if (!autoStart)
        return;
    emit(Signal::ZEZ_SPE_SENSING_REQ, noPayload());
    ChangeMode(Starting);
}

void MeasuringControl::onUserStartMeasuring() {
    emit(Signal::ZEZ_SPE_SENSING_REQ, noPayload());
}

void MeasuringControl::onUserStopMeasuring() {
    emit(Signal::ZEZ_SPE_STANDBY_REQ, noPayload());
}

void MeasuringControl::onUserTestMode(bool on) {
    emit(Signal::ZEZ_SPE_TESTMODE_REQ, Var(on));
}

void MeasuringControl::onUserPump(int pump, bool on) {
    // Numbers outside 1 to 4 are dropped silently, which keeps the index within 0 to 3.
    if (pump >= 1 && pump <= 4)
        emit(kPumpRequests[pump - 1], Var(on));
}

void MeasuringControl::onUserSwitch(int valve, bool open) {
    if (valve >= 1 && valve <= 4)
        emit(kSwitchRequests[valve - 1], Var(open));
}

void MeasuringControl::onUserStartFlashing() {
    emit(Signal::ZEZ_USER_FLASHING_ACK, Var(true));
}

void MeasuringControl::onUserEndFlashing() {
    readAutoStart();
}

void MeasuringControl::onTempCalibrationMessage(const ByteBuf& msg) {
    emit(Signal::ZEZ_SPE_TEMP_CALIBRATION_MESSAGE, Var(msg));
}

void MeasuringControl::onTempCalibrationResponse(const ByteBuf& msg) {
    emit(Signal::ZEZ_USER_TEMP_CALIBRATION_RESPONSE, Var(msg));
}

void MeasuringControl::onLcpRequestVersion() {
    ByteBuf info(250);
    {
        // The inner block ends the stream before its buffer is emitted.
        ByteStream stream(&info);
        stream << VersionInfo::CurrentVersion;
    }
    emit(Signal::ZEZ_LCP_SENSORINFO, Var(info));
}

void MeasuringControl::onGetState() {
    emit(Signal::ZEZ_USER_STATE_ACK, Var(mode));
}

} // namespace ZEZ_KAR2204
