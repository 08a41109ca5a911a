#pragma once

// The byte layout shared by every log file of libjournal.
//
// A log file is an 18-byte header followed by a fixed number of fixed-size record slots; slot s
// starts at byte 18 + s x record size. A slot holds one serialised record or zeros, and a slot of
// zeros reads back as a record that is not valid. Header fields are packed, little-endian:
//
//   offset  0  12  cookie, text padded with NUL bytes ("ZEL DIZ EL", "ZEL DIZ ML", "ZEL DIZ LS")
//   offset 12   2  u16 header format version (1)
//   offset 14   2  u16 record size in bytes
//   offset 16   2  u16 records per file

#include <cstddef>
#include <cstdint>

namespace JRN {

struct LogFileHeader {
    static constexpr std::size_t Size = 18;
    static constexpr std::size_t CookieSize = 12;
    static constexpr std::uint16_t FormatVersion = 1;

    unsigned char cookie[CookieSize] = {};
    std::uint16_t version = 0;
    std::uint16_t recordSize = 0;
    std::uint16_t recordCount = 0;

    // A header of this format version; the cookie text is cut to 12 bytes and NUL-padded.
    static LogFileHeader make(const char* cookieText, std::uint16_t recordSize,
                              std::uint16_t recordCount);

    // Writes / reads exactly Size bytes.
    void encode(unsigned char* out) const;
    static LogFileHeader decode(const unsigned char* in);

    // The stored cookie equals the text, both compared as NUL-terminated text of at most 12
    // bytes.
    bool cookieIs(const char* text) const;
};

// Byte offset of a slot.
constexpr std::uint64_t slotOffset(std::uint64_t slot, std::uint16_t recordSize) {
    return LogFileHeader::Size + slot * recordSize;
}

// How one record is put into its slot so that a process killed in the middle of the write
// never leaves a slot that reads as a valid record made of two records.
//
// Every record kind has a commit field: the i32 seconds of its time stamp, which must be above 0
// for the slot to be valid. A kill can cut a write only where it crosses a page boundary, so a
// slot inside one page is written in one transfer. A slot that crosses a page boundary is
// written with the top byte of its commit field set to CommitMark (the seconds read as negative,
// so the slot is not valid), and that one byte is then written with its true value. When the
// top byte lies behind the page boundary, the mark is first written there on its own, so that a
// cut anywhere leaves the mark in place.
struct SlotWriteStep {
    enum Kind {
        WholeRecord,  // the record bytes as they are
        MarkInvalid,  // the one byte CommitMark at the commit field's top byte
        MarkedRecord, // the record bytes with the commit field's top byte set to CommitMark
        CommitByte,   // the commit field's true top byte alone
    };
    Kind kind;
    std::uint64_t offset; // file offset of the first byte written
    std::size_t length;   // bytes written
};

constexpr unsigned char CommitMark = 0x80;
constexpr std::size_t MaxSlotWriteSteps = 3;

// Fills steps (room for MaxSlotWriteSteps) for a record of recordSize bytes at file offset
// `offset` whose commit field starts commitOffset bytes into the record; returns the number of
// steps. pageSize is a power of two.
std::size_t planSlotWrite(std::uint64_t offset, std::size_t recordSize, std::size_t commitOffset,
                          std::size_t pageSize, SlotWriteStep* steps);

} // namespace JRN
