#include "SstInterface.h"

#include "RouteConnection.h"
#include "basis/Connection.h"
#include "basis/Event.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/SignalFrame.h"
#include "basis/SysPath.h"
#include "toolbox/ExternalTool.h"
#include "toolbox/FilePath.h"
#include "toolbox/Shadow.h"

#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <exception>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZEZ_KAR2204 {

namespace {

// One line of a credentials payload holds at most this many bytes.
constexpr std::size_t kLineMax = 39;

// The two newline-ended lines of a credentials payload; false when a line is longer than
// kLineMax, a newline is missing or the value is no byte buffer.
bool readCredentials(const Var& value, std::string& first, std::string& second) {
    if (value.type != Var::ByteBufType)
        return false;
    const ByteBuf bytes = value.toByteBufType();
    const unsigned char* at = bytes.data() + bytes.bytesRead();
    const unsigned char* end = bytes.data() + bytes.bytesWritten();
    std::string* lines[] = {&first, &second};
    for (std::string* line : lines) {
        line->clear();
        while (at < end && *at != '\n') {
            if (line->size() == kLineMax)
                return false;
            line->push_back(static_cast<char>(*at++));
        }
        if (at == end)
            return false;
        ++at; // the newline
    }
    return true;
}

// A user name as it may appear in a log line: control and non-ASCII bytes as '?'.
std::string printable(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        out.push_back(c >= 0x20 && c < 0x7f ? ch : '?');
    }
    return out;
}

Var emptyChar() {
    return Var(Var::CharType);
}

bool isLinkSignal(unsigned short id) {
    return id == Signal::CONNECTED || id == Signal::DISCONNECTED;
}

} // namespace

// ---- one connection ------------------------------------------------------------------------

SstSocketClient::SstSocketClient(std::shared_ptr<SocketDispatcher> dispatcher,
                                 std::shared_ptr<ForwardSignaller> out, TimerPool* pool,
                                 std::size_t owedLimitBytes, int sendStallS)
    : dispatcher(std::move(dispatcher)), out(std::move(out)), pool(pool),
      owedLimitBytes(owedLimitBytes), sendStallS(sendStallS) {}

SstSocketClient::~SstSocketClient() = default;

void SstSocketClient::init(const std::shared_ptr<SstSocketClient>& self) {
    {
        std::lock_guard<std::mutex> lock(linkLock);
        client = std::make_shared<SocketClient>(dispatcher, -1, pool);
    }
    weakSelf = self;
    // The broadcast, emitted on the server thread, is queued for this connection there and
    // then. The binding does not own the connection.
    std::weak_ptr<SstSocketClient> weak = self;
    outHandle = out->bind(
        std::make_shared<DirectConnection>(Signal::ANY, [weak](Var value, unsigned short id) {
            if (std::shared_ptr<SstSocketClient> connection = weak.lock())
                connection->forwardSignal(id, value);
        }));
}

void SstSocketClient::forwardSignal(unsigned short id, const Var& value) {
    if (!broadcastOpen)
        return;
    enqueue(id, value);
}

void SstSocketClient::send(unsigned short id, const Var& value) {
    enqueue(id, value);
}

void SstSocketClient::enqueue(unsigned short id, const Var& value) {
    std::shared_ptr<SocketClient> current = link();
    if (!current || !current->isOpen() || blocked)
        return;
    SignalFrameBuffer frame;
    if (!frame.build(id, value))
        return;
    const unsigned linkGeneration = generation;
    bool overflow = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(outboxLock);
        if (closedFor == linkGeneration)
            return; // being closed: nothing more is taken for it
        if (owed + frame.size() > owedLimitBytes) {
            overflow = true;
            closedFor = linkGeneration;
            std::deque<Frame>().swap(outbox);
            owed = 0;
        } else {
            outbox.push_back({linkGeneration, std::vector<unsigned char>(
                                                  frame.data(), frame.data() + frame.size())});
            owed += frame.size();
            wake = !drainQueued;
            drainQueued = true;
        }
    }
    if (overflow) {
        ZELLogMsg(LogToBoth, "Closing SST-socket %d, it owes more than %zu bytes", descriptor,
                  owedLimitBytes);
        closeLink(linkGeneration);
        return;
    }
    if (!wake)
        return;
    std::weak_ptr<SstSocketClient> weak = weakSelf;
    auto* event = new InvokeEvent(
        [weak](Var, unsigned short) {
            if (std::shared_ptr<SstSocketClient> connection = weak.lock())
                connection->drain();
        },
        true);
    if (!post(event, false)) {
        // The thread no longer runs: nothing will take the frames.
        std::lock_guard<std::mutex> lock(outboxLock);
        std::deque<Frame>().swap(outbox);
        owed = 0;
        drainQueued = false;
    }
}

