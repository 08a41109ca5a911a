#include "basis/Connection.h"
#include "basis/RequestOrigin.h"
#include "basis/Signal.h"
#include "basis/Task.h"
#include "basis/Timer.h"

#include "test_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace timer_test {

namespace {

using Clock = std::chrono::steady_clock;

using testwait::eventually;

// Records the pool tick of every firing of a timer on a hand-driven pool. TIMEOUT carries the
// running time in ms, so the tick is its value / 50.
class Firings {
public:
    explicit Firings(Timer& timer, std::function<void()> onFire = {}) : mOnFire(std::move(onFire)) {
        timer.bind(
            std::make_shared<DirectConnection>(Signal::TIMEOUT, [this](Var v, unsigned short id) {
                EXPECT_EQ(Signal::TIMEOUT, id);
                EXPECT_EQ(Var::Int32Type, v.type);
                EXPECT_EQ(0, v.toInt32Type() % 50);
                ticks.push_back(static_cast<uint32_t>(v.toInt32Type() / 50));
                if (mOnFire)
                    mOnFire();
            }));
    }
    std::vector<uint32_t> ticks;

private:
    std::function<void()> mOnFire;
};

void tick(TimerPool& pool, int n) {
    for (int i = 0; i < n; ++i)
        pool.handleWakeUp();
}

std::vector<uint32_t> since(const std::vector<uint32_t>& ticks, uint32_t start) {
    std::vector<uint32_t> out;
    for (uint32_t t : ticks)
        out.push_back(t - start);
    return out;
}

} // namespace

TEST(Timer, ScheduleOnAHandDrivenPool) {
    struct Case {
        int timeoutMs;
        bool repeat;
        int startTick;
        int ticksToRun;
        std::vector<uint32_t> firedAfterStart;
    } cases[] = {
        {75, true, 3, 12, {2, 3, 5, 6, 8, 9, 11, 12}}, // anchored at the start: no drift
        {1000, true, 7, 41, {20, 40}},
        {0, true, 0, 3, {1, 2, 3}},     // every tick
        {0, false, 0, 3, {1}},          // next tick, once
        {100, false, 5, 6, {2}},        // one-shot
        {25, true, 0, 4, {1, 2, 3, 4}}, // due twice per tick, fires once per tick
    };
    for (const Case& c : cases) {
        TimerPool pool;
        tick(pool, c.startTick);
        Timer timer("case", &pool);
        Firings fired(timer);
        timer.setTimeout(c.timeoutMs);
        timer.setRepeat(c.repeat);
        timer.start();
        tick(pool, c.ticksToRun);
        EXPECT_EQ(c.firedAfterStart, since(fired.ticks, c.startTick))
            << c.timeoutMs << " ms, repeat " << c.repeat;
    }
}

TEST(Timer, StartStopAndRetuneFromAnyThreadIncludingItsOwnHandler) {
    TimerPool pool;
    Timer never("never", &pool);
    Firings neverFired(never);

    Timer stopper("stopper", &pool);
    stopper.setTimeout(50);
    Firings stopperFired(stopper, [&stopper] { stopper.stop(); });

    Timer restarter("restarter", &pool);
    restarter.setTimeout(100);
    restarter.setRepeat(false);
    bool restarted = false;
    Firings restarterFired(restarter, [&] {
        if (!restarted) {
            restarted = true;
            restarter.start(); // from the current tick
        }
    });

    Timer retuned("retuned", &pool);
    retuned.setTimeout(100);
    Firings retunedFired(retuned);

    stopper.start();
    restarter.start();
    retuned.start();
    tick(pool, 2);
    retuned.setTimeout(150); // the firing at 4 is already scheduled; later ones follow 150 ms
    tick(pool, 10);

    EXPECT_TRUE(neverFired.ticks.empty());
    EXPECT_EQ((std::vector<uint32_t>{1}), stopperFired.ticks);
    EXPECT_EQ((std::vector<uint32_t>{2, 4}), restarterFired.ticks);
    EXPECT_EQ((std::vector<uint32_t>{2, 4, 9, 12}), retunedFired.ticks);
    EXPECT_EQ(12u, pool.ticks());
    EXPECT_EQ(600u, pool.absolute());

    // A stopped one-shot timer is armed again by start().
    restarter.start();
    tick(pool, 2);
    EXPECT_EQ((std::vector<uint32_t>{2, 4, 14}), restarterFired.ticks);
}

