// The panel texts and units, the in-memory event log and the calibration gas texts.

#include "panelui/CalibrationGasses.h"
#include "panelui/LcpEventLog.h"
#include "panelui/PanelTexts.h"

#include "Utf16Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

class PanelTexts : public ::testing::Test {
protected:
    // Runs before each test on static tables, so initiate() has to bear being called more than
    // once in a process.
    void SetUp() override { lcp::Dictionary::initiate(); }
};

TEST_F(PanelTexts, LookupsAndFallbackRow) {
    EXPECT_EQ(lcp::Dictionary::dictionaryMenuSize, 132);
    const struct {
        int id;
        const char* text;
    } cases[] = {
        {78, "Enabled"}, {7596, ""}, {9, "ID not found"}, {65535, ""}, {36, "Verification Mode\n"}};
    for (const auto& c : cases) {
        unsigned short buf[80] = {};
        // True does not mean that the id has a text: 9 yields "ID not found" and 65535 an empty
        // string, both with true.
        EXPECT_TRUE(lcp::Dictionary::getTextAuto(c.id, buf, 80)) << c.id;
        EXPECT_EQ(narrow(buf), c.text) << c.id;
    }
    unsigned short buf[16];
    for (auto& u : buf)
        u = 'x';
    // The cut copy below writes no terminator, so narrow() needs this one to stop at.
    buf[15] = 0;
    EXPECT_TRUE(lcp::Dictionary::getTextAuto(91, buf, 5));
    // A size of 5 gives five letters and no closing zero, so a caller must terminate a cut text
    // itself. LcpEvent::getText differs: it counts the zero within the size.
    EXPECT_EQ(narrow(buf), "Calibxxxxxxxxxx");
    EXPECT_FALSE(lcp::Dictionary::getTextAuto(91, nullptr, 5));
}

TEST_F(PanelTexts, MenuIndexAndScreenTextMap) {
    EXPECT_EQ(lcp::Dictionary::menu1TextKey[0], 0); // id 10 at row 0
    EXPECT_EQ(lcp::Dictionary::menu1TextKey[1], 1); // id 11 at row 1
    EXPECT_EQ(lcp::Dictionary::menu1TextKey[2], 8); // id 12 at row 8
    // Index 132 equals dictionaryMenuSize, so both key arrays have an entry past the last menu
    // row.
    EXPECT_EQ(lcp::Dictionary::menu1TextKey[132], 160);
    EXPECT_EQ(lcp::Dictionary::menu1IdKey[132], 0);
    // Some screen ids have no entry and give null, so the result needs a check before use, as the
    // ASSERT lines below do.
    EXPECT_EQ(lcp::SystemTextText::find(43), nullptr);
    EXPECT_EQ(lcp::SystemTextText::find(44), nullptr);
    ASSERT_NE(lcp::SystemTextText::find(0), nullptr);
    EXPECT_EQ(lcp::SystemTextText::find(0)->title, 76);
    ASSERT_NE(lcp::SystemTextText::find(219), nullptr);
    EXPECT_EQ(lcp::SystemTextText::find(219)->id, 219);
}

TEST(PanelUnits, TextsByUnitId) {
    const struct {
        int unit;
        std::u16string text;
    } cases[] = {{0, u""},     {2, u"\u00b0C"}, {10, u"mbarg"}, {11, u"\u00b5g/L"},
                 {12, u"FNU"}, {13, u" "},      {14, u""},      {-1, u""}};
    for (const auto& c : cases) {
        // Ids such as -1 must give an empty string, not null, since the loop reads through the
        // pointer at once.
        const unsigned short* t = Dimensions::text(c.unit);
        std::u16string got;
        for (; *t != 0; ++t)
            got.push_back(static_cast<char16_t>(*t));
        EXPECT_EQ(got, c.text) << c.unit;
    }
}

class PanelEventLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected time stamps are UTC. tzset() makes the C library take up the new TZ, which
        // then stays set for the whole process.
        setenv("TZ", "UTC", 1);
        tzset();
        LcpEventLog::clear();
    }
    static LcpEvent event(int id, int type, long t, const char* shortText = "") {
        LcpEvent e(id, type, t);
        e.setShortText(shortText);
        e.setText(std::string("text ") + std::to_string(id));
        return e;
    }
};

