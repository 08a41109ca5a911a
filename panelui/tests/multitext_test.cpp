// The composite one-line text, the event list line, the menu title line and the head-line
// symbols.

#include "AlarmStates.h"
#include "ScreenImage.h"
#include "Utf16Text.h"

#include "panelui/AlarmWarningIcon.h"
#include "panelui/AlarmWarningStub.h"
#include "panelui/Form.h"
#include "panelui/Graphics.h"
#include "panelui/LcpEventLog.h"
#include "panelui/MenuLine.h"
#include "panelui/MultiTextArea.h"
#include "panelui/ParamData.h"
#include "simcommon/SysRoot.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using screentest::capture;
using screentest::litCount;

namespace {

struct Box {
    int x, w;
    bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "(" << b.x << ", w " << b.w << ")";
}
Box boxOf(const Widget& w) {
    return {w.getX(), w.getWidth()};
}

// A line with optional left and right parts, as subclasses provide them.
class FourPartLine : public MultiTextArea {
public:
    void withParts(bool left, bool right) {
        initialize();
        leftPart.setText("D");
        rightPart.setText("E");
        leftArea = left ? &leftPart : nullptr;
        rightArea = right ? &rightPart : nullptr;
    }
    Area leftPart;
    Area rightPart;
};

using alarmstates::ModelStates;
using alarmstates::rec;

TEST(MultiLine, LayoutOfTheParts) {
    const int letter = Font::normalFont.stringWidth(reinterpret_cast<const unsigned short*>(u"A"));
    ASSERT_EQ(letter, 6) << "the table below counts 6-pixel letters";
    struct Case {
        int alignment;
        bool left, right;
        int width;
        Box l, text, id, r;
    } cases[] = {
        // Left aligned: the text keeps its width, the id takes the rest.
        {3, false, false, 100, {}, {10, 13}, {23, 87}, {}},
        {3, true, true, 100, {10, 7}, {17, 13}, {30, 7}, {37, 73}},
        // Right aligned: everything moves to the right edge.
        {5, false, false, 100, {}, {10, 93}, {103, 7}, {}},
        {5, true, true, 100, {10, 73}, {83, 13}, {96, 7}, {103, 7}},
        // A box narrower than the id and the parts leaves the text no room.
        {3, true, true, 15, {10, 7}, {17, 0}, {17, 7}, {24, 1}},
        {5, false, false, 5, {}, {10, 0}, {10, 7}, {}},
    };
    for (const Case& c : cases) {
        FourPartLine line;
        line.withParts(c.left, c.right);
        line.setText("AB");
        line.setAlignment(c.alignment);
        line.setId("C");
        line.setCoordinates(10, 0, static_cast<uint8_t>(c.width), 11);
        const std::string what = "alignment " + std::to_string(c.alignment) + " width " +
                                 std::to_string(c.width) + (c.left ? " with parts" : "");
        EXPECT_EQ(boxOf(line.text()), c.text) << what;
        EXPECT_EQ(boxOf(line.id()), c.id) << what;
        if (c.left) {
            EXPECT_EQ(boxOf(line.leftPart), c.l) << what;
        }
        if (c.right) {
            EXPECT_EQ(boxOf(line.rightPart), c.r) << what;
        }
    }
}

TEST(MultiLine, IdIsCutAndHighlightSwitchesTheWholeLine) {
    Graphics::restoreInitialState();
    MultiTextArea line;
    line.initialize();
    EXPECT_EQ(MultiTextArea::_initiated, 1);
    line.setId("0123456789012345678901234");
    EXPECT_EQ(narrow(line.peekId()), "0123456789012345678");
    line.setId(static_cast<const char*>(nullptr));
    EXPECT_EQ(narrow(line.peekId()), "");

    line.setText("Pump 2");
    line.setId(" [A14]");
    line.setCoordinates(0, 0, 80, static_cast<uint8_t>(line.getDesiredHeight()));
    EXPECT_EQ(line.getDesiredHeight(), 11);
    line.draw();
    EXPECT_SCREEN(capture(line), "multiline_plain");
    line.setHightlight(true);
    line.draw();
    EXPECT_SCREEN(capture(line), "multiline_highlighted");
}

TEST(EventListLine, NumberKindSymbolAndId) {
    struct Case {
        int number, id, kind;
        std::string text, idText;
    } cases[] = {
        {12, 514, 163, "12\x88", "  ALARM   [514]"},
        {5, 7, 162, "5 \x89", "  WARNING [7]"},
        {3, 9, 164, "3 \x8b", " SERVICE  [9]"},
        {123, 9, 161, "12 ", "  ACTION   [9]"},
        {45, 9, 99, "45 ", ""},                                // unknown kind: number only
        {1, 1234567890, 163, "1 \x88", "  ALARM   [12345678"}, // the id cut to 19
        {3, 0, 7, "", ""},                                     // id 0 and not a log line: empty
        {3, -4, 163, "", ""},
    };
    for (const Case& c : cases) {
        AlarmLogTextArea line;
        line.setText("old");
        line.setNumberAndId(c.number, c.id, c.kind);
        EXPECT_EQ(narrow(line.peekText()), c.text) << c.number << " " << c.id << " " << c.kind;
        EXPECT_EQ(narrow(line.peekId()), c.idText) << c.number << " " << c.id << " " << c.kind;
    }
}

// The list labelled an alarm set and its clearing alike "ALARM": a cleared alarm or warning
// (its type text says so) reads "CLEARED", with the symbol of its kind.
TEST(EventListLine, ClearedEventsAreLabelledCleared) {
    struct Case {
        int kind;
        const char* typeText;
        std::string text, idText;
    } cases[] = {
        {163, "ALARM", "0 \x88", "  ALARM   [31]"},
        {163, "Alarm cleared", "0 \x88", " CLEARED  [31]"},
        {162, "WARNING", "0 \x89", "  WARNING [31]"},
        {162, "Warning cleared", "0 \x89", " CLEARED  [31]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typeText);
        LcpEventLog::clear();
        LcpEvent e(31, c.kind, 0);
        e.setTypeString(c.typeText);
        LcpEventLog::insertEvent(0, e);
        AlarmLogTextArea line;
        line.setNumberAndId(0, 31, c.kind);
        EXPECT_EQ(narrow(line.peekText()), c.text);
        EXPECT_EQ(narrow(line.peekId()), c.idText);
    }
    LcpEventLog::clear();
}

TEST(EventListLine, LogLineShowsTheWholeEventText) {
    LcpEventLog::clear();
    LcpEventLog::initialize();
    LcpEvent e(17, 163, 0);
    e.setText("Sample pump 1 failed");
    LcpEventLog::addLogEntry(e);
    AlarmLogTextArea line;
    line.setNumberAndId(0, 0, 1);
    EXPECT_EQ(narrow(line.peekText()), "Sample pump 1 failed");
    EXPECT_EQ(narrow(line.peekId()), "");
    LcpEventLog::initialize();
}

using MenuTitleLine = ModelStates;

TEST_F(MenuTitleLine, NameAndNumberLayout) {
    MenuLine line;
    line.initialize();
    line.setMenuName(static_cast<const char*>(nullptr));
    EXPECT_EQ(narrow(line.name().peekText()), "");
    EXPECT_EQ(line.getTextWidth(), 0);
    line.setMenuName("A name longer than the forty units it may hold");
    EXPECT_EQ(narrow(line.name().peekText()).size(), 39U);
    line.setMenuName("Setup");
    EXPECT_EQ(line.getTextWidth(),
              Font::normalFont.stringWidth(reinterpret_cast<const unsigned short*>(u"Setup")));

    unsigned short* id = line.getMenuId();
    id[0] = '4';
    id[1] = '.';
    id[2] = '2';
    id[3] = 0;
    const int idWidth = Font::normalFont.stringWidth(id) + 1;
    EXPECT_EQ(line.setPosition(0, 12, 128), 13);
    EXPECT_EQ(boxOf(line.name()), (Box{0, 128 - idWidth})); // up to the menu number
    EXPECT_EQ(boxOf(line.id()), (Box{128 - idWidth, idWidth}));
    EXPECT_EQ(line.name().getY(), 13);
    EXPECT_EQ(line.name().getHeight(), 11);
    EXPECT_EQ(line.name().getHighlightEnd(), 255);

    line.draw();
    EXPECT_SCREEN(capture(line), "menuline_setup");
}

// Written for a fault: every title was cut at the symbols' column 50, with room to spare, so
// that "Set Start Date" and "Set End Date" could not be told apart. A title runs to the menu
// number and is cut, with the cut mark, only where a symbol is shown beside it; the places of
// the symbols not shown cut no holes into it, and a shorter title leaves nothing of a longer one
// behind.
TEST_F(MenuTitleLine, ATitleIsCutOnlyWhereASymbolIsShownBesideIt) {
    const struct {
        const char* name;
        int alarm, warning, maintenance;
        int nameWidth; // with an empty menu number, the line's width less one
        const char* golden;
    } cases[] = {
        {"no symbol", 0, 0, 0, 127, "menuline_long_title"},
        {"the bell", 514, 0, 0, 88, "menuline_long_title_alarm"},
        {"the wrench", 0, 0, 1, 73, nullptr},
        {"the exclamation mark and the wrench", 0, 733, 1, 73, nullptr},
        {"the exclamation mark", 0, 733, 0, 83, nullptr},
        {"the bell and the wrench", 514, 0, 1, 63, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        set(kAlarm, c.alarm);
        set(kWarning, c.warning);
        rec(kMaintenance).active = c.maintenance;
        MenuLine line;
        line.initialize();
        line.getMenuId()[0] = 0;
        line.setMenuName("Measurement Settings");
        line.setPosition(0, 12, 128);
        line.draw();
        EXPECT_EQ(line.name().getWidth(), c.nameWidth);
        EXPECT_FALSE(line.symbolsMoved());
        // The inverted name is one run from the left edge to its end or its cut, which lies
        // within a character of the room: no erased symbol place cuts into it.
        const auto row = capture(0, 13, c.nameWidth, 1);
        int run = 0;
        while (run < c.nameWidth && row.at(run, 0))
            ++run;
        EXPECT_EQ(litCount(row), run) << "a hole in the inverted name";
        EXPECT_GE(run, std::min<int>(line.getTextWidth(), c.nameWidth - 6));
        if (c.golden != nullptr) {
            EXPECT_SCREEN(capture(line), c.golden);
        }

        line.setMenuName("Short");
        line.setPosition(0, 12, 128);
        line.draw();
        const auto shorter = capture(line);
        Graphics::restoreInitialState();
        line.draw();
        EXPECT_EQ(shorter, capture(line)) << "something of the longer title stayed";
    }
}

// A symbol that comes or goes while a title is shown moves the title's cut with the next
// dynamic draw of the menu frame.
TEST_F(MenuTitleLine, ASymbolComingOrGoingRedrawsTheTitle) {
    MenuCanvasForm::menuLine.initialize();
    MenuCanvasForm::menuLine.getMenuId()[0] = 0;
    MenuCanvasForm::menuLine.setMenuName("Measurement Settings");
    MenuCanvasForm::setPosition();
    MenuCanvasForm::menuLine.draw();
    const auto whole = capture(MenuCanvasForm::menuLine);
    set(kAlarm, 514);
    EXPECT_TRUE(MenuCanvasForm::menuLine.symbolsMoved());
    MenuCanvasForm::menuLine.draw();
    const auto cut = capture(MenuCanvasForm::menuLine);
    ASSERT_NE(whole, cut);

    struct Frame : MenuCanvasForm {
        bool backPressed() override { return false; }
        void upPressed() override {}
        void downPressed() override {}
        void leftPressed() override {}
        void rightPressed() override {}
        void okPressed() override {}
        void cancelPressed() override {}
        bool infoPressed() override { return false; }
        void initialize() override {}
        void updateContents() override {}
        void setupScreen() override {}
    } frame;
    set(kAlarm, 0);
    frame.drawDynamic();
    EXPECT_EQ(capture(MenuCanvasForm::menuLine), whole);
    set(kAlarm, 514);
    frame.drawDynamic();
    EXPECT_EQ(capture(MenuCanvasForm::menuLine), cut);
    frame.drawDynamic();
    EXPECT_EQ(capture(MenuCanvasForm::menuLine), cut) << "nothing changes while nothing moved";
}

TEST_F(MenuTitleLine, ShowsTheBellWhileAnAlarmIsActive) {
    set(163, 514);
    MenuLine line;
    line.initialize();
    line.setMenuName("Alarms");
    line.setPosition(0, 12, 128);
    line.draw();
    EXPECT_SCREEN(capture(line), "menuline_alarm");
}

using HeadSymbols = ModelStates;

TEST_F(HeadSymbols, AlarmAndWarningShowTheBellOnly) {
    AlarmWarningIcon& icon = AlarmWarningIcon::getInstance();
    icon.initialize();
    const auto bell = [] { return litCount(capture(88, 1, 10, 11)); };
    const auto exclamation = [] { return litCount(capture(83, 1, 5, 11)); };
    const auto wrench = [] { return litCount(capture(73, 1, 10, 11)); };

    set(163, 514);
    set(162, 733);
    icon.setPosition(50, 0, 78);
    icon.drawStatic();
    EXPECT_GT(bell(), 0);
    EXPECT_EQ(exclamation(), 0);
    icon.drawDynamic();
    EXPECT_EQ(exclamation(), 0) << "no exclamation mark beside the bell";

    // The alarm goes, the warning stays: its symbol comes back.
    set(163, 0);
    icon.drawDynamic();
    EXPECT_EQ(bell(), 0);
    EXPECT_GT(exclamation(), 0);

    // Maintenance: the wrench comes and goes with the state.
    rec(164).active = 1;
    icon.drawDynamic();
    EXPECT_GT(wrench(), 0);
    rec(164).active = 0;
    icon.drawDynamic();
    EXPECT_EQ(wrench(), 0);

    set(162, 0);
    icon.drawDynamic();
    EXPECT_EQ(exclamation(), 0);
}

TEST_F(HeadSymbols, RedrawsOnlyWhatChanged) {
    AlarmWarningIcon& icon = AlarmWarningIcon::getInstance();
    icon.initialize();
    set(163, 514);
    icon.setPosition(50, 0, 78);
    icon.drawStatic();
    // A picture drawn over the symbols stays while nothing changes.
    Graphics::fillRectangle(88, 1, 10, 11, Types::Black, Graphics::frameBuffer);
    icon.drawDynamic();
    EXPECT_EQ(litCount(capture(88, 1, 10, 11)), 110);
}

TEST_F(HeadSymbols, LanSymbolOnlyWhileTheLanMenuIsShown) {
    const sim::SysRoot& root = sim::SysRoot::get();
    root.writeFile("/sys/class/net/eth0/carrier", "1\n");
    root.writeFile("/sys/class/net/eth0/operstate", "up\n");
    AlarmWarningIcon& icon = AlarmWarningIcon::getInstance();
    icon.initialize();
    icon.setPosition(50, 0, 78);
    const auto lan = [] { return litCount(capture(50, 1, 12, 11)); };

    AlarmWarningStub::getInstance().tick();
    icon.drawStatic();
    EXPECT_EQ(lan(), 0) << "not polled outside the LAN menu";

    MenuLine line;
    line.showIcon(22);
    AlarmWarningStub::getInstance().tick();
    icon.drawDynamic();
    EXPECT_GT(lan(), 0);

    line.showIcon(5);
    icon.drawStatic();
    EXPECT_EQ(lan(), 0) << "leaving the LAN menu";
    std::remove(root("/sys/class/net/eth0/carrier").c_str());
    std::remove(root("/sys/class/net/eth0/operstate").c_str());
}

TEST_F(HeadSymbols, HeadLineBaseClearsItsEdgeRows) {
    MenuHeadLine& head = MenuHeadLine::getInstance();
    head.initialize();
    Graphics::fillScreen(Types::Black);
    EXPECT_EQ(head.setPosition(0, 0, 128), 13);
    head.drawStatic();
    EXPECT_EQ(litCount(capture(0, 0, 128, 1)), 0);
    EXPECT_EQ(litCount(capture(0, 12, 128, 1)), 0);
    EXPECT_EQ(litCount(capture(0, 1, 50, 11)), 50 * 11) << "outside the symbols nothing is drawn";
}

} // namespace
