/*
 * Turns platform paths and bare file names into paths under configured directories, and creates,
 * empties, restores and verifies files there. Each directory comes from an environment variable or
 * from a fallback that ZELDirectoryFor fits to the system root, and is settled once per process.
 * The path functions write into the caller's buffer through join, and the file operations build on
 * them or take a path directly. The functions returning int give 1 for success and 0 for failure.
 */
#include "toolbox/FilePath.h"

#include "basis/FileSystem.h"
#include "basis/Log.h"
#include "basis/SysPath.h"
#include "toolbox/ExternalTool.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kWorkPathSize = 256; // limit of the directory helpers
constexpr const char* kUsbMountPoint = "/media/usbhd-sda1";

// A directory variable's value, read on first use.
std::string directoryFrom(const char* variable, const char* fallback) {
    return ZELDirectoryFor(std::getenv(variable), fallback, ZELSysRoot());
}

// The static is initialised on the first call, so a later change of the environment variable has
// no effect. The other directory getters work in the same way.
const std::string& softwareDir() {
    static const std::string dir = directoryFrom("ZEL_SW_DIR", "./root/zelsw");
    return dir;
}
const std::string& settingsDir() {
    static const std::string dir = directoryFrom("ZEL_SETTINGS_DIR", ".");
    return dir;
}
const std::string& factoryDir() {
    static const std::string dir = directoryFrom("ZEL_FACTORY_DIR", "./root/zelsw/etc");
    return dir;
}
const std::string& dataDir() {
    static const std::string dir = directoryFrom("ZEL_DATA_DIR", ".");
    return dir;
}
const std::string& backupSettingsDir() {
    static const std::string dir =
        directoryFrom("ZEL_SETTINGS_BACKUP_DIR", "/mnt/sysdata/zelsettings");
    return dir;
}
const std::string& backupDataDir() {
    static const std::string dir = directoryFrom("ZEL_DATA_BACKUP_DIR", "/mnt/sysdata/zellogs");
    return dir;
}
const std::string& usbDir() {
    static const std::string dir = ZELSystemPath(kUsbMountPoint);
    return dir;
}

// A null name gives the directory with a trailing slash. A result that does not fit is cut to size
// - 1 characters without notice, so callers that care must check the length, as fullPath does.
const char* join(const std::string& dir, const char* name, char* buf, unsigned size) {
    if (buf == nullptr || size == 0)
        return buf;
    snprintf(buf, size, "%s/%s", dir.c_str(), name != nullptr ? name : "");
    return buf;
}

// The settings-directory path of name, or empty when it does not fit PATH_MAX.
std::string fullPath(const char* (*resolver)(const char*, char*, unsigned), const char* name) {
    char buf[PATH_MAX];
    const char* path = resolver(name, buf, sizeof buf);
    // A cut path has exactly sizeof buf - 1 characters, so that length is refused even though an
    // uncut path could have it too.
    if (strlen(path) >= sizeof buf - 1) {
        ZELLogMsg(LogToBoth, "Path of %s is too long", name);
        return {};
    }
    return path;
}

