/*
 * Turns event times into two verdicts on a connection: whether a keep-alive's echo is late, and
 * whether sent data has gone unacknowledged too long. For the echo, handed records the keep-alive,
 * reached dates its delivery and sweep measures from there. Handing out a new number forgets the
 * old one, so sweep must judge it first.
 */
#include "SstKeepAlive.h"

#include <algorithm>

namespace ZEZ_KAR2204 {

bool SstKeepAlive::sweep(int64_t nowMs, int64_t echoLimitMs, int64_t& lateMs) {
    lateMs = 0;
    if (!supervising) {
        supervising = true;
        return false;
    }
    if (owed == 0 || deliveredMs == 0 || paused)
        return false;
    const int64_t since = std::max(deliveredMs, resumedMs);
    // A matching echo freezes the lateness: readable at 1000, echoed at 1400 and swept at 5000
    // gives 400; without the echo it gives 4000.
    const int64_t answered = echoed == owed ? echoedMs : nowMs;
    lateMs = answered - since;
    return lateMs > echoLimitMs;
}

void SstKeepAlive::handed(uint32_t number, uint64_t endOffset, int64_t nowMs) {
    owed = number;
    owedEnd = endOffset;
    heldMs = nowMs;
    deliveredMs = 0;
}

void SstKeepAlive::reached(uint64_t offset, int64_t nowMs) {
    if (owed == 0 || deliveredMs != 0)
        return;
    // At least 1, since 0 stands for not yet readable.
    if (offset >= owedEnd)
        deliveredMs = std::max<int64_t>(heldMs, 1);
    else
        heldMs = nowMs;
}

void SstKeepAlive::echo(uint32_t number, int64_t nowMs) {
    if (number != owed || owed == 0)
        return;
    echoed = number;
    echoedMs = nowMs;
}

void SstKeepAlive::readingPaused(bool on, int64_t nowMs) {
    if (paused && !on)
        resumedMs = nowMs;
    paused = on;
}

bool SstAckWatch::look(int64_t nowMs, uint32_t unacked, int64_t ackAgoMs, int64_t limitMs,
                       int64_t& silentMs) {
    silentMs = 0;
    const int64_t ackMs = nowMs - std::max<int64_t>(ackAgoMs, 0);
    if (unacked == 0) {
        waitingSinceMs = -1;
        lastAckMs = ackMs;
        return false;
    }
    if (waitingSinceMs < 0) {
        // First seen waiting: it was sent no earlier than the last look, taken as now.
        waitingSinceMs = nowMs;
    } else if (ackMs > lastAckMs + kSlackMs) {
        // The peer acknowledged something meanwhile: what still waits waits since then.
        waitingSinceMs = std::max(waitingSinceMs, ackMs);
    }
    // Kept from moving back, so jitter within the slack cannot make an old acknowledgement look
    // new.
    lastAckMs = std::max(lastAckMs, ackMs);
    silentMs = nowMs - waitingSinceMs;
    return silentMs > limitMs;
}

} // namespace ZEZ_KAR2204
