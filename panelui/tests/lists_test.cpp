// The scroll bar arithmetic and drawing, the selector window, the scrolling text and the gauge.

#include "ScreenImage.h"

#include "panelui/Gauge.h"
#include "panelui/Graphics.h"
#include "panelui/ScrollBar.h"

#include <gtest/gtest.h>

using screentest::capture;
using screentest::litCount;

namespace {

void setText(ScrollingTextArea& area, const char* s) {
    unsigned short* out = area.getString();
    int i = 0;
    for (; s[i] != 0 && i < ScrollingTextArea::kTextUnits - 1; ++i)
        out[i] = static_cast<unsigned char>(s[i]);
    out[i] = 0;
}

class Lists : public ::testing::Test {
protected:
    void SetUp() override { Graphics::restoreInitialState(); }
};

TEST_F(Lists, ScrollBarBoxSizeAndTop) {
    // A bar 7 wide and 60 high at row 0: the track is 48 rows from row 6.
    struct Case {
        uint8_t items, itemSize, selected;
        int boxHeight, boxTop;
    } cases[] = {
        {0, 1, 0, 48, 6},    // no items: the box would fill the track (it is not drawn)
        {1, 1, 0, 48, 6},    // one item: at the top of the track
        {4, 1, 0, 12, 6},    // a quarter of the track, rounded
        {4, 1, 3, 12, 42},   // the last item at the bottom of the track
        {100, 1, 99, 5, 49}, // never less than 5 rows
        {100, 1, 50, 5, 28}, // the place rounded to the nearest row
        {3, 4, 1, 32, 14},   // text scrolling by positions: 4 of 6 lines visible
        {255, 2, 0, 48, 6},  // the item count is 8-bit: 2 + 255 - 1 wraps to 0
        {10, 1, 200, 5, 49}, // a selection beyond the list becomes the last item
    };
    for (const Case& c : cases) {
        ScrollBar bar;
        bar.setCoordinates(120, 0, 7, 60);
        EXPECT_EQ(bar.getTrackLength(), 48);
        EXPECT_EQ(bar.getTrackTop(), 6);
        bar.setItems(c.items);
        bar.setItemSize(c.itemSize);
        bar.setSelectedItem(c.selected);
        EXPECT_EQ(bar.getBoxHeight(), c.boxHeight) << int(c.items) << "/" << int(c.itemSize);
        EXPECT_EQ(bar.getBoxTop(), c.boxTop) << int(c.items) << " sel " << int(c.selected);
    }
}

TEST_F(Lists, ScrollBarStepsWithAndWithoutWrapping) {
    ScrollBar bar;
    bar.setCoordinates(0, 0, 7, 40);
    bar.setItems(3);
    bar.setSelectedItem(2);
    EXPECT_TRUE(bar.setNextItem()) << "a new bar wraps";
    EXPECT_EQ(bar.getSelectedItem(), 0);
    EXPECT_TRUE(bar.setPreviousItem());
    EXPECT_EQ(bar.getSelectedItem(), 2);

    bar.setWrapping(false);
    EXPECT_FALSE(bar.setNextItem());
    EXPECT_EQ(bar.getSelectedItem(), 2);
    bar.setSelectedItem(0);
    EXPECT_FALSE(bar.setPreviousItem());
    EXPECT_EQ(bar.getSelectedItem(), 0);

    bar.setSelectedItem(2);
    bar.setItems(2);
    EXPECT_EQ(bar.getSelectedItem(), 1) << "fewer items pull the selection in";
    bar.setItems(0);
    EXPECT_EQ(bar.getSelectedItem(), 0);
}

TEST_F(Lists, SelectorWindowFollowsTheSelection) {
    Selector s;
    s.initialize(10, false);
    s.setPosition(120, 0, 40);
    s.setVisibleItems(4, 1);
    struct Step {
        int select; // -1 next, -2 previous, else setSelectedIndex
        bool moved;
        int selected, top;
    } steps[] = {
        {3, true, 3, 0}, {-1, true, 4, 1}, {9, true, 9, 6}, {-1, false, 9, 6}, {5, true, 5, 5},
        {2, true, 2, 2}, {-2, true, 1, 1}, {0, true, 0, 0}, {-2, false, 0, 0},
    };
    for (const Step& st : steps) {
        bool moved = true;
        if (st.select == -1)
            moved = s.setNextIndex();
        else if (st.select == -2)
            moved = s.setPreviousIndex();
        else
            s.setSelectedIndex(static_cast<uint8_t>(st.select));
        EXPECT_EQ(moved, st.moved) << st.select;
        EXPECT_EQ(s.getSelectedIndex(), st.selected) << st.select;
        EXPECT_EQ(s.getTopVisibleItem(), st.top) << st.select;
    }
    EXPECT_EQ(s.getWidth(), 8);
    s.setTopVisibleItem(10);
    EXPECT_EQ(s.getTopVisibleItem(), 0) << "a top beyond the list is refused";

    Selector wrapping;
    wrapping.initialize(3, true);
    EXPECT_TRUE(wrapping.setPreviousIndex());
    EXPECT_EQ(wrapping.getSelectedIndex(), 2);
}

TEST_F(Lists, ScrollBarRendering) {
    struct Case {
        uint8_t items, selected;
        const char* golden;
    } cases[] = {{0, 0, "scrollbar_empty"}, {1, 0, "scrollbar_one"}, {10, 5, "scrollbar_middle"}};
    for (const Case& c : cases) {
        Graphics::restoreInitialState();
        Selector s;
        s.initialize(c.items, false);
        s.setPosition(0, 0, 40);
        s.setVisibleItems(3, 1);
        s.setSelectedIndex(c.selected);
        Graphics::fillScreen(Types::Black);
        s.draw();
        EXPECT_SCREEN(capture(s), c.golden);
    }
}

TEST_F(Lists, HelpTextThatFitsHasOneScrollPosition) {
    ScrollingTextArea area;
    area.initialize();
    setText(area, "Short help.");
    area.setCoordinates(0, 0, 128, 40);
    EXPECT_EQ(area.getVisibleLines(), 4);
    EXPECT_EQ(area.getLineCount(), 1);
    EXPECT_EQ(area.selector().getTotalItems(), 1);
    area.draw();
    const auto before = capture(area);
    area.downPressed();
    area.upPressed();
    EXPECT_EQ(area.selector().getTopVisibleItem(), 0);
    EXPECT_EQ(capture(area), before);
}

TEST_F(Lists, LongTextScrollsLineByLineAndStopsAtItsEnd) {
    ScrollingTextArea area;
    area.initialize();
    setText(area, "one\ntwo\nthree\nfour\nfive\nsix\nseven");
    area.setCoordinates(0, 0, 100, 30); // three lines of 9 rows
    ASSERT_EQ(area.getVisibleLines(), 3);
    ASSERT_EQ(area.getLineCount(), 7);
    EXPECT_EQ(area.selector().getTotalItems(), 5);
    for (int i = 0; i < 6; ++i)
        area.downPressed();
    EXPECT_EQ(area.selector().getTopVisibleItem(), 4) << "the last position shows lines 5-7";
    EXPECT_SCREEN(capture(area), "scrolling_text_end");

    // A shorter text keeps the top within it.
    setText(area, "a\nb\nc\nd");
    area.updateContents();
    EXPECT_EQ(area.selector().getTotalItems(), 2);
    EXPECT_EQ(area.selector().getTopVisibleItem(), 1);
}

TEST_F(Lists, GaugePointerColumn) {
    struct Case {
        int min, max, current, column;
    } cases[] = {
        {0, 100, 0, 15},   // at the minimum: x + h - 1
        {0, 100, 100, 64}, // at the maximum: x + w - h
        {0, 100, 50, 39},  // truncated from 39.5
        {-50, 50, 0, 39},  // negative ranges
        {0, 100, 101, -1}, // outside the range: no pointer
        {0, 100, -1, -1},
        {7, 7, 7, -1},                             // empty range
        {-2000000000, 2000000000, 2000000000, 64}, // the difference does not overflow
    };
    for (const Case& c : cases) {
        Gauge g;
        g.initialize();
        g.setCoordinates(10, 40, 60, 6);
        g.setMin(c.min);
        g.setMax(c.max);
        g.setCurrent(c.current);
        EXPECT_EQ(g.pointerColumn(), c.column) << c.min << ".." << c.max << " at " << c.current;
    }
}

TEST_F(Lists, GaugeRendering) {
    Gauge g;
    g.initialize();
    g.setCoordinates(0, 0, 40, 6);
    g.setMin(0);
    g.setMax(10);
    g.setCurrent(3);
    g.draw();
    EXPECT_SCREEN(capture(g), "gauge_hollow");
    g.setFilled(true);
    g.draw();
    EXPECT_SCREEN(capture(g), "gauge_filled");
    g.setCurrent(11);
    g.draw();
    EXPECT_SCREEN(capture(g), "gauge_no_pointer");

    Graphics::restoreInitialState();
    g.setCoordinates(0, 0, 40, 0);
    g.draw();
    EXPECT_EQ(litCount(screentest::captureScreen()), 0) << "a gauge without height draws nothing";
}

} // namespace
