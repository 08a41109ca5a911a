#pragma once

#include "HvrSampleUnit.h"
#include "ReportQueue.h"

#include "basis/Signaller.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/Task.h"
#include "basis/Timer.h"
#include "periph/IOhandler.h"
#include "periph/Sensor.h"
#include "probes/TTurb.h"
#include "probes/TpH_D.h"
#include "records/MeasuredKinds.h"
#include "toolbox/ModBusClient.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sigprocd {

// The operating modes, sent as the Int32 value of SPE_ZEZ_MODEREADY. 4 is not a mode of the
// signal processor (the controller's "no signal processor").
enum spe_mode : int {
    STANDBY = 0,
    STARTING = 1,
    SENSING = 2,
    STOPPING = 3,
    CALIBRATION = 5,
    VERIFICATION = 6,
};

// Calibration steps: the codes of the calibration messages and of their answers (both carried
// in a CalibrationStepRecord). The step the mode loop works on is 0 while idle.
enum calibration_mode : int {
    CALIBRATION_NONE = 0,
    CAL_PH_TEMP_START = 1,    // pH calibration with temperature compensation
    CAL_PH_TEMPERATURE = 2,   // the pH sensor's temperature, repeatedly
    CAL_READ_TEMPERATURE = 3, // the pH sensor's temperature, once
    CAL_REF_TEMPERATURE = 4,  // Float: reference temperature (deg C)
    CAL_PH_START = 5,         // pH calibration
    CAL_WAIT = 7,             // idle
    CAL_PH7 = 8,              // pH 7 buffer in place / taken
    CAL_PH4 = 9,              // pH 4 buffer in place / taken and applied
    CAL_PH_END = 10,          // Bool: finish (true) or abort; answer: ended
    CAL_PH_FAILED = 11,       // answer: failed or aborted
    CAL_TURB_START = 12,      // turbidity calibration
    CAL_TURB_SHOW = 13,       // answer Float: the turbidity with the scale under calibration
    CAL_TURB_UNCALIBRATED = 14,
    CAL_TURB_REFERENCE = 15, // Float: the reference (FNU); answer Float: the proposed scale
    CAL_TURB_ACCEPT = 16,    // Bool: accept or reject; answer Bool: accepted or failed
    CAL_PAH_START = 17,      // PAH calibration
    CAL_PAH_REFERENCE1 = 18, // Float: first reference (ug/l); answer Float: its stable reading
    CAL_PAH_REFERENCE2 = 19, // Float: second reference; answer Float: its stable reading
    CAL_PAH_SCALE = 20,      // answer Float: the new PAH scale
    CAL_PAH_OFFSET = 21,     // answer Float: the new PAH offset
    CAL_PAH_ACCEPT = 22,     // Bool: accept or reject; answer Bool: accepted or failed
    CAL_PH_CANCEL = 23,
    CAL_TURB_CANCEL = 24,
    CAL_PAH_CANCEL = 25,
};

// The waits and pauses of the calibrations; the defaults are the device's.
struct CalibrationTimes {
    // The wait for STANDBY at a start: looks and their distance, for the pH start with
    // temperature compensation (quick) and for the other starts.
    int quickStopLooks = 10;
    unsigned quickStopPollUs = 5000;
    int stopLooks = 30;
    unsigned stopPollUs = 1000000;
    // pH sensor status waits: the limits and the poll periods.
    unsigned startWaitMs = 19000; // status 2 after a start
    unsigned startPollUs = 500;
    unsigned readyWaitMs = 59000;    // status 7 after control 259 or 260
    unsigned valueWaitMs = 19000;    // status 2 after a reference or buffer value
    unsigned sequenceWaitMs = 19000; // status 11, 2 and 0 in the apply and finish sequences
    unsigned statusPollUs = 5000;
    // The idle pass, the pause after each shown turbidity, the pause after each PAH sample.
    unsigned idlePauseUs = 500;
    unsigned turbidityShowPauseUs = 1000000;
    unsigned pahSamplePauseUs = 5000000;
    // The ring sizes of the turbidity search: settling, then measuring (each sensor reading
    // costs over a second on the bus).
    int turbiditySettleWindow = 8;
    int turbidityMeasureWindow = 16;
};

