// Round trips per second of one signal between two processes over a Unix-domain socket:
//
//   framework: SocketClient -> SocketServer's accepted SocketClient, each side receiving through
//              a QueuedConnection onto a Task and answering through a SocketConnectionSender;
//   raw:       the same 9-byte frame bounced with plain write() and read() on a socket pair.
//
// Each measurement runs for a fixed time, so the whole program takes about five seconds. The
// sockets live in a temporary sysroot that is removed at the end.

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/SocketClient.h"
#include "basis/SocketConnectionSender.h"
#include "basis/SocketServer.h"
#include "basis/SysPath.h"
#include "basis/Task.h"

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
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto MeasureTime = std::chrono::seconds(2);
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

double rawRoundTrips() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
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
    unsigned char frame[9] = {0x0c, 0x45, 1, 4, 0, 0, 0, 0, 0};
    long count = 0;
    auto const start = SteadyClock::now();
    auto const deadline = start + MeasureTime;
    while (SteadyClock::now() < deadline) {
        std::memcpy(frame + 5, &count, 4);
        if (!writeAll(sv[0], frame, sizeof frame) || !readExact(sv[0], frame, sizeof frame))
            break;
        ++count;
    }
    double const seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    ::close(sv[0]);
    waitpid(child, nullptr, 0);
    return count / seconds;
}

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
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return gone; });
    }
    _exit(0); // the threads go with the process
}

double frameworkRoundTrips() {
    int ready[2];
    if (pipe(ready) != 0)
        return 0;
    pid_t const child = fork(); // before this process starts any thread
    if (child == 0) {
        ::close(ready[0]);
        runEchoServer(ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    if (!readExact(ready[0], &byte, 1)) {
        std::fprintf(stderr, "echo server did not start\n");
        return 0;
    }
    ::close(ready[0]);

    auto dispatcher = std::make_shared<SocketDispatcher>();
    auto task = std::make_shared<Task>();
    task->setName("Pinger");
    task->start();
    auto client = std::make_shared<SocketClient>(dispatcher);
    Signaller out;
    out.bind(std::make_shared<SocketConnectionSender>(Ping, client));

    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    long count = 0; // task thread
    SteadyClock::time_point deadline;
    client->bind(std::make_shared<QueuedConnection>(Pong, task, [&](Var, unsigned short) {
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
    if (!client->isOpen()) {
        std::fprintf(stderr, "cannot connect to the echo server\n");
        return 0;
    }
    auto const start = SteadyClock::now();
    deadline = start + MeasureTime;
    task->invokeAsync([&](Var, unsigned short) { out.__signal(Ping, Var(0)); },
                      Task::AsyncBlockingPost);
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, MeasureTime * 5, [&] { return done; }))
            std::fprintf(stderr, "round trips stalled\n");
    }
    double const seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    long const trips = count;
    client->unbindAll();
    client->close();
    waitpid(child, nullptr, 0);
    task->quit();
    return trips / seconds;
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

    double const raw = rawRoundTrips();
    double const framework = frameworkRoundTrips();
    std::printf("raw Unix socket ping-pong : %10.0f round trips/s\n", raw);
    std::printf("SocketClient/Server+queue : %10.0f round trips/s\n", framework);
    std::printf("ratio framework/raw       : %10.2f\n", raw > 0 ? framework / raw : 0.0);

    ::unlink(ZELSystemPath(SocketPath).c_str());
    nftw(
        root, [](char const* p, struct stat const*, int, struct FTW*) { return ::remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
    return framework > 0 && raw > 0 ? 0 : 1;
}
