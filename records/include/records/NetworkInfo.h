#pragma once

// Empty network-information records: no fields, empty byte form, no extension. No program of
// the system exchanges them.

#include <cstdint>

#include "basis/Serializeable.h"

class NetworkInfo : public ZELSerializeable {
public:
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    void serialize2(std::ostream&) const override {}
    void deserialize2(std::istream&) override {}
    std::uint32_t classVersion() const override { return 1; }
};

class IPInfo : public NetworkInfo {
public:
    static constexpr unsigned char ClassId = 135;
    int classID() const override { return ClassId; }
};

class CANInfo : public NetworkInfo {
public:
    static constexpr unsigned char ClassId = 134;
    int classID() const override { return ClassId; }
};
