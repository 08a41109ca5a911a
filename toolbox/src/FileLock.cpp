#include "toolbox/FileLock.h"

#include "basis/Log.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kMaxPath = 4096;

// One locked path. The in-process lock is the owner record itself: an entry exists exactly
// while some thread holds its path, so no mutex is held across calls and none is ever
// released by a thread other than its holder.
struct LockedFile {
    std::string path;
    int fd = -1;
    std::thread::id owner;
    // The owner is still waiting for the record lock of another process; the entry must not
    // be released (its descriptor closed) under it.
    bool acquiring = false;
};

// The lock list and its guard, for the whole process (never destroyed, so threads still
// running at exit can use them).
struct LockList {
    std::mutex MyProtect;
    std::condition_variable changed; // an entry was released or finished acquiring
    std::list<LockedFile> Locks;
};

LockList& lockList() {
    static LockList* list = new LockList;
    return *list;
}

const char* baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

// The first entry that names the path; called with MyProtect held.
std::list<LockedFile>::iterator findEntry(LockList& list, const char* name) {
    const bool nameHasSlash = strchr(name, '/') != nullptr;
    for (auto it = list.Locks.begin(); it != list.Locks.end(); ++it) {
        if (it->path == name)
            return it;
        const bool entryHasSlash = it->path.find('/') != std::string::npos;
        if (entryHasSlash && strcmp(baseName(it->path), name) == 0) {
            ZELLogMsg(LogToStderr, "ZELLockFile: Locking %s for %s- Please use full path",
                      it->path.c_str(), name);
            return it;
        }
        if (!entryHasSlash && nameHasSlash && it->path == baseName(name)) {
            ZELLogMsg(LogToStderr, "ZELLockFile: Locking %s as - did you mean %s?", name,
                      it->path.c_str());
            return it;
        }
    }
    return list.Locks.end();
}

// Waits for the whole-file write lock of fd; runs without MyProtect. False when the
// record-lock call fails.
bool takeRecordLock(int fd, const char* path) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    while (fcntl(fd, F_SETLKW, &lock) != 0) {
        if (errno == EINTR)
            continue;
        ZELLogMsg(LogToBoth, "ZELLockFile: record lock on %s failed: %s", path, strerror(errno));
        return false;
    }
    return true;
}

void releaseRecordLock(int fd) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    fcntl(fd, F_SETLK, &lock);
    close(fd);
}

} // namespace

extern "C" {

void ZELLockFile(const char* path) {
    if (path == nullptr)
        return;
    ZELLogMsg(LogToStderr, "ZELLockFile: Locking %s", path);
    if (strlen(path) >= kMaxPath) {
        ZELLogMsg(LogToStderr, "ZELLockFile: path of %zu characters refused", strlen(path));
        return;
    }
    LockList& list = lockList();
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(list.MyProtect);
    for (;;) {
        auto it = findEntry(list, path);
        if (it == list.Locks.end())
            break;
        if (it->owner == self) {
            ZELLogMsg(LogToStderr, "Found %s", path);
            return;
        }
        list.changed.wait(guard); // MyProtect is released while waiting
    }

    ZELLogMsg(LogToStderr, "Locking %s", path);
    LockedFile& entry = list.Locks.emplace_back();
    entry.path = path;
    entry.owner = self;
    entry.fd = open(path, O_WRONLY | O_CLOEXEC);
    if (entry.fd < 0) {
        // A file that does not exist or cannot be written is locked in-process only.
        ZELLogMsg(LogToStderr, "File locked");
        return;
    }
    entry.acquiring = true;
    const int fd = entry.fd;
    guard.unlock();
    const bool locked = takeRecordLock(fd, path);
    guard.lock();
    // The entry stays in the list (only an unlock removes it, and unlock waits while it is
    // acquiring), so the reference is still valid.
    entry.acquiring = false;
    if (!locked) {
        close(entry.fd);
        entry.fd = -1;
    }
    list.changed.notify_all();
    ZELLogMsg(LogToStderr, "File locked");
}

void ZELUnlockFile(const char* path) {
    if (path == nullptr)
        return;
    ZELLogMsg(LogToStderr, "ZELUnlockFile: Unlocking %s", path);
    LockList& list = lockList();
    std::unique_lock<std::mutex> guard(list.MyProtect);
    for (;;) {
        auto it = findEntry(list, path);
        if (it == list.Locks.end())
            return;
        if (it->acquiring) {
            // Another thread's lock is still waiting for its record lock.
            list.changed.wait(guard);
            continue;
        }
        if (it->fd >= 0)
            releaseRecordLock(it->fd);
        list.Locks.erase(it);
        list.changed.notify_all();
        return;
    }
}

} // extern "C"
