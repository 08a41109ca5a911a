#pragma once

// The measurement log: a ring of measurement files (400 files of 65000 records by default) with
// an index file, "currentMeasurementLog" in the data directory, that names the file being
// written, so that a restart need not walk the ring. Adds to the event log's queries a search
// by date and a text export (SaveToFile).
//
// Start-up: the index file names the current file; when it is missing (and the data directory
// holds no measurement file at all) the files and the index are restored from the backup
// directory; when it is missing or out of date (the next file holds records that are not
// older), the ring is walked as the event log walks it and the index is written afresh. The
// index is written to a temporary file, synced and renamed, and only after the first record
// of a new current file is in place, so it never names a file ahead of the newest record.
//
// Threads: two threads use one log (the measurement-log service's task and the controller's
// thread for the export); mLock, an error-checking Mutex, is held by every public operation for
// its whole duration.

#include <cstdint>
#include <memory>

#include "basis/ByteBuf.h"
#include "basis/Mutex.h"
#include "basis/Var.h"
#include "journal/LogRing.h"
#include "journal/MeasurementFile.h"

namespace JRN {

class BasicMeasurementLog {
public:
    static constexpr const char* IndexFileName = "currentMeasurementLog";

    BasicMeasurementLog();
    explicit BasicMeasurementLog(std::shared_ptr<LogStore> store);
    ~BasicMeasurementLog();

    BasicMeasurementLog(const BasicMeasurementLog&) = delete;
    BasicMeasurementLog& operator=(const BasicMeasurementLog&) = delete;

    // Runs MeasurementFile::Init.
    void init();
    void SetEnabled(bool enabled);
    int GetFirst();
    int GetCount();

    // Appends one record while enabled.
    void writeRecord(const MeasurementRecord& rec);
    // Empties the log, removes every file of the ring and makes a fresh file 0 current.
    void Clear();
    // Closes the descriptors of the current and the read file (the owning service stops).
    void close();

    void GetLogRange(ByteBuf& out);
    unsigned SetupGetLogRecordsRange(const Var& request, unsigned* first, unsigned short* client);
    // At most 417 records per reply, never past the end of a file.
    void GetLogRecords(unsigned* first, unsigned* count, unsigned short client, ByteBuf& out);
    // Answers a LogDateRangeRequest with a LogRangeReply: the index of the first record at or
    // after the earlier time and the distance to that of the later time. A malformed request is
    // logged, appends nothing and returns false (the caller then sends nothing).
    bool GetLogRangeDates(const Var& request, ByteBuf& out);

    // Writes the records between two times (UNIX seconds, either order; their low 32 bits take
    // part in the search) as tab-separated text: a title line, then one line per record. The
    // file is created before the lock is taken. False when it cannot be created or written (a
    // log line names it). An empty log gives the title line only.
    bool SaveToFile(const char* path, long t1, long t2);

    static int getFileCount();
    static unsigned getRecordCount();
    std::uint32_t ringFileCount() const { return mRing.store().fileCount(); }
    std::uint32_t ringRecordCount() const { return mRing.size(); }

    // The index of the first record at or after `seconds`, held within the log (the oldest for
    // a time before the log, the newest for one after it, the first index of an empty log).
    // Public for the export's callers; takes the lock.
    std::uint32_t findDate(std::uint32_t seconds);

private:
    // Writes the index file naming `file`; unless onlyIndex, then opens that file as the
    // current file. False (logged) when the index could not be written.
    bool NewCurrentFile(int file, bool onlyIndex);
    bool writeIndex(int file);
    bool readIndex(const char* path, int* file) const;
    bool OpenCurrentFile(int* file);
    bool RestoreFromBackup(int* file);
    bool anyLocalFile() const;
    void startFromIndex(int file);
    void walkFromFirstFile();
    std::shared_ptr<MeasurementFile> getNxtReadFile(int file);
    MeasurementRecord getRecord(std::uint32_t index);
    std::uint32_t dateToIndex(std::uint32_t seconds);
    std::uint32_t timeAt(std::uint32_t index);

    Mutex mLock;
    LogRing<MeasurementFile> mRing;
    std::shared_ptr<MeasurementFile> mReadFile;
    bool mEnabled = false;
};

} // namespace JRN
