#pragma once

#include "basis/Event.h"
#include "basis/Mutex.h"
#include "basis/Thread.h"
#include "basis/Var.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>

// A thread with an event loop over a bounded ring of events. Handlers addressed to the task
// (queued signals, invoked functions, state transitions) run one at a time on its thread, in
// queue order, so state that only the task's handlers touch needs no lock.
//
// Lifecycle: constructed (posts queue up to 1501 events, later ones are refused) -> started
// with Thread::start() -> quitting (a QuitEvent is queued; everything before it still runs) ->
// ended (posts are refused) -> joined by quit().
//
// A handler that throws does not end the program: the loop logs one line naming the task, the
// signal and the error, and goes on with the next event.
//
// A subclass with a loop of its own (a poll loop) overrides run() and post(): its run() sets
// mRunning, takes events with takeNextEvent() (or takeEvent()) on each wake-up and hands them
// to handleEvents(); it ends when mRunning is false, which handleEvents() does for a QuitEvent.
// Its post() calls Task::post() and then wakes its loop.
class Task : public Thread {
public:
    // Bit flags of invokeAsync.
    enum AsyncFlags {
        AsyncBlockingPost = 1, // wait for queue space instead of dropping
        AsyncWaitDone = 2,     // return only after the function has run
    };

    static constexpr unsigned long QueueCapacity = 3000;
    static constexpr unsigned long OverloadMark = 1500;

    Task();
    // Events still queued are not run; auto-delete ones are freed. The task must have been
    // quit before.
    ~Task() override;

    // Any thread. Queues the event and returns true, or refuses it and returns false; a refused
    // auto-delete event is deleted. Once queued the event belongs to the task.
    //  - Above OverloadMark queued events the task is overloaded; while its thread is not
    //    running (not yet started) it then refuses every further event. A task whose loop has
    //    ended refuses every event.
    //  - block false: a full queue refuses the event and counts it as dropped.
    //  - block true: waits for space, and gives up (refused) when the loop ends meanwhile. On
    //    the task's own thread it cannot wait (only this thread makes space), so there a full
    //    queue refuses the event like a non-blocking post.
    virtual bool post(Event* event, bool block);

    // Posts a QuitEvent (waiting for space) and joins the thread; every event queued before
    // it has run when quit() returns. Events left behind it are freed, never run. A second
    // call does nothing. A task quit before it was started is ended at once: its queued
    // events are freed, later posts are refused and a later start() starts no thread. Meant
    // for other threads: called on the task's own thread it only queues the end of the loop
    // (ending it at once when the queue is full), and a later quit() from another thread
    // joins.
    virtual void quit();

    // Runs one event on the calling thread (the loop's, or a subclass loop's) and deletes it
    // when auto-delete. A null event is ignored.
    void handleEvents(Event* event);

    // Runs the function on the task's thread, after every event queued before it, with the
    // caller's request origin current (RequestOrigin); it receives an Int32Type value 0 and
    // the identifier 0. flags: AsyncBlockingPost, AsyncWaitDone or
    // both (0: drop when full, return at once). With AsyncWaitDone a refused event is freed
    // and the call returns without the function having run. Called with AsyncWaitDone on the
    // task's own thread, the function runs at once in place (waiting would never end).
    void invokeAsync(const std::function<void(Var, unsigned short)>& function, int flags);

    // True when ZEL_RESTART is set and its value, read as a decimal number, is not 0. Read at
    // every call.
    static bool restartCheck();

    // Read by the task debugger: only tasks with mPingEnabled are pinged, and a task is no
    // longer pinged once it has not answered for mPingTimeout milliseconds.
    std::atomic<bool> mPingEnabled;
    std::atomic<unsigned long> mPingTimeout;

protected:
    // The event loop; a subclass may override it to do work on the task's thread first and
    // then call Task::run().
    void run() override;

    // The number of queued events.
    unsigned long queuedEvents() const;

    // Waits while the queue is empty, then removes and returns the oldest event.
    Event* takeEvent();

    // Removes and returns the oldest event, or null at once when the queue is empty.
    Event* takeNextEvent();

    // Queue state for subclasses and diagnostics. Overloaded: the last post found more than
    // OverloadMark events queued. Overflowed / dropped: non-blocking posts found the queue full
    // since the last successful non-blocking post, and how many.
    bool isOverloaded() const { return mOverloaded.load(); }
    bool hasOverflowed() const { return mOverflowed.load(); }
    unsigned long droppedEvents() const { return mDropped.load(); }

    // The loop runs while true. Set by run(), cleared by handleEvents() for a QuitEvent.
    std::atomic<bool> mRunning;

    // Identifiers whose handling is logged as "<thread name>: Signal IN= <name>". Empty unless
    // a subclass fills it before the task starts.
    std::list<unsigned short> mTracedSignals;

private:
    Event* removeOldestLocked();
    void discardQueued();
    // What a QuitEvent does: the loop ends after the current event and posts are refused.
    void endLoop();
    // Runs a handler; an exception it throws is logged as "<task>: <what> <signal> threw:
    // <error>" and goes no further.
    template <class F> void guarded(const char* what, unsigned short id, F&& handler);
    void logHandlerError(const char* what, unsigned short id, const char* error);

    mutable Mutex mQueueMutex; // guards the ring
    Cond mNotEmpty;            // signalled after each post
    Cond mNotFull;             // signalled after each removal
    std::unique_ptr<Event*[]> mRing;
    unsigned long mHead;
    unsigned long mCount;

    std::atomic<bool> mOverloaded;
    std::atomic<bool> mOverflowed;
    std::atomic<unsigned long> mDropped;
    bool mLoopEnded;       // guarded by mQueueMutex: a QuitEvent has been handled
    unsigned mFullWaiters; // guarded by mQueueMutex: blocking posts waiting for space

    Mutex mQuitMutex; // serialises quit()
    bool mQuitDone;   // guarded by mQuitMutex
};