// What the creator of the application may choose; the defaults are the device's.
struct SpeSettings {
    std::string controllerSocket = "/tmp/cnt_spe_sock";
    // Pool of the application's timers and of the link's retry timer; null: the process pool.
    TimerPool* timerPool = nullptr;
    std::string pressureAdc = "/dev/ads1256_0.48";
    std::string temperatureAdc = "/dev/ads1256_0.49";
    // Start-up wait for the first ADC samples: passes, and the pause per point still waiting.
    int adcWaitPasses = 10;
    unsigned adcWaitPauseMs = 2000;
    // Parameter wait: the pause between looks, and the looks between two requests.
    unsigned parameterPollMs = 500;
    int parameterRequestPasses = 10;
    // STANDBY: the pause before each device check. When the check has nothing to do (no
    // sensor enabled, or the simulation flag set), the loop waits instead for what would end
    // that: a mode change, a sensor enabled, the flag cleared, a PAH range change; looking
    // again after standbyIdleLookMs at the latest.
    unsigned standbyPauseMs = 50;
    unsigned standbyIdleLookMs = 1000;
    // Verification start: looks for STANDBY while the sampling stops, and their distance.
    int verificationStopLooks = 10;
    unsigned verificationStopPollMs = 10;
    // Start-up: the longest wait for a digital input's present level. A sysfs value file gives
    // it at once; a simulated line gives it shortly after it is opened.
    unsigned inputLevelWaitMs = 1000;
    CalibrationTimes calibration;
};

// The signal processor's application: the controller link, the sensor bus with the turbidity
// and pH sensors, the PAH input, the four sample points, the timers and the digital inputs.
//
// Threads: the main thread runs the mode loop (speAppThread) and is the only one that uses the
// sensor bus; the task thread runs the timer handlers (onRefresh, endSampling, endSettling);
// the link dispatcher thread runs every controller signal directly; the "Flow Switch Thread"
// dispatcher runs the digital-input callback. The mode, the flags and the live values are
// atomic words. The reports of the mode and of the digital inputs' levels are queued with their
// changes and sent by whichever thread finds none being sent (ReportQueue): they go out in the
// order of the changes, and no thread waits for another's link write.
//
// Lifecycle: built, init() once, task started, then the mode loop for ever. The destructor
// (for embedding and tests) needs the task quit and the mode loop ended before.
class speApp : public Task, public Signaller, public std::enable_shared_from_this<speApp> {
public:
    static constexpr int kPoints = 4;
    static constexpr int kRetryForever = 2147483647;
    static constexpr int kRefreshMs = 1000;
    static constexpr int kSensorInitTries = 5;
    static constexpr int kMaxFailuresUsable = TriosSensor::kLostAfterFailures - 1;
    static constexpr int kTurbidityAddress = 40;
    static constexpr int kPhAddress = 21;
    static constexpr unsigned char kAnalogPahChannel = 7;
    static constexpr float kPahHighRangeC = 0.26041666f;
    static constexpr float kPahLowRangeC = 0.026041666f;
    static constexpr float kNoValue = -1.0f;
    // Turbidity (FNU) at the vertex of the PAH correction's parabola, 0.0092 / (2 x 0.00001).
    static constexpr double kCorrectionVertexFnu = 460.0;

    // Digital inputs: flow switch, then relay inputs 1 to 4.
    static constexpr int kFlowSwitchGpio = 116;
    static constexpr std::array<int, kPoints> kRelayGpios{112, 115, 110, 114};
    // Valve and pump outputs of points 1 to 4.
    static constexpr std::array<int, kPoints> kValveGpios{86, 88, 89, 117};
    static constexpr std::array<int, kPoints> kPumpGpios{83, 85, 87, 84};

