#pragma once

// File systems that tests put behind the writers' seam (basis/FileSystem.h).
//
// NoSyncFileSystem passes every call to the kernel except fsync, which returns at once: for
// tests whose subject is not durability, so that thousands of syncs cost nothing on a slow
// disk.
//
// PowerCutFileSystem imitates a medium whose power is cut at a chosen write. It keeps on the
// medium only what was synced: a file's bytes are "durable" as of its last fsync, and the
// changes since then are lost (Drop) or kept in the order they were made, up to a write that
// is torn at its first page boundary (TearHead keeps the bytes before the boundary, TearTail
// those behind it). A folder's entries are durable as of the last fsync of the folder: a
// creation, a rename or an unlink since then is undone by a dropping cut (the name holds again
// what it held, with that file's durable bytes), however often the file itself was synced; a
// torn cut keeps them, in order. So a file renamed into place before its bytes were synced
// loses them once the folder is synced, and one renamed after is still missing until then.
// After the cut every further change fails with EIO. restart() then leaves below the root what
// the medium would hold and switches the power on again.
//
// What it leaves out: the real calls still reach the kernel's page cache (reads between the cut
// and restart() see bytes that restart() removes); files and names changed other than through
// the seam, or before the system was installed, count as durable, and so do folders (mkdir);
// only plain files are followed, with one name each. Steps are counted on the thread that
// armed the cut only (a log's spare-file thread runs beside it), so that the same sequence
// gives the same steps every time.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "basis/FileSystem.h"

namespace sim {

class NoSyncFileSystem : public ZELFile::System {
public:
    int open(const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, std::size_t size) override;
    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override;
    int ftruncate(int fd, off_t length) override;
    int fsync(int fd) override;
    int rename(const char* from, const char* to) override;
    int unlink(const char* path) override;
    void sync() override;
};

// One NoSyncFileSystem for the whole process, never destroyed: a thread that outlives a test
// (a log's spare-file thread) may still call it.
NoSyncFileSystem& noSyncFileSystem();

// Installs a file system behind the seam for the lifetime of the object.
class InstalledFileSystem {
public:
    explicit InstalledFileSystem(ZELFile::System& system) : mPrevious(ZELFile::replace(&system)) {}
    ~InstalledFileSystem() { ZELFile::replace(mPrevious); }
    InstalledFileSystem(const InstalledFileSystem&) = delete;
    InstalledFileSystem& operator=(const InstalledFileSystem&) = delete;

private:
    ZELFile::System* mPrevious;
};

class PowerCutFileSystem : public ZELFile::System {
public:
    enum class Cut { Drop, TearHead, TearTail };

    // Files below root (an absolute directory) are restored by restart().
    explicit PowerCutFileSystem(std::string root);

    // Counts the steps of the calling thread from now on (a step: each write, pwrite,
    // ftruncate, fsync, rename, unlink, sync and each open that creates or truncates); the power is
    // cut at step `step` (1 for the first; 0: never).
    void arm(long step, Cut how);
    long steps() const;
    bool powerIsOff() const;
    // Cuts the power between two steps.
    void cutNow(Cut how);
    // Leaves below the root what survived the cut, forgets every change (what is there now is
    // durable) and switches the power on; nothing is armed any more.
    void restart();

    int open(const char* path, int flags, mode_t mode) override;
    ssize_t write(int fd, const void* data, std::size_t size) override;
    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override;
    int ftruncate(int fd, off_t length) override;
    int fsync(int fd) override;
    int rename(const char* from, const char* to) override;
    int unlink(const char* path) override;
    // Makes every file and folder below the root durable.
    void sync() override;

private:
    using Key = std::pair<dev_t, ino_t>;
    struct File {
        std::string durable; // the bytes as of the last sync
    };
    // What a name of a folder held when the folder was last synced (or first changed).
    struct Entry {
        std::shared_ptr<File> file; // nullptr: no file
    };
    struct Folder {
        std::string path;                     // canonical
        std::map<std::string, Entry> changed; // names changed since the last sync, as they were
    };
    // Whether this call of the arming thread is the cut (then the power goes off).
    bool stepIsCut();
    int refuse(); // -1 with errno EIO
    // Under mLock, before a change of fd: a regular file seen for the first time is followed
    // from now on, with what it holds now as its durable bytes.
    void track(int fd);
    ssize_t writeAt(int fd, const void* data, std::size_t size, off_t offset, bool positioned);
    // Under mLock: the plain file at path, followed from now on (nullptr: none there).
    std::shared_ptr<File> fileAt(const std::string& path);
    // Under mLock, before a change of the name `path` in a folder below the root: the first
    // change since the folder's last sync notes what the name held.
    void noteName(const std::string& path);
    // Under mLock, after the last name of a file went: the file is no longer followed by its
    // number (which a new file may get), only by the names that held it.
    void forget(const Key& key);
    // Under mLock: puts back the names of every folder as they were when it was last synced.
    void restoreNames();

    const std::string mRoot;
    mutable std::mutex mLock;
    std::map<Key, std::shared_ptr<File>> mFiles;
    std::map<Key, Folder> mFolders;
    long mSteps = 0;
    long mCutStep = 0;
    Cut mHow = Cut::Drop;
    long mThread = 0;
    bool mPowerOff = false;
};

// The power cut at every step of a write: runs `write` once without a cut to count its steps
// (and cuts the power behind the last), then once with the cut at each step, for each kind of
// cut. Before each run `prepare` lays the files as they were (its syncs cost nothing and what it
// leaves counts as durable); after each restart `check` says what is wrong ("" when nothing).
// `write` may throw once the power is off. Returns the first complaint, naming the cut, or "";
// *steps (when given) receives the count of steps.
std::string cutAtEveryStep(const std::string& root, const std::function<void()>& prepare,
                           const std::function<void(PowerCutFileSystem&)>& write,
                           const std::function<std::string()>& check, long* steps = nullptr);

} // namespace sim
