#pragma once

// One row of the light-source log: a time stamp, a reading and operating-time counters.
//
// Byte form, little-endian:
//    0  i32 seconds, i32 nanoseconds of the time stamp
//    8  i32 value
//   12  i32 operating time
//   -- base form ends: 16 bytes --
//   16  u32 class version (2)
//   20  u16 Size (22)
//   22  time stamp extension (u32 version, u16 14)
//   28  i64 accumulated time (only in records of class version 2 and later)
//   -- full form ends: 36 bytes, the record length of the light-source log --
// The extension is written and read only while `client` is not 0.
//
// A plain value; one thread at a time.

#include <cstdint>
#include <string>

#include "basis/Serializeable.h"
#include "records/TimeStamp.h"

class LightSourceRecord : public ZELSerializeable {
public:
    static constexpr unsigned char ClassId = 141;
    static constexpr std::uint32_t ClassVersion = 2;
    static constexpr unsigned short Size = 22;       // own bytes of the full form
    static constexpr unsigned short recordSize = 36; // full form, the log record length
    static constexpr unsigned short BaseSize = 16;   // client 0
    static constexpr unsigned short DefaultClient = 36;

    // Time 0/0, value 0, both times 0, class version 2, client 36.
    LightSourceRecord() = default;
    // Copies the time stamp (class version and client included); operating time 0.
    LightSourceRecord(const TimeStamp& when, int value, long accumulatedTime);

    void setTimeStamp(const TimeStamp& when);
    const TimeStamp& getTimeStamp() const { return timeStamp; }
    // Client of the record and of its time stamp.
    void setClient(unsigned short c);
    unsigned short getClient() const { return client; }

    void updateOperatingTime(int add, long addAccumulated);
    int getValue() const { return value; }
    int getOperatingTime() const { return operatingTime; }
    std::int64_t getAccumulatedTime() const { return accumulatedTime; }
    // The operating time as a decimal integer.
    std::string opTimeAsText() const;

    // Seconds above 0.
    bool isValid() const;

    void serialize(std::ostream& os) const override;
    void deserialize(std::istream& is) override;
    void serialize2(std::ostream& os) const override;
    // Takes the stored class version over; reads the accumulated time only for a stored major
    // number above 1; skips what a longer record appended.
    void deserialize2(std::istream& is) override;
    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return version; }

private:
    TimeStamp timeStamp;
    std::int32_t value = 0;
    std::int32_t operatingTime = 0;
    std::int64_t accumulatedTime = 0;
    std::uint32_t version = ClassVersion;
    unsigned short client = DefaultClient;
};
