/*
 * Carries frames to one peer without making the sender wait. A frame joins the connection's debt
 * under `lock`; if nothing was owed, the calling thread writes it at once, and what the socket
 * leaves is passed to the shared writer, which comes back through writeOwed(). Requests are
 * counted in flight by tokens, and that count together with the owed bytes decides whether reading
 * pauses. Closing, freeing and flow checks are posted to the dispatcher thread, with flags that
 * fold repeated posts into one.
 */
#include "SstSocketClient.h"

#include "basis/Event.h"
#include "basis/Log.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"
#include "basis/SignalFrame.h"

#include <algorithm>
#include <chrono>
#include <sys/socket.h>

namespace ZEZ_KAR2204 {

// The constructor increments before it reads, so the first connection has serial 1.
std::atomic<uint64_t> SstSocketClient::serials{0};
std::atomic<long> SstSocketClient::live{0};

// ---- the graveyard -------------------------------------------------------------------------

SstGraveyard::~SstGraveyard() {
    // The dispatcher's thread has ended (the server is gone): nothing waits for it any more.
    for (SstSocketClient* c : dead)
        delete c;
}

// Runs as the deleter of the connection's shared_ptr, on whichever thread drops the last
// reference, so it only stores the pointer and leaves the destructor to empty().
void SstGraveyard::bury(SstSocketClient* connection) {
    {
        std::lock_guard<std::mutex> guard(lock);
        dead.push_back(connection);
    }
    askToEmpty();
}

void SstGraveyard::askToEmpty() {
    // One queued event frees everything buried before it runs, so further calls need no post while
    // the flag is set.
    if (queued.exchange(true))
        return;
    std::shared_ptr<SocketDispatcher> d = dispatcher.lock();
    // The event may still be queued when the graveyard is destroyed; a weak reference lets it then
    // do nothing.
    std::weak_ptr<SstGraveyard> weak = weak_from_this();
    auto* event = new InvokeEvent(
        [weak](Var, unsigned short) {
            if (std::shared_ptr<SstGraveyard> self = weak.lock()) {
                // Cleared before emptying: a connection buried after the swap in empty() then
                // posts a new event instead of relying on this one.
                self->queued = false;
                self->empty();
            }
        },
        true);
    if (d && d->isStarted() && d->post(event, false))
        return;
    // With a running dispatcher that refused the post, the dead stay listed, and the cleared flag
    // lets the next call try again.
    queued = false;
    // No dispatcher thread runs any more: nothing can wait for it, so they go here.
    if (!d || !d->isStarted())
        empty();
}

std::size_t SstGraveyard::empty() {
    std::vector<SstSocketClient*> going;
    {
        // Only the swap is locked. The destructors close links, and a thread in bury() should not
        // have to wait for that.
        std::lock_guard<std::mutex> guard(lock);
        going.swap(dead);
    }
    for (SstSocketClient* c : going)
        delete c;
    freedCount += going.size();
    return going.size();
}

// ---- requests ------------------------------------------------------------------------------

void SstRequest::release() {
    // Both the destructor and expireRequests() come here; the exchange lets just the first of them
    // lower the connection's count.
    if (!counted.exchange(false))
        return;
    if (std::shared_ptr<SstSocketClient> c = connection.lock())
        c->requestDone();
}

// ---- one connection ------------------------------------------------------------------------

namespace {

// The writer's stall is measured in the socket's own time, whatever clock the server reads.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Parameter frames are owed as values: the key of their set and parameter.
uint32_t debtKey(unsigned short id, const Var& value) {
    // Frames outside the three parameter sets, and those whose parameter id cannot be parsed, get
    // no key and so are not treated as values.
    if (id != Signal::ZEZ_USER_PAR_USER && id != Signal::ZEZ_USER_PAR_CURRENT &&
        id != Signal::ZEZ_USER_PAR_FACTORY)
        return SstDebt::kNoKey;
    short parameter = 0;
    if (!ParameterValueRecord::parseId(value, parameter))
        return SstDebt::kNoKey;
    return SstDebt::parameterKey(id, static_cast<unsigned short>(parameter));
}

} // namespace

// The link is built from this->dispatcher because the parameter of the same name has been moved
// from by then; this relies on `dispatcher` being declared before `client`. The descriptor is only
// recorded here, the SocketClient itself starts with -1.
SstSocketClient::SstSocketClient(std::shared_ptr<SocketDispatcher> dispatcher,
                                 std::shared_ptr<SstShared> shared, TimerPool* pool,
                                 const Settings& settings, int fd, uint32_t address,
                                 bool trustedPeer)
    : serial(++serials), descriptor(fd), peerAddress(address), trusted(trustedPeer),
      dispatcher(std::move(dispatcher)), shared(std::move(shared)),
      owedLimitBytes(settings.owedLimitBytes), flow(settings.flow),
      client(std::make_shared<SocketClient>(this->dispatcher, -1, pool)),
      debt(settings.owedLimitBytes) {
    client->setLogLimits(this->shared->linkLines);
    ++live;
}

SstSocketClient::~SstSocketClient() {
    // Handlers are unbound before the close, so that closing cannot call back into an object being
    // destroyed.
    if (client) {
        client->unbindAll();
        client->close();
    }
    --live;
}

std::shared_ptr<SstSocketClient>
SstSocketClient::create(const std::shared_ptr<SstGraveyard>& graveyard,
                        std::shared_ptr<SocketDispatcher> dispatcher,
                        std::shared_ptr<SstShared> shared, TimerPool* pool,
                        const Settings& settings, int fd, uint32_t address, bool trusted) {
    // The deleter holds the graveyard by shared_ptr, so the graveyard outlives each connection
    // made here.
    std::shared_ptr<SstSocketClient> c(
        new SstSocketClient(std::move(dispatcher), std::move(shared), pool, settings, fd, address,
                            trusted),
        [graveyard](SstSocketClient* gone) { graveyard->bury(gone); });
    // Can only be set once the shared_ptr exists. Request tokens, flow checks and the hand-over to
    // the writer all go through weakSelf, so a connection built without create() would lack them.
    c->weakSelf = c;
    return c;
}

void SstSocketClient::forwardSignal(unsigned short id, const Var& value) {
    enqueue(id, value,
            id == Signal::CONNECTION_KEEP_ALIVE_SIGNAL ? SstDebt::Kind::KeepAlive
                                                       : SstDebt::Kind::Broadcast);
}

void SstSocketClient::send(unsigned short id, const Var& value) {
    enqueue(id, value, SstDebt::Kind::Reply);
}

void SstSocketClient::openBroadcast(bool withAnswer) {
    // Repeated calls count the connection once; each one counted changes the broadcast share of
    // all.
    if (!counted.exchange(true))
        ++shared->loggedIn;
    if (!withAnswer) {
        std::lock_guard<std::mutex> guard(lock);
        broadcastOpen = true;
        return;
    }
    SignalFrameBuffer built;
    if (!built.build(Signal::USER_ZEZ_AUTHENTICATE_ACK, Var(0)))
        return;
    SstDebt::Outcome outcome;
    bool owes = false;
    {
        // Opening the broadcast and adding the answer happen under one hold of the lock. A thread
        // with a broadcast frame gets in either before, and its frame is dropped, or after, and
        // its frame queues behind the answer.
        std::lock_guard<std::mutex> guard(lock);
        broadcastOpen = true;
        if (closing || !isOpen())
            return;
        const bool wasEmpty = debt.empty();
        outcome = debt.add(std::vector<unsigned char>(built.data(), built.data() + built.size()),
                           SstDebt::Kind::Reply, 0);
        if (outcome == SstDebt::Outcome::Queued && wasEmpty && !writeNowLocked())
            return;
        owes = !debt.empty();
    }
    if (outcome != SstDebt::Outcome::Queued)
        closeOwing(outcome);
    else if (owes && shared->writer)
        shared->writer->want(weakSelf.lock());
}

void SstSocketClient::enqueue(unsigned short id, const Var& value, SstDebt::Kind kind) {
    if (blocked)
        return;
    SignalFrameBuffer built;
    if (!built.build(id, value))
        return;
    // The frame is built and its key worked out before the lock is taken, which keeps the time
    // other senders and the writer wait short.
    const uint32_t key = debtKey(id, value);
    // 0 means no number: writeNowLocked() reports only non-zero numbers to the keep-alive
    // supervision.
    const uint32_t number =
        kind == SstDebt::Kind::KeepAlive ? static_cast<uint32_t>(value.toInt32Type()) : 0;
    SstDebt::Outcome outcome;
    bool owes = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Replies pass before the broadcast is open, since a log-in may have to be answered;
        // broadcast and keep-alive frames are dropped without notice until then.
        if (closing || (kind != SstDebt::Kind::Reply && !broadcastOpen))
            return;
        if (!isOpen())
            return;
        // Must be read before add(). If something was owed already, the writer has been or is
        // about to be told, and this frame just waits its turn behind the rest.
        const bool wasEmpty = debt.empty();
        outcome = debt.add(std::vector<unsigned char>(built.data(), built.data() + built.size()),
                           kind, shared->broadcastShare(), key, number);
        if (outcome == SstDebt::Outcome::OwesTooMuch || outcome == SstDebt::Outcome::OverShare) {
            // Set while still locked, so other threads' frames are turned away at once, even
            // before the link is closed below; with the debt cleared the writer finds nothing left
            // to send.
            closing = true;
            debt.clear();
        } else if (wasEmpty) {
            // Nothing owed before: written here and now, without waiting; what the socket
            // does not take goes to the writer, ahead of anything later.
            lastProgressMs = steadyMs();
            if (!writeNowLocked())
                return;
            owes = !debt.empty();
        }
    }
    // Done after the lock is released: the mutex is not recursive, so anything run by the close
    // that asks this connection for, say, owedBytes() would deadlock under it.
    if (outcome == SstDebt::Outcome::OwesTooMuch || outcome == SstDebt::Outcome::OverShare)
        closeOwing(outcome);
    else if (owes && shared->writer)
        shared->writer->want(weakSelf.lock());
}

