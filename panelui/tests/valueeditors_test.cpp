// The value editors driven by key sequences over a fake parameter view: what each shows, what
// it writes on OK, Cancel and Back, and how the canvases choose, hold and replace them.

#include "FakeParameter.h"
#include "ScreenImage.h"
#include "Utf16Text.h"

#include "panelui/EditorCanvases.h"
#include "panelui/Graphics.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// U D L R arrows, O ok, C cancel, B back; the results as 't' / 'f'.
std::string press(Editor& e, const std::string& keys) {
    // Canvases are editors too, so the same helper drives a single editor or a whole canvas. A
    // result of 'f' means that the key was left to the caller.
    std::string results;
    for (char k : keys) {
        bool r = false;
        switch (k) {
        case 'U':
            r = e.upPressed();
            break;
        case 'D':
            r = e.downPressed();
            break;
        case 'L':
            r = e.leftPressed();
            break;
        case 'R':
            r = e.rightPressed();
            break;
        case 'O':
            r = e.okPressed();
            break;
        case 'C':
            r = e.cancelPressed();
            break;
        case 'B':
            r = e.backPressed();
            break;
        default:
            // An unknown letter adds no result, so the result string would then be shorter than
            // the key string.
            continue;
        }
        results += r ? 't' : 'f';
    }
    return results;
}

// The highlight range counts from the end of the text. For "[3] Off", 7 characters long, a range
// of 5 to 6 starts at 7 - 6 = 1 and is 6 - 5 = 1 long, which gives "3".
template <size_t N> std::string inverted(const HighlightTextArea<N>& a) {
    const std::string t = narrow(a.peekText());
    const int len = static_cast<int>(t.size());
    // The end may lie beyond the text and then means all of it. Unclamped, len - end would be
    // negative and turn into a huge position, on which substr throws.
    const int end = std::min<int>(a.getHighlightEnd(), len);
    const int start = a.getHighlightStart();
    if (start >= end)
        return "";
    return t.substr(len - end, end - start);
}

// No writes give an empty string, which is how the tables below say that nothing may be written.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& w : v)
        s += (s.empty() ? "" : ", ") + w;
    return s;
}

// Ends an edit left open on the shared value editor, so that the next setParameter replaces it
// before the parameter view it names goes out of scope.
void release() {
    // An open edit makes setParameter keep the old editor, so it has to be ended first. Cancel can
    // itself write the start value back, so a test checks its writes before it calls this.
    if (EditorCanvas::parameterEditor != nullptr && EditorCanvas::parameterEditor->editing())
        EditorCanvas::parameterEditor->cancelPressed();
}

// n must not be negative, as the cast would turn it into a huge length.
std::string repeat(char c, int n) {
    return std::string(static_cast<size_t>(n), c);
}

// The canvases are singletons and parameterEditor is static, so both outlive a test. SetUp itself
// clears just the info text of that shared state; a test that leaves an edit open on a canvas has
// to end it.
class ValueEditors : public ::testing::Test {
protected:
    void SetUp() override {
        Graphics::restoreInitialState();
        setenv("TZ", "UTC", 1);
        tzset();
        EditorCanvas::readOnlyInfo.clear();
    }
};

// ---- choices ----

FakeParameter choiceParameter(long value) {
    // The choice values start at 3, so a value cannot be mistaken for a position in the list:
    // "Off" is value 3 at position 0.
    FakeParameter p;
    p.type = 0;
    p.dataType = 9;
    p.value = value;
    p.choices = {3, 4, 5};
    p.choiceText = {{3, "Off"}, {4, "On"}, {5, "Auto"}};
    return p;
}

// The detailed view shows number and text and inverts the number; the compact view shows and
// inverts the text alone. Down from the first choice wraps to the last. When no edit is open the
// arrows and Back are refused, but Cancel is still taken.
TEST_F(ValueEditors, ChoiceKeySequences) {
    const struct {
        Editor::EditorViewType view;
        const char* keys;
        const char* results;
        const char* text;
        const char* inverted;
        const char* writes;
    } cases[] = {
        {Editor::Detailed, "", "", "[3] Off", "", ""},
        {Editor::Detailed, "O", "t", "[3] Off", "3", ""},
        {Editor::Detailed, "OU", "tt", "[4] On", "4", ""},
        {Editor::Detailed, "OUO", "ttt", "[4] On", "", "int 4"},
        {Editor::Compact, "OUUO", "tttt", "Auto", "", "int 5"},
        {Editor::Compact, "OU", "tt", "On", "On", ""},
        {Editor::Compact, "OO", "tt", "Off", "", ""},
        {Editor::Compact, "ODO", "ttt", "Auto", "", "int 5"},
        {Editor::Compact, "OUC", "ttt", "Off", "", ""},
        {Editor::Compact, "OUB", "ttt", "Off", "", ""},
        {Editor::Compact, "UDBLR", "fffff", "Off", "", ""},
        {Editor::Compact, "C", "t", "Off", "", ""},
    };
    for (const auto& c : cases) {
        // The parameter is declared before the editor, so it is destroyed after the editor that
        // was given its address.
        FakeParameter p = choiceParameter(3);
        EnumEditor e;
        e.setViewType(c.view);
        e.setParameter(&p);
        EXPECT_EQ(press(e, c.keys), c.results) << c.keys;
        EXPECT_EQ(narrow(e.getMainArea().peekText()), c.text) << c.keys;
        EXPECT_EQ(inverted(e.getMainArea()), c.inverted) << c.keys;
        EXPECT_EQ(joined(p.writes), c.writes) << c.keys;
    }
}

