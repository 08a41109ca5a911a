// The bitmap fonts: the metrics the panel depends on, widths, splitting, cutting, alignment and
// a few rendered strings; and the 16-bit string functions.

#include "panelui/Font.h"
#include "panelui/Graphics.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using U16 = std::vector<unsigned short>;

U16 u16(const std::string& s) {
    U16 out;
    for (unsigned char c : s)
        out.push_back(c);
    out.push_back(0);
    return out;
}

Font* fonts[] = {&Font::normalFont,       &Font::tinyReadoutFont, &Font::normalReadoutFont,
                 &Font::largeReadoutFont, &Font::hugeReadoutFont, &Font::symbolixFont};

struct Metric {
    int font;
    unsigned short code;
    int width, height, offset;
};

TEST(FontData, BindingMetrics) {
    const Metric metrics[] = {
        {0, 0x20, 3, 0, 0},    {0, 0x30, 6, 7, 1},    {0, 0x41, 6, 7, 1},    {0, 0x2E, 2, 1, 1},
        {2, 0x30, 6, 7, 1},    {4, 0x30, 14, 20, 3},  {5, 0x41, 11, 9, 0},   {4, 0x7B, -1, 38, -1},
        {4, 0x7C, -1, 38, -1}, {4, 0x7D, -1, 38, -1}, {4, 0x7E, -1, 38, -1},
    };
    for (const Metric& m : metrics) {
        const unsigned char* g = fonts[m.font]->glyph(m.code);
        ASSERT_NE(g, nullptr) << m.font << " " << m.code;
        if (m.width >= 0) {
            EXPECT_EQ(g[0], m.width) << "font " << m.font << " code " << m.code;
        }
        EXPECT_EQ(g[1], m.height) << "font " << m.font << " code " << m.code;
        if (m.offset >= 0) {
            EXPECT_EQ(g[2], m.offset) << "font " << m.font << " code " << m.code;
        }
    }
    const int heights[] = {9, 5, 9, 14, 41, 9};
    const char* names[] = {"Normal",       "TinyReadout", "NormalReadout",
                           "LargeReadout", "HugeReadout", "Symbolix"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fonts[i]->fontHeight(), heights[i]) << names[i];
        EXPECT_STREQ(fonts[i]->name(), names[i]);
        EXPECT_EQ(Font::getNumberFromFont(fonts[i]), i);
    }
    Font other("Other");
    EXPECT_EQ(Font::getNumberFromFont(&other), -1);
}

