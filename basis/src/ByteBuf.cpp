/*
 * A stream buffer that keeps short contents inside the object and longer ones in a
 * reference-counted ByteBufData record. Copies share the record but have their own read and write
 * offsets, which are the get and put pointers of std::streambuf. A write into a full buffer
 * reaches overflow, which moves to a record, or grows it, after separating from other sharers.
 * Larger blocks and the objects themselves are recycled through free lists, with separate locks
 * for blocks, reference counts and each class's object storage.
 */
#include "basis/ByteBuf.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A pooled block carries this header in front of its data: the link to the
// next free block (only while the block is free) and the block's size.
struct BlockHeader {
    unsigned char* next;
    unsigned long size;
};
static_assert(sizeof(BlockHeader) % alignof(std::max_align_t) == 0,
              "block data must stay aligned behind its header");

BlockHeader* headerOf(unsigned char* block) {
    return reinterpret_cast<BlockHeader*>(block - sizeof(BlockHeader));
}

// Ends the process, so that callers of BlockAlloc need no check for null.
[[noreturn]] void dieAllocating(unsigned long size) {
    std::fprintf(stderr, "ByteBufData failed to allocate %d bytes\n", static_cast<int>(size));
    std::exit(1);
}

// Free-list links live inside the storage of a dead object. They are read and
// written as raw memory at the link member's offset, because no object of the
// class is alive there while it sits in the list.
template <typename T> T* readLink(void* raw, std::size_t offset) {
    T* next;
    std::memcpy(&next, static_cast<unsigned char*>(raw) + offset, sizeof(next));
    return next;
}

template <typename T> void writeLink(void* raw, std::size_t offset, T* next) {
    std::memcpy(static_cast<unsigned char*>(raw) + offset, &next, sizeof(next));
}

constexpr std::size_t kDataLinkOffset = offsetof(ByteBufData, mNext);

} // namespace

std::size_t ByteBuf::freeLinkOffset() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    // ByteBuf has a single non-virtual base, for which the compiler lays out
    // members at fixed offsets.
    return offsetof(ByteBuf, mNext);
#pragma GCC diagnostic pop
}

ByteBufData::BlockPool ByteBufData::mLargeBlocks = {nullptr, 0, ByteBufData::LargeBlockSize};
ByteBufData::BlockPool ByteBufData::mMaxBlocks = {nullptr, 0, ByteBufData::MaxBlockSize};
Mutex ByteBufData::mBlockLock;
Mutex ByteBufData::mRefLock;
ByteBufData* ByteBufData::mFreeList = nullptr;
uint64_t ByteBufData::mTotCnt = 0;
Mutex ByteBufData::mMemMgr;

ByteBuf* ByteBuf::mFreeList = nullptr;
uint64_t ByteBuf::mTotCnt = 0;
Mutex ByteBuf::mMemMgr;

// ---------------------------------------------------------------------------
// ByteBufData

ByteBufData::ByteBufData(unsigned long size)
    : mBlock(nullptr), mSize(size), mRefCount(1), mNext(nullptr) {
    // BlockAlloc may raise mSize to the block size of a pool, while the parameter size keeps the
    // requested length. Only the requested bytes are zeroed; a recycled block can hold older bytes
    // behind them.
    mBlock = BlockAlloc(&mSize);
    std::memset(mBlock, 0, size);
}

ByteBufData::ByteBufData(void const* data, unsigned long size)
    : mBlock(nullptr), mSize(size), mRefCount(1), mNext(nullptr) {
    mBlock = BlockAlloc(&mSize);
    // A size of 0 may come with a null data pointer, which memcpy must not be given.
    if (size > 0) {
        std::memcpy(mBlock, data, size);
    }
}

ByteBufData::~ByteBufData() {
    BlockFree(mBlock, mSize);
}

void ByteBufData::IncRef() {
    MutexLocker lock(mRefLock);
    ++mRefCount;
}

void ByteBufData::DecRef() {
    bool last;
    {
        MutexLocker lock(mRefLock);
        // The result is taken under the lock: when two owners drop a count of 2 at once, one sees
        // 1 and the other 0, so exactly one deletes. The delete waits until the lock is released,
        // because it takes the block and object locks in turn.
        last = --mRefCount == 0;
    }
    if (last) {
        delete this;
    }
}

unsigned long ByteBufData::useCount() const {
    MutexLocker lock(mRefLock);
    return mRefCount;
}

// Replaces the block by one of at least twice the size and keeps the contents. The caller must be
// the only user of the record and must set its stream pointers anew, since they still point into
// the old block. BlockAlloc can round further up: a 20000-byte block asks for 40000 and gets the
// block size of the larger pool.
void ByteBufData::grow() {
    unsigned long newSize = mSize == 0 ? 1 : mSize * 2;
    if (newSize > MaxBlockSize) {
        std::fprintf(stderr, "ByteBufData growing beyond %d bytes\n",
                     static_cast<int>(MaxBlockSize));
        std::exit(1);
    }
    unsigned char* newBlock = BlockAlloc(&newSize);
    std::memcpy(newBlock, mBlock, mSize);
    BlockFree(mBlock, mSize);
    mBlock = newBlock;
    mSize = newSize;
}

