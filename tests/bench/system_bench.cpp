// The measuring half of scripts/bench.sh: each command measures one figure of the instrument
// and, where one makes sense, a reference of the same shape in the same run, and prints one
// line per figure.
//
//   system_bench coldstart CONTROLD RUNS LIMIT_MS
//       controld started RUNS times in a sysroot of its own: from fork to /tmp/startup_ready,
//       the first time without logs, then with the logs of the start before.
//   system_bench roundtrip SYSROOT COUNT
//       USER_ZEZ_GET_STATE to the controller over its local service-tool socket and its
//       ZEZ_USER_STATE_ACK, against a raw ping-pong of the same bytes between two processes.
//   system_bench modbus PORT SECONDS
//       holding-register reads over one TCP connection to modbusd, against a server that
//       answers each request with a reply of the same size without looking at it. A second
//       reference is that server woken by poll() on its connection and a wake-up pipe, as a
//       one-thread dispatcher is woken: what the poll() call itself costs on this machine.
// Both comparisons alternate system and reference in rounds and give the median ratio of the
// rounds with its spread.
//   system_bench waitmode SYSROOT SECONDS MODE...
//       waits until the controller reports one of the modes; exit status 1 when it does not.
//
// Never linked into the instrument.

#include "../SystemTestSupport.h"

#include "basis/Signal.h"
#include "basis/SignalFrame.h"
#include "basis/Var.h"
#include "simlauncher/Setup.h"
#include "simsysroot/FakeDevice.h"
#include "toolbox/ModBusClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using systest::Clock;
using Micros = std::chrono::duration<double, std::micro>;

struct Spread {
    double median = 0, p99 = 0, max = 0;
};

Spread spreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

// Reference figures are measured in rounds that alternate with the system's own, so that a
// change of the machine's load between the halves moves both sides of a ratio alike.
constexpr int kRounds = 7;

// "median Rx (spread A-Bx) over N interleaved rounds" of the per-round ratios.
std::string ratioText(std::vector<double> ratios) {
    char text[160];
    if (ratios.empty())
        return "no rounds";
    std::sort(ratios.begin(), ratios.end());
    std::snprintf(text, sizeof text, "median %.2fx (spread %.2fx-%.2fx) over %zu interleaved rounds",
                  ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size());
    return text;
}

bool readAll(int fd, void* to, size_t n) {
    auto* p = static_cast<unsigned char*>(to);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const void* from, size_t n) {
    return ::send(fd, from, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// fork(); the child is killed when this process ends, however it ends.
pid_t forkBound() {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0 && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent))
        ::_exit(1);
    return child;
}

// Runs serve(fd) in a child process on one end of the pair; the other end is returned. The
// child ends when its peer closes.
template <class Serve> int forkServer(int pair[2], pid_t& child, Serve serve) {
    child = forkBound();
    if (child == 0) {
        ::close(pair[0]);
        serve(pair[1]);
        ::_exit(0);
    }
    ::close(pair[1]);
    return pair[0];
}

void reap(pid_t child) {
    if (child <= 0)
        return;
    ::kill(child, SIGTERM);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// ---- controld's cold start ----

volatile std::sig_atomic_t stopRequested = 0;

void onStop(int) {
    stopRequested = 1;
}

// Waits until path exists in dir (watched with inotify); false after ms.
bool waitForCreation(int inotifyFd, const std::string& path, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (::access(path.c_str(), F_OK) == 0)
            return true;
        if (stopRequested)
            return false;
        pollfd p{inotifyFd, POLLIN, 0};
        const int left = systest::msLeft(deadline);
        const int ready = left > 0 ? ::poll(&p, 1, left) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char events[4096];
        if (::read(inotifyFd, events, sizeof events) < 0 && errno != EAGAIN)
            return false;
    }
}

