#pragma once

#include "basis/Task.h"

#include <functional>
#include <poll.h>

// The registration record that registerDispatch hands to the dispatcher thread. Allocated by
// the caller; the dispatcher thread frees it once it is copied into the tables.
struct SocketCallback_t {
    int fd;
    short events;
    short revents; // always 0
    std::function<int(int)> callback;
};

// A Task whose thread sleeps in poll() on every descriptor registered with it and on a private
// wake-up pipe. It calls the callback of each descriptor that became ready and runs the task's
// events (invocations, queued signals, quit) between two polls.
//
// Tables: indexed by descriptor number, descriptors 0 to 99. An empty entry holds descriptor
// -1, so that poll() skips it; descriptor 0 is a descriptor like any other. A registered
// descriptor belongs to the dispatcher, which closes it when it is unregistered.
//
// Threads: only the dispatcher thread reads or changes the tables. registerDispatch and
// unregisterDispatch called from another thread hand the change over as an invocation and wait
// until it is done, so their callers must not hold anything that a callback of this dispatcher
// waits for. Callbacks run one at a time on the dispatcher thread: a slow callback delays every
// descriptor and every event of this dispatcher.
//
// Wake-up: every post() writes one byte "E" into the pipe, and every byte read runs at most one
// event, so descriptor callbacks and events interleave fairly. The write end is non-blocking:
// a poster never waits for the dispatcher.
//
// Lifecycle: running from the end of the constructor until a quit event (quit() or the
// destructor) or a failing poll(). Shared by its users through std::shared_ptr; the last
// reference must not be dropped on the dispatcher's own thread.
class SocketDispatcher : public Task {
public:
    static constexpr int MaxDescriptors = 100;

    // Builds the tables and the wake-up pipe (a failing pipe() ends the process with status
    // 1), names the thread "SocketDispatcher" and starts it. Throws std::runtime_error, with
    // no descriptor left open and no thread started, when the pipe's read end does not fit
    // the tables (100 or more descriptors open): such a dispatcher would never wake up.
    SocketDispatcher();
    // Quits and joins the thread, then closes every descriptor still registered and the pipe.
    ~SocketDispatcher() override;

    // Enters fd with its requested poll() events and its callback (called with fd; its result
    // is ignored). Replaces an earlier registration of fd. Any thread; returns once the entry
    // is in the table (on the dispatcher thread: at once; the new descriptor is polled from the
    // next pass). False, with a log line, for a descriptor that does not fit the tables
    // (negative, or 100 and above), and when the dispatcher no longer runs.
    bool registerDispatch(int fd, std::function<int(int)> callback, short events);

    // Closes fd and empties its entry. Any thread; returns once done. A descriptor that is not
    // registered is left alone (not closed).
    void unregisterDispatch(int fd);

    // True when fd fits the tables (0 to 99).
    bool canAccept(int fd) const;

    // Queues the event on the task (block: wait for room) and wakes the poll loop. Returns
    // whether the event was queued; the wake-up byte is written either way.
    bool post(Event* event, bool block) override;

    // Dispatcher thread only: the halves of registerDispatch and unregisterDispatch that change
    // the tables. registerDispatch_p takes a SocketCallback_t and frees it.
    void registerDispatch_p(void* record);
    void unregisterDispatch_p(int fd);

    // Dispatcher thread only: changes the poll() events of a registered descriptor (0: only
    // hang-ups and errors wake its callback); false when fd is not registered.
    bool setEvents_p(int fd, short events);

    // Dispatcher thread only: whether fd is registered.
    bool isRegistered(int fd) const;

    // Dispatcher thread only (or after the thread has ended): unregisters, and so closes, every
    // registered descriptor, the wake-up pipe's read end included.
    void unregisterAll();

    // True on the dispatcher's own thread.
    bool onDispatcherThread() const { return Thread::getCurrent() == this; }

protected:
    // For a subclass: builds everything but does not start the thread. The subclass calls
    // start() at the end of its own constructor, once the object is whole; a thread started
    // by the base would run while the subclass is still being built (and its type still
    // changing). Such a subclass also quits the thread at the start of its destructor.
    struct DeferStart {};
    // Throws as the public constructor does.
    explicit SocketDispatcher(DeferStart);

    // The poll loop.
    void run() override;

    // Calls the callback of every descriptor that poll() reported (POLLIN, POLLPRI, POLLERR or
    // POLLHUP), so that it reads the end of its stream. A descriptor that reports only a
    // hang-up or error again after its callback has seen one is unregistered (and closed) with
    // a log line; one that poll() finds not open (POLLNVAL) is emptied without a close. Either
    // would otherwise make poll() return at once for ever. A callback may register or
    // unregister descriptors: an entry emptied in this pass is not called any more.
    void dispatch();

    // Callback of the wake-up pipe's read end: reads one byte and runs at most one event.
    int WakeupFn(int fd);

private:
    static int dummy(int) { return 0; }
    void setUp();
    void retireCallback(int fd);

    struct pollfd mPollTable[MaxDescriptors];
    std::function<int(int)> mCallbacks[MaxDescriptors];
    bool mHangups[MaxDescriptors] = {}; // the last report of the entry was a hang-up or error only
    int mPollCount;                     // one past the highest entry poll() looks at
    int mWakeRead;
    int mWakeWrite;
    int mRunningCallback;             // descriptor whose callback runs now, -1 between calls
    std::function<int(int)> mRetired; // a running callback that was replaced or unregistered
};
