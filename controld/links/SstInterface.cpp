#include "SstInterface.h"

#include "SstAdmission.h"
#include "SstAudience.h"
#include "SstWriter.h"

#include "RouteConnection.h"
#include "basis/Connection.h"
#include "basis/Event.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/SignalFrame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace ZEZ_KAR2204 {

namespace {

// Memory of closed connections goes back to the system at most this often.
constexpr int64_t kTrimEveryMs = 1000;

Var emptyChar() {
    return Var(Var::CharType);
}

// What the configuration store sends a client that has just logged in.
bool isAnnouncement(unsigned short id) {
    return id == Signal::ZEZ_USER_PAR_USER || id == Signal::ZEZ_USER_PAR_CURRENT ||
           id == Signal::ZEZ_USER_PAR_FACTORY;
}

} // namespace

// ---- the server ----------------------------------------------------------------------------

SstInterface::SstInterface(std::shared_ptr<Signaller> signalProcessor, SstOptions opts)
    : options(std::move(opts)), signalProcessor(std::move(signalProcessor)),
      dispatcher(std::make_shared<SocketDispatcher>()),
      tcpServer(std::make_shared<SocketServer>(dispatcher, options.timerPool)),
      altTcpServer(std::make_shared<SocketServer>(dispatcher, options.timerPool)),
      localServer(std::make_shared<SocketServer>(dispatcher, options.timerPool)),
      shared(std::make_shared<SstShared>()), graveyard(std::make_shared<SstGraveyard>(dispatcher)),
      writer(std::make_shared<SstWriter>(options.sendStallS)),
      audience(std::make_shared<SstAudience>()),
      turns(options.failureDelayMs, static_cast<std::size_t>(options.maxWaitingPerAddress)),
      holdBack({options.holdBackFirstMs, options.holdBackMaxMs, options.trustForMs}) {
    shared->broadcastBudgetBytes = options.broadcastBudgetBytes;
    shared->writer = writer;
    // A copy of the clock: a connection may outlive the server.
    shared->now = options.monotonicMs;
    if (!shared->now)
        shared->now = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    flow.readPauseBytes = options.readPauseBytes;
    flow.maxRequestsInFlight = options.maxRequestsInFlight;
    // A margin is left for the routes, the timers and the log-in answers.
    flow.serverQueueMark = OverloadMark / 2;
    TimerPool* pool = options.timerPool != nullptr ? options.timerPool : TimerPool::instance();
    keepAliveTimer = std::make_unique<Timer>("KeepAliveTimer", pool);
    housekeepingTimer = std::make_unique<Timer>("SstGateTimer", pool);
    setName("SstInterface");
    dispatcher->setName("SstInterface Dispatcher");
    checker = std::make_shared<Task>();
    checker->setName("SstLogIn");
}

SstInterface::~SstInterface() {
    keepAliveTimer.reset();
    housekeepingTimer.reset();
    checker->quit();
    writer->stop();
    std::map<uint64_t, std::shared_ptr<SstSocketClient>> table;
    {
        std::lock_guard<std::mutex> lock(tableLock);
        table.swap(clients);
    }
    audience->clear();
    for (auto& [serial, connection] : table)
        connection->detach();
    table.clear();
    // The dispatcher's thread ends here, not on a thread of its own: what is left to free is
    // freed on this one, which then waits for nobody.
    tcpServer->unbindAll();
    altTcpServer->unbindAll();
    localServer->unbindAll();
    dispatcher->quit();
    graveyard->empty();
}

int64_t SstInterface::now() const {
    return shared->now();
}

void SstInterface::__signal(unsigned short id, const Var& value) {
    std::lock_guard<std::mutex> lock(emitLock);
    ForwardSignaller::__signal(id, value);
}

