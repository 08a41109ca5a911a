/*
 * Keeps measurements in a ring of files, beside a small index file that names the current one so
 * that start-up need not walk the whole ring. Start-up tries the local index, then the backup
 * copies, and otherwise walks from file 0; an index that lags behind the records also leads to the
 * walk. Writing updates the index after each change of file. Date queries search the ring by time
 * stamp through one cached read file. The public entry points that touch the ring take mLock,
 * while the helpers below them rely on the caller holding it.
 */
#include "journal/BasicMeasurementLog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "basis/FileSystem.h"
#include "basis/Log.h"

namespace JRN {

BasicMeasurementLog::BasicMeasurementLog() : BasicMeasurementLog(MeasurementFile::defaultStore()) {}

BasicMeasurementLog::BasicMeasurementLog(std::shared_ptr<LogStore> store)
    : mRing(std::move(store)) {
    MutexLocker locker(mLock);
    int file = 0;
    if (OpenCurrentFile(&file))
        startFromIndex(file);
    else
        walkFromFirstFile();
}

BasicMeasurementLog::~BasicMeasurementLog() {
    MutexLocker locker(mLock);
    mReadFile.reset();
    mRing.mCurrentFile.reset();
}

void BasicMeasurementLog::init() {
    MeasurementFile::Init();
}

void BasicMeasurementLog::SetEnabled(bool enabled) {
    MutexLocker locker(mLock);
    mEnabled = enabled;
}

int BasicMeasurementLog::GetFirst() {
    MutexLocker locker(mLock);
    return static_cast<int>(mRing.mFirst);
}

int BasicMeasurementLog::GetCount() {
    MutexLocker locker(mLock);
    return static_cast<int>(mRing.mCount);
}

// Accepts a decimal number below the ring's file count, with white space around it and nothing
// else; *file is set only on success. With 400 files, " 12\n" gives 12, while "12x", "-1" and
// "400" are refused.
bool BasicMeasurementLog::readIndex(const char* path, int* file) const {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Zeroed and read one byte short, so the text always ends in a null character.
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    long value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        value = value * 10 + (*p - '0');
        // Checked at every digit, so a long row of digits is refused before value can overflow.
        if (value >= static_cast<long>(mRing.store().fileCount()))
            return false;
        ++p;
    }
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p != '\0')
        return false;
    *file = static_cast<int>(value);
    return true;
}

// Writes a temporary file, syncs it and renames it over the index, so that a crash leaves either
// the old number or the new one, never half a number. Syncing the folder afterwards makes the
// rename last.
bool BasicMeasurementLog::writeIndex(int file) {
    const std::string path = mRing.store().location() + IndexFileName;
    const std::string temp = path + ".tmp";
    char text[16];
    const int length = snprintf(text, sizeof text, "%d", file);
    const int fd = ZELFile::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
        ok = ZELFile::writeAll(fd, text, static_cast<std::size_t>(length)) &&
             ZELFile::fsync(fd) == 0;
        // A write error may show up only at close, so a failed close also keeps the new file from
        // replacing the index.
        if (::close(fd) != 0)
            ok = false;
    }
    if (ok && ZELFile::rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        ZELLogMsg(LogToBoth, "JRN::BasicMeasurementLog - failed to write %s: %s", path.c_str(),
                  strerror(errno));
        ZELFile::unlink(temp.c_str());
        return false;
    }
    return syncFolderOf(path.c_str(), ZELFile::replacement());
}

// Records `file` in the index and, unless onlyIndex is set, also opens it as the current file. The
// walk passes true because the ring already has the right file open. The result covers the index
// write alone.
bool BasicMeasurementLog::NewCurrentFile(int file, bool onlyIndex) {
    const bool ok = writeIndex(file);
    if (!onlyIndex) {
        mRing.mCurrentFile.reset();
        mRing.mCurrentFile = mRing.open(file);
    }
    return ok;
}

bool BasicMeasurementLog::anyLocalFile() const {
    for (std::uint32_t i = 0; i < mRing.store().fileCount(); ++i)
        if (mRing.store().fileExists(static_cast<int>(i)))
            return true;
    return false;
}

