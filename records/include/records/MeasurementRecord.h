#pragma once

// One row of the measurement log: a finished sampling of one sample point.
//
// Byte form, little-endian:
//    0  u32 class version (1)
//    4  i32 seconds, i32 nanoseconds of the time stamp
//   12  four f32 of the location
//   28  17 f32 values, indexed by ValueKind
//   -- base form ends: 96 bytes --
//   96  u16 Size (74)
//   98  time stamp extension (u32 version, u16 14)
//  104  location extension (u32 version, u16 22)
//   -- full form ends: 110 bytes, the record length of the measurement log files --
// The extension is written and read only while `client` is not 0.
//
// A plain value; one thread at a time.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "basis/Serializeable.h"
#include "records/GpsLocation.h"
#include "records/TimeStamp.h"

class MeasurementRecord : public ZELSerializeable {
public:
    static constexpr unsigned char ClassId = 3;
    static constexpr std::uint32_t ClassVersion = 1;
    static constexpr unsigned short Size = 74;        // own bytes of the full form
    static constexpr unsigned short recordSize = 110; // full form, the log record length
    static constexpr unsigned short BaseSize = 96;    // client 0
    static constexpr unsigned short DefaultClient = 74;
    static constexpr int ValueCount = 17;

    enum ValueKind {
        SAMPLE_POINT = 0,
        CORRECTED_PAH = 1,
        TURBIDITY = 2,
        PH = 3,
        SYSTEM_TEMPERATURE = 4,
        TEMPERATURE = 5,
        PAH = 6,
        TEMPERATURE_SP1 = 7,
        TEMPERATURE_SP2 = 8,
        TEMPERATURE_SP3 = 9,
        TEMPERATURE_SP4 = 10,
        PRESSURE_SP1 = 11,
        PRESSURE_SP2 = 12,
        PRESSURE_SP3 = 13,
        PRESSURE_SP4 = 14,
        FLOW_SWITCH = 15,
        STATE = 16,
    };

    // Export column title of a value ("Sample Point" ... "State"); the caller keeps the index
    // within 0 to 16.
    static const char* ColumnTitle(ValueKind kind);

    // Time 0/0, four NaN, values 0-15 NaN and STATE 0.0, class version 1, client 74.
    MeasurementRecord();
    // Copies both objects (class versions and clients included); values as above.
    MeasurementRecord(const TimeStamp& when, const GpsLocation& where);

    // Copy seconds and nanoseconds, or the four floats, with the class version and client of
    // the given object.
    MeasurementRecord& setTimeStamp(const TimeStamp& when);
    MeasurementRecord& setLocation(const GpsLocation& where);
    const TimeStamp& getTimeStamp() const { return timeStamp; }
    const GpsLocation& getLocation() const { return location; }

    // Client of the record, its time stamp and its location (0: 96-byte base form).
    void setClient(unsigned short c);
    unsigned short getClient() const { return client; }

    // The index is not checked: the caller keeps it within 0 to 16.
    void setValue(ValueKind kind, float v) { values[kind] = v; }
    float value(ValueKind kind) const { return values[kind]; }

    // Class version 1 and seconds above 0. A major number above 1 or a minor number other than
    // 0 first logs "isValid - bad major, minor, %d %d" (standard error and syslog).
    bool isValid() const;

    // Writes the record whatever isValid() says (it is called for its log line only).
    void serialize(std::ostream& os) const override;
    // Reads the base form (the stored class version replaces the record's), then the extension.
    void deserialize(std::istream& is) override;
    void serialize2(std::ostream& os) const override;
    void deserialize2(std::istream& is) override;
    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return version; }

    // Title line of the export: "yyyy.MM.dd\t", "hh:mm:ss\t", the 17 column titles each followed
    // by "\t" except "State", followed by "\n". Writes at most `size` bytes including the NUL; a
    // buffer too small receives the line cut short. Returns buf.
    static char* GetHeader(char* buf, std::size_t size);
    // Local date "%Y.%m.%d" and local time "%H.%M.%S" of the time stamp, cut to `size` bytes
    // including the NUL. Return buf.
    char* GetDateText(char* buf, std::size_t size) const;
    char* GetTimeText(char* buf, std::size_t size) const;
    // The 17 values in index order, each in the default stream format for a double (six
    // significant digits, NaN as "nan") followed by a tab; no newline.
    std::string asText() const;
    // The same text; the set does not change it.
    std::string asFixedText(std::set<ValueKind>& kinds) const;

private:
    std::uint32_t version = ClassVersion;
    unsigned short client = DefaultClient;
    TimeStamp timeStamp;
    GpsLocation location;
    float values[ValueCount];
};
