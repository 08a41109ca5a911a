#pragma once

// The wire form of one Var: its type number, the payload length and the payload bytes.
// It is the body of every signal frame and the value inside records that carry one.
//
//   offset 0  u8   type number (Var::Type)
//   offset 1  u16  payload length n, little-endian
//   offset 3  n    payload (numbers little-endian, booleans and chars one byte, strings with
//                  their terminating NUL)
//
// With the class header in front (operator<< of ZELSerializeable) the form starts with the
// class id 5 and the class version 1 (bytes 05 01 00 00 00).
//
// Storage: the payload lives in the 500-byte inline area until its length first exceeds
// 500; from then on it lives in a 65000-byte block taken from a class pool, which stays with
// the object until the object is destroyed. Blocks go back to the front of the pool, never to
// the heap.
//
// A payload never holds more than 65000 bytes. A length beyond that, handed to the
// constructor or resize() or read from a peer by deserialize(), is refused with
// std::length_error before any byte is copied.
//
// Threads: one object belongs to one thread at a time; the block pool is shared and changed
// only under mMemMgr.

#include <cstdint>
#include <istream>
#include <ostream>

#include "basis/Mutex.h"
#include "basis/Serializeable.h"

class NetworkData : public ZELSerializeable {
public:
    static constexpr unsigned long InlineSize = 500;
    static constexpr unsigned long MaxLength = 65000; // size of a pooled block
    static constexpr int ClassId = 5;

    // A pooled block while it is free: the link word in front of its MaxLength bytes.
    struct Block {
        Block* next;
    };

    // The given type number and length (the length must be 0 to 65000), class version 1. A
    // block is attached when the length is above 500. When `data` is not null and the length
    // is at least 1, that many bytes are copied from `data`; otherwise they are zeroed
    // (callers fill them through payload()). A length outside 0 to 65000 throws
    // std::length_error.
    NetworkData(int type, int length, void const* data);
    // Type, length and payload; class version 1.
    NetworkData(NetworkData const& other);
    // Type, length and payload; the class version stays.
    NetworkData& operator=(NetworkData const& other);
    // Gives an attached block back to the pool.
    ~NetworkData() override;

    // Sets the length. Above 500 with no block yet, attaches one and moves the old inline
    // bytes into it. Beyond 65000 throws std::length_error and changes nothing.
    void resize(unsigned long newLength);
    // Attaches a block from the pool (nothing when one is attached already).
    void AllocData();

    // First byte of the payload (the block when attached, else the inline area).
    unsigned char* payload() { return block ? block : inlineData; }
    unsigned char const* payload() const { return block ? block : inlineData; }

    // Type (1 byte), length (2 bytes), payload.
    void serialize(std::ostream& out) const override;
    // Reads type and length, resizes, reads the payload. A stream that ends early throws
    // std::ios_base::failure (even one whose exceptions are not enabled); a length beyond
    // 65000 throws std::length_error before the payload is read.
    void deserialize(std::istream& in) override;

    int classID() const override { return ClassId; }
    uint32_t classVersion() const override { return version; }

    void serialize2(std::ostream&) const override {}
    void deserialize2(std::istream&) override {}

    // Same type, same length, same payload bytes; class version and storage place do not
    // matter.
    bool operator==(NetworkData const& other) const;
    bool operator!=(NetworkData const& other) const { return !(*this == other); }

    uint8_t type;    // Var::Type number
    uint16_t length; // payload bytes
    uint32_t version = 1;
    unsigned char* block = nullptr; // pooled block, null while the payload is inline
    unsigned char inlineData[InlineSize];

    static Block* mFreeList; // first free block; guarded by mMemMgr
    static Mutex mMemMgr;

private:
    static unsigned char* takeBlock();
    static void giveBlock(unsigned char* data);
};
