// Writes of one parameter at a bounded pace: a write that changes nothing does nothing, a single
// write is taken at once, a flood is taken once per interval with its newest value last, and
// every request that copies the sets sees every write sent before it.

#include "ServedConfZez.h"

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

class PaceTest : public StartedConfZezTest {
protected:
    void SetUp() override {
        StartedConfZezTest::SetUp();
        broadcasts.taken();
    }

    // The broadcasts of one parameter, as (signal, value).
    static std::vector<std::pair<unsigned short, Var>> of(const std::vector<Broadcast>& seen,
                                                          short id) {
        std::vector<std::pair<unsigned short, Var>> out;
        for (const Broadcast& b : seen)
            if (b.id == id)
                out.emplace_back(b.signal, b.value);
        return out;
    }
};

// Written for a real fault: a ModBus client writing the PAH range 0 and 1 in turn as fast as
// it was answered made the controller store, announce to every peer and activate each write,
// thousands a second, and the readers of the service tool got every one of them.
TEST_F(PaceTest, AFloodOfWritesIsTakenOncePerIntervalWithTheNewestLast) {
    unlink(settingsPath("current.txt").c_str());
    const char* ranges[] = {"0-50", "0-500"};
    for (int i = 0; i < 42; ++i) // within one tick
        request(*serviceTool, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE,
                record(ConfDb::PAHrange, Var(ranges[i % 2])));

    using Seen = std::vector<std::pair<unsigned short, Var>>;
    // The first write is taken at once.
    EXPECT_EQ(of(broadcasts.taken(), ConfDb::PAHrange),
              (Seen{{Signal::ZEZ_USER_PAR_USER, Var("0-50")},
                    {Signal::ZEZ_USER_PAR_CURRENT, Var("0-50")}}));
    EXPECT_EQ(hooks.calls("StartActivation"), std::vector<std::string>{"StartActivation(5000)"});

    advanceMs(50);
    EXPECT_EQ(broadcasts.count(), 0u);
    advanceMs(50); // the interval is over: the newest of the held writes is taken
    EXPECT_EQ(of(broadcasts.taken(), ConfDb::PAHrange),
              (Seen{{Signal::ZEZ_USER_PAR_USER, Var("0-500")}, // the 42nd
                    {Signal::ZEZ_USER_PAR_CURRENT, Var("0-500")}}));
    EXPECT_EQ(db->Current->getValue(ConfDb::PAHrange), Var("0-500"));
    EXPECT_EQ(hooks.calls("StartActivation").size(), 2u);

    // Writes within the next interval that end on the value in force change nothing.
    request(*serviceTool, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE,
            record(ConfDb::PAHrange, Var("0-50")));
    request(*serviceTool, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE,
            record(ConfDb::PAHrange, Var("0-500")));
    advanceMs(100);
    EXPECT_EQ(broadcasts.count(), 0u);
    EXPECT_EQ(hooks.calls("StartActivation").size(), 2u);

    // Quiet for an interval: a single write is taken at once again, and saved as before.
    advanceMs(100);
    request(*serviceTool, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE,
            record(ConfDb::PAHrange, Var("0-50")));
    EXPECT_EQ(of(broadcasts.taken(), ConfDb::PAHrange).size(), 2u);
    EXPECT_EQ(hooks.calls("StartActivation").size(), 3u);
    advanceMs(1000);
    EXPECT_EQ(storedValue(settingsPath("current.txt"), "PAHrange"), Var("0-50"));
}

// Written for a real fault: each change postponed the save of its set by a second, so a client
// writing a parameter again and again kept every change of that set, its own and any other
// client's, from the settings file for as long as it wrote.
TEST_F(PaceTest, ChangesThatKeepComingAreSavedEveryFewSecondsWithTheNewestLast) {
    const std::string currentTxt = settingsPath("current.txt");
    const std::string userTxt = settingsPath("user.txt");
    unlink(currentTxt.c_str());
    unlink(userTxt.c_str());
    request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SettlingTime, Var(70000)));
    int ms = 0;
    for (int value = 6001; ms < 5000; ++value, ms += 100) {
        request(*serviceTool, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE,
                record(ConfDb::SamplingTime, Var(value)));
        advanceMs(100);
        if (exists(currentTxt))
            break;
    }
    ASSERT_TRUE(exists(currentTxt)) << "nothing saved while the writes kept coming";
    EXPECT_GE(ms, 4000);
    EXPECT_EQ(storedValue(userTxt, "SettlingTime"), Var(70000));

    request(*serviceTool, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE,
            record(ConfDb::SamplingTime, Var(6999)));
    advanceMs(1000);
    EXPECT_EQ(storedValue(currentTxt, "SamplingTime"), Var(6999));
    EXPECT_EQ(storedValue(userTxt, "SamplingTime"), Var(6999));
}

