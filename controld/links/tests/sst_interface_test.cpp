// The service-tool server with real peers on its TCP ports and its local socket, a shadow
// file and the password tool's stand-in below the test sysroot, a hand-driven timer pool and
// a hand-set clock.
#include "DateTime.h"
#include "PeerTestUtil.h"
#include "SstInterface.h"

#include "basis/ParameterValueRecord.h"
#include "basis/SysPath.h"
#include "basis/Timer.h"
#include "setstore/ConfDb.h"
#include "simcommon/Files.h"
#include "simsysroot/FakeDevice.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <crypt.h>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace sst_interface_test {

using namespace ctltest;
using namespace ZEZ_KAR2204;

namespace {

std::string hashOf(const std::string& password) {
    const char* salt = crypt_gensalt("$6$", 0, nullptr, 0);
    return crypt(password.c_str(), salt);
}

// Whether a Unix-domain socket listens at path.
bool listeningAt(const std::string& path) {
    for (const sim::UnixSocket& s : sim::unixSockets())
        if (s.path == path && s.listening())
            return true;
    return false;
}

// Waits until pred holds; false at the deadline.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Var credentials(const std::string& bytes) {
    return Var(ByteBuf(bytes.data(), bytes.size()));
}

using Frames = std::vector<std::pair<unsigned short, std::string>>;

// Moves the whole frames at the front of `stream` (a five-byte header: the id and the payload
// length little-endian at 0 and 3, then the payload) to `frames` as (id, payload); the start
// of a frame not yet whole stays in `stream`.
void takeFrames(std::string& stream, Frames& frames) {
    while (stream.size() >= 5) {
        const std::size_t length =
            static_cast<unsigned char>(stream[3]) | (static_cast<unsigned char>(stream[4]) << 8);
        if (stream.size() < 5 + length)
            return;
        const unsigned short id =
            static_cast<unsigned char>(stream[0]) | (static_cast<unsigned char>(stream[1]) << 8);
        frames.emplace_back(id, stream.substr(5, length));
        stream.erase(0, 5 + length);
    }
}

// A service tool (TCP) or modbusd (local socket); what it receives is recorded.
class Peer {
public:
    static std::unique_ptr<Peer> tcp(int port) {
        auto peer = std::unique_ptr<Peer>(new Peer);
        peer->client->connectTCP("127.0.0.1", port);
        return peer;
    }
    static std::unique_ptr<Peer> local(const std::string& path) {
        auto peer = std::unique_ptr<Peer>(new Peer);
        peer->client->connectLocal(path);
        return peer;
    }
    // A peer on a TCP socket the test has connected itself.
    static std::unique_ptr<Peer> adopt(int fd) {
        auto peer = unconnected();
        peer->take(fd);
        return peer;
    }
    static std::unique_ptr<Peer> unconnected() { return std::unique_ptr<Peer>(new Peer); }
    void take(int fd) { client->connectSocket(fd); }
    ~Peer() {
        client->close();
        client->unbindAll();
    }
    bool send(unsigned short id, const Var& value) { return client->write(id, value); }
    bool waitClosed() { return received.waitCount(Signal::DISCONNECTED, 1); }
    // Called on the peer's own thread with what it receives, after the recording.
    void onReceive(std::shared_ptr<Connection> handler) { client->bind(std::move(handler)); }
    std::vector<int> ints(unsigned short id) {
        std::vector<int> out;
        for (const Var& v : received.values(id))
            out.push_back(v.toInt32Type());
        return out;
    }

    Recorder received;

private:
    Peer()
        : dispatcher(std::make_shared<SocketDispatcher>()),
          client(std::make_shared<SocketClient>(dispatcher)) {
        client->bind(received.connection());
    }
    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<SocketClient> client;
};

class SstTest : public ::testing::Test {
protected:
    static constexpr int64_t kStart = 1'000'000;

    void SetUp() override { startServer({}); }

    // (Re)starts the server with the fixture's options, changed by `tune`.
    void startServer(const std::function<void(SstOptions&)>& tune) {
        if (sst)
            TearDown();
        device.installTools();
        device.clearToolCalls();
        device.writeFile("/etc/shadow", "root:*:19000:0:99999:7:::\n"
                                        "service:" +
                                            hashOf("secret") +
                                            ":19000:0:99999:7:::\n"
                                            "tech:" +
                                            hashOf("tool pw") +
                                            ":19000:0:99999:7:::\n"
                                            "locked:!" +
                                            hashOf("x") +
                                            ":19000:0:99999:7:::\n"
                                            "nopass::19000:0:99999:7:::\n");
        SstOptions options;
        options.tcpPort = 0;
        options.altTcpPort = 0;
        options.localPath = "/tmp/sst" + std::to_string(++serial);
        options.keepAliveMs = 100;   // two ticks
        options.housekeepingMs = 50; // every tick
        options.timerPool = &pool;
        options.monotonicMs = [this] { return clock.load(); };
        if (tune)
            tune(options);
        sst = std::make_shared<SstInterface>(spe, options);
        sst->bind(services.connection());
        sst->init(controller, configuration, eventLog, alarms, measurementLog, fileReceiver,
                  dateTime, relay, filePutter, panel);
        sst->start();
        ASSERT_TRUE(eventually([&] { return sst->tcpPort() != 0 && sst->altTcpPort() != 0; }));
        // The local socket is set up after the TCP ports: a peer that came before it would
        // find nobody listening.
        ASSERT_TRUE(eventually([&] { return listeningAt(ZELSystemPath(options.localPath)); }));
    }
    void TearDown() override {
        if (!sst)
            return;
        sst->detach();
        sst->quit();
        sst.reset();
    }

    // Every event queued on the server so far has run.
    void flush() {
        sst->invokeAsync([](Var, unsigned short) {}, Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }
    // One keep-alive period of the timer pool, and its handlers run.
    void period() {
        pool.handleWakeUp();
        pool.handleWakeUp();
        flush();
    }
    void advance(int64_t ms) { clock += ms; }

    // A TCP peer the server has accepted (its log-in answer tells it is read).
    std::unique_ptr<Peer> tcpPeer(bool alt = false) {
        const unsigned before = sst->accepted();
        auto peer = Peer::tcp(alt ? sst->altTcpPort() : sst->tcpPort());
        EXPECT_TRUE(eventually([&] { return sst->accepted() > before; }));
        return peer;
    }
    std::unique_ptr<Peer> loggedIn(const std::string& user, const std::string& password) {
        auto peer = tcpPeer();
        // Checks of one address take turns: a log-in just before this one holds it back.
        EXPECT_EQ(answer(*peer, user + "\n" + password + "\n"), 0);
        EXPECT_EQ(peer->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), std::vector<int>{0});
        return peer;
    }
    std::unique_ptr<Peer> localPeer() {
        const unsigned before = sst->accepted();
        auto peer = Peer::local(sst->localPath());
        EXPECT_TRUE(eventually([&] { return sst->accepted() > before; }));
        return peer;
    }
    // The log-in answer of a peer; refusals come only after the delay has passed.
    int answer(Peer& peer, const std::string& payload) {
        const std::size_t before = peer.received.count(Signal::USER_ZEZ_AUTHENTICATE_ACK);
        peer.send(Signal::USER_ZEZ_AUTHENTICATE, credentials(payload));
        // An earlier check of the address holds this one back for its turn.
        bool moved = false; // the hand clock moved for a turn, maybe past this refusal's delay
        const bool refused = eventually([&] {
            if (sst->waitingChecks() > 0) {
                advance(1000);
                period();
                moved = true;
            }
            return sst->pendingAnswers() > 0 ||
                   peer.received.count(Signal::USER_ZEZ_AUTHENTICATE_ACK) > before;
        });
        EXPECT_TRUE(refused);
        // The answers owed may be another connection's; this peer's may be a success, which
        // is answered at once.
        bool early = false;
        if (sst->pendingAnswers() > 0) {
            period();
            early = peer.received.count(Signal::USER_ZEZ_AUTHENTICATE_ACK) > before;
            advance(1000);
            period();
        }
        EXPECT_TRUE(peer.received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, before + 1));
        const int result = peer.ints(Signal::USER_ZEZ_AUTHENTICATE_ACK).back();
        // A refusal waits for its delay. Turns given to the checks of the address move the
        // clock too, and may have passed the delay already: judged where they did not.
        EXPECT_FALSE(early && !moved && result != 0) << "answered before the delay";
        return result;
    }
    // Waits until pred holds, giving every check held back for its address's turn its turn.
    bool inTurn(const std::function<bool()>& pred) {
        return eventually([&] {
            if (sst->waitingChecks() > 0) {
                advance(1000);
                period();
            }
            return pred();
        });
    }
    // A request from `peer` marks that everything it sent before was read and judged.
    void marker(Peer& peer) {
        const std::size_t before = services.count(Signal::USER_ZEZ_GET_DATETIME);
        peer.send(Signal::USER_ZEZ_GET_DATETIME, Var(0));
        EXPECT_TRUE(services.waitCount(Signal::USER_ZEZ_GET_DATETIME, before + 1));
    }

    static inline int serial = 0;
    sim::FakeDevice& device = sim::FakeDevice::process();
    TimerPool pool;
    std::atomic<int64_t> clock{kStart};
    std::shared_ptr<Signaller> spe = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> controller = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> configuration = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> eventLog = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> alarms = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> measurementLog = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> fileReceiver = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> dateTime = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> relay = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> filePutter = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> panel = std::make_shared<Signaller>();
    Recorder services;
    std::shared_ptr<SstInterface> sst;
};

// The trusted socket needs no log-in, so it used to be open to every local user through the
// umask's mode.
TEST_F(SstTest, TheTrustedSocketIsOwnerOnly) {
    struct stat info {};
    ASSERT_EQ(0, ::stat(ZELSystemPath(sst->localPath()).c_str(), &info));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST_F(SstTest, LocalClientIsTrustedAtOnce) {
    auto modbus = localPeer();
    EXPECT_TRUE(services.waitCount(Signal::USER_ZEZ_CONNECTED, 1));
    modbus->send(Signal::USER_ZEZ_GET_DATETIME, Var(0));
    EXPECT_TRUE(services.waitCount(Signal::USER_ZEZ_GET_DATETIME, 1));
}

TEST_F(SstTest, LogInAnswers) {
    const std::string long39(39, 'a');
    struct Case {
        const char* what;
        std::string payload;
        int expected;
    } cases[] = {
        {"right password", "tech\ntool pw\n", 0},
        {"wrong password", "tech\ntool\n", -1},
        {"no such user", "nobody\nx\n", -2},
        {"carriage return kept in the name", "tech\r\ntool pw\n", -2},
        {"39-byte name read whole", long39 + "\nx\n", -2},
        {"40-byte name unreadable", long39 + "a\nx\n", -1},
        {"second newline missing", "tech\ntool pw", -1},
        {"locked entry", "locked\nx\n", -1},
        {"empty hash never matches", "nopass\n\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        services.clear();
        auto peer = tcpPeer();
        EXPECT_EQ(answer(*peer, c.payload), c.expected);
        if (c.expected == 0)
            EXPECT_TRUE(services.waitCount(Signal::USER_ZEZ_CONNECTED, 1));
        else
            EXPECT_EQ(services.count(Signal::USER_ZEZ_CONNECTED), 0u);
    }
    // A payload of the wrong type is refused too, and the server goes on.
    auto peer = tcpPeer(true);
    EXPECT_EQ(answer(*peer, ""), -1);
    peer->send(Signal::USER_ZEZ_AUTHENTICATE, Var(7));
    EXPECT_TRUE(eventually([&] { return sst->pendingAnswers() == 1; }));
    advance(1000);
    period();
    EXPECT_TRUE(peer->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 2));
    EXPECT_EQ(answer(*peer, "tech\ntool pw\n"), 0);
    EXPECT_EQ(peer->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), (std::vector<int>{-1, -1, 0}));
}

// Pipelined guesses were all checked, on the thread that reads every client, and all
// answered: only crypt's speed limited them.
TEST_F(SstTest, AConnectionHasOneLogInAttemptAtATime) {
    auto guesser = tcpPeer();
    for (int i = 0; i < 20; ++i)
        guesser->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess\n"));
    guesser->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\ntool pw\n"));
    // Written for log-ins dropped unanswered while one was in progress: every frame gets its
    // answer, the unchecked ones a refusal at once.
    ASSERT_TRUE(eventually([&] { return sst->droppedLogIns() == 20; }));
    ASSERT_TRUE(guesser->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 20));
    EXPECT_EQ(guesser->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), std::vector<int>(20, -1));
    ASSERT_TRUE(eventually([&] { return sst->pendingAnswers() == 1; }));
    advance(1000);
    period();
    ASSERT_TRUE(guesser->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 21));
    EXPECT_EQ(guesser->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), std::vector<int>(21, -1));
    EXPECT_EQ(services.count(Signal::USER_ZEZ_CONNECTED), 0u);
    // Once answered, the connection may try again.
    EXPECT_EQ(answer(*guesser, "tech\ntool pw\n"), 0);
}

