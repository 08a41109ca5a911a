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
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZEZ_KAR2204 {

namespace {

// A connection that once owed this much gives its memory back to the system when freed.
constexpr std::size_t kTrimAfterBytes = 64u << 10;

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

// What the configuration store sends a client that has just logged in.
bool isAnnouncement(unsigned short id) {
    return id == Signal::ZEZ_USER_PAR_USER || id == Signal::ZEZ_USER_PAR_CURRENT ||
           id == Signal::ZEZ_USER_PAR_FACTORY;
}

} // namespace

// ---- one connection ------------------------------------------------------------------------

std::atomic<uint64_t> SstSocketClient::serials{0};
std::atomic<long> SstInterface::liveCount{0};

// The origin of one request of a connection: it names the asker for the replies, and counts
// as in flight until every handler it reached has run.
class SstRequest : public RequestOrigin {
public:
    SstRequest(const std::shared_ptr<SstSocketClient>& connection, bool announcement)
        : announcement(announcement), connection(connection) {}
    ~SstRequest() override { release(); }
    // Done, or no longer counted: the asker may be read again. Once only.
    void release() {
        if (!counted.exchange(false))
            return;
        if (std::shared_ptr<SstSocketClient> c = connection.lock())
            c->requestDone();
    }
    std::shared_ptr<SstSocketClient> asker() const { return connection.lock(); }
    // Every request of one connection names the same peer, gone once the connection is freed.
    std::weak_ptr<const void> peer() const override { return connection; }
    // What the connection's log-in asks of the services (the parameter sets).
    const bool announcement;

private:
    std::weak_ptr<SstSocketClient> connection;
    std::atomic<bool> counted{true};
};

SstSocketClient::SstSocketClient(std::shared_ptr<SocketDispatcher> dispatcher,
                                 std::shared_ptr<ForwardSignaller> out,
                                 std::shared_ptr<SstShared> shared, TimerPool* pool,
                                 const SstOptions& options)
    : serial(++serials), dispatcher(std::move(dispatcher)), out(std::move(out)),
      shared(std::move(shared)), pool(pool), owedLimitBytes(options.owedLimitBytes),
      readPauseBytes(options.readPauseBytes), maxRequestsInFlight(options.maxRequestsInFlight),
      sendStallS(options.sendStallS), beforeWriterStarts(options.beforeWriterStarts) {
    ++SstInterface::liveCount;
}

SstSocketClient::~SstSocketClient() {
    --SstInterface::liveCount;
}

void SstSocketClient::init(const std::shared_ptr<SstSocketClient>& self) {
    client = std::make_shared<SocketClient>(dispatcher, -1, pool);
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
    enqueue(id, value, true);
}

void SstSocketClient::send(unsigned short id, const Var& value) {
    enqueue(id, value, false);
}

bool SstSocketClient::isOpen() const {
    return client && client->isOpen();
}

bool SstSocketClient::threadStarted() const {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(startLock));
    return started;
}

bool SstSocketClient::startWriter() {
    std::lock_guard<std::mutex> lock(startLock);
    if (detached)
        return false;
    if (!started) {
        started = true;
        start();
    }
    return true;
}

void SstSocketClient::sent(const Outbound& frame) {
    if (frame.keepAlive == 0)
        return;
    keepAliveSentMs = shared->now();
    keepAliveSent = frame.keepAlive;
}

