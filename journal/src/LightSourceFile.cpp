/*
 * Keeps the light-source records in one settings file rather than a ring of several. Init builds
 * the default store once, makeStore a separate one for a given setup, and both first try to bring
 * back an absent file from its backup. The constructor throws when the file cannot be opened, so
 * callers get either an opened object or an exception.
 */
#include "journal/LightSourceFile.h"

#include <climits>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "RecordFile.h"
#include "toolbox/FilePath.h"

namespace JRN {

template class RecordFile<LightSourceTraits>;

namespace {

// Store and index are ignored, so every index leads to the same file name.
int formatName(char* buf, std::size_t size, const LogStore&, int) {
    return snprintf(buf, size, "%s", LightSourceFile::FileName);
}

struct Defaults {
    std::shared_ptr<LogStore> store;
    std::string path;
};
Defaults* sDefaults = nullptr;
std::once_flag sInitOnce;

std::string settingsDirectory(const char* name) {
    char buf[PATH_MAX];
    return ZELSettingsFile(name, buf, sizeof buf);
}

} // namespace

const LogKind LightSourceFile::Kind = {
    "LightSource",
    LightSourceFile::Cookie,
    LightSourceFile::RecordSize,
    1000,
    1,
    0,
    nullptr,
    false,
    true,
    nullptr,
    formatName,
};

void LightSourceFile::Init() {
    std::call_once(sInitOnce, [] {
        // Comes first, so that a restored file is in place before a LightSourceFile opens the
        // path.
        if (!SettingsFileExist(FileName))
            GetBackupSetting(FileName);
        auto* d = new Defaults;
        d->path = settingsDirectory(FileName);
        d->store = std::make_shared<LogStore>(Kind, settingsDirectory(""), "", 0, 0);
        sDefaults = d;
    });
}

std::shared_ptr<LogStore> LightSourceFile::defaultStore() {
    Init();
    return sDefaults->store;
}

std::shared_ptr<LogStore> LightSourceFile::makeStore(const LogSetup& setup) {
    const std::string dir = setup.directory.empty() ? settingsDirectory("") : setup.directory;
    auto store =
        std::make_shared<LogStore>(Kind, dir, setup.backupDirectory, setup.recordsPerFile, 1);
    char path[PATH_MAX];
    char backup[PATH_MAX];
    // The tests stop at the first miss: a path too long, a file already present or no backup means
    // no copy, so a current file is not overwritten.
    if (store->filePath(0, path, sizeof path) && access(path, F_OK) != 0 &&
        store->backupPath(0, backup, sizeof backup) && access(backup, F_OK) == 0)
        JRN::CopyLog(backup, path);
    return store;
}

// Until Init has run, the getters give fixed answers: an empty text here, then -1, 4096 and 100.
const char* LightSourceFile::getFileNameFormat() {
    return sDefaults != nullptr ? sDefaults->path.c_str() : "";
}

long LightSourceFile::getFileSize() {
    return sDefaults != nullptr ? static_cast<long>(sDefaults->store->fileSize()) : -1;
}

long LightSourceFile::GetBlkSize() {
    return sDefaults != nullptr ? static_cast<long>(sDefaults->store->blkSize()) : 4096;
}

int LightSourceFile::getRecordCount() {
    return sDefaults != nullptr ? sDefaults->store->recordCount() : 100;
}

LightSourceFile::LightSourceFile(int index) : LightSourceFile(defaultStore(), index) {}

LightSourceFile::LightSourceFile(std::shared_ptr<LogStore> store, int index)
    : RecordFile<LightSourceTraits>(std::move(store), index) {
    if (!openFd())
        throw std::logic_error("No way to create LightSorce Log File");
}

} // namespace JRN