void SstSocketClient::drain() {
    for (;;) {
        Frame frame;
        {
            std::lock_guard<std::mutex> lock(outboxLock);
            if (outbox.empty()) {
                drainQueued = false;
                return;
            }
            frame = std::move(outbox.front());
            outbox.pop_front();
            owed -= frame.bytes.size();
        }
        if (frame.generation != generation)
            continue; // queued for an earlier connection on this number
        std::shared_ptr<SocketClient> current = link();
        if (!current || !current->isOpen()) {
            dropOwed(0);
            continue;
        }
        if (!current->writeReady(sendStallS)) {
            if (current->isOpen() && frame.generation == generation) {
                ZELLogMsg(LogToBoth, "Closing SST-socket %d, no byte taken for %d seconds",
                          descriptor, sendStallS);
                dropOwed(frame.generation);
                closeLink(frame.generation);
            }
            continue;
        }
        current->writeFrame(frame.bytes.data(), frame.bytes.size());
    }
}

void SstSocketClient::dropOwed(unsigned closing) {
    std::lock_guard<std::mutex> lock(outboxLock);
    if (closing != 0)
        closedFor = closing;
    std::deque<Frame>().swap(outbox); // the memory goes back now, not when the number returns
    owed = 0;
}

void SstSocketClient::resetOutbox() {
    std::lock_guard<std::mutex> lock(outboxLock);
    std::deque<Frame>().swap(outbox);
    owed = 0;
    closedFor = 0;
}

std::size_t SstSocketClient::owedBytes() const {
    std::lock_guard<std::mutex> lock(outboxLock);
    return owed;
}

void SstSocketClient::closeLink(unsigned closing) {
    // On the dispatcher thread, where descriptors are adopted, so the check and the close
    // cannot be overtaken by a new acceptance.
    std::weak_ptr<SstSocketClient> weak = weakSelf;
    dispatcher->invokeAsync(
        [weak, closing](Var, unsigned short) {
            std::shared_ptr<SstSocketClient> connection = weak.lock();
            if (!connection || connection->generation != closing)
                return;
            std::shared_ptr<SocketClient> link = connection->link();
            if (link && link->isOpen())
                link->close();
        },
        Task::AsyncBlockingPost);
}

std::shared_ptr<SocketClient> SstSocketClient::link() const {
    std::lock_guard<std::mutex> lock(linkLock);
    return client;
}

std::shared_ptr<SocketClient> SstSocketClient::replaceLink() {
    std::lock_guard<std::mutex> lock(linkLock);
    if (client) {
        client->unbindAll();
        staleLinks.push_back(client);
    }
    client = std::make_shared<SocketClient>(dispatcher, -1, pool);
    return client;
}

void SstSocketClient::detach() {
    if (outHandle >= 0)
        out->unbind(outHandle);
    outHandle = -1;
    std::shared_ptr<SocketClient> current = link();
    if (current) {
        current->unbindAll();
        current->close();
    }
    dropOwed(0);
}

// ---- the server ----------------------------------------------------------------------------

