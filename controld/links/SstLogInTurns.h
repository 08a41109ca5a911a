#pragma once

#include "basis/LogLimiter.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ZEZ_KAR2204 {

// The turns of the password checks (log-ins, password changes) of each peer address: one
// check of an address at a time, at least a turn apart, so that a guesser cannot try faster
// than that whatever it opens. Pure: the clock is handed in, and a check is a ticket that
// the caller maps to its work.
//
// The checks waiting for their address's turn are bounded per address. A connection's first
// attempt goes ahead of the repeated ones of its address, and when the address is full it
// takes the place of the newest repeated one: guessers that share the address cannot keep a
// fresh log-in out.
class SstLogInTurns {
public:
    // Asked of a waiting ticket: true when its connection has gone; the ticket is then
    // dropped for good.
    using Gone = std::function<bool(uint64_t ticket)>;

    enum class Answer {
        Now,    // the address's turn: check it at once
        Queued, // waits for its turn (due() hands it out)
        Refused // the address has no room for it
    };
    struct Asked {
        Answer answer;
        // Queued only: the repeated check that gave its place up, never to be handed out.
        std::optional<uint64_t> displaced;
    };

    SstLogInTurns(int64_t turnMs, std::size_t maxWaitingPerAddress)
        : turnMs(turnMs), maxWaiting(maxWaitingPerAddress) {}

    // A check `ticket` of `address`; `first`: its connection's first attempt.
    Asked ask(uint32_t address, uint64_t ticket, bool first, int64_t nowMs, const Gone& gone);
    // The checks whose turn has come at nowMs, at most one per address; the waiting checks of
    // connections gone meanwhile are dropped first. Addresses with nothing left to hold back
    // are forgotten a while after their last turn.
    std::vector<uint64_t> due(int64_t nowMs, const Gone& gone);

    // The refusals' line limiter of an address (kept as long as the address is remembered).
    std::shared_ptr<LogLimiter> refusals(uint32_t address);
    // Checks waiting for their turn, over all addresses.
    std::size_t waiting() const;
    std::size_t addresses() const { return peers.size(); }
    void clear() { peers.clear(); }

    // How long an address is remembered after its last turn, so that its refusals stay limited.
    static constexpr int64_t kMemoryMs = 60000;

private:
    struct Waiting {
        uint64_t ticket;
        bool first;
    };
    struct Peer {
        int64_t nextTurnMs = 0; // no check for the address before this
        std::deque<Waiting> waiting;
        std::shared_ptr<LogLimiter> refusals = std::make_shared<LogLimiter>(60000);
    };

    const int64_t turnMs;
    const std::size_t maxWaiting;
    std::map<uint32_t, Peer> peers;
};

} // namespace ZEZ_KAR2204
