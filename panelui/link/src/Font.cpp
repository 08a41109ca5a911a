/*
 * Looks up bitmap glyphs, measures and wraps text with them and draws it into one-bit pixel
 * buffers, and adds C-style routines for zero-terminated 16-bit text. Measuring and drawing share
 * glyph(), which searches the tables behind a font's ranges pointer; those pointers are set once
 * the sixth static font is constructed. Wrapping yields index pairs into the caller's text, and
 * drawString turns one line into drawChar calls that end in Graphics::drawBitmap. drawChar keeps
 * the place of the last base character between calls, so combining marks must be drawn after it.
 */
#include "panelui/Font.h"

#include "panelui/Graphics.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

const unsigned char kEmptyGlyph[3] = {0, 0, 0};

#include "FontGlyphs.inc"

template <size_t N> constexpr int countOf(const GlyphRow (&)[N]) {
    return static_cast<int>(N);
}

const GlyphRange kNormalRange = {rows_normal, countOf(rows_normal), nullptr};
const GlyphRange kTinyRange = {rows_tinyReadout, countOf(rows_tinyReadout), nullptr};
const GlyphRange kLargeRange = {rows_largeReadout, countOf(rows_largeReadout), nullptr};
const GlyphRange kHugeRange = {rows_hugeReadout, countOf(rows_hugeReadout), nullptr};
const GlyphRange kSymbolRange = {rows_symbolix, countOf(rows_symbolix), nullptr};

constexpr int kFontCount = 6;
int fontsConstructed = 0;
const unsigned short kDots[4] = {'.', '.', '.', 0};
constexpr int kScreenLastRow = Graphics::kHeight - 1;
constexpr int kScreenLastColumn = Graphics::kWidth - 1;
constexpr int k9ptLine = 9;
constexpr unsigned short kNewline = 0x000A;
constexpr unsigned short kLineSeparator = 0x2028;
constexpr unsigned short kHyphen = '-';

int glyphWidth(const unsigned char* g) {
    return g[0];
}
int glyphHeight(const unsigned char* g) {
    return g[1];
}
// Empty rows between the glyph's bottom and the bottom of the text line. The bitmap itself starts
// right after this byte, at g + 3.
int glyphOffset(const unsigned char* g) {
    return g[2];
}

bool isMarkAbove(unsigned short c) {
    return c == 0x0E31 || (c >= 0x0E34 && c <= 0x0E37) || (c >= 0x0E47 && c <= 0x0E4E);
}
bool isMarkBelow(unsigned short c) {
    return c >= 0x0E38 && c <= 0x0E3A;
}

// The shift a base character gives to the marks above it.
int markShiftAfter(unsigned short base) {
    if (base == 0x0E1B || base == 0x0E1D || base == 0x0E1F)
        return 2;
    if (base == 0x0E2C)
        return 4;
    return 0;
}

} // namespace

void attachFontRanges() {
    Font::normalFont.ranges = &kNormalRange;
    Font::tinyReadoutFont.ranges = &kTinyRange;
    Font::normalReadoutFont.ranges = &kNormalRange;
    Font::largeReadoutFont.ranges = &kLargeRange;
    Font::hugeReadoutFont.ranges = &kHugeRange;
    Font::symbolixFont.ranges = &kSymbolRange;
}

// The definitions below are constructed in order, so the sixth one triggers attachment, when the
// member initialisers of all six are done and cannot overwrite the pointers. A further Font
// constructed before them would bring the count up early.
Font::Font(const char* name) : fontName(name) {
    if (++fontsConstructed == kFontCount)
        attachFontRanges();
}

Font Font::normalFont("Normal");
Font Font::tinyReadoutFont("TinyReadout");
Font Font::normalReadoutFont("NormalReadout");
Font Font::largeReadoutFont("LargeReadout");
Font Font::hugeReadoutFont("HugeReadout");
Font Font::symbolixFont("Symbolix");

int Font::getNumberFromFont(const Font* font) {
    const Font* const fonts[kFontCount] = {&normalFont,       &tinyReadoutFont, &normalReadoutFont,
                                           &largeReadoutFont, &hugeReadoutFont, &symbolixFont};
    for (int i = 0; i < kFontCount; ++i)
        if (fonts[i] == font)
            return i;
    return -1;
}

