/*
 * Builds log lines and sends them to stdout, stderr or syslog, with a few text helpers beside
 * them. The debug and error printers compose a line as one string, then write and flush it;
 * paddedTag aligns the tags of __dbg and the error lines to a width shared by all threads.
 * ZELLogMsg goes its own way: it formats straight to its targets, takes a separate lock and is the
 * only printer here that obeys the quiet flag.
 */
#include "basis/Log.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>

// Built before any other static object of the library and never destroyed, so lines can be
// printed from static initialisers and from threads still running at exit.
namespace {
// Holds its member without ever destroying it.
union ImmortalMutex {
    Mutex value;
    ImmortalMutex() : value() {}
    ~ImmortalMutex() {}
};
ImmortalMutex printLockHolder __attribute__((init_priority(101)));
} // namespace

Mutex& _printLock = printLockHolder.value;

std::atomic<unsigned> _threadPadding{0};

namespace {

constexpr int kSyslogPriority = LOG_USER | LOG_EMERG; // 8

std::atomic<bool> logQuiet{false};

// Created on first use and never destroyed, so ZELLogMsg can lock it during static initialisation
// and at exit alike.
Mutex& logLock() {
    static Mutex* lock = new Mutex;
    return *lock;
}

// The tag padded with blanks to the widest tag seen so far, after widening it for this one.
std::string paddedTag(const char* tag) {
    if (tag == nullptr)
        return {};
    std::string out(tag);
    const auto len = static_cast<unsigned>(out.size());
    unsigned width = _threadPadding.load();
    // A failed exchange reloads width, so the loop ends once another thread has stored a width at
    // least as large. The width only grows: with 5 stored, "ab" gets three blanks, while "network"
    // raises it to 7 and gets none.
    while (len > width && !_threadPadding.compare_exchange_weak(width, len)) {
    }
    if (len < width)
        out.append(width - len, ' ');
    return out;
}

// Skips null, because adding a null char pointer to a std::string is undefined.
void append(std::string& line, const char* text) {
    if (text != nullptr)
        line += text;
}

void writeLine(FILE* stream, const std::string& line) {
    fwrite(line.data(), 1, line.size(), stream);
    fflush(stream);
}

std::string errorLine(const char* head, const char* tag, const char* file, int lineNo,
                      const char* function, const char* text) {
    std::string line(head);
    line += paddedTag(tag);
    line += ' ';
    append(line, text);
    // Resets the colour that head switched on, so the source position prints in the terminal's
    // default.
    line += "\x1b[0m   (";
    append(line, file);
    line += ':';
    line += std::to_string(lineNo);
    line += "  ";
    append(line, function);
    line += "(...))\n";
    return line;
}

} // namespace

void ZELLogSetQuiet(bool quiet) {
    logQuiet.store(quiet);
}

void ZELLogMsg(int dest, const char* format, ...) {
    if (logQuiet.load(std::memory_order_relaxed))
        return;
    MutexLocker locker(logLock());
    if (format == nullptr)
        return;
    if (dest == LogToBoth || dest == LogToStderr) {
        va_list args;
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
        fputc('\n', stderr);
        fflush(stderr);
    }
    if (dest == LogToBoth || dest == LogToSyslog) {
        // The arguments are started afresh, since vfprintf has used up the first va_list.
        va_list args;
        va_start(args, format);
        vsyslog(kSyslogPriority, format, args);
        va_end(args);
    }
}

void __dbg(const char* tag, const char* text) {
    MutexLocker locker(_printLock);
    std::string line("\x1b[32mD: \x1b[0m");
    line += paddedTag(tag);
    line += ": ";
    append(line, text);
    line += '\n';
    writeLine(stdout, line);
}

void __dbgLevelled(const char* tag, int level, const char* text) {
    MutexLocker locker(_printLock);
    // Read on each call. If the variable is unset nothing is printed; with "2", levels up to 2
    // pass, and text that is not a number counts as 0.
    const char* limit = std::getenv("ZELDBGLEVEL");
    if (limit == nullptr || level > std::atoi(limit))
        return;
    std::string line("\x1b[32mD: \x1b[0m");
    append(line, tag);
    line += ' ';
    append(line, text);
    line += '\n';
    writeLine(stdout, line);
}

void __err(const char* tag, const char* file, int line, const char* function, const char* text) {
    MutexLocker locker(_printLock);
    writeLine(stderr, errorLine("\x1b[31mE: ", tag, file, line, function, text));
}

void __assert__(const char* tag, const char* file, int line, const char* function,
                const char* text) {
    writeLine(stderr, errorLine("\x1b[31mASSERT: ", tag, file, line, function, text));
}

void bt() {}

// Bytes 0A and FF give "0A FF ", with a blank after the last one too, hence three characters
// reserved per byte.
std::string toHex(const void* data, int len) {
    std::string out;
    if (len < 1 || data == nullptr)
        return out;
    static const char digits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(data);
    out.reserve(static_cast<size_t>(len) * 3);
    for (int i = 0; i < len; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
        out += ' ';
    }
    return out;
}

// Printable bytes stay as they are: "A" and a newline give "A(0x0A)".
std::string toHexNonPrintable(const void* data, int len) {
    std::string out;
    if (len < 1 || data == nullptr)
        return out;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (int i = 0; i < len; ++i) {
        if (std::isprint(bytes[i])) {
            out += static_cast<char>(bytes[i]);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "(0x%02X)", bytes[i]);
            out += buf;
        }
    }
    return out;
}

// Cuts in place and returns a pointer into the same buffer, two past s for "  ab ". The text must
// be writable, and a caller that frees it must keep the original pointer.
char* trim(char* s) {
    if (s == nullptr)
        return s;
    while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s)))
        ++s;
    if (*s == '\0')
        return s;
    char* end = s;
    while (*end != '\0')
        ++end;
    while (end > s && std::isspace(static_cast<unsigned char>(end[-1])))
        --end;
    *end = '\0';
    return s;
}

// Empty fields are dropped, so "a,,b," gives "a" and "b". Blanks around a field are kept.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : s) {
        if (c == ',') {
            if (!field.empty())
                fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty())
        fields.push_back(field);
    return fields;
}
