#pragma once

// Byte container of every raw payload: serialised records travel between
// tasks and programs in a ByteBuf, and ByteStream reads and writes their
// fields.
//
// Storage: up to 500 bytes live inline in the object. Larger payloads live in
// a block held by a reference-counted ByteBufData record; copies of a buffer
// share the record (and its bytes: a write through one copy is seen by the
// others, there is no copy on write). Blocks are 20000 or 65000 bytes and
// come from two pools that only grow. No buffer holds more than 65000 bytes:
// asking for more, or writing past that, prints a message and ends the
// process with status 1.
//
// Threads: a ByteBuf object belongs to one thread at a time; copies sharing a
// record may live in several threads and read the block at once.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>

#include "basis/Mutex.h"

// Shared data record of a ByteBuf whose payload does not fit inline. Used only
// by ByteBuf.
class ByteBufData {
public:
    static constexpr unsigned long SmallBlockMax = 500; // heap blocks of exact size up to this
    static constexpr unsigned long LargeBlockSize = 20000;
    static constexpr unsigned long MaxBlockSize = 65000;

    // One pool of fixed-size blocks; guarded by mBlockLock.
    struct BlockPool {
        unsigned char* firstFree; // data address of the first free block, null when empty
        unsigned long heapCount;  // blocks taken from the heap so far
        unsigned long blockSize;
    };

    // Reference count 1 and a block of at least `size` bytes (the record's
    // size is the block's real size); the first `size` bytes are zeroed.
    explicit ByteBufData(unsigned long size);
    // As above, with `size` bytes copied from `data` instead of zeroed.
    ByteBufData(void const* data, unsigned long size);
    ~ByteBufData();

    ByteBufData(ByteBufData const&) = delete;
    ByteBufData& operator=(ByteBufData const&) = delete;

    // Reference counting under mRefLock. The DecRef() that reaches 0 destroys
    // the record (block back to its pool, record back to the free list).
    void IncRef();
    void DecRef();
    unsigned long useCount() const; // current reference count, read under mRefLock

    // Doubles the capacity, keeping the bytes. Beyond 65000 bytes it prints
    // "ByteBufData growing beyond 65000 bytes" and ends the process (status 1).
    void grow();

    // A block for *size bytes; *size is rounded up to the block's real size
    // (exact up to 500, else 20000 or 65000). A request beyond 65000 bytes
    // prints "ByteBufData requested beyond 65000 bytes" and ends the process.
    static unsigned char* BlockAlloc(unsigned long* size);
    // Gives back a block obtained from BlockAlloc with its rounded size.
    static void BlockFree(unsigned char* block, unsigned long size);

    // Records come from the class free list (never returned to the heap).
    static void* operator new(std::size_t size);
    static void operator delete(void* p);
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}

    unsigned char* mBlock;   // address of the block's data
    unsigned long mSize;     // size of the block in bytes
    unsigned long mRefCount; // number of ByteBufs sharing the record; guarded by mRefLock
    ByteBufData* mNext;      // free-list link, only while the record is free

    static BlockPool mLargeBlocks; // 20000-byte blocks
    static BlockPool mMaxBlocks;   // 65000-byte blocks
    static Mutex mBlockLock;       // guards both block pools
    static Mutex mRefLock;         // guards every record's reference count
    static ByteBufData* mFreeList; // first free record
    static uint64_t mTotCnt;       // records taken from the heap so far
    static Mutex mMemMgr;          // guards mFreeList and mTotCnt
};

class ByteBuf : public std::streambuf {
public:
    static constexpr unsigned long InlineSize = 500;
    static constexpr unsigned long MaxSize = ByteBufData::MaxBlockSize;

    // Empty buffer with room for at least `size` bytes: inline (all 500 bytes
    // zeroed) up to 500, else a 20000- or 65000-byte block (first `size`
    // bytes zeroed). Both offsets 0. Above 65000 the process ends.
    explicit ByteBuf(unsigned long size);
    // A copy of `size` bytes: read offset 0, write offset `size`.
    ByteBuf(void const* data, unsigned long size);
    // Shares other's record (or copies its inline bytes) and takes its offsets.
    ByteBuf(ByteBuf const& other);
    ByteBuf& operator=(ByteBuf const& other);
    ~ByteBuf() override;

    unsigned char* data() const;        // first byte of the storage
    unsigned long bytesWritten() const; // write offset
    unsigned long bytesRead() const;    // read offset
    unsigned long buf_size() const;     // capacity: 500 inline, else the block size

    // Sets both offsets, e.g. (0, 0) to rewind before writing again. Offsets
    // are clamped: write to the capacity, read to the write offset.
    void resetPointers(unsigned long read, unsigned long write);

    // Same write offset and same bytes up to it; read offsets, capacity and
    // storage kind do not matter.
    bool operator==(ByteBuf const& other) const;
    bool operator!=(ByteBuf const& other) const { return !(*this == other); }

    // Five-line debugging dump; leaves the stream in hexadecimal mode.
    std::ostream& DumpInfo(std::ostream& out);

    // The shared record, null while the buffer is inline.
    ByteBufData const* dataRecord() const { return mData; }

    // Heap objects come from the class free list (never returned to the heap).
    static void* operator new(std::size_t size);
    static void operator delete(void* p);
    // Build a buffer in caller-provided storage (a Var pool cell).
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}

    static ByteBuf* mFreeList; // first free object
    static uint64_t mTotCnt;   // objects taken from the heap so far
    static Mutex mMemMgr;      // guards mFreeList and mTotCnt

protected:
    std::streamsize showmanyc() override;
    int_type underflow() override;
    int_type overflow(int_type c) override;

private:
    unsigned char* storage() const;
    void setOffsets(unsigned long read, unsigned long write);
    void copyFrom(ByteBuf const& other);
    void release();
    static std::size_t freeLinkOffset(); // offset of mNext, for the free list

    ByteBufData* mData = nullptr;           // shared record, null while inline
    unsigned char mInline[InlineSize] = {}; // inline area
    ByteBuf* mNext = nullptr;               // free-list link, only while free
};
