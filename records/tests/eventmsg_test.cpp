// Event message: code fields, data access by data kind, validity and the rendered texts.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <stdexcept>

#include "RecordBytes.h"
#include "records/EventMsg.h"

namespace {

// All four fields take the no-position value, which is a NaN. Events without a position still
// count as valid, as the EventText cases show.
GpsLocation nowhere() {
    float n = GpsLocation::noPosition();
    return GpsLocation(n, n, n, n);
}

// The time is fixed and not zero because isValid refuses a record whose seconds are 0. No data
// slot is set yet, so a code whose kind carries data stays incomplete until its setters run.
EventMsg event(EventMsg::Code code) {
    return EventMsg(TimeStamp(1669200000), nowhere(), code);
}

// A record as an old (class version 1) writer left it: `code` in the version-1 layout, slots
// as given, class version 1 in its extension.
EventMsg version1Record(EventMsg::Code code, std::uint32_t slot0, std::uint32_t slot1 = 0) {
    EventMsg m = event(code);
    m.data[0] = slot0;
    m.data[1] = slot1;
    Bytes bytes = bytesOf(m);
    // Offset 44 follows the time (8 bytes), the position (16), the code (4) and the four slots
    // (16). It is the low byte of a little-endian 32-bit version whose other bytes are already 0.
    bytes[44] = 1; // stored class version 1
    EventMsg read;
    readInto(read, bytes);
    return read;
}

// Slots are plain 32-bit words, so a float is stored by its bit pattern: 40.0f becomes 0x42200000.
// An ordinary conversion would store the integer 40, which reads back as a tiny float.
std::uint32_t bitsOf(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

// In 0x70505049 the top digit 7 is the sensor type, the first 5 the message type, the second 5 the
// data kind, and the last three digits 0x049 are number 73.
TEST(EventCode, FieldsOfTheCurrentLayout) {
    EventMsg m = event(0x70505049);
    EXPECT_EQ(m.sensorType(), 7u);
    EXPECT_EQ(m.type(), 5u);
    EXPECT_EQ(m.dataCarried(), 5u);
    EXPECT_EQ(m.number(), 73u);
    EXPECT_EQ(m.typeText(), "Engineering");
    // The static GetNumber keeps the low 16 bits, while number() on a current record keeps 12. By
    // GetNumber, 0x70505049 would give 0x5049 and not 73.
    EXPECT_EQ(EventMsg::GetNumber(0x1234ABCD), 0xABCDu);
}

// The older layout splits the code at byte borders: 0x03010067 is type 3, kind 1 and a 16-bit
// number 0x0067. The accessors must pick the layout by the record's class version, since the code
// word itself does not tell which one applies.
TEST(EventCode, FieldsOfTheVersion1Layout) {
    EventMsg m = version1Record(0x03010067, 7);
    EXPECT_TRUE(m.isVersion1());
    EXPECT_EQ(m.classVersion(), 1u);
    EXPECT_EQ(m.type(), 3u);
    EXPECT_EQ(m.dataCarried(), 1u);
    EXPECT_EQ(m.number(), 0x0067u);
    EXPECT_EQ(m.sensorType(), 7u);
    EXPECT_EQ(m.typeText(), "ALARM");
}

TEST(EventCode, TypeTexts) {
    const char* texts[] = {"Notification",  "WARNING",     "Warning cleared",       "ALARM",
                           "Alarm cleared", "Engineering", "UNDEFINED MESSAGE TYPE"};
    // The type sits at bit 20, so t = 3 gives code 0x70300000 and "ALARM". The last round, t = 6,
    // is past the known types and must reach the fallback text.
    for (unsigned t = 0; t <= 6; ++t)
        EXPECT_EQ(event(0x70000000u | (t << 20)).typeText(), texts[t]) << t;
}

// A default record has every code bit set, so the 8-bit type and kind fields both read 255 and
// match nothing known. Rendering it must give an empty text, not throw.
TEST(EventMsgDefault, IsAnInvalidRecordWithoutText) {
    EventMsg m;
    EXPECT_EQ(m.code, 0xFFFFFFFFu);
    EXPECT_EQ(m.type(), 255u);
    EXPECT_EQ(m.dataCarried(), 255u);
    EXPECT_EQ(m.typeText(), "UNDEFINED MESSAGE TYPE");
    EXPECT_FALSE(m.isValid());
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.asRawText(), "");
    // The log line prints the code as a signed decimal, which turns 0xFFFFFFFF into -1.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to find format for -1\n");
}

// One row per rendering: fill sets the data through the public setters and text is the exact
// result. The name becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
struct TextCase {
    const char* name;
    EventMsg::Code code;
    std::function<void(EventMsg&)> fill;
    const char* text;
};

class EventText : public testing::TestWithParam<TextCase> {};

TEST_P(EventText, RendersTheDataOfItsKind) {
    EventMsg m = event(GetParam().code);
    GetParam().fill(m);
    // Validity is checked before the text to prove that fill has set each slot the kind requires.
    EXPECT_TRUE(m.isValid());
    EXPECT_EQ(m.asText(), GetParam().text);
}

TEST_P(EventText, RendersTheSameAfterTravelling) {
    EventMsg m = event(GetParam().code);
    GetParam().fill(m);
    EventMsg read;
    // Both calls get true, so the class header is written and read as well. The two flags must
    // agree, or the header bytes would be taken for the time stamp.
    readInto(read, bytesOf(m, true), true);
    EXPECT_EQ(read.asText(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    DataKinds, EventText,
    testing::Values(TextCase{"None", 0x7000002a, [](EventMsg&) {},
                             "User has requested sensor to start measuring."},
                    TextCase{"Int32", 0x701010b6, [](EventMsg& m) { m.setInt32(0, 5); },
                             "Forcing test warning 5"},
                    TextCase{"TwoInt32", 0x70002023,
                             [](EventMsg& m) {
                                 // Slot order is placeholder order: slot 0 fills the first %d with
                                 // 12 and slot 1 the second with 345.
                                 m.setInt32(0, 12);
                                 m.setInt32(1, 345);
                             },
                             "Event Log started. History available from ID #12, count 345."},
                    TextCase{"ZelStat", 0x40303080, [](EventMsg& m) { m.setZelStat(0, 12.4f); },
                             "Low pressure in sample point 1, 12 mbarg"},
                    TextCase{"TwoZelStat", 0x30104001,
                             [](EventMsg& m) {
                                 // The row's format decides the rounding, so 3.14 is shown as 3.1
                                 // while the slot keeps the full float.
                                 m.setZelStat(0, 3.14f);
                                 m.setZelStat(1, 6.0f);
                             },
                             "Compressed air pressure (3.1 barg) is under 6.0 barg limit."},
                    // A reading that rounds to zero read "-0" in the texts.
                    TextCase{"ZelStatRoundingToZero", 0x40303080,
                             [](EventMsg& m) { m.setZelStat(0, -0.0002f); },
                             "Low pressure in sample point 1, 0 mbarg"},
                    TextCase{"ZelStatJustBelowZero", 0x40303080,
                             [](EventMsg& m) { m.setZelStat(0, -0.6f); },
                             "Low pressure in sample point 1, -1 mbarg"},
                    TextCase{"TwoZelStatRoundingToZero", 0x30104001,
                             [](EventMsg& m) {
                                 // With one decimal -0.04 would print as "-0.0", so the sign has
                                 // to go. The next slot holds a true negative zero, which must
                                 // lose its sign in the same way.
                                 m.setZelStat(0, -0.04f);
                                 m.setZelStat(1, -0.0f);
                             },
                             "Compressed air pressure (0.0 barg) is under 0.0 barg limit."},
                    TextCase{"TwoZelStatFullPrecision", 0x30004055,
                             [](EventMsg& m) {
                                 // Whether the sign goes depends on the printed digits, not on the
                                 // size of the value. Six decimals of -0.0000001 are all zero, so
                                 // the minus is dropped, while -0.5 keeps its minus in the same
                                 // text.
                                 m.setZelStat(0, -0.0000001f);
                                 m.setZelStat(1, -0.5f);
                             },
                             "NO calibration changed (0.000000) -0.500000."},
                    TextCase{"ProcId", 0x70505049,
                             [](EventMsg& m) { m.setProcId(EventMsg::PROC_LCP); },
                             "The LCP process was restarted due to failure."},
                    TextCase{"UnknownProcId", 0x70505049,
                             [](EventMsg& m) { m.setProcId(static_cast<EventMsg::ProcId>(9)); },
                             "The UNDEFINED PROC TYPE process was restarted due to failure."},
                    TextCase{"Int32Gas", 0x30506067,
                             [](EventMsg& m) {
                                 // The gas is stored in slot 1 and the int32 in slot 0, yet the
                                 // text names the gas first. The renderer has to swap them for
                                 // this kind.
                                 m.setGasId(GAS_SO2);
                                 m.setInt32(0, 17);
                             },
                             "SO2 contamination during calibration (17 ppm)"},
                    TextCase{"UnknownGas", 0x30506067,
                             [](EventMsg& m) {
                                 m.setInt32(0, 17);
                                 // An unknown gas id is accepted and counts as set, so the message
                                 // stays valid and only its text falls back.
                                 m.setGasId(static_cast<SpectrumGasType>(9));
                             },
                             "UNDEFINED GAS TYPE contamination during calibration (17 ppm)"}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

// The raw text is the table's format with its placeholder unfilled, even though the value is set.
// The short text comes from the separate title table, which has no placeholder for this code.
TEST(EventText, RawAndShortTexts) {
    EventMsg m = event(0x40303080);
    m.setZelStat(0, 12.4f);
    EXPECT_EQ(m.asRawText(), "Low pressure in sample point 1, %.0f mbarg");
    EXPECT_EQ(m.asShortText(), "Low pressure in sample point 1");
}

// One row per call that the message's data kind forbids. Reads and writes share the table because
// both must throw the exact message given and change nothing.
struct Refusal {
    const char* name;
    EventMsg::Code code;
    std::function<void(EventMsg&)> act;
    const char* message;
};

class EventDataRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(EventDataRefusal, ThrowsAndLeavesTheMessageUnchanged) {
    EventMsg m = event(GetParam().code);
    // The bytes are taken before the call to serve as the reference for the comparison after the
    // catch block.
    Bytes before = bytesOf(m);
    try {
        GetParam().act(m);
        // FAIL leaves the test at once, so a call that did not throw is reported here and not by
        // the checks below.
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    EXPECT_EQ(bytesOf(m), before);
    // setSlots is not part of the written bytes, so the comparison above would miss a refused
    // setter that had already marked its slot.
    EXPECT_EQ(m.setSlots, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ByKind, EventDataRefusal,
    testing::Values(
        Refusal{"Int32SecondSlotOfOneInt", 0x701010b6, [](EventMsg& m) { m.setInt32(1, 5); },
                "This event message can not accept such int32"},
        Refusal{"Int32NegativeIndex", 0x70002023, [](EventMsg& m) { m.setInt32(-1, 5); },
                "This event message can not accept such int32"},
        Refusal{"Int32ThirdSlot", 0x70002023, [](EventMsg& m) { m.setInt32(2, 5); },
                "This event message can not accept such int32"},
        Refusal{"Int32SlotOneOfGas", 0x30506067, [](EventMsg& m) { m.setInt32(1, 5); },
                "This event message can not accept such int32"},
        Refusal{"ZelStatOnInt", 0x701010b6, [](EventMsg& m) { m.setZelStat(0, 1.0f); },
                "This event message can not accept such ZELStat"},
        Refusal{"ProcIdOnInt", 0x701010b6, [](EventMsg& m) { m.setProcId(EventMsg::PROC_ZEZ); },
                "This event message can not accept such proc_id"},
        Refusal{"GasIdOnInt", 0x701010b6, [](EventMsg& m) { m.setGasId(GAS_NO); },
                "This event message does not provide such gas_id"},
        Refusal{"ReadZelStatOfInt", 0x701010b6, [](EventMsg& m) { (void)m.zelStat(0); },
                "This event message does not provide such ZELStat"},
        Refusal{"ReadInt32OfFloat", 0x40303080, [](EventMsg& m) { (void)m.int32(0); },
                "This event message does not provide such int32"},
        Refusal{"ReadProcIdOfNone", 0x7000002a, [](EventMsg& m) { (void)m.procId(); },
                "This event message does not provide such proc_id"},
        Refusal{"ReadGasIdOfProc", 0x70505049, [](EventMsg& m) { (void)m.gasId(); },
                "This event message does not provide such gas_id"},
        Refusal{"AllDataOfKind7", 0x70007000, [](EventMsg& m) { (void)m.allDataIsSet(); },
                "Unable to determine if all data is set in event message"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// Each setter must touch only its own slot. If one cleared or overwrote the other's, just one of
// the two orders would give the right result.
TEST(EventData, GasAndInt32HoldBothInEitherOrder) {
    EventMsg a = event(0x30506067);
    a.setGasId(GAS_NH3);
    a.setInt32(0, 99);
    EventMsg b = event(0x30506067);
    b.setInt32(0, 99);
    b.setGasId(GAS_NH3);
    for (EventMsg* m : {&a, &b}) {
        EXPECT_EQ(m->int32(0), 99);
        EXPECT_EQ(m->gasId(), GAS_NH3);
        // The gas id is stored as a number in slot 1, and NH3 is 4.
        EXPECT_EQ(m->data[1], 4u);
        EXPECT_STREQ(m->gasText(), "NH3");
        EXPECT_TRUE(m->allDataIsSet());
    }
}

// Reading a slot that was never set is allowed when the kind has that slot, and it gives the
// initial 0. Whether the data is complete is tracked apart from the values, so a stored 0 cannot
// be told from an unset slot by reading it.
TEST(EventData, UnsetSlotsReadAsStored) {
    EventMsg m = event(0x70002023);
    EXPECT_EQ(m.int32(1), 0);
    EXPECT_FALSE(m.allDataIsSet());
    m.setInt32(0, 1);
    EXPECT_FALSE(m.allDataIsSet());
    m.setInt32(1, 2);
    EXPECT_TRUE(m.allDataIsSet());
}

TEST(EventValidity, TimeKindTypeAndData) {
    EventMsg m = event(0x40303080);
    EXPECT_FALSE(m.isValid()); // slot 0 not set
    m.setZelStat(0, 1.0f);
    EXPECT_TRUE(m.isValid());
    m.timeStamp.seconds = 0;
    EXPECT_FALSE(m.isValid());
    // allDataIsSet throws for this same code, so isValid has to settle an unknown kind without
    // letting that exception out.
    EXPECT_FALSE(event(0x70007000).isValid()); // kind 7: false, no throw
    EXPECT_FALSE(event(0x70600000).isValid()); // message type 6
    EXPECT_FALSE(bytesOf(EventMsg()).empty()); // invalid records are written all the same
}

// The record does not store which slots were set, so reading marks all four: 15 is binary 1111.
// Nothing is set before writing here, which shows that a record sent incomplete counts as complete
// once read.
TEST(EventValidity, EveryKnownKindIsCompleteAfterReading) {
    for (unsigned kind = 0; kind <= 6; ++kind) {
        EventMsg m = event(0x70000000u | (kind << 12));
        EventMsg read;
        readInto(read, bytesOf(m));
        EXPECT_TRUE(read.allDataIsSet()) << kind;
        EXPECT_EQ(read.setSlots, 15u);
    }
}

TEST(EventClient, SetClientReachesTheEmbeddedObjects) {
    EventMsg m = event(0x7000002a);
    m.setClient(0);
    EXPECT_EQ(m.timeStamp.getClient(), 0);
    EXPECT_EQ(m.location.getClient(), 0);
    // Client 0 drops three extensions of 6 bytes each, the event's own and those of the time and
    // the position: 62 - 18 = 44. If the embedded objects kept their old client, the size would be
    // larger.
    EXPECT_EQ(bytesOf(m).size(), 44u);
    Bytes object = bytesOf(event(0x7000002a), true);
    // The class header adds 5 bytes to the 62 of the record: the class id 4, then version 2 as a
    // little-endian 32-bit number.
    ASSERT_EQ(object.size(), 67u);
    EXPECT_EQ(hexOf(Bytes(object.begin(), object.begin() + 5)), "04 02 00 00 00 ");
}

TEST(EventVersion1, DeepUvFixedFormat) {
    // Number 103 belongs to the gas contamination row in the table, but with kind 1 a version 1
    // record gets this fixed text instead. With kind 0 the same number uses the table row, as a
    // later test shows.
    EventMsg m = version1Record(0x00010067, 7); // kind 1 in bits 16-23, number 103
    EXPECT_EQ(m.asText(), "Deep UV (200-215 nm) counts back above 7");
}

TEST(EventVersion1, FullTextIsFoundByNumberWithoutALogLine) {
    // The stored code has no sensor type or message type bits and equals no full code in the
    // table, so only a search by number can find this row.
    EventMsg m = version1Record(0x0000007e, 0); // kind 0, number 126
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.asText(), "Low flow from sample point 1");
    EXPECT_EQ(m.asRawText(), "Low flow from sample point 1");
    EXPECT_EQ(version1Record(0x000001F4, 0).asText(), ""); // number 500: no row, no line
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Unlike the full text, the title is looked up by the whole stored code. 0x0000007e is no table
// code, so the title is empty and the log names 126.
TEST(EventVersion1, ShortTitleLooksUpTheStoredCode) {
    EventMsg m = version1Record(0x0000007e, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.asShortText(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to find format for 126\n");
}

// Fault: an old record matched by number alone could have data-kind bits that disagree with the
// row's placeholders, and filling the row's printf text by the record's bits made the
// formatter read an int as a string pointer (a crash) or a float as an int.
TEST(EventVersion1, ArgumentsFollowTheMatchedRowNotTheRecordBits) {
    // In each row the kind bits contradict the table row found by number. 0x05010049 says kind 1,
    // an int32, but number 0x49 = 73 finds the process row, so slot 0 = 3 must be rendered as
    // "LCP" and not passed as an integer to %s.
    struct {
        EventMsg::Code code; // version-1 layout
        std::uint32_t slot0;
        std::uint32_t slot1;
        const char* text;
    } rows[] = {
        // kind 1 bits, number 73: the row takes a process text (%s)
        {0x05010049, 3, 0, "The LCP process was restarted due to failure."},
        // kind 5 bits, number 37: the row takes an int32 (%d)
        {0x00050025, 42, 0, "Sensor time adjusted: 42 seconds."},
        // kind 2 bits, number 128: the row takes a float (%.0f)
        {0x03020080, bitsOf(40.0f), 0, "Low pressure in sample point 1, 40 mbarg"},
        // kind 0 bits, number 103: the row takes a gas text and an int32
        {0x00000067, 5, 3, "SO2 contamination during calibration (5 ppm)"},
        // kind 200 bits (no such kind), number 81: the row takes two floats
        {0x00C80051, bitsOf(1.0f), bitsOf(2.0f),
         "NO verification (1 ppm certificate) 2 ppm measured."},
    };
    for (auto& row : rows)
        EXPECT_EQ(version1Record(row.code, row.slot0, row.slot1).asText(), row.text)
            << std::hex << row.code;
}

TEST(EventVersion1, RecordsWrittenAgainKeepTheirVersion) {
    EventMsg m = version1Record(0x0000007e, 0);
    Bytes again = bytesOf(m, true);
    // Byte 0 is the class id and the version starts at byte 1. The extension's version is at 44
    // plus the 5 header bytes, so 49. Both must stay 1, because a reader uses the version to
    // choose the code layout.
    EXPECT_EQ(again[1], 1);  // class header version
    EXPECT_EQ(again[49], 1); // extension version
}

} // namespace
