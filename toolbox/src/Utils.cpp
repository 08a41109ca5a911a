/*
 * Gathers small helpers for sleeping, timing, running commands, reporting errors and moving lines
 * through descriptors. Most have C linkage. Sleeps and timers use timespec values, and elapsed
 * time comes from the monotonic clock. strdump and strecho both run on forEachLine, which fetches
 * lines with readline and ends the process through err_dump when reading fails. A timer lives on
 * the heap from ZELTimerStart until ZELTimerEnd, which frees it.
 */
#include "toolbox/Utils.h"

#include "basis/Log.h"
#include "toolbox/ExternalTool.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// A signal cuts nanosleep short, so the sleep is resumed with the time that was left. Only another
// error, such as an invalid request, gives -1.
int sleepFully(timespec request) {
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR)
            return -1;
        request = remaining;
    }
    return 0;
}

timespec monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Reads fd line by line up to its end, handing each line to onLine; 0 at the end. A read
// error ends the process (err_dump).
template <class OnLine> int forEachLine(int fd, OnLine onLine) {
    // A line longer than 511 characters reaches onLine in several pieces.
    char line[512];
    for (;;) {
        const int n = readline(fd, line, sizeof line);
        if (n == 0)
            return 0;
        if (n < 0)
            err_dump(0, "str_echo: readline error");
        onLine(line);
    }
}

} // namespace

struct ZELTimer {
    timespec start;
    char* name;
};

