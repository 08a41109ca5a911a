// The controller link's write queue: a writer on the thread that serves everyone never waits
// for the socket, and what the socket cannot take yet goes out later, whole and in order.

#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <poll.h>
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

    // Reads in small bites until `count` bytes came or nothing comes for 10 s; checks each
    // byte against the pattern.
    std::uint64_t readUpTo(std::uint64_t count) {
        std::uint8_t buf[700];
        while (received < count) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                break;
            const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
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

} // namespace
