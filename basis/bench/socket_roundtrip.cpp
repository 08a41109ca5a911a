// Round trips per second of one signal between two processes over a Unix-domain socket:
//
//   framework: SocketClient -> SocketServer's accepted SocketClient, each side receiving through
//              a QueuedConnection onto a Task and answering through a SocketConnectionSender;
//   raw:       the same 9-byte frame bounced with plain write() and read() on a socket pair;
//   limit:     the framework's design with nothing else: on each side a reading thread hands
//              the frame to a worker thread (mutex and condition variable), which answers with
//              write(). Four thread wake-ups per round trip, as in the framework, so this is
//              the most the framework can reach.
//
// The three are measured in alternating rounds of fixed length (about six seconds in all, after one
// round of each that is not counted). Each round gives the framework's ratio to the two raw loops;
// the median of the rounds and their range are printed, so that a change of machine load during one
// round does not decide the figure. The rates shown are the best round of each loop. The sockets
// live in a temporary sysroot that is removed at the end.

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/SocketClient.h"
#include "basis/SocketConnectionSender.h"
#include "basis/SocketServer.h"
#include "basis/SysPath.h"
#include "basis/Task.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto RoundTime = std::chrono::milliseconds(100);
constexpr int Rounds = 19;
constexpr unsigned short Ping = Signal::WDT; // any identifier; the value makes a 9-byte frame
constexpr unsigned short Pong = Signal::TIMEOUT;
char const* const SocketPath = "/tmp/bench_sock";

bool readExact(int fd, void* data, std::size_t n) {
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        ssize_t const r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, void const* data, std::size_t n) {
    auto const* p = static_cast<unsigned char const*>(data);
    while (n > 0) {
        ssize_t const w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The raw peer: bounces every 9-byte frame back. Uses plain calls only, so it may be forked
// from a process that already runs threads.
pid_t startRawEcho(int& fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    pid_t const child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(sv[0]);
        unsigned char frame[9];
        while (readExact(sv[1], frame, sizeof frame) && writeAll(sv[1], frame, sizeof frame)) {
        }
        _exit(0);
    }
    ::close(sv[1]);
    fd = sv[0];
    return child;
}

double rawRoundTrips(int fd, SteadyClock::duration length) {
    unsigned char frame[9] = {0x0c, 0x45, 1, 4, 0, 0, 0, 0, 0};
    long count = 0;
    auto const start = SteadyClock::now();
    auto const deadline = start + length;
    while (SteadyClock::now() < deadline) {
        std::memcpy(frame + 5, &count, 4);
        if (!writeAll(fd, frame, sizeof frame) || !readExact(fd, frame, sizeof frame))
            return 0;
        ++count;
    }
    return count / std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A one-frame hand-over from a reading thread to a worker thread.
class Mailbox {
public:
    void put(unsigned char const* frame) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            std::memcpy(mFrame, frame, sizeof mFrame);
            mFull = true;
        }
        mChanged.notify_one();
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mClosed = true;
        }
        mChanged.notify_one();
    }
    // False once closed and empty.
    bool take(unsigned char* frame) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [this] { return mFull || mClosed; });
        if (!mFull)
            return false;
        std::memcpy(frame, mFrame, sizeof mFrame);
        mFull = false;
        return true;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    unsigned char mFrame[9] = {};
    bool mFull = false;
    bool mClosed = false;
};

