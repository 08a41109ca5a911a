#pragma once

// The alarm and warning state database of controld.
//
// It knows which alarms and warnings are active, keeps the event record that raised each of
// them, announces every change with a state word, answers the requests for the active lists,
// turns alarms, warnings and notifications into EventMsg records sent as ZEZ_EVENT, and runs
// the two test parameters (WarningValue, AlarmValue) that force entries by hand. Which index
// means what, how many exist and when an entry is raised or cleared is the host's business:
// its AWSZezHelper hook object says so and calls the state operations below.
//
// An alarm index is a position 0 to 63 in the 64-bit sets and in the record lists. A record
// is the event that raised the entry, exactly as it went out in ZEZ_EVENT (an EventMsg written
// as an object, 67 bytes); clearing an entry leaves its record in place.
//
// Emitted on the database itself (the host routes them on):
//   ZEZ_EVENT                        ByteBufType, one EventMsg written as an object
//   ZEZ_USER_GET_ALARM_STATES_ACK    Int32Type, bits 0-31 of the alarm set
//   ZEZ_USER_GET_WARNING_STATES_ACK  Int32Type, bits 0-31 of the warning set
//   ZEZ_USER_CURRENT_ALARM_EVENTS    ByteBufType ActiveEventList: u16 count (little-endian),
//   ZEZ_USER_CURRENT_WARNING_EVENTS  then each active entry's stored record, lowest index first
//
// Ownership and lifetime: owned by a std::shared_ptr (init binds queued connections that hold
// the task through it). The peers given to init keep those connections, and the database keeps
// the peers, so the two keep each other alive until the peers' connections are unbound; in
// controld both live as long as the process. The hook object is not owned.
//
// Threads: the subscribed handlers and the hooks they call run on the database's own thread
// ("Alarms and Warnings"). The state operations, alarmActive/warningActive and the event
// senders may be called from any thread (controld's rules call them from the signal-processor
// link's dispatcher and from the timer pool). stateLock guards the sets and the record lists
// for exactly each access; no signal is emitted and no hook is called while it is held. The
// state words and active lists are emitted in the order in which the sets changed, whatever
// thread changed them, so the last word a peer receives is the current state (see
// wordOrderLock). A caller's test-then-set is not atomic: two threads may both raise the same
// entry, which emits its event twice and keeps the later record.

#include "basis/ByteBuf.h"
#include "basis/Mutex.h"
#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Var.h"
#include "records/EventMsg.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class AWSZezHelper;
class ConfDb;

class AWSZez : public Task, public Signaller, public std::enable_shared_from_this<AWSZez> {
public:
    // Highest alarm index a set can hold.
    static constexpr unsigned long MaxIndex = 63;

    // Builds the task (thread "Alarms and Warnings", not started) and the signaller; keeps the
    // owner and the active set. All sets are empty, both record lists empty, no hook object.
    // The owner is kept for the database's lifetime; nothing is emitted on it or taken from it.
    AWSZez(Signaller& owner, std::shared_ptr<ConfDb> active);
    // The task must have been quit (through the hook object's quit()).
    ~AWSZez() override;

    // Stores the hook object, sizes the record lists to GetNoAlarms() and GetNoWarnings()
    // entries, clears the first GetNoAlarms() (GetNoWarnings()) bits of the entry and forced
    // sets, runs readConfig() and binds the handlers: queued connections on this task for the
    // active set's PARAMETER_CHANGED_ID and the signals of the six peers. A null active set,
    // signal-processor link, service-tool link, panel link or concentration relay has no
    // subscriptions; sysRequest and dateTime must be given (else std::invalid_argument, nothing
    // changed). Called once, on the host's start-up thread, before the task is started; the
    // database must already be owned by a std::shared_ptr (else std::bad_weak_ptr). Whatever
    // WhenReadConfig throws leaves init.
    void init(std::shared_ptr<Signaller> speLink, std::shared_ptr<Signaller> sstLink,
              std::shared_ptr<Signaller> lcpLink, std::shared_ptr<Signaller> concentration,
              std::shared_ptr<Signaller> sysRequest, std::shared_ptr<Signaller> dateTime,
              AWSZezHelper* hooks);

    // The start-up reading of the configuration: the hook WhenReadConfig with the active set,
    // then the time-setup alarm from TimeSetupRequired (1120). Called by init.
    void readConfig();

