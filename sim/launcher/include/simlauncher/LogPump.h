#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace sim {

// What goes from a program's output into its log file, line by line: each line with the
// local time it was read at, without terminal colour codes and without blank lines; a line
// that only repeats the previous one behind a syslog tag ("ZEZ: X" after "X", the copy that
// syslog's echo to standard error adds) is dropped. A plain value; one thread at a time.
class LogLines {
public:
    // The complete lines among bytes (and those held from before), ready for the log file.
    std::string feed(std::string_view bytes, std::time_t now, long millis);
    // A last line without its newline, once the program's output has ended.
    std::string finish(std::time_t now, long millis);

    static std::string withoutColour(std::string_view line);

private:
    std::string line(std::string text, std::time_t now, long millis);

    std::string partial;
    std::string previous;
};

// Reads the programs' output from pipes on a thread of its own and appends it, through a
// LogLines each, to their log files. add() and the destructor may be called from any thread;
// the destructor takes in what the pipes still hold, then stops.
class LogPump {
public:
    LogPump();
    ~LogPump();
    LogPump(const LogPump&) = delete;
    LogPump& operator=(const LogPump&) = delete;

    // Takes over readFd (the read end of a program's output pipe); its lines go to logPath.
    // False when the log file cannot be opened (readFd is closed).
    bool add(int readFd, const std::string& logPath);

private:
    struct Source {
        int logFd = -1;
        LogLines lines;
    };
    void run();
    // Reads what fd holds; false at its end (the source is then closed).
    bool pump(int fd, Source& source);

    std::mutex lock;
    std::map<int, Source> sources; // by read descriptor
    int wake[2] = {-1, -1};
    bool stopping = false;
    std::thread thread;
};

} // namespace sim
