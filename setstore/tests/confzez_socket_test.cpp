// A peer on the signal processor's Unix-domain socket asks for one active parameter and gets
// back exactly the broadcast frame: the configuration database behind a socket server wired
// as controld wires its signal-processor link, and a raw socket as the peer.

#include "ServedConfZez.h"

#include "basis/SocketClient.h"
#include "basis/SocketConnectionSender.h"
#include "basis/SocketDispatcher.h"
#include "basis/SocketServer.h"
#include "basis/SysPath.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(20);

class SocketTest : public ServedConfZezTest {
protected:
    void TearDown() override {
        if (peer >= 0)
            close(peer);
        if (db) {
            if (db->task->isStarted())
                db->task->quit();
            db->unbindAll(); // the senders hold the accepted link
        }
        {
            std::lock_guard<std::mutex> lock(acceptedMutex);
            accepted.reset();
        }
        server.reset();
        dispatcher->quit();
        ServedConfZezTest::TearDown();
    }

    // Serves /tmp/cnt_spe_sock as controld's signal-processor link does for this database:
    // the peer's requests are re-emitted on the link, the active set's broadcasts go back.
    void serve() {
        dispatcher->setName("SocketDispatcher");
        dispatcher->start();
        server = std::make_shared<SocketServer>(dispatcher, &pool);
        server->bind(std::make_shared<DirectConnection>(
            Signal::SERVER_NEW_CLIENT, [this](Var fd, unsigned short) {
                auto client = std::make_shared<SocketClient>(dispatcher, fd.toInt32Type(), &pool);
                client->bind(std::make_shared<DirectConnection>(
                    Signal::USER_ZEZ_DB_GET_ACTIVE, [this](Var value, unsigned short id) {
                        signalProcessor->__signal(id, value);
                    }));
                db->bind(
                    std::make_shared<SocketConnectionSender>(Signal::ZEZ_USER_PAR_CURRENT, client));
                std::lock_guard<std::mutex> lock(acceptedMutex);
                accepted = client;
            }));
        server->runLocal("/tmp/cnt_spe_sock");
        // The set-up runs on the dispatcher thread, before anything posted after it.
        dispatcher->invokeAsync([](Var, unsigned short) {},
                                Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }

    void connectPeer() {
        peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(peer, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = ZELSystemPath("/tmp/cnt_spe_sock");
        ASSERT_LT(path.size(), sizeof address.sun_path);
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << strerror(errno);
    }

    void send(const Bytes& frame) {
        ASSERT_EQ(write(peer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

    // Exactly `count` bytes from the peer's socket, or what came before the deadline.
    Bytes receive(size_t count) {
        Bytes in;
        const auto end = Clock::now() + kDeadline;
        while (in.size() < count && Clock::now() < end) {
            pollfd p{peer, POLLIN, 0};
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (poll(&p, 1, left > 0 ? left : 0) <= 0)
                break;
            unsigned char buffer[512];
            const ssize_t n = read(peer, buffer, std::min(sizeof buffer, count - in.size()));
            if (n <= 0)
                break;
            in.insert(in.end(), buffer, buffer + n);
        }
        return in;
    }

    std::shared_ptr<SocketDispatcher> dispatcher = std::make_shared<SocketDispatcher>();
    std::shared_ptr<SocketServer> server;
    std::mutex acceptedMutex;
    std::shared_ptr<SocketClient> accepted;
    int peer = -1;
};

TEST_F(SocketTest, AskingForOneActiveParameterBringsBackItsBroadcastFrame) {
    start();
    ASSERT_TRUE(db->Current->setValue(ConfDb::SamplingTime, Var(6100)));
    serve();
    connectPeer();

    // USER_ZEZ_DB_GET_ACTIVE (0x410f), Int16 1120.
    send({0x0f, 0x41, 0x00, 0x02, 0x00, 0x60, 0x04});
    // ZEZ_USER_PAR_CURRENT (0x1404), a ByteBuf of 11 bytes: the record of 1120, false.
    const Bytes timeSetup = {0x04, 0x14, 0x09, 0x0b, 0x00, 0x60, 0x04, 0x05,
                             0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00};
    EXPECT_EQ(receive(timeSetup.size()), timeSetup);

    // The next frame on the link is the answer to the next request: nothing came in between.
    send({0x0f, 0x41, 0x00, 0x02, 0x00, 0xec, 0x13}); // 5100
    const Bytes sampling = {0x04, 0x14, 0x09, 0x0e, 0x00, 0xec, 0x13, 0x05, 0x01, 0x00,
                            0x00, 0x00, 0x01, 0x04, 0x00, 0xd4, 0x17, 0x00, 0x00};
    EXPECT_EQ(receive(sampling.size()), sampling);
}

} // namespace
