// The rule that gives a new ModBus client connection its place, on a clock driven by hand.
//
// Written for one real fault: with every place taken, a new connection took the place of the
// connection quiet longest, so a client that opened connections faster than the others poll
// took every place in turn, the pollers' among them.

#include "ModBusIf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t A = 1, B = 2, C = 3, D = 4, E = 5;
constexpr std::uint32_t RecentMs = 10000;

// A connection last served (or, unserved, accepted) at lastMs, as activity number `activity`.
ConnectionPlace place(int fd, std::uint32_t address, bool served, std::uint32_t lastMs,
                      std::uint64_t activity) {
    return {fd, address, served, lastMs, activity};
}

struct PlaceCase {
    const char* what;
    int maxConnections;
    std::vector<ConnectionPlace> open;
    std::uint32_t address;
    std::uint32_t nowMs;
    PlaceChoice::Kind kind;
    int descriptor;
};

using K = PlaceChoice::Kind;
constexpr std::uint32_t Now = 100000;

const PlaceCase PlaceCases[] = {
    {"a place free", 4, {place(10, A, true, Now, 1)}, B, Now, K::Free, -1},
    {"every place taken: the quietest makes room",
     4,
     {place(10, A, true, Now - 20000, 3), place(11, B, false, Now, 1),
      place(12, C, true, Now - 30000, 2), place(13, D, false, Now, 4)},
     E,
     Now,
     K::Replace,
     11},
    {"the quietest was served within 10 s: the next quietest",
     4,
     {place(10, A, true, Now - 1000, 1), place(11, B, false, Now, 2),
      place(12, C, true, Now - 30000, 3), place(13, D, false, Now, 4)},
     E,
     Now,
     K::Replace,
     11},
    {"served exactly 10 s ago: no longer kept",
     4,
     {place(10, A, true, Now - RecentMs, 1), place(11, B, true, Now - 1, 2),
      place(12, C, true, Now, 3), place(13, D, true, Now - 9999, 4)},
     E,
     Now,
     K::Replace,
     10},
    {"every one served within 10 s: refused",
     4,
     {place(10, A, true, Now - 9999, 1), place(11, B, true, Now, 2), place(12, C, true, Now, 3),
      place(13, D, true, Now, 4)},
     E,
     Now,
     K::Refuse,
     -1},
    {"never served: not kept however new",
     4,
     {place(10, A, true, Now, 1), place(11, B, false, Now, 3), place(12, C, false, Now, 2),
      place(13, D, true, Now, 4)},
     E,
     Now,
     K::Replace,
     12},
    {"its address holds half: its own quietest, though places are free",
     6,
     {place(10, A, false, Now, 2), place(11, A, false, Now, 3), place(12, B, false, Now, 1),
      place(13, A, false, Now, 4)},
     A,
     Now,
     K::Replace,
     10},
    {"its address holds half, every one served within 10 s: refused",
     6,
     {place(10, A, true, Now, 2), place(11, A, true, Now, 3), place(12, B, false, Now, 1),
      place(13, A, true, Now, 4)},
     A,
     Now,
     K::Refuse,
     -1},
    {"every place taken, its address holds half: not another address's",
     4,
     {place(10, B, false, Now, 1), place(11, B, false, Now, 2), place(12, A, false, Now, 5),
      place(13, A, false, Now, 6)},
     A,
     Now,
     K::Replace,
     12},
    {"every place taken, below its half: the quietest of any address",
     4,
     {place(10, B, false, Now, 1), place(11, B, false, Now, 2), place(12, A, false, Now, 5),
      place(13, C, false, Now, 6)},
     A,
     Now,
     K::Replace,
     10},
    {"the clock wrapped: served 9.1 s ago is kept, 17.3 s ago is not",
     2,
     {place(10, A, true, 0xFFFFF000u, 1), place(11, B, true, 0xFFFFD000u, 2)},
     C,
     5000,
     K::Replace,
     11},
    {"one place, its client served within 10 s",
     1,
     {place(10, A, true, Now, 1)},
     B,
     Now,
     K::Refuse,
     -1},
    {"one place, quiet: one address may hold it",
     1,
     {place(10, A, true, Now - 20000, 1)},
     A,
     Now,
     K::Replace,
     10},
    {"no place at all", 0, {}, A, Now, K::Refuse, -1},
};

TEST(PlaceRule, Cases) {
    for (const PlaceCase& c : PlaceCases) {
        const PlaceChoice choice =
            choosePlace(c.open, c.address, c.nowMs, c.maxConnections, RecentMs);
        EXPECT_EQ(choice.kind, c.kind) << c.what;
        EXPECT_EQ(choice.descriptor, c.descriptor) << c.what;
        EXPECT_EQ(choice.taken, static_cast<int>(c.open.size())) << c.what;
        EXPECT_EQ(choice.fromAddress,
                  std::count_if(c.open.begin(), c.open.end(),
                                [&](const ConnectionPlace& p) { return p.address == c.address; }))
            << c.what;
    }
}

