// The rules of the service-tool server as plain tables: the places of connections that have
// not logged in, the frames and time they have before their log-in, what a connection may
// owe, its flow control, its keep-alive supervision and the turns of the password checks of
// each address. No sockets, no threads, no clock.
#include "SstAdmission.h"
#include "SstDebt.h"
#include "SstKeepAlive.h"
#include "SstLogInTurns.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace sst_rules_test {

using namespace ZEZ_KAR2204;
using LogIn = SstPlace::LogIn;
using Kind = SstPlaceChoice::Kind;

constexpr uint32_t A = 1, B = 2, C = 3;

// `places`: one letter per connection, oldest first: address a/b/c, upper case when its
// log-in is under way, '!' after it when its attempts failed.
std::vector<SstPlace> table(const std::string& places) {
    std::vector<SstPlace> out;
    uint64_t serial = 0;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const char c = places[i];
        if (c == '!') {
            out.back().logIn = LogIn::Failed;
            continue;
        }
        const bool underWay = c >= 'A' && c <= 'Z';
        const uint32_t address = static_cast<uint32_t>((underWay ? c - 'A' : c - 'a') + 1);
        out.push_back({++serial, address, underWay ? LogIn::UnderWay : LogIn::None});
    }
    return out;
}

TEST(SstPlaceRule, ANewcomerTakesAPlaceOnlyFromConnectionsWithNothingUnderWay) {
    struct Case {
        const char* what;
        std::string places;
        uint32_t from;
        Kind kind;
        uint64_t victim; // serial, Replace only
    };
    const SstPlaceLimits limits{6, 3};
    const Case cases[] = {
        {"room", "abc", A, Kind::Free, 0},
        {"one below the places", "aabbc", C, Kind::Free, 0},
        {"full: the oldest of the address holding most", "abbbca", C, Kind::Replace, 2},
        {"full: ties go to the oldest", "aabbcc", C, Kind::Replace, 1},
        {"full: a log-in under way is never the one", "AAbbcc", A, Kind::Replace, 3},
        {"full: a failed attempt may go", "a!AAbbc", C, Kind::Replace, 1},
        {"full of log-ins under way: refused", "AABBCC", A, Kind::Refuse, 0},
        {"own address full: its own oldest idle", "aaab", A, Kind::Replace, 1},
        {"own address full, its log-ins under way not counted", "AaaBb", A, Kind::Free, 0},
        {"own address full of idle ones and under way ones", "AaAaab", A, Kind::Replace, 2},
        // Written for the user who mistyped once: its failed connection was the first to go
        // while its retry waited; a retry under way is never taken.
        {"a retry under way keeps its place", "Abbbcc", A, Kind::Replace, 2},
    };
    for (const Case& c : cases) {
        const SstPlaceChoice choice = chooseSstPlace(table(c.places), c.from, limits);
        EXPECT_EQ(choice.kind, c.kind) << c.what;
        if (c.kind == Kind::Replace) {
            EXPECT_EQ(choice.serial, c.victim) << c.what;
        }
        EXPECT_EQ(choice.taken, static_cast<int>(table(c.places).size())) << c.what;
    }
}

TEST(SstGateRule, FramesBeforeTheLogInAreCountedAndTimed) {
    const SstGate gate{32, 10000};
    using K = SstEarlyKind;
    struct Case {
        const char* what;
        int counted; // before this frame
        int64_t atMs;
        K kind;
        SstEarlyFrame result;
    };
    const Case cases[] = {
        {"the first request is dropped", 0, 0, K::Other, SstEarlyFrame::Drop},
        {"a log-in is taken", 0, 0, K::LogIn, SstEarlyFrame::Take},
        {"a keep-alive request is taken", 0, 0, K::KeepAliveRequest, SstEarlyFrame::Take},
        {"the 31st", 30, 100, K::Other, SstEarlyFrame::Drop},
        // The 32nd frame is allowed, and a log-in after it is taken.
        {"the 32nd", 31, 100, K::Other, SstEarlyFrame::Drop},
        {"a log-in after the 32nd", 32, 100, K::LogIn, SstEarlyFrame::Take},
        {"the 33rd closes", 32, 100, K::Other, SstEarlyFrame::TooMany},
        {"a keep-alive request as the 33rd closes", 32, 100, K::KeepAliveRequest,
         SstEarlyFrame::TooMany},
        {"a repeated log-in as the 33rd closes", 32, 100, K::RepeatedLogIn, SstEarlyFrame::TooMany},
        {"at the gate time", 1, 10000, K::LogIn, SstEarlyFrame::Take},
        {"just past the gate time", 1, 10001, K::Other, SstEarlyFrame::TooLate},
        {"a log-in past the gate time", 1, 10001, K::LogIn, SstEarlyFrame::TooLate},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judgeEarlyFrame(c.counted, 0, c.atMs, c.kind, gate), c.result) << c.what;
    EXPECT_FALSE(countsBeforeLogIn(K::LogIn));
    EXPECT_TRUE(countsBeforeLogIn(K::RepeatedLogIn));
}

