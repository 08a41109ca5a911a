// Golden values of the event text tables: their codes and texts travel to every peer and sit in
// the event log files.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "records/EventMsg.h"
#include "records/EventTexts.h"

namespace {

// The position plays no part in the table lookups, so it is left without a value.
GpsLocation tableNowhere() {
    float n = GpsLocation::noPosition();
    return GpsLocation(n, n, n, n);
}

EventMsg tableEvent(EventMsg::Code code) {
    return EventMsg(TimeStamp(1), tableNowhere(), code);
}

TEST(EventTable, RowCountAndBounds) {
    // The count is asserted because the next lines index row 188, the last of 189.
    ASSERT_EQ(EventMsg::GetNumCodes(), 189u);
    EXPECT_EQ(EventMsg::GetCode(0), 0x30000026u);
    EXPECT_EQ(EventMsg::GetCode(188), 0x70505049u);
    // Strictly ascending order also rules out a repeated code. The loop starts at 1 because each
    // row is compared with the one before it.
    for (std::size_t i = 1; i < EventMsg::GetNumCodes(); ++i)
        EXPECT_LT(EventMsg::GetCode(i - 1), EventMsg::GetCode(i)) << i;
}

// Full texts and titles sit in two parallel tables, so a row added to one must be added to the
// other at the same index.
TEST(EventTable, BothTablesHoldTheSameCodes) {
    for (std::size_t i = 0; i < EventMsg::GetNumCodes(); ++i) {
        EXPECT_EQ(Formats[i].code, LcpTexts[i].code) << i;
        EXPECT_EQ(Formats[i].code, EventMsg::GetCode(i));
        // A row without wording needs an empty string, not null: the placeholder test below builds
        // a std::string from this pointer, which is undefined for null.
        EXPECT_NE(Formats[i].text, nullptr);
        EXPECT_NE(LcpTexts[i].text, nullptr);
    }
}

// The texts are compared character by character, including their irregular capitals and spacing.
// Titles may hold placeholders too: the one for 0x40103082 keeps its %.0f, as asShortText fills
// nothing in.
TEST(EventTable, SampleRows) {
    struct {
        EventMsg::Code code;
        const char* full;
        const char* title;
    } rows[] = {
        {0x30000026, "User has requested sensor to calibrate.", "Sensor Calibrate"},
        {0x30000038, "LightSource Log erased by user's request.", "Lamp Log Erased"},
        {0x3000104e, "Loop power lost on analog output %d.", "Power lost AO"},
        {0x3010302f, "NO level (%.0f ppm) is above of sensor capability (1500).", "NO Capability"},
        {0x30304041, "Probe Pressure Error", "Probe Pressure Error"},
        {0x30500048, "ADS1256 FAILED TO POWER ON UV LAMP - WILL RESTART.", "UV LAMPPOWER"},
        {0x3050102b, "ADS1256 FAILED TO REPORT TEMPERATURES/PRESSURES - %d sec(s).",
         "TEMPERATURES/PRESSURES"},
        {0x30506067, "%s contamination during calibration (%d ppm)", "Gas Contaminations"},
        {0x40103082, "High temperature in sample point 1, %.0f C",
         "High temperature in sample point 1, %.0f C"},
        {0x403000a4, "Sample Point 1 Pressure sensor disconnected",
         "Pressure sensor 1 disconnected"},
        {0x404000a5, "Sample Point 1 pressure sensor reconnected", "pressure sensor 1 reconnected"},
        {0x404000c1, "TPB4 no longer draining", "TPB4 no longer draining"},
        {0x70000075, "Sensor configuration restored", "Sensor configuration restored"},
        {0x7000202d, "Measurement Log started. History available from ID #%d, count %d.",
         "Data Log Start"},
        {0x7030006d, "Connection to the LCP could not be established", "LCP disconnected"},
        {0x70505049, "The %s process was restarted due to failure.", "Process Restarted"},
    };
    for (auto& row : rows) {
        EventMsg m = tableEvent(row.code);
        EXPECT_EQ(m.asRawText(), row.full) << std::hex << row.code;
        EXPECT_EQ(m.asShortText(), row.title) << std::hex << row.code;
    }
}

// These two codes have rows whose texts are empty. The silent log is what tells them apart from a
// code without a row.
TEST(EventTable, EmptyRowsGiveEmptyTextsWithoutALogLine) {
    testing::internal::CaptureStderr();
    for (EventMsg::Code code : {0x70304039u, 0x7040303au}) {
        EventMsg m = tableEvent(code);
        EXPECT_EQ(m.asRawText(), "");
        EXPECT_EQ(m.asShortText(), "");
        EXPECT_EQ(m.asText(), "");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EventTable, MissingCodeGivesEmptyTextsWithALogLinePerLookup) {
    EventMsg m = tableEvent(0x70000001);
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.asRawText(), "");
    EXPECT_EQ(m.asShortText(), "");
    // 1879048193 is 0x70000001 in decimal. Each of the two calls does its own lookup and logs its
    // own failure, so the line appears twice.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to find format for 1879048193\nFailed to find format for 1879048193\n");
}

// asText passes the arguments of the row's data kind; a row whose placeholders disagree with
// its kind would make the formatter read the wrong argument types.
TEST(EventTable, PlaceholdersAgreeWithTheDataKind) {
    // The index is the data kind and the entry lists the conversion letters in order. Kind 6
    // expects "s" before "d", the order in the text, although the int32 is in slot 0.
    const std::vector<std::string> expected[] = {{},         {"d"}, {"d", "d"}, {"f"},
                                                 {"f", "f"}, {"s"}, {"s", "d"}};
    // Flags, width and precision are skipped and only the final letter is captured, so "%.0f"
    // gives "f". A literal "%%" would be captured as "%" and fail the comparison, since no kind
    // lists it.
    const std::regex placeholder("%[-+ #0-9.]*([a-zA-Z%])");
    for (std::size_t i = 0; i < EventMsg::GetNumCodes(); ++i) {
        unsigned kind = eventDataKindOf(Formats[i].code);
        // This has to stop the test, because a kind above 6 would index past the end of expected.
        ASSERT_LE(kind, 6u) << std::hex << Formats[i].code;
        std::string text = Formats[i].text;
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder);
             it != std::sregex_iterator(); ++it)
            found.push_back((*it)[1]);
        // Two rows of float kinds carry no placeholder: the values are passed and unused.
        if (found.empty())
            continue;
        // Order and count both matter here. A kind 0 row with any placeholder fails, since it
        // passes no argument to fill it.
        EXPECT_EQ(found, expected[kind]) << std::hex << Formats[i].code << " " << text;
    }
}

TEST(EventTable, NumbersAreUniqueAndBelow500) {
    // A number has 12 bits, so 4096 flags cover each possible value and the index below cannot run
    // past the end.
    std::vector<bool> seen(4096);
    for (std::size_t i = 0; i < EventMsg::GetNumCodes(); ++i) {
        unsigned number = EventMsg::GetCode(i) & 0xFFFu;
        // Version 1 records find their full text by number alone, so two rows sharing a number
        // would make that search ambiguous even if their full codes differ.
        EXPECT_FALSE(seen[number]) << number;
        EXPECT_LT(number, 500u);
        seen[number] = true;
    }
}

} // namespace
