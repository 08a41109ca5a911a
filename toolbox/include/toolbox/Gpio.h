#pragma once

// GPIO lines through sysfs (/sys/class/gpio, resolved through ZELSystemPath).
//
// The fixed texts ("out", "in", "1", "0", "rising", "falling", "both") are written with their
// terminating NUL; exported numbers without one. On a failure each function prints the system
// error with its text (perror) and returns a negative result. Nothing here locks; any thread
// may call them.

extern "C" {

// Writes the number to export / unexport. 0, or -1.
int gpio_export(int gpio);
int gpio_unexport(int gpio);

// Writes "out" (out == 1) or "in" (any other value) to gpio<N>/direction. 0, or -1.
int gpio_dir(int gpio, int out);
int gpio_dir_out(int gpio);
int gpio_dir_in(int gpio);

// Writes "1" (on != 0) or "0" to gpio<N>/value. The bytes written (2), or -1.
int gpio_value(int gpio, int on);

// Reads the level from gpio<N>/value: 0 when the first character is '0', 1 for any other
// character, -1 when the file cannot be opened or read or is empty.
int gpio_get_value(int gpio);

// Opens gpio<N>/value read-only (and non-blocking) for edge polling. The descriptor, or -1.
int gpio_open(int gpio);
int gpio_close(int fd);

// Writes "rising" (mode 0), "falling" (1) or "both" (any other) to gpio<N>/edge. 0, or -1.
int gpio_edge(int gpio, int mode);
int gpio_edge_rising(int gpio);
int gpio_edge_falling(int gpio);
int gpio_edge_both(int gpio);

// The poll events that announce an edge on a value descriptor from gpio_open: POLLPRI for the
// sysfs attribute, POLLIN when fstat says the value file is a FIFO (a simulated line, which
// cannot raise POLLPRI). Callers that poll for edges themselves use this mask.
short gpio_edge_events(int fd);

} // extern "C"
