#pragma once

#include "basis/Mutex.h"
#include "basis/RequestOrigin.h"
#include "basis/Var.h"

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>

class QueuedConnection;
class Signaller;
class State;

// An entry of a Task's queue. The task that handles an auto-delete event deletes it; an event
// that is not auto-delete stays with the poster that waits for it.
class Event {
public:
    enum Types_t {
        SignalEventType = 0,
        InvokeEventType = 1,
        QuitEventType = 2,
        TransitionEventType = 3,
    };

    Event(Types_t type, bool autoDelete);
    virtual ~Event();

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Writes "Event".
    virtual void dump(std::ostream& os) const;

    Types_t type;
    bool autoDelete;
};

// A signal carried to a task by a QueuedConnection: owns its copy of the value and keeps the
// connection alive until it has been handled. It takes the poster's current request origin
// along, which is current again while its handler runs (RequestOrigin). Always auto-delete.
//
// Memory: blocks come from the class free list under mMemMutex and return to it, never to the
// heap, so steady traffic allocates nothing.
class SignalEvent : public Event {
public:
    SignalEvent(std::shared_ptr<QueuedConnection> connection, Var value, unsigned short id);
    ~SignalEvent() override;

    // "SignalEvent data: { SignalName: <name> Value: <value as text>  }"
    void dump(std::ostream& os) const override;

    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

    std::shared_ptr<QueuedConnection> mConnection;
    Var mValue;
    unsigned short mSignal;
    std::shared_ptr<RequestOrigin> mOrigin; // RequestOrigin::current() of the poster

    static void* mFreeList;       // first free block; guarded by mMemMutex
    static unsigned long mFree;   // blocks in the free list
    static unsigned long mAllocs; // blocks ever taken from the heap
    static Mutex& mMemMutex;
};

// A function to run on a task's thread (Task::invokeAsync). Auto-delete unless the poster
// waits for it: then the task only marks it done (signal()) and the poster deletes it. Like a
// SignalEvent it takes the poster's current request origin along, current again while the
// function runs.
class InvokeEvent : public Event {
public:
    using Function = std::function<void(Var, unsigned short)>;

    // Copies the function; not done.
    InvokeEvent(const Function& function, bool autoDelete);
    ~InvokeEvent() override;

    // Writes "InvokeEvent".
    void dump(std::ostream& os) const override;

    // Task thread, after the function has run: marks the event done and wakes the waiting
    // poster. A waited-for event must not be touched after this call.
    void signal();

    // Poster thread: waits until signal() has been called.
    void waitDone();

    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

    Function mFunction;
    std::shared_ptr<RequestOrigin> mOrigin; // RequestOrigin::current() of the poster

    static void* mFreeList;       // guarded by mMemMutex
    static unsigned long mAllocs; // blocks ever taken from the heap
    static Mutex& mMemMutex;

private:
    bool mDone; // guarded by mMutex
    Mutex mMutex;
    Cond mCond;
};

// Ends a task's loop. Always auto-delete; an ordinary heap object.
class QuitEvent : public Event {
public:
    QuitEvent();
    ~QuitEvent() override;
};

// One transition of a state machine: when `sender` emits `signal` while `from` is the active
// state, the machine goes to `to`. A plain record, copied by value.
struct Transition {
    Transition(State* from, Signaller* sender, unsigned short signal, State* to);

    State* from;
    Signaller* sender;
    unsigned short signal;
    State* to;
};

// A detected transition, carried to the machine's own thread. Always auto-delete; pooled like
// SignalEvent.
class TransitionEvent : public Event {
public:
    explicit TransitionEvent(const Transition& transition);
    ~TransitionEvent() override;

    // Writes "TransitionEvent".
    void dump(std::ostream& os) const override;

    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

    Transition mTransition;

    static void* mFreeList;       // guarded by mMemMutex
    static unsigned long mAllocs; // blocks ever taken from the heap
    static Mutex& mMemMutex;
};