// Many connections from one address multiplied the guesses, and every refusal left a line.
TEST_F(SstTest, RefusalsSlowTheWholePeerAddressAndLeaveLimitedLines) {
    auto first = tcpPeer();
    auto second = tcpPeer(true);
    testing::internal::CaptureStderr();
    first->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess 1\n"));
    ASSERT_TRUE(eventually([&] { return sst->pendingAnswers() == 1; }));
    // The same address again, on another connection: not checked before the delay.
    second->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess 2\n"));
    ASSERT_TRUE(eventually([&] { return sst->waitingChecks() == 1; }));
    advance(1000);
    period();
    EXPECT_TRUE(first->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    // The second guess was checked only now, so its answer is a delay away.
    EXPECT_TRUE(eventually([&] { return sst->pendingAnswers() == 1; }));
    EXPECT_EQ(second->received.count(Signal::USER_ZEZ_AUTHENTICATE_ACK), 0u);
    advance(1000);
    period();
    EXPECT_TRUE(second->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::size_t line = log.find("log-in refused");
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("log-in refused", line + 1), std::string::npos) << log;
    // The right password is taken once the address may try again.
    EXPECT_EQ(answer(*second, "tech\ntool pw\n"), 0);
}

// Guesses from several connections of one address, all held back by one refusal, were once
// checked together when the hold ended: twenty connections reached eight guesses a second.
TEST_F(SstTest, HeldBackGuessesOfOneAddressAreCheckedOneDelayApart) {
    auto first = tcpPeer();
    auto second = tcpPeer(true);
    auto third = tcpPeer();
    first->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess 1\n"));
    ASSERT_TRUE(eventually([&] { return sst->pendingAnswers() == 1; }));
    second->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess 2\n"));
    ASSERT_TRUE(eventually([&] { return sst->waitingChecks() == 1; }));
    third->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess 3\n"));
    ASSERT_TRUE(eventually([&] { return sst->waitingChecks() == 2; }));
    advance(1000);
    period();
    ASSERT_TRUE(first->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    // The second guess is checked now; the third waits for its own turn.
    ASSERT_TRUE(
        eventually([&] { return sst->pendingAnswers() == 1 && sst->waitingChecks() == 1; }));
    advance(1000);
    period();
    ASSERT_TRUE(second->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    // The third guess had its turn only now: its answer is still a delay away.
    EXPECT_TRUE(eventually([&] { return sst->pendingAnswers() == 1; }));
    EXPECT_EQ(third->received.count(Signal::USER_ZEZ_AUTHENTICATE_ACK), 0u);
    advance(1000);
    period();
    EXPECT_TRUE(third->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    EXPECT_EQ(third->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), std::vector<int>{-1});
}

// A flood of TCP connections once took every descriptor the dispatcher can serve, and the
// signal processor and modbusd could not connect until the log-in gate closed them.
TEST_F(SstTest, ConnectionsWaitingForTheirLogInAreCapped) {
    startServer([](SstOptions& options) { options.maxPendingLogIns = 2; });
    auto first = tcpPeer();
    auto second = tcpPeer(true);
    testing::internal::CaptureStderr();
    // A third takes the place of the oldest: there are never more than two.
    auto third = tcpPeer();
    const bool closed = first->waitClosed();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_NE(log.find("2 connections wait for their log-in"), std::string::npos) << log;
    EXPECT_TRUE(eventually([&] { return sst->connections() == 2; }));
    // The local socket is not counted.
    auto modbus = localPeer();
    marker(*modbus);
    // A log-in makes room.
    EXPECT_EQ(answer(*second, "tech\ntool pw\n"), 0);
    auto fourth = tcpPeer();
    EXPECT_EQ(answer(*fourth, "tech\ntool pw\n"), 0);
    EXPECT_EQ(third->received.count(Signal::DISCONNECTED), 0u);
}

TEST_F(SstTest, UnauthenticatedConnectionIsGatedAndClosed) {
    auto tool = tcpPeer();
    advance(5000);
    tool->send(Signal::USER_ZEZ_GET_DATETIME, Var(0));
    // A log-in from a second tool shows the dispatcher has passed the first one's request.
    auto other = loggedIn("tech", "tool pw");
    flush();
    EXPECT_EQ(services.count(Signal::USER_ZEZ_GET_DATETIME), 0u);
    EXPECT_EQ(tool->received.count(Signal::DISCONNECTED), 0u);

    advance(6000);
    tool->send(Signal::USER_ZEZ_GET_DATETIME, Var(0));
    EXPECT_TRUE(tool->waitClosed());
    EXPECT_EQ(services.count(Signal::USER_ZEZ_GET_DATETIME), 0u);

    // A connection that sends nothing at all is closed once the time has passed.
    auto silent = tcpPeer(true);
    advance(10000);
    period();
    EXPECT_EQ(silent->received.count(Signal::DISCONNECTED), 0u);
    advance(1);
    period();
    EXPECT_TRUE(silent->waitClosed());
    // The authenticated one stays.
    marker(*other);
    EXPECT_EQ(other->received.count(Signal::DISCONNECTED), 0u);
}

TEST_F(SstTest, BroadcastReachesOnlyAuthenticatedConnections) {
    auto modbus = localPeer();
    auto first = loggedIn("tech", "tool pw");
    auto second = loggedIn("tech", "tool pw");
    auto stranger = tcpPeer();
    EXPECT_TRUE(eventually([&] { return services.count(Signal::USER_ZEZ_CONNECTED) == 3; }));

    spe->__signal(Signal::SPE_ZEZ_TEMPERATURE, Var(21));
    spe->__signal(Signal::SPE_ZEZ_TEMPERATURE, Var(22));
    eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK, Var(5));
    for (Peer* peer : {modbus.get(), first.get(), second.get()}) {
        // The temperatures and the range reply reach the connection through different
        // queues, so each is waited for on its own.
        EXPECT_TRUE(peer->received.waitCount(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK, 1));
        EXPECT_TRUE(peer->received.waitCount(Signal::SPE_ZEZ_TEMPERATURE, 2));
        EXPECT_EQ(peer->ints(Signal::SPE_ZEZ_TEMPERATURE), (std::vector<int>{21, 22}));
    }
    EXPECT_EQ(modbus->received.count(Signal::USER_ZEZ_AUTHENTICATE_ACK), 0u);
    EXPECT_EQ(first->received.count(Signal::USER_ZEZ_AUTHENTICATE_ACK), 1u);
    // The stranger logs in now: it gets its answer, and nothing of what went before, even
    // where its connection has not yet taken what was queued for it (the server has handed
    // every emission on by now).
    flush();
    EXPECT_EQ(answer(*stranger, "tech\ntool pw\n"), 0);
    EXPECT_EQ(stranger->received.count(Signal::SPE_ZEZ_TEMPERATURE), 0u);
    EXPECT_EQ(stranger->received.count(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK), 0u);
}

TEST_F(SstTest, ThousandsOfRecordRepliesAllArriveInOrder) {
    auto modbus = localPeer();
    auto tool = loggedIn("tech", "tool pw");
    constexpr int kReplies = 5000;
    for (int i = 0; i < kReplies; ++i)
        eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, Var(i));
    for (int i = 0; i < kReplies; ++i)
        measurementLog->__signal(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, Var(i));
    std::vector<int> expected(kReplies);
    for (int i = 0; i < kReplies; ++i)
        expected[i] = i;
    for (Peer* peer : {modbus.get(), tool.get()}) {
        EXPECT_TRUE(peer->received.waitCount(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK,
                                             kReplies, 30s));
        EXPECT_EQ(peer->ints(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK), expected);
        EXPECT_EQ(peer->ints(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK), expected);
    }
}

// Holds the server's thread until it goes out of scope (or release()).
class ServerThreadHeld {
public:
    explicit ServerThreadHeld(Task& server) {
        std::shared_future<void> until = gate.get_future().share();
        server.invokeAsync([until](Var, unsigned short) { until.wait(); }, Task::AsyncBlockingPost);
    }
    ~ServerThreadHeld() { release(); }
    void release() {
        if (!released.exchange(true))
            gate.set_value();
    }

private:
    std::promise<void> gate;
    std::atomic<bool> released{false};
};

// Written for a log-in answer that overtook the opening of the broadcast: the answer left from
// the checking thread while the broadcast opened behind the server's queue, so records
// replies, which come straight from their services, could miss a peer that already had its
// answer (the first 15 of 5000 once, on a loaded machine).
TEST_F(SstTest, EverythingEmittedOnceThePeerHasItsLogInAnswerReachesIt) {
    auto tool = tcpPeer();
    std::atomic<bool> emitted{false};
    // The moment the answer arrives, a service replies to everybody.
    tool->onReceive(std::make_shared<DirectConnection>(
        Signal::USER_ZEZ_AUTHENTICATE_ACK, [&](Var, unsigned short) {
            eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, Var(7));
            emitted = true;
        }));
    const unsigned checked = sst->checksDone();
    const std::size_t announced = services.count(Signal::USER_ZEZ_CONNECTED);
    {
        // A busy server thread: the check runs, the server's queue waits.
        ServerThreadHeld busy(*sst);
        tool->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\ntool pw\n"));
        ASSERT_TRUE(eventually([&] { return sst->checksDone() > checked; }));
        // Given the time to arrive, should it be out already.
        tool->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1, 500ms);
        // Nor is the store asked to announce its sets to a client it cannot reach yet.
        EXPECT_EQ(services.count(Signal::USER_ZEZ_CONNECTED), announced);
    }
    ASSERT_TRUE(tool->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    EXPECT_TRUE(services.waitCount(Signal::USER_ZEZ_CONNECTED, announced + 1));
    EXPECT_EQ(tool->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), std::vector<int>{0});
    ASSERT_TRUE(eventually([&] { return emitted.load(); }));
    // One more behind it: once that one is there, the first would be too.
    eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, Var(8));
    ASSERT_TRUE(eventually([&] {
        const std::vector<int> got = tool->ints(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK);
        return !got.empty() && got.back() == 8;
    }));
    EXPECT_EQ(tool->ints(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK), (std::vector<int>{7, 8}));
}

// A local peer that never reads: the server's writes to it stall once its socket is full.
class StalledPeer {
public:
    explicit StalledPeer(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string file = ZELSystemPath(path);
        std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~StalledPeer() { ::close(fd); }
    // The server has closed its end.
    bool hungUp() const {
        pollfd entry = {fd, POLLRDHUP, 0};
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
    }
    int fd;
    bool connected = false;
};

Var recordOf(int index, std::size_t bytes) {
    std::string text(bytes, 'r');
    text.replace(0, std::min(bytes, std::to_string(index).size()), std::to_string(index));
    return Var(ByteBuf(text.data(), text.size()));
}

// Records replies for a peer that never read used to hold up the server's thread, and with it
// every other client, the routes and the timers, until the write gave up after a minute.
TEST_F(SstTest, APeerThatStopsReadingHoldsUpNobodyElse) {
    const unsigned before = sst->accepted();
    StalledPeer stalled(sst->localPath());
    ASSERT_TRUE(stalled.connected);
    ASSERT_TRUE(eventually([&] { return sst->accepted() > before; }));
    auto reader = localPeer();

    // Far more than the stalled socket and the queues of the threads between hold.
    constexpr int kReplies = 12000;
    std::atomic<int> emitted{0};
    std::thread logService([&] {
        for (int i = 0; i < kReplies; ++i) {
            eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, recordOf(i, 100));
            ++emitted;
        }
    });
    // Once the stalled socket and every queue in between would be full.
    const bool flooded = eventually([&] { return emitted.load() >= 7000; }, 15s);
    reader->send(Signal::USER_ZEZ_GET_DATETIME, Var(0));
    const bool served = services.waitCount(Signal::USER_ZEZ_GET_DATETIME, 1, 15s);
    const bool allEmitted = eventually([&] { return emitted.load() == kReplies; }, 15s);
    // Behind the flood (an ordinary signal finds no room while it fills the server's queue).
    if (allEmitted)
        flush();
    dateTime->__signal(Signal::ZEZ_USER_DATETIME_ACK, Var(1234));
    const bool answered = reader->received.waitCount(Signal::ZEZ_USER_DATETIME_ACK, 1, 15s);
    ::shutdown(stalled.fd, SHUT_RDWR); // frees the old blocking write, so the test can end
    logService.join();
    EXPECT_TRUE(flooded);
    EXPECT_TRUE(served);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(allEmitted);
    // The reader still gets every reply, in order.
    ASSERT_TRUE(
        reader->received.waitCount(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, kReplies, 30s));
    const std::vector<Var> replies =
        reader->received.values(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK);
    for (int i : {0, kReplies / 2, kReplies - 1}) {
        const ByteBuf bytes = replies.at(i).toByteBufType();
        const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.bytesWritten());
        EXPECT_EQ(text.substr(0, std::to_string(i).size()), std::to_string(i));
    }
}