// True when a file was named and opened as the current one; the constructor then checks it with
// startFromIndex. On false no file has been opened and the log must be walked.
bool BasicMeasurementLog::OpenCurrentFile(int* file) {
    const std::string path = mRing.store().location() + IndexFileName;
    if (readIndex(path.c_str(), file)) {
        mRing.mCurrentFile = mRing.open(*file);
        return true;
    }
    // Backup copies are taken only into a data directory without measurement files: local
    // files are never overwritten by older copies; without an index they are walked instead.
    if (!anyLocalFile() && RestoreFromBackup(file)) {
        // RestoreFromBackup copies measurement files only, so the index is written here.
        NewCurrentFile(*file, false);
        return true;
    }
    // No index is no failure: a new log has none until its first file change, and a log
    // that holds records is walked, which writes it.
    if (::access(path.c_str(), F_OK) == 0)
        fprintf(stderr, "Failed to read file number from %s\n", path.c_str());
    return false;
}

bool BasicMeasurementLog::RestoreFromBackup(int* file) {
    const LogStore& store = mRing.store();
    const std::string& dir = store.backupLocation();
    if (dir.empty())
        return false;
    // Read before any copying: a backup without a usable index restores nothing.
    if (!readIndex((dir + IndexFileName).c_str(), file))
        return false;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        perror(dir.c_str());
        return false;
    }
    while (const dirent* entry = readdir(d)) {
        int index = 0;
        int used = -1;
        // %n is stored only once the whole pattern has matched, so used stays -1 for
        // "measurement_log7.txt". For "measurement_log7.zel" it is 20, the length of the name;
        // "measurement_log7.zel.tmp" also gives 20 but has 24 characters and is passed over.
        if (sscanf(entry->d_name, "measurement_log%d.zel%n", &index, &used) != 1 ||
            used != static_cast<int>(std::strlen(entry->d_name)) || index < 0)
            continue;
        char from[PATH_MAX];
        char to[PATH_MAX];
        // A copy that fails does not stop the others, so true from this method does not mean that
        // every file arrived.
        if (store.backupPath(index, from, sizeof from) && store.filePath(index, to, sizeof to))
            CopyLog(from, to);
    }
    closedir(d);
    return true;
}

void BasicMeasurementLog::walkFromFirstFile() {
    mReadFile.reset();
    mRing.startFromFirstFile();
    // An empty log gets no index; the first record is valid only when the walk found something to
    // name.
    if (MeasurementTraits::valid(mRing.mCurrentFile->firstRecord()))
        NewCurrentFile(mRing.mCurrentFile->fileIndex(), true);
}

// Checks the indexed file against the next one along the ring by the time of their first records.
// If the current file begins at 5000, a next file that is missing or empty means the ring has not
// wrapped, one beginning at 3000 means it has, and one at 6000 means the index is stale. That
// happens when the process stops between a file's first record and the index write in writeRecord,
// or when that write fails.
void BasicMeasurementLog::startFromIndex(int file) {
    LogStore& store = mRing.store();
    auto current = mRing.mCurrentFile;
    const std::uint32_t files = store.fileCount();
    const std::int32_t currentSeconds = current->firstRecord().getTimeStamp().seconds;
    bool stale = false;
    int newer = 0;
    // A ring of one file has no neighbour to compare with, so the file's own contents decide.
    if (files == 1) {
        mRing.settleLast(*current);
    } else if (static_cast<std::uint32_t>(file) + 1 == files) {
        // The file after the last is file 0: newer records there mean the writer moved on.
        if (store.fileExists(0)) {
            auto first = mRing.open(0);
            const std::int32_t s = first->firstRecord().getTimeStamp().seconds;
            stale = MeasurementTraits::valid(first->firstRecord()) && s > currentSeconds;
        }
        if (!stale)
            mRing.settleLast(*current);
    } else if (store.fileExists(file + 1)) {
        newer = file + 1;
        auto next = mRing.open(file + 1);
        const std::int32_t s = next->firstRecord().getTimeStamp().seconds;
        if (s < 1)
            mRing.countUpTo(*current);
        else if (s < currentSeconds)
            mRing.wrappedAt(*current);
        else
            stale = true;
    } else {
        mRing.countUpTo(*current);
    }
    if (stale) {
        ZELLogMsg(LogToBoth,
                  "JRN::BasicMeasurementLog - index names file %d but file %d holds newer records;"
                  " walking the log",
                  file, newer);
        walkFromFirstFile();
    }
}

