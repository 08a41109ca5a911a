// Signal frames between two processes over a Unix-domain socket in this process's sysroot, and
// the client's connect, retry and close behaviour.

#include "basis/Signal.h"
#include "basis/SocketClient.h"
#include "basis/SocketConnectionSender.h"
#include "basis/SocketServer.h"
#include "basis/SysPath.h"
#include "socket_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <thread>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace socket_client_test {

namespace {

using namespace sockettest;
using Bytes = std::vector<unsigned char>;

constexpr unsigned short C = Signal::CONNECTED;
constexpr unsigned short R = Signal::RETRY;
constexpr unsigned short D = Signal::DISCONNECTED;

Bytes header(unsigned short id, unsigned char type, unsigned length) {
    return {static_cast<unsigned char>(id & 0xFF), static_cast<unsigned char>(id >> 8), type,
            static_cast<unsigned char>(length & 0xFF), static_cast<unsigned char>(length >> 8)};
}

Bytes int32Frame(unsigned short id, uint32_t v) {
    Bytes f = header(id, Var::Int32Type, 4);
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return f;
}

Bytes join(std::vector<Bytes> const& parts) {
    Bytes all;
    for (auto const& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Collects the descriptors a server announces.
class Accepted {
public:
    std::shared_ptr<Connection> connection() {
        return std::make_shared<DirectConnection>(Signal::SERVER_NEW_CLIENT,
                                                  [this](Var v, unsigned short) {
                                                      std::lock_guard<std::mutex> lock(mMutex);
                                                      mFds.push_back(v.toInt32Type());
                                                      mChanged.notify_all();
                                                  });
    }
    int next() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, 10s, [this] { return mTaken < mFds.size(); }))
            return -1;
        return mFds[mTaken++];
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<int> mFds;
    std::size_t mTaken = 0;
};

class UnixLink : public ::testing::Test {
protected:
    void tick(int n) {
        for (int i = 0; i < n; ++i)
            pool.handleWakeUp();
    }

    // A client over a descriptor that the server accepted, with the recorder bound first.
    std::shared_ptr<SocketClient> adopt(Accepted& accepted, Recorder& recorder) {
        int const fd = accepted.next();
        if (fd < 0)
            return nullptr;
        auto client = std::make_shared<SocketClient>(dispatcher, -1, &pool);
        client->bind(recorder.connection());
        client->connectSocket(fd);
        return client;
    }

