/*
 * Helpers for socket paths, addresses and descriptors that report failure by return value and
 * leave closing the descriptor to the caller.
 */
#include "SocketUtil.h"

#include "basis/SysPath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

namespace socketutil {

std::string resolvePath(std::string const& path) {
    std::string const& root = ZELSysRoot();
    // With root "/sys", "/sys/a" is returned unchanged, while "/system/a" fails the '/' test and
    // is resolved.
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/')
        return path;
    return ZELSystemPath(path);
}

bool fillUnixAddress(std::string const& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    // The terminating NUL comes from the memset above.
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

bool setCloseOnExec(int fd) {
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

int connectFully(int fd, sockaddr const* address, socklen_t length) {
    if (::connect(fd, address, length) == 0)
        return 0;
    if (errno != EINTR)
        return -1;
    struct pollfd entry = {fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    // poll() only tells that the attempt has ended; SO_ERROR tells how, and is copied to errno as
    // if connect() had failed directly.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

} // namespace socketutil
