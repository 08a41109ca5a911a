// The queue of the signal processor's reports: their order, the slots that keep only the latest
// report, the flush that a send in progress takes over, and the end of a flush whose send threw.

#include "ReportQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace report_queue_test {

using sigprocd::ReportQueue;
using namespace std::chrono_literals;

constexpr int kNone = ReportQueue::kNoSlot;

struct Post {
    int slot;
    int value; // the report's value; 0: the change reports nothing
};

// The queue with a send that records each report's value, and on the send of a given value
// posts more (as another thread would while the send is under way), flushes from inside it
// (which must return without sending), or throws.
struct Recorder {
    std::vector<int> sent;
    std::map<int, std::vector<Post>> postsDuring;
    std::vector<int> throwsOn;
    ReportQueue queue{[this](const ReportQueue::Report& r) { onSend(r.value.toInt32Type()); }};

    void post(const Post& p) {
        queue.post(p.slot, [&p]() -> std::optional<ReportQueue::Report> {
            if (p.value == 0)
                return std::nullopt;
            return ReportQueue::Report{1, Var(p.value)};
        });
    }
    void onSend(int value) {
        sent.push_back(value);
        if (auto during = postsDuring.find(value); during != postsDuring.end()) {
            for (const Post& p : during->second)
                post(p);
            const size_t before = sent.size();
            queue.flush(); // a flush while one sends leaves it to that one
            EXPECT_EQ(sent.size(), before);
        }
        for (int v : throwsOn)
            if (v == value)
                throw std::runtime_error("send failed");
    }
};

TEST(ReportQueue, SendsInTheOrderOfTheChangesAndKeepsTheLatestOfASlot) {
    struct Case {
        const char* name;
        std::vector<Post> before; // posted before the flush
        std::map<int, std::vector<Post>> during;
        std::vector<int> throwsOn;
        std::vector<int> sent;
    };
    const Case cases[] = {
        {"every change of no slot, in order",
         {{kNone, 1}, {kNone, 3}, {kNone, 0}, {kNone, 2}},
         {},
         {},
         {1, 3, 2}},
        {"a slot's newer report replaces the older one and goes last",
         {{1, 10}, {2, 20}, {1, 11}, {kNone, 5}},
         {},
         {},
         {20, 11, 5}},
        {"a slot's change that reports nothing drops its older report",
         {{1, 10}, {2, 20}, {1, 0}},
         {},
         {},
         {20}},
        {"what is posted during a send goes out in the same flush, after what was due",
         {{kNone, 1}, {1, 10}},
         {{1, {{kNone, 2}, {1, 11}, {2, 20}}}},
         {},
         {1, 2, 11, 20}},
        {"a slot's report posted again during the send of its older one is sent again",
         {{1, 10}},
         {{10, {{1, 11}}}},
         {},
         {10, 11}},
        {"a send that throws: the rest still goes out",
         {{kNone, 1}, {kNone, 2}, {kNone, 3}},
         {},
         {2},
         {1, 2, 3}},
        {"two sends that throw", {{kNone, 1}, {kNone, 2}}, {{1, {{kNone, 4}}}}, {1, 4}, {1, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.postsDuring = c.during;
        r.throwsOn = c.throwsOn;
        for (const Post& p : c.before)
            r.post(p);
        if (c.throwsOn.empty())
            EXPECT_NO_THROW(r.queue.flush());
        else
            EXPECT_THROW(r.queue.flush(), std::runtime_error);
        EXPECT_EQ(r.sent, c.sent);
        EXPECT_EQ(r.queue.due(), 0u);
        // Whatever ended the flush, the next one sends.
        r.throwsOn.clear();
        r.post({kNone, 99});
        r.queue.flush();
        ASSERT_FALSE(r.sent.empty());
        EXPECT_EQ(r.sent.back(), 99);
    }
}

// A thread that posts while another's send is held returns at once; the held thread sends its
// report after its own. Without the hand-over the second thread would wait for the first's
// send (here: for ever, as the first waits for the second to return).
TEST(ReportQueue, AThreadThatFindsASendUnderWayNeverWaitsForIt) {
    std::mutex mutex;
    std::condition_variable changed;
    bool otherReturned = false;
    std::vector<int> sent;
    std::vector<std::thread::id> senders;
    std::unique_ptr<std::thread> other;
    ReportQueue queue([&](const ReportQueue::Report& r) {
        std::unique_lock<std::mutex> lock(mutex);
        sent.push_back(r.value.toInt32Type());
        senders.push_back(std::this_thread::get_id());
        if (r.value.toInt32Type() != 1)
            return;
        lock.unlock();
        other = std::make_unique<std::thread>([&] {
            queue.post(kNone, [] { return ReportQueue::Report{1, Var(2)}; });
            queue.flush();
            std::lock_guard<std::mutex> done(mutex);
            otherReturned = true;
            changed.notify_all();
        });
        lock.lock();
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return otherReturned; }));
    });
    queue.post(kNone, [] { return ReportQueue::Report{1, Var(1)}; });
    queue.flush();
    ASSERT_TRUE(other);
    other->join();
    EXPECT_EQ(sent, (std::vector<int>{1, 2}));
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_EQ(senders[1], std::this_thread::get_id()); // sent by the thread that held the send
}

