#pragma once

#include "ForwardSignaller.h"
#include "SstDebt.h"
#include "SstKeepAlive.h"
#include "SstWriter.h"
#include "basis/LogLimiter.h"
#include "basis/RequestOrigin.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ZEZ_KAR2204 {

class SstSocketClient;

// What the server and its connections share: the broadcast budget, the clock, the writer and
// the log limits of the connections' own lines (one set per server). Outlives the server while
// a connection still holds it.
struct SstShared {
    std::size_t broadcastBudgetBytes = 0;
    // Open connections that receive the broadcast: its budget is shared among them alone.
    std::atomic<int> loggedIn{0};
    std::function<int64_t()> now; // monotonic ms
    std::shared_ptr<SstWriter> writer;
    LogLimiter owedLines{60000};
    LogLimiter broadcastLines{60000};
    LogLimiter stallLines{60000};
    // The links' own lines (a peer's close, an undecodable frame), for all connections.
    std::shared_ptr<ClientLogLimits> linkLines = std::make_shared<ClientLogLimits>();
    std::size_t broadcastShare() const {
        return SstDebt::share(broadcastBudgetBytes, loggedIn.load());
    }
};

// Connection objects that have gone, to be freed on their dispatcher's thread, which alone may
// close their links without waiting. bury() from any thread never waits for that thread: the
// freeing is a non-blocking post, and what a full queue refused is freed with the next one.
class SstGraveyard : public std::enable_shared_from_this<SstGraveyard> {
public:
    explicit SstGraveyard(std::shared_ptr<SocketDispatcher> dispatcher)
        : dispatcher(std::move(dispatcher)) {}
    ~SstGraveyard();
    void bury(SstSocketClient* connection);
    // Dispatcher thread (or after it has ended): frees what has gone. The count freed.
    std::size_t empty();
    // Any thread: has the dispatcher free what waits (coalesced; a refused post is made
    // good by the next call).
    void askToEmpty();
    // Connections freed so far.
    uint64_t freed() const { return freedCount.load(); }

private:
    std::weak_ptr<SocketDispatcher> dispatcher;
    std::mutex lock; // guards `dead`
    std::vector<SstSocketClient*> dead;
    std::atomic<bool> queued{false};
    std::atomic<uint64_t> freedCount{0};
};

// The origin of one request of a connection: it names the asker for the replies, and counts
// as in flight until every handler it reached has run.
class SstRequest : public RequestOrigin {
public:
    SstRequest(const std::shared_ptr<SstSocketClient>& connection, bool announcement)
        : announcement(announcement), connection(connection) {}
    ~SstRequest() override { release(); }
    // Done, or no longer counted: the asker may be read again. Once only.
    void release();
    std::shared_ptr<SstSocketClient> asker() const { return connection.lock(); }
    // Every request of one connection names the same peer, gone once the connection is freed.
    std::weak_ptr<const void> peer() const override { return connection; }
    // What the connection's log-in asks of the services (the parameter sets).
    const bool announcement;

private:
    std::weak_ptr<SstSocketClient> connection;
    std::atomic<bool> counted{true};
};

// One service-tool connection, made when it is accepted and dropped when it closes: nothing
// of it is ever reused for another peer, whatever descriptor number the kernel hands out
// again. It holds its link, what it owes its peer (SstDebt), its keep-alive supervision, the
// state the server judges its frames by, and the count of its requests in flight. It has no
// thread of its own: a frame for it is written at once by the thread that has it while it
// owes nothing, else by the server's writer (SstWriter). Whoever hands it a frame never waits
// for another thread.
//
// Which thread touches what:
// - Set at acceptance, read-only after: serial, descriptor, peerAddress, trusted, flowCheck.
// - The dispatcher thread alone: preLogInFrames, preLogInLogged, attempts, held, paused.
// - Under `lock`, any thread: debt, keepAliveState, ackWatch, broadcastOpen, closing,
//   lastProgressMs.
// - Atomics, touched by several threads (the named exceptions): authenticated, loginPending,
//   changePending, loginFailed, refusalDue, keepAlive, loginTime, inFlight, flowCheckQueued,
//   counted.
class SstSocketClient : public ForwardSignaller, public SstOwing {
public:
    struct Settings {
        std::size_t owedLimitBytes;
        SstFlow flow;
    };
    SstSocketClient(std::shared_ptr<SocketDispatcher> dispatcher, std::shared_ptr<SstShared> shared,
                    TimerPool* pool, const Settings& settings, int fd, uint32_t address,
                    bool trusted);
    ~SstSocketClient() override;

    // Made with a deleter that frees it on the dispatcher's thread.
    static std::shared_ptr<SstSocketClient> create(const std::shared_ptr<SstGraveyard>& graveyard,
                                                   std::shared_ptr<SocketDispatcher> dispatcher,
                                                   std::shared_ptr<SstShared> shared,
                                                   TimerPool* pool, const Settings& settings,
                                                   int fd, uint32_t address, bool trusted);