// stat follows symbolic links, so a link to a directory passes here, and a link without a target
// does not exist for the helper below.
bool isDirectory(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// Accepts up to 255 characters, which leaves room for the terminating NUL in a buffer of
// kWorkPathSize.
bool tooLong(const char* path, const char* who) {
    if (strlen(path) < kWorkPathSize)
        return false;
    ZELLogMsg(LogToStderr, "%s: path too long (%zu characters) - refused", who, strlen(path));
    return true;
}

// Creates one directory unless it exists. True when it is there afterwards.
bool makeDirectory(const std::string& path) {
    if (exists(path.c_str()))
        return true;
    // EEXIST counts as success because another process may create the directory between the check
    // and the mkdir.
    return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

} // namespace

extern "C" {

// Returns either buf or the path pointer itself when nothing needs mapping, so callers must use
// the result and not assume that buf was filled.
const char* ZELFilePath(const char* path, char* buf, unsigned size) {
    if (path == nullptr)
        return path;
    if (strncmp(path, "/opt/", 5) == 0) {
        // "/opt/USB/a.txt" becomes the stick's directory plus "//a.txt", where the double slash
        // counts as one. "/opt/etc/x" goes to "etc/x" in the software directory.
        if (strncmp(path, "/opt/USB", 8) == 0)
            return join(usbDir(), path + 8, buf, size);
        return join(softwareDir(), path + 5, buf, size);
    }
    // The stick's own mount point is a platform path as well.
    const size_t mountLen = strlen(kUsbMountPoint);
    // Without a system root the path is already right. The check of the character after the prefix
    // keeps "/media/usbhd-sda10" from being taken for this mount point.
    if (!ZELSysRoot().empty() && strncmp(path, kUsbMountPoint, mountLen) == 0 &&
        (path[mountLen] == '\0' || path[mountLen] == '/')) {
        if (buf == nullptr || size == 0)
            return buf;
        snprintf(buf, size, "%s%s", usbDir().c_str(), path + mountLen);
        return buf;
    }
    return path;
}

const char* ZELSettingsFile(const char* name, char* buf, unsigned size) {
    return join(settingsDir(), name, buf, size);
}

const char* ZELFactoryFile(const char* name, char* buf, unsigned size) {
    return join(factoryDir(), name, buf, size);
}

const char* ZELDataFile(const char* name, char* buf, unsigned size) {
    return join(dataDir(), name, buf, size);
}

const char* ZELBackupSettingsFile(const char* name, char* buf, unsigned size) {
    return join(backupSettingsDir(), name, buf, size);
}

const char* ZELBackupDataFile(const char* name, char* buf, unsigned size) {
    return join(backupDataDir(), name, buf, size);
}

// Works like mkdir -p. The result depends only on whether the deepest component is a directory at
// the end.
int CreateDirectories(const char* path) {
    if (path == nullptr || tooLong(path, "CreateDirectories"))
        return 0;
    const std::string work(path);
    if (work.empty())
        return 0;

    // Every prefix that ends before a '/', then the whole path unless it ends in '/'. The
    // first absolute component and the last one are logged when they cannot be made.
    std::string last;
    // Skipping a leading '/' avoids an empty first prefix. For "/a//b/" the prefixes tried are
    // "/a" and "/a//b".
    size_t from = work[0] == '/' ? 1 : 0;
    bool first = true;
    while (from <= work.size()) {
        const size_t slash = work.find('/', from);
        const bool isLast = slash == std::string::npos;
        const std::string prefix = isLast ? work : work.substr(0, slash);
        if (!isLast && slash == from) { // "//": an empty component
            from = slash + 1;
            continue;
        }
        if (isLast && from == work.size())
            break; // trailing '/': no last component
        last = prefix;
        // A failure does not end the loop; the check after it decides the result.
        if (!makeDirectory(prefix) && (isLast || (first && work[0] == '/')))
            ZELLogMsg(LogToStderr, "Failed to create %s", prefix.c_str());
        first = false;
        if (isLast)
            break;
        from = slash + 1;
    }
    // An input made only of slashes leaves last empty and gives 0.
    return !last.empty() && isDirectory(last.c_str()) ? 1 : 0;
}

// Makes the directories a file needs, not the file: "/logs/x/a.txt" creates "/logs/x". A bare name
// needs none and gives 1. The length limit applies to the whole path, file name included.
int CreateFilePath(const char* path) {
    if (path == nullptr || tooLong(path, "CreateFilePath"))
        return 0;
    const char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return 1;
    if (slash == path)
        return 1; // a file in the root directory: nothing to create
    return CreateDirectories(std::string(path, static_cast<size_t>(slash - path)).c_str());
}

// Removes the directory itself as well as its contents. Entries other than directories, regular
// files and links are left, and then the closing rmdir fails and the directory stays.
void RemoveFilesInDir(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) {
        ZELLogMsg(LogToBoth, "Failed to open directory for delete %s", dir);
        return;
    }
    while (dirent* entry = readdir(d)) {
        // Following these two would recurse into the same directory and its parent.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        // The fixed size also bounds the recursion, since each level makes the path at least two
        // characters longer.
        char path[kWorkPathSize];
        const int n = snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            ZELLogMsg(LogToStderr, "Skipped %s/%s: path too long", dir, entry->d_name);
            continue;
        }
        unsigned char type = entry->d_type;
        // Some file systems do not fill in d_type. lstat is used so that a link to a directory is
        // unlinked and its target is not emptied.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (lstat(path, &st) == 0)
                type = S_ISDIR(st.st_mode)   ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
        }
        if (type == DT_DIR)
            RemoveFilesInDir(path);
        else if (type == DT_REG || type == DT_LNK)
            unlink(path);
    }
    closedir(d);
    rmdir(dir);
}

int DeleteDirectory(const char* path, int recursive) {
    if (path == nullptr || tooLong(path, "DeleteDirectory"))
        return 0;
    if (!isDirectory(path)) {
        ZELLogMsg(LogToStderr, "Directory %s cannot be deleted - %s doesn't exist", path, path);
        return 0;
    }
    if (recursive != 0)
        RemoveFilesInDir(path);
    // After a recursive removal the directory is normally gone already, so this rmdir fails and
    // the missing path is what shows success.
    if (rmdir(path) == 0 || !exists(path))
        return 1;
    if (errno == ENOTEMPTY || errno == EEXIST)
        ZELLogMsg(LogToStderr, "Cannot delete %s - %s contains files", path, path);
    return 0;
}

