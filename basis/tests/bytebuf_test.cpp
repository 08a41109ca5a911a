/*
 * Pins down how ByteBuf stores, shares and grows its bytes. Requests up to 500 bytes get 500 bytes
 * of inline storage and no record; larger ones get a counted block of 20000 or 65000 bytes, and
 * going past 65000 ends the process. Bytes flow from pattern through writeAll into a buffer, and
 * holds then checks length and content against the same pattern. Copies share a block until one of
 * them has to grow. Two tests compare addresses after a release, so they rely on freed memory
 * being handed out again at once.
 */
#include "basis/ByteBuf.h"

#include "basis/ByteStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace bytebuf_test {

namespace {

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: index 0 gives 0, but
// index 256 gives 1792 + 1 = 1793, which is 1 as a byte. Content moved by a multiple of 256 is
// therefore noticed.
std::vector<unsigned char> pattern(unsigned long n) {
    std::vector<unsigned char> bytes(n);
    for (unsigned long i = 0; i < n; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    }
    return bytes;
}

// Appends at the buffer's current write offset; the temporary stream keeps no position of its own,
// so repeated calls continue where the last one stopped.
void writeAll(ByteBuf& buf, std::vector<unsigned char> const& bytes) {
    ByteStream out(&buf);
    out.write(reinterpret_cast<char const*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The length test must come first: it keeps std::equal from running past the written bytes when
// the sizes differ.
bool holds(ByteBuf const& buf, std::vector<unsigned char> const& bytes) {
    return buf.bytesWritten() == bytes.size() && std::equal(bytes.begin(), bytes.end(), buf.data());
}

TEST(ByteBuf, CapacityFollowsRequestedSize) {
    struct Case {
        unsigned long requested;
        unsigned long capacity;
    };
    // The pairs sit on both sides of each step: 500 stays inline while 501 moves to a 20000-byte
    // block, and 20001 moves to 65000.
    Case const cases[] = {{0, 500},     {100, 500},     {500, 500},     {501, 20000},
                          {600, 20000}, {20000, 20000}, {20001, 65000}, {65000, 65000}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.requested);
        ByteBuf buf(c.requested);
        EXPECT_EQ(buf.buf_size(), c.capacity);
        EXPECT_EQ(buf.bytesRead(), 0u);
        EXPECT_EQ(buf.bytesWritten(), 0u);
        EXPECT_EQ(buf.dataRecord() == nullptr, c.requested <= 500);
        // For a block only the requested bytes are checked for zero, not the whole capacity: a
        // request of 501 checks 501 bytes out of 20000.
        unsigned long const zeroed = c.requested <= 500 ? 500 : c.requested;
        std::vector<unsigned char> const zeros(zeroed, 0);
        EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), buf.data()));
    }
}

TEST(ByteBuf, ConstructedFromBytesHoldsACopy) {
    for (unsigned long n : {0ul, 3ul, 500ul, 501ul, 30000ul}) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> const bytes = pattern(n);
        ByteBuf buf(bytes.data(), n);
        EXPECT_TRUE(holds(buf, bytes));
        EXPECT_EQ(buf.bytesRead(), 0u);
        EXPECT_NE(static_cast<void const*>(buf.data()), static_cast<void const*>(bytes.data()));
    }
}

// Starts from 500 inline bytes, so writing 20001 has to end in the largest block with the earlier
// bytes carried over.
TEST(ByteBuf, WritingGrowsThroughBothBlockSizesKeepingTheBytes) {
    struct Case {
        unsigned long written;
        unsigned long capacity;
    };
    Case const cases[] = {{500, 500}, {501, 20000}, {20000, 20000}, {20001, 65000}, {65000, 65000}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.written);
        ByteBuf buf(100);
        std::vector<unsigned char> const bytes = pattern(c.written);
        writeAll(buf, bytes);
        EXPECT_EQ(buf.buf_size(), c.capacity);
        EXPECT_TRUE(holds(buf, bytes));
    }
}

TEST(ByteBufDeathTest, RequestBeyondLimitEndsProcess) {
    // The statement runs in a child process, and the anchored pattern requires this message to be
    // all that the child prints to stderr.
    EXPECT_EXIT(ByteBuf buf(65001), testing::ExitedWithCode(1),
                "^ByteBufData requested beyond 65000 bytes\n$");
}

TEST(ByteBufDeathTest, GrowingBeyondLimitEndsProcess) {
    EXPECT_EXIT(
        {
            ByteBuf buf(100);
            writeAll(buf, pattern(65001));
        },
        testing::ExitedWithCode(1), "^ByteBufData growing beyond 65000 bytes\n$");
}

