// The rule that gives a ModBus client connection its place, on a clock driven by hand.
//
// Written for two real faults: two addresses of eight slow pollers each held every place and
// locked every other client out, and with the places full a poller last served 10 s or more
// ago lost its place to a client that opened connections in a loop; and a newcomer of an
// address at its share was refused even beside that address's own silent or stale
// connections.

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

// Steps before the choice: a connection opened from an address, or served, at a time.
struct Step {
    enum { Open, Serve } what;
    std::uint64_t id;
    std::uint32_t address; // Open only
    std::uint32_t ms;
};

struct ChoiceCase {
    const char* what;
    int maxConnections;
    std::vector<Step> steps;
    std::uint32_t newcomer;
    std::uint32_t nowMs;
    K kind;
    std::uint64_t victim;
};

constexpr std::uint32_t A = 1, B = 2, C = 3, D = 4, E = 5;

Step open(std::uint64_t id, std::uint32_t address, std::uint32_t ms = 0) {
    return {Step::Open, id, address, ms};
}
Step serve(std::uint64_t id, std::uint32_t ms = 0) {
    return {Step::Serve, id, 0, ms};
}

const ChoiceCase ChoiceCases[] = {
    {"a place free", 4, {open(1, A), open(2, A), open(3, A)}, A, 0, K::Free, 0},
    {"an address alone at every place: its newcomer takes its oldest, never served",
     3,
     {open(1, A), open(2, A), open(3, A)},
     A,
     0,
     K::Replace,
     1},
    {"an address alone at every place, each served within 10 s: its newcomer is refused",
     3,
     {open(1, A), open(2, A), open(3, A), serve(2, 100), serve(1, 200), serve(3, 300)},
     A,
     10099,
     K::Refuse,
     0},
    {"... and once its least recently served was served 10 s ago, that one makes room",
     3,
     {open(1, A), open(2, A), open(3, A), serve(2, 100), serve(1, 200), serve(3, 300)},
     A,
     10100,
     K::Replace,
     2},
    {"never served counts as the oldest, however late it came",
     3,
     {open(1, A), serve(1, 0), open(2, A, 5000), serve(2, 5000), open(3, A, 9000)},
     A,
     20000,
     K::Replace,
     3},
    {"a silent connection makes room for its address's newcomer beside a fresh poller",
     2,
     {open(1, A), serve(1, 9900), open(2, A, 9950)},
     A,
     10000,
     K::Replace,
     2},
    {"two at two each, a third arriving: the least recently served of both",
     4,
     {open(1, A), open(2, A), open(3, B), open(4, B), serve(1), serve(3), serve(2)},
     C,
     0,
     K::Replace,
     4},
    {"the address that holds the most makes room, not the least recently served overall",
     4,
     {open(1, A), open(2, B), open(3, B), open(4, B)},
     C,
     0,
     K::Replace,
     2},
    {"an address at its share, its own served lately, is refused though another holds more",
     6,
     {open(1, A), open(2, A), open(3, B), open(4, B), open(5, B), open(6, C), serve(1, 5000),
      serve(2, 5000)},
     A,
     6000,
     K::Refuse,
     0},
    {"an address at its share never takes a stale place of another address at its share",
     4,
     {open(1, A), open(2, A), open(3, B), open(4, B), serve(1, 9000), serve(2, 9000)},
     A,
     10000,
     K::Refuse,
     0},
    {"below its share by one: it takes one of the address that holds the most",
     6,
     {open(1, A), open(2, B), open(3, B), open(4, B), open(5, B), open(6, C), serve(2), serve(3)},
     A,
     0,
     K::Replace,
     4},
    {"a client alone on its address keeps its place against other addresses",
     3,
     {open(1, A), open(2, B), open(3, C)},
     D,
     60000,
     K::Refuse,
     0},
    {"a client alone on its address, served 10 s ago, makes room for its own newcomer",
     3,
     {open(1, A), open(2, B), open(3, C), serve(1, 0), serve(2, 0), serve(3, 0)},
     A,
     10000,
     K::Replace,
     1},
    {"a client alone on its address, served within 10 s, keeps it against its own newcomer",
     3,
     {open(1, A), open(2, B), open(3, C), serve(1, 1), serve(2, 0), serve(3, 0)},
     A,
     10000,
     K::Refuse,
     0},
    {"an address present with less takes from the one that holds more",
     3,
     {open(1, A), open(2, B), open(3, B)},
     A,
     0,
     K::Replace,
     2},
    {"one place", 1, {open(1, A)}, B, 0, K::Refuse, 0},
    {"no place at all", 0, {}, A, 0, K::Refuse, 0},
};

