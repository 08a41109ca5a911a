/*
 * Connects two sides: ModBus clients accepted on two TCP ports, and one link to the controller
 * whose signals are decoded into mStore and which carries the clients' commands the other way.
 * Sockets and timer work meet on the shared dispatcher thread; the connection table, the places
 * and the held parameter writes belong to that thread and have no lock, while the link pointer is
 * guarded by mLinkLock. init() must run once the object is owned by a shared_ptr, since the timers
 * and connections hold only weak references to it. shutdown() takes things down in the order of
 * their dependence, with the dispatcher last. Parameter writes are paced, and other commands first
 * push out what is held so that the order of a client's commands is kept.
 */
#include "ModBusIf.h"

#include "ModBusConnection.h"

#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"
#include "basis/SignalFrame.h"
#include "records/EventMsg.h"
#include "records/MeasuredValue.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Signal;
namespace MT = Signal::MeasuredType;

namespace {

// Indexed by the sample point minus one, here and in SwitchSignals; setPump() and setSwitch()
// check the range first.
constexpr unsigned short PumpSignals[] = {USER_ZEZ_PUMP1, USER_ZEZ_PUMP2, USER_ZEZ_PUMP3,
                                          USER_ZEZ_PUMP4};
constexpr unsigned short SwitchSignals[] = {USER_ZEZ_SWITCH1, USER_ZEZ_SWITCH2, USER_ZEZ_SWITCH3,
                                            USER_ZEZ_SWITCH4};

constexpr short LocalControlParameterId = 611;
constexpr short PAHRangeParameterId = 5000;

// The alarms whose index lies beyond the controller's 32-bit alarm word (TPB sample points 3
// and 4 draining, coils 40 and 41): their state follows the codes of their events and, at
// link-up, the list of active alarms.
struct AlarmBeyondWord {
    // Counted from zero like the bits of the alarm word: bits 0 to 31 fill the word, so 32 is the
    // first index that does not fit.
    int index;
    EventMsg::Code set;
    EventMsg::Code clear;
};
constexpr AlarmBeyondWord AlarmsBeyondWord[] = {
    {32, 0x403000be, 0x404000bf},
    {33, 0x403000c0, 0x404000c1},
};

// The payload of a signal without one.
Var empty() {
    return Var(Var::CharType);
}

// Reads one measured value with its class header from a ByteBuf payload.
template <class T> T readMeasured(const Var& v) {
    // A local copy, because the stream reads through a pointer to it and moves its read position.
    // An exception from the reading leaves through the handler and ends in guarded().
    ByteBuf buf = v.toByteBufType();
    ByteStream stream(&buf);
    T value;
    stream >> value;
    return value;
}

// The sample point (1-4) of a kind in a run of four consecutive kinds, or 0.
int pointOf(unsigned kind, unsigned first) {
    // With `first` as the kind of point 1, first + 2 gives 3, while first + 4 and anything below
    // `first` give 0. Callers use the 0 as "not one of these kinds".
    return kind >= first && kind < first + 4 ? static_cast<int>(kind - first) + 1 : 0;
}

} // namespace

namespace {
// The time-outs are looked at only this often, so a download or an idle connection can outlive its
// limit by about a second.
constexpr int DownloadWatchPeriodMs = 1000;
}

ModBusIf::ModBusIf(ModBusIfConfig config)
    : mConfig(std::move(config)), mDispatcher(std::make_shared<SocketDispatcher>()),
      mPlaces(mConfig.maxConnections, mConfig.idleTimeoutMs),
      mDownload(
          [this](unsigned short id, const Var& v) {
              send({{id, v}});
          },
          mConfig.downloadTimeoutMs, mConfig.logIntervalMs) {
    // One limiter for each kind of client message, so that a flood of one kind does not use up the
    // lines of another.
    for (std::size_t i = 0; i < static_cast<std::size_t>(ClientLine::Count); ++i)
        mLines.push_back(std::make_unique<LogLimiter>(mConfig.logIntervalMs));
    setName("ModBusIf");
    LogName("ModBusIf");
}

ModBusIf::~ModBusIf() {
    shutdown();
}

// A payload that does not decode costs only that one signal: the exception stops here instead of
// unwinding into the dispatcher thread that called the handler. What the handler stored before the
// throw stays stored.
template <class F> void ModBusIf::guarded(unsigned short id, F&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        ZELLogMsg(LogToBoth, "modbusd: %s from the controller dropped: %s",
                  Signal::getName(id).c_str(), e.what());
    }
}