// Written for a real fault: a write of the value a parameter already held was activated again,
// so a client repeating it ran the device's tools (the boot environment, the host name) for
// every write.
TEST_F(PaceTest, AWriteThatLeavesTheValueAsItIsDoesNothing) {
    unlink(settingsPath("user.txt").c_str());
    unlink(settingsPath("current.txt").c_str());
    struct Case {
        unsigned short request;
        short id;
        Var value;
    } cases[] = {
        {Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, ConfDb::SensorHostname, Var("ZEL2204001")},
        {Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, ConfDb::PAHrange, Var("0-500")},
        {Signal::USER_ZEZ_DB_SET_EDIT, ConfDb::LocalControlEnabled, Var(false)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(db->Current->getValue(c.id), c.value);
        for (int i = 0; i < 3; ++i) {
            request(*serviceTool, c.request, record(c.id, c.value));
            advanceMs(i * 100);
        }
        EXPECT_EQ(broadcasts.count(), 0u) << c.id;
        EXPECT_EQ(hooks.calls(), std::vector<std::string>{}) << c.id;
        EXPECT_EQ(device().toolCalls().size(), 0u) << c.id;
    }
    advanceMs(2000);
    EXPECT_FALSE(exists(settingsPath("user.txt")));
    EXPECT_FALSE(exists(settingsPath("current.txt")));
}

// Written for a real fault: the ModBus local-control coil sends an edit and a copy of the edit
// set into the active set with every write, and each copy went through all parameters and ran
// the activation, though neither set had changed since the copy before.
TEST_F(PaceTest, ACopyWithNeitherSetChangedSinceTheLastIsNotRunAgain) {
    for (int i = 0; i < 5; ++i) {
        request(*serviceTool, Signal::USER_ZEZ_DB_SET_EDIT,
                record(ConfDb::LocalControlEnabled, Var(true)));
        request(*serviceTool, Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE);
    }
    EXPECT_EQ(hooks.calls("StartActivation"), std::vector<std::string>{"StartActivation(611)"});
    EXPECT_EQ(db->Current->getValue(ConfDb::LocalControlEnabled), Var(true));

    // Either set changed: the copy runs again.
    request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SamplingTime, Var(7000)));
    request(*panel, Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE);
    db->Current->setValue(ConfDb::SamplingTime, Var(7100)); // as a restored setup would
    request(*panel, Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE);
    EXPECT_EQ(hooks.calls("StartActivation"),
              (std::vector<std::string>{"StartActivation(611)", "StartActivation(5100)",
                                        "StartActivation(5100)"}));
    EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime), Var(7000));
}

TEST_F(PaceTest, HeldWritesAreTakenBeforeARequestThatCopiesTheSets) {
    struct Case {
        unsigned short copy;
        Var active; // the active value after the copy
    } cases[] = {
        {Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE, Var(6200)},
        {Signal::USER_ZEZ_DB_COPY_ACTIVE_EDIT, Var(5500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Signal::getName(c.copy));
        advanceMs(200);
        db->User->setValue(ConfDb::SamplingTime, Var(5500));
        db->Current->setValue(ConfDb::SamplingTime, Var(5500));
        request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SamplingTime, Var(6100)));
        request(*panel, Signal::USER_ZEZ_DB_SET_EDIT, record(ConfDb::SamplingTime, Var(6200)));
        // A get answers the value in force; the held write is not yet taken.
        request(*panel, Signal::USER_ZEZ_DB_GET_EDIT, Var(ConfDb::SamplingTime));
        EXPECT_EQ(db->User->getValue(ConfDb::SamplingTime), Var(6100));
        request(*serviceTool, c.copy);
        EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime), c.active);
        EXPECT_EQ(db->User->getValue(ConfDb::SamplingTime), c.active);
        advanceMs(200); // nothing is left held to be taken over the copy
        EXPECT_EQ(db->Current->getValue(ConfDb::SamplingTime), c.active);
        EXPECT_EQ(db->User->getValue(ConfDb::SamplingTime), c.active);
    }
}

