#pragma once

#include <pthread.h>

// The locking primitives every class of the framework is built on.
//
// All of them are thin wrappers over the pthread objects and may be used from any thread.
// None of them is copyable.

// An error-checking, non-recursive mutex. A second lock() by the owning thread, or an
// unlock() by a thread that does not own it, returns an error code (EDEADLK, EPERM) instead
// of blocking or corrupting the mutex.
class Mutex {
public:
    Mutex();
    ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Both return the pthread result code (0 on success).
    int lock() { return pthread_mutex_lock(&mutex); }
    int unlock() { return pthread_mutex_unlock(&mutex); }

    // True when the lock was taken; false only when the mutex is held (the platform answers
    // busy).
    bool tryLock();

private:
    friend class Cond;

    pthread_mutex_t mutex;
    pthread_mutexattr_t attr;
};

// Scoped lock. With tryOnly false the constructor blocks until the mutex is held; with
// tryOnly true it makes one attempt and records the outcome in isLocked(). The destructor
// unlocks only what the constructor locked.
class MutexLocker {
public:
    explicit MutexLocker(Mutex& mutex, bool tryOnly = false);
    ~MutexLocker();

    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

    bool isLocked() const { return locked; }

private:
    Mutex& mutex;
    bool locked;
};

// A pthread read-write lock with the platform's default attributes, which prefer readers: a
// thread that holds the read lock may take it again even while a writer waits. A thread that
// holds a read lock must not ask for the write lock.
class RWLock {
public:
    RWLock();
    // Takes and releases the write lock first, so it waits for the current holders.
    ~RWLock();

    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void lockRead();
    void lockWrite();
    // Releases either kind of lock.
    void unlock();

    // True when the lock was taken; false only when it is busy.
    bool tryLockRead();
    bool tryLockWrite();

private:
    pthread_rwlock_t rwlock;
    pthread_rwlockattr_t attr;
};

// A condition variable bound to one Mutex. Every wait is called with the bound mutex held
// and returns with it held. Time-outs are measured on the monotonic clock, so setting the
// system clock neither stretches nor cuts a wait. There is no broadcast: signal() wakes one
// waiter.
class Cond {
public:
    // The predicate of the predicate waits; evaluate() is called with the bound mutex held
    // and returns true when the awaited condition holds.
    class CondEvaluator {
    public:
        virtual ~CondEvaluator() = default;
        virtual bool evaluate() = 0;
    };

    explicit Cond(Mutex& mutex);
    ~Cond();

    Cond(const Cond&) = delete;
    Cond& operator=(const Cond&) = delete;

    void signal();

    // ms = 0: one wait without time-out; the caller re-checks its condition in a loop (a
    // wake-up may be spurious). Returns true. ms > 0: waitTimed(ms).
    bool wait(unsigned ms = 0);

    // Waits until signalled or until ms milliseconds have passed. Returns true when the
    // time ran out, false when woken earlier (a wake-up may be spurious: re-check).
    bool waitTimed(unsigned ms);

    // ms > 0: waitTimed(predicate, ms). ms = 0: waits without time-out until
    // predicate.evaluate() is true; returns false.
    bool wait(CondEvaluator& predicate, unsigned ms = 0);

    // Waits until predicate.evaluate() is true or ms milliseconds have passed. Returns true
    // when the time ran out with the predicate still false, false when the predicate holds.
    bool waitTimed(CondEvaluator& predicate, unsigned ms);

private:
    Mutex* mutex;
    pthread_cond_t cond;
};
