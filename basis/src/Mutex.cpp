/*
 * Wraps the pthread locks and adds a condition variable whose timeouts run on the monotonic clock.
 * MutexLocker ties a Mutex to a scope. A Cond borrows its Mutex by pointer, and the caller must
 * hold that mutex in each wait: pthread releases it while the thread sleeps and retakes it before
 * returning.
 */
#include "basis/Mutex.h"

#include <cerrno>
#include <ctime>

Mutex::Mutex() {
    pthread_mutexattr_init(&attr);
    // With this type, a second lock by the owner fails with EDEADLK instead of hanging.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex, &attr);
}

Mutex::~Mutex() {
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attr);
}

bool Mutex::tryLock() {
    return pthread_mutex_trylock(&mutex) != EBUSY;
}

MutexLocker::MutexLocker(Mutex& m, bool tryOnly) : mutex(m), locked(false) {
    if (tryOnly)
        locked = mutex.tryLock();
    else
        locked = mutex.lock() == 0;
}

// Releases only what this locker took, so a nested locker whose lock() failed leaves the outer
// lock in place.
MutexLocker::~MutexLocker() {
    if (locked)
        mutex.unlock();
}

RWLock::RWLock() {
    pthread_rwlockattr_init(&attr);
    pthread_rwlock_init(&rwlock, &attr);
}

RWLock::~RWLock() {
    // Waits for present holders to let go; no thread may start using the lock after that.
    pthread_rwlock_wrlock(&rwlock);
    pthread_rwlock_unlock(&rwlock);
    pthread_rwlock_destroy(&rwlock);
    pthread_rwlockattr_destroy(&attr);
}

void RWLock::lockRead() {
    pthread_rwlock_rdlock(&rwlock);
}

void RWLock::lockWrite() {
    pthread_rwlock_wrlock(&rwlock);
}

void RWLock::unlock() {
    pthread_rwlock_unlock(&rwlock);
}

bool RWLock::tryLockRead() {
    return pthread_rwlock_tryrdlock(&rwlock) != EBUSY;
}

bool RWLock::tryLockWrite() {
    return pthread_rwlock_trywrlock(&rwlock) != EBUSY;
}

namespace {

timespec deadlineAfter(unsigned ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 1500 ms after 10.7 s gives 11 s and
    // 1200000000 ns, which becomes 12.2 s.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

} // namespace

Cond::Cond(Mutex& m) : mutex(&m) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock that deadlineAfter() reads, or the deadlines would mean another time.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
}

Cond::~Cond() {
    pthread_cond_destroy(&cond);
}

void Cond::signal() {
    pthread_cond_signal(&cond);
}

bool Cond::wait(unsigned ms) {
    if (ms > 0)
        return waitTimed(ms);
    pthread_cond_wait(&cond, &mutex->mutex);
    return true;
}

bool Cond::waitTimed(unsigned ms) {
    const timespec deadline = deadlineAfter(ms);
    // The deadline is absolute, so a wait interrupted by a signal handler resumes towards
    // the same end and keeps its full time.
    return pthread_cond_timedwait(&cond, &mutex->mutex, &deadline) == ETIMEDOUT;
}

bool Cond::wait(CondEvaluator& predicate, unsigned ms) {
    if (ms > 0)
        return waitTimed(predicate, ms);
    while (!predicate.evaluate())
        pthread_cond_wait(&cond, &mutex->mutex);
    return false;
}

bool Cond::waitTimed(CondEvaluator& predicate, unsigned ms) {
    // Fixed before the loop, so early wake-ups do not prolong the wait.
    const timespec deadline = deadlineAfter(ms);
    while (!predicate.evaluate()) {
        // The predicate may come true just as time runs out, so it is asked once more; a true
        // result means it was still false at the end.
        if (pthread_cond_timedwait(&cond, &mutex->mutex, &deadline) == ETIMEDOUT)
            return !predicate.evaluate();
    }
    return false;
}