void SstSocketClient::closeOwing(SstDebt::Outcome why) {
    if (why == SstDebt::Outcome::OwesTooMuch)
        ZELLogLimited(shared->owedLines, LogToBoth,
                      "Closing SST-socket %d, it owes more than %zu bytes", descriptor,
                      owedLimitBytes);
    else
        ZELLogLimited(shared->broadcastLines, LogToBoth,
                      "Closing SST-socket %d, it owes more than its share of %zu bytes of "
                      "broadcast",
                      descriptor, shared->broadcastShare());
    closeLink();
}

// Writes piece by piece until the debt is empty or the socket takes nothing more. A partial write
// is normal: took() advances by the bytes taken and next() gives the remainder.
bool SstSocketClient::writeNowLocked() {
    // Asked with 0 requests in flight, so only the debt counts. The comparison after the loop then
    // requests a check just when this write brought the debt below the mark, not on every write.
    const bool before = flow.readingPauses(debt.owedBytes(), 0);
    for (;;) {
        std::size_t left = 0;
        const unsigned char* at = debt.next(left);
        if (at == nullptr)
            break;
        const long taken = client->writeSome(at, left);
        if (taken < 0) {
            // The link has gone; its reader reports the loss.
            debt.clear();
            closing = true;
            return false;
        }
        if (taken == 0)
            break;
        // Any byte taken restarts the stall time, so a slow peer is kept as long as it goes on
        // taking something.
        lastProgressMs = steadyMs();
        // handedBytes() is stored with the number as a position in the outgoing stream;
        // sampleDelivery() later compares it with how far the peer has been reached.
        if (const uint32_t number = debt.took(static_cast<std::size_t>(taken)))
            keepAliveState.handed(number, debt.handedBytes(), shared->now());
    }
    // Below the pause mark again: the dispatcher looks at the reading.
    if (before && !flow.readingPauses(debt.owedBytes(), 0))
        requestFlowCheck();
    return true;
}

