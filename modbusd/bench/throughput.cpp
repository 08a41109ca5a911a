// Throughput and latency of modbusd against a reference ModBus TCP server built from
// libmodbus, in the same run, over loopback: each client reads 125 holding registers (250 data
// bytes) in a loop, one request in flight per client, with 1 and with 8 clients.
//
// modbusd runs in-process with its controller link pointed into a private sysroot (no
// controller answers there); the values it serves are the store's initial ones. The reference
// server is libmodbus's usual single-threaded select() loop over one mapping.
//
//   modbusd_throughput [seconds per server and client count, default 3]

#include "ModBusIf.h"

#include "basis/Timer.h"
#include "simcommon/SysRoot.h"

#include <modbus.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Registers = 125;
constexpr int StartRegister = 1000; // the text blocks: 125 registers that modbusd serves whole

int listenLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        std::perror("reference server");
        std::exit(1);
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The reference: libmodbus decodes and answers; the loop accepts and multiplexes the clients.
class ReferenceServer {
public:
    ReferenceServer() : mListen(listenLoopback()) {
        ::pipe(mStop);
        mThread = std::thread([this] { run(); });
    }
    ~ReferenceServer() {
        ::write(mStop[1], "x", 1);
        mThread.join();
        ::close(mListen);
        ::close(mStop[0]);
        ::close(mStop[1]);
    }
    int port() const { return portOf(mListen); }

private:
    void run() {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port());
        modbus_mapping_t* map = modbus_mapping_new(0, 0, 2000, 0);
        for (int i = 0; i < 2000; ++i)
            map->tab_registers[i] = static_cast<uint16_t>(i);
        std::vector<int> clients;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(mListen, &set);
            FD_SET(mStop[0], &set);
            int top = std::max(mListen, mStop[0]);
            for (int c : clients) {
                FD_SET(c, &set);
                top = std::max(top, c);
            }
            if (::select(top + 1, &set, nullptr, nullptr, nullptr) < 0)
                continue;
            if (FD_ISSET(mStop[0], &set))
                break;
            if (FD_ISSET(mListen, &set)) {
                const int c = ::accept(mListen, nullptr, nullptr);
                if (c >= 0)
                    clients.push_back(c);
            }
            for (auto it = clients.begin(); it != clients.end();) {
                if (!FD_ISSET(*it, &set)) {
                    ++it;
                    continue;
                }
                modbus_set_socket(ctx, *it);
                const int rc = modbus_receive(ctx, query);
                if (rc > 0) {
                    modbus_reply(ctx, query, rc, map);
                    ++it;
                } else if (rc == -1) {
                    ::close(*it);
                    it = clients.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (int c : clients)
            ::close(c);
        modbus_set_socket(ctx, -1);
        modbus_mapping_free(map);
        modbus_free(ctx);
    }

    int mListen;
    int mStop[2];
    std::thread mThread;
};

struct Result {
    double requestsPerSecond = 0;
    double p50Us = 0, p99Us = 0;
    long failures = 0;
};

bool readAll(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Clients reading 125 registers as fast as the server answers, for the given time.
Result measure(int port, int clients, double seconds) {
    std::vector<std::vector<double>> latencies(clients);
    std::vector<long> failures(clients, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const auto runFor = std::chrono::duration<double>(seconds);
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&, k] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                failures[k] = -1;
                ::close(fd);
                return;
            }
            while (!go.load())
                std::this_thread::yield();
            uint8_t req[12] = {
                0, 0, 0, 0, 0, 6, 1, 3, StartRegister >> 8, StartRegister & 0xFF, 0, Registers};
            uint8_t rep[9 + 2 * Registers];
            const auto end = Clock::now() + runFor;
            uint16_t tid = 0;
            for (auto now = Clock::now(); now < end;) {
                ++tid;
                req[0] = static_cast<uint8_t>(tid >> 8);
                req[1] = static_cast<uint8_t>(tid);
                if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req ||
                    !readAll(fd, rep, sizeof rep) || rep[7] != 3 || rep[8] != 2 * Registers) {
                    ++failures[k];
                    break;
                }
                const auto done = Clock::now();
                latencies[k].push_back(
                    std::chrono::duration<double, std::micro>(done - now).count());
                now = done;
            }
            ::close(fd);
        });
    }
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    Result r;
    for (int k = 0; k < clients; ++k) {
        all.insert(all.end(), latencies[k].begin(), latencies[k].end());
        r.failures += failures[k];
    }
    if (all.empty())
        return r;
    std::sort(all.begin(), all.end());
    r.requestsPerSecond = static_cast<double>(all.size()) / elapsed;
    r.p50Us = all[all.size() / 2];
    r.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

void print(const char* server, int clients, const Result& r) {
    std::printf("%-10s %7d %12.0f %9.1f %9.1f %8ld\n", server, clients, r.requestsPerSecond,
                r.p50Us, r.p99Us, r.failures);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    sim::SysRoot::get(); // the controller link's socket path resolves into a private directory

    TimerPool pool; // never started: the link is not retried
    ModBusIfConfig config;
    config.port1 = 0;
    config.port2 = 0;
    config.controllerRetries = 0;
    config.pool = &pool;
    auto mb = std::make_shared<ModBusIf>(config);
    mb->init(false, nullptr);
    while (mb->boundPort1() == 0)
        std::this_thread::yield();
    ReferenceServer reference;

    std::printf("read of %d holding registers over loopback, best of 3 runs of %.1f s\n", Registers,
                seconds / 3);
    std::printf("%-10s %7s %12s %9s %9s %8s\n", "server", "clients", "requests/s", "p50 us",
                "p99 us", "failures");
    // The servers take turns, Rounds times each; the best round of each is shown, so that a
    // burst of load from elsewhere on the machine does not decide the comparison.
    constexpr int Rounds = 3;
    for (int clients : {1, 8}) {
        Result ours, ref;
        for (int round = 0; round < Rounds; ++round) {
            const Result o = measure(mb->boundPort1(), clients, seconds / Rounds);
            const Result r = measure(reference.port(), clients, seconds / Rounds);
            if (o.requestsPerSecond > ours.requestsPerSecond)
                ours = o;
            if (r.requestsPerSecond > ref.requestsPerSecond)
                ref = r;
        }
        print("modbusd", clients, ours);
        print("libmodbus", clients, ref);
        std::printf("%-10s %7d %11.2fx\n", "ratio", clients,
                    ref.requestsPerSecond > 0 ? ours.requestsPerSecond / ref.requestsPerSecond : 0);
    }
    mb->shutdown();
    return 0;
}
