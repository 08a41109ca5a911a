// The configuration requests of the links, answered through the broadcast parameter signals:
// announcements, edits with their timed saves, copies between the sets, and the refusal of
// malformed requests.

#include "ServedConfZez.h"

#include "basis/ByteBuf.h"
#include "basis/Event.h"

#include <chrono>
#include <future>

namespace {

using testing::HasSubstr;

class RequestsTest : public StartedConfZezTest {
protected:
    static Var bytes(std::initializer_list<unsigned char> list) {
        const std::vector<unsigned char> v(list);
        return Var(ByteBuf(v.data(), v.size()));
    }

    // How often text stands in log.
    static size_t inCount(const std::string& log, const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    // Every value of both sets, to see that a request changed nothing.
    std::string snapshot() const { return db->User->toString() + db->Current->toString(); }

    // Checks one full announcement: every parameter of `set` in ascending id order, as `signal`.
    static void expectFullAnnouncement(const std::vector<Broadcast>& seen, size_t from,
                                       unsigned short signal, ConfDb& set) {
        ASSERT_GE(seen.size(), from + ConfDb::ParameterCount);
        for (int i = 0; i < ConfDb::ParameterCount; ++i) {
            const Broadcast& b = seen[from + static_cast<size_t>(i)];
            ASSERT_EQ(b.signal, signal) << i;
            ASSERT_EQ(b.id, set.desc(i).id) << i;
            ASSERT_EQ(b.value, set.getValue(b.id)) << b.id;
        }
        EXPECT_EQ(seen[from + ConfDb::ParameterCount - 1].id, ConfDb::EndParam);
    }
};

TEST_F(RequestsTest, GetActiveAllAnnouncesTheSetInIdOrderAndWritesNothing) {
    unlink(settingsPath("current.txt").c_str());
    unlink(settingsPath("user.txt").c_str());

    request(*signalProcessor, Signal::USER_ZEZ_DB_GET_ACTIVE_ALL);
    const std::vector<Broadcast> seen = broadcasts.taken();
    ASSERT_EQ(seen.size(), static_cast<size_t>(ConfDb::ParameterCount));
    expectFullAnnouncement(seen, 0, Signal::ZEZ_USER_PAR_CURRENT, *db->Current);

    advanceMs(2000); // a read changed nothing: no save
    EXPECT_FALSE(exists(settingsPath("current.txt")));
    EXPECT_FALSE(exists(settingsPath("user.txt")));
}

// An edit activated from the panel reached current.txt only half a minute later: the panel
// read the value again every tick, and each read restarted the save's delay. Reads neither
// start nor postpone a save.
TEST_F(RequestsTest, ReadsDoNotPostponeTheSaveOfAChange) {
    unlink(settingsPath("current.txt").c_str());
    unlink(settingsPath("user.txt").c_str());
    request(*panel, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE,
            record(ConfDb::SamplingTime, Var(6500)));
    for (int ms = 0; ms < 1000; ms += 50) {
        request(*panel, Signal::USER_ZEZ_DB_GET_ACTIVE, Var(ConfDb::SamplingTime));
        request(*serviceTool, Signal::USER_ZEZ_DB_GET_EDIT, Var(ConfDb::SamplingTime));
        request(*panel, Signal::CONNECTED);
        advanceMs(50);
    }
    EXPECT_EQ(storedValue(settingsPath("current.txt"), "SamplingTime"), Var(6500));
    EXPECT_EQ(storedValue(settingsPath("user.txt"), "SamplingTime"), Var(6500));
}

TEST_F(RequestsTest, SingleGetsAnswerWithTheStoredValueOfTheirSet) {
    db->Factory->setValue(ConfDb::InfoSensorPartNumber, Var("KAR-F"));
    db->User->setValue(ConfDb::SensorHostname, Var("edited"));
    broadcasts.taken();

    struct Case {
        Signaller* link;
        unsigned short request;
        short id;
        unsigned short answer;
        Var value;
    } cases[] = {
        {serviceTool.get(), Signal::USER_ZEZ_DB_GET_FACTORY, ConfDb::InfoSensorPartNumber,
         Signal::ZEZ_USER_PAR_FACTORY, Var("KAR-F")},
        {panel.get(), Signal::USER_ZEZ_DB_GET_EDIT, ConfDb::SensorHostname,
         Signal::ZEZ_USER_PAR_USER, Var("edited")},
        {signalProcessor.get(), Signal::USER_ZEZ_DB_GET_ACTIVE, ConfDb::TimeSetupRequired,
         Signal::ZEZ_USER_PAR_CURRENT, Var(false)},
    };
    for (const Case& c : cases) {
        request(*c.link, c.request, Var(c.id));
        const std::vector<Broadcast> seen = broadcasts.taken();
        ASSERT_EQ(seen.size(), 1u) << Signal::getName(c.request);
        EXPECT_EQ(seen[0].signal, c.answer);
        EXPECT_EQ(seen[0].id, c.id);
        EXPECT_EQ(seen[0].value, c.value);
    }
}

// Written for a lost announcement: each full announcement of the three sets used to post
// 1090 events onto the configuration task's own queue of 3000, so a few peers connecting at
// once overflowed it and parameters were silently never announced.
TEST_F(RequestsTest, PeersConnectingAtOnceEachGetAllThreeSetsInFull) {
    for (int round = 0; round < 2; ++round) {
        serviceTool->__signal(Signal::USER_ZEZ_CONNECTED, Var());
        panel->__signal(Signal::CONNECTED, Var());
        signalProcessor->__signal(Signal::CONNECTED, Var());
    }
    flush();

    const std::vector<Broadcast> seen = broadcasts.taken();
    ASSERT_EQ(seen.size(), 6u * 3 * ConfDb::ParameterCount);
    for (size_t k = 0; k < 6; ++k) {
        const size_t at = k * 3 * ConfDb::ParameterCount;
        expectFullAnnouncement(seen, at, Signal::ZEZ_USER_PAR_USER, *db->User);
        expectFullAnnouncement(seen, at + ConfDb::ParameterCount, Signal::ZEZ_USER_PAR_CURRENT,
                               *db->Current);
        expectFullAnnouncement(seen, at + 2 * ConfDb::ParameterCount, Signal::ZEZ_USER_PAR_FACTORY,
                               *db->Factory);
    }
}

// Written for the change hooks that every announcement re-ran: each service tool that
// connected made the active set signal a change of every parameter, and the time service
// asked the boot environment twice per connection (with "ntp" it could even restart the
// time synchronisation). An announcement signals no change of any set.
TEST_F(RequestsTest, AnnouncementsSignalNoChangeOfTheSets) {
    int changes = 0;
    std::vector<int> handles;
    for (ConfDb* set : {db->User.get(), db->Current.get(), db->Factory.get()})
        handles.push_back(set->bind(std::make_shared<DirectConnection>(
            Signal::PARAMETER_CHANGED_ID, [&changes](Var, unsigned short) { ++changes; })));
    request(*serviceTool, Signal::USER_ZEZ_CONNECTED);
    request(*panel, Signal::CONNECTED);
    request(*serviceTool, Signal::USER_ZEZ_DB_GET_ACTIVE_ALL);
    request(*serviceTool, Signal::USER_ZEZ_DB_GET_ACTIVE, Var(ConfDb::SamplingTime));
    flush();
    EXPECT_EQ(broadcasts.taken().size(), 7u * ConfDb::ParameterCount + 1);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(hooks.calls().empty());
    EXPECT_TRUE(device().toolCalls().empty());
    int n = 0;
    for (ConfDb* set : {db->User.get(), db->Current.get(), db->Factory.get()})
        set->unbind(handles[n++]);
}

TEST_F(RequestsTest, GetEditAllRunsOnTheServiceToolLinksThread) {
    serviceTool->__signal(Signal::USER_ZEZ_DB_GET_EDIT_ALL, Var());
    // Bound directly: done when the emission returns, on the emitting thread.
    const std::vector<Broadcast> seen = broadcasts.taken();
    ASSERT_EQ(seen.size(), static_cast<size_t>(ConfDb::ParameterCount));
    expectFullAnnouncement(seen, 0, Signal::ZEZ_USER_PAR_USER, *db->User);
    EXPECT_EQ(seen[0].thread, Thread::currentName());
}

TEST_F(RequestsTest, SetEditIsSavedOneSecondAfterTheLastChange) {
    unlink(settingsPath("user.txt").c_str());
    unlink(settingsPath("current.txt").c_str());

    request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SamplingTime, Var(6000)));
    advanceMs(300);
    request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SamplingTime, Var(6500)));

    const std::vector<Broadcast> seen = broadcasts.taken();
    ASSERT_EQ(seen.size(), 2u);
    for (const Broadcast& b : seen) {
        EXPECT_EQ(b.signal, Signal::ZEZ_USER_PAR_USER);
        EXPECT_EQ(b.id, ConfDb::SamplingTime);
    }
    EXPECT_EQ(seen[1].value, Var(6500));
    EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime), Var(5500));

    advanceMs(950); // 1250 ms after the first change
    EXPECT_FALSE(exists(settingsPath("user.txt")));
    advanceMs(50);
    EXPECT_EQ(storedValue(settingsPath("user.txt"), "SamplingTime"), Var(6500));
    EXPECT_FALSE(exists(settingsPath("current.txt")));
    EXPECT_TRUE(hooks.calls().empty()); // nothing activated
}