int coldStart(const std::string& controld, int runs, int limitMs) {
    // Stopped from outside, it still ends its controld and removes its sysroot.
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    sim::FakeDevice& device = sim::FakeDevice::process();
    const std::string root = device.root();
    device.writeFile("/etc/shadow", sim::demoShadow("zelsim"));
    for (const std::string& dir : sim::programDirectories())
        sim::makeDirs(root + dir);
    sim::makeDirs(root + "/log");
    sim::LaunchOptions options;
    options.autoStart = false;
    const std::string settings = sim::demoSettings(options);
    const std::string marker = device.path("/tmp/startup_ready");
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 ||
        ::inotify_add_watch(watch, device.path("/tmp").c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        std::perror("inotify");
        return 1;
    }
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        // Each start finds the settings of a first boot and no marker; the first one also
        // finds no logs, the later ones find the logs of the one before.
        device.writeFile("/settings/current.txt", settings);
        ::unlink(marker.c_str());
        const auto started = Clock::now();
        const pid_t pid = forkBound();
        if (pid == 0) {
            for (const auto& [name, value] : sim::programEnvironment(root))
                ::setenv(name.c_str(), value.c_str(), 1);
            const std::string log = root + "/log/controld.log";
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(controld.c_str(), "controld", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const bool ready = pid > 0 && waitForCreation(watch, marker, 20000);
        const double took =
            std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (stopRequested)
            return 1;
        if (!ready) {
            std::printf("controld cold start: no %s within 20 s (log %s/log/controld.log)\n",
                        "/tmp/startup_ready", root.c_str());
            return 1;
        }
        ms.push_back(took);
    }
    ::close(watch);
    const double first = ms.front();
    const double worst = *std::max_element(ms.begin(), ms.end());
    std::printf("controld cold start to /tmp/startup_ready, first boot (no logs yet): %.1f ms\n",
                first);
    if (ms.size() > 1) {
        const Spread later = spreadOf({ms.begin() + 1, ms.end()});
        std::printf("controld cold start to /tmp/startup_ready, its logs kept: median %.1f ms, "
                    "max %.1f ms of %zu starts\n",
                    later.median, later.max, ms.size() - 1);
    }
    std::printf("controld cold start, worst of %d starts: %.1f ms = %.3f of the %d ms limit\n",
                runs, worst, worst / limitMs, limitMs);
    return 0;
}

// ---- the signal round trip ----

bool connectPeer(systest::SstPeer& peer, const std::string& root) {
    if (peer.connect(root + "/tmp/sst_sock", 20))
        return true;
    std::printf("cannot connect to %s/tmp/sst_sock\n", root.c_str());
    return false;
}

bool askState(systest::SstPeer& peer, int ms, int* mode = nullptr) {
    if (!peer.send(Signal::USER_ZEZ_GET_STATE, Var(Var::CharType)))
        return false;
    return peer.waitFor(
        [&](unsigned short id, const Var& v) {
            if (id != Signal::ZEZ_USER_STATE_ACK)
                return false;
            if (mode != nullptr)
                *mode = v.toInt32Type();
            return true;
        },
        ms);
}

// The same exchange as bytes: the request frame out, a frame of the answer's size back.
std::vector<double> rawPingPong(size_t requestBytes, size_t replyBytes, int count) {
    int pair[2];
    std::vector<double> us;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return us;
    pid_t child = -1;
    const int fd = forkServer(pair, child, [&](int peer) {
        std::vector<unsigned char> in(requestBytes), out(replyBytes, 0x5a);
        while (readAll(peer, in.data(), in.size()) && writeAll(peer, out.data(), out.size())) {
        }
    });
    std::vector<unsigned char> out(requestBytes, 0xa5), in(replyBytes);
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (!writeAll(fd, out.data(), out.size()) || !readAll(fd, in.data(), in.size()))
            break;
        us.push_back(Micros(Clock::now() - t0).count());
    }
    ::close(fd);
    reap(child);
    return us;
}