// Returns a block of at least *size bytes and writes its real capacity back to *size. Requests up
// to SmallBlockMax get exactly what they ask for from the heap; larger ones are rounded up to the
// block size of one of two pools.
unsigned char* ByteBufData::BlockAlloc(unsigned long* size) {
    if (*size > MaxBlockSize) {
        std::fprintf(stderr, "ByteBufData requested beyond %d bytes\n",
                     static_cast<int>(MaxBlockSize));
        std::exit(1);
    }
    if (*size <= SmallBlockMax) {
        auto* block = new (std::nothrow) unsigned char[*size];
        if (block == nullptr) {
            dieAllocating(*size);
        }
        return block;
    }

    MutexLocker lock(mBlockLock);
    BlockPool& pool = *size <= LargeBlockSize ? mLargeBlocks : mMaxBlocks;
    *size = pool.blockSize;
    if (pool.firstFree != nullptr) {
        unsigned char* block = pool.firstFree;
        // The link is meaningful only while the block is free, so it is followed before the block
        // is handed out.
        pool.firstFree = headerOf(block)->next;
        return block;
    }
    void* raw = std::malloc(sizeof(BlockHeader) + pool.blockSize);
    if (raw == nullptr) {
        dieAllocating(pool.blockSize);
    }
    auto* header = static_cast<BlockHeader*>(raw);
    header->next = nullptr;
    header->size = pool.blockSize;
    ++pool.heapCount;
    // The caller gets the address behind the header, so a pooled block must come back through
    // BlockFree and never go to free or delete[] directly.
    return static_cast<unsigned char*>(raw) + sizeof(BlockHeader);
}

// The size must be the one BlockAlloc wrote back, because it alone tells a heap block from a
// pooled one and picks the pool. A request for 1000 bytes that became 20000 has to return as
// 20000. Pooled blocks stay on their list for reuse and are not given back to the heap.
void ByteBufData::BlockFree(unsigned char* block, unsigned long size) {
    if (block == nullptr) {
        return;
    }
    if (size <= SmallBlockMax) {
        delete[] block;
        return;
    }
    MutexLocker lock(mBlockLock);
    BlockPool& pool = size <= LargeBlockSize ? mLargeBlocks : mMaxBlocks;
    headerOf(block)->next = pool.firstFree;
    pool.firstFree = block;
}

void* ByteBufData::operator new(std::size_t size) {
    if (size != sizeof(ByteBufData)) {
        return ::operator new(size);
    }
    MutexLocker lock(mMemMgr);
    if (mFreeList != nullptr) {
        void* raw = mFreeList;
        // The link is read before the storage is handed out, since the constructor will overwrite
        // it.
        mFreeList = readLink<ByteBufData>(raw, kDataLinkOffset);
        return raw;
    }
    // Counts storage newly taken from the heap; reuse from the free list does not raise it.
    ++mTotCnt;
    return ::operator new(sizeof(ByteBufData));
}

void ByteBufData::operator delete(void* p) {
    if (p == nullptr) {
        return;
    }
    MutexLocker lock(mMemMgr);
    // The destructor has already run, so the storage is free to carry the link to the previous
    // head of the list.
    writeLink(p, kDataLinkOffset, mFreeList);
    mFreeList = static_cast<ByteBufData*>(p);
}

// ---------------------------------------------------------------------------
// ByteBuf

ByteBuf::ByteBuf(unsigned long size) {
    if (size > InlineSize) {
        mData = new ByteBufData(size);
    }
    // The size only reserves room: nothing counts as written, so there is nothing to read yet.
    setOffsets(0, 0);
}

ByteBuf::ByteBuf(void const* data, unsigned long size) {
    if (size > InlineSize) {
        mData = new ByteBufData(data, size);
    } else if (size > 0) {
        std::memcpy(mInline, data, size);
    }
    // The copied bytes count as written and unread: 5 bytes give read offset 0 and write offset 5.
    setOffsets(0, size);
}

ByteBuf::ByteBuf(ByteBuf const& other) : std::streambuf(other) {
    // The base copy has taken over pointers into the other buffer's storage; copyFrom replaces
    // them with pointers into this one's.
    copyFrom(other);
}

ByteBuf& ByteBuf::operator=(ByteBuf const& other) {
    // The new reference is taken before the old one is dropped, so that
    // assigning a buffer to itself (or to a sharer) never frees the record.
    ByteBufData* old = mData;
    copyFrom(other);
    if (old != nullptr) {
        old->DecRef();
    }
    return *this;
}

ByteBuf::~ByteBuf() {
    release();
}

// Shares the record of other, or copies its inline bytes, and takes over its offsets. Offsets
// rather than pointers are carried, because inline storage lies at a different address in each
// object. An older record of this buffer is not released here; operator= does that afterwards.
void ByteBuf::copyFrom(ByteBuf const& other) {
    unsigned long const read = other.bytesRead();
    unsigned long const write = other.bytesWritten();
    if (other.mData != nullptr) {
        other.mData->IncRef();
    } else if (&other != this) {
        std::memcpy(mInline, other.mInline, InlineSize);
    }
    mData = other.mData;
    setOffsets(read, write);
}

