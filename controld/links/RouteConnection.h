#pragma once

#include "basis/Connection.h"
#include "basis/Task.h"

#include <functional>
#include <memory>

namespace ZEZ_KAR2204 {

// The log services answer a records request with thousands of replies emitted in a row from
// one handler, more than a task's queue holds: those are posted waiting for space, never
// dropped.
bool isBulkReply(unsigned short id);

// The answers to a request that only its asker can use (records, ranges, file pieces, the
// clock, upload acknowledgements): a server with several peers sends them to the one that
// asked. Everything else (events, parameter sets, states) is broadcast.
bool isAskerReply(unsigned short id);

// Runs `function` with the emitted value on `task`'s thread. Bulk replies wait for queue
// space; every other signal is dropped when the queue is full. With `owning` false the
// connection does not keep the task alive and drops what arrives once it is gone.
class RouteConnection : public Connection {
public:
    using Function = std::function<void(const Var&, unsigned short)>;
    RouteConnection(unsigned short signalId, const std::shared_ptr<Task>& task, Function function,
                    bool owning = true);
    void signal(Var value, unsigned short id) override;

private:
    std::shared_ptr<Task> owned;
    std::weak_ptr<Task> task;
    Function function;
};

} // namespace ZEZ_KAR2204
