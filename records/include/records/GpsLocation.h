#pragma once

// Position of a record: four floats in the order of the constructor's arguments. No program
// of the system has a position source: producers pass four NaN (bits 0x7fc00000) and no reader
// interprets the values.
//
// Byte form: the four floats (16 bytes). Extension (only while `client` is not 0): u32 class
// version, u16 Size. A plain value; one thread at a time.

#include <cstdint>

#include "basis/Serializeable.h"

class GpsLocation : public ZELSerializeable {
public:
    static constexpr unsigned char ClassId = 131;
    static constexpr std::uint32_t ClassVersion = 1;
    static constexpr unsigned short Size = 22;       // base 16 + extension 6
    static constexpr unsigned short recordSize = 22; // full form
    static constexpr unsigned short DefaultClient = 22;

    // The "no position" value, bits 0x7fc00000.
    static float noPosition();

    GpsLocation(float a, float b, float c, float d);

    void setClient(unsigned short c) { client = c; }
    unsigned short getClient() const { return client; }

    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return version; }
    void serialize2(std::ostream& os) const override;
    void deserialize2(std::istream& is) override;

    float position[4];
    std::uint32_t version = ClassVersion;
    unsigned short client = DefaultClient;
};