// The steps are ordered so that each callback finds what it needs: the pace timer is there before
// a client can write, and the link's handlers are bound before it connects. A client may be
// accepted before mClient is set; its commands are then answered with LinkSend::Gone.
void ModBusIf::init(bool debug, const char* address) {
    mDebug = debug;
    // Each tick while a parameter write is held; made before any client can write, started and
    // stopped on the shared dispatcher thread, where it is also destroyed.
    mPaceTimer = std::make_unique<Timer>("Parameter pace", pool());
    mPaceTimer->setTimeout(static_cast<int>(TimerPool::TickMs));
    mPaceTimer->setRepeat(true);
    mPaceTimer->bind(std::make_shared<DirectConnection>(
        TIMEOUT, [self = weak_from_this(),
                  dispatcher = std::weak_ptr<SocketDispatcher>(mDispatcher)](Var, unsigned short) {
            // Both references are weak: a tick that arrives during or after the teardown finds
            // nothing to lock and does nothing. Capturing shared pointers here would let the timer
            // keep its own owner alive.
            if (std::shared_ptr<SocketDispatcher> d = dispatcher.lock())
                d->invokeAsync(
                    [self](Var, unsigned short) {
                        if (std::shared_ptr<ModBusIf> me = self.lock())
                            me->paceParameters();
                    },
                    0);
        }));
    // Both servers report to the same acceptConnection() and run on the same dispatcher, so the
    // two ports share one set of places and need no locking between them.
    mServer1 = std::make_unique<SocketServer>(mDispatcher, mConfig.pool);
    mServer2 = std::make_unique<SocketServer>(mDispatcher, mConfig.pool);
    for (SocketServer* server : {mServer1.get(), mServer2.get()})
        server->bind(
            std::make_shared<DirectConnection>(SERVER_NEW_CLIENT, [this](Var v, unsigned short) {
                acceptConnection(v.toInt32Type());
            }));
    mServer1->runTCP(mConfig.port1);
    mServer2->runTCP(mConfig.port2);

    // Once a second: the download's and the client connections' time-outs.
    mDownloadWatch = std::make_unique<Timer>("Download watch", pool());
    mDownloadWatch->setTimeout(DownloadWatchPeriodMs);
    mDownloadWatch->setRepeat(true);
    // Fires on the pool's tick thread, which must not end up destroying this object (and its
    // timer): it only posts the check to the shared dispatcher thread.
    std::weak_ptr<ModBusIf> self = weak_from_this();
    // Kept apart from `self` so that the tick thread can post without taking a strong reference to
    // this object. Were it the last one, the destructor would run on the timer's own thread.
    std::weak_ptr<SocketDispatcher> dispatcher = mDispatcher;
    mDownloadWatch->bind(
        std::make_shared<DirectConnection>(TIMEOUT, [self, dispatcher](Var, unsigned short) {
            if (std::shared_ptr<SocketDispatcher> d = dispatcher.lock())
                d->invokeAsync(
                    [self](Var, unsigned short) {
                        if (std::shared_ptr<ModBusIf> me = self.lock()) {
                            me->checkDownload();
                            me->closeIdleConnections();
                        }
                    },
                    0);
        }));
    mDownloadWatch->start();

    {
        // Other threads read mClient under this lock, in queueBytes() for instance, so the pointer
        // is published under it as well.
        MutexLocker locker(mLinkLock);
        mClient = std::make_shared<SocketClient>(mDispatcher, -1, mConfig.pool);
    }
    mClient->setRetries(mConfig.controllerRetries);
    mClient->setQueueLimit(mConfig.linkQueueBytes);
    // Bound before the connect calls below, so that the first CONNECTED signal is not missed; its
    // handler asks for the state and the alarm words.
    bindLink();
    if (address)
        mClient->connectTCP(address, mConfig.controllerPort);
    else
        mClient->connectLocal(mConfig.controllerPath);
    if (Task::restartCheck())
        send({{USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(RestartProcessCode)}});
    // The alarm and warning words are asked for by handleConnectionStatus each time the link
    // comes up, so they are current after a controller restart or a start before it.
}

