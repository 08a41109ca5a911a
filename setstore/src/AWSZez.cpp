/*
 * Keeps the active alarms and warnings as two 64-bit sets with a stored event record per entry,
 * and turns incoming signals into events and entry changes. Handlers bound in init build an event,
 * emit it and, where it raises an entry, store the same bytes as that entry's record. Each change
 * of a set sends out a state word, and a peer can ask for the word together with the list of
 * active records. stateLock guards the sets and records, while wordOrderLock, taken before it,
 * keeps the emitted words in the order of the changes. init must run before any handler that needs
 * the hook object.
 */
#include "setstore/AWSZez.h"

#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "records/GpsLocation.h"
#include "records/TimeStamp.h"
#include "setstore/AWSZezHelper.h"
#include "setstore/ConfDb.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

// Event codes this database raises itself.
constexpr EventMsg::Code ForcingTestWarning = 0x701010b6;
constexpr EventMsg::Code ClearingTestWarning = 0x702010b7;
// runTestValue picks one raise and clear pair by kind: this one and the next for alarms, the two
// above for warnings.
constexpr EventMsg::Code ForcingTestAlarm = 0x703010b8;
constexpr EventMsg::Code ClearingTestAlarm = 0x704010b9;
constexpr EventMsg::Code TimeSetupRequiredEvent = 0x70300071;
constexpr EventMsg::Code TimeHasBeenSet = 0x70400072;
constexpr EventMsg::Code LcpConnectionLost = 0x7030006d;
constexpr EventMsg::Code LcpConnectionEstablished = 0x7040006e;
constexpr EventMsg::Code RestartedDueToSettings = 0x70000063;
constexpr EventMsg::Code RestartedDueToSoftware = 0x70000064;
constexpr EventMsg::Code TimeAdjusted = 0x70001025;
constexpr EventMsg::Code ProcessRestarted = 0x70505049;
constexpr EventMsg::Code Ads1256Failure = 0x3050102b;

// Room reserved for one record: a record written as an object is 67 bytes.
constexpr unsigned long RecordReserve = 128;

// Only for i <= AWSZez::MaxIndex: a shift by 64 or more is undefined.
constexpr std::uint64_t bitOf(unsigned long i) {
    return std::uint64_t{1} << i;
}

// The first n bits of a set (all of them from 64 on).
constexpr std::uint64_t firstBits(unsigned long n) {
    // For n = 3 this is 8 - 1 = 7, so bits 0 to 2; for n = 0 it is 0. The first branch avoids the
    // undefined shift by 64.
    return n > AWSZez::MaxIndex ? ~std::uint64_t{0} : bitOf(n) - 1;
}

// The state word: bits 0-31 of the set, as the Int32 the links carry.
std::int32_t stateWord(std::uint64_t set) {
    // Entries 32 and up stay in the set but have no bit here, so changing one of them sends an
    // unchanged word. Entry 31 is the sign bit and makes the word negative.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(set & 0xFFFFFFFFu));
}

// Events raised here carry no position: all four fields get the "none" marker.
GpsLocation noPosition() {
    const float none = GpsLocation::noPosition();
    return GpsLocation(none, none, none, none);
}

// The time is taken when the message is built, so a record stored for an entry keeps the moment it
// was raised, however late it is listed.
EventMsg newMessage(EventMsg::Code code) {
    return EventMsg(TimeStamp::now(), noPosition(), code);
}

// The size shown is capped at what the set can hold: index 70 with 80 records reads "index 70
// refused (entries: 64)".
[[noreturn]] void refuseIndex(const char* operation, unsigned long i, unsigned long size) {
    throw std::out_of_range(
        std::string("AWSZez::") + operation + ": index " + std::to_string(i) +
        " refused (entries: " + std::to_string(std::min(size, AWSZez::MaxIndex + 1)) + ")");
}

// A value from a peer that does not convert to the handler's argument: one line, then the
// signal is dropped.
void logRefused(unsigned short id, const char* error) {
    ZELLogMsg(LogToStderr, "Alarms and Warnings: dropped %s: %s", Signal::getName(id).c_str(),
              error);
}

} // namespace

// Binding to signals has to wait for init, because shared_from_this() cannot work before a
// shared_ptr owns the object.
AWSZez::AWSZez(Signaller& owner, std::shared_ptr<ConfDb> active)
    : owner(owner), activeDb(std::move(active)) {
    setName("Alarms and Warnings");
    LogName("Alarms and Warnings");
}

AWSZez::~AWSZez() = default;

