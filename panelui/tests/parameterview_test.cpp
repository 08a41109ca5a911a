// The parameter view: kinds, value stepping, edits and the requests they send, units, and the
// value texts in every display format, clipped to the caller's buffer.

#include "panelui/ContinuousValueEditor.h"
#include "panelui/EditorCanvases.h"
#include "panelui/ParameterData.h"

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ModelRecords.h"
#include "Utf16Text.h"

namespace {

using paneltest::rec;

class ParameterView : public ::testing::Test {
protected:
    void SetUp() override {
        model.requestHandler = [this](int code, int value) {
            requests.emplace_back(code, value);
            return 0;
        };
        model.init();
        model.init();
        saved = rec(kScratch);
        savedAddress = rec(148);
        savedAlarms = rec(162).list;
        requests.clear();
        ParamDB::dotCounter = 0;
    }
    void TearDown() override {
        restore(kScratch, saved);
        restore(148, savedAddress);
        rec(162).list = savedAlarms;
    }
    static void restore(int id, const Parameter& from) {
        std::lock_guard<std::mutex> lock(ParamData::mutex());
        rec(id) = from;
    }

    // A read-out line record whose attributes a case may reshape.
    static constexpr int kScratch = 173;

    ParamData& model = ParamData::getInstance();
    std::vector<std::pair<int, int>> requests;
    Parameter saved{0, 0, 0, 0, 0};
    Parameter savedAddress{0, 0, 0, 0, 0};
    std::vector<std::int32_t> savedAlarms;
};

TEST_F(ParameterView, TypeFollowsEnumerationAndArray) {
    EXPECT_EQ(ParameterDataProxy(static_cast<ParameterID>(167)).getType(), 0); // autoStart
    EXPECT_EQ(ParameterDataProxy(static_cast<ParameterID>(148)).getType(), 1); // lanIpAddress
    EXPECT_EQ(ParameterDataProxy(static_cast<ParameterID>(12)).getType(), 0);  // eventLogShow
    ParameterDataProxy alarms(static_cast<ParameterID>(162));
    EXPECT_EQ(alarms.getType(), 1);
    EXPECT_EQ(alarms.getCurrentIndex(), 5); // not an array
    EXPECT_EQ(alarms.getNumberOfIndices(), 1);

    // Another record shares the shown number 0: the view must still reach the alarm list.
    rec(162).list = {201, 202};
    EXPECT_EQ(alarms.getType(), 2);
    EXPECT_EQ(alarms.getNumberOfIndices(), 2);
    EXPECT_EQ(alarms.getNumberOfLegalIndices(), 2);
    ParameterData::arrayIndex[162] = 7; // illegal: the first legal index is stored back
    EXPECT_EQ(alarms.getCurrentIndex(), 0);
    EXPECT_EQ(ParameterData::getArrayIndex(static_cast<ParameterID>(162)), 0);
    alarms.setCurrentIndex(1);
    EXPECT_EQ(alarms.getCurrentIndex(), 1);
}

TEST_F(ParameterView, NextAndPreviousClampAndWrap) {
    struct Case {
        int id;
        long from;
        long next;
        long previous;
    };
    const Case cases[] = {
        {59, 10000, 1, 9999}, // turbCalibrationRefValue: 1..10000
        {59, 9999, 10000, 9998},
        {59, 1, 2, 10000},
        {59, 20000, 10000, 19999},           // a step up never passes the maximum,
        {59, -5, -4, 1},                     // a step down never passes the minimum
        {59, LONG_MAX, 10000, LONG_MAX - 1}, // no overflow at either end
        {59, LONG_MIN, LONG_MIN + 1, 1},
        {168, 110, 109, 109}, // choices step through the list
        {168, 109, 110, 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " from " << c.from);
        ParameterDataProxy view(static_cast<ParameterID>(c.id));
        EXPECT_EQ(view.getNextValue(c.from), c.next);
        EXPECT_EQ(view.getPreviousValue(c.from), c.previous);
    }
}

TEST_F(ParameterView, ByteEditsStoreTextAndSendOnce) {
    rec(148).valid = 1;
    ParameterDataProxy address(311); // lanIpAddress by shown number
    const unsigned char quad[4] = {192, 168, 0, 7};
    address.setValue(quad);
    EXPECT_EQ(rec(148).text, "192.168.0.7");
    EXPECT_EQ(requests, (std::vector<std::pair<int, int>>{{148, 1}}));
    address.setValue(quad); // still waiting for the controller: nothing more is sent
    EXPECT_EQ(requests.size(), 1u);
    rec(148).valid = 1;

    // A host name without a terminating NUL is taken up to 40 characters.
    ParameterDataProxy host(static_cast<ParameterID>(152));
    unsigned char name[48];
    std::memset(name, 'h', sizeof name);
    rec(152).valid = 1;
    host.setValue(name);
    EXPECT_EQ(rec(152).text, std::string(40, 'h'));
    const unsigned char shortName[] = "panel-1\0rest";
    rec(152).valid = 1;
    host.setValue(shortName);
    EXPECT_EQ(rec(152).text, "panel-1");
    rec(152).valid = 1;

    // Plain values: the int form sends the value, the float and long forms send 1.
    ParameterDataProxy scratch(static_cast<ParameterID>(kScratch));
    requests.clear();
    rec(kScratch).valid = 1;
    scratch.setValue(42);
    EXPECT_EQ(rec(kScratch).intValue, 42);
    rec(kScratch).valid = 1;
    scratch.setValue(2.5f);
    EXPECT_FLOAT_EQ(rec(kScratch).floatValue, 2.5f);
    scratch.setValue(7L);
    EXPECT_EQ(rec(kScratch).longValue, 7);
    EXPECT_EQ(requests, (std::vector<std::pair<int, int>>{{173, 42}, {173, 1}, {173, 1}}));
}

TEST_F(ParameterView, UnitIsQuestionMarkForChoicesElseAppended) {
    unsigned short buf[16] = {'x', 0};
    ParameterDataProxy(static_cast<ParameterID>(168)).getUnit(buf, 16); // pahRange
    EXPECT_EQ(narrow(buf), "?");
    const unsigned short start[] = {'7', ' ', 0};
    std::memcpy(buf, start, sizeof start);
    ParameterDataProxy turbidity(static_cast<ParameterID>(126));
    turbidity.getUnit(buf, 16);
    EXPECT_EQ(narrow(buf), "7 FNU");
    std::memcpy(buf, start, sizeof start);
    turbidity.getUnit(buf, 4);
    EXPECT_EQ(narrow(buf), "7 F");
}

TEST_F(ParameterView, NumberTextsByDisplayFormat) {
    struct Case {
        std::uint32_t dataType;
        std::uint32_t displayFormat;
        std::int32_t decimals;
        float max;
        int value;
        bool shortForm;
        std::string text;
    };
    const std::string degrees = std::string("\x80") + "\xB0"
                                                      "C";
    const Case cases[] = {
        {1, 5, 0, 5, 5, false, "101bin"},
        {1, 5, 0, 0, 1, false, "1bin"},
        {1, 7, 0, 255, 10, false, "0Ahex"},
        {11, 7, 0, 0xFFFFF, 0x12345, false, "02345hex"}, // taken to 16 bits
        {1, 8, 0, 0, 0xA1, false, "{0,5,7}"},
        {13, 8, 0, 0, 3, false, "{0}"},
        {10, 8, 0, 0, 0x10001, false, "{0}"},
        {1, 8, 0, 0, 0, false, "{}"},
        {1, 6, 1, 1000, 123, false, "123.0" + degrees},
        {1, 6, 1, 1000, 123, true, "123" + degrees}, // short form: no decimals from 100 up
        {1, 6, 1, 1000, 12, true, "12.0" + degrees},
        {12, 6, 0, 1000, 1 << 30, false, "100" + degrees},
        {11, 6, 1, 1000, 1 << 14, false, "100.0" + degrees},
        // A scaled value that rounds to zero read "-0", "-0.0".
        {12, 6, 0, 1000, -1, false, "0" + degrees},
        {11, 6, 1, 1000, -1, false, "0.0" + degrees},
        {11, 6, 1, 1000, -32, false, "-0.2" + degrees},
        {0, 6, 0, 1000, 5, false, ""},
        {1, 3, 0, 1000, 5, false, ""}, // no format
    };
    ParameterDataProxy view(static_cast<ParameterID>(kScratch));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dataType << "/" << c.displayFormat << " " << c.value);
        {
            std::lock_guard<std::mutex> lock(ParamData::mutex());
            Parameter& r = rec(kScratch);
            r.dataType = c.dataType;
            r.displayFormat = c.displayFormat;
            r.decimals = c.decimals;
            r.min = 0;
            r.max = c.max;
            r.unit = 2;
        }
        unsigned short buf[40] = {'o', 'l', 'd', 0};
        view.formatSpecificValueAsText(c.value, buf, 40, c.shortForm);
        EXPECT_EQ(narrow(buf), c.text);
    }

    // Types 5 to 7 leave the caller's text alone.
    rec(kScratch).dataType = 6;
    unsigned short keep[8] = {'o', 'l', 'd', 0};
    view.formatSpecificValueAsText(5, keep, 8, false);
    EXPECT_EQ(narrow(keep), "old");
}

