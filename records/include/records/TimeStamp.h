#pragma once

// Wall-clock time stamp of every record: seconds and nanoseconds of UNIX time (UTC).
//
// Byte form: i32 seconds, i32 nanoseconds (8 bytes), embedded at its place in the outer record's
// base form. Extension (written and read only while `client` is not 0, at the place the outer
// record gives): u32 class version, u16 Size. Seconds are 32-bit: times after
// 2038-01-19 03:14:07 UTC do not fit.
//
// A plain value; one thread at a time.

#include <cstdint>

#include "basis/Serializeable.h"

class TimeStamp : public ZELSerializeable {
public:
    static constexpr unsigned char ClassId = 136;
    static constexpr std::uint32_t ClassVersion = 1;
    static constexpr unsigned short Size = 14;       // base 8 + extension 6
    static constexpr unsigned short recordSize = 14; // full form
    static constexpr unsigned short DefaultClient = 14;

    // 0 s, 0 ns, class version 1, client 14.
    TimeStamp() = default;
    // The given seconds, 0 ns, class version 1, client 14.
    explicit TimeStamp(std::int32_t secs) : seconds(secs) {}

    // CLOCK_REALTIME, seconds cut to their low 32 bits.
    static TimeStamp now();

    void setClient(unsigned short c) { client = c; }
    unsigned short getClient() const { return client; }

    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return version; }
    // Extension; both do nothing while client is 0. Reading takes the stored class version
    // over and skips what a longer (newer) extension appended.
    void serialize2(std::ostream& os) const override;
    void deserialize2(std::istream& is) override;

    // Read and copied directly by the records that embed a time stamp.
    std::int32_t seconds = 0;
    std::int32_t nanoseconds = 0;
    std::uint32_t version = ClassVersion;
    unsigned short client = DefaultClient;
};