void BasicMeasurementLog::writeRecord(const MeasurementRecord& rec) {
    MutexLocker locker(mLock);
    if (!mEnabled)
        return;
    bool switched = false;
    mRing.append(rec, &switched);
    // With 65000 records per file, index 65000 is the first record of file 1: append opens the
    // file and stores the record, and only then does the index change from 0 to 1.
    if (switched) {
        const int file = mRing.mCurrentFile->fileIndex();
        // A cached read object of the new current file holds that file's old slot 0.
        if (mReadFile != nullptr && mReadFile->fileIndex() == file)
            mReadFile.reset();
        // Named only now that the file holds its first record, so that the index never names a
        // file ahead of the newest record.
        writeIndex(file);
    }
}

void BasicMeasurementLog::Clear() {
    MutexLocker locker(mLock);
    // The range and both file objects are dropped before the removal, so that neither reads nor
    // writes carry on in an unlinked file.
    mRing.reset();
    mRing.mCurrentFile.reset();
    mReadFile.reset();
    // The index first: a crash part-way through must not leave an index naming a removed file.
    writeIndex(0);
    mRing.store().removeFiles();
    mRing.mCurrentFile = mRing.open(0);
}

void BasicMeasurementLog::close() {
    MutexLocker locker(mLock);
    if (mRing.mCurrentFile != nullptr)
        mRing.mCurrentFile->closeFd();
    if (mReadFile != nullptr)
        mReadFile->closeFd();
}

void BasicMeasurementLog::GetLogRange(ByteBuf& out) {
    MutexLocker locker(mLock);
    appendRange(out, mRing.mFirst, mRing.mCount);
}

unsigned BasicMeasurementLog::SetupGetLogRecordsRange(const Var& request, unsigned* first,
                                                      unsigned short* client) {
    // The lock is released between this call and GetLogRecords, so the range is a snapshot and
    // records may be appended in the meantime.
    MutexLocker locker(mLock);
    return setupRecordsRange(request, "JRN::BasicMeasurementLog::SetupGetLogRecordsRange",
                             mRing.mFirst, mRing.mCount, first, client);
}

void BasicMeasurementLog::GetLogRecords(unsigned* first, unsigned* count, unsigned short client,
                                        ByteBuf& out) {
    MutexLocker locker(mLock);
    if (*count == 0)
        return;
    // One reply reads one file. With 65000 records per file, first 64900 and count 1000, the first
    // reply ends at index 64999 after at most 100 records; the rest comes from the next file in
    // replies of at most 417.
    auto source = getNxtReadFile(mRing.fileOf(*first));
    appendRecordsReply(*source, first, count, client, out, MeasurementFile::TakeMax);
}

// Prefers the file being written, then the cached one, and otherwise replaces the cache, so at
// most one older file is kept open for reading. This spares reopening a file for each record a
// search or export touches. The caller holds mLock.
std::shared_ptr<MeasurementFile> BasicMeasurementLog::getNxtReadFile(int file) {
    if (mRing.mCurrentFile != nullptr && mRing.mCurrentFile->fileIndex() == file)
        return mRing.mCurrentFile;
    if (mReadFile != nullptr && mReadFile->fileIndex() == file)
        return mReadFile;
    mReadFile.reset();
    mReadFile = mRing.open(file);
    return mReadFile;
}

MeasurementRecord BasicMeasurementLog::getRecord(std::uint32_t index) {
    return getNxtReadFile(mRing.fileOf(index))->readRecord(mRing.slotOf(index));
}

std::uint32_t BasicMeasurementLog::timeAt(std::uint32_t index) {
    return static_cast<std::uint32_t>(getRecord(index).getTimeStamp().seconds);
}

// Binary search that relies on time stamps growing with the index. With times 10, 20, 30, 40 at
// indexes 0 to 3, t = 25 tries index 1, moves lo to 2 and returns 2, the first record not before
// t. A time before the log gives its first index, one after it the last, and an empty log gives
// mFirst without reading anything. Where several records share time t, any of them may be
// returned.
std::uint32_t BasicMeasurementLog::dateToIndex(std::uint32_t t) {
    std::uint32_t lo = mRing.mFirst;
    if (mRing.mCount == 0)
        return lo;
    std::uint32_t hi = mRing.mFirst + mRing.mCount - 1;
    if (lo >= hi)
        return lo;
    for (;;) {
        const std::uint32_t tlo = timeAt(lo);
        const std::uint32_t thi = timeAt(hi);
        if (tlo >= t || tlo == thi)
            return lo;
        if (thi <= t)
            return hi;
        // Rounding down keeps mid below hi, so either branch shrinks the span and the loop ends;
        // the subtraction avoids overflow in lo + hi.
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (t <= timeAt(mid)) {
            hi = mid;
            if (!(mid > lo))
                return lo;
        } else {
            lo = mid + 1;
            if (!(lo < hi))
                return lo;
        }
    }
}

