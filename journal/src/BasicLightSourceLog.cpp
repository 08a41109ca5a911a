/*
 * Keeps lamp records in a single file whose slots are used as a ring, and can empty a directory
 * tree of lamp statistics. mPosition is the slot the next record goes to and mCount the number of
 * slots in use; both are found again from the file whenever it is opened. newRecord writes and
 * moves on, while writeRecord and editRecord write the same slot without moving. Clearing renames
 * the file to a time-stamped archive and starts again with file 0.
 */
#include "journal/BasicLightSourceLog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

#include "basis/FileSystem.h"
#include "basis/Log.h"
#include "journal/LogRing.h"
#include "toolbox/FilePath.h"

namespace JRN {

namespace {

std::string lampStatsDirectory() {
    char buf[PATH_MAX];
    return ZELDataFile("LampStats", buf, sizeof buf);
}

} // namespace

BasicLightSourceLog::BasicLightSourceLog()
    : BasicLightSourceLog(LightSourceFile::defaultStore(), lampStatsDirectory()) {}

BasicLightSourceLog::BasicLightSourceLog(std::shared_ptr<LogStore> store, std::string lampStatsDir)
    : mStore(std::move(store)), mLampStatsDir(std::move(lampStatsDir)) {
    openCurrent();
}

BasicLightSourceLog::~BasicLightSourceLog() = default;

void BasicLightSourceLog::openCurrent() {
    mCurrentFile = std::make_shared<LightSourceFile>(mStore, 0);
    const std::uint32_t slots = mStore->recordCount();
    // The next record goes behind the newest one, so a restart never overwrites it.
    const int newest = mCurrentFile->recentRecordIndex();
    // With 100 slots and the newest record in slot 41, a file that is not full gives count 42 and
    // position 42; a full one gives count 100 and position 42, the oldest record. Newest 99 in a
    // full file wraps to position 0.
    if (mCurrentFile->fileFull()) {
        mCount = slots;
        mPosition = static_cast<std::uint32_t>(newest + 1) % slots;
    } else {
        mCount = static_cast<std::uint32_t>(newest + 1);
        mPosition = mCount % slots;
    }
}

void BasicLightSourceLog::close() {
    if (mCurrentFile != nullptr)
        mCurrentFile->closeFd();
    if (mReadFile != nullptr)
        mReadFile->closeFd();
}

// Leaves mPosition and mCount alone, so a repeated call overwrites the same slot. While the file
// is not full, that slot lies outside the range GetLogRange reports.
bool BasicLightSourceLog::writeRecord(const LightSourceRecord& rec) {
    return mCurrentFile->writeRecord(rec, static_cast<int>(mPosition));
}

bool BasicLightSourceLog::editRecord(const LightSourceRecord& rec) {
    return mCurrentFile->writeRecord(rec, static_cast<int>(mPosition));
}

bool BasicLightSourceLog::newRecord(const LightSourceRecord& rec) {
    const bool ok = mCurrentFile->writeRecord(rec, static_cast<int>(mPosition));
    const std::uint32_t slots = mStore->recordCount();
    // The count stops at the slot number while the position wraps: with 3 slots, four calls on an
    // empty log give counts 1, 2, 3, 3 and positions 1, 2, 0, 1.
    if (mCount < slots)
        ++mCount;
    if (++mPosition >= slots)
        mPosition = 0;
    return ok;
}

void BasicLightSourceLog::GetLogRange(ByteBuf& out) {
    // In a full file the next slot to be overwritten holds the oldest record, so the range starts
    // there. With 100 slots and position 42 it is indexes 42 to 141, and getRecord's modulo brings
    // 100 back to slot 0.
    const std::uint32_t first = mCount == mStore->recordCount() ? mPosition : 0;
    appendRange(out, first, mCount);
}

unsigned BasicLightSourceLog::SetupGetLogRecordsRange(const Var& request, unsigned* first,
                                                      unsigned short* client) {
    std::uint32_t wanted = 0;
    std::uint32_t count = 0;
    const bool ok = parseRecordsRequest(
        request, "JRN::BasicLightSourceLog::SetupGetLogRecordsRange", &wanted, &count, client);
    *first = wanted;
    return ok ? count : 0;
}

void BasicLightSourceLog::GetLogRecords(unsigned* first, unsigned* count, unsigned short client,
                                        ByteBuf& out) {
    appendRecordsReply(*mCurrentFile, first, count, client, out, LightSourceFile::TakeMax);
}

LightSourceRecord BasicLightSourceLog::getRecord(unsigned index) {
    return mCurrentFile->readRecord(static_cast<int>(index % mStore->recordCount()));
}

void BasicLightSourceLog::Clear() {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);

    mPosition = 0;
    mCount = 0;
    // Both file objects go before the rename, so that no later write lands in the archive. If the
    // rename fails, openCurrent finds the old file again and takes count and position from its
    // records.
    mCurrentFile.reset();
    mReadFile.reset();

    char path[PATH_MAX];
    char archive[PATH_MAX];
    if (mStore->filePath(0, path, sizeof path) &&
        snprintf(archive, sizeof archive, "%s-%s", path, stamp) <
            static_cast<int>(sizeof archive)) {
        ZELLogMsg(LogToStderr, "%s to %s", path, archive);
        if (ZELFile::rename(path, archive) != 0)
            ZELLogMsg(LogToBoth, "JRN::BasicLightSourceLog::Clear - failed to rename %s: %s", path,
                      strerror(errno));
    }
    openCurrent();
}

void BasicLightSourceLog::clearSDCardLog() {
    RemoveDIRFiles(mLampStatsDir.c_str());
}

void BasicLightSourceLog::GetStorageDir(char* buf, std::size_t size) {
    char path[PATH_MAX];
    if (size == 0)
        return;
    if (!mStore->filePath(0, path, sizeof path))
        path[0] = '\0';
    snprintf(buf, size, "%s", path);
}

bool IsDir(const dirent* entry) {
    return entry->d_type == DT_DIR;
}

// Removes everything below path but not path itself. A subdirectory is emptied before its own
// removal, because remove fails on a directory that still has entries.
void RemoveDIRFiles(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        char sub[PATH_MAX];
        if (snprintf(sub, sizeof sub, "%s/%s", path, entry->d_name) >= static_cast<int>(sizeof sub))
            continue;
        bool directory = IsDir(entry);
        // Some file systems do not report an entry's type. lstat does not follow links, so a link
        // to a directory is removed as a link and its target is left alone.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            directory = lstat(sub, &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (directory)
            RemoveDIRFiles(sub);
        if (remove(sub) != 0)
            ZELLogMsg(LogToStderr, "RemoveDIRFiles - failed to remove %s: %s", sub,
                      strerror(errno));
    }
    closedir(dir);
}

} // namespace JRN
