#pragma once

#include <cstdint>

// A millisecond stopwatch. Its readings are taken on the monotonic clock, so intervals stay
// right when the wall clock is set; all differences are modulo 2^32 (right for intervals
// shorter than about 49.7 days).
class Clock {
public:
    // Stopped, start 0.
    Clock() = default;

    // Wall-clock milliseconds since the epoch, modulo 2^32.
    static uint32_t currentMillis();

    // Starts the clock now; returns the milliseconds between the previous start value (0
    // after construction or stop()) and now.
    unsigned restart();

    // 0 when stopped, else the milliseconds since the start.
    unsigned elapsed() const;

    // 0 when stopped, else the start value (a monotonic millisecond reading).
    unsigned time() const;

    void stop();

    bool running() const { return !stopped; }

private:
    static uint32_t nowMillis();

    uint32_t startMs = 0;
    bool stopped = true;
};
