#pragma once

#include "panelui/Drawable.h"

#include <cstdint>

// A box on the 128 x 80 display with a draw operation. Coordinates are screen pixels, x to the
// right from column 0, y down from row 0. Widgets are members of their form or selector, or
// singletons, and are never destroyed. Panel thread only; no locks.
class Widget : public Drawable {
public:
    Widget(uint8_t x = 0, uint8_t y = 0, uint8_t w = 0, uint8_t h = 0)
        : x(x), y(y), width(w), height(h) {}

    void setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
        x = nx;
        y = ny;
        width = w;
        height = h;
    }
    // Clears the box; nothing when it is empty.
    void erase();

    uint8_t getX() const { return x; }
    uint8_t getY() const { return y; }
    uint8_t getWidth() const { return width; }
    uint8_t getHeight() const { return height; }

protected:
    uint8_t x;
    uint8_t y;
    uint8_t width;
    uint8_t height;
};