// Ties each controller signal to its member function through one table. A new signal needs only a
// row here and a handler that takes the payload; the wrapping in guarded() comes with it.
void ModBusIf::bindLink() {
    using Handler = void (ModBusIf::*)(const Var&);
    struct Incoming {
        unsigned short id;
        Handler handler;
    };
    static const Incoming incoming[] = {
        {SPE_ZEZ_TEMPERATURE, &ModBusIf::readTemp},
        {SPE_ZEZ_TEMPERATURE_AVG, &ModBusIf::readTempAvg},
        {SPE_ZEZ_PRESSURE, &ModBusIf::readPressure},
        {SPE_ZEZ_TPA_AVG_READY, &ModBusIf::readCurrentTPA},
        {SPE_ZEZ_FLOW_SWITCH, &ModBusIf::readFlowSwitch},
        {SPE_ZEZ_CONCENTRATION_AVG, &ModBusIf::readConcentration},
        {ZEZ_USER_STATE_CHANGED, &ModBusIf::readSPEState},
        {ZEZ_USER_STATE_ACK, &ModBusIf::readSPEState},
        {CONNECTED, &ModBusIf::handleConnectionStatus},
        {ZEZ_EVENT, &ModBusIf::onEvent},
        {ZEZ_USER_PAR_CURRENT, &ModBusIf::handleParam},
        {ZEZ_USER_GET_ALARM_STATES_ACK, &ModBusIf::readAlarmStates},
        {ZEZ_USER_GET_WARNING_STATES_ACK, &ModBusIf::readWarningStates},
        {ZEZ_USER_CURRENT_ALARM_EVENTS, &ModBusIf::readActiveAlarms},
        {ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK, &ModBusIf::onRangeDownload},
        {ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK, &ModBusIf::onRecordsDownload},
        // A lost link announces RETRY while it has attempts left, else DISCONNECTED.
        {RETRY, &ModBusIf::handleLinkLost},
        {DISCONNECTED, &ModBusIf::handleLinkGone},
    };
    for (const Incoming& in : incoming) {
        const Handler handler = in.handler;
        mClient->bind(
            std::make_shared<DirectConnection>(in.id, [this, handler](Var v, unsigned short id) {
                // The signal's id is passed along only for the log line that guarded() writes when
                // the handler throws.
                guarded(id, [&] { (this->*handler)(v); });
            }));
    }
}

// Stops the sources of new work first (watch timer, servers), then the connections, then the link,
// and the dispatcher at the end, because the steps before it are still posted to that thread. A
// second call returns at once, so the destructor may follow an explicit shutdown.
void ModBusIf::shutdown() {
    {
        // Only the flag is guarded. The lock is given up before the blocking call below, so that
        // it is not held while another thread's work is awaited.
        MutexLocker locker(mShutdownLock);
        if (mShutDown)
            return;
        mShutDown = true;
    }
    mDownloadWatch.reset();
    mServer1.reset();
    mServer2.reset();
    // The connections are closed and destroyed on the thread that reads them.
    mDispatcher->invokeAsync(
        [this](Var, unsigned short) {
            // The table is emptied before the connections are destroyed. Their destructors close
            // them, which can report back through connectionClosed(); by then mConnections is
            // already empty and is not changed in the middle of its own clear().
            std::map<std::uint64_t, std::shared_ptr<ModBusConnection>> connections;
            connections.swap(mConnections);
            connections.clear();
            mPaceTimer.reset();
        },
        Task::AsyncBlockingPost | Task::AsyncWaitDone);
    // A second reference, so that the link can be closed outside mLinkLock, which send() and
    // controllerLinkOpen() take too. mClient is reset only after the close, and the last reference
    // here goes after that.
    std::shared_ptr<SocketClient> link;
    {
        MutexLocker locker(mLinkLock);
        link = mClient;
    }
    if (link)
        link->close();
    unbindAll();
    {
        MutexLocker locker(mLinkLock);
        mClient.reset();
    }
    link.reset();
    mDispatcher->quit();
    // Closed connections may still have queued their release; they find an empty table.
}

