/*
 * Tests an AWSZez against plain signallers as its peers, a real ConfDb as the active set and fake
 * hooks. What the database emits goes through a connection for every signal into a recorder, which
 * renders it as text lines that a test compares as a whole list, so an extra, missing or swapped
 * signal fails. Requests sent through a peer or a changed setting are handled on the database's
 * own task: such a test starts the task and waits for it before reading the recorder. Direct calls
 * such as setAlarm emit before they return, so tests using only those call init without start.
 */
#include "setstore/AWSZez.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/Signaller.h"
#include "basis/Var.h"
#include "records/EventMsg.h"
#include "setstore/AWSZezHelper.h"
#include "setstore/ConfDb.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The host's counts and indexes as controld has them.
constexpr unsigned long TimeSetupAlarm = 0;
// These indexes are bit positions in the emitted words: alarm 1 alone gives the word 2, alarm 29
// alone gives 1 << 29. Alarms and warnings have separate words, so index 0 can serve in both.
constexpr unsigned long LcpAlarm = 1;
constexpr unsigned long TestAlarm = 29;
constexpr unsigned long TestWarning = 0;

// Answers with fixed counts and indexes and notes the callbacks it gets. The lists are kept under
// a mutex because the database's task fills them while the test's thread reads them.
class FakeHooks : public AWSZezHelper {
public:
    void start() override {}
    void quit() override {}
    // More alarms than a 32-bit word has bits: indexes 32 and 33 are valid, yet can be seen only
    // in the alarm list. The five warnings have the indexes 0 to 4.
    unsigned long GetNoAlarms() override { return 34; }
    unsigned long GetNoWarnings() override { return 5; }
    unsigned long GetTimeSetupAlarm() override { return TimeSetupAlarm; }
    unsigned long GetWarningValueWarning() override { return TestWarning; }
    unsigned long GetAlarmValueAlarm() override { return TestAlarm; }
    unsigned long GetLcpAlarm() override { return LcpAlarm; }
    unsigned long GetMemoryFragAlarm() override { return 30; }

    // Notes every announcement, including those after which the database emits nothing, so the
    // tests can tell a silent handling from one that never took place.
    void WhenParameterChanged(std::shared_ptr<ConfDb> active, short id) override {
        std::lock_guard<std::mutex> lock(mutex);
        changedIds.push_back(id);
        sawActive = active;
    }
    // Runs inside init on the test's own thread, so the plain counter needs no lock. It counts
    // before throwing, and the exception leaves through init.
    void WhenReadConfig(std::shared_ptr<ConfDb> active) override {
        ++readConfigCalls;
        if (throwOnReadConfig)
            throw std::runtime_error("rules cannot read their settings");
    }
    void WhenSpePressure(Var value) override { record("pressure", value); }
    void WhenSpeTemperature(Var value) override { record("temperature", value); }
    void WhenNewConcentration(Var value) override { record("concentration", value); }

    std::vector<short> ids() {
        std::lock_guard<std::mutex> lock(mutex);
        return changedIds;
    }
    std::vector<std::string> values() {
        std::lock_guard<std::mutex> lock(mutex);
        return measured;
    }

    int readConfigCalls = 0;
    bool throwOnReadConfig = false;
    std::shared_ptr<ConfDb> sawActive;

private:
    void record(const char* what, const Var& value) {
        std::lock_guard<std::mutex> lock(mutex);
        measured.push_back(std::string(what) + " " + value.toStringType());
    }

    std::mutex mutex;
    std::vector<short> changedIds;
    std::vector<std::string> measured;
};

// Unpacks an event from its serialized bytes. The size check does not stop the test, so decoding
// goes on after a mismatch; the buffer has to outlive the stream, which works on a pointer to it.
EventMsg decodeEvent(const Var& value) {
    ByteBuf buffer = value.toByteBufType();
    EXPECT_EQ(buffer.bytesWritten(), EventMsg::ObjectSize);
    ByteStream in(&buffer);
    EventMsg message;
    in >> message;
    return message;
}

