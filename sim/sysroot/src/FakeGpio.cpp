#include "simsysroot/FakeGpio.h"

#include "simcommon/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
}

FakeGpio::~FakeGpio() {
    for (auto& [gpio, fd] : mInputs)
        ::close(fd);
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

bool FakeGpio::addInput(int gpio) {
    makeDirs(mRoot + "/sys/class/gpio/gpio" + std::to_string(gpio));
    touch(linePath(gpio, "direction"));
    touch(linePath(gpio, "edge"));
    const std::string value = linePath(gpio, "value");
    ::unlink(value.c_str());
    if (::mkfifo(value.c_str(), 0644) != 0)
        return false;
    // Read-write, so that opening does not wait for a reader and the product never sees the
    // writer go away.
    const int fd = ::open(value.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto old = mInputs.find(gpio);
    if (old != mInputs.end())
        ::close(old->second);
    mInputs[gpio] = fd;
    return true;
}

bool FakeGpio::setInput(int gpio, bool level) {
    auto it = mInputs.find(gpio);
    if (it == mInputs.end())
        return false;
    const char byte = level ? '1' : '0';
    ssize_t w;
    do {
        w = ::write(it->second, &byte, 1);
    } while (w < 0 && errno == EINTR);
    return w == 1;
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
