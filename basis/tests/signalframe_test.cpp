#include "basis/SignalFrame.h"

#include "basis/Signal.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace signalframe_test {

namespace {

using Bytes = std::vector<unsigned char>;

Bytes frameOf(unsigned short id, Var const& value) {
    SignalFrameBuffer frame;
    EXPECT_TRUE(frame.build(id, value));
    return Bytes(frame.data(), frame.data() + frame.size());
}

Bytes header(unsigned short id, unsigned char type, unsigned length) {
    return {static_cast<unsigned char>(id & 0xFF), static_cast<unsigned char>(id >> 8), type,
            static_cast<unsigned char>(length & 0xFF), static_cast<unsigned char>(length >> 8)};
}

Bytes join(std::vector<Bytes> const& parts) {
    Bytes all;
    for (auto const& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Frame {
    unsigned short id;
    Var value;
};

// Feeds bytes in pieces of `piece` bytes and collects every frame; stops at Oversized.
std::vector<Frame> readAll(Bytes const& bytes, std::size_t piece, bool* oversized = nullptr) {
    SignalFrameReader reader;
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t room = 0;
        unsigned char* space = reader.space(room);
        std::size_t const n = std::min({piece, room, bytes.size() - at});
        std::copy(bytes.begin() + at, bytes.begin() + at + n, space);
        reader.commit(n);
        at += n;
        SignalFrame::Header h;
        unsigned char const* payload = nullptr;
        for (;;) {
            auto const r = reader.next(h, payload);
            if (r == SignalFrameReader::NeedMore)
                break;
            if (r == SignalFrameReader::Oversized) {
                if (oversized)
                    *oversized = true;
                return frames;
            }
            frames.push_back({h.id, SignalFrame::decodeValue(h.type, payload, h.length)});
        }
    }
    return frames;
}

TEST(SignalFrame, ValuesLeaveAsTheirExactWireBytes) {
    ByteBuf threeBytes(3);
    threeBytes.sputn("\x01\xFF\x00", 3);
    struct Case {
        char const* what;
        Var value;
        Bytes expected;
    } const cases[] = {
        {"Int32", Var(0x01020304), {0x0c, 0x45, 1, 4, 0, 0x04, 0x03, 0x02, 0x01}},
        {"negative Int32", Var(-2), {0x0c, 0x45, 1, 4, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"Int16", Var(static_cast<short>(0x1234)), {0x0c, 0x45, 0, 2, 0, 0x34, 0x12}},
        {"Char", Var('A'), {0x0c, 0x45, 3, 1, 0, 0x41}},
        {"Float", Var(1.0f), {0x0c, 0x45, 4, 4, 0, 0x00, 0x00, 0x80, 0x3F}},
        {"Bool", Var(true), {0x0c, 0x45, 6, 1, 0, 1}},
        {"String with its NUL", Var("zel"), {0x0c, 0x45, 7, 4, 0, 'z', 'e', 'l', 0}},
        {"empty ByteBuf", Var(ByteBuf(10)), {0x0c, 0x45, 9, 0, 0}},
        {"ByteBuf", Var(threeBytes), {0x0c, 0x45, 9, 3, 0, 0x01, 0xFF, 0x00}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(frameOf(Signal::WDT, c.value), c.expected) << c.what;
}

TEST(SignalFrame, ValuesComeBackAsTheyWereSent) {
    ByteBuf bytes(4);
    bytes.sputn("ab\0c", 4);
    std::vector<Var> const values = {Var(static_cast<short>(-7)),
                                     Var(123456),
                                     Var(static_cast<long>(1) << 40),
                                     Var('x'),
                                     Var(2.5f),
                                     Var(-0.125),
                                     Var(false),
                                     Var("text"),
                                     Var(bytes)};
    Bytes stream;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Bytes const f = frameOf(static_cast<unsigned short>(0x4500 + i), values[i]);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    auto const frames = readAll(stream, stream.size());
    ASSERT_EQ(frames.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(frames[i].id, 0x4500 + i);
        EXPECT_EQ(frames[i].value.type, values[i].type) << i;
        EXPECT_TRUE(frames[i].value == values[i]) << i;
    }
}

TEST(SignalFrame, PiecesOfAnySizeGiveTheSameFrames) {
    Bytes const stream =
        join({frameOf(1, Var(77)), frameOf(2, Var("two")), frameOf(3, Var(true)), header(4, 1, 0)});
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(4), std::size_t(5),
                              std::size_t(7), stream.size()}) {
        auto const frames = readAll(stream, piece);
        ASSERT_EQ(frames.size(), 4u) << "piece " << piece;
        EXPECT_EQ(frames[0].value.toInt32Type(), 77);
        EXPECT_EQ(frames[1].value.toStringType(), "two");
        EXPECT_TRUE(frames[2].value.toBoolType());
        EXPECT_EQ(frames[3].id, 4);
    }
}

TEST(SignalFrame, OneByteAtATimeCompletesOnlyWithTheLastByte) {
    Bytes const frame = frameOf(Signal::WDT, Var(5));
    SignalFrameReader reader;
    SignalFrame::Header h;
    unsigned char const* payload = nullptr;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        std::size_t room = 0;
        *reader.space(room) = frame[i];
        reader.commit(1);
        auto const r = reader.next(h, payload);
        if (i + 1 < frame.size()) {
            EXPECT_EQ(r, SignalFrameReader::NeedMore) << "after byte " << i;
        } else {
            ASSERT_EQ(r, SignalFrameReader::Complete);
            EXPECT_EQ(SignalFrame::decodeValue(h.type, payload, h.length).toInt32Type(), 5);
        }
    }
    EXPECT_EQ(reader.next(h, payload), SignalFrameReader::NeedMore);
}

TEST(SignalFrame, ZeroLengthFrameIsACharZeroWhateverItsType) {
    for (unsigned char type : {0, 1, 7, 9}) {
        auto const frames = readAll(header(9, type, 0), 16);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].value.type, Var::CharType) << int(type);
        EXPECT_EQ(frames[0].value.toCharType(), 0);
    }
    // An empty byte buffer sent by a peer therefore arrives as a CharType.
    auto const frames = readAll(frameOf(9, Var(ByteBuf(1))), 16);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].value.type, Var::CharType);
}

