#pragma once

#include "ForwardSignaller.h"
#include "basis/ByteBuf.h"
#include "basis/LogLimiter.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/SocketServer.h"
#include "basis/Task.h"
#include "basis/Timer.h"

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
struct SstOptions {
    int tcpPort = 5432;
    int altTcpPort = 1522;
    std::string localPath = "/tmp/sst_sock";
    // An unauthenticated TCP connection is closed once this has passed since its acceptance.
    int64_t gateMs = 10000;
    // Period of the keep-alive signal, and how late an echo may come.
    int keepAliveMs = 30000;
    int64_t echoLimitMs = 10000;
    // A refused log-in or password change is answered only after this.
    int64_t failureDelayMs = 1000;
    // How often the idle-connection and delayed-answer checks run.
    int housekeepingMs = 250;
    // A connection that owes more than this many bytes of frames, or whose socket has taken
    // no byte for this many seconds while it owed some, is closed.
    std::size_t owedLimitBytes = 4u << 20;
    int sendStallS = 60;
    // TCP connections that have not logged in yet, at most: the rest is refused at once, so
    // that the local peers always find descriptors left.
    int maxPendingLogIns = 16;
    // The system account whose password the service tool changes and the panel resets.
    std::string maintenanceAccount = "service";
    std::string defaultMaintenancePassword = "pelto";
    // The timers' pool; null: the process pool.
    TimerPool* timerPool = nullptr;
    // Monotonic milliseconds; null: the steady clock.
    std::function<int64_t()> monotonicMs;
};

class SstInterface;

// One service-tool connection: its link, its own bounded queue of outbound frames with its own
// thread that writes them at the pace the peer reads, and the state the server judges its
// frames by. Whoever hands it a frame never waits: a connection that owes more than its bound,
// or whose peer takes nothing for the stall time, is closed with a log line and its queue
// freed. The object is kept for its descriptor number and reused, with reset state, when the
// number is accepted again; `generation` tells frames and answers of the earlier connection
// from those of the new one.
class SstSocketClient : public Task, public ForwardSignaller {
public:
    SstSocketClient(std::shared_ptr<SocketDispatcher> dispatcher,
                    std::shared_ptr<ForwardSignaller> out, TimerPool* pool,
                    std::size_t owedLimitBytes, int sendStallS);
    ~SstSocketClient() override;

    // Creates the link and binds the connection to the broadcast; `self` is this object.
    void init(const std::shared_ptr<SstSocketClient>& self);
    // The broadcast's thread (the server thread; a log service's for the records replies):
    // queues the signal unless the link is closed, the broadcast is not open for the
    // connection, or it is blocked.
    void forwardSignal(unsigned short id, const Var& value);
    void setKeepAlive(bool on) { keepAlive = on; }
    // Queues one frame for this connection only (the log-in answer), from any thread.
    void send(unsigned short id, const Var& value);
    // Closes the link on the dispatcher thread unless the number was accepted again since
    // `closing`; never waits. Any thread.
    void closeLink(unsigned closing);
    // A fresh connection on the number: what was queued for the earlier one is dropped.
    void resetOutbox();
    // Bytes of frames queued and not yet handed to the socket.
    std::size_t owedBytes() const;

    void run() override { Task::run(); }
    void quit() override { Task::quit(); }

    std::shared_ptr<SocketClient> link() const;
    // Puts a fresh link in place of one that still holds a descriptor although its number was
    // accepted again: the old one is unbound and kept, never closed (the number is no longer
    // its own). Dispatcher thread.
    std::shared_ptr<SocketClient> replaceLink();
    // Unbinds everything this connection bound (teardown).
    void detach();

    int descriptor = -1;
    std::atomic<uint32_t> peerAddress{0};  // IPv4, network order; 0: the local socket
    std::atomic<bool> loginPending{false}; // a log-in is being checked or its refusal waits
    std::atomic<int64_t> lastEcho{0};      // monotonic ms; 0: supervision not started
    std::atomic<int64_t> loginTime{0};
    std::atomic<bool> keepAlive{false};
    std::atomic<bool> authenticated{false};
    std::atomic<bool> broadcastOpen{false}; // set with authenticated, or by openBroadcast
    std::atomic<unsigned> generation{0};

private:
    struct Frame {
        unsigned generation;
        std::vector<unsigned char> bytes;
    };
    void enqueue(unsigned short id, const Var& value);
    // Connection thread: writes the queued frames until none is left.
    void drain();
    void dropOwed(unsigned closing);

    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<ForwardSignaller> out;
    TimerPool* pool;
    const std::size_t owedLimitBytes;
    const int sendStallS;
    mutable std::mutex linkLock; // guards client and staleLinks
    std::shared_ptr<SocketClient> client;
    std::vector<std::shared_ptr<SocketClient>> staleLinks;
    int outHandle = -1;
    std::weak_ptr<SstSocketClient> weakSelf;

    mutable std::mutex outboxLock; // guards the four below
    std::deque<Frame> outbox;
    std::size_t owed = 0;
    bool drainQueued = false; // a drain is queued on the connection's thread or runs
    unsigned closedFor = 0;   // the generation closed for owing or stalling (0: none)
};

