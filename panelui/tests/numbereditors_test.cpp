// The digit-wise number editors driven by key sequences: the edit string with its leading zeros,
// the cursor over digits and the decimal point, carry and digit-wrap modes, the limits, the
// typical-value mode and the hexadecimal editor.

#include "FakeParameter.h"
#include "Utf16Text.h"

#include "panelui/Graphics.h"
#include "panelui/NumberEditors.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>

namespace {

// a activate, d deactivate, w digit wrap on, L R U D the arrows.
void press(AbstractNumberEditor& e, const std::string& keys) {
    for (char k : keys) {
        switch (k) {
        case 'a':
            e.activate();
            break;
        case 'd':
            e.deactivate();
            break;
        case 'w':
            // The cast is unchecked, so 'w' may be used only where e really is a NumberEditor;
            // here just the first table has it in its keys.
            static_cast<NumberEditor&>(e).setDigitEditing(true);
            break;
        case 'L':
            e.cursorLeft();
            break;
        case 'R':
            e.cursorRight();
            break;
        case 'U':
            e.increaseDigit();
            break;
        case 'D':
            e.decreaseDigit();
            break;
        }
    }
    // Runs once after the last key, and for an empty key string too, so the text and highlight
    // read next match the final state.
    e.updateEditString();
}

std::string shown(const AbstractNumberEditor& e) {
    return narrow(e.peekText());
}

// The characters the highlight covers, counted from the end of the text.
std::string inverted(const AbstractNumberEditor& e) {
    const std::string t = shown(e);
    const int len = static_cast<int>(t.size());
    // Clamped to the text length: a larger end would make len - end negative, which substr takes
    // as a huge position and throws.
    const int end = std::min<int>(e.getHighlightEnd(), len);
    const int start = e.getHighlightStart();
    if (start >= end)
        return "";
    // Positions count from the right and end is exclusive: for "107" with start 2 and end 3 this
    // is substr(0, 1), the "1".
    return t.substr(len - end, end - start);
}

class NumberEditors : public ::testing::Test {
protected:
    void SetUp() override { Graphics::restoreInitialState(); }
};

// A step adds the place value of the digit under the cursor, then the limits apply: 5 with two
// decimals stepped at the hundreds is 10005, over a max of 10000, so 10000 results. With w the
// digit turns on its own, and R lands on the tens instead of the hundreds, which is how 190
// becomes 100.
TEST_F(NumberEditors, KeySequencesOverDigitsAndPoint) {
    const struct {
        const char* name;
        // Plain integers without the point: 5 with 2 decimals shows as "000.05" when max is 10000,
        // whose five digits set the width.
        int32_t min, max, value, decimals;
        const char* keys;
        const char* text;
        const char* cursor;
        int32_t result;
    } cases[] = {
        {"leading zeros, cursor on the last digit", 0, 999, 7, 0, "a", "007", "7", 7},
        {"three lefts wrap to the last digit", 0, 999, 7, 0, "aLLL", "007", "7", 7},
        {"two lefts reach the hundreds", 0, 999, 7, 0, "aLLU", "107", "1", 107},
        {"right from the last digit wraps to the first", 0, 999, 7, 0, "aRU", "107", "1", 107},
        {"decimals fill the range", 0, 10000, 5, 2, "a", "000.05", "5", 5},
        {"left from the first decimal skips the point", 0, 10000, 5, 2, "aLLU", "001.05", "1", 105},
        {"right from the last digit skips to the hundreds", 0, 99999, 5, 2, "aRU", "100.05", "1",
         10005},
        {"hundreds beyond max give max", 0, 10000, 5, 2, "aRU", "100.00", "1", 10000},
        {"carry into the tens", 0, 999, 19, 0, "aU", "020", "0", 20},
        {"units digit at max stays max", 0, 999, 999, 0, "aU", "999", "9", 999},
        {"beyond the 32-bit range gives max", 0, INT_MAX, INT_MAX - 3, 0, "aRU", "2147483647", "2",
         INT_MAX},
        {"below min gives min", 0, 999, 5, 0, "aLD", "000", "0", 0},
        {"digit wrap: 9 becomes 0, the left digit stays", 0, 999, 190, 0, "awRU", "100", "0", 100},
        {"digit wrap: 0 becomes 9", 0, 999, 100, 0, "awRD", "190", "9", 190},
        {"no value shows -- while active", 0, 999, -2, 0, "a", "--", "-", -2},
        {"no value shows -- while inactive", 0, 999, -2, 1, "", "--", "", -2},
        {"inactive shows no leading zeros", 0, 999, 7, 0, "aLd", "7", "", 7},
        {"negative range", -50, 50, -5, 0, "a", "-05", "5", -5},
    };
    for (const auto& c : cases) {
        // A new editor for each row, so that digit wrap and the cursor position cannot carry over.
        NumberEditor e;
        e.initialize(c.min, c.max, c.value, c.decimals);
        press(e, c.keys);
        EXPECT_EQ(shown(e), c.text) << c.name;
        EXPECT_EQ(inverted(e), c.cursor) << c.name;
        // For the "--" rows this shows that the value itself stays -2.
        EXPECT_EQ(e.getValue(), c.result) << c.name;
    }
}

// The prefix keeps two characters and the suffix nine, the blank included; the number between them
// still has its three digits.
TEST_F(NumberEditors, DecoratorsAreCutAndAPresentSuffixMovesTheDigits) {
    NumberEditor e;
    e.initialize(0, 999, 42, 0);
    const std::vector<unsigned short> prefix = {'[', 0x80, 'x', 0};
    const std::vector<unsigned short> suffix = {' ', 'a', 'b', 'c', 'd', 'e',
                                                'f', 'g', 'h', 'i', 'j', 0};
    e.setDecoratorText(prefix.data(), AbstractNumberEditor::Prefix);
    e.setDecoratorText(suffix.data(), AbstractNumberEditor::Suffix);
    // Null leaves the suffix set just before in place, as the expected text shows.
    e.setDecoratorText(nullptr, AbstractNumberEditor::Suffix);
    press(e, "aLU");
    const std::string text = shown(e);
    // Two literals, because a hex escape takes every hex digit that follows: "\x80052" would be
    // read as one character.
    EXPECT_EQ(text, std::string("[\x80") + "052 abcdefgh");
    // Counted from the right like the highlight: the nine suffix characters lie to the right of
    // the last digit.
    EXPECT_EQ(e.getStartEditingPos(), 9);
    EXPECT_EQ(inverted(e), "5");
}

TEST_F(NumberEditors, TypicalValuesStepThroughTheListUntilTheCursorLeavesTheMode) {
    FakeParameter p;
    p.typical = {10, 50, 90};
    TypicalValueEditor e;
    e.initialize(0, 999, 50, 0, &p);
    press(e, "aU");
    EXPECT_EQ(e.getValue(), 90);
    EXPECT_EQ(inverted(e), "090"); // the whole number in the mode
    // The editor is still active from the call before; up from the last entry, 90, wraps to the
    // first.
    press(e, "U");
    EXPECT_EQ(e.getValue(), 10);
    press(e, "LU"); // out of the mode onto the last digit: a plain step
    EXPECT_EQ(e.getValue(), 11);
    EXPECT_EQ(inverted(e), "1");
    // 11 is not in the list, so down goes to the nearest entry below it, 10.
    press(e, "LLLD"); // wrapped round to the last digit: back into the mode
    EXPECT_TRUE(e.getTypicalValueMode());
    EXPECT_EQ(e.getValue(), 10);
    press(e, "d");
    EXPECT_FALSE(e.getTypicalValueMode());
}

TEST_F(NumberEditors, OnlyResetShowsZeroAndIgnoresUpAndDown) {
    FakeParameter p;
    p.onlyResetFlag = true;
    TypicalValueEditor e;
    e.initialize(0, 999, 123, 0, &p);
    press(e, "aUUD");
    EXPECT_EQ(e.getValue(), 0);
    // One digit only, although a max of 999 pads to three digits in an ordinary edit.
    EXPECT_EQ(shown(e), "0");
}

// Max sets the number of digits: 0xFF gives two, 0xFFF three. 0x7FFFFFF0 stepped at its first
// digit would be 0x8FFFFFF0, too big for int32_t, and must end at max rather than turn negative.
TEST_F(NumberEditors, HexDigitsFollowTheMaximumAndStayWithinTheLimits) {
    const struct {
        int32_t value, min, max;
        const char* keys;
        const char* text;
        int32_t result;
    } cases[] = {
        {0x1A, 0, 0xFF, "a", "1A", 0x1A},   {0x1A, 0, 0xFF, "aLU", "2A", 0x2A},
        {0xF0, 0, 0xFF, "aLU", "FF", 0xFF}, {0x05, 0, 0xFFF, "aRD", "000", 0},
        {-4, -1, 0xF, "aU", "1", 1},        {0x7FFFFFF0, 0, INT_MAX, "aRU", "7FFFFFFF", INT_MAX},
    };
    for (const auto& c : cases) {
        HexEditor e;
        // The value comes first here, but third in NumberEditor::initialize; with all three of one
        // type, a mix-up would still compile.
        e.initialize(c.value, c.min, c.max);
        press(e, c.keys);
        EXPECT_EQ(shown(e), c.text) << c.keys << " on " << c.value;
        EXPECT_EQ(e.getValue(), c.result) << c.keys << " on " << c.value;
    }
}

} // namespace
