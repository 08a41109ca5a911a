#pragma once

#include "ForwardSignaller.h"
#include "SstAdmission.h"
#include "SstDebt.h"
#include "SstLogInTurns.h"
#include "SstSocketClient.h"
#include "basis/LogLimiter.h"
#include "basis/RequestOrigin.h"
#include "basis/SocketDispatcher.h"
#include "basis/SocketServer.h"
#include "basis/Task.h"
#include "basis/Timer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZEZ_KAR2204 {

class SstWriter;
struct SstAudience;

// What the code that creates the service-tool server may choose. The defaults are the
// device's; tests choose their own ports (0: any free one), socket path and short times.
struct SstOptions {
    int tcpPort = 5432;
    int altTcpPort = 1522;
    std::string localPath = "/tmp/sst_sock";
    // An unauthenticated TCP connection is closed once this has passed since its acceptance.
    int64_t gateMs = 10000;
    // Period of the keep-alive signal, and how late an echo may come.
    int keepAliveMs = 30000;
    int64_t echoLimitMs = 10000;
    // A refused log-in or password change is answered only after this; it is also the turn
    // of one peer address: its password checks are at least this far apart.
    int64_t failureDelayMs = 1000;
    // How often the idle-connection, turn and delayed-answer checks run.
    int housekeepingMs = 250;
    // Flow control: while a connection owes more than readPauseBytes of frames, or has
    // maxRequestsInFlight requests not yet handled by the services, it is not read; it is
    // read again once it is below both. Nothing it sent is dropped.
    std::size_t readPauseBytes = 256u << 10;
    int maxRequestsInFlight = 8;
    // A request still not done after this no longer counts as in flight (a handler that
    // keeps its work going must not stop its asker's reading for good).
    int64_t requestExpiryMs = 10000;
    // A connection whose socket has taken no byte for this many seconds while it owed some is
    // closed; so is one that owes more than owedLimitBytes (a last resort for memory: flow
    // control keeps a reading peer far below it).
    int sendStallS = 60;
    std::size_t owedLimitBytes = 64u << 20;
    // The broadcast frames queued for the logged-in connections together, at most: one that
    // owes more than its share (the budget over the logged-in connections) is closed.
    std::size_t broadcastBudgetBytes = 4u << 20;
    // TCP connections, logged in or not, at most: the dispatcher serves descriptors 0-99, and
    // the local peers' links (sigprocd, paneld, cmdrunner, modbusd) must always find one.
    // Of them, at most maxPendingLogIns have not logged in yet; each peer address holds its
    // share of those (chooseSstPlace).
    int maxTcpConnections = 32;
    int maxPendingLogIns = 16;
    // An address whose log-ins are refused is turned away at accept for holdBackFirstMs,
    // doubling with each refusal in a row up to holdBackMaxMs; one that logged in within
    // trustForMs is never turned away, and its newcomers come first (SstHoldBack).
    int64_t holdBackFirstMs = 1000;
    int64_t holdBackMaxMs = 60000;
    int64_t trustForMs = 3600000;
    // The kernel's limit for what a TCP peer leaves unacknowledged (TCP_USER_TIMEOUT); the
    // housekeeping closes a peer that acknowledges nothing for echoLimitMs before that.
    int userTimeoutMs = 30000;
    // Frames a TCP connection may send before its log-in has succeeded; one more closes it.
    int maxPreLogInFrames = 32;
    // Checks (log-ins, password changes) of one address waiting for their turn, at most.
    int maxWaitingPerAddress = 8;
    // Password checks handed to the checking thread and not yet done, at most; one more
    // closes its connection.
    int maxQueuedChecks = 256;
    // The system account whose password the service tool changes and the panel resets.
    std::string maintenanceAccount = "service";
    std::string defaultMaintenancePassword = "pelto";
    // The timers' pool; null: the process pool.
    TimerPool* timerPool = nullptr;
    // Monotonic milliseconds; null: the steady clock.
    std::function<int64_t()> monotonicMs;
};

