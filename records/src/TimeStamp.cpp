/*
 * Holds a time as 32-bit seconds and nanoseconds, 8 bytes on the stream. The enclosing record
 * calls serialize2 or deserialize2 separately, after its base fields; both do nothing while client
 * is 0.
 */
#include "records/TimeStamp.h"

#include <ctime>

#include "Wire.h"

TimeStamp TimeStamp::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    TimeStamp t;
    // Only the low 32 bits of the seconds are kept, so 2147483648 becomes negative.
    t.seconds = static_cast<std::int32_t>(static_cast<std::uint32_t>(ts.tv_sec));
    t.nanoseconds = static_cast<std::int32_t>(ts.tv_nsec);
    return t;
}

void TimeStamp::serialize(std::ostream& os) const {
    recwire::putI32(os, seconds);
    recwire::putI32(os, nanoseconds);
}

void TimeStamp::deserialize(std::istream& is) {
    seconds = recwire::getI32(is);
    nanoseconds = recwire::getI32(is);
}

void TimeStamp::serialize2(std::ostream& os) const {
    if (client == 0)
        return;
    recwire::putU32(os, version);
    recwire::putU16(os, Size);
}

void TimeStamp::deserialize2(std::istream& is) {
    if (client == 0)
        return;
    version = recwire::getU32(is);
    std::uint16_t stored = recwire::getU16(is);
    recwire::skip(is, recwire::excess(stored, Size));
}
