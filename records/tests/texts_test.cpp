// Version word decoding and text, and the text renderings of measurement and test records.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "RecordBytes.h"
#include "records/MeasurementRecord.h"
#include "records/TestRecord.h"
#include "records/VersionInfo.h"

namespace {

// Checks how version words are packed, decoded and shown, and how measurement and test records
// turn into text. Dates are rendered in local time, so tests that compare a date or time first
// call this function to pin the process to UTC; the setting outlives the test that made it.
// Records are filled through their setters or fields, or by editing their byte form, and the
// resulting text is compared whole, separators included.
void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

// The upper 16 bits hold major * 1600 + minor * 40 + fix, the lower 16 the compile code. For
// 0x0697B857 the upper half is 1687 = 1600 + 2 * 40 + 7 and the lower half is 47191.
TEST(VersionWord, Decoding) {
    struct {
        unsigned word;
        int major, minor, fix, code;
    } rows[] = {
        {0x0697B857, 1, 2, 7, 47191},    {0x00000000, 0, 0, 0, 0},
        {0x0C800000, 2, 0, 0, 0},  // minor 40 of major 1 reads as major 2
        {0x068F0001, 1, 1, 39, 1}, // fix 39 is the highest
        {0xFFFFFFFF, 40, 38, 15, 65535},
    };
    for (auto& row : rows) {
        VersionInfo v = VersionInfo::fromUInt32(row.word);
        EXPECT_EQ(v.majorNo(), row.major) << std::hex << row.word;
        EXPECT_EQ(v.minorNo(), row.minor) << std::hex << row.word;
        EXPECT_EQ(v.fixNo(), row.fix) << std::hex << row.word;
        EXPECT_EQ(v.compilingCode(), row.code) << std::hex << row.word;
    }
    EXPECT_EQ(VersionInfo(1, 2, 7, 47191, ".1").word(), 0x0697B857u);
    // A minor number of 40 carries into the major: 1600 + 40 * 40 equals 2 * 1600, so both
    // versions share one word.
    EXPECT_EQ(VersionInfo(1, 40, 0, 0, "").word(), VersionInfo(2, 0, 0, 0, "").word());
}

// The code is day + month * 32 + (year - 1900) * 384, with January as month 0. Nov 23 2022 gives
// 23 + 320 + 46848 = 47191. A month name that is not recognised gives 0.
TEST(VersionWord, CompileCodeOfTheCompilerDate) {
    EXPECT_EQ(VersionInfo::compileCodeOf("Nov 23 2022"), 47191u);
    EXPECT_EQ(VersionInfo::compileCodeOf("Jan  1 1900"), 1u); // day blank-padded
    EXPECT_EQ(VersionInfo::compileCodeOf("Dec 31 2000"), 31u + 11 * 32 + 100 * 384);
    EXPECT_EQ(VersionInfo::compileCodeOf("Foo 23 2022"), 0u);
    EXPECT_EQ(VersionInfo::compileCodeOf("anF 23 2022"), 0u); // not on a month boundary
}

TEST(VersionWord, Text) {
    useUtc();
    // The numbers fill all 32 bits of the word, so the ".1" shown here is not stored in it;
    // decoding adds it.
    EXPECT_EQ(VersionInfo::fromUInt32(0x0697B857).asText(), "1.2.7.1 (2022-11-23)");
    EXPECT_EQ(VersionInfo(3, 0, 1, 47191, "").asText(), "3.0.1 (2022-11-23)");
    // New York is behind UTC, so a date built as midnight UTC would show as the 22nd here.
    setenv("TZ", "America/New_York", 1); // local midnight: same date in any zone
    tzset();
    EXPECT_EQ(VersionInfo::fromUInt32(0x0697B857).asText(), "1.2.7.1 (2022-11-23)");
    std::string longSuffix(60, 'x');
    // The version part keeps 39 characters: five for "1.2.7" and 34 of the 60 x's.
    EXPECT_EQ(VersionInfo(1, 2, 7, 47191, longSuffix.c_str()).asText(),
              "1.2.7" + std::string(34, 'x') + " (2022-11-23)"); // each part cut to 39
    // Puts the zone back, since the environment is shared by the tests that run later in this
    // process.
    useUtc();
}

TEST(VersionWord, CurrentVersion) {
    const VersionInfo& v = VersionInfo::CurrentVersion;
    EXPECT_EQ(v.majorNo(), 1);
    EXPECT_EQ(v.minorNo(), 2);
    EXPECT_EQ(v.fixNo(), 7);
    EXPECT_STREQ(v.beta(), ".1");
    // Day and month add up to at most 383, so dividing by 384 leaves exactly the years since 1900.
    // The build date varies, so a lower bound is all that can be checked.
    EXPECT_GE(v.compilingCode() / 384, 122); // built in 2022 or later
    EXPECT_EQ(v.asText().substr(0, 9), "1.2.7.1 (");
}

// Date and time come first, then the 17 value titles in the order in which asText writes the
// values. The line ends in a newline without a tab before it.
const char* FullHeader =
    "yyyy.MM.dd\thh:mm:ss\tSample Point\tCorrected PAH\tTurbidity\tpH\tSystem Temperature\t"
    "Temperature\tPAH\tTemperature SP1\tTemperature SP2\tTemperature SP3\tTemperature SP4\t"
    "Pressure SP1\tPressure SP2\tPressure SP3\tPressure SP4\tFlow Switch\tState\n";

TEST(MeasurementText, HeaderLine) {
    char buf[1024];
    EXPECT_EQ(MeasurementRecord::GetHeader(buf, sizeof buf), buf);
    EXPECT_STREQ(buf, FullHeader);
}

TEST(MeasurementText, HeaderCutToTheBuffer) {
    const std::size_t full = std::strlen(FullHeader);
    // The sizes sit on the edges: 1 has room for the terminator alone, 11 just holds the date
    // title, 12 adds its tab, 20 ends after the time title, full loses the newline and full + 1
    // fits everything.
    for (std::size_t size :
         {std::size_t(1), std::size_t(11), std::size_t(12), std::size_t(20), full, full + 1}) {
        char buf[400];
        std::memset(buf, 'X', sizeof buf);
        MeasurementRecord::GetHeader(buf, size);
        std::size_t kept = size - 1 < full ? size - 1 : full;
        EXPECT_EQ(std::string(buf), std::string(FullHeader, kept)) << size;
        EXPECT_EQ(buf[size], 'X') << size; // nothing written past the buffer
    }
    char untouched = 'X';
    // With size 0 there is no room even for a terminator, so nothing may be written.
    MeasurementRecord::GetHeader(&untouched, 0);
    EXPECT_EQ(untouched, 'X');
}

TEST(MeasurementText, ValuesOfANewAndAFilledRecord) {
    MeasurementRecord r;
    std::string fresh;
    for (int i = 0; i < 16; ++i)
        fresh += "nan\t";
    EXPECT_EQ(r.asText(), fresh + "0\t");
    // Clears the NaNs of all 17 kinds first, so that the values set afterwards stand out at their
    // own positions in the expected line.
    for (int i = 0; i < 17; ++i)
        r.setValue(static_cast<MeasurementRecord::ValueKind>(i), 0.0f);
    r.setValue(MeasurementRecord::SAMPLE_POINT, 2.0f);
    r.setValue(MeasurementRecord::CORRECTED_PAH, 12.345678f);
    r.setValue(MeasurementRecord::PH, 7.05f);
    r.setValue(MeasurementRecord::PRESSURE_SP1, -1.0f);
    r.setValue(MeasurementRecord::TEMPERATURE, 1234567.0f);
    std::set<MeasurementRecord::ValueKind> none;
    // Numbers appear with six significant digits, so 12.345678 becomes 12.3457 and 1234567
    // switches to exponent form. Every value, the last included, is followed by a tab.
    std::string expected =
        "2\t12.3457\t0\t7.05\t0\t1.23457e+06\t0\t0\t0\t0\t0\t-1\t0\t0\t0\t0\t0\t";
    EXPECT_EQ(r.asText(), expected);
    std::set<MeasurementRecord::ValueKind> some = {MeasurementRecord::PH};
    // Neither an empty set nor one naming PH changes the text; both give the same line as asText.
    EXPECT_EQ(r.asFixedText(none), expected);
    EXPECT_EQ(r.asFixedText(some), expected);
}

TEST(MeasurementText, DateAndTimeOfTheTimeStamp) {
    useUtc();
    MeasurementRecord r;
    r.setTimeStamp(TimeStamp(1669161600 + 13 * 3600 + 14 * 60 + 5)); // 2022-11-23 13:14:05
    char buf[32];
    EXPECT_STREQ(r.GetDateText(buf, sizeof buf), "2022.11.23");
    EXPECT_STREQ(r.GetTimeText(buf, sizeof buf), "13.14.05");
    // Five bytes hold four characters and the terminator, so the date is cut after the year.
    EXPECT_STREQ(r.GetDateText(buf, 5), "2022");
}

TEST(MeasurementValidity, VersionAndTime) {
    MeasurementRecord r;
    // A new record has an accepted version but time 0, which alone makes it invalid; any change to
    // the initial time stamp would show here.
    EXPECT_FALSE(r.isValid()); // time 0
    r.setTimeStamp(TimeStamp(5));
    EXPECT_TRUE(r.isValid());
}

TEST(MeasurementValidity, BadVersionIsLoggedAndWrittenAllTheSame) {
    Bytes bytes = bytesOf(MeasurementRecord());
    // The version is stored low byte first, so this byte is the lowest of its upper half.
    bytes[2] = 1; // class version 0x00010001: major 1, minor 1
    MeasurementRecord r;
    readInto(r, bytes);
    r.setTimeStamp(TimeStamp(5));
    EXPECT_EQ(r.classVersion(), 0x00010001u);
    // Capturing starts after the read, so the log holds just what the validity check and the
    // writing produce.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.isValid());
    Bytes again = bytesOf(r);
    std::string log = testing::internal::GetCapturedStderr();
    // The first line comes from isValid, the second from writing the record, which runs the same
    // check but still puts out all 110 bytes.
    EXPECT_EQ(log, "isValid - bad major, minor, 1 1\nisValid - bad major, minor, 1 1\n");
    EXPECT_EQ(again.size(), 110u);
    EXPECT_EQ(again[2], 1);
}

TEST(MeasurementValues, NewRecordHoldsNanAndStateZero) {
    MeasurementRecord r;
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(std::isnan(r.value(static_cast<MeasurementRecord::ValueKind>(i)))) << i;
    EXPECT_EQ(r.value(MeasurementRecord::STATE), 0.0f);
    EXPECT_STREQ(MeasurementRecord::ColumnTitle(MeasurementRecord::FLOW_SWITCH), "Flow Switch");
}

// Thirteen results follow the time stamp: two from bits[0], three from bits[2], four integers and
// four reals.
TEST(TestRecordText, NewRecordIsAllNotAvailable) {
    useUtc();
    TestRecord r;
    r.timeStamp = TimeStamp(1669161600);
    std::ostringstream out;
    r.asText(out);
    EXPECT_EQ(out.str(), "2022/11/23 00:00:00;n/a;n/a;n/a;n/a;n/a;n/a;n/a;n/a;n/a;n/a;n/a;n/a;n/a");
}

TEST(TestRecordText, ResultsInTheirOrder) {
    useUtc();
    TestRecord r;
    r.timeStamp = TimeStamp(0);
    // Each result takes two bits read as a signed number: 00 is 0, 01 is 1, 10 is -2 and 11 is -1.
    // As -1 stands for not available, the third field of bits[2] below shows as n/a.
    r.bits[0] = 0x01 | (0x02 << 2);               // 1, -2
    r.bits[1] = 0x00;                             // not in the text
    r.bits[2] = 0x00 | (0x01 << 2) | (0x03 << 4); // 0, 1, -1
    r.ints[0] = 0;
    r.ints[1] = 42;
    r.ints[2] = -1;
    r.ints[3] = -7;
    // Reals are cut toward zero before they are shown, so 2.9 gives 2 and -2.9 gives -2. The -1.0
    // becomes -1 and therefore reads n/a, just as an integer -1 does.
    r.reals[0] = 2.9f;
    r.reals[1] = -2.9f;
    r.reals[2] = -1.0f;
    r.reals[3] = NAN; // not a number: not available
    std::ostringstream out;
    r.asText(out);
    EXPECT_EQ(out.str(), "1970/01/01 00:00:00;1;-2;0;1;n/a;0;42;n/a;-7;2;-2;n/a;n/a");
    EXPECT_EQ(TestRecord::fmt(-1), "n/a");
    EXPECT_EQ(TestRecord::fmt(-2), "-2");
}

// Fault: truncating a real result outside the int range (or NaN) to an integer is undefined.
TEST(TestRecordText, HugeRealIsClampedNotUndefined) {
    TestRecord r;
    // Both values lie far outside the int range and end up at its two limits.
    r.reals[0] = 1e30f;
    r.reals[1] = -1e30f;
    std::ostringstream out;
    r.asText(out);
    // The semicolons on both sides make sure that the two limits appear as complete neighbouring
    // fields, not as parts of longer numbers.
    EXPECT_NE(out.str().find(";2147483647;-2147483648;"), std::string::npos) << out.str();
}

} // namespace