bool SstSocketClient::writeOwed(bool writable, int stallS) {
    bool stalled = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // True tells the writer it is finished with this connection, whether the debt is paid, the
        // link is gone or it was closed for stalling; false means keep polling.
        if (debt.empty())
            return true;
        if (writable && !writeNowLocked())
            return true;
        if (debt.empty())
            return true;
        // With stallS 30 and the last byte taken at 100000 ms, the connection is given up from
        // 130000 ms on. A write just above that moved bytes has already renewed lastProgressMs.
        stalled = steadyMs() - lastProgressMs >= static_cast<int64_t>(stallS) * 1000;
        if (stalled) {
            closing = true;
            debt.clear();
        }
    }
    if (!stalled)
        return false;
    ZELLogLimited(shared->stallLines, LogToBoth,
                  "Closing SST-socket %d, no byte taken for %d seconds", descriptor, stallS);
    closeLink();
    return true;
}

bool SstSocketClient::owesAny() {
    std::lock_guard<std::mutex> guard(lock);
    return !debt.empty();
}

std::size_t SstSocketClient::owedBytes() {
    std::lock_guard<std::mutex> guard(lock);
    return debt.owedBytes();
}

std::size_t SstSocketClient::owedBroadcastBytes() {
    std::lock_guard<std::mutex> guard(lock);
    return debt.owedBroadcastBytes();
}