TEST_F(ParameterView, HugeValuesAreClippedToTheBuffer) {
    {
        std::lock_guard<std::mutex> lock(ParamData::mutex());
        Parameter& r = rec(kScratch);
        r.dataType = 1;
        r.displayFormat = 6;
        r.decimals = 2;
        r.max = 1000;
        r.unit = 12;
    }
    ParameterDataProxy view(static_cast<ParameterID>(kScratch));
    const unsigned sizes[] = {1, 5, 11, 16, 60};
    for (unsigned n : sizes) {
        SCOPED_TRACE(n);
        unsigned short buf[80];
        std::fill(std::begin(buf), std::end(buf), 0xEEEE);
        view.formatSpecificValueAsText(INT_MAX, buf, n, false);
        const std::size_t len =
            std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(buf));
        EXPECT_LT(len, n);
        for (unsigned i = n; i < 80; ++i)
            ASSERT_EQ(buf[i], 0xEEEE) << "written past the buffer at " << i;
    }
    unsigned short buf[16];
    view.formatSpecificValueAsText(INT_MAX, buf, 16, false);
    EXPECT_EQ(narrow(buf), "214748\x80"
                           "FNU");

    // Without a buffer the shared one is used, within its size.
    view.formatSpecificValueAsText(INT_MAX);
    EXPECT_EQ(narrow(ParameterData::textBuffer), "2147483647.00\x80"
                                                 "FNU");
}

