#include "basis/Timer.h"

#include "basis/Log.h"
#include "basis/RequestOrigin.h"
#include "basis/Signal.h"
#include "basis/Var.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sched.h>
#include <exception>
#include <pthread.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// The process pool, once it exists; read by the SIGALRM handler, so it is a lock-free atomic.
std::atomic<TimerPool*> gProcessPool{nullptr};

// The process pool's thread runs until the process ends, while the static data that timer
// handlers use (the value cells' locks, a function-local static of a handler) is destroyed at
// exit: from the start of the exit on it takes no tick, before any static object is destroyed
// (Thread::beforeExit). A tick already running is waited for, unless the exit comes from inside
// it.
std::atomic<bool> gTicksStopped{false};
std::atomic<int> gTicking{0};
thread_local bool tInTick = false;

void stopTicksAtExit() {
    gTicksStopped.store(true);
    if (tInTick)
        return;
    while (gTicking.load() != 0)
        sched_yield();
}

// A child made by fork() has no tick thread: a tick that was running in the parent is none
// that the child's exit could wait for.
void noTicksInChild() {
    gTicksStopped.store(true);
    gTicking.store(0);
}

void onAlarm(int) {
    const int savedErrno = errno;
    if (TimerPool* pool = gProcessPool.load())
        pool->sigHandler();
    errno = savedErrno;
}

// round(value) half away from zero, as a tick count that wraps like the pool's counter.
uint32_t toTicks(double value) {
    double wrapped = std::fmod(std::round(value), 4294967296.0);
    if (wrapped < 0)
        wrapped += 4294967296.0;
    return static_cast<uint32_t>(static_cast<uint64_t>(wrapped));
}

} // namespace

// ---- TimerPool ----

TimerPool* TimerPool::instance() {
    if (TimerPool* pool = gProcessPool.load())
        return pool;
    static Mutex& initMutex = *new Mutex; // never destroyed: the pool outlives static data
    MutexLocker locker(initMutex);
    if (TimerPool* pool = gProcessPool.load())
        return pool;
    // A timer descriptor the tick thread waits on: one wake-up per tick. A signal would wake
    // a thread for the handler and then the tick thread, two wake-ups per tick in every
    // program.
    TimerPool* pool = new FdTimerPool;
    Thread::beforeExit(stopTicksAtExit);
    pthread_atfork(nullptr, nullptr, noTicksInChild);
    gProcessPool.store(pool);
    pool->start();
    return pool;
}

TimerPool::TimerPool() : mTicks(0), mWakeCond(mWakeMutex), mSleepers(0), mSignalFlag(false) {
    setName("TimerPool");
    sem_init(&mSignalSem, 0, 0);
}

TimerPool::~TimerPool() {
    sem_destroy(&mSignalSem);
}

void TimerPool::wakeBy(uint32_t) {}

uint32_t TimerPool::ticks() const {
    MutexLocker locker(mTickMutex);
    return mTicks;
}

