// The texts the screens show for parameters: waiting forms, read-out lines, names with the
// measured turbidity, list entries, date limits and the value bytes the editors start from.

#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "panelui/ParamDB.h"

#include "Utf16Text.h"

namespace {

// The model and the text database come from getInstance(), so they and their records are shared by
// the tests of this process. TearDown puts back only the mode, so a test must itself set any other
// field its expected text depends on.
class ParamTexts : public ::testing::Test {
protected:
    void SetUp() override {
        model.requestHandler = [](int, int) { return 0; };
        // The start takes two steps, and before it is complete lookups yield no record. On a model
        // that is already started, further calls change nothing in the state.
        model.init();
        model.init();
        savedMode = ParamData::mode;
        // In mode 1 read-outs return their stored value; in mode 0 they come back as -1 and the
        // lines would show "-:-".
        ParamData::mode = 1;
    }
    void TearDown() override { ParamData::mode = savedMode; }

    // A handle reached by shown number also makes its record the one looked up last.
    ParamHandle byNumber(int number) { return ParamHandle(number); }
    ParamHandle byId(int id) { return ParamHandle(static_cast<ParameterID>(id)); }

    // The tab-separated fields of the read-out line of the parameter with this shown number.
    std::vector<std::string> readOut(int number, float value) {
        ParamHandle h = byNumber(number);
        // The value is written straight into the record, so no controller is needed to deliver it.
        h.record()->floatValue = value;
        unsigned short line[128] = {};
        // The code starts at 5, so the check for 0 proves that asText sets it on success.
        ParameterError err{5};
        db.asText(h, 0, 0, line, 128, err);
        EXPECT_EQ(err.code, 0);
        std::vector<std::string> fields;
        std::string text = narrow(line), field;
        for (char c : text) {
            if (c == '\t') {
                fields.push_back(field);
                field.clear();
            } else {
                field.push_back(c);
            }
        }
        // No tab follows the last field, so it is added after the loop: two tabs give three
        // fields, as in "pH", "7.3", " ".
        fields.push_back(field);
        return fields;
    }

    ParamData& model = ParamData::getInstance();
    ParamDB& db = ParamDB::getInstance();
    int savedMode = 0;
};

TEST_F(ParamTexts, ReadOutLines) {
    EXPECT_EQ(readOut(737, 7.31f), (std::vector<std::string>{"pH", "7.3", " "}));

    struct Case {
        int number;
        float value;
        int type;
        bool enabled;
        const char* shown;
    };
    // Whole numbers are padded to four places, so 42.4 gives "  42" and 23.6 after "TPA 2" gives
    // "TPA 2  24". Above range the outcome depends on the read-out: 737 goes blank, 739 stops at
    // 9999 and 741 shows "-:-".
    const Case cases[] = {
        {737, 12000.0f, -1, false, ""},        // concPH above range
        {739, 42.4f, -1, false, "  42"},       // other read-outs
        {739, 12000.0f, -1, false, "9999"},    //
        {741, 23.6f, 0, false, "N/A  -:-"},    // sample point 2 disabled
        {741, 23.6f, 0, true, "TPA 2  24"},    // sample point 2, temperature
        {745, 3.0f, 1, true, "TPB 2   3"},     // sample point 2, pressure
        {741, 23.6f, -1, true, "NA  24"},      //
        {741, 23.6f, 2, true, "N/A 2  24"},    //
        {741, 99999.0f, 0, true, "TPA 2 -:-"}, // out of range
        {741, 23.6f, 7, true, ""},             // unknown sample-point type
        // A value of -0.0 read "-0", "-0.0".
        {737, -0.0f, -1, false, "0.0"},     //
        {739, -0.0f, -1, false, "   0"},    //
        {745, -0.0f, 1, true, "TPB 2   0"}, //
        {739, -0.0002f, -1, false, "   0"}, // a concentration below 0 reads 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        SCOPED_TRACE(c.value);
        // Index 1 is sample point 2. Both settings must be in place before readOut, which builds
        // the line at once.
        model.samplePointType[1] = c.type;
        model.samplePointEnabled[1] = c.enabled;
        const auto fields = readOut(c.number, c.value);
        // A fatal check, because fields[1] below would be read past the end of a shorter vector.
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[1], c.shown);
    }

    ParamData::mode = 0; // not measuring: the model reads -1
    EXPECT_EQ(readOut(737, 7.31f)[1], "-:-");
    EXPECT_EQ(readOut(739, 42.0f)[1], "-:-");
}