    // Builds every member; an ADC node that does not open throws Periph::ADCexception.
    explicit speApp(SpeSettings settings = SpeSettings());
    ~speApp() override;

    // The wiring: link bindings, digital inputs (their present levels read before the link
    // can bring a request), link connection, sensor bus, PAH driver, ADC inputs and their wait,
    // timers. Once, before the task is started.
    void init();
    // The TriOS sensor report on standard output.
    void testModBusRTU();
    // The mode loop; never returns.
    [[noreturn]] void speAppThread();

    // The steps of the mode loop, in its order.
    void waitForParameters();
    void initSensors();
    void modePass();

    void setSimulation(bool on) {
        simulation.store(on);
        wakeModeLoop();
    }

    // For embedding and tests (the program itself never stops): stops and unbinds the timers,
    // ends the task, closes the controller link and the digital inputs. The mode loop must
    // have ended. Called by the destructor as well; a second call does nothing more.
    void shutdown();

    // ---- controller requests (link dispatcher thread) ----
    void SetMode(sigprocd::spe_mode mode);
    // Reports the present mode to the controller again (the refresh, while publishing).
    void reportMode();
    void startSensing();
    void stopSensing();
    void startVerificationMode();
    void handleParam(const Var& value);
    void setProvisioningDone(int value);
    void handleTPAAlarm(bool alarm, int number);
    void setTestMode(bool on);
    void setPump(int index, bool on);
    void setSwitch(int index, bool open);
    // A calibration message (a CalibrationStepRecord): starts, advances, accepts or cancels a
    // calibration. A malformed record throws (the link drops it with a log line).
    void handleCalibrationMessage(const Var& record);

    // ---- calibration (main thread, except where said) ----
    // An answer to the panel; any thread.
    void sendCalibrationResponse(int code, const Var& value = Var());
    // One pass of the calibration step machine (mode CALIBRATION).
    void calibrationPass();
    // Control 264 and status 11, then 258 and status 2; false on a time-out or a cancel.
    bool handleApplyCalibration();
    float getTurbStableMean(int window, float limit);
    float getPahStableMean(int window, float limit);
    // Appends the report line for "pH Sensor", "Turbidity Sensor" or "PAH Sensor"; any thread.
    void onCalibrationCompleted(const char* sensor, bool ok);

    // ---- timers (task thread) ----
    void onRefresh();
    // The flow switch and the relay inputs as they stand (the refresh's second half); a
    // tripping relay only once a point type has come (any thread).
    void reportInputs();
    void endSampling();
    void endSettling();

    // ---- sample points (main thread) ----
    void updateActiveTPAs();
    int getNextActiveTPA(HvrSampleUnit* current);
    // The active set no longer matches the points' enables and alarms (main thread).
    bool activeSetStale() const;

    // ---- sensors (main thread) ----
    bool initTTurb();
    bool initTpH();
    void deviceCheck();
    // Digital-input callback ("Flow Switch Thread"); returns 0.
    int onGPIOTrigger(int descriptor);
    // Point `index` (0-3) is out of the sequence while the controller holds it in alarm or its
    // relay input trips: a trip takes it out at once, whatever the controller has said, and a
    // released relay gives it back to the controller's word (any thread).
    void applyHoldOut(int index);

    // ---- publishing ----
    void storeAverageValues();
    void storePressure(float value, Signal::PressureTypes::Kind_t kind);
    void storeTemperature(float value, Signal::TemperatureTypes::Kind_t kind);
    void storeTemperatureAvg(float value, Signal::TemperatureTypes::Kind_t kind);
    void storeConcentration(float value, Signal::ConcentrationTypes::Kind_t kind);
    void storeConcentrationAvg(float value, Signal::ConcentrationTypes::Kind_t kind);

