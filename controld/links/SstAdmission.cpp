#include "SstAdmission.h"

#include <algorithm>
#include <map>

namespace ZEZ_KAR2204 {

SstPlaceChoice chooseSstPlace(const std::vector<SstPlace>& pending, uint32_t address,
                              const SstPlaceLimits& limits) {
    SstPlaceChoice choice;
    choice.taken = static_cast<int>(pending.size());
    std::map<uint32_t, int> held;
    int idleFromAddress = 0;
    for (const SstPlace& p : pending) {
        ++held[p.address];
        if (p.address == address) {
            ++choice.fromAddress;
            if (p.logIn != SstPlace::LogIn::UnderWay)
                ++idleFromAddress;
        }
    }
    // An address's log-ins under way are bounded by the checks it may have waiting; its
    // share of places bounds only its other connections.
    const bool addressFull = idleFromAddress >= limits.perAddress;
    if (!addressFull && choice.taken < limits.places)
        return choice;
    const SstPlace* victim = nullptr;
    for (const SstPlace& p : pending) {
        if (p.logIn == SstPlace::LogIn::UnderWay)
            continue;
        if (addressFull && p.address != address)
            continue;
        if (!victim) {
            victim = &p;
            continue;
        }
        const int mine = held[p.address];
        const int theirs = held[victim->address];
        if (mine > theirs || (mine == theirs && p.serial < victim->serial))
            victim = &p;
    }
    if (!victim) {
        choice.kind = SstPlaceChoice::Kind::Refuse;
        return choice;
    }
    choice.kind = SstPlaceChoice::Kind::Replace;
    choice.serial = victim->serial;
    return choice;
}

SstEarlyFrame judgeEarlyFrame(int counted, int64_t acceptedMs, int64_t nowMs, SstEarlyKind kind,
                              const SstGate& gate) {
    if (nowMs - acceptedMs > gate.gateMs)
        return SstEarlyFrame::TooLate;
    if (kind == SstEarlyKind::LogIn)
        return SstEarlyFrame::Take;
    if (counted + 1 > gate.maxFrames)
        return SstEarlyFrame::TooMany;
    return kind == SstEarlyKind::Other ? SstEarlyFrame::Drop : SstEarlyFrame::Take;
}

} // namespace ZEZ_KAR2204
