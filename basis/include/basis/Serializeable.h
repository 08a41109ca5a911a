#pragma once

// Base of every object that crosses a process boundary or goes into a file.
//
// An object writes its own fields with serialize() and reads them back with deserialize(),
// field after field, raw and little-endian. Put on a ByteStream with operator<<, it is
// preceded by its class header:
//
//   offset 0  u8   class id (low 8 bits of classID())
//   offset 1  u32  class version, little-endian: major in the low 16 bits, minor in the high
//   offset 5  ...  the fields written by serialize()
//
// operator>> reads the header back. The class id is not checked. A version whose major or
// minor number differs from classVersion() is reported with one line on standard error and
// the body is read with the current layout anyway: a mismatch is never refused.
//
// A short stream throws std::ios_base::failure in the middle of the header or the body; the
// object is then left with whatever was read so far.

#include <cstdint>
#include <istream>
#include <ostream>

class ByteStream;

class ZELSerializeable {
public:
    ZELSerializeable() = default;
    virtual ~ZELSerializeable();

    // The object's fields, without the class header.
    virtual void serialize(std::ostream& out) const = 0;
    virtual void deserialize(std::istream& in) = 0;

    // Only the low 8 bits travel.
    virtual int classID() const = 0;
    // Major version in the low 16 bits, minor version in the high 16 bits.
    virtual uint32_t classVersion() const = 0;

    // The class's optional extension; the stream operators below never call these.
    virtual void serialize2(std::ostream& out) const = 0;
    virtual void deserialize2(std::istream& in) = 0;

protected:
    ZELSerializeable(ZELSerializeable const&) = default;
    ZELSerializeable& operator=(ZELSerializeable const&) = default;
};

// Writes the class header, then serialize(). Throws std::ios_base::failure when the stream
// cannot take the bytes.
ByteStream& operator<<(ByteStream& out, ZELSerializeable const& object);

// Reads the class header, reports a version mismatch on standard error, then deserialize().
// Throws std::ios_base::failure on a short stream, and whatever deserialize() throws.
ByteStream& operator>>(ByteStream& in, ZELSerializeable& object);