// Runs on the shared dispatcher thread. The choice is made first, then the replaced connection is
// closed, then the newcomer is entered, and only at the end does it take over the descriptor.
// Until then the descriptor belongs to this function, which is why the refusal has to close it
// here.
void ModBusIf::acceptConnection(int descriptor) {
    if (mDebug)
        std::fprintf(stderr, "New ModBus connection on %d\n", descriptor);
    // Stays 0 when the peer cannot be read or is not IPv4. All such clients count as one address
    // when places are shared out.
    std::uint32_t address = 0;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET)
        address = peer.sin_addr.s_addr;
    char from[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    // Read once, so that the choice, the logged age and the accept time agree.
    const std::uint32_t now = nowMs();
    const PlaceChoice choice = mPlaces.choose(address, now);
    if (choice.kind == PlaceChoice::Kind::Refuse) {
        ZELLogLimited(lines(ClientLine::ConnectionRefused), LogToBoth,
                      "ModBus connection on %d from %s closed: %d of %d places taken, %d by its "
                      "address, at or over its share among %d addresses and each served within "
                      "10 s, or none to spare",
                      descriptor, from, choice.taken, mConfig.maxConnections, choice.fromAddress,
                      choice.addresses);
        ::close(descriptor);
        return;
    }
    if (choice.kind == PlaceChoice::Kind::Replace) {
        // The connection can be missing from the table although its place is still taken; then
        // only the place is given back below.
        const auto victim = mConnections.find(choice.connection);
        if (victim != mConnections.end()) {
            char victimFrom[INET_ADDRSTRLEN] = "?";
            in_addr victimAddress{};
            victimAddress.s_addr = victim->second->peerAddress();
            ::inet_ntop(AF_INET, &victimAddress, victimFrom, sizeof victimFrom);
            ZELLogLimited(lines(ClientLine::ConnectionReplaced), LogToBoth,
                          "ModBus connection limit of %d reached: connection on %d from %s, "
                          "served %u s ago, closed for a new one from %s",
                          mConfig.maxConnections, victim->second->descriptor(), victimFrom,
                          (now - mPlaces.lastServedMs(choice.connection)) / 1000, from);
            // Its close reports through connectionClosed, which frees the place at once.
            victim->second->close();
        }
        // Repeated on purpose: for a connection closed just above this changes nothing, and for
        // one not found in the table it is what frees the place for the newcomer.
        mPlaces.closed(choice.connection);
    }
    // Counted up for each accepted connection and used as the key in both mConnections and
    // mPlaces. A descriptor would not do, as the system hands the same number out again after a
    // close.
    const std::uint64_t serial = ++mNextSerial;
    auto connection = std::make_shared<ModBusConnection>(weak_from_this(), mDispatcher, serial,
                                                         mDebug.load(), mConfig.pool);
    // Both tables are filled before adopt(), because a connection that fails at once reports its
    // loss under this serial. Entered afterwards, the dead connection would hold a place until the
    // idle check found it.
    mConnections[serial] = connection;
    mPlaces.opened(serial, address, now);
    connection->adopt(descriptor, address);
}

// A client that sends no complete request for the idle time-out is closed: otherwise idle or
// half-frame connections could hold every place and lock out every other client. Closed
// connections whose release event was lost go here too.
void ModBusIf::closeIdleConnections() {
    // idle() returns a list of its own, so closing connections in the loop may change mPlaces
    // without disturbing the iteration.
    for (const std::uint64_t serial : mPlaces.idle(nowMs())) {
        const auto it = mConnections.find(serial);
        if (it == mConnections.end()) {
            mPlaces.closed(serial);
            continue;
        }
        ZELLogLimited(lines(ClientLine::IdleClosed), LogToStderr,
                      "ModBus connection on %d idle for %u s, closed", it->second->descriptor(),
                      mConfig.idleTimeoutMs / 1000);
        // The close frees the place through connectionClosed() and queues the removal of the
        // object, so the entry stays in mConnections for the moment and the sweep below takes it
        // out.
        it->second->close();
    }
    // erase() returns the next entry, so the iterator stays valid while entries go. A removal
    // still queued for the same serial then finds nothing, which does no harm.
    for (auto it = mConnections.begin(); it != mConnections.end();) {
        if (it->second->isOpen()) {
            ++it;
            continue;
        }
        mPlaces.closed(it->first);
        it = mConnections.erase(it);
    }
}

// Called as soon as a whole request is there, before it is carried out. It restarts the
// connection's idle time and its keep time against newcomers, whatever becomes of the reply.
void ModBusIf::connectionServed(std::uint64_t serial) {
    mPlaces.served(serial, nowMs());
}

// The work is split in two: the place is given back at once, so that the next newcomer is judged
// by the right numbers, while the object is released later. A call from another thread first moves
// itself to the dispatcher thread, since neither table has a lock.
void ModBusIf::connectionClosed(std::uint64_t serial) {
    std::weak_ptr<ModBusIf> self = weak_from_this();
    if (!mDispatcher->onDispatcherThread()) {
        mDispatcher->invokeAsync(
            [self, serial](Var, unsigned short) {
                if (std::shared_ptr<ModBusIf> me = self.lock())
                    me->connectionClosed(serial);
            },
            0);
        return;
    }
    mPlaces.closed(serial);
    // The object may be inside its own callback now: it is freed by an event of its own. Should
    // the queue be full (here or above), the once-a-second watch frees it and its place.
    mDispatcher->invokeAsync(
        [self, serial](Var, unsigned short) {
            if (std::shared_ptr<ModBusIf> me = self.lock())
                me->mConnections.erase(serial);
        },
        0);
}

