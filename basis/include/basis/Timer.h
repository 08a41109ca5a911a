#pragma once

#include "basis/Mutex.h"
#include "basis/RequestOrigin.h"
#include "basis/Signaller.h"
#include "basis/Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore.h>
#include <set>
#include <sys/time.h>

class Timer;

// The tick source of every timer of a process: a thread that counts ticks of TickMs and, at
// each tick, lets every registered timer check whether it is due. All times inside the pool
// are tick counts (unsigned 32-bit, wrapping after about 6.8 years).
//
// The process pool (instance()) is an FdTimerPool: its ticks are those of the monotonic clock
// since it was made, and its thread wakes only at the ticks at which a timer or a sleeper is
// due. A plain TimerPool that is never started is driven by hand: each handleWakeUp() call is
// one tick, on the calling thread (tests do this).
//
// Threads: ticks() and absolute() may be read from any thread. Timers fire on the tick thread
// with the timers lock read-held, so a handler that runs there (a DirectConnection on TIMEOUT)
// must not construct or destroy a Timer of this pool. Registering never makes a tick wait: a
// tick that finds the lock taken skips its checks, and due timers fire one tick later.
class TimerPool : public Thread {
public:
    static constexpr unsigned TickMs = 50;

    // The process pool: the first call creates an FdTimerPool and starts its thread
    // "TimerPool" before returning. Never destroyed.
    static TimerPool* instance();

    // Ticks 0, no timers, thread name "TimerPool"; not started.
    TimerPool();
    ~TimerPool() override;

    // Ticks since the pool was created: those handled (a plain pool) or those of the clock (an
    // FdTimerPool).
    virtual uint32_t ticks() const;

    // ticks() x TickMs in milliseconds, saturating at 4294967295.
    uint32_t absolute() const;

    // Waits until round(ms / TickMs) ticks (half away from zero) have passed since the call;
    // 24 ms or less returns at once. Interrupts and spurious wake-ups do not cut it short.
    void sleep(int ms);

    // Any thread but the tick thread while it fires timers.
    void registerTimer(Timer* timer);
    // Waits until a tick that is checking the timers has finished, so the timer does not fire
    // after this returns.
    void unregisterTimer(Timer* timer);

    // One tick: counts it, wakes the sleepers and fires every due timer.
    void handleWakeUp();

    // Marks a tick as pending and wakes the tick thread. Async-signal-safe: it is called from
    // the SIGALRM handler and does nothing else.
    void sigHandler();

protected:
    // The tick loop: waits for a pending tick, then handleWakeUp(). Ticks that arrive before
    // the thread wakes count as one. Never ends.
    void run() override;

    // Something falls due at tick `tick`: a timer was started or a sleeper waits. A pool that
    // wakes only when something is due makes sure it wakes then; one that ticks every tick
    // (this one) has nothing to do.
    virtual void wakeBy(uint32_t tick);

    // Tick `now`: wakes the sleepers and fires every due timer. Returns the next tick at which a
    // timer or a sleeper is due (now + 1 when the timers could not be checked, or one is still
    // behind), or Timer::Stopped when nothing waits.
    uint32_t fire(uint32_t now);

private:
    friend class Timer; // a started timer tells its pool when it falls due (wakeBy)

    uint32_t mTicks; // guarded by mTickMutex
    mutable Mutex mTickMutex;

    std::set<Timer*> mTimers; // guarded by mTimersLock
    RWLock mTimersLock;

    // sleep(): mSleepers waiters on mWakeCond, each until its tick in mSleepUntil; each tick
    // wakes all of them.
    Mutex mWakeMutex;
    Cond mWakeCond;
    unsigned mSleepers;                  // guarded by mWakeMutex
    std::multiset<uint32_t> mSleepUntil; // guarded by mWakeMutex

    // Tick pending: set by sigHandler(), cleared by the tick thread.
    std::atomic<bool> mSignalFlag;
    sem_t mSignalSem;
};

