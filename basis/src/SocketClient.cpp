#include "basis/SocketClient.h"

#include "SocketUtil.h"
#include "basis/Event.h"
#include "basis/Log.h"
#include "basis/LogLimiter.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/sockios.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int SendTimeoutS = 30;
constexpr int WritableWaitS = 60;
constexpr int NameQuestions = 5;
constexpr int NameRetrySleepMs = 1000;

void onSigpipe(int) {
    // Installed with sigaction, so it stays; a write to a vanished peer then fails with EPIPE
    // instead of ending the process.
}

void catchSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = onSigpipe;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGPIPE, &action, nullptr);
    });
}

long monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Sleeps the whole time even when signals interrupt it.
void sleepFully(int ms) {
    timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Dispatcher thread: a descriptor that is no longer any client's.
void releaseNow(SocketDispatcher* dispatcher, int fd) {
    if (dispatcher->isRegistered(fd))
        dispatcher->unregisterDispatch_p(fd);
    else
        ::close(fd);
}

} // namespace

SocketClient::SocketClient(std::shared_ptr<SocketDispatcher> dispatcher, int fd, TimerPool* pool)
    : AbstractClient(pool), mLocalAddress(), mTcpAddress(), mPort(0),
      mDispatcher(std::move(dispatcher)), mFd(-1), mWanted(false),
      mAnchor(std::make_shared<SocketClient*>(this)) {
    if (fd >= 0)
        adopt(fd, false);
}

SocketClient::~SocketClient() {
    // No retry may start from here on.
    mRetryTimer.stop();
    mRetryTimer.unbindAll();
    close();
    auto forget = [this](Var, unsigned short) { mAnchor.reset(); };
    if (mDispatcher->onDispatcherThread()) {
        mAnchor.reset();
    } else {
        bool done = false;
        mDispatcher->invokeAsync(
            [&](Var v, unsigned short id) {
                forget(v, id);
                done = true;
            },
            Task::AsyncBlockingPost | Task::AsyncWaitDone);
        if (!done)
            mAnchor.reset(); // the dispatcher no longer runs its loop
    }
}

bool SocketClient::stillWanted() {
    MutexLocker locker(mConnectLock);
    return mWanted;
}

void SocketClient::connectLocal(std::string const& path) {
    {
        MutexLocker locker(mConnectLock);
        mTarget = socketutil::resolvePath(path);
        mConnectFn = [this]() { connectLocal_p(); };
        mWanted = true;
    }
    open();
    connect();
}

void SocketClient::connectTCP(std::string const& host, int port) {
    {
        MutexLocker locker(mConnectLock);
        mTarget = host;
        mPort = port;
        mConnectFn = [this]() { connectTCP_p(); };
        mWanted = true;
    }
    open();
    connect();
}

void SocketClient::connect() {
    std::function<void()> step;
    {
        MutexLocker locker(mConnectLock);
        step = mConnectFn;
    }
    if (!step)
        return;
    bool ran = false;
    mDispatcher->invokeAsync(
        [&](Var, unsigned short) {
            step();
            ran = true;
        },
        Task::AsyncBlockingPost | Task::AsyncWaitDone);
    if (!ran)
        setOpen_p(false); // the dispatcher no longer runs: the attempt failed
}

void SocketClient::connectLocal_p() {
    if (!stillWanted())
        return; // close() came first
    std::string target;
    {
        MutexLocker locker(mConnectLock);
        target = mTarget;
    }
    if (!socketutil::fillUnixAddress(target, mLocalAddress)) {
        ZELLogMsg(LogToStderr, "SocketClient: socket path too long or empty: \"%s\"",
                  target.c_str());
        close_p();
        return;
    }
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        close_p();
        return;
    }
    if (!socketutil::setCloseOnExec(fd) ||
        socketutil::connectFully(fd, reinterpret_cast<sockaddr*>(&mLocalAddress),
                                 sizeof mLocalAddress) != 0) {
        ::close(fd);
        close_p();
        return;
    }
    connectSocket(fd);
}

