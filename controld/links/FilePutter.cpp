#include "FilePutter.h"

#include "EventLogCommon.h"
#include "basis/ByteBuf.h"
#include "basis/FileSystem.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/SysPath.h"
#include "setstore/ConfDb.h"
#include "toolbox/ExternalTool.h"
#include "toolbox/FileLock.h"
#include "toolbox/FilePath.h"
#include "toolbox/Utils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kDiagnosticsList = "/tmp/DiagnosticsList";
const char* const kCalCert = "/tmp/CalCert.pdf";

// Appends "<listed>/<name>\n" for every entry of dir whose name begins with prefix, in the
// order the directory yields them; listed is the name of dir in the list.
void listNamed(std::FILE* out, const std::string& dir, const std::string& listed,
               const char* prefix) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        ZELLogMsg(1, "Diagnostics failed to open %s", dir.c_str());
        return;
    }
    std::string base = listed;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    while (dirent* entry = ::readdir(d)) {
        if (std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0)
            std::fprintf(out, "%s/%s\n", base.c_str(), entry->d_name);
    }
    ::closedir(d);
}

// The absolute canonical form of path, "" when it does not resolve.
std::string canonical(const std::string& path) {
    if (path.empty())
        return "";
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// True when path equals root or lies below it, compared by whole components. An empty root
// or the root directory itself confines nothing and is refused.
bool within(const std::string& path, const std::string& root) {
    if (root.empty() || root == "/")
        return false;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// The device's own name of a file read below the sysroot ("<sysroot>/data/x" -> "/data/x"):
// the names on the stick are the device's paths, wherever the files are read from.
std::string devicePath(const std::string& path) {
    std::string root = ZELSysRoot();
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    if (root.empty() || path.size() <= root.size() || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/')
        return path;
    return path.substr(root.size());
}

// Copies in blocks of 8,192 bytes, each write carrying what its read returned. False when a
// read or a write fails (a read error ends the copy like the end of the file, but is one) or
// the written bytes cannot be flushed.
bool copyStream(std::FILE* in, std::FILE* out) {
    char buf[8192];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        ok = std::fwrite(buf, 1, n, out) == n && ok;
    return ok && std::ferror(in) == 0 && std::fflush(out) == 0;
}

// fsync of the folder that holds path, so that a rename or an unlink in it lasts; errno is
// kept for the caller's log line. Some file systems cannot sync a folder (EINVAL); their
// changes of names need no sync.
bool syncFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ZELFile::fsync(fd) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

} // namespace

bool MoveFileByCopy(const std::string& from, const std::string& to) {
    const std::string part = to + ".part";
    std::FILE* in = std::fopen(from.c_str(), "rbe");
    if (in == nullptr) {
        ZELLogMsg(LogToBoth, "Cannot read %s: %s", from.c_str(), std::strerror(errno));
        return false;
    }
    const int fd =
        ZELFile::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        ZELLogMsg(LogToBoth, "Cannot open %s: %s", part.c_str(), std::strerror(errno));
        std::fclose(in);
        return false;
    }
    bool ok = true;
    char buf[8192];
    std::size_t n = 0;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
        ok = ZELFile::writeAll(fd, buf, n);
    ok = ok && std::ferror(in) == 0;
    int error = errno;
    std::fclose(in);
    if (ok && ZELFile::fsync(fd) != 0) {
        ok = false;
        error = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ZELFile::rename(part.c_str(), to.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ZELLogMsg(LogToBoth, "Cannot move %s to %s: %s; the original is kept", from.c_str(),
                  to.c_str(), std::strerror(error));
        ZELFile::unlink(part.c_str());
        return false;
    }
    // The new name lasts before the old one goes: until then a power loss may keep neither.
    if (!syncFolderOf(to)) {
        ZELLogMsg(LogToBoth,
                  "Cannot move %s to %s: the new name is not on the disk: %s; the "
                  "original is kept",
                  from.c_str(), to.c_str(), std::strerror(errno));
        return false;
    }
    if (ZELFile::unlink(from.c_str()) != 0)
        std::perror("UNLINK");
    else if (!syncFolderOf(from))
        ZELLogMsg(LogToBoth, "The removal of %s is not on the disk: %s", from.c_str(),
                  std::strerror(errno));
    return true;
}

namespace {

// Whether path holds a ".." component.
bool hasDotDot(const std::string& path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (path.compare(start, end - start, "..") == 0)
            return true;
        if (slash == std::string::npos)
            return false;
        start = slash + 1;
    }
}

void putLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

FilePutter::FilePutter() : piece(PieceSize) {
    setName("FilePutter");
}

FilePutter::~FilePutter() {
    for (Download& d : downloads)
        closeDownload(d);
}

void FilePutter::closeDownload(Download& download) {
    if (download.fd >= 0)
        ::close(download.fd);
    download.fd = -1;
}

FilePutter::Download* FilePutter::downloadOfCurrent(bool make) {
    std::erase_if(downloads, [](Download& d) {
        if (!d.peer.gone())
            return false;
        closeDownload(d);
        return true;
    });
    const RequestPeer peer = RequestPeer::current();
    for (Download& d : downloads)
        if (d.peer == peer)
            return &d;
    if (!make)
        return nullptr;
    downloads.push_back(Download{});
    downloads.back().peer = peer;
    return &downloads.back();
}

void FilePutter::init(std::shared_ptr<Signaller> controller, std::shared_ptr<Signaller> server,
                      std::shared_ptr<ConfDb> params, std::shared_ptr<ZEZ_KAR2204::EventLog> log,
                      const char* settings, const char* eventLogs) {
    std::snprintf(settingsFile, sizeof settingsFile, "%s", settings ? settings : "");
    std::snprintf(eventLogDir, sizeof eventLogDir, "%s", eventLogs ? eventLogs : "");
    parameters = std::move(params);
    eventLog = std::move(log);
    // A putter not owned by a shared pointer only builds files for its owner.
    const std::shared_ptr<FilePutter> self = weak_from_this().lock();
    if (!self)
        return;
    if (controller)
        ZEZ_KAR2204::bindQueued(*controller, Signal::ZEZ_DIAG_COPY_USBFILE, self,
                                [this](const Var& v) { onCopyToUSB(v.toStringType()); });
    if (server) {
        ZEZ_KAR2204::bindQueued(*server, Signal::USER_ZEZ_DOWNLOAD_FILE, self,
                                [this](const Var& v) { onUserFile(v.toStringType()); });
        ZEZ_KAR2204::bindQueued(*server, Signal::USER_ZEZ_DOWNLOAD_FILE_PIECE_NXT, self,
                                [this](const Var&) { onNextPiece(); });
    }
}

std::string FilePutter::confined(const std::string& name) const {
    if (name.size() >= 4096)
        return "";
    // The device's name of the file: below the sysroot in a simulation, as every fixed path.
    const std::string path = canonical(ZELSystemPath(name));
    if (path.empty())
        return "";
    char settingsDir[PATH_MAX];
    const std::string roots[] = {canonical(ZELSettingsFile("", settingsDir, sizeof settingsDir)),
                                 canonical(eventLogDir), canonical(ZELSystemPath("/var/log"))};
    for (const std::string& root : roots)
        if (within(path, root))
            return path;
    return "";
}

void FilePutter::onUserFile(std::string name) {
    Download& d = *downloadOfCurrent(true);
    closeDownload(d);
    d.offset = 0;
    d.built = false;
    d.size = 0;
    if (name == "DiagnosticsList" || name == "CalCert.pdf") {
        const bool list = name == "DiagnosticsList";
        const std::string built = ZELSystemPath(list ? kDiagnosticsList : kCalCert);
        if (list)
            writeDiagnosticsList(built.c_str(), true);
        else
            GenerateCalibrationCertificate(built.c_str());
        // This download's own copy: the name is free again for the next one at once.
        d.built = true;
        d.name = built;
        d.fd = ::open(built.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        ::unlink(built.c_str());
        struct stat st {};
        if (d.fd >= 0 && ::fstat(d.fd, &st) == 0 && S_ISREG(st.st_mode))
            d.size = static_cast<uint32_t>(st.st_size);
    } else {
        d.name = confined(name);
        struct stat st {};
        if (!d.name.empty() && ::lstat(d.name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            d.size = static_cast<uint32_t>(st.st_size);
    }
    onNextPiece();
}

void FilePutter::onNextPiece() {
    Download none;
    Download* found = downloadOfCurrent(false);
    Download& d = found != nullptr ? *found : none;
    int n = 0;
    int fd = -1;
    if (d.size != 0 && d.size != 0xFFFFFFFFu) {
        // A built file from its own descriptor; another one the checked path itself, never a
        // link put in its place since.
        fd = d.built ? d.fd : ::open(d.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            d.size = 0xFFFFFFFFu;
    }
    if (fd >= 0 && d.offset != d.size) {
        n = static_cast<int>(std::min<uint32_t>(d.size - d.offset, PieceSize));
        std::fill(piece.begin(), piece.end(), 0);
        ssize_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, piece.data() + got, n - got, d.offset + got);
            if (r <= 0)
                break;
            got += r;
        }
        if (got < n)
            std::fprintf(stderr, "Failed to read %d bytes for download\n", n);
        DropCaches(0);
    }
    if (fd >= 0 && !d.built)
        ::close(fd);
    d.offset += static_cast<uint32_t>(n);
    std::vector<unsigned char> out(12 + static_cast<size_t>(n));
    putLE32(out.data(), d.size);
    putLE32(out.data() + 4, d.offset);
    putLE32(out.data() + 8, static_cast<uint32_t>(n));
    std::copy(piece.begin(), piece.begin() + n, out.begin() + 12);
    // A built file is gone after its last piece.
    if (n > 0 && d.offset == d.size && d.built)
        closeDownload(d);
    __signal(Signal::ZEZ_USER_DOWNLOAD_FILE_PIECE, Var(ByteBuf(out.data(), out.size())));
}

bool FilePutter::GenerateCalibrationCertificate(const char* path) {
    std::string serial;
    if (parameters)
        serial = parameters->getValue(ConfDb::InfoSerialNumber).toStringType();
    char name[4096];
    std::snprintf(name, sizeof name, "%s Calibration Certificate.pdf", serial.c_str());
    char dataFile[PATH_MAX];
    ZELDataFile(name, dataFile, sizeof dataFile);
    std::string source = dataFile;
    if (::access(dataFile, F_OK) != 0) {
        const std::string old = ZELSystemPath("/persistent1/" + std::string(name));
        if (::access(old.c_str(), F_OK) == 0) {
            // A move that fails leaves the certificate where it was, and it is served from there.
            if (!MoveFileByCopy(old, dataFile))
                source = old;
        } else {
            char factory[PATH_MAX];
            source = ZELFactoryFile("KAR2202-DefCert.pdf", factory, sizeof factory);
        }
    }
    std::FILE* in = std::fopen(source.c_str(), "rb");
    if (in == nullptr) {
        std::perror(source.c_str());
        std::fprintf(stderr, "Cannot open %s\n", source.c_str());
        return false;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::FILE* out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (out == nullptr) {
        if (fd >= 0)
            ::close(fd);
        std::perror(path);
        std::fprintf(stderr, "Cannot open %s\n", path);
        std::fclose(in);
        return false;
    }
    const bool ok = copyStream(in, out);
    std::fclose(in);
    const bool closed = std::fclose(out) == 0;
    DropCaches(0);
    if (ok && closed)
        return true;
    // A cut copy is never offered for download.
    ZELLogMsg(LogToBoth, "Cannot copy %s to %s", source.c_str(), path);
    ::unlink(path);
    return false;
}

void FilePutter::ClearUSBDiagnostics() {
    char folder[PATH_MAX];
    DeleteDirectory(ZELFilePath("/opt/USB/Diagnostics", folder, sizeof folder), 1);
}

void FilePutter::onCopyToUSB(std::string path) {
    char folder[PATH_MAX];
    ZELFilePath("/opt/USB/Diagnostics", folder, sizeof folder);
    CreateDirectories(folder);
    char dest[PATH_MAX];
    const int len = std::snprintf(dest, sizeof dest, "%s/%s", folder, devicePath(path).c_str());
    // The source path is repeated below the folder: a ".." in it would climb out of the folder,
    // onto the source itself among others.
    if (len < 0 || len > 255 || hasDotDot(path)) {
        std::fprintf(stderr, "Cannot open %s for writing\n", path.c_str());
        __signal(Signal::DIAG_ZEZ_USBFILE_COPIED, Var(std::string("Cannot open for writing")));
        return;
    }
    CreateFilePath(dest);
    ZELLockFile(dest);
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        std::fprintf(stderr, "Cannot open %s for reading\n", path.c_str());
        __signal(Signal::DIAG_ZEZ_USBFILE_COPIED, Var(std::string("Cannot open for reading")));
        ZELUnlockFile(dest);
        return;
    }
    // Never through a link, and emptied only once it is known not to be the source itself
    // (a hard link, or a stick mounted over the source's own file system).
    int out = ::open(dest, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0777);
    struct stat inStat {};
    struct stat outStat {};
    if (out >= 0 && (::fstat(in, &inStat) != 0 || ::fstat(out, &outStat) != 0 ||
                     (inStat.st_dev == outStat.st_dev && inStat.st_ino == outStat.st_ino) ||
                     ::ftruncate(out, 0) != 0)) {
        ::close(out);
        out = -1;
    }
    if (out < 0) {
        std::fprintf(stderr, "Cannot open %s for writing\n", dest);
        __signal(Signal::DIAG_ZEZ_USBFILE_COPIED, Var(std::string("Cannot open for writing")));
        ::close(in);
        ZELUnlockFile(dest);
        return;
    }
    char buf[8000];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0)
        if (::write(out, buf, static_cast<size_t>(n)) != n)
            std::fprintf(stderr, "FilePutter failed to write %d bytes\n", static_cast<int>(n));
    ::close(out);
    ZELRunTool("sync", {});
    __signal(Signal::DIAG_ZEZ_USBFILE_COPIED, Var(path));
    ::close(in);
    ZELUnlockFile(dest);
    DropCaches(0);
}

void FilePutter::GenerateDiagnosticsList(const char* path) {
    writeDiagnosticsList(path, false);
}

void FilePutter::writeDiagnosticsList(const char* path, bool devicePaths) {
    const auto named = [devicePaths](const std::string& platformPath) {
        return devicePaths ? devicePath(platformPath) : platformPath;
    };
    ClearUSBDiagnostics();
    // The list lives in /tmp: never follow a link planted in its place.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        if (fd >= 0)
            ::close(fd);
        std::fprintf(stderr, "Cannot create diagnostics list file %s\n", path);
        return;
    }
    std::fprintf(out, "%s\n", named(settingsFile).c_str());
    listNamed(out, eventLogDir, named(eventLogDir), "event_log");
    char settingsDir[PATH_MAX];
    ZELSettingsFile("", settingsDir, sizeof settingsDir);
    listNamed(out, settingsDir, named(settingsDir), "upgrade");
    // The system log, where the platform keeps it (below the sysroot in a simulation).
    std::fprintf(out, "%s\n", named(ZELSystemPath("/var/log/messages")).c_str());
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
    copyStream(in, out);
    std::fclose(in);
    const bool ok = std::fclose(out) == 0;
    DropCaches(0);
    return ok;
}
