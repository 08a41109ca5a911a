// Hostile replies to the ModBus master, in RTU and TCP framing: any length, CRC, transaction
// id, unit, function, exception and byte count, cut off anywhere. The master must refuse what
// does not fit its request and never read or write past its buffers or the caller's array.
//
// Input: byte 0 picks the framing (bit 0: TCP) and the operation (bits 1 to 3), byte 1 the
// quantity, byte 2 the unit; the rest is what the server answers, then the server closes its
// end. The client is fresh for each input, so its first TCP transaction id is 1 (01 00).

#include "basis/Log.h"
#include "toolbox/ModBusClient.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class FuzzClient : public ModBusClient {
public:
    using ModBusClient::adoptDescriptor;
    using ModBusClient::DoReadCoils;
    using ModBusClient::DoReadFloats;
    using ModBusClient::DoReadInts;
    using ModBusClient::DoReadShorts;
    using ModBusClient::DoReadString;
};

// Guards around the caller's array: nothing may be written outside the items asked for.
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 16;

bool guardsIntact(const std::vector<uint8_t>& area, size_t itemBytes) {
    for (size_t i = 0; i < kGuardBytes; ++i)
        if (area[i] != kGuard || area[kGuardBytes + itemBytes + i] != kGuard)
            return false;
    return true;
}

// The server's side: waits for the request, answers with the reply and closes its end, so the
// client never waits for a time-out. One thread for the whole run (a thread per input would
// cost more than the input).
class Server {
public:
    Server() : thread([this] { loop(); }) { thread.detach(); }

    // Hands one connection's end and the reply over, without waiting.
    void start(int fd, const uint8_t* reply, size_t len) {
        std::lock_guard<std::mutex> lock(mutex);
        job = Job{fd, reply, len};
        pending = true;
        changed.notify_all();
    }
    // Returns once the reply is written and the end closed.
    void awaitDone() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return !pending; });
    }

private:
    struct Job {
        int fd;
        const uint8_t* reply;
        size_t len;
    };

    void loop() {
        for (;;) {
            Job current{};
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return pending; });
                current = job;
            }
            answer(current);
            std::lock_guard<std::mutex> lock(mutex);
            pending = false;
            changed.notify_all();
        }
    }

    static void answer(const Job& j) {
        pollfd in{j.fd, POLLIN, 0};
        if (poll(&in, 1, 2000) > 0) {
            uint8_t request[1100];
            (void)!read(j.fd, request, sizeof request);
        }
        size_t sent = 0;
        while (sent < j.len) {
            const ssize_t w = write(j.fd, j.reply + sent, j.len - sent);
            if (w <= 0)
                break;
            sent += static_cast<size_t>(w);
        }
        shutdown(j.fd, SHUT_WR);
    }

    std::mutex mutex;
    std::condition_variable changed;
    Job job{-1, nullptr, 0};
    bool pending = false; // a job is handed over and not done yet
    std::thread thread;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ZELLogSetQuiet(true); // every refused reply would log a line
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const bool tcp = (data[0] & 1) != 0;
    const unsigned op = (data[0] >> 1) & 7;
    const uint16_t quantity = static_cast<uint16_t>(data[1] % 64 + 1);
    const uint8_t unit = data[2];
    const uint8_t* reply = data + 3;
    const size_t replyLen = size - 3;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    FuzzClient client;
    client.adoptDescriptor(fds[0], tcp ? ModBusClient::TransportTcp : ModBusClient::TransportRtu);
    static Server* server = new Server; // lives for the whole run
    server->start(fds[1], reply, replyLen);

    size_t itemBytes = 0;
    std::vector<uint8_t> area(2 * kGuardBytes + 4 * 64, kGuard);
    uint8_t* out = area.data() + kGuardBytes;
    switch (op) {
    case 0:
        itemBytes = quantity * sizeof(bool);
        client.DoReadCoils(unit, 0, quantity, reinterpret_cast<bool*>(out));
        break;
    case 1:
        itemBytes = quantity * sizeof(uint16_t);
        client.DoReadShorts(unit, 0, quantity, reinterpret_cast<uint16_t*>(out));
        break;
    case 2:
        itemBytes = quantity * sizeof(uint32_t);
        client.DoReadInts(unit, 0, quantity, reinterpret_cast<uint32_t*>(out));
        break;
    case 3:
        itemBytes = quantity * sizeof(float);
        client.DoReadFloats(unit, 0, quantity, reinterpret_cast<float*>(out));
        break;
    case 4:
        // Over RTU a string read waits one request gap first: TCP only.
        if (tcp) {
            itemBytes = quantity;
            client.DoReadString(unit, 0, quantity, out);
        } else {
            itemBytes = quantity * sizeof(uint16_t);
            client.DoReadShorts(unit, 0, quantity, reinterpret_cast<uint16_t*>(out));
        }
        break;
    case 5:
        client.WriteCoil(unit, 0, true);
        break;
    case 6:
        client.WriteFloat(unit, 0, 1.5f);
        break;
    default: {
        uint16_t values[64] = {};
        client.WriteMultipleRegisters(unit, 0, values, quantity);
        break;
    }
    }
    server->awaitDone();
    close(fds[1]);
    if (!guardsIntact(area, itemBytes))
        std::abort();
    return 0;
}
