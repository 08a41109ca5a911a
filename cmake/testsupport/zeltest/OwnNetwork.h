#pragma once

// A test in a network namespace of its own: the servers it starts (a launcher and its programs,
// a simulated slave) and the peers it runs (mbpoll, pymodbus) bind the instrument's fixed TCP
// ports there, so such tests run side by side, and beside an instrument running on the
// machine, without taking turns on the ports. Needs the right to create namespaces (root in
// CI); the build turns it on with ZEL_TEST_OWN_NETWORK, and without it the tests take the
// ports' CTest locks instead.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeltest {

// Moves this process into a new network namespace with its loopback up, once. Empty on
// success, else why not. Call from the thread that forks the test's programs.
inline std::string enterOwnNetwork() {
    static const std::string outcome = []() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return std::string("socket: ") + std::strerror(errno);
        ifreq req{};
        std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
        std::string error;
        if (::ioctl(s, SIOCGIFFLAGS, &req) != 0)
            error = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
        else {
            req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
            if (::ioctl(s, SIOCSIFFLAGS, &req) != 0)
                error = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
        }
        ::close(s);
        return error;
    }();
    return outcome;
}

} // namespace zeltest
