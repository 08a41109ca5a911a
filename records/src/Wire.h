#pragma once

// Raw little-endian field codec shared by every record of the library.
//
// Records are written field after field with no padding, separator or length prefix; floats are
// IEEE 754 single precision. Reads that find fewer bytes than asked throw
// std::ios_base::failure, whether or not the stream has exceptions enabled (a ByteStream throws by
// itself; a plain std::istream only sets its state, which is turned into the same exception
// here), so a truncated record is always refused.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>

namespace recwire {

void putBytes(std::ostream& os, const void* data, std::size_t n);
void getBytes(std::istream& is, void* data, std::size_t n);
// Consumes n bytes that a newer writer appended; throws like getBytes when they are missing.
void skip(std::istream& is, std::size_t n);

inline void putU8(std::ostream& os, std::uint8_t v) {
    putBytes(os, &v, 1);
}

inline void putU16(std::ostream& os, std::uint16_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    putBytes(os, b, 2);
}

inline void putU32(std::ostream& os, std::uint32_t v) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
    putBytes(os, b, 4);
}

inline void putU64(std::ostream& os, std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
    putBytes(os, b, 8);
}

inline void putI32(std::ostream& os, std::int32_t v) {
    putU32(os, static_cast<std::uint32_t>(v));
}
inline void putI64(std::ostream& os, std::int64_t v) {
    putU64(os, static_cast<std::uint64_t>(v));
}
inline void putF32(std::ostream& os, float v) {
    putU32(os, std::bit_cast<std::uint32_t>(v));
}

inline std::uint8_t getU8(std::istream& is) {
    std::uint8_t v;
    getBytes(is, &v, 1);
    return v;
}

inline std::uint16_t getU16(std::istream& is) {
    unsigned char b[2];
    getBytes(is, b, 2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

inline std::uint32_t getU32(std::istream& is) {
    unsigned char b[4];
    getBytes(is, b, 4);
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | b[i];
    return v;
}

inline std::uint64_t getU64(std::istream& is) {
    unsigned char b[8];
    getBytes(is, b, 8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | b[i];
    return v;
}

inline std::int32_t getI32(std::istream& is) {
    return static_cast<std::int32_t>(getU32(is));
}
inline std::int64_t getI64(std::istream& is) {
    return static_cast<std::int64_t>(getU64(is));
}
inline float getF32(std::istream& is) {
    return std::bit_cast<float>(getU32(is));
}

// Major number of a class version word (low 16 bits); the minor is the high 16 bits.
inline unsigned majorOf(std::uint32_t version) {
    return version & 0xFFFFu;
}
inline unsigned minorOf(std::uint32_t version) {
    return version >> 16;
}

// Bytes to skip after an extension whose stored size is `stored` when the reader knows `own`:
// only what a newer writer appended; a smaller or equal stored size skips nothing.
inline std::size_t excess(std::uint16_t stored, std::uint16_t own) {
    return stored > own ? static_cast<std::size_t>(stored - own) : 0;
}

} // namespace recwire
