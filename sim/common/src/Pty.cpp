/*
 * Opens a pseudo-terminal pair in raw mode and writes to its master side. openRawPty() makes the
 * master non-blocking, so writeToMaster() has to wait with poll() when the buffer is full. The
 * slave side stays open in the caller's hands, and an empty name means failure.
 */
#include "simcommon/Pty.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

std::string openRawPty(const char* who, int& master, int& slaveSide) {
    const std::string label(who);
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {0};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        perror((label + ": pseudo-terminal").c_str());
        return {};
    }
    slaveSide = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveSide < 0) {
        perror((label + ": slave side").c_str());
        return {};
    }
    // Raw mode keeps the terminal layer from echoing or translating the bytes that pass through.
    termios raw{};
    tcgetattr(slaveSide, &raw);
    cfmakeraw(&raw);
    tcsetattr(slaveSide, TCSANOW, &raw);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return name;
}

bool writeToMaster(int master, const uint8_t* bytes, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(master, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            // A full buffer gets up to 100 ms to drain; after a false return, part of the data may
            // already be written.
            pollfd out{master, POLLOUT, 0};
            if (poll(&out, 1, 100) > 0)
                continue;
        }
        return false;
    }
    return true;
}

} // namespace sim