TEST_F(RequestsTest, AFailedTimedSaveIsLoggedAndTheNextChangeSavesAgain) {
    const std::string userTxt = settingsPath("user.txt");
    unlink(userTxt.c_str());
    ASSERT_EQ(mkdir(userTxt.c_str(), 0777), 0); // nothing can be renamed over it

    request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SamplingTime, Var(6000)));
    testing::internal::CaptureStderr();
    advanceMs(1000);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("cannot save " + userTxt));
    EXPECT_EQ(db->User->getValue(ConfDb::SamplingTime), Var(6000));

    ASSERT_EQ(rmdir(userTxt.c_str()), 0);
    request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SettlingTime, Var(70000)));
    advanceMs(1000);
    EXPECT_EQ(storedValue(userTxt, "SamplingTime"), Var(6000));
    EXPECT_EQ(storedValue(userTxt, "SettlingTime"), Var(70000));
}

// Written for a real fault: the timed save was posted to the configuration task without
// waiting, so a save that fell due while a flood of requests filled the queue was dropped, and
// the change never reached the file.
TEST_F(RequestsTest, TimedSaveThatFindsTheQueueFullRunsLater) {
    const std::string userTxt = settingsPath("user.txt");
    request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SamplingTime, Var(6100)));

    // Hold the task once it has taken the change (and armed the save), then fill its queue to
    // the last place.
    std::promise<void> release, held;
    std::shared_future<void> released = release.get_future().share();
    db->task->invokeAsync(
        [released, &held](Var, unsigned short) {
            held.set_value();
            released.wait();
        },
        0);
    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    size_t queued = 0;
    while (db->task->post(new InvokeEvent([](Var, unsigned short) {}, true), false))
        ++queued;
    ASSERT_GT(queued, 0u);

    testing::internal::CaptureStderr();
    for (int tick = 0; tick < 1000 / static_cast<int>(TimerPool::TickMs); ++tick)
        pool.handleWakeUp(); // the save falls due while the queue is full
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("queue full"));
    release.set_value();
    flush();
    EXPECT_FALSE(exists(userTxt) && storedValue(userTxt, "SamplingTime") == Var(6100));

    advanceMs(1000);
    ASSERT_TRUE(exists(userTxt));
    EXPECT_EQ(storedValue(userTxt, "SamplingTime"), Var(6100));
}