    // State operations; any thread. Each changes its set under stateLock and then emits the
    // new state word, whether the bit changed or not; setting an active entry again replaces
    // its record. An index above MaxIndex is refused with std::out_of_range by every one of
    // them, and a set operation also refuses an index that is not below its record list's
    // size; a refused call changes nothing and emits nothing.
    void setAlarm(unsigned long i, const ByteBuf& record);
    void resetAlarm(unsigned long i);
    void setForcedAlarm(unsigned long i, const ByteBuf& record);
    void resetForcedAlarm(unsigned long i);
    void setWarning(unsigned long i, const ByteBuf& record);
    void resetWarning(unsigned long i);
    void setForcedWarning(unsigned long i, const ByteBuf& record);
    void resetForcedWarning(unsigned long i);

    // Whether entry i is active; false above MaxIndex. Any thread.
    bool alarmActive(unsigned long i) const;
    bool warningActive(unsigned long i) const;

    // Event senders; any thread, no lock, no state. Each builds an EventMsg (now, no position,
    // the code), puts the data in, writes it as an object into a new buffer, emits ZEZ_EVENT
    // with a copy and returns the buffer: the record to pass to setAlarm or setWarning. A code
    // whose data kind does not take the value throws std::logic_error and nothing is emitted.
    ByteBuf sendEvent(EventMsg::Code code);
    ByteBuf sendWithValue(EventMsg::Code code, int value);
    ByteBuf sendWithValue(EventMsg::Code code, float value);
    ByteBuf sendLimitViolated(EventMsg::Code code, int value, int limit);
    ByteBuf sendLimitViolated(EventMsg::Code code, float value, float limit);
    ByteBuf sendWithValues(EventMsg::Code code, int a, int b);

    // Requests, on the database's thread. The state word, then the ActiveEventList of the
    // same moment.
    void onGetAlarms();
    void onGetWarnings();
    // Every change of the active set: the test parameters (3, 4) and the time-setup alarm
    // (1120), then, in every case, the hook WhenParameterChanged. A value that does not convert
    // or an index that is refused is logged with two lines naming the parameter and its file.
    void onParameterChanged(short id);

    // Measured values: a copy to the hooks WhenSpePressure, WhenSpeTemperature and
    // WhenNewConcentration.
    void onSpePressure(Var value);
    void onSpeTemperature(Var value);
    void onNewConcentration(Var value);

    // System notifications: an event to the log and the peers, no alarm, no record.
    // proc: the restarted program's EventMsg::ProcId (0 controld, 2 modbusd, 3 paneld,
    // 4 cmdrunner); a number that names no program is refused with a log line. Also called
    // directly by the host's controller thread; touches no state.
    void onRestartNotification(int proc);
    void onRebootNotification();
    void onSoftwareNotification();
    void onTimeAdjusted(int seconds);
    void onADS1256Failure(int seconds);

    // The panel-link alarm (GetLcpAlarm()): state 0 raises it, 1 clears it; a repeated state or
    // any other value does nothing.
    void onLCPConnection(int state);

private:
    // Which set an operation works on.
    enum class Kind { Alarm, Warning };

    void setEntry(Kind kind, unsigned long i, const ByteBuf& record, bool forced);
    void resetEntry(Kind kind, unsigned long i, bool forced);
    bool entryActive(Kind kind, unsigned long i) const;
    bool entryForced(Kind kind, unsigned long i) const;
    void emitWord(Kind kind, std::int32_t word);
    void answerList(Kind kind);
    // The WarningValue / AlarmValue rule with test value v.
    void runTestValue(Kind kind, int v);
    // The TimeSetupRequired rule.
    void runTimeSetup(bool required);
    ByteBuf emitEvent(const EventMsg& message);
    AWSZezHelper& requireHooks() const;

    std::uint64_t alarms = 0;
    std::uint64_t warnings = 0;
    std::uint64_t forcedAlarms = 0;
    std::uint64_t forcedWarnings = 0;
    [[maybe_unused]] Signaller& owner;
    std::shared_ptr<Signaller> speLink;
    std::shared_ptr<Signaller> sstLink;
    std::shared_ptr<Signaller> lcpLink;
    std::shared_ptr<Signaller> concentration;
    std::shared_ptr<Signaller> sysRequest;
    std::shared_ptr<Signaller> dateTime;
    std::shared_ptr<ConfDb> activeDb;
    std::vector<ByteBuf> alarmRecords;
    std::vector<ByteBuf> warningRecords;
    AWSZezHelper* hooks = nullptr;
    // Guards the four sets and the two record lists.
    mutable Mutex stateLock;
    // Held from a change of a set (or the snapshot of a list request) until its word (and
    // list) has been emitted, so that words reach the receivers in the order the sets changed
    // even when several threads change them. Recursive: a direct receiver of a word may change
    // a set again on the same thread. Never taken while stateLock is held.
    std::recursive_mutex wordOrderLock;
};