    // ---- state, for the program's own readers and tests ----
    int mode() const { return currentMode.load(); }
    bool provisioningDone() const { return provisioned.load(); }
    bool firstParameterArrived() const { return firstParameter.load(); }
    bool activeSetChanged() const { return activeChanged.load(); }
    bool testMode() const { return testModeOn.load(); }
    // The pH sensor reports a permanent error: unusable until its error word is clear.
    bool phPermanentError() const { return phFaulted.load(); }
    HvrSampleUnit& point(int index) { return *points[index]; }
    int activeCount() const { return activeTotal; }
    HvrSampleUnit* activePoint(int i) const { return active[i]; }
    Periph::pahSensor& analogPah() { return *analogPahInput; }
    int settlingTimeMs() const { return settlingMs.load(); }
    int samplingTimeMs() const { return samplingMs.load(); }
    bool pahHighRange() const { return pahHigh.load(); }
    bool analogPahSelected() const { return analogPahOn.load(); }
    bool pahEnabled() const { return pahEnable.load(); }
    bool turbidityEnabled() const { return turbEnable.load(); }
    bool phEnabled() const { return phEnable.load(); }
    float turbidityScale() const { return turbScale.load(); }
    float pahScale() const { return pahScaleValue.load(); }
    float pahOffset() const { return pahOffsetValue.load(); }
    float chamberOffset() const { return chamberOffsetValue.load(); }
    bool flowSwitchState() const { return flowSwitch.load(); }
    bool relayState(int index) const { return relay[index].load(); }
    int calibrationStepNow() const { return calibrationStep.load(); }
    float turbidityScaleUnderCalibration() const { return calTurbScale.load(); }
    float pahScaleResult() const { return calPahScale.load(); }
    float pahOffsetResult() const { return calPahOffset.load(); }
    ModBusClient& sensorBus() { return bus; }
    TTurb& turbiditySensor() { return turb; }
    TpH_D& phSensor() { return ph; }

    // Sensor usability: bus open and verified, at most 5 failures in a row, enabled.
    bool sensorUsable(const TriosSensor& sensor) const;
    bool pahUsable() const;

    // Pure steps of the measuring cycle. The PAH calibration: max(0, (r - offset) x scale -
    // chamber offset). The turbidity correction of PAH, and the phenanthrene equivalent.
    static float calibratePah(float reading, float offset, float scale, float chamberOffset);
    static float correctPah(float pah, float turbidity);
    static float pahPhe(float correctedPah);

private:
    void bindInbound();
    void bindOutbound();
    void openDigitalInputs();
    int OpenGPIO(int gpio, const char* name);
    // The present level of an opened input line, waiting up to inputLevelWaitMs for it:
    // 0 or 1, or -1 when none could be read.
    int readPresentLevel(int fd) const;
    // The report of relay input `index` at `tripped`: the signal of its point's type; none for
    // a trip before the point types have come.
    std::optional<ReportQueue::Report> relayReport(int index, bool tripped) const;
    void applyPahRange(bool high);
    // Up to kSensorInitTries attempts; whether one succeeded.
    bool initialised(const std::function<bool()>& attempt);
    // Leaving test mode: every pump and valve back to what the sequence has them at.
    void restoreSequenceOutputs();
    void markBusVerified();
    void requestParameters();
    void pauseMs(unsigned ms);
    // Whether a device check now would touch no sensor and report nothing.
    bool deviceCheckIdle() const;
    // STANDBY while the device check is idle: returns when wakeModeLoop() was called, or
    // after standbyIdleLookMs.
    void idleStandbyWait();
    // Any thread: ends a running idle standby wait.
    void wakeModeLoop();
    // From standby only: leaves test mode and starts the sequence.
    void beginSensing();
    // The start or verification that came while stopping, once the mode is no longer
    // STOPPING.
    void takePendingStart();
    // From standby only: enters verification mode.
    void beginVerification();

    // The mode loop's work of the mode it found is over: the mode changed since (a stop, a
    // start from standby). Looked at between any two sensor-bus calls, so that a change is
    // taken within the call under way. Never over outside a pass (the start-up).
    bool passOver() const { return passMode >= 0 && currentMode.load() != passMode; }