void SstInterface::route(const std::shared_ptr<Signaller>& source,
                         std::initializer_list<unsigned short> ids) {
    if (!source)
        return;
    std::shared_ptr<SstAudience> sink = audience;
    for (unsigned short id : ids) {
        // Queued for each connection there and then, on the emitting thread (queuing never
        // waits, and a connection that owes nothing is written at once): no signal takes a
        // detour through the server's queue.
        std::shared_ptr<Connection> connection = std::make_shared<DirectConnection>(
            id, [sink](Var value, unsigned short signal) { sink->signal(signal, value); });
        if (isAnnouncement(id)) {
            // The parameter sets a log-in asks for are that log-in's answer: its connection
            // alone receives them. Announced for another reason (a change, the panel's
            // connection, a get request) they are broadcast as before.
            connection =
                std::make_shared<DirectConnection>(id, [sink](Var value, unsigned short signal) {
                    auto request = std::dynamic_pointer_cast<SstRequest>(RequestOrigin::current());
                    if (!request || !request->announcement) {
                        sink->signal(signal, value);
                        return;
                    }
                    if (std::shared_ptr<SstSocketClient> asker = request->asker())
                        asker->send(signal, value);
                });
        } else if (isAskerReply(id)) {
            // Emitted while a service handles a request of one connection: that connection
            // alone receives it. Without such an origin (a request of the panel, a timer) it
            // is broadcast as before.
            connection =
                std::make_shared<DirectConnection>(id, [sink](Var value, unsigned short signal) {
                    auto request = std::dynamic_pointer_cast<SstRequest>(RequestOrigin::current());
                    if (!request) {
                        sink->signal(signal, value);
                        return;
                    }
                    if (std::shared_ptr<SstSocketClient> asker = request->asker())
                        asker->send(signal, value);
                });
        }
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
    // Nothing listens yet. The sources are kept before anything listens, so that an
    // acceptance never finds the wiring half done.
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
    writer->start();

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

    // Listening last: a connection finds everything wired.
    tcpServer->runTCP(options.tcpPort);
    altTcpServer->runTCP(options.altTcpPort);
    localServer->runLocal(options.localPath, 0600); // owner only, like the single-peer sockets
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
    audience->clear();
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot())
        connection->detach();
    checker->quit(); // no check runs from here on
    {
        std::lock_guard<std::mutex> lock(checksLock);
        readyWork.clear();
    }
    std::lock_guard<std::mutex> lock(turnsLock);
    delayed.clear();
    turns.clear();
    waiting.clear();
    holdBack.clear();
}

SstInterface::Connections SstInterface::snapshot() {
    std::lock_guard<std::mutex> lock(tableLock);
    Connections copy;
    copy.reserve(clients.size());
    for (const auto& entry : clients)
        copy.push_back(entry.second);
    return copy;
}

std::size_t SstInterface::connections() {
    std::lock_guard<std::mutex> lock(tableLock);
    return clients.size();
}

std::size_t SstInterface::authenticatedConnections() {
    std::size_t count = 0;
    for (const std::shared_ptr<SstSocketClient>& c : snapshot())
        if (c->authenticated && c->isOpen())
            ++count;
    return count;
}

std::size_t SstInterface::waitingChecks() {
    std::lock_guard<std::mutex> lock(turnsLock);
    return turns.waiting();
}

std::size_t SstInterface::owedBroadcastBytes() {
    std::size_t total = 0;
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot())
        total += connection->owedBroadcastBytes();
    return total;
}

std::size_t SstInterface::pausedConnections() {
    // The pause is the dispatcher thread's: asked there, without waiting for it where it
    // does not run.
    std::atomic<std::size_t> count{0};
    dispatcher->invokeAsync(
        [&](Var, unsigned short) {
            std::size_t n = 0;
            for (const std::shared_ptr<SstSocketClient>& c : snapshot())
                if (c->paused && c->isOpen())
                    ++n;
            count = n;
        },
        Task::AsyncBlockingPost | Task::AsyncWaitDone);
    return count.load();
}

std::size_t SstInterface::owedBytes() {
    std::size_t total = 0;
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot())
        total += connection->owedBytes();
    return total;
}

void SstInterface::bindLink(const std::shared_ptr<SstSocketClient>& connection) {
    std::weak_ptr<SstSocketClient> weak = connection;
    // The links are unbound before the server goes, so `this` outlives these handlers.
    connection->link()->bind(
        std::make_shared<DirectConnection>(Signal::ANY, [this, weak](Var value, unsigned short id) {
            if (std::shared_ptr<SstSocketClient> c = weak.lock())
                onFrame(c, id, value);
        }));
}

