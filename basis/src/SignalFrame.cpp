/*
 * Turns signals into byte frames and back: a five-byte header with id, type and payload length,
 * then the payload. For sending, SignalFrameBuffer::build() writes plain numbers directly and
 * passes other types through NetworkData. For receiving, the caller asks SignalFrameReader for
 * space(), fills it, reports the byte count with commit() and calls next() until it no longer
 * returns Complete. Each payload then goes through decodeValue(), which must happen before the
 * next space() or commit(), as the payload still lies in the reader's buffer.
 */
#include "basis/SignalFrame.h"

#include "basis/Log.h"
#include "basis/Signal.h"

#include <bit>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

// Numbers travel little-endian whatever the processor.
template <typename U> U loadLE(unsigned char const* p) {
    U value = 0;
    // The byte is widened to U before the shift, since shifting a plain int by 32 or more is
    // undefined for 64-bit values. Bytes 34 12 (hex) give 0x1234.
    for (std::size_t i = 0; i < sizeof(U); ++i)
        value |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    return value;
}

template <typename U> void storeLE(unsigned char* p, U value) {
    for (std::size_t i = 0; i < sizeof(U); ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The plain numbers of every link, read straight from the payload: the same value the
// NetworkData converters give (the first bytes of a payload at least as wide as the type),
// without the detour through a wire-form value. False for every other type or length.
bool decodeNumber(uint8_t type, unsigned char const* p, uint16_t length, Var& out) {
    switch (type) {
    case Var::Int16Type:
        if (length < 2)
            return false;
        out = Var(std::bit_cast<int16_t>(loadLE<uint16_t>(p)));
        return true;
    case Var::Int32Type:
        if (length < 4)
            return false;
        out = Var(std::bit_cast<int32_t>(loadLE<uint32_t>(p)));
        return true;
    case Var::Int64Type:
        if (length < 8)
            return false;
        out = Var(static_cast<long>(std::bit_cast<int64_t>(loadLE<uint64_t>(p))));
        return true;
    case Var::FloatType:
        if (length < 4)
            return false;
        out = Var(std::bit_cast<float>(loadLE<uint32_t>(p)));
        return true;
    case Var::DoubleType:
        if (length < 8)
            return false;
        out = Var(std::bit_cast<double>(loadLE<uint64_t>(p)));
        return true;
    default:
        return false;
    }
}

// Writes the payload of a plain number; the number of bytes, or 0 for other types.
std::size_t encodeNumber(Var const& value, unsigned char* out) {
    // The type decides how value.data is cast, so it must match the object stored there. At most 8
    // bytes are written to out.
    switch (value.type) {
    case Var::Int16Type:
        storeLE(out, std::bit_cast<uint16_t>(*static_cast<int16_t const*>(value.data)));
        return 2;
    case Var::Int32Type:
        storeLE(out, std::bit_cast<uint32_t>(*static_cast<int32_t const*>(value.data)));
        return 4;
    case Var::Int64Type:
        storeLE(out, std::bit_cast<uint64_t>(*static_cast<int64_t const*>(value.data)));
        return 8;
    case Var::FloatType:
        storeLE(out, std::bit_cast<uint32_t>(*static_cast<float const*>(value.data)));
        return 4;
    case Var::DoubleType:
        storeLE(out, std::bit_cast<uint64_t>(*static_cast<double const*>(value.data)));
        return 8;
    default:
        return 0;
    }
}

} // namespace

// Id and length go low byte first: id 0x0102 with length 4 gives 02 01, the type byte, then 04 00.
void SignalFrame::putHeader(unsigned char* out, Header const& header) {
    out[0] = static_cast<unsigned char>(header.id & 0xFF);
    out[1] = static_cast<unsigned char>(header.id >> 8);
    out[2] = header.type;
    out[3] = static_cast<unsigned char>(header.length & 0xFF);
    out[4] = static_cast<unsigned char>(header.length >> 8);
}

SignalFrame::Header SignalFrame::getHeader(unsigned char const* in) {
    Header header;
    header.id = static_cast<unsigned short>(in[0] | (in[1] << 8));
    header.type = in[2];
    header.length = static_cast<uint16_t>(in[3] | (in[4] << 8));
    return header;
}

Var SignalFrame::decodeValue(uint8_t type, unsigned char const* payload, uint16_t length) {
    // No handler expects a raw wire form: a type number that names no value type is refused
    // like any other value that does not decode.
    if (type >= Var::TypeCount)
        throw std::invalid_argument("unknown type number " + std::to_string(type));
    // An empty payload gives a default Var whatever its type, but only after the type check, so an
    // unknown type throws even with no payload.
    if (length == 0)
        return Var();
    Var number;
    if (decodeNumber(type, payload, length, number))
        return number;
    // Reached by the non-numeric types and by numbers whose payload is too short for
    // decodeNumber().
    Var value(NetworkData(type, length, payload));
    value.convert(static_cast<Var::Type>(type));
    return value;
}

bool SignalFrameBuffer::build(unsigned short id, Var const& value) {
    // Cleared first, so a failed build leaves size 0 rather than the size of the previous frame.
    mSize = 0;
    // Written behind the room for the header before it is known whether the value is a number; a
    // result of 0 selects the general path below.
    std::size_t const numberSize = encodeNumber(value, mInline + SignalFrame::HeaderSize);
    if (numberSize > 0) {
        mHeap.reset();
        SignalFrame::putHeader(
            mInline, {id, static_cast<uint8_t>(value.type), static_cast<uint16_t>(numberSize)});
        mSize = SignalFrame::HeaderSize + numberSize;
        return true;
    }
    try {
        NetworkData const wire = value.toNetType();
        std::size_t const total = SignalFrame::HeaderSize + wire.length;
        unsigned char* out = mInline;
        // After a successful build mHeap is set only if the frame lies there; a frame that fits
        // inline releases the block of an earlier large one.
        if (total > InlineSize) {
            mHeap.reset(new unsigned char[total]);
            out = mHeap.get();
        } else {
            mHeap.reset();
        }
        SignalFrame::putHeader(out, {id, wire.type, wire.length});
        if (wire.length > 0)
            std::memcpy(out + SignalFrame::HeaderSize, wire.payload(), wire.length);
        mSize = total;
        return true;
    } catch (std::exception const& e) {
        ZELLogMsg(LogToStderr, "SignalFrame: signal 0x%04x %s not sent: %s", id,
                  Signal::getName(id).c_str(), e.what());
        return false;
    }
}

SignalFrameReader::SignalFrameReader() : mBuffer(new unsigned char[Capacity]) {}

// Makes room behind the received bytes. With mStart 10 and mEnd 13, three bytes move to the front
// and room becomes Capacity - 3. The move overwrites earlier frames, so payload pointers from
// next() end here.
unsigned char* SignalFrameReader::space(std::size_t& room) {
    if (mStart == mEnd) {
        mStart = mEnd = 0;
    } else if (mStart > 0) {
        // Only the unfinished tail of what was received moves to the front.
        std::memmove(mBuffer.get(), mBuffer.get() + mStart, mEnd - mStart);
        mEnd -= mStart;
        mStart = 0;
    }
    room = Capacity - mEnd;
    return mBuffer.get() + mEnd;
}

void SignalFrameReader::commit(std::size_t n) {
    mEnd += n;
    if (mEnd > Capacity)
        mEnd = Capacity;
}

SignalFrameReader::Result SignalFrameReader::next(SignalFrame::Header& header,
                                                  unsigned char const*& payload) {
    std::size_t const available = mEnd - mStart;
    if (available < SignalFrame::HeaderSize)
        return NeedMore;
    SignalFrame::Header const h = SignalFrame::getHeader(mBuffer.get() + mStart);
    if (h.length > SignalFrame::MaxPayload) {
        // Nothing is consumed, so further calls return Oversized again until reset() drops the
        // buffer. Only header is set, for the caller to report; payload is left alone.
        header = h;
        return Oversized;
    }
    // A frame is handed out whole or not at all: with a length of 4 and 7 bytes available, 9 are
    // needed, so mStart stays and the header is parsed again after more data arrives.
    if (available < SignalFrame::HeaderSize + h.length)
        return NeedMore;
    header = h;
    payload = mBuffer.get() + mStart + SignalFrame::HeaderSize;
    mStart += SignalFrame::HeaderSize + h.length;
    return Complete;
}

void SignalFrameReader::reset() {
    mStart = mEnd = 0;
}