std::size_t SstSocketClient::peakOwedBytes() {
    std::lock_guard<std::mutex> guard(lock);
    return debt.peakOwedBytes();
}

bool SstSocketClient::keepAliveSweep(int64_t nowMs, int64_t echoLimitMs, int64_t& lateMs) {
    // Sampled first so that the sweep judges by the current delivery. It takes and releases `lock`
    // itself, so it has to come before the guard.
    sampleDelivery(nowMs);
    std::lock_guard<std::mutex> guard(lock);
    return keepAliveState.sweep(nowMs, echoLimitMs, lateMs);
}

void SstSocketClient::keepAliveEcho(uint32_t number, int64_t nowMs) {
    std::lock_guard<std::mutex> guard(lock);
    keepAliveState.echo(number, nowMs);
}

void SstSocketClient::sampleDelivery(int64_t nowMs) {
    std::lock_guard<std::mutex> guard(lock);
    // With no keep-alive awaiting delivery there is nothing to measure, and the socket need not be
    // asked.
    if (!keepAliveState.undelivered())
        return;
    const long unsent = client->unsentBytes();
    if (unsent < 0)
        return;
    const uint64_t handed = debt.handedBytes();
    const uint64_t held = static_cast<uint64_t>(unsent);
    // With 5000 bytes handed over and 1200 still unsent, 3800 have gone out. The comparison keeps
    // the unsigned subtraction from wrapping if the socket reports more than was handed.
    keepAliveState.reached(handed > held ? handed - held : 0, nowMs);
}

bool SstSocketClient::vanished(int64_t limitMs, int64_t& silentMs) {
    silentMs = 0;
    // Trusted peers are exempt, and a link whose acknowledgement state cannot be read is not
    // judged either; silentMs is then 0.
    if (trusted || !client)
        return false;
    uint32_t unacked = 0;
    int64_t ackAgoMs = 0;
    if (!client->ackState(unacked, ackAgoMs))
        return false;
    // Measured in the socket's own time, whatever clock the server reads.
    std::lock_guard<std::mutex> guard(lock);
    return ackWatch.look(steadyMs(), unacked, ackAgoMs, limitMs, silentMs);
}

bool SstSocketClient::logInWaitsUnread() const {
    if (preLogInFrames != 0 || attempts != 0 || !isOpen())
        return false;
    // On the dispatcher thread the descriptor of an open link is still this connection's:
    // only this thread closes it.
    unsigned char id[2];
    // MSG_PEEK leaves the bytes for the regular reader and MSG_DONTWAIT keeps the dispatcher from
    // blocking. If just one byte of the id has arrived, the answer is false for now.
    if (::recv(descriptor, id, sizeof id, MSG_PEEK | MSG_DONTWAIT) != 2)
        return false;
    // The id is sent low byte first: 0x34 0x12 reads as 0x1234.
    return (id[0] | (id[1] << 8)) == Signal::USER_ZEZ_AUTHENTICATE;
}

void SstSocketClient::setPaused(bool on) {
    if (paused == on)
        return;
    paused = on;
    client->setReadPaused(on);
    std::lock_guard<std::mutex> guard(lock);
    // An echo cannot be read while reading is paused, so the supervision has to know when a pause
    // begins and ends.
    keepAliveState.readingPaused(on, shared->now());
}