namespace {

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "local";
    if (address != 0) {
        in_addr in{};
        in.s_addr = address;
        inet_ntop(AF_INET, &in, text, sizeof text);
    }
    return text;
}

} // namespace

bool SstInterface::makeRoomFor(uint32_t address, int fd) {
    const int64_t current = now();
    bool favoured = false;
    {
        std::lock_guard<std::mutex> lock(turnsLock);
        if (const int64_t until = holdBack.heldUntil(address, current)) {
            ++heldBackCount;
            ZELLogLimited(heldBackLines, LogToBoth,
                          "SstInterface: connection on %d from %s closed: its log-ins were "
                          "refused, held back for %.1f s more",
                          fd, dotted(address).c_str(), static_cast<double>(until - current) / 1000);
            return false;
        }
        favoured = holdBack.favoured(address, current);
    }
    std::vector<SstPlace> pending;
    std::map<uint64_t, std::shared_ptr<SstSocketClient>> bySerial;
    int loggedInTcp = 0;
    for (const std::shared_ptr<SstSocketClient>& c : snapshot()) {
        if (c->trusted || !c->isOpen())
            continue;
        if (c->authenticated) {
            ++loggedInTcp;
            continue;
        }
        SstPlace::LogIn state = SstPlace::LogIn::None;
        if (c->loginPending || c->logInWaitsUnread())
            state = SstPlace::LogIn::UnderWay;
        else if (c->loginFailed)
            state = SstPlace::LogIn::Failed;
        pending.push_back({c->serial, c->peerAddress, state, false});
        bySerial.emplace(c->serial, c);
    }
    // Logged in or not, the TCP connections stay well below the dispatcher's room, so that the
    // instrument's own programs always find a descriptor for their links.
    const int room = options.maxTcpConnections - loggedInTcp;
    if (room <= 0) {
        ++refusedCount;
        ZELLogLimited(boundLines, LogToBoth,
                      "SstInterface: %d service-tool connections, the most there may be: "
                      "connection on %d closed",
                      options.maxTcpConnections, fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(turnsLock);
        for (SstPlace& p : pending) {
            p.favoured = holdBack.favoured(p.address, current);
            p.suspect = holdBack.suspect(p.address, current);
        }
    }
    const SstPlaceChoice choice =
        chooseSstPlace(pending, address, favoured, std::min(options.maxPendingLogIns, room));
    switch (choice.kind) {
    case SstPlaceChoice::Kind::Free:
        return true;
    case SstPlaceChoice::Kind::Refuse:
        ++refusedCount;
        ZELLogLimited(refusedConnections, LogToBoth,
                      "SstInterface: %d connections wait for their log-in (%d from the new one's "
                      "address, its share %d): connection on %d closed",
                      choice.taken, choice.fromAddress, choice.share, fd);
        return false;
    case SstPlaceChoice::Kind::Replace:
        break;
    }
    const std::shared_ptr<SstSocketClient>& victim = bySerial.at(choice.serial);
    ZELLogLimited(refusedConnections, LogToBoth,
                  "SstInterface: %d connections wait for their log-in (%d from the new one's "
                  "address, its share %d), SST-socket %d closed for connection on %d",
                  choice.taken, choice.fromAddress, choice.share, victim->descriptor, fd);
    if (victim->loginPending || victim->logInWaitsUnread()) {
        // Its log-in gets its answer: refused, at once.
        ++evictedUnderWayCount;
        victim->send(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(-1));
    }
    victim->closeAnswered();
    return true;
}

void SstInterface::acceptConnection(int fd, bool trusted) {
    uint32_t address = 0;
    if (!trusted) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET)
            address = peer.sin_addr.s_addr;
        // The places for connections that have not logged in are shared: a flood would take
        // the descriptors the local peers need, and one address would keep the others out.
        if (!makeRoomFor(address, fd)) {
            ::close(fd); // never registered: still this thread's to close
            return;
        }
        // A peer that vanishes without a word is let go by the kernel too once what it was
        // sent has waited this long unacknowledged (the housekeeping closes it sooner).
        const unsigned userTimeout = static_cast<unsigned>(options.userTimeoutMs);
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
    }
    SstSocketClient::Settings settings{options.owedLimitBytes, flow};
    std::shared_ptr<SstSocketClient> connection = SstSocketClient::create(
        graveyard, dispatcher, shared, options.timerPool, settings, fd, address, trusted);
    connection->loginTime = now();
    connection->authenticated = trusted;
    std::weak_ptr<SstInterface> server = weak_from_this();
    connection->flowCheck = [server](const std::shared_ptr<SstSocketClient>& c) {
        if (std::shared_ptr<SstInterface> self = server.lock())
            self->applyFlow(c);
    };
    bindLink(connection);
    if (!trusted) {
        // Before its log-in a frame is judged from its header: its value is not decoded.
        std::weak_ptr<SstSocketClient> weak = connection;
        connection->link()->setFrameJudge([server, weak](const SignalFrame::Header& header) {
            std::shared_ptr<SstSocketClient> c = weak.lock();
            std::shared_ptr<SstInterface> self = server.lock();
            if (!c || !self)
                return false;
            return c->authenticated || self->judgeBeforeLogIn(c, header.id);
        });
    }
    {
        std::lock_guard<std::mutex> lock(tableLock);
        clients.emplace(connection->serial, connection);
        if (trusted) {
            audience->add(connection);
            connection->openBroadcast(false);
        }
    }
    connection->link()->connectSocket(fd);
    ++acceptedCount;
    // Each one makes the configuration store send its whole set, to that connection alone:
    // only for connections that may receive it. Emitted on the server's thread, which alone
    // emits on the server's signaller.
    if (trusted && connection->isOpen()) {
        std::shared_ptr<RequestOrigin> origin = connection->newRequest(now(), true);
        auto* event = new InvokeEvent(
            [this, origin](Var, unsigned short) {
                RequestOrigin::Scope scope(origin);
                __signal(Signal::USER_ZEZ_CONNECTED, emptyChar());
            },
            true);
        if (!post(event, false)) {
            ZELLogLimited(overloadLines, LogToBoth,
                          "SstInterface: SST-socket %d closed, the server's queue is full", fd);
            connection->closeLink();
        }
    }
}

