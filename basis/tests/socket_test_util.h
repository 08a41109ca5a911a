#pragma once

// Helpers of the socket, frame and watchdog tests: a per-process sysroot, a recorder of
// emitted signals, a synchronisation point on a dispatcher, and a peer process that speaks raw
// socket calls.

#include "basis/Connection.h"
#include "basis/Signaller.h"
#include "basis/SocketDispatcher.h"
#include "basis/Var.h"

#include "test_wait.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sockettest {

using namespace std::chrono_literals;

// The sysroot of this test process: made before main() runs, so that ZEL_SYSROOT is set before
// anything reads it (it is read once per process), and removed when the process ends.
class Sysroot {
public:
    static Sysroot& instance() {
        static Sysroot root;
        return root;
    }
    std::string const& path() const { return mPath; }

private:
    Sysroot() {
        char pattern[] = "/tmp/zsk-XXXXXX";
        char* made = mkdtemp(pattern);
        if (made == nullptr)
            std::abort();
        mPath = made;
        mkdir((mPath + "/tmp").c_str(), 0700);
        mkdir((mPath + "/dev").c_str(), 0700);
        setenv("ZEL_SYSROOT", mPath.c_str(), 1);
    }
    ~Sysroot() {
        nftw(
            mPath.c_str(),
            [](char const* p, struct stat const*, int, struct FTW*) { return ::remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    std::string mPath;
};

inline bool const sysrootReady = (Sysroot::instance(), true);

// Every signal emitted on the signallers it is bound to, in order, from any thread.
class Recorder {
public:
    struct Entry {
        unsigned short id;
        Var value;
    };

    std::shared_ptr<Connection> connection(unsigned short id = 0xFFFF) {
        return std::make_shared<DirectConnection>(
            id, [this](Var value, unsigned short signal) { add(signal, value); });
    }

    void add(unsigned short id, Var const& value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back({id, value});
        mChanged.notify_all();
    }

    // Waits until at least n entries were recorded; false at the deadline.
    bool waitCount(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return mEntries.size() >= n; });
    }

    // Waits until an entry with id (and value, when given) is recorded.
    bool waitFor(unsigned short id, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] {
            for (auto const& e : mEntries)
                if (e.id == id)
                    return true;
            return false;
        });
    }

    std::vector<Entry> entries() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntries;
    }

    // "id=value" for each entry whose id is in ids (every entry when ids is empty); Int32 and
    // Char values as numbers, others as their type name.
    std::vector<std::string> trace(std::vector<unsigned short> const& ids = {}) {
        std::vector<std::string> out;
        for (auto const& e : entries()) {
            bool wanted = ids.empty();
            for (auto id : ids)
                wanted = wanted || id == e.id;
            if (!wanted)
                continue;
            std::string text = std::to_string(e.id) + "=";
            if (e.value.type == Var::Int32Type)
                text += std::to_string(e.value.toInt32Type());
            else if (e.value.type == Var::CharType)
                text += "char" + std::to_string(static_cast<unsigned char>(e.value.toCharType()));
            else
                text += e.value.typeString();
            out.push_back(text);
        }
        return out;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.clear();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Entry> mEntries;
};

inline std::string sig(unsigned short id, int value) {
    return std::to_string(id) + "=" + std::to_string(value);
}

// Returns once the dispatcher has run everything queued before this call.
inline void syncWith(SocketDispatcher& dispatcher) {
    dispatcher.invokeAsync([](Var, unsigned short) {},
                           Task::AsyncBlockingPost | Task::AsyncWaitDone);
}

// Waits for a condition that another thread or process makes true; false at the deadline.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    return testwait::eventually(pred, limit, 1ms);
}

// ---- raw socket calls, usable in a forked child (no allocation, no locks) ----

