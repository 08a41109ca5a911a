#pragma once

#include "basis/Mutex.h"

#include <atomic>
#include <string>
#include <vector>

// Destinations of ZELLogMsg. Any other value writes nothing.
enum ZELLogDest { LogToBoth = 1, LogToStderr = 2, LogToSyslog = 3 };

// The one log call of the system: formats one line printf-style and writes it, followed by a
// newline, to standard error (LogToBoth, LogToStderr) and hands it to syslog with priority
// user.emerg (LogToBoth, LogToSyslog). No time, thread or level prefix is added. Lines of
// concurrent callers never interleave. Programs that log to syslog open it themselves.
void ZELLogMsg(int dest, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Process-wide: while set, ZELLogMsg writes nothing anywhere. For harnesses that feed hostile
// input by the million (fuzz targets), where every refusal would otherwise log a line.
void ZELLogSetQuiet(bool quiet);

// Serialises the lines of __dbg, __dbgLevelled and __err. Exists from library load to the
// end of the process.
extern Mutex& _printLock;

// Width of the widest tag printed so far by __dbg, __err and __assert__; only grows.
extern std::atomic<unsigned> _threadPadding;

// Green debug line on standard output: ESC[32mD: ESC[0m, the tag padded to _threadPadding,
// ": ", the text. Callers pass Thread::currentName() as tag.
void __dbg(const char* tag, const char* text);

// Debug line printed only when ZELDBGLEVEL is set (read at every call) and level is at most
// its decimal value; the tag is not padded and is followed by one blank.
void __dbgLevelled(const char* tag, int level, const char* text);

// Red error line on standard error, with the place it comes from.
void __err(const char* tag, const char* file, int line, const char* function, const char* text);

// Red assertion line on standard error; does not stop the program and takes no lock.
void __assert__(const char* tag, const char* file, int line, const char* function,
                const char* text);

// Hook for a back trace; does nothing.
void bt();

// Each byte as two upper-case hex digits and a blank ("0A FF "); empty for len < 1.
std::string toHex(const void* data, int len);

// Printable bytes as themselves, others as "(0x%02X)"; empty for len < 1.
std::string toHexNonPrintable(const void* data, int len);

// Cuts trailing white space in place and returns a pointer to the first character that is
// not white space (or to the terminating NUL).
char* trim(char* s);

// The comma-separated fields of s, empty fields left out, fields not trimmed.
std::vector<std::string> split(const std::string& s);
