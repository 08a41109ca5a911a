/*
 * Implements a file system without syncs and one that simulates a power cut on top of real files.
 * Changes go to the kernel as usual, while mFiles keeps the durable bytes by device and inode, and
 * mFolders keeps what changed names held before. The changing calls take mLock, refuse when the
 * power is off, let stepIsCut() decide, and record old state before the kernel loses it. restart()
 * puts bytes back first, then names, and drops the records. cutAtEveryStep() repeats prepare,
 * write, restart and check for each cut.
 */
#include "simcommon/TestFileSystems.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim {

namespace {

// Kernel thread ids are above 0, so mThread can use 0 for "not armed".
long threadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

// Device and inode identify a file whatever name or descriptor leads to it, so records survive a
// rename. On failure the outputs are left untouched.
bool keyOf(int fd, std::pair<dev_t, ino_t>* key, bool* regular, bool* folder = nullptr) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    *key = {st.st_dev, st.st_ino};
    *regular = S_ISREG(st.st_mode);
    if (folder != nullptr)
        *folder = S_ISDIR(st.st_mode);
    return true;
}

// The folder and the last component of a path ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The canonical form of an existing path ("" when it cannot be resolved).
std::string canonical(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool isBelow(const std::string& path, const std::string& root) {
    // The character behind the root must be a slash: with root "/a", "/a/b" is below it but "/ab"
    // is not. The root itself counts as below; an empty root matches nothing.
    return !root.empty() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || root == "/" || path[root.size()] == '/');
}

// Writes bytes into a file opened with flags (truncating it) and closes it.
void writeWhole(const char* path, int flags, const std::string& bytes) {
    // The mode matters only when flags holds O_CREAT. Without it an existing file is rewritten in
    // place and keeps its inode and permissions.
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC | flags, 0600);
    if (fd < 0)
        return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The bytes of an open file, also of one open for writing only.
std::string contentOf(int fd) {
    char link[64];
    // Opening the /proc link gives a separate file offset that starts at 0, so reading here does
    // not move the caller's position, as a dup() would.
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int in = ::open(link, O_RDONLY | O_CLOEXEC);
    std::string out;
    if (in < 0)
        return out;
    char block[8192];
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(block, static_cast<std::size_t>(n));
    }
    ::close(in);
    return out;
}

constexpr off_t TearPage = 4096;

} // namespace

// --- NoSyncFileSystem ---------------------------------------------------------------------

int NoSyncFileSystem::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t NoSyncFileSystem::write(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}
ssize_t NoSyncFileSystem::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}
int NoSyncFileSystem::ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}
int NoSyncFileSystem::fsync(int fd) {
    // A closed or invalid descriptor still fails with EBADF, as a real fsync would.
    return ::fcntl(fd, F_GETFD) < 0 ? -1 : 0;
}
int NoSyncFileSystem::rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int NoSyncFileSystem::unlink(const char* path) {
    return ::unlink(path);
}
void NoSyncFileSystem::sync() {}

NoSyncFileSystem& noSyncFileSystem() {
    static auto* system = new NoSyncFileSystem;
    return *system;
}

// --- PowerCutFileSystem -------------------------------------------------------------------

PowerCutFileSystem::PowerCutFileSystem(std::string root) : mRoot(std::move(root)) {}

void PowerCutFileSystem::arm(long step, Cut how) {
    // Arming restarts the count but does not switch the power on; only restart() does that.
    std::lock_guard<std::mutex> lock(mLock);
    mSteps = 0;
    mCutStep = step;
    mHow = how;
    mThread = threadId();
}

long PowerCutFileSystem::steps() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mSteps;
}

bool PowerCutFileSystem::powerIsOff() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mPowerOff;
}

bool PowerCutFileSystem::stepIsCut() {
    // The caller holds mLock and has already checked mPowerOff, so counting ends at the cut. With
    // mCutStep 3, two calls pass and the third switches the power off before it does its work.
    // Calls of other threads are not counted, yet they are refused too once the power is off.
    if (mThread == 0 || threadId() != mThread)
        return false;
    ++mSteps;
    if (mCutStep == 0 || mSteps != mCutStep)
        return false;
    mPowerOff = true;
    return true;
}

int PowerCutFileSystem::refuse() {
    errno = EIO;
    return -1;
}

void PowerCutFileSystem::cutNow(Cut how) {
    std::lock_guard<std::mutex> lock(mLock);
    mPowerOff = true;
    mHow = how;
}