void SstSocketClient::enqueue(unsigned short id, const Var& value, bool broadcast) {
    if (!isOpen() || blocked)
        return;
    SignalFrameBuffer built;
    if (!built.build(id, value))
        return;
    Outbound frame{std::vector<unsigned char>(built.data(), built.data() + built.size()),
                   broadcast, 0};
    if (id == Signal::CONNECTION_KEEP_ALIVE_SIGNAL)
        frame.keepAlive = static_cast<uint32_t>(value.toInt32Type());
    const std::size_t size = frame.bytes.size();
    enum { Queued, Written, OwesTooMuch, OverShare } outcome = Queued;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(outboxLock);
        if (closing)
            return;
        if (owed + size > owedLimitBytes) {
            outcome = OwesTooMuch;
        } else if (broadcast && owedBroadcast + size > shared->broadcastShare()) {
            outcome = OverShare;
        } else if (!drainQueued) {
            // Nothing queued: written here and now, without waiting; the rest, if the socket
            // takes only part, goes to the connection's thread, ahead of anything later.
            // A failed write is left to the connection's thread, whose write reports the loss
            // (no lock of this connection is held there).
            const long taken = client->writeSome(frame.bytes.data(), size);
            if (taken > 0 && static_cast<std::size_t>(taken) == size)
                outcome = Written;
            else if (taken > 0)
                frame.bytes.erase(frame.bytes.begin(), frame.bytes.begin() + taken);
        }
        if (outcome == OwesTooMuch || outcome == OverShare) {
            closing = true;
            std::deque<Outbound>().swap(outbox);
            owed = 0;
            owedBroadcast = 0;
        } else if (outcome == Queued) {
            const std::size_t left = frame.bytes.size();
            owed += left;
            if (broadcast)
                owedBroadcast += left;
            peakOwed = std::max(peakOwed, owed);
            outbox.push_back(std::move(frame));
            wake = !drainQueued;
            drainQueued = true;
        }
    }
    switch (outcome) {
    case Written:
        sent(frame);
        return;
    case OwesTooMuch:
        ZELLogLimited(shared->owedLines, LogToBoth,
                      "Closing SST-socket %d, it owes more than %zu bytes", descriptor,
                      owedLimitBytes);
        closeLink();
        return;
    case OverShare:
        ZELLogLimited(shared->broadcastLines, LogToBoth,
                      "Closing SST-socket %d, it owes more than its share of %zu bytes of "
                      "broadcast",
                      descriptor, shared->broadcastShare());
        closeLink();
        return;
    case Queued:
        break;
    }
    if (!wake)
        return;
    // The writing thread is started with the first frame the socket does not take at once: a
    // connection that keeps up never needs one.
    std::weak_ptr<SstSocketClient> weak = weakSelf;
    auto* event = new InvokeEvent(
        [weak](Var, unsigned short) {
            if (std::shared_ptr<SstSocketClient> connection = weak.lock())
                connection->drain();
        },
        true);
    if (beforeWriterStarts)
        beforeWriterStarts(*this);
    if (!startWriter()) {
        delete event;
        dropOwed();
        return;
    }
    if (!post(event, false))
        dropOwed(); // the thread no longer runs: nothing will take the frames
}

void SstSocketClient::drain() {
    for (;;) {
        Outbound frame;
        bool resume = false;
        {
            std::lock_guard<std::mutex> lock(outboxLock);
            if (outbox.empty()) {
                drainQueued = false;
                return;
            }
            frame = std::move(outbox.front());
            outbox.pop_front();
            owed -= frame.bytes.size();
            if (frame.broadcast)
                owedBroadcast -= frame.bytes.size();
            resume = paused && owed <= readPauseBytes;
        }
        if (resume)
            requestFlowCheck();
        if (!isOpen()) {
            dropOwed();
            continue;
        }
        // Waited for in short steps, so that a link closed meanwhile ends the wait soon.
        int waited = 0;
        while (isOpen() && !client->writeReady(1) && ++waited < sendStallS) {
        }
        if (!isOpen()) {
            dropOwed();
            continue;
        }
        if (waited >= sendStallS) {
            ZELLogLimited(shared->stallLines, LogToBoth,
                          "Closing SST-socket %d, no byte taken for %d seconds", descriptor,
                          sendStallS);
            {
                std::lock_guard<std::mutex> lock(outboxLock);
                closing = true;
            }
            dropOwed();
            closeLink();
            continue;
        }
        if (client->writeFrame(frame.bytes.data(), frame.bytes.size()))
            sent(frame);
    }
}

void SstSocketClient::dropOwed() {
    std::lock_guard<std::mutex> lock(outboxLock);
    std::deque<Outbound>().swap(outbox); // the memory goes back now
    owed = 0;
    owedBroadcast = 0;
}

std::size_t SstSocketClient::owedBytes() const {
    std::lock_guard<std::mutex> lock(outboxLock);
    return owed;
}

std::size_t SstSocketClient::owedBroadcastBytes() const {
    std::lock_guard<std::mutex> lock(outboxLock);
    return owedBroadcast;
}

std::size_t SstSocketClient::peakOwedBytes() const {
    std::lock_guard<std::mutex> lock(outboxLock);
    return peakOwed;
}

