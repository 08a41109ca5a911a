#pragma once

#include <cstddef>

// Small helpers of libtoolbox: sleeps that survive signals, stopwatches, error texts and fatal
// exits, line-oriented descriptor I/O, a scratch buffer and the do-nothing platform hooks.
// Plain functions with C linkage; none of them locks.

extern "C" {

// Each sleeps the whole time with nanosleep, sleeping again for the remainder when a signal
// interrupts it. 0, or -1 when nanosleep fails for another reason.
int ZELsleep(unsigned seconds);
int ZELusleep(unsigned long microseconds);
int ZELnanosleep(unsigned long nanoseconds);

// Runs one command without a shell: the line is split at blanks and tabs into the tool's name
// and its arguments (no quoting, no expansion, no redirection) and run through ZELRunTool, so
// with ZEL_SYSROOT set only $ZEL_SYSROOT/bin is searched. The tool inherits no descriptor
// other than the standard three. Result: the tool's exit status, or -1 when the line is empty
// or the tool could not be run or did not exit normally.
int ZELsystem(const char* command);

// A stopwatch: its start on the monotonic clock and a heap copy of its name.
struct ZELTimer;

// Starts a stopwatch. The V form formats the name into 1000 bytes (cut to fit).
ZELTimer* ZELTimerStart(const char* name);
ZELTimer* ZELTimerStartV(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Sets a new start time and returns the record.
ZELTimer* ZELTimerRestart(ZELTimer* timer);
// Microseconds since the start.
long ZELTimerGetusecs(ZELTimer* timer);
// With a non-null fmt prints "TIMING(name): %4d.%06d - " and the formatted text and a newline
// on standard output. Frees the record in every case.
void ZELTimerEnd(ZELTimer* timer, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes the "TIMING(...)" prefix into buf (bounded by size); returns the formatted length.
int ZELTimerTimeToBuf(ZELTimer* timer, char* buf, size_t size);

// The local time as "%d/%02d/%02d-%02d:%02d:%02d", bounded by size; returns buf.
char* ZELLogTime(char* buf, size_t size);

// "(errno = <text>)" for the current errno, or "" when errno is 0. The text lives in a buffer
// of the calling thread, valid until its next call.
const char* sys_err_str(void);
// sys_err_str() and a newline on standard error.
void print_error(void);

// Printed first by err_dump when set. No program of the system sets it.
extern const char* pname;

// Flushes standard output, prints "pname: " when set, the message and print_error() on
// standard error, and aborts. The first argument is ignored.
[[noreturn]] void err_dump(int, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Prints "MEMORY ALLOCATION FAILURE in %s (%ud bytes)" and exits with status 1.
[[noreturn]] void ALLOCATION_EXIT(const char* where, int bytes);

// Reads one line a byte at a time (at most max - 1 bytes, the newline kept) and terminates it;
// prints "Return RC=%d n=%d\n" on standard output after every read. -1 on a read error, 0 at
// end of file before any byte, else the byte count when the line ended with a newline and one
// more than the byte count when the file ended.
int readline(int fd, char* buf, int max);
// Prints every line of fd with "%s\n" until end of file; 0. A read error ends the process.
int strdump(int fd);
// Writes every line of fd back to it until end of file; 0. An I/O error ends the process.
int strecho(int fd);
// Writes all n bytes. 0 on success, else the failing write's result, or n when n <= 0.
int writen(int fd, const char* data, int n);

// Hook called after a file has been written or closed so that a platform can drop page
// caches there; returns x and does nothing.
int DropCaches(int x);

// Value-simulation hooks; each returns the real value unchanged.
unsigned SimulateIntValue(const char* name, unsigned v);
bool SimulateBoolValue(const char* name, bool v);
float SimulateFloatValue(const char* name, float v);

} // extern "C"

// A zeroed heap scratch buffer owned for the object's lifetime. n = 0 gives a null buffer. A
// failed allocation ends the process through ALLOCATION_EXIT.
class StackMem {
public:
    explicit StackMem(size_t n);
    ~StackMem();

    StackMem(const StackMem&) = delete;
    StackMem& operator=(const StackMem&) = delete;

    size_t Size() const { return size; }
    char* Str() const { return buffer; }

private:
    size_t size;
    char* buffer;
};
