/*
 * Holds the settings of one ring of log files and turns a file index into paths, existence checks
 * and removals. The constructor settles the counts, sizes and directories and, for kinds with a
 * spare name, builds a FileCreator. The path methods then join a stored directory with the name
 * that the kind's formatName gives. CopyLog and syncFolderOf work without a store: the first
 * builds a complete copy under a temporary name, renames it into place and ends by calling the
 * second.
 */
#include "journal/LogStore.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "basis/FileSystem.h"
#include "basis/Log.h"
#include "journal/LogFormat.h"
#include "toolbox/FileCreator.h"

namespace JRN {

// "/data//" becomes "/data/", while "//" and "/" both give "/". An empty string stays empty: the
// constructor rejects that for the main directory, and the backup methods take it as no backup
// location.
std::string withSlash(const std::string& dir) {
    if (dir.empty())
        return dir;
    std::string out = dir;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    if (out != "/")
        out += '/';
    return out;
}

LogStore::LogStore(const LogKind& kind, const std::string& directory,
                   const std::string& backupDirectory, unsigned recordsPerFile,
                   unsigned filesPerRing)
    : mKind(kind), mLocation(withSlash(directory)), mBackupLocation(withSlash(backupDirectory)) {
    // Zero for either count selects the kind's own value.
    const unsigned records = recordsPerFile != 0 ? recordsPerFile : kind.recordsPerFile;
    const unsigned files = filesPerRing != 0 ? filesPerRing : kind.filesPerRing;
    if (records > 0xFFFF)
        throw std::invalid_argument("JRN::LogStore: records per file above 65535");
    // The product is taken in 64 bits because a 32-bit one could wrap and pass the check. With
    // 65535 records, 32768 files give 2147450880 and fit, while 32769 give 2147516415 and are
    // refused.
    if (static_cast<unsigned long long>(records) * files > 0x7FFFFFFFull)
        throw std::invalid_argument("JRN::LogStore: ring too large");
    if (mLocation.empty())
        throw std::invalid_argument("JRN::LogStore: no directory");
    mRecordCount = static_cast<std::uint16_t>(records);
    mFileCount = files;
    // Needs the final record count, and must be set before the FileCreator below, which takes the
    // file size.
    mFileSize = slotOffset(mRecordCount, kind.recordSize);

    struct stat st {};
    // A directory that cannot be examined is reported but does not stop construction; mBlkSize
    // then keeps its earlier value.
    if (stat(mLocation.c_str(), &st) != 0)
        fprintf(stderr, "Failed to stat %s\n", mLocation.c_str());
    else
        mBlkSize = static_cast<std::size_t>(st.st_blksize);
    // A run of records is one block; a block smaller than a record would give empty runs.
    if (mBlkSize < kind.recordSize)
        mBlkSize = 2u * kind.recordSize;

    // Kinds without a spare name leave mFileCreator null, which makes takeSpare return false.
    if (kind.spareName != nullptr)
        mFileCreator = std::make_unique<FileCreator>(kind.spareName, mLocation.c_str(),
                                                     static_cast<std::size_t>(mFileSize));
}

LogStore::~LogStore() = default;

void LogStore::removeFiles() const {
    // An index whose path cannot be formed is skipped, and the result of unlink is ignored, so one
    // failure does not end the loop.
    for (std::uint32_t i = 0; i < mFileCount; ++i) {
        char path[PATH_MAX];
        if (filePath(static_cast<int>(i), path, sizeof path))
            ZELFile::unlink(path);
    }
}

// On failure buf is left as an empty string, so size must be at least 1 even for a caller that
// ignores the result.
bool LogStore::filePath(int index, char* buf, std::size_t size) const {
    char name[NAME_MAX + 1];
    const int n = mKind.formatName(name, sizeof name, *this, index);
    // A length equal to the buffer size already means a cut-off name, since the terminator needs
    // one byte. Using it could address the wrong file.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) {
        buf[0] = '\0';
        return false;
    }
    const int m = snprintf(buf, size, "%s%s", mLocation.c_str(), name);
    if (m < 0 || static_cast<std::size_t>(m) >= size) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

bool LogStore::backupPath(int index, char* buf, std::size_t size) const {
    if (mBackupLocation.empty()) {
        buf[0] = '\0';
        return false;
    }
    char name[NAME_MAX + 1];
    const int n = mKind.formatName(name, sizeof name, *this, index);
    // The -1 stands for a name that failed or was cut off, so the one check below covers both the
    // name and the joined path.
    const int m = n < 0 || static_cast<std::size_t>(n) >= sizeof name
                      ? -1
                      : snprintf(buf, size, "%s%s", mBackupLocation.c_str(), name);
    if (m < 0 || static_cast<std::size_t>(m) >= size) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

bool LogStore::fileExists(int index) const {
    char path[PATH_MAX];
    if (!filePath(index, path, sizeof path)) {
        ZELLogMsg(LogToBoth, "JRN::%sFile::FileExist - filepath %s (%d) too long", mKind.label,
                  mLocation.c_str(), index);
        return false;
    }
    return access(path, F_OK) == 0;
}

bool LogStore::backupFileExists(int index) const {
    // Tested before backupPath, which also fails for an empty location, so that a store without
    // backups does not log a path that is too long.
    if (mBackupLocation.empty())
        return false;
    char path[PATH_MAX];
    if (!backupPath(index, path, sizeof path)) {
        ZELLogMsg(LogToBoth, "JRN::%sFile::BackupFileExist - filepath %s (%d) too long",
                  mKind.label, mBackupLocation.c_str(), index);
        return false;
    }
    return access(path, F_OK) == 0;
}

bool LogStore::takeSpare(const char* path) {
    return mFileCreator != nullptr && mFileCreator->GetNewFile(path);
}

void LogStore::setNames(const std::string& location, int major, int minor, int fix) {
    mLocation = withSlash(location);
    mVersion[0] = major;
    mVersion[1] = minor;
    mVersion[2] = fix;
}

// Makes a created or renamed entry durable: syncing a file does not by itself secure its name in
// the folder. A null fs selects the system's own fsync.
bool syncFolderOf(const char* path, ZELFile::System* fs) {
    char folder[PATH_MAX];
    const char* slash = std::strrchr(path, '/');
    // For "/a/b.zel" the length is 2 and the folder is "/a". For "/b.zel" it is 0, which means the
    // root, and a path without a slash means the current directory.
    const std::size_t length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof folder) {
        ZELLogMsg(LogToBoth, "JRN: the folder of %s is too long to sync", path);
        return false;
    }
    if (slash == nullptr)
        std::strcpy(folder, ".");
    else if (length == 0)
        std::strcpy(folder, "/");
    else {
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ZELLogMsg(LogToBoth, "JRN: cannot open the folder of %s to sync it: %s", path,
                  strerror(errno));
        return false;
    }
    const int synced = fs != nullptr ? fs->fsync(fd) : ::fsync(fd);
    // Saved at once because close may change errno. It has a meaning only when the sync failed.
    const int error = errno;
    ::close(fd);
    // Some file systems cannot sync a folder (EINVAL); their changes of names need no sync.
    if (synced == 0 || error == EINVAL)
        return true;
    ZELLogMsg(LogToBoth, "JRN: failed to sync the folder of %s: %s", path, strerror(error));
    return false;
}

// The data goes to a ".part" file beside the target, so a failure while copying leaves an existing
// target as it was. O_TRUNC drops what an earlier attempt may have left there.
bool CopyLog(const char* from, const char* to) {
    const int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        perror(from);
        return false;
    }
    char temp[PATH_MAX];
    if (snprintf(temp, sizeof temp, "%s.part", to) >= static_cast<int>(sizeof temp)) {
        ZELLogMsg(LogToBoth, "JRN::CopyLog - path %s too long", to);
        ::close(in);
        return false;
    }
    const int out = ZELFile::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        perror(temp);
        ::close(in);
        return false;
    }
    bool ok = true;
    char block[8192];
    for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        // A read may return less than a full block, so exactly n bytes are written. Zero is the
        // end of the input and leaves ok set.
        if (n < 0 || (n > 0 && !ZELFile::writeAll(out, block, static_cast<std::size_t>(n))))
            ok = false;
        if (n <= 0 || !ok)
            break;
    }
    ::close(in);
    // The data must be synced before the rename, or a power cut could leave the final name on
    // incomplete contents.
    if (ok && ZELFile::fsync(out) != 0)
        ok = false;
    // Closing can report a late write error, so it also decides whether the rename may happen.
    if (::close(out) != 0)
        ok = false;
    if (ok && ZELFile::rename(temp, to) != 0)
        ok = false;
    if (!ok) {
        ZELLogMsg(LogToBoth, "JRN::CopyLog - failed to copy %s to %s: %s", from, to,
                  strerror(errno));
        ZELFile::unlink(temp);
        return false;
    }
    // The copy is already in place here; false now means only that its name may not survive a
    // power cut.
    return syncFolderOf(to, ZELFile::replacement());
}

} // namespace JRN
