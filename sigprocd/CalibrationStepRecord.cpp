/*
 * Turns a step record into message bytes and back: toByteBuf writes the code and then the value,
 * and parse must read them in that same order.
 */
#include "CalibrationStepRecord.h"

#include "basis/ByteStream.h"
#include "basis/NetworkData.h"

#include <cstdint>

namespace sigprocd {

ByteBuf CalibrationStepRecord::toByteBuf() const {
    NetworkData wire = value.toNetType();
    ByteBuf buffer(250);
    ByteStream stream(&buffer);
    // A fixed 32-bit copy keeps the code at four bytes whatever the size of int.
    const int32_t raw = code;
    stream.write(reinterpret_cast<const char*>(&raw), sizeof raw);
    stream << wire;
    return buffer;
}

CalibrationStepRecord CalibrationStepRecord::parse(const Var& payload) {
    ByteBuf buffer = payload.toByteBufType();
    ByteStream stream(&buffer);
    int32_t raw = 0;
    stream.read(reinterpret_cast<char*>(&raw), sizeof raw);
    NetworkData wire(0, 0, nullptr);
    stream >> wire;
    CalibrationStepRecord record;
    record.code = raw;
    record.value = Var(wire);
    return record;
}

} // namespace sigprocd
