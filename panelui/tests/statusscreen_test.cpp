// The status screen's head line, bottom status line and read-out strip.

#include "ScreenImage.h"
#include "ModelRecords.h"
#include "Utf16Text.h"

#include "panelui/Graphics.h"
#include "panelui/ParamData.h"
#include "panelui/QDTStatusStub.h"
#include "panelui/ReadOut.h"
#include "panelui/StatusLines.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using screentest::capture;
using screentest::litCount;

namespace {

using paneltest::rec;

// Widens each character to one 16-bit unit and adds the terminator. It suits plain ASCII: where
// char is signed, a byte from 0x80 up is sign-extended, so 0x80 would become 0xFF80. The vector
// must outlive any use of its data().
std::vector<unsigned short> u16(const std::string& s) {
    std::vector<unsigned short> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

class StatusScreen : public ::testing::Test {
protected:
    void SetUp() override {
        Graphics::restoreInitialState();
        model.requestHandler = [](int, int) { return 0; };
        model.init();
        for (int line = 0; line < 3; ++line)
            saved[line] = rec(ReadOut::kFirstLineParameter + line).intValue;
        savedState = rec(142).intValue;
    }
    void TearDown() override {
        for (int line = 0; line < 3; ++line)
            rec(ReadOut::kFirstLineParameter + line).intValue = saved[line];
        rec(142).intValue = savedState;
    }
    static void show(int line, int id) { rec(ReadOut::kFirstLineParameter + line).intValue = id; }

    ParamData& model = ParamData::getInstance();
    int saved[3] = {};
    int savedState = 0;
};

TEST_F(StatusScreen, HeadLineTitleAndLayout) {
    StatusHeadLine& head = StatusHeadLine::getInstance();
    head.initialize();
    EXPECT_EQ(narrow(head.title().peekText()), "Status\x80");

    const auto longTitle = u16("A title of more than twenty-eight characters");
    head.setTitle(longTitle.data());
    // The title is cut to 28 characters and the closing mark comes on top, making 29 units.
    EXPECT_EQ(narrow(head.title().peekText()), "A title of more than twenty-\x80");
    head.updateContents();
    EXPECT_EQ(narrow(head.title().peekText()), "A title of more than twenty-\x80")
        << "a custom title stays";
    head.setTitle(nullptr);
    head.updateContents();
    EXPECT_EQ(narrow(head.title().peekText()), "Status\x80");

    EXPECT_EQ(head.setPosition(0, 0, 128), 13);
    EXPECT_EQ(head.clock().getX(), 100);
    EXPECT_EQ(head.clock().getWidth(), 28);
    EXPECT_EQ(head.title().getWidth(), 103);
    EXPECT_EQ(head.title().getY(), 1);
    head.drawStatic();
    EXPECT_EQ(litCount(capture(0, 0, 128, 1)), 128) << "lines on the first and last rows";
    EXPECT_EQ(litCount(capture(0, 12, 128, 1)), 128);
    EXPECT_SCREEN(capture(0, 0, 60, 13), "statushead_title");
}

TEST_F(StatusScreen, StatusLineRedrawsOnlyOnAChange) {
    QDTStatusStub::getInstance()->initialize();
    QDTStatusLine line;
    line.initialize();
    // The result is the height, not the next free row: 11 rows from row 69 end at row 79.
    EXPECT_EQ(line.setPosition(0, 69, 128), 11);
    // The model serves a fixed value for sensorState, so the status does not change here.
    line.draw();
    const int drawn = litCount(capture(line));
    EXPECT_GT(drawn, 128);

    // With the screen blanked behind the line's back, pixels found afterwards can only come from
    // the next draw.
    Graphics::restoreInitialState();
    line.draw();
    EXPECT_EQ(litCount(capture(line)), 0) << "nothing changed";
    Graphics::restoreInitialState();
    line.updateContents();
    line.draw();
    EXPECT_GT(litCount(capture(line)), 0) << "a forced redraw";
}

TEST_F(StatusScreen, ReadOutStripWidthsAndPlaces) {
    struct Case {
        std::vector<int> letters; // text widths in 6-pixel letters
        // Expected places and widths. A text takes 6 pixels a letter plus a margin of 2, so 2, 3
        // and 1 letters give 14, 20 and 8. The last ends at the right edge, 128 - 8 = 120, and the
        // middle one is centred between its neighbours: (14 + 120) / 2 - 20 / 2 = 57. Three sevens
        // would need 3 * 44 = 132 pixels, so the margins go and 3 * 42 = 126 fit.
        std::vector<int> x, w;
    } cases[] = {
        {{2}, {0}, {14}},
        {{2, 3}, {0, 108}, {14, 20}},
        {{2, 3, 1}, {0, 57, 120}, {14, 20, 8}},   // the middle one centred
        {{7, 7, 7}, {0, 43, 86}, {42, 42, 42}},   // tight: no margins
        {{9, 9, 9}, {0, 54, 108}, {54, 54, 20}},  // the last gets what is left
        {{11, 11, 1}, {0, 66, 127}, {66, 62, 0}}, // the last does not fit at all
        {{30}, {0}, {128}},                       // never wider than the box
    };
    for (const Case& c : cases) {
        ReadOutLine strip;
        strip.initialize();
        strip.setPosition(0, 0, 128);
        for (size_t i = 0; i < c.letters.size(); ++i) {
            show(static_cast<int>(i), 126);
            strip.addReadOut(static_cast<int>(i));
            const auto text = u16(std::string(static_cast<size_t>(c.letters[i]), 'A'));
            // The texts go straight into the static cache, where updateWidth() below measures
            // them, so the widths do not depend on the model's values.
            Unicode::strcpy(ReadOutLine::cache[i], text.data());
        }
        ASSERT_EQ(strip.shownCount(), static_cast<int>(c.letters.size()));
        strip.updateWidth();
        for (size_t i = 0; i < c.letters.size(); ++i) {
            EXPECT_EQ(strip.shownX(static_cast<int>(i)), c.x[i]) << c.letters.size() << "/" << i;
            EXPECT_EQ(strip.shownWidth(static_cast<int>(i)), c.w[i])
                << c.letters.size() << "/" << i;
        }
    }
}

TEST_F(StatusScreen, ReadOutStripShowsLinesWithAParameterOnly) {
    show(0, 126);
    show(1, 124); // no read-out
    show(2, 127);
    TopReadOutLine strip;
    strip.initialize();
    EXPECT_EQ(strip.shownCount(), 2);
    strip.setPosition(0, 0, 128);
    EXPECT_EQ(strip.getHeight(), 9);
    strip.drawStatic();
    EXPECT_GT(litCount(capture(strip)), 0);
    Graphics::restoreInitialState();
    strip.drawDynamic();
    EXPECT_EQ(litCount(capture(strip)), 0) << "unchanged texts are not drawn again";
}

} // namespace
