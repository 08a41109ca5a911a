#pragma once

#include "basis/Var.h"

#include <functional>
#include <memory>

class Task;

// The receiving end of a signal: bound on a Signaller for one signal identifier, or for all of
// them with Signal::ANY (0xFFFF), it is called once per matching emission.
//
// signal() runs in the emitting thread, with no lock of the emitter held: it may emit again on
// any signaller, and bind or unbind on any, the emitting one included.
class Connection {
public:
    explicit Connection(unsigned short signalId);
    virtual ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Receives its own copy of the value and the identifier actually emitted (which, for a
    // connection bound with ANY, differs from signalId()).
    virtual void signal(Var value, unsigned short id) = 0;

    // The identifier this connection accepts; ANY accepts every signal.
    unsigned short signalId() const { return mSignalId; }

protected:
    const unsigned short mSignalId;
};

// Calls its function at once, in the emitting thread. For a Timer that is the timer-pool
// thread, for socket input the dispatcher thread.
class DirectConnection : public Connection {
public:
    using Function = std::function<void(Var, unsigned short)>;

    DirectConnection(unsigned short signalId, Function function);
    ~DirectConnection() override;

    // Throws std::bad_function_call in the emitting thread when the function is empty.
    void signal(Var value, unsigned short id) override;

private:
    Function mFunction;
};

// Moves the handler onto a Task: signal() wraps a copy of the value into a SignalEvent and
// posts it to the task without blocking (a full queue drops it); the task's thread later calls
// dispatch(), one event at a time, in arrival order.
//
// Ownership: must itself be owned by a std::shared_ptr, since every event it posts holds a
// shared pointer to it (signal() on a connection not owned that way throws std::bad_weak_ptr).
// It keeps its task alive, and each queued event keeps the connection (with its function and
// everything the function captured) alive until the event has been handled, even after
// unbind or after the emitting signaller is gone.
class QueuedConnection : public Connection, public std::enable_shared_from_this<QueuedConnection> {
public:
    using Function = std::function<void(Var, unsigned short)>;

    QueuedConnection(unsigned short signalId, std::shared_ptr<Task> task, Function function);
    ~QueuedConnection() override;

    // Emitting thread: posts a SignalEvent, never waits.
    void signal(Var value, unsigned short id) override;

    // Task thread: calls the function. Throws std::bad_function_call when it is empty.
    void dispatch(Var value, unsigned short id);

    const std::shared_ptr<Task>& task() const { return mTask; }

private:
    std::shared_ptr<Task> mTask;
    Function mFunction;
};