void SstSocketClient::closeLink() {
    std::shared_ptr<SocketClient> link = client;
    if (!link)
        return;
    if (dispatcher->onDispatcherThread()) {
        if (link->isOpen())
            link->close();
        return;
    }
    // The link is this connection's alone and never takes another descriptor, so the close
    // can come late without harming anybody.
    dispatcher->invokeAsync(
        [link](Var, unsigned short) {
            if (link->isOpen())
                link->close();
        },
        Task::AsyncBlockingPost);
}

std::shared_ptr<RequestOrigin> SstSocketClient::newRequest(int64_t nowMs, bool announcement) {
    ++inFlight;
    auto request = std::make_shared<SstRequest>(weakSelf.lock(), announcement);
    std::lock_guard<std::mutex> lock(requestsLock);
    while (!requests.empty() && requests.front().second.expired())
        requests.pop_front();
    if (requests.size() > 4u * static_cast<std::size_t>(maxRequestsInFlight) + 16) {
        // An old one still running: the done ones behind it go too.
        std::erase_if(requests, [](const auto& r) { return r.second.expired(); });
    }
    requests.emplace_back(nowMs, request);
    return request;
}

void SstSocketClient::expireRequests(int64_t before) {
    std::vector<std::shared_ptr<SstRequest>> expiring;
    {
        std::lock_guard<std::mutex> lock(requestsLock);
        while (!requests.empty() &&
               (requests.front().second.expired() || requests.front().first < before)) {
            if (std::shared_ptr<SstRequest> r = requests.front().second.lock())
                expiring.push_back(std::move(r));
            requests.pop_front();
        }
    }
    for (const std::shared_ptr<SstRequest>& r : expiring)
        r->release();
}

void SstSocketClient::requestDone() {
    --inFlight;
    if (paused)
        requestFlowCheck();
}

bool SstSocketClient::overBound() const {
    return inFlight.load() >= maxRequestsInFlight || owedBytes() > readPauseBytes;
}

void SstSocketClient::requestFlowCheck() {
    if (flowCheckQueued.exchange(true))
        return;
    std::weak_ptr<SstSocketClient> weak = weakSelf;
    // On the dispatcher thread, which alone pauses and resumes the reading. A refused post is
    // made good by the housekeeping.
    auto* event = new InvokeEvent(
        [weak](Var, unsigned short) {
            if (std::shared_ptr<SstSocketClient> c = weak.lock()) {
                c->flowCheckQueued = false;
                if (c->flowCheck)
                    c->flowCheck(c);
            }
        },
        true);
    if (!dispatcher->post(event, false))
        flowCheckQueued = false;
}

void SstSocketClient::detach() {
    {
        // No writing thread starts from here on: the reaper quits the task right after this,
        // and a thread started later would be joined by nobody.
        std::lock_guard<std::mutex> lock(startLock);
        detached = true;
    }
    const int handle = outHandle.exchange(-1);
    if (handle >= 0)
        out->unbind(handle);
    if (client) {
        client->unbindAll();
        client->close();
    }
    dropOwed();
}

// ---- the server ----------------------------------------------------------------------------

SstInterface::SstInterface(std::shared_ptr<Signaller> signalProcessor, SstOptions opts)
    : options(std::move(opts)), signalProcessor(std::move(signalProcessor)),
      dispatcher(std::make_shared<SocketDispatcher>()),
      tcpServer(std::make_shared<SocketServer>(dispatcher, options.timerPool)),
      altTcpServer(std::make_shared<SocketServer>(dispatcher, options.timerPool)),
      localServer(std::make_shared<SocketServer>(dispatcher, options.timerPool)),
      shared(std::make_shared<SstShared>()), out(std::make_shared<ForwardSignaller>()) {
    shared->broadcastBudgetBytes = options.broadcastBudgetBytes;
    // A copy of the clock: a connection may outlive the server.
    shared->now = options.monotonicMs;
    if (!shared->now)
        shared->now = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    TimerPool* pool = options.timerPool != nullptr ? options.timerPool : TimerPool::instance();
    keepAliveTimer = std::make_unique<Timer>("KeepAliveTimer", pool);
    housekeepingTimer = std::make_unique<Timer>("SstGateTimer", pool);
    setName("SstInterface");
    dispatcher->setName("SstInterface Dispatcher");
    checker = std::make_shared<Task>();
    checker->setName("SstLogIn");
    reaper = std::make_shared<Task>();
    reaper->setName("SstReaper");
}