TEST_F(RequestsTest, SetEditAndActiveStoresBothSetsActivatesAndSavesBoth) {
    unlink(settingsPath("user.txt").c_str());
    unlink(settingsPath("current.txt").c_str());

    request(*serviceTool, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE,
            record(ConfDb::SamplingTime, Var(6100)));

    const std::vector<Broadcast> seen = broadcasts.taken();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].signal, Signal::ZEZ_USER_PAR_USER);
    EXPECT_EQ(seen[1].signal, Signal::ZEZ_USER_PAR_CURRENT);
    EXPECT_EQ(seen[1].value, Var(6100));
    EXPECT_EQ(hooks.calls(), (std::vector<std::string>{"StartActivating", "Activating(5100)",
                                                       "EndActivating", "StartActivation(5100)"}));
    advanceMs(1000);
    EXPECT_EQ(storedValue(settingsPath("user.txt"), "SamplingTime"), Var(6100));
    EXPECT_EQ(storedValue(settingsPath("current.txt"), "SamplingTime"), Var(6100));
}

TEST_F(RequestsTest, CopyEditActiveListCopiesTheListedIdsAndActivatesTheChangedOnes) {
    ASSERT_TRUE(db->User->setValue(ConfDb::SensorIpAddress, Var("10.0.0.5")));
    ASSERT_TRUE(db->User->setValue(ConfDb::KARType, Var("KAR9999"))); // a status parameter
    hooks.clearCalls();

    const struct {
        Var list;
        std::vector<std::string> activations; // empty: no activation at all
    } cases[] = {
        {bytes({}), {}},
        {bytes({0x00, 0x00}), {"StartActivation()"}},
        {bytes({0xff, 0xff, 0x6e, 0x00}), {"StartActivation()"}}, // count -1
        {bytes({0x02, 0x00, 0x6e, 0x00, 0x82, 0x00, 0x77}), {"StartActivation(110)"}},
        {bytes({0x01, 0x00, 0x02, 0x00}), {"StartActivation(2)"}},
    };
    for (const auto& c : cases) {
        request(*serviceTool, Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE_LIST, c.list);
        EXPECT_EQ(hooks.calls("StartActivation"), c.activations);
        hooks.clearCalls();
    }
    EXPECT_EQ(db->Current->getValue(ConfDb::SensorIpAddress), Var("10.0.0.5"));
    EXPECT_EQ(db->Current->getValue(ConfDb::KARType), Var("KAR9999"));
}

