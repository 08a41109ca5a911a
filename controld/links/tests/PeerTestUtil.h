#pragma once
// Shared by controld's tests: the test process's sysroot (made before anything resolves a
// platform path), a thread-safe recorder of emitted signals with waits on conditions, and
// fake peers on the servers' Unix sockets.
#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/SignalFrame.h"
#include "basis/Signaller.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/SysPath.h"
#include "basis/Var.h"
#include "simcommon/SysRoot.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace ctltest {

using namespace std::chrono_literals;

inline const bool sysrootReady = (sim::SysRoot::get(), true);

// Every signal emitted on the signallers it is bound to, in order, from any thread.
class Recorder {
public:
    struct Entry {
        unsigned short id;
        Var value;
    };

    std::shared_ptr<Connection> connection(unsigned short id = Signal::ANY) {
        return std::make_shared<DirectConnection>(
            id, [this](Var value, unsigned short signal) { add(signal, value); });
    }

    void add(unsigned short id, const Var& value) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({id, value});
        changed.notify_all();
    }

    // Waits until pred holds over the entries; false at the deadline.
    bool waitFor(const std::function<bool(const std::vector<Entry>&)>& pred,
                 std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return pred(entries); });
    }

    // Waits until `id` was recorded n times.
    bool waitCount(unsigned short id, std::size_t n, std::chrono::milliseconds limit = 10s) {
        return waitFor([&](const std::vector<Entry>& all) { return countIn(all, id) >= n; }, limit);
    }

    std::size_t count(unsigned short id) {
        std::lock_guard<std::mutex> lock(mutex);
        return countIn(entries, id);
    }

    // The values recorded for `id`, oldest first.
    std::vector<Var> values(unsigned short id) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Var> out;
        for (const Entry& e : entries) {
            if (e.id == id)
                out.push_back(e.value);
        }
        return out;
    }

    // The identifiers recorded, oldest first, leaving out those in `skip`.
    std::vector<unsigned short> ids(const std::vector<unsigned short>& skip = {}) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<unsigned short> out;
        for (const Entry& e : entries) {
            bool skipped = false;
            for (unsigned short s : skip)
                skipped = skipped || s == e.id;
            if (!skipped)
                out.push_back(e.id);
        }
        return out;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        entries.clear();
    }

private:
    static std::size_t countIn(const std::vector<Entry>& all, unsigned short id) {
        std::size_t n = 0;
        for (const Entry& e : all)
            n += e.id == id ? 1 : 0;
        return n;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
};

// A peer program on one of the servers' sockets: what it receives is recorded. It connects
// once and never again (a retrying peer would take the socket back from its successor).
class FakePeer {
public:
    explicit FakePeer(const std::string& platformPath)
        : dispatcher(std::make_shared<SocketDispatcher>()),
          client(std::make_shared<SocketClient>(dispatcher)) {
        client->bind(received.connection());
        client->connectLocal(platformPath);
    }
    ~FakePeer() {
        client->close();
        client->unbindAll();
    }

    bool waitConnected() { return received.waitCount(Signal::CONNECTED, 1); }
    // True once the server closed this peer's link.
    bool waitClosed() { return received.waitCount(Signal::DISCONNECTED, 1); }
    bool send(unsigned short id, const Var& value) { return client->write(id, value); }

    Recorder received;

private:
    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<SocketClient> client;
};

// A peer that writes raw bytes, for frames no client would build.
class RawPeer {
public:
    explicit RawPeer(const std::string& platformPath) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = ZELSystemPath(platformPath);
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawPeer() { ::close(fd); }

    bool write(const std::vector<unsigned char>& bytes) {
        return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // A frame header and the given payload.
    static std::vector<unsigned char> frame(unsigned short id, unsigned char type,
                                            const std::vector<unsigned char>& payload) {
        std::vector<unsigned char> out(SignalFrame::HeaderSize);
        SignalFrame::putHeader(out.data(), {id, type, static_cast<uint16_t>(payload.size())});
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    int fd = -1;
    bool connected = false;
};

} // namespace ctltest
