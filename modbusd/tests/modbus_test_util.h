#pragma once

// Helpers of the modbusd tests: a fake controller on the service-tool socket that records what
// modbusd sends and feeds it values, a raw ModBus TCP client, hex helpers, and a fixture that
// runs a ModBusIf on ports the system chooses. Every wait ends as soon as its condition holds.

#include "ModBusIf.h"

#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/SocketServer.h"
#include "basis/Timer.h"
#include "records/EventMsg.h"
#include "records/MeasuredValue.h"
#include "simcommon/SysRoot.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mbtest {

using Bytes = std::vector<std::uint8_t>;

// "00 01 ff" -> bytes; blanks are ignored.
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHexText(const Bytes& b) {
    std::string s;
    char part[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(part, sizeof part, i ? " %02x" : "%02x", b[i]);
        s += part;
    }
    return s;
}

// A write of one coil (function 5) to unit 0x11.
inline Bytes coilWriteFrame(std::uint16_t tid, std::uint16_t coil, bool on) {
    return {static_cast<std::uint8_t>(tid >> 8),
            static_cast<std::uint8_t>(tid),
            0,
            0,
            0,
            6,
            0x11,
            5,
            static_cast<std::uint8_t>(coil >> 8),
            static_cast<std::uint8_t>(coil),
            static_cast<std::uint8_t>(on ? 0xFF : 0),
            0};
}

