/*
 * Listens on a TCP port or a Unix-domain path and emits SERVER_NEW_CLIENT with the descriptor of
 * each connection it takes. runTCP() and runLocal() store their parameters and queue a step; the
 * sockets are set up in that step on the dispatcher's thread, where the accept callbacks run too.
 * Most TCP failures start a timer that queues the same step again. Steps hold a weak pointer to
 * mAnchor, so one that outlives the server does nothing.
 */
#include "basis/SocketServer.h"

#include "SocketUtil.h"
#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
constexpr int RetryMs = 1000;
constexpr int Backlog = 50;
// With a retry every 1000 ms, one interval spans about 60 failed attempts.
constexpr int64_t BindLogIntervalMs = 60000;
} // namespace

SocketServer::SocketServer(std::shared_ptr<SocketDispatcher> dispatcher, TimerPool* pool)
    : mDispatcher(std::move(dispatcher)), mPort(0), mListenFd(-1), mListenRegistered(false),
      mBoundPort(0), mBindFailures(BindLogIntervalMs),
      mRetryTimer("SocketServer", pool != nullptr ? pool : TimerPool::instance()),
      mAnchor(std::make_shared<SocketServer*>(this)) {
    // One-shot: a failed attempt starts the timer again itself, so a server that listens is not
    // set up anew.
    mRetryTimer.setRepeat(false);
    mRetryTimer.setTimeout(RetryMs);
}

SocketServer::~SocketServer() {
    // No retry may be queued from here on; one queued earlier runs before the step below.
    mRetryTimer.stop();
    mRetryTimer.unbindAll();
    auto finish = [this](Var, unsigned short) {
        // Dropped on the dispatcher's thread, where the steps run, so no step can be halfway
        // through when its weak pointer expires.
        mAnchor.reset();
        releaseListening();
    };
    // A dispatcher that no longer runs keeps the listening socket in its table and closes it
    // when it is destroyed; its loop calls nothing any more.
    mDispatcher->invokeAsync(finish, Task::AsyncBlockingPost | Task::AsyncWaitDone);
}

void SocketServer::rebindRetry(std::function<void()> step) {
    // Without this, a second runTCP() would leave two steps bound to the same timeout.
    mRetryTimer.unbindAll();
    mRetryTimer.bind(std::make_shared<QueuedConnection>(Signal::TIMEOUT, mDispatcher,
                                                        [step](Var, unsigned short) { step(); }));
}

// Returns before the socket exists; a failure shows up only in the log and in later retries.
void SocketServer::runTCP(int port) {
    mPort = port;
    // A strong pointer here would keep the anchor alive for as long as the timer or the queue
    // holds the step.
    std::weak_ptr<SocketServer*> alive = mAnchor;
    auto step = [this, alive]() {
        if (alive.lock())
            runTCP_p(0);
    };
    rebindRetry(step);
    mDispatcher->invokeAsync([step](Var, unsigned short) { step(); }, Task::AsyncBlockingPost);
}

void SocketServer::runLocal(std::string const& path, mode_t mode) {
    mPath = socketutil::resolvePath(path);
    mMode = mode;
    std::weak_ptr<SocketServer*> alive = mAnchor;
    auto step = [this, alive]() {
        if (alive.lock())
            runLocal_p(0);
    };
    rebindRetry(step); // nothing starts this timer: a Unix-domain set-up is tried once
    mDispatcher->invokeAsync([step](Var, unsigned short) { step(); }, Task::AsyncBlockingPost);
}

// Must run on the dispatcher's thread, as it changes the dispatcher's tables without queueing.
// Unregistering also closes the descriptor, so only an unregistered one is closed here; a second
// close could hit a reused number.
void SocketServer::releaseListening() {
    if (mListenFd >= 0) {
        if (mListenRegistered)
            mDispatcher->unregisterDispatch_p(mListenFd);
        else
            ::close(mListenFd);
    }
    mListenFd = -1;
    mListenRegistered = false;
    mBoundPort = 0;
}

