// Parameter writes to the controller at a bounded pace: a client that writes the PAH range or
// local control as fast as it is answered reaches the controller at most once per 100 ms per
// parameter, its newest value last; a single write, and every command, goes out at once.

#include "modbus_test_util.h"

#include "basis/ParameterValueRecord.h"

#include <cstdlib>
#include <random>
#include <sstream>

using namespace mbtest;
using namespace Signal;

namespace {

Bytes rangeWrite(std::uint16_t tid, int value) {
    return {static_cast<std::uint8_t>(tid >> 8),
            static_cast<std::uint8_t>(tid),
            0,
            0,
            0,
            9,
            0x11,
            0x10,
            0x27,
            0x16,
            0,
            1,
            2,
            0,
            static_cast<std::uint8_t>(value)};
}

Bytes rangeEcho(std::uint16_t tid) {
    Bytes b = rangeWrite(tid, 0);
    b.resize(12);
    b[5] = 6;
    return b;
}

// The PAH range texts the controller got, in order.
std::vector<std::string> rangesSent(FakeController& controller) {
    std::vector<std::string> texts;
    for (const Received& r : controller.received()) {
        ParameterValueRecord record;
        if (r.id == USER_ZEZ_DB_SET_EDIT_AND_ACTIVE &&
            ParameterValueRecord::parse(r.value, record) == ParameterValueRecord::Status::Ok)
            texts.push_back(record.value.toStringType());
    }
    return texts;
}

std::size_t countOf(FakeController& controller, unsigned short id) {
    std::size_t n = 0;
    for (const Received& r : controller.received())
        n += r.id == id;
    return n;
}

class PaceTest : public ModBusTest {
protected:
    // One tick of the hand-driven clock (50 ms).
    void tick() { pool.handleWakeUp(); }
    void randomRun(RawClient& c, unsigned seed);
};

// A client alternating the PAH range 0/1, or writing local control on, ten times per 50 ms
// tick for a simulated second: each write is echoed, the controller gets at most one write of
// the parameter per 100 ms (11 in the second, the first at once), and, once the client stops,
// the newest value last.
TEST_F(PaceTest, AFloodOfParameterWritesReachesTheControllerTenTimesASecondNewestLast) {
    const struct {
        const char* what;
        unsigned short signal;
        bool range;
    } cases[] = {{"register 10006", USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, true},
                 {"coil 50", USER_ZEZ_DB_COPY_EDIT_ACTIVE, false}};
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    std::uint16_t tid = 0;
    for (const auto& k : cases) {
        controller->clear();
        int last = 0;
        for (int t = 0; t < 20; ++t) {
            for (int i = 0; i < 10; ++i) {
                ++tid;
                if (k.range) {
                    last = tid % 2;
                    ASSERT_EQ(c.transact(rangeWrite(tid, last)), rangeEcho(tid)) << k.what;
                } else {
                    const Bytes on = coilWriteFrame(tid, 50, true);
                    ASSERT_EQ(c.transact(on), on) << k.what;
                }
            }
            tick();
        }
        // The held write goes out at the end of its interval.
        const std::string newest = last == 1 ? "0-500" : "0-50";
        ASSERT_TRUE(eventually([&] {
            tick();
            if (!k.range)
                return countOf(*controller, k.signal) >= 6;
            const std::vector<std::string> texts = rangesSent(*controller);
            return texts.size() >= 6 && texts.back() == newest;
        })) << k.what;
        // A command takes a write still held along before it: once it has arrived, every
        // parameter write has.
        const Bytes pump = coilWriteFrame(++tid, 101, true);
        ASSERT_EQ(c.transact(pump), pump);
        ASSERT_TRUE(eventually([&] { return countOf(*controller, USER_ZEZ_PUMP1) == 1; }));
        EXPECT_LE(countOf(*controller, k.signal), 11u) << k.what;
        if (k.range) {
            EXPECT_EQ(rangesSent(*controller).back(), newest);
        } else {
            EXPECT_EQ(countOf(*controller, USER_ZEZ_DB_SET_EDIT),
                      countOf(*controller, USER_ZEZ_DB_COPY_EDIT_ACTIVE));
        }
    }
}

// A write of a quiet parameter reaches the controller without any tick of the clock; so does
// every command, while a parameter write is held, and the held write goes out before it.
TEST_F(PaceTest, AQuietParameterAndEveryCommandGoOutAtOnceInOrder) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    controller->clear();
    ASSERT_EQ(c.transact(rangeWrite(1, 1)), rangeEcho(1));
    ASSERT_TRUE(eventually([&] { return rangesSent(*controller).size() == 1; }));
    ASSERT_EQ(c.transact(rangeWrite(2, 0)), rangeEcho(2)); // within the interval: held
    for (std::uint16_t tid = 3; tid < 23; ++tid) {
        const Bytes pump = coilWriteFrame(tid, 101, tid % 2 == 1);
        ASSERT_EQ(c.transact(pump), pump);
    }
    ASSERT_TRUE(eventually([&] { return countOf(*controller, USER_ZEZ_PUMP1) == 20; }));
    std::vector<unsigned short> ids;
    for (const Received& r : controller->received())
        ids.push_back(r.id);
    ASSERT_EQ(ids.size(), 22u);
    EXPECT_EQ(ids[1], USER_ZEZ_DB_SET_EDIT_AND_ACTIVE);
    EXPECT_EQ(rangesSent(*controller), (std::vector<std::string>{"0-500", "0-50"}));
    // Quiet for an interval: the next write goes at once again.
    tick();
    tick();
    tick();
    ASSERT_EQ(c.transact(rangeWrite(30, 1)), rangeEcho(30));
    ASSERT_TRUE(eventually([&] { return rangesSent(*controller).size() == 3; }));
}