void PowerCutFileSystem::track(int fd) {
    Key key;
    bool regular = false;
    // A file already followed keeps its record: reading it again here would take unsynced bytes
    // for durable ones.
    if (!keyOf(fd, &key, &regular) || !regular || mFiles.find(key) != mFiles.end())
        return;
    // First change seen: what is there now was on the medium before.
    mFiles[key] = std::make_shared<File>(File{contentOf(fd)});
}

std::shared_ptr<PowerCutFileSystem::File> PowerCutFileSystem::fileAt(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link count as no plain file, and O_NONBLOCK keeps the open from
    // hanging on a FIFO without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    track(fd);
    Key key;
    bool regular = false;
    std::shared_ptr<File> file;
    // track() has just made sure that a regular file has a record, so this lookup shares it with
    // the folder entry; a later fsync of the file then shows through both.
    if (keyOf(fd, &key, &regular) && regular)
        file = mFiles[key];
    ::close(fd);
    return file;
}

void PowerCutFileSystem::noteName(const std::string& path) {
    const auto [folderPath, name] = splitPath(path);
    struct stat st {};
    if (name.empty() || ::stat(folderPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    Folder& folder = mFolders[{st.st_dev, st.st_ino}];
    // The canonical path still leads to the folder if the working directory changes before
    // restart().
    if (folder.path.empty())
        folder.path = canonical(folderPath);
    // Only the first change counts. If "a" is created, removed and created again between two
    // folder syncs, its entry stays "no file", which is what the medium holds.
    if (folder.changed.find(name) == folder.changed.end())
        folder.changed[name] = Entry{fileAt(path)};
}

void PowerCutFileSystem::forget(const Key& key) {
    mFiles.erase(key);
}

int PowerCutFileSystem::open(const char* path, int flags, mode_t mode) {
    std::lock_guard<std::mutex> lock(mLock);
    // Opens that neither create nor truncate pass through uncounted, even with the power off. One
    // with O_CREAT is a step even when the file already exists.
    const bool changes = (flags & (O_CREAT | O_TRUNC)) != 0;
    if (!changes)
        return ::open(path, flags, mode);
    if (mPowerOff || stepIsCut())
        return refuse();
    // Existence and old contents must be looked up before the real open, which may create or empty
    // the file.
    struct stat st {};
    const bool existed = ::stat(path, &st) == 0;
    if (existed && S_ISREG(st.st_mode) && (flags & O_TRUNC) != 0 &&
        mFiles.find({st.st_dev, st.st_ino}) == mFiles.end()) {
        // The old bytes are durable until a sync of the truncated file.
        const int old = ::open(path, O_RDONLY | O_CLOEXEC);
        if (old >= 0) {
            mFiles[{st.st_dev, st.st_ino}] = std::make_shared<File>(File{contentOf(old)});
            ::close(old);
        }
    }
    // Noted before the open, while the name is still free; afterwards the new file itself would be
    // recorded as the old state.
    if (!existed && (flags & O_CREAT) != 0)
        noteName(path);
    const int fd = ::open(path, flags, mode);
    // A new file starts with no durable bytes: if its folder is synced but the file is not, a
    // dropping cut leaves it empty. The assignment also replaces a record left under a reused
    // inode number.
    if (fd >= 0 && !existed) {
        Key key;
        bool regular = false;
        if (keyOf(fd, &key, &regular) && regular)
            mFiles[key] = std::make_shared<File>();
    }
    return fd;
}

ssize_t PowerCutFileSystem::writeAt(int fd, const void* data, std::size_t size, off_t offset,
                                    bool positioned) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mPowerOff)
        return refuse();
    track(fd);
    if (!positioned) {
        // A plain write needs its real position to find the page boundary. With O_APPEND the
        // kernel writes at the end of the file, whatever the descriptor's offset says.
        offset = ::lseek(fd, 0, SEEK_CUR);
        if ((::fcntl(fd, F_GETFL) & O_APPEND) != 0) {
            struct stat st {};
            offset = ::fstat(fd, &st) == 0 ? st.st_size : offset;
        }
    }
    if (!stepIsCut())
        return positioned ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
    // The cut: a torn write keeps one side of its first page boundary.
    const off_t boundary = (offset / TearPage + 1) * TearPage;
    // Pages count from the start of the file. For 10000 bytes at offset 1000 the boundary is 4096
    // and the end 11000: TearHead keeps the first 3096 bytes, TearTail the last 6904. For 4096
    // bytes at offset 4096 both boundary and end are 8192, so there is nothing to tear and the
    // whole write is lost.
    const off_t end = offset + static_cast<off_t>(size);
    if (mHow != Cut::Drop && boundary < end) {
        const char* bytes = static_cast<const char*>(data);
        const std::size_t head = static_cast<std::size_t>(boundary - offset);
        if (mHow == Cut::TearHead)
            (void)::pwrite(fd, bytes, head, offset);
        else
            (void)::pwrite(fd, bytes + head, size - head, boundary);
    }
    return refuse();
}

