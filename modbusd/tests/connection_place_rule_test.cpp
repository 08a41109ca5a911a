// The rule that gives a ModBus client connection its place, on a clock driven by hand.
//
// Written for two real faults: two addresses of eight slow pollers each held every place and
// locked every other client out, and with the places full a poller last served 10 s or more
// ago lost its place to a client that opened connections in a loop.

#include "ConnectionPlaces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using K = PlaceChoice::Kind;

// ---- One choice at a time ----

struct ChoiceCase {
    const char* what;
    int maxConnections;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> opened; // id, address, in this order
    std::vector<std::uint64_t> served;                           // then served in this order
    std::uint32_t newcomer;
    K kind;
    std::uint64_t victim;
};

constexpr std::uint32_t A = 1, B = 2, C = 3, D = 4, E = 5;

const ChoiceCase ChoiceCases[] = {
    {"a place free", 4, {{1, A}, {2, A}, {3, A}}, {}, A, K::Free, 0},
    {"an address alone takes every place, then is at its share", 3, {{1, A}, {2, A}, {3, A}},
     {}, A, K::Refuse, 0},
    {"two at two each, a third arriving: the least recently served of both",
     4,
     {{1, A}, {2, A}, {3, B}, {4, B}},
     {1, 3, 2},
     C,
     K::Replace,
     4},
    {"the address that holds the most makes room, not the least recently served overall",
     4,
     {{1, A}, {2, B}, {3, B}, {4, B}},
     {},
     C,
     K::Replace,
     2},
    {"an address at its share is refused though another holds more",
     6,
     {{1, A}, {2, A}, {3, B}, {4, B}, {5, B}, {6, C}},
     {},
     A,
     K::Refuse,
     0},
    {"below its share by one: it takes one of the address that holds the most",
     6,
     {{1, A}, {2, B}, {3, B}, {4, B}, {5, B}, {6, C}},
     {2, 3},
     A,
     K::Replace,
     4},
    {"a client alone on its address keeps its place", 3, {{1, A}, {2, B}, {3, C}}, {}, D,
     K::Refuse, 0},
    {"an address present with less takes from the one that holds more", 3,
     {{1, A}, {2, B}, {3, B}}, {}, A, K::Replace, 2},
    {"one place", 1, {{1, A}}, {}, B, K::Refuse, 0},
    {"no place at all", 0, {}, {}, A, K::Refuse, 0},
};

TEST(PlaceRule, Choices) {
    for (const ChoiceCase& c : ChoiceCases) {
        ConnectionPlaces places(c.maxConnections, 60000);
        for (const auto& [id, address] : c.opened)
            places.opened(id, address, 0);
        for (std::uint64_t id : c.served)
            places.served(id, 0);
        const PlaceChoice choice = places.choose(c.newcomer);
        EXPECT_EQ(choice.kind, c.kind) << c.what;
        if (c.kind == K::Replace) {
            EXPECT_EQ(choice.connection, c.victim) << c.what;
        }
        EXPECT_EQ(choice.taken, static_cast<int>(c.opened.size())) << c.what;
        EXPECT_EQ(choice.fromAddress, places.heldBy(c.newcomer)) << c.what;
    }
}

TEST(PlaceRule, IdleConnectionsGoAfterTheTimeOutAcrossAWrappingClock) {
    ConnectionPlaces places(4, 60000);
    const std::uint32_t start = 0xFFFFF000u;
    places.opened(1, A, start);
    places.opened(2, B, start);
    places.served(2, start + 30000);
    EXPECT_TRUE(places.idle(start + 59999).empty());
    EXPECT_EQ(places.idle(start + 60000), std::vector<std::uint64_t>{1});
    EXPECT_EQ(places.idle(start + 90000), (std::vector<std::uint64_t>{1, 2}));
}

// ---- Clients on a clock given by hand ----

