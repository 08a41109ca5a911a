#pragma once

// Where the files of one log live and how big its ring is.
//
// Each log kind (events, measurements, the light source) keeps, per process, one set of
// settings: the directory of its files, the backup directory, the geometry (records per file,
// files per ring), the file system's block size and, for the kinds whose files are created
// from a spare file, the FileCreator that keeps the next spare ready. A LogStore holds one such
// set. The kinds' default stores (EventFile::Init and its siblings) take the directories from the
// environment (ZELDataFile, ZELSettingsFile, ZELBackupDataFile, ZELSystemPath) and the geometry
// of the real instrument; code that creates a log may instead make a store of its own with other
// directories or a smaller geometry (tests wrap a ring in a fraction of a second that way).
//
// Threads: a store is filled at construction and then only read, apart from
// EventFile::SetUpReading, which nothing in the system calls. Its FileCreator has its own thread
// and lock. Stores are shared by the files and logs made from them (std::shared_ptr); the
// default stores live until the process ends.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class FileCreator;

namespace ZELFile {
class System;
}

namespace JRN {

class LogStore;

// The fixed facts of one kind of log file.
struct LogKind {
    const char* label;            // for log lines: "Event", "Measurement", "LightSource"
    const char* cookie;           // header cookie text
    std::uint16_t recordSize;     // slot size in bytes
    std::uint16_t recordsPerFile; // default geometry
    std::uint32_t filesPerRing;   // default geometry
    std::size_t commitOffset;     // offset of the time stamp's i32 seconds in a slot
    const char* spareName;        // spare file of the FileCreator; null: created in place
    bool guarded;                 // a mutex guards each transfer of a file object
    bool syncEachWrite;           // every slot write is synced to disk
    const char* openedLine;       // logged (destination 2) when an existing file is opened
    // Writes the base name of file `index` into buf; snprintf's result.
    int (*formatName)(char* buf, std::size_t size, const LogStore& store, int index);
};

// Directories and geometry of a store made by the code that creates a log. Empty or 0 fields
// take the kind's defaults.
struct LogSetup {
    std::string directory;       // where the files live
    std::string backupDirectory; // where missing files are restored from
    unsigned recordsPerFile = 0; // 1 to 65535
    unsigned filesPerRing = 0;   // 1 or more
};

class LogStore {
public:
    // Fills the store; starts the FileCreator when the kind has a spare file. A geometry out of
    // range throws std::invalid_argument. A directory that cannot be examined is reported as
    // "Failed to stat %s\n" on standard error and the block size stays 4096.
    LogStore(const LogKind& kind, const std::string& directory, const std::string& backupDirectory,
             unsigned recordsPerFile, unsigned filesPerRing);
    ~LogStore();

    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    const LogKind& kind() const { return mKind; }
    // Directory of the files, ending in '/'.
    const std::string& location() const { return mLocation; }
    // Backup directory ending in '/', or empty when the store has none.
    const std::string& backupLocation() const { return mBackupLocation; }
    std::uint16_t recordSize() const { return mKind.recordSize; }
    std::uint16_t recordCount() const { return mRecordCount; }
    // Bytes of a complete file: 18 + records per file x record size.
    std::uint64_t fileSize() const { return mFileSize; }
    // Preferred transfer size of the directory's file system; at least one record.
    std::size_t blkSize() const { return mBlkSize; }
    std::uint32_t fileCount() const { return mFileCount; }
    // Records in the whole ring.
    std::uint32_t ringSize() const { return mFileCount * static_cast<std::uint32_t>(mRecordCount); }

    // Full path of file `index` of the data, respectively the backup directory, into buf.
    // False, with buf empty, when it does not fit (or there is no backup directory).
    bool filePath(int index, char* buf, std::size_t size) const;
    bool backupPath(int index, char* buf, std::size_t size) const;
    // Whether file `index` exists; a path that does not fit is logged (destination 1) and
    // counts as missing.
    bool fileExists(int index) const;
    bool backupFileExists(int index) const;
    // Removes every file of the ring from the data directory (the backups stay); files that
    // are missing or whose path does not fit are passed over.
    void removeFiles() const;

    // Moves the complete spare file to path (waiting for it when needed). False when the kind
    // has no spare file, or as FileCreator::GetNewFile.
    bool takeSpare(const char* path);

    // Version numbers in the event files' names (1, 2, 7).
    int versionMajor() const { return mVersion[0]; }
    int versionMinor() const { return mVersion[1]; }
    int versionFix() const { return mVersion[2]; }

    // Used only by EventFile::SetUpReading: another directory, geometry and name versions.
    void setRecordCount(std::uint16_t count) { mRecordCount = count; }
    void setFileSize(std::uint64_t size) { mFileSize = size; }
    void setFileCount(std::uint32_t count) { mFileCount = count; }
    void setNames(const std::string& location, int major, int minor, int fix);

private:
    const LogKind& mKind;
    std::string mLocation;
    std::string mBackupLocation;
    std::uint16_t mRecordCount;
    std::uint64_t mFileSize;
    std::size_t mBlkSize = 4096;
    std::uint32_t mFileCount;
    int mVersion[3] = {1, 2, 7};
    std::unique_ptr<FileCreator> mFileCreator;
};

// Copies a file in 8192-byte blocks into a temporary file beside `to`, syncs it, renames it
// over `to` and syncs the folder, so that a crash leaves either no copy or a whole one, and a
// copy reported made stays. False, after perror of the path or a log line, when the source
// cannot be opened, the target cannot be created, or a read, write, sync or rename fails (the
// temporary file is then removed), or the folder cannot be synced.
bool CopyLog(const char* from, const char* to);

// fsync of the folder that holds `path`, through `fs` (nullptr: the system call), so that a
// creation, rename or unlink in it lasts. True also where the file system cannot sync a folder
// (EINVAL); false, with a log line, when the folder cannot be opened or its sync fails.
bool syncFolderOf(const char* path, ZELFile::System* fs);

// `dir` with exactly one '/' at its end ("" stays "").
std::string withSlash(const std::string& dir);

} // namespace JRN