ssize_t PowerCutFileSystem::write(int fd, const void* data, std::size_t size) {
    return writeAt(fd, data, size, 0, false);
}

ssize_t PowerCutFileSystem::pwrite(int fd, const void* data, std::size_t size, off_t offset) {
    return writeAt(fd, data, size, offset, true);
}

int PowerCutFileSystem::ftruncate(int fd, off_t length) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mPowerOff)
        return refuse();
    track(fd);
    // A truncation is not torn: when it is the cut, the file keeps its length in every mode.
    if (stepIsCut())
        return refuse();
    return ::ftruncate(fd, length);
}

int PowerCutFileSystem::fsync(int fd) {
    std::lock_guard<std::mutex> lock(mLock);
    // A sync that is itself the cut makes nothing durable.
    if (mPowerOff || stepIsCut())
        return refuse();
    Key key;
    bool regular = false;
    bool folder = false;
    if (!keyOf(fd, &key, &regular, &folder))
        return -1;
    if (regular) {
        // The record is updated in place because folder entries may share it. A file that was not
        // followed yet gets one now, and its whole present content becomes durable, whichever
        // descriptor wrote it.
        auto& file = mFiles[key];
        if (file == nullptr)
            file = std::make_shared<File>();
        file->durable = contentOf(fd);
    } else if (folder) {
        mFolders.erase(key); // its names are durable as they are now
    }
    return 0;
}

int PowerCutFileSystem::rename(const char* from, const char* to) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mPowerOff || stepIsCut())
        return refuse();
    struct stat was {};
    struct stat moved {};
    // Looked up before the rename, after which the replaced inode can no longer be found by name.
    // A second hard link would keep that file alive, and renaming a file onto itself removes
    // nothing, so neither case may drop the record.
    const bool replaces = ::lstat(to, &was) == 0 && S_ISREG(was.st_mode) && was.st_nlink == 1 &&
                          ::lstat(from, &moved) == 0 && moved.st_ino != was.st_ino;
    // Both names are noted while they still hold their old files. If "t" replaces "a" and the
    // folder is never synced, a dropping cut gives "a" its old durable bytes back; the entry keeps
    // them alive after forget().
    noteName(from);
    noteName(to);
    const int result = ::rename(from, to);
    if (result == 0 && replaces)
        forget({was.st_dev, was.st_ino});
    return result;
}

int PowerCutFileSystem::unlink(const char* path) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mPowerOff || stepIsCut())
        return refuse();
    struct stat was {};
    // With the last link gone the inode number may go to a new file, which must not inherit this
    // record. A failed unlink leaves it in place.
    const bool last = ::lstat(path, &was) == 0 && S_ISREG(was.st_mode) && was.st_nlink == 1;
    noteName(path);
    const int result = ::unlink(path);
    if (result == 0 && last)
        forget({was.st_dev, was.st_ino});
    return result;
}

namespace {

std::mutex gRestoreLock; // one walk of nftw at a time

// nftw has no context argument: the files whose bytes become durable (under the system's lock).
std::map<std::pair<dev_t, ino_t>, std::string>* gSyncing = nullptr;

int syncOne(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type != FTW_F)
        return 0;
    // Files without a record are skipped: their present bytes already count as durable.
    const auto found = gSyncing->find({st->st_dev, st->st_ino});
    if (found == gSyncing->end())
        return 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        found->second = contentOf(fd);
        ::close(fd);
    }
    return 0;
}

// nftw has no context argument: the restart in progress (under the system's lock).
const std::map<std::pair<dev_t, ino_t>, std::string>* gRestoring = nullptr;

int restoreOne(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type != FTW_F)
        return 0;
    const auto found = gRestoring->find({st->st_dev, st->st_ino});
    if (found == gRestoring->end())
        return 0;
    // Rewriting in place keeps the inode, which restoreNames() needs to recognise files that still
    // have their old name.
    writeWhole(path, 0, found->second);
    return 0;
}

} // namespace

void PowerCutFileSystem::sync() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mPowerOff || stepIsCut())
        return;
    // Starts from the old durable bytes, so a followed file that the walk does not reach, such as
    // one outside the root, keeps them.
    std::map<Key, std::string> images;
    for (auto& [key, file] : mFiles)
        images[key] = file->durable;
    {
        // Taken after mLock, here as in restart(); the same order in both avoids a deadlock
        // between two instances.
        std::lock_guard<std::mutex> walking(gRestoreLock);
        gSyncing = &images;
        nftw(mRoot.c_str(), syncOne, 16, FTW_PHYS);
        gSyncing = nullptr;
    }
    for (auto& [key, file] : mFiles)
        file->durable = std::move(images[key]);
    mFolders.clear();
}