// Binary search in each range of the chain, so the rows of a table must be sorted by ascending
// code. The first range that holds the code wins. An empty table leaves hi at -1 and is passed
// over; a code found nowhere gives null.
const unsigned char* Font::glyph(unsigned short code) const {
    for (const GlyphRange* r = ranges; r != nullptr; r = r->next) {
        int lo = 0;
        int hi = r->count - 1;
        while (lo <= hi) {
            const int mid = (lo + hi) / 2;
            if (r->rows[mid].code == code)
                return r->rows[mid].glyph;
            if (r->rows[mid].code < code)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
    }
    return nullptr;
}

// Codes below 128 come from a width table that is filled on first use; others are looked up each
// time. With no ranges attached yet the table is bypassed, so widths of 0 from that early state
// are not cached.
int Font::advance(unsigned short code) const {
    if (code < 128 && ranges != nullptr) {
        // Acquire pairs with the release store below: a thread that sees true also sees all 128
        // widths.
        if (!asciiReady.load(std::memory_order_acquire)) {
            static std::mutex filling;
            std::lock_guard<std::mutex> lock(filling);
            if (!asciiReady.load(std::memory_order_relaxed)) {
                for (unsigned short c = 0; c < 128; ++c) {
                    const unsigned char* g = isCombiningMark(c) ? nullptr : glyph(c);
                    asciiAdvance[c] = static_cast<short>(g != nullptr ? glyphWidth(g) : 0);
                }
                asciiReady.store(true, std::memory_order_release);
            }
        }
        return asciiAdvance[code];
    }
    if (isCombiningMark(code))
        return 0;
    const unsigned char* g = glyph(code);
    return g != nullptr ? glyphWidth(g) : 0;
}

bool Font::isCombiningMark(unsigned short code) {
    return isMarkAbove(code) || isMarkBelow(code);
}

// The line height is the highest sum of glyph height and offset among codes 0 to 255; higher codes
// do not count. A negative height means not yet computed, and the result is kept for later calls.
int Font::fontHeight() {
    if (height < 0) {
        int h = 0;
        for (unsigned code = 0; code < 256; ++code)
            if (const unsigned char* g = glyph(static_cast<unsigned short>(code)))
                h = std::max(h, glyphHeight(g) + glyphOffset(g));
        height = h;
    }
    return height;
}

int Font::stringWidth(const unsigned short* text) const {
    int w = 0;
    for (const unsigned short* c = text; c != nullptr && *c != 0; ++c)
        w += advance(*c);
    return w;
}

const unsigned short* Font::dots() {
    return kDots;
}

// Breaks greedily and stores inclusive index pairs into text, at most maxLines of them; text
// beyond that is left out. With width 20 and every character 6 wide, "AB CD" reaches 19 after the
// space and C would make 25, so the lines are 0..1 and 3..4.
int Font::splitString(const unsigned short* text, int width, int* starts, int* ends,
                      int maxLines) const {
    const int n = static_cast<int>(Unicode::strlen(text));
    int lines = 0;
    int i = 0;
    while (i < n && lines < maxLines) {
        const int start = i;
        int end = n - 1;
        int next = n;
        // Starts at 1 for the blank column at the left that drawString also counts.
        int lineWidth = 1;
        int lastBreak = -1;
        for (int j = start; j < n; ++j) {
            const unsigned short c = text[j];
            // The newline belongs to neither line. An empty line gets end = start - 1, which later
            // gives a length of 0.
            if (c == kNewline) {
                end = j - 1;
                next = j + 1;
                break;
            }
            const int adv = advance(c);
            if (lineWidth + adv > width) {
                // Spaces at the break are dropped, while a line separator there is kept and opens
                // the next line.
                if (lastBreak > start) {
                    end = lastBreak - 1;
                    next = lastBreak;
                    if (text[next] == ' ')
                        while (next < n && text[next] == ' ')
                            ++next;
                } else {
                    end = j - 1;
                    next = j;
                }
                if (end < start) { // one character wider than the line: it gets a line
                    end = j;
                    next = j + 1;
                }
                break;
            }
            if ((c == ' ' || c == kLineSeparator) && j > start)
                lastBreak = j;
            lineWidth += adv;
        }
        starts[lines] = start;
        ends[lines] = end;
        ++lines;
        i = next;
    }
    return lines;
}

// Like splitString, but a word that has to be cut can get a hyphen, and a line also obeys a limit
// in units. One of maxUnits is set aside for the terminating zero that copyLine writes.
int Font::wrapString(const unsigned short* text, int width, WrappedLine* lines, int maxLines,
                     int maxUnits) const {
    const int n = static_cast<int>(Unicode::strlen(text));
    const int hyphenWidth = advance(kHyphen);
    const int unitsPerLine = std::max(1, maxUnits - 1);
    int count = 0;
    int i = 0;
    while (i < n && count < maxLines) {
        const int start = i;
        WrappedLine line{start, n - 1, false};
        int next = n;
        int lineWidth = 1;
        int lastBreak = -1;
        for (int j = start; j < n; ++j) {
            const unsigned short c = text[j];
            if (c == kNewline) {
                line.end = j - 1;
                next = j + 1;
                break;
            }
            const int adv = advance(c);
            if (lineWidth + adv <= width && j - start < unitsPerLine) {
                if ((c == ' ' || c == kLineSeparator) && j > start)
                    lastBreak = j;
                lineWidth += adv;
                continue;
            }
            if (c == ' ' && j > start)
                lastBreak = j; // the word before it fills the line exactly
            if (lastBreak > start) {
                line.end = lastBreak - 1;
                while (line.end > start && text[line.end] == ' ')
                    --line.end;
                next = lastBreak;
                while (next < n && text[next] == ' ')
                    ++next;
            } else {
                // One word wider than the line: as much of it as leaves room for the "-".
                int end = j - 1;
                int w = lineWidth;
                // The two tests add the hyphen to the pixels and to the units. With width 20,
                // letters 6 wide and a 4-wide hyphen, "ABCDE" overflows at D with w 19; 23 is too
                // wide, so C goes too and 13 + 4 fits: "AB-", then "CDE".
                while (end >= start &&
                       (w + hyphenWidth > width || end - start + 2 > unitsPerLine)) {
                    w -= advance(text[end]);
                    --end;
                }
                // A combining mark stays with the character it sits on.
                while (end > start && isCombiningMark(text[end + 1]))
                    --end;
                if (end < start) {
                    // Not even one character and the "-" fit: the character alone.
                    end = start;
                    while (end + 1 < n && isCombiningMark(text[end + 1]))
                        ++end;
                } else {
                    line.hyphen = true;
                }
                line.end = end;
                next = end + 1;
            }
            break;
        }
        lines[count++] = line;
        i = next;
    }
    return count;
}

// Copies at most outUnits - 1 units, terminates the result and drops the hyphen if it no longer
// fits. A line with end before start gives an empty string.
void Font::copyLine(const unsigned short* text, const WrappedLine& line, unsigned short* out,
                    size_t outUnits) {
    if (outUnits == 0)
        return;
    size_t k = 0;
    for (int j = line.start; j <= line.end && k + 1 < outUnits; ++j)
        out[k++] = text[j];
    if (line.hyphen && k + 1 < outUnits)
        out[k++] = kHyphen;
    out[k] = 0;
}

// Finds the index from which the tail fits behind the dots: 0 if the whole text fits without them,
// the text length if no character does. With width 20, letters 6 wide and dots 6 in all, "ABCDE"
// drops A, B and C until 6 + 1 + 12 = 19 fits, and 3 is returned.
int Font::cutAtStart(int width, const unsigned short* text) const {
    if (stringWidth(text) + 1 <= width)
        return 0;
    const int n = static_cast<int>(Unicode::strlen(text));
    const int dotsWidth = stringWidth(kDots);
    int rest = stringWidth(text);
    for (int i = 0; i < n; ++i) {
        if (dotsWidth + 1 + rest <= width)
            return i;
        rest -= advance(text[i]);
    }
    return n;
}

// Draws one character and returns how far the pen moves: 0 for a missing glyph, one too low on the
// screen, or a combining mark. A base character that gets past these checks becomes the anchor for
// the marks after it.
int Font::drawChar(int x, int y, unsigned short code, unsigned char* buf) {
    const unsigned char* g = glyph(code);
    if (g == nullptr)
        return 0;
    const int lineHeight = fontHeight();
    if (y + lineHeight - glyphOffset(g) > kScreenLastRow)
        return 0;
    // The glyph's bottom stands offset rows above the line's bottom. For line height 12, glyph
    // height 7 and offset 3 it covers rows y + 2 to y + 8.
    int top = y + lineHeight - glyphHeight(g) - glyphOffset(g);
    int left = x;
    if (isCombiningMark(code)) {
        const int w = glyphWidth(g);
        if (isMarkAbove(code)) {
            // A mark narrower than its base is aligned to the base's right edge and moved left by
            // the shift. A base at 40, 8 wide, with a mark 5 wide and shift 2 puts it at 41.
            left = w >= lastBaseWidth ? lastBaseX : lastBaseX + lastBaseWidth - w - lastShift;
            if (lastWasMarkAbove)
                top -= 2;
            lastWasMarkAbove = true;
        } else {
            left = lastBaseX + lastBaseWidth - w - 1;
        }
        // drawBitmap drops a bitmap with a negative x whole, so the column is held at 0.
        Graphics::drawBitmap(std::max(left, 0), top, w, glyphHeight(g), g + 3, buf);
        return 0;
    }
    Graphics::drawBitmap(left, top, glyphWidth(g), glyphHeight(g), g + 3, buf);
    lastBaseX = x;
    lastBaseWidth = glyphWidth(g);
    lastShift = markShiftAfter(code);
    lastWasMarkAbove = false;
    return glyphWidth(g);
}

// Draws one line, cut with dots when it is wider than w. alignment / 3 picks top, middle or bottom
// and alignment % 3 left, centre or right, so 5 means middle and right. If h is below the line
// height, or the text is too wide and the dots alone fill w, nothing is drawn and positions stays
// untouched.
void Font::drawString(int x, int y, int w, int h, const unsigned short* text, int alignment,
                      unsigned char* positions, unsigned char* buf, bool cutAtStartFlag,
                      size_t positionsSize) {
    const int textWidth = stringWidth(text) + 1;
    const int lineHeight = fontHeight();
    const int vertical = alignment / 3;
    const int horizontal = alignment % 3;
    if (lineHeight < h)
        y += vertical == 1 ? (h - lineHeight) / 2 : (vertical == 2 ? h - lineHeight : 0);
    int cx = x + 1;
    if (horizontal == 1 && textWidth < w)
        cx = x + (w - textWidth) / 2 + 1;
    else if (horizontal == 2 && textWidth < w)
        cx = x + w - textWidth + 1;

    // The line as drawn, built in a fixed buffer.
    unsigned short line[kLineUnits * 2 + 4];
    const size_t capacity = sizeof line / sizeof line[0] - 1;
    size_t used = 0;
    const auto append = [&](const unsigned short* from, size_t count) {
        count = std::min(count, capacity - used);
        std::copy(from, from + count, line + used);
        used += count;
    };
    const size_t length = Unicode::strlen(text);
    if (textWidth > w) {
        const int dotsWidth = stringWidth(kDots);
        if (dotsWidth >= w)
            return;
        if (cutAtStartFlag) {
            const int from = cutAtStart(w, text);
            append(kDots, 3);
            append(text + from, length - static_cast<size_t>(from));
        } else {
            // Room for the left column and the dots is reserved first. With w 20, dots 6 and
            // letters 6 wide the sum runs 7, 13, 19, so two letters stay.
            int running = dotsWidth + 1;
            size_t taken = 0;
            while (taken < length && running + advance(text[taken]) <= w)
                running += advance(text[taken++]);
            append(text, taken);
            append(kDots, 3);
        }
    } else {
        append(text, length);
    }
    line[used] = 0;
    if (h < lineHeight)
        return;

    // Slot 0 holds y, then comes the left edge of each drawn character, dots included, then the
    // end of the text, repeated to fill the array. Two letters 6 wide at x 10 give y, 10, 16, 22,
    // 22 and so on. Values are cut to eight bits.
    size_t slot = 0;
    if (positions != nullptr && positionsSize > 0)
        positions[slot++] = static_cast<unsigned char>(y);
    for (size_t i = 0; i < used; ++i) {
        if (positions != nullptr && slot < positionsSize)
            positions[slot++] = static_cast<unsigned char>(cx - 1);
        cx += drawChar(cx, y, line[i], buf);
    }
    while (positions != nullptr && slot < positionsSize)
        positions[slot++] = static_cast<unsigned char>(cx - 1);
}

// Room for one line uses drawString with its dots; for more, the text is split and each line is
// drawn into Graphics::frameBuffer.
void Font::drawMultiLineString(int x, int y, int w, int h, const unsigned short* text,
                               int alignment) {
    const int lineHeight = fontHeight();
    if (lineHeight == 0)
        return;
    const int fit = h / lineHeight;
    if (fit == 0)
        return;
    if (fit == 1) {
        drawString(x, y, w, h, text, alignment, nullptr, Graphics::frameBuffer, false);
        return;
    }
    int starts[kMaxSplitLines];
    int ends[kMaxSplitLines];
    const int lines = splitString(text, w, starts, ends, kMaxSplitLines);
    const int block = std::min(lines, fit) * lineHeight;
    const int vertical = alignment / 3;
    if (block <= h)
        y += vertical == 1 ? (h - block) / 2 : (vertical == 2 ? h - block : 0);
    const int bottom = y + h;
    for (int k = 0, top = y; k < lines && k < fit && bottom - top >= lineHeight;
         ++k, top += lineHeight) {
        unsigned short one[kLineUnits];
        // An empty line has a length of 0, and an overlong one is cut to leave a unit for the
        // zero.
        const int count = std::clamp(ends[k] - starts[k] + 1, 0, kLineUnits - 1);
        std::copy(text + starts[k], text + starts[k] + count, one);
        one[count] = 0;
        drawString(x, top, w, lineHeight, one, alignment, nullptr, Graphics::frameBuffer, false);
    }
}

// Uses a fixed line of 9 rows and leaves the mark state alone. A glyph that would run off the
// right side is not drawn, yet its width is returned, so a caller's pen can still advance.
int Font::drawChar9pt(int x, int y, unsigned short code, unsigned char* buf) const {
    const unsigned char* g = glyph(code);
    if (g == nullptr)
        return 0;
    if (x + glyphWidth(g) > kScreenLastColumn)
        return glyphWidth(g);
    Graphics::drawBitmap(x, y + k9ptLine - glyphHeight(g) - glyphOffset(g), glyphWidth(g),
                         glyphHeight(g), g + 3, buf);
    return glyphWidth(g);
}

size_t Unicode::strlen(const unsigned short* s) {
    size_t n = 0;
    while (s != nullptr && s[n] != 0)
        ++n;
    return n;
}

size_t Unicode::strlen(const char* s) {
    return s != nullptr ? std::strlen(s) : 0;
}

// Stops after copying the zero and does not pad the rest. If s has n or more units before its
// zero, d gets no terminator from here.
unsigned short* Unicode::strncpy(unsigned short* d, const unsigned short* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[i];
        if (s[i] == 0)
            break;
    }
    return d;
}

