// The controller link's write queue: a writer on the thread that serves everyone never waits
// for the socket, and what the socket cannot take yet goes out later, whole and in order.

#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/Timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Q = SocketClient::QueueResult;

// The byte at position i of the stream the writer sends.
std::uint8_t patternAt(std::uint64_t i) {
    return static_cast<std::uint8_t>((i * 131u + i / 251u) & 0xFF);
}

class LinkQueue : public ::testing::Test {
protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // A small send buffer: the socket is full after a few writes.
        const int small = 4096;
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        peer = sv[1];
        client = std::make_shared<SocketClient>(dispatcher, -1, &pool);
        client->setQueueLimit(64 * 1024);
        client->connectSocket(sv[0]);
        ASSERT_TRUE(client->isOpen());
    }
    void TearDown() override {
        client->close();
        client.reset();
        if (peer >= 0)
            ::close(peer);
    }

    // Queues `size` bytes of the pattern from `sent` on; advances `sent` unless refused.
    Q queue(std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t k = 0; k < size; ++k)
            bytes[k] = patternAt(sent + k);
        const Q result = client->queueWrite(bytes.data(), bytes.size());
        if (result == Q::Written || result == Q::Held)
            sent += size;
        return result;
    }

    // Reads in small bites until `count` bytes came or nothing comes for `waitMs`; checks each
    // byte against the pattern.
    std::uint64_t readUpTo(std::uint64_t count, int waitMs = 10000, std::size_t bite = 700) {
        std::uint8_t buf[700];
        while (received < count) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0)
                break;
            const ssize_t n = ::recv(peer, buf, std::min(bite, sizeof buf), 0);
            if (n <= 0)
                break;
            for (ssize_t k = 0; k < n; ++k, ++received)
                if (buf[k] != patternAt(received)) {
                    ADD_FAILURE() << "byte " << received << " out of order";
                    return received;
                }
        }
        return received;
    }

    TimerPool pool; // never started
    std::shared_ptr<SocketDispatcher> dispatcher = std::make_shared<SocketDispatcher>();
    std::shared_ptr<SocketClient> client;
    int peer = -1;
    std::uint64_t sent = 0, received = 0;
};

// Fills the socket and the queue, then lets a slow peer read it all: the dispatcher is woken
// for room many times in a row without anything to read, and keeps the link through them.
TEST_F(LinkQueue, WhatTheSocketCannotTakeGoesOutInOrderAsItTakesMore) {
    int held = 0, full = 0;
    while (full == 0) {
        const Q result = queue(97);
        held += result == Q::Held;
        full += result == Q::Full;
        ASSERT_NE(result, Q::Closed);
    }
    EXPECT_GT(held, 0);
    EXPECT_GE(sent, 64u * 1024u - 97u);
    EXPECT_LE(client->heldBytes(), 64u * 1024u);
    // While bytes are held, the blocking write queues behind them instead of overtaking.
    std::vector<std::uint8_t> tail(50);
    for (std::size_t k = 0; k < tail.size(); ++k)
        tail[k] = patternAt(sent + k);
    ASSERT_TRUE(client->writeFrame(tail.data(), tail.size()));
    sent += tail.size();
    EXPECT_EQ(readUpTo(sent), sent);
    EXPECT_TRUE(client->isOpen());
    // Drained: the next bytes are written at once.
    for (int tries = 0; tries < 1000 && client->heldBytes() != 0; ++tries)
        readUpTo(sent);
    EXPECT_EQ(client->heldBytes(), 0u);
    EXPECT_EQ(queue(10), Q::Written);
    EXPECT_EQ(readUpTo(sent), sent);
}

// A peer that goes: the held bytes are dropped with the link, and the queue answers Closed.
TEST_F(LinkQueue, ALostLinkDropsWhatItHeld) {
    while (queue(500) != Q::Full) {
    }
    ASSERT_GT(client->heldBytes(), 0u);
    ::close(peer);
    peer = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client->isOpen() && std::chrono::steady_clock::now() < deadline)
        queue(1);
    EXPECT_FALSE(client->isOpen());
    EXPECT_EQ(client->heldBytes(), 0u);
    EXPECT_EQ(queue(1), Q::Closed);
}

// Random writes of random sizes against a peer that reads random bites at random moments:
// after every step no more is held than the bound and a write begun, and what the peer got is
// the accepted bytes in order; at the end every accepted byte arrives and no refused one.
TEST_F(LinkQueue, RandomWritesAndReadsKeepTheStreamWhole) {
    const char* seedText = std::getenv("ZEL_TEST_SEED");
    const unsigned firstSeed =
        seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 1;
    const unsigned seeds = seedText ? 1 : 10;
    constexpr std::size_t Limit = 8192, MaxWrite = 3000;
    for (unsigned seed = firstSeed; seed < firstSeed + seeds && !HasFailure(); ++seed) {
        if (seed != firstSeed) {
            TearDown();
            sent = received = 0;
            SetUp();
        }
        client->setQueueLimit(Limit);
        std::mt19937 random(seed);
        std::ostringstream steps;
        auto fail = [&](const std::string& why) {
            ADD_FAILURE() << "seed " << seed << " (ZEL_TEST_SEED=" << seed << "): " << why
                          << "\nsteps:\n"
                          << steps.str();
        };
        for (int step = 0; step < 400 && !HasFailure(); ++step) {
            if (random() % 3 != 0) {
                const std::size_t size = 1 + random() % MaxWrite;
                const Q result = queue(size);
                steps << step << ": write " << size << " -> " << static_cast<int>(result) << "\n";
                if (result == Q::Closed)
                    fail("the link closed");
            } else {
                const std::size_t bite = 1 + random() % 700;
                const std::uint64_t before = received;
                readUpTo(received + 1 + random() % 5000, 0, bite);
                steps << step << ": peer read " << received - before << "\n";
            }
            if (client->heldBytes() > Limit + MaxWrite)
                fail("held " + std::to_string(client->heldBytes()) + " bytes");
            if (received > sent)
                fail("the peer got more than was accepted");
        }
        if (readUpTo(sent) != sent)
            fail("received " + std::to_string(received) + " of " + std::to_string(sent));
        EXPECT_TRUE(client->isOpen()) << "seed " << seed;
    }
}

} // namespace