// Written for deferred answers that went to everybody: a firing carried no request origin,
// so a reply sent from a timer's handler could not tell its asker.
TEST(Timer, AFiringWorksForTheOriginOfItsStartAndLetsItGoWhenDone) {
    TimerPool pool;
    Timer timer("origin", &pool);
    std::vector<RequestOrigin*> seen;
    timer.bind(std::make_shared<DirectConnection>(Signal::TIMEOUT, [&seen](Var, unsigned short) {
        seen.push_back(RequestOrigin::current().get());
    }));
    timer.setTimeout(50);
    auto a = std::make_shared<RequestOrigin>();
    auto b = std::make_shared<RequestOrigin>();

    // A one-shot firing works for its starter, then the timer holds the origin no longer.
    timer.setRepeat(false);
    {
        RequestOrigin::Scope scope(a);
        timer.start();
    }
    EXPECT_EQ(2, a.use_count());
    tick(pool, 2);
    EXPECT_EQ((std::vector<RequestOrigin*>{a.get()}), seen);
    EXPECT_EQ(1, a.use_count());
    EXPECT_EQ(nullptr, RequestOrigin::current()); // the tick thread's own is back

    // A repeating one keeps it for every firing; a restart takes the new caller's, a stop
    // lets it go, and a start without an origin fires without one.
    enum Under { None, A, B };
    struct Step {
        bool stop; // else start
        Under under;
        std::vector<RequestOrigin*> fired;
    };
    timer.setRepeat(true);
    const Step steps[] = {
        {false, A, {a.get(), a.get()}},
        {false, B, {b.get(), b.get()}},
        {true, None, {}},
        {false, None, {nullptr, nullptr}},
    };
    for (const Step& step : steps) {
        seen.clear();
        if (step.stop) {
            timer.stop();
        } else {
            RequestOrigin::Scope scope(step.under == A ? a : step.under == B ? b : nullptr);
            timer.start();
        }
        tick(pool, 2);
        EXPECT_EQ(step.fired, seen);
        EXPECT_EQ(step.under == A ? 2 : 1, a.use_count());
        EXPECT_EQ(step.under == B ? 2 : 1, b.use_count());
    }
}

TEST(Timer, TimersDueInOneTickAllFireEvenWhenOneHandlerThrows) {
    TimerPool pool;
    Timer first("first", &pool);
    Timer second("second", &pool);
    first.bind(std::make_shared<DirectConnection>(
        Signal::TIMEOUT, [](Var, unsigned short) { throw std::runtime_error("tick handler"); }));
    Firings secondFired(second);
    first.setTimeout(100);
    second.setTimeout(100);
    first.start();
    second.start();

    testing::internal::CaptureStderr();
    tick(pool, 4);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ((std::vector<uint32_t>{2, 4}), secondFired.ticks);
    EXPECT_NE(std::string::npos, log.find("first: handler of TIMEOUT threw: tick handler\n"))
        << log;
}

TEST(Timer, ADestroyedTimerIsNoLongerChecked) {
    TimerPool pool;
    int fired = 0;
    {
        Timer shortLived("shortLived", &pool);
        shortLived.bind(std::make_shared<DirectConnection>(
            Signal::TIMEOUT, [&fired](Var, unsigned short) { ++fired; }));
        shortLived.setTimeout(0);
        shortLived.start();
        tick(pool, 1);
    }
    tick(pool, 3); // would touch freed memory if it were still registered
    EXPECT_EQ(1, fired);
}

TEST(TimerPool, SleepCountsTicks) {
    TimerPool pool;
    pool.sleep(24); // rounds to 0 ticks: returns without any tick
    pool.sleep(-100);

    struct Case {
        int ms;
        uint32_t ticks;
    } cases[] = {{25, 1}, {500, 10}, {74, 1}, {75, 2}};
    for (const Case& c : cases) {
        const uint32_t before = pool.ticks();
        std::atomic<bool> done{false};
        std::atomic<uint32_t> returnedAt{0};
        std::thread sleeper([&] {
            pool.sleep(c.ms);
            returnedAt = pool.ticks();
            done = true;
        });
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!done && Clock::now() < deadline) {
            pool.handleWakeUp();
            eventually([&] { return done.load(); }, std::chrono::milliseconds(2));
        }
        sleeper.join();
        ASSERT_TRUE(done.load());
        EXPECT_GE(returnedAt - before, c.ticks) << c.ms << " ms";
    }
}

// Written for a real fault: the process pool took each tick as a signal whose handler woke the
// tick thread, two wake-ups per tick in every program. It ticks from a descriptor now: no
// interval timer, no SIGALRM handler.
TEST(TimerPool, ProcessPoolTicksFromATimerDescriptorWithoutASignal) {
    TimerPool* pool = TimerPool::instance();
    ASSERT_NE(nullptr, pool);
    EXPECT_EQ(pool, TimerPool::instance());
    EXPECT_EQ("TimerPool", pool->name());
    EXPECT_TRUE(eventually([pool] { return pool->isStarted(); }));

    struct sigaction current;
    ASSERT_EQ(0, sigaction(SIGALRM, nullptr, &current));
    EXPECT_EQ(SIG_DFL, current.sa_handler);
    struct itimerval interval;
    ASSERT_EQ(0, getitimer(ITIMER_REAL, &interval));
    EXPECT_EQ(0, interval.it_interval.tv_sec);
    EXPECT_EQ(0, interval.it_interval.tv_usec);

    // A real timer delivered to a task through a queued connection.
    class Receiver : public Task {
    public:
        ~Receiver() override { quit(); }
    };
    auto receiver = std::make_shared<Receiver>();
    receiver->start();
    std::atomic<int> value{-1};
    Timer timer("real", pool);
    timer.bind(std::make_shared<QueuedConnection>(
        Signal::TIMEOUT, receiver, [&value](Var v, unsigned short) { value = v.toInt32Type(); }));
    timer.setTimeout(100);
    timer.setRepeat(false);
    const uint32_t startedAt = pool->absolute();
    timer.start();
    ASSERT_TRUE(eventually([&] { return value >= 0; }));
    EXPECT_GE(static_cast<uint32_t>(value.load()), startedAt + 50);

    const uint32_t before = pool->ticks();
    pool->sleep(100);
    EXPECT_GE(pool->ticks() - before, 2u);
}

