#pragma once

#include "basis/Var.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Connection;

// Base of every object that emits signals. Receivers bind a Connection for one identifier (or
// for Signal::ANY); __signal() calls every matching connection in bind order, in the emitting
// thread.
//
// Threads: emission may run on any thread and on several at once. An emission calls the
// connections of a snapshot of the list taken when it starts, and holds no lock of this
// signaller while a connection runs: a handler that emits on another signaller whose handlers
// emit back on this one (on any thread) cannot close a lock-order cycle through signals.
// Once unbind() or unbindAll() has returned, no emission calls that connection any more: they
// wait for calls of it that other threads are running, also when another thread took it out
// first and is still waiting itself. A handler that runs inside an emission (a
// DirectConnection, a socket sender) may emit again on this signaller and may bind and unbind
// on it, even its own connection (its own running call is not waited for); a connection bound
// during an emission is called from the next emission on.
//
// The one call an unbind does not wait for, besides its own thread's: a call that is itself
// waiting, in an unbind of its own, for the handler that called this unbind (two handlers on
// two threads that unbind each other, directly or through a chain of such waits). Those two
// could never both finish; the unbind that would close the circle returns without that call,
// which goes on (its connection still alive) once this handler has returned.
//
// A handler may destroy the signaller that runs it (drop the last reference to it): the
// emission keeps what it still needs alive and calls none of the connections that went.
class Signaller {
public:
    Signaller();
    // Unbinds every connection.
    virtual ~Signaller();

    Signaller(const Signaller&) = delete;
    Signaller& operator=(const Signaller&) = delete;

    // Stores the connection under the next handle (0, 1, 2 ... per signaller; never reused)
    // and returns that handle.
    int bind(std::shared_ptr<Connection> connection);

    // Removes the connection with that handle; an unknown handle is ignored. Waits until
    // other threads' calls of that connection have returned. Events that a queued connection
    // posted earlier are still handled.
    void unbind(int handle);

    void unbindAll();

    // The name used in trace lines ("unknown" until set).
    void LogName(const std::string& name);

    // Always 0 here.
    virtual int propCount() const;

    // Emits: each connection whose identifier equals id or is ANY receives a fresh copy of
    // value and id, in handle order. Nothing is queued by the signaller itself: on return
    // direct receivers have run and queued receivers have their events in their tasks.
    virtual void __signal(unsigned short id, const Var& value);

protected:
    // Identifiers whose emission is logged as "<log name>: Signal OUT= <name>". Empty unless
    // a subclass fills it before the signaller is shared between threads.
    std::list<unsigned short> mTracedSignals;
    std::string mLogName;

private:
    struct BoundConnection;
    // The bindings and their lock, shared with every running emission so that an emission
    // outlives a handler that destroys this signaller.
    struct State;

    // Waits until no thread but this one (and those that wait for it, see above) runs a call
    // of the binding, which is unbound already. Returns whether such calls still run.
    static bool awaitCalls(State& state, BoundConnection& binding);
    // After awaitCalls() by the thread that took the binding out: forgets it, and releases its
    // connection (in the calling thread, outside every lock) unless a call still runs.
    static void finishRetire(State& state, const std::shared_ptr<BoundConnection>& binding,
                             bool callsLeft);

    const std::shared_ptr<State> mState;
};