void SstSocketClient::closeLink() {
    if (!client)
        return;
    if (dispatcher->onDispatcherThread()) {
        if (client->isOpen())
            client->close();
        return;
    }
    // Handed to the dispatcher thread without waiting for it; should its queue be full, the
    // socket is shut down, and the dispatcher thread notices the end of the link as a loss.
    std::shared_ptr<SocketClient> link = client;
    // Holds the SocketClient rather than this connection, which may be freed before the event
    // runs; the link may also have closed by then, hence the second isOpen().
    auto* event = new InvokeEvent(
        [link](Var, unsigned short) {
            if (link->isOpen())
                link->close();
        },
        true);
    if (!dispatcher->post(event, false))
        client->shutdownLink();
}

void SstSocketClient::closeAnswered() {
    if (client && client->isOpen() && dispatcher->onDispatcherThread()) {
        // On this thread the descriptor of an open link is still this connection's.
        unsigned char scrap[4096];
        // At most 16 reads of 4096 bytes, 65536 in all, so a peer that keeps sending cannot hold
        // the dispatcher thread here. It ends earlier when nothing waits or the peer has closed.
        for (int i = 0; i < 16 && ::recv(descriptor, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
        }
    }
    closeLink();
}

std::shared_ptr<RequestOrigin> SstSocketClient::newRequest(int64_t nowMs, bool announcement) {
    // Balanced by the token: its release() leads to requestDone(), which takes this one back.
    ++inFlight;
    auto request = std::make_shared<SstRequest>(weakSelf.lock(), announcement);
    std::lock_guard<std::mutex> guard(requestsLock);
    // The list holds weak references, so it does not keep a request alive; finished ones are
    // cleared from the front as new ones come.
    while (!requests.empty() && requests.front().second.expired())
        requests.pop_front();
    // With maxRequestsInFlight 8 the full sweep starts above 48 entries, so one long-running
    // request at the front cannot let the list grow with finished ones.
    if (requests.size() > 4u * static_cast<std::size_t>(flow.maxRequestsInFlight) + 16) {
        // An old one still running: the done ones behind it go too.
        std::erase_if(requests, [](const auto& r) { return r.second.expired(); });
    }
    requests.emplace_back(nowMs, request);
    return request;
}

void SstSocketClient::expireRequests(int64_t before) {
    std::vector<std::shared_ptr<SstRequest>> expiring;
    {
        std::lock_guard<std::mutex> guard(requestsLock);
        // Stops at the first request that is both alive and recent enough, which relies on the
        // oldest being in front. With `before` 5000, live ones taken at 1000 and 4000 go and one
        // at 6000 stays.
        while (!requests.empty() &&
               (requests.front().second.expired() || requests.front().first < before)) {
            if (std::shared_ptr<SstRequest> r = requests.front().second.lock())
                expiring.push_back(std::move(r));
            requests.pop_front();
        }
    }
    // Released outside requestsLock, because release() goes on into requestDone() and may post a
    // flow check. The handlers still run; the requests merely stop counting.
    for (const std::shared_ptr<SstRequest>& r : expiring)
        r->release();
}

void SstSocketClient::requestDone() {
    const int left = --inFlight;
    // left + 1 is the count before this one ended. With a maximum of 8, going from 8 to 7 asks for
    // a check, while 7 to 6 does not.
    if (left + 1 >= flow.maxRequestsInFlight)
        requestFlowCheck();
}

bool SstSocketClient::overBound() {
    // owedBytes() takes `lock`, so this must not be called while holding it.
    return flow.readingPauses(owedBytes(), inFlight.load());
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
                // Cleared before the check runs, so a change that comes during it queues another
                // check instead of being lost.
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
    if (client) {
        // Unbound first, so that this close no longer reaches the server's handlers.
        client->unbindAll();
        closeLink();
    }
    std::lock_guard<std::mutex> guard(lock);
    // Later frames are refused in enqueue(), and with the debt cleared the writer's next
    // writeOwed() returns true and lets go. Repeating all this changes nothing.
    closing = true;
    debt.clear();
}

} // namespace ZEZ_KAR2204