enum class Kind {
    Poller,     // holds `count` connections, each polls every period; reconnects when closed
    PerPoll,    // connects for each poll, one request, closes
    SilentLoop, // opens a connection every period, sends nothing, keeps its last `kept` open
    AskingLoop, // the same, with one request on each connection
};

struct Client {
    const char* name;
    std::uint32_t address;
    Kind kind;
    int count;
    std::uint32_t periodMs;
    std::uint32_t startMs;
    int kept;
    // Of its polls, at least this share answered (pollers and per-poll clients); -1: none. A
    // poller with 1.0 must also never lose a connection: a client such as mbpoll does not
    // connect again.
    double minAnswered;
};

struct Scenario {
    const char* what;
    int maxConnections;
    std::uint32_t durationMs;
    std::vector<Client> clients;
};

constexpr std::uint32_t S = 1000;

const Scenario Scenarios[] = {
    {"two addresses at 8 each, a third arriving",
     16,
     120 * S,
     {{"8 pollers of 127.0.0.2", A, Kind::Poller, 8, 5 * S, 0, 0, 0.5},
      {"8 pollers of 127.0.0.3", B, Kind::Poller, 8, 5 * S, 100, 0, 0.5},
      {"a poller of a third address", C, Kind::Poller, 1, 500, 20 * S, 0, 1.0},
      {"a client connecting per poll", D, Kind::PerPoll, 1, 2 * S, 20 * S, 0, 1.0}}},
    {"one address looping beside a 30 s poller",
     16,
     300 * S,
     {{"a silent loop", A, Kind::SilentLoop, 1, 50, 0, 40, -1},
      {"a 30 s poller", B, Kind::Poller, 1, 30 * S, 10, 0, 1.0}}},
    {"two addresses looping beside a 10 s and a 30 s poller",
     16,
     300 * S,
     {{"a silent loop", A, Kind::SilentLoop, 1, 30, 0, 12, -1},
      {"an asking loop", B, Kind::AskingLoop, 1, 30, 15, 12, -1},
      {"a 30 s poller", C, Kind::Poller, 1, 30 * S, 10, 0, 1.0},
      {"a 10 s poller", D, Kind::Poller, 1, 10 * S, 20, 0, 1.0},
      {"a client connecting per poll", E, Kind::PerPoll, 1, 500, 25, 0, 1.0}}},
    {"one address alone beside an address that takes every place it can",
     16,
     120 * S,
     {{"an asking loop", A, Kind::AskingLoop, 1, 20, 0, 16, -1},
      {"a poller alone on its address", B, Kind::Poller, 1, 40 * S, 5, 0, 1.0},
      {"another poller alone on its address", C, Kind::Poller, 1, 1 * S, 7, 0, 1.0}}},
    {"an address alone takes every place, the others come later",
     16,
     120 * S,
     {{"16 pollers of one address", A, Kind::Poller, 16, 2 * S, 0, 0, 0.5},
      {"a poller of a second address", B, Kind::Poller, 1, 1 * S, 10 * S, 0, 1.0}}},
};

struct Tally {
    int polls = 0;
    int answered = 0;
    int lost = 0; // pollers: connections the server closed
};