// The colon of the normal and large fonts was an emboldened pair of crosses that read as a
// double dagger, and a clock "hh:mm" did not fit the head line's 28 pixels: ':' is two plain
// dots, one above the other, in every text font.
TEST(FontData, ColonIsTwoPlainDotsInEveryTextFont) {
    for (int f = 0; f < 5; ++f) {
        SCOPED_TRACE(fonts[f]->name());
        const unsigned char* g = fonts[f]->glyph(':');
        ASSERT_NE(g, nullptr);
        const int w = g[0], h = g[1];
        auto lit = [&](int x, int y) {
            return x >= 0 && y >= 0 && x < w && y < h &&
                   (g[3 + (x / 8) * h + y] & (0x80 >> (x % 8)));
        };
        // Each run of lit rows is one dot; a dot is a filled rectangle.
        std::vector<std::pair<int, int>> dots; // first and last row
        for (int y = 0; y < h; ++y) {
            bool any = false;
            for (int x = 0; x < w; ++x)
                any = any || lit(x, y);
            if (any && (dots.empty() || dots.back().second != y - 1))
                dots.emplace_back(y, y);
            else if (any)
                dots.back().second = y;
        }
        ASSERT_EQ(dots.size(), 2u);
        for (const auto& [top, bottom] : dots) {
            int left = w, right = -1;
            for (int x = 0; x < w; ++x)
                if (lit(x, top)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            for (int y = top; y <= bottom; ++y)
                for (int x = 0; x < w; ++x)
                    EXPECT_EQ(lit(x, y), x >= left && x <= right) << "row " << y << " col " << x;
        }
    }
    EXPECT_LE(Font::normal->stringWidth(u16("23:58").data()), 28);
}

TEST(FontData, GlyphRangesAndFixedWidthDigits) {
    const std::pair<int, std::vector<std::pair<int, int>>> ranges[] = {
        {0, {{0x20, 0x80}, {0x82, 0x8B}, {0xA1, 0x17F}}},
        {1, {{0x20, 0x20}, {0x28, 0x29}, {0x2B, 0x3A}, {0x3C, 0x3C}}},
        {5, {{0x20, 0x23}, {0x30, 0x42}}},
    };
    for (const auto& [font, spans] : ranges) {
        int count = 0;
        for (unsigned code = 0; code < 0x10000; ++code)
            if (fonts[font]->glyph(static_cast<unsigned short>(code)) != nullptr)
                ++count;
        int expected = 0;
        for (const auto& [lo, hi] : spans) {
            expected += hi - lo + 1;
            EXPECT_NE(fonts[font]->glyph(static_cast<unsigned short>(lo)), nullptr);
            EXPECT_NE(fonts[font]->glyph(static_cast<unsigned short>(hi)), nullptr);
        }
        EXPECT_EQ(count, expected) << "font " << font;
    }
    EXPECT_EQ(Font::normalFont.glyph(0x81), nullptr);
    for (int font : {1, 2, 3, 4}) {
        const int width = fonts[font]->glyph('0')[0];
        for (unsigned short d = '1'; d <= '9'; ++d)
            EXPECT_EQ(fonts[font]->glyph(d)[0], width) << "font " << font << " digit " << d;
    }
}

TEST(FontText, WidthsAndCutMark) {
    EXPECT_EQ(Font::normalFont.stringWidth(u16("A.").data()), 8);
    EXPECT_EQ(Font::normalFont.stringWidth(u16("").data()), 0);
    EXPECT_EQ(Font::normalFont.stringWidth(nullptr), 0);
    const unsigned short withMissing[] = {'A', 0x0E31, 0x4E00, 0};
    EXPECT_EQ(Font::normalFont.stringWidth(withMissing), 6);
    EXPECT_EQ(Unicode::strcmp(Font::dots(), u16("...").data()), 0);
    // "ABCD" is 24 wide; in 20 columns the cut mark (6) and the end "CD" (12) + margin fit.
    EXPECT_EQ(Font::normalFont.cutAtStart(20, u16("ABCD").data()), 2);
    EXPECT_EQ(Font::normalFont.cutAtStart(25, u16("ABCD").data()), 0);
}

struct SplitCase {
    std::string text;
    int width;
    std::vector<std::pair<int, int>> lines;
};

TEST(FontText, SplitString) {
    const SplitCase cases[] = {
        {"", 50, {}},
        {"A\nB", 50, {{0, 0}, {2, 2}}},
        // "AB CD" is 6+6+3+6+6; at width 20 the line ends before the space and the next line
        // starts after it.
        {"AB CD", 20, {{0, 1}, {3, 4}}},
        // The line ends before the last space seen; the spaces after it are skipped.
        {"AB   CD", 20, {{0, 2}, {5, 6}}},
        {"ABCDEF", 20, {{0, 2}, {3, 5}}},
        {"AB CD", 50, {{0, 4}}},
        // A character wider than the line gets a line of its own instead of none.
        {"AB", 5, {{0, 0}, {1, 1}}},
    };
    for (const SplitCase& c : cases) {
        int starts[8], ends[8];
        const int n = Font::normalFont.splitString(u16(c.text).data(), c.width, starts, ends, 8);
        std::vector<std::pair<int, int>> got;
        for (int i = 0; i < n; ++i)
            got.emplace_back(starts[i], ends[i]);
        EXPECT_EQ(got, c.lines) << '"' << c.text << "\" in " << c.width;
    }
    int starts[2], ends[2];
    EXPECT_EQ(Font::normalFont.splitString(u16("A\nB\nC\nD").data(), 50, starts, ends, 2), 2);
}

// Pages the user reads whole were sliced by character count and lost what the font could not
// fit; wrapping goes by pixels, breaks a too-long word with "-" and leaves out nothing but the
// spaces it breaks at and the newlines.
TEST(FontText, WrapStringBreaksByPixelsAndHyphenatesLongWords) {
    const Font& f = Font::normalFont;
    const auto width = [&](const std::string& s) { return f.stringWidth(u16(s).data()) + 1; };
    ASSERT_EQ(width("-"), 7) << "the cases below assume a 6-pixel hyphen";
    struct WrapCase {
        std::string text;
        int width;
        int maxUnits;
        std::vector<std::string> lines;
    };
    const WrapCase cases[] = {
        {"", 50, 80, {}},
        {"AAAA AAAA", width("AAAA"), 80, {"AAAA", "AAAA"}},
        // The space that would overflow ends the line, however many follow it.
        {"AAAA   AA", width("AAAA"), 80, {"AAAA", "AA"}},
        {"AAAA   AA", width("AAAA  "), 80, {"AAAA", "AA"}},
        {"AA AA AAAA", width("AA AA"), 80, {"AA AA", "AAAA"}},
        {"A\nB", 50, 80, {"A", "B"}},
        {"A\n\nB", 50, 80, {"A", "", "B"}},
        // A word wider than the line: pieces that leave room for the hyphen.
        {"AAAAAAAA", width("AAA-"), 80, {"AAA-", "AAA-", "AA"}},
        {"AA AAAAAAAA", width("AAA-"), 80, {"AA", "AAA-", "AAA-", "AA"}},
        // A line holds at most maxUnits - 1 units, the hyphen included.
        {"AAAAAAAA", 500, 5, {"AAA-", "AAA-", "AA"}},
        {"AAA AAA", 500, 5, {"AAA", "AAA"}},
        // Not even one character and the hyphen fit: one character a line.
        {"AAA", width("A"), 80, {"A", "A", "A"}},
        {"For support, contact your service partner.  ",
         115,
         80,
         {"For support, contact", "your service partner."}},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << '"' << c.text << "\" in " << c.width << "/" << c.maxUnits);
        const U16 text = u16(c.text);
        WrappedLine wrapped[16];
        const int n = f.wrapString(text.data(), c.width, wrapped, 16, c.maxUnits);
        std::vector<std::string> got;
        for (int i = 0; i < n; ++i) {
            unsigned short line[80];
            Font::copyLine(text.data(), wrapped[i], line, 80);
            std::string s;
            for (int k = 0; line[k] != 0; ++k)
                s.push_back(static_cast<char>(line[k]));
            EXPECT_LE(f.stringWidth(line) + 1, std::max(c.width, width(s))) << s;
            got.push_back(s);
        }
        EXPECT_EQ(got, c.lines);
    }
    // No more lines than asked for.
    WrappedLine two[2];
    EXPECT_EQ(f.wrapString(u16("A\nB\nC").data(), 50, two, 2), 2);
}

