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
#include <optional>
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

constexpr uint32_t A = 1, B = 2, C = 3, D = 4;

// `places`: one letter per connection, oldest first: address a/b/c/d, upper case when its
// log-in is under way, '!' after it when its attempts failed, '*' after it when its address
// logged in lately, '?' when its address's log-ins were refused.
std::vector<SstPlace> table(const std::string& places) {
    std::vector<SstPlace> out;
    uint64_t serial = 0;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const char c = places[i];
        if (c == '!') {
            out.back().logIn = LogIn::Failed;
            continue;
        }
        if (c == '*') {
            out.back().favoured = true;
            continue;
        }
        if (c == '?') {
            out.back().suspect = true;
            continue;
        }
        const bool underWay = c >= 'A' && c <= 'Z';
        const uint32_t address = static_cast<uint32_t>((underWay ? c - 'A' : c - 'a') + 1);
        out.push_back({++serial, address, underWay ? LogIn::UnderWay : LogIn::None, false});
    }
    return out;
}

TEST(SstPlaceRule, EachAddressHoldsItsShareAndANewcomerBelowItTakesFromTheAddressHoldingMost) {
    struct Case {
        const char* what;
        std::string places;
        int limit;
        uint32_t from;
        bool favoured;
        Kind kind;
        uint64_t victim; // serial, Replace only
        int share;
    };
    const Case cases[] = {
        {"room", "abc", 6, A, false, Kind::Free, 0, 2},
        {"one below the places", "aabbc", 6, C, false, Kind::Free, 0, 2},
        {"full: the newest of the address holding most", "abbbca", 6, C, false, Kind::Replace, 4,
         2},
        {"full: ties go to the address with the newest", "aabbcc", 6, D, false, Kind::Replace, 6,
         1},
        // Written for two guessing addresses that kept every user out: log-ins under way
        // count, and the newest of them makes room.
        {"ties: a refused address's before a newer one of another", "a?bc", 3, D, false,
         Kind::Replace, 1, 1},
        {"AAAAAAAABBBBBBBB, newcomer C", "AAAAAAAABBBBBBBB", 16, C, false, Kind::Replace, 16, 5},
        {"AAAAAAAAABBBBBBB, newcomer C", "AAAAAAAAABBBBBBB", 16, C, false, Kind::Replace, 9, 5},
        {"at its share with room left: its own oldest idle", "aaab", 6, A, false, Kind::Replace, 1,
         3},
        {"at its share, all its own under way: refused", "AAAbb", 6, A, false, Kind::Refuse, 0, 3},
        {"at its share, a failed one goes first by age", "a!AAbb", 6, A, false, Kind::Replace, 1,
         3},
        {"alone, full of its own: its own oldest idle", "AaAaaa", 6, A, false, Kind::Replace, 2, 6},
        {"at its share, no room: its own oldest idle", "aabbcc", 6, A, false, Kind::Replace, 1, 2},
        {"favoured over its share: its newest, not the newcomer's own", "a*a*a*a*a*a*bc", 8, B,
         false, Kind::Replace, 6, 2},
        // Written for the user who mistyped once: its failed connection went while guessers
        // of other addresses held the rest.
        {"a failed connection of an address below its share stays", "a!BBBBBCCCCCDDDDD", 16, A,
         false, Kind::Replace, 16, 4},
        {"a favoured address over its share gives up its newest", "a*a*a*a*bb", 6, B, false,
         Kind::Replace, 4, 3},
        {"a favoured address holding all gives up its newest, under way or not", "a*a*a*a*a*A*", 6,
         B, false, Kind::Replace, 6, 3},
        {"ties: one that did not log in lately goes first", "bba*a*", 4, C, false, Kind::Replace, 2,
         1},
        {"favoured newcomer: past its share, from the others", "a*a*a*bbb", 6, A, true,
         Kind::Replace, 6, 3},
        {"favoured newcomer among favoured: the address holding most", "a*b*b*", 3, A, true,
         Kind::Replace, 3, 1},
        {"favoured newcomer, room free: free", "a*a*a*a*b", 6, A, true, Kind::Free, 0, 3},
        {"no places at all", "", 0, A, false, Kind::Refuse, 0, 1},
    };
    for (const Case& c : cases) {
        const std::vector<SstPlace> pending = table(c.places);
        const SstPlaceChoice choice = chooseSstPlace(pending, c.from, c.favoured, c.limit);
        EXPECT_EQ(choice.kind, c.kind) << c.what;
        if (c.kind == Kind::Replace) {
            EXPECT_EQ(choice.serial, c.victim) << c.what;
        }
        EXPECT_EQ(choice.taken, static_cast<int>(pending.size())) << c.what;
        EXPECT_EQ(choice.share, c.share) << c.what;
    }
}

