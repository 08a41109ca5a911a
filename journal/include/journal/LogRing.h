#pragma once

// The ring of files shared by the event and the measurement log, and the query payloads of
// every log.
//
// Every record has a global index that only grows: the records of a log are the indexes
// mFirst to mFirst + mCount - 1 and the next record goes to mFirst + mCount. Index g lives in
// file (g mod R) / N at slot (g mod R) mod N, with N records per file and R = N x files.
//
// Payloads (little-endian, appended to a ByteBuf):
//   LogRangeReply           u32 first index, u32 count
//   EventLogRecordsRequest  u32 first, u32 count, optional u16 client (a single byte is the
//                           low byte; later bytes are ignored); 0 or absent: short form
//   LogRecordsReply         u32 first, u32 n, u16 record size (only for a non-zero client),
//                           then n records each as u8 class id, u32 class version and the
//                           record in its short (client 0) or full form
//   LogDateRangeRequest     u32 time 1, u32 time 2 (UNIX seconds, either order)
//
// Threads: a ring has no lock; its log serialises the calls.

#include <cstdint>
#include <memory>

#include "basis/ByteBuf.h"
#include "basis/LogLimiter.h"
#include "basis/Var.h"
#include "journal/LogStore.h"

namespace JRN {

// Parses an EventLogRecordsRequest. False, with a log line naming `what`, when the value is no
// byte buffer or holds fewer than 8 bytes; first, count and client are then 0.
bool parseRecordsRequest(const Var& request, const char* what, std::uint32_t* first,
                         std::uint32_t* count, unsigned short* client);
// Parses a LogDateRangeRequest; false as above.
bool parseDateRangeRequest(const Var& request, const char* what, std::uint32_t* time1,
                           std::uint32_t* time2);
void appendRange(ByteBuf& out, std::uint32_t first, std::uint32_t count);
// The requested range held within the log: a first index below the log's moves up to it (the
// count stays), and the count stops at the log's end; 0 when the first index is at or after it.
std::uint32_t clampRange(std::uint32_t* first, std::uint32_t count, std::uint32_t logFirst,
                         std::uint32_t logCount);
// A records request against the log's range: sets *first and *client and returns the records
// to send (clampRange). A request that does not parse (logged, naming `what`) sends none from
// the log's first index.
std::uint32_t setupRecordsRange(const Var& request, const char* what, std::uint32_t logFirst,
                                std::uint32_t logCount, unsigned* first, unsigned short* client);

// Appends one LogRecordsReply read from `file`, which holds global index *first: at most
// takeMax records and never past the end of the file, read in runs of one block. Then advances
// *first and reduces *count by the records sent. Appends nothing while *count is 0. `out` must
// have room for a whole reply (a fresh buffer).
template <class File>
void appendRecordsReply(File& file, std::uint32_t* first, std::uint32_t* count,
                        unsigned short client, ByteBuf& out, int takeMax);

template <class File> class LogRing {
public:
    using Record = typename File::Record;

    explicit LogRing(std::shared_ptr<LogStore> store);

    LogStore& store() const { return *mStore; }
    const std::shared_ptr<LogStore>& storePtr() const { return mStore; }
    std::uint32_t size() const { return mStore->ringSize(); }
    int fileOf(std::uint32_t g) const;
    int slotOf(std::uint32_t g) const;
    std::shared_ptr<File> open(int index) const;

    // Start-up from file 0 (opened as the current file): an empty log when its first record is
    // not valid, else the walk along the ring.
    void startFromFirstFile();
    // Follows the files from the current one while their first records grow, and takes the
    // range from the file that holds the newest record.
    void walk();
    // The range when `file` holds the newest record and the next file along the ring begins
    // with older records (wrapped) or holds none (not wrapped).
    void countUpTo(File& file);
    void wrappedAt(File& file);
    // The range when the walk ends on the last file of the ring: a full file whose newest
    // record is not its last slot has been written round before, so the ring is full.
    void settleLast(File& file);

    // Writes rec at the next index, opening the next file when the index crosses into it;
    // `switched` tells whether this record is the first written to a newly opened file. A
    // record whose slot cannot be written (a full disk, a file that cannot be created) is not
    // counted: false, with a limited log line, and the next record goes to the same index (a
    // file that could not be created is tried again then).
    bool append(const Record& rec, bool* switched);

    void reset();

    std::uint32_t mFirst = 0;
    std::uint32_t mCount = 0;
    std::shared_ptr<File> mCurrentFile;

private:
    // Opens `file` as the current file (once in a file's worth of appends: kept out of the
    // append's own code).
    [[gnu::noinline, gnu::cold]] void switchTo(int file);
    void writeFailed(int file);
    // Finds the file and slot of global index g from scratch (two divisions).
    void locate(std::uint32_t g, std::uint32_t perFile, std::uint32_t ringSize);

    std::shared_ptr<LogStore> mStore;
    // Where the next record goes, carried from one append to the next so that an append needs
    // no division: valid while the next index (mFirst + mCount) is mNextIndex and the geometry
    // is the one it was found for (mNextPerFile 0: not found yet).
    std::uint32_t mNextIndex = 0;
    std::uint32_t mNextPosition = 0; // mNextIndex mod the ring size
    std::uint32_t mNextFile = 0;
    std::uint32_t mNextSlot = 0;
    std::uint32_t mNextPerFile = 0;
    std::uint32_t mNextRingSize = 0;
    bool mSwitchPending = false; // a file was opened and holds no record of this run yet
    bool mWriteFailing = false;  // the last append failed
    LogLimiter mWriteFailures{60000};
};

} // namespace JRN