uint32_t TimerPool::absolute() const {
    const double ms = static_cast<double>(ticks()) * TickMs;
    return ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

void TimerPool::sleep(int ms) {
    const long wanted = std::lround(static_cast<double>(ms) / TickMs);
    if (wanted <= 0)
        return;
    // The ticks are read with the wake mutex held and every tick signals under it, so no tick
    // is missed between the check and the wait.
    MutexLocker locker(mWakeMutex);
    const uint32_t start = ticks();
    const uint32_t until = start + static_cast<uint32_t>(wanted);
    ++mSleepers;
    const auto entry = mSleepUntil.insert(until);
    wakeBy(until);
    while (ticks() - start < static_cast<uint32_t>(wanted))
        mWakeCond.wait(0);
    mSleepUntil.erase(entry);
    --mSleepers;
}

void TimerPool::registerTimer(Timer* timer) {
    mTimersLock.lockWrite();
    mTimers.insert(timer);
    mTimersLock.unlock();
}

void TimerPool::unregisterTimer(Timer* timer) {
    mTimersLock.lockWrite();
    mTimers.erase(timer);
    mTimersLock.unlock();
}

void TimerPool::handleWakeUp() {
    uint32_t now;
    {
        MutexLocker locker(mTickMutex);
        now = ++mTicks;
    }
    fire(now);
}

namespace {

// Whether tick a comes before tick b, across the counter's wrap.
bool tickBefore(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

} // namespace

uint32_t TimerPool::fire(uint32_t now) {
    uint32_t next = Timer::Stopped;
    auto consider = [&](uint32_t due) {
        if (due == Timer::Stopped)
            return;
        if (!tickBefore(now, due))
            due = now + 1; // behind: the next tick
        if (next == Timer::Stopped || tickBefore(due, next))
            next = due;
    };
    {
        // Cond has no broadcast: one signal per sleeper wakes them all.
        MutexLocker locker(mWakeMutex);
        for (unsigned i = 0; i < mSleepers; ++i)
            mWakeCond.signal();
        for (uint32_t until : mSleepUntil)
            if (tickBefore(now, until))
                consider(until);
    }
    if (!mTimersLock.tryLockRead()) {
        // A timer is being registered or unregistered: check them next tick.
        consider(now + 1);
        return next;
    }
    for (Timer* timer : mTimers) {
        timer->alarm(now);
        consider(timer->nextTick());
    }
    mTimersLock.unlock();
    return next;
}

void TimerPool::sigHandler() {
    // One post per pending tick: ticks that come before the thread has taken the last one
    // merge into it.
    if (!mSignalFlag.exchange(true))
        sem_post(&mSignalSem);
}

void TimerPool::run() {
    for (;;) {
        while (sem_wait(&mSignalSem) != 0) {
            // EINTR: interrupted by a signal; wait again.
        }
        if (mSignalFlag.exchange(false))
            handleWakeUp();
    }
}

// ---- AlrmTimerPool ----

AlrmTimerPool::AlrmTimerPool() : mTimerValue(), mPreviousValue() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls of every thread resume after the handler.
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &action, nullptr) != 0)
        ZELLogMsg(LogToStderr, "TimerPool: cannot install the SIGALRM handler: %s",
                  std::strerror(errno));

    mTimerValue.it_value.tv_sec = 0;
    mTimerValue.it_value.tv_usec = TickMs * 1000;
    mTimerValue.it_interval = mTimerValue.it_value;
    if (setitimer(ITIMER_REAL, &mTimerValue, &mPreviousValue) != 0)
        ZELLogMsg(LogToStderr, "TimerPool: cannot arm the interval timer: %s",
                  std::strerror(errno));
}

AlrmTimerPool::~AlrmTimerPool() {
    ::signal(SIGALRM, SIG_IGN);
}

// ---- FdTimerPool ----

FdTimerPool::FdTimerPool()
    : mFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)), mStart(), mArmed(Timer::Stopped) {
    clock_gettime(CLOCK_MONOTONIC, &mStart);
    if (mFd < 0)
        perror("error");
}

uint32_t FdTimerPool::ticks() const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = (static_cast<int64_t>(now.tv_sec) - mStart.tv_sec) * 1000000000LL +
                       (now.tv_nsec - mStart.tv_nsec);
    return static_cast<uint32_t>(ns / (static_cast<int64_t>(TickMs) * 1000000LL));
}

void FdTimerPool::wakeBy(uint32_t tick) {
    MutexLocker locker(mArmMutex);
    if (mArmed == Timer::Stopped || tickBefore(tick, mArmed))
        armLocked(tick);
}

