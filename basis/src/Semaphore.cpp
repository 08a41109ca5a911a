/*
 * Wraps a named POSIX semaphore, opened by the constructor and closed by the destructor. The waits
 * report failure, not success: false means the count was taken, true means it was not. When the
 * open fails the handle stays null, so every wait returns true at once and signal() does nothing.
 */
#include "basis/Semaphore.h"

#include "basis/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <time.h>

namespace {

constexpr long kPollPauseNs = 10000; // 10 us between the tries of a timed wait

unsigned initialValue(Semaphore::SemaphoreType type, unsigned initial) {
    switch (type) {
    case Semaphore::BinarySemaphore:
        return 0;
    case Semaphore::CountingSemaphore:
        return initial;
    case Semaphore::MutexSemaphore:
    default:
        return 1;
    }
}

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace

Semaphore::Semaphore(SemaphoreType type, unsigned initial, const char* name)
    : handle(nullptr), count(type == CountingSemaphore ? initial : 0) {
    if (name == nullptr) {
        ZELLogMsg(LogToStderr, "Semaphore: no name given");
        return;
    }
    // Mode and initial value apply only if this call creates the name; a semaphore that already
    // exists keeps its current count.
    sem_t* sem = sem_open(name, O_CREAT, 0600, initialValue(type, initial));
    if (sem == SEM_FAILED) {
        ZELLogMsg(LogToStderr, "Semaphore: cannot open %s: %s", name, strerror(errno));
        return;
    }
    handle = sem;
}

Semaphore::~Semaphore() {
    if (handle != nullptr)
        sem_close(handle);
}

bool Semaphore::waitBlock() {
    if (handle == nullptr)
        return true;
    int rc;
    do {
        rc = sem_wait(handle);
    } while (rc != 0 && errno == EINTR);
    return rc != 0;
}

// Polls waitNonBlock() against a monotonic deadline, so setting the wall clock does not change the
// wait. Zero seconds returns true without a try; otherwise at least one try comes before the
// deadline check.
bool Semaphore::waitBlock(unsigned seconds) {
    if (seconds == 0 || handle == nullptr)
        return true;
    const int64_t deadline = monotonicNs() + static_cast<int64_t>(seconds) * 1000000000LL;
    for (;;) {
        if (!waitNonBlock())
            return false;
        if (monotonicNs() >= deadline)
            return true;
        // An interrupted pause is simply shorter: the deadline decides, not the pauses.
        const timespec pause{0, kPollPauseNs};
        nanosleep(&pause, nullptr);
    }
}

bool Semaphore::waitNonBlock() {
    if (handle == nullptr)
        return true;
    int rc;
    do {
        rc = sem_trywait(handle);
    } while (rc != 0 && errno == EINTR);
    return rc != 0;
}

void Semaphore::signal() {
    if (handle != nullptr)
        sem_post(handle);
}
