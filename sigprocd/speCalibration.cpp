// The calibrations of the water sensors: the calibration messages (link thread), the step
// machine of mode CALIBRATION (main thread) and the calibration report.

#include "speApp.h"

#include "CalibrationStepRecord.h"
#include "StableMean.h"

#include "basis/Log.h"
#include "basis/Signal.h"
#include "probes/zuzuviZov.h"
#include "toolbox/FilePath.h"
#include "toolbox/Utils.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace sigprocd {

namespace {

// Calibrates the pH, turbidity and PAH sensors by passing a step number between two threads. The
// link thread stores a request's value first and then its step; the main thread's pass reads the
// step, drives the sensor, moves the step on and sends the answer. Finished work moves the step by
// compare-and-exchange, so a request that came in meanwhile wins. A start has to reach STANDBY
// before it sets the mode to CALIBRATION. An ending sends its answer, adds a report line unless it
// is a cancel, and returns the mode to STANDBY last.
constexpr const char* kReportFile = "Calibration_Report.csv";
constexpr const char* kPhSensor = "pH Sensor";
constexpr const char* kTurbiditySensor = "Turbidity Sensor";
constexpr const char* kPahSensor = "PAH Sensor";

// pH sensor state machine: control values, parameters and awaited status values.
constexpr unsigned short kCtlIdle = 0;
constexpr unsigned short kCtlPrepare = 256;
constexpr unsigned short kCtlBegin = 257;
constexpr unsigned short kCtlContinue = 258;
// One control value serves two steps: phReference follows it with a temperature, phBuffer with the
// pH value 7.0.
constexpr unsigned short kCtlReferenceOrPh7 = 259;
constexpr unsigned short kCtlPh4 = 260;
constexpr unsigned short kCtlApply = 264;
constexpr unsigned short kCtlFinish = 265;
// Equal to kCtlReferenceOrPh7 without a clash, because parameters and control values go to the
// sensor through different calls.
constexpr unsigned short kParamCompensated = 259;
constexpr unsigned short kParamPlain = 1;
constexpr unsigned short kStatusIdle = 0;
// The sensor's resting status between steps: a start, an entered value and a continue are each
// complete when it is reached.
constexpr unsigned short kStatusCalibrating = 2;
constexpr unsigned short kStatusReady = 7;
constexpr unsigned short kStatusDone = 11;

constexpr int kTurbidityMaxSamples = 30;
constexpr int kPahMaxSamples = 24;
constexpr float kMinTurbidityScale = 0.5f;
constexpr float kMaxTurbidityScale = 2.0f;

// Marks a reference search as running until it answers (release) or returns.
struct SearchMark {
    explicit SearchMark(std::atomic<bool>& flag) : flag(flag) { flag.store(true); }
    // Covers the early returns of a search. After an explicit release it merely stores false a
    // second time.
    ~SearchMark() { release(); }
    void release() { flag.store(false); }
    std::atomic<bool>& flag;
};

void pauseUs(unsigned us) {
    // A pause of 0 makes no sleep call at all, so a poll interval set to 0 turns the waiting loops
    // into busy loops.
    if (us > 0)
        ZELusleep(us);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Messages (link dispatcher thread)

void speApp::sendCalibrationResponse(int code, const Var& value) {
    // Called from both threads: the link thread answers acceptances and failed starts, the main
    // thread answers the steps.
    __signal(Signal::SPE_ZEZ_TEMP_CALIBRATION_RESPONSE,
             Var(CalibrationStepRecord{code, value}.toByteBuf()));
}

// Stops what runs and waits for STANDBY; false (logged, a pH start answered 11) when it does
// not come.
bool speApp::beginCalibration(int code) {
    if (currentMode.load() != STANDBY)
        stopSensing();
    const auto& t = settings.calibration;
    const bool quick = code == CAL_PH_TEMP_START;
    const int looks = quick ? t.quickStopLooks : t.stopLooks;
    const unsigned pollUs = quick ? t.quickStopPollUs : t.stopPollUs;
    // The mode is looked at before each pause, so the wait ends early once STANDBY is there and
    // lasts at most looks times pollUs. With 10 looks of 50000 us that is about half a second.
    for (int look = 0; look < looks && currentMode.load() != STANDBY; ++look)
        pauseUs(pollUs);
    if (currentMode.load() == STANDBY)
        return true;
    ZELLogMsg(LogToStderr, "Sensor failed to stop sensing - cannot enter calibration mode");
    if (code == CAL_PH_TEMP_START || code == CAL_PH_START)
        sendCalibrationResponse(CAL_PH_FAILED);
    return false;
}

// An acceptance counts only for the calibration that runs, and only once its procedure has
// answered: one that arrives in another mode (while sensing, say), for another procedure or
// while a reference search is still running is ignored. Taken during a search, it would end
// the calibration twice (with the search's own result) and the search's end could undo a
// start that came in between.
void speApp::acceptCalibration(int code, Procedure procedure, bool accepted, const char* sensor,
                               std::initializer_list<int> searchSteps) {
    // The procedure keeps its value after a calibration has ended, so it proves nothing without
    // the mode check beside it.
    if (currentMode.load() != CALIBRATION || calibrationProcedure.load() != procedure) {
        ZELLogMsg(LogToStderr, "sigprocd: calibration answer %d ignored: no %s calibration runs",
                  code, sensor);
        return;
    }
    const int step = calibrationStep.load();
    for (int searching : searchSteps) {
        // Both tests are needed. The step shows a reference that was requested but not yet begun;
        // the flag shows a search still at work after a cancel or another request has replaced its
        // step.
        if (step == searching || referenceSearching.load()) {
            ZELLogMsg(LogToStderr,
                      "sigprocd: calibration answer %d ignored: the %s reference is still being "
                      "measured",
                      code, sensor);
            return;
        }
    }
    sendCalibrationResponse(code, Var(accepted));
    onCalibrationCompleted(sensor, accepted);
    endCalibration();
}

// Back to STANDBY, but only from CALIBRATION: whatever ended the calibration meanwhile (and
// whatever was started after it) stays.
void speApp::endCalibration() {
    // The exchange happens inside the callback that makes the report, so STANDBY is reported only
    // if this call really left CALIBRATION. When two endings meet, the second finds another mode
    // and returns no report.
    modeReports.post(ReportQueue::kNoSlot, [this]() -> std::optional<ReportQueue::Report> {
        int calibrating = CALIBRATION;
        if (!currentMode.compare_exchange_strong(calibrating, STANDBY))
            return std::nullopt;
        return ReportQueue::Report{Signal::SPE_ZEZ_MODEREADY, Var(static_cast<int>(STANDBY))};
    });
    modeReports.flush();
}

void speApp::handleCalibrationMessage(const Var& payload) {
    const CalibrationStepRecord record = CalibrationStepRecord::parse(payload);
    const int code = record.code;
    // Procedure and step are stored before the mode changes. Otherwise the main thread could enter
    // CALIBRATION and act on the step left by an earlier calibration, such as its cancel.
    auto start = [&](Procedure procedure) {
        calibrationProcedure.store(procedure);
        calibrationStep.store(code);
        SetMode(CALIBRATION);
    };
    switch (code) {
    case CAL_PH_TEMP_START:
    case CAL_PH_START:
        if (!beginCalibration(code))
            return;
        if (code == CAL_PH_TEMP_START)
            referenceTemperature.store(0.0f);
        start(Procedure::PH);
        break;
    case CAL_TURB_START:
        if (!beginCalibration(code))
            return;
        turbReference.store(0.1f);
        start(Procedure::Turbidity);
        break;
    case CAL_PAH_START:
        if (!beginCalibration(code))
            return;
        // Both reference points and the results start afresh, so values from an earlier PAH
        // calibration cannot enter the new line.
        pahReference1.store(0.0f);
        pahReference2.store(0.0f);
        pahMean1.store(0.0f);
        pahMean2.store(0.0f);
        calPahScale.store(1.0f);
        calPahOffset.store(0.0f);
        start(Procedure::Pah);
        break;
    case CAL_READ_TEMPERATURE: {
        int idle = CALIBRATION_NONE;
        // Taken only while no step is set; during other work the exchange fails and the request is
        // dropped without an answer.
        calibrationStep.compare_exchange_strong(idle, CAL_READ_TEMPERATURE);
        break;
    }
    case CAL_REF_TEMPERATURE: {
        // The value is kept in either case, but the step is taken only while the temperature is
        // being repeated, which is the state that CAL_READ_TEMPERATURE leads to.
        referenceTemperature.store(record.value.toFloatType());
        int repeating = CAL_PH_TEMPERATURE;
        calibrationStep.compare_exchange_strong(repeating, CAL_REF_TEMPERATURE);
        break;
    }
    case CAL_PH_END:
        // Replaces whatever step is set. True leads to phFinish on the next pass, false to
        // phEnd(false), which idles the sensor and reports a failure.
        calibrationStep.store(record.value.toBoolType() ? CAL_PH_END : CAL_PH_FAILED);
        break;
    case CAL_TURB_REFERENCE:
        // The value goes in before the step, because the main thread may start on the reference as
        // soon as it sees the step.
        turbReference.store(record.value.toFloatType());
        calibrationStep.store(code);
        break;
    case CAL_PAH_REFERENCE1:
        pahReference1.store(record.value.toFloatType());
        calibrationStep.store(code);
        break;
    case CAL_PAH_REFERENCE2:
        pahReference2.store(record.value.toFloatType());
        calibrationStep.store(code);
        break;
    case CAL_TURB_ACCEPT:
        acceptCalibration(code, Procedure::Turbidity, record.value.toBoolType(), kTurbiditySensor,
                          {CAL_TURB_REFERENCE});
        break;
    case CAL_PAH_ACCEPT:
        acceptCalibration(code, Procedure::Pah, record.value.toBoolType(), kPahSensor,
                          {CAL_PAH_REFERENCE1, CAL_PAH_REFERENCE2});
        break;
    case CAL_WAIT:
    case CAL_PH7:
    case CAL_PH4:
    case CAL_TURB_UNCALIBRATED:
    case CAL_PH_CANCEL:
    case CAL_TURB_CANCEL:
    case CAL_PAH_CANCEL:
        // An unconditional store, so a cancel gets through while a step is at work: the waits and
        // the stable-mean searches look for their cancel code in calibrationStep.
        calibrationStep.store(code);
        break;
    default:
        // 2, 6, 11, 13, 20, 21 and codes outside 1 to 25.
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// The step machine (main thread)

// The step moves on only when no new request has replaced it meanwhile, so a cancel or step
// that arrives during the work is not overwritten.
void speApp::advanceStep(int from, int to) {
    // `from` is a copy, so the current step that a failed exchange writes into it is simply
    // discarded.
    calibrationStep.compare_exchange_strong(from, to);
}

speApp::Wait speApp::waitPhStatus(unsigned short& status, unsigned short awaited, unsigned limitMs,
                                  unsigned pollUs, bool cancellable) {
    // `status` carries the last value read from one wait to the next. Callers begin with
    // kStatusIdle, which differs from the first status they await, so the first wait does poll the
    // sensor.
    if (status == awaited)
        return Wait::Reached;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (cancellable && calibrationStep.load() == CAL_PH_CANCEL)
            return Wait::Cancelled;
        pauseUs(pollUs);
        unsigned short read = 0;
        // A failed read keeps the previous status and the wait goes on, so a single lost reading
        // does not fail the calibration.
        if (ph.GetFSMStatus(&read))
            status = read;
        if (status == awaited)
            return Wait::Reached;
        // Checked after the read, so the sensor is asked at least once even with a limit of 0.
        // With a limit of 1000 ms and polls every 300 ms, the reads fall at about 300, 600, 900
        // and 1200 ms, and the last one still counts.
        if (std::chrono::steady_clock::now() > deadline)
            return Wait::TimedOut;
    }
}

float speApp::readPhTemperature() {
    float t = 0.0f;
    // When the read fails, the last stored water temperature is returned, so callers get a value
    // but not the news of the failure.
    if (ph.GetTemperature(&t))
        waterTemperature.store(t);
    return waterTemperature.load();
}

// A wait of step `code` that did not reach its status: a time-out fails the calibration
// (unless a cancel came meanwhile); a cancel leaves the step to the next pass.
void speApp::phFailed(int code, Wait result) {
    // Nothing is answered here. The next pass finds CAL_PH_FAILED and lets phEnd send the answer,
    // write the report line and leave the mode.
    if (result == Wait::TimedOut)
        advanceStep(code, CAL_PH_FAILED);
}

void speApp::phStart(int code, unsigned short parameter) {
    const auto& t = settings.calibration;
    unsigned short status = kStatusIdle;
    ph.SetFSMControl(kCtlPrepare);
    ph.SetFSMParameter(parameter);
    ph.SetFSMControl(kCtlBegin);
    const Wait w = waitPhStatus(status, kStatusCalibrating, t.startWaitMs, t.startPollUs, true);
    if (w != Wait::Reached)
        return phFailed(code, w);
    // The step is left before the answer goes out: a controller that replies at once (a
    // temperature read is taken only while no step is set) must not find the start still set.
    advanceStep(code, CALIBRATION_NONE);
    sendCalibrationResponse(code);
}

bool speApp::handleApplyCalibration() {
    const auto& t = settings.calibration;
    unsigned short status = kStatusIdle;
    // Apply has to reach status 11 before continue is sent, and continue brings the sensor back to
    // status 2, ready for the next step. The result does not tell a cancel from a time-out;
    // callers find that out from the step.
    ph.SetFSMControl(kCtlApply);
    if (waitPhStatus(status, kStatusDone, t.sequenceWaitMs, t.statusPollUs, true) != Wait::Reached)
        return false;
    ph.SetFSMControl(kCtlContinue);
    return waitPhStatus(status, kStatusCalibrating, t.sequenceWaitMs, t.statusPollUs, true) ==
           Wait::Reached;
}

void speApp::phReference() {
    const auto& t = settings.calibration;
    unsigned short status = kStatusIdle;
    ph.SetFSMControl(kCtlReferenceOrPh7);
    // The temperature is written only once the sensor reports status 7. Its return to status 2
    // then shows that the value was taken, and only after that is it applied.
    Wait w = waitPhStatus(status, kStatusReady, t.readyWaitMs, t.statusPollUs, true);
    if (w == Wait::Reached) {
        ph.SetTemperature(referenceTemperature.load());
        w = waitPhStatus(status, kStatusCalibrating, t.valueWaitMs, t.statusPollUs, true);
    }
    if (w == Wait::Reached && !handleApplyCalibration())
        w = calibrationStep.load() == CAL_PH_CANCEL ? Wait::Cancelled : Wait::TimedOut;
    if (w != Wait::Reached)
        return phFailed(CAL_REF_TEMPERATURE, w);
    // Going back to the repeating temperature step also lets the controller send another
    // reference, since CAL_REF_TEMPERATURE is accepted only from there.
    advanceStep(CAL_REF_TEMPERATURE, CAL_PH_TEMPERATURE);
    sendCalibrationResponse(CAL_REF_TEMPERATURE, Var(readPhTemperature()));
}

void speApp::phBuffer(int code, unsigned short control, float value, bool apply) {
    const auto& t = settings.calibration;
    unsigned short status = kStatusIdle;
    ph.SetFSMControl(control);
    Wait w = waitPhStatus(status, kStatusReady, t.readyWaitMs, t.statusPollUs, true);
    if (w == Wait::Reached) {
        ph.SetpH(value);
        w = waitPhStatus(status, kStatusCalibrating, t.valueWaitMs, t.statusPollUs, true);
    }
    // calibrationPass asks for the apply with pH 4 but not with pH 7, so the pH 7 step ends as
    // soon as its value is taken.
    if (w == Wait::Reached && apply && !handleApplyCalibration())
        w = calibrationStep.load() == CAL_PH_CANCEL ? Wait::Cancelled : Wait::TimedOut;
    if (w != Wait::Reached)
        return phFailed(code, w);
    advanceStep(code, CALIBRATION_NONE);
    sendCalibrationResponse(code);
}

// The end of a pH calibration: answer 10 with a success line, or answer 11 with a failure
// line; back to STANDBY.
void speApp::phEnd(bool ok) {
    // A success needs no idle command, because phFinish has already sent it and waited for status
    // 0.
    if (!ok)
        ph.SetFSMControl(kCtlIdle);
    sendCalibrationResponse(ok ? CAL_PH_END : CAL_PH_FAILED);
    onCalibrationCompleted(kPhSensor, ok);
    endCalibration();
}

// Finish, continue, idle. A finish whose waits time out did not complete the sensor's
// calibration and ends as a failure.
void speApp::phFinish() {
    const auto& t = settings.calibration;
    unsigned short status = kStatusIdle;
    ph.SetFSMControl(kCtlFinish);
    // The waits of the finish are not cancellable: a cancel that arrives now does not break off
    // the sequence. Each of the three waits has its own sequenceWaitMs, so the whole can take up
    // to about three times that limit.
    bool ok =
        waitPhStatus(status, kStatusDone, t.sequenceWaitMs, t.statusPollUs, false) == Wait::Reached;
    if (ok) {
        ph.SetFSMControl(kCtlContinue);
        ok = waitPhStatus(status, kStatusCalibrating, t.sequenceWaitMs, t.statusPollUs, false) ==
             Wait::Reached;
    }
    if (ok) {
        ph.SetFSMControl(kCtlIdle);
        ok = waitPhStatus(status, kStatusIdle, t.sequenceWaitMs, t.statusPollUs, false) ==
             Wait::Reached;
    }
    if (!ok)
        ZELLogMsg(LogToStderr, "sigprocd: the pH sensor did not finish its calibration");
    phEnd(ok);
}

float speApp::getTurbStableMean(int window, float limit) {
    return stableMean(
        window, limit, kTurbidityMaxSamples,
        [this](float& slot) {
            float fnu = 0.0f;
            turb.TriggerMeasurement();
            // The slot is left as it was when the measurement gives no result, so the 0.0 in `fnu`
            // is not passed off as a reading.
            if (turb.GetPollTurbidityFNU(&fnu))
                slot = fnu;
        },
        [this] { return calibrationStep.load() == CAL_TURB_CANCEL; });
}

float speApp::getPahStableMean(int window, float limit) {
    return stableMean(
        window, limit, kPahMaxSamples,
        [this](float& slot) {
            slot = zuzuviZov::GetPAH();
            pauseUs(settings.calibration.pahSamplePauseUs);
        },
        [this] { return calibrationStep.load() == CAL_PAH_CANCEL; });
}

void speApp::turbidityShow() {
    float fnu = 0.0f;
    turb.TriggerMeasurement();
    // The step stays at CAL_TURB_SHOW, so a failed reading sends nothing and the next pass tries
    // again.
    if (!turb.GetPollTurbidityFNU(&fnu))
        return;
    const float shown = fnu * calTurbScale.load();
    turbidity.store(shown);
    sendCalibrationResponse(CAL_TURB_SHOW, Var(shown));
    pauseUs(settings.calibration.turbidityShowPauseUs);
}

void speApp::turbidityFailed() {
    // The same answer as a refused acceptance, so the controller sees one form of failed ending
    // whether the search or the operator's refusal caused it.
    sendCalibrationResponse(CAL_TURB_ACCEPT, Var(false));
    onCalibrationCompleted(kTurbiditySensor, false);
    endCalibration();
}

void speApp::turbidityReference() {
    SearchMark mark(referenceSearching);
    const auto& t = settings.calibration;
    // The first mean serves only to see the reading settle; its value is replaced by that of the
    // second window. A mean of 0.0 stands for no result, which also keeps the division below from
    // dividing by zero.
    float m = getTurbStableMean(t.turbiditySettleWindow, 3.0f);
    if (m != 0.0f)
        m = getTurbStableMean(t.turbidityMeasureWindow, 3.0f);
    if (m == 0.0f) {
        // After a cancel the step is left alone, and the next pass answers it and ends the
        // calibration. On a failure the search mark is still set, so an acceptance arriving now
        // cannot end the calibration as well.
        if (calibrationStep.load() != CAL_TURB_CANCEL)
            turbidityFailed();
        return;
    }
    const float scale = turbReference.load() / m;
    calTurbScale.store(scale);
    // Both limits are exclusive. A reference of 10 with a mean of 8 gives 1.25 and is proposed;
    // with a mean of 5 it gives 2.0 and fails. The negated form also refuses a scale that is not a
    // number.
    if (!(scale > kMinTurbidityScale && scale < kMaxTurbidityScale))
        return turbidityFailed();
    // The search is over before the answer goes out, so an acceptance of the proposed scale
    // is taken.
    mark.release();
    advanceStep(CAL_TURB_REFERENCE, CAL_TURB_SHOW);
    sendCalibrationResponse(CAL_TURB_REFERENCE, Var(scale));
}

void speApp::pahFailed() {
    sendCalibrationResponse(CAL_PAH_ACCEPT, Var(false));
    onCalibrationCompleted(kPahSensor, false);
    endCalibration();
}

void speApp::pahReference(int code) {
    SearchMark mark(referenceSearching);
    const bool first = code == CAL_PAH_REFERENCE1;
    const float limit = first ? 5.0f : 8.0f;
    // As with turbidity, a short window of 8 waits for the reading to settle and the mean of the
    // longer window of 16 is the one used.
    float mean = getPahStableMean(8, limit);
    if (mean != 0.0f)
        mean = getPahStableMean(16, limit);
    if (mean == 0.0f) {
        if (calibrationStep.load() != CAL_PAH_CANCEL)
            pahFailed();
        return;
    }
    if (first) {
        pahMean1.store(mean);
        mark.release();
        advanceStep(code, CALIBRATION_NONE);
        sendCalibrationResponse(CAL_PAH_REFERENCE1, Var(mean));
        return;
    }
    pahMean2.store(mean);
    const float references = pahReference2.load() - pahReference1.load();
    const float means = mean - pahMean1.load();
    // Equal means would divide by zero in the scale, and equal references would give a scale of 0,
    // by which the offset is divided.
    if (references == 0.0f || means == 0.0f)
        return pahFailed();
    // A line through two points. References 0 and 50 with means 10 and 110 give a scale of 50 /
    // 100 = 0.5 and an offset of 110 - 50 / 0.5 = 10. The offset is thus in units of the raw
    // reading: (110 - 10) * 0.5 = 50. If no first reference was measured, its zeros from the start
    // remain and the line runs through the origin.
    const float scale = references / means;
    calPahScale.store(scale);
    const float offset = mean - pahReference2.load() / scale;
    calPahOffset.store(offset);
    // The search is over before the answers go out, so an acceptance of the results is taken.
    mark.release();
    advanceStep(code, CALIBRATION_NONE);
    sendCalibrationResponse(CAL_PAH_SCALE, Var(scale));
    sendCalibrationResponse(CAL_PAH_OFFSET, Var(offset));
    sendCalibrationResponse(CAL_PAH_REFERENCE2, Var(mean));
}

void speApp::calibrationPass() {
    // The pass works on this one snapshot. A step that moves itself on runs once, while
    // CAL_PH_TEMPERATURE and CAL_TURB_SHOW stay set and repeat with every pass until a request
    // replaces them.
    const int step = calibrationStep.load();
    switch (step) {
    case CAL_PH_TEMP_START:
        phStart(step, kParamCompensated);
        break;
    case CAL_PH_TEMPERATURE:
        sendCalibrationResponse(step, Var(readPhTemperature()));
        pauseUs(settings.calibration.idlePauseUs);
        break;
    case CAL_READ_TEMPERATURE:
        // Moved on before the answer, because a reference temperature sent in reply is taken only
        // while CAL_PH_TEMPERATURE is set.
        advanceStep(step, CAL_PH_TEMPERATURE);
        sendCalibrationResponse(step, Var(readPhTemperature()));
        break;
    case CAL_REF_TEMPERATURE:
        phReference();
        break;
    case CAL_PH_START:
        phStart(step, kParamPlain);
        break;
    case CAL_PH7:
        phBuffer(step, kCtlReferenceOrPh7, 7.0f, false);
        break;
    case CAL_PH4:
        phBuffer(step, kCtlPh4, 4.0f, true);
        break;
    case CAL_PH_END:
        phFinish();
        break;
    case CAL_PH_FAILED:
        phEnd(false);
        break;
    case CAL_TURB_START:
    case CAL_PAH_START:
        advanceStep(step, CALIBRATION_NONE);
        sendCalibrationResponse(step);
        break;
    case CAL_TURB_SHOW:
        turbidityShow();
        break;
    case CAL_TURB_UNCALIBRATED:
        // A scale of 1 shows the sensor's own reading. The request has no answer of its own; the
        // CAL_TURB_SHOW values that follow take its place.
        calTurbScale.store(1.0f);
        advanceStep(step, CAL_TURB_SHOW);
        break;
    case CAL_TURB_REFERENCE:
        turbidityReference();
        break;
    case CAL_PAH_REFERENCE1:
    case CAL_PAH_REFERENCE2:
        pahReference(step);
        break;
    case CAL_PH_CANCEL:
        // The pH sensor runs a state machine of its own and has to be put back to idle; the other
        // two cancels send no command to their sensor.
        ph.SetFSMControl(kCtlIdle);
        sendCalibrationResponse(step);
        endCalibration();
        break;
    case CAL_TURB_CANCEL:
    case CAL_PAH_CANCEL:
        sendCalibrationResponse(step);
        endCalibration();
        break;
    default:
        // 0, 7 and every step without an action.
        pauseUs(settings.calibration.idlePauseUs);
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// The report

void speApp::onCalibrationCompleted(const char* sensor, bool ok) {
    char when[50] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Acceptances come here on the link thread and the other endings on the main thread, so the
    // time is converted into a local buffer rather than the shared one of localtime.
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);

    // Has to come before the fopen below, which would create an empty report and so hide that the
    // old one was gone.
    if (!SettingsFileExist(kReportFile))
        GetBackupSetting(kReportFile);
    char path[4096];
    const char* file = ZELSettingsFile(kReportFile, path, sizeof path);
    std::FILE* out = std::fopen(file, "a");
    if (out == nullptr) {
        ZELLogMsg(LogToStderr, "sigprocd: cannot append to %s", file);
        // A report that cannot be written does not hold up the calibration: the callers go on to
        // endCalibration.
        return;
    }
    std::fprintf(out, "%s\t%s\t%s\n", sensor, when, ok ? "succeded" : "failed");
    std::fflush(out);
    std::fclose(out);
}

} // namespace sigprocd
