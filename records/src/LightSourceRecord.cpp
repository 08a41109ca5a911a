/*
 * Stores a timestamp, a value and a wrapping operating-time counter, followed by an extension that
 * is present when client is non-zero. serialize writes the base fields and then calls serialize2,
 * and the two read methods follow the same order. The stream carries no flag for the extension, so
 * client has to match the writer's choice before deserialize is called.
 */
#include "records/LightSourceRecord.h"

#include "Wire.h"

LightSourceRecord::LightSourceRecord(const TimeStamp& when, int v, long accumulated)
    : timeStamp(when), value(v), accumulatedTime(accumulated) {}

void LightSourceRecord::setTimeStamp(const TimeStamp& when) {
    timeStamp = when;
}

void LightSourceRecord::setClient(unsigned short c) {
    client = c;
    // The timestamp tests its own client to decide on its extension, so both must change together
    // or the fields behind it would shift.
    timeStamp.setClient(c);
}

void LightSourceRecord::updateOperatingTime(int add, long addAccumulated) {
    // Counters wrap rather than overflow.
    operatingTime = static_cast<std::int32_t>(static_cast<std::uint32_t>(operatingTime) +
                                              static_cast<std::uint32_t>(add));
    accumulatedTime = static_cast<std::int64_t>(static_cast<std::uint64_t>(accumulatedTime) +
                                                static_cast<std::uint64_t>(addAccumulated));
}

std::string LightSourceRecord::opTimeAsText() const {
    return std::to_string(operatingTime);
}

bool LightSourceRecord::isValid() const {
    return timeStamp.seconds > 0;
}

void LightSourceRecord::serialize(std::ostream& os) const {
    timeStamp.serialize(os);
    recwire::putI32(os, value);
    recwire::putI32(os, operatingTime);
    serialize2(os);
}

void LightSourceRecord::serialize2(std::ostream& os) const {
    if (client == 0)
        return;
    recwire::putU32(os, version);
    recwire::putU16(os, Size);
    timeStamp.serialize2(os);
    recwire::putI64(os, accumulatedTime);
}

void LightSourceRecord::deserialize(std::istream& is) {
    timeStamp.deserialize(is);
    value = recwire::getI32(is);
    operatingTime = recwire::getI32(is);
    deserialize2(is);
}

void LightSourceRecord::deserialize2(std::istream& is) {
    if (client == 0)
        return;
    version = recwire::getU32(is);
    std::uint16_t stored = recwire::getU16(is);
    timeStamp.deserialize2(is);
    // A record of major 1 or below has no accumulated time on the stream; the field then keeps the
    // value it had before the read.
    if (recwire::majorOf(version) > 1)
        accumulatedTime = recwire::getI64(is);
    recwire::skip(is, recwire::excess(stored, Size));
}