TEST_F(SstTest, APeerThatOwesTooMuchOrTakesNothingIsClosedAndItsQueueFreed) {
    struct Case {
        const char* what;
        std::size_t owedLimitBytes;
        int sendStallS;
        const char* line;
    } cases[] = {
        {"owes more than its bound", 64u << 10, 20, "owes more than 65536 bytes"},
        {"takes nothing for its stall time", 16u << 20, 1, "no byte taken for 1 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startServer([&](SstOptions& options) {
            options.owedLimitBytes = c.owedLimitBytes;
            options.sendStallS = c.sendStallS;
        });
        const unsigned before = sst->accepted();
        StalledPeer stalled(sst->localPath());
        ASSERT_TRUE(stalled.connected);
        ASSERT_TRUE(eventually([&] { return sst->accepted() > before; }));
        testing::internal::CaptureStderr();
        for (int i = 0; i < 4000; ++i)
            eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, recordOf(i, 200));
        const bool closed = eventually([&] { return stalled.hungUp(); }, 20s);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(closed);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_TRUE(eventually([&] { return sst->owedBytes() == 0; }));
    }
}

TEST_F(SstTest, KeepAliveClosesAConnectionThatStopsEchoing) {
    auto modbus = localPeer();
    modbus->send(Signal::CONNECTION_REQUEST_KEEP_ALIVE, Var(Var::CharType));
    marker(*modbus);

    advance(30000);
    period(); // supervision starts; keep-alive 1
    ASSERT_TRUE(modbus->received.waitCount(Signal::CONNECTION_KEEP_ALIVE_SIGNAL, 1));
    modbus->send(Signal::CONNECTION_KEEP_ALIVE_ECHO,
                 Var(modbus->ints(Signal::CONNECTION_KEEP_ALIVE_SIGNAL).back()));
    marker(*modbus);

    advance(30000);
    period(); // echoed in time; keep-alive 2
    ASSERT_TRUE(modbus->received.waitCount(Signal::CONNECTION_KEEP_ALIVE_SIGNAL, 2));
    const std::vector<int> numbers = modbus->ints(Signal::CONNECTION_KEEP_ALIVE_SIGNAL);
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    // An echo of the old number does not count.
    modbus->send(Signal::CONNECTION_KEEP_ALIVE_ECHO, Var(numbers[0]));
    marker(*modbus);
    EXPECT_EQ(modbus->received.count(Signal::DISCONNECTED), 0u);

    testing::internal::CaptureStderr();
    advance(30000);
    period();
    EXPECT_TRUE(modbus->waitClosed());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("no response for 30 seconds"), std::string::npos) << log;
}

TEST_F(SstTest, PasswordChangeNeedsLogInAndTheCurrentPassword) {
    auto stranger = tcpPeer();
    stranger->send(Signal::USER_ZEZ_CHANGE_PASSWORD, credentials("secret\nhacked\n"));
    auto tool = loggedIn("tech", "tool pw");
    flush();
    EXPECT_TRUE(device.toolCalls("passwd").empty());

    // Wrong current password: -1 after the delay, and the tool is not run.
    tool->send(Signal::USER_ZEZ_CHANGE_PASSWORD, credentials("wrong\nnew\n"));
    ASSERT_TRUE(inTurn([&] { return sst->pendingAnswers() == 1; }));
    period();
    EXPECT_TRUE(services.values(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK).empty());
    advance(1000);
    period();
    EXPECT_TRUE(tool->received.waitCount(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK, 1));
    EXPECT_TRUE(device.toolCalls("passwd").empty());

    // The tool refuses an empty password: -1.
    tool->send(Signal::USER_ZEZ_CHANGE_PASSWORD, credentials("secret\n\n"));
    ASSERT_TRUE(inTurn([&] { return sst->pendingAnswers() == 1; }));
    advance(1000);
    period();
    EXPECT_TRUE(tool->received.waitCount(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK, 2));

    tool->send(Signal::USER_ZEZ_CHANGE_PASSWORD, credentials("secret\nnew pass, ok!\n"));
    EXPECT_TRUE(
        inTurn([&] { return tool->received.count(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK) == 3; }));
    EXPECT_EQ(tool->ints(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK), (std::vector<int>{-1, -1, 0}));
    EXPECT_EQ(stranger->received.count(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK), 0u);
    const auto calls = device.toolCalls("passwd");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"passwd", "service"}));
    EXPECT_EQ(calls[1].input, "new pass, ok!\nnew pass, ok!\n");

    auto again = tcpPeer();
    EXPECT_EQ(answer(*again, "service\nsecret\n"), -1);
    EXPECT_EQ(answer(*again, "service\nnew pass, ok!\n"), 0);
}

// The reset from the panel left no trace of its result when it succeeded: it is logged.
TEST_F(SstTest, ResetFromThePanelSetsTheDefaultPassword) {
    auto modbus = localPeer();
    testing::internal::CaptureStderr();
    panel->__signal(Signal::USER_ZEZ_RESET_PASSWORD, Var(Var::CharType));
    EXPECT_TRUE(services.waitCount(Signal::USER_ZEZ_RESET_PASSWORD_ACK, 1));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("reset to its default"), std::string::npos) << err;
    auto tool = loggedIn("service", "pelto");
    marker(*modbus);
    EXPECT_EQ(modbus->received.count(Signal::USER_ZEZ_RESET_PASSWORD_ACK), 0u);
}

// ---- one object per connection, replies to the asker, flow control, the costs before log-in

// A TCP socket of the test's own, bound to `from` (any address of 127/8), not yet connected.
int tcpSocket(const char* from = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

bool connectTo(int fd, int port) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
}

// Raw frames: identifier, Var type, length, payload (little-endian).
std::string frame(unsigned short id, unsigned char type, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(id & 0xff));
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(payload.size() & 0xff));
    out.push_back(static_cast<char>(payload.size() >> 8));
    return out + payload;
}

// Writes what the socket takes; false once the peer has gone.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// True once the server has closed its end of fd (reading what it still sends).
bool closedByServer(int fd, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry = {fd, POLLIN, 0};
        if (::poll(&entry, 1, 10) == 1) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

// The descriptor of this process that is the other end of the TCP socket fd; -1: none.
int serverEndOf(int fd) {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int other = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        length = sizeof peer;
        if (other != fd && ::getpeername(other, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
            peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            return other;
    }
    return -1;
}

std::size_t lines(const std::string& log) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// Written for a log-in that passed to the next peer: the check compared the connection's
// generation before crypt and never after, so a peer that got the descriptor number while a
// slow hash was computed came out logged in, was answered 0 and received the broadcasts.
TEST_F(SstTest, ALogInNeverPassesToTheNextPeerOnTheSameNumber) {
    const char* salt = crypt_gensalt("$6$", 400000, nullptr, 0);
    const std::string slowHash = crypt("slow pw", salt);
    device.writeFile("/etc/shadow", "slow:" + slowHash + ":19000:0:99999:7:::\n");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const unsigned checked = sst->checksDone();
        auto second = Peer::unconnected();
        const int next = tcpSocket();
        const int first = tcpSocket();
        ASSERT_TRUE(connectTo(first, sst->tcpPort()));
        ASSERT_TRUE(eventually([&] { return sst->connections() == 1; }));
        // The server's end of it is in this process too: every free number below it is
        // taken, so that the server's next acceptance gets the number this one leaves.
        const int serverEnd = serverEndOf(first);
        ASSERT_GE(serverEnd, 0);
        std::vector<int> fillers;
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
            if (fd > serverEnd) {
                ::close(fd);
                break;
            }
            fillers.push_back(fd);
        }
        const unsigned started = sst->checksStarted();
        const std::string login = "slow\nslow pw\n";
        ASSERT_TRUE(writeAll(first, frame(Signal::USER_ZEZ_AUTHENTICATE, 9, login)));
        ASSERT_TRUE(eventually([&] { return sst->checksStarted() > started; }));
        // Gone while its password is checked; its own socket stays, so its number is not
        // free on this side.
        ::shutdown(first, SHUT_WR);
        ASSERT_TRUE(eventually([&] { return sst->connections() == 0; }));
        ASSERT_TRUE(connectTo(next, sst->tcpPort()));
        second->take(next);
        ASSERT_TRUE(eventually([&] { return sst->connections() == 1; }));
        ASSERT_TRUE(eventually([&] { return sst->checksDone() > checked; }, 30s));
        flush();
        EXPECT_EQ(sst->authenticatedConnections(), 0u);
        eventLog->__signal(Signal::ZEZ_EVENT, Var(1));
        flush();
        EXPECT_TRUE(eventually([&] { return sst->owedBytes() == 0; }));
        EXPECT_EQ(second->received.count(Signal::USER_ZEZ_AUTHENTICATE_ACK), 0u);
        EXPECT_EQ(second->received.count(Signal::ZEZ_EVENT), 0u);
        for (int fd : fillers)
            ::close(fd);
        second.reset();
        ::close(first);
        ASSERT_TRUE(eventually([&] { return sst->connections() == 0; }));
        advance(1000);
    }
}

// A service on a task of its own that answers a request the way the log services do.
class Service {
public:
    Service() : task(std::make_shared<Task>()) { task->start(); }
    ~Service() { task->quit(); }
    void serve(Signaller& on, unsigned short request, std::function<void(const Var&)> answer) {
        on.bind(std::make_shared<QueuedConnection>(request, task,
                                                   [answer, this](Var value, unsigned short) {
                                                       ++handled;
                                                       answer(value);
                                                   }));
    }
    std::shared_ptr<Task> task;
    std::atomic<int> handled{0};
};

// Written for replies routed to everybody: one client downloading the event log made every
// other client (modbusd included) owe its 15 MB, and the slow ones were closed.
TEST_F(SstTest, RepliesGoToTheConnectionThatAskedAndEventsToAll) {
    Service logService;
    logService.serve(*sst, Signal::USER_ZEZ_GET_EVENT_LOG_RANGE, [&](const Var& v) {
        eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK, v);
        eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, v);
        eventLog->__signal(Signal::ZEZ_EVENT, v);
    });
    auto modbus = localPeer();
    auto asker = loggedIn("tech", "tool pw");
    auto other = loggedIn("tech", "tool pw");
    struct Ask {
        Peer* peer;
        int tag;
    } asks[] = {{asker.get(), 1}, {modbus.get(), 2}, {asker.get(), 3}};
    std::size_t events = 0;
    for (const Ask& a : asks) {
        a.peer->send(Signal::USER_ZEZ_GET_EVENT_LOG_RANGE, Var(a.tag));
        ++events;
        // The event is broadcast behind the replies: once every peer has it, any reply that
        // went to everybody would have arrived too.
        for (Peer* p : {modbus.get(), asker.get(), other.get()})
            ASSERT_TRUE(p->received.waitCount(Signal::ZEZ_EVENT, events));
    }
    EXPECT_EQ(asker->ints(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK), (std::vector<int>{1, 3}));
    EXPECT_EQ(asker->ints(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK), (std::vector<int>{1, 3}));
    EXPECT_EQ(modbus->ints(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK), std::vector<int>{2});
    EXPECT_EQ(modbus->ints(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK), std::vector<int>{2});
    EXPECT_EQ(other->received.count(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK), 0u);
    EXPECT_EQ(other->received.count(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK), 0u);
    EXPECT_EQ(other->ints(Signal::ZEZ_EVENT), (std::vector<int>{1, 2, 3}));
}

// Written for the clock's acknowledgement sent to everybody: it comes from a timer, which
// carried no origin, so every connection (modbusd included) received the answer to one
// client's clock setting.
TEST_F(SstTest, TheClockAcknowledgementReachesOnlyTheAsker) {
    auto clockService = std::make_shared<DateTime>();
    dateTime = clockService;
    startServer({});
    clockService->init(sst, panel, std::make_shared<ConfDb>("Current", true));
    clockService->start();
    auto modbus = localPeer();
    auto asker = loggedIn("tech", "tool pw");
    auto other = loggedIn("tech", "tool pw");
    for (std::size_t round = 1; round <= 2; ++round) {
        asker->send(Signal::USER_ZEZ_SET_DATETIME, Var(static_cast<int>(::time(nullptr))));
        ASSERT_TRUE(asker->received.waitCount(Signal::ZEZ_USER_DATETIME_ACK, round));
        // Broadcast behind the acknowledgement: once every peer has it, an acknowledgement
        // that went to everybody would have arrived too.
        eventLog->__signal(Signal::ZEZ_EVENT, Var(static_cast<int>(round)));
        for (Peer* p : {modbus.get(), asker.get(), other.get()})
            ASSERT_TRUE(p->received.waitCount(Signal::ZEZ_EVENT, round));
    }
    EXPECT_EQ(asker->received.count(Signal::ZEZ_USER_DATETIME_ACK), 2u);
    EXPECT_EQ(modbus->received.count(Signal::ZEZ_USER_DATETIME_ACK), 0u);
    EXPECT_EQ(other->received.count(Signal::ZEZ_USER_DATETIME_ACK), 0u);
    TearDown();
    clockService->quit();
}

