#pragma once

// One file of the event log: 65000 slots of 62 bytes, each an EventMsg in its full form
// (with its RecordExtension) or zeros. Files are named "event_log-1-2-7#<n>.zel" in the data
// directory and are created complete by renaming the spare file ".NxtEventLogFile", which a
// FileCreator keeps ready there. A missing file whose backup copy exists in the backup data
// directory is restored first (together with every other backup event file missing locally).
//
// The class statics of the event files are the default store (Init): data directory and backup
// data directory from the environment, 65000 records per file, 200 files per ring. A log made
// with a store of its own (makeStore) uses that store's directories and geometry instead.
//
// Threads: see LogFile; event files are guarded by their own mutex.

#include <iosfwd>
#include <memory>

#include "journal/LogFile.h"
#include "journal/LogStore.h"
#include "records/EventMsg.h"

namespace JRN {

struct EventTraits {
    using Record = EventMsg;
    // The slot bytes of r into out (room for RecordSize), the same bytes EventMsg::serialize
    // writes, without a stream: the event log appends often, and a stream call per field costs
    // more than the whole slot. Bytes the record does not write (its extension while its client
    // is 0) are set to 0, so every byte of the slot is written.
    static void encodeSlot(const EventMsg& r, unsigned char* out);
    static bool valid(const EventMsg& r) { return r.isValid(); }
    static std::int64_t order(const EventMsg& r) { return r.timeStamp.seconds; }
    static const TimeStamp& stamp(const EventMsg& r) { return r.timeStamp; }
};

class EventFile : public RecordFile<EventTraits> {
public:
    static constexpr char Cookie[12] = "ZEL DIZ EL";
    static constexpr std::uint16_t VersionData = 1;
    static constexpr std::uint16_t RecordSize = 62;
    static constexpr int TakeMax = 716; // records per reply of the event log
    static const LogKind Kind;

    // Fills the default store once (a second call returns at once; any thread).
    static void Init();
    // The default store (runs Init).
    static std::shared_ptr<LogStore> defaultStore();
    // A store of the event kind with the setup's directories and geometry.
    static std::shared_ptr<LogStore> makeStore(const LogSetup& setup);

    // The default store's values. None of them runs Init: before it they answer "" and the
    // values before initialisation (1396 records, block size 4096, file size -1, no large
    // storage).
    static const char* getFileNameFormat();
    static const char* getFileLocation();
    static long GetBlkSize();
    static bool hasLargeStorage();
    static int getRecordCount();
    static long getFileSize();
    static int getVersionMajor();
    static int getVersionMinor();
    static int getVersionFix();

    // Whether event file `index` of the default store exists in the data, respectively the
    // backup data directory (both run Init).
    static bool FileExist(int index);
    static bool BackupFileExist(int index);

    // Switches the default store to the event files next to `path` with the given name versions
    // when its header is that of an event file; returns 1 then, 0 on failure (with a line on
    // standard error). Nothing in the system calls it.
    static int SetUpReading(const char* path, int major, int minor, int fix);

    static void serialize(const EventMsg& rec, std::ostream& out);
    static void deserialize(EventMsg& rec, std::istream& in);
    static bool CopyLog(const char* from, const char* to);

    // Opens file `index` of the default store, respectively of the given store. When opening
    // fails the object exists with descriptor -1: its reads return default records and its
    // writes fail ("No way to create Event Log File" is logged).
    explicit EventFile(int index);
    EventFile(std::shared_ptr<LogStore> store, int index);

    // Copies every event file of the backup directory that is missing in the data directory.
    bool RestoreFromBackup();

protected:
    bool openMissing() override;
};

} // namespace JRN
