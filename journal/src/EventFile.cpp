/*
 * Writes event records as fixed-size slots and ties the event log to its stores, names and
 * backups. Init builds one default store, which the static queries and the constructor taking just
 * an index share; the plain getters do not call Init and give fixed answers until it has run.
 * SetUpReading points that same store at an existing file, so it changes what the getters and
 * later default EventFile objects see. When a file is absent, openMissing can bring it back from
 * the backup directory.
 */
#include "journal/EventFile.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "RecordFile.h"
#include "basis/Log.h"
#include "basis/LogLimiter.h"
#include "journal/LogFormat.h"
#include "toolbox/FilePath.h"

namespace JRN {

template class RecordFile<EventTraits>;

namespace {

// Fields go little-endian into the slot: a plain copy on a little-endian machine.
void putU16(unsigned char*& out, std::uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &v, 2);
    } else {
        out[0] = static_cast<unsigned char>(v);
        out[1] = static_cast<unsigned char>(v >> 8);
    }
    out += 2;
}

void putU32(unsigned char*& out, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &v, 4);
    } else {
        out[0] = static_cast<unsigned char>(v);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v >> 16);
        out[3] = static_cast<unsigned char>(v >> 24);
    }
    out += 4;
}

// Four 32-bit fields in a row.
template <class T> void putU32x4(unsigned char*& out, const T (&v)[4]) {
    static_assert(sizeof(T) == 4);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, v, 16);
        out += 16;
    } else {
        for (T x : v)
            putU32(out, std::bit_cast<std::uint32_t>(x));
    }
}

// The fields of an event slot; out ends behind the last byte written. The versions are those of
// the event's own classes (the calls name them, so no virtual call is made).
void encodeFields(const EventMsg& r, unsigned char*& out) {
    // Without a client the fields end after 44 bytes: 8 of time, 16 of position, 4 of code, 16 of
    // data. Each version and size pair adds 6, so all three make 62.
    putU32(out, static_cast<std::uint32_t>(r.timeStamp.seconds));
    putU32(out, static_cast<std::uint32_t>(r.timeStamp.nanoseconds));
    putU32x4(out, r.location.position);
    putU32(out, r.code);
    putU32x4(out, r.data);
    if (r.getClient() == 0)
        return;
    putU32(out, r.EventMsg::classVersion());
    putU16(out, EventMsg::Size);
    // Time and location carry clients of their own, so either pair can be absent while the event's
    // is present.
    if (r.timeStamp.getClient() != 0) {
        putU32(out, r.timeStamp.TimeStamp::classVersion());
        putU16(out, TimeStamp::Size);
    }
    if (r.location.getClient() != 0) {
        putU32(out, r.location.GpsLocation::classVersion());
        putU16(out, GpsLocation::Size);
    }
}

} // namespace

// encodeFields checks no bounds, so this is what keeps its longest form inside the slot.
static_assert(EventMsg::recordSize == EventFile::RecordSize, "an event slot holds the full form");

// The same bytes as EventMsg::serialize into a slot, without the stream.
// The slot is cleared whole first: a clear of a fixed size is a few stores in place, where
// clearing only the bytes behind the fields would call the library's memset.
void EventTraits::encodeSlot(const EventMsg& r, unsigned char* out) {
    std::memset(out, 0, EventFile::RecordSize);
    encodeFields(r, out);
}

namespace {

// RestoreFromBackup spells this pattern out again for scanning and for its paths, so a change here
// must be made there too. Version 1.2.7 with index 0 gives event_log-1-2-7#0.zel.
constexpr const char* NamePattern = "event_log-%d-%d-%d#%d.zel";

int formatName(char* buf, std::size_t size, const LogStore& store, int index) {
    return snprintf(buf, size, NamePattern, store.versionMajor(), store.versionMinor(),
                    store.versionFix(), index);
}

// The default store and the texts of the class statics; filled once by Init, never freed (the
// statics live for the process, and threads may still log at exit).
struct Defaults {
    std::shared_ptr<LogStore> store;
    std::string nameFormat;
    bool largeStorage = true;
};
Defaults* sDefaults = nullptr;
std::once_flag sInitOnce;

std::string resolved(const char* (*resolver)(const char*, char*, unsigned), const char* name) {
    char buf[PATH_MAX];
    return resolver(name, buf, sizeof buf);
}

} // namespace

