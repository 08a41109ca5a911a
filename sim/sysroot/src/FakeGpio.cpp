#include "simsysroot/FakeGpio.h"

#include "simcommon/Files.h"
#include "simcommon/WaitReadable.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// The text of a sysfs stand-in file up to its first NUL or newline.
std::string textOf(const std::string& path) {
    std::string text = readWholeFile(path);
    const size_t end = text.find_first_of(std::string("\0\n", 2));
    return end == std::string::npos ? text : text.substr(0, end);
}

// Creates a plain file; a FIFO left by an earlier input line is replaced (opening it for
// writing would wait for a reader).
void touch(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

} // namespace

FakeGpio::FakeGpio(std::string root) : mRoot(std::move(root)) {
    makeDirs(mRoot + "/sys/class/gpio");
    touch(mRoot + "/sys/class/gpio/export");
    touch(mRoot + "/sys/class/gpio/unexport");
    mNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (mNotify >= 0 && ::pipe2(mStopPipe, O_CLOEXEC) == 0)
        mOpens = std::thread([this] { watchOpens(); });
}

FakeGpio::~FakeGpio() {
    if (mOpens.joinable()) {
        const char stop = 's';
        while (::write(mStopPipe[1], &stop, 1) < 0 && errno == EINTR) {
        }
        mOpens.join();
    }
    for (int fd : mStopPipe)
        if (fd >= 0)
            ::close(fd);
    if (mNotify >= 0)
        ::close(mNotify);
    for (auto& [gpio, in] : mInputs)
        ::close(in.fd);
}

std::string FakeGpio::linePath(int gpio, const char* leaf) const {
    return mRoot + "/sys/class/gpio/gpio" + std::to_string(gpio) + "/" + leaf;
}

void FakeGpio::addOutput(int gpio) {
    makeDirs(mRoot + "/sys/class/gpio/gpio" + std::to_string(gpio));
    touch(linePath(gpio, "direction"));
    touch(linePath(gpio, "edge"));
    touch(linePath(gpio, "value"));
}

void FakeGpio::prepareInput(int gpio) {
    makeDirs(mRoot + "/sys/class/gpio/gpio" + std::to_string(gpio));
    touch(linePath(gpio, "direction"));
    touch(linePath(gpio, "edge"));
    auto old = mInputs.find(gpio);
    if (old == mInputs.end())
        return;
    // The old FIFO's opens and closes are no reader's of the new file.
    for (auto watch = mWatches.begin(); watch != mWatches.end();) {
        if (watch->second == gpio) {
            ::inotify_rm_watch(mNotify, watch->first);
            watch = mWatches.erase(watch);
        } else {
            ++watch;
        }
    }
    ::close(old->second.fd);
    mInputs.erase(old);
}

bool FakeGpio::addInput(int gpio) {
    std::lock_guard<std::mutex> lock(mMutex);
    prepareInput(gpio);
    const std::string value = linePath(gpio, "value");
    ::unlink(value.c_str());
    if (::mkfifo(value.c_str(), 0644) != 0)
        return false;
    // Read-write, so that opening does not wait for a reader, the product never sees the
    // writer go away, and the unread bytes can be taken back.
    const int fd = ::open(value.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    mInputs[gpio] = Input{fd, true, false, 0};
    // Watched only after this object's own open: every open and close seen is a reader's.
    if (mNotify >= 0) {
        const int watch = ::inotify_add_watch(mNotify, value.c_str(), IN_OPEN | IN_CLOSE);
        if (watch >= 0)
            mWatches[watch] = gpio;
    }
    return true;
}

bool FakeGpio::addLevelInput(int gpio) {
    std::lock_guard<std::mutex> lock(mMutex);
    prepareInput(gpio);
    const std::string value = linePath(gpio, "value");
    ::unlink(value.c_str());
    const int fd = ::open(value.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    mInputs[gpio] = Input{fd, false, false, 0};
    return writeLevel(mInputs[gpio]);
}

bool FakeGpio::writeLevel(const Input& in) const {
    ssize_t w;
    if (!in.fifo) {
        // In place: a reader holds the file open and reads it again from its start.
        const char text[2] = {in.level ? '1' : '0', '\n'};
        do {
            w = ::pwrite(in.fd, text, sizeof text, 0);
        } while (w < 0 && errno == EINTR);
        return w == static_cast<ssize_t>(sizeof text);
    }
    const char byte = in.level ? '1' : '0';
    do {
        w = ::write(in.fd, &byte, 1);
    } while (w < 0 && errno == EINTR);
    return w == 1;
}

void FakeGpio::takeBackUnread(const Input& in) {
    char bytes[512];
    ssize_t n;
    do {
        n = ::read(in.fd, bytes, sizeof bytes);
    } while (n > 0 || (n < 0 && errno == EINTR));
}

bool FakeGpio::setInput(int gpio, bool level) {
    std::lock_guard<std::mutex> lock(mMutex);
    takeNotices();
    auto it = mInputs.find(gpio);
    if (it == mInputs.end())
        return false;
    Input& in = it->second;
    in.level = level;
    // Nobody reads the line: only its last change waits for the next reader.
    if (in.fifo && in.readers == 0)
        takeBackUnread(in);
    return writeLevel(in);
}

bool FakeGpio::input(int gpio) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mInputs.find(gpio);
    return it != mInputs.end() && it->second.level;
}

void FakeGpio::takeNotices() {
    if (mNotify < 0)
        return;
    for (;;) {
        alignas(struct inotify_event) char buffer[4096];
        const ssize_t n = ::read(mNotify, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            auto watch = mWatches.find(event->wd);
            if (watch == mWatches.end())
                continue;
            auto line = mInputs.find(watch->second);
            if (line == mInputs.end())
                continue;
            Input& in = line->second;
            if ((event->mask & IN_OPEN) != 0) {
                ++in.readers;
                writeLevel(in);
            }
            if ((event->mask & IN_CLOSE) != 0 && in.readers > 0 && --in.readers == 0)
                takeBackUnread(in); // the next reader starts from the level at its open
        }
    }
}

void FakeGpio::watchOpens() {
    while (waitReadableOrStop(mNotify, mStopPipe[0])) {
        std::lock_guard<std::mutex> lock(mMutex);
        takeNotices();
    }
}

int FakeGpio::output(int gpio) const {
    const std::string text = textOf(linePath(gpio, "value"));
    if (text.empty())
        return -1;
    return text[0] == '0' ? 0 : 1;
}

std::string FakeGpio::direction(int gpio) const {
    return textOf(linePath(gpio, "direction"));
}
std::string FakeGpio::edge(int gpio) const {
    return textOf(linePath(gpio, "edge"));
}
std::string FakeGpio::lastExported() const {
    return textOf(mRoot + "/sys/class/gpio/export");
}
std::string FakeGpio::lastUnexported() const {
    return textOf(mRoot + "/sys/class/gpio/unexport");
}

} // namespace sim
