#pragma once

// One open log file: the layer shared by the event, measurement and light-source files.
//
// LogFile handles the bytes: forming the file's path, opening and checking an existing file
// (its size and header), creating a fresh one (from the store's spare file, or in place), and
// reading and writing whole slots. RecordFile adds the records: decoding and encoding slots
// with the record's own serialize/deserialize, the cached first and newest records, the valid
// count and the binary search for the newest record after a restart. The kinds differ only in
// their LogKind (slot size, names, locking, syncing) and in a few hooks.
//
// Threads: a file object is used by one thread at a time (its log's). For kinds that are
// `guarded`, mLock (an error-checking Mutex) is held around each transfer, around the whole of
// opening and cleaning, and by closeFd; it never guards the cached records or counters.
// Ownership: the object owns its descriptor and closes it when destroyed.

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "basis/FileSystem.h"
#include "basis/Mutex.h"
#include "journal/LogStore.h"
#include "records/TimeStamp.h"

namespace JRN {

class SlotCodec;

class LogFile {
public:
    virtual ~LogFile();

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    int fileIndex() const { return mFileIndex; }
    const char* filePath() const { return mFilePath.get(); }
    bool isOpen() const { return mFd >= 0; }
    const LogStore& store() const { return *mStore; }

    // Closes the descriptor (when open) and calls DropCaches.
    void closeFd();

    // Reads n whole slots from `slot` on into buf (n x record size bytes) in one transfer.
    // False when the file is closed or fewer bytes arrived.
    bool readSlots(int slot, int n, unsigned char* buf);

    // Writes one slot (record size bytes) as planSlotWrite says, then syncs for kinds that
    // sync. True only when every byte was written (and synced).
    bool writeSlot(int slot, const unsigned char* bytes);

    // When path is this file's path: syncs the open file and returns the offset behind its
    // last transfer (0 while closed). For another path: 0.
    long IsCurrentFile(const char* path);

protected:
    LogFile(std::shared_ptr<LogStore> store, int index);

    enum class OpenResult { Accepted, Replace, Failed };

    // Forms mFilePath from the store; false, with a log line naming the file number, when it
    // does not fit.
    bool formPath();
    // Opens mFilePath read-write (creating it when `create`) and checks size and header; on
    // Accepted the descriptor stays open and slot 0's bytes are in slot0.
    OpenResult openChecked(bool create, unsigned char* slot0);
    // Replaces path by a fresh empty file and opens it: the store's spare file renamed into
    // place (after unlinking the open file), or a file created and sized in place.
    bool cleanBytes(const char* path);

    // Locks mLock for guarded kinds only.
    class Guard {
    public:
        explicit Guard(LogFile& file);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        LogFile& file;
    };

    void closeLocked();
    // After the transfers of a slot of size bytes at offset: the sync for kinds that sync;
    // under mLock.
    bool finishWrite(std::uint64_t offset, std::uint16_t size);
    // writeSlot for a slot that crosses a page boundary (one slot in a page's worth), under
    // mLock; apart, so that the common write needs none of its buffers.
    [[gnu::noinline]] bool writeSplitSlot(std::uint64_t offset, const unsigned char* bytes);
    // fsync of the descriptor; false, with a log line, when it fails.
    bool syncWritten();

    std::shared_ptr<LogStore> mStore;
    std::unique_ptr<SlotCodec> mCodec; // streams for encoding and decoding slots
    Mutex mLock;
    // Copies of the store's kind and of the page size, read on every slot write, so that a
    // slot write reads neither the store nor the kind.
    const bool mGuarded;
    const bool mSyncEachWrite;
    const std::uint16_t mRecordSize;
    const std::size_t mCommitOffset;
    const std::uint64_t mPageSize;
    // The file system behind the writers' seam when the object was made (nullptr: the system
    // calls). Every change the object makes to its file (opens, slot writes, syncs, unlinks)
    // goes through it, so that a file keeps one file system for its life; kept here, beside
    // the fields a slot write reads.
    ZELFile::System* const mFileSystem;
    int mFileIndex;
    int mFd = -1;
    std::uint64_t mLastOffset = 0;
    // PATH_MAX bytes, apart from the object: the fields a slot write reads stay together.
    const std::unique_ptr<char[]> mFilePath;
};

// The record layer over LogFile. Traits give the record type and how records are told apart:
//   using Record;                               default-constructible ZELSerializeable
//   static bool valid(const Record&);           the slot holds a record
//   static std::int64_t order(const Record&);   newer records have larger keys
//   static const TimeStamp& stamp(const Record&);
// The template is instantiated for the three kinds in the library.
template <class Traits> class RecordFile : public LogFile {
public:
    using Record = typename Traits::Record;
    using TraitsType = Traits;

    // Opening as run by the kinds' constructors: the path, then an existing file checked and
    // kept, or a missing or wrong one replaced by a fresh file. True when the file is open.
    bool openFd();
    // Replaces path by a fresh empty file; the counters and cached records start afresh.
    bool cleanFile(const char* path);

    // Slot 0 comes from the cache. A slot that cannot be read yields a default record.
    Record readRecord(int slot);
    // n records from slot on, read in one transfer; n default records when not all arrived.
    std::vector<Record> readRecords(int slot, int n);

    // Writes rec into slot (0 <= slot < records per file) and updates the cache and counters
    // first; true when the whole slot was written.
    bool writeRecord(const Record& rec, int slot);
    // Writes behind the newest record; fails without writing when the file is full.
    bool addRecord(const Record& rec);

    // Finds the newest record and the valid count of a file opened with a valid slot 0 (run
    // lazily by the three questions below).
    void scanRecords();
    int validRecordCount();
    int recentRecordIndex();
    TimeStamp recentRecordTimeStamp();
    // The last slot holds a valid record.
    bool fileFull();

    const Record& firstRecord() const { return mFirstRecord; }

protected:
    RecordFile(std::shared_ptr<LogStore> store, int index);

    // Called by openFd when the file does not exist; the default creates it fresh.
    virtual bool openMissing();

    bool decode(const unsigned char* bytes, Record& out) const;
    bool encode(const Record& rec, unsigned char* out) const;
    void resetCache();

    int mValidRecordCount = 0;
    int mRecentRecordIndex = -1;
    Record mFirstRecord;
    Record mRecentRecord;
};

} // namespace JRN