void SocketClient::connectTCP_p() {
    if (!stillWanted())
        return;
    std::string host;
    int port;
    {
        MutexLocker locker(mConnectLock);
        host = mTarget;
        port = mPort;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    for (int question = 1;; ++question) {
        int const rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (rc == 0 && found != nullptr)
            break;
        if ((rc == EAI_AGAIN || rc == EAI_NONAME) && question < NameQuestions) {
            sleepFully(NameRetrySleepMs);
            continue;
        }
        close_p();
        return;
    }
    std::memset(&mTcpAddress, 0, sizeof mTcpAddress);
    std::memcpy(&mTcpAddress, found->ai_addr, sizeof mTcpAddress);
    mTcpAddress.sin_family = AF_INET;
    mTcpAddress.sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(found);

    int const fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        close_p();
        return;
    }
    if (!socketutil::setCloseOnExec(fd) ||
        socketutil::connectFully(fd, reinterpret_cast<sockaddr*>(&mTcpAddress),
                                 sizeof mTcpAddress) != 0) {
        ::close(fd);
        close_p();
        return;
    }
    connectSocket(fd);
}

void SocketClient::connectSocket(int fd) {
    if (fd < 0) {
        close_p();
        return;
    }
    {
        MutexLocker locker(mConnectLock);
        mWanted = true;
    }
    adopt(fd, true);
}

void SocketClient::adopt(int fd, bool announce) {
    int old;
    {
        MutexLocker locker(mWriteLock);
        old = mFd.exchange(fd);
        dropHeldLocked();
    }
    if (old >= 0 && old != fd)
        release(old);

    if (!mDispatcher->canAccept(fd)) {
        ZELLogMsg(LogToStderr, "SocketClient: descriptor %d does not fit the dispatcher, closed",
                  fd);
        if (announce) {
            lose(fd);
        } else {
            {
                MutexLocker locker(mWriteLock);
                mFd = -1;
            }
            ::close(fd);
        }
        return;
    }

    if (announce) {
        int const one = 1;
        timeval const sendTimeout = {SendTimeoutS, 0};
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) != 0) {
            lose(fd);
            return;
        }
        setOpen_p(true);
    }

    if (mDispatcher->onDispatcherThread()) {
        registerReader(fd);
    } else {
        mDispatcher->invokeAsync([this, fd](Var, unsigned short) { registerReader(fd); },
                                 Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }
}

void SocketClient::registerReader(int fd) {
    if (mFd.load() != fd)
        return; // lost before it could be read; its release follows on this thread
    resetReader();
    newLinkGeneration();
    mReadPaused = false;
    mDispatcher->registerDispatch(fd, readerCallback(), mHolds.load() ? POLLIN | POLLOUT : POLLIN);
}

std::function<int(int)> SocketClient::readerCallback() {
    std::weak_ptr<SocketClient*> alive = mAnchor;
    return [alive](int ready) {
        std::shared_ptr<SocketClient*> self = alive.lock();
        if (!self || (*self)->mFd.load() != ready)
            return 0; // an old link whose release is queued behind this pass
        if ((*self)->mHolds.load() && !(*self)->flushHeld(ready))
            return 0; // the link failed and is lost
        if ((*self)->mReadPaused) {
            // Paused: what poll() reported before the pause began is not read now. An error
            // or a hang-up ends the link: the peer is gone, and what it sent and nobody
            // read goes with it. Left registered, the dispatcher would close the
            // descriptor behind this client's back.
            struct pollfd now = {ready, 0, 0};
            if (::poll(&now, 1, 0) == 1 && (now.revents & (POLLERR | POLLHUP)) != 0)
                (*self)->lose(ready);
            return 0;
        }
        return (*self)->readCB();
    };
}

void SocketClient::release(int fd) {
    if (fd < 0)
        return;
    if (mDispatcher->onDispatcherThread()) {
        releaseNow(mDispatcher.get(), fd);
        return;
    }
    // Never waits for the dispatcher thread: the caller may be a writer inside an emission.
    // If the dispatcher no longer runs, a registered descriptor is closed by its destructor.
    SocketDispatcher* dispatcher = mDispatcher.get();
    dispatcher->invokeAsync([dispatcher, fd](Var, unsigned short) { releaseNow(dispatcher, fd); },
                            Task::AsyncBlockingPost);
}

void SocketClient::lose(int fd) {
    if (fd < 0)
        return;
    // On the dispatcher thread fd cannot have been closed yet (only this thread closes
    // registered descriptors); shutting it down first frees a writer that waits on it.
    if (mDispatcher->onDispatcherThread())
        ::shutdown(fd, SHUT_RDWR);
    bool took;
    {
        MutexLocker locker(mWriteLock);
        int expected = fd;
        took = mFd.compare_exchange_strong(expected, -1);
        if (took)
            dropHeldLocked();
    }
    if (!took)
        return; // another path took it and reports the loss
    release(fd);
    setOpen_p(false);
}

