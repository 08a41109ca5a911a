#pragma once

#include "basis/Mutex.h"
#include "basis/Var.h"

#include <list>
#include <map>
#include <memory>
#include <string>

class Connection;

// Base of every object that emits signals. Receivers bind a Connection for one identifier (or
// for Signal::ANY); __signal() calls every matching connection in bind order, in the emitting
// thread, while holding the signaller's read lock.
//
// Threads: emission may run on any thread and on several at once. bind, unbind and unbindAll
// take the write lock, so once unbind() has returned no emission calls that connection any
// more. A handler that runs inside an emission (a DirectConnection, a socket sender) may emit
// again, also on this signaller (the read lock is taken recursively), but must not bind or
// unbind on this signaller: it would wait for its own read lock forever.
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

    // Removes the connection with that handle; an unknown handle is ignored. Events that a
    // queued connection posted earlier are still handled.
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
    std::map<int, std::shared_ptr<Connection>> mConnections; // guarded by mLock
    RWLock mLock;
    int mNextHandle; // guarded by mLock (write)
};
