/*
 * Watches file descriptors with poll and calls a registered callback when one has input or an
 * edge; it also wraps signal handlers and the interval timer. Registration fills the slot whose
 * index is the descriptor number, Dispatch polls the slots once and runs the callbacks, and
 * doDispatch repeats that forever. The table has no lock.
 */
#include "toolbox/FdDispatcher.h"

#include "basis/Log.h"
#include "toolbox/Gpio.h"
#include "toolbox/Utils.h"

#include <bitset>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/time.h>

namespace {
constexpr int kSlots = 256;
constexpr int kPollTimeoutMs = 10000;
} // namespace

// A free slot has -1 in its poll entry, which poll ignores. count is the highest registered
// descriptor plus one, and so the length of the array given to poll.
struct fd_dispatcher {
    fd_callback callbacks[kSlots];
    void* args[kSlots];
    pollfd entries[kSlots];
    int removeRequest[kSlots];
    std::bitset<kSlots> registered;
    std::bitset<kSlots> exceptions; // nothing sets it
    int count;
};

namespace {

// A descriptor beyond the table aborts the process, while a negative one or a null dispatcher is
// only logged and refused. Registering a descriptor again replaces its callback, argument and
// events.
int addSlot(fd_dispatcher* d, int fd, fd_callback callback, void* arg, short events) {
    if (fd >= kSlots)
        err_dump(0, "Maximum filedescriptor exceeded, bailing out!");
    if (d == nullptr || fd < 0) {
        ZELLogMsg(LogToBoth, "Dispatcher: refused descriptor %d", fd);
        return -1;
    }
    d->registered.set(fd);
    d->callbacks[fd] = callback;
    d->args[fd] = arg;
    d->entries[fd] = {fd, events, 0};
    d->removeRequest[fd] = 0;
    if (fd >= d->count)
        d->count = fd + 1;
    return 0;
}

} // namespace

extern "C" {

fd_dispatcher* construct_dispatcher(void) {
    auto* d = new fd_dispatcher;
    // new leaves the plain arrays uninitialised, so each slot must be marked free here.
    for (int i = 0; i < kSlots; ++i) {
        d->callbacks[i] = nullptr;
        d->args[i] = nullptr;
        d->entries[i] = {-1, 0, 0};
        d->removeRequest[i] = 0;
    }
    d->count = 0;
    return d;
}

void destruct_dispatcher(fd_dispatcher* d) {
    delete d;
}

void DispatchDestruct(fd_dispatcher* d) {
    destruct_dispatcher(d);
}

int registerDispatch(fd_dispatcher* d, int fd, fd_callback callback, void* arg) {
    return addSlot(d, fd, callback, arg, POLLIN);
}

int registerInterrupt(fd_dispatcher* d, int fd, fd_callback callback, void* arg) {
    return addSlot(d, fd, callback, arg, fd >= 0 ? gpio_edge_events(fd) : POLLPRI);
}

void unregisterDispatch(fd_dispatcher* d, int fd) {
    if (d == nullptr || fd < 0 || fd >= kSlots)
        return;
    d->registered.reset(fd);
    d->callbacks[fd] = nullptr;
    d->args[fd] = nullptr;
    d->entries[fd] = {-1, 0, 0};
    d->removeRequest[fd] = 0;
    // With 4 and 9 registered count is 10; removing 9 walks down to 4 and gives 5, while removing
    // 4 leaves it at 10.
    int top = d->count - 1;
    while (top >= 0 && !d->registered.test(top))
        --top;
    d->count = top + 1;
}

int dispatchCount(const fd_dispatcher* d) {
    return d != nullptr ? d->count : 0;
}

int Dispatch(fd_dispatcher* d) {
    const int n = poll(d->entries, static_cast<nfds_t>(d->count), kPollTimeoutMs);
    if (n <= 0)
        return d->count;
    // A callback may change the table: the count is read again for every slot, and a slot's
    // events are cleared when it is unregistered or registered again.
    for (int i = 0; i < d->count; ++i) {
        pollfd& entry = d->entries[i];
        if (entry.fd < 0 || entry.revents == 0)
            continue;
        const short revents = entry.revents;
        entry.revents = 0;
        if (revents & POLLNVAL) {
            // A descriptor closed behind the dispatcher's back would make every poll return at
            // once.
            ZELLogMsg(LogToBoth, "Dispatcher: descriptor %d is not open - no longer watched", i);
            unregisterDispatch(d, i);
            continue;
        }
        if ((revents & (POLLIN | POLLPRI)) == 0)
            continue;
        // A negative result removes the slot. The callback must not destroy the dispatcher, since
        // d is used again after it returns.
        const int rc = d->callbacks[i] != nullptr ? d->callbacks[i](i, d, d->args[i]) : 0;
        if (rc < 0 || d->removeRequest[i] != 0)
            unregisterDispatch(d, i);
        if (d->exceptions.test(i))
            printf("Exception Callback");
    }
    return d->count;
}

void doDispatch(fd_dispatcher* d) {
    for (;;)
        Dispatch(d);
}

int registerSignal(int sig, sig_handler handler) {
    if (sig < 0 || sig > 32)
        return sig;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART does not apply to poll, so a signal still ends the wait in Dispatch, which then
    // returns without running callbacks.
    action.sa_flags = SA_RESTART;
    return sigaction(sig, &action, nullptr) == 0 ? 0 : -1;
}

int unregisterSignal(int sig) {
    return registerSignal(sig, SIG_DFL);
}

int registerTimer(fd_dispatcher*, int ms, bool periodic, sig_handler handler) {
    // The handler goes in first because an unhandled SIGALRM ends the process. A process has one
    // real-time timer, so a second call replaces the first.
    registerSignal(SIGALRM, handler);
    itimerval timer{};
    // 2500 ms becomes 2 s and 500000 µs. A value of 0 disarms the timer.
    timer.it_value.tv_sec = ms / 1000;
    timer.it_value.tv_usec = (ms % 1000) * 1000;
    if (periodic)
        timer.it_interval = timer.it_value;
    return setitimer(ITIMER_REAL, &timer, nullptr);
}

void unregisterTimer(void) {
    // Disarming comes before the default action is restored, otherwise a late expiry would end the
    // process.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    unregisterSignal(SIGALRM);
}

} // extern "C"
