/*
 * Exercises the mutex, read-write lock, condition, stopwatch and named semaphore with real
 * threads, signals and elapsed time. Waits return true for a time-out or failure and false for
 * success, so EXPECT_FALSE marks a wait that got what it waited for. Time-outs are checked against
 * lower bounds on the steady clock, which a slow machine cannot break. Where a second thread must
 * act during a wait, it is started while the test holds the mutex, so it can get in only once the
 * wait has released it. The alarm helper changes the SIGALRM handler and timer of the whole
 * process and puts the handler back when its scope ends.
 */
#include "basis/Clock.h"
#include "basis/Mutex.h"
#include "basis/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <semaphore.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace sync_test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds, cut off rather than rounded: 59.9 ms reads as 59 and fails a check for at
// least 60.
long long msSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start)
        .count();
}

// Waits, with a deadline, until the kernel reports the thread asleep (blocked in a lock).
bool waitUntilBlocked(pid_t tid) {
    // tid is the kernel's thread id, as gettid() returns it, not a std::thread::id.
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (SteadyClock::now() < deadline) {
        // Opened afresh in each round to get a current reading. If the file cannot be read, stat
        // stays empty and the loop goes on to the deadline.
        std::ifstream in(path);
        std::string stat;
        std::getline(in, stat);
        // The thread's name stands in parentheses and may itself contain spaces or parentheses, so
        // the last one is the reliable mark. The state letter follows after a space: in "12 (a) b)
        // S 1" it is the S.
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
            return true;
        std::this_thread::yield();
    }
    return false;
}

// A periodic SIGALRM like the timer pool's tick, much faster, for the duration of a test.
class AlarmTicks {
public:
    // With restart false, a system call that the signal interrupts can fail with EINTR instead of
    // being resumed, so a wait has to cope with both.
    explicit AlarmTicks(bool restart) {
        struct sigaction sa {};
        // A signal handler may do very little; here it only adds to an atomic counter.
        sa.sa_handler = [](int) { ticks.fetch_add(1); };
        sa.sa_flags = restart ? SA_RESTART : 0;
        sigemptyset(&sa.sa_mask);
        // The handler goes in before the timer starts, because the default action of SIGALRM ends
        // the process.
        sigaction(SIGALRM, &sa, &old);
        itimerval every5ms{{0, 5000}, {0, 5000}};
        setitimer(ITIMER_REAL, &every5ms, nullptr);
    }
    // Takes things down in reverse: the timer stops before the old handler returns, so no late
    // tick meets it.
    ~AlarmTicks() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old, nullptr);
    }
    // Static, since the handler has no object to refer to. It keeps its count between instances,
    // so a test resets it itself.
    static inline std::atomic<int> ticks{0};

private:
    struct sigaction old {};
};

// value is not atomic: the tests write it only while they hold the condition's mutex.
struct Flag : Cond::CondEvaluator {
    bool value = false;
    int calls = 0;
    bool evaluate() override {
        ++calls;
        return value;
    }
};

} // namespace

TEST(Mutex, ErrorCheckingInsteadOfDeadlock) {
    Mutex m;
    ASSERT_EQ(m.lock(), 0);
    EXPECT_EQ(m.lock(), EDEADLK); // returns at once
    // Starts with the value the test does not expect, so the check cannot pass unless the thread
    // has stored its result.
    std::atomic<bool> otherGot{true};
    std::thread other([&] { otherGot = m.tryLock(); });
    other.join();
    EXPECT_FALSE(otherGot);
    // The refused second lock did not count: a single unlock frees the mutex, as the tryLock after
    // it shows.
    EXPECT_EQ(m.unlock(), 0);
    EXPECT_TRUE(m.tryLock());
    EXPECT_EQ(m.unlock(), 0);
}

TEST(Mutex, UnlockByNonOwnerIsRefused) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer reports the refused unlock itself";
#endif
    Mutex m;
    ASSERT_EQ(m.lock(), 0);
    int rc = 0;
    std::thread other([&] { rc = m.unlock(); });
    other.join();
    // The refused unlock leaves the mutex with its owner, whose own unlock below still succeeds.
    EXPECT_EQ(rc, EPERM);
    EXPECT_EQ(m.unlock(), 0);
}

TEST(MutexLocker, ScopedAndTrying) {
    Mutex m;
    {
        MutexLocker locker(m);
        EXPECT_TRUE(locker.isLocked());
        EXPECT_EQ(m.lock(), EDEADLK);
    }
    EXPECT_TRUE(m.tryLock()); // released by the destructor
    EXPECT_EQ(m.unlock(), 0);

    // A trying locker on a mutex held elsewhere neither takes nor releases it.
    ASSERT_EQ(m.lock(), 0);
    bool locked = true;
    bool stillHeld = false;
    std::thread other([&] {
        {
            MutexLocker locker(m, true);
            locked = locker.isLocked();
        }
        // Tried after the inner scope has ended, so the locker's destructor has already run.
        stillHeld = !m.tryLock();
    });
    other.join();
    EXPECT_FALSE(locked);
    EXPECT_TRUE(stillHeld);
    EXPECT_EQ(m.unlock(), 0);

    MutexLocker free(m, true);
    EXPECT_TRUE(free.isLocked());
}