// Turns a call that comes before init into std::logic_error instead of a null dereference.
AWSZezHelper& AWSZez::requireHooks() const {
    if (!hooks)
        throw std::logic_error("AWSZez: no hook object before init");
    return *hooks;
}

// ---------------------------------------------------------------------------------------------
// Start-up and subscriptions

void AWSZez::init(std::shared_ptr<Signaller> speLinkIn, std::shared_ptr<Signaller> sstLinkIn,
                  std::shared_ptr<Signaller> lcpLinkIn, std::shared_ptr<Signaller> concentrationIn,
                  std::shared_ptr<Signaller> sysRequestIn, std::shared_ptr<Signaller> dateTimeIn,
                  AWSZezHelper* hooksIn) {
    // Only these three are required. The other links may be null, and their subscriptions are then
    // left out below.
    if (!sysRequestIn || !dateTimeIn || !hooksIn)
        throw std::invalid_argument(
            "AWSZez::init: the command-runner link, the date-time service and the hook object "
            "must be given");
    // Fails with std::bad_weak_ptr before anything changes when not owned by a shared_ptr.
    const std::shared_ptr<Task> self = shared_from_this();

    speLink = std::move(speLinkIn);
    sstLink = std::move(sstLinkIn);
    lcpLink = std::move(lcpLinkIn);
    concentration = std::move(concentrationIn);
    sysRequest = std::move(sysRequestIn);
    dateTime = std::move(dateTimeIn);
    hooks = hooksIn;

    // The hook object decides how many entries of each kind exist; these counts size the record
    // lists, and setEntry refuses indexes beyond them.
    const unsigned long alarmCount = hooks->GetNoAlarms();
    const unsigned long warningCount = hooks->GetNoWarnings();
    {
        // The lists need their size before readConfig runs, since that may set the time alarm and
        // setEntry would refuse it on an empty list.
        MutexLocker lock(stateLock);
        alarmRecords.resize(alarmCount, ByteBuf(0));
        warningRecords.resize(warningCount, ByteBuf(0));
        // Entries covered by the counts start inactive and not forced: with a count of 40, bits 0
        // to 39 are cleared.
        forcedAlarms &= ~firstBits(alarmCount);
        alarms &= ~firstBits(alarmCount);
        forcedWarnings &= ~firstBits(warningCount);
        warnings &= ~firstBits(warningCount);
    }

    // Runs before the subscriptions, so the state from the stored settings is in place before the
    // handlers are bound.
    readConfig();

    // The handlers take their argument from the signal's value; a value that does not convert
    // is a malformed request from a peer and is dropped with a log line.
    using Function = QueuedConnection::Function;
    // self is captured by reference, which is fine only because subscribe is called inside init
    // and never kept. The connection gets its own copy of the pointer.
    auto subscribe = [&self](Signaller& source, unsigned short id, Function function) {
        source.bind(std::make_shared<QueuedConnection>(id, self, std::move(function)));
    };
    auto withVar = [this](void (AWSZez::*handler)(Var)) -> Function {
        return [this, handler](Var value, unsigned short) { (this->*handler)(std::move(value)); };
    };
    // Only the conversion sits inside the try. An exception thrown by the handler itself is not
    // mistaken for a malformed value and passes on to the caller.
    auto withInt = [this](void (AWSZez::*handler)(int)) -> Function {
        return [this, handler](Var value, unsigned short id) {
            int argument;
            try {
                argument = value.toInt32Type();
            } catch (const std::exception& e) {
                logRefused(id, e.what());
                return;
            }
            (this->*handler)(argument);
        };
    };
    auto withNone = [this](void (AWSZez::*handler)()) -> Function {
        return [this, handler](Var, unsigned short) { (this->*handler)(); };
    };

    if (activeDb) {
        // Needs its own conversion because the handler takes a short: the value is read as a
        // 16-bit integer, and one that does not convert is dropped.
        subscribe(*activeDb, Signal::PARAMETER_CHANGED_ID, [this](Var value, unsigned short id) {
            short parameter;
            try {
                parameter = value.toInt16Type();
            } catch (const std::exception& e) {
                logRefused(id, e.what());
                return;
            }
            onParameterChanged(parameter);
        });
    }
    if (speLink) {
        subscribe(*speLink, Signal::SPE_ZEZ_PRESSURE, withVar(&AWSZez::onSpePressure));
        subscribe(*speLink, Signal::SPE_ZEZ_TEMPERATURE, withVar(&AWSZez::onSpeTemperature));
        subscribe(*speLink, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT,
                  withInt(&AWSZez::onRestartNotification));
        subscribe(*speLink, Signal::SPE_ZEZ_ADS1256_FAILURE, withInt(&AWSZez::onADS1256Failure));
    }
    if (sstLink) {
        subscribe(*sstLink, Signal::USER_ZEZ_GET_WARNING_STATES, withNone(&AWSZez::onGetWarnings));
        subscribe(*sstLink, Signal::USER_ZEZ_GET_ALARM_STATES, withNone(&AWSZez::onGetAlarms));
        subscribe(*sstLink, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT,
                  withInt(&AWSZez::onRestartNotification));
        subscribe(*sstLink, Signal::USER_ZEZ_REBOOT, withNone(&AWSZez::onRebootNotification));
        subscribe(*sstLink, Signal::USER_ZEZ_START_FLASHING,
                  withNone(&AWSZez::onSoftwareNotification));
        subscribe(*sstLink, Signal::SPE_ZEZ_PRESSURE, withVar(&AWSZez::onSpePressure));
    }
    if (lcpLink) {
        subscribe(*lcpLink, Signal::USER_ZEZ_GET_WARNING_STATES, withNone(&AWSZez::onGetWarnings));
        subscribe(*lcpLink, Signal::USER_ZEZ_GET_ALARM_STATES, withNone(&AWSZez::onGetAlarms));
        subscribe(*lcpLink, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT,
                  withInt(&AWSZez::onRestartNotification));
        subscribe(*lcpLink, Signal::USER_ZEZ_REBOOT, withNone(&AWSZez::onRebootNotification));
        subscribe(*lcpLink, Signal::LCP_ZEZ_CONNECTION_STATUS, withInt(&AWSZez::onLCPConnection));
    }
    if (concentration) {
        subscribe(*concentration, Signal::ZEZ_USER_CONCENTRATION,
                  withVar(&AWSZez::onNewConcentration));
    }
    subscribe(*sysRequest, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT,
              withInt(&AWSZez::onRestartNotification));
    subscribe(*dateTime, Signal::ZEZ_TIME_ADJUSTED, withInt(&AWSZez::onTimeAdjusted));
}