TEST_F(PanelEventLog, PlaceholderUntilTheFirstEventThenTenNewest) {
    // A cleared log counts one entry, the placeholder with id 0, so a count of 1 does not prove
    // that there is an event.
    ASSERT_EQ(LcpEventLog::getLogCount(), 1);
    unsigned short buf[64];
    LcpEventLog::getLogEntry(0).getText(buf, 64);
    EXPECT_EQ(narrow(buf), "Log is empty");
    EXPECT_EQ(LcpEventLog::getLogEntry(0).getId(), 0);
    // An index past the end gives a blank event of type 0.
    EXPECT_EQ(LcpEventLog::getLogEntry(1).getType(), 0);

    // Each insert at 0 pushes the older ones back. After eleven, the placeholder and event 1 have
    // dropped out, leaving 11 at the front and 2 at index 9.
    for (int n = 1; n <= 11; ++n)
        LcpEventLog::insertEvent(0, event(n, 161, 1000 + n));
    EXPECT_EQ(LcpEventLog::getLogCount(), 10);
    EXPECT_EQ(LcpEventLog::getLogEntry(0).getId(), 11);
    EXPECT_EQ(LcpEventLog::getLogEntry(9).getId(), 2);
    // A position past the end appends instead of writing out of bounds.
    LcpEventLog::insertEvent(50, event(12, 161, 0));
    EXPECT_EQ(LcpEventLog::getLogCount(), 10);
}

TEST_F(PanelEventLog, TextCopiesStayInsideTheBuffer) {
    LcpEventLog::insertEvent(0, event(7, 163, 0));
    unsigned short buf[5] = {1, 1, 1, 1, 1};
    LcpEventLog::getLogEntry(0).getText(buf, 4);
    EXPECT_EQ(narrow(buf), "tex");
    // The size of 4 covers three letters and the zero; this fifth element is a guard that must
    // keep its 1.
    EXPECT_EQ(buf[4], 1);
}

// An event at 18:06 showed as "18:6": every field of the time stamp is zero-padded.
TEST_F(PanelEventLog, TimeStampIsZeroPadded) {
    unsigned short stamp[32];
    LcpEvent(1, 161, 3 * 3600 + 5 * 60 + 9).getTimeStampString(stamp, 32);
    EXPECT_EQ(narrow(stamp), "1970-01-01 03:05:09");
    LcpEvent(1, 161, 18 * 3600 + 6 * 60 + 32).getTimeStampString(stamp, 32);
    EXPECT_EQ(narrow(stamp), "1970-01-01 18:06:32");
}

TEST_F(PanelEventLog, ActiveEventsAddedAndRemovedById) {
    LcpEventLog::addActiveEvent(event(501, 163, 0, "Pump"));
    LcpEventLog::addActiveEvent(event(503, 162, 0, "Flow"));
    // 501 is added twice but removed once below, and must then be gone: an id may not stay behind
    // as a duplicate.
    LcpEventLog::addActiveEvent(event(501, 163, 0, "Pump"));
    unsigned short buf[16];
    LcpEventLog::getActiveEventById(503).getShortText(buf, 16);
    EXPECT_EQ(narrow(buf), "Flow");
    LcpEventLog::removeActiveEvent(501);
    EXPECT_EQ(LcpEventLog::getActiveEventById(501).getId(), 0);
    // buf still holds "Flow", so reading "" next shows that an empty text is written out with its
    // terminator.
    LcpEventLog::getActiveEventById(501).getShortText(buf, 16);
    EXPECT_EQ(narrow(buf), "");
    EXPECT_EQ(LcpEventLog::getActiveEventById(503).getId(), 503);
    // The active events are static too; this leaves none behind for later tests.
    LcpEventLog::removeActiveEvent(503);
}

TEST(PanelCalibrationGasses, ResetValuesAndNames) {
    // A nonzero start value, so that the 0 below can come only from initialize().
    CalibrationGasses::setAborted(3);
    CalibrationGasses::initialize();
    EXPECT_EQ(CalibrationGasses::displayAborted(), 0u);
    unsigned short buf[16];
    CalibrationGasses::getTargetValueString(buf, 16);
    EXPECT_EQ(narrow(buf), "0.00");
    CalibrationGasses::getMeasuredValueString(buf, 16);
    EXPECT_EQ(narrow(buf), "0.00");
    // As a float this is stored slightly above 12.345, so two decimals give "12.35".
    Concentration c(12.345f);
    // This kind reads as "XX", yet its value is still formatted as usual.
    c.setKind(static_cast<Signal::MeasuredType::Kind_t>(0x40099));
    CalibrationGasses::setTargetGas(c);
    CalibrationGasses::getTargetTypeString(buf, 16);
    EXPECT_EQ(narrow(buf), "XX");
    CalibrationGasses::getTargetValueString(buf, 16);
    EXPECT_EQ(narrow(buf), "12.35");
    EXPECT_STREQ(CalibrationGasses::typeToString(0x40006), "NO");
    // The gas set above is static state and would otherwise remain for later tests.
    CalibrationGasses::resetGasses();
}

} // namespace
