#pragma once

// A test-result record (no program of the system exchanges or stores one).
//
// Byte form: the time stamp's base form (8 bytes), then a packed 35-byte block of results:
//    0  byte: two 2-bit results in bits 0-1 and 2-3
//    1  byte: two 2-bit results in bits 0-1 and 2-3 (not part of the text form)
//    2  byte: three 2-bit results in bits 0-1, 2-3 and 4-5
//    3  four i32 results (unaligned)
//   19  four f32 results
// 43 bytes in all; no extension. A 2-bit result reads as a signed number (-2 to 1); -1 there,
// -1 in an integer result and -1.0 in a real result mean "not available" ("n/a" in the text).
//
// A plain value; one thread at a time.

#include <cstdint>
#include <ostream>
#include <string>

#include "basis/Serializeable.h"
#include "records/TimeStamp.h"

class TestRecord : public ZELSerializeable {
public:
    static constexpr unsigned char ClassId = 140;
    static constexpr std::uint32_t ClassVersion = 1;
    static constexpr int BlockSize = 35;
    static constexpr int ByteSize = 43;

    // TimeStamp::now(); every result "not available", unused bits 0.
    TestRecord();

    // 2-bit result `slot` (0 or 1 of byte 0, 0 or 1 of byte 1, 0 to 2 of byte 2) as -2 to 1.
    static int twoBitResult(std::uint8_t byte, int slot);

    // "n/a" for -1, else the decimal number.
    static std::string fmt(int value);

    // The time stamp's seconds as UTC "%Y/%m/%d %H:%M:%S", ";", then 13 results through fmt
    // separated by ";": the two 2-bit results of byte 0, the three of byte 2, the four integers
    // and the four reals truncated toward zero. Returns the stream.
    std::ostream& asText(std::ostream& os) const;

    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void serialize2(std::ostream&) const override {}
    void deserialize2(std::istream&) override {}
    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return version; }

    TimeStamp timeStamp;
    std::uint8_t bits[3];
    std::int32_t ints[4];
    float reals[4];

private:
    std::uint32_t version = ClassVersion;
};