    TimerPool pool; // never started: ticked by hand
    std::shared_ptr<SocketDispatcher> dispatcher = std::make_shared<SocketDispatcher>();
    std::string const path = "/tmp/link_sock";
    std::string const resolved = ZELSystemPath(path);
};

TEST_F(UnixLink, ServerListensOnItsPathInsideTheSysroot) {
    EXPECT_EQ(resolved, Sysroot::instance().path() + "/tmp/link_sock");
    // A socket file of an earlier run does not stop the server.
    int const stale = raw::listenUnix(resolved.c_str());
    ASSERT_GE(stale, 0);
    ::close(stale);

    SocketServer server(dispatcher, &pool);
    server.runLocal(path);
    syncWith(*dispatcher);
    struct stat st;
    ASSERT_EQ(stat(resolved.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    int const fd = raw::connectUnix(resolved.c_str());
    EXPECT_GE(fd, 0);
    ::close(fd);
}

TEST_F(UnixLink, FramesLeaveWithTheirExactBytes) {
    Bytes const expected = join({int32Frame(0x1234, 0x01020304),
                                 {0x35, 0x12, 7, 4, 0, 'z', 'e', 'l', 0},
                                 {0x36, 0x12, 6, 1, 0, 1},
                                 header(0x1237, 9, 0)});
    SocketServer server(dispatcher, &pool);
    Accepted accepted;
    server.bind(accepted.connection());
    server.runLocal(path);
    syncWith(*dispatcher);

    std::size_t const n = expected.size();
    char const* where = resolved.c_str();
    Peer peer([where, n](int commands, int reports) {
        int const fd = raw::connectUnix(where);
        if (fd < 0)
            return 1;
        unsigned char got[64];
        if (!raw::readExact(fd, got, n))
            return 2;
        raw::writeAll(reports, got, n);
        awaitCommand(commands);
        return 0;
    });

    Recorder recorder;
    auto client = adopt(accepted, recorder);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->write(0x1234, Var(0x01020304)));
    // The way programs forward signals: a sender bound on the emitting signaller.
    Signaller local;
    local.bind(std::make_shared<SocketConnectionSender>(Signal::ANY, client));
    local.__signal(0x1235, Var("zel"));
    local.__signal(0x1236, Var(true));
    EXPECT_TRUE(client->write(0x1237, Var(ByteBuf(16))));

    Bytes got(n);
    ASSERT_TRUE(peer.reportBytes(got.data(), n));
    EXPECT_EQ(got, expected);
    peer.command('q');
    EXPECT_EQ(peer.exitStatus(), 0);
}

TEST_F(UnixLink, FramesArriveWholeHoweverTheStreamIsCut) {
    Bytes const split = int32Frame(0x2101, 0x0A0B0C0D);
    Bytes const twoInOne = join({int32Frame(0x2102, 2), int32Frame(0x2103, 3)});
    Bytes const empties = join({header(0x2104, Var::Int32Type, 0), header(0x2105, 9, 0)});
    // A value that does not decode (an Int32 of two bytes) is dropped; the link goes on. So is
    // a frame whose type number names no value type: it never reaches a handler as a raw value.
    Bytes const badThenGood = join({header(0x2106, Var::Int32Type, 2),
                                    {1, 2},
                                    header(0x2108, 10, 4),
                                    {1, 2, 3, 4},
                                    header(0x2109, 200, 0),
                                    int32Frame(0x2107, 7)});

    SocketServer server(dispatcher, &pool);
    Accepted accepted;
    server.bind(accepted.connection());
    server.runLocal(path);
    syncWith(*dispatcher);

    char const* where = resolved.c_str();
    Peer peer([&, where](int commands, int) {
        int const fd = raw::connectUnix(where);
        if (fd < 0)
            return 1;
        for (unsigned char byte : split) {
            // Each byte is taken by the reader before the next is sent.
            if (!raw::writeAll(fd, &byte, 1) || !raw::waitConsumed(fd))
                return 2;
        }
        if (!raw::writeAll(fd, twoInOne.data(), twoInOne.size()) ||
            !raw::writeAll(fd, empties.data(), empties.size()) ||
            !raw::writeAll(fd, badThenGood.data(), badThenGood.size()))
            return 3;
        awaitCommand(commands);
        return 0;
    });

    Recorder recorder;
    auto client = adopt(accepted, recorder);
    ASSERT_TRUE(client);
    ASSERT_TRUE(recorder.waitFor(0x2107));
    EXPECT_EQ(recorder.trace(),
              (std::vector<std::string>{sig(C, 1), sig(0x2101, 0x0A0B0C0D), sig(0x2102, 2),
                                        sig(0x2103, 3), std::to_string(0x2104) + "=char0",
                                        std::to_string(0x2105) + "=char0", sig(0x2107, 7)}));
    peer.command('q');
    EXPECT_EQ(peer.exitStatus(), 0);
}

// Written for a real fault: a header announcing more than 65000 bytes must close that link
// instead of ending the process at the byte buffer's limit.
TEST_F(UnixLink, OversizedHeaderClosesTheLink) {
    Bytes const stream = join({int32Frame(0x2201, 1), header(0x2202, 9, 65001), Bytes(10, 0)});
    SocketServer server(dispatcher, &pool);
    Accepted accepted;
    server.bind(accepted.connection());
    server.runLocal(path);
    syncWith(*dispatcher);

    char const* where = resolved.c_str();
    Peer peer([&, where](int, int) {
        int const fd = raw::connectUnix(where);
        if (fd < 0)
            return 1;
        if (!raw::writeAll(fd, stream.data(), stream.size()))
            return 2;
        return raw::waitEnd(fd) ? 0 : 3; // the server closed the link
    });

    Recorder recorder;
    auto client = adopt(accepted, recorder);
    ASSERT_TRUE(client);
    ASSERT_TRUE(recorder.waitFor(D));
    EXPECT_EQ(recorder.trace(),
              (std::vector<std::string>{sig(C, 1), sig(0x2201, 1), sig(C, 0), sig(D, 0)}));
    EXPECT_FALSE(client->isOpen());
    EXPECT_EQ(peer.exitStatus(), 0);
}

TEST_F(UnixLink, RetriesOnceASecondWithinItsBudgetWhereNothingListens) {
    struct Case {
        int budget;
        std::vector<std::string> expected;
    } const cases[] = {
        {0, {sig(C, 0), sig(D, 0)}},
        {3, {sig(R, 1), sig(R, 2), sig(R, 3), sig(C, 0), sig(D, 0)}},
    };
    for (auto const& c : cases) {
        Recorder recorder;
        SocketClient client(dispatcher, -1, &pool);
        client.setRetries(c.budget);
        client.bind(recorder.connection());
        client.connectLocal("/tmp/nobody_sock"); // returns after the first attempt
        for (int attempt = 1; attempt <= c.budget; ++attempt) {
            EXPECT_EQ(recorder.entries().size(), static_cast<std::size_t>(attempt));
            tick(19); // 950 ms: not yet
            EXPECT_EQ(recorder.entries().size(), static_cast<std::size_t>(attempt));
            tick(1); // the attempt runs on this thread and waits for the dispatcher
        }
        tick(40);
        EXPECT_EQ(recorder.trace(), c.expected) << "budget " << c.budget;
        EXPECT_FALSE(client.write(1, Var(1))); // closed: nothing written
        client.unbindAll();
    }
}

TEST_F(UnixLink, ClientReconnectsAfterItsServerComesBack) {
    char const* where = resolved.c_str();
    Bytes const hello = int32Frame(0x2301, 42);
    Peer server([&, where](int commands, int reports) {
        int listening = raw::listenUnix(where);
        if (listening < 0)
            return 1;
        sendReport(reports, 'L');
        int conn = raw::acceptOne(listening);
        if (conn < 0 || awaitCommand(commands) != 'd')
            return 2;
        ::close(conn); // the server goes away
        ::close(listening);
        ::unlink(where);
        sendReport(reports, 'D');
        if (awaitCommand(commands) != 'l')
            return 3;
        listening = raw::listenUnix(where); // and comes back
        sendReport(reports, 'L');
        conn = raw::acceptOne(listening);
        if (conn < 0 || !raw::writeAll(conn, hello.data(), hello.size()))
            return 4;
        if (awaitCommand(commands) != 'q')
            return 5;
        return 0;
    });
    ASSERT_EQ(server.report(), 'L');

    Recorder recorder;
    auto client = std::make_shared<SocketClient>(dispatcher, -1, &pool);
    client->setRetries(5);
    client->bind(recorder.connection());
    client->connectLocal(path);
    EXPECT_EQ(recorder.trace(), (std::vector<std::string>{sig(C, 1)}));

    server.command('d');
    ASSERT_EQ(server.report(), 'D');
    ASSERT_TRUE(recorder.waitCount(2)); // the loss, seen by the reader
    tick(20);                           // nothing listens: the next attempt fails
    server.command('l');
    ASSERT_EQ(server.report(), 'L');
    tick(20);
    ASSERT_TRUE(recorder.waitFor(0x2301));

    server.command('q'); // a later loss gets the whole budget again
    ASSERT_TRUE(recorder.waitCount(6));
    EXPECT_EQ(server.exitStatus(), 0);

    client->close(); // for good: no RETRY, and the pending attempt is dropped
    tick(40);
    EXPECT_EQ(recorder.trace(),
              (std::vector<std::string>{sig(C, 1), sig(R, 1), sig(R, 2), sig(C, 1), sig(0x2301, 42),
                                        sig(R, 1), sig(C, 0), sig(D, 0)}));
    EXPECT_FALSE(client->isOpen());
    EXPECT_FALSE(client->write(1, Var(1)));
}

// Written for a real fault: a writer whose write failed waited for the dispatcher thread while
// holding the write lock, and a handler on the dispatcher thread that wrote to the same client
// waited for that lock: both waited for ever.
TEST_F(UnixLink, FailedWriterNeverWaitsForTheDispatcherThread) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto client = std::make_shared<SocketClient>(dispatcher, -1, &pool);
    SocketClient* self = client.get();

    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool arrived = false;
    bool open = false;
    std::atomic<bool> handlerWrote{true};
    client->bind(std::make_shared<DirectConnection>(0x2401, [&](Var, unsigned short) {
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            arrived = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return open; });
        }
        handlerWrote = self->write(0x2402, Var(1));
    }));
    Recorder recorder;
    client->bind(recorder.connection());
    client->connectSocket(sv[0]);

    Bytes const frame = int32Frame(0x2401, 0);
    ASSERT_TRUE(raw::writeAll(sv[1], frame.data(), frame.size()));
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, 10s, [&] { return arrived; }));
    }
    ::close(sv[1]); // the peer is gone: the next write fails

    std::atomic<bool> done{false};
    std::atomic<bool> written{true};
    std::thread writer([&] {
        written = client->write(0x2403, Var(2));
        done = true;
    });
    bool const returned = eventually([&] { return done.load(); });
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
        gateChanged.notify_all();
    }
    writer.join();
    EXPECT_TRUE(returned) << "the failed writer waited for the busy dispatcher";
    EXPECT_FALSE(written);
    ASSERT_TRUE(recorder.waitFor(D));
    syncWith(*dispatcher);
    EXPECT_FALSE(handlerWrote);
    EXPECT_FALSE(client->isOpen());
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1); // released on the dispatcher thread
    client->unbindAll();
}