SstInterface::~SstInterface() {
    checker->quit();
    keepAliveTimer.reset();
    housekeepingTimer.reset();
    std::map<uint64_t, std::shared_ptr<SstSocketClient>> table;
    {
        std::lock_guard<std::mutex> lock(mutex);
        table.swap(clients);
    }
    for (auto& [serial, connection] : table) {
        connection->detach();
        connection->quit();
    }
    reaper->quit();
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
    std::shared_ptr<ForwardSignaller> sink = out;
    for (unsigned short id : ids) {
        // Queued for each connection there and then, on the emitting thread (queuing never
        // waits, and a connection with nothing queued is written at once): no signal takes a
        // detour through the server's queue, where the records replies, by the thousand,
        // would leave every other signal and every client's request no room, and every answer
        // would wait for one more thread.
        std::shared_ptr<Connection> broadcast = std::make_shared<DirectConnection>(
            id, [sink](Var value, unsigned short signal) { sink->forwardSignal(signal, value); });
        std::shared_ptr<Connection> connection = broadcast;
        if (isAnnouncement(id)) {
            // The parameter sets a log-in asks for are that log-in's answer: its connection
            // alone receives them. Announced for another reason (a change, the panel's
            // connection, a get request) they are broadcast as before.
            connection = std::make_shared<DirectConnection>(
                id, [broadcast](Var value, unsigned short signal) {
                    auto request = std::dynamic_pointer_cast<SstRequest>(RequestOrigin::current());
                    if (!request || !request->announcement) {
                        broadcast->signal(std::move(value), signal);
                        return;
                    }
                    if (std::shared_ptr<SstSocketClient> asker = request->asker())
                        asker->send(signal, value);
                });
        } else if (isAskerReply(id)) {
            // Emitted while a service handles a request of one connection: that connection
            // alone receives it. Without such an origin (a request of the panel, a timer) it
            // is broadcast as before.
            connection = std::make_shared<DirectConnection>(
                id, [broadcast](Var value, unsigned short signal) {
                    auto request = std::dynamic_pointer_cast<SstRequest>(RequestOrigin::current());
                    if (!request) {
                        broadcast->signal(std::move(value), signal);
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
    reaper->start();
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
    peers.clear();
}

std::vector<std::shared_ptr<SstSocketClient>> SstInterface::snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<SstSocketClient>> copy;
    for (const auto& entry : clients)
        copy.push_back(entry.second);
    return copy;
}

std::size_t SstInterface::connections() {
    std::lock_guard<std::mutex> lock(mutex);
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
    std::lock_guard<std::mutex> lock(delayedLock);
    std::size_t count = 0;
    for (const auto& [address, peer] : peers)
        count += peer.waiting.size();
    return count;
}

std::size_t SstInterface::owedBroadcastBytes() {
    std::size_t total = 0;
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot())
        total += connection->owedBroadcastBytes();
    return total;
}

std::size_t SstInterface::pausedConnections() {
    std::size_t count = 0;
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot())
        if (connection->paused && connection->isOpen())
            ++count;
    return count;
}

std::size_t SstInterface::owedBytes() {
    std::size_t total = 0;
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot())
        total += connection->owedBytes();
    return total;
}

void SstInterface::bindLink(const std::shared_ptr<SstSocketClient>& connection,
                            const std::shared_ptr<SocketClient>& link) {
    std::weak_ptr<SstSocketClient> weak = connection;
    // The links are unbound before the server goes, so `this` outlives these handlers.
    link->bind(
        std::make_shared<DirectConnection>(Signal::ANY, [this, weak](Var value, unsigned short id) {
            if (std::shared_ptr<SstSocketClient> c = weak.lock())
                onFrame(c, id, value);
        }));
}

bool SstInterface::makeRoomFor(uint32_t address, int fd) {
    // Counted in acceptance order (oldest first) over the open connections not logged in.
    std::vector<std::shared_ptr<SstSocketClient>> pending;
    std::map<uint32_t, int> held;
    // An address's connections whose log-in waits for its turn are bounded by the waiting
    // checks an address may have; its share of places bounds only the others. Guessers on
    // the address of a legitimate user would otherwise take the place of its log-in, oldest
    // first, just before the log-in's turn came.
    int idleFromAddress = 0;
    for (const std::shared_ptr<SstSocketClient>& c : snapshot()) {
        if (c->authenticated || !c->isOpen())
            continue;
        pending.push_back(c);
        ++held[c->peerAddress];
        if (c->peerAddress == address && !c->loginPending)
            ++idleFromAddress;
    }
    const int fromAddress = held.count(address) ? held[address] : 0;
    // The newcomer's own address when that holds all it may; else, once every place is taken,
    // the addresses that hold the most.
    int most = 0;
    if (idleFromAddress >= options.maxPendingPerAddress) {
        most = -1;
    } else if (static_cast<int>(pending.size()) >= options.maxPendingLogIns) {
        for (const auto& [from, count] : held)
            most = std::max(most, count);
    } else {
        return false;
    }
    auto candidate = [&](const std::shared_ptr<SstSocketClient>& c) {
        return most < 0 ? c->peerAddress == address && !c->loginPending
                        : held[c->peerAddress] == most;
    };
    // Their oldest connection that has no log-in under way; else their oldest.
    std::shared_ptr<SstSocketClient> victim;
    for (const std::shared_ptr<SstSocketClient>& c : pending) {
        if (!candidate(c))
            continue;
        if (!victim)
            victim = c;
        if (!c->loginPending) {
            victim = c;
            break;
        }
    }
    if (!victim)
        return false;
    ZELLogLimited(refusedConnections, LogToBoth,
                  "SstInterface: %zu connections wait for their log-in (%d from the new one's "
                  "address), SST-socket %d closed for connection on %d",
                  pending.size(), fromAddress, victim->descriptor, fd);
    victim->closeLink();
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
        // A newcomer always gets one.
        makeRoomFor(address, fd);
    }
    auto connection =
        std::make_shared<SstSocketClient>(dispatcher, out, shared, options.timerPool, options);
    connection->descriptor = fd;
    connection->peerAddress = address;
    connection->loginTime = now();
    connection->authenticated = trusted;
    connection->broadcastOpen = trusted;
    std::weak_ptr<SstInterface> server = weak_from_this();
    connection->flowCheck = [server](const std::shared_ptr<SstSocketClient>& c) {
        if (std::shared_ptr<SstInterface> self = server.lock())
            self->applyFlow(c);
    };
    connection->setName("SST connection " + std::to_string(fd));
    connection->init(connection);
    bindLink(connection, connection->link());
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
        std::lock_guard<std::mutex> lock(mutex);
        clients.emplace(connection->serial, connection);
    }
    ++shared->openConnections;
    connection->link()->connectSocket(fd);
    ++acceptedCount;
    // Each one makes the configuration store send its whole set, to that connection alone:
    // only for connections that may receive it.
    if (trusted && connection->isOpen()) {
        RequestOrigin::Scope scope(connection->newRequest(now(), true));
        __signal(Signal::USER_ZEZ_CONNECTED, emptyChar());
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

bool SstInterface::judgeBeforeLogIn(const std::shared_ptr<SstSocketClient>& c,
                                    unsigned short id) {
    using namespace Signal;
    // Whatever it holds, decodable or not, a frame costs the others nothing but this look.
    if (++c->preLogInFrames > options.maxPreLogInFrames) {
        if (!c->preLogInLogged)
            ZELLogLimited(preLogInLines, LogToBoth,
                          "SstInterface: SST-socket %d closed, %d frames before its log-in",
                          c->descriptor, options.maxPreLogInFrames);
        c->preLogInLogged = true;
        c->closeLink();
        return false;
    }
    if (now() - c->loginTime > options.gateMs) {
        c->closeLink();
        return false;
    }
    if (id == USER_ZEZ_AUTHENTICATE || id == CONNECTION_REQUEST_KEEP_ALIVE)
        return true;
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

bool SstInterface::roomForRequests() const {
    // A margin is left for the routes, the timers and the log-in answers.
    return queuedEvents() < OverloadMark / 2;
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
    if (!roomForRequests())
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
    std::shared_ptr<SocketClient> link = c->link();
    for (;;) {
        if (!c->isOpen()) {
            c->held.clear();
            return;
        }
        const bool noRoom = !c->held.empty() && !roomForRequests();
        if (noRoom && !c->waitingForRoom.exchange(true)) {
            ++roomWaiters;
            askForRoom();
        }
        if (noRoom || c->overBound()) {
            if (!c->paused) {
                c->paused = true;
                link->setReadPaused(true);
            }
            // What drained, finished or made room while the pause was being set resumes it
            // at once.
            if ((!c->held.empty() && !roomForRequests()) || c->overBound())
                return;
            continue;
        }
        if (c->waitingForRoom.exchange(false))
            --roomWaiters;
        if (!c->held.empty()) {
            auto [id, value] = c->held.front();
            if (take(c, id, value)) {
                c->held.pop_front();
                continue;
            }
            // Refused after all: looked at again once the server thread makes room.
            if (!c->waitingForRoom.exchange(true)) {
                ++roomWaiters;
                askForRoom();
            }
            if (!c->paused) {
                c->paused = true;
                link->setReadPaused(true);
            }
            return;
        }
        if (c->paused) {
            c->paused = false;
            c->resumedMs = now();
            link->setReadPaused(false);
        }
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
    if (!roomForRequests()) {
        askForRoom();
        return;
    }
    for (const std::shared_ptr<SstSocketClient>& c : snapshot())
        if (c->waitingForRoom)
            c->requestFlowCheck();
}

void SstInterface::connectionClosed(const std::shared_ptr<SstSocketClient>& c) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        found = clients.erase(c->serial) > 0;
    }
    if (!found)
        return;
    --shared->openConnections;
    if (c->waitingForRoom.exchange(false))
        --roomWaiters;
    // Its thread is joined and its memory freed on the reaper's thread: the close may be
    // noticed on the dispatcher thread or on the connection's own.
    std::shared_ptr<SstSocketClient> going = c;
    reaper->invokeAsync(
        [going](Var, unsigned short) mutable {
            going->detach();
            going->quit();
            // What it owed is free now: given back to the system, not kept by the allocator
            // for a load that has gone.
            const bool large = going->peakOwedBytes() >= kTrimAfterBytes;
            going.reset();
            if (large)
                ::malloc_trim(0);
        },
        Task::AsyncBlockingPost);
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
    if (static_cast<uint32_t>(number) == keepAliveCounter.load()) {
        connection->lastEcho = now();
        connection->echoedNumber = static_cast<uint32_t>(number);
    }
}

void SstInterface::handleKeepAlive() {
    const int64_t sweep = now();
    // The number the last sweep sent: each supervised connection owes its echo.
    const uint32_t owed = keepAliveCounter.load();
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot()) {
        if (!connection->isOpen() || !connection->keepAliveOn())
            continue;
        if (connection->lastEcho == 0) {
            connection->lastEcho = sweep; // supervision starts; the first period is free
            continue;
        }
        // An echo is owed only from when the peer could have the signal and the server reads
        // it again: not while the signal waits in the connection's queue, nor while the
        // server has paused its reading.
        if (owed == 0 || connection->keepAliveSent != owed || connection->paused)
            continue;
        const int64_t since = std::max<int64_t>(connection->keepAliveSentMs,
                                                connection->resumedMs);
        const int64_t answered = connection->echoedNumber == owed ? connection->lastEcho.load()
                                                                  : sweep;
        const int64_t late = answered - since;
        if (late > options.echoLimitMs) {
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

void SstInterface::later(std::function<void()> action,
                         const std::shared_ptr<SstSocketClient>& connection) {
    std::lock_guard<std::mutex> lock(delayedLock);
    delayed.push_back({now() + options.failureDelayMs, connection, std::move(action)});
}

bool SstInterface::inTurn(const std::shared_ptr<SstSocketClient>& connection,
                          std::function<void()> check, bool first) {
    const int64_t current = now();
    std::lock_guard<std::mutex> lock(delayedLock);
    PeerRecord& peer = peers[connection->peerAddress];
    if (peer.waiting.empty() && current >= peer.nextTurnMs) {
        peer.nextTurnMs = current + options.failureDelayMs;
        check();
        return true;
    }
    // The checks of connections gone meanwhile make room first.
    std::erase_if(peer.waiting, [](const Waiting& w) {
        std::shared_ptr<SstSocketClient> c = w.connection.lock();
        return !c || !c->isOpen();
    });
    if (peer.waiting.size() >= static_cast<std::size_t>(options.maxWaitingPerAddress)) {
        // A connection's first attempt takes the place of the newest repeated one: guessers
        // that share the address cannot keep a fresh log-in out.
        auto repeated = std::find_if(peer.waiting.rbegin(), peer.waiting.rend(),
                                     [](const Waiting& w) { return !w.first; });
        if (!first || repeated == peer.waiting.rend())
            return false;
        if (std::shared_ptr<SstSocketClient> c = repeated->connection.lock())
            c->loginPending = false;
        peer.waiting.erase(std::next(repeated).base());
    }
    // First attempts go before the repeated ones, in their order.
    auto at = first ? std::find_if(peer.waiting.begin(), peer.waiting.end(),
                                   [](const Waiting& w) { return !w.first; })
                    : peer.waiting.end();
    peer.waiting.insert(at, {connection, std::move(check), first});
    return true;
}

bool SstInterface::checkInTurn(const std::shared_ptr<SstSocketClient>& connection,
                               const Var& credentials, CredentialCheck check,
                               std::atomic<bool> SstSocketClient::*pending, bool first) {
    std::weak_ptr<SstSocketClient> weak = connection;
    std::weak_ptr<SstInterface> server = weak_from_this();
    auto queue = [server, weak, credentials, check, pending] {
        std::shared_ptr<SstInterface> self = server.lock();
        std::shared_ptr<SstSocketClient> c = weak.lock();
        if (!self || !c)
            return;
        auto* event = new InvokeEvent(
            [self, c, credentials, check](Var, unsigned short) {
                ((*self).*check)(credentials, c);
            },
            true);
        if (!self->checker->post(event, false))
            ((*c).*pending) = false;
    };
    if (inTurn(connection, queue, first))
        return true;
    ((*connection).*pending) = false;
    return false;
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
        // A closed connection's waiting checks go with it; then each address whose turn has
        // come gets one check. Addresses with nothing left to hold back are forgotten.
        for (auto it = peers.begin(); it != peers.end();) {
            PeerRecord& peer = it->second;
            while (!peer.waiting.empty()) {
                std::shared_ptr<SstSocketClient> c = peer.waiting.front().connection.lock();
                if (c && c->isOpen())
                    break;
                peer.waiting.pop_front();
            }
            if (!peer.waiting.empty() && current >= peer.nextTurnMs) {
                peer.nextTurnMs = current + options.failureDelayMs;
                peer.waiting.front().check();
                peer.waiting.pop_front();
            }
            // Kept a while after its last turn, so that its refusals stay limited.
            constexpr int64_t kPeerMemoryMs = 60000;
            if (peer.waiting.empty() && current - peer.nextTurnMs > kPeerMemoryMs)
                it = peers.erase(it);
            else
                ++it;
        }
    }
    for (auto& action : due)
        action();
    // A connection that never logs in would otherwise hold its descriptor for good; one that
    // is paused is looked at again in case a resume went missing.
    for (const std::shared_ptr<SstSocketClient>& connection : snapshot()) {
        connection->expireRequests(current - options.requestExpiryMs);
        if (connection->paused)
            connection->requestFlowCheck();
        if (connection->authenticated || current - connection->loginTime <= options.gateMs)
            continue;
        if (connection->isOpen())
            connection->closeLink();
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
                                      const std::shared_ptr<SstSocketClient>& connection) {
    if (connection->loginPending.exchange(true)) {
        ++droppedCount;
        ZELLogLimited(droppedAttempts, LogToBoth,
                      "SstInterface: log-in on SST-socket %d dropped: one is in progress",
                      connection->descriptor);
        return;
    }
    const bool first = ++connection->attempts == 1;
    if (!checkInTurn(connection, credentials, &SstInterface::checkLogIn,
                     &SstSocketClient::loginPending, first)) {
        ++droppedCount;
        ZELLogLimited(droppedAttempts, LogToBoth,
                      "SstInterface: log-in on SST-socket %d dropped: its address has too many "
                      "waiting",
                      connection->descriptor);
    }
}

void SstInterface::checkLogIn(const Var& credentials,
                              const std::shared_ptr<SstSocketClient>& connection) {
    struct Count {
        std::atomic<unsigned>& done;
        ~Count() { ++done; }
    } count{checkedCount};
    ++startedCount;
    if (!connection->isOpen())
        return; // the connection went; nothing of this attempt reaches anybody
    std::string user;
    std::string password;
    int result = -1;
    const bool readable = readCredentials(credentials, user, password);
    if (readable)
        result = authenticateUser(user.c_str(), password.c_str());
    if (result == 0) {
        // This object is the one peer's: whatever happened to the connection meanwhile, the
        // log-in can reach no other.
        connection->loginTime = now();
        connection->authenticated = true;
        // The broadcast opens behind what the server thread holds already, so that nothing
        // emitted while the connection was not authenticated reaches it later, and the answer
        // leaves only then, so that everything emitted once the peer has it does: the records
        // replies come straight from their services, past the server's queue.
        std::shared_ptr<SstSocketClient> c = connection;
        // The parameter sets announced for the new client are the log-in's answer: asked for
        // with the connection as their origin, they come to it alone, straight from the store.
        auto openAndAnswer = [this, c] {
            c->broadcastOpen = true;
            c->send(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(0));
            c->loginPending = false;
            if (c->isOpen()) {
                RequestOrigin::Scope scope(c->newRequest(now(), true));
                __signal(Signal::USER_ZEZ_CONNECTED, emptyChar());
            }
        };
        auto* open = new InvokeEvent([openAndAnswer](Var, unsigned short) { openAndAnswer(); },
                                     true);
        if (!post(open, false))
            openAndAnswer(); // a full queue: rather early than never
        return;
    }
    std::shared_ptr<LogLimiter> lines;
    {
        std::lock_guard<std::mutex> lock(delayedLock);
        lines = peers[connection->peerAddress].refusals;
    }
    char from[INET_ADDRSTRLEN] = "local";
    if (connection->peerAddress != 0) {
        in_addr address{};
        address.s_addr = connection->peerAddress;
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
    later(
        [weak, result] {
            if (std::shared_ptr<SstSocketClient> c = weak.lock()) {
                c->send(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(result));
                c->loginPending = false;
            }
        },
        connection);
}

void SstInterface::changePasswordRequest(const Var& credentials,
                                         const std::shared_ptr<SstSocketClient>& connection) {
    if (!connection->authenticated)
        return; // judged before log-in where it is read
    if (connection->changePending.exchange(true)) {
        ZELLogLimited(changeLines, LogToBoth,
                      "SstInterface: password change on SST-socket %d dropped: one is in "
                      "progress",
                      connection->descriptor);
        return;
    }
    // Checked on the checking thread in the address's turn, like a log-in: crypt and the
    // password tool never hold up the reading of the other clients.
    if (!checkInTurn(connection, credentials, &SstInterface::checkPasswordChange,
                     &SstSocketClient::changePending, false)) {
        ZELLogLimited(changeLines, LogToBoth,
                      "SstInterface: password change on SST-socket %d dropped: its address has "
                      "too many waiting",
                      connection->descriptor);
    }
}

void SstInterface::checkPasswordChange(const Var& credentials,
                                       const std::shared_ptr<SstSocketClient>& connection) {
    struct Count {
        std::atomic<unsigned>& done;
        ~Count() { ++done; }
    } count{checkedCount};
    std::string current;
    std::string next;
    int result = -1;
    if (!readCredentials(credentials, current, next)) {
        ZELLogLimited(changeLines, LogToBoth,
                      "SstInterface: unreadable password change on SST-socket %d",
                      connection->descriptor);
    } else if (authenticateUser(options.maintenanceAccount.c_str(), current.c_str()) == 0) {
        result = changeMaintenancePassword(next.c_str());
    } else {
        ZELLogLimited(changeLines, LogToBoth,
                      "SstInterface: password change refused for user \"%s\" on SST-socket %d",
                      printable(options.maintenanceAccount).c_str(), connection->descriptor);
    }
    if (result == 0) {
        connection->changePending = false;
        __signal(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK, Var(0));
        return;
    }
    std::weak_ptr<SstSocketClient> weak = connection;
    later(
        [this, weak] {
            if (std::shared_ptr<SstSocketClient> c = weak.lock())
                c->changePending = false;
            __signal(Signal::USER_ZEZ_CHANGE_PASSWORD_ACK, Var(-1));
        },
        nullptr);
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
