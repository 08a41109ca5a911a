#pragma once

#include <cstddef>
#include <atomic>

// The panel's six bitmap fonts and the 16-bit text functions. Texts are UTF-16 code units ending
// with a 0 unit. A glyph is one block of bytes: advance width, bitmap height, offset (rows
// between the bitmap's last row and the bottom of the line), then the bitmap in 8-pixel-wide
// column strips of height bytes each (the Graphics::drawBitmap layout).
//
// The fonts are static objects; everything runs on the panel thread only.

struct GlyphRow {
    unsigned short code;
    const unsigned char* glyph;
};

// One line of a wrapped text (Font::wrapString): the characters start..end of the text (end is
// start - 1 for an empty line), and whether the line breaks a word that goes on in the next
// line; such a line is shown with a "-" after its last character (Font::copyLine).
struct WrappedLine {
    int start;
    int end;
    bool hyphen;
};

struct GlyphRange {
    const GlyphRow* rows; // sorted by code
    int count;
    const GlyphRange* next;
};

class Font {
public:
    // Vertical part = value / 3 (top, middle, bottom), horizontal part = value % 3 (left,
    // centre, right).
    enum Alignment {
        TopLeft = 0,
        TopCentre = 1,
        TopRight = 2,
        MiddleLeft = 3,
        MiddleCentre = 4,
        MiddleRight = 5,
        BottomLeft = 6,
        BottomCentre = 7,
        BottomRight = 8,
    };
    static constexpr int kMaxSplitLines = 52;
    static constexpr int kLineUnits = 80;

    static Font normalFont;
    static Font tinyReadoutFont;
    static Font normalReadoutFont;
    static Font largeReadoutFont;
    static Font hugeReadoutFont;
    static Font symbolixFont;

    // Style variables: widgets hold a reference to one of them and draw in the font it names,
    // so a style can be pointed at another font in one place.
    static Font* normal;
    static Font* id;
    static Font* normalReadout;
    static Font* symbolix;

    explicit Font(const char* name);
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    const char* name() const { return fontName; }
    static int getNumberFromFont(const Font* font);

    // The glyph of a code, or nullptr.
    const unsigned char* glyph(unsigned short code) const;
    // The line height: the largest height + offset over the glyphs of codes 0..255.
    int fontHeight();
    int stringWidth(const unsigned short* text) const;
    // Splits text into lines of at most width pixels (1 margin plus the advances); fills the
    // index of the first and last character of each line, at most maxLines of them. The number
    // of lines.
    int splitString(const unsigned short* text, int width, int* starts, int* ends,
                    int maxLines = kMaxSplitLines) const;
    // Wraps text for a page the user reads whole: lines of at most width pixels (1 margin plus
    // the advances, the "-" of a broken word included) and of at most maxUnits - 1 units (the
    // "-" included), so that each line drawn in a box of that width is shown uncut. A line ends
    // at a newline, else before the last space or U+2028 in it (the spaces that follow are
    // skipped); a word wider than the line is broken and its first part gets a "-". No character
    // but the skipped spaces and the newlines is left out. The number of lines, at most maxLines;
    // an empty text has none.
    int wrapString(const unsigned short* text, int width, WrappedLine* lines, int maxLines,
                   int maxUnits = kLineUnits) const;
    // Copies one wrapped line, with its "-" when it breaks a word, into out (outUnits units, the
    // 0 included).
    static void copyLine(const unsigned short* text, const WrappedLine& line, unsigned short* out,
                         size_t outUnits);
    static const unsigned short* dots();
    // The index from which the rest of the text, after the cut mark, fits width; 0 when the
    // whole text fits.
    int cutAtStart(int width, const unsigned short* text) const;

    // Draws one glyph with the bottom of the line at row y + line height; its advance.
    int drawChar(int x, int y, unsigned short code, unsigned char* buf);
    // One line in a box. positions (positionsSize bytes, may be null) receives the top row of
    // the line, then the column just left of each drawn character; the entries after the last
    // character receive the last column of the drawn text.
    void drawString(int x, int y, int w, int h, const unsigned short* text, int alignment,
                    unsigned char* positions, unsigned char* buf, bool cutAtStart,
                    size_t positionsSize = 0);
    void drawMultiLineString(int x, int y, int w, int h, const unsigned short* text, int alignment);
    // One glyph on a fixed 9-row line; nothing drawn (but the width returned) when it would
    // pass column 127.
    int drawChar9pt(int x, int y, unsigned short code, unsigned char* buf) const;

    static bool isCombiningMark(unsigned short code);

private:
    friend void attachFontRanges();
    int advance(unsigned short code) const;

    const char* fontName;
    const GlyphRange* ranges = nullptr;
    int height = -1;
    // The advances of codes 0..127, looked up once: a width is asked for every character of
    // every read-out at each panel tick.
    mutable std::atomic<bool> asciiReady{false};
    mutable short asciiAdvance[128] = {};
    // Placement of combining marks over the previous character drawn.
    int lastBaseX = 0;
    int lastBaseWidth = 0;
    int lastShift = 0;
    bool lastWasMarkAbove = false;
};

// 16-bit string functions (all static). Byte strings are widened one byte to one unit.
class Unicode {
public:
    static size_t strlen(const unsigned short* s);
    static size_t strlen(const char* s);
    static unsigned short* strncpy(unsigned short* d, const unsigned short* s, size_t n);
    static unsigned short* strncpy(unsigned short* d, const char* s, size_t n);
    static unsigned short* strcpy(unsigned short* d, const unsigned short* s);
    static unsigned short* strcpy(unsigned short* d, const char* s);
    static unsigned short* strncat(unsigned short* d, const unsigned short* s, size_t n);
    static unsigned short* strncat(unsigned short* d, const char* s, size_t n);
    static unsigned short* strcat(unsigned short* d, const unsigned short* s);
    static unsigned short* strcat(unsigned short* d, const char* s);
    static int strcmp(const unsigned short* a, const unsigned short* b);
    static int strcmp(const char* a, const unsigned short* b);
    static unsigned short* strtok_r(unsigned short* s, const char* delims, unsigned short** save);
};