void SstInterface::onFrame(const std::shared_ptr<SstSocketClient>& c, unsigned short id,
                           const Var& value) {
    using namespace Signal;
    if (id == DISCONNECTED) {
        connectionClosed(c);
        return;
    }
    if (id == CONNECTED)
        return; // the link's own; no service takes it from here
    if (!c->authenticated) {
        preLogIn(c, id, value);
        return;
    }
    if (c->paused || !c->held.empty() || !take(c, id, value))
        c->held.emplace_back(id, value); // at most what one read brought
    applyFlow(c);
}

bool SstInterface::judgeBeforeLogIn(const std::shared_ptr<SstSocketClient>& c, unsigned short id) {
    using namespace Signal;
    // Whatever it holds, decodable or not, a frame costs the others nothing but this look.
    // A log-in attempt is not counted: 32 other frames may come before it.
    SstEarlyKind kind = SstEarlyKind::Other;
    if (id == USER_ZEZ_AUTHENTICATE)
        kind = c->loginPending || c->refusalDue ? SstEarlyKind::RepeatedLogIn : SstEarlyKind::LogIn;
    else if (id == CONNECTION_REQUEST_KEEP_ALIVE)
        kind = SstEarlyKind::KeepAliveRequest;
    const SstEarlyFrame judged = judgeEarlyFrame(c->preLogInFrames, c->loginTime, now(), kind,
                                                 {options.maxPreLogInFrames, options.gateMs});
    if (countsBeforeLogIn(kind))
        ++c->preLogInFrames;
    switch (judged) {
    case SstEarlyFrame::Take:
        return true;
    case SstEarlyFrame::TooMany:
        if (!c->preLogInLogged)
            ZELLogLimited(preLogInLines, LogToBoth,
                          "SstInterface: SST-socket %d closed, %d frames before its log-in",
                          c->descriptor, options.maxPreLogInFrames);
        c->preLogInLogged = true;
        c->closeLink();
        return false;
    case SstEarlyFrame::TooLate:
        c->closeLink();
        return false;
    case SstEarlyFrame::Drop:
        break;
    }
    if (!c->preLogInLogged)
        ZELLogLimited(preLogInLines, LogToBoth,
                      "SstInterface: %s on SST-socket %d dropped: not logged in",
                      Signal::getName(id).c_str(), c->descriptor);
    c->preLogInLogged = true;
    return false;
}

