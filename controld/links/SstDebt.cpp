/*
 * Keeps a connection's outgoing frames in order and counts the bytes not yet handed over. add
 * takes a frame whole or refuses it, next points into the front frame, and took advances that
 * frame by what the socket accepted. The pointer from next should be used before any further add,
 * took or clear. owed and owedBroadcast equal the unsent bytes of all frames and of broadcast
 * frames, so whatever changes a frame adjusts both.
 */
#include "SstDebt.h"

#include <algorithm>

namespace ZEZ_KAR2204 {

SstDebt::Outcome SstDebt::add(std::vector<unsigned char> bytes, Kind kind,
                              std::size_t broadcastShare, uint32_t key, uint32_t number) {
    const std::size_t size = bytes.size();
    if (key != kNoKey) {
        auto waiting = waitingByKey.find(key);
        if (waiting != waitingByKey.end() && !frames.empty()) {
            // Sequence numbers are consecutive and frames leave only at the front, so the
            // difference is the index: front 7 and waiting 9 give 2.
            Frame& old = frames[static_cast<std::size_t>(waiting->second - frames.front().seq)];
            if (old.done == 0) {
                // In the older one's place: it is bounded by the parameters there are, so it
                // is never beyond the share. A reply's value stays a reply.
                const bool broadcast = old.kind == Kind::Broadcast && kind == Kind::Broadcast;
                const std::size_t before = old.bytes.size();
                // The old frame is unbegun, so all its bytes are in `owed` and the subtraction
                // cannot go below zero.
                if (owed - before + size > owedLimitBytes)
                    return Outcome::OwesTooMuch;
                owed = owed - before + size;
                if (old.kind == Kind::Broadcast)
                    owedBroadcast -= before;
                if (broadcast)
                    owedBroadcast += size;
                old.kind = broadcast ? Kind::Broadcast : Kind::Reply;
                old.bytes = std::move(bytes);
                peak = std::max(peak, owed);
                return Outcome::Replaced;
            }
        }
    }
    // Both refusals come before any change, so a refused frame leaves the queue, key map and
    // counters as they were.
    if (owed + size > owedLimitBytes)
        return Outcome::OwesTooMuch;
    if (kind == Kind::Broadcast && owedBroadcast + size > broadcastShare)
        return Outcome::OverShare;
    owed += size;
    if (kind == Kind::Broadcast)
        owedBroadcast += size;
    peak = std::max(peak, owed);
    const uint64_t seq = nextSeq++;
    if (key != kNoKey)
        waitingByKey[key] = seq;
    frames.push_back({std::move(bytes), 0, kind, key, number, seq});
    return Outcome::Queued;
}

const unsigned char* SstDebt::next(std::size_t& left) const {
    if (frames.empty()) {
        left = 0;
        return nullptr;
    }
    const Frame& front = frames.front();
    left = front.bytes.size() - front.done;
    return front.bytes.data() + front.done;
}

void SstDebt::forget(const Frame& frame) {
    if (frame.key == kNoKey)
        return;
    auto waiting = waitingByKey.find(frame.key);
    // The sequence number is compared so that an entry already pointing to a newer frame of this
    // key survives.
    if (waiting != waitingByKey.end() && waiting->second == frame.seq)
        waitingByKey.erase(waiting);
}

uint32_t SstDebt::took(std::size_t n) {
    if (frames.empty() || n == 0)
        return 0;
    Frame& front = frames.front();
    // Only the front frame advances, so a count beyond its remaining bytes never spills into the
    // next one.
    n = std::min(n, front.bytes.size() - front.done);
    if (front.done == 0)
        forget(front); // begun: no longer replaceable
    front.done += n;
    handed += n;
    owed -= n;
    if (front.kind == Kind::Broadcast)
        owedBroadcast -= n;
    if (front.done < front.bytes.size())
        return 0;
    // Read before pop_front destroys the frame.
    const uint32_t number = front.kind == Kind::KeepAlive ? front.number : 0;
    frames.pop_front();
    return number;
}

void SstDebt::clear() {
    // Swapping with an empty container releases the storage; peak, handed and nextSeq keep their
    // values.
    std::deque<Frame>().swap(frames);
    std::unordered_map<uint32_t, uint64_t>().swap(waitingByKey);
    owed = 0;
    owedBroadcast = 0;
}

std::size_t SstDebt::share(std::size_t budget, int loggedIn) {
    return budget / static_cast<std::size_t>(std::max(1, loggedIn));
}

} // namespace ZEZ_KAR2204