// OK keeps 3 as the start and Up selects 4. The parameter then holds 5, which differs from the
// start, so Cancel has to write 3. In the "OUC" row above the parameter still holds 3 and nothing
// is written.
TEST_F(ValueEditors, ChoiceCancelWritesBackTheStartWhenTheParameterChangedMeanwhile) {
    FakeParameter p = choiceParameter(3);
    EnumEditor e;
    e.setViewType(Editor::Compact);
    e.setParameter(&p);
    press(e, "OU");
    p.value = 5; // changed by the controller while the user edits
    press(e, "C");
    EXPECT_EQ(joined(p.writes), "int 3");
    EXPECT_EQ(e.getChoice(), 3);
}

// Other choices need one OK to open the edit and another to write. Here a single OK writes 82 and
// then 83, in that order.
TEST_F(ValueEditors, RebootChoiceWritesItselfThenRebooting) {
    FakeParameter p;
    p.type = 0;
    p.dataType = 9;
    p.value = 82;
    p.choices = {82, 83};
    p.choiceText = {{82, "Press OK to REBOOT"}, {83, "REBOOTING"}};
    EnumEditor e;
    e.setViewType(Editor::Compact);
    e.setParameter(&p);
    EXPECT_EQ(press(e, "O"), "t");
    EXPECT_EQ(joined(p.writes), "int 82, int 83");
}

// This view is editing as soon as it has its parameter, without a first OK. The current choice
// stands in the main area and the other one in the left area; Left moves the highlight, and OK
// writes the highlighted choice.
TEST_F(ValueEditors, TwoChoicesToggleWithLeftAndOkWritesTheSelectedOne) {
    FakeParameter p;
    p.type = 0;
    p.dataType = 23;
    p.value = 30;
    p.choices = {30, 31};
    p.choiceText = {{30, "Yes"}, {31, "No"}};
    EnumEditor e;
    e.setViewType(Editor::TwoChoices);
    e.setParameter(&p);
    EXPECT_TRUE(e.editing());
    EXPECT_EQ(narrow(e.getMainArea().peekText()), "Yes");
    EXPECT_EQ(narrow(e.getLeftArea().peekText()), "No");
    EXPECT_EQ(inverted(e.getMainArea()), "Yes");
    EXPECT_EQ(press(e, "L"), "t");
    EXPECT_EQ(inverted(e.getLeftArea()), "No");
    EXPECT_EQ(inverted(e.getMainArea()), "");
    EXPECT_EQ(press(e, "O"), "t");
    EXPECT_EQ(joined(p.writes), "int 31");
    // After the write these four keys are refused, so the caller gets them again.
    EXPECT_EQ(press(e, "UDRB"), "ffff");
}

// ---- texts ----

FakeParameter textParameter(const std::string& text, uint32_t dataType = 9) {
    // Type 1 with data type 9 is also the pair for which the single value canvas picks a
    // StringEditor.
    FakeParameter p;
    p.type = 1;
    p.dataType = dataType;
    p.displayFormat = 0;
    p.text = text;
    return p;
}