// Newcomers from a few addresses, some favoured or refused, connections that go, log in or get
// under way, in random order: after every step the places stay bounded, and every choice keeps
// the share rule.
TEST(SstPlaceRule, RandomSequencesKeepTheShares) {
    constexpr int kPlaces = 8;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 random(seed);
        std::vector<SstPlace> pending;
        std::set<uint32_t> favoured, suspect;
        for (uint32_t a = 1; a <= 5; ++a) {
            if (random() % 4 == 0)
                favoured.insert(a);
            else if (random() % 3 == 0)
                suspect.insert(a);
        }
        uint64_t serial = 0;
        std::string steps;
        const auto count = [&](uint32_t a) {
            return static_cast<int>(std::count_if(
                pending.begin(), pending.end(), [a](const SstPlace& p) { return p.address == a; }));
        };
        for (int step = 0; step < 200 && !HasFatalFailure(); ++step) {
            const int what = std::uniform_int_distribution<int>(0, 9)(random);
            if (what < 6 || pending.empty()) {
                const uint32_t a = 1 + random() % 5;
                const bool fav = favoured.count(a) != 0;
                steps += " n" + std::to_string(a);
                const SstPlaceChoice choice = chooseSstPlace(pending, a, fav, kPlaces);
                const std::string trace = "seed " + std::to_string(seed) + " steps" + steps;
                const int mine = count(a);
                ASSERT_EQ(choice.fromAddress, mine) << trace;
                if (choice.kind == Kind::Free) {
                    ASSERT_LT(static_cast<int>(pending.size()), kPlaces) << trace;
                    ASSERT_TRUE(fav || mine < choice.share) << trace;
                } else if (choice.kind == Kind::Replace) {
                    auto victim =
                        std::find_if(pending.begin(), pending.end(),
                                     [&](const SstPlace& p) { return p.serial == choice.serial; });
                    ASSERT_NE(victim, pending.end()) << trace;
                    if (victim->address == a) {
                        ASSERT_NE(victim->logIn, LogIn::UnderWay) << trace;
                    } else {
                        // Never from a favoured address within its share for an unfavoured
                        // newcomer, never from one that holds no more than the newcomer's,
                        // unless the newcomer is favoured and the other not.
                        ASSERT_TRUE(fav || !victim->favoured ||
                                    count(victim->address) > choice.share)
                            << trace;
                        ASSERT_TRUE((fav && !victim->favoured) || count(victim->address) > mine)
                            << trace;
                        ASSERT_TRUE(fav || mine < choice.share) << trace;
                    }
                    pending.erase(victim);
                } else {
                    // Refused: no place of its own it could give up, and none it may take.
                    for (const SstPlace& p : pending) {
                        if (p.address == a) {
                            ASSERT_EQ(p.logIn, LogIn::UnderWay) << trace;
                            continue;
                        }
                        ASSERT_FALSE(fav && !p.favoured) << trace;
                        if ((fav || mine < choice.share) &&
                            (fav || !p.favoured || count(p.address) > choice.share)) {
                            ASSERT_LE(count(p.address), mine) << trace;
                        }
                    }
                    continue;
                }
                pending.push_back({++serial, a, LogIn::None, fav, suspect.count(a) != 0});
            } else if (what < 8) {
                auto& p = pending[random() % pending.size()];
                p.logIn = random() % 2 == 0 ? LogIn::UnderWay : LogIn::Failed;
                steps += " u" + std::to_string(p.serial);
            } else {
                auto it = pending.begin() + static_cast<long>(random() % pending.size());
                steps += " g" + std::to_string(it->serial); // gone, or logged in
                pending.erase(it);
            }
            ASSERT_LE(static_cast<int>(pending.size()), kPlaces) << "seed " << seed << steps;
        }
    }
}

// Steps at hand-given times: 'r' a refusal (expects the hold in ms), 'l' a right log-in, 'h'
// expects the hold's end (0: not held back), 'f' expects favoured (1) or not (0), 'n' the
// addresses remembered after a prune.
TEST(SstHoldBackRule, RefusalsInARowHoldAnAddressBackLongerAndALogInClearsIt) {
    struct Step {
        int64_t t;
        char op;
        uint32_t address;
        int64_t expect;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"doubling from 1 s",
         {{0, 'r', A, 1000},
          {500, 'h', A, 1000},
          {1000, 'h', A, 0},
          {1000, 'r', A, 2000},
          {2999, 'h', A, 3000},
          {3000, 'r', A, 4000},
          {3000, 'h', B, 0}}},
        {"capped at 60 s",
         {{0, 'r', A, 1000},
          {0, 'r', A, 2000},
          {0, 'r', A, 4000},
          {0, 'r', A, 8000},
          {0, 'r', A, 16000},
          {0, 'r', A, 32000},
          {0, 'r', A, 60000},
          {0, 'r', A, 60000},
          {59999, 'h', A, 60000}}},
        {"a right log-in clears the hold and favours the address for an hour",
         {{0, 'r', A, 1000},
          {0, 'r', A, 2000},
          {100, 'l', A, 0},
          {100, 'h', A, 0},
          {100, 'f', A, 1},
          {200, 'r', A, 0}, // a favoured address is never held back
          {200, 'h', A, 0},
          {3600099, 'f', A, 1},
          {3600100, 'f', A, 0},
          {3600100, 'r', A, 1000}}}, // its streak starts again
        {"a streak is forgotten once its hold is long past",
         {{0, 'r', A, 1000}, {0, 'r', A, 2000}, {62000, 'n', 0, 0}, {62000, 'r', A, 1000}}},
        {"a streak is kept while it may still matter",
         {{0, 'r', A, 1000}, {0, 'r', A, 2000}, {61999, 'n', 0, 1}, {61999, 'r', A, 4000}}},
    };
    for (const Case& c : cases) {
        SstHoldBack rule({1000, 60000, 3600000, 4096});
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            int64_t got = 0;
            switch (s.op) {
            case 'r':
                got = rule.refused(s.address, s.t);
                break;
            case 'l':
                rule.loggedIn(s.address, s.t);
                break;
            case 'h':
                got = rule.heldUntil(s.address, s.t);
                break;
            case 'f':
                got = rule.favoured(s.address, s.t) ? 1 : 0;
                break;
            case 'n':
                rule.prune(s.t);
                got = static_cast<int64_t>(rule.addresses());
                break;
            }
            EXPECT_EQ(got, s.expect) << c.what << ", step " << i;
        }
    }
}