class Rendering : public ::testing::Test {
protected:
    void SetUp() override { std::memset(Graphics::frameBuffer, 0, Graphics::kBytes); }
    void TearDown() override { std::memset(Graphics::frameBuffer, 0, Graphics::kBytes); }
    static bool lit(int x, int y) {
        return (Graphics::frameBuffer[y * 16 + x / 8] & (0x80 >> (x % 8))) != 0;
    }
    static std::vector<std::pair<int, int>> litPixels() {
        std::vector<std::pair<int, int>> out;
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 128; ++x)
                if (lit(x, y))
                    out.emplace_back(x, y);
        return out;
    }
    static bool blank() { return litPixels().empty(); }
};

TEST_F(Rendering, FullStopLandsWhereTheAlignmentPutsIt) {
    struct Case {
        int alignment;
        std::pair<int, int> pixel;
    };
    // Box (10, 20) 20 x 19; the text is 2 + 1 wide; the 1-row glyph sits 1 row above the line's
    // bottom (9 rows).
    for (const Case& c : {Case{Font::TopLeft, {11, 27}}, Case{Font::TopCentre, {19, 27}},
                         Case{Font::TopRight, {28, 27}}, Case{Font::MiddleLeft, {11, 32}},
                         Case{Font::BottomRight, {28, 37}}}) {
        std::memset(Graphics::frameBuffer, 0, Graphics::kBytes);
        Font::normalFont.drawString(10, 20, 20, 19, u16(".").data(), c.alignment, nullptr,
                                    Graphics::frameBuffer, false);
        EXPECT_EQ(litPixels(), (std::vector<std::pair<int, int>>{c.pixel}))
            << "alignment " << c.alignment;
    }
}

TEST_F(Rendering, TextIsCutWithTheMarkOnlyWhenItDoesNotFit) {
    const U16 text = u16("ABC"); // 18 wide
    unsigned char positions[8] = {};
    Font::normalFont.drawString(0, 0, 19, 9, text.data(), Font::TopLeft, positions,
                                Graphics::frameBuffer, false, sizeof positions);
    EXPECT_EQ(std::vector<int>(positions, positions + 5), (std::vector<int>{0, 0, 6, 12, 18}));
    EXPECT_FALSE(blank());

    std::memset(Graphics::frameBuffer, 0, Graphics::kBytes);
    Font::normalFont.drawString(0, 0, 18, 9, text.data(), Font::TopLeft, positions,
                                Graphics::frameBuffer, false, sizeof positions);
    // One letter (6) fits beside the mark (6 + 1): "A..." drawn, columns 1..12.
    EXPECT_EQ(std::vector<int>(positions, positions + 6), (std::vector<int>{0, 0, 6, 8, 10, 12}));
    EXPECT_FALSE(lit(12, 7));
    EXPECT_TRUE(lit(7, 7) && lit(9, 7) && lit(11, 7)); // the three full stops

    std::memset(Graphics::frameBuffer, 0, Graphics::kBytes);
    Font::normalFont.drawString(0, 0, 6, 9, text.data(), Font::TopLeft, nullptr,
                                Graphics::frameBuffer, false);
    EXPECT_TRUE(blank()); // narrower than the mark
    Font::normalFont.drawString(0, 0, 40, 8, text.data(), Font::TopLeft, nullptr,
                                Graphics::frameBuffer, false);
    EXPECT_TRUE(blank()); // lower than the line
}