void SstInterface::preLogIn(const std::shared_ptr<SstSocketClient>& c, unsigned short id,
                            const Var& value) {
    using namespace Signal;
    // Judged and counted from its header already (judgeBeforeLogIn): only a log-in or a
    // keep-alive request comes here.
    if (id == USER_ZEZ_AUTHENTICATE)
        authenticateClient(value, c);
    else if (id == CONNECTION_REQUEST_KEEP_ALIVE)
        c->setKeepAlive(true);
}

bool SstInterface::take(const std::shared_ptr<SstSocketClient>& c, unsigned short id,
                        const Var& value) {
    using namespace Signal;
    if (!c->isOpen())
        return true;
    // The four the connection handles itself; no service takes them from the server.
    switch (id) {
    case CONNECTION_REQUEST_KEEP_ALIVE:
        c->setKeepAlive(true);
        return true;
    case CONNECTION_KEEP_ALIVE_ECHO:
        try {
            connectionEcho(value.toInt32Type(), c);
        } catch (const std::exception& e) {
            ZELLogLimited(badEchoLines, LogToBoth, "SstInterface: bad keep-alive echo: %s",
                          e.what());
        }
        return true;
    case USER_ZEZ_CHANGE_PASSWORD:
        changePasswordRequest(value, c);
        return true;
    case USER_ZEZ_AUTHENTICATE:
        authenticateClient(value, c);
        return true;
    default:
        break;
    }
    // The flow control covers the server's own queue too: a request that finds no room is
    // not taken, and its connection is not read until there is.
    if (!flow.serverTakes(queuedEvents()))
        return false;
    std::shared_ptr<RequestOrigin> origin = c->newRequest(now());
    auto* event = new InvokeEvent(
        [this, c, id, value, origin](Var, unsigned short) { forwardSignal(id, value, c, origin); },
        true);
    if (post(event, false))
        return true;
    if (std::shared_ptr<SstRequest> request = std::dynamic_pointer_cast<SstRequest>(origin))
        request->release();
    return false;
}

void SstInterface::applyFlow(const std::shared_ptr<SstSocketClient>& c) {
    for (;;) {
        if (!c->isOpen()) {
            c->held.clear();
            return;
        }
        const bool noRoom = !c->held.empty() && !flow.serverTakes(queuedEvents());
        if (noRoom || c->overBound()) {
            if (noRoom) {
                ++roomWaiters;
                askForRoom();
            }
            c->setPaused(true);
            // What drained, finished or made room while the pause was being set resumes it
            // at once.
            if ((!c->held.empty() && !flow.serverTakes(queuedEvents())) || c->overBound())
                return;
            continue;
        }
        if (!c->held.empty()) {
            auto [id, value] = c->held.front();
            if (take(c, id, value)) {
                c->held.pop_front();
                continue;
            }
            // Refused after all: looked at again once the server thread makes room.
            ++roomWaiters;
            askForRoom();
            c->setPaused(true);
            return;
        }
        c->setPaused(false);
        return;
    }
}

void SstInterface::askForRoom() {
    if (roomCheckQueued.exchange(true))
        return;
    // Behind everything queued now: when it runs, the server thread has made room, unless
    // others filled it again meanwhile. A refused post is made good by the housekeeping.
    std::weak_ptr<SstInterface> server = weak_from_this();
    auto* event = new InvokeEvent(
        [server](Var, unsigned short) {
            if (std::shared_ptr<SstInterface> self = server.lock()) {
                self->roomCheckQueued = false;
                self->wakeRoomWaiters();
            }
        },
        true);
    if (!post(event, false))
        roomCheckQueued = false;
}

void SstInterface::wakeRoomWaiters() {
    if (roomWaiters.load() == 0)
        return;
    if (!flow.serverTakes(queuedEvents())) {
        askForRoom();
        return;
    }
    roomWaiters = 0;
    // Each looks at its own pause again on the dispatcher thread.
    for (const std::shared_ptr<SstSocketClient>& c : snapshot())
        c->requestFlowCheck();
}