TEST_F(ParameterView, ChoiceTextsWaitWithGrowingDots) {
    ParameterDataProxy autoStart(static_cast<ParameterID>(167));
    unsigned short buf[32];
    rec(167).valid = 1;
    autoStart.formatSpecificValueAsText(79, buf, 32, false);
    EXPECT_EQ(narrow(buf), "Disabled");
    rec(167).valid = 0;
    for (const char* expected : {"Updating ", "Updating .", "Updating .."}) {
        autoStart.formatSpecificValueAsText(79, buf, 32, false);
        EXPECT_EQ(narrow(buf), expected);
    }
    autoStart.formatSpecificValueAsText(79, buf, 4, false);
    EXPECT_EQ(narrow(buf), "Upd");
    rec(167).valid = 1;
}

TEST_F(ParameterView, ByteTextsAndWholeValues) {
    ParameterDataProxy address(static_cast<ParameterID>(148));
    const unsigned char quad[4] = {192, 168, 0, 7};
    unsigned short buf[32];
    address.formatSpecificValueAsText(quad, buf, 32, false);
    EXPECT_EQ(narrow(buf), "192.168.  0.  7");
    address.formatSpecificValueAsText(quad, buf, 9, false);
    EXPECT_EQ(narrow(buf), "192.168.");
    rec(148).access = 1; // read-only addresses are bracketed
    address.formatSpecificValueAsText(quad, buf, 32, false);
    EXPECT_EQ(narrow(buf), "[192.168.  0.  7]");
    EXPECT_EQ(address.isWriteable(), 1);
    EXPECT_EQ(ParameterDataProxy(static_cast<ParameterID>(167)).isWriteable(), 0);

    const unsigned char name[] = "panel";
    ParameterDataProxy(static_cast<ParameterID>(152))
        .formatSpecificValueAsText(name, buf, 32, false);
    EXPECT_EQ(narrow(buf), "panel");
    ParameterDataProxy(static_cast<ParameterID>(168))
        .formatSpecificValueAsText(name, buf, 32, false);
    EXPECT_EQ(narrow(buf), ""); // choices have no byte text

    // A notice: blank, tab, its text, tab.
    ParameterDataProxy(static_cast<ParameterID>(143)).getValueAsString(buf, 32);
    EXPECT_EQ(narrow(buf), " \tSensor Software Update\t");
    ParameterDataProxy(static_cast<ParameterID>(143)).getValueAsString(buf, 8);
    EXPECT_EQ(narrow(buf), " \tSenso");
}

} // namespace

namespace {

// Cancel on a calibration reference value wrote back its whole-number reading (1 for 1.5) as an
// int and showed 0.2 FNU: on the real model, Cancel restores the float the editor started
// with, and writes nothing when nothing was written before.
TEST_F(ParameterView, CancelOnAReferenceValueRestoresItsStartingFloat) {
    const Parameter savedReference = rec(59);
    struct Case {
        const char* name;
        bool okBetween; // the edited value was written (OK) before the editor was entered again
        std::vector<std::pair<int, int>> requests;
    } cases[] = {
        {"written, then entered again and cancelled", true, {{59, 1}, {59, 1}}},
        {"cancelled before any write", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(ParamData::mutex());
            rec(59).floatValue = 1.5f;
            rec(59).valid = 1;
        }
        requests.clear();
        ParameterDataProxy view(static_cast<ParameterID>(59));
        SingleValueEditor& canvas = SingleValueEditor::getInstance();
        canvas.initialize();
        canvas.setParameter(&view);
        auto* e = dynamic_cast<ContinuousValueEditor*>(EditorCanvas::parameterEditor);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->getValueEditor()->getValue(), 15);
        canvas.okPressed();
        for (int i = 0; i < 10; ++i)
            canvas.upPressed();
        if (c.okBetween) {
            canvas.okPressed(); // writes 2.5
            float written = 0;
            view.getValue(&written);
            EXPECT_FLOAT_EQ(written, 2.5f);
            model.setParameterValid(static_cast<ParameterID>(59)); // the controller's echo
            canvas.okPressed();
        }
        canvas.cancelPressed();
        float now = 0;
        view.getValue(&now);
        EXPECT_FLOAT_EQ(now, 1.5f);
        EXPECT_EQ(e->getValueEditor()->getValue(), 15);
        EXPECT_EQ(requests, c.requests);
        EXPECT_FALSE(e->editing());
    }
    restore(59, savedReference);
}

} // namespace
