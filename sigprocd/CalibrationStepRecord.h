#pragma once

#include "basis/ByteBuf.h"
#include "basis/Var.h"

namespace sigprocd {

// The payload of the calibration messages and their answers: the i32 step code, written raw,
// then the value as a NetworkData with its class header (class id 5, version 1, Var type, u16
// length, payload). A code without a value carries a CharType value. Built in a buffer of
// capacity 250: a Float record is 16 bytes, a Bool record 13.
struct CalibrationStepRecord {
    int code = 0;
    Var value;

    ByteBuf toByteBuf() const;
    // Reads a record from a signal's ByteBuf value. A value that is no ByteBuf, or a record
    // shorter than its code and value, throws (std::logic_error or std::ios_base::failure).
    static CalibrationStepRecord parse(const Var& payload);
};

} // namespace sigprocd