// Reads 9-byte frames from fd into the mailbox until the peer closes. It waits as the
// framework's dispatcher does, in poll() and then a receive that does not block: a reading
// thread that blocks in read() instead is woken so much later on a busy machine (after a
// fraction of a second of traffic, ten times later and more) that the line would no longer
// show what the design can reach.
std::thread startReader(int fd, Mailbox& mailbox) {
    return std::thread([fd, &mailbox] {
        unsigned char frame[9];
        std::size_t have = 0;
        for (;;) {
            struct pollfd entry = {fd, POLLIN, 0};
            if (::poll(&entry, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            ssize_t const n = ::recv(fd, frame + have, sizeof frame - have, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (n <= 0)
                break;
            have += static_cast<std::size_t>(n);
            if (have == sizeof frame) {
                mailbox.put(frame);
                have = 0;
            }
        }
        mailbox.close();
    });
}

// The hand-over peer: its reading thread passes every frame to the worker (this process's main
// thread), which bounces it back. Forked before the parent runs any thread.
pid_t startHandOverEcho(int& fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    pid_t const child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(sv[0]);
        Mailbox mailbox;
        std::thread reader = startReader(sv[1], mailbox);
        unsigned char frame[9];
        while (mailbox.take(frame) && writeAll(sv[1], frame, sizeof frame)) {
        }
        _exit(0); // the reader goes with the process
    }
    ::close(sv[1]);
    fd = sv[0];
    return child;
}

// The asking side of the hand-over loop: replies go from the reading thread to the worker
// thread, which counts them and sends the next frame until the round's time is up.
class HandOverPinger {
public:
    explicit HandOverPinger(int fd) : mFd(fd), mReader(startReader(fd, mMailbox)) {
        mWorker = std::thread([this] { work(); });
    }
    ~HandOverPinger() {
        ::shutdown(mFd, SHUT_RDWR); // ends the reader, which closes the mailbox
        mReader.join();
        mWorker.join();
    }

    double roundTrips(SteadyClock::duration length) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCount = 0;
        mDone = false;
        mStart = SteadyClock::now();
        mDeadline = mStart + length;
        unsigned char frame[9] = {0x0c, 0x45, 1, 4, 0, 0, 0, 0, 0};
        if (!writeAll(mFd, frame, sizeof frame))
            return 0;
        if (!mChanged.wait_for(lock, length * 10, [this] { return mDone; }))
            return 0; // stalled
        return mCount / std::chrono::duration<double>(mEnd - mStart).count();
    }

private:
    void work() {
        unsigned char frame[9];
        while (mMailbox.take(frame)) {
            std::unique_lock<std::mutex> lock(mMutex);
            ++mCount;
            auto const now = SteadyClock::now();
            if (now < mDeadline) {
                lock.unlock();
                long const count = mCount;
                std::memcpy(frame + 5, &count, 4);
                writeAll(mFd, frame, sizeof frame);
                continue;
            }
            mEnd = now;
            mDone = true;
            mChanged.notify_all();
        }
    }

    int mFd;
    Mailbox mMailbox;
    std::thread mReader;
    std::thread mWorker;
    std::mutex mMutex;
    std::condition_variable mChanged;
    long mCount = 0;                                 // guarded by mMutex
    bool mDone = false;                              // guarded by mMutex
    SteadyClock::time_point mStart, mDeadline, mEnd; // guarded by mMutex
};

// The answering side, in its own process: every Ping that arrives on an accepted connection
// is answered with a Pong carrying the same value, from the echo task.
[[noreturn]] void runEchoServer(int readyPipe) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto dispatcher = std::make_shared<SocketDispatcher>();
    auto echo = std::make_shared<Task>();
    echo->setName("Echo");
    echo->start();
    SocketServer server(dispatcher);

    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;
    std::shared_ptr<SocketClient> link;
    Signaller out;
    server.bind(std::make_shared<QueuedConnection>(
        Signal::SERVER_NEW_CLIENT, echo, [&](Var fd, unsigned short) {
            link = std::make_shared<SocketClient>(dispatcher);
            out.bind(std::make_shared<SocketConnectionSender>(Pong, link));
            link->bind(std::make_shared<QueuedConnection>(
                Ping, echo, [&](Var value, unsigned short) { out.__signal(Pong, value); }));
            link->bind(std::make_shared<QueuedConnection>(
                Signal::DISCONNECTED, echo, [&](Var, unsigned short) {
                    std::lock_guard<std::mutex> lock(mutex);
                    gone = true;
                    changed.notify_all();
                }));
            link->connectSocket(fd);
        }));
    server.runLocal(SocketPath);
    dispatcher->invokeAsync([](Var, unsigned short) {}, Task::AsyncWaitDone);
    writeAll(readyPipe, "R", 1);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return gone; });
    }
    _exit(0); // the threads go with the process
}

// The asking side: a client whose Pongs are queued onto its own task, which sends the next
// Ping until the round's time is up.
class Pinger {
public:
    bool open() {
        dispatcher = std::make_shared<SocketDispatcher>();
        task = std::make_shared<Task>();
        task->setName("Pinger");
        task->start();
        client = std::make_shared<SocketClient>(dispatcher);
        out.bind(std::make_shared<SocketConnectionSender>(Ping, client));
        client->bind(std::make_shared<QueuedConnection>(Pong, task, [this](Var, unsigned short) {
            ++count;
            if (SteadyClock::now() < deadline) {
                out.__signal(Ping, Var(static_cast<int>(count)));
                return;
            }
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            changed.notify_all();
        }));
        client->connectLocal(SocketPath);
        return client->isOpen();
    }

