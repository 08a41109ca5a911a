#pragma once

// One file of the measurement log: 65000 slots of 110 bytes, each a MeasurementRecord in its
// full form or zeros. Files are named "measurement_log<n>.zel" in the data directory and are
// created complete by renaming the spare file ".NxtMeasurementLogFile".
//
// The default store (Init): data directory from the environment, the backup directory
// "/mnt/sysdata/zellogs" (through ZELSystemPath), 65000 records per file, 400 files per ring.
//
// Threads: measurement files have no lock of their own; the measurement log's mutex guards
// every use.

#include <memory>

#include "journal/LogFile.h"
#include "journal/LogStore.h"
#include "records/MeasurementRecord.h"

namespace JRN {

struct MeasurementTraits {
    using Record = MeasurementRecord;
    static bool valid(const MeasurementRecord& r) { return r.isValid(); }
    static std::int64_t order(const MeasurementRecord& r) { return r.getTimeStamp().seconds; }
    static const TimeStamp& stamp(const MeasurementRecord& r) { return r.getTimeStamp(); }
};

class MeasurementFile : public RecordFile<MeasurementTraits> {
public:
    static constexpr char Cookie[12] = "ZEL DIZ ML";
    static constexpr std::uint16_t VersionData = 1;
    static constexpr std::uint16_t RecordSize = 110;
    static constexpr int TakeMax = 417; // records per reply of the measurement log
    static const LogKind Kind;

    static void Init();
    static std::shared_ptr<LogStore> defaultStore();
    static std::shared_ptr<LogStore> makeStore(const LogSetup& setup);

    // The default store's values; only getFileLocation runs Init. Before Init: 1000 records,
    // block size 4096, no large storage, "" for the texts.
    static const char* getFileNameFormat();
    static const char* getFileLocation();
    static long GetBlkSize();
    static bool hasLargeStorage();
    static int getRecordCount();
    static long getFileSize();
    // Whether file `index` of the default store exists (runs Init).
    static bool FileExist(int index);

    // Opens file `index` of the default store, respectively of the given store; on failure the
    // object stays with descriptor -1 ("No way to create Measurement Log File" is logged).
    explicit MeasurementFile(int index);
    MeasurementFile(std::shared_ptr<LogStore> store, int index);
};

} // namespace JRN