    // Any thread: queues a broadcast frame, unless the link is closed, the broadcast is not
    // open for the connection, or it is blocked. One that owes more than its share of
    // broadcast frames is closed.
    void forwardSignal(unsigned short id, const Var& value);
    // Queues one frame for this connection only (an answer to it), from any thread.
    void send(unsigned short id, const Var& value);
    // Opens the broadcast with the log-in's answer as the first frame it owes: everything
    // broadcast from then on reaches the peer after its answer, nothing before.
    void openBroadcast(bool withAnswer);
    void setKeepAlive(bool on) { keepAlive = on; }
    bool keepAliveOn() const { return keepAlive.load(); }
    // Closes the link, never waiting: at once on the dispatcher thread, else by shutting the
    // socket down, which the dispatcher thread notices as the link's end.
    void closeLink();
    // Closes the link after an answer just handed to the socket, so that the peer gets it:
    // on the dispatcher thread what the peer sent and nobody read is dropped first (unread
    // input would turn the close into a reset, which loses the answer).
    void closeAnswered();
    bool isOpen() const { return client && client->isOpen(); }

    // The writer thread: writes what the socket takes. True once nothing is owed (or the
    // link has gone); `writable`: poll() reported the socket. A connection whose socket took
    // nothing for `stallS` while it owed is closed.
    bool writeOwed(bool writable, int stallS) override;
    bool owesAny() override;
    uint64_t owingSerial() const override { return serial; }
    int owingDescriptor() const override { return descriptor; }
    std::size_t owedBytes();
    std::size_t owedBroadcastBytes();
    std::size_t peakOwedBytes();

    // Keep-alive supervision (SstKeepAlive), any thread. The sweep returns true when the
    // connection is to be closed, with how late its echo is.
    bool keepAliveSweep(int64_t nowMs, int64_t echoLimitMs, int64_t& lateMs);
    void keepAliveEcho(uint32_t number, int64_t nowMs);
    // Tells the supervision how far the peer could have read (what the socket still holds
    // counts as unsent).
    void sampleDelivery(int64_t nowMs);
    // A TCP peer that has acknowledged nothing for `limitMs` while data waited for it has
    // vanished: true when it is to be closed, with for how long in `silentMs`.
    bool vanished(int64_t limitMs, int64_t& silentMs);

    // Flow control. A request taken from the connection is counted until every handler it
    // reached has run; the token returned goes with the request (RequestOrigin).
    std::shared_ptr<RequestOrigin> newRequest(int64_t nowMs, bool announcement = false);
    // Stops counting the requests taken before `before`.
    void expireRequests(int64_t before);
    int requestsInFlight() const { return inFlight.load(); }
    bool overBound();
    // Any thread: has the dispatcher thread look at the pause again (coalesced).
    void requestFlowCheck();
    // Dispatcher thread: pauses or resumes the link's reading.
    void setPaused(bool on);

    // Dispatcher thread: the connection has sent nothing that was read yet, and what waits
    // unread in its socket begins with a log-in: its log-in waits for its check like one
    // that was read.
    bool logInWaitsUnread() const;

    std::shared_ptr<SocketClient> link() const { return client; }
    // Unbinds the link's handlers and closes it (teardown). Any thread, more than once.
    void detach();

    const uint64_t serial;      // unique for the life of the process, rising: the older the smaller
    const int descriptor;       // for log lines and the writer's poll() only
    const uint32_t peerAddress; // IPv4, network order; 0: the local socket
    const bool trusted;

    std::atomic<bool> authenticated{false};
    std::atomic<bool> loginPending{false};  // a log-in waits for its check, or is checked
    std::atomic<bool> loginFailed{false};   // its last attempt was refused
    std::atomic<bool> refusalDue{false};    // the answer to a refused attempt waits
    std::atomic<bool> changePending{false}; // the same for a password change
    std::atomic<int64_t> loginTime{0};
    // Whether it counts in SstShared::loggedIn (taken back once, when it closes).
    std::atomic<bool> counted{false};

    // Set at acceptance: the server's look at the pause, on the dispatcher thread.
    std::function<void(const std::shared_ptr<SstSocketClient>&)> flowCheck;

    // Dispatcher thread only.
    int preLogInFrames = 0;
    bool preLogInLogged = false;
    int attempts = 0; // log-in attempts taken
    bool paused = false;
    std::deque<std::pair<unsigned short, Var>> held; // read while paused, taken in order later

private:
    friend class SstRequest;
    void enqueue(unsigned short id, const Var& value, SstDebt::Kind kind);
    // Under `lock`: hands the socket what it takes now; false when the link has gone.
    bool writeNowLocked();
    void requestDone();
    void closeOwing(SstDebt::Outcome why);

    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<SstShared> shared;
    const std::size_t owedLimitBytes;
    const SstFlow flow;
    std::shared_ptr<SocketClient> client; // made at construction, never replaced
    std::weak_ptr<SstSocketClient> weakSelf;
    std::atomic<bool> keepAlive{false};
    std::atomic<int> inFlight{0};
    std::atomic<bool> flowCheckQueued{false};
    std::mutex requestsLock;                                            // guards requests
    std::deque<std::pair<int64_t, std::weak_ptr<SstRequest>>> requests; // oldest first

    std::mutex lock; // guards the six below
    SstDebt debt;
    SstKeepAlive keepAliveState;
    SstAckWatch ackWatch;
    bool broadcastOpen = false;
    bool closing = false; // closed for owing or stalling: nothing more is taken
    int64_t lastProgressMs = 0;

    static std::atomic<uint64_t> serials;

public:
    // Connection objects alive in the process (tests of the freeing).
    static std::atomic<long> live;
};

} // namespace ZEZ_KAR2204
