#pragma once

// The pace at which writes of one parameter are taken: a write that comes when the parameter
// has been quiet for a whole interval is taken at once, and its interval starts; writes that
// come within the interval are held, the newest standing for every older one, and the newest is
// taken once, when the interval ends, starting the next interval. So a parameter written faster
// than anyone can use it is taken at most once per interval and its newest value always last,
// and a single write is taken as quickly as if nothing paced it.
//
// A plain rule: the caller keeps the held values and gives the time. Times are milliseconds on
// a monotonic clock, as unsigned 32-bit numbers that may wrap (differences are taken modulo
// 2^32). Not thread-safe: one owner thread.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace setstore {

class ChangePacer {
public:
    // intervalMs > 0.
    explicit ChangePacer(uint32_t intervalMs);

    // A write of `key` at nowMs. True: take it now (its interval starts now). False: hold it
    // until the interval ends (a write already held for the key is replaced by this one).
    bool offer(short key, uint32_t nowMs);

    // The held keys whose interval has ended by nowMs, in the order they were first held; each
    // is taken now, and its next interval starts now. Keys quiet for a whole interval, with
    // nothing held, are forgotten.
    std::vector<short> due(uint32_t nowMs);

    // Every held key, in the order it was first held, taken now whatever its interval: for a
    // request that must see every write before it.
    std::vector<short> takeAll(uint32_t nowMs);

    // The time at which the earliest held key falls due; none when nothing is held.
    std::optional<uint32_t> nextDueMs() const;

    bool isHeld(short key) const;
    bool holding() const { return mHeldCount > 0; }

private:
    struct Entry {
        uint32_t takenMs = 0; // start of the key's present interval
        bool held = false;
        uint64_t heldOrder = 0; // when held: the order in which keys were first held
    };

    std::vector<short> take(uint32_t nowMs, bool onlyDue);

    std::map<short, Entry> mKeys;
    uint32_t mIntervalMs;
    uint64_t mNextOrder = 0;
    int mHeldCount = 0;
};

} // namespace setstore