SstInterface::SstInterface(std::shared_ptr<Signaller> signalProcessor, SstOptions opts)
    : options(std::move(opts)), signalProcessor(std::move(signalProcessor)),
      dispatcher(std::make_shared<SocketDispatcher>()),
      tcpServer(std::make_shared<SocketServer>(dispatcher, options.timerPool)),
      altTcpServer(std::make_shared<SocketServer>(dispatcher, options.timerPool)),
      localServer(std::make_shared<SocketServer>(dispatcher, options.timerPool)),
      out(std::make_shared<ForwardSignaller>()) {
    TimerPool* pool = options.timerPool != nullptr ? options.timerPool : TimerPool::instance();
    keepAliveTimer = std::make_unique<Timer>("KeepAliveTimer", pool);
    housekeepingTimer = std::make_unique<Timer>("SstGateTimer", pool);
    setName("SstInterface");
    dispatcher->setName("SstInterface Dispatcher");
    checker = std::make_shared<Task>();
    checker->setName("SstLogIn");
}

SstInterface::~SstInterface() {
    checker->quit();
    keepAliveTimer.reset();
    housekeepingTimer.reset();
    std::map<int, std::shared_ptr<SstSocketClient>> table;
    {
        std::lock_guard<std::mutex> lock(mutex);
        table.swap(clients);
    }
    for (auto& [fd, connection] : table) {
        connection->detach();
        connection->quit();
    }
}

