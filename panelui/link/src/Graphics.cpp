/*
 * Draws into one-bit buffers and sends the screen to the display band by band. Drawing becomes
 * visible when flushScreen sends two bands in rotation plus the spans of frameBuffer that differ
 * from frameBufferOld, then copies the frame there as the new reference. DrawnArea keeps the key
 * and pixels of an area from remember, so that unchanged can later tell whether it still looks the
 * same. FPFGraphics draws with the same helpers into a buffer of its own, which reaches
 * frameBuffer through flushBuffer.
 */
#include "panelui/Graphics.h"

#include "panelui/Font.h"
#include "panelui/LCPProtocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kWidth = Graphics::kWidth;
constexpr int kRowBytes = Graphics::kRowBytes;

// Whether a pattern colour lights the pixel at screen coordinates (x, y).
bool patternLit(int colour, int x, int y) {
    // Screen coordinates make the pattern continue across neighbouring fills. Pattern3 lights two
    // pixels of three: in row 0 columns 1, 2, 4 and 5 are lit, 0 and 3 are not.
    if (colour == Types::Pattern2)
        return (x + y) % 2 == 0;
    return (x + y) % 3 != 0;
}

// All or nothing: callers do not clip, they skip a shape that sticks out. Zero width or height
// passes.
bool rectangleFits(int x, int y, int w, int h, int height) {
    return x >= 0 && y >= 0 && w >= 0 && h >= 0 && x <= kWidth - 1 && x + w <= kWidth &&
           y <= height - 1 && y + h <= height;
}

// The leftmost pixel is the highest bit: x 10 is bit 0x20 of byte 1. Black sets bits, white clears
// them. Nothing is checked here, so x and y must lie inside buf.
void setPixelIn(int x, int y, int colour, unsigned char* buf) {
    unsigned char& byte = buf[y * kRowBytes + x / 8];
    const unsigned char bit = static_cast<unsigned char>(0x80U >> (x % 8));
    switch (colour) {
    case Types::White:
        byte &= static_cast<unsigned char>(~bit);
        break;
    case Types::Black:
        byte |= bit;
        break;
    case Types::Pattern2:
        if ((x + y) % 2 == 1)
            byte |= bit;
        else
            byte &= static_cast<unsigned char>(~bit);
        break;
    case Types::Pattern3:
        if ((x + y) % 3 == 0)
            byte &= static_cast<unsigned char>(~bit);
        else
            byte |= bit;
        break;
    case Types::Invert:
        byte ^= bit;
        break;
    default:
        break;
    }
}

// Byte-wise fill with edge masks; the caller has checked the bounds against its height.
void fillIn(int x, int y, int w, int h, int colour, unsigned char* buf) {
    if (w == 0 || h == 0)
        return;
    const int firstByte = x / 8;
    const int lastByte = (x + w - 1) / 8;
    for (int row = y; row < y + h; ++row) {
        for (int b = firstByte; b <= lastByte; ++b) {
            const int from = b == firstByte ? x % 8 : 0;
            const int to = b == lastByte ? (x + w - 1) % 8 : 7;
            // Keeps the columns of the rectangle within this byte. For x 3 and w 7, columns 3 to
            // 9, the mask is 0x1F in the first byte and 0xC0 in the second.
            const unsigned char mask =
                static_cast<unsigned char>((0xFFU >> from) & (0xFFU << (7 - to)));
            unsigned char& byte = buf[row * kRowBytes + b];
            switch (colour) {
            case Types::White:
                byte &= static_cast<unsigned char>(~mask);
                break;
            case Types::Black:
                byte |= mask;
                break;
            case Types::Invert:
                byte ^= mask;
                break;
            case Types::Pattern2:
            case Types::Pattern3: {
                unsigned char pattern = 0;
                for (int bit = 0; bit < 8; ++bit)
                    if (patternLit(colour, b * 8 + bit, row))
                        pattern |= static_cast<unsigned char>(0x80U >> bit);
                byte = static_cast<unsigned char>((byte & ~mask) | (pattern & mask));
                break;
            }
            default:
                break;
            }
        }
    }
}

