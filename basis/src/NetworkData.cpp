#include "basis/NetworkData.h"

#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>

// The block pool must exist before any other static object of the library could build a
// value, so its lock is initialised ahead of the default priority.
NetworkData::Block* NetworkData::mFreeList = nullptr;
Mutex NetworkData::mMemMgr __attribute__((init_priority(101)));

namespace {

void refuseLength(long length) {
    throw std::length_error("NetworkData: Length out of range 0 to " +
                            std::to_string(NetworkData::MaxLength) + ": " + std::to_string(length));
}

// Reads exactly n bytes or throws std::ios_base::failure, also on a stream whose exceptions
// are off, so that a short input is never taken for a complete one.
void readExact(std::istream& in, void* where, std::streamsize n) {
    if (n == 0)
        return;
    in.read(static_cast<char*>(where), n);
    if (in.gcount() != n)
        throw std::ios_base::failure("NetworkData: stream ended inside the value");
}

} // namespace

unsigned char* NetworkData::takeBlock() {
    MutexLocker locker(mMemMgr);
    Block* blk = mFreeList;
    if (blk)
        mFreeList = blk->next;
    else
        blk = static_cast<Block*>(::operator new(sizeof(Block) + MaxLength));
    return reinterpret_cast<unsigned char*>(blk) + sizeof(Block);
}

void NetworkData::giveBlock(unsigned char* data) {
    Block* blk = reinterpret_cast<Block*>(data - sizeof(Block));
    MutexLocker locker(mMemMgr);
    blk->next = mFreeList;
    mFreeList = blk;
}

NetworkData::NetworkData(int type, int length, void const* data)
    : type(static_cast<uint8_t>(type)), length(0) {
    if (length < 0 || static_cast<unsigned long>(length) > MaxLength)
        refuseLength(length);
    this->length = static_cast<uint16_t>(length);
    if (static_cast<unsigned long>(length) > InlineSize)
        block = takeBlock();
    if (length > 0) {
        if (data)
            std::memcpy(payload(), data, static_cast<std::size_t>(length));
        else
            std::memset(payload(), 0, static_cast<std::size_t>(length));
    }
}

NetworkData::NetworkData(NetworkData const& other)
    : ZELSerializeable(other), type(other.type), length(other.length) {
    if (length > InlineSize)
        block = takeBlock();
    std::memcpy(payload(), other.payload(), length);
}

NetworkData& NetworkData::operator=(NetworkData const& other) {
    if (this == &other)
        return *this;
    type = other.type;
    resize(other.length);
    std::memcpy(payload(), other.payload(), length);
    return *this;
}

NetworkData::~NetworkData() {
    if (block)
        giveBlock(block);
}

void NetworkData::resize(unsigned long newLength) {
    if (newLength > MaxLength)
        refuseLength(static_cast<long>(newLength));
    if (newLength == length)
        return;
    if (newLength > InlineSize && !block)
        AllocData();
    length = static_cast<uint16_t>(newLength);
}

void NetworkData::AllocData() {
    if (block)
        return;
    unsigned char* fresh = takeBlock();
    // The payload moves with the storage: payload() points into the block from now on.
    std::memcpy(fresh, inlineData, length);
    block = fresh;
}

void NetworkData::serialize(std::ostream& out) const {
    unsigned char const head[3] = {type, static_cast<unsigned char>(length & 0xFF),
                                   static_cast<unsigned char>(length >> 8)};
    out.write(reinterpret_cast<char const*>(head), sizeof head);
    out.write(reinterpret_cast<char const*>(payload()), length);
}

void NetworkData::deserialize(std::istream& in) {
    unsigned char byte;
    readExact(in, &byte, 1);
    type = byte;
    unsigned char len[2];
    readExact(in, len, 2);
    unsigned long const n = static_cast<unsigned long>(len[0]) | static_cast<unsigned long>(len[1])
                                                                     << 8;
    resize(n); // refuses a length beyond 65000 before any payload byte is read
    readExact(in, payload(), static_cast<std::streamsize>(n));
}

bool NetworkData::operator==(NetworkData const& other) const {
    return type == other.type && length == other.length &&
           std::memcmp(payload(), other.payload(), length) == 0;
}