TEST(RWLock, ReadersShareWritersExclude) {
    RWLock l;
    l.lockRead();
    // Counts as a second hold, so two unlocks are needed before the write lock can be had.
    EXPECT_TRUE(l.tryLockRead());
    bool writeWhileRead = true;
    std::thread([&] { writeWhileRead = l.tryLockWrite(); }).join();
    EXPECT_FALSE(writeWhileRead);
    l.unlock();
    l.unlock();

    l.lockWrite();
    bool readWhileWrite = true;
    std::thread([&] { readWhileWrite = l.tryLockRead(); }).join();
    EXPECT_FALSE(readWhileWrite);
    l.unlock();
    EXPECT_TRUE(l.tryLockWrite());
    l.unlock();
}

// A reader that takes the read lock again while holding it must not be blocked by a writer
// that waits in between.
TEST(RWLock, ReadLockRetakenWhileWriterWaits) {
    RWLock l;
    l.lockRead();
    std::atomic<pid_t> writerTid{0};
    std::atomic<bool> written{false};
    std::thread writer([&] {
        // Published before lockWrite, which blocks; the test needs the id to watch this thread
        // fall asleep.
        writerTid = gettid();
        l.lockWrite();
        written = true;
        l.unlock();
    });
    while (writerTid == 0)
        std::this_thread::yield();
    ASSERT_TRUE(waitUntilBlocked(writerTid));

    // The reader now holds the lock twice, and three times after the next line. The writer gets in
    // only after all three unlocks.
    ASSERT_TRUE(l.tryLockRead()); // a writer-preferring lock would refuse here
    l.lockRead();
    EXPECT_FALSE(written);
    l.unlock();
    l.unlock();
    l.unlock();
    writer.join();
    EXPECT_TRUE(written);
}

TEST(Cond, TimedWaitRunsItsFullTime) {
    Mutex m;
    Cond c(m);
    MutexLocker locker(m);
    const auto start = SteadyClock::now();
    EXPECT_TRUE(c.wait(60));
    EXPECT_GE(msSince(start), 60);
    const auto again = SteadyClock::now();
    EXPECT_TRUE(c.waitTimed(30));
    EXPECT_GE(msSince(again), 30);
}

TEST(Cond, SignalEndsTimedWait) {
    Mutex m;
    Cond c(m);
    MutexLocker locker(m);
    // The signaller can only take the mutex once this thread waits on the condition.
    std::thread signaller([&] {
        MutexLocker inner(m);
        c.signal();
    });
    const auto start = SteadyClock::now();
    EXPECT_FALSE(c.waitTimed(20000));
    EXPECT_LT(msSince(start), 20000);
    // The thread needs the mutex to finish if the wait ended without it, so the mutex is free
    // during the join. It is locked again because the locker's destructor unlocks it.
    m.unlock();
    signaller.join();
    m.lock();
}

TEST(Cond, PredicateWaits) {
    Mutex m;
    Cond c(m);
    Flag flag;
    MutexLocker locker(m);

    // Already true: no wait at all.
    flag.value = true;
    EXPECT_FALSE(c.waitTimed(flag, 20000));
    // 0 means no time limit, so this would hang if the predicate were not checked before waiting.
    EXPECT_FALSE(c.wait(flag, 0));

    // Never true: time-out after the full time.
    flag.value = false;
    const auto start = SteadyClock::now();
    EXPECT_TRUE(c.wait(flag, 40));
    EXPECT_GE(msSince(start), 40);

    // Made true by another thread, timed and untimed.
    for (unsigned ms : {20000u, 0u}) {
        SCOPED_TRACE(ms);
        flag.value = false;
        // Started with the mutex held, so the flag can change only once the wait below has
        // released it.
        std::thread setter([&] {
            MutexLocker inner(m);
            flag.value = true;
            c.signal();
        });
        EXPECT_FALSE(c.wait(flag, ms));
        EXPECT_TRUE(flag.value);
        m.unlock();
        setter.join();
        m.lock();
    }
}

TEST(Cond, TimedWaitsOutlastInterrupts) {
    // Runs once with each signal setting: a tick every 5 ms falls many times into each 100 ms wait
    // and must not shorten it.
    for (bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "SA_RESTART" : "no SA_RESTART");
        Mutex m;
        Cond c(m);
        Flag never;
        MutexLocker locker(m);
        AlarmTicks::ticks = 0;
        AlarmTicks alarms(restart);
        auto start = SteadyClock::now();
        EXPECT_TRUE(c.waitTimed(100));
        EXPECT_GE(msSince(start), 100);
        start = SteadyClock::now();
        EXPECT_TRUE(c.waitTimed(never, 100));
        EXPECT_GE(msSince(start), 100);
        // Shows that alarms really arrived; without them the waits above would prove nothing.
        EXPECT_GT(AlarmTicks::ticks.load(), 0);
    }
}

