/*
 * Checks how NetworkData is written, read back and stored. On the wire it is one type byte, a
 * two-byte length with the low byte first, and the payload; the stream operators put a five-byte
 * class header in front, which serialize and deserialize leave out. Payloads over 500 bytes live
 * in a block taken from a shared free list. Malformed input is covered as well: a version mismatch
 * is only reported on stderr, while a bad length or short input throws.
 */
#include "basis/NetworkData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "basis/ByteStream.h"
#include "basis/Var.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace networkdata_test {

namespace {

using Bytes = std::vector<unsigned char>;

// These must match the library's messages letter for letter; the tests append the two version
// numbers.
constexpr char kMajor[] = "ZELSerializeable - deserialize .. Major version's dont match!";
constexpr char kMinor[] = "ZELSerializeable - deserialize .. Minor version's dont match!";

// Copies only what was written, not the whole capacity of the buffer.
Bytes written(ByteBuf const& buf) {
    return Bytes(buf.data(), buf.data() + buf.bytesWritten());
}

Bytes plainWire(NetworkData const& nd) {
    ByteBuf buf(600);
    ByteStream out(&buf);
    nd.serialize(out);
    return written(buf);
}

Bytes headedWire(NetworkData const& nd) {
    ByteBuf buf(600);
    ByteStream out(&buf);
    out << nd;
    return written(buf);
}

ByteBuf bufferOf(Bytes const& bytes) {
    return ByteBuf(bytes.data(), bytes.size());
}

Bytes concat(Bytes a, Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <typename Fn> std::string stderrOf(Fn fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// The wire form of a value of every type, with and without the class header, and back.
TEST(NetworkData, WireBytesOfEveryType) {
    struct Case {
        Var value;
        Bytes wire; // without the class header
    };
    // Holds 3 bytes out of a capacity of 50; only those 3 are sent, as its wire length 03 00
    // shows.
    ByteBuf buf(50);
    {
        ByteStream out(&buf);
        out.write("\x01\x02\x03", 3);
    }
    // Numbers go low byte first: 258 is 0x0102 and becomes 02 01 00 00. The length of a text
    // includes its closing zero, so "abc" has length 4 and the empty text length 1. The raw buffer
    // has no such extra byte.
    Case const cases[] = {
        {Var(short(-2)), {0x00, 0x02, 0x00, 0xFE, 0xFF}},
        {Var(258), {0x01, 0x04, 0x00, 0x02, 0x01, 0x00, 0x00}},
        {Var(0x0102030405060708L),
         {0x02, 0x08, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {Var(static_cast<char>(0xE9)), {0x03, 0x01, 0x00, 0xE9}},
        {Var(-2.0f), {0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0xC0}},
        {Var(1.0), {0x05, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {Var(true), {0x06, 0x01, 0x00, 0x01}},
        {Var(false), {0x06, 0x01, 0x00, 0x00}},
        {Var("abc"), {0x07, 0x04, 0x00, 'a', 'b', 'c', 0x00}},
        {Var(""), {0x07, 0x01, 0x00, 0x00}},
        {Var(buf), {0x09, 0x03, 0x00, 0x01, 0x02, 0x03}},
    };
    // Class id 5, then major version 1 and minor version 0 as two bytes each.
    Bytes const header = {0x05, 0x01, 0x00, 0x00, 0x00};
    for (Case const& c : cases) {
        std::string const what = c.value.typeString();
        NetworkData const nd = c.value.toNetType();
        EXPECT_EQ(plainWire(nd), c.wire) << what;
        EXPECT_EQ(headedWire(nd), concat(header, c.wire)) << what;

        // Read back, with the header, into a value of the type it carries.
        ByteBuf in = bufferOf(concat(header, c.wire));
        ByteStream stream(&in);
        NetworkData back(0, 0, nullptr);
        EXPECT_EQ(stderrOf([&] { stream >> back; }), "") << what;
        // The whole input must be used up, or the next object in the stream would be read from the
        // wrong place.
        EXPECT_EQ(in.bytesRead(), in.bytesWritten()) << what;
        // Var first holds the NetworkData as it is; convert then unpacks it. The type byte on the
        // wire is the Var::Type number, hence the cast.
        Var value(back);
        value.convert(static_cast<Var::Type>(back.type));
        EXPECT_EQ(value.type, c.value.type) << what;
        EXPECT_TRUE(value == c.value) << what;
    }

    // A NetType value is already its wire form.
    NetworkData const inner(1, 4, "\x05\x00\x00\x00");
    EXPECT_EQ(plainWire(Var(inner).toNetType()), (Bytes{0x01, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00}));
}

TEST(NetworkData, ConstructedFromRawBytes) {
    // The payload takes the bytes of the int as they lie in memory, so the expected order holds on
    // a little-endian machine.
    int const x = 258;
    NetworkData const nd(1, 4, &x);
    EXPECT_EQ(plainWire(nd), (Bytes{0x01, 0x04, 0x00, 0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(nd.classID(), 5);
    EXPECT_EQ(nd.classVersion(), 1u);

    // A null source gives a payload of zeros in the requested length.
    NetworkData const zeroed(7, 3, nullptr);
    EXPECT_EQ(plainWire(zeroed), (Bytes{0x07, 0x03, 0x00, 0, 0, 0}));
}

TEST(NetworkData, DeserializeOfAnEmptyPayload) {
    ByteBuf in = bufferOf({0x07, 0x00, 0x00});
    ByteStream stream(&in);
    // Starts with four bytes, so old contents would show if reading a length of 0 did not replace
    // them. The text conversion must also cope with a payload that lacks even the closing zero.
    NetworkData nd(1, 4, "wxyz");
    nd.deserialize(stream);
    EXPECT_EQ(nd.type, 7);
    EXPECT_EQ(nd.length, 0);
    EXPECT_EQ(Var(nd).toStringType(), "");
}

TEST(NetworkData, LargePayloadLivesInAPooledBlock) {
    // 500 is the largest payload kept inside the object; 501 already needs a block.
    NetworkData small(7, 500, nullptr);
    EXPECT_EQ(small.block, nullptr);

    unsigned char* block = nullptr;
    {
        NetworkData nd(9, 501, nullptr);
        ASSERT_NE(nd.block, nullptr);
        block = nd.block;
        nd.payload()[0] = 'k';
        nd.resize(10);
        EXPECT_EQ(nd.block, block); // stays attached
        EXPECT_EQ(nd.payload()[0], 'k');
    }
    // The destructor puts the block at the head of the free list. The list points at the Block
    // header and the payload begins right behind it, hence the added size.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(NetworkData::mFreeList) + sizeof(NetworkData::Block),
              block);
    // The block just returned is handed out first. It served 501 bytes before and now holds 65000,
    // so blocks are not sized to their payload.
    NetworkData next(9, 65000, nullptr);
    EXPECT_EQ(next.block, block);

    // Growing an inline payload moves its bytes into the block.
    NetworkData growing(7, 4, "abc");
    growing.resize(700);
    ASSERT_NE(growing.block, nullptr);
    EXPECT_STREQ(reinterpret_cast<char const*>(growing.payload()), "abc");

    // Copies take their own block.
    NetworkData const copy(next);
    EXPECT_NE(copy.block, nullptr);
    EXPECT_NE(copy.block, next.block);
    EXPECT_EQ(copy, next);
}

TEST(NetworkData, EqualityIgnoresStorageAndVersion) {
    NetworkData inlineOne(7, 3, "ab");
    // Shrinking from 800 to 3 keeps the block, so the same bytes are compared across both kinds of
    // storage.
    NetworkData pooled(7, 800, nullptr);
    pooled.resize(3);
    std::memcpy(pooled.payload(), "ab", 3);
    pooled.version = 0x00020001;
    EXPECT_TRUE(inlineOne == pooled);
    EXPECT_FALSE(inlineOne != pooled);

    // The three pairs differ in type, in one byte and in length, one thing at a time.
    EXPECT_FALSE(NetworkData(0, 2, "ab") == NetworkData(1, 2, "ab"));
    EXPECT_FALSE(NetworkData(0, 2, "ab") == NetworkData(0, 2, "ac"));
    EXPECT_FALSE(NetworkData(0, 2, "ab") == NetworkData(0, 1, "ab"));

    // Assignment copies type, length and bytes but keeps its own version.
    NetworkData target(3, 1, "z");
    target.version = 7;
    target = pooled;
    EXPECT_EQ(target, pooled);
    EXPECT_EQ(target.version, 7u);
    // Assigning an object to itself must not release or overwrite its own payload.
    target = target;
    EXPECT_EQ(target, pooled);
}

TEST(NetworkData, VersionMismatchIsReportedNotRefused) {
    struct Case {
        char const* what;
        Bytes header;
        std::string message;
    };
    // The message gives the received number first, then the expected one. If both numbers differ,
    // only the major one is reported, and a wrong class id is passed over silently.
    Case const cases[] = {
        {"major 2 minor 1", {0x05, 0x02, 0x00, 0x01, 0x00}, std::string(kMajor) + "2!=1\n"},
        {"major 1 minor 2", {0x05, 0x01, 0x00, 0x02, 0x00}, std::string(kMinor) + "2!=0\n"},
        {"major 0 minor 0", {0x05, 0x00, 0x00, 0x00, 0x00}, std::string(kMajor) + "0!=1\n"},
        {"wrong class id", {0x63, 0x01, 0x00, 0x00, 0x00}, ""},
        {"matching", {0x05, 0x01, 0x00, 0x00, 0x00}, ""},
    };
    for (Case const& c : cases) {
        ByteBuf in = bufferOf(concat(c.header, {0x01, 0x04, 0x00, 0x2A, 0x00, 0x00, 0x00}));
        ByteStream stream(&in);
        NetworkData nd(0, 0, nullptr);
        EXPECT_EQ(stderrOf([&] { stream >> nd; }), c.message) << c.what;
        // The body is read in every case.
        EXPECT_EQ(Var(nd).toInt32Type(), 42) << c.what;
    }
}

// A peer may announce any 16-bit length; nothing beyond 65000 bytes may reach a block.
TEST(NetworkData, LengthsBeyondTheBlockAreRefused) {
    EXPECT_THROW(NetworkData(7, 65001, nullptr), std::length_error);
    EXPECT_THROW(NetworkData(7, -1, nullptr), std::length_error);
    EXPECT_NO_THROW(NetworkData(7, 65000, nullptr));

    NetworkData nd(7, 2, "a");
    // The refusal comes before anything changes, so length and storage stay as they were.
    EXPECT_THROW(nd.resize(65001), std::length_error);
    EXPECT_EQ(nd.length, 2);
    EXPECT_EQ(nd.block, nullptr);

    for (unsigned announced : {65001u, 65535u}) {
        // 65001 is 0xFDE9, sent as E9 FD.
        std::string wire = {0x09, static_cast<char>(announced & 0xFF),
                            static_cast<char>(announced >> 8)};
        // The full payload is present, so the exception can come only from the length and not from
        // missing input.
        wire += std::string(announced, 'p');
        std::istringstream in(wire);
        NetworkData target(1, 4, "abcd");
        EXPECT_THROW(target.deserialize(in), std::length_error) << announced;
        EXPECT_EQ(target.length, 4);
        // Type and length take three bytes; the length is checked before the payload is touched.
        EXPECT_EQ(in.tellg(), 3) << "no payload byte read";
    }

    // Exactly 65000 is a valid payload.
    std::string wire = {0x09, static_cast<char>(65000 & 0xFF), static_cast<char>(65000 >> 8)};
    wire += std::string(65000, 'q');
    std::istringstream in(wire);
    NetworkData full(0, 0, nullptr);
    full.deserialize(in);
    EXPECT_EQ(full.length, 65000);
    EXPECT_EQ(full.payload()[64999], 'q');
}

TEST(NetworkData, ShortInputThrowsAndNeverReadsPastItsEnd) {
    struct Case {
        char const* what;
        Bytes bytes;
        bool withHeader;
    };
    // The short payloads announce more than they bring: 4 bytes with 2 present, and 5 with 1
    // present.
    Case const cases[] = {
        {"nothing", {}, false},
        {"type only", {0x01}, false},
        {"half a length", {0x01, 0x04}, false},
        {"short payload", {0x01, 0x04, 0x00, 0x2A, 0x00}, false},
        {"short header", {0x05, 0x01, 0x00}, true},
        {"header without body", {0x05, 0x01, 0x00, 0x00, 0x00}, true},
        {"header and short payload", {0x05, 0x01, 0x00, 0x00, 0x00, 0x07, 0x05, 0x00, 'a'}, true},
    };
    for (Case const& c : cases) {
        ByteBuf in = bufferOf(c.bytes);
        ByteStream stream(&in);
        NetworkData nd(0, 0, nullptr);
        if (c.withHeader)
            EXPECT_THROW(stream >> nd, std::ios_base::failure) << c.what;
        else
            EXPECT_THROW(nd.deserialize(stream), std::ios_base::failure) << c.what;

        // Also from a stream whose exceptions are off.
        std::istringstream plain(std::string(c.bytes.begin(), c.bytes.end()));
        NetworkData other(0, 0, nullptr);
        if (!c.withHeader) {
            // A plain stream only sets its fail state on a short read, so deserialize itself has
            // to turn that into the exception.
            EXPECT_THROW(other.deserialize(plain), std::ios_base::failure) << c.what;
        }
    }
}

} // namespace

} // namespace networkdata_test
