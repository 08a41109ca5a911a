/*
 * Checks the tagged value Var: which type tag each constructor picks, how values compare, convert,
 * copy and move, and how payload cells are recycled. The tests look at a value from two sides,
 * through its accessors and directly through the type, size and data fields, because sharing and
 * recycling show only in the addresses. Failed conversions are judged by the exact exception text
 * and mismatched comparisons by the exact line on standard error, so those strings count as
 * behaviour. The pools behind the values are static and outlive each test, so the pool test
 * measures against the current count instead of assuming a fresh one.
 */
#include "basis/Var.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basis/ByteStream.h"

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace var_test {

namespace {

// The whole captured output is compared with this text, newline included, so a second copy of the
// line or any extra output also fails.
constexpr char kDifferentTypes[] = "Comparable Var types must be the same.\n";

// Runs fn and returns what it wrote to standard error.
template <typename Fn> std::string stderrOf(Fn fn) {
    // GoogleTest allows one stderr capture at a time, so fn must not call stderrOf itself. An
    // exception leaving fn would skip the matching Get call and leave the capture open. Failed
    // EXPECTs inside fn are reported on standard output and do not mix into the result.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Returns the message so that a test can compare its full wording. Exceptions that do not derive
// from std::logic_error pass through and fail the calling test.
template <typename Fn> std::string logicErrorOf(Fn fn) {
    try {
        fn();
    } catch (std::logic_error const& e) {
        return e.what();
    }
    // A marker instead of an empty string, so a call that unexpectedly succeeds shows up clearly
    // in the failed comparison.
    return "(no exception)";
}

TEST(Var, TypeNumbersAndNamesAreFixed) {
    struct Case {
        Var::Type type;
        int number;
        char const* name;
    };
    Case const cases[] = {
        {Var::Int16Type, 0, "Int16Type"}, {Var::Int32Type, 1, "Int32Type"},
        {Var::Int64Type, 2, "Int64Type"}, {Var::CharType, 3, "CharType"},
        {Var::FloatType, 4, "FloatType"}, {Var::DoubleType, 5, "DoubleType"},
        {Var::BoolType, 6, "BoolType"},   {Var::StringType, 7, "StringType"},
        {Var::NetType, 8, "NetType"},     {Var::ByteBufType, 9, "ByteBufType"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(static_cast<int>(c.type), c.number);
        EXPECT_EQ(Var::typeString(c.type), c.name);
        EXPECT_EQ(Var(c.type).typeString(), c.name);
    }
    // 10 is the first number past the table and -1 the last one before it. Looking up a name for
    // such a number yields an empty string, while constructing a Var from it throws.
    EXPECT_EQ(Var::typeString(static_cast<Var::Type>(10)), "");
    EXPECT_EQ(Var::typeString(static_cast<Var::Type>(-1)), "");
    EXPECT_EQ(Var::typeString(static_cast<Var::Type>(200)), "");
}

TEST(Var, FreshValuesOfEveryType) {
    Var const deflt;
    EXPECT_EQ(deflt.type, Var::CharType);
    EXPECT_EQ(deflt.toCharType(), 0);

    EXPECT_EQ(Var(Var::Int16Type).toInt16Type(), 0);
    EXPECT_EQ(Var(Var::Int32Type).toInt32Type(), 0);
    EXPECT_EQ(Var(Var::Int64Type).toInt64Type(), 0);
    EXPECT_EQ(Var(Var::CharType).toCharType(), 0);
    EXPECT_EQ(Var(Var::FloatType).toFloatType(), 0.0f);
    EXPECT_EQ(Var(Var::DoubleType).toDoubleType(), 0.0);
    EXPECT_FALSE(Var(Var::BoolType).toBoolType());
    EXPECT_EQ(Var(Var::StringType).toStringType(), "");

    // Copied into a local because the Var is a temporary that is gone at the end of this
    // statement.
    NetworkData const nd = Var(Var::NetType).toNetType();
    EXPECT_EQ(nd.type, 0);
    EXPECT_EQ(nd.length, 0);
    EXPECT_EQ(nd.version, 1u);

    // The default buffer of 500 bytes has no data record, unlike the 600-byte buffers in the later
    // tests, which share one between copies.
    ByteBuf const buf = Var(Var::ByteBufType).toByteBufType();
    EXPECT_EQ(buf.buf_size(), 500u);
    EXPECT_EQ(buf.bytesRead(), 0u);
    EXPECT_EQ(buf.bytesWritten(), 0u);
    EXPECT_EQ(buf.dataRecord(), nullptr);
    for (unsigned long i = 0; i < buf.buf_size(); ++i)
        ASSERT_EQ(buf.data()[i], 0) << i;

    // The size field is the payload's own size.
    struct Size {
        Var::Type type;
        unsigned long size;
    };
    // Scalar sizes are written as numbers so that a change of width fails here. The class types
    // use sizeof, because size covers the object in the cell and not what it refers to: a long
    // text does not make it larger.
    Size const sizes[] = {
        {Var::Int16Type, 2},
        {Var::Int32Type, 4},
        {Var::Int64Type, 8},
        {Var::CharType, 1},
        {Var::FloatType, 4},
        {Var::DoubleType, 8},
        {Var::BoolType, 1},
        {Var::StringType, sizeof(std::string)},
        {Var::NetType, sizeof(NetworkData)},
        {Var::ByteBufType, sizeof(ByteBuf)},
    };
    for (Size const& s : sizes) {
        EXPECT_EQ(Var(s.type).size, s.size) << Var::typeString(s.type);
        EXPECT_EQ(Var(Var(s.type)).size, s.size) << Var::typeString(s.type);
    }
}

TEST(Var, TypeNumberOutsideTheTableIsRefused) {
    EXPECT_THROW(Var(static_cast<Var::Type>(10)), std::invalid_argument);
    EXPECT_THROW(Var(static_cast<Var::Type>(-1)), std::invalid_argument);
}

TEST(Var, ConstructorsFromPlainValuesPickTheirType) {
    struct Case {
        Var value;
        Var::Type type;
        std::string text; // toStringType(), empty where the type has no text form
    };
    // The literals matter: 5000000000 does not fit in 32 bits (the limit is 2147483647) and so
    // proves the 64-bit path, and 'A' gives "65" because a character converts to its code, not its
    // glyph.
    Case const cases[] = {
        {Var(short(-7)), Var::Int16Type, "-7"},
        {Var(-70000), Var::Int32Type, "-70000"},
        {Var(5000000000L), Var::Int64Type, ""},
        {Var('A'), Var::CharType, "65"},
        {Var(1.5f), Var::FloatType, "1.5"},
        {Var(2.25), Var::DoubleType, "2.25"},
        {Var(true), Var::BoolType, "True"},
        {Var(false), Var::BoolType, "False"},
        {Var(std::string("abc")), Var::StringType, "abc"},
        {Var(NetworkData(1, 0, nullptr)), Var::NetType, ""},
        {Var(ByteBuf(10)), Var::ByteBufType, ""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.value.type, c.type) << c.text;
        // The check must be skipped for Int64Type and ByteBufType, where toStringType() throws
        // std::logic_error.
        if (!c.text.empty()) {
            EXPECT_EQ(c.value.toStringType(), c.text);
        }
    }
    EXPECT_EQ(Var(5000000000L).toInt64Type(), 5000000000L);
}

// A string literal used to choose the bool constructor (pointer to bool) and became true.
TEST(Var, StringLiteralMakesAStringNotABool) {
    Var const literal("text");
    EXPECT_EQ(literal.type, Var::StringType);
    EXPECT_EQ(literal.toStringType(), "text");

    // An array decays to a non-const char*, a different argument type from the literal above, so
    // overload resolution is tested separately for it.
    char buffer[] = "mutable";
    Var const fromArray(buffer);
    EXPECT_EQ(fromArray.type, Var::StringType);
    EXPECT_EQ(fromArray.toStringType(), "mutable");

    // A null pointer becomes an empty string. Handing it straight to std::string would be
    // undefined behaviour.
    Var const fromNull(static_cast<char const*>(nullptr));
    EXPECT_EQ(fromNull.type, Var::StringType);
    EXPECT_EQ(fromNull.toStringType(), "");

    Var assigned;
    assigned = "x";
    EXPECT_EQ(assigned.type, Var::StringType);
}

// The target's char is unsigned and this machine's signed: a character holds its byte.
TEST(Var, CharactersHoldTheirUnsignedByte) {
    // -56 and 200 share one bit pattern, since -56 + 256 = 200. Both must therefore compare equal
    // and print as "200", never as "-56".
    Var const fromSigned(static_cast<char>(-56));
    Var const fromCode(static_cast<char>(200));
    EXPECT_EQ(fromSigned, fromCode);
    EXPECT_EQ(static_cast<unsigned char>(fromSigned.toCharType()), 200);
    EXPECT_EQ(*static_cast<unsigned char const*>(fromSigned.data), 200);
    EXPECT_EQ(fromSigned.toStringType(), "200");
}

TEST(Var, EqualityFollowsEachTypesRule) {
    struct Case {
        char const* what;
        Var a;
        Var b;
        bool equal;
    };
    float const nanF = std::numeric_limits<float>::quiet_NaN();
    // The capacities differ (600 and 10) while the written bytes are the same, which shows that
    // equality looks at the content written and not at the size or kind of storage.
    ByteBuf bigA(600), bigB(10);
    {
        ByteStream out(&bigA);
        out.write("xyz", 3);
    }
    {
        ByteStream out(&bigB);
        out.write("xyz", 3);
    }
    Case const cases[] = {
        {"same ints", Var(5), Var(5), true},
        {"different ints", Var(5), Var(6), false},
        {"float NaN", Var(nanF), Var(nanF), false},
        {"double zeros", Var(0.0), Var(-0.0), true},
        {"string with trailing NUL", Var(std::string("ab")), Var(std::string("ab\0", 3)), false},
        {"same strings", Var(std::string("ab")), Var(std::string("ab")), true},
        {"bools", Var(true), Var(true), true},
        {"net inline vs pooled", Var(NetworkData(7, 3, "ab")), Var([] {
             // Starts with 600 bytes and is then cut to 3, so type, length and bytes (the
             // terminating NUL included) match the small value it is compared with, while the way
             // it was allocated differs.
             NetworkData nd(7, 600, nullptr);
             nd.resize(3);
             std::memcpy(nd.payload(), "ab", 3);
             return nd;
         }()),
         true},
        {"net types differ", Var(NetworkData(1, 2, "ab")), Var(NetworkData(0, 2, "ab")), false},
        {"bytebuf block vs inline", Var(bigA), Var(bigB), true},
        {"bytebuf vs empty", Var(bigA), Var(Var::ByteBufType), false},
    };
    for (Case const& c : cases) {
        // Values of one type must compare silently even when they are unequal; the message is
        // reserved for differing types.
        std::string const err = stderrOf([&] {
            EXPECT_EQ(c.a == c.b, c.equal) << c.what;
            EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
        });
        EXPECT_EQ(err, "") << c.what;
    }

    // A copy holds the same NaN and must still be unequal, so equality may not take a shortcut
    // through identical bits.
    Var const nan(nanF);
    Var const copy(nan);
    EXPECT_FALSE(stderrOf([&] { EXPECT_FALSE(nan == copy); }).size());
}

TEST(Var, DifferentTypesAreUnequalWithOneLine) {
    std::string const err = stderrOf([] { EXPECT_FALSE(Var(short(5)) == Var(5)); });
    EXPECT_EQ(err, kDifferentTypes);
    // The inequality operator must print the line once as well, not once for itself and again for
    // an equality test beneath it.
    EXPECT_EQ(stderrOf([] { EXPECT_TRUE(Var(short(5)) != Var(5)); }), kDifferentTypes);
}

TEST(Var, AccessorOwnTypeAndMissingConverter) {
    Var const v(short(5));
    EXPECT_EQ(v.toInt16Type(), 5);
    // C++ would widen a short to int silently, but Var does not: without a registered converter
    // even this harmless step throws, and the message names source and target type.
    EXPECT_EQ(logicErrorOf([&] { (void)v.toInt32Type(); }),
              "Var: No converter from Int16Type=>Int32Type");
    EXPECT_EQ(static_cast<short>(v), 5);
    EXPECT_EQ(logicErrorOf([&] { (void)static_cast<int>(v); }),
              "Var: No converter from Int16Type=>Int32Type");
    EXPECT_EQ(Var(42).toInt32Type(), 42);
}

TEST(Var, ConvertReplacesOrLeavesTheValue) {
    Var v(std::string("42"));
    // A type number outside the table is ignored here and leaves the value alone, whereas the
    // constructor throws for it.
    v.convert(static_cast<Var::Type>(12));
    EXPECT_EQ(v.type, Var::StringType);
    EXPECT_EQ(v.toStringType(), "42");
    v.convert(static_cast<Var::Type>(-3));
    EXPECT_EQ(v.type, Var::StringType);

    v.convert(Var::Int32Type);
    EXPECT_EQ(v.type, Var::Int32Type);
    // The size must follow the new payload: 4 bytes for the int, no longer sizeof(std::string).
    EXPECT_EQ(v.size, 4u);
    EXPECT_EQ(v.toInt32Type(), 42);

    // A failed conversion leaves type and payload as they were.
    Var s(short(9));
    EXPECT_THROW(s.convert(Var::Int32Type), std::logic_error);
    EXPECT_EQ(s.type, Var::Int16Type);
    EXPECT_EQ(s.toInt16Type(), 9);

    Var f(std::string("x1"));
    // A converter from text to float exists in neither case to be relied on by the caller: "x1" is
    // not a number, so the call throws and the text must survive.
    EXPECT_THROW(f.convert(Var::FloatType), std::logic_error);
    EXPECT_EQ(f.toStringType(), "x1");

    Var same(7);
    same.convert(Var::Int32Type);
    EXPECT_EQ(same.toInt32Type(), 7);
}

TEST(Var, CopyAndAssignmentAreIndependent) {
    Var a(std::string("first"));
    Var b(a);
    b = Var(std::string("second"));
    EXPECT_EQ(a.toStringType(), "first");
    EXPECT_EQ(b.toStringType(), "second");

    // Assignment changes the type along with the payload.
    b = Var(3.5);
    EXPECT_EQ(b.type, Var::DoubleType);
    EXPECT_EQ(b.size, 8u);
    EXPECT_EQ(b.toDoubleType(), 3.5);

    Var n(NetworkData(7, 4, "abc"));
    Var m(n);
    // Writes straight into the payload of the copy. Were the bytes shared, the original would now
    // read "zbc".
    static_cast<NetworkData*>(m.data)->payload()[0] = 'z';
    EXPECT_EQ(n.toStringType(), "abc");
}

// Assigning a value to itself used to release the payload before copying it.
TEST(Var, SelfAssignmentKeepsTheValue) {
    // 100 characters do not fit into the string's inline buffer, so the text lives on the heap and
    // reading it after a release would not go unnoticed by luck. The alias keeps compilers from
    // warning about a plain self-assignment.
    Var s(std::string(100, 'q'));
    Var& alias = s;
    s = alias;
    EXPECT_EQ(s.toStringType(), std::string(100, 'q'));

    Var buf(ByteBuf("abc", 3));
    Var& bufAlias = buf;
    buf = bufAlias;
    EXPECT_EQ(buf.toByteBufType().bytesWritten(), 3u);
}

// A queued signal moves its value from the emission to the handler: no pool cell and no
// payload copy on the way, and a moved-from value stays safe to reuse.
TEST(Var, MovingHandsOverThePayloadCell) {
    Var a(std::string(200, 'm'));
    // Two addresses are kept: the cell holding the string object and the text it owns. Both must
    // be unchanged after the move, which rules out a new cell as well as a copied text.
    void* const cell = a.data;
    char const* const text = static_cast<std::string*>(a.data)->data();

    Var b(std::move(a));
    EXPECT_EQ(b.data, cell);
    EXPECT_EQ(static_cast<std::string*>(b.data)->data(), text);
    EXPECT_EQ(b.toStringType(), std::string(200, 'm'));
    EXPECT_EQ(a.data, nullptr);
    Var copyOfMoved(a); // a fresh payload of the type
    EXPECT_EQ(copyOfMoved.toStringType(), "");
    a = Var(5);
    EXPECT_EQ(a.toInt32Type(), 5);

    // Assignment swaps: the target takes the cell, the source the target's old payload.
    Var c(2.5);
    c = std::move(b);
    EXPECT_EQ(c.type, Var::StringType);
    EXPECT_EQ(c.data, cell);
    EXPECT_EQ(b.type, Var::DoubleType);
    EXPECT_EQ(b.size, 8u);
    EXPECT_EQ(b.toDoubleType(), 2.5);
    // With a swap, moving a value onto itself changes nothing; releasing the target first would
    // lose the text.
    c = std::move(c);
    EXPECT_EQ(c.toStringType(), std::string(200, 'm'));
}

TEST(Var, ReleasedCellIsTheNextOneTaken) {
    void* released = nullptr;
    {
        Var warm(1.0f);
        released = warm.data;
    }
    // The cell header lies directly in front of the payload, so stepping back by its size turns
    // the data pointer into the list node. The released cell must be the head of the list, since
    // the next value takes its cell from there.
    ASSERT_EQ(
        Var::FloatTypeFreeList,
        reinterpret_cast<Var::Cell*>(static_cast<unsigned char*>(released) - sizeof(Var::Cell)));
    int32_t const countBefore = Var::FloatTypeCurCnt;
    Var again(2.0f);
    EXPECT_EQ(again.data, released);
    EXPECT_EQ(Var::FloatTypeCurCnt, countBefore);

    // Only cells that come from the heap are counted, and the count never goes down.
    std::list<Var> held; // no reallocation: elements are never copied
    // Each new value takes one cell off the free list, so the loop ends when the list is empty and
    // the next value has to come from the heap.
    while (Var::FloatTypeFreeList)
        held.emplace_back(3.0f);
    EXPECT_EQ(Var::FloatTypeCurCnt, countBefore);
    held.emplace_back(4.0f);
    EXPECT_EQ(Var::FloatTypeCurCnt, countBefore + 1);
    // Clearing puts the cells back on the free list instead of freeing them, so the count stays at
    // countBefore + 1.
    held.clear();
    EXPECT_EQ(Var::FloatTypeCurCnt, countBefore + 1);
    EXPECT_NE(Var::FloatTypeFreeList, nullptr);

    // deleteData twice releases once.
    Var twice(5.0f);
    void* const cell = twice.data;
    twice.deleteData();
    EXPECT_EQ(twice.data, nullptr);
    twice.deleteData();
    // A cell put on the list twice would be handed out twice, and these two values would overwrite
    // each other. Two are needed, because the first one alone would look right.
    Var next(6.0f);
    Var afterNext(7.0f);
    EXPECT_EQ(next.data, cell);
    EXPECT_NE(afterNext.data, cell);
}

TEST(Var, ByteBufPayloadSharesLargeBlocksOnly) {
    ByteBuf big(600);
    {
        ByteStream out(&big);
        std::string const bytes(600, 'b');
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Var const a(big);
    ASSERT_NE(a.toByteBufType().dataRecord(), nullptr);
    Var const b(a);
    // Reads the stored objects in place through data, so the addresses compared are those of the
    // payloads themselves.
    ByteBuf const* pa = static_cast<ByteBuf const*>(a.data);
    ByteBuf const* pb = static_cast<ByteBuf const*>(b.data);
    EXPECT_EQ(pa->dataRecord(), pb->dataRecord());
    EXPECT_EQ(pa->data(), pb->data());
    EXPECT_EQ(pb->bytesWritten(), 600u);

    ByteBuf small(100);
    {
        ByteStream out(&small);
        out.write("0123456789", 10);
    }
    Var const c(small);
    Var const d(c);
    ByteBuf const* pc = static_cast<ByteBuf const*>(c.data);
    ByteBuf const* pd = static_cast<ByteBuf const*>(d.data);
    EXPECT_EQ(pd->dataRecord(), nullptr);
    // Without a shared block the copy needs bytes of its own, so the addresses differ while the
    // content matches.
    EXPECT_NE(pc->data(), pd->data());
    EXPECT_EQ(std::memcmp(pd->data(), "0123456789", 10), 0);
    EXPECT_EQ(pd->bytesWritten(), 10u);
}

TEST(Var, ByteBufBlockReferenceCounts) {
    ByteBuf big(600);
    {
        ByteStream out(&big);
        std::string const bytes(600, 'c');
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Var const a(big);
    ByteBufData const* record = static_cast<ByteBuf const*>(a.data)->dataRecord();
    // Taken as a baseline, so the test checks the change per copy: one more while the copy lives,
    // and back again when the inner scope ends.
    unsigned long const base = record->useCount(); // `big` and `a`
    {
        Var const copy(a);
        EXPECT_EQ(record->useCount(), base + 1);
    }
    EXPECT_EQ(record->useCount(), base);
}

TEST(Var, StreamOutputWritesTheText) {
    std::ostringstream out;
    out << Var(true) << ' ' << Var(short(-3)) << ' ' << Var("word");
    EXPECT_EQ(out.str(), "True -3 word");

    std::ostringstream none;
    // The exception must reach the caller instead of being turned into a stream error state.
    EXPECT_EQ(logicErrorOf([&] { none << Var(7L); }),
              "Var: No converter from Int64Type=>StringType");
    EXPECT_EQ(logicErrorOf([&] { none << Var(ByteBuf(1)); }),
              "Var: No converter from ByteBufType=>StringType");
}

// The pools are shared by every thread; values built, copied and dropped concurrently must
// come back intact.
TEST(Var, PoolsServeManyThreadsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no lock. They are read only after the joins, which
    // also keep the vector alive for as long as the threads refer to it.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                // The numbers are unique across threads, from 0 to 3 * 5000 + 4999 = 19999, so a
                // cell handed to two threads at once can show up as a foreign value.
                Var a(t * kRounds + i);
                Var b(std::to_string(i));
                Var c(a);
                Var d(b);
                // Turns c from an int into a string, so each round releases and takes cells of
                // both types while other threads do the same.
                c = d;
                if (a.toInt32Type() != t * kRounds + i || c.toStringType() != std::to_string(i))
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << t;
}

} // namespace

} // namespace var_test