TEST_F(RequestsTest, CopyEditActivePassesOverStatusParameters) {
    ASSERT_TRUE(db->User->setValue(ConfDb::KARType, Var("KAR9999")));
    broadcasts.taken();

    request(*panel, Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE);

    EXPECT_EQ(broadcasts.count(), 0u);
    EXPECT_EQ(db->Current->getValue(ConfDb::KARType), Var("KAR2204"));
    EXPECT_EQ(hooks.calls(),
              (std::vector<std::string>{"StartActivating", "EndActivating", "StartActivation()"}));
}

TEST_F(RequestsTest, CopiesIntoTheEditSetTakeEveryParameter) {
    ASSERT_TRUE(db->Current->setValue(ConfDb::KARType, Var("KAR-A")));
    request(*panel, Signal::USER_ZEZ_DB_COPY_ACTIVE_EDIT);
    EXPECT_EQ(db->User->getValue(ConfDb::KARType), Var("KAR-A"));

    request(*serviceTool, Signal::USER_ZEZ_DB_COPY_FACTORY_EDIT);
    EXPECT_EQ(db->User->getValue(ConfDb::KARType), Var("KAR2204"));
    EXPECT_TRUE(hooks.calls().empty()); // nothing activated
}

TEST_F(RequestsTest, CopyFactoryActiveTakesTheIdentityAndKeepsFiveSettings) {
    auto env = device().bootEnvironment();
    env["sensorSerialNumber"] = "ZEL2204777";
    device().setBootEnvironment(env);
    ASSERT_TRUE(db->Current->setValue(ConfDb::ProbeOrientation, Var(0)));
    ASSERT_TRUE(db->Current->setValue(ConfDb::InfoIsMarpol, Var(true)));
    ASSERT_TRUE(db->Current->setValue(ConfDb::SamplingTime, Var(6100)));
    hooks.clearCalls();

    request(*serviceTool, Signal::USER_ZEZ_DB_COPY_FACTORY_ACTIVE);

    EXPECT_EQ(db->Current->getValue(ConfDb::InfoSerialNumber), Var("ZEL2204777"));
    EXPECT_EQ(db->Current->getValue(ConfDb::SensorHostname), Var("ZEL2204777"));
    EXPECT_EQ(db->Current->getValue(ConfDb::ProbeOrientation), Var(0));
    EXPECT_EQ(db->Current->getValue(ConfDb::InfoIsMarpol), Var(true));
    EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime), Var(5500));
    const std::vector<std::string> calls = hooks.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "CopyFactoryActive");
    EXPECT_THAT(calls.back(), HasSubstr("135"));
    EXPECT_THAT(calls.back(), HasSubstr("5100"));
    EXPECT_THAT(calls.back(), HasSubstr("1620"));
}