void fillRectangleIn(int x, int y, int w, int h, int colour, unsigned char* buf, int height) {
    if (rectangleFits(x, y, w, h, height))
        fillIn(x, y, w, h, colour, buf);
}

void drawBoxIn(int x, int y, int w, int h, int colour, unsigned char* buf, int height) {
    fillRectangleIn(x, y, 1, h, colour, buf, height);
    fillRectangleIn(x + w - 1, y, 1, h, colour, buf, height);
    fillRectangleIn(x, y, w, 1, colour, buf, height);
    fillRectangleIn(x, y + h - 1, w, 1, colour, buf, height);
}

int sign(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// Calls plot(x, y) for every pixel of the line, both ends included.
template <typename Plot> void walkLine(int x, int y, int dx, int dy, Plot plot) {
    const int adx = std::abs(dx);
    const int ady = std::abs(dy);
    const int longer = adx >= ady ? adx : ady;
    const int shorter = adx >= ady ? ady : adx;
    if (longer == 0) {
        plot(x, y);
        return;
    }
    // dx and dy lead to the end point, so longer + 1 pixels are plotted. The longer axis moves one
    // pixel at a time and the shorter one follows, rounded by longer / 2: dx 5 and dy 2 give steps
    // 0, 0, 1, 1, 2, 2.
    for (int i = 0; i <= longer; ++i) {
        const int step = (longer / 2 + i * shorter) / longer;
        if (adx >= ady)
            plot(x + sign(dx) * i, y + sign(dy) * step);
        else
            plot(x + sign(dx) * step, y + sign(dy) * i);
    }
}

// The bitmap comes in strips 8 columns wide, each h bytes from top to bottom, so column 9 of a
// 7-row bitmap is bit 0x40 in bytes 7 to 13. Clear bits are drawn white, so the background is
// overwritten. A bitmap that does not fit whole is skipped.
void drawBitmapIn(int x, int y, int w, int h, const unsigned char* data, unsigned char* buf,
                  int height) {
    if (x < 0 || y < 0 || w < 0 || x > kWidth - 1 || x + w > kWidth || y > height - 1 ||
        y + h > height || h <= 0)
        return;
    for (int px = 0; px < w; ++px) {
        const unsigned char* strip = data + (px / 8) * h;
        const unsigned char bit = static_cast<unsigned char>(0x80U >> (px % 8));
        for (int py = 0; py < h; ++py)
            setPixelIn(x + px, y + py, (strip[py] & bit) ? Types::Black : Types::White, buf);
    }
}

// Sends band whole (columns 0..127) as one display band package.
void sendWholeBand(int band) {
    Graphics::frameBufferBytesToQuartets(0, kWidth - 1, band, LCPProtocol::getPixelBuffer());
    LCPProtocol::sendBWDisplayPackage(0, static_cast<unsigned char>(kWidth), 0,
                                      static_cast<unsigned char>(band));
}

void sendSpan(int first, int last, int band) {
    Graphics::frameBufferBytesToQuartets(first, last, band, LCPProtocol::getPixelBuffer());
    LCPProtocol::sendBWDisplayPackage(0, static_cast<unsigned char>(last - first + 1),
                                      static_cast<unsigned char>(first),
                                      static_cast<unsigned char>(band));
}

// The first pixel column (even) of the leftmost pixel pair with a set bit in diff.
int firstPairColumn(unsigned char diff) {
    // For diff 0x10 the second pair matches 0x30, giving 2 here and 3 from lastPairColumn. Even
    // starts and odd ends keep pairs whole, as two columns share one packed byte.
    for (int pair = 0; pair < 4; ++pair)
        if (diff & (0xC0U >> (2 * pair)))
            return 2 * pair;
    return 0;
}

// The last pixel column (odd) of the rightmost pixel pair with a set bit in diff.
int lastPairColumn(unsigned char diff) {
    for (int pair = 3; pair >= 0; --pair)
        if (diff & (0xC0U >> (2 * pair)))
            return 2 * pair + 1;
    return 7;
}

// Sends the changed spans of one band: a span runs over differing byte columns and single
// unchanged ones between them, trimmed to the changed pixel pairs at both ends.
void sendChangedSpans(int band) {
    unsigned char diff[kRowBytes] = {};
    // Gathers the band's rows into one bit per pixel column, set if that column changed in any
    // row.
    for (int k = 0; k < kRowBytes; ++k)
        for (int r = 0; r < Graphics::kBandRows; ++r) {
            const int at = (band * Graphics::kBandRows + r) * kRowBytes + k;
            diff[k] |= static_cast<unsigned char>(Graphics::frameBuffer[at] ^
                                                  Graphics::frameBufferOld[at]);
        }
    int k = 0;
    while (k < kRowBytes) {
        if (diff[k] == 0) {
            ++k;
            continue;
        }
        const int start = k;
        int last = k;
        int m = k + 1;
        // One unchanged byte is bridged, two end the span: changes in bytes 2, 4 and 7 give the
        // spans 2 to 4 and 7 alone.
        while (m < kRowBytes) {
            if (diff[m] != 0) {
                last = m;
                ++m;
            } else if (m + 1 < kRowBytes && diff[m + 1] != 0) {
                last = m + 1;
                m += 2;
            } else {
                break;
            }
        }
        sendSpan(8 * start + firstPairColumn(diff[start]), 8 * last + lastPairColumn(diff[last]),
                 band);
        k = last + 1;
    }
}

} // namespace

