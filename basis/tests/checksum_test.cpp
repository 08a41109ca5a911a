/*
 * Tests a table-free CRC calculation against the checksum class, which keeps a running value
 * between calls until reset. Fixed values pin the variant, split input must match a single call,
 * and bitwiseReference confirms a longer input.
 */
#include "basis/Checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace checksum_test {

namespace {

// Bit by bit, without a table: register from 0, result complemented.
uint32_t bitwiseReference(const unsigned char* data, size_t len) {
    uint32_t reg = 0;
    for (size_t i = 0; i < len; ++i) {
        reg ^= data[i];
        for (int k = 0; k < 8; ++k)
            reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return ~reg;
}

} // namespace

TEST(Checksum, KnownValues) {
    struct Case {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"", 0xFFFFFFFFu},
        {"abc", 0x359A672Fu},
        {"a", 0xC54AAE31u},
        {"123456789", 0xD202D277u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        checksum crc;
        EXPECT_EQ(crc.calculateChecksum(c.text, static_cast<int>(strlen(c.text))), c.expected);
        // Without this the second call would continue from the first text and give another value.
        crc.reset();
        EXPECT_EQ(crc.calculateChecksum(c.text, static_cast<int>(strlen(c.text))), c.expected);
    }
}

TEST(Checksum, PiecesGiveTheSameValueAsOneCall) {
    checksum crc;
    // Each return value is already complemented, yet the next call continues correctly: "a" then
    // "bc" equals "abc".
    EXPECT_EQ(crc.calculateChecksum("a", 1), 0xC54AAE31u);
    EXPECT_EQ(crc.calculateChecksum("bc", 2), 0x359A672Fu);
    // Empty or negative lengths leave the running value alone.
    EXPECT_EQ(crc.calculateChecksum("zz", 0), 0x359A672Fu);
    EXPECT_EQ(crc.calculateChecksum("zz", -4), 0x359A672Fu);

    crc.reset();
    EXPECT_EQ(crc.calculateChecksum("zz", 0), 0xFFFFFFFFu);
    EXPECT_EQ(crc.calculateChecksum("abc", 3), 0x359A672Fu);
}

TEST(Checksum, MatchesBitwiseReferenceOverAllByteValues) {
    // Since 7 is odd, the first 256 elements take all 256 byte values.
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    const uint32_t expected = bitwiseReference(data.data(), data.size());

    checksum whole;
    EXPECT_EQ(whole.calculateChecksum(data.data(), static_cast<int>(data.size())), expected);

    checksum pieces;
    uint32_t value = 0;
    // Piece lengths run 1, 2, ... 37 and then start at 1 again. The last piece starts at offset
    // 979 with step 24, so it is cut to the 21 bytes left.
    for (size_t off = 0, step = 1; off < data.size(); off += step, step = step % 37 + 1) {
        const size_t n = std::min(step, data.size() - off);
        value = pieces.calculateChecksum(data.data() + off, static_cast<int>(n));
    }
    EXPECT_EQ(value, expected);
}

} // namespace checksum_test
