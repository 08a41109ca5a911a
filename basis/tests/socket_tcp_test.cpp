// Signal frames between two processes over TCP on the loopback interface, on ports the system
// chooses, and the TCP server's retry while its port is taken.

#include "basis/Signal.h"
#include "basis/SocketClient.h"
#include "basis/SocketServer.h"
#include "socket_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <unistd.h>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace socket_tcp_test {

namespace {

using namespace sockettest;
using Bytes = std::vector<unsigned char>;

// The id goes out low byte first, then the type, then 4 and 0, then the value: int32Frame(0x3101,
// 20) gives nine bytes, 01 31, the type, 04 00, 14 00 00 00.
Bytes int32Frame(unsigned short id, uint32_t v) {
    Bytes f = {static_cast<unsigned char>(id & 0xFF), static_cast<unsigned char>(id >> 8),
               Var::Int32Type, 4, 0};
    // A negative argument arrives converted to unsigned, so -7 is 0xFFFFFFF9 and is stored as F9
    // FF FF FF.
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return f;
}

class TcpLink : public ::testing::Test {
protected:
    // Wakes the pool on the calling thread, so its time advances only as far as a test asks. The
    // tests below count 20 ticks to the second.
    void tick(int n) {
        for (int i = 0; i < n; ++i)
            pool.handleWakeUp();
    }