    // The work of each mode.
    void passStandby();
    void passStarting();
    void passSensing();
    void passStopping();
    void passVerification();
    void settlingWait();
    void startSettlingTimer();
    // Opens the valve of the point that starts sampling; one set in alarm meanwhile is closed
    // again.
    void openValve(HvrSampleUnit* point);
    void setLiveValues(float value);
    float readPah();
    // The measurement triggered before, scaled, as the driver's poll takes it but with a look
    // at the pass before each call; kNoValue when the sensor is unusable or fails, or the pass
    // is over.
    float readTurbidity();
    // The turbidity and the PAH values corrected with it (after the PAH reading is stored).
    void storeTurbidity(float value);
    void sensingCycle(HvrSampleUnit* point);
    void endOfPeriod();
    void verificationCycle();
    void publishLive(bool blank);

    // Calibration.
    enum class Procedure : int { None, PH, Turbidity, Pah };
    enum class Wait { Reached, TimedOut, Cancelled };
    bool beginCalibration(int code);
    void acceptCalibration(int code, Procedure procedure, bool accepted, const char* sensor,
                           std::initializer_list<int> searchSteps);
    void endCalibration();
    Wait waitPhStatus(unsigned short& status, unsigned short awaited, unsigned limitMs,
                      unsigned pollUs, bool cancellable);
    void advanceStep(int from, int to);
    void phStart(int code, unsigned short parameter);
    void phFailed(int code, Wait result);
    void phReference();
    void phBuffer(int code, unsigned short control, float value, bool apply);
    void phFinish();
    void phEnd(bool ok);
    float readPhTemperature();
    void turbidityShow();
    void turbidityReference();
    void turbidityFailed();
    void pahReference(int code);
    void pahFailed();

    const SpeSettings settings;

    // Declared first, destroyed last: the inputs of the points belong to these handlers.
    Periph::IOhandler pressureAdc;
    Periph::IOhandler temperatureAdc;
    Periph::pahSensor* analogPahInput; // owned by temperatureAdc once added, else by pahOwner
    std::unique_ptr<Periph::pahSensor> pahOwner;

    ModBusClient bus;
    TTurb turb;
    TpH_D ph;

    std::array<std::unique_ptr<HvrSampleUnit>, kPoints> points;
    // Mode loop only.
    std::array<HvrSampleUnit*, kPoints> active{};
    int activeTotal = 0;
    int nextPoint = 0;
    std::atomic<HvrSampleUnit*> currentPoint{nullptr};
    std::atomic<HvrSampleUnit*> publishedPoint{nullptr};
    std::atomic<bool> activeChanged{false};
    // Mode loop only: the alarmsRaised() of the sampled point when its valve was opened.
    unsigned openedAlarms = 0;
    // A start, or a verification, that came while measuring or stopping, carried out once
    // standby is reached; at most one of them is set, the later request winning.
    std::atomic<bool> startAfterStop{false};
    std::atomic<bool> verificationAfterStop{false};

    std::shared_ptr<SocketDispatcher> linkDispatcher;
    std::shared_ptr<SocketClient> link;
    std::shared_ptr<SocketDispatcher> inputDispatcher;
    std::atomic<int> flowSwitchFd{-1};
    std::array<std::atomic<int>, kPoints> relayFd;
    std::atomic<bool> flowSwitch{false};
    std::atomic<bool> pointTypesKnown{false}; // a point type parameter has come
    // The controller's last point alarm or clear per point; the point's own alarm flag is
    // this or its relay, set under holdOutMutex.
    std::array<std::atomic<bool>, kPoints> controllerAlarm;
    std::mutex holdOutMutex;
    std::array<std::atomic<bool>, kPoints> relay;
    // The reports of the inputs' levels: slot 0 the flow switch, i + 1 relay input i. A level
    // is stored (an edge) or read (the refresh) as its report is posted, so that the last
    // report of a line always carries its present level.
    ReportQueue inputReports{[this](const ReportQueue::Report& r) { __signal(r.id, r.value); }};