// Runs a scenario in 1 ms steps; the server closes idle connections once a second, as
// modbusd does. Checks after every step that no more than the places are taken.
std::vector<Tally> run(const Scenario& scenario) {
    ConnectionPlaces places(scenario.maxConnections, 60000);
    const std::size_t n = scenario.clients.size();
    std::vector<Tally> tally(n);
    std::vector<std::vector<std::uint64_t>> slots(n); // pollers: a connection per slot, 0: none
    std::vector<std::deque<std::uint64_t>> loops(n);  // loops: their open connections
    std::map<std::uint64_t, std::size_t> owner;       // every open connection, by client
    std::uint64_t nextId = 0;
    for (std::size_t i = 0; i < n; ++i)
        slots[i].assign(static_cast<std::size_t>(scenario.clients[i].count), 0);
    auto drop = [&](std::uint64_t id) {
        places.closed(id);
        const auto it = owner.find(id);
        if (it == owner.end())
            return;
        for (auto& s : slots[it->second])
            if (s == id) {
                s = 0;
                ++tally[it->second].lost;
            }
        auto& loop = loops[it->second];
        loop.erase(std::remove(loop.begin(), loop.end(), id), loop.end());
        owner.erase(it);
    };
    // A newcomer of client i: its id, or 0 when refused.
    auto connect = [&](std::size_t i, std::uint32_t now) -> std::uint64_t {
        const PlaceChoice choice = places.choose(scenario.clients[i].address);
        if (choice.kind == K::Refuse)
            return 0;
        if (choice.kind == K::Replace)
            drop(choice.connection);
        const std::uint64_t id = ++nextId;
        places.opened(id, scenario.clients[i].address, now);
        owner[id] = i;
        return id;
    };
    for (std::uint32_t now = 0; now < scenario.durationMs; ++now) {
        for (std::size_t i = 0; i < n; ++i) {
            const Client& c = scenario.clients[i];
            if (now < c.startMs)
                continue;
            for (int k = 0; k < c.count; ++k) {
                const std::uint32_t phase = c.startMs + k * (c.periodMs / c.count);
                if (now < phase || (now - phase) % c.periodMs != 0)
                    continue;
                switch (c.kind) {
                case Kind::Poller: {
                    std::uint64_t& slot = slots[i][static_cast<std::size_t>(k)];
                    ++tally[i].polls;
                    if (slot == 0)
                        slot = connect(i, now);
                    if (slot != 0) {
                        places.served(slot, now);
                        ++tally[i].answered;
                    }
                    break;
                }
                case Kind::PerPoll:
                    ++tally[i].polls;
                    if (const std::uint64_t id = connect(i, now)) {
                        places.served(id, now);
                        ++tally[i].answered;
                        drop(id);
                    }
                    break;
                case Kind::SilentLoop:
                case Kind::AskingLoop:
                    if (const std::uint64_t id = connect(i, now)) {
                        if (c.kind == Kind::AskingLoop)
                            places.served(id, now);
                        loops[i].push_back(id);
                    }
                    // The client keeps its last `kept` connections, those it was refused too.
                    while (static_cast<int>(loops[i].size()) > c.kept)
                        drop(loops[i].front());
                    break;
                }
            }
        }
        if (now % 1000 == 0)
            for (std::uint64_t id : places.idle(now))
                drop(id);
        if (places.taken() > scenario.maxConnections) {
            ADD_FAILURE() << scenario.what << ": " << places.taken() << " places taken at "
                          << now << " ms";
            break;
        }
    }
    return tally;
}

TEST(PlaceRule, ClientsOnAClockGivenByHand) {
    for (const Scenario& scenario : Scenarios) {
        const std::vector<Tally> tally = run(scenario);
        for (std::size_t i = 0; i < scenario.clients.size(); ++i) {
            const Client& c = scenario.clients[i];
            if (c.minAnswered < 0)
                continue;
            EXPECT_GT(tally[i].polls, 0) << scenario.what << ": " << c.name;
            EXPECT_GE(tally[i].answered, c.minAnswered * tally[i].polls)
                << scenario.what << ": " << c.name << " answered " << tally[i].answered << " of "
                << tally[i].polls;
            if (c.kind == Kind::Poller && c.minAnswered >= 1.0) {
                EXPECT_EQ(tally[i].lost, 0) << scenario.what << ": " << c.name << " lost "
                                            << tally[i].lost << " connections";
            }
        }
    }
}

// ---- Random clients ----