void FdTimerPool::armLocked(uint32_t tick) {
    if (mFd < 0)
        return;
    // The tick's start on the clock, from tick 0 on: ticks() counts it from there on.
    const int64_t ns = static_cast<int64_t>(mStart.tv_sec) * 1000000000LL + mStart.tv_nsec +
                       static_cast<int64_t>(tick) * TickMs * 1000000LL;
    struct itimerspec at;
    std::memset(&at, 0, sizeof at);
    at.it_value.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    at.it_value.tv_nsec = static_cast<long>(ns % 1000000000LL);
    if (timerfd_settime(mFd, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
        perror("error");
        return;
    }
    mArmed = tick;
}

FdTimerPool::~FdTimerPool() {
    if (mFd >= 0)
        close(mFd);
}

void FdTimerPool::run() {
    for (;;) {
        uint64_t expirations = 0;
        const ssize_t n = read(mFd, &expirations, sizeof expirations);
        if (n == static_cast<ssize_t>(sizeof expirations)) {
            // Counted out however the tick ends, so that the exit never waits for nothing.
            struct Ticking {
                Ticking() { gTicking.fetch_add(1); }
                ~Ticking() {
                    tInTick = false;
                    gTicking.fetch_sub(1);
                }
            } ticking;
            if (!gTicksStopped.load()) {
                tInTick = true;
                const uint32_t now = ticks();
                {
                    // Disarmed from here on: whatever is started while the tick runs arms
                    // the descriptor again.
                    MutexLocker locker(mArmMutex);
                    mArmed = Timer::Stopped;
                }
                const uint32_t next = fire(now);
                if (next != Timer::Stopped)
                    wakeBy(next);
            }
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        perror("error");
        return;
    }
}

// ---- Timer ----

Timer::Timer(const char* name, TimerPool* pool)
    : mStartTick(0), mCount(0), mNextTick(Stopped), mTimeoutMs(1000), mName(name), mDebugLimit(5),
      mRepeat(true), mPool(pool) {
    if (mPool != nullptr)
        mPool->registerTimer(this);
}

Timer::~Timer() {
    if (mPool != nullptr)
        mPool->unregisterTimer(this);
}

uint32_t Timer::calcNextTicksLocked() const {
    return toTicks(static_cast<double>(mTimeoutMs) * mCount / TimerPool::TickMs + mStartTick);
}

uint32_t Timer::calcNextTicks() {
    MutexLocker locker(mLock);
    return calcNextTicksLocked();
}

void Timer::start() {
    const uint32_t now = mPool != nullptr ? mPool->ticks() : 0;
    uint32_t due;
    std::shared_ptr<RequestOrigin> origin = RequestOrigin::current();
    {
        MutexLocker locker(mLock);
        mStartTick = now;
        mCount = 1;
        mNextTick = calcNextTicksLocked();
        due = mNextTick;
        // The old origin is released below, outside the lock: its end may emit.
        mOrigin.swap(origin);
    }
    if (mPool != nullptr)
        mPool->wakeBy(due);
}

uint32_t Timer::nextTick() {
    MutexLocker locker(mLock);
    return mNextTick;
}

void Timer::stop() {
    std::shared_ptr<RequestOrigin> origin; // released after the lock: its end may emit
    MutexLocker locker(mLock);
    mNextTick = Stopped;
    mOrigin.swap(origin);
}

void Timer::setTimeout(int ms) {
    MutexLocker locker(mLock);
    mTimeoutMs = ms;
}

void Timer::setRepeat(bool repeat) {
    MutexLocker locker(mLock);
    mRepeat = repeat;
}

void Timer::setDebugLimit(int limit) {
    MutexLocker locker(mLock);
    mDebugLimit = limit;
}

void Timer::alarm(unsigned now) {
    std::shared_ptr<RequestOrigin> origin;
    {
        MutexLocker locker(mLock);
        if (mNextTick == Stopped || mNextTick > now)
            return;
        if (mRepeat) {
            ++mCount;
            mNextTick = calcNextTicksLocked();
            origin = mOrigin;
        } else {
            mNextTick = Stopped;
            origin = std::move(mOrigin);
            mOrigin.reset();
        }
    }
    // The firing works for whoever started the timer: what its handlers post or emit goes
    // back to that asker.
    RequestOrigin::Scope scope(std::move(origin));
    // Emitted without the lock, so handlers may start, stop or retune this timer.
    const double ms = static_cast<double>(now) * TimerPool::TickMs;
    const int runningMs = ms >= 2147483647.0 ? 2147483647 : static_cast<int>(ms);
    try {
        __signal(Signal::TIMEOUT, Var(runningMs));
    } catch (const std::exception& e) {
        // A direct handler runs on the tick thread; letting it escape would end the program
        // and stop every timer.
        ZELLogMsg(LogToStderr, "%s: handler of TIMEOUT threw: %s", mName ? mName : "Timer",
                  e.what());
    } catch (...) {
        ZELLogMsg(LogToStderr, "%s: handler of TIMEOUT threw: unknown exception",
                  mName ? mName : "Timer");
    }
}