TEST(SstHoldBackRule, TheAddressesRememberedAreBoundedAndTheFavouredKept) {
    SstHoldBack rule({1000, 60000, 3600000, 8});
    rule.loggedIn(1000, 0);
    for (uint32_t a = 1; a <= 100; ++a) {
        rule.refused(a, a);
        EXPECT_LE(rule.addresses(), 8u);
    }
    EXPECT_TRUE(rule.favoured(1000, 200));
    // The newest holds are kept.
    EXPECT_NE(rule.heldUntil(100, 200), 0);
}

TEST(SstCheckQueueRule, ChecksAreServedInTurnByAddressFavouredFirst) {
    struct Case {
        const char* what;
        std::string pushes; // "a1": address a, ticket 1; upper case: favoured
        std::string order;  // the tickets popped, as digits
    };
    const Case cases[] = {
        {"one address, in order", "a1a2a3", "123"},
        {"addresses take turns", "a1a2a3b4c5", "14523"},
        {"favoured first, in turn among themselves", "a1a2B3C4B5", "34512"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SstCheckQueue q;
        for (std::size_t i = 0; i + 1 < c.pushes.size(); i += 2) {
            const char who = c.pushes[i];
            const bool favoured = who >= 'A' && who <= 'Z';
            const uint32_t address = static_cast<uint32_t>(favoured ? who - 'A' : who - 'a') + 1;
            q.push(address, favoured, static_cast<uint64_t>(c.pushes[i + 1] - '0'));
        }
        std::string order;
        while (std::optional<uint64_t> t = q.pop())
            order += static_cast<char>('0' + *t);
        EXPECT_EQ(order, c.order) << c.what;
        EXPECT_EQ(q.size(), 0u) << c.what;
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

// Written for a logged-in peer whose packets were all dropped: it stayed ESTABLISHED for good,
// its keep-alive never left the server's socket, so no echo was ever owed.
TEST(SstAckWatchRule, APeerThatAcknowledgesNothingWhileDataWaitsIsClosedAfterTheLimit) {
    struct Look {
        int64_t t;
        uint32_t unacked;
        int64_t ackAgoMs;
    };
    struct Case {
        const char* what;
        std::vector<Look> looks;
        bool closesAtLast; // never before the last look
    };
    const Case cases[] = {
        {"nothing in flight", {{0, 0, 0}, {20000, 0, 20000}, {40000, 0, 40000}}, false},
        {"vanished, at the limit", {{0, 0, 0}, {1000, 3, 1000}, {11000, 3, 11000}}, false},
        {"vanished, past the limit", {{0, 0, 0}, {1000, 3, 1000}, {11001, 3, 11001}}, true},
        {"idle for an hour, then sent to: timed from the first look",
         {{3600000, 2, 3600000}, {3610000, 2, 3610000}},
         false},
        {"idle for an hour, then vanished", {{3600000, 2, 3600000}, {3610001, 2, 3610001}}, true},
        {"slow but acknowledging",
         {{0, 5, 0}, {5000, 5, 0}, {12000, 5, 2000}, {20000, 5, 0}},
         false},
        {"a closed window: nothing in flight", {{0, 0, 0}, {30000, 0, 30000}}, false},
        {"the clocks' jitter is no acknowledgement",
         {{0, 2, 5000}, {6000, 2, 11010}, {10001, 2, 14999}},
         true},
        {"acknowledged, then gone",
         {{0, 2, 0}, {5000, 2, 0}, {15000, 2, 10000}, {15001, 2, 10001}},
         true},
    };
    for (const Case& c : cases) {
        SstAckWatch watch;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            const Look& l = c.looks[i];
            int64_t silent = 0;
            const bool closes = watch.look(l.t, l.unacked, l.ackAgoMs, 10000, silent);
            const bool last = i + 1 == c.looks.size();
            EXPECT_EQ(closes, last && c.closesAtLast)
                << c.what << ", look " << i << " (" << silent << " ms)";
        }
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
