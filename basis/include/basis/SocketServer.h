#pragma once

#include "basis/LogLimiter.h"
#include "basis/Signaller.h"
#include "basis/SocketDispatcher.h"
#include "basis/Timer.h"

#include <atomic>
#include <memory>
#include <string>
#include <sys/types.h>

// A listening stream socket, Unix-domain (runLocal) or IPv4 TCP (runTCP), served by a
// SocketDispatcher. Every accepted connection gets close-on-exec; one below descriptor 100 is
// announced by emitting SERVER_NEW_CLIENT (Int32Type: the descriptor) on the dispatcher thread,
// and whoever receives it owns the descriptor (usually a SocketClient through connectSocket).
// A descriptor of 100 or more is closed at once and announced to nobody, with a log line (at
// most one a minute).
//
// Set-up runs on the dispatcher thread: runTCP and runLocal return at once. A TCP set-up that
// fails is retried every 1000 ms until it listens; a port that cannot be bound is logged, at
// most one line a minute (with the count of attempts held back). A Unix-domain set-up is tried
// once and prints nothing on failure.
//
// Each server object is run once. Destroying it unregisters (and so closes) its listening
// socket on the dispatcher thread, so the dispatcher never calls back into a destroyed server.
class SocketServer : public Signaller {
public:
    // pool: the timer pool of the retry timer; null means TimerPool::instance().
    explicit SocketServer(std::shared_ptr<SocketDispatcher> dispatcher, TimerPool* pool = nullptr);
    ~SocketServer() override;

    // Listens on TCP port of every local IPv4 address (address reuse, backlog 50). Port 0 lets
    // the system choose one; boundPort() tells which.
    void runTCP(int port);

    // Listens on the Unix-domain stream socket at path, a platform path resolved through
    // ZELSystemPath (pass "/tmp/cnt_spe_sock", not an already resolved path; one that already
    // lies under the sysroot is taken as it is). A socket file left by an earlier run is
    // removed first. A path longer than 107 bytes is refused with a log line. mode other than
    // 0: the socket file gets this mode before anybody can connect (0: the umask's).
    void runLocal(std::string const& path, mode_t mode = 0);

    // The TCP port the server listens on, 0 while it does not listen on TCP. Any thread.
    int boundPort() const { return mBoundPort.load(); }

    // Dispatcher thread: the set-up steps and the accept callbacks of the listening socket.
    void runTCP_p(int unused);
    void runLocal_p(int unused);
    int acceptTCP(int fd);
    int acceptLocal(int fd);

private:
    int acceptOne(int fd, bool tcp);
    void rebindRetry(std::function<void()> step);
    void releaseListening();

    std::shared_ptr<SocketDispatcher> mDispatcher;
    std::string mPath; // resolved path; set before the set-up is handed over
    mode_t mMode = 0;  // set with mPath
    int mPort;
    int mListenFd;          // dispatcher thread; -1 until a socket was created
    bool mListenRegistered; // dispatcher thread
    std::atomic<int> mBoundPort;
    LogLimiter mBindFailures; // dispatcher thread
    LogLimiter mRefusals;     // dispatcher thread: descriptors beyond the dispatcher's table
    Timer mRetryTimer;
    // Lets set-up steps that are still queued when the server goes away see that it is gone.
    std::shared_ptr<SocketServer*> mAnchor;
};