TimerPool* ModBusIf::pool() const {
    return mConfig.pool ? mConfig.pool : TimerPool::instance();
}

// Wraps with the pool's tick count; only differences of it are used.
std::uint32_t ModBusIf::nowMs() const {
    return pool()->ticks() * TimerPool::TickMs;
}

// 0 before init() has made the server and after shutdown() has removed it.
int ModBusIf::boundPort1() const {
    return mServer1 ? mServer1->boundPort() : 0;
}
int ModBusIf::boundPort2() const {
    return mServer2 ? mServer2->boundPort() : 0;
}

// From another thread the call repeats itself on the dispatcher thread and waits for the end,
// which is why the lambda may write to a local by reference.
int ModBusIf::openConnections() {
    if (!mDispatcher->onDispatcherThread()) {
        int n = 0;
        mDispatcher->invokeAsync([&](Var, unsigned short) { n = openConnections(); },
                                 Task::AsyncBlockingPost | Task::AsyncWaitDone);
        return n;
    }
    return mPlaces.taken();
}

bool ModBusIf::controllerLinkOpen() {
    MutexLocker locker(mLinkLock);
    return mClient && mClient->isOpen();
}

// ---- Commands ----

namespace {

// The frames one after another; false when one cannot be built (logged).
bool frameBytes(std::initializer_list<std::pair<unsigned short, Var>> frames,
                std::vector<unsigned char>& bytes) {
    // The frames are joined into one block, so that commands belonging together are handed to the
    // link in a single call. If one cannot be built, `bytes` may already hold the ones before it,
    // and the callers then drop the whole block.
    for (const auto& [id, value] : frames) {
        SignalFrameBuffer frame;
        if (!frame.build(id, value))
            return false;
        bytes.insert(bytes.end(), frame.data(), frame.data() + frame.size());
    }
    return true;
}

} // namespace

// The result tells the caller what became of the command: Sent means written or queued, Busy that
// the queue is full, Down that the link is closed but may return, and Gone that it has been given
// up or the frame could not be built.
LinkSend ModBusIf::send(std::initializer_list<std::pair<unsigned short, Var>> frames) {
    std::vector<unsigned char> bytes;
    if (!frameBytes(frames, bytes))
        return LinkSend::Gone; // cannot be sent at all
    // Held parameter writes go ahead of any other command: a client that sets a parameter and then
    // starts measuring expects the new value to be in force. Only the dispatcher thread may do
    // this, as the pacer belongs to it. sendHeldParameters() uses queueBytes() and not send(), so
    // it does not come back here.
    if (mDispatcher->onDispatcherThread() && mParameterPacer.holding())
        sendHeldParameters(true);
    return queueBytes(bytes);
}

// Sends a parameter write at once when the pacer allows it, and otherwise keeps it for the timer.
// Since the client gets its answer now, the link's state and queue are checked before the pacer is
// asked, so that a write the link would turn down is not accepted and then held.
LinkSend ModBusIf::sendParameter(short id,
                                 std::initializer_list<std::pair<unsigned short, Var>> frames) {
    // The pacer and the held writes are not locked, so a call from another thread goes out without
    // pacing.
    if (!mDispatcher->onDispatcherThread())
        return send(frames);
    std::vector<unsigned char> bytes;
    if (!frameBytes(frames, bytes))
        return LinkSend::Gone;
    std::shared_ptr<SocketClient> link;
    {
        MutexLocker locker(mLinkLock);
        link = mClient;
    }
    if (!link)
        return LinkSend::Gone;
    // A held write is answered as the link would answer it now.
    if (!link->isOpen())
        return mLinkGone.load() ? LinkSend::Gone : LinkSend::Down;
    // A write that fills the queue exactly is still taken: with a limit of 1000 bytes and 960
    // held, 40 more pass and 41 are answered as busy.
    if (link->heldBytes() + bytes.size() > mConfig.linkQueueBytes)
        return LinkSend::Busy;
    // True lets the write go out now and begins the parameter's interval; false means that the
    // pacer has noted the id as held, so its bytes must be stored below.
    if (mParameterPacer.offer(id, nowMs()))
        return queueBytes(bytes);
    // A newer write of the same parameter replaces the one still held. If 1 went out and 2 and 3
    // follow within the interval, only 3 is sent when it ends.
    mHeldParameters[id] = std::move(bytes);
    // The timer runs only while something is held. The flag avoids a second start and is changed
    // on the dispatcher thread alone.
    if (!mPaceTimerRunning && mPaceTimer) {
        mPaceTimer->start();
        mPaceTimerRunning = true;
    }
    // Reported as sent although it is only held; should the link be given up before its turn
    // comes, the log line in sendHeldParameters() is the only trace.
    return LinkSend::Sent;
}