int roundTrip(const std::string& root, int count) {
    systest::SstPeer peer;
    if (!connectPeer(peer, root))
        return 1;
    for (int i = 0; i < std::min(count / 10, 200); ++i) // warm-up: caches, the first answers
        if (!askState(peer, 5000)) {
            std::printf("the controller does not answer USER_ZEZ_GET_STATE\n");
            return 1;
        }
    SignalFrameBuffer request, reply;
    request.build(Signal::USER_ZEZ_GET_STATE, Var(Var::CharType));
    reply.build(Signal::ZEZ_USER_STATE_ACK, Var(0));
    const int perRound = std::max(10, count / kRounds);
    std::vector<double> us, rawUs, ratios, p99Ratios;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> mine;
        mine.reserve(static_cast<size_t>(perRound));
        for (int i = 0; i < perRound; ++i) {
            const auto t0 = Clock::now();
            if (!askState(peer, 5000)) {
                std::printf("the controller stopped answering after %zu round trips\n",
                            us.size() + mine.size());
                return 1;
            }
            mine.push_back(Micros(Clock::now() - t0).count());
        }
        const std::vector<double> raw = rawPingPong(request.size(), reply.size(), perRound);
        const Spread a = spreadOf(mine), b = spreadOf(raw);
        if (b.median <= 0) {
            std::printf("the raw Unix-socket ping-pong failed\n");
            return 1;
        }
        ratios.push_back(a.median / b.median);
        p99Ratios.push_back(a.p99 / b.p99);
        us.insert(us.end(), mine.begin(), mine.end());
        rawUs.insert(rawUs.end(), raw.begin(), raw.end());
    }
    const Spread sys = spreadOf(us);
    const Spread raw = spreadOf(rawUs);
    std::printf("signal round trip USER_ZEZ_GET_STATE -> ZEZ_USER_STATE_ACK (service-tool peer "
                "<-> controld): median %.1f us, p99 %.1f us over %zu\n",
                sys.median, sys.p99, us.size());
    std::printf("raw Unix-socket ping-pong of the same %zu/%zu bytes between two processes: "
                "median %.1f us, p99 %.1f us\n",
                request.size(), reply.size(), raw.median, raw.p99);
    std::printf("signal round trip against the raw ping-pong: %s; p99 %s\n",
                ratioText(ratios).c_str(), ratioText(p99Ratios).c_str());
    return 0;
}

int waitMode(const std::string& root, int seconds, const std::vector<int>& modes) {
    systest::SstPeer peer;
    if (!connectPeer(peer, root))
        return 1;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int mode = -1;
    if (!askState(peer, systest::msLeft(deadline), &mode))
        return 1;
    if (std::find(modes.begin(), modes.end(), mode) != modes.end())
        return 0;
    const bool reached = peer.waitFor(
        [&](unsigned short id, const Var& v) {
            return (id == Signal::ZEZ_USER_STATE_CHANGED || id == Signal::ZEZ_USER_STATE_ACK) &&
                   std::find(modes.begin(), modes.end(), mode = v.toInt32Type()) != modes.end();
        },
        systest::msLeft(deadline));
    if (!reached)
        std::printf("the controller is in mode %d\n", mode);
    return reached ? 0 : 1;
}

// ---- ModBus reads ----

// Holding registers 0-27: the water values, the pressures and temperatures of the four
// sample points and the board temperature.
constexpr uint16_t kFirstRegister = 0;
constexpr uint16_t kRegisters = 28;
constexpr size_t kRequestBytes = 12;                   // MBAP 7, function, start, count
constexpr size_t kReplyBytes = 7 + 2 + 2 * kRegisters; // MBAP 7, function, byte count, data

struct ReadRun {
    long reads = 0;
    long failures = 0;
    double seconds = 0;
    Spread latency;
    std::vector<double> us; // the latency of each read
};

ReadRun readLoop(uint16_t port, double seconds) {
    ReadRun run;
    ModBusClient client;
    if (!client.OpenNetwork("127.0.0.1", port))
        return run;
    uint16_t values[kRegisters];
    std::vector<double> us;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    for (auto now = start; now < end;) {
        const bool ok = client.ReadShorts(1, kFirstRegister, kRegisters, values);
        const auto after = Clock::now();
        if (ok) {
            ++run.reads;
            us.push_back(Micros(after - now).count());
        } else if (++run.failures > 10) {
            break;
        }
        now = after;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.latency = spreadOf(us);
    run.us = std::move(us);
    return run;
}

// Answers every request of kRequestBytes with a well-formed reply of kReplyBytes: the
// transaction id and unit taken from the request, the data all zero, nothing decoded. With
// polled, each request is waited for in poll() on the connection and on a pipe that nobody
// writes, as a dispatcher waits for its descriptors and its wake-up, and then read.
void sizedReplies(int listenFd, bool polled) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int wake[2] = {-1, -1};
    if (polled && ::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    pollfd table[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    unsigned char in[kRequestBytes];
    unsigned char out[kReplyBytes] = {};
    out[4] = 0;
    out[5] = static_cast<unsigned char>(kReplyBytes - 6);
    out[7] = 3;
    out[8] = static_cast<unsigned char>(2 * kRegisters);
    for (;;) {
        if (polled && (::poll(table, 2, -1) <= 0 || table[1].revents == 0))
            continue;
        if (!readAll(fd, in, sizeof in))
            break;
        std::memcpy(out, in, 2); // transaction id
        out[6] = in[6];          // unit
        if (!writeAll(fd, out, sizeof out))
            break;
    }
    if (polled) {
        ::close(wake[0]);
        ::close(wake[1]);
    }
    ::close(fd);
}

void printRun(const char* what, const ReadRun& r) {
    std::printf("%s: %.0f reads/s (%ld in %.1f s, %ld failed), latency median %.1f us, p99 "
                "%.1f us\n",
                what, r.reads / r.seconds, r.reads, r.seconds, r.failures, r.latency.median,
                r.latency.p99);
}

// The reference server for one round: a child answering one connection.
ReadRun referenceRun(double seconds, bool polled) {
    ReadRun run;
    const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd, 1) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("reference server");
        if (listenFd >= 0)
            ::close(listenFd);
        return run;
    }
    const pid_t child = forkBound();
    if (child == 0) {
        sizedReplies(listenFd, polled);
        ::_exit(0);
    }
    ::close(listenFd);
    run = readLoop(ntohs(a.sin_port), seconds);
    reap(child);
    return run;
}