const LogKind EventFile::Kind = {
    "Event",
    EventFile::Cookie,
    EventFile::RecordSize,
    65000,
    200,
    0,
    ".NxtEventLogFile",
    true,
    false,
    "Current eventfile is %s",
    formatName,
};

// sDefaults is set last, so a throw while building leaves it null, and call_once lets the next
// call try again.
void EventFile::Init() {
    std::call_once(sInitOnce, [] {
        auto* d = new Defaults;
        d->nameFormat = resolved(ZELDataFile, NamePattern);
        d->store = std::make_shared<LogStore>(Kind, resolved(ZELDataFile, ""),
                                              resolved(ZELBackupDataFile, ""), 0, 0);
        sDefaults = d;
    });
}

std::shared_ptr<LogStore> EventFile::defaultStore() {
    Init();
    return sDefaults->store;
}

// Makes a separate store on each call; the static getters go on describing the default one. An
// empty directory in setup falls back to the resolver Init uses.
std::shared_ptr<LogStore> EventFile::makeStore(const LogSetup& setup) {
    const std::string dir = setup.directory.empty() ? resolved(ZELDataFile, "") : setup.directory;
    const std::string backup =
        setup.backupDirectory.empty() ? resolved(ZELBackupDataFile, "") : setup.backupDirectory;
    return std::make_shared<LogStore>(Kind, dir, backup, setup.recordsPerFile, setup.filesPerRing);
}

// The pointer goes into the shared string, which SetUpReading replaces; copy the text if it must
// outlast that call.
const char* EventFile::getFileNameFormat() {
    return sDefaults != nullptr ? sDefaults->nameFormat.c_str() : "";
}

const char* EventFile::getFileLocation() {
    return sDefaults != nullptr ? sDefaults->store->location().c_str() : "";
}

long EventFile::GetBlkSize() {
    return sDefaults != nullptr ? static_cast<long>(sDefaults->store->blkSize()) : 4096;
}

bool EventFile::hasLargeStorage() {
    return sDefaults != nullptr && sDefaults->largeStorage;
}

int EventFile::getRecordCount() {
    return sDefaults != nullptr ? sDefaults->store->recordCount() : 1396;
}

long EventFile::getFileSize() {
    return sDefaults != nullptr ? static_cast<long>(sDefaults->store->fileSize()) : -1;
}

int EventFile::getVersionMajor() {
    return sDefaults != nullptr ? sDefaults->store->versionMajor() : 1;
}

int EventFile::getVersionMinor() {
    return sDefaults != nullptr ? sDefaults->store->versionMinor() : 2;
}

int EventFile::getVersionFix() {
    return sDefaults != nullptr ? sDefaults->store->versionFix() : 7;
}

bool EventFile::FileExist(int index) {
    return defaultStore()->fileExists(index);
}

bool EventFile::BackupFileExist(int index) {
    return defaultStore()->backupFileExists(index);
}

// Returns 1 once the header matches and the names are set, 0 otherwise. The file is opened for
// reading and writing, so one without write permission is refused.
int EventFile::SetUpReading(const char* path, int major, int minor, int fix) {
    Init();
    LogStore& store = *sDefaults->store;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed to open %s\n", path);
        return 0;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0)
        store.setFileSize(static_cast<std::uint64_t>(st.st_size));
    unsigned char raw[LogFileHeader::Size];
    if (pread(fd, raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        fprintf(stderr, "FAILED to read header information from %s\n", path);
        ::close(fd);
        return 0;
    }
    const LogFileHeader header = LogFileHeader::decode(raw);
    store.setRecordCount(header.recordCount);
    // Exactly 2000 records still counts as small: 1396 gives a ring of 9 files, 65000 the kind's
    // own number.
    sDefaults->largeStorage = header.recordCount > 2000;
    store.setFileCount(sDefaults->largeStorage ? Kind.filesPerRing : 9);
    ::close(fd);
    if (!header.cookieIs(Cookie) || header.version != VersionData ||
        header.recordSize != RecordSize) {
        fprintf(stderr, "Header information of EventFile does not match\n");
        return 0;
    }
    std::string dir(path);
    // "/logs/a.zel" gives "/logs"; a bare file name has no slash and means the current directory.
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    store.setNames(dir, major, minor, fix);
    sDefaults->nameFormat = dir + "/" + NamePattern;
    return 1;
}