// A write that would be held while the link is down is answered with exception 6, as any
// write then, and never reaches the controller.
TEST_F(PaceTest, AWriteHeldWhileTheLinkIsDownIsAnsweredBusy) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    controller->clear();
    ASSERT_EQ(c.transact(rangeWrite(1, 1)), rangeEcho(1));
    ASSERT_TRUE(eventually([&] { return rangesSent(*controller).size() == 1; }));
    controller->dropPeer();
    ASSERT_TRUE(eventually([&] { return !mb->controllerLinkOpen(); }));
    EXPECT_EQ(c.transact(rangeWrite(2, 0)), hex("00 02 00 00 00 03 11 90 06"));
    ASSERT_TRUE(eventually([&] {
        tick();
        return mb->controllerLinkOpen() && controller->connected();
    }));
    ASSERT_GE(controller->waitFor(USER_ZEZ_GET_WARNING_STATES), 0);
    for (int t = 0; t < 4; ++t)
        tick();
    ASSERT_EQ(c.transact(hex("00 07 00 00 00 06 11 03 00 3c 00 01")).size(), 11u);
    EXPECT_EQ(rangesSent(*controller), std::vector<std::string>{"0-500"});
}

// One random run of the seed (see below); it ends with nothing held and every parameter quiet.
void PaceTest::randomRun(RawClient& c, unsigned seed) {
    std::mt19937 random(seed);
    std::ostringstream steps;
    std::uint16_t tid = 0;
    std::vector<bool> pumps;
    int ticks = 0, lastRange = -1;
    controller->clear();
    for (int step = 0; step < 400; ++step) {
        const unsigned what = random() % 8;
        ++tid;
        if (what < 3) {
            lastRange = static_cast<int>(random() % 2);
            steps << " r" << lastRange;
            ASSERT_EQ(c.transact(rangeWrite(tid, lastRange)), rangeEcho(tid))
                << "seed " << seed << ":" << steps.str();
        } else if (what < 5) {
            steps << " l";
            const Bytes on = coilWriteFrame(tid, 50, true);
            ASSERT_EQ(c.transact(on), on) << "seed " << seed << ":" << steps.str();
        } else if (what < 6) {
            pumps.push_back(random() % 2 == 1);
            steps << " p" << pumps.back();
            const Bytes pump = coilWriteFrame(tid, 101, pumps.back());
            ASSERT_EQ(c.transact(pump), pump) << "seed " << seed << ":" << steps.str();
        } else {
            steps << " t";
            tick();
            ++ticks;
        }
        // Each parameter at most once per 100 ms, plus the first and the one a command takes
        // along before it (commands keep the order of the writes before them).
        const std::size_t bound = 1 + ticks / 2 + pumps.size();
        ASSERT_LE(rangesSent(*controller).size(), bound) << "seed " << seed << ":" << steps.str();
        ASSERT_LE(countOf(*controller, USER_ZEZ_DB_COPY_EDIT_ACTIVE), bound)
            << "seed " << seed << ":" << steps.str();
    }
    ASSERT_TRUE(eventually([&] { return countOf(*controller, USER_ZEZ_PUMP1) == pumps.size(); }))
        << "seed " << seed << ":" << steps.str();
    std::vector<bool> got;
    for (const Received& r : controller->received())
        if (r.id == USER_ZEZ_PUMP1)
            got.push_back(r.value.toBoolType());
    EXPECT_TRUE(got == pumps) << "seed " << seed << ":" << steps.str();
    // The newest range arrives once its interval has ended.
    const std::string newest = lastRange == 1 ? "0-500" : "0-50";
    if (lastRange >= 0) {
        EXPECT_TRUE(eventually([&] {
            tick();
            const std::vector<std::string> texts = rangesSent(*controller);
            return !texts.empty() && texts.back() == newest;
        })) << "seed "
            << seed << ":" << steps.str();
    }
    // A command takes every held write along before it: once it has arrived nothing is held.
    const Bytes off = coilWriteFrame(++tid, 101, false);
    ASSERT_EQ(c.transact(off), off);
    ASSERT_TRUE(
        eventually([&] { return countOf(*controller, USER_ZEZ_PUMP1) == pumps.size() + 1; }));
    for (int t = 0; t < 3; ++t)
        tick();
}

// Seeded random runs (ZEL_TEST_SEED: that one alone) of range writes, local-control writes, pump
// commands and ticks: every write is echoed, each parameter reaches the controller at most once
// per two ticks (plus the first, and one taken along by each command), every pump command
// arrives in order, and the newest range is the last one sent.

TEST_F(PaceTest, RandomRunsKeepThePaceTheCommandsAndTheNewestValue) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    const char* seedText = std::getenv("ZEL_TEST_SEED");
    const unsigned firstSeed =
        seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 1;
    const unsigned seeds = seedText ? 1 : 8;
    for (unsigned seed = firstSeed; seed < firstSeed + seeds && !HasFailure(); ++seed)
        randomRun(c, seed);
}

} // namespace
