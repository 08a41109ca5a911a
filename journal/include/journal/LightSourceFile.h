#pragma once

// The one file of the light-source log: "lightsource_log.zel" in the settings directory,
// 1000 slots of 36 bytes, each a LightSourceRecord in its full form or zeros. It is created in
// place (no spare file), each write is synced, and newer records are told by the operating-time
// counter rather than by the time stamp.
//
// The default store (Init) restores the file from the backup settings directory when it is
// missing (GetBackupSetting). A store of one's own with a backup directory does the same from
// that directory.
//
// Threads: no lock; the light-source log is meant for one thread.

#include <memory>

#include "journal/LogFile.h"
#include "journal/LogStore.h"
#include "records/LightSourceRecord.h"

namespace JRN {

struct LightSourceTraits {
    using Record = LightSourceRecord;
    static bool valid(const LightSourceRecord& r) { return r.isValid(); }
    static std::int64_t order(const LightSourceRecord& r) { return r.getOperatingTime(); }
    static const TimeStamp& stamp(const LightSourceRecord& r) { return r.getTimeStamp(); }
};

class LightSourceFile : public RecordFile<LightSourceTraits> {
public:
    static constexpr char Cookie[12] = "ZEL DIZ LS";
    static constexpr std::uint16_t VersionData = 1;
    static constexpr std::uint16_t RecordSize = 36;
    static constexpr int TakeMax = 1170; // records per reply of the light-source log
    static constexpr const char* FileName = "lightsource_log.zel";
    static const LogKind Kind;

    static void Init();
    static std::shared_ptr<LogStore> defaultStore();
    // A store of the light-source kind (one file; filesPerRing is ignored); when the setup names
    // a backup directory and the file is missing, it is copied from there first.
    static std::shared_ptr<LogStore> makeStore(const LogSetup& setup);

    // The default store's values (none runs Init): before Init 100 records, 4096, "".
    static const char* getFileNameFormat();
    static long getFileSize();
    static long GetBlkSize();
    static int getRecordCount();

    // Opens (creating when missing) the file of the default store, respectively of the given
    // store. Throws std::logic_error "No way to create LightSorce Log File" when that fails.
    explicit LightSourceFile(int index);
    LightSourceFile(std::shared_ptr<LogStore> store, int index);
};

} // namespace JRN