TEST(PlaceRule, Choices) {
    for (const ChoiceCase& c : ChoiceCases) {
        ConnectionPlaces places(c.maxConnections, 60000);
        int opened = 0;
        for (const Step& step : c.steps) {
            if (step.what == Step::Open) {
                places.opened(step.id, step.address, step.ms);
                ++opened;
            } else {
                places.served(step.id, step.ms);
            }
        }
        const PlaceChoice choice = places.choose(c.newcomer, c.nowMs);
        EXPECT_EQ(choice.kind, c.kind) << c.what;
        EXPECT_EQ(choice.connection, c.victim) << c.what;
        EXPECT_EQ(choice.taken, opened) << c.what;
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
    {"16 pollers of one address reading every 30 s, a 17th of that address",
     16,
     180 * S,
     {{"16 pollers of one address, each every 30 s", A, Kind::Poller, 16, 30 * S, 0, 0, 0.9},
      {"a 17th poller of that address", A, Kind::Poller, 1, 500, 40 * S, 0, 1.0}}},
    {"a silent loop beside a poller of its own address",
     16,
     120 * S,
     {{"a silent loop keeping its newest 48", A, Kind::SilentLoop, 1, 20, 0, 48, -1},
      {"a 500 ms poller of the loop's address", A, Kind::Poller, 1, 500, 1 * S, 0, 1.0}}},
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
        const PlaceChoice choice = places.choose(scenario.clients[i].address, now);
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
            ADD_FAILURE() << scenario.what << ": " << places.taken() << " places taken at " << now
                          << " ms";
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
// free; with every place taken, a newcomer below its share takes the least recently served
// place of an address that holds the most and more than one (refused when every address holds
// one); a newcomer at or over its share takes only its own address's oldest place (never served
// first), and is refused when that one was served within 10 s.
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
            bool served = false;
            std::uint32_t lastServedMs = 0;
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
                const std::uint32_t address = action < 3 ? 1 + random() % 2 : 3 + random() % 4;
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
                // At or over its share: its own oldest place, never served first.
                std::uint64_t ownOldest = 0;
                for (const auto& [id, o] : model) {
                    if (o.address != address)
                        continue;
                    const Open* best = ownOldest ? &model.at(ownOldest) : nullptr;
                    if (!best || (!o.served && best->served) ||
                        (o.served == best->served && o.order < best->order))
                        ownOldest = id;
                }
                const bool ownMayGo =
                    ownOldest != 0 && (!model.at(ownOldest).served ||
                                       now - model.at(ownOldest).lastServedMs >= 10000);
                const PlaceChoice choice = places.choose(address, now);
                steps << step << ": connect from " << address << " at " << now << " -> "
                      << static_cast<int>(choice.kind) << " " << choice.connection << "\n";
                if (choice.kind == K::Free && full)
                    fail("a free place given with every place taken");
                if (choice.kind == K::Refuse && full && belowShare && most > 1)
                    fail("refused below its share though an address holds more than one");
                if (choice.kind == K::Refuse && full && !belowShare && ownMayGo)
                    fail("refused though its own address holds a place that may go");
                if (choice.kind == K::Refuse && !full)
                    fail("refused with a place free");
                if (choice.kind == K::Replace) {
                    const auto victim = model.find(choice.connection);
                    if (!full || (belowShare && most < 2))
                        fail("a place taken that was not to be taken");
                    else if (victim == model.end())
                        fail("the place of a connection not open");
                    else if (!belowShare && choice.connection != ownOldest)
                        fail("at its share, a place other than its own address's oldest");
                    else if (!belowShare && !ownMayGo)
                        fail("the place of its own connection served within 10 s");
                    else if (belowShare && per[victim->second.address] != most)
                        fail("the place of an address that does not hold the most");
                    else if (belowShare)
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
                it->second.served = true;
                it->second.lastServedMs = now;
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