std::vector<unsigned char> bytes(std::size_t n, unsigned char fill = 'x') {
    return std::vector<unsigned char>(n, fill);
}

using Debt = SstDebt::Kind;

TEST(SstDebtRule, LimitsAndShare) {
    struct Case {
        const char* what;
        std::vector<std::pair<Debt, std::size_t>> before;
        Debt kind;
        std::size_t size;
        SstDebt::Outcome outcome;
    };
    const std::size_t share = 100;
    const Case cases[] = {
        {"a reply", {}, Debt::Reply, 50, SstDebt::Outcome::Queued},
        {"a broadcast up to its share",
         {{Debt::Broadcast, 60}},
         Debt::Broadcast,
         40,
         SstDebt::Outcome::Queued},
        {"one byte beyond its share",
         {{Debt::Broadcast, 60}},
         Debt::Broadcast,
         41,
         SstDebt::Outcome::OverShare},
        {"replies do not count against the share",
         {{Debt::Reply, 900}},
         Debt::Broadcast,
         100,
         SstDebt::Outcome::Queued},
        {"up to the limit", {{Debt::Reply, 900}}, Debt::Reply, 100, SstDebt::Outcome::Queued},
        {"one byte beyond the limit",
         {{Debt::Reply, 900}},
         Debt::Reply,
         101,
         SstDebt::Outcome::OwesTooMuch},
    };
    for (const Case& c : cases) {
        SstDebt debt(1000);
        for (const auto& [kind, size] : c.before)
            ASSERT_NE(debt.add(bytes(size), kind, share), SstDebt::Outcome::OverShare);
        EXPECT_EQ(debt.add(bytes(c.size), c.kind, share), c.outcome) << c.what;
    }
    // The share is the budget over the connections that are logged in, however many others
    // are open.
    EXPECT_EQ(SstDebt::share(4u << 20, 0), 4u << 20);
    EXPECT_EQ(SstDebt::share(4u << 20, 1), 4u << 20);
    EXPECT_EQ(SstDebt::share(4u << 20, 4), 1u << 20);
}

// Written for a reader closed for owing more than its share while an anonymous ModBus writer
// changed one parameter thousands of times a second: every change was owed.
TEST(SstDebtRule, AParameterIsOwedOncePerSetWithItsLatestValue) {
    SstDebt debt(1u << 20);
    const std::size_t share = 1000;
    const uint32_t user7 = SstDebt::parameterKey(1, 7);
    const uint32_t current7 = SstDebt::parameterKey(2, 7);
    ASSERT_EQ(debt.add(bytes(10, 'a'), Debt::Broadcast, share), SstDebt::Outcome::Queued);
    ASSERT_EQ(debt.add(bytes(20, '0'), Debt::Broadcast, share, user7), SstDebt::Outcome::Queued);
    ASSERT_EQ(debt.add(bytes(20, '0'), Debt::Broadcast, share, current7), SstDebt::Outcome::Queued);
    for (int i = 1; i < 10000; ++i) {
        const unsigned char v = static_cast<unsigned char>('0' + i % 10);
        ASSERT_EQ(debt.add(bytes(20, v), Debt::Broadcast, share, user7),
                  SstDebt::Outcome::Replaced);
    }
    EXPECT_EQ(debt.frameCount(), 3u);
    EXPECT_EQ(debt.owedBroadcastBytes(), 50u);
    // In order; the parameter of the user set with its latest value.
    std::size_t left = 0;
    EXPECT_EQ(debt.next(left)[0], 'a');
    debt.took(left);
    const unsigned char* at = debt.next(left);
    EXPECT_EQ(at[0], '9');
    // Begun: a newer value queues behind it rather than changing bytes on their way.
    debt.took(5);
    EXPECT_EQ(debt.add(bytes(20, 'n'), Debt::Broadcast, share, user7), SstDebt::Outcome::Queued);
    EXPECT_EQ(debt.add(bytes(20, 'm'), Debt::Broadcast, share, user7), SstDebt::Outcome::Replaced);
    debt.took(15);
    EXPECT_EQ(debt.next(left)[0], '0'); // the current set's
    debt.took(left);
    EXPECT_EQ(debt.next(left)[0], 'm');
    debt.took(left);
    EXPECT_TRUE(debt.empty());
    EXPECT_EQ(debt.owedBytes(), 0u);
    EXPECT_EQ(debt.handedBytes(), 10u + 20 + 20 + 20);
}