void ByteBuf::release() {
    if (mData != nullptr) {
        mData->DecRef();
        mData = nullptr;
    }
}

unsigned char* ByteBuf::storage() const {
    return mData != nullptr ? mData->mBlock : const_cast<unsigned char*>(mInline);
}

// Points the stream at the current storage and must run whenever that storage changes. It expects
// read <= write <= buf_size().
void ByteBuf::setOffsets(unsigned long read, unsigned long write) {
    char* base = reinterpret_cast<char*>(storage());
    setp(base, base + buf_size());
    // setp has put the write pointer back to the start, so it is moved forward by the offset
    // afterwards.
    pbump(static_cast<int>(write));
    setg(base, base + read, base + write);
}

unsigned char* ByteBuf::data() const {
    return storage();
}

unsigned long ByteBuf::bytesWritten() const {
    return static_cast<unsigned long>(pptr() - pbase());
}

unsigned long ByteBuf::bytesRead() const {
    return static_cast<unsigned long>(gptr() - eback());
}

unsigned long ByteBuf::buf_size() const {
    return mData != nullptr ? mData->mSize : InlineSize;
}

// Clamps the write offset to the capacity first, then the read offset to the write offset. With a
// capacity of 20000, read 25000 and write 30000 both become 20000.
void ByteBuf::resetPointers(unsigned long read, unsigned long write) {
    if (write > buf_size()) {
        write = buf_size();
    }
    if (read > write) {
        read = write;
    }
    setOffsets(read, write);
}

// Compares everything written from the start of the storage, including bytes already read; the
// read positions play no part.
bool ByteBuf::operator==(ByteBuf const& other) const {
    unsigned long const n = bytesWritten();
    return n == other.bytesWritten() && std::memcmp(data(), other.data(), n) == 0;
}

std::ostream& ByteBuf::DumpInfo(std::ostream& out) {
    static char const kRule[] = "+-----------------------------------------------+";
    // An inline buffer has no record: it shows a null record with use count 0
    // and its inline capacity.
    unsigned long const uses = mData != nullptr ? mData->useCount() : 0;
    out << kRule << std::endl;
    // std::hex stays in force for the lines below: a size of 20000 appears as 4e20, and the bytes
    // 1 and 10 as 1a, without padding.
    out << "| Bytebuffer: " << static_cast<void const*>(mData) << " : use count " << std::hex
        << uses << std::endl;
    out << "| Size      : " << buf_size() << std::endl;
    out << "| ";
    unsigned long const shown = buf_size() < 11 ? buf_size() : 11;
    unsigned char const* bytes = data();
    for (unsigned long i = 0; i < shown; ++i) {
        out << static_cast<unsigned>(bytes[i]);
    }
    out << std::endl;
    out << kRule << std::endl;
    return out;
}

std::streamsize ByteBuf::showmanyc() {
    // Measured up to the write pointer rather than the end of the get area, so bytes written since
    // the last underflow are included.
    return pptr() > gptr() ? pptr() - gptr() : 0;
}

ByteBuf::int_type ByteBuf::underflow() {
    if (gptr() < pptr()) {
        // Take in whatever was written since the get area was last set.
        setg(eback(), gptr(), pptr());
        return traits_type::to_int_type(*gptr());
    }
    // This end is not final: after a further write the next call finds data again.
    return traits_type::eof();
}

ByteBuf::int_type ByteBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        // There is no character to store; any value other than eof reports success.
        return traits_type::not_eof(c);
    }
    if (pptr() == epptr()) {
        // Kept as numbers, because the pointers become invalid once the storage is replaced below.
        unsigned long const read = bytesRead();
        unsigned long const write = bytesWritten();
        if (mData == nullptr) {
            // Rounds up to a 20000-byte block.
            mData = new ByteBufData(1000);
            std::memcpy(mData->mBlock, mInline, InlineSize);
        } else if (mData->useCount() > 1) {
            // Other buffers still read this block: take a private copy and
            // grow that, leaving the shared block as it is. No sharer can be
            // added meanwhile, because this object belongs to this thread.
            ByteBufData* shared = mData;
            mData = new ByteBufData(shared->mBlock, shared->mSize);
            shared->DecRef();
            mData->grow();
        } else {
            // As the sole owner this buffer may replace the block inside the record.
            mData->grow();
        }
        setOffsets(read, write);
    }
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

void* ByteBuf::operator new(std::size_t size) {
    if (size != sizeof(ByteBuf)) {
        return ::operator new(size);
    }
    MutexLocker lock(mMemMgr);
    if (mFreeList != nullptr) {
        void* raw = mFreeList;
        mFreeList = readLink<ByteBuf>(raw, freeLinkOffset());
        return raw;
    }
    ++mTotCnt;
    return ::operator new(sizeof(ByteBuf));
}

void ByteBuf::operator delete(void* p) {
    if (p == nullptr) {
        return;
    }
    MutexLocker lock(mMemMgr);
    writeLink(p, freeLinkOffset(), mFreeList);
    mFreeList = static_cast<ByteBuf*>(p);
}
