#pragma once

// The frame of every link between programs: one signal and its value.
//
//   offset 0  u16  signal identifier (Signal::SignalNames), little-endian
//   offset 2  u8   type number of the value (Var::Type)
//   offset 3  u16  payload length n, little-endian
//   offset 5  n    payload: the value's wire bytes as NetworkData holds them
//
// From byte 2 on a frame is the body of the value's NetworkData without its class header.
// There is no start marker and no checksum: a reader finds the next frame only by counting,
// so a reader that loses count (a header announcing more than 65000 bytes) must drop the link.
//
// Everything here is plain code without threads or sockets; AbstractClient runs it on its
// dispatcher thread.

#include "basis/Var.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class SignalFrame {
public:
    static constexpr std::size_t HeaderSize = 5;
    static constexpr std::size_t MaxPayload = NetworkData::MaxLength; // 65000
    static constexpr std::size_t MaxFrame = HeaderSize + MaxPayload;

    struct Header {
        unsigned short id;
        uint8_t type;
        uint16_t length;
    };

    static void putHeader(unsigned char* out, Header const& header);
    static Header getHeader(unsigned char const* in);

    // The value a complete frame carries. Length 0 gives a default Var (CharType 0) whatever
    // value type the type byte names. A type number of 10 or more (no value type) throws
    // std::invalid_argument, and a payload that does not decode as its type (too short, for
    // example) throws what the converter throws (std::logic_error or a subclass): the reader
    // drops such a frame with a log line.
    static Var decodeValue(uint8_t type, unsigned char const* payload, uint16_t length);
};

// One frame built for sending: the header and the payload in one contiguous block, so that a
// frame leaves in one write. Small frames (the usual case) live inside the object.
class SignalFrameBuffer {
public:
    // Builds the frame of (id, value). False, with one log line naming the signal, when the
    // value has no wire form that fits a frame (no converter, or a string of 65000 characters
    // or more); the buffer is then empty. Never ends the process.
    bool build(unsigned short id, Var const& value);

    unsigned char const* data() const { return mHeap ? mHeap.get() : mInline; }
    std::size_t size() const { return mSize; }

private:
    static constexpr std::size_t InlineSize = 512;

    unsigned char mInline[InlineSize];
    std::unique_ptr<unsigned char[]> mHeap;
    std::size_t mSize = 0;
};

// Cuts a received byte stream into frames. Bytes are received straight into the reader's
// buffer (space()/commit()), then next() hands out each complete frame in arrival order. A
// frame may arrive in any number of pieces and several frames in one piece.
//
// The buffer holds 65540 bytes, the largest frame the 16-bit length can announce, so receiving
// never allocates. Not thread-safe: one thread (the dispatcher's) owns a reader.
class SignalFrameReader {
public:
    static constexpr std::size_t Capacity = SignalFrame::HeaderSize + 65535;

    enum Result {
        NeedMore, // no complete frame is buffered
        Complete, // a frame was taken out: header and payload are set
        Oversized // the buffered header announces more than MaxPayload bytes; the stream is
                  // lost and the reader must be reset before it is used again
    };

    SignalFrameReader();

    // Where to receive the next bytes; room is set to how many fit (at least 1 unless next()
    // has reported Oversized).
    unsigned char* space(std::size_t& room);
    // n bytes (at most the room) were received into space().
    void commit(std::size_t n);

    // Takes the next complete frame out of the buffer (Oversized sets the header only). The
    // payload pointer stays valid until
    // the next call of space(), commit() or reset().
    Result next(SignalFrame::Header& header, unsigned char const*& payload);

    // Forgets every buffered byte (a new connection starts with a clean reader).
    void reset();

    std::size_t buffered() const { return mEnd - mStart; }

private:
    std::unique_ptr<unsigned char[]> mBuffer;
    std::size_t mStart = 0; // first unread byte
    std::size_t mEnd = 0;   // one past the last received byte
};