// The cursor moves in half steps: from the gap before character 0, 2k presses of Right reach the
// gap before character k, and 2k + 1 reach character k itself. So "ORRRUO" goes to 'B' at index 1,
// makes it 'C' and writes "AC".
TEST_F(ValueEditors, TextKeySequences) {
    // With 49 characters there is no room for another, so Up in a gap is taken but inserts
    // nothing.
    const std::string full(49, 'x');
    const struct {
        const char* name;
        std::string text;
        std::string keys;
        const char* results;
        std::string shown;
        int cursor;
        bool inGap;
        const char* writes;
    } cases[] = {
        {"OK starts in the gap before the first character", "AB", "O", "t", "AB", 0, true, ""},
        {"Up in a gap inserts A", "AB", "OU", "tt", "AAB", 0, false, ""},
        {"Down in a gap inserts a space", "AB", "OD", "tt", " AB", 0, false, ""},
        {"Up steps the character", "AB", "ORU", "ttt", "BB", 0, false, ""},
        {"Down on A gives the space", "AB", "ORD", "ttt", " B", 0, false, ""},
        {"Up on the space wraps to A", " B", "ORU", "ttt", "AB", 0, false, ""},
        {"Up on a comma gives A", ",B", "ORU", "ttt", "AB", 0, false, ""},
        {"Down on a comma gives the space", ",B", "ORD", "ttt", " B", 0, false, ""},
        {"OK writes the changed text", "AB", "ORRRUO", "tttttt", "AC", 1, false, "text AC"},
        {"OK without a change writes nothing", "AB", "OO", "tt", "AB", 0, true, ""},
        {"Back in a gap deletes the character before it", "AB", "ORRB", "tttt", "B", 0, true, ""},
        {"Back on a character deletes it", "AB", "ORRRB", "ttttt", "A", 0, false, ""},
        {"Deleting the only character leaves the gap", "A", "ORB", "ttt", "", 0, true, ""},
        {"Left at the first gap stays", "AB", "OLL", "ttt", "AB", 0, true, ""},
        {"Up in a gap of a full text does nothing", full, "OU", "tt", full, 0, true, ""},
        {"Cancel ends without writing", "AB", "OUC", "ttt", "AAB", 0, false, ""},
        {"not editing: the keys are left to the selector", "AB", "ULRDBC", "ffffff", "AB", 0, true,
         ""},
    };
    for (const auto& c : cases) {
        FakeParameter p = textParameter(c.text);
        StringEditor e;
        e.setCoordinates(0, 0, 128, 12);
        e.setParameter(&p);
        // In the last row Cancel is refused as well, unlike in the choice editor, which takes it
        // even when no edit is open.
        EXPECT_EQ(press(e, c.keys), c.results) << c.name;
        EXPECT_EQ(narrow(e.getTextArea().peekText()), c.shown) << c.name;
        EXPECT_EQ(e.getCursor(), c.cursor) << c.name;
        EXPECT_EQ(e.isInGap(), c.inGap) << c.name;
        EXPECT_EQ(joined(p.writes), c.writes) << c.name;
    }
}

// OK is taken, yet it opens no edit for these two data types; the Up after it is therefore refused
// and the text stays as it was.
TEST_F(ValueEditors, TextThatIsNotEditableIsShownButOkDoesNothing) {
    for (uint32_t type : {11u, 12u}) {
        FakeParameter p = textParameter("00:11:22", type);
        StringEditor e;
        e.setParameter(&p);
        EXPECT_EQ(press(e, "OU"), "tf") << type;
        EXPECT_FALSE(e.editing());
        EXPECT_EQ(narrow(e.getTextArea().peekText()), "00:11:22");
    }
}

TEST_F(ValueEditors, LongTextEditedNearItsEndShowsTheCutMarkAndTheCursor) {
    FakeParameter p = textParameter(std::string(40, 'W'));
    StringEditor e;
    e.setCoordinates(0, 0, 128, 12);
    e.setParameter(&p);
    // The last character has index 39, and 2 * 39 + 1 = 79 presses lead from the first gap onto
    // it.
    press(e, "O" + repeat('R', 79)); // onto the last character
    EXPECT_EQ(e.getCursor(), 39);
    EXPECT_TRUE(e.getTextArea().getCutAtStart());
    EXPECT_EQ(inverted(e.getTextArea()), "W");
    // The range counts from the end of the text, so start 0 means the last character.
    EXPECT_EQ(e.getTextArea().getHighlightStart(), 0);
}

TEST_F(ValueEditors, GapCursorIsALineOfFontHeightJustLeftOfTheNextCharacter) {
    FakeParameter p = textParameter("AB");
    StringEditor e;
    e.setCoordinates(0, 20, 128, 16);
    e.setParameter(&p);
    press(e, "ORR"); // the gap between 'A' and 'B'
    const int fh = Font::normalReadout->fontHeight();
    const std::vector<unsigned short> a = {'A', 0};
    // The box starts at x 0, so the width of the text before the gap is directly the screen column
    // of the line.
    const int column = Font::normalReadout->stringWidth(a.data());
    // The line is centred in the box like the text. With a font height of 10, for instance, top
    // would be 20 + 3 = 23.
    const int top = 20 + (16 - fh) / 2;
    const screentest::Bitmap line = screentest::capture(column, 20, 1, 16);
    // All 16 rows of the box are compared, so a line that is too long fails as well as one that is
    // too short. Rows count from the top of the box, hence top - 20.
    for (int row = 0; row < 16; ++row)
        EXPECT_EQ(line.at(0, row), row >= top - 20 && row < top - 20 + fh) << row;
}

