#include "basis/RequestOrigin.h"

#include <utility>

namespace {

thread_local std::shared_ptr<RequestOrigin> tCurrentOrigin;

} // namespace

RequestOrigin::~RequestOrigin() = default;

std::weak_ptr<const void> RequestOrigin::peer() const {
    return {};
}

RequestPeer RequestPeer::current() {
    std::shared_ptr<RequestOrigin> origin = tCurrentOrigin;
    return origin ? RequestPeer(origin->peer()) : RequestPeer();
}

std::shared_ptr<RequestOrigin> RequestOrigin::current() {
    return tCurrentOrigin;
}

RequestOrigin::Scope::Scope(std::shared_ptr<RequestOrigin> origin)
    : previous(std::exchange(tCurrentOrigin, std::move(origin))) {}

RequestOrigin::Scope::~Scope() {
    // The origin may be released here; its destructor may itself emit or post, so the slot is
    // set back before that runs.
    std::shared_ptr<RequestOrigin> ending = std::exchange(tCurrentOrigin, std::move(previous));
}