    double roundTrips(SteadyClock::duration length) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = false;
        }
        task->invokeAsync(
            [this, length](Var, unsigned short) {
                count = 0;
                start = SteadyClock::now();
                deadline = start + length;
                out.__signal(Ping, Var(0));
            },
            Task::AsyncBlockingPost);
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, length * 10, [this] { return done; }))
            return 0; // stalled
        return count / std::chrono::duration<double>(SteadyClock::now() - start).count();
    }

    void close() {
        client->unbindAll();
        client->close();
        task->quit();
    }

private:
    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<Task> task;
    std::shared_ptr<SocketClient> client;
    Signaller out;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    long count = 0;                          // task thread
    SteadyClock::time_point start, deadline; // task thread
};

// Prints the median of the rounds' ratios and their range.
void printRatio(char const* label, std::vector<double> ratios) {
    if (ratios.empty()) {
        std::printf("%s %10s\n", label, "none");
        return;
    }
    std::sort(ratios.begin(), ratios.end());
    std::size_t const n = ratios.size();
    double const median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    std::printf("%s %10.2f (median of %zu rounds, %.2f to %.2f)\n", label, median, n,
                ratios.front(), ratios.back());
}

} // namespace

int main() {
    char root[] = "/tmp/zbench-XXXXXX";
    if (mkdtemp(root) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    mkdir((std::string(root) + "/tmp").c_str(), 0700);
    setenv("ZEL_SYSROOT", root, 1); // before anything resolves a platform path

    // Both peers are started before this process runs any thread.
    int rawFd = -1;
    pid_t const rawPeer = startRawEcho(rawFd);
    int handOverFd = -1;
    pid_t const handOverPeer = startHandOverEcho(handOverFd);
    int ready[2];
    if (rawPeer < 0 || handOverPeer < 0 || pipe(ready) != 0)
        return 1;
    pid_t const echoPeer = fork();
    if (echoPeer == 0) {
        ::close(ready[0]);
        runEchoServer(ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    Pinger pinger;
    if (!readExact(ready[0], &byte, 1) || !pinger.open()) {
        std::fprintf(stderr, "the echo server cannot be reached\n");
        return 1;
    }

    // Alternating rounds, so that the three loops see the same machine.
    double raw = 0;
    double limit = 0;
    double framework = 0;
    std::vector<double> toRaw;
    std::vector<double> toLimit;
    {
        HandOverPinger handOver(handOverFd);
        // One round of each first, not counted: the first round trips of a fresh loop are
        // slow while the scheduler places its threads.
        rawRoundTrips(rawFd, RoundTime);
        handOver.roundTrips(RoundTime);
        pinger.roundTrips(RoundTime);
        for (int round = 0; round < Rounds; ++round) {
            double const r = rawRoundTrips(rawFd, RoundTime);
            double const l = handOver.roundTrips(RoundTime);
            double const f = pinger.roundTrips(RoundTime);
            raw = std::max(raw, r);
            limit = std::max(limit, l);
            framework = std::max(framework, f);
            if (r > 0 && l > 0 && f > 0) {
                toRaw.push_back(f / r);
                toLimit.push_back(f / l);
            }
        }
    }
    pinger.close();
    ::close(rawFd);
    ::close(handOverFd);
    waitpid(rawPeer, nullptr, 0);
    waitpid(handOverPeer, nullptr, 0);
    waitpid(echoPeer, nullptr, 0);

    std::printf("raw Unix socket ping-pong : %10.0f round trips/s\n", raw);
    std::printf("raw with thread hand-over : %10.0f round trips/s\n", limit);
    std::printf("SocketClient/Server+queue : %10.0f round trips/s\n", framework);
    printRatio("ratio framework/raw       :", toRaw);
    printRatio("ratio framework/hand-over :", toLimit);

    nftw(
        root, [](char const* p, struct stat const*, int, struct FTW*) { return ::remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
    return framework > 0 && raw > 0 && limit > 0 &&
                   toLimit.size() == static_cast<std::size_t>(Rounds)
               ? 0
               : 1;
}
