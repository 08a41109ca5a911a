/*
 * Blocks without a timeout until fd is ready or stopFd ends the wait.
 */
#include "simcommon/WaitReadable.h"

#include <cerrno>
#include <poll.h>

namespace sim {

bool waitReadableOrStop(int fd, int stopFd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Stop wins when both are ready; a hang-up or error on fd alone gives true.
        return fds[1].revents == 0;
    }
}

} // namespace sim
