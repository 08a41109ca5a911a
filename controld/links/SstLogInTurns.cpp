/*
 * Spaces out password checks per address. ask() grants a check at once, queues its ticket or
 * refuses it; due(), called again as time passes, hands out queued tickets. Both move the same
 * nextTurnMs on to nowMs + turnMs, so neither grants a check inside a turn the other began.
 * Nothing here locks, so callers must keep their calls from overlapping.
 */
#include "SstLogInTurns.h"

#include <algorithm>
#include <iterator>

namespace ZEZ_KAR2204 {

SstLogInTurns::Asked SstLogInTurns::ask(uint32_t address, uint64_t ticket, bool first,
                                        int64_t nowMs, const Gone& gone) {
    Peer& peer = peers[address];
    // The queue must be empty too, or a newcomer could overtake tickets still waiting for due().
    if (peer.waiting.empty() && nowMs >= peer.nextTurnMs) {
        peer.nextTurnMs = nowMs + turnMs;
        return {Answer::Now, std::nullopt};
    }
    // The checks of connections gone meanwhile make room first.
    std::erase_if(peer.waiting, [&gone](const Waiting& w) { return gone(w.ticket); });
    std::optional<uint64_t> displaced;
    if (peer.waiting.size() >= maxWaiting) {
        auto repeated = std::find_if(peer.waiting.rbegin(), peer.waiting.rend(),
                                     [](const Waiting& w) { return !w.first; });
        if (!first || repeated == peer.waiting.rend())
            return {Answer::Refused, std::nullopt};
        displaced = repeated->ticket;
        // base() lies one past the element a reverse iterator names, hence next(): for index 2 of
        // three, base() is end() and next().base() is index 2.
        peer.waiting.erase(std::next(repeated).base());
    }
    // First attempts go before the repeated ones, in their order.
    auto at = first ? std::find_if(peer.waiting.begin(), peer.waiting.end(),
                                   [](const Waiting& w) { return !w.first; })
                    : peer.waiting.end();
    peer.waiting.insert(at, {ticket, first});
    return {Answer::Queued, displaced};
}

std::vector<uint64_t> SstLogInTurns::due(int64_t nowMs, const Gone& gone) {
    std::vector<uint64_t> out;
    for (auto it = peers.begin(); it != peers.end();) {
        Peer& peer = it->second;
        while (!peer.waiting.empty() && gone(peer.waiting.front().ticket))
            peer.waiting.pop_front();
        if (!peer.waiting.empty() && nowMs >= peer.nextTurnMs) {
            peer.nextTurnMs = nowMs + turnMs;
            out.push_back(peer.waiting.front().ticket);
            peer.waiting.pop_front();
        }
        // Counted from the end of the turn: granted at 1000 with turnMs 2000, an idle address goes
        // once nowMs exceeds 63000.
        if (peer.waiting.empty() && nowMs - peer.nextTurnMs > kMemoryMs)
            it = peers.erase(it);
        else
            ++it;
    }
    return out;
}

std::shared_ptr<LogLimiter> SstLogInTurns::refusals(uint32_t address) {
    return peers[address].refusals;
}

std::size_t SstLogInTurns::waiting() const {
    std::size_t count = 0;
    for (const auto& [address, peer] : peers)
        count += peer.waiting.size();
    return count;
}

} // namespace ZEZ_KAR2204