void PowerCutFileSystem::restoreNames() {
    const std::string root = canonical(mRoot);
    for (const auto& [folderKey, folder] : mFolders) {
        // Changes outside the root are recorded too, but are not undone.
        if (!isBelow(folder.path, root))
            continue;
        for (const auto& [name, entry] : folder.changed) {
            const std::string path = folder.path + "/" + name;
            struct stat st {};
            const bool there = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            if (there && entry.file != nullptr) {
                const auto now = mFiles.find({st.st_dev, st.st_ino});
                if (now != mFiles.end() && now->second == entry.file)
                    continue; // the same file: its bytes are already put back
            }
            // Another file may have taken the name, so it is removed instead of overwritten. Its
            // own old name, if it had one, is rebuilt from its record and does not depend on this
            // inode.
            if (there)
                ::unlink(path.c_str());
            // The file comes back under a new inode and with mode 0600, whatever permissions it
            // had.
            if (entry.file != nullptr)
                writeWhole(path.c_str(), O_CREAT, entry.file->durable);
        }
    }
}

void PowerCutFileSystem::restart() {
    std::lock_guard<std::mutex> lock(mLock);
    // Torn cuts keep every change in the order it was made, which is what the files hold.
    if (mPowerOff && mHow == Cut::Drop) {
        std::map<Key, std::string> images;
        for (auto& [key, file] : mFiles)
            images[key] = file->durable;
        {
            std::lock_guard<std::mutex> restoring(gRestoreLock);
            gRestoring = &images;
            nftw(mRoot.c_str(), restoreOne, 16, FTW_PHYS);
            gRestoring = nullptr;
        }
        // Has to follow the walk, since it skips names that still hold the same file and relies on
        // their bytes being restored.
        restoreNames();
    }
    // Cleared last, because restoreNames() still compares against mFiles.
    mFiles.clear();
    mFolders.clear();
    mSteps = 0;
    mCutStep = 0;
    mThread = 0;
    mPowerOff = false;
}

std::string cutAtEveryStep(const std::string& root, const std::function<void()>& prepare,
                           const std::function<void(PowerCutFileSystem&)>& write,
                           const std::function<std::string()>& check, long* steps) {
    using Cut = PowerCutFileSystem::Cut;
    long total = 0;
    for (const Cut how : {Cut::Drop, Cut::TearHead, Cut::TearTail}) {
        // Step 0 runs uncut and sets total, so the condition lets it through while total is still
        // 0. With 3 steps each kind of cut takes runs 0 to 3, 12 in all; a write without steps
        // gets only run 0 per kind.
        for (long step = 0; step == 0 || step <= total; ++step) {
            {
                InstalledFileSystem installed(noSyncFileSystem());
                prepare();
            }
            // A new object for each run, made after prepare(), so no record or count carries over
            // and the prepared files are durable.
            PowerCutFileSystem fs(root);
            std::string thrown;
            {
                InstalledFileSystem installed(fs);
                fs.arm(step, how);
                // An exception is expected once the power is off; it becomes a complaint only in
                // the uncut run.
                try {
                    write(fs);
                } catch (const std::exception& e) {
                    thrown = e.what();
                }
                if (step == 0) {
                    total = fs.steps();
                    // Even a finished write is cut, which shows whether it returned with something
                    // still unsynced.
                    fs.cutNow(how);
                }
            }
            const char* name = how == Cut::Drop       ? "drop"
                               : how == Cut::TearHead ? "tear-head"
                                                      : "tear-tail";
            const std::string where = std::string("power cut (") + name + ") at step " +
                                      std::to_string(step) + " of " + std::to_string(total) +
                                      (step == 0 ? " (behind the last)" : "");
            if (!thrown.empty() && step == 0)
                return where + ": the write without a cut threw " + thrown;
            // This run took fewer steps than the counted one, so the cut was never reached and a
            // check would prove nothing.
            if (step != 0 && !fs.powerIsOff())
                return where + ": the write ended before the step";
            fs.restart();
            std::string wrong;
            {
                InstalledFileSystem installed(noSyncFileSystem());
                wrong = check();
            }
            if (!wrong.empty())
                return where + ": " + wrong;
        }
    }
    // Set only when every run passed; a complaint returns earlier and leaves *steps as it was. The
    // value is the count from the last kind of cut.
    if (steps != nullptr)
        *steps = total;
    return {};
}

} // namespace sim
