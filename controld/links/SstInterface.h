#pragma once

#include "ForwardSignaller.h"
#include "basis/ByteBuf.h"
#include "basis/LogLimiter.h"
#include "basis/RequestOrigin.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/SocketServer.h"
#include "basis/Task.h"
#include "basis/Timer.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZEZ_KAR2204 {

// What the code that creates the service-tool server may choose. The defaults are the
// device's; tests choose their own ports (0: any free one), socket path and short times.
class SstSocketClient;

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
    // The broadcast frames queued for all connections together, at most (see SstShared).
    std::size_t broadcastBudgetBytes = 4u << 20;
    // TCP connections that have not logged in yet, at most, and at most per peer address, so
    // that the local peers always find descriptors left. A new connection always gets a
    // place: when they are full, it takes that of an older one of the address holding the
    // most (see acceptConnection), so that no address keeps the others out.
    int maxPendingLogIns = 16;
    int maxPendingPerAddress = 4;
    // Frames a TCP connection may send before its log-in has succeeded; one more closes it.
    int maxPreLogInFrames = 32;
    // Checks (log-ins, password changes) of one address waiting for their turn, at most.
    int maxWaitingPerAddress = 8;
    // The system account whose password the service tool changes and the panel resets.
    std::string maintenanceAccount = "service";
    std::string defaultMaintenancePassword = "pelto";
    // The timers' pool; null: the process pool.
    TimerPool* timerPool = nullptr;
    // Monotonic milliseconds; null: the steady clock.
    std::function<int64_t()> monotonicMs;
    // Tests only: called where a connection's writing thread is about to start, so that a
    // test can close the connection in that very moment.
    std::function<void(SstSocketClient&)> beforeWriterStarts;
};

class SstInterface;
class SstRequest;

// What the server and its connections share: the broadcast budget, the clock and the log
// limits of the connections' own lines (one set per server, not per process). Outlives the
// server while a connection still holds it.
struct SstShared {
    // The broadcast frames queued for all connections together stay within this: a connection
    // owing more than its share (the budget over the open connections) is closed.
    std::size_t broadcastBudgetBytes = 0;
    std::atomic<int> openConnections{0};
    std::function<int64_t()> now; // monotonic ms
    LogLimiter owedLines{60000};
    LogLimiter broadcastLines{60000};
    LogLimiter stallLines{60000};
    std::size_t broadcastShare() const {
        const int open = std::max(1, openConnections.load());
        return broadcastBudgetBytes / static_cast<std::size_t>(open);
    }
};

// One service-tool connection, made when it is accepted and dropped when it closes: nothing
// of it is ever reused for another peer, whatever descriptor number the kernel hands out
// again. It holds its link, its own queue of outbound frames, the state the server judges its
// frames by, and the count of its requests in flight for the flow control. A frame for a
// connection with nothing queued is written at once by the thread that has it, without
// waiting; what the socket does not take is queued, in order, for the connection's own
// thread, which writes it at the pace the peer reads. Whoever hands it a frame never waits.
class SstSocketClient : public Task, public ForwardSignaller {
public:
    SstSocketClient(std::shared_ptr<SocketDispatcher> dispatcher,
                    std::shared_ptr<ForwardSignaller> out, std::shared_ptr<SstShared> shared,
                    TimerPool* pool, const SstOptions& options);
    ~SstSocketClient() override;

    // Creates the link and binds the connection to the broadcast; `self` is this object.
    void init(const std::shared_ptr<SstSocketClient>& self);
    // The broadcast's thread: queues the signal unless the link is closed, the broadcast is
    // not open for the connection, or it is blocked. A connection that owes more than its
    // share of broadcast frames is closed.
    void forwardSignal(unsigned short id, const Var& value);
    void setKeepAlive(bool on) { keepAlive = on; }
    bool keepAliveOn() const { return keepAlive.load(); }
    // Queues one frame for this connection only (an answer to it), from any thread.
    void send(unsigned short id, const Var& value);
    // Closes the link (at once on the dispatcher thread, else handed to it); never waits.
    void closeLink();
    // Bytes of frames queued and not yet handed to the socket, all and broadcast ones.
    std::size_t owedBytes() const;
    std::size_t owedBroadcastBytes() const;
    bool isOpen() const;
    // Whether the connection's writing thread was ever started.
    bool threadStarted() const;

