/*
 * Decides whether a new connection gets a place in a limited table, is refused, or takes over
 * another's place, sharing the places out among client addresses. The choice only reads the table:
 * a replaced place stays in it until closed() is called with its id. opened() and served() both
 * advance one counter, so a lower order means longer without being opened or served.
 */
#include "ConnectionPlaces.h"

#include <algorithm>
#include <utility>

ConnectionPlaces::ConnectionPlaces(int maxConnections, std::uint32_t idleTimeoutMs,
                                   std::uint32_t keepMs)
    : mMax(std::max(0, maxConnections)), mIdleMs(idleTimeoutMs), mKeepMs(keepMs) {}

PlaceChoice ConnectionPlaces::choose(std::uint32_t address, std::uint32_t nowMs) const {
    std::map<std::uint32_t, int> perAddress;
    for (const auto& [id, place] : mPlaces)
        ++perAddress[place.address];
    PlaceChoice choice;
    choice.taken = taken();
    const auto own = perAddress.find(address);
    choice.fromAddress = own == perAddress.end() ? 0 : own->second;
    choice.addresses = static_cast<int>(perAddress.size()) + (own == perAddress.end() ? 1 : 0);
    if (choice.taken < mMax)
        return choice;
    // With 8 places and 3 addresses, an address holding 2 is below its share (2 * 3 < 8), one
    // holding 3 is not (9 >= 8).
    choice.kind = PlaceChoice::Kind::Refuse;
    // Below its share: fromAddress < mMax / addresses, exactly (no rounding).
    if (std::int64_t{choice.fromAddress} * choice.addresses >= mMax) {
        // At or over its share: only a place of its own address, the one served least recently
        // (never served first), and not one served within the keep time.
        const Place* oldest = nullptr;
        for (const auto& [id, place] : mPlaces) {
            if (place.address != address)
                continue;
            if (!oldest || (!place.servedOnce && oldest->servedOnce) ||
                (place.servedOnce == oldest->servedOnce && place.order < oldest->order)) {
                oldest = &place;
                choice.connection = id;
            }
        }
        // The unsigned difference stays right when the millisecond counter wraps. A place never
        // served has no keep time.
        if (!oldest || (oldest->servedOnce && nowMs - oldest->lastServedMs < mKeepMs)) {
            choice.connection = 0;
            return choice;
        }
        choice.kind = PlaceChoice::Kind::Replace;
        return choice;
    }
    // The newcomer is below its share, so the place comes from whichever address holds the most;
    // the keep time does not count here.
    int most = 0;
    for (const auto& [a, n] : perAddress)
        most = std::max(most, n);
    if (most < 2)
        return choice; // every address holds one place, which it keeps
    const Place* oldest = nullptr;
    for (const auto& [id, place] : mPlaces) {
        if (perAddress[place.address] != most)
            continue;
        if (!oldest || place.order < oldest->order) {
            oldest = &place;
            choice.connection = id;
        }
    }
    choice.kind = PlaceChoice::Kind::Replace;
    return choice;
}

void ConnectionPlaces::opened(std::uint64_t id, std::uint32_t address, std::uint32_t nowMs) {
    // The opening time stands in for the last service, so a connection that never sends a request
    // still becomes idle.
    mPlaces[id] = Place{address, nowMs, ++mOrder, false};
}

void ConnectionPlaces::served(std::uint64_t id, std::uint32_t nowMs) {
    const auto it = mPlaces.find(id);
    if (it == mPlaces.end())
        return;
    it->second.lastServedMs = nowMs;
    it->second.order = ++mOrder;
    it->second.servedOnce = true;
}

void ConnectionPlaces::closed(std::uint64_t id) {
    mPlaces.erase(id);
}

std::vector<std::uint64_t> ConnectionPlaces::idle(std::uint32_t nowMs) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found; // order, id
    for (const auto& [id, place] : mPlaces)
        if (nowMs - place.lastServedMs >= mIdleMs)
            found.emplace_back(place.order, id);
    // Sorts by order, so the ids come back longest unused first.
    std::sort(found.begin(), found.end());
    std::vector<std::uint64_t> ids;
    for (const auto& [order, id] : found)
        ids.push_back(id);
    return ids;
}

int ConnectionPlaces::heldBy(std::uint32_t address) const {
    return static_cast<int>(std::count_if(mPlaces.begin(), mPlaces.end(), [address](const auto& e) {
        return e.second.address == address;
    }));
}

std::uint32_t ConnectionPlaces::lastServedMs(std::uint64_t id) const {
    const auto it = mPlaces.find(id);
    // An unknown id gives 0, which is also a possible time.
    return it == mPlaces.end() ? 0 : it->second.lastServedMs;
}