int64_t SstInterface::now() const {
    if (options.monotonicMs)
        return options.monotonicMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SstInterface::__signal(unsigned short id, const Var& value) {
    std::lock_guard<std::mutex> lock(mutex);
    ForwardSignaller::__signal(id, value);
}

void SstInterface::route(const std::shared_ptr<Signaller>& source,
                         std::initializer_list<unsigned short> ids) {
    if (!source)
        return;
    std::shared_ptr<ForwardSignaller> sink = out;
    for (unsigned short id : ids) {
        // The records replies come by the thousand from one handler: queued for each
        // connection there and then (queuing never waits), they never fill the server's
        // queue, where every other signal and every client's request would find no room.
        const std::shared_ptr<Connection> connection =
            isBulkReply(id)
                ? std::shared_ptr<Connection>(std::make_shared<DirectConnection>(
                      id, [sink](Var value,
                                 unsigned short signal) { sink->forwardSignal(signal, value); }))
                : std::make_shared<RouteConnection>(
                      id, shared_from_this(), [sink](const Var& value, unsigned short signal) {
                          sink->forwardSignal(signal, value);
                      });
        bound.push_back({source, source->bind(connection)});
    }
}

void SstInterface::init(
    std::shared_ptr<Signaller> controllerSignaller,
    std::shared_ptr<Signaller> configurationSignaller, std::shared_ptr<Signaller> eventLogSignaller,
    std::shared_ptr<Signaller> alarmSignaller, std::shared_ptr<Signaller> measurementLogSignaller,
    std::shared_ptr<Signaller> fileReceiverSignaller, std::shared_ptr<Signaller> dateTimeSignaller,
    std::shared_ptr<Signaller> relaySignaller, std::shared_ptr<Signaller> filePutterSignaller,
    std::shared_ptr<Signaller> panelSignaller) {
    using namespace Signal;
    // Bound before the wiring takes the lock: an acceptance runs under the servers' lock and
    // takes `mutex`, so `mutex` is never held while binding there. Nothing listens yet.
    const std::pair<std::shared_ptr<SocketServer>, bool> listeners[] = {
        {tcpServer, false}, {altTcpServer, false}, {localServer, true}};
    for (const auto& [server, trusted] : listeners) {
        const bool trust = trusted;
        server->bind(std::make_shared<DirectConnection>(
            SERVER_NEW_CLIENT, [this, trust](Var value, unsigned short) {
                acceptConnection(value.toInt32Type(), trust);
            }));
    }
    checker->start();
    // A connection accepted while the rest is wired waits in acceptConnection.
    std::lock_guard<std::mutex> lock(mutex);
    tcpServer->runTCP(options.tcpPort);
    altTcpServer->runTCP(options.altTcpPort);
    localServer->runLocal(options.localPath, 0600); // owner only, like the single-peer sockets

    controller = std::move(controllerSignaller);
    configuration = std::move(configurationSignaller);
    eventLog = std::move(eventLogSignaller);
    alarmServer = std::move(alarmSignaller);
    measurementLog = std::move(measurementLogSignaller);
    fileReceiver = std::move(fileReceiverSignaller);
    dateTime = std::move(dateTimeSignaller);
    concentrationRelay = std::move(relaySignaller);
    filePutter = std::move(filePutterSignaller);
    panel = std::move(panelSignaller);

    // The routing table: 51 rows.
    route(controller, {ZEZ_USER_STATE_CHANGED, ZEZ_USER_STATE_ACK, ZEZ_USER_MANUAL_COMMAND_ACK,
                       ZEZ_REQUEST_CALIBRATION, ZEZ_USER_FLASHING_ACK, ZEZ_USER_UPTIME,
                       ZEZ_USER_SLAB_INFO_MSG, ZEZ_USER_SAVEDSETUP, USER_ZEZ_OPTICS_CLEANED_ACK});
    route(signalProcessor,
          {SPE_ZEZ_CURRENT_TPA, SPE_ZEZ_PRESSURE, SPE_ZEZ_TEMPERATURE, SPE_ZEZ_CONCENTRATION,
           SPE_ZEZ_TEMPERATURE_AVG, SPE_ZEZ_CONCENTRATION_AVG, SPE_ZEZ_TPA_AVG_READY,
           SPE_ZEZ_FLOW_SWITCH, SPE_ZEZ_THERMAL_RELAY1, SPE_ZEZ_THERMAL_RELAY2,
           SPE_ZEZ_THERMAL_RELAY3, SPE_ZEZ_THERMAL_RELAY4, SPE_ZEZ_FLOW_SWITCH_TPB1,
           SPE_ZEZ_FLOW_SWITCH_TPB2, SPE_ZEZ_FLOW_SWITCH_TPB3, SPE_ZEZ_FLOW_SWITCH_TPB4});
    route(configuration, {ZEZ_USER_PAR_USER, ZEZ_USER_PAR_CURRENT, ZEZ_USER_PAR_FACTORY,
                          ZEZ_DB_ACTIVATION_STARTED, ZEZ_DB_ACTIVATION_ENDED});
    route(dateTime, {ZEZ_USER_DATETIME_ACK, ZEZ_USER_NTP_AVAILABLE});
    route(eventLog, {ZEZ_EVENT, ZEZ_USER_GET_EVENT_LOG_RANGE_ACK,
                     ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, ZEZ_USER_EVENT_LOG_CLEAR_ACK});
    route(alarmServer,
          {ZEZ_COOLER_STATE, ZEZ_USER_GET_ALARM_STATES_ACK, ZEZ_USER_CURRENT_ALARM_EVENTS,
           ZEZ_USER_CURRENT_WARNING_EVENTS, ZEZ_USER_GET_WARNING_STATES_ACK});
    route(measurementLog,
          {ZEZ_MEASUREMENT, ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK,
           ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, ZEZ_USER_MEASUREMENT_LOG_CLEAR_ACK});
    route(concentrationRelay, {ZEZ_USER_CONCENTRATION});
    route(fileReceiver, {ZEZ_USER_FILE_ACK, ZEZ_USER_FLASH_PROGRESS});
    route(filePutter, {ZEZ_USER_DOWNLOAD_FILE_PIECE});
    // The last group is bound on the server's own signaller; its binding holds the server, so
    // detach() unbinds it like the others.
    std::shared_ptr<Signaller> self(shared_from_this(), static_cast<ForwardSignaller*>(this));
    route(self, {CONNECTION_KEEP_ALIVE_SIGNAL, USER_ZEZ_CHANGE_PASSWORD_ACK});

    keepAliveTimer->setTimeout(options.keepAliveMs);
    keepAliveTimer->setRepeat(true);
    keepAliveTimer->bind(std::make_shared<QueuedConnection>(
        TIMEOUT, shared_from_this(), [this](Var, unsigned short) { handleKeepAlive(); }));
    keepAliveTimer->start();
    housekeepingTimer->setTimeout(options.housekeepingMs);
    housekeepingTimer->setRepeat(true);
    housekeepingTimer->bind(std::make_shared<QueuedConnection>(
        TIMEOUT, shared_from_this(), [this](Var, unsigned short) { housekeeping(); }));
    housekeepingTimer->start();

    if (panel) {
        const int handle = panel->bind(
            std::make_shared<QueuedConnection>(USER_ZEZ_RESET_PASSWORD, shared_from_this(),
                                               [this](Var, unsigned short) { resetPassword(); }));
        bound.push_back({panel, handle});
    }
}

void SstInterface::detach() {
    keepAliveTimer->stop();
    housekeepingTimer->stop();
    keepAliveTimer->unbindAll();
    housekeepingTimer->unbindAll();
    for (const Bound& b : bound) {
        if (std::shared_ptr<Signaller> source = b.source.lock())
            source->unbind(b.handle);
    }
    bound.clear();
    tcpServer->unbindAll();
    altTcpServer->unbindAll();
    localServer->unbindAll();
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot())
        connection->detach();
    checker->quit(); // no check runs from here on
    std::lock_guard<std::mutex> lock(delayedLock);
    delayed.clear();
}