// Seeded random runs: posts to no slot and to three slots, each value larger than any before,
// some posted from inside a send (as another thread would), some sends throwing. After every
// flush: the values went out in increasing order (the order of the changes), every report of
// no slot went out, and a slot's report was left out only for a later one of that slot, whose
// latest went out.
TEST(ReportQueue, RandomPostsSendsAndFailuresKeepOrderAndLatest) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 random(seed);
        std::ostringstream steps;
        std::vector<int> sent;
        std::map<int, int> slotOf;     // value -> slot
        std::map<int, int> lastPosted; // slot -> its latest value
        int next = 1;
        ReportQueue* queue = nullptr;
        auto post = [&](int slot) {
            const int value = next++;
            slotOf[value] = slot;
            if (slot != kNone)
                lastPosted[slot] = value;
            steps << " post(" << slot << ")=" << value;
            queue->post(slot, [value] { return ReportQueue::Report{1, Var(value)}; });
        };
        auto randomSlot = [&] { return static_cast<int>(random() % 4) - 1; };
        ReportQueue q([&](const ReportQueue::Report& r) {
            sent.push_back(r.value.toInt32Type());
            if (random() % 4 == 0)
                post(randomSlot());
            if (random() % 5 == 0) {
                steps << " throw@" << r.value.toInt32Type();
                throw std::runtime_error("send failed");
            }
        });
        queue = &q;
        for (int step = 0; step < 40; ++step) {
            if (random() % 3 != 0) {
                post(randomSlot());
                continue;
            }
            steps << " flush";
            try {
                q.flush();
            } catch (const std::runtime_error&) {
            }
            ASSERT_EQ(q.due(), 0u) << "seed " << seed << ":" << steps.str();
            std::map<int, bool> wasSent;
            for (size_t i = 0; i < sent.size(); ++i) {
                wasSent[sent[i]] = true;
                if (i > 0) {
                    ASSERT_LT(sent[i - 1], sent[i]) << "seed " << seed << ":" << steps.str();
                }
            }
            for (const auto& [value, slot] : slotOf) {
                if (wasSent[value])
                    continue;
                // Left out: only for a later report of its slot.
                ASSERT_NE(slot, kNone) << value << " seed " << seed << ":" << steps.str();
                ASSERT_GT(lastPosted[slot], value) << "seed " << seed << ":" << steps.str();
            }
            for (const auto& [slot, value] : lastPosted)
                ASSERT_TRUE(wasSent[value]) << slot << " seed " << seed << ":" << steps.str();
        }
    }
}

} // namespace report_queue_test
