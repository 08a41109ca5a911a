#pragma once

// The lowest layer of the panel link: the RS-485 port of the panel and the GPIO line that
// switches the panel's power. Plain functions, no locking; the panel link calls them from the
// panel thread or under its link mutex.

// The panel line's device node (resolved through ZELSystemPath).
inline constexpr const char* kPanelDevice = "/dev/ttymxc1";
// The panel power line: 1 holds the panel off (in reset), 0 switches it on.
inline constexpr int kPanelPowerGpio = 51;

// Opens the panel device for reading and writing (blocking, not the controlling terminal),
// sets 38400 baud 8N1 raw with VMIN 0 / VTIME 1 and the kernel RS-485 mode. The descriptor, or
// a negative result. The flags of the caller are not applied; a failed RS-485 ioctl (a
// pseudo-terminal has none) is logged once and ignored.
int rs485_config(const char* path, int flags);

// Writes all n bytes, continuing after partial writes; the result of the last write (its byte
// count or negative). 0 and nothing written for n <= 0.
int rs485_write(int* fd, const unsigned char* data, int n);

// One read of up to *n bytes; the count (also stored in *n), or the negative result after the
// port was closed and *fd set to -1.
int rs485_read(int* fd, unsigned char* data, int* n);

// Does nothing; 0.
int rs485_flush(int fd, int queue);

// The board's panel power line.
int hal_gpioInitPorts();
int hal_gpioLcpOn();
int hal_gpioLcpOff();
void hal_gpioLcpReset();
bool hal_gpioLcpHWResetPresent();

// The panel's power and reset line over the functions above (static members only).
class LCPReset {
public:
    // True once the line was configured; afterwards whether the panel is switched on.
    static bool lcp_initiated;

    static void initialize();
    static bool HWresetPresent();
    static void reset();
    // Switches the panel off when it is on and on when it is off; the new switched-on state.
    static bool toggle();

    static int SleepTimerCallback() { return 0; }
    static void lcpSleep() {}
};
