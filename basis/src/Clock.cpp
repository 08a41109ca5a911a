/*
 * Measures elapsed milliseconds on the monotonic clock, which changes of the system time do not
 * disturb; currentMillis alone reads the wall clock.
 */
#include "basis/Clock.h"

#include <sys/time.h>
#include <time.h>

uint32_t Clock::currentMillis() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    const uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000u + tv.tv_usec / 1000;
    return static_cast<uint32_t>(ms);
}

uint32_t Clock::nowMillis() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000;
    return static_cast<uint32_t>(ms);
}

unsigned Clock::restart() {
    const uint32_t now = nowMillis();
    const uint32_t previous = startMs;
    startMs = now;
    stopped = false;
    return now - previous;
}

unsigned Clock::elapsed() const {
    // Unsigned subtraction survives the 32-bit wrap: a start of 0xFFFFFFF0 and a present of 0x10
    // give 32 ms.
    return stopped ? 0 : nowMillis() - startMs;
}

unsigned Clock::time() const {
    return stopped ? 0 : startMs;
}

void Clock::stop() {
    startMs = 0;
    stopped = true;
}