// Bytes of n zero bytes as hex text ("00 00 ...").
inline std::string zeros(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += " 00";
    return s;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One signal the fake controller received.
struct Received {
    unsigned short id;
    Var value;
};

// Stands in for the controller's service-tool server on "/tmp/sst_sock" (below the sysroot):
// accepts one client at a time, records every signal it sends and feeds it signals.
class FakeController {
public:
    FakeController() {
        mServer.bind(std::make_shared<DirectConnection>(
            Signal::SERVER_NEW_CLIENT, [this](Var v, unsigned short) {
                auto peer = std::make_shared<SocketClient>(mDispatcher, -1, &mPool);
                peer->bind(std::make_shared<DirectConnection>(
                    Signal::ANY, [this](Var value, unsigned short id) {
                        if (id == Signal::CONNECTED || id == Signal::DISCONNECTED ||
                            id == Signal::RETRY)
                            return;
                        std::lock_guard<std::mutex> lock(mMutex);
                        mReceived.push_back({id, value});
                    }));
                peer->connectSocket(v.toInt32Type());
                std::lock_guard<std::mutex> lock(mMutex);
                mOld.push_back(mPeer);
                mPeer = peer;
            }));
        mServer.runLocal("/tmp/sst_sock");
        // The set-up runs on the dispatcher thread: listening once this has run after it.
        mDispatcher->invokeAsync([](Var, unsigned short) {},
                                 Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }
    ~FakeController() {
        std::shared_ptr<SocketClient> peer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            peer = mPeer;
        }
        if (peer)
            peer->close();
    }

    bool connected() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPeer && mPeer->isOpen();
    }

    bool send(unsigned short id, const Var& value) {
        std::shared_ptr<SocketClient> peer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            peer = mPeer;
        }
        return peer && peer->write(id, value);
    }

    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceived;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReceived.clear();
    }
    // Closes the link to the client, as a controller that restarts does.
    void dropPeer() {
        std::shared_ptr<SocketClient> peer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            peer = mPeer;
        }
        if (peer)
            peer->close();
    }
    // Stops (true) or resumes (false) reading what the client sends, as a controller that
    // stalls does; its socket then fills up.
    void pauseReading(bool paused) {
        std::shared_ptr<SocketClient> peer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            peer = mPeer;
        }
        if (peer)
            mDispatcher->invokeAsync([&](Var, unsigned short) { peer->setReadPaused(paused); },
                                     Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }
    // Waits until a signal with this id has arrived; returns the index of the first one.
    int waitFor(unsigned short id) {
        int found = -1;
        eventually([&] {
            std::lock_guard<std::mutex> lock(mMutex);
            for (std::size_t i = 0; i < mReceived.size(); ++i)
                if (mReceived[i].id == id) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    TimerPool mPool; // never started
    std::shared_ptr<SocketDispatcher> mDispatcher = std::make_shared<SocketDispatcher>();
    SocketServer mServer{mDispatcher, &mPool};
    std::mutex mMutex;
    std::shared_ptr<SocketClient> mPeer;
    std::vector<std::shared_ptr<SocketClient>> mOld;
    std::vector<Received> mReceived;
};

// Payload builders for the controller's signals.
template <class T> Var measured(Signal::MeasuredType::Kind_t kind, float value) {
    T m(value);
    m.setKind(kind);
    ByteBuf buf(64);
    ByteStream stream(&buf);
    stream << m;
    stream.flush();
    return Var(buf);
}

// A ZEZ_EVENT payload with this code.
inline Var eventCodeVar(EventMsg::Code code) {
    EventMsg msg(TimeStamp(), GpsLocation(0, 0, 0, 0), code);
    ByteBuf buf(128);
    ByteStream stream(&buf);
    stream << msg;
    stream.flush();
    return Var(buf);
}

inline Var eventVar(EventMsg::MessageType type, unsigned number) {
    return eventCodeVar((7u << 28) | (static_cast<unsigned>(type) << 20) | (number & 0xFFFu));
}

// A ZEZ_USER_CURRENT_ALARM_EVENTS payload: u16 count, then the record of each event.
inline Var activeListVar(const std::vector<EventMsg::Code>& codes) {
    ByteBuf buf(static_cast<unsigned long>(2 + 128 * codes.size()));
    ByteStream stream(&buf);
    const unsigned char count[2] = {static_cast<unsigned char>(codes.size() & 0xFF),
                                    static_cast<unsigned char>(codes.size() >> 8)};
    stream.write(reinterpret_cast<const char*>(count), 2);
    for (EventMsg::Code code : codes)
        stream << EventMsg(TimeStamp(), GpsLocation(0, 0, 0, 0), code);
    stream.flush();
    return Var(buf);
}

// A blocking ModBus TCP client over loopback with deadlines on every read. `source` (a
// loopback address such as "127.0.0.2") makes it a client of another address.
class RawClient {
public:
    explicit RawClient(int port, const char* source = nullptr) {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (source && (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                       ::bind(mFd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
            ::close(mFd);
            mFd = -1;
        }
        if (mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(mFd);
            mFd = -1;
        }
        int one = 1;
        if (mFd >= 0)
            setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() {
        if (mFd >= 0)
            ::close(mFd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool ok() const { return mFd >= 0; }

    bool send(const Bytes& b) {
        return ::send(mFd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }

    // Exactly n bytes, or fewer when the peer closed or the deadline passed.
    Bytes readExact(std::size_t n, int timeoutMs = 10000) {
        Bytes out;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                break;
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            std::uint8_t buf[512];
            const ssize_t r = ::recv(mFd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // One whole reply: the head, then the bytes its length announces. Empty when the peer
    // closed or nothing came in time.
    Bytes reply(int timeoutMs = 10000) {
        Bytes head = readExact(6, timeoutMs);
        if (head.size() < 6)
            return {};
        const std::size_t length = (head[4] << 8) | head[5];
        Bytes body = readExact(length, timeoutMs);
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }

    Bytes transact(const Bytes& request) {
        if (!send(request))
            return {};
        return reply();
    }

    // True when the server closed the connection within the deadline.
    bool closedByPeer(int timeoutMs = 10000) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        std::uint8_t b;
        return ::recv(mFd, &b, 1, 0) <= 0;
    }

private:
    int mFd = -1;
};

// A ModBusIf on ports the system chooses, linked to a fake controller, both in this process.
class ModBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SysRoot::get();
        controller = std::make_unique<FakeController>();
        ModBusIfConfig config;
        config.port1 = 0;
        config.port2 = 0;
        config.pool = &pool;
        configure(config);
        mb = std::make_shared<ModBusIf>(config);
        mb->init(debugFlag(), nullptr);
        ASSERT_TRUE(eventually([&] { return controller->connected(); }));
        ASSERT_TRUE(eventually([&] { return mb->boundPort1() > 0 && mb->boundPort2() > 0; }));
        // What modbusd asks at start has arrived, so a test that clears the record sees only
        // what it caused.
        ASSERT_GE(controller->waitFor(Signal::USER_ZEZ_GET_STATE), 0);
        ASSERT_GE(controller->waitFor(Signal::USER_ZEZ_GET_WARNING_STATES), 0);
    }
    void TearDown() override {
        if (mb)
            mb->shutdown();
        mb.reset();
        controller.reset();
    }
    virtual void configure(ModBusIfConfig&) {}
    virtual bool debugFlag() const { return false; }

    // Sends a signal from the controller and waits until the store shows its effect.
    template <class Pred> void feed(unsigned short id, const Var& value, Pred applied) {
        ASSERT_TRUE(controller->send(id, value));
        ASSERT_TRUE(eventually(applied)) << Signal::getName(id);
    }

    int port() const { return mb->boundPort1(); }

    TimerPool pool; // never started
    std::unique_ptr<FakeController> controller;
    std::shared_ptr<ModBusIf> mb;
};

using namespace Signal;
namespace MT = Signal::MeasuredType;

// The store filled with known values through the controller link: mode 2 (operating), point 3
// active, alarms 0, 5 and 31, warnings 0 and 1, alarm list 0x384 0x485, warning list 0x212,
// notification list 0x007, part number "ABCDEFG", PAH range 0.
class KnownValuesTest : public ModBusTest {
protected:
    void SetUp() override {
        ModBusTest::SetUp();
        if (HasFatalFailure())
            return;
        ValueStore& s = mb->store();
        feed(ZEZ_USER_STATE_CHANGED, Var(2), [&] { return s.getMode() == 2; });
        const std::pair<MT::Kind_t, float> conc[] = {{MT::CONC_PAH, 1.5f},
                                                     {MT::CONC_TURBIDITY, 2.0f},
                                                     {MT::CONC_PH, 7.25f},
                                                     {MT::CONC_RAW_PAH, 3.0f},
                                                     {MT::CONC_PAH_PHE, 0.5f}};
        for (auto [kind, value] : conc)
            controller->send(SPE_ZEZ_CONCENTRATION_AVG, measured<Concentration>(kind, value));
        controller->send(SPE_ZEZ_TEMPERATURE_AVG, measured<Temperature>(MT::TEMPERATURE_HVR, 20));
        for (int i = 0; i < 4; ++i) {
            controller->send(SPE_ZEZ_PRESSURE, measured<Pressure>(MT::Kind_t(MT::PRESSURE_SP1 + i),
                                                                  100.0f * (i + 1)));
            controller->send(SPE_ZEZ_TEMPERATURE,
                             measured<Temperature>(MT::Kind_t(MT::TEMPERATURE_SP1 + i), 10.0f + i));
        }
        controller->send(SPE_ZEZ_TEMPERATURE, measured<Temperature>(MT::TEMPERATURE_BOARD, 40));
        controller->send(SPE_ZEZ_TPA_AVG_READY, Var(3));
        controller->send(ZEZ_USER_GET_ALARM_STATES_ACK, Var(int(0x80000021u)));
        controller->send(ZEZ_USER_GET_WARNING_STATES_ACK, Var(0x3));
        controller->send(ZEZ_EVENT, eventVar(EventMsg::AlarmCleared, 0x85));
        controller->send(ZEZ_EVENT, eventVar(EventMsg::AlarmSet, 0x84));
        controller->send(ZEZ_EVENT, eventVar(EventMsg::WarningCleared, 0x12));
        controller->send(ZEZ_EVENT, eventVar(EventMsg::Notification, 0x7));
        controller->send(ZEZ_USER_PAR_CURRENT, ParameterValueRecord(5000, Var("0-50")).toVar());
        // The last one fed: once it shows, everything before it has been handled.
        feed(ZEZ_USER_PAR_CURRENT, ParameterValueRecord(1600, Var("ABCDEFG")).toVar(),
             [&] { return s.getText(ValueStore::PartNumber) == "ABCDEFG"; });
    }
};

} // namespace mbtest