// Everything the database emits, in emission order, as readable lines: "event: <text>",
// "alarms: <word>", "warnings: <word>", "alarm list: <count>", "warning list: <count>".
class Recorder {
public:
    // Called on whichever thread emits, the test's or the database's task. It only stores the raw
    // value; decoding waits until a test asks for it.
    void onSignal(const Var& value, unsigned short id) {
        std::lock_guard<std::mutex> lock(mutex);
        raw.emplace_back(id, value);
        changed.notify_all();
    }

    // Waits (with a deadline) until at least n signals have arrived.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return raw.size() >= n; });
    }

    // Hands out a copy, so callers decode and index it without holding the lock and later signals
    // do not disturb it.
    std::vector<std::pair<unsigned short, Var>> signals() {
        std::lock_guard<std::mutex> lock(mutex);
        return raw;
    }

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& [id, value] : signals()) {
            switch (id) {
            case Signal::ZEZ_EVENT:
                out.push_back("event: " + decodeEvent(value).asText());
                break;
            case Signal::ZEZ_USER_GET_ALARM_STATES_ACK:
                EXPECT_EQ(value.type, Var::Int32Type);
                out.push_back("alarms: " + std::to_string(value.toInt32Type()));
                break;
            case Signal::ZEZ_USER_GET_WARNING_STATES_ACK:
                EXPECT_EQ(value.type, Var::Int32Type);
                out.push_back("warnings: " + std::to_string(value.toInt32Type()));
                break;
            case Signal::ZEZ_USER_CURRENT_ALARM_EVENTS:
            case Signal::ZEZ_USER_CURRENT_WARNING_EVENTS: {
                ByteBuf list = value.toByteBufType();
                // The list starts with a 16-bit count, low byte first: the bytes 2, 0 mean two
                // records. Only the count enters the line; the records themselves are checked on
                // the raw signals.
                const unsigned count = list.data()[0] | (list.data()[1] << 8);
                out.push_back(
                    std::string(id == Signal::ZEZ_USER_CURRENT_ALARM_EVENTS ? "alarm" : "warning") +
                    " list: " + std::to_string(count));
                break;
            }
            default:
                // An unexpected signal gets a line of its own rather than being skipped, so it
                // breaks the comparison with the expected lines.
                out.push_back("other: " + Signal::getName(id));
            }
        }
        return out;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        raw.clear();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<unsigned short, Var>> raw;
};

class AWSZezTest : public ::testing::Test {
protected:
    // The recorder is bound before init runs, because init can already emit, as it does for the
    // time setup alarm.
    AWSZezTest() {
        aws->bind(std::make_shared<DirectConnection>(
            Signal::ANY, [this](Var value, unsigned short id) { recorder.onSignal(value, id); }));
    }

    ~AWSZezTest() override {
        // The task is stopped first, so no queued event runs while the connections are being taken
        // apart. This also runs after tests that never started the task.
        aws->quit();
        // The peers' connections hold the database; unbinding breaks that cycle.
        for (auto* peer : {spe.get(), sst.get(), lcp.get(), concentration.get(), sysRequest.get(),
                           dateTime.get()})
            peer->unbindAll();
        active->unbindAll();
        // Drops the callback that captures this fixture while the recorder still exists; as the
        // last member declared, the recorder is the first one destroyed.
        aws->unbindAll();
    }

    void init() { aws->init(spe, sst, lcp, concentration, sysRequest, dateTime, &hooks); }

    // For tests whose input arrives through a peer or the active set, since those events wait in
    // the queue until the task runs.
    void initAndStart() {
        init();
        aws->start();
    }

