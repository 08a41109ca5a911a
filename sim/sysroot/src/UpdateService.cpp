/*
 * Listens on a Unix stream socket under the root's tmp directory and serves it on one background
 * thread. Each client gets a ready byte "1", sends a request ended by a NUL, has it recorded as a
 * "swus" tool call and then gets a second "1". The constructor starts the thread only when the
 * whole setup succeeded. The destructor wakes the thread through a pipe, which the wait for a
 * client and the wait for request bytes both watch, and joins it before closing the descriptors.
 */
#include "simsysroot/UpdateService.h"

#include "simcommon/Files.h"
#include "simcommon/WaitReadable.h"
#include "simsysroot/FakeDevice.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace sim {

namespace {

constexpr int kRequestWaitMs = 5000;
constexpr size_t kRequestLimit = 4096;

} // namespace

UpdateService::UpdateService(const std::string& rootDir)
    : root(rootDir), path(rootDir + "/tmp/swus") {
    makeDirs(root + "/tmp");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "update service: socket path too long: %s\n", path.c_str());
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str()); // a socket left by a run that was killed
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        // Printed before the close below, which could change errno.
        std::fprintf(stderr, "update service: cannot serve %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return;
    }
    // Set before the thread starts, because serve() reads it at once.
    listenFd = fd;
    thread = std::thread([this] { serve(); });
}

UpdateService::~UpdateService() {
    if (thread.joinable()) {
        const char stop = 'x';
        if (::write(wake[1], &stop, 1) < 0)
            std::perror("update service: stop");
        // The thread still uses the descriptors until it ends, so they are closed only after the
        // join.
        thread.join();
    }
    for (int fd : {listenFd, wake[0], wake[1]})
        if (fd >= 0)
            ::close(fd);
    if (listenFd >= 0)
        ::unlink(path.c_str());
}

void UpdateService::serve() {
    while (waitReadableOrStop(listenFd, wake[0])) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        answer(fd);
        ::close(fd);
    }
}

void UpdateService::answer(int fd) {
    const FakeDevice device(root);
    // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that would end
    // the process. Such a client leaves no record.
    if (::send(fd, "1", 1, MSG_NOSIGNAL) != 1)
        return;
    std::string request;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    // The size is checked before each read, not after it: with 4095 bytes held, one more read of
    // 1024 can bring the request to 5119.
    while (request.find('\0') == std::string::npos && request.size() < kRequestLimit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The stop byte is only looked at here, never read, so it is still in the pipe when
        // serve() waits again.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // The check of left comes first because poll() takes a negative timeout as no limit.
        if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents != 0)
            break;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
    }
    const size_t end = request.find('\0');
    // The peer closed, the time or size limit was reached, or a stop came; the bytes that did
    // arrive are recorded.
    if (end == std::string::npos) {
        device.recordToolCall({"swus", "cut-short", request});
        return;
    }
    request.resize(end);
    // Only the first blank splits: "data /tmp/a b" gives "data" and "/tmp/a b".
    const size_t blank = request.find(' ');
    if (blank == std::string::npos)
        device.recordToolCall({"swus", request});
    else
        device.recordToolCall({"swus", request.substr(0, blank), request.substr(blank + 1)});
    // The peer may have closed after its request (paneld reads no answer).
    if (::send(fd, "1", 1, MSG_NOSIGNAL) != 1)
        return;
}

} // namespace sim
