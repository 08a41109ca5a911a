#pragma once

#include "EventLogCommon.h"

#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Timer.h"
#include "basis/Var.h"
#include "journal/BasicMeasurementLog.h"
#include "journal/LogStore.h"
#include "records/EventMsg.h"
#include "records/MeasurementRecord.h"
#include "setstore/ConfDb.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace ZEZ_KAR2204 {

// The controller's measurement-log service, task "Measurement Log". It keeps the current
// record (the latest value of every measured quantity) and, each time the signal processor
// reports that a sample point starts sampling while the system is sensing, stamps it and
// writes a copy to the measurement log, publishing it as ZEZ_MEASUREMENT. It answers the
// range, date-range and records requests of the service-tool and panel links, clears the log,
// fills it with test records, and runs the controller's text export.
//
// Threads: every bound signal (values, modes, sampling starts, queries) is queued to the
// service's own task, so the current record and the mode word belong to that thread alone and
// no intake ever waits for the log's mutex on the emitter's thread (an export to the USB stick
// holds it for long). SaveToFile runs on the caller's thread under the log's mutex. The
// constructor and init() run on the main thread before the task starts.
//
// Ownership: held by a std::shared_ptr before init(); the connections on the sources keep the
// service alive until quit().
class MeasurementLog : public Task,
                       public Signaller,
                       public std::enable_shared_from_this<MeasurementLog> {
public:
    static constexpr EventMsg::Code StartNotice = 0x7000202d; // first index, count
    static constexpr EventMsg::Code EraseNotice = 0x7000002e;
    static constexpr unsigned long RecordBufferBytes = 128;
    static constexpr unsigned long RangeBufferBytes = 250;
    static constexpr unsigned long EraseBufferBytes = 250;

    // store: where the measurement files live and how big the ring is; null takes the default
    // store of the data directory. The log is enabled as MeasurementLoggingEnabled stands in
    // the set now.
    explicit MeasurementLog(std::shared_ptr<ConfDb> activeSet,
                            std::shared_ptr<JRN::LogStore> store = nullptr);
    ~MeasurementLog() override;

    // Binds the sources (each group only when given; the alarm server is not used), then emits
    // the start-up notice as ZEZ_EVENT.
    void init(std::shared_ptr<Signaller> controller, std::shared_ptr<Signaller> signalProcessor,
              std::shared_ptr<Signaller> serviceTool, std::shared_ptr<Signaller> panel,
              std::shared_ptr<Signaller> alarmServer,
              std::shared_ptr<Signaller> concentrationRelay);

    // The clock that times the halves of the announcements (monotonic milliseconds); before
    // start(). Default: LogLimiter::nowMs.
    void setClock(std::function<std::int64_t()> nowMs) { mNowMs = std::move(nowMs); }

    // Value intake, on the task's thread.
    void onSPEState(const Var& mode);
    // The signal processor's own mode report, in order with its announcements: whether an
    // announcement ends a period sampled while sensing does not wait for the controller's
    // mode, which comes on another thread.
    void onSignalProcessorMode(const Var& mode);
    // The signal processor's link went down or came up: the run the log followed has ended.
    void onSignalProcessorLink();
    void onCurrentTPA(const Var& point);
    void onFlowSwitch(const Var& closed);
    void onTemperature(const Var& value);
    void onPressure(const Var& value);
    void onNewConcentration(const Var& value);
    // A sample point starts sampling: while sensing, the record of the period that ended is
    // stamped, written and published. The point itself comes from SPE_ZEZ_CURRENT_TPA.
    //
    // The announcement comes twice: straight from the signal processor (onSamplingDone, in
    // order with the temperatures, pressures, point and flow switch) and through the
    // concentration relay (onSamplingRelayed, in order with the concentrations). The record
    // takes each half's values as they stood at its own copy of the announcement, so that it
    // holds the period's averages whichever path is late. Without a relay source the record
    // is written at onSamplingDone.
    //
    // The halves are paired by their point (among halves of one point, the nearest in time),
    // and a half is good for one period at most, so that a lost copy costs its own record and
    // no other: a half is dropped once it has waited half its point's cycle (the time between
    // the point's last two direct announcements of this run, while that is known and at least
    // a second), and each side keeps at most two halves waiting, as the relay may be an
    // announcement behind; a relayed half that came first is dropped by a direct announcement
    // of another point and at the end of a run. A dropped half is reported with a limited
    // line.
    //
    // Only the announcement that follows the signal processor's report of starting opens a
    // run: no period lies behind it. Every other announcement ends a period, which is written
    // when the controller's mode is sensing, or starting while the signal processor reports
    // running (the controller's report comes on another thread and may be late).
    void onSamplingDone(int point);
    void onSamplingRelayed(int point);

    // Writes the record (when the log is enabled) and, with publish, emits it as
    // ZEZ_MEASUREMENT whether or not the log stored it.
    void newRecord(const MeasurementRecord& record, bool publish);

    void onGetLogRange();
    void onGetLogRangeDates(const Var& request);
    // Every reply of a request is emitted from this one run, in ascending index order.
    void onGetLogRecords(const Var& request);
    void onClear();
    // Replaces the log with one test record per second up to now, all with the current values.
    void onFill();

    // Ends the task (everything queued before still runs), closes the measurement files and
    // unbinds the service from its sources: they no longer hold it, and its last owner frees it.
    void quit() override;

    // The text export of the records between two UNIX times, on the caller's thread. False
    // when the file cannot be written.
    bool SaveToFile(const char* path, long from, long to);

    // Stamps and writes the current record whatever the mode; nothing binds it.
    void onLogTimer();
    // Does nothing: records are written on sampling starts only.
    void setInterval(int seconds);

private:
    // Stamps the current record with the time and no position, then writes and publishes it.
    void writeCurrent();
    // Stamps, writes and publishes a record.
    void writeStamped(MeasurementRecord record);

    // An announcement's half whose other half has not come yet.
    struct DirectHalf {
        MeasurementRecord record;
        bool write; // sensing when it came
        int point;
        std::int64_t atMs;
    };
    struct ConcentrationHalf {
        std::array<float, 4> values;
        int point;
        std::int64_t atMs;
    };
    static constexpr std::size_t MaxWaitingHalves = 2;
    // Whether the announcement now handled ends a period sampled while sensing.
    bool periodSampledSensing();
    std::int64_t nowMs() const;
    // The times of a point's direct announcements; null for a number that names no point.
    struct PointTimes {
        std::int64_t lastMs = -1;  // none yet
        std::int64_t cycleMs = 0;  // between the last two; 0 while not known
        bool gapSpansLoss = false; // a relayed half was dropped since the last one
    };
    static constexpr std::int64_t MinTimedCycleMs = 1000; // no sampling period is shorter
    static constexpr std::size_t PointCount = 4;
    PointTimes* timesOf(int point);
    // At a run's start and a change of the signal processor's link.
    void endRunOfHalves();
    // Drops the waiting halves that have waited half their point's cycle or longer.
    void dropStaleHalves(std::int64_t now);
    void noteDirectAnnouncement(int point, std::int64_t atMs);
    // The waiting half of `point` nearest in time to `atMs` (the end when none); the halves
    // older than it are dropped as partnerless.
    template <class Half>
    typename std::deque<Half>::iterator partnerOf(std::deque<Half>& halves, int point,
                                                  std::int64_t atMs);
    template <class Half> void keepWaiting(std::deque<Half>& halves, Half half);
    // Drops the waiting halves that `drop` picks, with a limited line; their number.
    template <class Half, class Drop> std::size_t dropIf(std::deque<Half>& halves, Drop drop);
    void dropped(const ConcentrationHalf& half);
    void dropped(const DirectHalf& half);

    std::shared_ptr<Signaller> mController;
    std::shared_ptr<Signaller> mSignalProcessor;
    std::shared_ptr<Signaller> mServiceTool;
    std::shared_ptr<Signaller> mPanel;
    std::shared_ptr<Signaller> mConcentrationRelay;
    std::shared_ptr<ConfDb> mConfiguration;
    Timer mTimer; // never started and bound to nothing
    MeasurementRecord mCurrent;
    int mMode = 0;
    // The signal processor's mode as it reported it, -1 before any report on this link, and
    // whether its next announcement opens a run.
    int mSignalProcessorMode = -1;
    bool mRunOpening = false;
    std::array<PointTimes, PointCount> mPointTimes{};
    std::function<std::int64_t()> mNowMs;
    std::deque<DirectHalf> mAwaitingConcentrations;
    std::deque<ConcentrationHalf> mAwaitingDirect;
    JRN::BasicMeasurementLog mLog;
    QueuedBindings mBindings;
};

} // namespace ZEZ_KAR2204