TEST_F(RequestsTest, CopyFactoryActiveWithoutABootEnvironmentIsDropped) {
    ASSERT_TRUE(db->Current->setValue(ConfDb::SamplingTime, Var(6100)));
    device().removeBootEnvironment();
    broadcasts.taken();
    const std::string before = snapshot();

    testing::internal::CaptureStderr();
    request(*panel, Signal::USER_ZEZ_DB_COPY_FACTORY_ACTIVE);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_THAT(log, HasSubstr("USER_ZEZ_DB_COPY_FACTORY_ACTIVE refused"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(broadcasts.count(), 0u);
    EXPECT_TRUE(hooks.calls().empty());
}

TEST_F(RequestsTest, SetDateTimeClearsTheTimeSetupMarkOnlyWhenSet) {
    request(*panel, Signal::USER_ZEZ_SET_DATETIME);
    EXPECT_EQ(broadcasts.count(), 0u);

    ASSERT_TRUE(db->Current->setValue(ConfDb::TimeSetupRequired, Var(true)));
    ASSERT_TRUE(db->User->setValue(ConfDb::TimeSetupRequired, Var(true)));
    broadcasts.taken();
    request(*serviceTool, Signal::USER_ZEZ_SET_DATETIME, Var(std::string("ignored")));
    EXPECT_EQ(db->Current->getValue(ConfDb::TimeSetupRequired), Var(false));
    EXPECT_EQ(db->User->getValue(ConfDb::TimeSetupRequired), Var(false));
    EXPECT_EQ(broadcasts.count(), 2u);
    EXPECT_TRUE(hooks.calls().empty());
}

// Requests come from other programs: a malformed one is refused with a log line, changes no
// set, activates nothing, and the task goes on with the next request.
TEST_F(RequestsTest, MalformedRequestsAreRefusedAndTheTaskGoesOn) {
    ASSERT_TRUE(db->User->setValue(ConfDb::SensorIpAddress, Var("10.0.0.5")));
    broadcasts.taken();
    hooks.clearCalls();
    const std::string before = snapshot();

    const struct {
        Signaller* link;
        unsigned short signal;
        Var value;
        const char* logged;
    } cases[] = {
        {serviceTool.get(), Signal::USER_ZEZ_DB_GET_ACTIVE, Var(short(4242)), "refused"},
        {serviceTool.get(), Signal::USER_ZEZ_DB_GET_ACTIVE, bytes({0x78, 0x04}), "refused"},
        {panel.get(), Signal::USER_ZEZ_DB_GET_EDIT, Var(), "refused"},
        {panel.get(), Signal::USER_ZEZ_DB_GET_FACTORY, Var(std::string("abc")), "refused"},
        {panel.get(), Signal::USER_ZEZ_DB_SET_EDIT, Var(), "not a buffer"},
        {panel.get(), Signal::USER_ZEZ_DB_SET_EDIT, bytes({0x9c, 0x13, 0x05}), "truncated"},
        {panel.get(), Signal::USER_ZEZ_DB_SET_EDIT, record(4242, Var(1)), "4242"},
        {panel.get(), Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SamplingTime, Var("6000")),
         "Wrong type setting for parameter id 5100"},
        {panel.get(), Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::ProbeOrientation, Var(7)),
         "Failed to validate parameter id 776"},
        {serviceTool.get(), Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, record(4242, Var(1)),
         "refused"},
        {serviceTool.get(), Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, Var(3.5), "refused"},
        {serviceTool.get(), Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE_LIST, Var(), "refused"},
        {serviceTool.get(), Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE_LIST, bytes({0x05}), "refused"},
        {serviceTool.get(), Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE_LIST,
         bytes({0x03, 0x00, 0x6e, 0x00, 0x82, 0x00}), "refused"},
        // 110 stands first, but an unknown id later in the list stops the whole copy.
        {serviceTool.get(), Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE_LIST,
         bytes({0x02, 0x00, 0x6e, 0x00, 0x92, 0x10}), "refused"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        request(*c.link, c.signal, c.value);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr(c.logged)) << Signal::getName(c.signal);
        EXPECT_EQ(broadcasts.count(), 0u) << Signal::getName(c.signal) << " " << log;
        EXPECT_TRUE(hooks.calls().empty()) << Signal::getName(c.signal) << " " << log;
        EXPECT_EQ(snapshot(), before) << Signal::getName(c.signal) << " " << log;
    }

    request(*signalProcessor, Signal::USER_ZEZ_DB_GET_ACTIVE,
            Var(short(ConfDb::TimeSetupRequired)));
    EXPECT_EQ(broadcasts.count(), 1u);
}