std::vector<std::shared_ptr<SstSocketClient>> SstInterface::snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<SstSocketClient>> copy;
    for (const auto& entry : clients)
        copy.push_back(entry.second);
    return copy;
}

void SstInterface::bindLink(const std::shared_ptr<SstSocketClient>& connection,
                            const std::shared_ptr<SocketClient>& link) {
    using namespace Signal;
    std::weak_ptr<SstSocketClient> weak = connection;
    // Read on the dispatcher thread, so the generation is the one the frame was read in. The
    // links are unbound before the server goes, so `this` outlives these handlers.
    link->bind(std::make_shared<DirectConnection>(ANY, [this, weak](Var value, unsigned short id) {
        std::shared_ptr<SstSocketClient> c = weak.lock();
        if (!c)
            return;
        if (id == CONNECTION_REQUEST_KEEP_ALIVE)
            c->setKeepAlive(true);
        const unsigned generation = c->generation;
        invokeAsync([this, c, value, id,
                     generation](Var, unsigned short) { forwardSignal(id, value, c, generation); },
                    0);
    }));
    link->bind(std::make_shared<DirectConnection>(
        CONNECTION_KEEP_ALIVE_ECHO, [this, weak](Var value, unsigned short) {
            if (std::shared_ptr<SstSocketClient> c = weak.lock()) {
                try {
                    connectionEcho(value.toInt32Type(), c);
                } catch (const std::exception& e) {
                    ZELLogMsg(LogToBoth, "SstInterface: bad keep-alive echo: %s", e.what());
                }
            }
        }));
    link->bind(std::make_shared<DirectConnection>(
        USER_ZEZ_CHANGE_PASSWORD, [this, weak](Var value, unsigned short) {
            if (std::shared_ptr<SstSocketClient> c = weak.lock())
                changePasswordRequest(value, c);
        }));
    link->bind(std::make_shared<DirectConnection>(
        USER_ZEZ_AUTHENTICATE, [this, weak](Var value, unsigned short) {
            if (std::shared_ptr<SstSocketClient> c = weak.lock())
                authenticateClient(value, c, c->generation);
        }));
}

std::size_t SstInterface::owedBytes() {
    std::size_t total = 0;
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot())
        total += connection->owedBytes();
    return total;
}

int SstInterface::pendingLogIns() {
    int count = 0;
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot()) {
        std::shared_ptr<SocketClient> link = connection->link();
        if (!connection->authenticated && link && link->isOpen())
            ++count;
    }
    return count;
}