void EventFile::serialize(const EventMsg& rec, std::ostream& out) {
    rec.serialize(out);
}

void EventFile::deserialize(EventMsg& rec, std::istream& in) {
    rec.deserialize(in);
}

bool EventFile::CopyLog(const char* from, const char* to) {
    // The qualifier matters: a plain CopyLog would find this member and recurse without end.
    return JRN::CopyLog(from, to);
}

EventFile::EventFile(int index) : EventFile(defaultStore(), index) {}

// A failed open does not throw. The object stays without a descriptor, which LogRing sees through
// isOpen and answers by making a new one at the next record.
EventFile::EventFile(std::shared_ptr<LogStore> store, int index)
    : RecordFile<EventTraits>(std::move(store), index) {
    if (!openFd()) {
        // Limited: on a full disk the ring tries again at every record.
        static LogLimiter failures(60000);
        // Kept because the limiter's own calls may change errno before perror reads it.
        const int error = errno;
        if (failures.allow()) {
            errno = error;
            perror("JRN::EventFile");
            ZELLogMsg(LogToBoth, "No way to create Event Log File");
        }
    }
}

bool EventFile::openMissing() {
    // Only this index decides whether to restore, but the restore then goes through the whole
    // backup directory.
    if (!mStore->backupFileExists(mFileIndex))
        return false;
    RestoreFromBackup();
    // When the copy failed the file is created fresh instead: a backup that cannot be copied
    // must not leave the log without a file.
    return access(mFilePath.get(), F_OK) == 0;
}

// Files already in place are left alone, so a restore does not undo newer records. True means the
// directory was read, not that each copy worked; openMissing therefore looks for the file itself.
bool EventFile::RestoreFromBackup() {
    const std::string& dir = mStore->backupLocation();
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (d == nullptr) {
        perror(dir.c_str());
        return false;
    }
    ZELLogMsg(LogToBoth, "JRN::EventFile::RestoreFromBackup");
    while (const dirent* entry = readdir(d)) {
        int major = 0;
        int minor = 0;
        int fix = 0;
        int index = 0;
        // sscanf does not count %n, so 4 means four numbers, and used tells whether the rest
        // matched. It stays -1 when ".zel" is missing, and "event_log-1-2-7#0.zel.tmp" gives 21
        // against a length of 25.
        int used = -1;
        if (sscanf(entry->d_name, "event_log-%d-%d-%d#%d.zel%n", &major, &minor, &fix, &index,
                   &used) != 4 ||
            used != static_cast<int>(std::strlen(entry->d_name)))
            continue;
        char from[PATH_MAX];
        char to[PATH_MAX];
        // No separator is put in, so both locations must end with a slash.
        const int a = snprintf(from, sizeof from, "%sevent_log-%d-%d-%d#%d.zel", dir.c_str(), major,
                               minor, fix, index);
        const int b = snprintf(to, sizeof to, "%sevent_log-%d-%d-%d#%d.zel",
                               mStore->location().c_str(), major, minor, fix, index);
        if (a < 0 || a >= static_cast<int>(sizeof from) || b < 0 ||
            b >= static_cast<int>(sizeof to))
            continue;
        if (access(to, F_OK) != 0)
            JRN::CopyLog(from, to);
    }
    closedir(d);
    return true;
}

} // namespace JRN