TEST(SstDebtRule, AKeepAliveIsReportedWhenItsLastByteIsHanded) {
    SstDebt debt;
    debt.add(bytes(9), Debt::KeepAlive, 0, SstDebt::kNoKey, 42);
    EXPECT_EQ(debt.took(8), 0u);
    EXPECT_EQ(debt.took(1), 42u);
    EXPECT_EQ(debt.handedBytes(), 9u);
}

TEST(SstFlowRule, TheLastRequestInFlightBeforeReadingPauses) {
    const SstFlow flow{1000, 8, 750};
    struct Case {
        const char* what;
        std::size_t owed;
        int inFlight;
        bool pauses;
    };
    const Case cases[] = {
        {"nothing owed", 0, 0, false},
        {"the 7th request in flight", 0, 7, false},
        {"the 8th request in flight pauses", 0, 8, true},
        {"owing its bound", 1000, 0, false},
        {"owing one byte more", 1001, 0, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flow.readingPauses(c.owed, c.inFlight), c.pauses) << c.what;
    // The server's queue: the request that finds 749 queued is taken, at 750 it is held and
    // its connection's reading pauses.
    EXPECT_TRUE(flow.serverTakes(0));
    EXPECT_TRUE(flow.serverTakes(749));
    EXPECT_FALSE(flow.serverTakes(750));
}

TEST(SstKeepAliveRule, AnEchoIsOwedFromWhenThePeerCouldReadTheKeepAlive) {
    struct Case {
        const char* what;
        int64_t deliveredAfterMs; // last seen in the server's socket this long after it was
                                  // handed, gone 250 ms later; -1: still there at the sweep
        int64_t echoAfterMs;      // after it was handed; -1: none
        bool pausedAtSweep;
        int64_t resumedAfterMs; // -1: never paused
        bool closes;
    };
    // Handed at 30 s, judged at the sweep at 60 s, with a limit of 10 s.
    const Case cases[] = {
        {"echoed at once", 0, 100, false, -1, false},
        {"echoed 10 s after delivery", 0, 10000, false, -1, false},
        {"echoed 10.001 s after delivery", 0, 10001, false, -1, true},
        {"no echo", 0, -1, false, -1, true},
        // Written for a reader closed "no response for 11 seconds": the keep-alive sat in
        // the server's own kernel send queue behind 2 MB of downloads.
        {"still in the server's socket", -1, -1, false, -1, false},
        {"delivered late, echoed soon after", 25000, 26000, false, -1, false},
        {"delivered 15 s late, never echoed", 15000, -1, false, -1, true},
        {"reading paused at the sweep", 0, -1, true, -1, false},
        {"echo read only once reading resumed", 0, 22000, false, 20000, false},
    };
    for (const Case& c : cases) {
        SstKeepAlive k;
        int64_t late = 0;
        EXPECT_FALSE(k.sweep(0, 10000, late)); // supervision starts
        const int64_t handed = 30000;
        k.handed(5, 900, handed);
        if (c.resumedAfterMs >= 0) {
            k.readingPaused(true, handed);
            k.readingPaused(false, handed + c.resumedAfterMs);
        }
        // Seen in the socket at the moment given, gone at the next look.
        if (c.deliveredAfterMs >= 0) {
            k.reached(899, handed + c.deliveredAfterMs);
            k.reached(900, handed + c.deliveredAfterMs + 250);
        } else {
            k.reached(899, 59000);
        }
        if (c.echoAfterMs >= 0)
            k.echo(5, handed + c.echoAfterMs);
        k.echo(4, handed + 1); // an old number counts for nothing
        if (c.pausedAtSweep)
            k.readingPaused(true, 59000);
        EXPECT_EQ(k.sweep(60000, 10000, late), c.closes) << c.what << " (late " << late << ")";
    }
}

TEST(SstLogInTurnsRule, OneCheckPerAddressAndTurnFirstAttemptsAhead) {
    // A step: at `t`, 'a' asks (ticket, first) and expects "now", "queued", "queued 3" (3
    // gave its place up) or "refused"; 'd' expects the tickets due; 'n' the addresses kept.
    struct Step {
        int64_t t;
        char op;
        uint32_t address;
        uint64_t ticket;
        bool first;
        std::string expect;
    };
    struct Case {
        const char* what;
        std::set<uint64_t> gone; // tickets whose connections have gone
        std::vector<Step> steps;
    };
    constexpr bool F = true, R = false; // first attempt, repeated one
    const Case cases[] = {
        {"the first check goes at once, the next waits for the turn",
         {},
         {{0, 'a', A, 1, F, "now"},
          {10, 'a', A, 2, F, "queued"},
          {999, 'd', 0, 0, F, ""},
          {1000, 'd', 0, 0, F, "2"},
          {1500, 'd', 0, 0, F, ""}}},
        {"a check a turn after the last goes at once, one a millisecond early waits",
         {},
         {{0, 'a', A, 1, F, "now"},
          {1000, 'a', A, 2, R, "now"},
          {1999, 'a', A, 3, R, "queued"},
          {2000, 'd', 0, 0, F, "3"}}},
        {"first attempts go ahead of the repeated ones, in their order",
         {},
         {{0, 'a', A, 1, F, "now"},
          {1, 'a', A, 2, R, "queued"},
          {2, 'a', A, 3, F, "queued"},
          {1000, 'd', 0, 0, F, "3"},
          {1001, 'a', A, 4, F, "queued"},
          {2000, 'd', 0, 0, F, "4"},
          {3000, 'd', 0, 0, F, "2"}}},
        {"one address's turn holds no other",
         {},
         {{0, 'a', A, 1, F, "now"},
          {1, 'a', B, 2, F, "now"},
          {2, 'a', A, 3, F, "queued"},
          {3, 'a', B, 4, F, "queued"},
          {1000, 'd', 0, 0, F, "3"},
          {1001, 'd', 0, 0, F, "4"}}},
        {"full: a repeated attempt is refused",
         {},
         {{0, 'a', A, 1, F, "now"},
          {1, 'a', A, 2, R, "queued"},
          {2, 'a', A, 3, R, "queued"},
          {3, 'a', A, 4, R, "refused"},
          {4, 'a', B, 5, R, "now"}}},
        {"full: a first attempt takes the place of the newest repeated one",
         {},
         {{0, 'a', A, 1, F, "now"},
          {1, 'a', A, 2, R, "queued"},
          {2, 'a', A, 3, R, "queued"},
          {3, 'a', A, 4, F, "queued 3"},
          {1000, 'd', 0, 0, F, "4"},
          {2000, 'd', 0, 0, F, "2"},
          {3000, 'd', 0, 0, F, ""}}},
        {"full of first attempts: a first attempt is refused",
         {},
         {{0, 'a', A, 1, F, "now"},
          {1, 'a', A, 2, F, "queued"},
          {2, 'a', A, 3, F, "queued"},
          {3, 'a', A, 4, F, "refused"}}},
        {"the checks of connections gone make room",
         {2},
         {{0, 'a', A, 1, F, "now"},
          {1, 'a', A, 2, R, "queued"},
          {2, 'a', A, 3, R, "queued"},
          {3, 'a', A, 4, R, "queued"},
          {1000, 'd', 0, 0, F, "3"},
          {2000, 'd', 0, 0, F, "4"}}},
        {"a gone check is passed over at its turn",
         {2},
         {{0, 'a', A, 1, F, "now"},
          {1, 'a', A, 2, F, "queued"},
          {2, 'a', A, 3, F, "queued"},
          {1000, 'd', 0, 0, F, "3"},
          {2000, 'd', 0, 0, F, ""}}},
        {"an address is forgotten a minute after its last turn, not while checks wait",
         {},
         {{0, 'a', A, 1, F, "now"},
          {1, 'a', B, 2, F, "now"},
          {2, 'a', B, 3, F, "queued"},
          {61000, 'd', 0, 0, F, "3"},
          {61000, 'n', 0, 0, F, "2"},
          {61001, 'd', 0, 0, F, ""},
          {61001, 'n', 0, 0, F, "1"}}},
    };
    for (const Case& c : cases) {
        SstLogInTurns turns(1000, 2);
        const SstLogInTurns::Gone gone = [&c](uint64_t t) { return c.gone.count(t) != 0; };
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            std::ostringstream got;
            if (step.op == 'a') {
                const SstLogInTurns::Asked asked =
                    turns.ask(step.address, step.ticket, step.first, step.t, gone);
                using Answer = SstLogInTurns::Answer;
                got << (asked.answer == Answer::Now      ? "now"
                        : asked.answer == Answer::Queued ? "queued"
                                                         : "refused");
                if (asked.displaced)
                    got << ' ' << *asked.displaced;
            } else if (step.op == 'd') {
                const char* sep = "";
                for (uint64_t ticket : turns.due(step.t, gone)) {
                    got << sep << ticket;
                    sep = ",";
                }
            } else {
                got << turns.addresses();
            }
            EXPECT_EQ(got.str(), step.expect) << c.what << ", step " << i + 1;
        }
    }
}

