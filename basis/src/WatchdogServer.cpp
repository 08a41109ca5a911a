#include "basis/WatchdogServer.h"

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/SysPath.h"
#include "basis/WatchdogList.h"

#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr char const* SocketPath = "/tmp/wdtsock";
constexpr char const* DevicePath = "/dev/watchdog";
// Any byte but 'V': a 'V' followed by a close (as when the process dies) would disarm the
// hardware watchdog on Linux.
constexpr char FeedByte = '1';
} // namespace

WDTServer::WDTServer(char const* listFile, TimerPool* pool)
    : mDispatcher(std::make_shared<SocketDispatcher>()),
      mPool(pool != nullptr ? pool : TimerPool::instance()), mKickTimer("WDTServer", mPool),
      mWatchdogFd(-1), mListFile(listFile != nullptr ? listFile : "") {
    mDispatcher->setName("WDTServer");
    mServer = std::make_shared<SocketServer>(mDispatcher, mPool);
    mStartClock.restart();
    mServer->bind(std::make_shared<DirectConnection>(
        Signal::SERVER_NEW_CLIENT, [this](Var value, unsigned short) { acceptConnection(value); }));
    mKickTimer.setRepeat(true);
    mKickTimer.setTimeout(KickMs);
}

WDTServer::~WDTServer() {
    mKickTimer.stop();
    mKickTimer.unbindAll();
    quit();
    mServer.reset(); // no accept runs after this
    std::vector<std::shared_ptr<SocketClient>> links;
    auto dropAll = [this, &links](Var, unsigned short) {
        {
            MutexLocker locker(mLock);
            links = mConnections.takeAll();
        }
        // Unbound first, so that closing them queues nothing that would call back here.
        for (auto& client : links)
            client->unbindAll();
        links.clear();
    };
    bool done = false;
    mDispatcher->invokeAsync(
        [&](Var v, unsigned short id) {
            dropAll(v, id);
            done = true;
        },
        Task::AsyncBlockingPost | Task::AsyncWaitDone);
    if (!done)
        dropAll(Var(0), 0); // the dispatcher no longer runs its loop
}

unsigned long WDTConnections::add(int fd, std::shared_ptr<SocketClient> client) {
    Entry& entry = mEntries[fd];
    entry.serial = ++mNextSerial;
    entry.client = std::move(client);
    return entry.serial;
}

std::shared_ptr<SocketClient> WDTConnections::remove(int fd, unsigned long serial) {
    auto found = mEntries.find(fd);
    if (found == mEntries.end() || found->second.serial != serial)
        return nullptr;
    std::shared_ptr<SocketClient> client = std::move(found->second.client);
    mEntries.erase(found);
    return client;
}

std::shared_ptr<SocketClient> WDTConnections::remove(int fd) {
    auto found = mEntries.find(fd);
    if (found == mEntries.end())
        return nullptr;
    std::shared_ptr<SocketClient> client = std::move(found->second.client);
    mEntries.erase(found);
    return client;
}

std::vector<std::shared_ptr<SocketClient>> WDTConnections::takeAll() {
    std::vector<std::shared_ptr<SocketClient>> clients;
    for (auto& entry : mEntries)
        clients.push_back(std::move(entry.second.client));
    mEntries.clear();
    return clients;
}

bool WDTServer::parseList() {
    std::vector<WDTListEntry> entries;
    if (!ZELReadWatchdogList(mListFile, entries))
        return false;
    MutexLocker locker(mLock);
    mNames.clear();
    mHeartbeats.clear();
    for (auto const& entry : entries) {
        mNames[entry.id] = entry.name;
        mHeartbeats[entry.id].stop();
    }
    return true;
}

bool WDTServer::open() {
    if (!parseList())
        return false;
    if (mWatchdogFd < 0) {
        mWatchdogFd = ::open(ZELSystemPath(DevicePath).c_str(), O_RDWR | O_CLOEXEC);
        if (mWatchdogFd < 0)
            return false;
    }
    // The connection does not own the server (which owns the timer): a shared owner here would
    // keep the server alive for ever. The destructor unbinds it before the task goes.
    std::shared_ptr<Task> self(std::shared_ptr<Task>(), static_cast<Task*>(this));
    mKickTimer.unbindAll();
    mKickTimer.bind(std::make_shared<QueuedConnection>(Signal::TIMEOUT, self,
                                                       [this](Var, unsigned short) { reset(0); }));
    mKickTimer.start();
    mServer->runLocal(SocketPath);
    // Listening when open() returns, so that a client started next finds the socket.
    mDispatcher->invokeAsync([](Var, unsigned short) {},
                             Task::AsyncBlockingPost | Task::AsyncWaitDone);
    return true;
}

void WDTServer::acceptConnection(int fd) {
    auto client = std::make_shared<SocketClient>(mDispatcher, fd, mPool);
    std::shared_ptr<SocketClient> replaced;
    unsigned long serial;
    {
        MutexLocker locker(mLock);
        replaced = mConnections.remove(fd);
        serial = mConnections.add(fd, client);
    }
    if (replaced)
        replaced->unbindAll(); // a stale entry; it goes here, outside the lock
    client->bind(std::make_shared<QueuedConnection>(
        Signal::WDT, mDispatcher, [this](Var value, unsigned short) { processData(value); }));
    // Bound with the serial, not just the descriptor number: see WDTConnections.
    client->bind(std::make_shared<QueuedConnection>(
        Signal::DISCONNECTED, mDispatcher,
        [this, fd, serial](Var, unsigned short) { forget(fd, serial); }));
}

void WDTServer::processData(int id) {
    MutexLocker locker(mLock);
    auto found = mHeartbeats.find(id);
    if (found != mHeartbeats.end())
        found->second.restart();
}

void WDTServer::disconnect(int fd) {
    std::shared_ptr<SocketClient> gone;
    {
        MutexLocker locker(mLock);
        gone = mConnections.remove(fd);
    }
    // The client goes with its last reference, outside the lock (closing it emits again).
}

void WDTServer::forget(int fd, unsigned long serial) {
    std::shared_ptr<SocketClient> gone;
    {
        MutexLocker locker(mLock);
        gone = mConnections.remove(fd, serial); // null for a newer connection on fd
    }
}

bool WDTServer::feedAllowed(unsigned runningMs, std::vector<unsigned> const& heartbeatAgesMs) {
    if (runningMs <= GraceMs)
        return true;
    for (unsigned age : heartbeatAgesMs) {
        if (age >= SilenceMs)
            return false;
    }
    return true;
}

void WDTServer::reset(int) {
    std::vector<unsigned> ages;
    {
        MutexLocker locker(mLock);
        for (auto const& entry : mHeartbeats)
            ages.push_back(entry.second.elapsed());
    }
    if (!feedAllowed(mStartClock.elapsed(), ages))
        return;
    ssize_t const written = ::write(mWatchdogFd, &FeedByte, 1);
    (void)written; // a failed feed is not noticed: the hardware will act
}

bool WDTServer::hasHeartbeat(int id) const {
    MutexLocker locker(mLock);
    auto found = mHeartbeats.find(id);
    return found != mHeartbeats.end() && found->second.running();
}

std::size_t WDTServer::connectionCount() const {
    MutexLocker locker(mLock);
    return mConnections.size();
}