    std::atomic<bool> samplingEnded{false};
    std::atomic<bool> settlingEnded{false};

    std::atomic<int> currentMode{sigprocd::STANDBY};
    // Mode loop only: the mode whose pass runs, -1 outside the passes.
    int passMode = -1;
    // The mode reports: each change stored as its report is posted (to no slot: every change
    // is reported), the repeated report of the present mode in slot kRepeatedMode.
    static constexpr int kRepeatedMode = 0;
    ReportQueue modeReports{[this](const ReportQueue::Report& r) { __signal(r.id, r.value); }};
    // The run started last has been announced as opened; under modeReports' lock (set and read
    // only in its posts' changes).
    bool runOpeningAnnounced = false;
    // The standby wait of the mode loop: woken by every change that can end it.
    std::mutex loopWakeMutex;
    std::condition_variable loopWake;
    unsigned loopWakes = 0; // guarded by loopWakeMutex
    std::atomic<bool> publishing{true};
    std::atomic<bool> testModeOn{false};
    std::atomic<bool> phFaulted{false};
    std::atomic<bool> simulation{false};
    int cycleCount = 0; // mode loop only

    std::atomic<bool> provisioned{false};
    std::atomic<bool> firstParameter{false};
    std::atomic<int> settlingMs{30000};
    std::atomic<int> samplingMs{30000};
    std::atomic<int> peakEliminationMs{500};
    std::atomic<bool> pahHigh{true};
    std::atomic<bool> pahEnable{true};
    std::atomic<bool> turbEnable{true};
    std::atomic<bool> phEnable{true};
    std::atomic<bool> analogPahOn{false};
    std::atomic<float> turbScale{1.0f};
    std::atomic<float> pahScaleValue{1.0f};
    std::atomic<float> pahOffsetValue{0.0f};
    std::atomic<float> chamberOffsetValue{0.0f};
    // Mode loop only: the amplification last applied to the PAH sensor (none before the first
    // pass).
    int appliedPahHigh = -1;

    // Live values; -1.0 is "no value".
    std::atomic<float> waterTemperature{-25.0f};
    std::atomic<float> turbidity{-999.0f};
    std::atomic<float> pH{-1.0f};
    std::atomic<float> correctedPah{-999.0f};
    std::atomic<float> pahPheValue{-1.0f};
    std::atomic<float> pah{-1000.0f};

    // Period means (mode loop only).
    struct Mean {
        float mean = -1.0f;
        int count = 0;
        void reset() {
            mean = -1.0f;
            count = 0;
        }
        void add(float value) {
            if (value < 0.0f)
                return;
            mean = (static_cast<float>(count) * mean + value) / static_cast<float>(count + 1);
            ++count;
        }
    };
    Mean meanTemperature, meanTurbidity, meanPh, meanCorrectedPah;
    Mean meanPah; // the PAH readings before the turbidity correction

    // Calibration state: written by the link thread, read by the mode loop.
    std::atomic<int> calibrationStep{sigprocd::CALIBRATION_NONE};
    std::atomic<Procedure> calibrationProcedure{Procedure::None};
    // A reference search of the mode loop runs (it may outlast its step, which a request can
    // change meanwhile).
    std::atomic<bool> referenceSearching{false};
    std::atomic<float> referenceTemperature{0.0f};
    std::atomic<float> turbReference{0.1f};
    std::atomic<float> calTurbScale{1.0f};
    std::atomic<float> pahReference1{0.0f};
    std::atomic<float> pahReference2{0.0f};
    std::atomic<float> pahMean1{0.0f};
    std::atomic<float> pahMean2{0.0f};
    std::atomic<float> calPahScale{1.0f};
    std::atomic<float> calPahOffset{0.0f};

    // Declared last, destroyed first: no timer fires into a half-destroyed object.
    Timer SamplingTimer;
    Timer refreshTimer;
    Timer SettlingTimer;
};

} // namespace sigprocd