void AWSZez::readConfig() {
    // The hook is called even when there is no database; only the time check below depends on one.
    requireHooks().WhenReadConfig(activeDb);
    if (activeDb)
        runTimeSetup(activeDb->getValue(ConfDb::TimeSetupRequired).toBoolType());
}

// ---------------------------------------------------------------------------------------------
// State

void AWSZez::setEntry(Kind kind, unsigned long i, const ByteBuf& record, bool forced) {
    // Shared by the plain and forced setters of both kinds. Setting an active entry again replaces
    // its record and sends the word once more.
    const bool alarm = kind == Kind::Alarm;
    // Held until the word is out. Otherwise, if one thread sets entry 0 (word 1) and another then
    // entry 1 (word 3), a receiver could get 3 before 1 and keep the stale word. The mutex is
    // recursive, so the same thread may change an entry again while the signal is being emitted.
    std::lock_guard<std::recursive_mutex> order(wordOrderLock);
    std::int32_t word;
    {
        MutexLocker lock(stateLock);
        std::vector<ByteBuf>& records = alarm ? alarmRecords : warningRecords;
        // Checked under the lock and before any change, so a refused index leaves sets and records
        // as they were and sends no word.
        if (i > MaxIndex || i >= records.size())
            refuseIndex(alarm ? (forced ? "setForcedAlarm" : "setAlarm")
                              : (forced ? "setForcedWarning" : "setWarning"),
                        i, records.size());
        std::uint64_t& set = alarm ? alarms : warnings;
        // A forced entry gets both bits: it counts as active like any other, and the extra bit
        // lets runTestValue find it again.
        if (forced)
            (alarm ? forcedAlarms : forcedWarnings) |= bitOf(i);
        set |= bitOf(i);
        records[i] = record;
        word = stateWord(set);
    }
    // Emitted after stateLock is released, so code run by the signal can read the state without
    // meeting that lock held here.
    emitWord(kind, word);
}

