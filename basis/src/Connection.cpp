/*
 * Delivers a signal to a stored function. A direct connection calls it at once on the signalling
 * thread; a queued one posts an event to its task and leaves the call to dispatch.
 */
#include "basis/Connection.h"

#include "basis/Event.h"
#include "basis/Task.h"

#include <utility>

Connection::Connection(unsigned short signalId) : mSignalId(signalId) {}

Connection::~Connection() = default;

DirectConnection::DirectConnection(unsigned short signalId, Function function)
    : Connection(signalId), mFunction(std::move(function)) {}

DirectConnection::~DirectConnection() = default;

void DirectConnection::signal(Var value, unsigned short id) {
    mFunction(std::move(value), id);
}

QueuedConnection::QueuedConnection(unsigned short signalId, std::shared_ptr<Task> task,
                                   Function function)
    : Connection(signalId), mTask(std::move(task)), mFunction(std::move(function)) {}

QueuedConnection::~QueuedConnection() = default;

void QueuedConnection::signal(Var value, unsigned short id) {
    // shared_from_this throws std::bad_weak_ptr for a connection not owned by a shared_ptr.
    std::shared_ptr<QueuedConnection> self = shared_from_this();
    // The event receives its own shared reference to the connection, so that the connection can
    // still be there when the event's turn comes, even if others have dropped it.
    mTask->post(new SignalEvent(std::move(self), std::move(value), id), false);
}

void QueuedConnection::dispatch(Var value, unsigned short id) {
    mFunction(std::move(value), id);
}