    // Flow control. A request taken from the connection is counted until every handler it
    // reached has run; the token returned goes with the request (RequestOrigin). An
    // announcement is what the connection's log-in asks of the services: what they emit for
    // it goes to this connection alone.
    std::shared_ptr<RequestOrigin> newRequest(int64_t nowMs, bool announcement = false);
    // Stops counting the requests taken before `before` (server thread).
    void expireRequests(int64_t before);
    int requestsInFlight() const { return inFlight.load(); }
    bool overBound() const;
    // Any thread: has the dispatcher thread look at the pause again (coalesced).
    void requestFlowCheck();

    std::shared_ptr<SocketClient> link() const { return client; }
    // Unbinds everything this connection bound and closes its link (teardown); no writing
    // thread starts after it. Any thread, and more than once: the server's detach() and the
    // reaper may both come to one connection.
    void detach();
    // The most bytes it ever owed (the reaper gives memory back after large ones).
    std::size_t peakOwedBytes() const;

    const uint64_t serial; // unique for the life of the server, rising: the older the smaller
    int descriptor = -1;   // for log lines only
    uint32_t peerAddress = 0; // IPv4, network order; 0: the local socket
    std::atomic<bool> loginPending{false};  // a log-in is waiting, being checked or answered
    std::atomic<bool> changePending{false}; // the same for a password change
    std::atomic<int64_t> lastEcho{0};       // monotonic ms; 0: supervision not started
    std::atomic<uint32_t> echoedNumber{0};  // the keep-alive number last echoed in time
    std::atomic<int64_t> loginTime{0};
    std::atomic<bool> authenticated{false};
    std::atomic<bool> broadcastOpen{false}; // set with authenticated, behind the server queue
    std::atomic<bool> paused{false};        // its reading is paused
    std::atomic<int64_t> resumedMs{0};      // when its reading was last resumed
    std::atomic<bool> waitingForRoom{false}; // paused until the server's queue has room
    // The last keep-alive number handed to its socket, and when.
    std::atomic<uint32_t> keepAliveSent{0};
    std::atomic<int64_t> keepAliveSentMs{0};

    // Set at acceptance: the server's look at the pause, on the dispatcher thread.
    std::function<void(const std::shared_ptr<SstSocketClient>&)> flowCheck;

    // Dispatcher thread only.
    int preLogInFrames = 0;
    bool preLogInLogged = false;
    int attempts = 0; // log-in attempts taken
    std::deque<std::pair<unsigned short, Var>> held; // read while paused, taken in order later

private:
    friend class SstRequest;
    struct Outbound {
        std::vector<unsigned char> bytes;
        bool broadcast;
        uint32_t keepAlive; // its keep-alive number; 0: another frame
    };
    void enqueue(unsigned short id, const Var& value, bool broadcast);
    // Connection thread: writes the queued frames until none is left.
    void drain();
    void dropOwed();
    void requestDone();
    void sent(const Outbound& frame);
    bool startWriter(); // false once detached

    std::atomic<bool> keepAlive{false};
    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<ForwardSignaller> out;
    std::shared_ptr<SstShared> shared;
    TimerPool* pool;
    const std::size_t owedLimitBytes;
    const std::size_t readPauseBytes;
    const int maxRequestsInFlight;
    const int sendStallS;
    const std::function<void(SstSocketClient&)> beforeWriterStarts;
    std::shared_ptr<SocketClient> client; // set by init, never replaced
    std::atomic<int> outHandle{-1}; // taken once by detach()
    std::weak_ptr<SstSocketClient> weakSelf;
    std::mutex startLock;   // guards the two below
    bool started = false;   // the writing thread
    bool detached = false;  // no writing thread starts any more
    std::atomic<int> inFlight{0};
    std::atomic<bool> flowCheckQueued{false};
    std::mutex requestsLock; // guards requests
    std::deque<std::pair<int64_t, std::weak_ptr<SstRequest>>> requests; // oldest first