// Written for a real fault: a header announcing more than 65000 bytes must lose the link, not
// reach the byte buffer's hard limit (which ends the process).
TEST(SignalFrame, HeaderBeyondTheLargestPayloadIsRefused) {
    bool oversized = false;
    auto frames =
        readAll(join({frameOf(1, Var(1)), header(2, 9, 65001), Bytes(20, 0xAA)}), 64, &oversized);
    EXPECT_TRUE(oversized);
    ASSERT_EQ(frames.size(), 1u); // the frame before it still arrived

    oversized = false;
    Bytes largest = header(3, 9, 65000);
    largest.resize(largest.size() + 65000, 0x5A);
    frames = readAll(largest, 4096, &oversized);
    EXPECT_FALSE(oversized);
    ASSERT_EQ(frames.size(), 1u);
    ByteBuf const buf = frames[0].value.toByteBufType();
    EXPECT_EQ(buf.bytesWritten(), 65000u);
    EXPECT_EQ(buf.data()[64999], 0x5A);
}

TEST(SignalFrame, PayloadThatDoesNotFitItsTypeOrAnUnknownTypeThrows) {
    unsigned char const two[] = {1, 2};
    EXPECT_THROW(SignalFrame::decodeValue(Var::Int32Type, two, 2), std::logic_error);
    EXPECT_THROW(SignalFrame::decodeValue(Var::DoubleType, two, 2), std::logic_error);
    // A type number that names no value type is refused, empty or not, like a short payload:
    // no handler is handed a raw wire form.
    for (unsigned char type : {10, 42, 255}) {
        SCOPED_TRACE(int(type));
        EXPECT_THROW(SignalFrame::decodeValue(type, two, 2), std::invalid_argument);
        EXPECT_THROW(SignalFrame::decodeValue(type, two, 0), std::invalid_argument);
    }
}

// Written for a real fault: a value whose frame cannot be built must be refused with a log
// line, never end the process at the byte buffer's limit.
TEST(SignalFrame, ValueWithoutAFittingFrameIsRefusedNotFatal) {
    SignalFrameBuffer frame;
    EXPECT_FALSE(frame.build(1, Var(std::string(65000, 'x')))); // 65001 bytes with its NUL
    EXPECT_EQ(frame.size(), 0u);

    EXPECT_TRUE(frame.build(1, Var(std::string(64999, 'x'))));
    EXPECT_EQ(frame.size(), 5u + 65000u);

    ByteBuf full(65000);
    std::string const block(65000, 'b');
    full.sputn(block.data(), static_cast<std::streamsize>(block.size()));
    ASSERT_EQ(full.bytesWritten(), 65000u);
    EXPECT_TRUE(frame.build(1, Var(full)));
    EXPECT_EQ(frame.size(), 5u + 65000u);
    EXPECT_EQ(frame.data()[3], 65000 & 0xFF);
    EXPECT_EQ(frame.data()[4], 65000 >> 8);
}

} // namespace

} // namespace signalframe_test