// Written for requests dropped without a word: 6000 pipelined requests of a client that
// reads got about 3000 answers, the rest fell out of a full task queue.
TEST_F(SstTest, PipelinedRequestsAreAllAnswered) {
    Service clock;
    clock.serve(*sst, Signal::USER_ZEZ_GET_DATETIME,
                [&](const Var& v) { dateTime->__signal(Signal::ZEZ_USER_DATETIME_ACK, v); });
    auto tool = loggedIn("tech", "tool pw");
    constexpr int kRequests = 6000;
    std::thread writer([&] {
        for (int i = 0; i < kRequests; ++i)
            tool->send(Signal::USER_ZEZ_GET_DATETIME, Var(i));
    });
    const bool all = tool->received.waitCount(Signal::ZEZ_USER_DATETIME_ACK, kRequests, 60s);
    writer.join();
    ASSERT_TRUE(all) << tool->received.count(Signal::ZEZ_USER_DATETIME_ACK);
    std::vector<int> expected(kRequests);
    for (int i = 0; i < kRequests; ++i)
        expected[i] = i;
    EXPECT_EQ(tool->ints(Signal::ZEZ_USER_DATETIME_ACK), expected);
}

// Written for a reading client closed for owing more than 4 MB: its pipelined records
// requests were all taken at once, and their replies piled up faster than it read them.
TEST_F(SstTest, AClientThatFallsBehindIsNoLongerReadUntilItCatchesUp) {
    constexpr std::size_t kReply = 30000;
    constexpr int kRequests = 300; // 9 MB of replies
    Service logService;
    logService.serve(*sst, Signal::USER_ZEZ_GET_EVENT_LOG_RECORDS, [&](const Var& v) {
        eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK,
                           recordOf(v.toInt32Type(), kReply));
    });
    StalledPeer reader(sst->localPath());
    ASSERT_TRUE(reader.connected);
    std::string requests;
    for (int i = 0; i < kRequests; ++i)
        requests += frame(Signal::USER_ZEZ_GET_EVENT_LOG_RECORDS, 1,
                          std::string(reinterpret_cast<const char*>(&i), 4));
    ASSERT_TRUE(writeAll(reader.fd, requests));
    // It reads nothing for now: the server stops taking its requests.
    ASSERT_TRUE(eventually([&] { return sst->owedBytes() > SstOptions{}.readPauseBytes; }));
    for (int i = 0; i < 50; ++i) {
        flush();
        EXPECT_LE(sst->owedBytes(), SstOptions{}.readPauseBytes + 9 * (kReply + 5));
    }
    EXPECT_LT(logService.handled.load(), kRequests);
    // Now it reads: every reply comes, in order, and the link stays open.
    std::string stream;
    std::vector<int> got;
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (got.size() < kRequests && std::chrono::steady_clock::now() < end) {
        pollfd entry = {reader.fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) != 1)
            continue;
        const ssize_t n = ::recv(reader.fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "closed after " << got.size() << " replies";
        stream.append(buffer, static_cast<std::size_t>(n));
        Frames frames;
        takeFrames(stream, frames);
        for (const auto& [id, payload] : frames)
            if (id == Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK)
                got.push_back(std::stoi(payload.substr(0, std::to_string(got.size()).size())));
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(reader.hungUp());
}

// Written for the costs of a peer that never logs in: every undecodable frame, keep-alive or
// password change it sent before its log-in wrote a line (60,000 frames: 60,000 lines), and
// every request was queued to the server thread first. Then for undecodable frames, which
// were not counted (and each cost a decode on the thread that reads every client): every
// frame counts, whatever it holds.
TEST_F(SstTest, BeforeLogInFramesAreDiscardedWhereReadWithFewLines) {
    testing::internal::CaptureStderr();
    struct Case {
        const char* what;
        std::string frames;
        bool closes;
    } cases[] = {
        {"undecodable type", frame(Signal::USER_ZEZ_GET_DATETIME, 99, "x"), true},
        {"type 200", frame(Signal::USER_ZEZ_GET_DATETIME, 200, "x"), true},
        {"Int32 of one byte", frame(Signal::USER_ZEZ_GET_DATETIME, 1, "x"), true},
        {"requests", frame(Signal::USER_ZEZ_GET_DATETIME, 1, std::string(4, '\0')), true},
        {"password changes", frame(Signal::USER_ZEZ_CHANGE_PASSWORD, 9, "secret\nx\n"), true},
        {"keep-alive echoes", frame(Signal::CONNECTION_KEEP_ALIVE_ECHO, 1, std::string(4, '\0')),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = tcpSocket();
        ASSERT_TRUE(connectTo(fd, sst->tcpPort()));
        std::string flood;
        for (int i = 0; i < 20000; ++i)
            flood += c.frames;
        writeAll(fd, flood);
        if (c.closes) {
            EXPECT_TRUE(closedByServer(fd));
        }
        ::close(fd);
        ASSERT_TRUE(eventually([&] { return sst->connections() == 0; }));
    }
    flush();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LE(lines(log), 6u) << log;
    EXPECT_EQ(services.count(Signal::USER_ZEZ_GET_DATETIME), 0u);
    EXPECT_TRUE(device.toolCalls("passwd").empty());
    // A peer that logs in meanwhile is served at once.
    auto tool = loggedIn("tech", "tool pw");
    marker(*tool);
}

// Written for an address shut out by its own churn: each connect, guess and close reserved a
// turn of a second that stayed after its connection was gone, and one address could hold
// every place for connections that have not logged in.
TEST_F(SstTest, ChurnedGuessesLeaveNothingBehindAndOneAddressHoldsItsShare) {
    // Churned as fast as it goes: the address is not held back here.
    startServer([](SstOptions& options) { options.holdBackFirstMs = 0; });
    for (int i = 0; i < 40; ++i) {
        auto guesser = tcpPeer();
        guesser->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess\n"));
        ASSERT_TRUE(eventually(
            [&] { return sst->waitingChecks() + sst->checksDone() + sst->pendingAnswers() > 0; }));
    }
    ASSERT_TRUE(eventually([&] {
        period();
        return sst->connections() == 0 && sst->waitingChecks() == 0;
    }));
    // One turn later the address may log in.
    auto tool = tcpPeer();
    advance(1000);
    period();
    tool->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\ntool pw\n"));
    ASSERT_TRUE(tool->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    EXPECT_EQ(tool->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), std::vector<int>{0});

    // Places: alone, an address that has not logged in may hold them all, and one more takes
    // its own oldest; another address still finds one, the newest of the first's.
    const auto connectFrom = [&](const char* from) {
        const unsigned before = sst->accepted();
        const int fd = tcpSocket(from);
        EXPECT_TRUE(connectTo(fd, sst->tcpPort()));
        auto peer = Peer::adopt(fd);
        EXPECT_TRUE(eventually([&] { return sst->accepted() > before; }));
        return peer;
    };
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < SstOptions{}.maxPendingLogIns; ++i)
        held.push_back(connectFrom("127.0.0.5"));
    auto extra = connectFrom("127.0.0.5");
    EXPECT_TRUE(held.front()->waitClosed());
    const int fd = tcpSocket("127.0.0.2");
    ASSERT_TRUE(connectTo(fd, sst->tcpPort()));
    auto elsewhere = Peer::adopt(fd);
    EXPECT_TRUE(extra->waitClosed());
    EXPECT_TRUE(eventually([&] { return sst->connections() == 1 + held.size(); }));
    EXPECT_EQ(elsewhere->received.count(Signal::DISCONNECTED), 0u);
    EXPECT_EQ(held.back()->received.count(Signal::DISCONNECTED), 0u);
}

// The threads of this process.
std::size_t threads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Written for connections that were never freed: each descriptor number kept its object and
// its thread for good (99 threads after 80 local connections). A connection has no thread of
// its own any more: one that owes a burst is written by the server's writer.
TEST_F(SstTest, AClosedConnectionIsFreedAndNoneHasAThread) {
    const long before = SstInterface::liveConnections();
    const std::size_t threadsBefore = threads();
    std::size_t most = threadsBefore;
    for (int i = 0; i < 30; ++i) {
        // A peer that reads only once the burst is queued: the writer takes its frames.
        const unsigned accepted = sst->accepted();
        StalledPeer modbus(sst->localPath());
        ASSERT_TRUE(modbus.connected);
        ASSERT_TRUE(eventually([&] { return sst->accepted() > accepted; }));
        for (int r = 0; r < 100; ++r)
            eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, recordOf(r, 20000));
        most = std::max(most, threads());
    }
    EXPECT_EQ(most, threadsBefore) << "a thread was started for a connection";
    EXPECT_TRUE(eventually([&] {
        return sst->connections() == 0 && SstInterface::liveConnections() == before &&
               threads() == threadsBefore;
    })) << threads()
        << " threads, " << threadsBefore << " before";
}

// Written for a race of the teardown, seen by ThreadSanitizer: the server's detach() and the
// reaper, freeing a connection that had just closed, both took the connection's binding to
// the broadcast, each without regard to the other.
TEST_F(SstTest, AConnectionThatClosesWhileTheServerDetachesIsDetachedOnce) {
    const long before = SstInterface::liveConnections();
    for (int round = 0; round < 30; ++round) {
        const unsigned accepted = sst->accepted();
        std::vector<std::unique_ptr<StalledPeer>> peers;
        for (int i = 0; i < 8; ++i)
            peers.push_back(std::make_unique<StalledPeer>(sst->localPath()));
        ASSERT_TRUE(eventually([&] { return sst->accepted() == accepted + 8; }));
        // The server notices the closes on its own threads, while this one detaches them.
        std::thread closer([&] { peers.clear(); });
        startServer({});
        closer.join();
    }
    TearDown();
    EXPECT_TRUE(eventually([&] { return SstInterface::liveConnections() == before; }));
}

// Written for the password change checked on the thread that reads every client: a slow
// hash held up every other connection until it was done.
TEST_F(SstTest, APasswordChangeHoldsUpNoOtherClient) {
    const char* salt = crypt_gensalt("$6$", 400000, nullptr, 0);
    const std::string slowHash = crypt("slow pw", salt);
    device.writeFile("/etc/shadow", "tech:" + hashOf("tool pw") + ":19000:0:99999:7:::\nservice:" +
                                        slowHash + ":19000:0:99999:7:::\n");
    auto modbus = localPeer();
    auto tool = loggedIn("tech", "tool pw");
    advance(1000);
    period();
    // The log-in's answer leaves before its check has counted itself done.
    ASSERT_TRUE(eventually([&] { return sst->checksDone() == sst->checksStarted(); }));
    const unsigned checked = sst->checksDone();
    // The same connection's next request, read behind the change.
    tool->send(Signal::USER_ZEZ_CHANGE_PASSWORD, credentials("wrong\nnew\n"));
    marker(*tool);
    EXPECT_EQ(sst->checksDone(), checked) << "the check was over before the next request";
    EXPECT_TRUE(eventually([&] { return sst->checksDone() > checked; }, 30s));
}

// Written for the announcement of a log-in sent to everybody: each log-in made the store send
// its 640 parameter frames to every open connection (2.1 MB to an idle reader in 20 s).
TEST_F(SstTest, TheAnnouncementOfALogInGoesToThatConnectionAlone) {
    Service store;
    std::atomic<int> round{0};
    store.serve(*sst, Signal::USER_ZEZ_CONNECTED, [&](const Var&) {
        const int k = ++round;
        configuration->__signal(Signal::ZEZ_USER_PAR_USER, Var(k));
        configuration->__signal(Signal::ZEZ_USER_PAR_CURRENT, Var(k));
        configuration->__signal(Signal::ZEZ_USER_PAR_FACTORY, Var(k));
    });
    auto modbus = localPeer();
    ASSERT_TRUE(modbus->received.waitCount(Signal::ZEZ_USER_PAR_FACTORY, 1));
    auto first = loggedIn("tech", "tool pw");
    ASSERT_TRUE(first->received.waitCount(Signal::ZEZ_USER_PAR_FACTORY, 1));
    advance(1000);
    auto second = loggedIn("tech", "tool pw");
    ASSERT_TRUE(second->received.waitCount(Signal::ZEZ_USER_PAR_FACTORY, 1));
    // A change announced for no log-in still reaches everybody, behind the rest.
    configuration->__signal(Signal::ZEZ_USER_PAR_USER, Var(99));
    for (Peer* p : {modbus.get(), first.get(), second.get()})
        ASSERT_TRUE(p->received.waitCount(Signal::ZEZ_USER_PAR_USER, 2));
    EXPECT_EQ(modbus->ints(Signal::ZEZ_USER_PAR_USER), (std::vector<int>{1, 99}));
    EXPECT_EQ(first->ints(Signal::ZEZ_USER_PAR_USER), (std::vector<int>{2, 99}));
    EXPECT_EQ(second->ints(Signal::ZEZ_USER_PAR_USER), (std::vector<int>{3, 99}));
    for (Peer* p : {modbus.get(), first.get(), second.get()}) {
        EXPECT_EQ(p->received.count(Signal::ZEZ_USER_PAR_CURRENT), 1u);
        EXPECT_EQ(p->received.count(Signal::ZEZ_USER_PAR_FACTORY), 1u);
    }
}

