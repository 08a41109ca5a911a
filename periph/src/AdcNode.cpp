/*
 * Routes a converter request by the kind of file behind the descriptor: a FIFO is answered in user
 * space, anything else goes to the kernel's ioctl. For a FIFO, the log beside the node is both
 * record and counter, so its line count numbers the request and the rules text is then searched
 * with that number. The outcome is appended to the log before the caller sees it. The log's
 * exclusive lock spans all these steps, so two processes cannot take the same number.
 */
#include "periph/AdcNode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Periph {

namespace {

// What the answers file says about one request.
struct SimulatedAnswer {
    int errorNumber = 0; // 0: accepted
    unsigned char readValue = 0;
};

// Closes a descriptor on every path; unlocking is implied by the close.
class FdGuard {
public:
    explicit FdGuard(int f) : fd(f) {}
    ~FdGuard() {
        if (fd >= 0)
            ::close(fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// Whole content of a small file read from its start; empty when it cannot be read.
std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
        // pread leaves the descriptor's own position alone, so the offset is advanced by hand.
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

std::string readFile(const std::string& path) {
    FdGuard f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.get() < 0)
        return {};
    return readAll(f.get());
}

bool parseNumber(const char* text, unsigned long& out) {
    if (text == nullptr)
        return false;
    char* end = nullptr;
    // strtoul reports overflow only through errno, so it is cleared first. Text without digits or
    // with a tail, such as 12x, is rejected.
    errno = 0;
    out = std::strtoul(text, &end, 0);
    return end != text && *end == '\0' && errno == 0;
}

// Applies the rules of the answers file to request number seq.
SimulatedAnswer lookUpAnswer(const std::string& rules, unsigned long seq, unsigned long request) {
    SimulatedAnswer answer;
    std::size_t pos = 0;
    while (pos < rules.size()) {
        std::size_t eol = rules.find('\n', pos);
        if (eol == std::string::npos)
            eol = rules.size();
        std::string line = rules.substr(pos, eol - pos);
        pos = eol + 1;

        char* save = nullptr;
        char* word = strtok_r(line.data(), " \t\r", &save);
        if (word == nullptr)
            continue;
        unsigned long n1 = 0, n2 = 0, n3 = 0;
        bool ok1 = parseNumber(strtok_r(nullptr, " \t\r", &save), n1);
        bool ok2 = parseNumber(strtok_r(nullptr, " \t\r", &save), n2);
        // Handled before the range test because the numbers here are a request code and a byte,
        // not first and count.
        if (std::strcmp(word, "read") == 0) {
            if (ok1 && ok2 && n1 == request)
                answer.readValue = static_cast<unsigned char>(n2);
            continue;
        }
        // Subtracting avoids the overflow that n1 + n2 could have, and testing seq < n1 first
        // keeps the unsigned difference from wrapping. For "busy 3 2", requests 3 and 4 give 0 and
        // 1 and match; request 5 gives 2 and is skipped.
        if (!ok1 || !ok2 || seq < n1 || seq - n1 >= n2)
            continue;
        if (std::strcmp(word, "busy") == 0) {
            answer.errorNumber = EBUSY;
        } else if (std::strcmp(word, "fail") == 0 &&
                   parseNumber(strtok_r(nullptr, " \t\r", &save), n3) && n3 > 0) {
            answer.errorNumber = static_cast<int>(n3);
        }
    }
    return answer;
}

unsigned long countLines(const std::string& text) {
    unsigned long lines = 0;
    for (char ch : text)
        lines += ch == '\n' ? 1 : 0;
    return lines;
}

bool writeAll(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// The answer of a simulated node: numbered, looked up, recorded, all under the log's lock.
// Returns 0 when the request is accepted, else the errno it fails with.
int simulatedIoctl(const std::string& nodePath, unsigned long request, void* arg) {
    std::string logPath = nodePath + ADC_IOCTL_LOG_SUFFIX;
    FdGuard log(::open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (log.get() < 0)
        return errno; // the request fails like a driver error
    while (::flock(log.get(), LOCK_EX) == -1) {
        if (errno != EINTR)
            return errno;
    }
    // Counted before this request's own line is appended: a log of three lines gives number 3.
    unsigned long seq = countLines(readAll(log.get()));
    SimulatedAnswer answer =
        lookUpAnswer(readFile(nodePath + ADC_IOCTL_ANSWERS_SUFFIX), seq, request);

    unsigned dir = _IOC_DIR(request);
    unsigned size = _IOC_SIZE(request);
    unsigned long shown = 0;
    // Direction and size come from the request code itself: in the generic Linux encoding
    // 0x40016A01 writes one byte and 0x40046A0D writes four. A read that fails leaves arg
    // untouched and is logged with 0.
    if (dir & _IOC_WRITE) {
        if (size == 1)
            shown = *static_cast<const unsigned char*>(arg);
        else if (size == sizeof(int))
            shown = static_cast<unsigned>(*static_cast<const int*>(arg));
    } else if ((dir & _IOC_READ) && answer.errorNumber == 0) {
        if (size >= 1)
            std::memset(arg, 0, size);
        if (size >= 1)
            *static_cast<unsigned char*>(arg) = answer.readValue;
        shown = answer.readValue;
    }

    char result[32];
    if (answer.errorNumber == 0)
        std::snprintf(result, sizeof result, "ok");
    else if (answer.errorNumber == EBUSY)
        std::snprintf(result, sizeof result, "busy");
    else
        std::snprintf(result, sizeof result, "errno=%d", answer.errorNumber);
    char line[96];
    int len = std::snprintf(line, sizeof line, "%08lX %lX %s\n", request, shown, result);
    // A request that cannot be recorded fails even if its rule accepted it, since without its line
    // the next request would get the same number.
    if (!writeAll(log.get(), line, static_cast<std::size_t>(len)))
        return errno != 0 ? errno : EIO;
    return answer.errorNumber;
}

} // namespace

int adcNodeIoctl(int fd, const std::string& nodePath, unsigned long request, void* arg) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        int error = simulatedIoctl(nodePath, request, arg);
        if (error == 0)
            return 0;
        // Set only after the helper has returned, because closing its descriptors could change
        // errno.
        errno = error;
        return -1;
    }
    return ::ioctl(fd, request, arg);
}

} // namespace Periph