namespace {

// Voluntary context switches of thread tid of this process: one per wake-up from a block.
long wakeUpsOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    while (in >> key) {
        long value = 0;
        if (key == "voluntary_ctxt_switches:" && in >> value)
            return value;
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

} // namespace

// Written for a real fault: the process pool's thread woke at every 50 ms tick whether or not a
// timer was due, 20 wake-ups a second in every program at rest. It wakes only when one is.
TEST(TimerPool, ProcessPoolSleepsThroughTicksAtWhichNothingIsDue) {
    TimerPool* pool = TimerPool::instance();
    std::atomic<pid_t> tickThread{0};
    std::atomic<int> fired{0};
    Timer timer("idle", pool);
    timer.bind(std::make_shared<DirectConnection>(Signal::TIMEOUT, [&](Var, unsigned short) {
        tickThread = static_cast<pid_t>(syscall(SYS_gettid));
        ++fired;
    }));
    timer.setTimeout(50);
    timer.setRepeat(false);
    timer.start();
    ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));

    // Nothing due for 600 ms (12 ticks): the thread stays blocked. Measured over a stretch of
    // time, not ordered by it.
    const long idle = wakeUpsOf(tickThread);
    ASSERT_GE(idle, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LE(wakeUpsOf(tickThread) - idle, 1);

    // A 300 ms timer wakes it about once per firing, still on the 50 ms grid.
    const uint32_t start = pool->ticks();
    const long busy = wakeUpsOf(tickThread);
    timer.setTimeout(300);
    timer.setRepeat(true);
    timer.start();
    ASSERT_TRUE(eventually([&] { return fired.load() >= 5; }));
    timer.stop();
    const uint32_t ticks = pool->ticks() - start;
    EXPECT_GE(ticks, 24u); // the fourth repeat is due 24 ticks after the start
    EXPECT_LE(wakeUpsOf(tickThread) - busy, 4 * 2);
    EXPECT_LT(wakeUpsOf(tickThread) - busy, static_cast<long>(ticks) / 2);

    // A sleeper is woken although no timer is due.
    const uint32_t before = pool->ticks();
    pool->sleep(200);
    EXPECT_GE(pool->ticks() - before, 4u);
}

namespace {

// The state of LateStatic below, in a plain atomic that outlives it: 1 made, 2 destroyed.
std::atomic<int> gLateStaticState{0};
std::atomic<int> gTicksSeen{0};

// A function-local static made after the process pool's first use. Its destructor gives the
// tick thread half a second to fire the timer once more.
struct LateStatic {
    LateStatic() { gLateStaticState = 1; }
    ~LateStatic() {
        gLateStaticState = 2;
        const int seen = gTicksSeen;
        eventually([seen] { return gTicksSeen > seen; }, std::chrono::milliseconds(500),
                   std::chrono::milliseconds(1));
    }
};

LateStatic& lateStatic() {
    static LateStatic instance;
    return instance;
}

// Exits with 3 when a tick reaches the handler after the static is gone, with 0 otherwise.
[[noreturn]] void exitWithATimerRunningOverALateStatic() {
    TimerPool* pool = TimerPool::instance();
    lateStatic();
    // Never destroyed: it fires at every tick until the ticks stop.
    auto* timer = new Timer("late static", pool);
    timer->bind(std::make_shared<DirectConnection>(Signal::TIMEOUT, [](Var, unsigned short) {
        if (gLateStaticState == 2)
            _exit(3);
        ++gTicksSeen;
    }));
    timer->setTimeout(0);
    timer->start();
    eventually([] { return gTicksSeen > 0; });
    std::exit(0);
}

} // namespace

// Written for a real fault: the ticks stopped at an exit handler registered at the pool's first
// use, so a function-local static made later was destroyed while ticks still fired, and a
// timer handler could use it.
TEST(TimerPoolDeathTest, TicksStopBeforeAStaticMadeAfterThePoolsFirstUseIsDestroyed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithATimerRunningOverALateStatic(), testing::ExitedWithCode(0), "");
}

} // namespace timer_test