void SstInterface::acceptConnection(int fd, bool trusted) {
    if (!trusted && pendingLogIns() >= options.maxPendingLogIns) {
        // A flood of TCP connections would take the descriptors the local peers need.
        ZELLogLimited(refusedConnections, LogToBoth,
                      "SstInterface: %d connections wait for their log-in, connection on %d "
                      "refused",
                      options.maxPendingLogIns, fd);
        ::close(fd);
        return;
    }
    uint32_t address = 0;
    if (!trusted) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET)
            address = peer.sin_addr.s_addr;
    }
    std::shared_ptr<SstSocketClient> connection;
    std::shared_ptr<SocketClient> link;
    bool created = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = clients.find(fd);
        if (found != clients.end()) {
            connection = found->second;
        } else {
            connection = std::make_shared<SstSocketClient>(
                dispatcher, out, options.timerPool, options.owedLimitBytes, options.sendStallS);
            connection->descriptor = fd;
            clients.emplace(fd, connection);
            created = true;
        }
    }
    // The bindings are made without `mutex`: the links emit under their own lock and take
    // `mutex` in the handlers. Only this thread accepts, so the entry cannot change meanwhile.
    if (created) {
        connection->setName("SST connection " + std::to_string(fd));
        connection->init(connection);
        link = connection->link();
        bindLink(connection, link);
        connection->start();
    } else {
        link = connection->link();
        if (link->isOpen()) {
            // The number was accepted again, so that link no longer owns it: never close it
            // onto the new connection.
            ZELLogMsg(LogToBoth, "SstInterface: stale link on socket %d detached", fd);
            link = connection->replaceLink();
            bindLink(connection, link);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++connection->generation;
        connection->resetOutbox();
        connection->peerAddress = address;
        connection->loginPending = false;
        connection->lastEcho = 0;
        connection->keepAlive = false;
        connection->loginTime = now();
        connection->authenticated = trusted;
        connection->broadcastOpen = trusted;
    }
    link->connectSocket(fd);
    ++acceptedCount;
    // Each one makes the configuration store send its whole set: only for connections that
    // may receive it.
    if (trusted)
        __signal(Signal::USER_ZEZ_CONNECTED, emptyChar());
}

void SstInterface::forwardSignal(unsigned short id, const Var& value,
                                 const std::shared_ptr<SstSocketClient>& connection,
                                 unsigned generation) {
    if (connection->generation != generation)
        return; // read from an earlier connection on this descriptor number
    if (!connection->authenticated && !isLinkSignal(id)) {
        if (now() - connection->loginTime > options.gateMs)
            closeConnection(connection, generation);
        return;
    }
    if (!blocked)
        __signal(id, value);
}

void SstInterface::closeConnection(const std::shared_ptr<SstSocketClient>& connection,
                                   unsigned generation) {
    connection->closeLink(generation);
}

void SstInterface::connectionEcho(int number, const std::shared_ptr<SstSocketClient>& connection) {
    if (static_cast<uint32_t>(number) == keepAliveCounter.load())
        connection->lastEcho = now();
}

void SstInterface::handleKeepAlive() {
    const int64_t sweep = now();
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot()) {
        std::shared_ptr<SocketClient> link = connection->link();
        if (!link || !link->isOpen() || !connection->keepAlive)
            continue;
        const int64_t echo = connection->lastEcho;
        if (echo == 0) {
            connection->lastEcho = sweep;
            continue;
        }
        const int64_t late = lastKeepAliveTime.load() - echo;
        if (late > options.echoLimitMs || late < -options.echoLimitMs) {
            ZELLogMsg(LogToBoth, "Closing SST-socket %d, no response for %.f seconds\n",
                      connection->descriptor, static_cast<double>(late) / 1000.0);
            connection->keepAlive = false;
            closeConnection(connection, connection->generation);
        }
    }
    lastKeepAliveTime = now();
    const uint32_t number = ++keepAliveCounter;
    __signal(Signal::CONNECTION_KEEP_ALIVE_SIGNAL, Var(static_cast<int>(number)));
}

void SstInterface::later(std::function<void()> action, int64_t due) {
    std::lock_guard<std::mutex> lock(delayedLock);
    delayed.push_back({due < 0 ? now() + options.failureDelayMs : due, std::move(action)});
}