    TimerPool pool; // never started: ticked by hand
    std::shared_ptr<SocketDispatcher> dispatcher = std::make_shared<SocketDispatcher>();
};

TEST_F(TcpLink, ServerAnswersAPeerProcess) {
    Bytes const request = int32Frame(0x3101, 20);
    Bytes const expected = int32Frame(0x3102, 21);

    Recorder recorder;
    std::vector<std::shared_ptr<SocketClient>> clients; // dispatcher thread only
    SocketServer server(dispatcher, &pool);
    // Bound before runTCP, so that no connection can be announced while nobody handles it.
    server.bind(
        std::make_shared<DirectConnection>(Signal::SERVER_NEW_CLIENT, [&](Var fd, unsigned short) {
            auto client = std::make_shared<SocketClient>(dispatcher, -1, &pool);
            // A raw pointer, because a shared_ptr inside a connection that the client itself holds
            // would keep the client alive for ever. The entry in clients keeps it alive once this
            // callback has returned.
            SocketClient* self = client.get();
            client->bind(recorder.connection());
            client->bind(std::make_shared<DirectConnection>(
                0x3101, [self](Var v, unsigned short) { self->write(0x3102, Var(int(v) + 1)); }));
            client->connectSocket(fd);
            clients.push_back(client);
        }));
    server.runTCP(0);
    // The port is read only after the dispatcher has worked off its queue; boundPort() is 0 as
    // long as the server does not listen.
    syncWith(*dispatcher);
    int const port = server.boundPort();
    ASSERT_GT(port, 0);

    std::size_t const n = expected.size();
    // The child works on the memory as it was at the fork, so the frames are built beforehand and
    // body allocates nothing. Results 1 to 3 tell which step failed.
    Peer peer([&, port, n](int, int reports) {
        int const fd = raw::connectTcp(port);
        if (fd < 0)
            return 1;
        if (!raw::writeAll(fd, request.data(), request.size()))
            return 2;
        unsigned char got[16];
        if (!raw::readExact(fd, got, n))
            return 3;
        raw::writeAll(reports, got, n);
        return 0;
    });
    Bytes got(n);
    ASSERT_TRUE(peer.reportBytes(got.data(), n));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(peer.exitStatus(), 0);
    ASSERT_TRUE(recorder.waitFor(Signal::DISCONNECTED));
    EXPECT_EQ(recorder.trace({0x3101}), (std::vector<std::string>{sig(0x3101, 20)}));
    // The vector is used on the dispatcher thread only, so it is emptied there, and the test waits
    // because the lambda refers to its locals. Unbinding first keeps signals of the teardown away
    // from the recorder.
    dispatcher->invokeAsync(
        [&](Var, unsigned short) {
            for (auto& c : clients)
                c->unbindAll();
            clients.clear();
        },
        Task::AsyncWaitDone);
}

TEST_F(TcpLink, ClientTalksToAPeerProcess) {
    Bytes const request = int32Frame(0x3201, 7);
    Bytes const reply = int32Frame(0x3202, -7);
    Peer peer([&](int commands, int reports) {
        int port = 0;
        int const listening = raw::listenTcp(INADDR_LOOPBACK, port);
        if (listening < 0)
            return 1;
        // The port is known only after the fork, so it has to travel through the pipe. Both ends
        // are the same program, so the raw bytes of an int agree.
        raw::writeAll(reports, &port, sizeof port);
        int const conn = raw::acceptOne(listening);
        unsigned char got[16];
        if (conn < 0 || !raw::readExact(conn, got, request.size()) ||
            std::memcmp(got, request.data(), request.size()) != 0)
            return 2;
        if (!raw::writeAll(conn, reply.data(), reply.size()))
            return 3;
        // Returning would close the connection, so the peer stays until the test has recorded the
        // reply. Any byte ends the wait.
        awaitCommand(commands);
        return 0;
    });
    int port = 0;
    ASSERT_TRUE(peer.reportBytes(&port, sizeof port));

    Recorder recorder;
    auto client = std::make_shared<SocketClient>(dispatcher, -1, &pool);
    client->bind(recorder.connection());
    client->connectTCP("127.0.0.1", port);
    ASSERT_TRUE(client->isOpen());
    EXPECT_TRUE(client->write(0x3201, Var(7)));
    ASSERT_TRUE(recorder.waitFor(0x3202));
    peer.command('q');
    EXPECT_EQ(peer.exitStatus(), 0);
    ASSERT_TRUE(recorder.waitFor(Signal::DISCONNECTED));
    EXPECT_EQ(recorder.trace(),
              (std::vector<std::string>{sig(Signal::CONNECTED, 1), sig(0x3202, -7),
                                        sig(Signal::CONNECTED, 0), sig(Signal::DISCONNECTED, 0)}));
}

TEST_F(TcpLink, RefusedConnectIsRetriedWithinTheBudget) {
    int port = 0;
    int const holder = raw::listenTcp(INADDR_LOOPBACK, port);
    ASSERT_GE(holder, 0);
    ::close(holder); // nothing listens on port now

    Recorder recorder;
    SocketClient client(dispatcher, -1, &pool);
    client.setRetries(1);
    client.bind(recorder.connection());
    client.connectTCP("127.0.0.1", port);
    tick(20);
    // One permitted retry gives one RETRY carrying 1. When that attempt is refused too, the client
    // reports CONNECTED 0 and DISCONNECTED 0.
    EXPECT_EQ(recorder.trace(),
              (std::vector<std::string>{sig(Signal::RETRY, 1), sig(Signal::CONNECTED, 0),
                                        sig(Signal::DISCONNECTED, 0)}));
    client.unbindAll();
}

TEST_F(TcpLink, ServerOnATakenPortListensOnceThePortIsFree) {
    int port = 0;
    int const holder = raw::listenTcp(INADDR_ANY, port);
    ASSERT_GE(holder, 0);

    SocketServer server(dispatcher, &pool);
    // A second instrument on the machine used to say "ready" without a word about the port:
    // the failed bind is logged, once for the whole run of attempts.
    testing::internal::CaptureStderr();
    server.runTCP(port);
    syncWith(*dispatcher);
    EXPECT_EQ(server.boundPort(), 0); // taken: an attempt follows every second
    // A full second passes, so a second attempt fails as well and the log check below covers more
    // than one failure.
    tick(20);
    syncWith(*dispatcher);
    EXPECT_EQ(server.boundPort(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "cannot listen on TCP port " + std::to_string(port);
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // Searches again from one character past the first hit. Without a first hit, npos + 1 wraps to
    // 0 and the whole log is searched, so only the check above fails.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;

    ::close(holder);
    // One tick short of the next attempt: the port is free, but the server must not have tried it
    // yet.
    tick(19);
    syncWith(*dispatcher);
    EXPECT_EQ(server.boundPort(), 0) << "attempted before its second had passed";
    tick(1);
    syncWith(*dispatcher);
    EXPECT_EQ(server.boundPort(), port);
    int const fd = raw::connectTcp(port);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// Connections beyond the dispatcher's table used to be closed without a word.
TEST_F(TcpLink, AConnectionBeyondTheTableIsRefusedWithALine) {
    SocketServer server(dispatcher, &pool);
    bool announced = false; // dispatcher thread
    server.bind(
        std::make_shared<DirectConnection>(Signal::SERVER_NEW_CLIENT, [&](Var fd, unsigned short) {
            announced = true;
            ::close(int(fd));
        }));
    server.runTCP(0);
    syncWith(*dispatcher);
    ASSERT_GT(server.boundPort(), 0);
    std::vector<int> filler; // every number below the table's end taken
    // dup returns the lowest free number, so the loop closes every gap up to 100, or stops earlier
    // when the process has no descriptors left.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
        filler.push_back(fd);
        if (fd >= 100)
            break;
    }
    ::close(filler.back());
    // Dropped from the list too, since its number will be reused and the loop at the end must not
    // close the new owner's descriptor.
    filler.pop_back();
    testing::internal::CaptureStderr();
    int const peer = raw::connectTcp(server.boundPort());
    pollfd entry = {peer, POLLIN, 0};
    char byte;
    // The connect itself can succeed through the listen queue, so the refusal shows only as end of
    // stream: recv returns 0.
    bool const closed = ::poll(&entry, 1, 10000) == 1 && ::recv(peer, &byte, 1, 0) == 0;
    // Lets the dispatcher finish its log line before the capture ends.
    syncWith(*dispatcher);
    std::string const log = testing::internal::GetCapturedStderr();
    ::close(peer);
    for (int fd : filler)
        ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(announced);
    EXPECT_NE(log.find("refused: the table is full"), std::string::npos) << log;
}

} // namespace

} // namespace socket_tcp_test