std::uint32_t BasicMeasurementLog::findDate(std::uint32_t seconds) {
    MutexLocker locker(mLock);
    return dateToIndex(seconds);
}

bool BasicMeasurementLog::GetLogRangeDates(const Var& request, ByteBuf& out) {
    MutexLocker locker(mLock);
    std::uint32_t t1 = 0;
    std::uint32_t t2 = 0;
    if (!parseDateRangeRequest(request, "JRN::BasicMeasurementLog::GetLogRangeDates", &t1, &t2))
        return false;
    // The two times may come in either order; the smaller one gives the start.
    const std::uint32_t a = dateToIndex(std::min(t1, t2));
    const std::uint32_t b = dateToIndex(std::max(t1, t2));
    appendRange(out, a, b - a);
    return true;
}

bool BasicMeasurementLog::SaveToFile(const char* path, long t1, long t2) {
    FILE* out = fopen(path, "w");
    if (out == nullptr) {
        ZELLogMsg(LogToStderr, "BasicMeasurementLog::SaveToFile - failed to open %s", path);
        return false;
    }
    char title[1024];
    MeasurementRecord::GetHeader(title, sizeof title);
    fputs(title, out);

    // Taken after the file is opened and the title written, then held to the end, so appends wait
    // while the records are exported.
    MutexLocker locker(mLock);
    // For an empty log dateToIndex still returns an index, and the loop below would read a record
    // that does not exist; such a log yields the title alone.
    if (mRing.mCount > 0) {
        std::uint32_t a = dateToIndex(static_cast<std::uint32_t>(std::min(t1, t2)));
        std::uint32_t b = dateToIndex(static_cast<std::uint32_t>(std::max(t1, t2)));
        // Times whose low 32 bits reverse their order (outside 1970-2106) still give a range.
        if (b < a)
            std::swap(a, b);
        const std::uint32_t perFile = mRing.store().recordCount();
        // Reads about one disk block at a time: 4096 / 110 gives 37 records. The minimum of 1
        // keeps the loop moving when a block is smaller than a record.
        const std::uint32_t run = std::max<std::uint32_t>(
            1, static_cast<std::uint32_t>(mRing.store().blkSize() / MeasurementFile::RecordSize));
        // Both ends are included. The sum is 64 bits wide because a span of 2^32 - 1 plus 1 would
        // become 0 in 32 bits.
        std::uint64_t left = static_cast<std::uint64_t>(b - a) + 1;
        std::uint32_t g = a;
        while (left > 0) {
            const std::uint32_t slot = static_cast<std::uint32_t>(mRing.slotOf(g));
            // Stops at the block, the file or the range, whichever ends first: at slot 64990 of
            // 65000 with 500 left, 10 records are read and the next round starts at slot 0 of the
            // following file.
            const std::uint32_t k =
                static_cast<std::uint32_t>(std::min<std::uint64_t>({run, perFile - slot, left}));
            auto records = getNxtReadFile(mRing.fileOf(g))
                               ->readRecords(static_cast<int>(slot), static_cast<int>(k));
            for (auto& rec : records) {
                rec.setClient(MeasurementFile::RecordSize);
                char date[100];
                char time[100];
                fprintf(out, "%s\t%s\t%s\n", rec.GetDateText(date, sizeof date),
                        rec.GetTimeText(time, sizeof time), rec.asText().c_str());
            }
            g += k;
            left -= k;
        }
    }
    // ferror must come before fclose, which ends the stream. fclose writes out what is still
    // buffered, so its failure also means an incomplete file; the two separate results make sure
    // that it runs in either case.
    const bool written = ferror(out) == 0;
    const bool closed = fclose(out) == 0;
    if (!written || !closed) {
        ZELLogMsg(LogToStderr, "BasicMeasurementLog::SaveToFile - failed to write %s", path);
        return false;
    }
    return true;
}

int BasicMeasurementLog::getFileCount() {
    return MeasurementFile::hasLargeStorage() ? 400 : 5;
}

// Computed from the default store's values, not from this log's ring. Before MeasurementFile::Init
// it gives 5 x 1000 = 5000.
unsigned BasicMeasurementLog::getRecordCount() {
    return static_cast<unsigned>(getFileCount()) *
           static_cast<unsigned>(MeasurementFile::getRecordCount());
}

} // namespace JRN
