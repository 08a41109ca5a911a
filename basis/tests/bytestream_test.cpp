/*
 * Checks that ByteStream moves raw bytes in and out of a ByteBuf and reports failures by throwing.
 * Reading and writing have separate offsets, both kept in the buffer, so one stream can append
 * while it reads, and a second stream can read what an earlier one wrote. The tests cover field
 * layout, short reads, a null buffer, interleaved use and growth during use.
 */
#include "basis/ByteStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ios>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace bytestream_test {

namespace {

TEST(ByteStream, RawFieldsRoundTripLittleEndian) {
    ByteBuf buf(64);
    {
        ByteStream out(&buf);
        std::uint16_t const a = 0x1234;
        std::uint32_t const b = 0xA1B2C3D4;
        float const f = 1.5f;
        std::uint8_t const c = 0xFE;
        out.write(reinterpret_cast<char const*>(&a), sizeof a);
        out.write(reinterpret_cast<char const*>(&b), sizeof b);
        out.write(reinterpret_cast<char const*>(&f), sizeof f);
        out.write(reinterpret_cast<char const*>(&c), sizeof c);
    }
    // The fields are packed without padding: 2 + 4 + 4 + 1 = 11 bytes.
    ASSERT_EQ(buf.bytesWritten(), 11u);
    // Raw writes copy the host's memory, so this order holds on a little-endian machine: 0x1234
    // gives 34 12. The float is checked only by reading it back.
    unsigned char const expectedHead[] = {0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::memcmp(buf.data(), expectedHead, sizeof expectedHead), 0);

    ByteStream in(&buf);
    std::uint16_t a = 0;
    std::uint32_t b = 0;
    float f = 0;
    std::uint8_t c = 0;
    in.read(reinterpret_cast<char*>(&a), sizeof a);
    in.read(reinterpret_cast<char*>(&b), sizeof b);
    in.read(reinterpret_cast<char*>(&f), sizeof f);
    in.read(reinterpret_cast<char*>(&c), sizeof c);
    EXPECT_EQ(a, 0x1234);
    EXPECT_EQ(b, 0xA1B2C3D4u);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(c, 0xFE);
    EXPECT_EQ(buf.bytesRead(), 11u);
}

TEST(ByteStream, ShortReadThrowsButReadsomeAtEndDoesNot) {
    unsigned char const two[] = {1, 2};
    {
        ByteBuf buf(two, sizeof two);
        ByteStream in(&buf);
        std::uint32_t field = 0;
        // Four bytes are asked for and two are there, so the failure arrives as an exception and
        // not as a state flag to poll.
        EXPECT_THROW(in.read(reinterpret_cast<char*>(&field), sizeof field),
                     std::ios_base::failure);
    }
    {
        ByteBuf buf(two, sizeof two);
        ByteStream in(&buf);
        std::uint16_t field = 0;
        in.read(reinterpret_cast<char*>(&field), sizeof field);
        char more[2];
        // readsome takes what is available, here 0 bytes, and sets no error state, so it can be
        // used to probe for more data.
        EXPECT_EQ(in.readsome(more, sizeof more), 0);
        EXPECT_TRUE(in.good());
    }
}

TEST(ByteStream, NullBufferThrowsAtOnce) {
    // The constructor itself throws, so no stream without a buffer ever reaches a caller.
    EXPECT_THROW(ByteStream stream(nullptr), std::ios_base::failure);
}

TEST(ByteStream, ReadsFromReadOffsetAndAppendsAtWriteOffset) {
    unsigned char const initial[] = {'a', ' ', 'b'};
    ByteBuf buf(initial, sizeof initial);
    ByteStream stream(&buf);

    char c = 0;
    stream.read(&c, 1);
    EXPECT_EQ(c, 'a');
    stream >> c; // no white-space skipping
    EXPECT_EQ(c, ' ');

    // Two bytes have been read, yet the write lands at offset 3 behind the b, so the next read
    // yields "bcd".
    stream.write("cd", 2);
    EXPECT_EQ(buf.bytesWritten(), 5u);
    char rest[3] = {};
    stream.read(rest, 3);
    EXPECT_EQ(std::memcmp(rest, "bcd", 3), 0);
    EXPECT_EQ(buf.bytesRead(), 5u);
}

// Reading a record that crossed the inline area, after the buffer grew, must
// still see every byte written before and after the growth.
TEST(ByteStream, ReadsAcrossGrowthOfTheBuffer) {
    ByteBuf buf(16);
    ByteStream stream(&buf);
    for (std::uint32_t i = 0; i < 300; ++i) {
        stream.write(reinterpret_cast<char const*>(&i), sizeof i);
        // Reads lag behind writes: when i is 7k, the value read is k. All 300 writes make 1200
        // bytes; the write at i = 125 is the first past 500 and triggers the growth.
        if (i % 7 == 0) {
            std::uint32_t expected = i / 7;
            std::uint32_t got = 0;
            stream.read(reinterpret_cast<char*>(&got), sizeof got);
            ASSERT_EQ(got, expected);
        }
    }
    EXPECT_EQ(buf.buf_size(), 20000u);
}

} // namespace

} // namespace bytestream_test
