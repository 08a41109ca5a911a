#pragma once

// The event log: a ring of event files (200 files of 65000 records by default) that survives
// restarts, with the range and records queries of its clients.
//
// The state (oldest index, count) lives in memory only; at start-up it is found again from the
// files: the first records of successive files grow along the ring, and the file where they stop
// growing holds the newest record. A process killed while writing loses at most the record it
// was writing; no torn record reads as valid (see LogFormat.h).
//
// Threads: no lock of its own; the event-log service calls it from its one task thread (its
// constructor and the start-up notice run in the main thread before the task starts).

#include <cstdint>
#include <memory>

#include "basis/ByteBuf.h"
#include "basis/Var.h"
#include "journal/EventFile.h"
#include "journal/LogRing.h"

namespace JRN {

class BasicEventLog {
public:
    // Opens the ring of the default store, respectively of the given one, and finds the oldest
    // record and the count. Starts disabled.
    BasicEventLog();
    explicit BasicEventLog(std::shared_ptr<LogStore> store);
    ~BasicEventLog();

    BasicEventLog(const BasicEventLog&) = delete;
    BasicEventLog& operator=(const BasicEventLog&) = delete;

    void SetEnabled(bool enabled) { mEnabled = enabled; }
    bool isEnabled() const { return mEnabled; }
    // The oldest index and the count (the start-up notice reports them).
    std::uint32_t GetFirst() const { return mRing.mFirst; }
    std::uint32_t GetCount() const { return mRing.mCount; }

    // Appends one event while enabled (the oldest is overwritten once the ring is full).
    void writeRecord(const EventMsg& rec);
    // Empties the log, removes every file of the ring and opens a fresh file 0.
    void clear();

    void GetLogRange(ByteBuf& out);
    // Parses an EventLogRecordsRequest: stores the first index (moved up into the log) and
    // the client, returns the count held within the log. A malformed request is logged and
    // yields 0 (nothing to send).
    unsigned SetupGetLogRecordsRange(const Var& request, unsigned* first, unsigned short* client);
    // Appends one LogRecordsReply (at most 716 records, never past the end of a file) and
    // advances *first and *count. Appends nothing while *count is 0.
    void GetLogRecords(unsigned* first, unsigned* count, unsigned short client, ByteBuf& out);

    // The default ring: 200 files (9 before EventFile::Init) and 200 x 65000 records.
    static int getFileCount();
    static unsigned getRecordCount();
    // This log's ring.
    std::uint32_t ringFileCount() const { return mRing.store().fileCount(); }
    std::uint32_t ringRecordCount() const { return mRing.size(); }

    // Copies the record at a global index; false when its slot could not be read.
    bool GetRecord(EventMsg* out, unsigned long index);
    long IsCurrentFile(const char* path);

private:
    LogRing<EventFile> mRing;
    bool mEnabled = false;
};

} // namespace JRN
