/*
 * Keeps one file of full length prepared in advance, so that a writer gets a new file by a rename
 * instead of waiting for disk space to be filled. The constructor starts a thread that grows the
 * spare in steps, marks it ready and sleeps until GetNewFile has taken it, then begins the next
 * one. The instance mutex guards the state both sides share: takenCond wakes the thread, readyCond
 * wakes waiting writers, and failedCond reports failed writes. A static ticket shared by all
 * instances lets one thread at a time grow in background. Stop must end the thread before the
 * object goes.
 */
#include "toolbox/FileCreator.h"

#include "basis/FileSystem.h"
#include "basis/Log.h"
#include "toolbox/Utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Guards the two static thread ids below, which are common to all instances; the instance mutex
// does not cover them.
pthread_mutex_t FileCreator::sLock = PTHREAD_MUTEX_INITIALIZER;
// The thread that holds the background ticket, or 0 while it is free.
pthread_t FileCreator::sReservedCreate = 0;
pthread_t FileCreator::sEmergencyCreate = 0;

namespace {

// Growth step used when stat fails on the directory or reports no block size.
constexpr size_t kFallbackStep = 65536;

class Locked {
public:
    explicit Locked(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
    ~Locked() { pthread_mutex_unlock(&mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t& mutex;
};

// A directory without trailing slashes ("" and "/" both stand for the root).
std::string withoutTrailingSlash(std::string dir) {
    // Stopping at one character keeps "/" itself, while "/data//" becomes "/data".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir.empty() ? "/" : dir;
}

// The monotonic clock's reading `ms` milliseconds from now, for the creator's timed waits.
timespec monotonicAfterMs(long ms) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    // Timed waits reject a nanosecond field of a full second or more. With 900000000 ns on the
    // clock and ms = 1500, the sum is 1400000000 ns, which becomes 2 more seconds and 400000000
    // ns.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return until;
}

} // namespace

FileCreator::FileCreator(const char* name, const char* directory, size_t len)
    : length(len), dir(directory != nullptr ? directory : "") {
    spare[0] = '\0';
    pthread_mutexattr_init(&mutexAttr);
    pthread_mutexattr_settype(&mutexAttr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_condattr_init(&condAttr);
    // Must be the clock that the deadlines are read from; setting the wall clock then neither
    // stretches nor cuts a wait.
    pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
    pthread_mutex_init(&mutex, &mutexAttr);
    pthread_cond_init(&readyCond, &condAttr);
    pthread_cond_init(&takenCond, &condAttr);
    pthread_cond_init(&failedCond, &condAttr);

    const int n = snprintf(spare, sizeof spare, "%s/%s", dir.c_str(), name != nullptr ? name : "");
    // snprintf returns the length it needed, so a value of at least the buffer size means the path
    // was cut. Setting stopped makes a later Stop return at once, as there is no thread to join.
    if (n < 0 || static_cast<size_t>(n) >= sizeof spare) {
        ZELLogMsg(LogToBoth, "FileCreator: spare path %s/%s is too long - not started", dir.c_str(),
                  name != nullptr ? name : "");
        spare[0] = '\0';
        stopped = true;
        return;
    }
    // The state is set before pthread_create because the new thread reads running straight away
    // and would exit if it were still false.
    ready = false;
    running = true;
    pauseS = kBackgroundPauseS;
    if (pthread_create(&thread, nullptr, FileCreatorLoop, this) != 0) {
        ZELLogMsg(LogToBoth, "FileCreator: cannot start the thread for %s", spare);
        running = false;
        stopped = true;
        return;
    }
    pthread_setname_np(thread, "FileCreator"); // what top -H and a debugger show
    threadStarted = true;
}

FileCreator::~FileCreator() {
    // The thread uses this object: it must end before the object goes.
    Stop();
    pthread_cond_destroy(&failedCond);
    pthread_cond_destroy(&takenCond);
    pthread_cond_destroy(&readyCond);
    pthread_mutex_destroy(&mutex);
    pthread_condattr_destroy(&condAttr);
    pthread_mutexattr_destroy(&mutexAttr);
}

void* FileCreator::FileCreatorLoop(void* self) {
    static_cast<FileCreator*>(self)->FileLoop();
    return nullptr;
}

// Never blocks. It also succeeds for the thread that already holds the ticket, so growSpare can
// ask again at each step and keeps it until ReleaseTicket.
bool FileCreator::GetTicket() {
    Locked locked(sLock);
    const pthread_t self = pthread_self();
    if (sReservedCreate == 0) {
        sReservedCreate = self;
        return true;
    }
    return pthread_equal(sReservedCreate, self) != 0;
}

// Does nothing unless the caller holds the ticket, so FileLoop can call it even when the spare was
// grown without one.
void FileCreator::ReleaseTicket() {
    Locked locked(sLock);
    if (sReservedCreate != 0 && pthread_equal(sReservedCreate, pthread_self()))
        sReservedCreate = 0;
}

// Records the first waiting writer; a later one leaves the entry alone, and ClearEmergency resets
// it only for the thread that set it.
void FileCreator::SetEmergency() {
    Locked locked(sLock);
    if (sEmergencyCreate == 0)
        sEmergencyCreate = pthread_self();
}

void FileCreator::ClearEmergency() {
    Locked locked(sLock);
    if (sEmergencyCreate != 0 && pthread_equal(sEmergencyCreate, pthread_self()))
        sEmergencyCreate = 0;
}

// Call with the mutex held; the wait releases it meanwhile. A wake-up that changes neither pauseS
// nor running goes back to waiting for the same deadline.
void FileCreator::pauseLocked() {
    // A timed wait rather than a plain sleep, so that a writer switching to emergency mode
    // (or Stop) cuts the pause short.
    for (int i = 0; i < kMaxPauses && pauseS != 0 && running; ++i) {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += pauseS;
        while (pauseS != 0 && running) {
            if (pthread_cond_timedwait(&takenCond, &mutex, &until) == ETIMEDOUT)
                break;
        }
    }
}

// Returns false only when the creator is being stopped. True means the file has its full length or
// its end could not be determined.
bool FileCreator::growSpare(int fd, size_t stepSize) {
    for (;;) {
        off_t pos = lseek(fd, 0, SEEK_END);
        // A spare left on disk may be longer than the length now wanted.
        if (pos > static_cast<off_t>(length)) {
            if (ZELFile::ftruncate(fd, static_cast<off_t>(length)) != 0)
                perror("Failed to truncate file \n");
            ZELFile::fsync(fd);
            pos = lseek(fd, 0, SEEK_END);
        }
        if (pos < 0) {
            perror("FileCreator failed to find the end of the file");
            return true;
        }
        if (static_cast<size_t>(pos) == length)
            return true;

        // Copied under the lock, which is then released, so that the disk work below does not
        // block GetNewFile.
        bool background;
        {
            Locked locked(mutex);
            if (!running)
                return false;
            background = pauseS != 0;
        }
        // Background growth needs the ticket, and without it this round only pauses. When a writer
        // waits, the ticket is skipped, and so are the fsync and the pause.
        if (!background || GetTicket()) {
            const size_t remaining = length - static_cast<size_t>(pos);
            // With length 100000 and a step of 65536, the ends are 65536 and then 100000, because
            // the last step is limited to what remains.
            const off_t end = pos + static_cast<off_t>(remaining < stepSize ? remaining : stepSize);
            const char zero = 0;
            // One byte at the new end extends the file; the bytes skipped read as zeros.
            if (ZELFile::pwrite(fd, &zero, 1, end - 1) != 1) {
                if (!waitAfterFailedWrite(errno))
                    return false;
                continue;
            }
            endFailedWrites();
            if (background)
                ZELFile::fsync(fd);
            DropCaches(0);
            if (!background)
                continue;
        }
        Locked locked(mutex);
        // No pause after the last step, so that the finished spare is announced without delay.
        if (static_cast<size_t>(lseek(fd, 0, SEEK_END)) != length)
            pauseLocked();
    }
}

// Returns true when the write should be tried again and false when the creator is stopping.
bool FileCreator::waitAfterFailedWrite(int error) {
    Locked locked(mutex);
    if (!writeFailing) {
        // Once per episode: a full disk would otherwise write this line at every retry.
        fprintf(stderr, "FileCreator failed to write one byte\n");
        ZELLogMsg(LogToBoth, "FileCreator cannot grow %s: %s; retrying after growing pauses", spare,
                  strerror(error));
        writeFailing = true;
        retryPauseMs = firstRetryPauseMs;
    }
    // A writer waiting for this spare gives up rather than wait for the disk.
    pthread_cond_broadcast(&readyCond);
    const timespec until = monotonicAfterMs(retryPauseMs);
    ++failedWrites;
    pthread_cond_broadcast(&failedCond);
    while (running && !retryNow) {
        if (pthread_cond_timedwait(&takenCond, &mutex, &until) == ETIMEDOUT)
            break;
    }
    // Used up here, so one retryWriteNow ends one wait. A request made before the wait began also
    // counts.
    retryNow = false;
    // With setRetryPauses(100, 500) the waits are 100, 200, 400, 500 and then 500 ms again.
    retryPauseMs = retryPauseMs * 2 > maxRetryPauseMs ? maxRetryPauseMs : retryPauseMs * 2;
    return running;
}

void FileCreator::endFailedWrites() {
    Locked locked(mutex);
    if (!writeFailing)
        return;
    writeFailing = false;
    ZELLogMsg(LogToBoth, "FileCreator grows %s again", spare);
}

// Out-of-range values are raised: the first pause to at least 1 ms, the longest to at least the
// first. A wait already in progress keeps its deadline.
void FileCreator::setRetryPauses(long firstMs, long maxMs) {
    Locked locked(mutex);
    firstRetryPauseMs = firstMs > 0 ? firstMs : 1;
    maxRetryPauseMs = maxMs > firstRetryPauseMs ? maxMs : firstRetryPauseMs;
    retryPauseMs = firstRetryPauseMs;
}

void FileCreator::retryWriteNow() {
    Locked locked(mutex);
    retryNow = true;
    pthread_cond_broadcast(&takenCond);
}

// Here count is a total, not a number of further failures, since nothing here resets failedWrites.
// After a timeout the result is below count.
unsigned FileCreator::waitForFailedWrites(unsigned count, int timeoutMs) {
    Locked locked(mutex);
    const timespec until = monotonicAfterMs(timeoutMs);
    while (failedWrites < count) {
        if (pthread_cond_timedwait(&failedCond, &mutex, &until) == ETIMEDOUT)
            break;
    }
    return failedWrites;
}

void FileCreator::FileLoop() {
    size_t stepSize = kFallbackStep;
    struct stat st {};
    // Two file system blocks per step: a block size of 4096 gives 8192.
    if (stat(dir.c_str(), &st) == 0 && st.st_blksize > 0)
        stepSize = 2 * static_cast<size_t>(st.st_blksize);
    else
        fprintf(stderr, "FileCreate failed to stat %s\n", dir.c_str());

    {
        Locked locked(mutex);
        ready = false;
        if (!running)
            return;
    }
    for (;;) {
        // Passes only once a writer inside GetNewFile has finished with the previous spare.
        { Locked locked(mutex); }
        // Opened without O_TRUNC, so a partly grown spare already on disk is continued from its
        // present length.
        const int fd = ZELFile::open(spare, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            perror("FileCreator failed to open file");
            ZELLogMsg(LogToBoth, "FileCreator failed to open file %s", spare);
        } else {
            const bool complete = growSpare(fd, stepSize);
            close(fd);
            DropCaches(0);
            if (!complete) {
                ReleaseTicket();
                return;
            }
        }
        // Given back before the wait for a taker; otherwise a thread idling on a finished spare
        // would keep the others from growing theirs in background.
        ReleaseTicket();

        Locked locked(mutex);
        ready = true;
        pthread_cond_broadcast(&readyCond);
        // GetNewFile sets the pause back to background when it takes the spare; doing it here
        // would cancel the emergency of a writer that came in before this thread woke.
        while (ready && running)
            pthread_cond_wait(&takenCond, &mutex);
        if (!running)
            return;
    }
}

bool FileCreator::GetNewFile(const char* path) {
    if (path == nullptr)
        return false;
    const char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return false;
    // The spare is renamed, so the target must be in the spare's own directory.
    if (withoutTrailingSlash(std::string(path, static_cast<size_t>(slash - path))) !=
        withoutTrailingSlash(dir))
        return false;

    // Held through the rename, apart from the condition wait, so the thread cannot reopen the
    // spare's name before it has been moved.
    Locked locked(mutex);
    if (!running)
        return false;
    // While the spare cannot be grown (a full disk), the writer goes on without a new file
    // instead of waiting for space.
    if (!ready && writeFailing)
        return false;
    pauseS = 0;
    pthread_cond_broadcast(&takenCond); // cut a pause short
    if (!ready) {
        SetEmergency();
        while (!ready && running && !writeFailing)
            pthread_cond_wait(&readyCond, &mutex);
        ClearEmergency();
        if (!ready)
            return false; // stopped meanwhile, or the disk is full
    }
    bool ok = true;
    if (ZELFile::rename(spare, path) != 0) {
        perror("FileCreator failed to rename file");
        ZELLogMsg(LogToBoth, "FileCreator failed to rename file");
        ok = false;
    }
    // Cleared after a failed rename too. If the spare is still there at full length, growSpare
    // returns at its first check and the same file is offered again.
    ready = false;
    pauseS = kBackgroundPauseS; // the next spare grows in background until a writer waits
    pthread_cond_broadcast(&takenCond);
    return ok;
}

void FileCreator::Stop() {
    {
        Locked locked(mutex);
        if (stopped)
            return;
        stopped = true;
        running = false;
        pthread_cond_broadcast(&takenCond);
        pthread_cond_broadcast(&readyCond);
    }
    // Joined without the mutex, which the thread needs in order to see that running is false and
    // leave.
    if (threadStarted)
        pthread_join(thread, nullptr);
    threadStarted = false;
}