// Written for two real faults: a request's number was checked only after it had been cut
// down to the parameter's type, and negative or zero times were stored and served.
TEST_F(RequestsTest, ValuesOutOfRangeAsWrittenAreRefusedLikeAnyOther) {
    broadcasts.taken();
    hooks.clearCalls();
    const std::string before = snapshot();
    const struct {
        short id;
        Var value;
    } cases[] = {
        {ConfDb::SensorCanId, Var(4294968296L)}, // 1000 in its low 32 bits
        {ConfDb::SensorCanId, Var(1000000000000L)},
        {ConfDb::SamplingTime, Var(-5)},
        {ConfDb::SamplingTime, Var(0)},
        {ConfDb::SettlingTime, Var(-1)},
        {ConfDb::PeakEliminationTime, Var(-1)},
        {ConfDb::FlowSwitchSignalTime, Var(-1)},
        {ConfDb::LowPressureLimitDelaySP, Var(-1)},
        {ConfDb::HightTemperatureLimitDelaySP, Var(-1)},
    };
    for (const auto& c : cases) {
        const std::string line = "Failed to validate parameter id " + std::to_string(c.id);
        SCOPED_TRACE(line + " " + c.value.typeString());
        testing::internal::CaptureStderr();
        request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(c.id, c.value));
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(line));
        EXPECT_EQ(broadcasts.count(), 0u);
        EXPECT_EQ(snapshot(), before);

        // Refused by both sets; the id is activated all the same, as for any refused value.
        testing::internal::CaptureStderr();
        request(*serviceTool, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, record(c.id, c.value));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(inCount(log, line), 2u) << log;
        EXPECT_EQ(broadcasts.count(), 0u);
        EXPECT_EQ(snapshot(), before);
    }

    // An Int32 whose wire payload is eight bytes wide is no Int32: its low four bytes (1000)
    // are not taken for it.
    for (unsigned short signal :
         {Signal::USER_ZEZ_DB_SET_EDIT, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE}) {
        testing::internal::CaptureStderr();
        request(*serviceTool, signal,
                bytes({0x8c, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0xe8, 0x03, 0x00,
                       0x00, 0x01, 0x00, 0x00, 0x00}));
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr("refused: value does not convert to its type"));
        EXPECT_EQ(snapshot(), before);
    }

    // The edges that the sequence can use are taken.
    request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SamplingTime, Var(1)));
    request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SettlingTime, Var(0)));
    EXPECT_EQ(db->User->getValue(ConfDb::SamplingTime), Var(1));
    EXPECT_EQ(db->User->getValue(ConfDb::SettlingTime), Var(0));
}

class NoPanelTest : public ServedConfZezTest {};

TEST_F(NoPanelTest, OnlyTheServiceToolAndSignalProcessorLinksAreServed) {
    start(false);
    request(*panel, Signal::USER_ZEZ_DB_GET_ACTIVE_ALL);
    EXPECT_EQ(broadcasts.count(), 0u);
    request(*serviceTool, Signal::USER_ZEZ_DB_GET_ACTIVE_ALL);
    request(*signalProcessor, Signal::USER_ZEZ_DB_GET_ACTIVE_ALL);
    EXPECT_EQ(broadcasts.count(), 2u * ConfDb::ParameterCount);
}

} // namespace
