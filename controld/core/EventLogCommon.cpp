/*
 * Helpers for services that keep a log: they turn records into bytes, tie signals to a task so
 * that the ties can be undone as a group, and send a long answer in pieces. The sending loop
 * learns its progress solely from the remaining count that `take` returns, so it needs no
 * knowledge of the log behind it.
 */
#include "EventLogCommon.h"

#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/Log.h"
#include "records/GpsLocation.h"
#include "records/TimeStamp.h"

#include <utility>

namespace ZEZ_KAR2204 {

EventMsg systemNotice(EventMsg::Code code) {
    const float none = GpsLocation::noPosition();
    return EventMsg(TimeStamp::now(), GpsLocation(none, none, none, none), code);
}

ByteBuf serialized(const ZELSerializeable& record, unsigned long reserve) {
    ByteBuf bytes(reserve);
    ByteStream out(&bytes);
    out << record;
    out.flush();
    return bytes;
}

int bindQueued(Signaller& source, unsigned short id, const std::shared_ptr<Task>& task,
               std::function<void(const Var&)> handler) {
    return source.bind(std::make_shared<QueuedConnection>(
        id, task, [handler = std::move(handler)](Var value, unsigned short) { handler(value); }));
}

void QueuedBindings::bind(Signaller& source, unsigned short id, const std::shared_ptr<Task>& task,
                          std::function<void(const Var&)> handler) {
    // The handle is kept beside the source that issued it, because unbinding needs both.
    mBound.emplace_back(&source, bindQueued(source, id, task, std::move(handler)));
}

void QueuedBindings::unbindAll() {
    for (const auto& [source, handle] : mBound)
        source->unbind(handle);
    mBound.clear();
}

void emitRecordReplies(unsigned count, const std::function<unsigned(ByteBuf&)>& take,
                       const std::function<void(const ByteBuf&)>& emit, const char* what) {
    constexpr unsigned long ReplyBytes = 65000;
    while (count != 0) {
        ByteBuf reply(ReplyBytes);
        const unsigned left = take(reply);
        // Progress means a strictly smaller count: with 100 left, a return of 60 is emitted and
        // the loop goes on, while 100 or more ends it with that reply unsent.
        if (left >= count) {
            ZELLogMsg(LogToBoth, "%s: records reply stopped with %u records left", what, count);
            return;
        }
        count = left;
        emit(reply);
    }
}

} // namespace ZEZ_KAR2204