// The copy shares a block that is already full at 65000 bytes, so a single further byte needs a
// size that does not exist.
TEST(ByteBufDeathTest, GrowingASharedFullBufferEndsProcess) {
    EXPECT_EXIT(
        {
            ByteBuf buf(65000);
            writeAll(buf, pattern(65000));
            ByteBuf copy(buf);
            ByteStream(&copy).put('x');
        },
        testing::ExitedWithCode(1), "^ByteBufData growing beyond 65000 bytes\n$");
}

TEST(ByteBuf, CopiesShareTheRecordAndTheLastReturnsTheBlock) {
    auto first = std::make_unique<ByteBuf>(600);
    writeAll(*first, pattern(600));
    ByteBufData const* record = first->dataRecord();
    // Kept only as an address to compare with later; it must not be read through once the last
    // owner is gone.
    unsigned char* const block = first->data();
    {
        ByteBuf copy(*first);
        EXPECT_EQ(copy.dataRecord(), record);
        EXPECT_EQ(copy.data(), block);
        // The record may be read here and after the inner scope because first still owns it; after
        // first.reset() it may not.
        EXPECT_EQ(record->useCount(), 2u);
        EXPECT_TRUE(holds(copy, pattern(600)));
    }
    EXPECT_EQ(record->useCount(), 1u);
    first.reset();

    // A request of 20000 falls in the same block size as the earlier 600, so it receives the block
    // just returned.
    ByteBuf next(20000);
    EXPECT_EQ(next.data(), block);
}

TEST(ByteBuf, CopyTakesBothOffsets) {
    // 100 covers the inline storage and 600 the shared block, since the offsets must be copied in
    // both cases.
    for (unsigned long size : {100ul, 600ul}) {
        SCOPED_TRACE(size);
        ByteBuf buf(size);
        writeAll(buf, pattern(10));
        // The read offset comes first, then the write offset, which leaves 10 - 4 = 6 bytes to
        // read.
        buf.resetPointers(4, 10);
        EXPECT_EQ(buf.in_avail(), 6);
        ByteBuf copy(buf);
        EXPECT_EQ(copy.bytesRead(), 4u);
        EXPECT_EQ(copy.bytesWritten(), 10u);
        EXPECT_EQ(copy.in_avail(), 6);
    }
}

TEST(ByteBuf, AssignmentDropsTheOldRecordAndTakesTheNewStorage) {
    ByteBuf shared(600);
    writeAll(shared, pattern(600));
    ByteBuf target(shared);
    ASSERT_EQ(shared.dataRecord()->useCount(), 2u);

    ByteBuf small(100);
    writeAll(small, pattern(5));
    // Going from a shared block to inline storage must release one use, so the count falls from 2
    // to 1 and target has no record.
    target = small;
    EXPECT_EQ(shared.dataRecord()->useCount(), 1u);
    EXPECT_EQ(target.dataRecord(), nullptr);
    EXPECT_TRUE(holds(target, pattern(5)));

    target = shared;
    target = target; // self-assignment changes nothing
    EXPECT_EQ(shared.dataRecord()->useCount(), 2u);
    EXPECT_TRUE(holds(target, pattern(600)));
}

// Growing one copy must not return the block its sharers still read.
TEST(ByteBuf, GrowingASharedBufferLeavesTheSharersBlockAlone) {
    ByteBuf original(600);
    // Fills the 20000-byte block exactly, so the one byte put below forces growth to 65000.
    writeAll(original, pattern(20000));
    ByteBuf grower(original);
    unsigned char* const sharedBlock = original.data();

    ByteStream(&grower).put('x');
    EXPECT_EQ(grower.buf_size(), 65000u);
    EXPECT_NE(grower.data(), sharedBlock);
    EXPECT_EQ(grower.dataRecord()->useCount(), 1u);
    EXPECT_EQ(original.dataRecord()->useCount(), 1u);
    EXPECT_EQ(original.data(), sharedBlock);
    EXPECT_TRUE(holds(original, pattern(20000)));

    // The shared block is still in use: a new 20000-byte buffer gets another.
    ByteBuf other(20000);
    EXPECT_NE(other.data(), sharedBlock);
}

