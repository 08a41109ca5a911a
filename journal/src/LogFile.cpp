/*
 * Opens, checks, creates, reads and writes one log file made of a header and fixed-size slots.
 * openChecked reports whether the existing file can be used; on Replace the descriptor is left
 * open, which tells cleanBytes, for kinds with spares, to unlink the old file first. Slot reads
 * and writes then use mFd under Guard, and mLastOffset follows the end of the latest transfer. A
 * slot that crosses a page boundary is written in the steps of planSlotWrite, so that a cut write
 * shows as invalid.
 */
#include "journal/LogFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SlotCodec.h"
#include "basis/FileSystem.h"
#include "basis/Log.h"
#include "journal/LogFormat.h"
#include "toolbox/Utils.h"

namespace JRN {

namespace {

std::size_t pageSize() {
    // Asked once per process; sysconf returns -1 on failure, hence the 4096.
    static const std::size_t size = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
    }();
    return size;
}

// Whether a transfer of length bytes at offset stays inside one page. Page sizes are powers of
// two, so this needs no division.
bool insideOnePage(std::uint64_t offset, std::size_t length, std::uint64_t page) {
    // With 4096-byte pages, 6 bytes at 4090 end at 4095 and stay inside; 7 bytes end at 4096 and
    // do not.
    const std::uint64_t mask = ~(page - 1);
    return (offset & mask) == ((offset + length - 1) & mask);
}

// The file object's calls of the writers' seam: through the file system kept when it was made
// (nullptr: the system calls), whatever is installed later.
int openVia(ZELFile::System* fs, const char* path, int flags, mode_t mode = 0) {
    return fs != nullptr ? fs->open(path, flags, mode) : ::open(path, flags, mode);
}

int unlinkVia(ZELFile::System* fs, const char* path) {
    return fs != nullptr ? fs->unlink(path) : ::unlink(path);
}

int fsyncVia(ZELFile::System* fs, int fd) {
    return fs != nullptr ? fs->fsync(fd) : ::fsync(fd);
}

bool pwriteAll(ZELFile::System* fs, int fd, const unsigned char* data, std::size_t length,
               std::uint64_t offset) {
    while (length > 0) {
        const off_t at = static_cast<off_t>(offset);
        const ssize_t n =
            fs != nullptr ? fs->pwrite(fd, data, length, at) : ::pwrite(fd, data, length, at);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 ends the loop as a failure, or it could spin for ever; a short write just
        // goes on with the rest.
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Bytes read; stops at the end of the file or on an error.
std::size_t preadAll(int fd, unsigned char* data, std::size_t length, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = pread(fd, data + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace

// The destructor tests mGuarded again, so the flag must not change while a Guard lives. Functions
// that already run under a Guard call closeLocked rather than closeFd, which would take the lock a
// second time.
LogFile::Guard::Guard(LogFile& f) : file(f) {
    if (file.mGuarded)
        file.mLock.lock();
}

LogFile::Guard::~Guard() {
    if (file.mGuarded)
        file.mLock.unlock();
}

// The later initialisers read mStore, as store has been moved from by then. The path buffer starts
// zeroed, so it reads as an empty text until formPath fills it.
LogFile::LogFile(std::shared_ptr<LogStore> store, int index)
    : mStore(std::move(store)), mCodec(std::make_unique<SlotCodec>()),
      mGuarded(mStore->kind().guarded), mSyncEachWrite(mStore->kind().syncEachWrite),
      mRecordSize(mStore->kind().recordSize), mCommitOffset(mStore->kind().commitOffset),
      mPageSize(pageSize()), mFileSystem(ZELFile::replacement()), mFileIndex(index),
      mFilePath(new char[PATH_MAX]()) {}

// Takes no lock: no other thread may still use the object.
LogFile::~LogFile() {
    closeLocked();
}

// The caller holds the lock. Setting mFd to -1 makes a second call do nothing.
void LogFile::closeLocked() {
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
        DropCaches(0);
    }
}

void LogFile::closeFd() {
    Guard guard(*this);
    closeLocked();
}

bool LogFile::formPath() {
    if (mStore->filePath(mFileIndex, mFilePath.get(), PATH_MAX))
        return true;
    ZELLogMsg(LogToBoth, "JRN::%sFile::openFd - mFilePath %s (%d) too long", mStore->kind().label,
              mStore->location().c_str(), mFileIndex);
    return false;
}

// slot0 must have room for one record, as the first slot of an accepted file is read into it.
// Failed leaves no descriptor; Replace and Accepted leave one open.
LogFile::OpenResult LogFile::openChecked(bool create, unsigned char* slot0) {
    Guard guard(*this);
    closeLocked();
    const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
    mFd = openVia(mFileSystem, mFilePath.get(), flags, 0600);
    if (mFd < 0)
        return OpenResult::Failed;
    struct stat st {};
    if (fstat(mFd, &st) != 0) {
        closeLocked();
        return OpenResult::Failed;
    }
    // A file just created by O_CREAT is empty and so ends up here as well; a file longer than
    // needed passes.
    if (static_cast<std::uint64_t>(st.st_size) < mStore->fileSize())
        return OpenResult::Replace;
    unsigned char raw[LogFileHeader::Size];
    if (preadAll(mFd, raw, sizeof raw, 0) != sizeof raw)
        return OpenResult::Replace;
    const LogFileHeader header = LogFileHeader::decode(raw);
    const LogKind& kind = mStore->kind();
    if (!header.cookieIs(kind.cookie) || header.version != LogFileHeader::FormatVersion ||
        header.recordSize != kind.recordSize || header.recordCount != mStore->recordCount())
        return OpenResult::Replace;
    if (preadAll(mFd, slot0, kind.recordSize, LogFileHeader::Size) != kind.recordSize)
        return OpenResult::Replace;
    mLastOffset = slotOffset(1, kind.recordSize);
    return OpenResult::Accepted;
}

bool LogFile::cleanBytes(const char* path) {
    Guard guard(*this);
    const LogKind& kind = mStore->kind();
    unsigned char raw[LogFileHeader::Size];
    LogFileHeader::make(kind.cookie, kind.recordSize, mStore->recordCount()).encode(raw);

    if (kind.spareName != nullptr) {
        if (mFd >= 0) {
            closeLocked();
            if (unlinkVia(mFileSystem, path) != 0) {
                char what[64];
                snprintf(what, sizeof what, "%s file failed to unlink", kind.label);
                perror(what);
                return false;
            }
        }
        if (!mStore->takeSpare(path))
            return false;
        // No O_CREAT: takeSpare has to have put a file at this path, and an absent one must show
        // as a failure.
        mFd = openVia(mFileSystem, path, O_RDWR | O_CLOEXEC);
        if (mFd < 0)
            return false;
        // The new name lasts before any record is written into the file.
        if (!syncFolderOf(path, mFileSystem) || !pwriteAll(mFileSystem, mFd, raw, sizeof raw, 0)) {
            closeLocked();
            return false;
        }
    } else {
        closeLocked();
        mFd = openVia(mFileSystem, path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (mFd < 0)
            return false;
        // One byte at the last position gives the file its full size, which openChecked demands;
        // the gap before it reads as zeros.
        const unsigned char zero = 0;
        if (!pwriteAll(mFileSystem, mFd, raw, sizeof raw, 0) ||
            !pwriteAll(mFileSystem, mFd, &zero, 1, mStore->fileSize() - 1) ||
            fsyncVia(mFileSystem, mFd) != 0 || !syncFolderOf(path, mFileSystem)) {
            closeLocked();
            return false;
        }
    }
    mLastOffset = LogFileHeader::Size;
    return true;
}

bool LogFile::readSlots(int slot, int n, unsigned char* buf) {
    if (slot < 0 || n < 0)
        return false;
    const std::uint16_t size = mStore->recordSize();
    const std::size_t length = static_cast<std::size_t>(n) * size;
    const std::uint64_t offset = slotOffset(static_cast<std::uint64_t>(slot), size);
    Guard guard(*this);
    if (mFd < 0)
        return false;
    const std::size_t got = preadAll(mFd, buf, length, offset);
    // Moved even after a short read, to where the data ran out.
    mLastOffset = offset + got;
    return got == length;
}

bool LogFile::writeSlot(int slot, const unsigned char* bytes) {
    if (slot < 0)
        return false;
    const std::uint16_t size = mRecordSize;
    const std::uint64_t offset = slotOffset(static_cast<std::uint64_t>(slot), size);
    const std::uint64_t page = mPageSize;
    Guard guard(*this);
    if (mFd < 0)
        return false;
    if (insideOnePage(offset, size, page)) {
        // Inside one page: one transfer, which a kill cannot cut.
        if (!pwriteAll(mFileSystem, mFd, bytes, size, offset))
            return false;
        return finishWrite(offset, size);
    }
    return writeSplitSlot(offset, bytes);
}

bool LogFile::writeSplitSlot(std::uint64_t offset, const unsigned char* bytes) {
    const std::uint16_t size = mRecordSize;
    const std::uint64_t page = mPageSize;
    SlotWriteStep steps[MaxSlotWriteSteps];
    const std::size_t n = planSlotWrite(offset, size, mCommitOffset, page, steps);
    const std::size_t top = mCommitOffset + 3;
    // Holds a copy with the commit byte marked, as bytes belongs to the caller. A record may have
    // at most 256 bytes here.
    unsigned char marked[256];
    // The steps must go out in the planned order. The commit byte comes last and makes the record
    // valid, so a stop between the marked record and that byte leaves the slot marked invalid.
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* data = bytes;
        switch (steps[i].kind) {
        case SlotWriteStep::WholeRecord:
            break;
        case SlotWriteStep::MarkInvalid:
            data = &CommitMark;
            break;
        case SlotWriteStep::MarkedRecord:
            std::memcpy(marked, bytes, size);
            marked[top] = CommitMark;
            data = marked;
            break;
        case SlotWriteStep::CommitByte:
            data = bytes + top;
            break;
        }
        if (!pwriteAll(mFileSystem, mFd, data, steps[i].length, steps[i].offset))
            return false;
    }
    return finishWrite(offset, size);
}

// When the sync fails, the write is reported as failed although its bytes were handed over, and
// mLastOffset stays. LogRing then does not count the record and uses the same slot again.
bool LogFile::finishWrite(std::uint64_t offset, std::uint16_t size) {
    if (mSyncEachWrite && !syncWritten())
        return false;
    mLastOffset = offset + size;
    return true;
}

bool LogFile::syncWritten() {
    if (fsyncVia(mFileSystem, mFd) == 0)
        return true;
    ZELLogMsg(LogToBoth, "JRN::%sFile: failed to sync %s: %s", mStore->kind().label,
              mFilePath.get(), strerror(errno));
    return false;
}

// Returns 0 for another path or a closed file, otherwise the end of the latest transfer, a read
// included. The sync is asked for before the offset is given out.
long LogFile::IsCurrentFile(const char* path) {
    if (path == nullptr || std::strcmp(path, mFilePath.get()) != 0)
        return 0;
    Guard guard(*this);
    if (mFd < 0)
        return 0;
    fsyncVia(mFileSystem, mFd);
    return static_cast<long>(mLastOffset);
}

} // namespace JRN
