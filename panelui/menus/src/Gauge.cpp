// The value gauge.
#include "panelui/Gauge.h"

#include "panelui/Graphics.h"

namespace {
void run(int x, int y, int w, int colour) {
    if (w > 0)
        Graphics::fillRectangle(x, y, w, 1, colour, Graphics::frameBuffer);
}
} // namespace

// Gives -1 for an empty range, which would otherwise divide by zero, and for a value outside it;
// draw() then shows no pointer. With x = 0, width 100 and height 10 the span is 81, so the minimum
// lands on column 9 and the maximum on column 90, exactly on the two end marks.
int Gauge::pointerColumn() const {
    if (minimum == maximum || current < minimum || current > maximum)
        return -1;
    const int h = height;
    const int w = width;
    const double span = static_cast<double>(w - 2 - 2 * (h - 2) - 1);
    const double at =
        span * (static_cast<double>(current) - minimum) / (static_cast<double>(maximum) - minimum);
    return static_cast<int>(at + x + 1 + (h - 2));
}

void Gauge::draw() {
    const int h = height;
    const int w = width;
    if (h == 0)
        return;
    erase();
    Graphics::fillRectangle(x + h - 1, y, 1, h, Types::Black, Graphics::frameBuffer);
    Graphics::fillRectangle(x + w - h, y, 1, h, Types::Black, Graphics::frameBuffer);
    run(x + h - 1, y + h - 1, w - 2 - 2 * (h - 2), Types::Black);
    const int px = pointerColumn();
    if (px >= 0)
        drawPointer(static_cast<unsigned char>(px), filled);
}

// A triangle with its tip at row h - 2, each row above it two pixels wider. The hollow form
// whitens the inside, leaving a one-pixel outline.
void Gauge::drawPointer(unsigned char px, bool solid) {
    const int h = height;
    for (int k = 0; k <= h - 2; ++k)
        run(px - k, y + h - 2 - k, 2 * k + 1, Types::Black);
    if (!solid && h >= 4)
        for (int k = 1; k <= h - 3; ++k)
            run(px + 1 - k, y + h - 2 - k, 2 * k - 1, Types::White);
}