TEST_F(Rendering, MultiLineNeedsRoomAndSplitsOnlyForTwoLinesOrMore) {
    const U16 text = u16("AB CD");
    Font::normalFont.drawMultiLineString(0, 0, 20, 8, text.data(), Font::TopLeft);
    EXPECT_TRUE(blank());
    Font::normalFont.drawMultiLineString(0, 0, 20, 17, text.data(), Font::TopLeft);
    // One line of room: "AB CD" is cut ("A..."), not split: nothing below row 8.
    for (auto [x, y] : litPixels())
        EXPECT_LT(y, 9);
    std::memset(Graphics::frameBuffer, 0, Graphics::kBytes);
    Font::normalFont.drawMultiLineString(0, 0, 20, 18, text.data(), Font::TopLeft);
    bool secondLine = false;
    for (auto [x, y] : litPixels())
        secondLine = secondLine || y >= 9;
    EXPECT_TRUE(secondLine);
}

TEST_F(Rendering, NinePointCharactersStopAtTheRightEdge) {
    EXPECT_EQ(Font::normalReadoutFont.drawChar9pt(125, 0, 'A', Graphics::frameBuffer), 6);
    EXPECT_TRUE(blank());
    EXPECT_EQ(Font::normalReadoutFont.drawChar9pt(0, 0, '.', Graphics::frameBuffer), 2);
    EXPECT_EQ(litPixels(), (std::vector<std::pair<int, int>>{{0, 7}}));
    // drawChar does not draw a glyph whose line would pass the last row.
    EXPECT_EQ(Font::normalFont.drawChar(0, 72, 'A', Graphics::frameBuffer), 0);
}

TEST(SecondBufferText, ClearsItsBoxAndStaysInside) {
    std::memset(FPFGraphics::fpfBuffer, 0xFF, FPFGraphics::kBytes);
    FPFGraphics::drawString(0, 51, 20, 9, u16(".").data(), Font::normalFont, Font::TopLeft);
    for (int y = 51; y < 60; ++y)
        for (int x = 0; x < 20; ++x) {
            const bool lit = FPFGraphics::fpfBuffer[y * 16 + x / 8] & (0x80 >> (x % 8));
            EXPECT_EQ(lit, x == 1 && y == 58) << x << "," << y;
        }
    EXPECT_EQ(FPFGraphics::fpfBuffer[50 * 16], 0xFF);
    // A box leaving the 60 rows changes nothing.
    const std::vector<unsigned char> before(FPFGraphics::fpfBuffer,
                                            FPFGraphics::fpfBuffer + FPFGraphics::kBytes);
    FPFGraphics::drawString(0, 52, 20, 9, u16(".").data(), Font::normalFont, Font::TopLeft);
    EXPECT_EQ(std::vector<unsigned char>(FPFGraphics::fpfBuffer,
                                         FPFGraphics::fpfBuffer + FPFGraphics::kBytes),
              before);
    std::memset(FPFGraphics::fpfBuffer, 0, FPFGraphics::kBytes);
}

TEST(Unicode16, StringFunctions) {
    unsigned short d[8];
    std::fill(std::begin(d), std::end(d), 0xFFFF);
    Unicode::strncpy(d, "abc", 2);
    EXPECT_EQ(d[1], 'b');
    EXPECT_EQ(d[2], 0xFFFF); // no terminator after n units
    Unicode::strncpy(d, "\xE9", 8);
    EXPECT_EQ(d[0], 0xE9); // bytes widen unsigned
    EXPECT_EQ(d[1], 0);
    Unicode::strcpy(d, "ab");
    Unicode::strncat(d, "cdef", 2);
    EXPECT_EQ(d[4], 0xFFFF); // under the strncpy rule: no terminator after n units
    d[4] = 0;
    EXPECT_EQ(Unicode::strcmp("abcd", d), 0);
    EXPECT_EQ(Unicode::strlen(d), 4U);
    EXPECT_EQ(Unicode::strlen(static_cast<const unsigned short*>(nullptr)), 0U);
    EXPECT_LT(Unicode::strcmp("abca", d), 0);
    Unicode::strcat(d, u16("x").data());
    EXPECT_EQ(Unicode::strcmp(u16("abcdx").data(), d), 0);

    U16 text = u16("  one, two,,three ");
    unsigned short* save = nullptr;
    std::vector<std::string> tokens;
    for (unsigned short* t = Unicode::strtok_r(text.data(), " ,", &save); t != nullptr;
         t = Unicode::strtok_r(nullptr, " ,", &save)) {
        std::string s;
        for (; *t != 0; ++t)
            s += static_cast<char>(*t);
        tokens.push_back(s);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"one", "two", "three"}));
}

} // namespace