int SettingsFileExist(const char* name) {
    const std::string path = fullPath(ZELSettingsFile, name);
    return !path.empty() && exists(path.c_str()) ? 1 : 0;
}

// Copies the backup to a temporary file beside the target and renames it over the target at the
// end. A failure before that leaves the present settings file as it was.
int GetBackupSetting(const char* name) {
    const std::string backup = fullPath(ZELBackupSettingsFile, name);
    const std::string target = fullPath(ZELSettingsFile, name);
    if (backup.empty() || target.empty())
        return 0;

    const int in = open(backup.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        perror(backup.c_str());
        return 0;
    }
    // In the target's own directory, because a rename works only within one file system.
    const std::string temp = target + ".restore";
    const int out = ZELFile::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        perror(target.c_str());
        close(in);
        return 0;
    }

    bool ok = true;
    char block[8192];
    for (;;) {
        const ssize_t n = read(in, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ZELLogMsg(LogToBoth, "GetBackupSetting: failed to read %s: %s", backup.c_str(),
                      strerror(errno));
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!ZELFile::writeAll(out, block, static_cast<size_t>(n))) {
            ZELLogMsg(LogToBoth, "GetBackupSetting: failed to write %s: %s", temp.c_str(),
                      strerror(errno));
            ok = false;
            break;
        }
    }
    close(in);
    // The data is synced before the rename; otherwise a power cut could leave the target's name on
    // a file whose contents never reached the disk.
    if (ok && ZELFile::fsync(out) != 0) {
        ZELLogMsg(LogToBoth, "GetBackupSetting: failed to sync %s: %s", temp.c_str(),
                  strerror(errno));
        ok = false;
    }
    // close stands first in the condition so that the descriptor is released even after an earlier
    // error, while only the first error is logged.
    if (close(out) != 0 && ok) {
        ZELLogMsg(LogToBoth, "GetBackupSetting: failed to close %s: %s", temp.c_str(),
                  strerror(errno));
        ok = false;
    }
    if (ok && ZELFile::rename(temp.c_str(), target.c_str()) != 0) {
        ZELLogMsg(LogToBoth, "GetBackupSetting: failed to rename %s: %s", temp.c_str(),
                  strerror(errno));
        ok = false;
    }
    if (!ok)
        ZELFile::unlink(temp.c_str());
    return ok ? 1 : 0;
}

// Succeeds only if the digest stored in the file's ".md5" companion equals the one md5sum
// computes; a missing companion gives 0.
int CheckMD5Sum(const char* file) {
    if (file == nullptr)
        return 0;
    const std::string digestFile = std::string(file) + ".md5";
    FILE* f = fopen(digestFile.c_str(), "r");
    if (f == nullptr)
        return 0;
    char line[1024];
    const bool gotLine = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!gotLine) {
        ZELLogMsg(LogToBoth, "Failed to read checksum 1\n");
        return 0;
    }
    line[strcspn(line, "\n")] = '\0';
    // An MD5 digest is 32 hex digits, so the file name after it is ignored. A shorter line can
    // never match, and neither can upper-case letters, as md5sum prints lower case.
    const std::string stored = std::string(line).substr(0, 32);

    // A file name that begins with '-' is passed as "./-..." so it can never be an option.
    const std::string arg = file[0] == '-' ? std::string("./") + file : std::string(file);
    std::string output;
    ZELToolIo io;
    io.output = &output;
    if (!ZELRunTool("md5sum", {arg}, io).ok())
        return 0;
    // md5sum marks a name it had to escape with a leading backslash.
    const size_t start = !output.empty() && output[0] == '\\' ? 1 : 0;
    // Without this check a short output would give a shortened digest to compare.
    if (output.size() < start + 32)
        return 0;
    const std::string computed = output.substr(start, 32);
    if (stored != computed) {
        ZELLogMsg(LogToBoth, "Bad md5 sum on %s #%s# and #%s#", file, stored.c_str(),
                  computed.c_str());
        return 0;
    }
    return 1;
}

} // extern "C"

// A value that is set, even an empty one, is used as it stands and is not moved under the system
// root.
std::string ZELDirectoryFor(const char* value, const char* fallback, const std::string& sysroot) {
    if (value != nullptr)
        return value;
    if (sysroot.empty())
        return fallback;
    // With the root "/sim", "/mnt/sysdata/zellogs" becomes "/sim/mnt/sysdata/zellogs" and "."
    // becomes "/sim", while "./root/zelsw" stays relative to the working directory.
    if (fallback[0] == '/')
        return sysroot + fallback;
    if (std::string(fallback) == ".")
        return sysroot;
    return fallback;
}
