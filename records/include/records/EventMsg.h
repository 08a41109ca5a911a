#pragma once

// The one record of every alarm, warning and notification of the system.
//
// Code (u32) layout of the current class version (2):
//   bits 28-31 sensor type   (3 gas analyser, 4 sample points and water sensors, 7 system)
//   bits 20-27 message type  (MessageType)
//   bits 12-19 data kind     (DataKind)
//   bits  0-11 number        (unique over the event tables)
// Records of class version 1 (major number 1, from old log files) use the same 32 bits as
// message type in bits 24-31, data kind in bits 16-23 and number in bits 0-15; their sensor
// type reads as 7.
//
// Byte form, little-endian:
//    0  i32 seconds, i32 nanoseconds of timeStamp
//    8  four f32 of location
//   24  u32 code
//   28  data slots 0-3, four bytes each (int32 or float, as the data kind says)
//   -- base form ends: 44 bytes --
//   44  u32 class version, u16 Size (26)
//   50  time stamp extension (u32 version, u16 14)
//   56  location extension (u32 version, u16 22)
//   -- full form ends: 62 bytes, the event-log slot --
// The extension is written and read only while `client` is not 0. Written as an object with
// the ZELSerializeable stream operator the record is preceded by the class header (u8 4,
// u32 class version): 67 bytes, the payload of ZEZ_EVENT and of each entry of the active lists.
//
// Texts come from the event tables (EventTexts.h): the full printf text filled with the data
// (asText), the same unfilled (asRawText) and the short panel title (asShortText).
//
// A plain value with no heap storage; one thread at a time. The tables and the type texts are
// read-only and shared by every thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "basis/Serializeable.h"
#include "records/GpsLocation.h"
#include "records/TimeStamp.h"

// Gas id of a DATA_INT32_GAS event.
enum SpectrumGasType : int {
    GAS_UNKNOWN = 0,
    GAS_NO2 = 1,
    GAS_NO = 2,
    GAS_SO2 = 3,
    GAS_NH3 = 4,
    GAS_CO2 = 5,
};

struct EventTextRow;

class EventMsg : public ZELSerializeable {
public:
    typedef std::uint32_t Code;

    static constexpr unsigned char ClassId = 4;
    static constexpr std::uint32_t ClassVersion = 2;
    static constexpr unsigned short Size = 26;       // own bytes of the full form
    static constexpr unsigned short recordSize = 62; // full form, the event-log slot
    static constexpr unsigned short BaseSize = 44;   // client 0
    static constexpr unsigned short ObjectSize = 67; // class header + full form
    static constexpr unsigned short DefaultClient = 62;
    static constexpr Code NoCode = 0xFFFFFFFFu;

    enum SensorType {
        SENSOR_GAS_ANALYSER = 3,
        SENSOR_SAMPLE_POINTS = 4,
        SENSOR_SYSTEM = 7,
    };

    enum MessageType {
        Notification = 0,
        WarningSet = 1,
        WarningCleared = 2,
        AlarmSet = 3,
        AlarmCleared = 4,
        Engineering = 5,
    };

    enum DataKind {
        DATA_NONE = 0,        // no data
        DATA_INT32 = 1,       // slot 0 int32
        DATA_TWO_INT32 = 2,   // slots 0 and 1 int32
        DATA_ZELSTAT = 3,     // slot 0 float
        DATA_TWO_ZELSTAT = 4, // slots 0 and 1 float
        DATA_PROC_ID = 5,     // slot 0 ProcId
        DATA_INT32_GAS = 6,   // slot 0 int32, slot 1 SpectrumGasType
    };

    // The program a DATA_PROC_ID event names.
    enum ProcId {
        PROC_ZEZ = 0,           // controld
        PROC_SPE = 1,           // sigprocd
        PROC_MODBUS_SERVER = 2, // modbusd
        PROC_LCP = 3,           // paneld
        PROC_SYSTEM_CALLER = 4, // cmdrunner
    };

    // Class version 2, time 0/0, four NaN, code 0xFFFFFFFF, slots 0, client 62. Readers create
    // this and deserialise into it.
    EventMsg();
    // Copies the time stamp and the position (with their class versions and clients).
    EventMsg(const TimeStamp& when, const GpsLocation& where, Code code);

    // Fields of the code, in the layout of the record's class version.
    unsigned int type() const;
    unsigned int dataCarried() const;
    unsigned int number() const;
    unsigned int sensorType() const;
    // Low 16 bits of a code.
    static unsigned int GetNumber(Code code);
    // "Notification", "WARNING", "Warning cleared", "ALARM", "Alarm cleared", "Engineering",
    // else "UNDEFINED MESSAGE TYPE". Lives for the whole program.
    const std::string& typeText() const;

    // Data access by data kind; used against the kind they throw std::logic_error and leave the
    // message unchanged. Indexes are compared as unsigned (negative ones are refused). Getters
    // do not look at setSlots.
    void setInt32(int index, int value);
    void setZelStat(int index, float value);
    void setProcId(ProcId id);
    void setGasId(SpectrumGasType id);
    int int32(int index) const;
    float zelStat(int index) const;
    ProcId procId() const;
    SpectrumGasType gasId() const;
    const char* procText() const; // "UNDEFINED PROC TYPE" outside 0-4
    const char* gasText() const;  // "UNDEFINED GAS TYPE" outside 0-5

    // Text of a process id or gas id, whatever the message.
    static const char* ProcText(int id);
    static const char* GasText(int id);

    // Kind 0: true; 1, 3, 5: slot 0 set; 2, 4, 6: slots 0 and 1 set; any other kind throws
    // std::logic_error.
    bool allDataIsSet() const;
    // Seconds above 0, data kind at most 6, message type at most 5 and all data set (in this
    // order, so a kind above 6 gives false without throwing). Tells written log slots from
    // empty ones.
    bool isValid() const;

    // serialize writes the base form whatever the message holds, then serialize2.
    void serialize(std::ostream& os) const override;
    // Reads the base form, marks all four slots set, then deserialize2 (which takes the stored
    // class version over; version 1 switches the record to the old code layout).
    void deserialize(std::istream& is) override;
    void serialize2(std::ostream& os) const override;
    void deserialize2(std::istream& is) override;
    int classID() const override { return ClassId; }
    std::uint32_t classVersion() const override { return version; }

    // Client of the message and of its time stamp and location (0: 44-byte base form).
    void setClient(unsigned short c);
    unsigned short getClient() const { return client; }

    // True for a record of class version 1 (old code layout).
    bool isVersion1() const;

    // The row's printf text unfilled; the short title; the text filled with the data (cut to
    // 999 characters). A code missing from a table gives "" and the log line
    // "Failed to find format for %d" (none for a version-1 record in the full-text lookup).
    std::string asRawText() const;
    std::string asShortText() const;
    std::string asText() const;
    const char* getMsgFormat() const;
    const char* getLcpMsgFormat() const;

    // Rows of the event tables (189) and the code of one row, rows in ascending code order.
    // The caller keeps row below GetNumCodes().
    static std::size_t GetNumCodes();
    static Code GetCode(std::size_t row);

    TimeStamp timeStamp;
    GpsLocation location;
    Code code = NoCode;
    std::uint32_t data[4] = {0, 0, 0, 0}; // raw slot bits, int32 or IEEE float
    std::uint64_t setSlots = 0;           // bit i: slot i holds a value

private:
    // The Formats row of this message: by code (current layout, logs a miss) or the first row
    // with the same number (version 1, silent). Null when none.
    const EventTextRow* fullRow() const;

    std::uint32_t version = ClassVersion;
    unsigned short client = DefaultClient;
};