    mutable std::mutex outboxLock; // guards the five below
    std::deque<Outbound> outbox;
    std::size_t owed = 0;
    std::size_t owedBroadcast = 0;
    std::size_t peakOwed = 0;
    bool drainQueued = false; // a drain is queued on the connection's thread or runs
    bool closing = false;     // closed for owing or stalling: nothing more is taken

    static std::atomic<uint64_t> serials;
};

// The service-tool server: TCP ports 5432 and 1522 for the service tool and "/tmp/sst_sock"
// for modbusd (trusted). It broadcasts its routing table to every open, authenticated
// connection, re-emits what authenticated connections send on its own signaller, and sends
// the answers to a request (records, ranges, file pieces, the clock) to the connection that
// asked alone: the request carries its connection as its origin (RequestOrigin), and what the
// services emit while handling it goes back there.
//
// Threads: the dispatcher thread accepts and reads; before its log-in a connection's frames
// are judged and discarded right there (only the log-in goes further); the thread "SstLogIn"
// checks the passwords, so that a guesser never holds up the other clients; the task thread
// "SstInterface" runs the gate, the routes, the keep-alive sweep, the housekeeping and the
// password reset; a frame for a connection is written by the thread that has it when nothing
// is queued there, else by the connection's own thread; the thread "SstReaper" frees closed
// connections (their threads are joined there) and gives their memory back.
//
// Guessing: a connection has one log-in attempt at a time (others sent before its answer are
// dropped), a refusal is answered after the failure delay, and the checks of one peer
// address take turns one failure delay apart, however many connections it opens. A waiting
// check goes with its connection when that closes; a connection's first attempt goes before
// the repeated ones of its address. `mutex` guards the table; `emitLock` serialises every
// emission on the server's own signaller.
//
// Bounds: before its log-in every frame of a connection counts, judged from its header alone
// (its value is decoded only for a log-in or a keep-alive request), and the 33rd closes it. A
// connection is not read while it owes more than its bound, has too many requests in flight
// or its requests find no room in the server's queue. A connection that owes more than its
// share of the broadcast budget is closed.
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
    // whose turn has come, sends the delayed answers that are due and looks at paused
    // connections again.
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
    // Connections in the table (open, or closed and not yet freed).
    std::size_t connections();
    // Connection objects alive (in the table or still being freed).
    static long liveConnections() { return liveCount.load(); }
    // Refusals waiting for their answer time.
    std::size_t pendingAnswers() {
        std::lock_guard<std::mutex> lock(delayedLock);
        return delayed.size();
    }
    // Checks waiting for their address's turn.
    std::size_t waitingChecks();
    // Peer addresses remembered.
    std::size_t rememberedAddresses() {
        std::lock_guard<std::mutex> lock(delayedLock);
        return peers.size();
    }

    // Password checks (log-ins and changes) finished so far.
    unsigned checksDone() const { return checkedCount.load(); }
    unsigned checksStarted() const { return startedCount.load(); }
    // Open connections that count as logged in (the trusted ones included).
    std::size_t authenticatedConnections();

    // Log-in attempts dropped because one was in progress on their connection.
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

    // Counts the connection objects alive (tests of the freeing).
    static std::atomic<long> liveCount;

