/*
 * Decides, on values handed in, which connection without a log-in keeps a place, which address is
 * held back, whose password check runs next and what becomes of an early frame. The caller asks
 * heldUntil first, copies favoured and suspect into each SstPlace, calls chooseSstPlace, then
 * closes the connection whose serial comes back. refused and loggedIn write the entries those
 * verdicts are read from, and prune bounds them. Nothing here locks, so callers must serialise
 * access to a shared SstHoldBack.
 */
#include "SstAdmission.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>

namespace ZEZ_KAR2204 {

// With 8 places, A holding 6 and B holding 2, a newcomer from C makes three addresses and a share
// of 8 / 3 = 2. C holds none and no place is free, so A's newest connection is named.
SstPlaceChoice chooseSstPlace(const std::vector<SstPlace>& pending, uint32_t address, bool favoured,
                              int places) {
    SstPlaceChoice choice;
    choice.taken = static_cast<int>(pending.size());
    struct Held {
        int count = 0;
        uint64_t newest = 0;
        bool favoured = false;
        bool suspect = false;
    };
    std::map<uint32_t, Held> held;
    for (const SstPlace& p : pending) {
        Held& h = held[p.address];
        ++h.count;
        h.newest = std::max(h.newest, p.serial);
        h.favoured = h.favoured || p.favoured;
        h.suspect = h.suspect || p.suspect;
    }
    const auto own = held.find(address);
    choice.fromAddress = own == held.end() ? 0 : own->second.count;
    // Counting a newcomer that holds nothing yet also keeps the divisor at least 1 when nobody is
    // pending.
    const int addresses = static_cast<int>(held.size()) + (own == held.end() ? 1 : 0);
    choice.share = std::max(1, places / addresses);
    if (places <= 0) {
        choice.kind = SstPlaceChoice::Kind::Refuse;
        return choice;
    }
    // An address at its share goes on to the replacement rules even while places are free, so it
    // can only swap one of its own.
    const bool atShare = !favoured && choice.fromAddress >= choice.share;
    if (!atShare && choice.taken < places)
        return choice;
    const Held* most = nullptr;
    if (!atShare) {
        // Below its share and no place free: the address holding the most gives its newest
        // up. A favoured newcomer takes from the others first.
        for (const auto& [a, h] : held) {
            // A favoured address keeps its share against the others.
            if (a == address || (h.favoured && !favoured && h.count <= choice.share))
                continue;
            // For a favoured newcomer favour outranks count: an address without it that holds 1
            // yields before a favoured one that holds 5.
            if (most && favoured && h.favoured != most->favoured) {
                if (!h.favoured)
                    most = &h;
                continue;
            }
            if (!most || h.count > most->count ||
                (h.count == most->count &&
                 (h.favoured != most->favoured ? !h.favoured
                  : h.suspect != most->suspect ? h.suspect
                                               : h.newest > most->newest)))
                most = &h;
        }
        // Never from an address that holds no more than the newcomer's.
        if (most && (!favoured || most->favoured) && most->count <= choice.fromAddress)
            most = nullptr;
    }
    if (most) {
        choice.kind = SstPlaceChoice::Kind::Replace;
        choice.serial = most->newest;
        return choice;
    }
    // Its own place: the oldest of its address with nothing under way.
    const SstPlace* oldest = nullptr;
    for (const SstPlace& p : pending)
        if (p.address == address && p.logIn != SstPlace::LogIn::UnderWay &&
            (!oldest || p.serial < oldest->serial))
            oldest = &p;
    if (!oldest) {
        choice.kind = SstPlaceChoice::Kind::Refuse;
        return choice;
    }
    choice.kind = SstPlaceChoice::Kind::Replace;
    choice.serial = oldest->serial;
    return choice;
}

// An expired hold reads as 0 but its entry stays, so the next refusal continues the streak rather
// than starting at firstMs.
int64_t SstHoldBack::heldUntil(uint32_t address, int64_t nowMs) const {
    const auto it = entries.find(address);
    if (it == entries.end() || trusted(it->second, nowMs) || it->second.until <= nowMs)
        return 0;
    return it->second.until;
}

bool SstHoldBack::favoured(uint32_t address, int64_t nowMs) const {
    const auto it = entries.find(address);
    return it != entries.end() && trusted(it->second, nowMs);
}

bool SstHoldBack::suspect(uint32_t address, int64_t nowMs) const {
    const auto it = entries.find(address);
    return it != entries.end() && !trusted(it->second, nowMs) && it->second.refusals > 0;
}

int64_t SstHoldBack::refused(uint32_t address, int64_t nowMs) {
    // Pruning comes before the entry is looked up, since it could otherwise erase the entry that
    // the reference below points to.
    if (entries.size() >= limits.maxAddresses && entries.count(address) == 0)
        prune(nowMs);
    Entry& e = entries[address];
    if (trusted(e, nowMs))
        return 0;
    // The cap keeps the counter from overflowing. With the default limits the holds run 1000,
    // 2000, 4000 and so on to 32000 ms; the seventh doubles to 64000 and is cut to 60000.
    e.refusals = std::min(e.refusals + 1, 31);
    int64_t hold = limits.firstMs;
    for (int i = 1; i < e.refusals && hold < limits.maxMs; ++i)
        hold *= 2;
    hold = std::min(hold, limits.maxMs);
    e.until = nowMs + hold;
    return hold;
}

void SstHoldBack::loggedIn(uint32_t address, int64_t nowMs) {
    if (entries.size() >= limits.maxAddresses && entries.count(address) == 0)
        prune(nowMs);
    Entry& e = entries[address];
    // Clearing the streak matters once the trust lapses: the next refusal then starts at firstMs
    // again.
    e.refusals = 0;
    e.until = 0;
    e.loggedInMs = nowMs;
}

void SstHoldBack::prune(int64_t nowMs) {
    // A streak whose hold ended longer ago than the longest hold is over.
    std::erase_if(entries, [&](const auto& entry) {
        return !trusted(entry.second, nowMs) && entry.second.until + limits.maxMs <= nowMs;
    });
    if (entries.size() < limits.maxAddresses)
        return;
    // Still full: the holds that end first go first, the favoured addresses last.
    std::vector<std::pair<int64_t, uint32_t>> order;
    order.reserve(entries.size());
    for (const auto& [a, e] : entries)
        order.emplace_back(trusted(e, nowMs) ? INT64_MAX : e.until, a);
    std::sort(order.begin(), order.end());
    // One entry fewer than the limit, so that the address the caller is about to add still fits:
    // 4096 leaves 4095.
    const std::size_t keep = limits.maxAddresses > 1 ? limits.maxAddresses - 1 : 0;
    for (std::size_t i = 0; entries.size() > keep && i < order.size(); ++i)
        entries.erase(order[i].second);
}

void SstCheckQueue::push(uint32_t address, bool favoured, uint64_t ticket) {
    Round& round = rounds[favoured ? 0 : 1];
    std::deque<uint64_t>& checks = round.checks[address];
    // An address stands in the order once, however many checks it has; a second entry would give
    // it extra turns and outlive its map entry.
    if (checks.empty())
        round.order.push_back(address);
    checks.push_back(ticket);
    ++count;
}

// If A pushes tickets 1 and 2 and B then pushes 3, all in one round, they come out as 1, 3, 2,
// because A goes to the back after each turn.
std::optional<uint64_t> SstCheckQueue::pop() {
    for (Round& round : rounds) {
        if (round.order.empty())
            continue;
        const uint32_t address = round.order.front();
        round.order.pop_front();
        auto it = round.checks.find(address);
        const uint64_t ticket = it->second.front();
        it->second.pop_front();
        if (it->second.empty())
            round.checks.erase(it);
        else
            round.order.push_back(address);
        --count;
        return ticket;
    }
    return std::nullopt;
}

SstEarlyFrame judgeEarlyFrame(int counted, int64_t acceptedMs, int64_t nowMs, SstEarlyKind kind,
                              const SstGate& gate) {
    // The time is judged first, so even a log-in is too late after the gate; a frame at exactly
    // gateMs still passes.
    if (nowMs - acceptedMs > gate.gateMs)
        return SstEarlyFrame::TooLate;
    if (kind == SstEarlyKind::LogIn)
        return SstEarlyFrame::Take;
    // The current frame is not in `counted` yet: with a limit of 32, a count of 31 passes and 32
    // closes.
    if (counted + 1 > gate.maxFrames)
        return SstEarlyFrame::TooMany;
    return kind == SstEarlyKind::Other ? SstEarlyFrame::Drop : SstEarlyFrame::Take;
}

} // namespace ZEZ_KAR2204