TEST(Clock, StopwatchReadings) {
    Clock clock;
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(clock.elapsed(), 0u);
    EXPECT_EQ(clock.time(), 0u);

    // From a fresh clock, restart() returns the reading it starts from.
    const unsigned first = clock.restart();
    EXPECT_TRUE(clock.running());
    EXPECT_EQ(first, clock.time());

    Mutex m;
    Cond c(m);
    {
        MutexLocker locker(m);
        // Nobody signals this condition, so it serves as a pause of at least 25 ms.
        c.waitTimed(25);
    }
    const unsigned elapsed = clock.elapsed();
    EXPECT_GE(elapsed, 25u);
    EXPECT_LT(elapsed, 60000u);
    const unsigned sincePrevious = clock.restart();
    // restart() returns the time since the previous restart, so it cannot be less than the reading
    // taken just before.
    EXPECT_GE(sincePrevious, elapsed);
    EXPECT_LT(sincePrevious, 60000u);

    clock.stop();
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(clock.elapsed(), 0u);
    EXPECT_EQ(clock.time(), 0u);
}

TEST(Clock, CurrentMillisIsWallClock) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    const auto before =
        static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
    const uint32_t now = Clock::currentMillis();
    // Both values are cut to 32 bits, and the unsigned difference survives a wrap: from 4294967290
    // to 4 is 10. A clock behind the first reading would give a huge number and fail.
    EXPECT_LT(static_cast<uint32_t>(now - before), 1000u);
}

namespace {

// A named semaphore of this test only, removed again at the end.
class SemaphoreName {
public:
    explicit SemaphoreName(const char* what)
        : name("/zelsem-" + std::to_string(getpid()) + "-" + what) {
        // The process id keeps concurrent runs apart. A leftover from an earlier process with the
        // same id is removed first, since its old count would otherwise be taken over.
        sem_unlink(name.c_str());
    }
    ~SemaphoreName() { sem_unlink(name.c_str()); }
    const char* c_str() const { return name.c_str(); }

private:
    std::string name;
};

} // namespace

TEST(Semaphore, InitialValuesByType) {
    struct Case {
        Semaphore::SemaphoreType type;
        unsigned initial;
        int available;
    } cases[] = {
        {Semaphore::BinarySemaphore, 5, 0},
        {Semaphore::MutexSemaphore, 5, 1},
        {Semaphore::CountingSemaphore, 3, 3},
        {static_cast<Semaphore::SemaphoreType>(7), 5, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SemaphoreName name(std::to_string(n++).c_str());
        Semaphore sem(c.type, c.initial, name.c_str());
        int taken = 0;
        // true means nothing was left to take, so the loop counts the successes: a counting
        // semaphore made with 3 gives false three times, then true.
        while (!sem.waitNonBlock())
            ++taken;
        EXPECT_EQ(taken, c.available);
        // The count is 0 here, so this one signal is what lets the unlimited wait return.
        sem.signal();
        EXPECT_FALSE(sem.waitBlock());
    }
}

TEST(Semaphore, TimedWaits) {
    SemaphoreName name("timed");
    Semaphore sem(Semaphore::MutexSemaphore, 0, name.c_str());

    // 0 s: time-out at once, without taking the free semaphore.
    EXPECT_TRUE(sem.waitBlock(0u));
    // Succeeds only because the wait of 0 s left the semaphore's single unit in place. It takes
    // that unit for the next check.
    EXPECT_FALSE(sem.waitBlock(1u));

    // Taken and not given back: the full second passes.
    auto start = SteadyClock::now();
    EXPECT_TRUE(sem.waitBlock(1u));
    EXPECT_GE(msSince(start), 1000);

    std::thread poster([&] { sem.signal(); });
    // The order of signal and wait does not matter, as a semaphore keeps a signal that comes
    // early.
    EXPECT_FALSE(sem.waitBlock(30u));
    poster.join();
}

TEST(Semaphore, UnopenableNameFailsEveryWait) {
    testing::internal::CaptureStderr();
    Semaphore sem(Semaphore::MutexSemaphore, 0, "/no/such/dir");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Semaphore: cannot open /no/such/dir"), std::string::npos);
    EXPECT_TRUE(sem.waitNonBlock());
    // Even the wait without a limit has to return at once, or the test would hang here.
    EXPECT_TRUE(sem.waitBlock());
    EXPECT_TRUE(sem.waitBlock(1u));
    sem.signal();
}

} // namespace sync_test