// Sums of the rounds, the latency over all their reads.
ReadRun pooled(const std::vector<ReadRun>& rounds) {
    ReadRun all;
    for (const ReadRun& r : rounds) {
        all.reads += r.reads;
        all.failures += r.failures;
        all.seconds += r.seconds;
        all.us.insert(all.us.end(), r.us.begin(), r.us.end());
    }
    all.latency = spreadOf(all.us);
    return all;
}

int modbusReads(uint16_t port, double seconds) {
    std::vector<ReadRun> mine, reference, polledReference;
    std::vector<double> ratios, polledRatios, floorRatios;
    const auto rate = [](const ReadRun& r) { return r.reads / r.seconds; };
    for (int round = 0; round < kRounds; ++round) {
        mine.push_back(readLoop(port, seconds / kRounds));
        if (mine.back().reads == 0) {
            std::printf("no ModBus read succeeded on 127.0.0.1:%u\n", port);
            return 1;
        }
        reference.push_back(referenceRun(seconds / kRounds, false));
        polledReference.push_back(referenceRun(seconds / kRounds, true));
        if (reference.back().reads == 0 || polledReference.back().reads == 0)
            return 1;
        ratios.push_back(rate(mine.back()) / rate(reference.back()));
        polledRatios.push_back(rate(mine.back()) / rate(polledReference.back()));
        floorRatios.push_back(rate(polledReference.back()) / rate(reference.back()));
    }
    char what[160];
    std::snprintf(what, sizeof what,
                  "ModBus reads of holding registers %u-%u (one TCP connection to modbusd)",
                  kFirstRegister, kFirstRegister + kRegisters - 1);
    printRun(what, pooled(mine));
    std::snprintf(what, sizeof what,
                  "raw TCP server answering the same %zu-byte requests with %zu bytes",
                  kRequestBytes, kReplyBytes);
    printRun(what, pooled(reference));
    printRun("the same raw server woken by poll() (its connection and a wake-up pipe)",
             pooled(polledReference));
    std::printf("ModBus reads/s against the raw TCP server: %s\n", ratioText(ratios).c_str());
    std::printf("ModBus reads/s against the raw server woken by poll(): %s\n",
                ratioText(polledRatios).c_str());
    std::printf("the raw server woken by poll() against the raw TCP server: %s\n",
                ratioText(floorRatios).c_str());
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: system_bench coldstart CONTROLD RUNS LIMIT_MS\n"
                         "       system_bench roundtrip SYSROOT COUNT\n"
                         "       system_bench modbus PORT SECONDS\n"
                         "       system_bench waitmode SYSROOT SECONDS MODE...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> a(argv + 1, argv + argc);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (a.size() == 4 && a[0] == "coldstart")
        return coldStart(a[1], std::max(1, std::atoi(a[2].c_str())),
                         std::max(1, std::atoi(a[3].c_str())));
    if (a.size() == 3 && a[0] == "roundtrip")
        return roundTrip(a[1], std::max(10, std::atoi(a[2].c_str())));
    if (a.size() == 3 && a[0] == "modbus")
        return modbusReads(static_cast<uint16_t>(std::atoi(a[1].c_str())),
                           std::max(0.5, std::atof(a[2].c_str())));
    if (a.size() >= 4 && a[0] == "waitmode") {
        std::vector<int> modes;
        for (size_t i = 3; i < a.size(); ++i)
            modes.push_back(std::atoi(a[i].c_str()));
        return waitMode(a[1], std::atoi(a[2].c_str()), modes);
    }
    return usage();
}