// Written for memory without a bound: 15 logged-in connections that stopped reading each owed
// up to 64 MB of broadcast (704 MB resident in 87 s).
TEST_F(SstTest, AConnectionOwingMoreThanItsShareOfTheBroadcastIsClosed) {
    startServer([](SstOptions& options) { options.broadcastBudgetBytes = 256u << 10; });
    Service logService;
    logService.serve(*sst, Signal::USER_ZEZ_GET_EVENT_LOG_RECORDS, [&](const Var& v) {
        for (int i = 0; i < 200; ++i)
            eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK,
                               recordOf(v.toInt32Type() * 1000 + i, 4000));
    });
    auto reader = localPeer();
    // Its own replies, 800 kB, far beyond its share, stay flow controlled: it is not closed.
    const unsigned accepted = sst->accepted();
    StalledPeer asker(sst->localPath());
    ASSERT_TRUE(asker.connected);
    ASSERT_TRUE(eventually([&] { return sst->accepted() > accepted; }));
    const std::string request =
        frame(Signal::USER_ZEZ_GET_EVENT_LOG_RECORDS, 1, std::string("\x01\0\0\0", 4));
    ASSERT_TRUE(writeAll(asker.fd, request));
    ASSERT_TRUE(eventually([&] { return logService.handled.load() == 1; }));
    flush();
    EXPECT_FALSE(asker.hungUp());
    // Broadcast beyond its share (half the budget with two connections): closed, one line.
    // Emitted in steps that the reader takes before the next, so that the reader never owes
    // near its share, however slowly a loaded machine runs its thread.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 200; ++i) {
        spe->__signal(Signal::SPE_ZEZ_CONCENTRATION, recordOf(i, 2000));
        if (i % 20 == 19) {
            ASSERT_TRUE(reader->received.waitCount(Signal::SPE_ZEZ_CONCENTRATION, i + 1u, 30s));
        }
    }
    const bool closed = eventually([&] { return asker.hungUp(); });
    flush();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_EQ(lines(log), 1u) << log;
    EXPECT_NE(log.find("owes more than its share"), std::string::npos) << log;
    // The reader has all of it.
    EXPECT_TRUE(reader->received.waitCount(Signal::SPE_ZEZ_CONCENTRATION, 200, 30s));
    EXPECT_EQ(reader->received.count(Signal::DISCONNECTED), 0u);
    EXPECT_TRUE(eventually([&] { return sst->owedBytes() == 0; }));
}

// Written for keep-alive closing a client the server itself had stopped reading ("no response
// for -19 seconds"), and one whose keep-alive sat queued behind other frames.
TEST_F(SstTest, KeepAliveNeverClosesForAnEchoTheServerHasNotSentOrRead) {
    startServer([](SstOptions& options) {
        options.maxRequestsInFlight = 2;
        options.requestExpiryMs = 1'000'000;
        options.broadcastBudgetBytes = 64u << 20;
    });
    // A request the service holds until the test lets it go.
    std::promise<void> letGo;
    std::shared_future<void> until = letGo.get_future().share();
    Service slow;
    slow.serve(*sst, Signal::USER_ZEZ_GET_STATE, [until](const Var&) { until.wait(); });

    // One that echoes every keep-alive at once, while the server does not read it.
    auto echoed = std::make_shared<std::atomic<unsigned>>(0);
    auto echoing = localPeer();
    Peer* self = echoing.get();
    echoing->onReceive(std::make_shared<DirectConnection>(
        Signal::CONNECTION_KEEP_ALIVE_SIGNAL, [self, echoed](Var v, unsigned short) {
            self->send(Signal::CONNECTION_KEEP_ALIVE_ECHO, v);
            ++*echoed;
        }));
    echoing->send(Signal::CONNECTION_REQUEST_KEEP_ALIVE, Var(Var::CharType));
    marker(*echoing);
    // One that reads nothing: its keep-alive waits behind other frames.
    const unsigned accepted = sst->accepted();
    StalledPeer queued(sst->localPath());
    ASSERT_TRUE(queued.connected);
    ASSERT_TRUE(eventually([&] { return sst->accepted() > accepted; }));
    ASSERT_TRUE(writeAll(queued.fd, frame(Signal::CONNECTION_REQUEST_KEEP_ALIVE, 0, "")));
    flush();
    for (int i = 0; i < 400; ++i)
        spe->__signal(Signal::SPE_ZEZ_CONCENTRATION, recordOf(i, 2000));

    advance(30000);
    period(); // supervision starts; a keep-alive goes out
    ASSERT_TRUE(echoing->received.waitCount(Signal::CONNECTION_KEEP_ALIVE_SIGNAL, 1));
    // Its echo leaves ahead of the requests below (the peer records a frame before it echoes).
    ASSERT_TRUE(eventually([&] { return echoed->load() == 1; }));
    // The echoing one's requests fill its bound: its reading pauses, the next echo sits unread.
    for (int i = 0; i < 3; ++i)
        echoing->send(Signal::USER_ZEZ_GET_STATE, Var(i));
    ASSERT_TRUE(eventually([&] { return slow.handled.load() == 1; }));
    advance(30000);
    period(); // its echo came in time; the next keep-alive goes out
    ASSERT_TRUE(echoing->received.waitCount(Signal::CONNECTION_KEEP_ALIVE_SIGNAL, 2));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        advance(30000);
        period();
    }
    flush();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("no response"), std::string::npos) << log;
    EXPECT_FALSE(queued.hungUp());
    EXPECT_EQ(echoing->received.count(Signal::DISCONNECTED), 0u);
    // Read again: its echoes count again. The keep-alives of the three periods reach the peer
    // behind what it was owed; their echoes are read before the clock moves on, as they would
    // be long before a real period ended.
    letGo.set_value();
    ASSERT_TRUE(echoing->received.waitCount(Signal::CONNECTION_KEEP_ALIVE_SIGNAL, 5));
    ASSERT_TRUE(eventually([&] {
        return echoed->load() == echoing->received.count(Signal::CONNECTION_KEEP_ALIVE_SIGNAL);
    }));
    marker(*echoing);
    for (int i = 0; i < 2; ++i) {
        const std::size_t got = echoing->received.count(Signal::CONNECTION_KEEP_ALIVE_SIGNAL);
        advance(30000);
        period();
        ASSERT_TRUE(echoing->received.waitCount(Signal::CONNECTION_KEEP_ALIVE_SIGNAL, got + 1));
        // The peer echoes on its own thread after it recorded a keep-alive: the marker is sent
        // behind every echo, so that it shows them read before the next sweep.
        ASSERT_TRUE(eventually([&] {
            return echoed->load() == echoing->received.count(Signal::CONNECTION_KEEP_ALIVE_SIGNAL);
        }));
        marker(*echoing);
    }
    EXPECT_EQ(echoing->received.count(Signal::DISCONNECTED), 0u);
}

// Written for a request of a logged-in client lost to a full server queue ("lost: the server
// queue is full") while others logged in by the thousand.
TEST_F(SstTest, NoRequestIsLostToAFullServerQueue) {
    startServer([](SstOptions& options) { options.maxRequestsInFlight = 100000; });
    Service clock;
    clock.serve(*sst, Signal::USER_ZEZ_GET_DATETIME,
                [&](const Var& v) { dateTime->__signal(Signal::ZEZ_USER_DATETIME_ACK, v); });
    auto tool = localPeer();
    constexpr int kRequests = 200;
    {
        // The server's queue nearly full of other work: room for a few requests only.
        ServerThreadHeld busy(*sst);
        for (unsigned long i = 0; i < Task::QueueCapacity - 50; ++i)
            sst->invokeAsync([](Var, unsigned short) {}, 0);
        for (int i = 0; i < kRequests; ++i)
            tool->send(Signal::USER_ZEZ_GET_DATETIME, Var(i));
        // Its reading pauses until there is room again.
        EXPECT_TRUE(eventually([&] { return sst->pausedConnections() == 1; }));
    }
    ASSERT_TRUE(tool->received.waitCount(Signal::ZEZ_USER_DATETIME_ACK, kRequests, 30s))
        << tool->received.count(Signal::ZEZ_USER_DATETIME_ACK);
    std::vector<int> expected(kRequests);
    for (int i = 0; i < kRequests; ++i)
        expected[i] = i;
    EXPECT_EQ(tool->ints(Signal::ZEZ_USER_DATETIME_ACK), expected);
}