private:
    struct Bound {
        std::weak_ptr<Signaller> source;
        int handle;
    };
    struct Delayed {
        int64_t due;
        std::weak_ptr<SstSocketClient> connection; // empty: not tied to a connection
        std::function<void()> action;
    };
    struct Waiting {
        std::weak_ptr<SstSocketClient> connection;
        std::function<void()> check; // posts the check to the checking thread
        bool first;                  // the connection's first log-in attempt
    };
    struct PeerRecord {
        int64_t nextTurnMs = 0; // no check for the address before this
        std::deque<Waiting> waiting;
        std::shared_ptr<LogLimiter> refusals = std::make_shared<LogLimiter>(60000);
    };

    int64_t now() const;
    void route(const std::shared_ptr<Signaller>& source, std::initializer_list<unsigned short> ids);
    void bindLink(const std::shared_ptr<SstSocketClient>& connection,
                  const std::shared_ptr<SocketClient>& link);
    // Dispatcher thread (DISCONNECTED on any thread): one frame or link signal of a connection.
    void onFrame(const std::shared_ptr<SstSocketClient>& connection, unsigned short id,
                 const Var& value);
    // Reading thread, from the frame's header alone: counts a frame read before the log-in,
    // closes the connection at one too many or past the gate, and lets only a log-in or a
    // keep-alive request be decoded.
    bool judgeBeforeLogIn(const std::shared_ptr<SstSocketClient>& connection, unsigned short id);
    void preLogIn(const std::shared_ptr<SstSocketClient>& connection, unsigned short id,
                  const Var& value);
    // False when the request found no room in the server's queue: nothing was taken.
    bool take(const std::shared_ptr<SstSocketClient>& connection, unsigned short id,
              const Var& value);
    // Whether the server's queue takes a request now (any thread).
    bool roomForRequests() const;
    // Server thread: has the connections waiting for room looked at again once there is.
    void wakeRoomWaiters();
    // Any thread: queues a look for room behind what the server's queue holds (coalesced).
    void askForRoom();
    // Dispatcher thread: when the places for unauthenticated connections are full, closes the
    // one a newcomer from `address` replaces; false when there is room.
    bool makeRoomFor(uint32_t address, int fd);
    void connectionClosed(const std::shared_ptr<SstSocketClient>& connection);
    void later(std::function<void()> action, const std::shared_ptr<SstSocketClient>& connection);
    // Queues a check of `connection`'s address for its turn (dispatcher thread).
    bool inTurn(const std::shared_ptr<SstSocketClient>& connection, std::function<void()> check,
                bool first);
    // A check of credentials (checkLogIn or checkPasswordChange), run on the checking thread in
    // the address's turn; `pending` is the connection's flag of that kind, cleared when the check
    // cannot be queued. False when the address has too many checks waiting.
    using CredentialCheck = void (SstInterface::*)(const Var&,
                                                   const std::shared_ptr<SstSocketClient>&);
    bool checkInTurn(const std::shared_ptr<SstSocketClient>& connection, const Var& credentials,
                     CredentialCheck check, std::atomic<bool> SstSocketClient::*pending,
                     bool first);
    // Checking thread: the password check of one attempt, and its answer.
    void checkLogIn(const Var& credentials, const std::shared_ptr<SstSocketClient>& connection);
    void checkPasswordChange(const Var& credentials,
                             const std::shared_ptr<SstSocketClient>& connection);
    std::vector<std::shared_ptr<SstSocketClient>> snapshot();

    SstOptions options;
    std::shared_ptr<Signaller> controller;
    std::shared_ptr<Signaller> signalProcessor;
    std::shared_ptr<Signaller> eventLog, alarmServer, measurementLog, dateTime, concentrationRelay,
        fileReceiver, filePutter, panel;
    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<SocketServer> tcpServer, altTcpServer, localServer;
    std::mutex mutex;
    std::mutex emitLock;
    std::shared_ptr<SstShared> shared;
    std::atomic<int> roomWaiters{0};
    std::atomic<bool> roomCheckQueued{false};
    std::unique_ptr<Timer> keepAliveTimer;
    std::unique_ptr<Timer> housekeepingTimer;
    std::atomic<int64_t> lastKeepAliveTime{0};
    std::atomic<uint32_t> keepAliveCounter{0};
    std::atomic<unsigned> acceptedCount{0};
    std::atomic<unsigned> droppedCount{0};
    std::atomic<unsigned> checkedCount{0};
    std::atomic<unsigned> startedCount{0};
    std::map<uint64_t, std::shared_ptr<SstSocketClient>> clients; // by serial; guarded by mutex
    std::shared_ptr<ForwardSignaller> out;
    std::shared_ptr<Signaller> configuration;

    std::shared_ptr<Task> checker; // the thread "SstLogIn"
    std::shared_ptr<Task> reaper;  // the thread "SstReaper"
    std::mutex delayedLock;
    std::vector<Delayed> delayed;         // guarded by delayedLock
    std::map<uint32_t, PeerRecord> peers; // guarded by delayedLock
    LogLimiter refusedConnections{60000};
    LogLimiter droppedAttempts{60000};
    LogLimiter preLogInLines{60000};
    LogLimiter badEchoLines{60000};
    LogLimiter changeLines{60000};
    std::vector<Bound> bound; // main thread: written by init, read by detach
};

} // namespace ZEZ_KAR2204