void SstInterface::connectionClosed(const std::shared_ptr<SstSocketClient>& c) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(tableLock);
        found = clients.erase(c->serial) > 0;
        audience->remove(c.get());
    }
    if (!found)
        return;
    if (c->counted.exchange(false))
        --shared->loggedIn;
    c->held.clear();
    // What it owed goes now; the object itself goes with its last holder, on the dispatcher
    // thread (SstGraveyard).
    c->detach();
}

void SstInterface::forwardSignal(unsigned short id, const Var& value,
                                 const std::shared_ptr<SstSocketClient>& connection,
                                 const std::shared_ptr<RequestOrigin>& origin) {
    if (!connection->authenticated || !connection->isOpen() || blocked)
        return;
    RequestOrigin::Scope scope(origin);
    __signal(id, value);
}

void SstInterface::connectionEcho(int number, const std::shared_ptr<SstSocketClient>& connection) {
    connection->keepAliveEcho(static_cast<uint32_t>(number), now());
}

void SstInterface::handleKeepAlive() {
    const int64_t sweep = now();
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot()) {
        if (!connection->isOpen() || !connection->keepAliveOn())
            continue;
        int64_t late = 0;
        if (connection->keepAliveSweep(sweep, options.echoLimitMs, late)) {
            ZELLogMsg(LogToBoth, "Closing SST-socket %d, no response for %.f seconds\n",
                      connection->descriptor, static_cast<double>(late) / 1000.0);
            connection->setKeepAlive(false);
            connection->closeLink();
        }
    }
    lastKeepAliveTime = now();
    const uint32_t number = ++keepAliveCounter;
    __signal(Signal::CONNECTION_KEEP_ALIVE_SIGNAL, Var(static_cast<int>(number)));
}

void SstInterface::housekeeping() {
    const int64_t current = now();
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> lock(turnsLock);
        for (auto it = delayed.begin(); it != delayed.end();) {
            if (it->due <= current) {
                due.push_back(std::move(it->action));
                it = delayed.erase(it);
            } else {
                ++it;
            }
        }
        // A closed connection's waiting checks go with it; then each address whose turn has
        // come gets one check. Addresses with nothing left to hold back are forgotten.
        for (uint64_t ticket : turns.due(current, [this](uint64_t t) { return waitingGone(t); })) {
            auto it = waiting.find(ticket);
            if (it == waiting.end())
                continue;
            std::function<void()> check = std::move(it->second.check);
            waiting.erase(it);
            check();
        }
        holdBack.prune(current);
    }
    for (auto& action : due)
        action();
    // A connection that never logs in would otherwise hold its descriptor for good; one whose
    // log-in is under way keeps it until its answer (its address's turns bound the wait). One
    // that is paused is looked at again in case a resume went missing.
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot()) {
        connection->expireRequests(current - options.requestExpiryMs);
        connection->sampleDelivery(current);
        connection->requestFlowCheck();
        // A peer gone without a word (no FIN, nothing acknowledged) would keep its place and
        // its share of the broadcast for good.
        int64_t silent = 0;
        if (connection->isOpen() && connection->vanished(options.echoLimitMs, silent)) {
            ZELLogLimited(vanishedLines, LogToBoth,
                          "Closing SST-socket %d, nothing acknowledged for %.f seconds",
                          connection->descriptor, static_cast<double>(silent) / 1000.0);
            connection->closeLink();
            continue;
        }
        if (connection->authenticated || connection->loginPending ||
            current - connection->loginTime <= options.gateMs)
            continue;
        if (connection->isOpen())
            connection->closeLink();
    }
    // What closed connections left is freed on the dispatcher thread; the memory goes back to
    // the system here, at most once a second, and only after connections have gone.
    graveyard->askToEmpty();
    const uint64_t freed = graveyard->freed();
    static_assert(kTrimEveryMs > 0);
    if (freed != trimmedAt.load() && current - lastTrimMs >= kTrimEveryMs) {
        trimmedAt = freed;
        lastTrimMs = current;
        ::malloc_trim(0);
    }
}

} // namespace ZEZ_KAR2204