void AWSZez::resetEntry(Kind kind, unsigned long i, bool forced) {
    // The stored record is not erased. answerList goes by the set, so a leftover record is not
    // listed and is replaced at the next set.
    const bool alarm = kind == Kind::Alarm;
    // Only the width of the set limits a reset, not the record list: with 40 entries, resetting 50
    // clears a bit that is already 0 and still sends the word.
    if (i > MaxIndex)
        refuseIndex(alarm ? (forced ? "resetForcedAlarm" : "resetAlarm")
                          : (forced ? "resetForcedWarning" : "resetWarning"),
                    i, MaxIndex + 1);
    std::lock_guard<std::recursive_mutex> order(wordOrderLock);
    std::int32_t word;
    {
        MutexLocker lock(stateLock);
        std::uint64_t& set = alarm ? alarms : warnings;
        // A plain reset leaves the forced bit alone; only the forced variant clears both.
        if (forced)
            (alarm ? forcedAlarms : forcedWarnings) &= ~bitOf(i);
        set &= ~bitOf(i);
        word = stateWord(set);
    }
    emitWord(kind, word);
}

// An index beyond the set answers false instead of throwing, so callers may pass numbers they have
// not checked.
bool AWSZez::entryActive(Kind kind, unsigned long i) const {
    if (i > MaxIndex)
        return false;
    MutexLocker lock(stateLock);
    return ((kind == Kind::Alarm ? alarms : warnings) & bitOf(i)) != 0;
}

bool AWSZez::entryForced(Kind kind, unsigned long i) const {
    if (i > MaxIndex)
        return false;
    MutexLocker lock(stateLock);
    return ((kind == Kind::Alarm ? forcedAlarms : forcedWarnings) & bitOf(i)) != 0;
}

// Call this with wordOrderLock held and stateLock released, as setEntry, resetEntry and answerList
// do.
void AWSZez::emitWord(Kind kind, std::int32_t word) {
    __signal(kind == Kind::Alarm ? Signal::ZEZ_USER_GET_ALARM_STATES_ACK
                                 : Signal::ZEZ_USER_GET_WARNING_STATES_ACK,
             Var(static_cast<int>(word)));
}

void AWSZez::setAlarm(unsigned long i, const ByteBuf& record) {
    setEntry(Kind::Alarm, i, record, false);
}

void AWSZez::resetAlarm(unsigned long i) {
    resetEntry(Kind::Alarm, i, false);
}

// Entries set this way are the ones a negative test value clears again; see runTestValue.
void AWSZez::setForcedAlarm(unsigned long i, const ByteBuf& record) {
    setEntry(Kind::Alarm, i, record, true);
}

void AWSZez::resetForcedAlarm(unsigned long i) {
    resetEntry(Kind::Alarm, i, true);
}

void AWSZez::setWarning(unsigned long i, const ByteBuf& record) {
    setEntry(Kind::Warning, i, record, false);
}

void AWSZez::resetWarning(unsigned long i) {
    resetEntry(Kind::Warning, i, false);
}

void AWSZez::setForcedWarning(unsigned long i, const ByteBuf& record) {
    setEntry(Kind::Warning, i, record, true);
}

void AWSZez::resetForcedWarning(unsigned long i) {
    resetEntry(Kind::Warning, i, true);
}

bool AWSZez::alarmActive(unsigned long i) const {
    return entryActive(Kind::Alarm, i);
}

bool AWSZez::warningActive(unsigned long i) const {
    return entryActive(Kind::Warning, i);
}

// ---------------------------------------------------------------------------------------------
// Event senders

ByteBuf AWSZez::emitEvent(const EventMsg& message) {
    // The returned bytes are those just sent, so a caller that stores them as an entry's record
    // later lists exactly the event that went out.
    ByteBuf record(RecordReserve);
    {
        // The inner block ends the stream's life before the buffer is sent and returned.
        ByteStream out(&record);
        out << message;
    }
    __signal(Signal::ZEZ_EVENT, Var(record));
    return record;
}

ByteBuf AWSZez::sendEvent(EventMsg::Code code) {
    return emitEvent(newMessage(code));
}

// The argument type picks the overload: an int is stored with setInt32, a float with setZelStat. A
// double fits both equally and does not compile without a cast.
ByteBuf AWSZez::sendWithValue(EventMsg::Code code, int value) {
    EventMsg message = newMessage(code);
    message.setInt32(0, value);
    return emitEvent(message);
}

ByteBuf AWSZez::sendWithValue(EventMsg::Code code, float value) {
    EventMsg message = newMessage(code);
    message.setZelStat(0, value);
    return emitEvent(message);
}

// Position 0 holds the measured value and position 1 the limit; readers of the event rely on that
// order.
ByteBuf AWSZez::sendLimitViolated(EventMsg::Code code, int value, int limit) {
    EventMsg message = newMessage(code);
    message.setInt32(0, value);
    message.setInt32(1, limit);
    return emitEvent(message);
}

