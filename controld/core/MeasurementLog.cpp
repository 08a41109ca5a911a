/*
 * Keeps a running record of the latest measured values and writes a copy when a sampling
 * announcement closes a period. The bound handlers all run on the service's task, so they share
 * the record without a lock. With a concentration relay the announcement arrives twice: the copy
 * that comes first waits with the values of its side, and the second completes the record, which
 * is stamped, written and published if the period counts. Mode reports decide what counts and,
 * with the link signals, restart the pairing. The rest serves log queries, clears and fills the
 * log, and shuts down in a fixed order.
 */
#include "MeasurementLog.h"

#include "EventLogCommon.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/LogLimiter.h"
#include "basis/Signal.h"
#include "journal/MeasurementFile.h"
#include "records/GpsLocation.h"
#include "records/MeasuredKinds.h"
#include "records/MeasuredValue.h"
#include "records/TimeStamp.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <utility>

namespace ZEZ_KAR2204 {

namespace {

using Kind = Signal::MeasuredType::Kind_t;
using Value = MeasurementRecord::ValueKind;
namespace MT = Signal::MeasuredType;

// These numbers are compared with the controller's mode and with the signal processor's own report
// alike.
constexpr int StartingMode = 1;
constexpr int SensingMode = 2;
constexpr int UnknownMode = -1;
// The signal processor's marker of a value it does not have.
constexpr float NoValue = -1.0f;

// Which value of the current record a measured kind fills; false for kinds not kept.
bool temperatureSlot(Kind kind, Value* slot) {
    switch (kind) {
    case MT::TEMPERATURE_BOARD:
        *slot = MeasurementRecord::SYSTEM_TEMPERATURE;
        return true;
    case MT::TEMPERATURE_HVR:
        *slot = MeasurementRecord::TEMPERATURE;
        return true;
    case MT::TEMPERATURE_SP1:
        *slot = MeasurementRecord::TEMPERATURE_SP1;
        return true;
    case MT::TEMPERATURE_SP2:
        *slot = MeasurementRecord::TEMPERATURE_SP2;
        return true;
    case MT::TEMPERATURE_SP3:
        *slot = MeasurementRecord::TEMPERATURE_SP3;
        return true;
    case MT::TEMPERATURE_SP4:
        *slot = MeasurementRecord::TEMPERATURE_SP4;
        return true;
    default:
        return false;
    }
}

// As with the other two lookups, `*slot` stays unset when the result is false, so a caller must
// test the result before using it.
bool pressureSlot(Kind kind, Value* slot) {
    switch (kind) {
    case MT::PRESSURE_SP1:
        *slot = MeasurementRecord::PRESSURE_SP1;
        return true;
    case MT::PRESSURE_SP2:
        *slot = MeasurementRecord::PRESSURE_SP2;
        return true;
    case MT::PRESSURE_SP3:
        *slot = MeasurementRecord::PRESSURE_SP3;
        return true;
    case MT::PRESSURE_SP4:
        *slot = MeasurementRecord::PRESSURE_SP4;
        return true;
    default:
        return false;
    }
}

// The slots assigned here must match kConcentrationSlots. A slot added here alone would not be
// taken from the relay's side when two halves are joined, and the record would hold its value as
// of the direct announcement.
bool concentrationSlot(Kind kind, Value* slot) {
    switch (kind) {
    case MT::CONC_PAH_PHE:
        *slot = MeasurementRecord::CORRECTED_PAH;
        return true;
    case MT::CONC_TURBIDITY:
        *slot = MeasurementRecord::TURBIDITY;
        return true;
    case MT::CONC_PH:
        *slot = MeasurementRecord::PH;
        return true;
    case MT::CONC_RAW_PAH:
        *slot = MeasurementRecord::PAH;
        return true;
    default:
        return false;
    }
}

// The slots filled from the concentration relay.
constexpr std::array<Value, 4> kConcentrationSlots{MeasurementRecord::CORRECTED_PAH,
                                                   MeasurementRecord::TURBIDITY,
                                                   MeasurementRecord::PH, MeasurementRecord::PAH};

// The measured value a signal carries (a serialised MeasuredValueRecord).
template <class T> T measured(const Var& value) {
    ByteBuf bytes = value.toByteBufType();
    ByteStream in(&bytes);
    T result;
    in >> result;
    return result;
}

GpsLocation noPosition() {
    const float none = GpsLocation::noPosition();
    return GpsLocation(none, none, none, none);
}

} // namespace

MeasurementLog::MeasurementLog(std::shared_ptr<ConfDb> activeSet,
                               std::shared_ptr<JRN::LogStore> store)
    : mConfiguration(std::move(activeSet)), mTimer("MeasurementLog", TimerPool::instance()),
      mLog(store != nullptr ? std::move(store) : JRN::MeasurementFile::defaultStore()) {
    setName("Measurement Log");
    mLog.init();
    mLog.SetEnabled(mConfiguration->getValue(ConfDb::MeasurementLoggingEnabled).toBoolType());
}

MeasurementLog::~MeasurementLog() = default;

void MeasurementLog::init(std::shared_ptr<Signaller> controller,
                          std::shared_ptr<Signaller> signalProcessor,
                          std::shared_ptr<Signaller> serviceTool, std::shared_ptr<Signaller> panel,
                          std::shared_ptr<Signaller> /*alarmServer: not used*/,
                          std::shared_ptr<Signaller> concentrationRelay) {
    mController = std::move(controller);
    mSignalProcessor = std::move(signalProcessor);
    mServiceTool = std::move(serviceTool);
    mPanel = std::move(panel);
    mConcentrationRelay = std::move(concentrationRelay);

    // Everything is queued to this task, the values and the sampling starts too: the emitters
    // (the controller's and the signal-processor server's threads) never wait for the log.
    const std::shared_ptr<Task> self = shared_from_this();
    // The lambda may hold `self` by reference because it is called only within init(). The
    // handlers outlive init(), so they capture `this`.
    auto queued = [this, &self](Signaller& source, unsigned short id,
                                std::function<void(const Var&)> handler) {
        mBindings.bind(source, id, self, std::move(handler));
    };
    if (mController) {
        queued(*mController, Signal::ZEZ_USER_STATE_CHANGED,
               [this](const Var& mode) { onSPEState(mode); });
        // A mode may arrive by either signal. Handling it twice gives the same state, though
        // outside sensing the second pass also clears values received in between.
        queued(*mController, Signal::ZEZ_USER_STATE_ACK,
               [this](const Var& mode) { onSPEState(mode); });
    }
    if (mSignalProcessor) {
        Signaller& spe = *mSignalProcessor;
        queued(spe, Signal::SPE_ZEZ_TEMPERATURE, [this](const Var& v) { onTemperature(v); });
        queued(spe, Signal::SPE_ZEZ_PRESSURE, [this](const Var& v) { onPressure(v); });
        queued(spe, Signal::SPE_ZEZ_CURRENT_TPA, [this](const Var& v) { onCurrentTPA(v); });
        queued(spe, Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING,
               [this](const Var& v) { onSamplingDone(v.toInt32Type()); });
        queued(spe, Signal::SPE_ZEZ_FLOW_SWITCH, [this](const Var& v) { onFlowSwitch(v); });
        queued(spe, Signal::SPE_ZEZ_MODEREADY, [this](const Var& v) { onSignalProcessorMode(v); });
        for (unsigned short link : {Signal::CONNECTED, Signal::DISCONNECTED})
            queued(spe, link, [this](const Var&) { onSignalProcessorLink(); });
    }
    // The handlers are not told which link asked; their replies go out on this service's own
    // signaller.
    for (Signaller* link : {mServiceTool.get(), mPanel.get()}) {
        if (link == nullptr)
            continue;
        queued(*link, Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RANGE,
               [this](const Var&) { onGetLogRange(); });
        queued(*link, Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS,
               [this](const Var& request) { onGetLogRecords(request); });
        queued(*link, Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES,
               [this](const Var& request) { onGetLogRangeDates(request); });
        queued(*link, Signal::USER_ZEZ_MEASUREMENT_LOG_CLEAR, [this](const Var&) { onClear(); });
        if (link == mServiceTool.get()) // the fill is the service tool's alone
            queued(*link, Signal::USER_ZEZ_MEASUREMENT_LOG_FILL, [this](const Var&) { onFill(); });
    }
    if (mConcentrationRelay) {
        queued(*mConcentrationRelay, Signal::ZEZ_USER_CONCENTRATION,
               [this](const Var& v) { onNewConcentration(v); });
        queued(*mConcentrationRelay, Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING,
               [this](const Var& v) { onSamplingRelayed(v.toInt32Type()); });
    }

    EventMsg notice = systemNotice(StartNotice);
    notice.setInt32(0, mLog.GetFirst());
    notice.setInt32(1, mLog.GetCount());
    Signaller::__signal(Signal::ZEZ_EVENT, Var(serialized(notice, RecordBufferBytes)));
}

// Sensing (2) keeps the values gathered so far; the other modes from 0 to 6 wipe them except the
// system temperature, so that a new run does not inherit old readings. A number outside that
// range, say 9, is recorded as -1 and leaves the values alone.
void MeasurementLog::onSPEState(const Var& value) {
    const int mode = value.toInt32Type();
    if (mode == SensingMode) {
        mMode = mode;
        mCurrent.setValue(MeasurementRecord::STATE, static_cast<float>(mode));
    } else if (mode >= 0 && mode <= 6) {
        mMode = mode;
        for (int i = 0; i < MeasurementRecord::ValueCount; ++i)
            if (i != MeasurementRecord::SYSTEM_TEMPERATURE)
                mCurrent.setValue(static_cast<Value>(i), NAN);
        // Set after the loop, which wipes STATE along with the rest.
        mCurrent.setValue(MeasurementRecord::STATE, static_cast<float>(mode));
    } else {
        mMode = UnknownMode;
        mCurrent.setValue(MeasurementRecord::STATE, static_cast<float>(UnknownMode));
    }
}

void MeasurementLog::onCurrentTPA(const Var& point) {
    mCurrent.setValue(MeasurementRecord::SAMPLE_POINT, static_cast<float>(point.toInt32Type()));
}

void MeasurementLog::onFlowSwitch(const Var& closed) {
    mCurrent.setValue(MeasurementRecord::FLOW_SWITCH, closed.toBoolType() ? 1.0f : 0.0f);
}

void MeasurementLog::onTemperature(const Var& value) {
    const Temperature t = measured<Temperature>(value);
    Value slot;
    // Kinds without a slot are ignored silently here, whereas an unknown pressure kind is logged.
    if (temperatureSlot(t.getKind(), &slot)) {
        // The signal processor's "no value" is no value, not a believable -1 degree.
        const float c = t.getTemperatureC();
        mCurrent.setValue(slot, c == NoValue ? std::numeric_limits<float>::quiet_NaN() : c);
    }
}

void MeasurementLog::onPressure(const Var& value) {
    const Pressure p = measured<Pressure>(value);
    Value slot;
    if (pressureSlot(p.getKind(), &slot)) {
        // A point in alarm reports "no value".
        const float v = p.getPressureBar();
        mCurrent.setValue(slot, v == NoValue ? std::numeric_limits<float>::quiet_NaN() : v);
    } else
        ZELLogMsg(LogToBoth, "PLEASE IMPLEMENT! Unknown pressure type: %d (%f)",
                  static_cast<int>(p.getKind()), static_cast<double>(p.getPressureBar()));
}

void MeasurementLog::onNewConcentration(const Var& value) {
    const Concentration c = measured<Concentration>(value);
    Value slot;
    if (concentrationSlot(c.getKind(), &slot)) {
        // For example 0.7 is stored as 0.7 and -0.2 as 0. NaN fails both comparisons below and so
        // passes through unchanged.
        const float v = c.getConcentrationPPM();
        // The signal processor's "no value" is kept as no value, not as a reading of 0; any
        // other negative value is stored as 0, and NaN stays NaN.
        if (v == NoValue)
            mCurrent.setValue(slot, std::numeric_limits<float>::quiet_NaN());
        else
            mCurrent.setValue(slot, v < 0.0f ? 0.0f : v);
    } else if (c.getKind() != MT::CONC_PAH) {
        // CONC_PAH is skipped without a line; other kinds that have no slot are logged but not
        // stored.
        ZELLogMsg(LogToBoth, "Got new measurement concentration");
    }
}

namespace {

// One limiter serves both waiting queues, so drops on either side count against the same limit.
LogLimiter partnerlessHalves(60000);

void reportPartnerless(std::size_t count) {
    ZELLogLimited(partnerlessHalves, LogToBoth,
                  "Measurement log: %d sampling announcement(s) without their other half dropped",
                  static_cast<int>(count));
}

} // namespace

// Acts on the change into starting, not on the mode itself: the reports 1, 1, 2, 1 after a new
// link open a run at the first and the last. The previous mode must therefore be overwritten only
// after the test.
void MeasurementLog::onSignalProcessorMode(const Var& value) {
    const int mode = value.toInt32Type();
    // A report of starting repeated while starting (the signal processor repeats its mode with
    // its values) opens nothing more.
    if (mode == StartingMode && mSignalProcessorMode != StartingMode) {
        // Stays set until the next direct announcement consumes it.
        mRunOpening = true;
        endRunOfHalves();
    }
    mSignalProcessorMode = mode;
}

void MeasurementLog::endRunOfHalves() {
    // A run starts its cycle anew. A relayed half still waiting now has lost its direct copy,
    // which never trails it past another report of the signal processor; a direct half may
    // still get its relayed copy, which is late at times.
    dropIf(mAwaitingDirect, [](const ConcentrationHalf&) { return true; });
    // Forgetting the last times keeps the pause between two runs from being measured as a cycle.
    // It comes after the drop, which may set gapSpansLoss in these same entries.
    mPointTimes = {};
}

void MeasurementLog::onSignalProcessorLink() {
    // A signal processor that comes (back) starts a run of its own with its report of
    // starting; one that comes back sensing is in a run whose every announcement ends a period.
    mSignalProcessorMode = UnknownMode;
    mRunOpening = false;
    endRunOfHalves();
}

// Reading the answer uses up mRunOpening, so this must be called exactly once per direct
// announcement. An opening announcement gives false in whatever mode. After that, controller mode
// 2 gives true, and controller mode 1 gives true with a signal processor at 1 or 2 but false while
// its mode is still unknown (-1).
bool MeasurementLog::periodSampledSensing() {
    const bool opening = mRunOpening;
    mRunOpening = false;
    if (opening)
        return false;
    if (mMode == SensingMode)
        return true;
    // Starting counts for the signal processor too: the opening announcement has already been used
    // up, so a period lies behind this one.
    return mMode == StartingMode &&
           (mSignalProcessorMode == StartingMode || mSignalProcessorMode == SensingMode);
}

// With halves of point 2 waiting from 1000 and 5000 ms and a copy arriving at 5030, the distances
// are 4030 and 30: the second is chosen and the first is dropped. Everything queued ahead of the
// match goes, whatever its point. Without a match nothing is dropped.
template <class Half>
typename std::deque<Half>::iterator MeasurementLog::partnerOf(std::deque<Half>& halves, int point,
                                                              std::int64_t atMs) {
    auto best = halves.end();
    for (auto it = halves.begin(); it != halves.end(); ++it) {
        if (it->point != point)
            continue;
        // The strict comparison lets the earlier half win a tie.
        if (best == halves.end() || std::llabs(it->atMs - atMs) < std::llabs(best->atMs - atMs))
            best = it;
    }
    if (best == halves.end())
        return best;
    // The position is saved as a number because erasing from a deque invalidates `best`. Once that
    // many halves are gone from the front, the match is at begin().
    const auto older = best - halves.begin();
    std::ptrdiff_t index = 0;
    // The counter works because dropIf asks about each half once, from front to back.
    dropIf(halves, [&](const Half&) { return index++ < older; });
    return halves.begin();
}

// A relayed half without a partner means that a direct announcement of its point was lost. The
// mark keeps the next gap, which would span two periods, from being taken as the point's cycle.
void MeasurementLog::dropped(const ConcentrationHalf& half) {
    if (PointTimes* times = timesOf(half.point))
        times->gapSpansLoss = true;
}

// Nothing to mark: the direct copy did arrive, and its time was noted then. The overload is picked
// by the element type of the queue in dropIf.
void MeasurementLog::dropped(const DirectHalf&) {}

template <class Half, class Drop>
std::size_t MeasurementLog::dropIf(std::deque<Half>& halves, Drop drop) {
    std::size_t count = 0;
    for (auto it = halves.begin(); it != halves.end();) {
        if (drop(*it)) {
            // Must come before the erase, which destroys the half being read.
            dropped(*it);
            it = halves.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    // One report per sweep, carrying the number dropped.
    if (count > 0)
        reportPartnerless(count);
    return count;
}

std::int64_t MeasurementLog::nowMs() const {
    return mNowMs ? mNowMs() : LogLimiter::nowMs();
}

// Points count from 1, so 1 to 4 map to entries 0 to 3, while 0 or 5 gives null. Callers then skip
// the timing for that point.
MeasurementLog::PointTimes* MeasurementLog::timesOf(int point) {
    if (point < 1 || point > static_cast<int>(mPointTimes.size()))
        return nullptr;
    return &mPointTimes[static_cast<std::size_t>(point - 1)];
}

void MeasurementLog::dropStaleHalves(std::int64_t now) {
    // With a cycle of 40000 ms a half is stale after 20000 ms; past that it would lie closer to
    // the point's next announcement than to its own. A cycle that is unknown (0) or under 1000 ms
    // makes nothing stale, and then the limit on queue length bounds the wait.
    const auto stale = [&](int point, std::int64_t atMs) {
        const PointTimes* times = timesOf(point);
        return times != nullptr && times->cycleMs >= MinTimedCycleMs &&
               now - atMs >= times->cycleMs / 2;
    };
    dropIf(mAwaitingDirect, [&](const ConcentrationHalf& h) { return stale(h.point, h.atMs); });
    dropIf(mAwaitingConcentrations, [&](const DirectHalf& h) { return stale(h.point, h.atMs); });
}

// Announcements at 1000 and 41000 ms give a cycle of 40000. When the gap spans a loss, the earlier
// cycle stays in force, but the time is still updated and the mark cleared, so the following gap
// can be measured again.
void MeasurementLog::noteDirectAnnouncement(int point, std::int64_t atMs) {
    if (PointTimes* times = timesOf(point)) {
        // A gap over a lost direct copy spans two announcements.
        if (times->lastMs >= 0 && !times->gapSpansLoss)
            times->cycleMs = atMs - times->lastMs;
        times->lastMs = atMs;
        times->gapSpansLoss = false;
    }
}

template <class Half> void MeasurementLog::keepWaiting(std::deque<Half>& halves, Half half) {
    halves.push_back(std::move(half));
    if (halves.size() > MaxWaitingHalves) {
        // The exchange yields true once, so only the front half, the one waiting longest, is
        // removed. Going through dropIf gets it reported and its loss marked.
        bool first = true;
        dropIf(halves, [&first](const Half&) { return std::exchange(first, false); });
    }
}

void MeasurementLog::onSamplingDone(int point) {
    // Asked before any early return, so that the opening flag is used up with or without a relay.
    const bool write = periodSampledSensing();
    // A copy taken now freezes the direct side's values; later readings change mCurrent and belong
    // to the next period.
    MeasurementRecord record = mCurrent;
    // The controller's mode may still read starting (1) here, so the record is set to sensing (2)
    // explicitly.
    if (write)
        record.setValue(MeasurementRecord::STATE, static_cast<float>(SensingMode));
    if (!mConcentrationRelay) {
        if (write)
            writeStamped(record);
        return;
    }
    const std::int64_t now = nowMs();
    dropStaleHalves(now);
    // Follows the stale sweep, so that a relayed half of this point dropped there has marked the
    // gap before it is measured.
    noteDirectAnnouncement(point, now);
    // A relayed copy comes ahead of its direct copy only by the moment between the two
    // deliveries, with no other direct announcement between them: a relayed half of another
    // point is the copy of an announcement whose direct copy was lost.
    dropIf(mAwaitingDirect, [point](const ConcentrationHalf& h) { return h.point != point; });
    auto half = partnerOf(mAwaitingDirect, point, now);
    if (half == mAwaitingDirect.end()) {
        // Kept even when `write` is false: the relayed copy still has to find its partner, or it
        // would wait as a half of its own and could be joined to a later announcement.
        keepWaiting(mAwaitingConcentrations, DirectHalf{record, write, point, now});
        return;
    }
    // The relay's values replace those in the copy, which may already be ahead of or behind the
    // period.
    for (std::size_t i = 0; i < kConcentrationSlots.size(); ++i)
        record.setValue(kConcentrationSlots[i], half->values[i]);
    mAwaitingDirect.erase(half);
    if (write)
        writeStamped(record);
}

// The counterpart of onSamplingDone for the relay's side. It neither records times nor drops
// halves of other points, because the cycle is measured on direct announcements and the relay may
// lag by one of them.
void MeasurementLog::onSamplingRelayed(int point) {
    const std::int64_t now = nowMs();
    dropStaleHalves(now);
    auto direct = partnerOf(mAwaitingConcentrations, point, now);
    if (direct == mAwaitingConcentrations.end()) {
        ConcentrationHalf half{{}, point, now};
        // Saved now, since the next concentrations may arrive before the direct copy does.
        for (std::size_t i = 0; i < kConcentrationSlots.size(); ++i)
            half.values[i] = mCurrent.value(kConcentrationSlots[i]);
        keepWaiting(mAwaitingDirect, half);
        return;
    }
    // Moved out first, because the erase ends the life of the queued half.
    DirectHalf taken = std::move(*direct);
    mAwaitingConcentrations.erase(direct);
    for (Value slot : kConcentrationSlots)
        taken.record.setValue(slot, mCurrent.value(slot));
    // The pair is used up either way; `write` was decided when the direct copy came, so a mode
    // change since then has no effect.
    if (taken.write)
        writeStamped(taken.record);
}

void MeasurementLog::onLogTimer() {
    writeCurrent();
}

void MeasurementLog::setInterval(int /*seconds*/) {}

// Stamps mCurrent itself, unlike writeStamped, which works on its own copy.
void MeasurementLog::writeCurrent() {
    mCurrent.setTimeStamp(TimeStamp::now());
    mCurrent.setLocation(noPosition());
    newRecord(mCurrent, true);
}

void MeasurementLog::writeStamped(MeasurementRecord record) {
    // This is the moment of writing: for a record joined from two halves, the arrival of the later
    // one.
    record.setTimeStamp(TimeStamp::now());
    record.setLocation(noPosition());
    newRecord(record, true);
}

void MeasurementLog::newRecord(const MeasurementRecord& record, bool publish) {
    ByteBuf bytes = serialized(record, RecordBufferBytes);
    mLog.writeRecord(record);
    if (publish)
        Signaller::__signal(Signal::ZEZ_MEASUREMENT, Var(bytes));
}

void MeasurementLog::onGetLogRange() {
    Signaller::__signal(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK,
                        Var(rangeReply(mLog, RangeBufferBytes)));
}

void MeasurementLog::onGetLogRangeDates(const Var& request) {
    ByteBuf reply(RangeBufferBytes);
    // Uses the same reply signal as the full range request.
    if (mLog.GetLogRangeDates(request, reply)) // a malformed request is logged, not answered
        Signaller::__signal(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK, Var(reply));
}

// Runs on the service's task until the last reply is out, so values and announcements arriving
// meanwhile wait in the queue.
void MeasurementLog::onGetLogRecords(const Var& request) {
    answerRecordsRequest(mLog, request, "Measurement log", [this](const ByteBuf& reply) {
        Signaller::__signal(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, Var(reply));
    });
}

// The acknowledgement goes out last, after the log has been emptied and the notice emitted. The
// current values stay, so the next record still carries them.
void MeasurementLog::onClear() {
    mLog.Clear();
    Signaller::__signal(Signal::ZEZ_EVENT,
                        Var(serialized(systemNotice(EraseNotice), EraseBufferBytes)));
    Signaller::__signal(Signal::ZEZ_USER_MEASUREMENT_LOG_CLEAR_ACK, Var(Var::CharType));
}

void MeasurementLog::onFill() {
    const std::time_t now = std::time(nullptr);
    mLog.Clear();
    // One file's share of the ring. With 8000 records in 8 files it is 1000, so the first stamp is
    // now - 999 and the loop, which includes `now`, writes 1000 records. The file count must not
    // be zero.
    const std::uint32_t perFile = mLog.ringRecordCount() / mLog.ringFileCount();
    const long first = static_cast<long>(now) - static_cast<long>(perFile) + 1;
    for (long second = first; second <= static_cast<long>(now); ++second) {
        mCurrent.setTimeStamp(TimeStamp(static_cast<std::int32_t>(second)));
        mCurrent.setLocation(noPosition());
        // Not published, so listeners do not take the test records for live measurements.
        newRecord(mCurrent, false);
    }
}

// The order matters: handlers still queued may write to the log, so the task ends before the files
// close. Unbinding releases the references held by the connections, so the caller needs one of its
// own during this call.
void MeasurementLog::quit() {
    Task::quit();
    mLog.close();
    mBindings.unbindAll();
}

bool MeasurementLog::SaveToFile(const char* path, long from, long to) {
    return mLog.SaveToFile(path, from, to);
}

} // namespace ZEZ_KAR2204
