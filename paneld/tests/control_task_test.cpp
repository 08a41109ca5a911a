// The control task: one control() call per tick, the parameter wait after the panel protocol
// started, the switch to the slow period, and the coalescing of ticks that queued up meanwhile.

#include "LcpAppIf.h"
#include "PaneldTestUtil.h"
#include "lcpApp.h"

#include <gtest/gtest.h>

using namespace pdtest;

namespace {

class ControlTick : public ::testing::Test {
protected:
    void SetUp() override {
        lcpApp::Hooks h;
        h.control = [this] {
            ++controls;
            return next.empty() ? 8 : pop();
        };
        h.getAllParams = [this] { ++requests; };
        h.paramsReceived = [this] { return clockMs >= paramsAtMs; };
        h.sleepS = [this](unsigned s) {
            ++sleeps;
            clockMs += 1000 * s;
        };
        h.nowMs = [this] { return clockMs; };
        h.setPeriod = [this](std::uint32_t ms) { periods.push_back(ms); };
        app->initHooks(h);
    }
    int pop() {
        const int s = next.front();
        next.erase(next.begin());
        return s;
    }
    // One firing of the timer, `afterMs` after the previous one.
    void tick(std::uint64_t afterMs) {
        clockMs += afterMs;
        app->procesTimer(0);
    }

    std::shared_ptr<lcpApp> app = std::make_shared<lcpApp>();
    std::vector<int> next;
    std::uint64_t clockMs = 0;
    std::uint64_t paramsAtMs = ~0ull;
    int controls = 0, requests = 0, sleeps = 0;
    std::vector<std::uint32_t> periods;
};

TEST_F(ControlTick, WaitsForTheParameterSetAfterTheProtocolStarted) {
    next = {3, 3, 4, 5, 6};
    for (int i = 0; i < 4; ++i)
        tick(150);
    EXPECT_EQ(app->lastState(), 5);
    EXPECT_EQ(requests, 0);
    // The whole set arrives 3.5 s into the tick that sees 5: four requests (at the tick and in
    // the second to fourth pass), four waits, then control() in the same tick.
    paramsAtMs = clockMs + 150 + 3500;
    tick(150);
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(sleeps, 4);
    EXPECT_EQ(controls, 5);
    EXPECT_EQ(app->lastState(), 6);
    EXPECT_EQ(periods, std::vector<std::uint32_t>{3000});
}

TEST_F(ControlTick, ParametersAlreadyThereSkipTheWait) {
    paramsAtMs = 0;
    next = {5, 6, 5, 6};
    tick(150);
    tick(150);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(controls, 2);
    // A second pass through 5 asks once more, does not wait and keeps the slow period.
    tick(3000);
    tick(3000);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(periods, std::vector<std::uint32_t>{3000});
    EXPECT_TRUE(app->slowPeriod());
}

// Ticks that queued up during a long parameter wait once ran back to back: the link watchdog
// saw two control() calls with no time for panel data between them and reported the panel
// link lost. A tick less than a period after the last control() call is skipped now.
TEST_F(ControlTick, TickBurstAfterTheWaitIsCoalesced) {
    next = {5, 6, 8};
    tick(150);
    paramsAtMs = clockMs + 10000;
    tick(150); // waits 10 s
    EXPECT_EQ(controls, 2);
    // Three firings queued during the wait run at once.
    for (int i = 0; i < 3; ++i)
        tick(1);
    EXPECT_EQ(controls, 2);
    // On time again (within the pool's tick of slack).
    tick(2950);
    EXPECT_EQ(controls, 3);
    tick(3000);
    EXPECT_EQ(controls, 4);
}

// The timer drives the task through its queued connection.
TEST(ControlTask, TimerTicksRunOnTheTask) {
    ASSERT_TRUE(sysrootReady);
    auto model = std::make_shared<FakeModel>();
    LcpAppIfConfig config;
    config.model = model;
    config.retries = 0;
    TimerPool pool; // ticked by hand
    config.pool = &pool;
    auto link = std::make_shared<LcpAppIf>(config);
    std::atomic<int> calls{0};
    auto app = std::make_shared<lcpApp>();
    app->init([&] { return ++calls; }, link, &pool);
    app->start();
    for (int i = 0; i < 3; ++i)
        pool.handleWakeUp(); // 150 ms: the first firing
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    app->quit();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(app->lastState(), 1);
    // Written for one fault: the timer's connection held the task and the task its timer, so
    // a stopped task was never freed.
    const std::weak_ptr<lcpApp> weak = app;
    app.reset();
    EXPECT_TRUE(weak.expired());
    link->shutdown();
}

} // namespace