ByteBuf AWSZez::sendLimitViolated(EventMsg::Code code, float value, float limit) {
    EventMsg message = newMessage(code);
    message.setZelStat(0, value);
    message.setZelStat(1, limit);
    return emitEvent(message);
}

// Two ints select the integer overload, so a goes to position 0 and b to position 1.
ByteBuf AWSZez::sendWithValues(EventMsg::Code code, int a, int b) {
    return sendLimitViolated(code, a, b);
}

// ---------------------------------------------------------------------------------------------
// Requests

void AWSZez::answerList(Kind kind) {
    const bool alarm = kind == Kind::Alarm;
    // The hook is asked before either lock is taken, so its code does not run under them.
    const unsigned long bound =
        alarm ? requireHooks().GetNoAlarms() : requireHooks().GetNoWarnings();

    // Word and list are taken at one moment and emitted before any later change's word.
    std::lock_guard<std::recursive_mutex> order(wordOrderLock);
    std::int32_t word;
    ByteBuf list(2);
    {
        MutexLocker lock(stateLock);
        const std::uint64_t set = alarm ? alarms : warnings;
        const std::vector<ByteBuf>& records = alarm ? alarmRecords : warningRecords;
        word = stateWord(set);
        // Bits at or beyond the record list cannot be set (the set operations refuse them),
        // so the count of the set and the entries listed agree.
        const unsigned long limit = std::min({bound, records.size(), MaxIndex + 1});
        // Counted in a pass of its own, because the count leads the list and also sizes the
        // buffer.
        unsigned long count = 0;
        for (unsigned long i = 0; i < limit; ++i)
            count += (set & bitOf(i)) != 0;
        // Three active entries reserve 3 * 128 + 2 = 386 bytes. The reserve is an upper estimate;
        // the list holds only what is written.
        list = ByteBuf(RecordReserve * count + 2);
        ByteStream out(&list);
        // Low byte first: three entries give 3, 0. As limit is at most 64, the high byte stays 0.
        const unsigned char countBytes[2] = {static_cast<unsigned char>(count & 0xFF),
                                             static_cast<unsigned char>((count >> 8) & 0xFF)};
        out.write(reinterpret_cast<const char*>(countBytes), 2);
        for (unsigned long i = 0; i < limit; ++i) {
            // Only the bytes in use are copied, so records follow each other without padding, in
            // rising index order. A reader has to parse one record to find the next.
            if (set & bitOf(i))
                out.write(reinterpret_cast<const char*>(records[i].data()),
                          static_cast<std::streamsize>(records[i].bytesWritten()));
        }
    }
    // The word goes out before the list, both still under wordOrderLock.
    emitWord(kind, word);
    __signal(alarm ? Signal::ZEZ_USER_CURRENT_ALARM_EVENTS
                   : Signal::ZEZ_USER_CURRENT_WARNING_EVENTS,
             Var(list));
}

void AWSZez::onGetAlarms() {
    answerList(Kind::Alarm);
}

void AWSZez::onGetWarnings() {
    answerList(Kind::Warning);
}

void AWSZez::runTestValue(Kind kind, int v) {
    // A value of 0 or more forces that entry and also raises the general test entry; a negative
    // one ends the test. Given 5, then 7, then -1: 5 raises the test entry and forces 5, 7 adds
    // entry 7 while 5 stays, and -1 clears 5, 7 and the test entry. A value whose entry is already
    // forced does nothing.
    AWSZezHelper& h = requireHooks();
    const bool alarm = kind == Kind::Alarm;
    const unsigned long test = alarm ? h.GetAlarmValueAlarm() : h.GetWarningValueWarning();
    const EventMsg::Code raise = alarm ? ForcingTestAlarm : ForcingTestWarning;
    const EventMsg::Code clear = alarm ? ClearingTestAlarm : ClearingTestWarning;

    // v comes from a setting (up to 100): entryForced answers false above MaxIndex, and the
    // set operation then refuses the index.
    if (v >= 0 && !entryForced(kind, static_cast<unsigned long>(v))) {
        if (!entryActive(kind, test))
            setEntry(kind, test, sendWithValue(raise, v), false);
        // The argument is evaluated first, so the event leaves before the state word. On clearing
        // it is the reverse: word, then event.
        setEntry(kind, static_cast<unsigned long>(v), sendWithValue(raise, v), true);
    } else if (v < 0 && entryActive(kind, test)) {
        const unsigned long count = alarm ? h.GetNoAlarms() : h.GetNoWarnings();
        // Each cleared entry gets an event with its own index, while the event for the test entry
        // carries the negative value itself.
        for (unsigned long i = 0; i < count && i <= MaxIndex; ++i) {
            if (entryForced(kind, i)) {
                resetEntry(kind, i, true);
                sendWithValue(clear, static_cast<int>(i));
            }
        }
        // The test entry goes last: it is what marks the test as running in the condition above.
        resetEntry(kind, test, false);
        sendWithValue(clear, v);
    }
}