void SocketClient::close_p() {
    int fd = mFd.load();
    if (fd >= 0 && mDispatcher->onDispatcherThread())
        ::shutdown(fd, SHUT_RDWR);
    {
        MutexLocker locker(mWriteLock);
        fd = mFd.exchange(-1);
        dropHeldLocked();
    }
    release(fd);
    setOpen_p(false);
}

void SocketClient::close() {
    AbstractClient::close();
    {
        MutexLocker locker(mConnectLock);
        mWanted = false;
    }
    mRetryTimer.stop(); // a pending attempt would open the link again
    if (mDispatcher->onDispatcherThread()) {
        close_p();
        return;
    }
    bool ran = false;
    mDispatcher->invokeAsync(
        [&](Var, unsigned short) {
            close_p();
            ran = true;
        },
        Task::AsyncBlockingPost | Task::AsyncWaitDone);
    if (!ran)
        close_p();
}

void SocketClient::dropLink_p() {
    lose(mFd.load());
}

int SocketClient::read_p(void* buffer, unsigned long size) {
    int const fd = mFd.load();
    if (fd < 0)
        return -1;
    ssize_t const n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return -1;
    if (n == 0) {
        // The peer's normal close: no error, so no errno text (it would be stale). A peer that
        // reconnects every second closes 86400 times a day, hence one line a minute at most.
        ZELLogLimited(mLogLimits->closedByPeer, LogToStderr, "SocketClient: nothing to read");
        lose(fd);
        return 0;
    }
    // The kernel ended the link: reset by the peer, or nothing acknowledged within the
    // socket's user time-out (a peer that vanished without a FIN).
    ZELLogLimited(mLogLimits->lostInError, LogToStderr, "SocketClient: link lost: %s",
                  std::strerror(errno));
    lose(fd);
    return static_cast<int>(n);
}

bool SocketClient::write_p(void const* data, unsigned long size) {
    int const fd = mFd.load();
    if (fd < 0)
        return false;
    if (mHolds.load()) {
        // Behind what the queue holds, never into the middle of it.
        auto const* bytes = static_cast<unsigned char const*>(data);
        mHeld.insert(mHeld.end(), bytes, bytes + size);
        return true;
    }
    catchSigpipe();
    auto const* next = static_cast<unsigned char const*>(data);
    unsigned long left = size;
    while (left > 0) {
        ssize_t const n = ::send(fd, next, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            next += n;
            left -= static_cast<unsigned long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && writeReady(WritableWaitS))
            continue;
        // Failed, or not writable for 60 s: out of use at once, closed after the lock.
        mFd = -1;
        dropHeldLocked();
        mDetached.push_back(fd);
        return false;
    }
    return true;
}