extern "C" {

// err_dump puts this before its message when set. Only the pointer is kept, so the text must stay
// alive.
const char* pname = nullptr;

int ZELsleep(unsigned seconds) {
    return sleepFully({static_cast<time_t>(seconds), 0});
}

int ZELusleep(unsigned long microseconds) {
    // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500000
    // microseconds become 1 s and 500000000 ns.
    return sleepFully({static_cast<time_t>(microseconds / 1000000UL),
                       static_cast<long>((microseconds % 1000000UL) * 1000UL)});
}

int ZELnanosleep(unsigned long nanoseconds) {
    return sleepFully({static_cast<time_t>(nanoseconds / 1000000000UL),
                       static_cast<long>(nanoseconds % 1000000000UL)});
}

// Splits the command at spaces and tabs only. Quotes have no special meaning here, so an argument
// cannot contain a space. A null or blank command, or a tool that did not start, gives -1.
int ZELsystem(const char* command) {
    if (command == nullptr)
        return -1;
    std::vector<std::string> words;
    std::string word;
    for (const char* p = command;; ++p) {
        // The end of the string counts as a separator too, so the last word is stored before the
        // loop stops.
        if (*p == '\0' || *p == ' ' || *p == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word += *p;
        }
    }
    if (words.empty())
        return -1;
    const std::string tool = words.front();
    words.erase(words.begin());
    const ZELToolResult result = ZELRunTool(tool, words);
    return result.started ? result.exitStatus : -1;
}

ZELTimer* ZELTimerStart(const char* name) {
    auto* timer = static_cast<ZELTimer*>(std::malloc(sizeof(ZELTimer)));
    if (timer == nullptr)
        ALLOCATION_EXIT("ZELTimerStart", static_cast<int>(sizeof(ZELTimer)));
    timer->start = monotonicNow();
    timer->name = strdup(name != nullptr ? name : "");
    return timer;
}

ZELTimer* ZELTimerStartV(const char* fmt, ...) {
    char name[1000];
    va_list args;
    va_start(args, fmt);
    // A name longer than 999 characters is cut off, not refused.
    const int n = vsnprintf(name, sizeof name, fmt, args);
    va_end(args);
    if (n < 0) {
        ZELLogMsg(LogToStderr, "Buffer too small in ZELTimerStart");
        return ZELTimerStart(fmt);
    }
    return ZELTimerStart(name);
}

ZELTimer* ZELTimerRestart(ZELTimer* timer) {
    if (timer != nullptr)
        timer->start = monotonicNow();
    return timer;
}

long ZELTimerGetusecs(ZELTimer* timer) {
    if (timer == nullptr)
        return 0;
    const timespec now = monotonicNow();
    // The nanosecond difference may be negative and then corrects the seconds: from 1.9 s to 2.1 s
    // it is 1000000 - 800000 = 200000 microseconds.
    return static_cast<long>(now.tv_sec - timer->start.tv_sec) * 1000000L +
           (now.tv_nsec - timer->start.tv_nsec) / 1000L;
}

int ZELTimerTimeToBuf(ZELTimer* timer, char* buf, size_t size) {
    if (timer == nullptr || buf == nullptr)
        return 0;
    const long us = ZELTimerGetusecs(timer);
    // The fraction is padded to six digits, so 1500 microseconds read as 0.001500.
    return snprintf(buf, size, "TIMING(%s): %4d.%06d - ", timer->name,
                    static_cast<int>(us / 1000000L), static_cast<int>(us % 1000000L));
}

// Prints the elapsed time and message, then frees the timer, which must not be used afterwards. A
// null fmt frees it silently.
void ZELTimerEnd(ZELTimer* timer, const char* fmt, ...) {
    if (timer == nullptr)
        return;
    if (fmt != nullptr) {
        char prefix[1100];
        ZELTimerTimeToBuf(timer, prefix, sizeof prefix);
        fputs(prefix, stdout);
        va_list args;
        va_start(args, fmt);
        vfprintf(stdout, fmt, args);
        va_end(args);
        fputc('\n', stdout);
        fflush(stdout);
    }
    std::free(timer->name);
    std::free(timer);
}

char* ZELLogTime(char* buf, size_t size) {
    if (buf == nullptr || size == 0)
        return buf;
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    snprintf(buf, size, "%d/%02d/%02d-%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

const char* sys_err_str(void) {
    // One buffer per thread, so concurrent callers do not overwrite each other's text.
    thread_local char message[200];
    const int err = errno;
    if (err == 0) {
        message[0] = '\0';
    } else {
        char text[160];
        // The GNU variant may return a pointer to a fixed text and leave the buffer unused, so the
        // result is what gets printed.
        const char* s = strerror_r(err, text, sizeof text);
        snprintf(message, sizeof message, "(errno = %s)", s);
    }
    return message;
}

void print_error(void) {
    fprintf(stderr, "%s\n", sys_err_str());
}

void err_dump(int, const char* fmt, ...) {
    // Printing may change errno, so it is saved here and restored for print_error.
    const int err = errno;
    fflush(stdout);
    if (pname != nullptr)
        fprintf(stderr, "%s: ", pname);
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    errno = err;
    print_error();
    fflush(stderr);
    abort();
}

void ALLOCATION_EXIT(const char* where, int bytes) {
    fprintf(stderr, "MEMORY ALLOCATION FAILURE in %s (%ud bytes)", where,
            static_cast<unsigned>(bytes));
    fflush(stderr);
    exit(1);
}

// Reads single bytes so that nothing beyond the newline is taken from fd. The newline is kept and
// the text is always terminated. The result is positive for a line, 0 at the end and -1 on an
// error.
int readline(int fd, char* buf, int max) {
    if (buf == nullptr || max < 1)
        return -1;
    char* p = buf;
    int n = 1;
    for (; n < max; ++n) {
        char c = 0;
        ssize_t rc;
        do {
            rc = read(fd, &c, 1);
        } while (rc < 0 && errno == EINTR);
        printf("Return RC=%d n=%d\n", static_cast<int>(rc), n);
        if (rc == 1) {
            *p++ = c;
            if (c == '\n')
                break;
        } else if (rc == 0) {
            // The end of input after some characters still delivers them as a last line.
            if (n == 1) {
                *p = '\0';
                return 0;
            }
            break;
        } else {
            *p = '\0';
            return -1;
        }
    }
    *p = '\0';
    return n;
}

int strdump(int fd) {
    return forEachLine(fd, [](const char* line) { printf("%s\n", line); });
}

int strecho(int fd) {
    // Lines go back to the descriptor they came from, so fd must be open both ways, as a socket
    // is.
    return forEachLine(fd, [fd](const char* line) {
        const int len = static_cast<int>(strlen(line));
        if (writen(fd, line, len) != 0)
            err_dump(0, "str_echo: writen error");
    });
}

// Returns 0 once everything is written, not the number of bytes; partial writes are continued.
int writen(int fd, const char* data, int n) {
    if (n <= 0)
        return n;
    int left = n;
    while (left > 0) {
        const ssize_t w = write(fd, data, static_cast<size_t>(left));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return static_cast<int>(w);
        left -= static_cast<int>(w);
        data += w;
    }
    return 0;
}

int DropCaches(int x) {
    return x;
}

// Returns the value unchanged and ignores the name, as the two functions below do.
unsigned SimulateIntValue(const char*, unsigned v) {
    return v;
}

bool SimulateBoolValue(const char*, bool v) {
    return v;
}

float SimulateFloatValue(const char*, float v) {
    return v;
}

} // extern "C"

// The memory starts zeroed and is freed with the object. A size of 0 leaves buffer null.
StackMem::StackMem(size_t n) : size(n), buffer(nullptr) {
    if (n == 0)
        return;
    buffer = static_cast<char*>(std::calloc(n, 1));
    if (buffer == nullptr)
        ALLOCATION_EXIT("StackMem", static_cast<int>(n));
}

StackMem::~StackMem() {
    std::free(buffer);
}