TEST(ByteBuf, CopiesInSeveralThreadsKeepTheCountAndTheBytes) {
    ByteBuf original(600);
    writeAll(original, pattern(600));
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread touches just its own element, so no lock is
    // needed.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it; the two references stay valid
        // because all threads are joined before the test ends.
        threads.emplace_back([&original, &mismatches, t] {
            for (int i = 0; i < 500; ++i) {
                ByteBuf copy(original);
                ByteBuf again(copy);
                ByteBuf fresh(30000); // its own block, from the shared pools
                mismatches[t] += again == original ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    // Each copy made in the threads has been destroyed by now, so a lost or doubled count update
    // would show as a value other than 1.
    EXPECT_EQ(original.dataRecord()->useCount(), 1u);
}

TEST(ByteBuf, EqualityComparesWrittenBytesOnly) {
    unsigned char const abc[] = {'a', 'b', 'c'};
    ByteBuf inlineBuf(100);
    ByteBuf blockBuf(600);
    writeAll(inlineBuf, {abc, abc + 3});
    writeAll(blockBuf, {abc, abc + 3});
    // Moves the read offset to 2 without changing what was written, to show that equality ignores
    // it.
    blockBuf.resetPointers(2, 3);
    EXPECT_TRUE(inlineBuf == blockBuf);
    EXPECT_FALSE(inlineBuf != blockBuf);

    ByteBuf longer(blockBuf);
    longer.resetPointers(0, 4); // same first bytes, one more written
    EXPECT_TRUE(inlineBuf != longer);

    ByteBuf different(abc, 3);
    // Changes a byte in place, leaving the length at 3, so only the content can make the two
    // differ.
    different.data()[1] = 'x';
    EXPECT_FALSE(inlineBuf == different);
}

TEST(ByteBuf, ResetPointersRewindsAndClampsToTheCapacity) {
    ByteBuf buf(100);
    writeAll(buf, pattern(50));
    // Rewinding the write offset makes the next write start at the front, so the count is 2 and
    // not 52; the capacity stays.
    buf.resetPointers(0, 0);
    writeAll(buf, pattern(2));
    EXPECT_EQ(buf.bytesWritten(), 2u);
    EXPECT_EQ(buf.buf_size(), 500u);

    // Both values exceed the 500-byte capacity and end at 500, leaving nothing to read.
    buf.resetPointers(700, 600);
    EXPECT_EQ(buf.bytesWritten(), 500u);
    EXPECT_EQ(buf.bytesRead(), 500u);
    EXPECT_EQ(buf.in_avail(), 0);
}

TEST(ByteBuf, DumpInfoWritesFiveLinesInHexadecimal) {
    unsigned char const bytes[] = {0x00, 0x0a, 0xff, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<unsigned char> payload(bytes, bytes + sizeof bytes);
    // Padding to 600 bytes forces a block, so there is a record whose address and use count can be
    // printed.
    payload.resize(600, 0);
    ByteBuf buf(payload.data(), payload.size());

    std::ostringstream out;
    buf.DumpInfo(out);
    std::ostringstream record;
    record << static_cast<void const*>(buf.dataRecord());
    std::string const rule = "+" + std::string(47, '-') + "+\n";
    // The size 4e20 is 20000 in hexadecimal. Bytes are printed without leading zeros, so 0x00,
    // 0x0a, 0xff, 0x10 become 0aff10, and the line stops after eleven bytes, at 7.
    EXPECT_EQ(out.str(), rule + "| Bytebuffer: " + record.str() + " : use count 1\n" +
                             "| Size      : 4e20\n" + "| 0aff101234567\n" + rule);
    // DumpInfo leaves the stream in hexadecimal, so integers the caller prints afterwards come out
    // in that base too.
    EXPECT_EQ(out.flags() & std::ios_base::basefield, std::ios_base::hex);
}

TEST(ByteBuf, HeapObjectsAreReusedAndPlacementBuildsInPlace) {
    auto* first = new ByteBuf(10);
    delete first;
    // Sampled after the first object was freed, so an unchanged value shows that the second
    // allocation reused its memory.
    uint64_t const taken = ByteBuf::mTotCnt;
    auto* second = new ByteBuf(10);
    EXPECT_EQ(second, first);
    EXPECT_EQ(ByteBuf::mTotCnt, taken);
    delete second;

    alignas(ByteBuf) unsigned char cell[sizeof(ByteBuf)];
    auto* placed = new (cell) ByteBuf(600);
    EXPECT_EQ(static_cast<void*>(placed), static_cast<void*>(cell));
    EXPECT_EQ(placed->buf_size(), 20000u);
    // The object sits in a local array, so it is ended by calling the destructor; delete would
    // hand that array to the heap.
    placed->~ByteBuf();
}

} // namespace

} // namespace bytebuf_test