void AWSZez::runTimeSetup(bool required) {
    // Acts only when the setting and the alarm disagree, so reading the same setting again sends
    // no second event.
    const unsigned long index = requireHooks().GetTimeSetupAlarm();
    const bool active = alarmActive(index);
    if (!active && required) {
        setAlarm(index, sendEvent(TimeSetupRequiredEvent));
    } else if (active && !required) {
        resetAlarm(index);
        sendEvent(TimeHasBeenSet);
    }
}

void AWSZez::onParameterChanged(short id) {
    AWSZezHelper& h = requireHooks();
    if (activeDb && (id == ConfDb::WarningValue || id == ConfDb::AlarmValue ||
                     id == ConfDb::TimeSetupRequired)) {
        // Also covers the test and time routines: an index that setEntry refuses ends up in this
        // catch, and the hook below still runs.
        try {
            const Var value = activeDb->getValue(id);
            if (id == ConfDb::WarningValue)
                runTestValue(Kind::Warning, value.toInt32Type());
            else if (id == ConfDb::AlarmValue)
                runTestValue(Kind::Alarm, value.toInt32Type());
            else
                runTimeSetup(value.toBoolType());
        } catch (const std::exception&) {
            const std::string key = activeDb->getName(id);
            ZELLogMsg(LogToStderr, "Failed to convert parameter for %s", key.c_str());
            ZELLogMsg(LogToStderr, "Delete or correct %s in %s", key.c_str(),
                      activeDb->GetFile().c_str());
        }
    }
    // Called for every id, including those handled above, and also when there is no database.
    h.WhenParameterChanged(activeDb, id);
}

// ---------------------------------------------------------------------------------------------
// Measured values and notifications

void AWSZez::onSpePressure(Var value) {
    // Measured values go to the hook object unconverted, so a value of the wrong type is not
    // filtered here, unlike in handlers bound through withInt.
    requireHooks().WhenSpePressure(std::move(value));
}

void AWSZez::onSpeTemperature(Var value) {
    requireHooks().WhenSpeTemperature(std::move(value));
}

void AWSZez::onNewConcentration(Var value) {
    requireHooks().WhenNewConcentration(std::move(value));
}

void AWSZez::onRestartNotification(int proc) {
    // Only the numbers of the system's programs make a ProcId; anything else from a peer is
    // malformed.
    if (proc < EventMsg::PROC_ZEZ || proc > EventMsg::PROC_SYSTEM_CALLER) {
        ZELLogMsg(LogToStderr,
                  "Alarms and Warnings: dropped USER_ZEZ_RESTART_NOTIFICATION_EVENT: unknown "
                  "process %d",
                  proc);
        return;
    }
    EventMsg message = newMessage(ProcessRestarted);
    // The range check above has to come first: casting an arbitrary int could give a value that is
    // no ProcId.
    message.setProcId(static_cast<EventMsg::ProcId>(proc));
    emitEvent(message);
}

// This notification and the ones below up to the converter failure only send an event; they change
// no entry and so send no state word.
void AWSZez::onRebootNotification() {
    sendEvent(RestartedDueToSettings);
}

void AWSZez::onSoftwareNotification() {
    sendEvent(RestartedDueToSoftware);
}

void AWSZez::onTimeAdjusted(int seconds) {
    sendWithValue(TimeAdjusted, seconds);
}

void AWSZez::onADS1256Failure(int seconds) {
    sendWithValue(Ads1256Failure, seconds);
}

// Only 0 and 1 count, and only when they change the alarm: a repeated 0 sends no second event, and
// other numbers are ignored.
void AWSZez::onLCPConnection(int state) {
    const unsigned long index = requireHooks().GetLcpAlarm();
    const bool active = alarmActive(index);
    if (active && state == 1) {
        resetAlarm(index);
        sendEvent(LcpConnectionEstablished);
    } else if (!active && state == 0) {
        // The same event serves as message and as the alarm's stored record.
        setAlarm(index, sendEvent(LcpConnectionLost));
    }
}