    // Returns once every event queued on the database's task before it has been handled.
    void settle() {
        // Queues an empty job behind the pending events and blocks until it has run. The task has
        // to be running, as it is the one that executes the job.
        aws->invokeAsync([](Var, unsigned short) {}, Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }

    // Emits on a peer and returns the lines the database emitted in answer.
    std::vector<std::string> answer(Signaller& peer, unsigned short id, const Var& value) {
        // Lines left over from earlier steps are dropped first, so the result holds the answer to
        // this one signal alone.
        recorder.clear();
        peer.__signal(id, value);
        settle();
        return recorder.lines();
    }

    std::vector<std::string> changeSetting(short id, const Var& value) {
        recorder.clear();
        // The set has to accept the new value here. To announce a value that is already stored,
        // the tests use triggerChange instead.
        EXPECT_TRUE(active->setValue(id, value));
        settle();
        return recorder.lines();
    }

    // Builds a record to store with an alarm or warning. Tests clear the recorder after calling
    // it, so that nothing sent along with the record counts as an answer.
    ByteBuf record(EventMsg::Code code, int value) { return aws->sendWithValue(code, value); }

    // Members are destroyed in reverse order, so the owner, the active set, the peers and the
    // hooks, all handed to the database by reference or pointer, are declared before it.
    Signaller owner;
    std::shared_ptr<ConfDb> active = std::make_shared<ConfDb>("Current", true);
    std::shared_ptr<Signaller> spe = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> sst = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> lcp = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> concentration = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> sysRequest = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> dateTime = std::make_shared<Signaller>();
    FakeHooks hooks;
    // Has to be owned by a shared_ptr: init on a plain object throws std::bad_weak_ptr, as
    // InitFailures shows.
    std::shared_ptr<AWSZez> aws = std::make_shared<AWSZez>(owner, active);
    Recorder recorder;
};

using Lines = std::vector<std::string>;

// Each call emits the whole word, even a reset that changes nothing. Traced: alarm 3 gives 1 << 3
// = 8, both resets give 0, and alarm 33 lies outside the 32 bits and leaves 0. Warning 4 gives 16,
// forcing warning 2 adds 4 to make 20, and releasing it returns to 16.
TEST_F(AWSZezTest, StateOperationsEmitTheWordOfEveryCall) {
    init();
    const ByteBuf r = record(0x703010b8, 1);
    recorder.clear();

    aws->setAlarm(3, r);
    aws->resetAlarm(3);
    aws->resetAlarm(3);
    aws->setAlarm(33, r); // outside the word, but listed
    aws->setWarning(4, r);
    aws->setForcedWarning(2, r);
    aws->resetForcedWarning(2);
    EXPECT_EQ(recorder.lines(), (Lines{"alarms: 8", "alarms: 0", "alarms: 0", "alarms: 0",
                                       "warnings: 16", "warnings: 20", "warnings: 16"}));
    EXPECT_TRUE(aws->alarmActive(33));
    EXPECT_FALSE(aws->alarmActive(3));
    // Queries beyond the range answer false, whereas the set and reset calls throw for such an
    // index.
    EXPECT_FALSE(aws->alarmActive(64));
    EXPECT_FALSE(aws->warningActive(1000));

    recorder.clear();
    aws->onGetAlarms();
    // The word is 0 although one alarm is active: a peer learns of alarm 33 from the list alone.
    EXPECT_EQ(recorder.lines(), (Lines{"alarms: 0", "alarm list: 1"}));
}

TEST_F(AWSZezTest, RefusedIndexesChangeNothingAndEmitNothing) {
    init();
    const ByteBuf r = record(0x703010b8, 1);
    recorder.clear();

    struct Case {
        const char* what;
        std::function<void()> call;
    };
    // The set calls are bounded by the host's counts and not just by 64: 40 and 34 are refused
    // because the alarms end at 33, and warning 5 because the warnings end at 4.
    const Case cases[] = {
        {"setAlarm(64)", [&] { aws->setAlarm(64, r); }},
        {"setAlarm(40), beyond 34 alarms", [&] { aws->setAlarm(40, r); }},
        {"setForcedAlarm(34)", [&] { aws->setForcedAlarm(34, r); }},
        {"resetAlarm(64)", [&] { aws->resetAlarm(64); }},
        {"resetForcedAlarm(1000)", [&] { aws->resetForcedAlarm(1000); }},
        {"setWarning(5), beyond 5 warnings", [&] { aws->setWarning(5, r); }},
        {"setForcedWarning(7)", [&] { aws->setForcedWarning(7, r); }},
        {"resetWarning(64)", [&] { aws->resetWarning(64); }},
    };
    for (const Case& c : cases)
        EXPECT_THROW(c.call(), std::out_of_range) << c.what;
    // The index has to be checked before any state changes or any word goes out; a throw after
    // emitting would leave a line here.
    EXPECT_TRUE(recorder.lines().empty());

    // The refused forced call left no forced mark: warning 7 stays unforced, nothing active.
    aws->onGetWarnings();
    EXPECT_EQ(recorder.lines(), (Lines{"warnings: 0", "warning list: 0"}));
}

TEST_F(AWSZezTest, AlarmListCarriesTheStoredRecordsLowestIndexFirst) {
    initAndStart();
    // The two records carry different values, so the comparisons below can tell which one comes
    // first in the list.
    const ByteBuf five = record(0x703010b8, 5);
    const ByteBuf one = record(0x703010b8, 1);

    recorder.clear();
    sst->__signal(Signal::USER_ZEZ_GET_ALARM_STATES, Var(0));
    settle();
    auto empty = recorder.signals();
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0].second.toInt32Type(), 0);
    EXPECT_EQ(empty[1].first, Signal::ZEZ_USER_CURRENT_ALARM_EVENTS);
    // With nothing active the list is still sent, as a bare count of zero. The length is passed
    // explicitly because the bytes are NULs, which would end a C string.
    EXPECT_EQ(empty[1].second.toByteBufType(), ByteBuf("\0\0", 2));

    // Set in descending order on purpose: the list has to follow the index, not the order of the
    // calls.
    aws->setAlarm(5, five);
    aws->setAlarm(1, one);
    recorder.clear();
    lcp->__signal(Signal::USER_ZEZ_GET_ALARM_STATES, Var(0));
    settle();
    auto reply = recorder.signals();
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].first, Signal::ZEZ_USER_GET_ALARM_STATES_ACK);
    // Alarms 5 and 1 together: 32 + 2 = 34.
    EXPECT_EQ(reply[0].second.toInt32Type(), 34);
    ASSERT_EQ(reply[1].first, Signal::ZEZ_USER_CURRENT_ALARM_EVENTS);
    ASSERT_EQ(reply[1].second.type, Var::ByteBufType);
    ByteBuf list = reply[1].second.toByteBufType();
    // Two bytes of count, then one 67-byte record per active alarm without padding: 2 + 2 * 67 =
    // 136 bytes. The second record therefore starts at offset 2 + 67 = 69.
    ASSERT_EQ(list.bytesWritten(), 2u + 2u * 67u);
    EXPECT_EQ(list.data()[0], 2);
    EXPECT_EQ(list.data()[1], 0);
    EXPECT_EQ(ByteBuf(list.data() + 2, 67), one);
    EXPECT_EQ(ByteBuf(list.data() + 2 + 67, 67), five);
    EXPECT_EQ(list.data()[2], EventMsg::ClassId);

    // Warnings answer on both links the same way, from their own set.
    EXPECT_EQ(answer(*sst, Signal::USER_ZEZ_GET_WARNING_STATES, Var(0)),
              (Lines{"warnings: 0", "warning list: 0"}));
    aws->setWarning(3, one);
    EXPECT_EQ(answer(*lcp, Signal::USER_ZEZ_GET_WARNING_STATES, Var(0)),
              (Lines{"warnings: 8", "warning list: 1"}));
}