void SstInterface::housekeeping() {
    const int64_t current = now();
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> lock(delayedLock);
        for (auto it = delayed.begin(); it != delayed.end();) {
            if (it->due <= current) {
                due.push_back(std::move(it->action));
                it = delayed.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& action : due)
        action();
    // A connection that never logs in would otherwise hold its descriptor for good. The
    // generation is taken before anything else is read, so that a connection accepted on the
    // number meanwhile is never the one closed.
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot()) {
        const unsigned generation = connection->generation;
        if (connection->authenticated || current - connection->loginTime <= options.gateMs)
            continue;
        std::shared_ptr<SocketClient> link = connection->link();
        if (link && link->isOpen())
            closeConnection(connection, generation);
    }
    // Addresses that have not tried for a while are forgotten.
    constexpr int64_t kPeerMemoryMs = 600000;
    std::lock_guard<std::mutex> lock(delayedLock);
    for (auto it = peers.begin(); it != peers.end();) {
        if (current - it->second.lastMs > kPeerMemoryMs && current >= it->second.nextCheckMs)
            it = peers.erase(it);
        else
            ++it;
    }
}

int SstInterface::authenticateUser(const char* user, const char* password) {
    std::string hash;
    if (!ZELShadowHash(user, hash))
        return -2;
    // An empty or locked entry never matches.
    if (hash.empty() || hash[0] == '*' || hash[0] == '!')
        return -1;
    crypt_data data{};
    const char* result = crypt_r(password, hash.c_str(), &data);
    if (result == nullptr || result[0] == '*')
        return -1;
    return hash == result ? 0 : -1;
}

void SstInterface::authenticateClient(const Var& credentials,
                                      const std::shared_ptr<SstSocketClient>& connection,
                                      unsigned generation) {
    if (connection->loginPending.exchange(true)) {
        ++droppedCount;
        ZELLogLimited(droppedAttempts, LogToBoth,
                      "SstInterface: log-in on SST-socket %d dropped: one is in progress",
                      connection->descriptor);
        return;
    }
    const int64_t current = now();
    int64_t due;
    {
        std::lock_guard<std::mutex> lock(delayedLock);
        PeerRecord& peer = peers[connection->peerAddress];
        peer.lastMs = current;
        due = peer.nextCheckMs;
        // While the address is held back, each attempt takes a turn of its own: attempts from
        // several connections of one address are checked one delay apart, not all together
        // when the hold ends.
        if (due > current)
            peer.nextCheckMs = due + options.failureDelayMs;
    }
    std::weak_ptr<SstSocketClient> weak = connection;
    std::weak_ptr<SstInterface> server = weak_from_this();
    auto check = [server, weak, credentials, generation] {
        std::shared_ptr<SstInterface> self = server.lock();
        std::shared_ptr<SstSocketClient> c = weak.lock();
        if (!self || !c)
            return;
        self->checker->invokeAsync(
            [self, c, credentials, generation](Var, unsigned short) {
                self->checkLogIn(credentials, c, generation);
            },
            Task::AsyncBlockingPost);
    };
    if (due <= current)
        check();
    else
        later(check, due); // the address failed a moment ago
}

void SstInterface::checkLogIn(const Var& credentials,
                              const std::shared_ptr<SstSocketClient>& connection,
                              unsigned generation) {
    if (connection->generation != generation)
        return; // the connection went; its successor has its own attempt state
    std::string user;
    std::string password;
    int result = -1;
    const bool readable = readCredentials(credentials, user, password);
    if (readable)
        result = authenticateUser(user.c_str(), password.c_str());
    if (result == 0) {
        connection->loginTime = now();
        connection->authenticated = true;
        // The broadcast opens behind what the server thread holds already, so that nothing
        // emitted while the connection was not authenticated reaches it later, and before the
        // answer, so that everything emitted once the peer has it does.
        std::shared_ptr<SstSocketClient> c = connection;
        auto* open = new InvokeEvent([c](Var, unsigned short) { c->broadcastOpen = true; }, true);
        if (!post(open, false))
            connection->broadcastOpen = true; // a full queue: rather early than never
        connection->send(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(0));
        connection->loginPending = false;
        __signal(Signal::USER_ZEZ_CONNECTED, emptyChar());
        return;
    }
    const int64_t current = now();
    const uint32_t peerAddress = connection->peerAddress;
    std::shared_ptr<LogLimiter> lines;
    {
        std::lock_guard<std::mutex> lock(delayedLock);
        PeerRecord& peer = peers[peerAddress];
        peer.nextCheckMs = std::max(peer.nextCheckMs, current + options.failureDelayMs);
        peer.lastMs = current;
        lines = peer.refusals;
    }
    char from[INET_ADDRSTRLEN] = "local";
    if (peerAddress != 0) {
        in_addr address{};
        address.s_addr = peerAddress;
        inet_ntop(AF_INET, &address, from, sizeof from);
    }
    if (!readable)
        ZELLogLimited(*lines, LogToBoth, "SstInterface: unreadable log-in on SST-socket %d from %s",
                      connection->descriptor, from);
    else
        ZELLogLimited(*lines, LogToBoth,
                      "SstInterface: log-in refused for user \"%s\" on SST-socket %d from %s",
                      printable(user).c_str(), connection->descriptor, from);
    // Refusals are answered late, by timer, so that guessing is slow; until then the
    // connection has no other attempt.
    std::weak_ptr<SstSocketClient> weak = connection;
    later([weak, generation, result] {
        std::shared_ptr<SstSocketClient> c = weak.lock();
        if (c && c->generation == generation) {
            c->send(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(result));
            c->loginPending = false;
        }
    });
}

