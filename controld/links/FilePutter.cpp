#include "FilePutter.h"

#include "basis/SysPath.h"
#include "toolbox/FilePath.h"
#include "toolbox/Utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Appends "<dir>/<name>\n" for every entry of dir whose name begins with prefix, in the order
// the directory yields them.
void listNamed(std::FILE* out, const std::string& dir, const char* prefix) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    while (dirent* entry = ::readdir(d)) {
        if (std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0)
            std::fprintf(out, "%s/%s\n", base.c_str(), entry->d_name);
    }
    ::closedir(d);
}

} // namespace

FilePutter::FilePutter() {
    setName("FilePutter");
}

FilePutter::~FilePutter() = default;

void FilePutter::init(std::shared_ptr<Signaller>, std::shared_ptr<Signaller>,
                      std::shared_ptr<ConfDb>, std::shared_ptr<ZEZ_KAR2204::EventLog>,
                      const char* settings, const char* eventLogs) {
    std::snprintf(settingsFile, sizeof settingsFile, "%s", settings ? settings : "");
    std::snprintf(eventLogDir, sizeof eventLogDir, "%s", eventLogs ? eventLogs : "");
}

void FilePutter::GenerateDiagnosticsList(const char* path) {
    char folder[PATH_MAX];
    DeleteDirectory(ZELFilePath("/opt/USB/Diagnostics", folder, sizeof folder), 1);
    // The list lives in /tmp: never follow a link planted in its place.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        if (fd >= 0)
            ::close(fd);
        std::fprintf(stderr, "Cannot create diagnostics list file %s\n", path);
        return;
    }
    std::fprintf(out, "%s\n", settingsFile);
    listNamed(out, eventLogDir, "event_log");
    char settingsDir[PATH_MAX];
    listNamed(out, ZELSettingsFile("", settingsDir, sizeof settingsDir), "upgrade");
    std::fprintf(out, "/var/log/messages\n");
    std::fclose(out);
    DropCaches(0);
}

bool FilePutter::GenerateCalibrationReport(const char* path) {
    constexpr const char* kReport = "Calibration_Report.csv";
    if (!SettingsFileExist(kReport))
        GetBackupSetting(kReport);
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) {
        std::perror(path);
        std::fprintf(stderr, "Cannot open %s\n", path);
        return false;
    }
    std::fputs("Sensor\tDate\tResolution\n", out);
    char source[PATH_MAX];
    std::FILE* in = std::fopen(ZELSettingsFile(kReport, source, sizeof source), "r");
    if (in == nullptr) {
        std::fclose(out);
        return false;
    }
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        std::fwrite(buf, 1, n, out);
    std::fclose(in);
    const bool ok = std::fclose(out) == 0;
    DropCaches(0);
    return ok;
}