TEST_F(ParamTexts, ReadOutLineIsClippedToTheBuffer) {
    ParamHandle h = byNumber(737);
    h.record()->floatValue = 7.31f;
    // The buffer has six units but asText is told four: "pH", the tab and the terminator fill
    // them, and line[4] must keep its pattern.
    unsigned short line[6];
    std::fill(std::begin(line), std::end(line), 0xAAAA);
    ParameterError err;
    db.asText(h, 0, 0, line, 4, err);
    EXPECT_EQ(narrow(line), "pH\t");
    EXPECT_EQ(line[4], 0xAAAA);
}

TEST_F(ParamTexts, WaitingFormGrowsItsDotsUntilTheValueArrives) {
    ParamHandle h = byId(168);
    ParameterError err;
    unsigned short buf[64];
    h.record()->valid = 1;
    db.attrValAsText(h, 109, buf, 64, err); // a valid value resets the dots
    h.record()->valid = 0;
    const char* expected[] = {"Updating ", "Updating .", "Updating ..", "Updating ...",
                              "Updating ...."};
    // Each call on an invalid value adds one dot, from none up to four, so the order of the
    // expected texts matters.
    for (const char* e : expected) {
        db.attrValAsText(h, 109, buf, 64, err);
        EXPECT_EQ(narrow(buf), e);
    }
    // A length of 7 leaves room for six characters and the terminator, which cuts the text before
    // any dots.
    db.attrValAsText(h, 109, buf, 7, err);
    EXPECT_EQ(narrow(buf), "Updati");

    h.record()->valid = 1;
    db.attrValAsText(h, 83, buf, 64, err);
    EXPECT_EQ(narrow(buf), "REBOOTING");
    EXPECT_EQ(ParamDB::dotCounter, 0);
}

// The dots follow a shared counter that wraps after three, so the fifth call shows none again.
// Record 168 shows the same text 83 without dots.
TEST_F(ParamTexts, StatusStepDotsCycleThroughFour) {
    ParamHandle h = byId(46); // a status step
    ParameterError err;
    unsigned short buf[64];
    // The counter outlives a single test, so the sequence needs a known starting point.
    ParamDB::dotCounter = 0;
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        db.attrValAsText(h, 83, buf, 64, err);
        seen.push_back(narrow(buf));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"REBOOTING", "REBOOTING.", "REBOOTING..",
                                              "REBOOTING...", "REBOOTING"}));
}

TEST_F(ParamTexts, CreatingShowsTheDiagnosticsProgress) {
    ParamHandle h = byId(168);
    ParameterError err;
    unsigned short buf[64];
    // With a count of 0 there is no total to show, so plain dots stand in for "3/12".
    model.diagnosticsCount = 0;
    db.attrValAsText(h, 98, buf, 64, err);
    EXPECT_EQ(narrow(buf), "Creating...");
    model.diagnosticsCount = 12;
    model.diagnosticsProgress = 3;
    db.attrValAsText(h, 98, buf, 64, err);
    EXPECT_EQ(narrow(buf), "Creating 3/12");
    model.diagnosticsCount = 0;
}

TEST_F(ParamTexts, NameCarriesTheMeasuredTurbidityClippedToTheBuffer) {
    unsigned short buf[80];
    ParamHandle h = byNumber(636); // the reference turbidity
    model.turbidityMeasured = 12.34f;
    db.attrParameterName(h, buf, 80);
    EXPECT_EQ(narrow(buf), "Enter reference turbidity 12.3 FNU");

    // Written out, this value has 39 digits before the decimal point, more than either buffer
    // below can hold.
    model.turbidityMeasured = 3.0e38f; // a faulty sensor
    unsigned short small[12];
    std::fill(std::begin(small), std::end(small), 0xAAAA);
    // The length of 10 covers nine characters and the terminator, so small[10] lies just past the
    // permitted part and must stay as filled.
    model.getTurbCalibrationMeasuredValue(small, 10);
    EXPECT_EQ(narrow(small).size(), 9u);
    EXPECT_EQ(small[10], 0xAAAA);
    db.attrParameterName(h, buf, 40);
    EXPECT_EQ(narrow(buf).size(), 39u);
    model.turbidityMeasured = 0.0f;

    h = byNumber(632); // a calibration result
    // For this record the name shown is the text with this number, not a fixed label.
    model.calibrationResultText = 116;
    db.attrParameterName(h, buf, 80);
    EXPECT_EQ(narrow(buf), "Calibration failed");
}