// Random clients against 16 places: one that polls on its connection at most every 4 s,
// others that connect (some from one address in bursts), ask, close and stay away. After every
// step: no more than 16 places taken, none of one address beyond 8, the poller never made room,
// no connection served within 10 s made room, and a newcomer was refused only when every place
// it could take was one of those.
TEST(PlaceRule, RandomClientsNeverCutThePollerOff) {
    constexpr int Max = 16;
    const char* seedText = std::getenv("ZEL_TEST_SEED");
    const unsigned firstSeed =
        seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 1;
    const unsigned seeds = seedText ? 1 : 30;
    for (unsigned seed = firstSeed; seed < firstSeed + seeds; ++seed) {
        std::mt19937 random(seed);
        std::ostringstream steps;
        std::map<int, ConnectionPlace> table;
        std::uint32_t now = 0xFFFF0000u; // wraps during the run
        std::uint64_t activity = 0;
        int nextFd = 100;
        const int poller = nextFd++;
        table[poller] = place(poller, A, true, now, ++activity);
        std::uint32_t pollerDueMs = 4000;
        bool failed = false;
        auto fail = [&](const std::string& why) {
            ADD_FAILURE() << "seed " << seed << " (ZEL_TEST_SEED=" << seed << "): " << why
                          << "\nsteps:\n"
                          << steps.str();
            failed = true;
        };
        for (int step = 0; step < 3000 && !failed; ++step) {
            const int action = static_cast<int>(random() % 10);
            if (action < 5) { // a new connection; address B opens most of them
                const std::uint32_t address = action < 3 ? B : C + random() % 3;
                std::vector<ConnectionPlace> open;
                for (const auto& [fd, p] : table)
                    open.push_back(p);
                const PlaceChoice choice = choosePlace(open, address, now, Max, RecentMs);
                steps << step << ": connect from " << address << " at " << now << " -> "
                      << static_cast<int>(choice.kind) << " " << choice.descriptor << "\n";
                const int fromAddress = static_cast<int>(
                    std::count_if(open.begin(), open.end(),
                                  [&](const ConnectionPlace& p) { return p.address == address; }));
                const bool addressFull = fromAddress >= Max / 2;
                auto mayTake = [&](const ConnectionPlace& p) {
                    return (!addressFull || p.address == address) &&
                           !(p.served && now - p.lastRequestMs < RecentMs);
                };
                if (choice.kind == PlaceChoice::Kind::Free) {
                    if (table.size() >= Max || addressFull)
                        fail("a place given that was not free");
                } else if (choice.kind == PlaceChoice::Kind::Refuse) {
                    if (table.size() < Max && !addressFull)
                        fail("refused with a place free");
                    if (std::any_of(open.begin(), open.end(), mayTake))
                        fail("refused though a place could be taken");
                } else {
                    const auto victim = table.find(choice.descriptor);
                    if (victim == table.end())
                        fail("the place of a connection not open");
                    else if (victim->first == poller)
                        fail("the poller made room");
                    else if (!mayTake(victim->second))
                        fail("a connection that may not make room made room");
                    else
                        table.erase(victim);
                }
                if (choice.kind != PlaceChoice::Kind::Refuse) {
                    const int fd = nextFd++;
                    table[fd] = place(fd, address, false, now, ++activity);
                }
            } else if (action < 7 && table.size() > 1) { // a request on a connection
                auto it = std::next(table.begin(), 1 + random() % (table.size() - 1));
                if (it->first != poller) {
                    it->second.served = true;
                    it->second.lastRequestMs = now;
                    it->second.lastActivity = ++activity;
                    steps << step << ": request on " << it->first << " at " << now << "\n";
                }
            } else if (action < 8 && table.size() > 1) { // a client closes
                auto it = std::next(table.begin(), 1 + random() % (table.size() - 1));
                steps << step << ": " << it->first << " closes\n";
                table.erase(it);
            } else { // time passes; the poller polls when due
                const std::uint32_t passMs = random() % 1500;
                now += passMs;
                pollerDueMs = pollerDueMs > passMs ? pollerDueMs - passMs : 0;
                if (pollerDueMs == 0) {
                    table[poller].lastRequestMs = now;
                    table[poller].lastActivity = ++activity;
                    pollerDueMs = 1000 + random() % 3000;
                    steps << step << ": the poller polls at " << now << "\n";
                }
            }
            std::map<std::uint32_t, int> perAddress;
            for (const auto& [fd, p] : table)
                ++perAddress[p.address];
            if (table.size() > Max)
                fail("more than 16 places taken");
            for (const auto& [address, n] : perAddress)
                if (n > Max / 2)
                    fail("address " + std::to_string(address) + " holds " + std::to_string(n));
            if (!table.count(poller))
                fail("the poller lost its place");
        }
    }
}

} // namespace