// Written for a fault: in the gap after the last character of a text that fits its box, the
// cursor was placed as if the cut mark stood in front, one character right of its place.
TEST_F(ValueEditors, GapCursorAfterTheLastCharacterStandsWhereTheNextCharacterGoes) {
    Font& font = *Font::normalReadout;
    // The font takes 16-bit units ended by a zero, so the text is widened first; w lives until the
    // measurement is done.
    const auto width = [&font](const std::string& t) {
        const std::u16string w(t.begin(), t.end());
        return font.stringWidth(reinterpret_cast<const unsigned short*>(w.c_str()));
    };
    const std::string longText(40, 'W');
    const std::u16string wideLong(longText.begin(), longText.end());
    // This is the index of the first character still drawn when the text is cut at its start to
    // fit 128 pixels. The expected column is then the width of the cut mark plus that of the
    // remaining tail.
    const auto cut = static_cast<size_t>(
        font.cutAtStart(128, reinterpret_cast<const unsigned short*>(wideLong.c_str())));
    const struct {
        const char* name;
        std::string text;
        int column;
    } cases[] = {
        {"a text that fits", "aEL2204001", width("aEL2204001")},
        {"a text cut at its start", longText, width("..." + longText.substr(cut))},
    };
    for (const auto& c : cases) {
        Graphics::restoreInitialState();
        FakeParameter p = textParameter(c.text);
        StringEditor e;
        e.setCoordinates(0, 20, 128, 16);
        e.setParameter(&p);
        // Two presses of Right pass one character, so twice the length leads from the first gap to
        // the one after the last character: 20 presses for 10 characters.
        press(e, "O" + repeat('R', 2 * static_cast<int>(c.text.size())));
        ASSERT_EQ(e.getCursor(), static_cast<int>(c.text.size())) << c.name;
        ASSERT_TRUE(e.isInGap()) << c.name;
        const int fh = font.fontHeight();
        const int top = 20 + (16 - fh) / 2;
        // The captured strip is one column wide and exactly as high as the font, so a full line
        // lights every pixel of it.
        const screentest::Bitmap line = screentest::capture(c.column, top, 1, fh);
        EXPECT_EQ(screentest::litCount(line), fh) << c.name << ": no cursor at " << c.column;
        // The strip runs from the column after the cursor to column 127, the last of the box: for
        // column 100 it is 27 wide. A cursor drawn too far right would light it.
        EXPECT_EQ(screentest::litCount(screentest::capture(c.column + 1, 20, 127 - c.column, 16)),
                  0)
            << c.name << ": something right of the cursor";
    }
}

// ---- octets ----

FakeParameter addressParameter() {
    // The four bytes are in reading order, so 192 is the first octet shown.
    FakeParameter p;
    p.type = 1;
    p.dataType = 8;
    p.displayFormat = 6;
    const unsigned char address[4] = {192, 168, 1, 10};
    std::memcpy(p.bytes, address, 4);
    return p;
}

// Each octet is padded to three places, so octet i starts at cursor position 4i, and Right skips
// the dots. Nine presses from 0 visit 1, 2, 4, 5, 6, 8, 9, 10 and 12, the hundreds of the last
// octet. There 10 becomes 110, then 210, and the third Up is limited to 255 instead of reaching
// 310.
TEST_F(ValueEditors, OctetKeySequences) {
    const struct {
        const char* name;
        std::string keys;
        const char* shown;
        int cursor;
        const char* writes;
    } cases[] = {
        {"hundreds of the last octet: 110, 210, then limited", "O" + repeat('R', 9) + "UUUO",
         "192.168.  1.255", 12, "bytes 192.168.1.255"},
        {"one hundred up", "O" + repeat('R', 9) + "UO", "192.168.  1.110", 12,
         "bytes 192.168.1.110"},
        {"tens of an octet below 10 down gives 0", "O" + repeat('R', 7) + "DO", "192.168.  0. 10",
         9, "bytes 192.168.0.10"},
        {"Left at the first digit stays", "OL", "192.168.  1. 10", 0, ""},
        {"Right at the last digit stays", "O" + repeat('R', 14), "192.168.  1. 10", 14, ""},
        {"units of the first octet", "ORRUO", "193.168.  1. 10", 2, "bytes 193.168.1.10"},
        {"Cancel ends without writing", "OUUC", "255.168.  1. 10", 0, ""},
    };
    for (const auto& c : cases) {
        FakeParameter p = addressParameter();
        OctetEditor e;
        e.setCoordinates(0, 0, 128, 12);
        e.setParameter(&p);
        press(e, c.keys);
        EXPECT_EQ(narrow(e.getTextArea().peekText()), c.shown) << c.name;
        EXPECT_EQ(e.getCursor(), c.cursor) << c.name;
        EXPECT_EQ(joined(p.writes), c.writes) << c.name;
    }
}

