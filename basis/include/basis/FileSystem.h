#pragma once

// The calls by which the writers of lasting files change what is on the storage medium: the
// logs, the settings and their backups, the spare log files, a finished upload and a moved
// certificate. Each writer calls ZELFile::open/write/pwrite/ftruncate/fsync/rename/unlink/sync
// instead of the system call of the same name.
//
// On the instrument no replacement is installed and each call is the system call itself,
// inlined behind one test of a pointer. A test installs a ZELFile::System of its own (one that
// keeps only what was synced and drops or tears the rest at a chosen write, or one whose
// syncs cost nothing) with ZELFile::replace, before the writers run, and takes it out again
// after they have stopped; a log file object keeps the one in force when it was made. Reads
// and directory listings do not pass through the seam.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace ZELFile {

// A file system behind the seam. Every call answers as the system call of the same name does:
// a result, or -1 with errno set.
class System {
public:
    virtual ~System() = default;
    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
    virtual ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) = 0;
    virtual int ftruncate(int fd, off_t length) = 0;
    virtual int fsync(int fd) = 0;
    virtual int rename(const char* from, const char* to) = 0;
    virtual int unlink(const char* path) = 0;
    // Flushes every file system.
    virtual void sync() = 0;
};

// The replacement in force; nullptr: the system calls. Read with acquire, so that a thread
// that finds a replacement also sees it whole; on x86-64 that is a plain load.
extern std::atomic<System*> gReplacement;

// Installs `system` (nullptr: back to the system calls) and returns the one it replaces.
System* replace(System* system);

inline System* replacement() {
    return gReplacement.load(std::memory_order_acquire);
}

inline int open(const char* path, int flags, mode_t mode = 0) {
    if (System* s = replacement(); s != nullptr) [[unlikely]]
        return s->open(path, flags, mode);
    return ::open(path, flags, mode);
}

inline ssize_t write(int fd, const void* data, std::size_t size) {
    if (System* s = replacement(); s != nullptr) [[unlikely]]
        return s->write(fd, data, size);
    return ::write(fd, data, size);
}

inline ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) {
    if (System* s = replacement(); s != nullptr) [[unlikely]]
        return s->pwrite(fd, data, size, offset);
    return ::pwrite(fd, data, size, offset);
}

inline int ftruncate(int fd, off_t length) {
    if (System* s = replacement(); s != nullptr) [[unlikely]]
        return s->ftruncate(fd, length);
    return ::ftruncate(fd, length);
}

inline int fsync(int fd) {
    if (System* s = replacement(); s != nullptr) [[unlikely]]
        return s->fsync(fd);
    return ::fsync(fd);
}

inline int rename(const char* from, const char* to) {
    if (System* s = replacement(); s != nullptr) [[unlikely]]
        return s->rename(from, to);
    return ::rename(from, to);
}

inline int unlink(const char* path) {
    if (System* s = replacement(); s != nullptr) [[unlikely]]
        return s->unlink(path);
    return ::unlink(path);
}

inline void sync() {
    if (System* s = replacement(); s != nullptr) [[unlikely]]
        return s->sync();
    ::sync();
}

// Writes all of the bytes (again after EINTR and short writes); false on an error or when
// nothing more could be written.
bool writeAll(int fd, const void* data, std::size_t size);

} // namespace ZELFile