// Written for a few hosts keeping every other host out: the places for connections that had
// not logged in were refused to newcomers once full, so holders that re-opened them at once
// left a right log-in 1 success in 80; guessers on the user's own address, 0 of 60.
TEST_F(SstTest, ANewConnectionAlwaysGetsAPlace) {
    struct Case {
        const char* what;
        std::vector<const char*> holders; // their addresses, oldest first
        const char* newcomer;
        std::size_t closed;        // which holder gives its place up
        bool firstGuesses = false; // the oldest holder has a log-in under way
    } cases[] = {
        {"all places held by other addresses: the newest of the one holding most",
         {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4"},
         "127.0.0.5",
         2},
        {"the newcomer's own address holds its most",
         {"127.0.0.2", "127.0.0.1", "127.0.0.1"},
         "127.0.0.1",
         1},
        // Among addresses that hold as many, the one whose log-ins were refused goes first,
        // whatever its connection is doing.
        {"a refused address's place goes first",
         {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
         "127.0.0.6",
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startServer([](SstOptions& options) { options.maxPendingLogIns = 4; });
        std::vector<std::unique_ptr<Peer>> holders;
        for (const char* from : c.holders) {
            const int fd = tcpSocket(from);
            ASSERT_TRUE(connectTo(fd, sst->tcpPort()));
            holders.push_back(Peer::adopt(fd));
            ASSERT_TRUE(eventually([&] { return sst->connections() == holders.size(); }));
            if (c.firstGuesses && holders.size() == 1) {
                // Another connection of its address has just had the address's turn, so the
                // holder's log-in waits for the next one. (A refused attempt whose answer
                // only waits for the failure delay has nothing under way: it may go.)
                const int other = tcpSocket(from);
                ASSERT_TRUE(connectTo(other, sst->tcpPort()));
                auto guesser = Peer::adopt(other);
                ASSERT_TRUE(eventually([&] { return sst->connections() == 2; }));
                guesser->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess\n"));
                ASSERT_TRUE(eventually([&] { return sst->pendingAnswers() == 1; }));
                guesser.reset();
                ASSERT_TRUE(eventually([&] { return sst->connections() == 1; }));
                holders[0]->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess\n"));
                ASSERT_TRUE(eventually([&] { return sst->waitingChecks() == 1; }));
            }
        }
        const int fd = tcpSocket(c.newcomer);
        ASSERT_TRUE(connectTo(fd, sst->tcpPort()));
        auto newcomer = Peer::adopt(fd);
        EXPECT_TRUE(holders[c.closed]->waitClosed());
        if (c.firstGuesses) {
            advance(1000);
            period();
        }
        EXPECT_EQ(answer(*newcomer, "tech\ntool pw\n"), 0);
        for (std::size_t i = 0; i < holders.size(); ++i) {
            if (i != c.closed) {
                EXPECT_EQ(holders[i]->received.count(Signal::DISCONNECTED), 0u) << i;
            }
        }
    }
}

// Written for two guessing addresses that kept every user out: their 16 log-ins under way
// held every place, and the one place a user's mistyped attempt left free went to the next
// guesser, so a typo and then the right password never got in.
TEST_F(SstTest, AMistypedPasswordThenTheRightOneGetsInBesideTwoGuessingAddresses) {
    std::vector<std::unique_ptr<Peer>> guessers;
    const auto connectFrom = [&](const char* from) {
        const unsigned before = sst->accepted() + sst->refusedNewcomers() + sst->heldBack();
        const int fd = tcpSocket(from);
        EXPECT_TRUE(connectTo(fd, sst->tcpPort()));
        guessers.push_back(Peer::adopt(fd));
        EXPECT_TRUE(eventually(
            [&] { return sst->accepted() + sst->refusedNewcomers() + sst->heldBack() > before; }));
    };
    const auto guess = [&](const char* from) {
        connectFrom(from);
        guessers.back()->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess\n"));
    };
    // All connected before the first refusal, which holds their addresses back.
    for (int i = 0; i < 8; ++i) {
        connectFrom("127.0.0.2");
        connectFrom("127.0.0.3");
    }
    for (auto& g : guessers)
        g->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess\n"));
    ASSERT_TRUE(
        eventually([&] { return sst->waitingChecks() == 14 && sst->pendingAnswers() == 2; }));
    // The user's newcomer takes the place of the newest guesser, which is answered at once.
    const int fd = tcpSocket("127.0.0.4");
    ASSERT_TRUE(connectTo(fd, sst->tcpPort()));
    auto user = Peer::adopt(fd);
    ASSERT_TRUE(guessers.back()->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    EXPECT_EQ(guessers.back()->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), std::vector<int>{-1});
    EXPECT_TRUE(guessers.back()->waitClosed());
    EXPECT_EQ(sst->evictedUnderWay(), 1u);
    user->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\ntyop\n"));
    ASSERT_TRUE(eventually([&] { return sst->pendingAnswers() == 3; }));
    // More guessers while the refusal waits: none of them takes the user's place.
    for (int i = 0; i < 4; ++i)
        guess(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
    advance(1000);
    period();
    ASSERT_TRUE(user->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    EXPECT_EQ(user->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), std::vector<int>{-1});
    for (int i = 0; i < 4; ++i)
        guess(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
    EXPECT_EQ(answer(*user, "tech\ntool pw\n"), 0);
    EXPECT_EQ(user->received.count(Signal::DISCONNECTED), 0u);
}

// Written for guessers that could open connections as fast as they liked: a refused address
// is turned away at accept for a time that doubles with its refusals, and a right log-in
// clears it for good.
TEST_F(SstTest, ARefusedAddressIsHeldBackAtAcceptLongerEachTime) {
    const auto connectFrom = [&](const char* from) {
        const unsigned before = sst->accepted() + sst->heldBack();
        const int fd = tcpSocket(from);
        EXPECT_TRUE(connectTo(fd, sst->tcpPort()));
        auto peer = Peer::adopt(fd);
        EXPECT_TRUE(eventually([&] { return sst->accepted() + sst->heldBack() > before; }));
        return peer;
    };
    auto first = connectFrom("127.0.0.2");
    testing::internal::CaptureStderr();
    EXPECT_EQ(answer(*first, "tech\nguess\n"), -1); // the clock moved 1 s: the hold is over
    auto second = connectFrom("127.0.0.2");
    EXPECT_EQ(sst->heldBack(), 0u);
    EXPECT_EQ(answer(*second, "tech\nguess\n"), -1); // held for 2 s from its check
    auto early = connectFrom("127.0.0.2");
    EXPECT_TRUE(early->waitClosed());
    EXPECT_EQ(sst->heldBack(), 1u);
    auto another = connectFrom("127.0.0.3"); // another address is not held back
    auto again = connectFrom("127.0.0.2");
    EXPECT_TRUE(again->waitClosed());
    const std::string log = testing::internal::GetCapturedStderr();
    const std::size_t line = log.find("held back");
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("held back", line + 1), std::string::npos) << log;
    advance(1000);
    auto third = connectFrom("127.0.0.2");
    EXPECT_EQ(sst->heldBack(), 2u);
    // A right log-in clears the hold, and the address is favoured from then on.
    EXPECT_EQ(answer(*third, "tech\ntool pw\n"), 0);
    EXPECT_EQ(answer(*another, "tech\nguess\n"), -1);
    auto fourth = connectFrom("127.0.0.2");
    EXPECT_EQ(answer(*fourth, "tech\nguess\n"), -1);
    auto fifth = connectFrom("127.0.0.2");
    EXPECT_EQ(sst->heldBack(), 2u);
    EXPECT_EQ(fifth->received.count(Signal::DISCONNECTED), 0u);
}

// Written for logged-in connections that reached descriptor 100: the instrument's own
// programs found no descriptor for their links.
TEST_F(SstTest, TheServiceToolsConnectionsAreBoundedLoggedInOrNot) {
    startServer([](SstOptions& options) { options.maxTcpConnections = 3; });
    std::vector<std::unique_ptr<Peer>> tools;
    for (int i = 0; i < 2; ++i)
        tools.push_back(loggedIn("tech", "tool pw"));
    auto pending = tcpPeer();
    // The places left for connections that have not logged in shrink with the logged-in
    // ones: a newcomer takes the one left.
    auto newcomer = tcpPeer();
    EXPECT_TRUE(pending->waitClosed());
    EXPECT_EQ(answer(*newcomer, "tech\ntool pw\n"), 0);
    testing::internal::CaptureStderr();
    // Three logged in: no more.
    for (int i = 0; i < 3; ++i) {
        const unsigned before = sst->refusedNewcomers();
        auto over = Peer::tcp(sst->tcpPort());
        EXPECT_TRUE(eventually([&] { return sst->refusedNewcomers() == before + 1; }));
        EXPECT_TRUE(over->waitClosed());
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::size_t line = log.find("3 service-tool connections, the most there may be");
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("the most there may be", line + 50), std::string::npos) << log;
    // The local socket is not counted.
    auto modbus = localPeer();
    marker(*modbus);
    for (auto& tool : tools)
        EXPECT_EQ(tool->received.count(Signal::DISCONNECTED), 0u);
}

// Written for a peer that vanished without a FIN: it was kept for good. The kernel lets such a
// peer go after the user time-out (the server's own look closes it sooner).
TEST_F(SstTest, AnAcceptedTcpSocketHasTheUserTimeOut) {
    const int fd = tcpSocket();
    ASSERT_TRUE(connectTo(fd, sst->tcpPort()));
    auto peer = Peer::adopt(fd);
    ASSERT_TRUE(eventually([&] { return sst->accepted() == 1; }));
    const int server = serverEndOf(fd);
    ASSERT_GE(server, 0);
    unsigned timeout = 0;
    socklen_t length = sizeof timeout;
    ASSERT_EQ(0, ::getsockopt(server, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &length));
    EXPECT_EQ(timeout, static_cast<unsigned>(SstOptions{}.userTimeoutMs));
}

// Written for guessers on the legitimate user's own address: their repeated guesses came
// before its first attempt in the address's turn (0 log-ins in 60).
TEST_F(SstTest, AFirstLogInAttemptGoesBeforeRepeatedGuessesOfItsAddress) {
    // The user shares its address with the guessers, so the address is not held back here.
    startServer([](SstOptions& options) { options.holdBackFirstMs = 0; });
    std::vector<std::unique_ptr<Peer>> guessers;
    for (int i = 0; i < 3; ++i) {
        guessers.push_back(tcpPeer());
        EXPECT_EQ(answer(*guessers.back(), "tech\nguess\n"), -1);
    }
    advance(1000);
    period();
    // Each guesses again at once; the first is checked, the others wait for their turn.
    for (auto& g : guessers)
        g->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess again\n"));
    ASSERT_TRUE(eventually([&] { return sst->waitingChecks() == 2; }));
    auto user = tcpPeer();
    user->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\ntool pw\n"));
    ASSERT_TRUE(eventually([&] { return sst->waitingChecks() == 3; }));
    // The next turn is the user's.
    advance(1000);
    period();
    ASSERT_TRUE(user->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    EXPECT_EQ(user->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), std::vector<int>{0});
    EXPECT_EQ(sst->waitingChecks(), 2u);
}

// Written for six guessers on the legitimate user's own address (1 log-in in 10): each
// newcomer of the address took the place of its oldest connection, and the oldest was the one
// whose log-in was next in the address's turn.
TEST_F(SstTest, GuessersOnTheUsersAddressNeverTakeThePlaceOfItsWaitingLogIn) {
    // The user shares its address with the guessers, so the address is not held back here.
    startServer([](SstOptions& options) {
        options.maxPendingLogIns = 5;
        options.holdBackFirstMs = 0;
    });
    auto first = tcpPeer();
    first->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess\n"));
    ASSERT_TRUE(eventually([&] { return sst->pendingAnswers() == 1; })); // the turn is taken
    auto user = tcpPeer();
    user->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\ntool pw\n"));
    ASSERT_TRUE(eventually([&] { return sst->waitingChecks() == 1; }));
    std::vector<std::unique_ptr<Peer>> guessers;
    for (int i = 0; i < 3; ++i) {
        guessers.push_back(tcpPeer());
        guessers.back()->send(Signal::USER_ZEZ_AUTHENTICATE, credentials("tech\nguess\n"));
        ASSERT_TRUE(eventually([&] { return sst->waitingChecks() == 2u + i; }));
    }
    // Newcomers that only hold places still make room among the address's idle ones.
    auto idle = tcpPeer();
    auto another = tcpPeer();
    auto third = tcpPeer();
    EXPECT_TRUE(idle->waitClosed());
    advance(1000);
    period();
    ASSERT_TRUE(user->received.waitCount(Signal::USER_ZEZ_AUTHENTICATE_ACK, 1));
    EXPECT_EQ(user->ints(Signal::USER_ZEZ_AUTHENTICATE_ACK), std::vector<int>{0});
    EXPECT_EQ(user->received.count(Signal::DISCONNECTED), 0u);
    for (auto& g : guessers)
        EXPECT_EQ(g->received.count(Signal::DISCONNECTED), 0u);
}

// Written for a round trip that took one thread more than it needs: every frame went through
// the connection's own writing thread, even to a peer that keeps up.
TEST_F(SstTest, AnAnswerToAPeerThatKeepsUpIsWrittenAtOnce) {
    Service clock;
    clock.serve(*sst, Signal::USER_ZEZ_GET_DATETIME,
                [&](const Var& v) { dateTime->__signal(Signal::ZEZ_USER_DATETIME_ACK, v); });
    auto modbus = localPeer();
    const std::size_t before = threads();
    for (int i = 0; i < 20; ++i) {
        modbus->send(Signal::USER_ZEZ_GET_DATETIME, Var(i));
        ASSERT_TRUE(modbus->received.waitCount(Signal::ZEZ_USER_DATETIME_ACK, i + 1u));
        spe->__signal(Signal::SPE_ZEZ_TEMPERATURE, Var(i));
    }
    ASSERT_TRUE(modbus->received.waitCount(Signal::SPE_ZEZ_TEMPERATURE, 20));
    EXPECT_EQ(threads(), before) << "a writing thread was started";
}

// A peer on a raw socket that the randomized test drives: it reads only while `reading`.
class RawPeer {
public:
    RawPeer(int fd, bool local) : fd(fd), local(local) {}
    ~RawPeer() { close(); }
    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool open() const { return fd >= 0 && !hungUp; }
    // Sends a whole frame without waiting; false when the socket would not take it at once.
    bool send(const std::string& bytes) {
        if (!open())
            return false;
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(bytes.size()))
            return true;
        EXPECT_LE(n, 0) << "a frame written in part";
        return false;
    }
    // Takes what has arrived, while reading.
    void pump() {
        if (!reading || !open())
            return;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                hungUp = true;
                return;
            }
            if (n < 0)
                return;
            stream.append(buffer, static_cast<std::size_t>(n));
            takeFrames(stream, frames);
        }
    }
    int fd;
    const bool local;
    bool reading = true;
    bool hungUp = false;
    int logInState = 0; // 0 not logged in, 1 logged in
    Frames frames;
    std::vector<int> asked;     // the tags of its requests, sent once logged in
    std::vector<int> downloads; // the tags of its downloads, sent once logged in
    std::string stream;
};

int int32Of(const std::string& payload) {
    int v = 0;
    std::memcpy(&v, payload.data(), std::min<std::size_t>(4, payload.size()));
    return v;
}

std::string int32Frame(unsigned short id, int v) {
    return frame(id, 1, std::string(reinterpret_cast<const char*>(&v), 4));
}

// ---- the faults of the rebuild: no thread waits for another, no peer takes another's session

// A raw TCP peer from `from` that the test has connected; -1 when the server refused it.
int rawPeer(const char* from, int port) {
    const int fd = tcpSocket(from);
    if (!connectTo(fd, port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads frames from fd until `want` holds or the deadline; false at the deadline or when the
// server closed the connection first. The frames read are appended to `got`.
bool readFrames(int fd, Frames& got, const std::function<bool()>& want,
                std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string stream;
    char buffer[65536];
    while (!want()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        pollfd entry = {fd, POLLIN, 0};
        if (::poll(&entry, 1, 10) != 1)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n < 0)
            continue;
        stream.append(buffer, static_cast<std::size_t>(n));
        takeFrames(stream, got);
    }
    return true;
}

// Written for pre-log-in floods that deadlocked the server for good: sixteen connections from
// four addresses streaming frames before their log-in and re-opening when closed filled the
// reaper's queue, and the dispatcher waited for room there while the reaper waited for the
// dispatcher (5 runs in 10 on the instrument). Every step has its deadline.
TEST_F(SstTest, PreLogInFloodsPastEveryBoundLeaveEveryPeerServed) {
    startServer([](SstOptions& options) { options.gateMs = 1'000'000'000; });
    const int port = sst->tcpPort();
    const unsigned acceptedBefore = sst->accepted();
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::vector<std::thread> flooders;
    const std::string junk = frame(Signal::USER_ZEZ_GET_DATETIME, 1, std::string(4, '\0'));
    std::string burst;
    for (int i = 0; i < 40; ++i) // past the 32 frames a connection may send before its log-in
        burst += junk;
    for (const char* from : {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"}) {
        flooders.emplace_back([&, from] {
            std::vector<int> fds;
            while (!stop) {
                while (fds.size() < 4 && !stop) {
                    const int fd = rawPeer(from, port);
                    if (fd >= 0)
                        fds.push_back(fd);
                    ++reopened;
                }
                for (auto it = fds.begin(); it != fds.end();) {
                    const ssize_t n =
                        ::send(*it, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0 && errno != EAGAIN) {
                        ::close(*it);
                        it = fds.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            for (int fd : fds)
                ::close(fd);
        });
    }
    // Well past every bound: thousands of connections closed by the server meanwhile.
    const bool flooded = eventually([&] { return reopened.load() > 2000; }, 30s);
    // While the flood goes on, a local peer is served and a log-in is answered.
    auto modbus = localPeer();
    marker(*modbus);
    const int user = rawPeer("127.0.0.1", port);
    ASSERT_GE(user, 0);
    Frames got;
    ASSERT_TRUE(writeAll(user, frame(Signal::USER_ZEZ_AUTHENTICATE, 9, "tech\ntool pw\n")));
    const bool answered = readFrames(
        user, got, [&] { return !got.empty(); }, 5s);
    stop = true;
    for (std::thread& t : flooders)
        t.join();
    ::close(user);
    EXPECT_TRUE(flooded) << reopened.load();
    ASSERT_TRUE(answered) << "no log-in answered during the flood";
    EXPECT_EQ(got[0].first, Signal::USER_ZEZ_AUTHENTICATE_ACK);
    EXPECT_EQ(int32Of(got[0].second), 0);
    // And afterwards: everything the flood opened goes, and the server still answers.
    EXPECT_GT(sst->accepted(), acceptedBefore + 500);
    EXPECT_TRUE(eventually([&] { return sst->connections() == 1; })) << sst->connections();
    marker(*modbus);
    EXPECT_TRUE(eventually([&] { return SstInterface::liveConnections() <= 1 + 1; }));
}

// Written for a newcomer taking the place of a log-in under way: with connections opening from
// a thousand addresses, each with one wrong guess, a right log-in on a fresh connection was
// cut 11 times in 20, and a user who mistyped once and tried again got in 0 times in 17.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kGuessPace{10};
#else
constexpr std::chrono::milliseconds kGuessPace{2};
#endif

TEST_F(SstTest, AUsersLogInSucceedsWhileAThousandAddressesGuess) {
    startServer([](SstOptions& options) { options.gateMs = 1'000'000'000; });
    const int port = sst->tcpPort();
    std::atomic<bool> stop{false};
    std::atomic<int> guesses{0};
    // The guessers: one connection after another from 1000 addresses, each with one guess,
    // each closed by the guesser once answered or after a while.
    std::thread flood([&] {
        std::deque<std::pair<int, std::chrono::steady_clock::time_point>> open;
        const std::string guess = frame(Signal::USER_ZEZ_AUTHENTICATE, 9, "tech\nguess\n");
        for (int i = 0; !stop; ++i) {
            char from[32];
            std::snprintf(from, sizeof from, "127.2.%d.%d", (i % 1000) / 250, 1 + (i % 1000) % 250);
            const int fd = rawPeer(from, port);
            if (fd >= 0) {
                ::send(fd, guess.data(), guess.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                open.emplace_back(fd, std::chrono::steady_clock::now());
                ++guesses;
            }
            while (
                open.size() > 40 ||
                (!open.empty() && std::chrono::steady_clock::now() - open.front().second > 500ms)) {
                ::close(open.front().first);
                open.pop_front();
            }
            // About 300 connections a second (fewer where a sanitizer slows the server down
            // so much that a newcomer's log-in frame is not even read before a hundred more
            // connections are accepted: it sent nothing yet, and may make room).
            std::this_thread::sleep_for(kGuessPace);
        }
        for (auto& [fd, since] : open)
            ::close(fd);
    });
    // The clock runs at about its own pace, so that refusals are answered and turns come: a
    // log-in held for its address's turn is under way for up to a second.
    std::thread clockHand([&] {
        while (!stop) {
            advance(5);
            pool.handleWakeUp();
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_TRUE(eventually([&] { return guesses.load() > 300; }, 20s));
    struct Try {
        const char* what;
        bool mistypeFirst;
    };
    int succeeded = 0;
    int tries = 0;
    int cut = 0;
    std::string failures;
    for (const Try& t : {Try{"right at once", false}, Try{"wrong, then right", true}}) {
        for (int round = 0; round < 5; ++round) {
            ++tries;
            const auto start = std::chrono::steady_clock::now();
            bool in = false;
            bool mistyped = !t.mistypeFirst;
            // A new connection whenever the last one was closed, within 5 s.
            while (!in && std::chrono::steady_clock::now() - start < 5s) {
                const int fd = rawPeer("127.0.0.1", port);
                if (fd < 0)
                    continue;
                Frames got;
                // The user mistypes once; whether or not its refusal came back before the
                // connection went, the next attempt is right.
                const std::string password = mistyped ? "tool pw" : "typo";
                mistyped = true;
                ASSERT_TRUE(writeAll(
                    fd, frame(Signal::USER_ZEZ_AUTHENTICATE, 9, "tech\n" + password + "\n")));
                const auto left = 5s - (std::chrono::steady_clock::now() - start);
                const bool read = readFrames(
                    fd, got, [&] { return !got.empty(); },
                    std::chrono::duration_cast<std::chrono::milliseconds>(left));
                if (read && got[0].first == Signal::USER_ZEZ_AUTHENTICATE_ACK)
                    in = int32Of(got[0].second) == 0;
                // A right log-in is never cut: its connection is not closed while its log-in
                // waits for its answer.
                if (!read && password == "tool pw" && std::chrono::steady_clock::now() - start < 5s)
                    ++cut;
                ::close(fd);
            }
            if (in)
                ++succeeded;
            else
                failures += std::string(t.what) + " failed\n";
        }
    }
    stop = true;
    flood.join();
    clockHand.join();
    // A connection closed to make room while its log-in is under way is answered refused
    // first. (A right log-in may still be closed to make room before its frame arrived: the
    // peer sees it as a close.)
    EXPECT_GE(succeeded, tries - 1) << failures << guesses.load() << " guesses, " << cut
                                    << " right log-ins closed before an answer";
}

// Written for an anonymous ModBus client that got logged-in service tools closed: writing one
// parameter thousands of times a second broadcast every change, a reader behind owed more
// than its share, and idle connections that never logged in shrank that share.
TEST_F(SstTest, AReaderThatKeepsReadingIsNeverClosedByParameterChanges) {
    startServer([](SstOptions& options) {
        options.broadcastBudgetBytes = 64u << 10;
        options.gateMs = 1'000'000'000;
    });
    auto reader = loggedIn("tech", "tool pw");
    // Idle connections that never log in: they are not counted in the share.
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i)
        idle.push_back(rawPeer("127.0.3.1", sst->tcpPort()));
    ASSERT_TRUE(eventually([&] { return sst->connections() == 17; }));
    // The reader stops reading a while, with everything it owes in the server.
    std::atomic<bool> pausing{true};
    reader->onReceive(
        std::make_shared<DirectConnection>(Signal::ZEZ_USER_PAR_CURRENT, [&](Var, unsigned short) {
            while (pausing)
                std::this_thread::sleep_for(1ms);
        }));
    constexpr int kParameters = 8;
    constexpr int kChanges = 20000;
    auto valueOf = [](int i) { return std::to_string(i) + ":" + std::string(2000, 'v'); };
    auto numberOf = [](const Var& v) { return std::stoi(v.toStringType()); };
    for (int i = 0; i < kChanges; ++i) {
        const short id = static_cast<short>(100 + i % kParameters);
        // Values of 2 kB: far more together than the sockets in between hold.
        configuration->__signal(Signal::ZEZ_USER_PAR_CURRENT,
                                ParameterValueRecord(id, Var(valueOf(i))).toVar());
        EXPECT_LE(sst->owedBroadcastBytes(), 64u << 10);
    }
    pausing = false;
    // The last value of each parameter arrives (a newer value takes the place of an older one
    // not yet sent), and nothing closed the reader.
    auto latest = [&] {
        std::map<short, int> out;
        for (const Var& v : reader->received.values(Signal::ZEZ_USER_PAR_CURRENT)) {
            ParameterValueRecord r;
            if (ParameterValueRecord::parse(v, r) == ParameterValueRecord::Status::Ok)
                out[r.id] = numberOf(r.value);
        }
        return out;
    };
    std::map<short, int> expected;
    for (int i = kChanges - kParameters; i < kChanges; ++i)
        expected[static_cast<short>(100 + i % kParameters)] = i;
    EXPECT_TRUE(eventually([&] { return latest() == expected; }));
    EXPECT_EQ(reader->received.count(Signal::DISCONNECTED), 0u);
    for (int fd : idle)
        ::close(fd);
}

// Written for a broadcast frame that reached a peer before its log-in answer: the broadcast
// opened on the checking thread before the answer was queued, and a signal emitted on another
// thread in between went first (3 log-ins in 100 under ThreadSanitizer).
TEST_F(SstTest, ALogInsAnswerIsThePeersFirstFrameWhateverIsBroadcastMeanwhile) {
    std::atomic<bool> stop{false};
    std::atomic<int> sequence{0};
    std::thread broadcaster([&] {
        while (!stop)
            spe->__signal(Signal::SPE_ZEZ_TEMPERATURE, Var(++sequence));
    });
    std::string failures;
    for (int i = 0; i < 40 && failures.empty(); ++i) {
        advance(1000); // the address's next turn
        const int fd = rawPeer("127.0.0.1", sst->tcpPort());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeAll(fd, frame(Signal::USER_ZEZ_AUTHENTICATE, 9, "tech\ntool pw\n")));
        Frames got;
        // Its answer, and enough behind it to see that nothing emitted after it is missed.
        const bool read = readFrames(
            fd, got, [&] { return got.size() >= 50; }, 10s);
        ::close(fd);
        if (!read) {
            failures =
                "log-in " + std::to_string(i) + ": only " + std::to_string(got.size()) + " frames";
            break;
        }
        if (got[0].first != Signal::USER_ZEZ_AUTHENTICATE_ACK) {
            failures = "log-in " + std::to_string(i) + ": " + Signal::getName(got[0].first) +
                       " before the answer";
            break;
        }
        int last = 0;
        for (std::size_t k = 1; k < got.size(); ++k) {
            if (got[k].first != Signal::SPE_ZEZ_TEMPERATURE)
                continue;
            const int n = int32Of(got[k].second);
            if (last != 0 && n != last + 1)
                failures = "log-in " + std::to_string(i) + ": " + std::to_string(last) + " then " +
                           std::to_string(n);
            last = n;
        }
    }
    stop = true;
    broadcaster.join();
    EXPECT_TRUE(failures.empty()) << failures;
}

TEST_F(SstTest, ThirtyTwoFramesMayComeBeforeALogInAndTheThirtyThirdCloses) {
    const std::string junk = frame(Signal::USER_ZEZ_GET_DATETIME, 1, std::string(4, '\0'));
    for (const int frames : {32, 33}) {
        SCOPED_TRACE(frames);
        advance(1000); // the address's next turn
        const int fd = tcpSocket();
        ASSERT_TRUE(connectTo(fd, sst->tcpPort()));
        std::string bytes;
        for (int i = 0; i < frames; ++i)
            bytes += junk;
        bytes += frame(Signal::USER_ZEZ_AUTHENTICATE, 9, "tech\ntool pw\n");
        ASSERT_TRUE(writeAll(fd, bytes));
        Frames got;
        const bool answered = readFrames(
            fd, got, [&] { return !got.empty(); }, 5s);
        if (frames == 32) {
            ASSERT_TRUE(answered);
            EXPECT_EQ(got[0].first, Signal::USER_ZEZ_AUTHENTICATE_ACK);
            EXPECT_EQ(int32Of(got[0].second), 0);
        } else {
            EXPECT_FALSE(answered);
            EXPECT_TRUE(got.empty());
        }
        ::close(fd);
        ASSERT_TRUE(eventually([&] { return sst->connections() == 0; }));
    }
    EXPECT_EQ(services.count(Signal::USER_ZEZ_GET_DATETIME), 0u);
}

// Many clients that log in (right and wrong), ask, download, stop reading, resume, flood past
// the bounds and close at any moment, in a seeded random order, while another thread
// broadcasts all along and the clock service stalls now and then; after every step: every
// request of a logged-in, reading client is answered once, to it alone, in order; nothing
// reaches a connection before its log-in answer, and nothing broadcast after it is missed; the
// broadcast owed stays within its budget; no thread or connection object outlives its
// connection. Every step has its deadline, so that a deadlock fails within seconds. A failure
// prints its seed and steps.
TEST_F(SstTest, RandomClientsKeepTheServersPromises) {
    constexpr int kRecords = 20;
    constexpr int kBackground = 1'000'000; // the broadcaster's numbers start here
    Service clock;
    Service logService;
    // The clock service stalls while `stalled`: its requests wait in its own queue.
    std::mutex stallLock;
    std::condition_variable stallEnds;
    bool stalled = false;
    const char* addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        startServer([](SstOptions& options) {
            options.gateMs = 1'000'000'000; // the gate has tests of its own
            options.maxPendingLogIns = 6;
        });
        clock.serve(*sst, Signal::USER_ZEZ_GET_DATETIME, [&](const Var& v) {
            std::unique_lock<std::mutex> lock(stallLock);
            stallEnds.wait(lock, [&] { return !stalled; });
            lock.unlock();
            dateTime->__signal(Signal::ZEZ_USER_DATETIME_ACK, v);
        });
        logService.serve(*sst, Signal::USER_ZEZ_GET_EVENT_LOG_RECORDS, [&](const Var& v) {
            for (int i = 0; i < kRecords; ++i)
                eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK,
                                   recordOf(v.toInt32Type() * 100 + i, 3000));
        });
        const std::size_t threadsBefore = threads();
        const long liveBefore = SstInterface::liveConnections();
        std::mt19937 random(seed);
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        std::vector<std::unique_ptr<RawPeer>> peers;
        std::ostringstream steps;
        // Another thread broadcasts all along, a frame a millisecond.
        std::atomic<bool> broadcasting{true};
        std::thread broadcaster([&] {
            for (int n = kBackground; broadcasting; ++n) {
                spe->__signal(Signal::SPE_ZEZ_PRESSURE, Var(n));
                std::this_thread::sleep_for(1ms);
            }
        });
        auto stall = [&](bool on) {
            {
                std::lock_guard<std::mutex> lock(stallLock);
                stalled = on;
            }
            stallEnds.notify_all();
        };
        // Every event queued on the server so far has run, within a deadline.
        auto flushed = [&] {
            auto done = std::make_shared<std::atomic<bool>>(false);
            sst->post(new InvokeEvent([done](Var, unsigned short) { *done = true; }, true), false);
            return eventually([&] { return done->load(); }, 10s);
        };
        int tag = 0;
        bool failed = false;
        auto fail = [&](const std::string& what) {
            if (!failed)
                ADD_FAILURE() << "seed " << seed << ": " << what << "\nsteps:\n" << steps.str();
            failed = true;
        };
        auto records = [](const RawPeer& p) {
            std::vector<int> out;
            for (const auto& [id, payload] : p.frames)
                if (id == Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK)
                    out.push_back(std::stoi(payload.substr(0, payload.find('r'))));
            return out;
        };
        auto answers = [](const RawPeer& p) {
            std::vector<int> out;
            for (const auto& [id, payload] : p.frames)
                if (id == Signal::ZEZ_USER_DATETIME_ACK)
                    out.push_back(int32Of(payload));
            return out;
        };
        auto expectedRecords = [&](const RawPeer& p) {
            std::vector<int> out;
            for (int d : p.downloads)
                for (int i = 0; i < kRecords; ++i)
                    out.push_back(d * 100 + i);
            return out;
        };
        auto served = [&](RawPeer& p) {
            return answers(p) == p.asked && records(p) == expectedRecords(p);
        };
        // The background broadcast a peer has: no gap once it has begun.
        auto gapIn = [](const RawPeer& p) {
            int last = 0;
            for (const auto& [id, payload] : p.frames) {
                if (id != Signal::SPE_ZEZ_PRESSURE)
                    continue;
                const int n = int32Of(payload);
                if (last != 0 && n != last + 1)
                    return "background broadcast " + std::to_string(last) + " then " +
                           std::to_string(n);
                last = n;
            }
            return std::string();
        };
        // Gives the address turns and the delayed answers their time while waiting.
        auto settleUntil = [&](const std::function<bool()>& done) {
            return eventually(
                [&] {
                    for (auto& p : peers)
                        p->pump();
                    if (done())
                        return true;
                    if (sst->waitingChecks() > 0 || sst->pendingAnswers() > 0) {
                        advance(1000);
                        pool.handleWakeUp();
                        pool.handleWakeUp();
                        flushed();
                    }
                    return false;
                },
                10s);
        };
        for (int step = 0; step < 120 && !failed; ++step) {
            std::vector<RawPeer*> open;
            for (auto& p : peers)
                if (p->open())
                    open.push_back(p.get());
            RawPeer* p = open.empty()
                             ? nullptr
                             : open[static_cast<std::size_t>(pick(static_cast<int>(open.size())))];
            int action = pick(14);
            if (!p || (open.size() < 8 && action == 0))
                action = 100; // connect
            switch (action) {
            case 100: {
                const bool local = pick(5) == 0;
                int fd = -1;
                const unsigned accepted = sst->accepted();
                if (local) {
                    auto stalled = std::make_unique<StalledPeer>(sst->localPath());
                    fd = ::dup(stalled->fd);
                } else {
                    const char* from = addresses[pick(3)];
                    fd = tcpSocket(from);
                    if (!connectTo(fd, sst->tcpPort()))
                        fail("no connection");
                    steps << "connect from " << from;
                }
                if (local)
                    steps << "connect locally";
                steps << " -> peer " << peers.size() << "\n";
                if (!eventually([&] { return sst->accepted() > accepted; }))
                    fail("not accepted");
                peers.push_back(std::make_unique<RawPeer>(fd, local));
                peers.back()->logInState = local ? 1 : 0;
                break;
            }
            case 1:
            case 2: {
                if (p->logInState == 1 || p->local || !p->reading)
                    break;
                const bool right = pick(3) != 0;
                const std::size_t before = p->frames.size();
                steps << "log in " << (right ? "right" : "wrong") << " on a peer\n";
                const std::string payload = right ? "tech\ntool pw\n" : "tech\nguess\n";
                if (!p->send(frame(Signal::USER_ZEZ_AUTHENTICATE, 9, payload)))
                    break;
                if (!settleUntil([&] { return p->frames.size() > before || !p->open(); }))
                    fail("no answer to a log-in");
                if (p->open() && p->frames.size() > before) {
                    const auto& [id, value] = p->frames[before];
                    if (id != Signal::USER_ZEZ_AUTHENTICATE_ACK)
                        fail("something else before the log-in answer: " + Signal::getName(id));
                    else if (int32Of(value) != (right ? 0 : -1))
                        fail("log-in answered " + std::to_string(int32Of(value)));
                    else if (right)
                        p->logInState = 1;
                }
                break;
            }
            case 3:
            case 4:
            case 5: {
                if (p->asked.size() >= 20)
                    break;
                steps << "ask " << tag << "\n";
                if (p->send(int32Frame(Signal::USER_ZEZ_GET_DATETIME, tag)) && p->logInState == 1)
                    p->asked.push_back(tag);
                ++tag;
                break;
            }
            case 6:
                if (p->downloads.size() >= 6)
                    break;
                steps << "download " << tag << "\n";
                if (p->send(int32Frame(Signal::USER_ZEZ_GET_EVENT_LOG_RECORDS, tag)) &&
                    p->logInState == 1)
                    p->downloads.push_back(tag);
                ++tag;
                break;
            case 7:
                steps << (p->reading ? "stop reading\n" : "resume\n");
                p->reading = !p->reading;
                break;
            case 8:
                steps << "broadcast\n";
                spe->__signal(Signal::SPE_ZEZ_TEMPERATURE, Var(step));
                break;
            case 9:
                steps << "close\n";
                p->close();
                break;
            case 10:
                // Past the frames a connection may send before its log-in: closed.
                if (p->logInState == 1 || p->local)
                    break;
                steps << "flood before its log-in\n";
                for (int i = 0; i < 40; ++i)
                    p->send(int32Frame(Signal::USER_ZEZ_GET_DATETIME, -1));
                if (!eventually([&] {
                        const bool reading = p->reading;
                        p->reading = true;
                        p->pump();
                        p->reading = reading;
                        return !p->open();
                    }))
                    fail("a flood before the log-in did not close its connection");
                p->close();
                break;
            case 11:
                // Past the requests in flight: all answered, in order.
                if (p->asked.size() >= 20)
                    break;
                steps << "pipeline from " << tag << "\n";
                for (int i = 0; i < 12; ++i, ++tag)
                    if (p->send(int32Frame(Signal::USER_ZEZ_GET_DATETIME, tag)) &&
                        p->logInState == 1)
                        p->asked.push_back(tag);
                break;
            case 12:
                steps << (stalled ? "service resumes\n" : "service stalls\n");
                stall(!stalled);
                break;
            case 13:
                // A download or a log-in, and the connection closed in the same moment.
                steps << "ask and close at once\n";
                p->send(p->logInState == 1
                            ? int32Frame(Signal::USER_ZEZ_GET_EVENT_LOG_RECORDS, tag++)
                            : frame(Signal::USER_ZEZ_AUTHENTICATE, 9, "tech\ntool pw\n"));
                p->close();
                break;
            default:
                break;
            }
            if (!flushed())
                fail("the server's thread does not run");
            // Every reading, logged-in client has all its answers, in order, and its own only
            // (while the service stalls, what it holds waits).
            const bool settled =
                stalled || settleUntil([&] {
                    for (auto& q : peers)
                        if (q->open() && q->reading && q->logInState == 1 && !served(*q))
                            return false;
                    return true;
                });
            for (std::size_t i = 0; i < peers.size(); ++i) {
                RawPeer& q = *peers[i];
                const std::string who = "peer " + std::to_string(i) + ": ";
                if (q.hungUp && q.logInState == 1 && q.reading && !q.local)
                    fail(who + "a logged-in, reading client was closed");
                if (q.hungUp && q.local)
                    fail(who + "a local client was closed");
                const std::vector<int> got = answers(q);
                if (!std::equal(got.begin(), got.end(), q.asked.begin(),
                                q.asked.begin() +
                                    static_cast<long>(std::min(got.size(), q.asked.size()))) ||
                    got.size() > q.asked.size())
                    fail(who + "answers not its own, or not in order");
                const std::vector<int> recs = records(q);
                const std::vector<int> want = expectedRecords(q);
                if (recs.size() > want.size() ||
                    !std::equal(recs.begin(), recs.end(), want.begin()))
                    fail(who + "records not its own, or not in order");
                if (q.logInState == 0) {
                    for (const auto& [id, value] : q.frames)
                        if (id != Signal::USER_ZEZ_AUTHENTICATE_ACK)
                            fail(who + Signal::getName(id) + " before its log-in");
                }
                if (const std::string gap = gapIn(q); !gap.empty())
                    fail(who + gap);
            }
            if (!settled) {
                std::string state;
                for (std::size_t i = 0; i < peers.size(); ++i) {
                    const RawPeer& q = *peers[i];
                    state += "peer " + std::to_string(i) + (q.open() ? " open" : " closed") +
                             (q.reading ? " reading" : " not reading") +
                             (q.logInState == 1 ? " logged in" : "") + ", answers " +
                             std::to_string(answers(q).size()) + " of " +
                             std::to_string(q.asked.size()) + ", records " +
                             std::to_string(records(q).size()) + " of " +
                             std::to_string(expectedRecords(q).size()) + ", frames " +
                             std::to_string(q.frames.size()) + "\n";
                }
                fail("a logged-in, reading client was not served:\n" + state);
            }
            if (sst->owedBroadcastBytes() > SstOptions{}.broadcastBudgetBytes)
                fail("the broadcast owed is over its budget");
            for (auto& q : peers)
                if (q->hungUp)
                    q->close();
            std::size_t stillOpen = 0;
            for (auto& q : peers)
                stillOpen += q->open() ? 1 : 0;
            // Nothing outlives its connection: objects and threads go with them. (While the
            // service stalls, a connection whose requests wait there is not read, and so does
            // not notice its peer's close until they are done.)
            if (!stalled && !eventually([&] {
                    return sst->connections() == stillOpen &&
                           SstInterface::liveConnections() - liveBefore ==
                               static_cast<long>(stillOpen) &&
                           threads() <= threadsBefore + 1; // the broadcaster
                }))
                fail("connections " + std::to_string(sst->connections()) + ", objects " +
                     std::to_string(SstInterface::liveConnections() - liveBefore) + ", threads " +
                     std::to_string(threads() - threadsBefore) + " for " +
                     std::to_string(stillOpen) + " open");
        }
        stall(false);
        broadcasting = false;
        broadcaster.join();
        peers.clear();
    }
}

} // namespace

} // namespace sst_interface_test