void SocketServer::runTCP_p(int) {
    // A retry after a set-up that got as far as registering starts from a clean slate.
    releaseListening();

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(mPort));

    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        mRetryTimer.start();
        return;
    }
    mListenFd = fd;
    // Only for failures before the descriptor is registered. After that the dispatcher owns it, so
    // the later steps just start the timer and leave the closing to releaseListening() in the next
    // attempt.
    auto fail = [this, fd](bool retry) {
        ::close(fd);
        mListenFd = -1;
        if (retry)
            mRetryTimer.start();
    };
    if (!socketutil::setCloseOnExec(fd)) {
        fail(false); // not retried
        return;
    }
    int const one = 1;
    // Lets bind() succeed while connections of an earlier run are still in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        fail(true);
        return;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, Backlog) != 0) {
        // Saved first, because the logging may change errno.
        const int err = errno;
        ZELLogLimited(mBindFailures, LogToBoth, "SocketServer: cannot listen on TCP port %d: %s",
                      mPort, std::strerror(err));
        fail(true);
        return;
    }
    mBindFailures.reset(); // a later loss of the port is reported at once
    // Already on the dispatcher's thread, so this registers at once instead of waiting for a
    // queued call. It fails when the descriptor number lies outside the table.
    if (!mDispatcher->registerDispatch(
            fd, [this](int listening) { return acceptTCP(listening); }, POLLIN)) {
        fail(true);
        return;
    }
    mListenRegistered = true;

    // With port 0 the system picks the port, so the real number is read back; mBoundPort stays 0
    // if that fails.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        mBoundPort = ntohs(bound.sin_port);

    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        mRetryTimer.start();
        return;
    }
    // The first field switches lingering off, so the 1 has no effect: close() returns at once and
    // unsent data still goes out in the background.
    struct linger lingering = {0, 1};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering) != 0)
        mRetryTimer.start();
}

void SocketServer::runLocal_p(int) {
    releaseListening();

    sockaddr_un address;
    if (!socketutil::fillUnixAddress(mPath, address)) {
        ZELLogMsg(LogToStderr, "SocketServer: socket path too long or empty: \"%s\"",
                  mPath.c_str());
        return;
    }
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return;
    if (!socketutil::setCloseOnExec(fd)) {
        ::close(fd);
        return;
    }
    ::unlink(mPath.c_str()); // a socket file of an earlier run; no such file is fine
    // The mode is set before listen(): nobody can connect while the file still has the
    // umask's mode.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (mMode != 0 && ::chmod(mPath.c_str(), mMode) != 0) || ::listen(fd, Backlog) != 0) {
        ::close(fd);
        return;
    }
    if (!mDispatcher->registerDispatch(
            fd, [this](int listening) { return acceptLocal(listening); }, POLLIN)) {
        ::close(fd);
        return;
    }
    // Recorded only after registration: the failures above close fd themselves and leave mListenFd
    // at -1.
    mListenFd = fd;
    mListenRegistered = true;
}

int SocketServer::acceptTCP(int fd) {
    return acceptOne(fd, true);
}

int SocketServer::acceptLocal(int fd) {
    return acceptOne(fd, false);
}

// Takes one connection per call; if more are waiting, poll() reports the listening socket again.
// The peer address is not used.
int SocketServer::acceptOne(int fd, bool tcp) {
    sockaddr_storage peer{};
    socklen_t length = tcp ? sizeof(sockaddr_in) : sizeof(sockaddr_un);
    int const client = ::accept(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    if (client < 0)
        return -1;
    // A client whose number does not fit the dispatcher's table could never be registered there,
    // so it is closed before anyone hears of it.
    if (!socketutil::setCloseOnExec(client) || !mDispatcher->canAccept(client)) {
        ZELLogLimited(mRefusals, LogToBoth,
                      "SocketServer: connection on descriptor %d refused: the table is full",
                      client);
        ::close(client);
        return -1;
    }
    // The server keeps no record of the client and does not close it later; that is left to
    // whoever receives the signal.
    __signal(Signal::SERVER_NEW_CLIENT, Var(client));
    return 0;
}
