/*
 * Queues reports under a mutex and sends them in order from flush, with the mutex released during
 * each send. The sending flag lets one thread send at a time; another flush returns at once, and
 * the running loop picks up what was posted meanwhile.
 */
#include "ReportQueue.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace sigprocd {

ReportQueue::ReportQueue(Send sender) : send(std::move(sender)) {}

void ReportQueue::post(int slot, const Change& change) {
    std::lock_guard<std::mutex> locked(mutex);
    // Runs under the lock, so reports queue in the order of their changes; change must not call
    // back into this queue.
    std::optional<Report> report = change();
    // An older report of the slot goes even when the change yields none.
    if (slot != kNoSlot) {
        auto older = std::find_if(queued.begin(), queued.end(),
                                  [slot](const Due& d) { return d.slot == slot; });
        if (older != queued.end())
            queued.erase(older);
    }
    if (report)
        queued.push_back(Due{slot, std::move(*report)});
}

void ReportQueue::flush() {
    std::unique_lock<std::mutex> locked(mutex);
    if (sending)
        return;
    sending = true;
    // Whatever ends this flush ends the sending with it.
    struct EndSending {
        std::unique_lock<std::mutex>& locked;
        bool& sending;
        ~EndSending() {
            if (!locked.owns_lock())
                locked.lock();
            sending = false;
        }
    } endSending{locked, sending};
    std::exception_ptr failure;
    while (!queued.empty()) {
        const Report report = std::move(queued.front().report);
        queued.pop_front();
        locked.unlock();
        try {
            send(report);
        } catch (...) {
            // Keeps the first failure only; the remaining reports are still sent before it is
            // rethrown.
            if (!failure)
                failure = std::current_exception();
        }
        locked.lock();
    }
    if (failure)
        std::rethrow_exception(failure);
}

size_t ReportQueue::due() const {
    std::lock_guard<std::mutex> locked(mutex);
    return queued.size();
}

} // namespace sigprocd