TEST_F(ParamTexts, ListEntriesAndDateLimits) {
    ParamHandle h = byId(162);
    // Two entries make 0 and 1 the legal indexes; -1 and 2 are refused. Entry 98 reads "Creating"
    // here, without the progress that attrValAsText adds.
    h.record()->list = {83, 98};
    unsigned short buf[32] = {};
    EXPECT_TRUE(db.attrLegalArrayIndex(h, 1, buf, 32));
    EXPECT_EQ(narrow(buf), "Creating");
    EXPECT_FALSE(db.attrLegalArrayIndex(h, 2, buf, 32));
    EXPECT_FALSE(db.attrLegalArrayIndex(h, -1, buf, 32));
    h.record()->list.clear();

    // Limits are passed as eight raw bytes holding seconds since 1970. Starting from 1 exposes a
    // limit that was not written: it would read as 1970, not 1900 or 9999.
    std::int64_t low = 1, high = 1;
    db.attrMinValue(byId(139), reinterpret_cast<unsigned char*>(&low), 8, 0);
    db.attrMaxValue(byId(139), reinterpret_cast<unsigned char*>(&high), 8, 0);
    std::tm t{};
    std::time_t tt = static_cast<std::time_t>(low);
    gmtime_r(&tt, &t);
    EXPECT_EQ(t.tm_year + 1900, 1900);
    tt = static_cast<std::time_t>(high);
    gmtime_r(&tt, &t);
    EXPECT_EQ(t.tm_year + 1900, 9999);

    // Record 168 is not a date, so the call must leave the caller's bytes alone.
    std::int64_t untouched = 5;
    db.attrMinValue(byId(168), reinterpret_cast<unsigned char*>(&untouched), 8, 0);
    EXPECT_EQ(untouched, 5);
}

TEST_F(ParamTexts, ValueBytesForTheEditors) {
    ParameterError err;
    // The four extra bytes lie beyond what readToBuffer may fill and show any overrun.
    unsigned char buf[ParamDB::kValueBytes + 4];

    // A date with a short text is refused, not read past its end.
    ParamHandle date = byId(139);
    std::memset(buf, 0xAA, sizeof buf);
    date.record()->text = "abc";
    db.readToBuffer(date, 0, 0, buf, err);
    EXPECT_EQ(err.code, 1);
    EXPECT_EQ(buf[0], 0xAA);

    const std::int64_t stored = 1700000000;
    // A date record keeps its 64-bit time as raw bytes in the text. The length is given explicitly
    // because the number contains zero bytes, at which a C string would end.
    date.record()->text.assign(reinterpret_cast<const char*>(&stored), 8);
    db.readToBuffer(date, 0, 0, buf, err);
    std::int64_t got = 0;
    std::memcpy(&got, buf, 8);
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(got, stored);

    date.record()->text.clear();
    // An empty date yields the current time, so the result is bracketed by clock readings taken
    // before and after the call.
    const std::int64_t before = std::time(nullptr);
    db.readToBuffer(date, 0, 0, buf, err);
    std::memcpy(&got, buf, 8);
    EXPECT_GE(got, before);
    EXPECT_LE(got, std::time(nullptr));

    ParamHandle address = byId(148);
    // Only the first four groups become bytes; the trailing 77 is ignored.
    address.record()->text = "192.168.1.20.77";
    db.readToBuffer(address, 0, 0, buf, err);
    EXPECT_EQ((std::vector<int>{buf[0], buf[1], buf[2], buf[3]}),
              (std::vector<int>{192, 168, 1, 20}));
    address.record()->text.clear();

    ParamHandle plain = byId(168);
    std::memset(buf, 0xAA, sizeof buf);
    // The text is longer than the buffer, so it is cut to kValueBytes - 1 characters plus the
    // terminator.
    plain.record()->text = std::string(100, 'x');
    db.readToBuffer(plain, 0, 0, buf, err);
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(buf)), ParamDB::kValueBytes - 1);
    EXPECT_EQ(buf[ParamDB::kValueBytes], 0xAA);
    plain.record()->text.clear();
}

TEST_F(ParamTexts, StateWordAsText) {
    struct Case {
        int word;
        const char* text;
    };
    // The low byte is the state. In state 2 the next byte carries the sample point, with its top
    // bit selecting the average: 0x0302 is point 3 live, 0x8102 is point 1 average, and a zero
    // there means starting. Unknown states such as 77 read as "Standby".
    const Case cases[] = {{2, "Starting"},
                          {0x0302, "Sample Point 3 Live"},
                          {0x8102, "Sample Point 1 Average"},
                          {3, "Stopping"},
                          {5, "Calibrating"},
                          {6, "Verifying"},
                          {4, "Standby"},
                          {77, "Standby"}};
    unsigned short buf[40];
    for (const Case& c : cases) {
        model.paramDataGetStateAsText(buf, 40, c.word);
        EXPECT_EQ(narrow(buf), c.text) << c.word;
    }
}

} // namespace