namespace raw {

inline bool writeAll(int fd, void const* data, std::size_t n) {
    auto const* p = static_cast<unsigned char const*>(data);
    while (n > 0) {
        ssize_t const w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != ENOTSOCK)
            return false;
        if (w <= 0) {
            // Not a socket (a pipe): plain write.
            ssize_t const v = ::write(fd, p, n);
            if (v <= 0)
                return false;
            p += v;
            n -= static_cast<std::size_t>(v);
            continue;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// True when fd has input (or its end, or an error) within timeoutMs; a signal restarts the wait.
inline bool readable(int fd, int timeoutMs) {
    struct pollfd entry = {fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Reads exactly n bytes within timeoutMs; false on end of stream, error or time-out.
inline bool readExact(int fd, void* data, std::size_t n, int timeoutMs = 10000) {
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        if (!readable(fd, timeoutMs))
            return false;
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

// True when the stream ends (or is reset) within timeoutMs; bytes before the end are skipped.
inline bool waitEnd(int fd, int timeoutMs = 10000) {
    unsigned char sink[256];
    for (;;) {
        if (!readable(fd, timeoutMs))
            return false;
        ssize_t const r = ::read(fd, sink, sizeof sink);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return true;
    }
}

// A stream socket of family connected to address; -1 when either step fails.
inline int connectStream(int family, sockaddr const* address, socklen_t length) {
    int const fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, address, length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool unixAddress(char const* path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::size_t const n = std::strlen(path);
    if (n >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path, n);
    return true;
}

inline int connectUnix(char const* path) {
    sockaddr_un address;
    if (!unixAddress(path, address))
        return -1;
    return connectStream(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

inline int listenUnix(char const* path) {
    sockaddr_un address;
    if (!unixAddress(path, address))
        return -1;
    ::unlink(path);
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 5) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connectTcp(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return connectStream(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// Listens on address (INADDR_LOOPBACK or INADDR_ANY) and a port the system chooses; the port
// is stored in port.
inline int listenTcp(uint32_t host, int& port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = 0;
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int const one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 5) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

inline int acceptOne(int listening, int timeoutMs = 10000) {
    if (!readable(listening, timeoutMs))
        return -1;
    return ::accept(listening, nullptr, nullptr);
}

// Waits until the receiver has taken every byte this Unix stream socket sent.
inline bool waitConsumed(int fd, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; ++waited) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0)
            return false;
        if (queued == 0)
            return true;
        struct pollfd none = {-1, 0, 0};
        ::poll(&none, 0, 1);
    }
    return false;
}

} // namespace raw

// A child process running body (which may use only the raw calls above) with two pipes to the
// test: toPeer (the test writes commands) and fromPeer (the peer writes reports). The exit
// status of the child is body's result.
class Peer {
public:
    explicit Peer(std::function<int(int commands, int reports)> body) {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0)
            std::abort();
        mPid = fork();
        if (mPid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            _exit(body(down[0], up[1]));
        }
        ::close(down[0]);
        ::close(up[1]);
        mCommands = down[1];
        mReports = up[0];
    }
    ~Peer() {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        ::close(mCommands);
        ::close(mReports);
    }

    void command(char c) { raw::writeAll(mCommands, &c, 1); }

    // The next report byte, or 0 at the deadline.
    char report() {
        char c = 0;
        if (!raw::readExact(mReports, &c, 1))
            return 0;
        return c;
    }

    bool reportBytes(void* data, std::size_t n) { return raw::readExact(mReports, data, n); }

    // The child's exit status, or -1 when it has not ended within the deadline.
    int exitStatus(std::chrono::milliseconds limit = 10s) {
        int status = 0;
        bool const ended = eventually(
            [&] {
                pid_t const r = waitpid(mPid, &status, WNOHANG);
                return r == mPid;
            },
            limit);
        if (!ended)
            return -1;
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t mPid = -1;
    int mCommands = -1;
    int mReports = -1;
    bool mReaped = false;
};

// Peer side: waits for one command byte (0 at end of stream or after timeoutMs).
inline char awaitCommand(int commands, int timeoutMs = 10000) {
    char c = 0;
    if (!raw::readExact(commands, &c, 1, timeoutMs))
        return 0;
    return c;
}

inline void sendReport(int reports, char c) {
    raw::writeAll(reports, &c, 1);
}

} // namespace sockettest
