#include "basis/SocketDispatcher.h"

#include "basis/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

constexpr char WakeByte = 'E';

void clearEntry(struct pollfd& entry) {
    entry.fd = -1;
    entry.events = 0;
    entry.revents = 0;
}

} // namespace

SocketDispatcher::SocketDispatcher()
    : mPollCount(0), mWakeRead(-1), mWakeWrite(-1), mRunningCallback(-1) {
    setUp();
    start();
}

SocketDispatcher::SocketDispatcher(DeferStart)
    : mPollCount(0), mWakeRead(-1), mWakeWrite(-1), mRunningCallback(-1) {
    setUp();
}

void SocketDispatcher::setUp() {
    for (auto& callback : mCallbacks)
        callback = dummy;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        perror("SocketDispatcher: pipe");
        std::exit(1);
    }
    if (!canAccept(fds[0])) {
        // A dispatcher that cannot poll its own wake-up would never run an event: every
        // invocation and quit() waiting for it would hang, without a word.
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("SocketDispatcher: wake-up descriptor " + std::to_string(fds[0]) +
                                 " does not fit the table (0 to " +
                                 std::to_string(MaxDescriptors - 1) + ")");
    }
    mWakeRead = fds[0];
    mWakeWrite = fds[1];
    // A full pipe must never stop a poster: the events it posts are queued already and run at
    // later wake-ups.
    fcntl(mWakeWrite, F_SETFL, fcntl(mWakeWrite, F_GETFL) | O_NONBLOCK);

    setName("SocketDispatcher");

    for (auto& entry : mPollTable)
        clearEntry(entry);
    mPollTable[mWakeRead].fd = mWakeRead;
    mPollTable[mWakeRead].events = POLLIN;
    mCallbacks[mWakeRead] = [this](int fd) { return WakeupFn(fd); };
    mPollCount = mWakeRead + 1;
}

SocketDispatcher::~SocketDispatcher() {
    quit();
    // The thread has ended: the tables are ours now.
    unregisterAll();
    ::close(mWakeWrite);
}

bool SocketDispatcher::canAccept(int fd) const {
    return fd >= 0 && fd < MaxDescriptors;
}

bool SocketDispatcher::isRegistered(int fd) const {
    return canAccept(fd) && mPollTable[fd].fd == fd;
}

bool SocketDispatcher::post(Event* event, bool block) {
    bool const queued = Task::post(event, block);
    ssize_t n;
    do {
        n = ::write(mWakeWrite, &WakeByte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1)
        fprintf(stderr, "Failed to post wakeup in SocketDispather\n");
    return queued;
}

bool SocketDispatcher::registerDispatch(int fd, std::function<int(int)> callback, short events) {
    if (!canAccept(fd)) {
        ZELLogMsg(LogToStderr, "SocketDispatcher: descriptor %d refused, the table covers 0 to %d",
                  fd, MaxDescriptors - 1);
        return false;
    }
    auto* record = new SocketCallback_t{fd, events, 0, std::move(callback)};
    if (onDispatcherThread()) {
        registerDispatch_p(record);
        return true;
    }
    bool done = false;
    invokeAsync(
        [this, record, &done](Var, unsigned short) {
            registerDispatch_p(record);
            done = true;
        },
        AsyncBlockingPost | AsyncWaitDone);
    if (!done) {
        delete record;
        ZELLogMsg(LogToStderr, "SocketDispatcher %s: not running, descriptor %d not registered",
                  name().c_str(), fd);
    }
    return done;
}

void SocketDispatcher::registerDispatch_p(void* p) {
    auto* record = static_cast<SocketCallback_t*>(p);
    int const fd = record->fd;
    if (canAccept(fd)) {
        retireCallback(fd);
        mCallbacks[fd] = std::move(record->callback);
        mPollTable[fd].fd = fd;
        mPollTable[fd].events = record->events;
        mHangups[fd] = false;
        if (mPollCount <= fd)
            mPollCount = fd + 1;
    }
    delete record;
}

bool SocketDispatcher::setEvents_p(int fd, short events) {
    if (!isRegistered(fd))
        return false;
    mPollTable[fd].events = events;
    return true;
}

void SocketDispatcher::unregisterDispatch(int fd) {
    if (onDispatcherThread()) {
        unregisterDispatch_p(fd);
        return;
    }
    invokeAsync([this, fd](Var, unsigned short) { unregisterDispatch_p(fd); },
                AsyncBlockingPost | AsyncWaitDone);
}

void SocketDispatcher::unregisterDispatch_p(int fd) {
    if (!isRegistered(fd))
        return;
    ::close(fd);
    clearEntry(mPollTable[fd]);
    mHangups[fd] = false;
    // Drop what the callback holds; an empty entry is never called.
    retireCallback(fd);
    mCallbacks[fd] = dummy;
    if (fd + 1 == mPollCount)
        mPollCount = fd;
}

void SocketDispatcher::unregisterAll() {
    for (int i = 0; i < mPollCount; ++i) {
        if (mPollTable[i].fd >= 0)
            unregisterDispatch_p(mPollTable[i].fd);
    }
}

void SocketDispatcher::run() {
    mRunning = true;
    while (mRunning) {
        int const ready = ::poll(mPollTable, static_cast<nfds_t>(mPollCount), -1);
        if (ready > 0) {
            dispatch();
            continue;
        }
        if (ready < 0 && errno != EINTR) {
            perror("poll system call failed - exiting thread");
            mRunning = false;
            return;
        }
    }
}

void SocketDispatcher::retireCallback(int fd) {
    // The callback that is running (and unregisters or replaces itself) must outlive its call.
    if (fd == mRunningCallback)
        mRetired = std::move(mCallbacks[fd]);
}

void SocketDispatcher::dispatch() {
    // mPollCount is read again after every callback: callbacks may change the tables.
    for (int i = 0; i < mPollCount; ++i) {
        short const revents = mPollTable[i].revents;
        if (mPollTable[i].fd < 0 || revents == 0)
            continue;
        if ((revents & POLLNVAL) != 0) {
            // Closed behind the dispatcher's back: the number is no longer ours to close, and
            // poll() would report it again at once for ever.
            ZELLogMsg(LogToStderr,
                      "SocketDispatcher %s: descriptor %d is not open, unregistered without close",
                      name().c_str(), i);
            clearEntry(mPollTable[i]);
            retireCallback(i);
            mCallbacks[i] = dummy;
            mHangups[i] = false;
            if (i + 1 == mPollCount)
                mPollCount = i;
            continue;
        }
        bool const hangupOnly = (revents & (POLLIN | POLLPRI)) == 0;
        if (hangupOnly && mHangups[i]) {
            // Its callback saw the hang-up or error and left the descriptor registered: poll()
            // would report it again at once, and the dispatcher would spin.
            ZELLogMsg(LogToStderr,
                      "SocketDispatcher %s: descriptor %d keeps reporting hang-up or error "
                      "(0x%x), unregistered",
                      name().c_str(), i, static_cast<unsigned>(revents));
            unregisterDispatch_p(i);
            continue;
        }
        mHangups[i] = hangupOnly;
        mRunningCallback = i;
        mCallbacks[i](i);
        mRunningCallback = -1;
        mRetired = nullptr;
    }
}

int SocketDispatcher::WakeupFn(int fd) {
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        fprintf(stderr, "SoecketDispatcher failed to read wakeup byte\n");
        return 0;
    }
    if (byte != WakeByte)
        return 0;
    if (queuedEvents() == 0)
        return 0; // the byte of an event that Task::post refused
    Event* event = takeNextEvent();
    if (event != nullptr)
        handleEvents(event);
    return 0;
}