// Random connects, requests, closes and time from six addresses against 16 places. After every
// step the rule's promises hold: no more than 16 taken; a free place given only while one is
// free; a refusal only with every place taken and the newcomer at or over its share (or every
// address holding one place); a place taken only by a newcomer below its share, from an
// address that holds the most and more than one, its least recently served.
TEST(PlaceRule, RandomClientsKeepThePromises) {
    constexpr int Max = 16;
    const char* seedText = std::getenv("ZEL_TEST_SEED");
    const unsigned firstSeed =
        seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 1;
    const unsigned seeds = seedText ? 1 : 40;
    for (unsigned seed = firstSeed; seed < firstSeed + seeds; ++seed) {
        std::mt19937 random(seed);
        std::ostringstream steps;
        ConnectionPlaces places(Max, 60000);
        struct Open {
            std::uint32_t address;
            std::uint64_t order;
        };
        std::map<std::uint64_t, Open> model; // what the test knows is open
        std::uint64_t order = 0, nextId = 0;
        std::uint32_t now = 0xFFFF0000u; // wraps during the run
        bool failed = false;
        auto fail = [&](const std::string& why) {
            ADD_FAILURE() << "seed " << seed << " (ZEL_TEST_SEED=" << seed << "): " << why
                          << "\nsteps:\n"
                          << steps.str();
            failed = true;
        };
        for (int step = 0; step < 3000 && !failed; ++step) {
            const int action = static_cast<int>(random() % 10);
            if (action < 5) {
                // Addresses 1 and 2 open most connections.
                const std::uint32_t address =
                    action < 3 ? 1 + random() % 2 : 3 + random() % 4;
                std::map<std::uint32_t, int> per;
                for (const auto& [id, o] : model)
                    ++per[o.address];
                const int own = per.count(address) ? per[address] : 0;
                const int addresses = static_cast<int>(per.size()) + (own == 0 ? 1 : 0);
                int most = 0;
                for (const auto& [a, k] : per)
                    most = std::max(most, k);
                const bool full = static_cast<int>(model.size()) >= Max;
                const bool belowShare = own * addresses < Max;
                const PlaceChoice choice = places.choose(address);
                steps << step << ": connect from " << address << " at " << now << " -> "
                      << static_cast<int>(choice.kind) << " " << choice.connection << "\n";
                if (choice.kind == K::Free && full)
                    fail("a free place given with every place taken");
                if (choice.kind == K::Refuse && (!full || (belowShare && most > 1)))
                    fail("refused though a place could be had");
                if (choice.kind == K::Replace) {
                    const auto victim = model.find(choice.connection);
                    if (!full || !belowShare || most < 2)
                        fail("a place taken that was not to be taken");
                    else if (victim == model.end())
                        fail("the place of a connection not open");
                    else if (per[victim->second.address] != most)
                        fail("the place of an address that does not hold the most");
                    else
                        for (const auto& [id, o] : model)
                            if (per[o.address] == most && o.order < victim->second.order)
                                fail("not the least recently served of the most");
                    if (!failed) {
                        model.erase(choice.connection);
                        places.closed(choice.connection);
                    }
                }
                if (choice.kind != K::Refuse && !failed) {
                    const std::uint64_t id = ++nextId;
                    places.opened(id, address, now);
                    model[id] = {address, ++order};
                }
            } else if (action < 7 && !model.empty()) {
                auto it = std::next(model.begin(), random() % model.size());
                places.served(it->first, now);
                it->second.order = ++order;
                steps << step << ": request on " << it->first << " at " << now << "\n";
            } else if (action < 8 && !model.empty()) {
                auto it = std::next(model.begin(), random() % model.size());
                steps << step << ": " << it->first << " closes\n";
                places.closed(it->first);
                model.erase(it);
            } else {
                now += random() % 1500;
            }
            if (places.taken() != static_cast<int>(model.size()) || places.taken() > Max)
                fail("places taken " + std::to_string(places.taken()) + ", open " +
                     std::to_string(model.size()));
        }
    }
}

} // namespace
