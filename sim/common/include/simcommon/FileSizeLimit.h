#pragma once

// A stand-in for a full disk in tests: while one of these lives, the process can write no
// regular file beyond `bytes` (a write past it fails with EFBIG instead of raising SIGXFSZ).
// The limit is the whole process's; a test holds one only while no other test runs in it.

#include <csignal>
#include <sys/resource.h>

namespace sim {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        savedSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = bytes;
        active = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit is in force.
    bool holds() const { return active; }

    // Space returns: the earlier limit and signal handling are restored.
    void lift() {
        if (!active)
            return;
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedSignal);
        active = false;
    }

private:
    rlimit saved{};
    void (*savedSignal)(int) = SIG_DFL;
    bool active = false;
};

} // namespace sim
