// The value editors' arithmetic: digit steps at the 32-bit limits, digit wrap, the edit string,
// octet clamps, the character table and the date-text layout.

#include "panelui/EditorSteps.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace editorsteps;

// Zero still counts as one digit, and the sign is not counted. INT_MIN is the hard case: its
// magnitude 2147483648 does not fit in int32_t, so negating the value first would overflow, yet
// ten digits are expected.
TEST(EditorStepsDigits, CountsDecimalDigitsOfTheMagnitude) {
    const struct {
        int32_t n;
        int digits;
    } cases[] = {{0, 1},   {9, 1},     {-9, 1},       {10, 2},      {-10, 2},
                 {999, 3}, {10000, 5}, {INT_MAX, 10}, {INT_MIN, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(numberOfDigits(c.n), c.digits) << c.n;
}

// Without wrap, a result past a limit becomes that limit, even where the plain sum or difference
// would overflow 32 bits. With wrap, only the digit at the step's weight turns over and nothing
// carries: 194 stepped up by 10 gives 104, not 204. The limits still apply afterwards: 0 stepped
// down by 100 turns to 900, which max 500 cuts to 500.
TEST(EditorStepsDigits, StepsAreLimitedAndNeverWrapRound) {
    const struct {
        const char* name;
        bool up;
        int32_t value, step, min, max;
        bool wrap;
        int32_t expected;
    } cases[] = {
        {"carry into the next digit", true, 19, 1, 0, 999, false, 20},
        {"units digit at max stays max", true, 999, 1, 0, 999, false, 999},
        {"hundreds beyond max gives max", true, 950, 100, 0, 999, false, 999},
        {"sum beyond 32 bits gives max", true, INT_MAX - 5, 1000000000, 0, INT_MAX, false, INT_MAX},
        {"difference below 32 bits gives min", false, INT_MIN + 5, 1000000000, INT_MIN, 0, false,
         INT_MIN},
        {"borrow from the next digit", false, 20, 1, 0, 999, false, 19},
        {"below min gives min", false, 5, 10, 0, 999, false, 0},
        {"digit wrap 9 to 0 keeps the left digit", true, 194, 10, 0, 999, true, 104},
        {"digit wrap 0 to 9 keeps the left digit", false, 104, 10, 0, 999, true, 194},
        {"digit wrap plain step", true, 104, 10, 0, 999, true, 114},
        {"digit wrap down stays within max", false, 0, 100, 0, 500, true, 500},
        {"digit wrap up stays within min", true, 900, 100, 500, 999, true, 500},
    };
    for (const auto& c : cases) {
        const int32_t got = c.up ? stepUp(c.value, c.step, c.min, c.max, c.wrap)
                                 : stepDown(c.value, c.step, c.min, c.max, c.wrap);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Zero can mark overflow because no true power of a positive base is zero. 16 to the 7th is
// 268435456 and fits; 16 to the 8th is 2 to the 32nd and does not.
TEST(EditorStepsDigits, PowerBeyondThe32BitRangeIsZero) {
    EXPECT_EQ(powerOrZero(10, 0), 1);
    EXPECT_EQ(powerOrZero(10, 9), 1000000000);
    EXPECT_EQ(powerOrZero(10, 10), 0);
    EXPECT_EQ(powerOrZero(16, 7), 0x10000000);
    EXPECT_EQ(powerOrZero(16, 8), 0);
}

// While active, the text is zero-filled to the digit count of max, so 5 with max 10000 and two
// decimals becomes "000.05"; inactive, one digit before the point is enough. A value below min
// shows "--" in both modes.
TEST(EditorStepsDigits, EditStringFillsTheRangeWhileActive) {
    const struct {
        int32_t value, min, max;
        int decimals;
        bool active;
        const char* text;
    } cases[] = {
        {7, 0, 999, 0, true, "007"},
        {7, 0, 999, 0, false, "7"},
        {5, 0, 10000, 2, true, "000.05"},
        {5, 0, 10000, 2, false, "0.05"},
        {-2, 0, 999, 0, true, "--"},
        {-2, 0, 999, 2, false, "--"},
        {-5, -999, 999, 0, true, "-005"},
        {15, 1, 10000, 1, false, "1.5"},
        {INT_MIN, INT_MIN, INT_MAX, 0, false, "-2147483648"},
    };
    for (const auto& c : cases) {
        char out[25];
        formatNumber(out, sizeof out, c.value, c.min, c.max, c.decimals, c.active);
        EXPECT_STREQ(out, c.text) << c.value << " active " << c.active;
    }
}

TEST(EditorStepsOctets, StepsByDigitWeightWithinOneByte) {
    EXPECT_EQ(octetStep(0, true), 100);
    EXPECT_EQ(octetStep(1, true), 10);
    EXPECT_EQ(octetStep(2, true), 1);
    EXPECT_EQ(octetStep(0, false), 16);
    EXPECT_EQ(octetStep(1, false), 1);
    uint8_t o = 10;
    o = octetUp(o, 100);
    EXPECT_EQ(o, 110);
    o = octetUp(o, 100);
    EXPECT_EQ(o, 210);
    // 210 + 100 is 310, which would wrap to 54 in a uint8_t; the step must stop at 255 instead.
    o = octetUp(o, 100);
    EXPECT_EQ(o, 255);
    EXPECT_EQ(octetDown(7, 10), 0);
    EXPECT_EQ(octetDown(17, 10), 7);
    EXPECT_EQ(octetUp(255, 1), 255);
}

// Stepping follows table order, not character codes, so 'Z' leads to 'a' and 'z' to '0'. Code 0
// steps as if it stood between the last entry and the first, while a character outside the table
// gives 0 both ways.
TEST(EditorStepsChars, TableWrapsAtBothEndsAndRejectsOutsiders) {
    const unsigned short* t = charTable();
    EXPECT_EQ(t[0], 'A');
    EXPECT_EQ(t[25], 'Z');
    EXPECT_EQ(t[26], 'a');
    EXPECT_EQ(t[52], '0');
    EXPECT_EQ(t[62], 0xFF);
    EXPECT_EQ(t[kCharTableSize - 1], ' ');
    const struct {
        unsigned short c, next, prev;
    } cases[] = {
        {'A', 'B', ' '},    {' ', 'A', '!'},   {'Z', 'a', 'Y'}, {'z', '0', 'y'},  {'9', 0xFF, '8'},
        {0xA1, 0x8B, 0xA2}, {0x88, '~', 0x89}, {'{', '`', '|'}, {'[', '@', '\\'}, {':', '/', ';'},
        {'-', '+', '.'},    {0, 'A', ' '},     {',', 0, 0},     {0xA0, 0, 0},     {0x80, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextChar(c.c), c.next) << c.c;
        EXPECT_EQ(prevChar(c.c), c.prev) << c.c;
    }
}

std::string layoutText(const DateLayout& l) {
    // Digits as the field letter, separators as themselves, leftmost first.
    std::string s;
    // Cell 0 is the rightmost character, hence the count downwards.
    for (int i = l.count - 1; i >= 0; --i) {
        // A negative weight marks a separator and holds its negated character code; a digit cell
        // holds its decimal weight.
        if (l.weights[i] < 0) {
            s += static_cast<char>(-l.weights[i]);
            continue;
        }
        // Indexed by the numeric value of the field, so reordering that enumeration breaks the
        // expected texts.
        const char letters[] = "?fsmhDMY";
        s += letters[static_cast<int>(l.fields[i])];
    }
    return s;
}

// The date format has no effect on a time-only display, and a date-only display without its date
// leaves an empty layout.
TEST(EditorStepsDates, LayoutPerDisplayAndDateFormat) {
    const struct {
        uint32_t display, date;
        bool withDate;
        const char* text;
    } cases[] = {
        {1, 0, true, "YYYY-MM-DD hh:mm:ss"},
        {0, 1, true, "DD-MM-YYYY hh:mm:ss,fff"},
        {2, 2, true, "MM/DD/YYYY"},
        {4, 0, false, "hh:mm"},
        {3, 9, true, "hh:mm:ss"},
        {2, 0, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(layoutText(dateLayout(c.display, c.date, c.withDate)), c.text)
            << c.display << "/" << c.date;
    const DateLayout l = dateLayout(1, 0, true);
    EXPECT_EQ(l.weights[0], 1);
    EXPECT_EQ(l.weights[1], 10);
    // The 19 characters of "YYYY-MM-DD hh:mm:ss" fill cells 0 to 18, so the last cell is the
    // thousands digit of the year.
    EXPECT_EQ(l.weights[18], 1000);
}

} // namespace
