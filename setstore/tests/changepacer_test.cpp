// The pace of writes to one parameter: taken at once after a quiet interval, held within it,
// the newest taken once when it ends.

#include "setstore/ChangePacer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using setstore::ChangePacer;

constexpr uint32_t kInterval = 100;

// One step of a case: at `atMs`, either offer `key` (expecting `taken`) or ask what is due
// (expecting the keys `due`, in order).
struct Step {
    uint32_t atMs;
    char what; // 'o' offer, 'd' due, 'a' take all
    short key;
    bool taken;
    std::vector<short> due;
    std::optional<uint32_t> nextDue; // checked after the step
};

struct Case {
    const char* name;
    uint32_t startMs;
    std::vector<Step> steps;
};

TEST(ChangePacerTest, TakesAtOnceHoldsWithinTheIntervalAndTakesTheHeldWhenItEnds) {
    const std::vector<Case> cases = {
        {"a single write is taken at once, and so is one after a quiet interval",
         0,
         {{0, 'o', 7, true, {}, std::nullopt},
          {100, 'o', 7, true, {}, std::nullopt},
          {250, 'o', 7, true, {}, std::nullopt}}},
        {"writes within the interval are held once and taken when it ends",
         0,
         {{0, 'o', 7, true, {}, std::nullopt},
          {10, 'o', 7, false, {}, 100},
          {20, 'o', 7, false, {}, 100},
          {99, 'd', 0, false, {}, 100},
          {100, 'd', 0, false, {7}, std::nullopt},
          // the take starts the next interval: a write right after it is held again
          {101, 'o', 7, false, {}, 200},
          {200, 'd', 0, false, {7}, std::nullopt},
          {300, 'd', 0, false, {}, std::nullopt},
          {300, 'o', 7, true, {}, std::nullopt}}},
        {"keys are paced each on its own and due in the order they were first held",
         0,
         {{0, 'o', 9, true, {}, std::nullopt},
          {40, 'o', 3, true, {}, std::nullopt},
          {50, 'o', 3, false, {}, 140},
          {60, 'o', 9, false, {}, 100},
          {70, 'o', 3, false, {}, 100},
          {100, 'd', 0, false, {9}, 140},
          {140, 'd', 0, false, {3}, std::nullopt}}},
        {"both due at one time come in the order first held, not by key",
         0,
         {{0, 'o', 9, true, {}, std::nullopt},
          {0, 'o', 3, true, {}, std::nullopt},
          {10, 'o', 9, false, {}, 100},
          {20, 'o', 3, false, {}, 100},
          {500, 'd', 0, false, {9, 3}, std::nullopt}}},
        {"a request that must see every write takes the held ones before their time",
         0,
         {{0, 'o', 5, true, {}, std::nullopt},
          {30, 'o', 5, false, {}, 100},
          {31, 'o', 6, true, {}, 100},
          {40, 'a', 0, false, {5}, std::nullopt},
          {50, 'o', 5, false, {}, 140}, // taken at 40: its interval runs from there
          {140, 'd', 0, false, {5}, std::nullopt}}},
        {"the clock wraps",
         0xFFFFFFC0u,
         {{0xFFFFFFC0u, 'o', 1, true, {}, std::nullopt},
          {0xFFFFFFF0u, 'o', 1, false, {}, 0x24u},
          {0x10u, 'd', 0, false, {}, 0x24u},
          {0x24u, 'd', 0, false, {1}, std::nullopt},
          {0x30u, 'o', 1, false, {}, 0x88u},
          {0x88u, 'd', 0, false, {1}, std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangePacer pacer(kInterval);
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            if (step.what == 'o') {
                EXPECT_EQ(pacer.offer(step.key, step.atMs), step.taken);
            } else {
                const std::vector<short> got =
                    step.what == 'd' ? pacer.due(step.atMs) : pacer.takeAll(step.atMs);
                EXPECT_EQ(got, step.due);
            }
            EXPECT_EQ(pacer.nextDueMs(), step.nextDue);
            EXPECT_EQ(pacer.holding(), step.nextDue.has_value());
        }
    }
}

// A random sequence of writes of a few keys, with the owner taking what is due whenever the
// clock passes the next due time, as the configuration task does, and now and then taking all.
// After every step: no key is taken twice within an interval but by a take-all, a key with nothing
// held has its newest value taken, a held key is due within an interval of its last take, and
// nothing held waits past its due time.
TEST(ChangePacerTest, RandomWritesKeepThePaceAndTakeTheNewestLast) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        ChangePacer pacer(kInterval);
        std::map<short, int> written, taken, held;
        std::map<short, uint32_t> lastTakenMs;
        std::ostringstream steps;
        uint32_t now = seed * 0x0FFFFFFFu; // some runs wrap
        int value = 0;

        // A take-all may take a key before its time; any other take keeps the interval.
        auto take = [&](short key, bool all) {
            if (!all && lastTakenMs.count(key)) {
                ASSERT_GE(now - lastTakenMs[key], kInterval)
                    << "seed " << seed << ", key " << key << " taken twice within an interval\n"
                    << steps.str();
            }
            lastTakenMs[key] = now;
            taken[key] = held.count(key) ? held[key] : written[key];
            held.erase(key);
        };
        for (int step = 0; step < 400; ++step) {
            const uint32_t advance = random() % 4 == 0 ? random() % 250 : random() % 30;
            // The owner's timer: what is due is taken at its due time.
            while (const std::optional<uint32_t> next = pacer.nextDueMs()) {
                if (static_cast<int32_t>(*next - (now + advance)) > 0)
                    break;
                now = *next;
                for (short key : pacer.due(now))
                    take(key, false);
                steps << "due at " << now << "\n";
            }
            now += advance;
            const int action = static_cast<int>(random() % 10);
            const short key = static_cast<short>(random() % 3);
            if (action == 0) {
                steps << "take all at " << now << "\n";
                for (short k : pacer.takeAll(now))
                    take(k, true);
            } else {
                written[key] = ++value;
                steps << "write " << key << "=" << value << " at " << now << "\n";
                if (pacer.offer(key, now))
                    take(key, false);
                else
                    held[key] = value;
            }
            if (testing::Test::HasFatalFailure())
                return;
            for (const auto& [k, v] : written) {
                if (pacer.isHeld(k)) {
                    ASSERT_TRUE(held.count(k)) << "seed " << seed << "\n" << steps.str();
                    ASSERT_EQ(held[k], v)
                        << "seed " << seed << ": the held value is not the newest\n"
                        << steps.str();
                    ASSERT_LE(*pacer.nextDueMs() - lastTakenMs[k], kInterval)
                        << "seed " << seed << "\n"
                        << steps.str();
                } else {
                    ASSERT_FALSE(held.count(k)) << "seed " << seed << "\n" << steps.str();
                    ASSERT_EQ(taken[k], v)
                        << "seed " << seed << ": key " << k << " quiet without its newest value\n"
                        << steps.str();
                }
            }
        }
    }
}

} // namespace