// Bytes are widened through unsigned char, so 0xE9 becomes 0x00E9 instead of a sign-extended
// 0xFFE9.
unsigned short* Unicode::strncpy(unsigned short* d, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<unsigned char>(s[i]);
        if (s[i] == 0)
            break;
    }
    return d;
}

unsigned short* Unicode::strcpy(unsigned short* d, const unsigned short* s) {
    size_t i = 0;
    do
        d[i] = s[i];
    while (s[i++] != 0);
    return d;
}

unsigned short* Unicode::strcpy(unsigned short* d, const char* s) {
    size_t i = 0;
    do
        d[i] = static_cast<unsigned char>(s[i]);
    while (s[i++] != 0);
    return d;
}

unsigned short* Unicode::strncat(unsigned short* d, const unsigned short* s, size_t n) {
    strncpy(d + strlen(d), s, n);
    return d;
}

unsigned short* Unicode::strncat(unsigned short* d, const char* s, size_t n) {
    strncpy(d + strlen(d), s, n);
    return d;
}

unsigned short* Unicode::strcat(unsigned short* d, const unsigned short* s) {
    strcpy(d + strlen(d), s);
    return d;
}

unsigned short* Unicode::strcat(unsigned short* d, const char* s) {
    strcpy(d + strlen(d), s);
    return d;
}