unsigned char Graphics::frameBuffer[kBytes] = {};
unsigned char Graphics::frameBufferOld[kBytes] = {};
// Positions in kBandOrder, not band numbers. Both step before use, so the first unforced flush
// starts one past these values.
int Graphics::flushedBank1 = 0;
int Graphics::flushedBank2 = 10;
bool Graphics::screenUpdateForced = false;

void Graphics::restoreInitialState() {
    std::memset(frameBuffer, 0, sizeof frameBuffer);
    std::memset(frameBufferOld, 0, sizeof frameBufferOld);
    flushedBank1 = 0;
    flushedBank2 = 10;
    screenUpdateForced = false;
}

void Graphics::setPixel(int x, int y, int colour, unsigned char* buf) {
    setPixelIn(x, y, colour, buf);
}

void Graphics::fillRectangle(int x, int y, int w, int h, int colour, unsigned char* buf) {
    fillRectangleIn(x, y, w, h, colour, buf, kHeight);
}

void Graphics::fillRectangleWhite(int x, int y, int w, int h, unsigned char* buf) {
    fillRectangleIn(x, y, w, h, Types::White, buf, kHeight);
}

void Graphics::drawBox(int x, int y, int w, int h, int colour, unsigned char* buf) {
    drawBoxIn(x, y, w, h, colour, buf, kHeight);
}

// Pixels are not checked against the buffer, so both end points must lie inside; then every pixel
// between does too.
void Graphics::drawLine(int x, int y, int dx, int dy, int colour, unsigned char* buf) {
    walkLine(x, y, dx, dy, [&](int px, int py) { setPixelIn(px, py, colour, buf); });
}

void Graphics::fillScreen(int colour) {
    fillRectangle(0, 0, kWidth, kHeight, colour, frameBuffer);
}

void Graphics::drawBitmap(int x, int y, int w, int h, const unsigned char* data,
                          unsigned char* buf) {
    drawBitmapIn(x, y, w, h, data, buf, kHeight);
}

