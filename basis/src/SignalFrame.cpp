#include "basis/SignalFrame.h"

#include "basis/Log.h"
#include "basis/Signal.h"

#include <cstring>
#include <exception>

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
    if (length == 0)
        return Var();
    Var value(NetworkData(type, length, payload));
    if (type < Var::TypeCount)
        value.convert(static_cast<Var::Type>(type));
    return value;
}

bool SignalFrameBuffer::build(unsigned short id, Var const& value) {
    mSize = 0;
    try {
        NetworkData const wire = value.toNetType();
        std::size_t const total = SignalFrame::HeaderSize + wire.length;
        unsigned char* out = mInline;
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
        header = h;
        return Oversized;
    }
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
