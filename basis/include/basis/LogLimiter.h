#pragma once

#include "basis/Mutex.h"

#include <cstdint>

// Holds back the repeated lines of one cause: at most one line per interval. The first line of
// an interval reports how many lines of the same cause were held back since the last one
// written. Intervals are measured on the monotonic clock. Any thread may use one limiter.
//
//     static LogLimiter bindFailed(60000);
//     ZELLogLimited(bindFailed, LogToBoth, "cannot bind port %d: %s", port, strerror(err));
class LogLimiter {
public:
    explicit LogLimiter(int64_t intervalMs = 60000) : intervalMs(intervalMs) {}

    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // True when a line may be written now. Then *heldBack (when given) receives the number of
    // lines held back since the last line allowed, and that count starts again at 0; when
    // false the line is counted as held back.
    bool allow(unsigned* heldBack = nullptr);

    // The same at a given monotonic millisecond reading (for tests that drive time by hand).
    bool allowAt(int64_t nowMs, unsigned* heldBack = nullptr);

    // Ends an episode: the next line is allowed at once, whenever it comes. The count of lines
    // held back is kept for that line.
    void reset();

    // Monotonic milliseconds, as allow() reads them.
    static int64_t nowMs();

private:
    Mutex lock;
    const int64_t intervalMs;
    int64_t lastMs = 0;
    bool any = false;
    unsigned held = 0;
};

// ZELLogMsg through a limiter: the line is written when the limiter allows it, followed by
// " (N more since the last)" when lines were held back. Returns true when it was written.
bool ZELLogLimited(LogLimiter& limiter, int dest, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
