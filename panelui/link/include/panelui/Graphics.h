#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Font;

namespace Types {
// Drawing colours: 0 clear, 1 set, 2 and 3 patterns, 4 invert.
enum Color : int { White = 0, Black = 1, Pattern2 = 2, Pattern3 = 3, Invert = 4 };
} // namespace Types

// The panel's 128 x 80 one-bit display: the frame buffer the user interface draws into, a copy
// of what was last sent, the drawing primitives and the band transfer. Rows of 16 bytes, row 0
// at the top, the most significant bit of a byte leftmost, 1 = lit. The screen goes out in 20
// bands of 4 rows; flushScreen() runs once per user-interface tick and sends two bands whole
// (in rotation) plus the changed spans of the others.
//
// Static members only; panel thread only. Each primitive takes its target buffer last.
class Graphics {
public:
    static constexpr int kWidth = 128;
    static constexpr int kHeight = 80;
    static constexpr int kRowBytes = 16;
    static constexpr int kBytes = kRowBytes * kHeight;
    static constexpr int kBands = 20;
    static constexpr int kBandRows = 4;
    // Band order of the transfer, from the middle of the screen outwards.
    static constexpr uint8_t kBandOrder[kBands] = {10, 9, 11, 8, 12, 7, 13, 6, 14, 5,
                                                   15, 4, 16, 3, 17, 2, 18, 1, 19, 0};

    static unsigned char frameBuffer[kBytes];
    static unsigned char frameBufferOld[kBytes];
    static int flushedBank1;
    static int flushedBank2;
    static bool screenUpdateForced;

    // No bounds check: callers keep x < 128 and y < 80.
    static void setPixel(int x, int y, int colour, unsigned char* buf);
    static void fillRectangle(int x, int y, int w, int h, int colour, unsigned char* buf);
    static void fillRectangleWhite(int x, int y, int w, int h, unsigned char* buf);
    static void drawBox(int x, int y, int w, int h, int colour, unsigned char* buf);
    static void drawLine(int x, int y, int dx, int dy, int colour, unsigned char* buf);
    static void fillScreen(int colour);
    // data: 8-pixel-wide column strips of h bytes each, one byte per row, MSB leftmost.
    static void drawBitmap(int x, int y, int w, int h, const unsigned char* data,
                           unsigned char* buf);

    static void forceScreenUpdate() { screenUpdateForced = true; }
    static void flushScreen();
    static void swapFrameBuffers();
    static void setFrameBuffer(const unsigned char* src);
    // Columns first..last of band into out: one 4-bit group per column (bit i = row i of the
    // band), even column in the low half of a byte, odd column in the high half.
    static void frameBufferBytesToQuartets(int first, int last, int band, unsigned char* out);

    // Back to the start-up state: both buffers clear, rotation at its start, no forced update.
    static void restoreInitialState();
};

// What one draw left in a rectangle of the frame buffer, so that the next draw of the same
// thing can be left out when it would change no pixel: the draw's inputs (a key of bytes the
// caller builds from everything the pixels depend on) are those of the last draw, and the
// rectangle still holds what that draw left, so nothing was drawn over it since. The draw
// must write inside the rectangle only and give pixels that depend on the key alone (it
// clears the rectangle first). Panel thread only.
class DrawnArea {
public:
    // A key under construction: the raw bytes of values, texts up to their 0.
    struct Key {
        std::vector<unsigned char> bytes;
        void clear() { bytes.clear(); }
        template <typename T> void add(const T& value) {
            const auto* p = reinterpret_cast<const unsigned char*>(&value);
            bytes.insert(bytes.end(), p, p + sizeof value);
        }
        void addText(const unsigned short* text);
    };

    // True when key is the one remembered and the rectangle (x, y, w, h), clipped to the
    // screen, still holds the pixels remembered with it.
    bool unchanged(const Key& key, int x, int y, int w, int h) const;
    // After a draw: the key, the rectangle and its pixels now.
    void remember(const Key& key, int x, int y, int w, int h);
    // The next unchanged() is false.
    void forget() { valid = false; }

private:
    // The frame-buffer bytes that hold the rectangle's pixels, row by row.
    void copyPixels(std::vector<unsigned char>& out, int x, int y, int w, int h) const;

    bool valid = false;
    std::vector<unsigned char> lastKey;
    int box[4] = {};
    std::vector<unsigned char> pixels;
};

// A 128 x 60 drawing buffer that is placed into the frame buffer from row y. The primitives
// draw into it in its own coordinates and do nothing when their area leaves it.
// Static members only; panel thread only.
class FPFGraphics {
public:
    static constexpr int kHeight = 60;
    static constexpr int kBytes = Graphics::kRowBytes * kHeight;

    static unsigned char fpfBuffer[kBytes];
    static int y;

    static void setPosition(int row) { y = row; }
    static void fillRectangle(int x, int y, int w, int h, int colour);
    static void drawHorizontalLine(int x, int y, int w, int colour);
    static void drawVerticalLine(int x, int y, int h, int colour);
    static void drawBox(int x, int y, int w, int h, int colour);
    static void setPixel(int x, int y, int colour);
    static void drawBitmap(int x, int y, int w, int h, const unsigned char* data);
    static void drawLine(int x, int y, int dx, int dy, int colour);
    static void fillScreen(int colour);
    // Clears the box and draws one line of text in it (see Font::drawString); nothing when the
    // box leaves the buffer.
    static void drawString(int x, int y, int w, int h, const unsigned short* text, Font& font,
                           int alignment);
    static void flushBuffer();
};
