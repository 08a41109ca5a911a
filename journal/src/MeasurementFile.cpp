/*
 * Binds the RecordFile template to measurement records and gives them a default store shared by
 * the whole process. That store is built once, on the first call that needs it, and files opened
 * by index alone use it. Callers with their own directories or sizes build a separate store with
 * makeStore and pass it to the constructor. Some static getters build the default store
 * themselves, while others answer with a fallback until Init has run.
 */
#include "journal/MeasurementFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

#include "RecordFile.h"
#include "basis/Log.h"
#include "basis/LogLimiter.h"
#include "basis/SysPath.h"
#include "toolbox/FilePath.h"

namespace JRN {

// The member definitions are in RecordFile.h, so this line generates the code for this record type
// here.
template class RecordFile<MeasurementTraits>;

namespace {

constexpr const char* NamePattern = "measurement_log%d.zel";
// The backup partition's log directory, a platform path.
constexpr const char* BackupDirectory = "/mnt/sysdata/zellogs";

// Returns snprintf's count, from which LogStore detects a name that was cut off. Index 7 gives
// measurement_log7.zel.
int formatName(char* buf, std::size_t size, const LogStore&, int index) {
    return snprintf(buf, size, NamePattern, index);
}

struct Defaults {
    std::shared_ptr<LogStore> store;
    std::string nameFormat;
};
// Null until Init has finished. The object is not deleted afterwards, so it stays usable while
// other statics are destroyed at exit.
Defaults* sDefaults = nullptr;
std::once_flag sInitOnce;

std::string dataDirectory(const char* name) {
    char buf[PATH_MAX];
    return ZELDataFile(name, buf, sizeof buf);
}

} // namespace

// The slot's time stamp follows the record's u32 class version.
const LogKind MeasurementFile::Kind = {
    "Measurement",
    MeasurementFile::Cookie,
    MeasurementFile::RecordSize,
    65000,
    400,
    4,
    ".NxtMeasurementLogFile",
    false,
    false,
    nullptr,
    formatName,
};

void MeasurementFile::Init() {
    // If building the store throws, call_once lets the next call try again. The pointer is set
    // last, so it does not refer to half-built defaults.
    std::call_once(sInitOnce, [] {
        auto* d = new Defaults;
        d->nameFormat = dataDirectory(NamePattern);
        // The two zeros select the kind's own record and file counts.
        d->store = std::make_shared<LogStore>(Kind, dataDirectory(""),
                                              ZELSystemPath(BackupDirectory), 0, 0);
        sDefaults = d;
    });
}

std::shared_ptr<LogStore> MeasurementFile::defaultStore() {
    Init();
    return sDefaults->store;
}

// Each empty directory in setup falls back to the default one on its own, and zero counts do the
// same inside LogStore. Every call returns a new store, apart from the default.
std::shared_ptr<LogStore> MeasurementFile::makeStore(const LogSetup& setup) {
    const std::string dir = setup.directory.empty() ? dataDirectory("") : setup.directory;
    const std::string backup =
        setup.backupDirectory.empty() ? ZELSystemPath(BackupDirectory) : setup.backupDirectory;
    return std::make_shared<LogStore>(Kind, dir, backup, setup.recordsPerFile, setup.filesPerRing);
}

const char* MeasurementFile::getFileNameFormat() {
    return sDefaults != nullptr ? sDefaults->nameFormat.c_str() : "";
}

const char* MeasurementFile::getFileLocation() {
    Init();
    return sDefaults->store->location().c_str();
}

// Does not call Init, so the answer is 4096 before the default store exists and may change
// afterwards.
long MeasurementFile::GetBlkSize() {
    return sDefaults != nullptr ? static_cast<long>(sDefaults->store->blkSize()) : 4096;
}

// Tells only whether the default store has been built; it does not examine the disk.
bool MeasurementFile::hasLargeStorage() {
    return sDefaults != nullptr;
}

int MeasurementFile::getRecordCount() {
    return sDefaults != nullptr ? sDefaults->store->recordCount() : 1000;
}

long MeasurementFile::getFileSize() {
    return sDefaults != nullptr ? static_cast<long>(sDefaults->store->fileSize()) : -1;
}

bool MeasurementFile::FileExist(int index) {
    return defaultStore()->fileExists(index);
}

MeasurementFile::MeasurementFile(int index) : MeasurementFile(defaultStore(), index) {}

// A failed open is logged but not thrown, so the object exists even when no file could be opened.
MeasurementFile::MeasurementFile(std::shared_ptr<LogStore> store, int index)
    : RecordFile<MeasurementTraits>(std::move(store), index) {
    if (!openFd()) {
        // Limited: on a full disk the ring tries again at every record.
        static LogLimiter failures(60000);
        // Saved before allow(), which may change errno, and restored so that perror reports the
        // reason for the failed open.
        const int error = errno;
        if (failures.allow()) {
            errno = error;
            perror("JRN::MeasurementFile");
            ZELLogMsg(LogToBoth, "No way to create Measurement Log File");
        }
    }
}

} // namespace JRN