// Written for a real fault: every close by the peer printed an errno text that had nothing to
// do with it ("Nothing to read: Success") and a second line, two lines a close for a peer that
// reconnects every second.
// Written for a paused link whose peer went: the peer's close woke the paused descriptor, its
// reader read what was left, and the dispatcher, seeing the hang-up again, closed the
// descriptor behind the client's back: the client still took itself for open, and never told.
TEST_F(UnixLink, APausedLinkWhosePeerGoesEndsAsALoss) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder recorder;
    auto client = std::make_shared<SocketClient>(dispatcher, -1, &pool);
    client->bind(recorder.connection());
    client->connectSocket(sv[0]);
    dispatcher->invokeAsync([&](Var, unsigned short) { client->setReadPaused(true); },
                            Task::AsyncBlockingPost | Task::AsyncWaitDone);
    const std::string frames(4096, '\0'); // unread, and more than one read takes
    ASSERT_EQ(::write(sv[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    ::close(sv[1]);
    EXPECT_TRUE(recorder.waitFor(D));
    syncWith(*dispatcher);
    EXPECT_FALSE(client->isOpen());
    client->unbindAll();
}

// The connections of one server share their limits; written later for limiters shared by
// every client of the process, so that one peer's closes hid every other client's lines.
TEST_F(UnixLink, ClosesByThePeerLogNoErrorAndAtMostOneLineAMinute) {
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "one server's connections" : "clients of their own");
        const auto limits = std::make_shared<ClientLogLimits>();
        testing::internal::CaptureStderr();
        for (int round = 0; round < 3; ++round) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            Recorder recorder;
            auto client = std::make_shared<SocketClient>(dispatcher, -1, &pool);
            if (shared)
                client->setLogLimits(limits);
            client->bind(recorder.connection());
            client->connectSocket(sv[0]);
            ::close(sv[1]);
            ASSERT_TRUE(recorder.waitFor(D));
            syncWith(*dispatcher);
            client->unbindAll();
        }
        std::string const log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("Nothing to read"), std::string::npos) << log;
        size_t lines = 0;
        for (size_t at = log.find("SocketClient: nothing to read"); at != std::string::npos;
             at = log.find("SocketClient: nothing to read", at + 1))
            ++lines;
        EXPECT_EQ(lines, shared ? 1u : 3u) << log;
    }
}