// The two bands in rotation are sent whole on every unforced call, changed or not, so each
// position of kBandOrder comes round within kBands such calls. The remaining bands send only their
// differences.
void Graphics::flushScreen() {
    if (screenUpdateForced) {
        for (uint8_t band : kBandOrder)
            sendWholeBand(band);
        screenUpdateForced = false;
        swapFrameBuffers();
        return;
    }
    flushedBank1 = (flushedBank1 + 1) % kBands;
    sendWholeBand(kBandOrder[flushedBank1]);
    flushedBank2 = (flushedBank2 + 1) % kBands;
    sendWholeBand(kBandOrder[flushedBank2]);
    if (std::memcmp(frameBuffer, frameBufferOld, sizeof frameBuffer) == 0)
        return;
    // The bands just sent whole are skipped. The copy to frameBufferOld has to follow this loop,
    // which compares against it.
    for (int position = 0; position < kBands; ++position)
        if (position != flushedBank1 && position != flushedBank2)
            sendChangedSpans(kBandOrder[position]);
    swapFrameBuffers();
}

void Graphics::swapFrameBuffers() {
    std::memcpy(frameBufferOld, frameBuffer, sizeof frameBuffer);
}

void Graphics::setFrameBuffer(const unsigned char* src) {
    std::memcpy(frameBuffer, src, sizeof frameBuffer);
}

// Packs each column's band rows into four bits, top row lowest, and two columns into a byte, the
// first in the low half. Rows 0 and 2 lit give 5, and a next column with row 3 lit gives 8: the
// byte is 0x85. With an odd count the last high half stays 0. out needs (count + 1) / 2 bytes.
void Graphics::frameBufferBytesToQuartets(int first, int last, int band, unsigned char* out) {
    const int count = last - first + 1;
    std::memset(out, 0, static_cast<size_t>((count + 1) / 2));
    for (int c = first; c <= last; ++c) {
        unsigned char quartet = 0;
        for (int r = 0; r < kBandRows; ++r) {
            const int row = band * kBandRows + r;
            if (frameBuffer[row * kRowBytes + c / 8] & (0x80U >> (c % 8)))
                quartet |= static_cast<unsigned char>(1U << r);
        }
        const int index = (c - first) / 2;
        out[index] |= (c - first) % 2 == 0 ? quartet : static_cast<unsigned char>(quartet << 4);
    }
}

// The closing zero keeps texts apart: "ab" then "c" and "a" then "bc" make different keys. Null
// adds the same as an empty text.
void DrawnArea::Key::addText(const unsigned short* text) {
    for (; text != nullptr && *text != 0; ++text)
        add(*text);
    add(static_cast<unsigned short>(0));
}

// Takes whole bytes of the area clipped to the screen, so pixels beside it come along: x 10 with w
// 10 copies columns 8 to 23. An area wholly off the screen leaves out empty.
void DrawnArea::copyPixels(std::vector<unsigned char>& out, int x, int y, int w, int h) const {
    out.clear();
    const int x0 = std::max(x, 0);
    const int x1 = std::min(x + w, Graphics::kWidth);
    const int y0 = std::max(y, 0);
    const int y1 = std::min(y + h, Graphics::kHeight);
    if (x0 >= x1 || y0 >= y1)
        return;
    const int firstByte = x0 / 8;
    const int lastByte = (x1 - 1) / 8;
    for (int row = y0; row < y1; ++row) {
        const unsigned char* line = Graphics::frameBuffer + row * Graphics::kRowBytes;
        out.insert(out.end(), line + firstByte, line + lastByte + 1);
    }
}

// True only if the key, the box and the pixels in frameBuffer all match the last remember. A
// change beside the area but in a shared edge byte counts as a change too.
bool DrawnArea::unchanged(const Key& key, int x, int y, int w, int h) const {
    if (!valid || key.bytes != lastKey || box[0] != x || box[1] != y || box[2] != w ||
        box[3] != h)
        return false;
    // Compared in place, row by row, with what was remembered: nothing is copied.
    const int x0 = std::max(x, 0);
    const int x1 = std::min(x + w, Graphics::kWidth);
    const int y0 = std::max(y, 0);
    const int y1 = std::min(y + h, Graphics::kHeight);
    if (x0 >= x1 || y0 >= y1)
        return pixels.empty();
    const std::size_t rowBytes = static_cast<std::size_t>((x1 - 1) / 8 - x0 / 8 + 1);
    if (pixels.size() != rowBytes * static_cast<std::size_t>(y1 - y0))
        return false;
    const unsigned char* kept = pixels.data();
    for (int row = y0; row < y1; ++row, kept += rowBytes)
        if (std::memcmp(Graphics::frameBuffer + row * Graphics::kRowBytes + x0 / 8, kept,
                        rowBytes) != 0)
            return false;
    return true;
}

