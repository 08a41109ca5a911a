/*
 * Keeps a System pointer that is swapped atomically, the old one going back to the caller, and
 * writes whole buffers in spite of short writes.
 */
#include "basis/FileSystem.h"

#include <cerrno>

namespace ZELFile {

std::atomic<System*> gReplacement{nullptr};

System* replace(System* system) {
    return gReplacement.exchange(system);
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        // Interrupted before any byte went out, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace ZELFile
