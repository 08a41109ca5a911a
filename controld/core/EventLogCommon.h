#pragma once

// Pieces shared by the event-log and the measurement-log service: the notices they make
// themselves, the class-header form of a record, and the loop that answers a records request.

#include "basis/ByteBuf.h"
#include "basis/Serializeable.h"
#include "records/EventMsg.h"

#include <functional>

namespace ZEZ_KAR2204 {

// A system notification of the given code, stamped now, without a position (four NaN).
EventMsg systemNotice(EventMsg::Code code);

// The record with its class header (operator<<) in a fresh buffer with `reserve` bytes.
ByteBuf serialized(const ZELSerializeable& record, unsigned long reserve);

// Answers one records request of `count` records: `take` appends one reply to a fresh buffer
// of 65000 bytes and returns the records still to send, `emit` sends that reply. Every reply
// goes out from this one call, one after another, so none waits in a queue of its own. Ends
// when nothing is left, or when a reply made no progress (logged with `what`), so a log that
// cannot read on never holds the task forever.
void emitRecordReplies(unsigned count, const std::function<unsigned(ByteBuf&)>& take,
                       const std::function<void(const ByteBuf&)>& emit, const char* what);

} // namespace ZEZ_KAR2204