void SstInterface::changePasswordRequest(const Var& credentials,
                                         const std::shared_ptr<SstSocketClient>& connection) {
    if (!connection->authenticated) {
        ZELLogMsg(LogToBoth,
                  "SstInterface: password change refused on SST-socket %d: not logged in",
                  connection->descriptor);
        return;
    }
    std::string current;
    std::string next;
    int result = -1;
    if (!readCredentials(credentials, current, next)) {
        ZELLogMsg(LogToBoth, "SstInterface: unreadable password change on SST-socket %d",
                  connection->descriptor);
    } else if (authenticateUser(options.maintenanceAccount.c_str(), current.c_str()) == 0) {
        result = changeMaintenancePassword(next.c_str());
    } else {
        ZELLogMsg(LogToBoth,
                  "SstInterface: password change refused for user \"%s\" on SST-socket %d",
                  printable(options.maintenanceAccount).c_str(), connection->descriptor);
    }
    if (result == 0) {
        __signal(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK, Var(0));
        return;
    }
    later([this] { __signal(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK, Var(-1)); });
}

void SstInterface::resetPassword() {
    // The answer goes out either way; the log keeps what became of the reset (a failure is
    // logged by changeMaintenancePassword).
    if (changeMaintenancePassword(options.defaultMaintenancePassword.c_str()) == 0)
        ZELLogMsg(LogToBoth,
                  "SstInterface: password of user \"%s\" reset to its default on the "
                  "panel's request",
                  printable(options.maintenanceAccount).c_str());
    __signal(Signal::USER_ZEZ_RESET_PASSWORD_ACK, emptyChar());
}

int SstInterface::changeMaintenancePassword(const char* password) {
    const std::string line = std::string(password) + "\n";
    const std::string input = line + line;
    std::string discarded;
    ZELToolIo io;
    io.input = &input;
    io.output = &discarded;
    const ZELToolResult result = ZELRunTool("passwd", {options.maintenanceAccount}, io);
    if (!result.ok()) {
        ZELLogMsg(LogToBoth, "Failed to set password");
        return -1;
    }
    return 0;
}

int SstInterface::savePasswdToPersistent() {
    char target[PATH_MAX];
    ZELSettingsFile("passwd", target, sizeof target);
    FILE* source = std::fopen(ZELSystemPath("/etc/passwd").c_str(), "re");
    FILE* copy = source != nullptr ? std::fopen(target, "we") : nullptr;
    if (copy == nullptr) {
        std::fprintf(stderr, "Failed to open passwd %s\n", target);
        if (source != nullptr)
            std::fclose(source);
        return -1;
    }
    int status = 0;
    char block[1000];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, source)) > 0) {
        if (std::fwrite(block, 1, n, copy) != n) {
            std::fprintf(stderr, "Failed to save passwd\n");
            status = -1;
        }
    }
    std::fclose(source);
    if (std::fclose(copy) != 0) {
        std::fprintf(stderr, "Failed to save passwd\n");
        status = -1;
    }
    return status;
}

} // namespace ZEZ_KAR2204
