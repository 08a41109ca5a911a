/*
 * Hands an emission over from the source's thread to a task's queue, and sorts signal identifiers
 * into those that may wait for space and those meant for the asker.
 */
#include "RouteConnection.h"

#include "basis/Signal.h"

namespace ZEZ_KAR2204 {

bool isBulkReply(unsigned short id) {
    return id == Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK ||
           id == Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK;
}

bool isAskerReply(unsigned short id) {
    switch (id) {
    case Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK:
    case Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK:
    case Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK:
    case Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK:
    case Signal::ZEZ_USER_DOWNLOAD_FILE_PIECE:
    case Signal::ZEZ_USER_FILE_ACK:
    case Signal::ZEZ_USER_DATETIME_ACK:
        return true;
    default:
        return false;
    }
}

// `owned` is there just to keep the task alive; signal works through the weak pointer in both
// modes.
RouteConnection::RouteConnection(unsigned short signalId, const std::shared_ptr<Task>& task,
                                 Function function, bool owning)
    : Connection(signalId), owned(owning ? task : nullptr), task(task),
      function(std::move(function)) {}

void RouteConnection::signal(Var value, unsigned short id) {
    std::shared_ptr<Task> target = task.lock();
    if (!target)
        return;
    // The posted call carries its own copy of the function, so it can still run after the
    // connection has been unbound and destroyed.
    Function run = function;
    target->invokeAsync([run, value, id](Var, unsigned short) { run(value, id); },
                        isBulkReply(id) ? Task::AsyncBlockingPost : 0);
}

} // namespace ZEZ_KAR2204