int Unicode::strcmp(const unsigned short* a, const unsigned short* b) {
    size_t i = 0;
    while (a[i] != 0 && a[i] == b[i])
        ++i;
    return static_cast<int>(a[i]) - static_cast<int>(b[i]);
}

int Unicode::strcmp(const char* a, const unsigned short* b) {
    size_t i = 0;
    while (a[i] != 0 && static_cast<unsigned char>(a[i]) == b[i])
        ++i;
    return static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<int>(b[i]);
}

// Writes zeros into s and keeps the place in *save; null for s goes on from there. Leading
// delimiters are skipped, so "a,,b" split at commas gives "a" and "b" with no empty token between.
unsigned short* Unicode::strtok_r(unsigned short* s, const char* delims, unsigned short** save) {
    const auto isDelim = [delims](unsigned short c) {
        for (const char* d = delims; *d != 0; ++d)
            if (static_cast<unsigned char>(*d) == c)
                return true;
        return false;
    };
    unsigned short* p = s != nullptr ? s : *save;
    if (p == nullptr)
        return nullptr;
    while (*p != 0 && isDelim(*p))
        ++p;
    if (*p == 0) {
        *save = p;
        return nullptr;
    }
    unsigned short* token = p;
    while (*p != 0 && !isDelim(*p))
        ++p;
    if (*p != 0)
        *p++ = 0;
    *save = p;
    return token;
}
