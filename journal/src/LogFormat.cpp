/*
 * Turns the file header into bytes and back, and plans how a slot reaches the file. Header numbers
 * are stored low byte first on any machine, and encode and decode must keep the same offsets.
 * planSlotWrite only fills in steps; its caller carries them out in order.
 */
#include "journal/LogFormat.h"

#include <cstring>

namespace JRN {

namespace {

void putU16(unsigned char* out, std::uint16_t v) {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
}

std::uint16_t getU16(const unsigned char* in) {
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

} // namespace

LogFileHeader LogFileHeader::make(const char* cookieText, std::uint16_t recordSize,
                                  std::uint16_t recordCount) {
    LogFileHeader h;
    std::size_t n = strnlen(cookieText, CookieSize);
    std::memcpy(h.cookie, cookieText, n);
    h.version = FormatVersion;
    h.recordSize = recordSize;
    h.recordCount = recordCount;
    return h;
}

void LogFileHeader::encode(unsigned char* out) const {
    std::memcpy(out, cookie, CookieSize);
    putU16(out + 12, version);
    putU16(out + 14, recordSize);
    putU16(out + 16, recordCount);
}

LogFileHeader LogFileHeader::decode(const unsigned char* in) {
    LogFileHeader h;
    std::memcpy(h.cookie, in, CookieSize);
    h.version = getU16(in + 12);
    h.recordSize = getU16(in + 14);
    h.recordCount = getU16(in + 16);
    return h;
}

bool LogFileHeader::cookieIs(const char* text) const {
    // One byte longer than the field, since a cookie that fills it has no ending zero.
    char stored[CookieSize + 1] = {};
    std::memcpy(stored, cookie, CookieSize);
    return std::strncmp(stored, text, CookieSize) == 0;
}

std::size_t planSlotWrite(std::uint64_t offset, std::size_t recordSize, std::size_t commitOffset,
                          std::size_t pageSize, SlotWriteStep* steps) {
    const std::uint64_t mask = ~static_cast<std::uint64_t>(pageSize - 1);
    const std::uint64_t end = offset + recordSize - 1;
    if ((offset & mask) == (end & mask)) {
        steps[0] = {SlotWriteStep::WholeRecord, offset, recordSize};
        return 1;
    }
    // The commit field's most significant byte (little-endian).
    const std::uint64_t top = offset + commitOffset + 3;
    // The first page boundary inside the slot: a cut of the marked record can only fall there
    // (or at later boundaries), and everything before the cut is written.
    const std::uint64_t boundary = (offset & mask) + pageSize;
    // With 4096-byte pages, a 40-byte record at 4080 has its boundary at 4096. Commit offset 0
    // puts top at 4083: two steps. Commit offset 20 puts it at 4103, behind the boundary, so an
    // extra step marks it first; otherwise a cut could leave new data in front of an old, valid
    // commit byte.
    std::size_t n = 0;
    if (top >= boundary)
        steps[n++] = {SlotWriteStep::MarkInvalid, top, 1};
    steps[n++] = {SlotWriteStep::MarkedRecord, offset, recordSize};
    steps[n++] = {SlotWriteStep::CommitByte, top, 1};
    return n;
}

} // namespace JRN
