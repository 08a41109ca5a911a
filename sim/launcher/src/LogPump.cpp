/*
 * Collects program output from pipes and writes it to log files with a time stamp on each line.
 * One thread polls the pipes together with a wake pipe; add registers a pipe and wakes the thread,
 * and the destructor stops it after a limited drain and flushes what is left. Each source has its
 * own line assembler, which holds an unfinished line between reads, strips colour codes and drops
 * a tagged repeat of the line before. The table of sources is shared under one lock.
 */
#include "simlauncher/LogPump.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace sim {

namespace {

// A syslog tag: letters, digits, '_' or '-', optionally with "[pid]".
bool isTag(std::string_view text) {
    if (text.empty())
        return false;
    // Without a bracket the whole text is the name. "app[12]" is checked as "app" and must end in
    // ']'; "two words" fails at the space.
    const auto bracket = text.find('[');
    const std::string_view name = text.substr(0, bracket);
    if (name.empty())
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return bracket == std::string_view::npos || text.back() == ']';
}

// Continues after short writes and interruptions. On another error the rest is dropped, so a log
// that cannot be written does not hold up the other sources.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void nowParts(std::time_t& seconds, long& millis) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    seconds = static_cast<std::time_t>(ms / 1000);
    millis = static_cast<long>(ms % 1000);
}

} // namespace

std::string LogLines::withoutColour(std::string_view line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\x1b') {
            out += line[i];
            continue;
        }
        // ESC [ parameters... final byte (0x40-0x7e)
        if (i + 1 < line.size() && line[i + 1] == '[') {
            // Stops on the final byte, which the loop's ++i then skips: in ESC "[31mred" it stops
            // at 'm' and copying resumes at 'r'. A sequence without a final byte swallows the rest
            // of the line.
            i += 2;
            while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e))
                ++i;
        } else {
            // Any other escape is taken to be two bytes long.
            ++i;
        }
    }
    return out;
}

std::string LogLines::line(std::string text, std::time_t now, long millis) {
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    text = withoutColour(text);
    if (text.find_first_not_of(" \t") == std::string::npos)
        return "";
    // After "ready", the line "app[12]: ready" is the same text behind a tag and is dropped. Only
    // this order is recognised, plain first and tagged second, and both are compared after
    // cleaning.
    const auto colon = text.find(": ");
    if (!previous.empty() && colon != std::string::npos && isTag(text.substr(0, colon)) &&
        text.compare(colon + 2, std::string::npos, previous) == 0) {
        previous.clear(); // one copy dropped: a third like it is a line of its own
        return "";
    }
    previous = text;
    std::tm parts{};
    localtime_r(&now, &parts);
    char stamp[40];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03ld ", millis);
    return stamp + text + "\n";
}

// Reads can cut a line anywhere: "ab" followed by "c\nd" yields the line "abc" and leaves "d" in
// partial. Lines completed by the same call share one time stamp.
std::string LogLines::feed(std::string_view bytes, std::time_t now, long millis) {
    partial.append(bytes);
    std::string out;
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
        out += line(partial.substr(start, nl - start), now, millis);
    partial.erase(0, start);
    return out;
}

std::string LogLines::finish(std::time_t now, long millis) {
    std::string rest;
    rest.swap(partial);
    return rest.empty() ? "" : line(rest, now, millis);
}

LogPump::LogPump() {
    // Non-blocking, because run empties the pipe by reading until it fails, and add must not hang
    // on a full pipe.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        wake[0] = wake[1] = -1;
    thread = std::thread([this] { run(); });
}

LogPump::~LogPump() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    const char stop = 1;
    (void)!::write(wake[1], &stop, 1);
    thread.join();
    // The thread has ended, so no lock is needed. What remains are sources whose end of file was
    // not reached; their unfinished lines are written now.
    for (auto& [fd, source] : sources) {
        std::time_t now;
        long millis;
        nowParts(now, millis);
        writeAll(source.logFd, source.lines.finish(now, millis));
        ::close(source.logFd);
        ::close(fd);
    }
    ::close(wake[0]);
    ::close(wake[1]);
}

// readFd belongs to the pump from here on, even when the result is false.
bool LogPump::add(int readFd, const std::string& logPath) {
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
        ::close(readFd);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        sources[readFd].logFd = logFd;
    }
    // run may be in a poll without a timeout that does not include this pipe; the byte makes it
    // build a new list.
    const char added = 0;
    (void)!::write(wake[1], &added, 1);
    return true;
}

// One read per call, so a busy program cannot starve the others. False, on end of file or a read
// error, tells run to close and erase the source.
bool LogPump::pump(int fd, Source& source) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    std::time_t now;
    long millis;
    nowParts(now, millis);
    if (n <= 0) {
        writeAll(source.logFd, source.lines.finish(now, millis));
        return false;
    }
    writeAll(source.logFd,
             source.lines.feed(std::string_view(buf, static_cast<size_t>(n)), now, millis));
    return true;
}

void LogPump::run() {
    // Once stopping, only what the pipes already hold is taken in, and only so much of it:
    // a writer that is still alive cannot hold the stop.
    int drainsLeft = 1000;
    for (;;) {
        // Rebuilt in each round because sources come and go. The lock is released before poll, so
        // add can get in while the thread sleeps.
        std::vector<pollfd> polled{{wake[0], POLLIN, 0}};
        bool stop;
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = stopping;
            for (const auto& entry : sources)
                polled.push_back({entry.first, POLLIN, 0});
        }
        const int n = ::poll(polled.data(), polled.size(), stop ? 0 : -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        if (stop && (n <= 0 || --drainsLeft == 0))
            return;
        if (polled[0].revents != 0) {
            char drain[64];
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        for (size_t i = 1; i < polled.size(); ++i) {
            if (polled[i].revents == 0)
                continue;
            auto at = sources.find(polled[i].fd);
            if (at != sources.end() && !pump(at->first, at->second)) {
                ::close(at->second.logFd);
                ::close(at->first);
                sources.erase(at);
            }
        }
    }
}

} // namespace sim