// A pool ticked by SIGALRM from the real-time interval timer, 50 ms first expiry and interval.
// The handler is installed with SA_RESTART, so interrupted system calls of other threads
// resume. No program uses it: each tick costs a wake-up for the handler and one for the tick
// thread.
class AlrmTimerPool : public TimerPool {
public:
    // Installs the SIGALRM handler and arms the interval timer.
    AlrmTimerPool();
    // Sets SIGALRM to be ignored.
    ~AlrmTimerPool() override;

private:
    struct itimerval mTimerValue;
    struct itimerval mPreviousValue;
};

// The process pool. Its ticks are the 50 ms steps of the monotonic clock since it was made, so
// ticks() is right whether or not the thread woke for them. The tick thread blocks in read() on
// a timer descriptor armed for the next tick at which a timer or a sleeper is due, and sleeps
// through the ticks at which nothing is: a program at rest wakes for its timers only, on the
// same 50 ms grid. A timer behind its schedule fires at each following tick until it has
// caught up.
class FdTimerPool : public TimerPool {
public:
    FdTimerPool();
    // Closes the descriptor.
    ~FdTimerPool() override;

    uint32_t ticks() const override;

protected:
    // Reads the expiry count and fires the tick of the clock; a read error other than EAGAIN
    // or EINTR prints it with perror ("error: ...") and ends the loop.
    void run() override;

    // Arms the descriptor for `tick` unless it is already armed for that tick or an earlier one.
    void wakeBy(uint32_t tick) override;

private:
    // Arms the descriptor for the start of tick `tick`; with mArmMutex held.
    void armLocked(uint32_t tick);

    int mFd;
    struct timespec mStart; // tick 0, on the monotonic clock
    Mutex mArmMutex;
    uint32_t mArmed; // the tick the descriptor is armed for, Timer::Stopped if none; mArmMutex
};

// A time-out that emits TIMEOUT (Int32Type: the pool's running time in milliseconds, a
// multiple of 50) when it fires, on the pool's tick thread. Receivers bind on it, usually a
// QueuedConnection so that the handler runs on their own task.
//
// Schedule: firing number k of a timer started at tick s with time-out t ms is due at tick
// round(t * k / 50 + s), so rounding errors do not add up (a 75 ms timer fires 2, 3, 5, 6, 8 ...
// ticks after its start). It fires at most once per tick; a timer several firings behind fires
// at each following tick until it has caught up.
//
// A firing works for the request origin that was current when the timer was started
// (RequestOrigin): it is current while TIMEOUT is emitted, so queued handlers take it along.
// A one-shot timer lets it go once it has fired; stop() and a new start() let it go too.
//
// Threads: every operation may be called from any thread, including from its own TIMEOUT
// handler (the lock is not held while TIMEOUT is emitted). Destroying it must not happen on
// the tick thread while it fires timers.
class Timer : public Signaller {
public:
    static constexpr uint32_t Stopped = 0xFFFFFFFFu;

    // Stopped, 1000 ms, repeating, debug limit 5; registers itself with the pool. The name is
    // kept, not copied (callers pass literals).
    Timer(const char* name, TimerPool* pool);
    // Unregisters from the pool; no firing runs after that.
    ~Timer() override;

    // Starts the schedule from the pool's current tick; restarts a running timer.
    void start();
    void stop();

    // Milliseconds between firings; used by the next start() and by every later
    // recomputation of the next firing.
    void setTimeout(int ms);
    // false: stop after the next firing.
    void setRepeat(bool repeat);
    // Stored only.
    void setDebugLimit(int limit);

    // The tick of firing number count.
    uint32_t calcNextTicks();

    // Called by the pool at every tick with its tick count; fires when due.
    void alarm(unsigned now);

    // The tick of the next firing; Stopped when stopped.
    uint32_t nextTick();

    const char* name() const { return mName; }

private:
    uint32_t calcNextTicksLocked() const;

    uint32_t mStartTick;
    uint32_t mCount;
    uint32_t mNextTick;
    int mTimeoutMs;
    const char* mName;
    int mDebugLimit;
    bool mRepeat;
    TimerPool* mPool;
    std::shared_ptr<RequestOrigin> mOrigin; // RequestOrigin::current() of the last start()
    Mutex mLock;                            // guards the fields above
};
