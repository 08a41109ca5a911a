#include "basis/Serializeable.h"

#include <cstdint>
#include <ios>
#include <iostream>

#include "basis/ByteStream.h"

ZELSerializeable::~ZELSerializeable() = default;

namespace {

constexpr std::streamsize HeaderSize = 5; // u8 class id, u32 class version

uint32_t majorOf(uint32_t version) {
    return version & 0xFFFFu;
}
uint32_t minorOf(uint32_t version) {
    return version >> 16;
}

} // namespace

ByteStream& operator<<(ByteStream& out, ZELSerializeable const& object) {
    uint32_t const version = object.classVersion();
    unsigned char const header[HeaderSize] = {
        static_cast<unsigned char>(object.classID() & 0xFF),
        static_cast<unsigned char>(version & 0xFF),
        static_cast<unsigned char>((version >> 8) & 0xFF),
        static_cast<unsigned char>((version >> 16) & 0xFF),
        static_cast<unsigned char>((version >> 24) & 0xFF),
    };
    out.write(reinterpret_cast<char const*>(header), HeaderSize);
    object.serialize(out);
    return out;
}

ByteStream& operator>>(ByteStream& in, ZELSerializeable& object) {
    unsigned char header[HeaderSize];
    in.read(reinterpret_cast<char*>(header), HeaderSize);
    // A ByteStream throws on a short read by itself; this guards a stream whose exceptions
    // were switched off by its owner.
    if (in.gcount() != HeaderSize)
        throw std::ios_base::failure("ZELSerializeable: short class header");

    // header[0] is the class id: it is not checked against anything.
    uint32_t const got = uint32_t(header[1]) | uint32_t(header[2]) << 8 |
                         uint32_t(header[3]) << 16 | uint32_t(header[4]) << 24;
    uint32_t const expected = object.classVersion();
    if (majorOf(got) != majorOf(expected)) {
        std::cerr << "ZELSerializeable - deserialize .. Major version's dont match!" << majorOf(got)
                  << "!=" << majorOf(expected) << "\n";
    } else if (minorOf(got) != minorOf(expected)) {
        std::cerr << "ZELSerializeable - deserialize .. Minor version's dont match!" << minorOf(got)
                  << "!=" << minorOf(expected) << "\n";
    }
    // A mismatch is reported, never refused: the body is read with the current layout.
    object.deserialize(in);
    return in;
}
