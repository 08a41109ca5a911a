#pragma once

// The sample-point alarm and warning rules of controld, as a plain class.
//
// AlarmRules holds the rule state (current sample point, the armed supervision, the last
// switch and relay inputs, the running low-pressure and high-temperature episodes, the
// configured limits and delays) and its nine one-shot timers, and raises and clears alarms
// and warnings in the alarm database. The alarm server feeds it; the rules know nothing of
// signallers of peers, threads or value decoding.
//
// Threads: not thread-safe. Every member runs on one thread at a time; in controld that is
// the database's task "Alarms and Warnings" (the alarm server posts every handler and every
// timer expiry there), and readConfig()/armTimers() run on the start-up thread before that
// task starts. The timers fire on the timer pool's thread: whoever binds their TIMEOUT hands
// the expiry to the rules' thread, where onFlowSwitchAlarm(), onPressureAlarm() and
// onTemperatureAlarm() drop an expiry that a later stop or restart has overtaken.
//
// Raising logs the event first and stores its record second; clearing resets the bit first
// and logs the clear event second. Emitted on `out` (the alarm server's own signaller):
// ZEZ_SPE_TPA_ALARM, ZEZ_SPE_TPA_ALARM_CLEARED (Int32 sample point), ZEZ_SPE_STANDBY_REQ and
// ZEZ_USER_ALARMS_CLEARED (CharType 0).

#include "basis/Timer.h"
#include "records/EventMsg.h"

#include <array>
#include <cstdint>
#include <string>

class AWSZez;
class ConfDb;
class Signaller;

namespace ZEZ_KAR2204 {

// Alarm indexes: bit numbers of the alarm state word, fixed on the wire.
namespace AlarmIndex {
constexpr unsigned long TimeSetup = 0;
constexpr unsigned long LcpLink = 1;
constexpr unsigned long MemoryFrag = 4;
constexpr unsigned long LowFlow1 = 5;     // 5-8: low flow at sample point 1-4
constexpr unsigned long LowPressure1 = 9; // 9-12
constexpr unsigned long PhSensor = 13;
constexpr unsigned long TurbiditySensor = 14;
constexpr unsigned long PahSensor = 15;
constexpr unsigned long Leakage = 16;
constexpr unsigned long ThermalTrip1 = 17;           // 17-20
constexpr unsigned long PressureSensorLost1 = 21;    // 21-24
constexpr unsigned long TemperatureSensorLost1 = 25; // 25-28
constexpr unsigned long TestAlarm = 29;
constexpr unsigned long TpbDraining1 = 30; // 30-33
constexpr unsigned long Count = 34;
} // namespace AlarmIndex

// Warning indexes: bit numbers of the warning state word.
namespace WarningIndex {
constexpr unsigned long TestWarning = 0;
constexpr unsigned long HighTemperature1 = 1; // 1-4
constexpr unsigned long Count = 5;
} // namespace WarningIndex

// The set and clear event of one alarm or warning index (0 where the rules raise nothing).
struct AlarmEventCodes {
    EventMsg::Code set;
    EventMsg::Code clear;
};
extern const std::array<AlarmEventCodes, AlarmIndex::Count> AlarmEvents;
extern const std::array<AlarmEventCodes, WarningIndex::Count> WarningEvents;

// One one-shot timer of the rules. It owns the name its Timer points to, and it remembers
// whether the rules' last call started or stopped it, so that an expiry handed over from the
// tick thread after the rules stopped or restarted the timer is told apart and dropped.
// start(), stop(), setTimeoutMs() and takeExpiry() on the rules' thread only.
class AlarmTimer {
public:
    AlarmTimer(std::string name, TimerPool* pool);

    // The timer, to bind its TIMEOUT.
    Timer& timer() { return mTimer; }
    const std::string& name() const { return mName; }

    // Used from the next start() on; a running timer keeps the time-out it was started with.
    void setTimeoutMs(int ms);
    int timeoutMs() const { return mTimeoutMs; }

    void start();
    void stop();

    // An expiry has reached the rules' thread: true when it belongs to the run now going
    // (started and due, not stopped since); the timer is then no longer running.
    bool takeExpiry();

private:
    std::string mName; // before mTimer: the Timer keeps a pointer to its characters
    TimerPool* mPool;
    Timer mTimer;
    int mTimeoutMs = 1000;
    bool mRunning = false;
    std::uint32_t mDueTick = 0;
};

class AlarmRules {
public:
    // Point types (InfoSamplePointNType).
    static constexpr int PointTpa = 0;
    static constexpr int PointTpb = 1;
    static constexpr int PointDummy = 2;

    // Marker values: no running episode.
    static constexpr float NoPressureEpisode = 125.0f;
    static constexpr float NoTemperatureEpisode = -25.0f;
    // Readings that are no measurement: a disconnected sensor, and no value at all.
    static constexpr float Disconnected = 9999.0f;
    static constexpr float NoValue = -1.0f;

    // The timers are created on `pool`, stopped: the flow-switch monitor, then the four
    // temperature timers, then the four pressure timers. The database and `out` must outlive
    // the rules.
    AlarmRules(AWSZez& db, Signaller& out, TimerPool* pool);

