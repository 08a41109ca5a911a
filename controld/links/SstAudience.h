#pragma once

#include "SstSocketClient.h"

#include <memory>
#include <mutex>
#include <vector>

namespace ZEZ_KAR2204 {

// The connections open to the broadcast, read by every emitting thread from its own copy of
// the list; the list is replaced whole, on the threads that open or close a connection.
struct SstAudience {
    std::mutex lock; // guards `list`
    std::shared_ptr<const std::vector<std::shared_ptr<SstSocketClient>>> list =
        std::make_shared<std::vector<std::shared_ptr<SstSocketClient>>>();

    void signal(unsigned short id, const Var& value) {
        std::shared_ptr<const std::vector<std::shared_ptr<SstSocketClient>>> now;
        {
            std::lock_guard<std::mutex> guard(lock);
            now = list;
        }
        for (const std::shared_ptr<SstSocketClient>& c : *now)
            c->forwardSignal(id, value);
    }
    void add(const std::shared_ptr<SstSocketClient>& c) {
        std::lock_guard<std::mutex> guard(lock);
        auto next = std::make_shared<std::vector<std::shared_ptr<SstSocketClient>>>(*list);
        next->push_back(c);
        list = std::move(next);
    }
    void remove(const SstSocketClient* c) {
        std::lock_guard<std::mutex> guard(lock);
        auto next = std::make_shared<std::vector<std::shared_ptr<SstSocketClient>>>(*list);
        std::erase_if(*next, [c](const auto& entry) { return entry.get() == c; });
        list = std::move(next);
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock);
        list = std::make_shared<std::vector<std::shared_ptr<SstSocketClient>>>();
    }
};

} // namespace ZEZ_KAR2204