// Written for a service-tool peer that vanished: the kernel's user time-out ended the link,
// and the server closed the connection without a word.
TEST_F(UnixLink, ALinkTheKernelEndsInAnErrorIsLoggedWithItsReason) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder recorder;
    auto client = std::make_shared<SocketClient>(dispatcher, -1, &pool);
    client->bind(recorder.connection());
    testing::internal::CaptureStderr();
    client->connectSocket(sv[0]);
    // The peer goes with what the client sent still unread: the client's next read is reset.
    ASSERT_TRUE(client->write(0x1234, Var(1)));
    ::close(sv[1]);
    ASSERT_TRUE(recorder.waitFor(D));
    syncWith(*dispatcher);
    std::string const log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(client->isOpen());
    EXPECT_NE(log.find("SocketClient: link lost: " + std::string(std::strerror(ECONNRESET))),
              std::string::npos)
        << log;
    client->unbindAll();
}

TEST_F(UnixLink, LargestValuesCrossAndOversizedOnesAreRefused) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Recorder recorder;
    auto sender = std::make_shared<SocketClient>(dispatcher, -1, &pool);
    auto receiver = std::make_shared<SocketClient>(dispatcher, -1, &pool);
    receiver->bind(recorder.connection());
    sender->connectSocket(sv[0]);
    receiver->connectSocket(sv[1]);

    ByteBuf full(65000);
    std::string const block(65000, 'b');
    full.sputn(block.data(), static_cast<std::streamsize>(block.size()));
    EXPECT_TRUE(sender->write(0x2601, Var(full)));
    // 65000 characters need 65001 bytes with the NUL: refused, and the link stays.
    EXPECT_FALSE(sender->write(0x2602, Var(std::string(65000, 's'))));
    EXPECT_TRUE(sender->isOpen());
    EXPECT_TRUE(sender->write(0x2603, Var(std::string(64999, 's'))));

    ASSERT_TRUE(recorder.waitFor(0x2603));
    auto const entries = recorder.entries();
    ASSERT_EQ(entries.size(), 3u); // CONNECTED 1 and the two values
    EXPECT_TRUE(entries[1].value == Var(full));
    EXPECT_EQ(entries[2].value.toStringType(), std::string(64999, 's'));
}

} // namespace

} // namespace socket_client_test