    // The timers, point 1-4 (std::out_of_range otherwise).
    AlarmTimer& monitorTimer() { return flowSwitchMonitor; }
    AlarmTimer& temperatureTimerOf(int point) { return temperatureTimer.at(point - 1); }
    AlarmTimer& pressureTimerOf(int point) { return pressureTimer.at(point - 1); }

    // Every timer one-shot, time-outs from the configured delays (seconds x 1000 ms).
    void armTimers();

    // The configured limits, delays, enabled points and sensors, and point types; touches no
    // timer and raises nothing. Throws what a value conversion throws.
    void readConfig(const ConfDb& active);
    // One changed parameter of the active set; parameters the rules do not follow are ignored.
    // Throws what a value conversion throws (nothing has changed then).
    void parameterChanged(const ConfDb& active, short id);

    // Controller operating mode (ZEZ_USER_STATE_CHANGED).
    void onGetState(int mode);
    // Sample point now sampling (SPE_ZEZ_CURRENT_TPA_SAMPLING).
    void onCurrentTPA(int point);
    void onFlowSwitch(bool flow);
    void onPressurePeakElimination(bool started);
    // point 1-4; others are ignored.
    void onThermalRelay(int point, bool tripped);
    void onFlowSwitchTPB(int point, bool draining);
    void onTpHStatus(bool usable);
    void onTTurbStatus(bool usable);
    void onZuzuviZovStatus(bool usable);
    // A decoded sample-point pressure (mbar) or temperature (degrees Celsius); other kinds are
    // ignored.
    void onPressure(unsigned kind, float mbar);
    void onTemperature(unsigned kind, float celsius);
    void resetActiveAlarms();

    // Timer expiries, on the rules' thread.
    void onFlowSwitchAlarm();
    void onPressureAlarm(int point);
    void onTemperatureAlarm(int point);

    // Read-only views for the alarm server's owner and for tests.
    bool isMeasuring() const { return measuring; }
    int samplingPoint() const { return currentPoint; }
    bool pressureSupervisedAt(int point) const {
        return validPoint(point) && pressureSupervised(point);
    }

    // Whether an active alarm of point p (1-4) takes it out of service: low flow, low pressure,
    // thermal trip, a disconnected pressure or temperature sensor, draining. Reads the
    // database only, so any thread may ask.
    static bool pointAlarmActive(const AWSZez& db, int point);

private:
    static constexpr int Points = 4;

    void raiseAlarm(unsigned long index);
    void raiseAlarmWithValue(unsigned long index, float value);
    void clearAlarm(unsigned long index);
    void clearAlarmIfActive(unsigned long index);
    void raiseWarningWithValue(unsigned long index, float value);
    void clearWarningIfActive(unsigned long index);
    void sensorStatus(unsigned long index, bool enabled, bool usable);
    void emitPoint(unsigned short id, int point);
    void emitPlain(unsigned short id);
    bool pointEnabled(int p) const { return (enabledPoints >> (p - 1)) & 1u; }
    // Low pressure means something only where the signal processor runs the pump.
    bool pressureSupervised(int p) const { return pointEnabled(p) && pumpRuns[p - 1]; }
    // The signal processor's pump of point p runs once its sequence has started: it starts
    // the pumps of all enabled points that no alarm holds out before it announces the first
    // point.
    bool pumpRunsInSequence(int p) const {
        return pumpsStarted && pointEnabled(p) && !heldOut[p - 1];
    }
    static bool validPoint(int p) { return p >= 1 && p <= Points; }

    AWSZez& db;
    Signaller& out;

    int currentPoint = 0;    // sample point now sampling, 1-4; 0 none
    bool measuring = false;  // supervision of flow, pressure and temperature armed
    bool flowSwitch = false; // true: flow present
    // The signal processor has reported the flow switch since this controller started: until
    // then its level is not known, and no missing flow is timed.
    bool flowSwitchHeard = false;
    // Degrees Celsius: first reading above the limit of the running episode.
    std::array<float, Points> lastTemperature;
    // mbar: first reading below the limit of the running episode.
    std::array<float, Points> lastPressure;
    std::array<bool, Points> thermalRelay{};
    std::array<bool, Points> tpbFlowSwitch{};
    // The signal processor has announced a point since the last start: its pumps run.
    bool pumpsStarted = false;
    // Point p-1's pump runs: enabled and in service since the sequence started or the point
    // was cleared, no point alarm sent since.
    std::array<bool, Points> pumpRuns{};
    // Point p-1 is held out of service: a point alarm was sent for it, no clear since.
    std::array<bool, Points> heldOut{};
    std::uint64_t enabledPoints = 0; // bit p-1: sample point p enabled
    AlarmTimer flowSwitchMonitor;
    std::array<AlarmTimer, Points> temperatureTimer;
    std::array<AlarmTimer, Points> pressureTimer;
    int flowSwitchDelay = 30;      // s
    int lowPressureLimit = 50;     // mbar
    int lowPressureDelay = 5;      // s
    int highTemperatureLimit = 40; // degrees Celsius
    int highTemperatureDelay = 90; // s
    std::array<int, Points> pointType{};
    bool zuzuviZovEnabled = false;
    bool tturbEnabled = false;
    bool tphEnabled = false;
};

} // namespace ZEZ_KAR2204