TEST_F(ValueEditors, ReadOnlyAddressIsShownAndOkDoesNotStartEditing) {
    FakeParameter p = addressParameter();
    // The value 1 is the one that refuses edits in these tests, so it must not be read as a yes.
    // OK is still taken, but opens no edit, and the address is shown in brackets.
    p.writeable = 1;
    OctetEditor e;
    e.setParameter(&p);
    EXPECT_EQ(press(e, "OUB"), "tff");
    EXPECT_FALSE(e.editing());
    EXPECT_EQ(narrow(e.getTextArea().peekText()), "[192.168.  1. 10]");
}

// ---- dates ----

int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    // struct tm counts years from 1900 and months from 0, so December 2024 is year 124, month 11.
    // The zeroed rest leaves no stray field in the conversion.
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

FakeParameter dateParameter() {
    FakeParameter p;
    p.type = 1;
    p.dataType = 2;
    p.displayFormat = 1;
    // 31 December is a start from which one month up gives 31 January, a day that exists, so that
    // row does not also depend on normalising the day.
    p.setDate(utc(2024, 12, 31, 10, 20, 30));
    return p;
}

std::string dateText(ContinuousValueEditor& e) {
    // The edit string is renewed before it is read, so the text reflects the last key. Callers
    // that also look at the highlight do so after this.
    e.getValueEditor()->updateEditString();
    std::string s = narrow(e.getValueEditor()->peekText());
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// The cursor starts on the last digit, index 18, and moves over digits alone. Three presses of
// Left visit 17, 15 and 14, the tens of the minutes; eight end at 6, the units of the month. After
// OK or Cancel nothing is inverted any more.
TEST_F(ValueEditors, DateKeySequences) {
    const struct {
        const char* name;
        std::string keys;
        const char* shown;
        const char* cursor;
        std::string writes;
    } cases[] = {
        {"OK starts on the last seconds digit", "O", "2024-12-31 10:20:30", "0", ""},
        {"Right from there wraps to the thousands of the year", "OR", "2024-12-31 10:20:30", "2",
         ""},
        {"Up on the year's thousands", "ORU", "3024-12-31 10:20:30", "3", ""},
        {"separators are skipped", "OLLL", "2024-12-31 10:20:30", "2", ""},
        {"Up on the units of the month: December to January", "O" + repeat('L', 8) + "U",
         "2024-01-31 10:20:30", "1", ""},
        {"tens of the minutes", "OLLLU", "2024-12-31 10:30:30", "3", ""},
        {"OK writes the changed date", "OLLLUO", "2024-12-31 10:30:30", "",
         "date " + std::to_string(utc(2024, 12, 31, 10, 30, 30))},
        {"OK without a change writes nothing", "OO", "2024-12-31 10:20:30", "", ""},
        {"Cancel shows the parameter's date again", "OLLLUC", "2024-12-31 10:20:30", "", ""},
    };
    for (const auto& c : cases) {
        FakeParameter p = dateParameter();
        ContinuousValueEditor e;
        e.setParameter(&p);
        press(e, c.keys);
        EXPECT_EQ(dateText(e), c.shown) << c.name;
        EXPECT_EQ(inverted(*e.getValueEditor()), c.cursor) << c.name;
        EXPECT_EQ(joined(p.writes), c.writes) << c.name;
    }
}

// With changeNeeded false an OK on an untouched date writes it all the same; the "OO" row above
// shows the opposite for the default.
TEST_F(ValueEditors, DateIsWrittenUnchangedWhenTheParameterAsksForIt) {
    FakeParameter p = dateParameter();
    p.changeNeeded = false;
    ContinuousValueEditor e;
    e.setParameter(&p);
    // static_cast checks nothing at run time; it holds because a date parameter gives the
    // continuous editor a TimeOfDayEditor as its value editor.
    auto* date = static_cast<TimeOfDayEditor*>(e.getValueEditor());
    EXPECT_FALSE(date->valueChanged());
    press(e, "OO");
    EXPECT_EQ(joined(p.writes), "date " + std::to_string(utc(2024, 12, 31, 10, 20, 30)));
}

// ---- numbers ----

FakeParameter numberParameter() {
    FakeParameter p;
    p.type = 1;
    p.dataType = 10;
    p.displayFormat = 6;
    p.min = 0;
    // The maximum of 100 has three digits, which is why 42 is shown as "042" during an edit.
    p.max = 100;
    p.value = 42;
    p.unit = "FNU";
    return p;
}

std::string numberText(ContinuousValueEditor& e) {
    // Unlike dateText, this keeps trailing blanks, so a value without a unit ends in a space.
    e.getValueEditor()->updateEditString();
    return narrow(e.getValueEditor()->peekText());
}

// Through the canvas the OK that closes an edit returns 'f', while a choice editor driven directly
// returns 't' for it. In "OUOOC" the first edit writes 43 and the second is cancelled; Cancel goes
// back to 42, the value before the first OK, and not to 43.
TEST_F(ValueEditors, NumberKeySequencesThroughTheSingleValueCanvas) {
    const struct {
        const char* name;
        const char* keys;
        const char* results;
        const char* shown;
        const char* writes;
    } cases[] = {
        {"shown with its unit", "", "", "42 FNU", ""},
        {"OK starts with the full width", "O", "t", "042 FNU", ""},
        {"Up and OK write", "OUO", "ttf", "43 FNU", "int 43"},
        {"OK without a change writes nothing", "OO", "tf", "42 FNU", ""},
        {"Cancel writes nothing", "OUC", "ttt", "42 FNU", ""},
        {"Cancel after an earlier OK writes the start back", "OUOOC", "ttftt", "42 FNU",
         "int 43, int 42"},
        {"not editing the arrows are left to the selector", "UDLR", "ffff", "42 FNU", ""},
        {"Back not editing is left to the selector", "B", "f", "42 FNU", ""},
    };
    for (const auto& c : cases) {
        FakeParameter p = numberParameter();
        SingleValueEditor& canvas = SingleValueEditor::getInstance();
        canvas.initialize();
        canvas.setParameter(&p);
        // Which editor the canvas built is visible only through the shared pointer; a wrong type
        // ends the test before e is used.
        auto* e = dynamic_cast<ContinuousValueEditor*>(EditorCanvas::parameterEditor);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(press(canvas, c.keys), c.results) << c.name;
        EXPECT_EQ(numberText(*e), c.shown) << c.name;
        EXPECT_EQ(joined(p.writes), c.writes) << c.name;
        // Some rows, such as "O", leave the edit open, and p ends with the row.
        release();
    }
}

// The editor works on whole numbers: with scale 1 the float 1.5 is held as 15, Up makes it 16, and
// OK writes 1.6. The last row writes an unchanged value because changeNeeded is false.
TEST_F(ValueEditors, ReferenceValueIsHeldScaledAndWrittenAsFloat) {
    const struct {
        bool changeNeeded;
        const char* keys;
        const char* writes;
    } cases[] = {
        {true, "OUO", "float 1.6"},
        {true, "OO", ""},
        {false, "OO", "float 1.5"},
    };
    for (const auto& c : cases) {
        FakeParameter p = numberParameter();
        p.dataType = 25;
        p.scale = 1;
        p.min = 1;
        p.max = 10000;
        p.value = 15;
        p.floatValue = 1.5f;
        p.unit = "";
        p.changeNeeded = c.changeNeeded;
        ContinuousValueEditor e;
        e.setParameter(&p);
        e.updateParameter();
        EXPECT_EQ(e.getValueEditor()->getValue(), 15);
        EXPECT_EQ(numberText(e), "1.5 ");
        press(e, c.keys);
        EXPECT_EQ(joined(p.writes), c.writes) << c.keys;
    }
}

// Down takes the value from 1 to the minimum 0, where the text replaces the number. Left and Right
// are still taken there but must not move the cursor, so that Up continues on the digit that was
// being edited.
TEST_F(ValueEditors, TextAtTheMinimumStandsForTheNumber) {
    FakeParameter p = numberParameter();
    p.value = 1;
    p.textAtMin = "Off";
    ContinuousValueEditor e;
    e.setParameter(&p);
    press(e, "OD");
    ASSERT_TRUE(e.isAtMin());
    e.drawStatic();
    EXPECT_EQ(narrow(e.getLimitText().peekText()), "Off");
    EXPECT_EQ(inverted(e.getLimitText()), "Off");
    const int cursor = e.getValueEditor()->getCursorPos();
    EXPECT_EQ(press(e, "LR"), "tt");
    EXPECT_EQ(e.getValueEditor()->getCursorPos(), cursor);
    press(e, "U");
    EXPECT_FALSE(e.isAtMin());
    EXPECT_EQ(numberText(e), "001 FNU");
}

// The gauge gets the rows below the text line, but none at all when fewer than five are left: font
// height + 4 gives 0, font height + 5 gives 5.
TEST_F(ValueEditors, GaugeGetsNoRoomInALowBox) {
    FakeParameter p = numberParameter();
    ContinuousValueEditor e;
    e.setParameter(&p);
    const int fh = Font::normalReadout->fontHeight();
    e.setCoordinates(0, 10, 100, static_cast<uint8_t>(fh + 4));
    EXPECT_EQ(e.getGauge().getHeight(), 0);
    e.setCoordinates(0, 10, 100, static_cast<uint8_t>(fh + 5));
    EXPECT_EQ(e.getGauge().getHeight(), 5);
    EXPECT_EQ(e.getGauge().getY(), 10 + fh);
}

// The first Up makes the value 43. Once access is gone, the next Up is taken but steps nothing: it
// brings 42 back and closes the edit, without a write.
TEST_F(ValueEditors, UpAfterTheAccessWasLostRestoresTheParameterAndEndsEditing) {
    FakeParameter p = numberParameter();
    ContinuousValueEditor e;
    e.setParameter(&p);
    press(e, "OU");
    p.writeable = 1;
    EXPECT_EQ(press(e, "U"), "t");
    EXPECT_FALSE(e.editing());
    EXPECT_EQ(e.getValueEditor()->getValue(), 42);
    EXPECT_TRUE(p.writes.empty());
}

// ---- canvases ----

TEST_F(ValueEditors, SingleValueCanvasChoosesTheEditorByTypeAndFormat) {
    // The order of these names must match the order of the array right below, which is indexed
    // with them.
    enum Kind { Enum, Apply, String, Octet, Continuous };
    const struct {
        int type;
        uint32_t dataType, displayFormat;
        Kind kind;
        Editor::EditorViewType view;
    } cases[] = {
        {0, 9, 0, Enum, Editor::Compact},         {0, 23, 0, Enum, Editor::TwoChoices},
        {3, 26, 0, Apply, Editor::TwoChoices},    {0, 20, 0, Enum, Editor::TwoChoices},
        {1, 9, 0, String, Editor::Detailed},      {2, 10, 8, String, Editor::Detailed},
        {1, 8, 6, Octet, Editor::Detailed},       {1, 2, 1, Continuous, Editor::Compact},
        {1, 25, 6, Continuous, Editor::Detailed},
    };
    SingleValueEditor& canvas = SingleValueEditor::getInstance();
    canvas.initialize();
    for (const auto& c : cases) {
        FakeParameter p;
        p.type = c.type;
        p.dataType = c.dataType;
        p.displayFormat = c.displayFormat;
        p.choices = {1, 2};
        canvas.setParameter(&p);
        Editor* e = EditorCanvas::parameterEditor;
        const bool right[] = {
            dynamic_cast<EnumEditor*>(e) != nullptr, dynamic_cast<ApplyEditor*>(e) != nullptr,
            dynamic_cast<StringEditor*>(e) != nullptr, dynamic_cast<OctetEditor*>(e) != nullptr,
            dynamic_cast<ContinuousValueEditor*>(e) != nullptr};
        EXPECT_TRUE(right[c.kind]) << c.type << "/" << c.dataType;
        EXPECT_EQ(canvas.getViewType(), c.view) << c.type << "/" << c.dataType;
        // The two-choice editors are editing as soon as they are set. Without this the next
        // setParameter would keep the old one, and it would go on naming a parameter that has
        // ended.
        release();
    }
}

TEST_F(ValueEditors, EditorInUseIsKeptWhileEditingAndReplacedSafelyAcrossCanvases) {
    FakeParameter number = numberParameter();
    FakeParameter choice = choiceParameter(3);
    FakeParameter text = textParameter("AB");
    // Type 2 with more than one index makes this an array parameter, as the array canvas expects.
    text.type = 2;
    text.indices = 2;
    SingleValueEditor& single = SingleValueEditor::getInstance();
    ArrayValueEditor& array = ArrayValueEditor::getInstance();
    single.initialize();
    array.initialize();

    single.setParameter(&number);
    press(single, "O");
    // The new parameter is not taken up during the edit; after the Cancel below the canvas is free
    // to change editors again.
    single.setParameter(&choice); // editing: the number editor stays
    EXPECT_NE(dynamic_cast<ContinuousValueEditor*>(EditorCanvas::parameterEditor), nullptr);
    press(single, "C");

    array.setParameter(&text); // the shared pointer now names the array's editor
    EXPECT_NE(dynamic_cast<StringEditor*>(EditorCanvas::parameterEditor), nullptr);
    single.setParameter(&choice); // rebuilds the single canvas's room, not the array's
    EXPECT_NE(dynamic_cast<EnumEditor*>(EditorCanvas::parameterEditor), nullptr);
    // Switching to the number and back makes the canvas replace its editor twice more; the key
    // sequence then shows that the last one is bound to the choice and can write it.
    single.setParameter(&number);
    single.setParameter(&choice);
    EXPECT_EQ(press(single, "OUO"), "ttf");
    EXPECT_EQ(joined(choice.writes), "int 4");
    // These two calls have no expectation of their own; they run the drawing and updating paths
    // once on the editor left by all the replacements.
    single.drawStatic();
    EditorCanvas::updateParameterValue();
}

TEST_F(ValueEditors, OkOnAReadOnlyValueLeavesTheReasonAndCancelClearsIt) {
    FakeParameter p = choiceParameter(3);
    p.writeable = 1;
    SingleValueEditor& canvas = SingleValueEditor::getInstance();
    canvas.initialize();
    canvas.setParameter(&p);
    EXPECT_EQ(press(canvas, "O"), "f");
    unsigned short reason[EditorCanvas::kInfoUnits];
    // The expected reason comes from the same text source as the editor's, so the test does not
    // depend on the wording.
    editorSystemText(4, reason, EditorCanvas::kInfoUnits);
    EXPECT_EQ(narrow(EditorCanvas::readOnlyInfo.peekText()), narrow(reason));
    EXPECT_FALSE(canvas.isActive());
    EXPECT_FALSE(EditorCanvas::parameterEditor->editing());
    // A known text is put in first, so the empty string after Cancel can only come from clearing
    // it.
    EditorCanvas::readOnlyInfo.setText("read-only");
    press(canvas, "C");
    EXPECT_EQ(narrow(EditorCanvas::readOnlyInfo.peekText()), "");
}

// The blank editor takes Up, Down, OK and Cancel and leaves the other keys. The apply editor takes
// OK and Cancel alone, and its first OK already writes the value, with no edit to open before it.
TEST_F(ValueEditors, BlankAndApplyEditorsTakeOnlyTheirKeys) {
    BlankEditor& blank = BlankEditor::getInstance();
    EXPECT_EQ(press(blank, "UDOCLRB"), "ttttfff");

    FakeParameter p;
    p.type = 0;
    p.dataType = 26;
    p.value = 12;
    p.text = "Press OK";
    ApplyEditor apply;
    apply.setParameter(&p);
    EXPECT_EQ(narrow(apply.textArea().peekText()), "Press OK");
    EXPECT_EQ(press(apply, "UDLROCB"), "ffffttf");
    EXPECT_EQ(joined(p.writes), "int 12");
}

// The index handler is a plain function pointer with no context argument, so the visited indices
// are collected outside the test, which has to clear them first.
std::vector<unsigned> movedTo;
void recordIndex(unsigned index) {
    movedTo.push_back(index);
}

// With index 2 illegal the legal ones are 0, 1 and 3. From 0, three presses of Up give 1, 3 and 0,
// and two of Down give 3 and 1.
TEST_F(ValueEditors, ArrayIndexWrapsAtBothEndsAndSkipsIllegalIndices) {
    FakeParameter p = numberParameter();
    p.type = 2;
    p.indices = 4;
    p.illegal = {2};
    ArrayValueEditor& array = ArrayValueEditor::getInstance();
    array.initialize();
    movedTo.clear();
    ArrayValueEditor::commonArrayIndexHandler = recordIndex;
    array.setParameter(&p);
    EXPECT_EQ(press(array, "U"), "f"); // the index is not active yet: the selector's key
    EXPECT_EQ(press(array, "OUUUDD"), "tttttt");
    // The extra parentheses keep the commas of the list from being taken as macro arguments.
    EXPECT_EQ((std::vector<unsigned>{1, 3, 0, 3, 1}), movedTo);
    EXPECT_EQ(p.index, 1);
    EXPECT_EQ(array.getIndexEditor().getValue(), 1);
    // The first Back leaves the index; the second finds nothing active and is left to the
    // selector.
    EXPECT_EQ(press(array, "BB"), "tf");
    // The handler is static, so it is taken out again to keep later tests from recording into
    // movedTo.
    ArrayValueEditor::commonArrayIndexHandler = nullptr;
}

TEST_F(ValueEditors, BackThatDeletesACharacterOfAnArrayTextKeepsTheTextEditing) {
    // A Back taken by the text editor as a delete once handed the arrows to the index, so
    // that the text typed for one element was saved into the next.
    FakeParameter p = textParameter("AB");
    p.type = 2;
    p.indices = 3;
    ArrayValueEditor& array = ArrayValueEditor::getInstance();
    array.initialize();
    array.setParameter(&p);
    press(array, "OORRB"); // index, then the element; onto 'A', the gap after it; delete 'A'
    EXPECT_TRUE(EditorCanvas::parameterEditor->editing());
    // After the delete the text is "B" with the cursor in its first gap. The first Up inserts 'A',
    // the second makes it 'B', and OK writes "BB". If the arrows had gone to the index, p.index
    // would have left 0.
    press(array, "UUO");
    EXPECT_EQ(p.index, 0);
    EXPECT_EQ(joined(p.writes), "text BB");
}

} // namespace
