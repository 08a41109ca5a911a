/*
 * Controls GPIO lines through the text files of the sysfs GPIO interface. Calls open, use and
 * close one file each, except that gpio_open hands its descriptor to the caller, who polls it for
 * the events named by gpio_edge_events and ends with gpio_close. A line has to be exported before
 * its own files exist. Failures give -1, with the reason printed through perror.
 */
#include "toolbox/Gpio.h"

#include "basis/SysPath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string gpioPath(const char* leaf) {
    return ZELSystemPath(std::string("/sys/class/gpio/") + leaf);
}

std::string linePath(int gpio, const char* leaf) {
    return ZELSystemPath("/sys/class/gpio/gpio" + std::to_string(gpio) + "/" + leaf);
}

// Writes len bytes to the file at path. The bytes written, or -1 after perror(errorText).
// O_TRUNC is harmless on sysfs attributes and keeps a plain stand-in file holding exactly
// the last value written.
int writeFile(const std::string& path, const char* data, size_t len, const char* errorText) {
    // Without O_CREAT, a line that has not been exported fails here instead of getting a new file.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        perror(errorText);
        return -1;
    }
    ssize_t w;
    do {
        w = write(fd, data, len);
    } while (w < 0 && errno == EINTR);
    // Saved because close may overwrite errno.
    const int err = errno;
    close(fd);
    // A short write counts as a failure, since a value has to arrive whole in one write; it sets
    // no errno of its own, so EIO stands in.
    if (w < 0 || static_cast<size_t>(w) != len) {
        errno = w < 0 ? err : EIO;
        perror(errorText);
        return -1;
    }
    return static_cast<int>(w);
}

// A fixed text with its terminating NUL.
int writeText(const std::string& path, const char* text, const char* errorText) {
    return writeFile(path, text, strlen(text) + 1, errorText);
}

int writeNumber(const char* leaf, int gpio, const char* errorText) {
    const std::string number = std::to_string(gpio);
    return writeFile(gpioPath(leaf), number.data(), number.size(), errorText) < 0 ? -1 : 0;
}

} // namespace

extern "C" {

int gpio_export(int gpio) {
    return writeNumber("export", gpio, "gpio_export: gpio/export");
}

int gpio_unexport(int gpio) {
    return writeNumber("unexport", gpio, "gpio_unexport: gpio/export");
}

int gpio_dir(int gpio, int out) {
    // Only 1 selects output; any other value makes the line an input.
    return writeText(linePath(gpio, "direction"), out == 1 ? "out" : "in", "gpio/direction") < 0
               ? -1
               : 0;
}

int gpio_dir_out(int gpio) {
    return gpio_dir(gpio, 1);
}

int gpio_dir_in(int gpio) {
    return gpio_dir(gpio, 0);
}

// Success returns the bytes written, which is 2 for the digit and its NUL, and not 0 as in
// gpio_dir.
int gpio_value(int gpio, int on) {
    return writeText(linePath(gpio, "value"), on != 0 ? "1" : "0", "gpio_value: gpio/value");
}

int gpio_get_value(int gpio) {
    const std::string path = linePath(gpio, "value");
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror("gpio_value: gpio/value");
        return -1;
    }
    char value[2] = {0, 0};
    ssize_t r;
    do {
        r = read(fd, value, sizeof value);
    } while (r < 0 && errno == EINTR);
    const int err = errno;
    close(fd);
    // An empty read sets no errno, so ENODATA is supplied for the message and the caller.
    if (r <= 0) {
        // A level that could not be read is unknown, never "high".
        errno = r < 0 ? err : ENODATA;
        perror("gpio_value: gpio/value");
        return -1;
    }
    return value[0] == '0' ? 0 : 1;
}

int gpio_open(int gpio) {
    const std::string path = linePath(gpio, "value");
    // Non-blocking, so that opening a simulated line's FIFO does not wait for its writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        perror("gpio_open: gpio/value");
    return fd;
}

int gpio_close(int fd) {
    return close(fd);
}

// Mode 0 is rising and 1 is falling; any other value selects both edges.
int gpio_edge(int gpio, int mode) {
    const char* text = mode == 0 ? "rising" : mode == 1 ? "falling" : "both";
    return writeText(linePath(gpio, "edge"), text, "gpio/edge") < 0 ? -1 : 0;
}

int gpio_edge_rising(int gpio) {
    return gpio_edge(gpio, 0);
}

int gpio_edge_falling(int gpio) {
    return gpio_edge(gpio, 1);
}

int gpio_edge_both(int gpio) {
    return gpio_edge(gpio, 2);
}

// sysfs reports an edge on a value file as POLLPRI, while a FIFO standing in for a line becomes
// readable. If fstat fails, the sysfs answer is given.
short gpio_edge_events(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        return POLLIN;
    return POLLPRI;
}

} // extern "C"