// With `all` set everything held goes out regardless of its interval, as send() needs it;
// otherwise only the writes whose interval is over go.
void ModBusIf::sendHeldParameters(bool all) {
    const std::uint32_t now = nowMs();
    for (const short id : all ? mParameterPacer.takeAll(now) : mParameterPacer.due(now)) {
        const auto held = mHeldParameters.find(id);
        if (held == mHeldParameters.end())
            continue;
        const LinkSend sent = queueBytes(held->second);
        // Both can pass, so the bytes stay in mHeldParameters. takeAll() or due() has already
        // taken the id out of the pacer, and it has to be offered again or the write would never
        // come up.
        if (sent == LinkSend::Busy || sent == LinkSend::Down) {
            mParameterPacer.offer(id, now); // its interval has just begun: held again
            continue;
        }
        if (sent == LinkSend::Gone)
            ZELLogMsg(LogToBoth,
                      "modbusd: parameter %d written by a client dropped: the link "
                      "to the controller is down",
                      static_cast<int>(id));
        mHeldParameters.erase(held);
    }
    // Checked after the loop, because writes offered again keep the pacer holding and the timer
    // must go on for them.
    if (!mParameterPacer.holding() && mPaceTimerRunning) {
        if (mPaceTimer)
            mPaceTimer->stop();
        mPaceTimerRunning = false;
    }
}

// The pointer is copied under the lock and used outside it. The copy keeps the client object alive
// for the write even if shutdown() resets mClient meanwhile.
LinkSend ModBusIf::queueBytes(const std::vector<unsigned char>& bytes) {
    std::shared_ptr<SocketClient> link;
    {
        MutexLocker locker(mLinkLock);
        link = mClient;
    }
    if (!link)
        return LinkSend::Gone;
    switch (link->queueWrite(bytes.data(), bytes.size())) {
    case SocketClient::QueueResult::Written:
    // Held counts as sent: the link has the bytes in its own queue. This is separate from
    // mHeldParameters, which the link knows nothing about.
    case SocketClient::QueueResult::Held:
        return LinkSend::Sent;
    case SocketClient::QueueResult::Full:
        return LinkSend::Busy;
    case SocketClient::QueueResult::Closed:
        break;
    }
    // A closed link is Gone once DISCONNECTED has been announced and Down while it is still
    // retrying. CONNECTED with a value other than 0 clears the flag again.
    return mLinkGone.load() ? LinkSend::Gone : LinkSend::Down;
}

LinkSend ModBusIf::startMeasuring() {
    return send({{USER_ZEZ_START_MEASURING, empty()}});
}
LinkSend ModBusIf::stopMeasuring() {
    return send({{USER_ZEZ_STOP_MEASURING, empty()}});
}

// Two frames in a fixed order: the value is set first, then the copy signal follows. They are
// paced and held as one write under the parameter's id, so the second does not go without the
// first.
LinkSend ModBusIf::sendLocalControl(bool on) {
    return sendParameter(
        LocalControlParameterId,
        {{USER_ZEZ_DB_SET_EDIT, ParameterValueRecord(LocalControlParameterId, Var(on)).toVar()},
         {USER_ZEZ_DB_COPY_EDIT_ACTIVE, empty()}});
}

LinkSend ModBusIf::SetDBParameter(short id, const std::string& text) {
    return sendParameter(
        id, {{USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, ParameterValueRecord(id, Var(text)).toVar()}});
}

LinkSend ModBusIf::setTestMode(bool on) {
    return send({{USER_ZEZ_TESTMODE, Var(on)}});
}

// A point outside 1 to 4 sends nothing and is still answered as Sent; the check also keeps the
// index within the table.
LinkSend ModBusIf::setPump(int point, bool on) {
    if (point < 1 || point > 4)
        return LinkSend::Sent;
    return send({{PumpSignals[point - 1], Var(on)}});
}

LinkSend ModBusIf::setSwitch(int point, bool on) {
    if (point < 1 || point > 4)
        return LinkSend::Sent;
    return send({{SwitchSignals[point - 1], Var(on)}});
}

// The download sends its request through send() while it holds its own lock, so nothing on the
// sending path may call back into mDownload.
void ModBusIf::StartDownloadMeasurements() {
    mDownload.start(nowMs());
}

// ---- Controller signals ----

