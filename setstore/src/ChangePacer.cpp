/*
 * Limits how often a change of each key is passed on. offer lets the first change through and
 * holds one that comes within the interval; due later returns held keys whose interval is over,
 * and takeAll returns every held key at once. The caller supplies the time and can ask nextDueMs
 * when to call due again.
 */
#include "setstore/ChangePacer.h"

#include <algorithm>
#include <utility>

namespace setstore {

namespace {

// Milliseconds from `from` to `to` on the wrapping clock.
uint32_t elapsed(uint32_t from, uint32_t to) {
    // Unsigned subtraction survives the wrap: from 0xFFFFFFF0 to 0x10 gives 32.
    return to - from;
}

} // namespace

ChangePacer::ChangePacer(uint32_t intervalMs) : mIntervalMs(intervalMs > 0 ? intervalMs : 1) {}

bool ChangePacer::offer(short key, uint32_t nowMs) {
    const auto found = mKeys.find(key);
    if (found == mKeys.end()) {
        mKeys.emplace(key, Entry{nowMs, false, 0});
        return true;
    }
    Entry& entry = found->second;
    // Further changes of a held key merge into the one waiting.
    if (entry.held)
        return false;
    if (elapsed(entry.takenMs, nowMs) >= mIntervalMs) {
        entry.takenMs = nowMs;
        return true;
    }
    entry.held = true;
    entry.heldOrder = mNextOrder++;
    ++mHeldCount;
    return false;
}

std::vector<short> ChangePacer::due(uint32_t nowMs) {
    return take(nowMs, true);
}

std::vector<short> ChangePacer::takeAll(uint32_t nowMs) {
    return take(nowMs, false);
}

std::vector<short> ChangePacer::take(uint32_t nowMs, bool onlyDue) {
    std::vector<std::pair<uint64_t, short>> taken;
    for (auto it = mKeys.begin(); it != mKeys.end();) {
        Entry& entry = it->second;
        const bool intervalOver = elapsed(entry.takenMs, nowMs) >= mIntervalMs;
        if (entry.held && (intervalOver || !onlyDue)) {
            taken.emplace_back(entry.heldOrder, it->first);
            entry.held = false;
            entry.takenMs = nowMs;
            --mHeldCount;
        } else if (!entry.held && intervalOver) {
            // Forgetting an idle key loses nothing: its next offer would pass anyway.
            it = mKeys.erase(it);
            continue;
        }
        ++it;
    }
    // Hands keys out in the order they were held, not in map order.
    std::sort(taken.begin(), taken.end());
    std::vector<short> keys;
    keys.reserve(taken.size());
    for (const auto& [order, key] : taken)
        keys.push_back(key);
    return keys;
}

std::optional<uint32_t> ChangePacer::nextDueMs() const {
    std::optional<uint32_t> earliest;
    for (const auto& [key, entry] : mKeys) {
        if (!entry.held)
            continue;
        const uint32_t at = entry.takenMs + mIntervalMs;
        // Held keys fall due within one interval of each other, so the wrapped difference
        // orders them.
        if (!earliest || static_cast<int32_t>(at - *earliest) < 0)
            earliest = at;
    }
    return earliest;
}

bool ChangePacer::isHeld(short key) const {
    const auto found = mKeys.find(key);
    return found != mKeys.end() && found->second.held;
}

} // namespace setstore