// The service-tool server: TCP ports 5432 and 1522 for the service tool and "/tmp/sst_sock"
// for modbusd (trusted). It broadcasts its routing table to every open, authenticated
// connection, re-emits what authenticated connections send on its own signaller, and sends
// the answers to a request (records, ranges, file pieces, the clock) to the connection that
// asked alone: the request carries its connection as its origin (RequestOrigin), and what the
// services emit while handling it goes back there.
//
// Threads, each of which waits for no other (hand-offs are non-blocking posts into bounded
// queues; a bound reached closes the connection that caused it, with one limited line):
// - the dispatcher thread ("SstInterface Dispatcher"), the loop that owns every connection:
//   it accepts (the place rule, chooseSstPlace), reads, judges the frames before a log-in
//   (judgeEarlyFrame), pauses and resumes reading (SstFlow), keeps the table `clients`, and
//   frees the connections that have gone (SstGraveyard);
// - the task thread "SstInterface": the requests of logged-in connections re-emitted to the
//   services, the keep-alive sweep, the housekeeping (gate, turns, delayed answers, memory)
//   and the password reset;
// - the thread "SstLogIn": the password checks, so that a guesser holds up nobody;
// - the thread "SstWriter": what the sockets of slow readers did not take at once.
// A routed signal is queued for the connections on the thread that emits it.
//
// Locks, each held only around its own fields, never while waiting for a thread: `tableLock`
// (clients, and who is in the audience of the broadcast), `turnsLock` (delayed answers, peer
// addresses), `emitLock` (every emission on the server's own signaller), and each connection's own.
//
// Ownership: owned by a std::shared_ptr before init; the routes hold the server until
// detach().
class SstInterface : public Task,
                     public ForwardSignaller,
                     public std::enable_shared_from_this<SstInterface> {
public:
    explicit SstInterface(std::shared_ptr<Signaller> signalProcessor, SstOptions options = {});
    ~SstInterface() override;

    void init(std::shared_ptr<Signaller> controller, std::shared_ptr<Signaller> configuration,
              std::shared_ptr<Signaller> eventLog, std::shared_ptr<Signaller> alarmServer,
              std::shared_ptr<Signaller> measurementLog, std::shared_ptr<Signaller> fileReceiver,
              std::shared_ptr<Signaller> dateTime, std::shared_ptr<Signaller> concentrationRelay,
              std::shared_ptr<Signaller> filePutter, std::shared_ptr<Signaller> panel);

    // Dispatcher thread, bound to SERVER_NEW_CLIENT of each listening socket.
    void acceptConnection(int fd, bool trusted);
    // Server thread: re-emits a request of an authenticated connection, with its origin.
    void forwardSignal(unsigned short id, const Var& value,
                       const std::shared_ptr<SstSocketClient>& connection,
                       const std::shared_ptr<RequestOrigin>& origin);
    // Dispatcher thread.
    void connectionEcho(int number, const std::shared_ptr<SstSocketClient>& connection);
    // Dispatcher thread: takes the attempt unless one is in progress on the connection, and
    // hands it to the checking thread in the peer address's turn.
    void authenticateClient(const Var& credentials,
                            const std::shared_ptr<SstSocketClient>& connection);
    void changePasswordRequest(const Var& credentials,
                               const std::shared_ptr<SstSocketClient>& connection);
    // Server thread, every keep-alive period.
    void handleKeepAlive();
    // Server thread: closes unauthenticated connections past the gate time, starts the checks
    // whose turn has come, sends the delayed answers that are due, looks at paused
    // connections again and gives the memory of closed connections back.
    void housekeeping();

    // 0 matches, -1 wrong password (or an entry that can never match), -2 no such user.
    int authenticateUser(const char* user, const char* password);
    // Server thread, bound to USER_ZEZ_RESET_PASSWORD of the panel server.
    void resetPassword();
    // 0 when the password tool took the password and exited with status 0, else -1.
    int changeMaintenancePassword(const char* password);
    int savePasswdToPersistent();

    void __signal(unsigned short id, const Var& value) override;

    // The TCP ports listened on (0 while not listening).
    int tcpPort() const { return tcpServer->boundPort(); }
    int altTcpPort() const { return altTcpServer->boundPort(); }
    const std::string& localPath() const { return options.localPath; }

    // How many connections have been accepted and adopted so far.
    unsigned accepted() const { return acceptedCount.load(); }
    // Connections in the table (open, or closed and not yet noticed).
    std::size_t connections();
    // Connection objects alive (in the table or still being freed).
    static long liveConnections() { return SstSocketClient::live.load(); }
    // Refusals waiting for their answer time.
    std::size_t pendingAnswers() {
        std::lock_guard<std::mutex> lock(turnsLock);
        return delayed.size();
    }
    // Checks waiting for their address's turn.
    std::size_t waitingChecks();
    // Peer addresses remembered.
    std::size_t rememberedAddresses() {
        std::lock_guard<std::mutex> lock(turnsLock);
        return turns.addresses();
    }

    // Password checks (log-ins and changes) finished so far.
    unsigned checksDone() const { return checkedCount.load(); }
    unsigned checksStarted() const { return startedCount.load(); }
    // Open connections that count as logged in (the trusted ones included).
    std::size_t authenticatedConnections();
    // Newcomers closed at once for want of a place they may take.
    unsigned refusedNewcomers() const { return refusedCount.load(); }
    // Connections closed to make room while their log-in was under way (answered refused).
    unsigned evictedUnderWay() const { return evictedUnderWayCount.load(); }
    // Newcomers closed at accept because their address is held back.
    unsigned heldBack() const { return heldBackCount.load(); }

    // Log-in attempts answered refused unchecked: one was in progress on their connection,
    // or their address had too many waiting.
    unsigned droppedLogIns() const { return droppedCount.load(); }
    // Bytes queued for all connections and not yet handed to their sockets.
    std::size_t owedBytes();
    // Bytes of broadcast frames queued for all connections (within the broadcast budget).
    std::size_t owedBroadcastBytes();
    // Open connections whose reading is paused.
    std::size_t pausedConnections();

    // Unbinds every route and every connection, so the server can be freed (tests).
    void detach();

    // Dispatcher thread: pauses or resumes the reading, and takes what was held meanwhile.
    void applyFlow(const std::shared_ptr<SstSocketClient>& connection);

private:
    struct Bound {
        std::weak_ptr<Signaller> source;
        int handle;
    };
    struct Delayed {
        int64_t due;
        std::function<void()> action;
    };
    struct Waiting {
        std::weak_ptr<SstSocketClient> connection;
        std::function<void()> check; // posts the check to the checking thread
    };
    using Connections = std::vector<std::shared_ptr<SstSocketClient>>;

    int64_t now() const;
    void route(const std::shared_ptr<Signaller>& source, std::initializer_list<unsigned short> ids);
    // Any thread: the routed signal, queued for every connection open to the broadcast.
    void broadcast(unsigned short id, const Var& value);
    void bindLink(const std::shared_ptr<SstSocketClient>& connection);
    // Dispatcher thread: one frame or link signal of a connection.
    void onFrame(const std::shared_ptr<SstSocketClient>& connection, unsigned short id,
                 const Var& value);
    // Reading thread, from the frame's header alone (judgeEarlyFrame).
    bool judgeBeforeLogIn(const std::shared_ptr<SstSocketClient>& connection, unsigned short id);
    void preLogIn(const std::shared_ptr<SstSocketClient>& connection, unsigned short id,
                  const Var& value);
    // False when the request found no room in the server's queue: nothing was taken.
    bool take(const std::shared_ptr<SstSocketClient>& connection, unsigned short id,
              const Var& value);
    // Server thread: has the connections waiting for room looked at again once there is.
    void wakeRoomWaiters();
    // Any thread: queues a look for room behind what the server's queue holds (coalesced).
    void askForRoom();
    // Dispatcher thread: the place rule for a newcomer; false when it gets none.
    bool makeRoomFor(uint32_t address, int fd);
    void connectionClosed(const std::shared_ptr<SstSocketClient>& connection);
    void later(std::function<void()> action);
    // Queues a check of `connection`'s address for its turn (dispatcher thread).
    bool inTurn(const std::shared_ptr<SstSocketClient>& connection, std::function<void()> check,
                bool first);
    using CredentialCheck = void (SstInterface::*)(const Var&,
                                                   const std::shared_ptr<SstSocketClient>&);
    bool checkInTurn(const std::shared_ptr<SstSocketClient>& connection, const Var& credentials,
                     CredentialCheck check, std::atomic<bool> SstSocketClient::*pending,
                     bool first);
    // Checking thread: the password check of one attempt, and its answer.
    void checkLogIn(const Var& credentials, const std::shared_ptr<SstSocketClient>& connection);
    void checkPasswordChange(const Var& credentials,
                             const std::shared_ptr<SstSocketClient>& connection);
    // Server thread: the log-in succeeded; the peer's first frame after it is its answer.
    void logInDone(const std::shared_ptr<SstSocketClient>& connection);
    Connections snapshot();

    SstOptions options;
    std::shared_ptr<Signaller> controller;
    std::shared_ptr<Signaller> signalProcessor;
    std::shared_ptr<Signaller> eventLog, alarmServer, measurementLog, dateTime, concentrationRelay,
        fileReceiver, filePutter, panel;
    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<SocketServer> tcpServer, altTcpServer, localServer;
    std::shared_ptr<SstShared> shared;
    std::shared_ptr<SstGraveyard> graveyard;
    std::shared_ptr<SstWriter> writer;
    SstFlow flow;
    std::mutex emitLock;
    std::unique_ptr<Timer> keepAliveTimer;
    std::unique_ptr<Timer> housekeepingTimer;
    std::atomic<int64_t> lastKeepAliveTime{0};
    std::atomic<uint32_t> keepAliveCounter{0};
    std::atomic<unsigned> acceptedCount{0};
    std::atomic<unsigned> droppedCount{0};
    std::atomic<unsigned> checkedCount{0};
    std::atomic<unsigned> startedCount{0};
    std::atomic<unsigned> refusedCount{0};
    std::atomic<unsigned> evictedUnderWayCount{0};
    std::atomic<unsigned> heldBackCount{0};
    std::atomic<int> queuedChecks{0};
    std::atomic<int> roomWaiters{0};
    std::atomic<bool> roomCheckQueued{false};
    std::atomic<uint64_t> trimmedAt{0}; // graveyard->freed() at the last malloc_trim
    std::shared_ptr<Signaller> configuration;

    std::mutex tableLock;
    // By serial: written on the dispatcher thread, read anywhere, under tableLock.
    std::map<uint64_t, std::shared_ptr<SstSocketClient>> clients;
    // The connections open to the broadcast, which the routes read (SstAudience).
    std::shared_ptr<SstAudience> audience;
    int64_t lastTrimMs = 0; // server thread

    std::shared_ptr<Task> checker; // the thread "SstLogIn"
    std::mutex turnsLock;
    std::vector<Delayed> delayed; // guarded by turnsLock
    // The turns of each peer address (guarded by turnsLock), and the checks waiting in them by
    // ticket.
    SstLogInTurns turns;
    std::map<uint64_t, Waiting> waiting; // guarded by turnsLock
    uint64_t lastTicket = 0;             // guarded by turnsLock
    SstHoldBack holdBack;                // guarded by turnsLock
    // The checks handed to the checking thread, served in turn by address: each event posted
    // to it runs the next one (guarded by checksLock).
    std::mutex checksLock;
    SstCheckQueue readyChecks;
    std::map<uint64_t, std::function<void()>> readyWork;
    uint64_t lastReady = 0;
    // Checking thread: runs the next ready check.
    void runNextCheck();
    // Under turnsLock: whether a waiting check's connection has gone; a gone one is dropped.
    bool waitingGone(uint64_t ticket);
    LogLimiter refusedConnections{60000};
    LogLimiter droppedAttempts{60000};
    LogLimiter preLogInLines{60000};
    LogLimiter badEchoLines{60000};
    LogLimiter changeLines{60000};
    LogLimiter overloadLines{60000};
    LogLimiter heldBackLines{60000};
    LogLimiter boundLines{60000};
    LogLimiter vanishedLines{60000};
    std::vector<Bound> bound; // main thread: written by init, read by detach
};

} // namespace ZEZ_KAR2204