// Random writes of two parameters into the edit set or both sets, copies and time passing, from
// several links. After every step: each set holds what the requests made of it in order, or a
// write of that parameter came within the last interval and is still held; the last
// announcement of each parameter of each set is its stored value or is followed by a held
// write. After a quiet interval at the end, every set and every last announcement is exactly
// what the requests made in order.
TEST_F(PaceTest, RandomRequestsEndAsTheirOrderMakesThem) {
    const short ids[] = {ConfDb::SamplingTime, ConfDb::SettlingTime};
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 random(seed);
        std::ostringstream steps;
        std::map<short, Var> edit, active;          // the sets as the requests in order make them
        std::map<short, uint32_t> editAt, activeAt; // time of the last write of each
        std::map<std::pair<unsigned short, short>, Var> announced;
        uint32_t nowMs = 0;
        for (short id : ids) {
            edit[id] = db->User->getValue(id);
            active[id] = db->Current->getValue(id);
        }
        auto check = [&](bool quiet) {
            for (const Broadcast& b : broadcasts.taken())
                announced[{b.signal, b.id}] = b.value;
            for (short id : ids) {
                for (bool isActive : {false, true}) {
                    const Var& expected = isActive ? active[id] : edit[id];
                    const uint32_t at = isActive ? activeAt[id] : editAt[id];
                    const Var stored = (isActive ? db->Current : db->User)->getValue(id);
                    const bool mayBeHeld = !quiet && nowMs - at < 100 + TimerPool::TickMs;
                    ASSERT_TRUE(stored == expected || mayBeHeld)
                        << "seed " << seed << ": id " << id << (isActive ? " active " : " edit ")
                        << stored.toStringType() << " instead of " << expected.toStringType()
                        << "\n"
                        << steps.str();
                    const auto last = announced.find(
                        {isActive ? Signal::ZEZ_USER_PAR_CURRENT : Signal::ZEZ_USER_PAR_USER, id});
                    if (last != announced.end()) {
                        ASSERT_TRUE(last->second == stored || mayBeHeld)
                            << "seed " << seed << ": id " << id << " last announced "
                            << last->second.toStringType() << ", stored " << stored.toStringType()
                            << "\n"
                            << steps.str();
                    }
                }
            }
        };
        for (int step = 0; step < 150; ++step) {
            const int action = static_cast<int>(random() % 12);
            const short id = ids[random() % 2];
            Signaller& link = random() % 2 ? *serviceTool : *panel;
            const int value = 6000 + static_cast<int>(random() % 4);
            if (action < 5) {
                steps << nowMs << ": edit " << id << "=" << value << "\n";
                request(link, Signal::USER_ZEZ_DB_SET_EDIT, record(id, Var(value)));
                if (!(edit[id] == Var(value)))
                    editAt[id] = nowMs;
                edit[id] = Var(value);
            } else if (action < 9) {
                steps << nowMs << ": edit and active " << id << "=" << value << "\n";
                request(link, Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, record(id, Var(value)));
                if (!(edit[id] == Var(value)))
                    editAt[id] = nowMs;
                if (!(active[id] == Var(value)))
                    activeAt[id] = nowMs;
                edit[id] = active[id] = Var(value);
            } else if (action == 9) {
                steps << nowMs << ": copy edit to active\n";
                request(link, Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE);
                for (short i : ids)
                    active[i] = edit[i];
            } else {
                const int ms = static_cast<int>(TimerPool::TickMs) * static_cast<int>(random() % 3);
                steps << nowMs << ": " << ms << " ms pass\n";
                advanceMs(ms);
                nowMs += static_cast<uint32_t>(ms);
            }
            check(false);
            if (HasFatalFailure())
                return;
        }
        advanceMs(200);
        nowMs += 200;
        check(true);
        if (HasFatalFailure())
            return;
    }
}

} // namespace
