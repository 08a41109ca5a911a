#include "basis/Task.h"
#include "basis/TaskDebugger.h"
#include "basis/Timer.h"

#include "test_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace taskdebugger_test {

// The debugger works on the process timer pool's clock and pings every 500 ms, so these tests
// wait for pool time to pass; every wait has a deadline.
namespace {

using Clock = std::chrono::steady_clock;

// A ping period is long: give the debugger more time, and poll it less often.
template <class Pred> bool eventually(Pred pred) {
    return testwait::eventually(pred, std::chrono::seconds(15), std::chrono::milliseconds(5));
}

uint32_t now() {
    return TimerPool::instance()->absolute();
}

uint32_t answered(Task* task) {
    uint32_t ms = 0;
    EXPECT_TRUE(TaskDebugger::lastAnswer(task, ms));
    return ms;
}

class Worker : public Task {
public:
    ~Worker() override { quit(); }
    using Task::queuedEvents;
};

// The debugger thread ends for good once the registry is empty, so one task that is never
// started (and so never pinged) stays registered for the whole test program.
void keepRegistryAlive() {
    static Worker* keeper = [] {
        auto* task = new Worker;
        TaskDebugger::registerTask(task);
        return task;
    }();
    (void)keeper;
}

using testwait::Gate;

} // namespace

TEST(TaskDebugger, PingsOnlyRunningTasksThatHavePingingEnabled) {
    keepRegistryAlive();
    Worker running, disabled, idle;
    running.start();
    disabled.mPingEnabled = false;
    disabled.start();
    for (Task* task :
         {static_cast<Task*>(&running), static_cast<Task*>(&disabled), static_cast<Task*>(&idle)})
        TaskDebugger::registerTask(task);
    const uint32_t disabledAt = answered(&disabled);
    const uint32_t idleAt = answered(&idle);

    uint32_t last = answered(&running);
    for (int advance = 0; advance < 2; ++advance) {
        ASSERT_TRUE(eventually([&] { return answered(&running) != last; }));
        last = answered(&running);
    }
    // Two rounds have passed: a ping to the other two would have been answered by now.
    running.invokeAsync([](Var, unsigned short) {}, Task::AsyncWaitDone);
    disabled.invokeAsync([](Var, unsigned short) {}, Task::AsyncWaitDone);
    EXPECT_EQ(disabledAt, answered(&disabled));
    EXPECT_EQ(idleAt, answered(&idle));

    for (Task* task :
         {static_cast<Task*>(&running), static_cast<Task*>(&disabled), static_cast<Task*>(&idle)})
        TaskDebugger::unregisterTask(task);
}

TEST(TaskDebugger, AStuckTaskIsPingedOnlyUntilItsTimeoutThenAgainOnceItAnswers) {
    keepRegistryAlive();
    Worker stuck;
    stuck.mPingTimeout = 1000;
    stuck.start();
    Gate gate;
    stuck.invokeAsync([&gate](Var, unsigned short) { gate.pass(); }, 0);
    ASSERT_TRUE(gate.waitArrived());
    TaskDebugger::registerTask(&stuck);
    const uint32_t registeredAt = answered(&stuck);

    // Well past the time-out (two more ping rounds), the pings posted before it are all there is.
    ASSERT_TRUE(eventually([&] { return now() - registeredAt >= 2100; }));
    const unsigned long pending = stuck.queuedEvents();
    EXPECT_GE(pending, 1u);
    EXPECT_LE(pending, 3u);
    const uint32_t checkedAt = now();
    ASSERT_TRUE(eventually([&] { return now() - checkedAt >= 1100; }));
    EXPECT_EQ(pending, stuck.queuedEvents());
    EXPECT_EQ(registeredAt, answered(&stuck));

    gate.open(); // the queued pings answer, so pinging resumes
    ASSERT_TRUE(eventually([&] { return answered(&stuck) != registeredAt; }));
    const uint32_t answeredAgain = answered(&stuck);
    EXPECT_TRUE(eventually([&] { return answered(&stuck) != answeredAgain; }));
    TaskDebugger::unregisterTask(&stuck);
}

TEST(TaskDebugger, RegisteringAgainResetsTheTimeAndALatePongAfterUnregisterChangesNothing) {
    keepRegistryAlive();
    Worker idle; // never started: never pinged
    TaskDebugger::registerTask(&idle);
    const uint32_t first = answered(&idle);
    ASSERT_TRUE(eventually([&] { return now() != first; }));
    TaskDebugger::registerTask(&idle);
    EXPECT_GT(answered(&idle), first);

    TaskDebugger::unregisterTask(&idle);
    TaskDebugger::pong(&idle);
    uint32_t ms = 0;
    EXPECT_FALSE(TaskDebugger::lastAnswer(&idle, ms));
    TaskDebugger::unregisterTask(&idle); // not registered: ignored
}

} // namespace taskdebugger_test
