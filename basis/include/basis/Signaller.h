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
// wait for calls of it that other threads are running. A handler that runs inside an emission
// (a DirectConnection, a socket sender) may emit again on this signaller and may bind and
// unbind on it, even its own connection (its own running call is not waited for); a
// connection bound during an emission is called from the next emission on.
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
    using BoundList = std::vector<std::shared_ptr<BoundConnection>>;

    // Marks the binding unbound, waits for other threads' running calls of it, then releases
    // its connection (in the calling thread, outside every lock of this signaller) unless this
    // thread is itself inside that call.
    void retireBound(BoundConnection& binding);

    // Copy on write: an emission keeps the list it started with; bind and unbind replace it.
    std::shared_ptr<const BoundList> mBoundList; // guarded by mBoundMutex
    int mNextHandle;                             // guarded by mBoundMutex
    std::mutex mBoundMutex;
    // Woken when a call of an unbound connection returns; waited on with mBoundMutex.
    std::condition_variable mBoundCallReturned;
};