void ModBusIf::readTemp(const Var& v) {
    const Temperature t = readMeasured<Temperature>(v);
    const unsigned kind = t.getKind();
    // The board has one kind of its own and the sample points four consecutive ones, so points 1
    // to 4 are found by their distance from TEMPERATURE_SP1. Any other kind is ignored.
    if (kind == MT::TEMPERATURE_BOARD)
        mStore.setBoardTemperature(t.getTemperatureC());
    else if (int p = pointOf(kind, MT::TEMPERATURE_SP1))
        mStore.setTPATemperature(p, t.getTemperatureC());
}

// Of the averaged temperatures only the HVR one is stored; the sample points take theirs from
// readTemp().
void ModBusIf::readTempAvg(const Var& v) {
    const Temperature t = readMeasured<Temperature>(v);
    if (t.getKind() == MT::TEMPERATURE_HVR)
        mStore.setHVRTemperature(t.getTemperatureC());
}

void ModBusIf::readPressure(const Var& v) {
    const Pressure p = readMeasured<Pressure>(v);
    if (int point = pointOf(p.getKind(), MT::PRESSURE_SP1))
        mStore.setTPAPressure(point, p.getPressureBar());
    else
        ZELLogMsg(LogToBoth, "PLEASE IMPLEMENT! Unknown pressure type: %d (%f)",
                  static_cast<int>(p.getKind()), static_cast<double>(p.getPressureBar()));
}

void ModBusIf::readCurrentTPA(const Var& v) {
    mStore.setCurrentTPA(v.toInt32Type());
}

void ModBusIf::readFlowSwitch(const Var& v) {
    mStore.setFlowSwitch(v.toBoolType());
}

void ModBusIf::readConcentration(const Var& v) {
    const Concentration c = readMeasured<Concentration>(v);
    float value = c.getConcentrationPPM();
    // Replaced before the switch, so that -1 stands for "no value" in every concentration and no
    // NaN reaches the store.
    if (std::isnan(value))
        value = -1.0f;
    switch (c.getKind()) {
    case MT::CONC_PAH:
        mStore.setPAH(value);
        break;
    case MT::CONC_RAW_PAH:
        mStore.setRawPAH(value);
        break;
    case MT::CONC_PH:
        mStore.setPH(value);
        break;
    case MT::CONC_TURBIDITY:
        mStore.setTurbidity(value);
        break;
    case MT::CONC_PAH_PHE:
        mStore.setPAHPhe(value);
        break;
    default:
        break;
    }
}

void ModBusIf::readSPEState(const Var& v) {
    mStore.applyControllerState(v.toInt32Type());
}

// Every change of the link's state asks for the mode; a link that is (re)established also
// asks for the alarm and warning words, which the controller sends only on request.
void ModBusIf::handleConnectionStatus(const Var& v) {
    // Cleared before the requests below, so that they and later commands are judged as on a live
    // link.
    if (v.toInt32Type() != 0)
        mLinkGone = false;
    send({{USER_ZEZ_GET_STATE, empty()}});
    if (v.toInt32Type() != 0) {
        send({{USER_ZEZ_GET_ALARM_STATES, empty()}});
        send({{USER_ZEZ_GET_WARNING_STATES, empty()}});
    }
}

// One event can update two things: the state of an alarm beyond the 32-bit word, matched by its
// full code, and the last notification, warning or alarm, chosen by its type.
void ModBusIf::onEvent(const Var& v) {
    ByteBuf buf = v.toByteBufType();
    ByteStream stream(&buf);
    EventMsg msg;
    stream >> msg;
    // An event in the version 1 form is left out, even if its code is the same as one in the
    // table.
    for (const AlarmBeyondWord& a : AlarmsBeyondWord)
        if (!msg.isVersion1() && (msg.code == a.set || msg.code == a.clear))
            mStore.setAlarmState(a.index, msg.code == a.set);
    // Only the low 12 bits are kept. The cases below then OR in a digit for the kind of event:
    // number 0x00B becomes 0x10B for a warning set, 0x20B for one cleared, 0x30B for an alarm set
    // and 0x40B for one cleared.
    const std::uint32_t number = msg.number() & 0xFFFu;
    switch (msg.type()) {
    case EventMsg::Notification:
        mStore.addNotification(number);
        break;
    case EventMsg::WarningSet:
        mStore.addWarning(number | 0x100u, true);
        break;
    case EventMsg::WarningCleared:
        mStore.addWarning(number | 0x200u, false);
        break;
    case EventMsg::AlarmSet:
        mStore.addAlarm(number | 0x300u, true);
        break;
    case EventMsg::AlarmCleared:
        mStore.addAlarm(number | 0x400u, false);
        break;
    default:
        break;
    }
}

