// The base widget and the text areas: erasing, bounded setters, retained drawing and the
// inverted part of a highlight text area.

#include "ScreenImage.h"
#include "Utf16Text.h"

#include "panelui/Graphics.h"
#include "panelui/TextArea.h"

#include <gtest/gtest.h>
#include <vector>

using screentest::Bitmap;
using screentest::capture;
using screentest::litCount;

namespace {

std::vector<unsigned short> u16(const char* s) {
    std::vector<unsigned short> out;
    for (; *s != 0; ++s)
        out.push_back(static_cast<unsigned char>(*s));
    out.push_back(0);
    return out;
}

int advance(const char* s) {
    return Font::normalFont.stringWidth(u16(s).data());
}

// The columns that differ between two bitmaps of the same box: first and last (-1 when none).
std::pair<int, int> changedColumns(const Bitmap& a, const Bitmap& b) {
    int first = -1;
    int last = -1;
    for (int x = 0; x < a.width; ++x)
        for (int y = 0; y < a.height; ++y)
            if (a.at(x, y) != b.at(x, y)) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
    return {first, last};
}

class TextAreas : public ::testing::Test {
protected:
    void SetUp() override { Graphics::restoreInitialState(); }
};

TEST_F(TextAreas, EraseClearsOnlyTheBoxAndNothingWhenItIsEmpty) {
    struct Case {
        uint8_t w, h;
        int cleared;
    } cases[] = {{0, 5, 0}, {5, 0, 0}, {3, 2, 6}};
    for (const Case& c : cases) {
        Graphics::fillScreen(Types::Black);
        Widget w(10, 20, c.w, c.h);
        w.erase();
        EXPECT_EQ(Graphics::kWidth * Graphics::kHeight - litCount(screentest::captureScreen()),
                  c.cleared)
            << int(c.w) << " x " << int(c.h);
        EXPECT_FALSE(capture(10, 20, 1, 1).at(0, 0) && c.cleared > 0);
    }
}

TEST_F(TextAreas, SettersCopyAtMostNMinusOneUnitsAndEndTheText) {
    GenericBufferTextArea<6> area;
    area.setText("abcdefghij");
    EXPECT_EQ(narrow(area.peekText()), "abcde");
    area.setText(u16("xy").data());
    EXPECT_EQ(narrow(area.peekText()), "xy");
    area.setText(static_cast<const char*>(nullptr));
    EXPECT_EQ(narrow(area.peekText()), "");

    // Bytes above 127 widen to the same code, not to a negative one.
    area.setText("\x89"
                 "A");
    EXPECT_EQ(area.peekText()[0], 0x89);
}

TEST_F(TextAreas, DrawsOnlyWhenDirtyOrForced) {
    GenericBufferTextArea<10> area(0, 0, 60, 11);
    area.setText("Menu");
    area.draw();
    const int drawn = litCount(capture(area));
    ASSERT_GT(drawn, 0);
    EXPECT_FALSE(area.isDirty());

    Graphics::restoreInitialState();
    area.draw();
    EXPECT_EQ(litCount(capture(area)), 0) << "a clean area does not redraw";
    area.setText("Menu");
    area.draw();
    EXPECT_EQ(litCount(capture(area)), 0) << "the same text does not make it dirty";
    area.draw(true);
    EXPECT_EQ(litCount(capture(area)), drawn);
    Graphics::restoreInitialState();
    area.getText()[0] = 'X';
    area.draw();
    EXPECT_GT(litCount(capture(area)), 0) << "writing through the buffer marks it dirty";
}

TEST_F(TextAreas, HighlightRangeCountsFromTheEndOfTheText) {
    // Text "ABCD" at the left of a 60-pixel box: character k starts at column 1 + 6k.
    struct Case {
        uint8_t start, end;
        int first, last; // inverted columns, -1 for none
    } cases[] = {
        {0, 10, 0, 24},  // the whole text, end beyond its length
        {0, 2, 12, 24},  // "CD"
        {1, 3, 6, 18},   // "BC"
        {3, 2, -1, -1},  // start after end
        {0, 0, -1, -1},  // end 0
        {4, 10, -1, -1}, // start at the length
    };
    HighlightTextArea<10> plain(0, 0, 60, 11);
    plain.setText("ABCD");
    plain.setHighlight(1, 0);
    plain.draw(true);
    const Bitmap reference = capture(plain);

    for (const Case& c : cases) {
        HighlightTextArea<10> area(0, 0, 60, 11);
        area.setText("ABCD");
        area.setHighlight(c.start, c.end);
        area.draw(true);
        const auto [first, last] = changedColumns(reference, capture(area));
        EXPECT_EQ(first, c.first) << int(c.start) << ".." << int(c.end);
        EXPECT_EQ(last, c.last) << int(c.start) << ".." << int(c.end);
    }
}

// The cut mark counts as drawn characters, so the trailing characters stay highlighted when
// the text is cut at its start (they once slid off the end of the drawn text).
TEST_F(TextAreas, HighlightFromTheEndFollowsTheTailOfATextCutAtItsStart) {
    const char* text = "ABCDEFGHIJKLMNOP";
    const int tail = advance("OP");
    for (uint8_t w : {uint8_t(120), uint8_t(40)}) {
        HighlightTextArea<30> area(0, 0, w, 11);
        area.setText(text);
        area.setHighlight(1, 0);
        area.draw(true, true);
        const Bitmap plain = capture(area);
        area.setHighlight(0, 2);
        area.draw(true, true);
        const auto [first, last] = changedColumns(plain, capture(area));
        EXPECT_EQ(last - first + 1, tail + 1) << "box " << int(w);
        const auto t = u16(text);
        const int from = Font::normalFont.cutAtStart(w, t.data());
        EXPECT_EQ(last, advance("...") * (from > 0) + Font::normalFont.stringWidth(t.data() + from))
            << "box " << int(w) << ": the inverted part ends at the last drawn column";
    }
}

TEST_F(TextAreas, HighlightHeightAndWidthFlags) {
    HighlightTextArea<10> area(10, 10, 40, 15);
    area.setText("AB");
    area.setHighlightFullWidth(true);
    area.setHighlightFullHeight(true);
    area.draw(true);
    const Bitmap full = capture(area);
    // Full width and height: the whole box is inverted, the glyphs stay dark in it.
    EXPECT_GT(litCount(full), 40 * 15 - 2 * 6 * 7);
    EXPECT_TRUE(full.at(0, 0));
    EXPECT_TRUE(full.at(39, 14));

    area.setHighlightFullHeight(false);
    area.draw(true);
    const Bitmap line = capture(area);
    EXPECT_FALSE(line.at(0, 0)) << "the line is middle aligned with rows free above it";
    EXPECT_TRUE(line.at(0, 7));
    EXPECT_TRUE(line.at(39, 7));
}

TEST_F(TextAreas, NothingInvertedWhenTheTextIsNotDrawn) {
    HighlightTextArea<10> low(0, 0, 40, 5); // lower than the font
    low.setText("AB");
    low.draw(true);
    EXPECT_EQ(litCount(capture(low)), 0);
    HighlightTextArea<10> narrowBox(0, 20, 5, 11); // narrower than the cut mark
    narrowBox.setText("ABCDEFG");
    narrowBox.draw(true);
    EXPECT_EQ(litCount(capture(narrowBox)), 0);
}

TEST_F(TextAreas, DictionaryAreaShowsTheTextItIsGiven) {
    DictionaryTextArea area(0, 0, 40, 20);
    EXPECT_EQ(narrow(area.getText()), "");
    Graphics::fillScreen(Types::Black);
    area.draw();
    EXPECT_EQ(litCount(capture(area)), 0) << "without a text the box is erased";
    const auto text = u16("Two words");
    area.setText(text.data());
    area.setAlignment(Font::TopLeft);
    area.draw();
    EXPECT_EQ(area.getText(), text.data());
    EXPECT_SCREEN(capture(area), "dictionary_two_lines");
}

TEST_F(TextAreas, Rendering) {
    HighlightTextArea<20> whole(0, 0, 50, 11);
    whole.setText("Status");
    whole.draw();
    EXPECT_SCREEN(capture(whole), "highlight_whole");

    HighlightTextArea<20> part(0, 20, 50, 11);
    part.setText("12.5 mg");
    part.setHighlight(0, 2);
    part.setAlignment(Font::MiddleRight);
    part.draw();
    EXPECT_SCREEN(capture(part), "highlight_tail_right");

    HighlightTextArea<20> cut(0, 40, 30, 11);
    cut.setText("Turbidity");
    cut.setHighlight(0, 3);
    cut.draw(true, true);
    EXPECT_SCREEN(capture(cut), "highlight_cut_at_start");
}

} // namespace
