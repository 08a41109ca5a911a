/*
 * Lets one log line through per interval and counts those held back, so that the next one to pass
 * can report them.
 */
#include "basis/LogLimiter.h"

#include "basis/Log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

int64_t LogLimiter::nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool LogLimiter::allow(unsigned* heldBack) {
    return allowAt(nowMs(), heldBack);
}

bool LogLimiter::allowAt(int64_t now, unsigned* heldBack) {
    MutexLocker guard(lock);
    // With an interval of 1000 and a pass at 5000, calls at 5400 and 5999 are held, and one at
    // 6000 passes with a count of 2.
    if (any && now - lastMs < intervalMs) {
        ++held;
        return false;
    }
    if (heldBack != nullptr)
        *heldBack = held;
    held = 0;
    any = true;
    lastMs = now;
    return true;
}

// The next call passes whatever the time, and still reports the lines held so far.
void LogLimiter::reset() {
    MutexLocker guard(lock);
    any = false;
}

bool ZELLogLimited(LogLimiter& limiter, int dest, const char* format, ...) {
    unsigned heldBack = 0;
    if (!limiter.allow(&heldBack))
        return false;
    char text[1024];
    va_list args;
    va_start(args, format);
    // Cuts longer text to 1023 characters.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (heldBack > 0)
        ZELLogMsg(dest, "%s (%u more since the last)", text, heldBack);
    else
        ZELLogMsg(dest, "%s", text);
    return true;
}