// A record that does not parse is reported by status and dropped here, while a value that does not
// convert to the expected type may throw and is then caught by guarded(). Parameters not listed
// are ignored.
void ModBusIf::handleParam(const Var& v) {
    ParameterValueRecord record;
    const ParameterValueRecord::Status status = ParameterValueRecord::parse(v, record);
    if (status != ParameterValueRecord::Status::Ok) {
        ZELLogMsg(LogToBoth, "modbusd: parameter record from the controller dropped: %s",
                  ParameterValueRecord::statusText(status));
        return;
    }
    switch (record.id) {
    case LocalControlParameterId:
        mStore.setLocalControl(record.value.toBoolType());
        break;
    case 1600:
        mStore.setText(ValueStore::PartNumber, record.value.toStringType());
        break;
    case 1610:
        mStore.setText(ValueStore::Revision, record.value.toStringType());
        break;
    case 1620:
        mStore.setText(ValueStore::SerialNumber, record.value.toStringType());
        break;
    case 1630:
        mStore.setText(ValueStore::SoftwareRev, record.value.toStringType());
        break;
    case 1650:
        mStore.setText(ValueStore::OsVersion, record.value.toStringType());
        break;
    case PAHRangeParameterId: {
        const std::string text = record.value.toStringType();
        // The three known texts become the codes 0, 1 and 2. Any other text leaves the stored
        // range as it was.
        if (text == "0-50")
            mStore.setPAHRange(0);
        else if (text == "0-500")
            mStore.setPAHRange(1);
        else if (text == "0-5000")
            mStore.setPAHRange(2);
        break;
    }
    default:
        break;
    }
}

void ModBusIf::readAlarmStates(const Var& v) {
    // The word is a set of bits and not a number: with alarm 31 active the received value is
    // negative, and the cast keeps its bits unchanged.
    mStore.setAlarmStates(static_cast<std::uint32_t>(v.toInt32Type()));
}

// The active alarms' records, lowest index first (u16 count, then each record with its class
// header): the alarms beyond the word are active exactly when the list holds their raising
// event. The list is read whole before anything is taken from it.
void ModBusIf::readActiveAlarms(const Var& v) {
    ByteBuf buf = v.toByteBufType();
    ByteStream stream(&buf);
    unsigned char countBytes[2];
    stream.read(reinterpret_cast<char*>(countBytes), 2);
    // Low byte first: 02 00 means that two records follow.
    const unsigned count = countBytes[0] | (countBytes[1] << 8);
    // Starts out all false, so an alarm missing from the list is cleared in the store, even one
    // that was active before the link went down.
    bool active[std::size(AlarmsBeyondWord)] = {};
    for (unsigned i = 0; i < count; ++i) {
        EventMsg msg;
        stream >> msg;
        for (std::size_t k = 0; k < std::size(AlarmsBeyondWord); ++k)
            if (!msg.isVersion1() && msg.code == AlarmsBeyondWord[k].set)
                active[k] = true;
    }
    // Reached only when the whole list has been read. A list cut short throws earlier and leaves
    // the stored states untouched.
    for (std::size_t k = 0; k < std::size(AlarmsBeyondWord); ++k)
        mStore.setAlarmState(AlarmsBeyondWord[k].index, active[k]);
}

void ModBusIf::readWarningStates(const Var& v) {
    // Only the five lowest bits are kept: 0xE3 is stored as 0x03.
    mStore.setWarningStates(static_cast<std::uint32_t>(v.toInt32Type()) & 0x1Fu);
}

// ---- Measurement download ----

void ModBusIf::onRangeDownload(const Var& v) {
    // The download gets its times from the same clock in start(), the replies and the time-out
    // check, which their differences depend on.
    mDownload.onRange(v, nowMs());
}

void ModBusIf::onRecordsDownload(const Var& v) {
    mDownload.onRecords(v, nowMs());
}

// Called for a link that is still retrying as well: the download ends at once and is not taken up
// again when the link returns.
void ModBusIf::handleLinkLost(const Var&) {
    mDownload.linkLost();
}

void ModBusIf::handleLinkGone(const Var& v) {
    // From here on a failed send is answered as Gone instead of Down, and held parameter writes
    // are dropped instead of kept, until the link is up again.
    mLinkGone = true;
    handleLinkLost(v);
}

// Called once a second on the dispatcher thread by the timer set up in init().
void ModBusIf::checkDownload() {
    mDownload.checkTimeout(nowMs());
}
