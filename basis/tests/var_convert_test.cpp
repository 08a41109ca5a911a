/*
 * Checks how a Var turns from one value type into another, including to and from NetworkData, the
 * typed byte payload used on the wire. The tests either call convert(), which changes a Var in
 * place, or a toXxxType() method, which returns the converted value. Failures arrive as
 * std::logic_error or a type derived from it, and most checks compare the exact message, so
 * rewording an error breaks them. Small helpers build payloads and buffers from literal bytes and
 * turn a thrown error into text that a table row can hold. The tests share no mutable state and
 * can run in any order.
 */
#include "basis/VarConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "basis/ByteStream.h"
#include "basis/Var.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace var_convert_test {

namespace {

using Bytes = std::vector<unsigned char>;

// Indexed by Var::Type, and the same numbers serve as the wire type in net(): 1 is Int32Type, 7 is
// StringType. The order must therefore follow the enum, because the expected "No converter" texts
// are built from it.
char const* const kNames[] = {"Int16Type",  "Int32Type", "Int64Type",  "CharType", "FloatType",
                              "DoubleType", "BoolType",  "StringType", "NetType",  "ByteBufType"};

// The length is taken from the bytes given and is not checked against the type, so a test can
// build payloads that are too short, too long or of an unknown type.
Var net(int type, Bytes const& bytes) {
    return Var(NetworkData(type, static_cast<int>(bytes.size()), bytes.data()));
}

// Passes the size explicitly, so bytes after a NUL are kept.
Var buffer(std::string const& bytes) {
    return Var(ByteBuf(bytes.data(), bytes.size()));
}

// The converted value, or the text of the std::logic_error it threw.
struct Outcome {
    // When false, value is only a default Var and error holds the text; when true, error is empty.
    bool ok;
    Var value;
    std::string error;
};

// Works on a copy, so the table row stays intact and can be compared with the copy after a
// failure. An exception outside the std::logic_error family is not caught here and fails the
// calling test.
Outcome convertOf(Var const& source, Var::Type target) {
    Var v(source);
    try {
        v.convert(target);
    } catch (std::logic_error const& e) {
        // A failed conversion leaves the value as it was.
        EXPECT_EQ(v.type, source.type);
        EXPECT_TRUE(v == source) << e.what();
        return {false, Var(), e.what()};
    }
    return {true, v, ""};
}

// The fallback text matches no expected message, so a call that wrongly succeeds shows up as a
// plain mismatch in the caller's EXPECT_EQ.
std::string errorOf(std::function<void()> fn) {
    try {
        fn();
    } catch (std::logic_error const& e) {
        return e.what();
    }
    return "(no exception)";
}

// Every pair of source and target type: the supported ones with a representative value,
// every other one with its exact error text.
TEST(VarConvert, MatrixOfEveryPair) {
    struct Supported {
        Var source;
        Var::Type target;
        Var expected;
    };
    // Payload bytes are little-endian: 0x2E, 0xFB reads as 0xFB2E, which is 64302 unsigned and
    // -1234 as a signed 16-bit value. Likewise 0x02, 0x01, 0, 0 is 2 + 256 = 258, and a float's 0,
    // 0, 0xC0, 0x3F is 0x3FC00000, or 1.5.
    Supported const supported[] = {
        // to Int16Type
        {Var(short(-1234)), Var::Int16Type, Var(short(-1234))},
        {Var("-1234"), Var::Int16Type, Var(short(-1234))},
        {net(0, {0x2E, 0xFB}), Var::Int16Type, Var(short(-1234))},
        // to Int32Type
        {Var(-123456), Var::Int32Type, Var(-123456)},
        {Var(4294967297L), Var::Int32Type, Var(1)},
        {Var(" 42abc"), Var::Int32Type, Var(42)},
        {net(1, {0x02, 0x01, 0x00, 0x00}), Var::Int32Type, Var(258)},
        // to Int64Type
        {Var(4294967297L), Var::Int64Type, Var(4294967297L)},
        {Var(-1), Var::Int64Type, Var(-1L)},
        {net(2, {0x01, 0, 0, 0, 0x01, 0, 0, 0}), Var::Int64Type, Var(4294967297L)},
        // to CharType
        {Var(static_cast<char>(200)), Var::CharType, Var(static_cast<char>(200))},
        {net(3, {0xC8}), Var::CharType, Var(static_cast<char>(200))},
        // to FloatType
        {Var(1.5f), Var::FloatType, Var(1.5f)},
        {Var("1.25"), Var::FloatType, Var(1.25f)},
        {net(4, {0x00, 0x00, 0xC0, 0x3F}), Var::FloatType, Var(1.5f)},
        // to DoubleType
        {Var(2.5), Var::DoubleType, Var(2.5)},
        {net(5, {0, 0, 0, 0, 0, 0, 0x04, 0x40}), Var::DoubleType, Var(2.5)},
        // to BoolType
        {Var(true), Var::BoolType, Var(true)},
        {net(6, {0x01}), Var::BoolType, Var(true)},
        // to StringType
        {Var("abc"), Var::StringType, Var("abc")},
        {Var(short(-7)), Var::StringType, Var("-7")},
        {Var(-70000), Var::StringType, Var("-70000")},
        {Var(static_cast<char>(200)), Var::StringType, Var("200")},
        {Var(0.1f), Var::StringType, Var("0.1")},
        {Var(3.14159265), Var::StringType, Var("3.14159")},
        {Var(false), Var::StringType, Var("False")},
        {net(7, {'a', 'b', 'c', 0}), Var::StringType, Var("abc")},
        // to NetType: the wire payloads
        {net(7, {'a', 0}), Var::NetType, net(7, {'a', 0})},
        {Var(short(-1234)), Var::NetType, net(0, {0x2E, 0xFB})},
        {Var(258), Var::NetType, net(1, {0x02, 0x01, 0x00, 0x00})},
        {Var(-2L), Var::NetType, net(2, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {Var(static_cast<char>(200)), Var::NetType, net(3, {0xC8})},
        {Var(1.5f), Var::NetType, net(4, {0x00, 0x00, 0xC0, 0x3F})},
        {Var(2.5), Var::NetType, net(5, {0, 0, 0, 0, 0, 0, 0x04, 0x40})},
        {Var(true), Var::NetType, net(6, {0x01})},
        {Var("abc"), Var::NetType, net(7, {'a', 'b', 'c', 0})},
        {buffer("xyz"), Var::NetType, net(9, {'x', 'y', 'z'})},
        // to ByteBufType
        {buffer("xyz"), Var::ByteBufType, buffer("xyz")},
        {net(4, {0x00, 0x00, 0xC0, 0x3F}), Var::ByteBufType,
         buffer(std::string("\x00\x00\xC0\x3F", 4))},
    };

    // Collects the pairs the table exercises; the second half of the test treats each pair not in
    // this set as unsupported. Adding a converter means adding a row here and adjusting both
    // counts.
    std::set<std::pair<int, int>> covered;
    for (Supported const& row : supported) {
        std::string const where =
            std::string(kNames[row.source.type]) + " to " + kNames[row.target];
        covered.insert({row.source.type, row.target});
        Outcome const got = convertOf(row.source, row.target);
        // Stops at the first failed conversion, since the value compared below would be just the
        // default Var.
        ASSERT_TRUE(got.ok) << where << ": " << got.error;
        EXPECT_EQ(got.value.type, row.target) << where;
        EXPECT_TRUE(got.value == row.expected)
            << where << ": " << (got.value.type == Var::StringType ? got.value.toStringType() : "");
    }
    // 29 converters plus every type to itself.
    EXPECT_EQ(covered.size(), 39u);

    // One representative per source type for the pairs without a converter.
    Var const representative[] = {Var(short(1)), Var(1),    Var(1L),
                                  Var('a'),      Var(1.0f), Var(1.0),
                                  Var(true),     Var("1"),  net(1, {1, 0, 0, 0}),
                                  buffer("1")};
    int missing = 0;
    // Walks the full 10 by 10 grid: 100 pairs less the 39 covered leaves 61. The source is picked
    // by its type number, so the representatives must stay in enum order.
    for (int from = 0; from < Var::TypeCount; ++from) {
        for (int to = 0; to < Var::TypeCount; ++to) {
            if (covered.count({from, to}))
                continue;
            ++missing;
            // The values are harmless ones such as "1", so a refusal comes from the pair and not
            // from the content: the text "1" has no converter to Int64Type although it reads as a
            // number.
            Outcome const got = convertOf(representative[from], static_cast<Var::Type>(to));
            EXPECT_FALSE(got.ok) << kNames[from] << " to " << kNames[to];
            EXPECT_EQ(got.error,
                      std::string("Var: No converter from ") + kNames[from] + "=>" + kNames[to]);
        }
    }
    EXPECT_EQ(missing, 61);
}

// Parsing skips leading white space, takes an optional sign and then digits up to the first other
// character. Without a digit right after the sign the result is 0, as for "- 5", and "0x10" stops
// at the x and gives 0.
TEST(VarConvert, TextToIntegersNeverThrows) {
    struct Case {
        char const* text;
        int int32;
        short int16;
    };
    Case const cases[] = {
        {" 42abc", 42, 42},
        {"abc", 0, 0},
        {"", 0, 0},
        {"+7", 7, 7},
        {"-", 0, 0},
        {"- 5", 0, 0},
        {"0x10", 0, 0},
        {"\t\n-12", -12, -12},
        {"70000", 70000, 32767},
        {"-70000", -70000, -32768},
        {"32767", 32767, 32767},
        {"-32768", -32768, -32768},
        {"2147483647", 2147483647, 32767},
        {"2147483648", 2147483647, 32767},
        {"-2147483648", std::numeric_limits<int>::min(), -32768},
        {"-99999999999999999999999", std::numeric_limits<int>::min(), -32768},
        {"00012", 12, 12},
    };
    // Values out of range are clamped to the limits of the type asked for, not wrapped: "70000" as
    // Int16Type gives 32767, where cutting it to 16 bits would give 4464.
    for (Case const& c : cases) {
        EXPECT_EQ(Var(c.text).toInt32Type(), c.int32) << '"' << c.text << '"';
        EXPECT_EQ(Var(c.text).toInt16Type(), c.int16) << '"' << c.text << '"';
    }
    // A NUL inside the text ends the number like any other character.
    EXPECT_EQ(Var(std::string("4\0"
                              "2",
                              3))
                  .toInt32Type(),
              4);
}

// Trailing text is ignored as for integers, but unlike there a text without a usable number throws
// instead of giving 0.
TEST(VarConvert, TextToFloat) {
    struct Good {
        char const* text;
        float value;
    };
    Good const good[] = {
        {"1.25", 1.25f}, {" -2.5e2xyz", -250.0f}, {"+0.5", 0.5f}, {"7", 7.0f}, {"3.4e38", 3.4e38f}};
    for (Good const& c : good)
        EXPECT_EQ(Var(c.text).toFloatType(), c.value) << c.text;

    // 1e39 lies beyond the largest float, about 3.4e38, and is refused rather than turned into
    // infinity. The words inf and nan are refused too, although a float holding them can be
    // written as text.
    for (char const* bad : {"x1", "", "1e39", "-1e39", "inf", "nan", " "})
        EXPECT_EQ(errorOf([&] { (void)Var(bad).toFloatType(); }),
                  "Issue converting String to float")
            << bad;
}

// Floating values get six significant digits, as with printf's %g: 123456.7 rounds to 123457, and
// the exponent form starts at 1e+06 and below 0.0001. A char is written as its unsigned byte
// value, so 'A' gives 65 and -1 gives 255.
TEST(VarConvert, NumbersToText) {
    struct Case {
        Var value;
        char const* text;
    };
    Case const cases[] = {
        {Var(1.5f), "1.5"},
        {Var(0.1f), "0.1"},
        {Var(123456.7), "123457"},
        {Var(1000000.0), "1e+06"},
        {Var(0.00001), "1e-05"},
        {Var(1e20), "1e+20"},
        {Var(3.14159265), "3.14159"},
        {Var(-0.0001), "-0.0001"},
        {Var(std::numeric_limits<double>::infinity()), "inf"},
        {Var(std::numeric_limits<float>::quiet_NaN()), "nan"},
        {Var(short(-32768)), "-32768"},
        {Var(1234567), "1234567"},
        {Var(std::numeric_limits<int>::min()), "-2147483648"},
        {Var('A'), "65"},
        {Var('\0'), "0"},
        {Var(static_cast<char>(-1)), "255"},
        {Var(true), "True"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.value.toStringType(), c.text);
}

// Narrowing keeps the low 32 bits, unlike the clamping of text: 4294967297 is 2^32 + 1 and gives
// 1, and 0x80000000 becomes the smallest int. Widening keeps the sign.
TEST(VarConvert, IntegerWidths) {
    EXPECT_EQ(Var(4294967297L).toInt32Type(), 1);
    EXPECT_EQ(Var(-1L).toInt32Type(), -1);
    EXPECT_EQ(Var(0x80000000L).toInt32Type(), std::numeric_limits<int>::min());
    EXPECT_EQ(Var(-1).toInt64Type(), -1L);
    EXPECT_EQ(Var(std::numeric_limits<int>::min()).toInt64Type(), -2147483648L);
}

// The wrong-type rows carry enough bytes for the type asked for, and the short rows carry the
// matching type, so each row trips just one of the two checks. Type number 12 has no name, which
// leaves two spaces in its message.
TEST(VarConvert, UnwrapRefusesOtherTypesAndShortPayloads) {
    struct Case {
        char const* what;
        Var source;
        std::function<void(Var const&)> ask;
        char const* error;
    };
    Case const cases[] = {
        {"float as int", net(4, {0, 0, 0xC0, 0x3F}), [](Var const& v) { (void)v.toInt32Type(); },
         "NetworkData: No conversion: FloatType to Int32Type"},
        {"int16 as string", net(0, {1, 0}), [](Var const& v) { (void)v.toStringType(); },
         "NetworkData: No conversion: Int16Type to StringType"},
        {"string as bool", net(7, {0}), [](Var const& v) { (void)v.toBoolType(); },
         "NetworkData: No conversion: StringType to BoolType"},
        {"bytebuf as char", net(9, {1}), [](Var const& v) { (void)v.toCharType(); },
         "NetworkData: No conversion: ByteBufType to CharType"},
        {"unknown type number", net(12, {1, 2, 3, 4}), [](Var const& v) { (void)v.toInt32Type(); },
         "NetworkData: No conversion:  to Int32Type"},
        {"int32 with two bytes", net(1, {1, 2}), [](Var const& v) { (void)v.toInt32Type(); },
         "NetworkData: Payload too short: 2 bytes for Int32Type"},
        {"int16 with no byte", net(0, {}), [](Var const& v) { (void)v.toInt16Type(); },
         "NetworkData: Payload too short: 0 bytes for Int16Type"},
        {"int64 with seven bytes", net(2, {1, 2, 3, 4, 5, 6, 7}),
         [](Var const& v) { (void)v.toInt64Type(); },
         "NetworkData: Payload too short: 7 bytes for Int64Type"},
        {"char with no byte", net(3, {}), [](Var const& v) { (void)v.toCharType(); },
         "NetworkData: Payload too short: 0 bytes for CharType"},
        {"float with three bytes", net(4, {1, 2, 3}), [](Var const& v) { (void)v.toFloatType(); },
         "NetworkData: Payload too short: 3 bytes for FloatType"},
        {"double with four bytes", net(5, {1, 2, 3, 4}),
         [](Var const& v) { (void)v.toDoubleType(); },
         "NetworkData: Payload too short: 4 bytes for DoubleType"},
        {"bool with no byte", net(6, {}), [](Var const& v) { (void)v.toBoolType(); },
         "NetworkData: Payload too short: 0 bytes for BoolType"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(errorOf([&] { c.ask(c.source); }), c.error) << c.what;

    // Through convert the value stays the NetType it was.
    Var v = net(4, {0, 0, 0xC0, 0x3F});
    // The refused conversion must not consume the payload: it still unwraps as the float 1.5
    // afterwards.
    EXPECT_THROW(v.convert(Var::Int32Type), std::logic_error);
    EXPECT_EQ(v.type, Var::NetType);
    EXPECT_EQ(v.toFloatType(), 1.5f);
}

TEST(VarConvert, UnwrapReadsOnlyThePayload) {
    // Longer payloads give their leading bytes.
    EXPECT_EQ(net(1, {5, 0, 0, 0, 9, 9}).toInt32Type(), 5);
    // Any non-zero byte is true.
    EXPECT_TRUE(net(6, {2}).toBoolType());
    EXPECT_FALSE(net(6, {0}).toBoolType());
    // A string without its NUL ends at the payload's end; an empty payload is the empty text.
    EXPECT_EQ(net(7, {'a', 'b'}).toStringType(), "ab");
    EXPECT_EQ(net(7, {}).toStringType(), "");
    // Reading stops at the first NUL even though the payload goes on.
    EXPECT_EQ(net(7, {'a', 0, 'b', 0}).toStringType(), "a");
    // Characters come back as their byte.
    EXPECT_EQ(static_cast<unsigned char>(net(3, {0xFF}).toCharType()), 0xFF);
}

// A text's wire length counts its terminating NUL: "ab\0cd" is sent as a, b, NUL, which makes 3
// bytes, and the part after the NUL is lost.
TEST(VarConvert, StringsTravelUpToTheirFirstNul) {
    NetworkData const nd = Var(std::string("ab\0cd", 5)).toNetType();
    EXPECT_EQ(nd.type, 7);
    EXPECT_EQ(nd.length, 3);
    EXPECT_EQ(Var(nd).toStringType(), "ab");

    Var round(NetworkData(Var("abc").toNetType()));
    // A receiver can restore the original type from the payload alone, because the wire type
    // number is also the Var::Type to convert to.
    round.convert(static_cast<Var::Type>(round.toNetType().type));
    EXPECT_EQ(round.type, Var::StringType);
    EXPECT_EQ(round.toStringType(), "abc");

    // The empty text still sends its NUL, so its length is 1 and not 0.
    EXPECT_EQ(Var(std::string()).toNetType().length, 1);
}

// The limit is 65000 payload bytes with the NUL included: 64999 characters just fit, and 65000
// would need 65001 bytes.
TEST(VarConvert, StringTooLongForTheWireIsRefused) {
    std::string const fits(64999, 'x');
    EXPECT_EQ(Var(fits).toNetType().length, 65000);
    EXPECT_THROW((void)Var(std::string(65000, 'x')).toNetType(), std::length_error);
    // Only the part up to the first NUL counts.
    std::string nulEarly(70000, 'y');
    // Leaves 10 characters before the NUL, so 11 bytes are sent although the string holds 70000.
    nulEarly[10] = '\0';
    EXPECT_EQ(Var(nulEarly).toNetType().length, 11);
}

TEST(VarConvert, ByteBufferThroughTheWire) {
    ByteBuf buf(100);
    {
        ByteStream out(&buf);
        // Writes ten bytes and reads four of them back, so that the buffer's read and write
        // positions differ before it is wrapped.
        out.write("0123456789", 10);
        char skip[4];
        out.read(skip, 4);
    }
    ASSERT_EQ(buf.bytesRead(), 4u);
    NetworkData const nd = Var(buf).toNetType();
    EXPECT_EQ(nd.type, 9);
    // Must hold before the next check, which reads ten bytes from the payload. All ten written
    // bytes travel, including the four already read.
    ASSERT_EQ(nd.length, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(nd.payload()), 10), "0123456789");

    ByteBuf const back = Var(nd).toByteBufType();
    // The read position does not travel: the unwrapped buffer starts unread, with its write
    // position after the last byte.
    EXPECT_EQ(back.bytesRead(), 0u);
    EXPECT_EQ(back.bytesWritten(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(back.data()), 10), "0123456789");

    // A full-size buffer fits the wire form.
    std::string const full(65000, 'f');
    // A buffer gets no terminating NUL, so it can use all 65000 bytes, one more than a text can.
    NetworkData const big = Var(ByteBuf(full.data(), full.size())).toNetType();
    EXPECT_EQ(big.length, 65000);
    EXPECT_EQ(Var(big).toByteBufType().bytesWritten(), 65000u);
}

} // namespace

} // namespace var_convert_test
