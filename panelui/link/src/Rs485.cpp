/*
 * Runs the serial line to the panel and the output that powers it. The descriptor from
 * rs485_config() goes by pointer into the read and write functions; a failed read closes it and
 * sets it to -1, after which the line must be configured again. The pin works inverted: 0 is on
 * and 1 is off. LCPReset builds on the pin functions, and its reset() does nothing until its flag
 * has been set.
 */
#include "panelui/Rs485.h"

#include "basis/Log.h"
#include "basis/SysPath.h"
#include "toolbox/Gpio.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {
// The serial driver keeps the port's descriptor too (the board's driver layout).
int panelPortFd = -1;
} // namespace

int rs485_config(const char* path, int flags) {
    (void)path;
    (void)flags;
    const std::string device = ZELSystemPath(kPanelDevice);
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_CLOEXEC
    // keeps it out of programs started by exec.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fd;

    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    cfsetispeed(&tio, B38400);
    cfsetospeed(&tio, B38400);
    // Sets 8 data bits, no parity and one stop bit. The flags below turn off flow control
    // characters and line-end translation, so binary bytes pass unchanged.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag |= IGNBRK | IGNPAR;
    tio.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    // A read waits at most a tenth of a second and returns 0 if nothing came.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 1;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }

    serial_rs485 rs485{};
    rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (ioctl(fd, TIOCSRS485, &rs485) != 0) {
        // A pseudo-terminal (the simulated panel) has no RS-485 mode; say so once.
        static std::atomic<bool> reported{false};
        if (errno != ENOTTY || !reported.exchange(true))
            ZELLogMsg(LogToStderr, "panel line: no RS-485 mode (errno %d)", errno);
    }
    panelPortFd = fd;
    return fd;
}

int rs485_write(int* fd, const unsigned char* data, int n) {
    if (n <= 0)
        return 0;
    int done = 0;
    ssize_t w = 0;
    while (done < n) {
        w = write(*fd, data + done, static_cast<size_t>(n - done));
        // A signal is no failure: the same remainder is written again.
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<int>(w);
    }
    return static_cast<int>(w);
}

int rs485_read(int* fd, unsigned char* data, int* n) {
    const ssize_t r = read(*fd, data, static_cast<size_t>(*n));
    if (r < 0) {
        close(*fd);
        // The stored copy must be compared before *fd becomes -1, or it would keep a closed
        // descriptor.
        if (panelPortFd == *fd)
            panelPortFd = -1;
        *fd = -1;
        return static_cast<int>(r);
    }
    *n = static_cast<int>(r);
    return *n;
}

int rs485_flush(int fd, int queue) {
    (void)fd;
    (void)queue;
    return 0;
}

int hal_gpioInitPorts() {
    // The pin must be exported before its direction can be set, and be an output before it is
    // driven. It is left at 1, which is off.
    gpio_export(kPanelPowerGpio);
    gpio_dir_out(kPanelPowerGpio);
    return gpio_value(kPanelPowerGpio, 1);
}

int hal_gpioLcpOn() {
    return gpio_value(kPanelPowerGpio, 0);
}

int hal_gpioLcpOff() {
    return gpio_value(kPanelPowerGpio, 1);
}

void hal_gpioLcpReset() {
    hal_gpioLcpOff();
    hal_gpioLcpOn();
}

bool hal_gpioLcpHWResetPresent() {
    return true;
}

bool LCPReset::lcp_initiated = false;

void LCPReset::initialize() {
    lcp_initiated = hal_gpioInitPorts() >= 0;
}

bool LCPReset::HWresetPresent() {
    return hal_gpioLcpHWResetPresent();
}

void LCPReset::reset() {
    if (lcp_initiated)
        hal_gpioLcpReset();
}

// Uses lcp_initiated as the on/off state and changes it when the pin write returns a positive
// result; otherwise the old state is kept and returned. While it is false, reset() has no effect.
bool LCPReset::toggle() {
    if (lcp_initiated) {
        if (hal_gpioLcpOff() > 0) {
            lcp_initiated = false;
            return false;
        }
        return lcp_initiated;
    }
    if (hal_gpioLcpOn() > 0) {
        lcp_initiated = true;
        return true;
    }
    return lcp_initiated;
}
