#pragma once

// Pieces shared by the event-log and the measurement-log service: the notices they make
// themselves, the class-header form of a record, and the loop that answers a records request.

#include "basis/ByteBuf.h"
#include "basis/Serializeable.h"
#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Var.h"
#include "records/EventMsg.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace ZEZ_KAR2204 {

// A system notification of the given code, stamped now, without a position (four NaN).
EventMsg systemNotice(EventMsg::Code code);

// The record with its class header (operator<<) in a fresh buffer with `reserve` bytes.
ByteBuf serialized(const ZELSerializeable& record, unsigned long reserve);

// Binds a queued connection for `id` on `source` that runs `handler` with the value on the
// task's thread; returns its handle on the source.
int bindQueued(Signaller& source, unsigned short id, const std::shared_ptr<Task>& task,
               std::function<void(const Var&)> handler);

// The queued connections a service bound on its sources. Each of them holds the service, so
// while they stay bound the service outlives its owners (and the sources it holds outlive
// theirs): a stopped service unbinds them all to be freed with its last owner. Bound before
// the task starts, unbound after it has ended; each source must outlive the service.
class QueuedBindings {
public:
    void bind(Signaller& source, unsigned short id, const std::shared_ptr<Task>& task,
              std::function<void(const Var&)> handler);
    void unbindAll();

private:
    std::vector<std::pair<Signaller*, int>> mBound;
};

// The replies of one records request of `count` records: `take` appends one reply to a fresh
// buffer of 65000 bytes and returns the records still to send, `emit` sends that reply. Every
// reply goes out from this one call, one after another, so none waits in a queue of its own.
// Ends when nothing is left, or when a reply made no progress (logged with `what`), so a log
// that cannot read on never holds the task forever.
void emitRecordReplies(unsigned count, const std::function<unsigned(ByteBuf&)>& take,
                       const std::function<void(const ByteBuf&)>& emit, const char* what);

// Answers a records request on either log (both have the same query operations).
template <class Log>
void answerRecordsRequest(Log& log, const Var& request, const char* what,
                          const std::function<void(const ByteBuf&)>& emit) {
    unsigned first = 0;
    unsigned short client = 0;
    unsigned count = log.SetupGetLogRecordsRange(request, &first, &client);
    emitRecordReplies(
        count,
        [&](ByteBuf& reply) {
            log.GetLogRecords(&first, &count, client, reply);
            return count;
        },
        emit, what);
}

// The LogRangeReply of either log, in a fresh buffer of `reserve` bytes.
template <class Log> ByteBuf rangeReply(Log& log, unsigned long reserve) {
    ByteBuf reply(reserve);
    log.GetLogRange(reply);
    return reply;
}

} // namespace ZEZ_KAR2204