// Call it once the area is drawn, since it takes the pixels as they are in frameBuffer now.
void DrawnArea::remember(const Key& key, int x, int y, int w, int h) {
    lastKey = key.bytes;
    box[0] = x;
    box[1] = y;
    box[2] = w;
    box[3] = h;
    copyPixels(pixels, x, y, w, h);
    valid = true;
}

unsigned char FPFGraphics::fpfBuffer[kBytes] = {};
int FPFGraphics::y = 0;

void FPFGraphics::fillRectangle(int x, int y, int w, int h, int colour) {
    fillRectangleIn(x, y, w, h, colour, fpfBuffer, kHeight);
}

void FPFGraphics::drawHorizontalLine(int x, int y, int w, int colour) {
    fillRectangle(x, y, w, 1, colour);
}

void FPFGraphics::drawVerticalLine(int x, int y, int h, int colour) {
    fillRectangle(x, y, 1, h, colour);
}

// Checked as a whole first, so unlike Graphics::drawBox a box that sticks out draws no edge at
// all.
void FPFGraphics::drawBox(int x, int y, int w, int h, int colour) {
    if (rectangleFits(x, y, w, h, kHeight))
        drawBoxIn(x, y, w, h, colour, fpfBuffer, kHeight);
}

void FPFGraphics::setPixel(int x, int y, int colour) {
    if (x >= 0 && x < kWidth && y >= 0 && y < kHeight)
        setPixelIn(x, y, colour, fpfBuffer);
}

void FPFGraphics::drawBitmap(int x, int y, int w, int h, const unsigned char* data) {
    drawBitmapIn(x, y, w, h, data, fpfBuffer, kHeight);
}

void FPFGraphics::drawLine(int x, int y, int dx, int dy, int colour) {
    const int x2 = x + dx;
    const int y2 = y + dy;
    // Checking the ends is enough, as every plotted pixel lies between them.
    if (x < 0 || x >= kWidth || x2 < 0 || x2 >= kWidth || y < 0 || y >= kHeight || y2 < 0 ||
        y2 >= kHeight)
        return;
    walkLine(x, y, dx, dy, [&](int px, int py) { setPixelIn(px, py, colour, fpfBuffer); });
}

void FPFGraphics::fillScreen(int colour) {
    fillRectangle(0, 0, kWidth, kHeight, colour);
}

void FPFGraphics::drawString(int x, int y, int w, int h, const unsigned short* text, Font& font,
                             int alignment) {
    // Glyphs are checked against the screen's height, not this buffer's, so the rectangle has to
    // be checked here before drawing. The area is cleared even if the text then turns out not to
    // fit.
    if (!rectangleFits(x, y, w, h, kHeight))
        return;
    fillIn(x, y, w, h, Types::White, fpfBuffer);
    font.drawString(x, y, w, h, text, alignment, nullptr, fpfBuffer, false);
}

void FPFGraphics::flushBuffer() {
    // Rows that would pass the bottom of the screen are left out. Screen rows above y stay, and
    // those below the copied part are cleared.
    const int rows = y <= Graphics::kHeight - kHeight ? kHeight : Graphics::kHeight - y;
    if (y < 0 || rows <= 0)
        return;
    std::memcpy(Graphics::frameBuffer + y * Graphics::kRowBytes, fpfBuffer,
                static_cast<size_t>(rows * Graphics::kRowBytes));
    const int below = y + rows;
    std::memset(Graphics::frameBuffer + below * Graphics::kRowBytes, 0,
                static_cast<size_t>((Graphics::kHeight - below) * Graphics::kRowBytes));
}