// Random asks, turns and closed connections from three addresses: no address ever waits more
// than its bound, no check goes twice or after it gave its place up, was refused or went, two
// checks of one address go a turn apart, and every check that waits goes in the end.
TEST(SstLogInTurnsRule, RandomSequencesKeepTheTurns) {
    constexpr int64_t kTurn = 1000;
    constexpr std::size_t kMax = 3;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        SstLogInTurns turns(kTurn, kMax);
        std::set<uint64_t> gone, handed, dropped; // dropped: refused or displaced
        std::map<uint64_t, uint32_t> queued;      // waiting ticket -> address
        std::map<uint32_t, int64_t> lastTurn;
        std::string steps;
        int64_t t = 0;
        uint64_t ticket = 0;
        const SstLogInTurns::Gone isGone = [&](uint64_t k) { return gone.count(k) != 0; };
        auto hand = [&](uint64_t k, uint32_t address) {
            const std::string trace = "seed " + std::to_string(seed) + " steps" + steps;
            ASSERT_EQ(handed.count(k), 0u) << "twice: " << k << ", " << trace;
            ASSERT_EQ(dropped.count(k) + gone.count(k), 0u) << "dropped: " << k << ", " << trace;
            auto last = lastTurn.find(address);
            ASSERT_TRUE(last == lastTurn.end() || t - last->second >= kTurn) << trace;
            lastTurn[address] = t;
            handed.insert(k);
            queued.erase(k);
        };
        for (int step = 0; step < 300 && !HasFatalFailure(); ++step) {
            t += std::uniform_int_distribution<int64_t>(0, 400)(random);
            const int what = std::uniform_int_distribution<int>(0, 9)(random);
            if (what < 6) {
                const uint32_t address = 1 + random() % 3;
                const bool first = random() % 2 == 0;
                const uint64_t k = ++ticket;
                steps += " a" + std::to_string(address) + (first ? "f@" : "r@") + std::to_string(t);
                const SstLogInTurns::Asked asked = turns.ask(address, k, first, t, isGone);
                if (asked.displaced) {
                    ASSERT_EQ(queued.count(*asked.displaced), 1u) << "seed " << seed << steps;
                    dropped.insert(*asked.displaced);
                    queued.erase(*asked.displaced);
                }
                if (asked.answer == SstLogInTurns::Answer::Now)
                    hand(k, address);
                else if (asked.answer == SstLogInTurns::Answer::Queued)
                    queued[k] = address;
                else
                    dropped.insert(k);
            } else if (what < 8) {
                steps += " d@" + std::to_string(t);
                for (uint64_t k : turns.due(t, isGone)) {
                    ASSERT_EQ(queued.count(k), 1u) << "seed " << seed << steps;
                    hand(k, queued[k]);
                }
            } else if (!queued.empty()) {
                auto it = std::next(queued.begin(), random() % queued.size());
                steps += " g" + std::to_string(it->first);
                gone.insert(it->first);
                queued.erase(it);
            }
            std::map<uint32_t, std::size_t> perAddress;
            for (const auto& [k, address] : queued)
                ++perAddress[address];
            for (const auto& [address, n] : perAddress)
                ASSERT_LE(n, kMax) << "seed " << seed << steps;
            ASSERT_GE(turns.waiting(), queued.size()) << "seed " << seed << steps;
        }
        // Every check still waiting goes within its turns.
        for (int round = 0; round < 3 * static_cast<int>(kMax) + 1 && !HasFatalFailure(); ++round) {
            t += kTurn;
            steps += " d@" + std::to_string(t);
            for (uint64_t k : turns.due(t, isGone)) {
                ASSERT_EQ(queued.count(k), 1u) << "seed " << seed << steps;
                hand(k, queued[k]);
            }
        }
        EXPECT_TRUE(queued.empty()) << "seed " << seed << steps;
        EXPECT_EQ(turns.waiting(), 0u) << "seed " << seed << steps;
    }
}

} // namespace sst_rules_test