// A test value n raises the general test entry first and then forces entry n; -1 releases both.
// For warning 2 the words run 1, then 1 | 4 = 5, then back to 1 and 0. When forcing, the event
// comes before its word; when clearing, the word comes first.
TEST_F(AWSZezTest, TestValueForcesAndClearsEntries) {
    initAndStart();
    struct Case {
        short parameter;
        int index;
        const char* kind;  // "warning" or "alarm"
        const char* words; // "warnings" or "alarms"
        int testBit;       // word of the test entry alone
    };
    const Case cases[] = {
        {ConfDb::WarningValue, 2, "warning", "warnings", 1 << TestWarning},
        {ConfDb::AlarmValue, 3, "alarm", "alarms", 1 << TestAlarm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string n = std::to_string(c.index);
        const std::string forcing = std::string("event: Forcing test ") + c.kind + " ";
        const std::string clearing = std::string("event: Clearing test ") + c.kind + " ";
        const std::string word = std::string(c.words) + ": ";
        const int both = c.testBit | (1 << c.index);

        EXPECT_EQ(changeSetting(c.parameter, Var(c.index)),
                  (Lines{forcing + n, word + std::to_string(c.testBit), forcing + n,
                         word + std::to_string(both)}));

        // The same value announced again while the entry is forced: only the hook runs.
        recorder.clear();
        active->triggerChange(c.parameter);
        settle();
        EXPECT_TRUE(recorder.lines().empty());

        // Entry n goes first, leaving the test entry's bit alone, then the test entry itself. The
        // second clearing event carries the new setting, -1, and not the earlier index.
        EXPECT_EQ(
            changeSetting(c.parameter, Var(-1)),
            (Lines{word + std::to_string(c.testBit), clearing + n, word + "0", clearing + "-1"}));

        // Cleared with the test entry inactive: nothing.
        recorder.clear();
        active->triggerChange(c.parameter);
        settle();
        EXPECT_TRUE(recorder.lines().empty());
    }
    // Four announcements per setting: the forced value, its repeat, -1 and its repeat. The hook
    // ran for the two silent ones as well.
    EXPECT_EQ(hooks.ids(), (std::vector<short>{3, 3, 3, 3, 4, 4, 4, 4}));
    EXPECT_EQ(hooks.sawActive, active);
}

// Fault: a test value of 64 or more was used as a shift count (undefined behaviour); every
// value beyond the warnings is refused after the test warning's events, with the two lines.
TEST_F(AWSZezTest, TestValueBeyondTheWarningsIsRefusedWithTwoLogLines) {
    initAndStart();
    // The values lie beyond different limits: 7 is past the five warnings but inside the word, 40
    // is past the 32 bits of the word, and 70 is past 64.
    for (int v : {7, 40, 70}) {
        SCOPED_TRACE(v);
        const std::string text = "event: Forcing test warning " + std::to_string(v);
        testing::internal::CaptureStderr();
        // The set itself accepts the value; the refusal happens later, on the database's task. The
        // call waits for that task, so the log lines are written before the capture ends.
        const Lines lines = changeSetting(ConfDb::WarningValue, Var(v));
        const std::string log = testing::internal::GetCapturedStderr();
        // The test warning is raised once, by the first value; later ones find it active.
        const Lines expected = v == 7 ? Lines{text, "warnings: 1", text} : Lines{text};
        EXPECT_EQ(lines, expected);
        EXPECT_NE(log.find("Failed to convert parameter for WarningValue\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find("Delete or correct WarningValue in "), std::string::npos) << log;
    }
    // The refused values left no entry of their own: only the test warning, index 0, is active and
    // listed.
    EXPECT_EQ(answer(*sst, Signal::USER_ZEZ_GET_WARNING_STATES, Var(0)),
              (Lines{"warnings: 1", "warning list: 1"}));
    EXPECT_EQ(hooks.ids(), (std::vector<short>{3, 3, 3}));
}

TEST_F(AWSZezTest, TimeSetupAlarmFollowsTheSetting) {
    ASSERT_TRUE(active->setValue(ConfDb::TimeSetupRequired, Var(true)));
    // Raised by init itself, before the task runs.
    init();
    EXPECT_EQ(hooks.readConfigCalls, 1);
    // Raising sends the event and then the word (alarm 0 gives 1); clearing further down sends the
    // word and then the event.
    EXPECT_EQ(recorder.lines(), (Lines{"event: Sensor time and date setup required", "alarms: 1"}));
    aws->start();

    recorder.clear();
    // Announcing the setting again while its alarm is already active must not log a second event.
    active->triggerChange(ConfDb::TimeSetupRequired);
    settle();
    EXPECT_TRUE(recorder.lines().empty());

    EXPECT_EQ(changeSetting(ConfDb::TimeSetupRequired, Var(false)),
              (Lines{"alarms: 0", "event: Sensor time has been set"}));
    EXPECT_EQ(changeSetting(ConfDb::TimeSetupRequired, Var(true)),
              (Lines{"event: Sensor time and date setup required", "alarms: 1"}));
    // Three announcements since init: the repeat, false and true. The alarm raised by init did not
    // pass through this hook.
    EXPECT_EQ(hooks.ids(), (std::vector<short>{1120, 1120, 1120}));
}

// Only a change of the link state is reported. A status of 1 without the alarm and a second 0 are
// silent, and so is 7, which also leaves the alarm standing: the 1 that follows still has it to
// clear.
TEST_F(AWSZezTest, PanelLinkLossAndReturn) {
    initAndStart();
    EXPECT_TRUE(answer(*lcp, Signal::LCP_ZEZ_CONNECTION_STATUS, Var(1)).empty());
    EXPECT_EQ(answer(*lcp, Signal::LCP_ZEZ_CONNECTION_STATUS, Var(0)),
              (Lines{"event: Connection to the LCP could not be established", "alarms: 2"}));
    EXPECT_TRUE(answer(*lcp, Signal::LCP_ZEZ_CONNECTION_STATUS, Var(0)).empty());
    EXPECT_TRUE(answer(*lcp, Signal::LCP_ZEZ_CONNECTION_STATUS, Var(7)).empty());
    EXPECT_EQ(answer(*lcp, Signal::LCP_ZEZ_CONNECTION_STATUS, Var(1)),
              (Lines{"alarms: 0", "event: Established connection to the LCP"}));

    // The stored record of the lost link is the event that raised it.
    aws->setAlarm(LcpAlarm, aws->sendEvent(0x7030006d));
    recorder.clear();
    aws->onGetAlarms();
    auto reply = recorder.signals();
    ASSERT_EQ(reply.size(), 2u);
    ByteBuf list = reply[1].second.toByteBufType();
    // Skips the two-byte count to reach the first, and here only, record.
    ByteBuf entry(list.data() + 2, 67);
    EXPECT_EQ(decodeEvent(Var(entry)).code, 0x7030006du);
}

TEST_F(AWSZezTest, SystemNotificationsAreLoggedAsEvents) {
    initAndStart();
    struct Case {
        std::shared_ptr<Signaller> peer;
        unsigned short id;
        Var value;
        const char* text;
        EventMsg::Code code;
    };
    // Each of these gives exactly one event and raises no alarm. The value goes into the text: a
    // restart notification's number picks the process name (1 is SPE, 2 ModBusServer, 3 LCP, 4
    // SystemCaller), and a time adjustment keeps its sign.
    const Case cases[] = {
        {sst, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(2),
         "The ModBusServer process was restarted due to failure.", 0x70505049},
        {lcp, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(3),
         "The LCP process was restarted due to failure.", 0x70505049},
        {sysRequest, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(4),
         "The SystemCaller process was restarted due to failure.", 0x70505049},
        {spe, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(1),
         "The SPE process was restarted due to failure.", 0x70505049},
        {dateTime, Signal::ZEZ_TIME_ADJUSTED, Var(-3600), "Sensor time adjusted: -3600 seconds.",
         0x70001025},
        {lcp, Signal::USER_ZEZ_REBOOT, Var(0), "Sensor restarted due to changed settings.",
         0x70000063},
        {sst, Signal::USER_ZEZ_REBOOT, Var(0), "Sensor restarted due to changed settings.",
         0x70000063},
        {sst, Signal::USER_ZEZ_START_FLASHING, Var(0),
         "Sensor restarted due to software installation.", 0x70000064},
        {spe, Signal::SPE_ZEZ_ADS1256_FAILURE, Var(12),
         "ADS1256 FAILED TO REPORT TEMPERATURES/PRESSURES - 12 sec(s).", 0x3050102b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        recorder.clear();
        c.peer->__signal(c.id, c.value);
        settle();
        auto out = recorder.signals();
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].first, Signal::ZEZ_EVENT);
        const EventMsg message = decodeEvent(out[0].second);
        EXPECT_EQ(message.code, c.code);
        EXPECT_EQ(message.asText(), c.text);
        EXPECT_GT(message.timeStamp.seconds, 0);
        // The events have no position, which is sent as a quiet NaN. The bits are compared because
        // a NaN is unequal even to itself.
        for (float p : message.location.position)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(p), 0x7fc00000u);
    }
    EXPECT_EQ(answer(*sst, Signal::USER_ZEZ_GET_ALARM_STATES, Var(0)),
              (Lines{"alarms: 0", "alarm list: 0"}));

    // controld's own restart: called directly on the controller's thread.
    recorder.clear();
    // Emits before it returns, so no wait for the task is needed. Process number 0 stands for ZEZ
    // itself.
    aws->onRestartNotification(0);
    EXPECT_EQ(recorder.lines(), (Lines{"event: The ZEZ process was restarted due to failure."}));
}

TEST_F(AWSZezTest, MalformedRequestsAreDroppedWithALogLine) {
    initAndStart();
    struct Case {
        std::shared_ptr<Signaller> peer;
        unsigned short id;
        Var value;
        const char* logged;
    };
    // The type is checked as well as the value: the float 0.0 is not taken for a lost link,
    // although an integer 0 would raise the alarm. Process numbers are refused on both sides of
    // the known range.
    const Case cases[] = {
        {lcp, Signal::LCP_ZEZ_CONNECTION_STATUS, Var(0.0f), "dropped LCP_ZEZ_CONNECTION_STATUS"},
        {dateTime, Signal::ZEZ_TIME_ADJUSTED, Var(ByteBuf("\1\2", 2)), "dropped ZEZ_TIME_ADJUSTED"},
        {sst, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(99),
         "dropped USER_ZEZ_RESTART_NOTIFICATION_EVENT: unknown process 99"},
        {sst, Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(-1),
         "dropped USER_ZEZ_RESTART_NOTIFICATION_EVENT: unknown process -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        testing::internal::CaptureStderr();
        const Lines lines = answer(*c.peer, c.id, c.value);
        // Read only after the answer has settled, because the task writes the log line.
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(lines.empty());
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // The database still answers.
    EXPECT_EQ(answer(*lcp, Signal::LCP_ZEZ_CONNECTION_STATUS, Var(0)),
              (Lines{"event: Connection to the LCP could not be established", "alarms: 2"}));
}

TEST_F(AWSZezTest, MeasuredValuesReachTheRules) {
    initAndStart();
    spe->__signal(Signal::SPE_ZEZ_PRESSURE, Var("p1"));
    sst->__signal(Signal::SPE_ZEZ_PRESSURE, Var("p2"));
    spe->__signal(Signal::SPE_ZEZ_TEMPERATURE, Var("t1"));
    concentration->__signal(Signal::ZEZ_USER_CONCENTRATION, Var("c1"));
    settle();
    // The values come from three peers yet arrive in the order they were emitted, as all pass
    // through the one task queue. Pressure is accepted from the service-tool link too.
    EXPECT_EQ(hooks.values(), (std::vector<std::string>{"pressure p1", "pressure p2",
                                                        "temperature t1", "concentration c1"}));
    EXPECT_TRUE(recorder.lines().empty());
}

TEST_F(AWSZezTest, InitFailures) {
    // Not owned by a shared_ptr: the connections cannot take their task.
    AWSZez loose(owner, active);
    EXPECT_THROW(loose.init(spe, sst, lcp, concentration, sysRequest, dateTime, &hooks),
                 std::bad_weak_ptr);

    // The system request and date-time peers are the two that must exist; null is accepted for the
    // others, as the next test shows.
    EXPECT_THROW(aws->init(spe, sst, lcp, concentration, nullptr, dateTime, &hooks),
                 std::invalid_argument);
    EXPECT_THROW(aws->init(spe, sst, lcp, concentration, sysRequest, nullptr, &hooks),
                 std::invalid_argument);

    hooks.throwOnReadConfig = true;
    EXPECT_THROW(init(), std::runtime_error);
}

TEST_F(AWSZezTest, OptionalLinksMayBeNull) {
    // No active set and no optional link: only the two required peers are bound.
    {
        auto bare = std::make_shared<AWSZez>(owner, nullptr);
        bare->init(nullptr, nullptr, nullptr, nullptr, sysRequest, dateTime, &hooks);
        EXPECT_EQ(hooks.readConfigCalls, 1);
        // Both peers are used again below, and their connections would otherwise keep the first
        // database alive and answering beside the second.
        sysRequest->unbindAll();
        dateTime->unbindAll();
    }

    // Without a panel link the requests come through the service-tool link only.
    aws->init(spe, sst, nullptr, concentration, sysRequest, dateTime, &hooks);
    aws->start();
    EXPECT_TRUE(answer(*lcp, Signal::USER_ZEZ_GET_ALARM_STATES, Var(0)).empty());
    EXPECT_EQ(answer(*sst, Signal::USER_ZEZ_GET_ALARM_STATES, Var(0)),
              (Lines{"alarms: 0", "alarm list: 0"}));
}

// Fault: words were emitted after the state lock was released, so two threads could emit in
// the opposite order of their changes and a peer's last word was stale.
TEST_F(AWSZezTest, WordsFromTwoThreadsArriveInTheOrderOfTheChanges) {
    // The task is not started: both threads call the database directly, and each word is recorded
    // on the thread that caused it.
    init();
    const ByteBuf r = record(0x703010b8, 1);
    recorder.clear();
    constexpr int Rounds = 2000;

    // Holds both threads until each can run, so that their loops overlap instead of one finishing
    // before the other begins.
    std::mutex gate;
    std::condition_variable opened;
    bool go = false;
    auto toggle = [&](unsigned long index, bool endSet) {
        {
            std::unique_lock<std::mutex> lock(gate);
            opened.wait(lock, [&] { return go; });
        }
        for (int i = 0; i < Rounds; ++i) {
            aws->setAlarm(index, r);
            aws->resetAlarm(index);
        }
        // Only the first thread ends with its alarm set. The last word is therefore known
        // whichever thread finishes last: alarm 3 alone, 8.
        if (endSet)
            aws->setAlarm(index, r);
    };
    std::thread a(toggle, 3, true);
    std::thread b(toggle, 5, false);
    {
        std::lock_guard<std::mutex> lock(gate);
        go = true;
    }
    opened.notify_all();
    a.join();
    b.join();

    auto words = recorder.signals();
    // Two threads with two calls per round, plus the final set: 4 * 2000 + 1 = 8001 words.
    ASSERT_EQ(words.size(), 4u * Rounds + 1u);
    // In change order every word differs from the one before by the one bit that changed.
    std::uint32_t previous = 0;
    int outOfOrder = 0;
    for (const auto& [id, value] : words) {
        const auto word = static_cast<std::uint32_t>(value.toInt32Type());
        // Each thread toggles a bit of its own, so neighbouring words differ in one bit: 0, 8, 40,
        // 32. Were 8 and 40 swapped, the step from 0 to 40 would change two bits and be counted.
        if (std::popcount(word ^ previous) > 1)
            ++outOfOrder;
        previous = word;
    }
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(previous, 8u);
}

} // namespace
