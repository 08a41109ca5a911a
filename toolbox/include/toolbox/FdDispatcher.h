#pragma once

#include <poll.h>

// A poll-based descriptor dispatcher for C-style code: callbacks per descriptor, run on the one
// thread that calls Dispatch / doDispatch. It has 256 slots indexed by descriptor number. A
// callback may register or unregister descriptors, its own included. Nothing here locks.

struct fd_dispatcher;

// Callback of a ready descriptor. A negative result unregisters the descriptor.
typedef int (*fd_callback)(int fd, fd_dispatcher* d, void* arg);

extern "C" {

fd_dispatcher* construct_dispatcher(void);
void destruct_dispatcher(fd_dispatcher* d);
void DispatchDestruct(fd_dispatcher* d);

// Watches fd for readable data (POLLIN). A descriptor of 256 or more ends the process with
// "Maximum filedescriptor exceeded, bailing out!"; a negative one is refused with a log line
// and -1. 0 when registered.
int registerDispatch(fd_dispatcher* d, int fd, fd_callback callback, void* arg);
// Watches a GPIO value descriptor for edges: POLLPRI on sysfs, POLLIN on a simulated line's
// FIFO (gpio_edge_events). Limits as registerDispatch.
int registerInterrupt(fd_dispatcher* d, int fd, fd_callback callback, void* arg);
// Stops watching fd (the descriptor stays open).
void unregisterDispatch(fd_dispatcher* d, int fd);

// One pass: polls the registered descriptors for up to 10 s and runs the callback of each
// one that is ready (POLLIN or POLLPRI). A descriptor that poll reports as not open is
// unregistered with a log line. Returns the count (highest registered descriptor + 1); on a
// time-out or a poll error, EINTR included, returns at once.
int Dispatch(fd_dispatcher* d);
// Dispatch for ever on the calling thread.
[[noreturn]] void doDispatch(fd_dispatcher* d);

// The count: highest registered descriptor + 1, 0 when none.
int dispatchCount(const fd_dispatcher* d);

// Installs a handler (with SA_RESTART), or restores the default action, for signal numbers 0
// to 32: 0, or -1 when the number is refused by the system. Other numbers are ignored and
// returned.
typedef void (*sig_handler)(int);
int registerSignal(int sig, sig_handler handler);
int unregisterSignal(int sig);

// Installs handler for SIGALRM (with SA_RESTART) and starts the process's real-time interval
// timer with ms milliseconds, repeating when periodic is set. d is ignored. The setitimer
// result.
int registerTimer(fd_dispatcher* d, int ms, bool periodic, sig_handler handler);
// Stops the timer and restores SIGALRM's default action.
void unregisterTimer(void);

} // extern "C"
