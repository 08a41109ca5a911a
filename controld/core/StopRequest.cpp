/*
 * Carries a stop request from a signal handler to ordinary code through a pipe: record writes one
 * byte, and the watcher thread runs the callback for each byte it reads. install publishes the
 * pipe and callback, starts the watcher and sets the handlers last. If the pipe or thread cannot
 * be created, it returns before that and the signals keep their earlier action.
 */
#include "StopRequest.h"

#include "basis/Log.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace ZEZ_KAR2204 {

namespace {

// Atomic because record may read it from a handler or another thread at any moment; at -1 a
// request is dropped.
std::atomic<int> gWriteEnd{-1};
int gReadEnd = -1;
std::function<void()>* gOnStop = nullptr; // set once before the watcher starts; never freed

void handler(int) {
    StopRequest::record();
}

void* watch(void*) {
    for (;;) {
        char byte;
        const ssize_t n = ::read(gReadEnd, &byte, 1);
        // Two bytes in the pipe mean two calls, so the callback must accept being called again.
        if (n == 1) {
            (*gOnStop)();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return nullptr;
    }
}

} // namespace

void StopRequest::record() {
    // write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const int fd = gWriteEnd.load();
    if (fd >= 0) {
        const char byte = 'S';
        [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void StopRequest::install(std::function<void()> onStop) {
    if (gOnStop != nullptr)
        return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ZELLogMsg(LogToBoth, "ZEZ - cannot create the stop pipe: %s", std::strerror(errno));
        return;
    }
    // A burst of requests must never block a handler: one byte is enough to stop.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    gReadEnd = fds[0];
    gOnStop = new std::function<void()>(std::move(onStop));
    gWriteEnd.store(fds[1]);

    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The watcher never takes the stop signals itself.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGABRT);
    // A new thread inherits its creator's mask, so the signals are blocked around the creation and
    // the caller's mask is restored afterwards.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    const int rc = pthread_create(&thread, &attr, watch, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        ZELLogMsg(LogToBoth, "ZEZ - cannot start the stop watcher: %s", std::strerror(rc));
        return;
    }
    pthread_setname_np(thread, "Stop watcher");

    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
    sigaction(SIGABRT, &action, nullptr);
}

} // namespace ZEZ_KAR2204