long SocketClient::writeSome(void const* data, std::size_t size) {
    MutexLocker locker(mWriteLock);
    int const fd = mFd.load();
    if (fd < 0)
        return -1;
    catchSigpipe();
    for (;;) {
        ssize_t const n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void SocketClient::shutdownLink() {
    MutexLocker locker(mWriteLock);
    int const fd = mFd.load();
    // Under the write lock the descriptor is still this client's: only the dispatcher thread
    // closes it, after taking it out of use here.
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

long SocketClient::unsentBytes() {
    MutexLocker locker(mWriteLock);
    int const fd = mFd.load();
    if (fd < 0)
        return -1;
    int held = 0;
    if (::ioctl(fd, SIOCOUTQ, &held) != 0)
        return -1;
    return held;
}

bool SocketClient::ackState(uint32_t& unacked, int64_t& lastAckAgoMs) {
    MutexLocker locker(mWriteLock);
    int const fd = mFd.load();
    if (fd < 0)
        return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_ack_recv) + sizeof info.tcpi_last_ack_recv)
        return false;
    unacked = info.tcpi_unacked;
    lastAckAgoMs = info.tcpi_last_ack_recv;
    return true;
}

void SocketClient::linkLost_p() {
    std::vector<int> lost;
    {
        MutexLocker locker(mWriteLock);
        lost.swap(mDetached);
    }
    for (int fd : lost) {
        release(fd);
        setOpen_p(false);
    }
}

void SocketClient::setReadPaused(bool paused) {
    int const fd = mFd.load();
    short const writable = mHolds.load() ? POLLOUT : 0;
    if (fd >= 0 &&
        mDispatcher->setEvents_p(fd, static_cast<short>((paused ? 0 : POLLIN) | writable)))
        mReadPaused = paused;
}

bool SocketClient::writeReady(int seconds) {
    int const fd = mFd.load();
    if (fd < 0)
        return false;
    long const deadline = monotonicMs() + seconds * 1000L;
    for (;;) {
        long left = deadline - monotonicMs();
        if (left < 0)
            left = 0;
        struct pollfd entry = {fd, POLLOUT, 0};
        int const ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready == 1;
    }
}

// ---- The write queue ----

void SocketClient::dropHeldLocked() {
    mHeld.clear();
    mHeld.shrink_to_fit();
    mHeldStart = 0;
    mHolds = false;
}

void SocketClient::setQueueLimit(std::size_t bytes) {
    MutexLocker locker(mWriteLock);
    mQueueLimit = bytes;
}

std::size_t SocketClient::heldBytes() {
    MutexLocker locker(mWriteLock);
    return mHeld.size() - mHeldStart;
}

bool SocketClient::sendHeldLocked(int fd, bool& progressed) {
    catchSigpipe();
    while (mHeldStart < mHeld.size()) {
        ssize_t const n = ::send(fd, mHeld.data() + mHeldStart, mHeld.size() - mHeldStart,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            mHeldStart += static_cast<std::size_t>(n);
            progressed = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return false;
    }
    if (mHeldStart == mHeld.size()) {
        mHeld.clear();
        mHeldStart = 0;
        mHolds = false;
    } else if (mHeldStart > mHeld.size() / 2) {
        mHeld.erase(mHeld.begin(), mHeld.begin() + static_cast<std::ptrdiff_t>(mHeldStart));
        mHeldStart = 0;
    }
    return true;
}

void SocketClient::watch_p(int fd, bool writable) {
    if (!mDispatcher->isRegistered(fd))
        return; // not read any more: its loss is on its way
    // Registered anew rather than changed in place: the dispatcher takes a descriptor woken for
    // room alone twice in a row for a hang-up that repeats, unless it was registered since.
    mDispatcher->registerDispatch_p(new SocketCallback_t{
        fd, static_cast<short>((mReadPaused ? 0 : POLLIN) | (writable ? POLLOUT : 0)), 0,
        readerCallback()});
}

void SocketClient::watchWritableLocked(int fd) {
    if (mDispatcher->onDispatcherThread()) {
        watch_p(fd, true);
        return;
    }
    // Never waits: should the dispatcher's queue be full, the next write or read of the link
    // flushes what is held.
    std::weak_ptr<SocketClient*> alive = mAnchor;
    mDispatcher->invokeAsync(
        [alive, fd](Var, unsigned short) {
            std::shared_ptr<SocketClient*> self = alive.lock();
            if (self && (*self)->mFd.load() == fd && (*self)->mHolds.load())
                (*self)->watch_p(fd, true);
        },
        0);
}

SocketClient::QueueResult SocketClient::queueWrite(void const* data, std::size_t size) {
    MutexLocker locker(mWriteLock);
    int const fd = mFd.load();
    if (fd < 0)
        return QueueResult::Closed;
    std::size_t const held = mHeld.size() - mHeldStart;
    auto const* bytes = static_cast<unsigned char const*>(data);
    std::size_t taken = 0;
    if (held > 0) {
        if (held + size > mQueueLimit)
            return QueueResult::Full;
    } else {
        catchSigpipe();
        while (taken < size) {
            ssize_t const n = ::send(fd, bytes + taken, size - taken, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                taken += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            // Failed: shut down, so that the reader ends the link and reports the loss.
            ::shutdown(fd, SHUT_RDWR);
            return QueueResult::Closed;
        }
        if (taken == size)
            return QueueResult::Written;
        if (taken == 0 && size > mQueueLimit)
            return QueueResult::Full;
        // What the socket took in part is finished whatever the bound: the stream stays whole.
    }
    mHeld.insert(mHeld.end(), bytes + taken, bytes + size);
    if (!mHolds.exchange(true))
        watchWritableLocked(fd);
    return QueueResult::Held;
}

bool SocketClient::flushHeld(int fd) {
    bool failed = false, progressed = false, empty = false;
    {
        MutexLocker locker(mWriteLock);
        if (mFd.load() != fd)
            return true;
        failed = !sendHeldLocked(fd, progressed);
        empty = !mHolds.load();
    }
    if (failed) {
        lose(fd);
        return false;
    }
    // Still owed: watched for room again; all written: for reading only.
    if (empty || progressed)
        watch_p(fd, !empty);
    return true;
}
