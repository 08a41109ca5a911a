// The USB stick and the software update from it: the stick test, the search for an update
// file, the copy into /tmp/ and the hand-over to the software-update service on /tmp/swus.
// What the service is handed is checked there: the panel side does not judge a bundle's
// authenticity, it only makes sure it hands over a whole copy of a regular file.

#include "LcpAppIf.h"

#include "basis/SysPath.h"
#include "toolbox/FilePath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* UsbMount = "/media/usbhd-sda1";
constexpr const char* UpdateService = "/tmp/swus";
constexpr unsigned FoundSize = 200;
constexpr std::size_t CopyChunk = 1000;
constexpr std::size_t GreetingSize = 1000;

// The mount point as this process sees it (below the sysroot when one is set).
std::string usbMount() {
    char buf[FoundSize];
    return ZELFilePath(UsbMount, buf, sizeof buf);
}

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool endsWith(const char* s, const char* suffix) {
    const std::size_t n = std::strlen(s), k = std::strlen(suffix);
    return n >= k && std::strcmp(s + n - k, suffix) == 0;
}

bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

bool LcpAppIf::testUsbDir(const char* name) {
    const std::string mount = usbMount();
    struct stat st {};
    if (::stat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (name == nullptr || *name == '\0')
        return true;
    const std::string file = mount + "/" + name;
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Depth first, in directory order. The recursion is bounded by the path length: a path that
// cannot be taken (FoundSize) is not searched, so each level adds at least two characters
// and a stick of thousands of nested folders ends the search, not the thread's stack.
void LcpAppIf::findFilePath_r(const char* dir, const char* prefix, const char* suffix,
                              char* found) {
    if (std::strlen(dir) + 2 >= FoundSize)
        return;
    DIR* d = ::opendir(dir);
    if (!d)
        return;
    std::string sub;
    while (found[0] == '\0') {
        const dirent* e = ::readdir(d);
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        sub.assign(dir).append("/").append(e->d_name);
        if (sub.size() >= FoundSize)
            continue;
        // lstat: a symbolic link is neither searched nor taken, and only a regular file
        // matches (a FIFO or device of the same name would block or feed the copy forever).
        struct stat st {};
        if (::lstat(sub.c_str(), &st) != 0)
            continue;
        if (startsWith(e->d_name, prefix) && endsWith(e->d_name, suffix)) {
            if (S_ISREG(st.st_mode)) {
                std::memcpy(found, sub.c_str(), sub.size() + 1);
                break;
            }
            continue;
        }
        if (S_ISDIR(st.st_mode))
            findFilePath_r(sub.c_str(), prefix, suffix, found);
    }
    ::closedir(d);
}

int LcpAppIf::beginLcpSoftwareUpdate() {
    // One update at a time: the recorded kind and path must not change under a running
    // update thread.
    bool expected = false;
    if (!updating.compare_exchange_strong(expected, true)) {
        std::fprintf(stderr, "Software update already running\n");
        return -1;
    }
    char result[FoundSize] = {};
    const std::string mount = usbMount();
    findFilePath_r(mount.c_str(), "zel-bundle-zel-var-dart", ".raucb", result);
    if (result[0] != '\0') {
        std::memcpy(bundlePath, result, sizeof bundlePath);
        updateIsBundle = true;
    } else {
        findFilePath_r(mount.c_str(), "DataImage-", ".tar", result);
        if (result[0] == '\0') {
            updating = false;
            return -1;
        }
        if (!CheckMD5Sum(result)) {
            updating = false;
            return -2;
        }
        std::memcpy(dataImagePath, result, sizeof dataImagePath);
        updateIsBundle = false;
    }
    // The thread holds the object for as long as it runs.
    try {
        std::thread([self = shared_from_this()] { updateThread(self.get()); }).detach();
    } catch (const std::exception&) {
        updating = false;
        return -1;
    }
    return 0;
}

void* LcpAppIf::updateThread(void* self) {
    static_cast<LcpAppIf*>(self)->updateSW();
    return nullptr;
}

void LcpAppIf::updateSW() {
    const char* path = updateIsBundle ? bundlePath : dataImagePath;
    const char* slash = std::strrchr(path, '/');
    const std::string destination = std::string("/tmp/") + (slash ? slash + 1 : path);
    const bool handedOver =
        copyFromPath(ZELSystemPath(destination).c_str(), path) == 0 &&
        startSWUpdate(updateIsBundle ? "raucbundle" : "data", destination.c_str()) == 0;
    // The panel shows "Updating ..." until it hears of the update again: a copy or hand-over
    // that failed ends the dialogue with the failure text, and the leaf can start anew. A
    // hand-over that worked leaves the rest to the update service.
    if (!handedOver) {
        model->setLastChoice(SoftwareUpdateParameter);
        model->setParameterValid(SoftwareUpdateParameter);
    }
    updating = false;
}

int LcpAppIf::copyFromPath(const char* destination, const char* source) {
    // No symbolic link is followed at either end, only a regular file is read, and the copy
    // is a new file of mode 0600 (not one planted where the copy goes).
    const int in = ::open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    const bool regular = in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    // Whatever stands at the destination goes first: a file planted there by another user
    // would stay theirs to rewrite after the check. The copy is then created anew.
    if (regular && ::unlink(destination) != 0 && errno != ENOENT)
        std::fprintf(stderr, "Removing %s failed: %s\n", destination, std::strerror(errno));
    const int out =
        regular ? ::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                : -1;
    if (!regular || out < 0) {
        std::fprintf(stderr, "Copy from %s to %s failed\n", source, destination);
        if (in >= 0)
            ::close(in);
        if (out >= 0)
            ::close(out);
        return -1;
    }
    char chunk[CopyChunk];
    int rc = 0;
    for (;;) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A read error is no end of file: the bundle would be handed over cut short.
            std::fprintf(stderr, "Reading from %s failed: %s\n", source, std::strerror(errno));
            rc = -1;
            break;
        }
        if (n == 0)
            break;
        if (!writeAll(out, chunk, static_cast<std::size_t>(n))) {
            std::fprintf(stderr, "Writing to %s failed\n", destination);
            rc = -1;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0 && rc == 0) {
        std::fprintf(stderr, "Writing to %s failed\n", destination);
        rc = -1;
    }
    if (rc != 0)
        ::unlink(destination);
    return rc;
}

int LcpAppIf::startSWUpdate(const char* kind, const char* path) {
    const std::string socketPath = ZELSystemPath(UpdateService);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "Cannot create a socket for UNIX %s\n", UpdateService);
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path ||
        (std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1),
         ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
        std::fprintf(stderr, "Cannot connect on socket %s\n", UpdateService);
        ::close(fd);
        return -1;
    }
    char greeting[GreetingSize];
    ssize_t n;
    do
        n = ::read(fd, greeting, GreetingSize - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        std::fprintf(stderr, "Failed to read from SoftwareUpdater\n");
        ::close(fd);
        return -1;
    }
    greeting[n] = '\0';
    if (std::strcmp(greeting, "1") != 0)
        std::fprintf(stderr, "Unexpected output from SoftwareUpdater\n");
    const std::string request = std::string(kind) + " " + path;
    if (::send(fd, request.c_str(), request.size() + 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size() + 1))
        std::fprintf(stderr, "Failed to write to software updater\n");
    ::close(fd);
    std::printf("Disconnected from SoftwareUpdater at %s\n", UpdateService);
    std::fflush(stdout);
    return 0;
}