// The service-tool server: TCP ports 5432 and 1522 for the service tool and "/tmp/sst_sock"
// for modbusd (trusted). It broadcasts its routing table to every open, authenticated
// connection and re-emits what authenticated connections send on its own signaller.
//
// Threads: the dispatcher thread accepts, reads, and runs the echo and the password change;
// the thread "SstLogIn" checks the log-in passwords, so that a guesser never holds up the
// other clients; the task thread "SstInterface" runs the gate, the routes, the keep-alive
// sweep, the idle-connection check, the delayed answers and the password reset; each
// connection writes from its own thread.
//
// Guessing: a connection has one log-in attempt at a time (others sent before its answer are
// dropped), a refusal is answered after the failure delay, and after a refusal the next check
// for the same peer address waits for the failure delay too, however many connections it
// opens: about one guess a second per address. `mutex` guards the table and every emission on the
// server's own signaller.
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
    // Server thread: the authentication gate for a frame of `connection` read while it was in
    // `generation`.
    void forwardSignal(unsigned short id, const Var& value,
                       const std::shared_ptr<SstSocketClient>& connection, unsigned generation);
    // Dispatcher thread.
    void connectionEcho(int number, const std::shared_ptr<SstSocketClient>& connection);
    // Dispatcher thread: takes the attempt unless one is in progress on the connection, and
    // hands it to the checking thread when the peer address may be tried again.
    void authenticateClient(const Var& credentials,
                            const std::shared_ptr<SstSocketClient>& connection,
                            unsigned generation);
    void changePasswordRequest(const Var& credentials,
                               const std::shared_ptr<SstSocketClient>& connection);
    // Server thread, every keep-alive period.
    void handleKeepAlive();
    // Server thread: closes unauthenticated connections past the gate time and sends the
    // delayed answers that are due.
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
    // Refusals waiting for their answer time.
    std::size_t pendingAnswers() {
        std::lock_guard<std::mutex> lock(delayedLock);
        return delayed.size();
    }

    // Log-in attempts dropped because one was in progress on their connection.
    unsigned droppedLogIns() const { return droppedCount.load(); }
    // Bytes queued for all connections and not yet handed to their sockets.
    std::size_t owedBytes();

    // Unbinds every route and every connection, so the server can be freed (tests).
    void detach();

private:
    struct Bound {
        std::weak_ptr<Signaller> source;
        int handle;
    };
    struct Delayed {
        int64_t due;
        std::function<void()> action;
    };
    struct PeerRecord {
        int64_t nextCheckMs = 0; // no check for the address before this
        int64_t lastMs = 0;      // the last attempt; records idle long enough are forgotten
        std::shared_ptr<LogLimiter> refusals = std::make_shared<LogLimiter>(60000);
    };

    int64_t now() const;
    void route(const std::shared_ptr<Signaller>& source, std::initializer_list<unsigned short> ids);
    void bindLink(const std::shared_ptr<SstSocketClient>& connection,
                  const std::shared_ptr<SocketClient>& link);
    // Closes the connection's link on the dispatcher thread, unless it was accepted again
    // meanwhile.
    void closeConnection(const std::shared_ptr<SstSocketClient>& connection, unsigned generation);
    void later(std::function<void()> action, int64_t due = -1);
    // Checking thread: the password check of one attempt, and its answer.
    void checkLogIn(const Var& credentials, const std::shared_ptr<SstSocketClient>& connection,
                    unsigned generation);
    int pendingLogIns(); // open TCP connections that have not logged in
    std::vector<std::shared_ptr<SstSocketClient>> snapshot();

    SstOptions options;
    std::shared_ptr<Signaller> controller;
    std::shared_ptr<Signaller> signalProcessor;
    std::shared_ptr<Signaller> eventLog, alarmServer, measurementLog, dateTime, concentrationRelay,
        fileReceiver, filePutter, panel;
    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<SocketServer> tcpServer, altTcpServer, localServer;
    std::mutex mutex;
    std::unique_ptr<Timer> keepAliveTimer;
    std::unique_ptr<Timer> housekeepingTimer;
    std::atomic<int64_t> lastKeepAliveTime{0};
    std::atomic<uint32_t> keepAliveCounter{0};
    std::atomic<unsigned> acceptedCount{0};
    std::atomic<unsigned> droppedCount{0};
    std::map<int, std::shared_ptr<SstSocketClient>> clients; // guarded by mutex
    std::shared_ptr<ForwardSignaller> out;
    std::shared_ptr<Signaller> configuration;

    std::shared_ptr<Task> checker; // the thread "SstLogIn"
    std::mutex delayedLock;
    std::vector<Delayed> delayed;         // guarded by delayedLock
    std::map<uint32_t, PeerRecord> peers; // guarded by delayedLock
    LogLimiter refusedConnections{60000};
    LogLimiter droppedAttempts{60000};
    std::vector<Bound> bound; // main thread: written by init, read by detach
};

} // namespace ZEZ_KAR2204
