// The base widget and the text areas.
#include "panelui/TextArea.h"

#include "panelui/Graphics.h"

#include <algorithm>
#include <cstring>

void Widget::erase() {
    if (width == 0 || height == 0)
        return;
    Graphics::fillRectangle(x, y, width, height, Types::White, Graphics::frameBuffer);
}

void TextArea::drawText(const unsigned short* text) {
    erase();
    font().drawMultiLineString(x, y, width, height, text != nullptr ? text : textarea::kEmpty,
                               alignment);
}

void DictionaryTextArea::draw() {
    if (text == nullptr)
        erase();
    else
        drawText(text);
}

namespace textarea {

const unsigned short kEmpty[1] = {0};

namespace {
template <typename C> bool copyUnits(unsigned short* dst, size_t n, const C* src) {
    if (n == 0)
        return false;
    bool changed = false;
    size_t i = 0;
    if (src != nullptr) {
        for (; i + 1 < n && src[i] != 0; ++i) {
            const auto unit =
                static_cast<unsigned short>(static_cast<std::make_unsigned_t<C>>(src[i]));
            changed |= dst[i] != unit;
            dst[i] = unit;
        }
    }
    changed |= dst[i] != 0;
    dst[i] = 0;
    return changed;
}
} // namespace

bool copyText(unsigned short* dst, size_t n, const unsigned short* src) {
    return copyUnits(dst, n, src);
}
bool copyText(unsigned short* dst, size_t n, const char* src) {
    return copyUnits(dst, n, src);
}

void drawHighlighted(TextArea& area, const unsigned short* text, const Highlight& h) {
    area.erase();
    Font& font = area.font();
    const int x = area.getX();
    const int y = area.getY();
    const int w = area.getWidth();
    const int ht = area.getHeight();

    // The top row of the line, then the column just left of each drawn character. 0xFF in the
    // first byte means nothing was drawn.
    constexpr size_t kPositions = Font::kLineUnits * 2 + 8;
    unsigned char positions[kPositions];
    positions[0] = 0xFF;
    font.drawString(x, y, w, ht, text, area.getAlignment(), positions, Graphics::frameBuffer,
                    h.cutAtStart, kPositions);
    if (positions[0] == 0xFF || h.start > h.end)
        return;

    // L counts the characters as drawn: a text cut at its start is drawn as the cut mark and
    // its tail, so positions counted from the end stay on the same trailing characters.
    int length = static_cast<int>(Unicode::strlen(text));
    if (h.cutAtStart && font.stringWidth(text) >= w)
        length =
            length - font.cutAtStart(w, text) + static_cast<int>(Unicode::strlen(Font::dots()));
    const int e = std::min<int>(h.end, length);
    if (h.start >= e)
        return;

    int top = y;
    int rows = ht;
    if (!h.fullHeight) {
        top = positions[0];
        rows = font.fontHeight();
        if (top > y) {
            --top;
            ++rows;
        }
        if (top + rows < y + ht)
            ++rows;
    }
    if (h.fullWidth) {
        Graphics::fillRectangle(x, top, w, rows, Types::Invert, Graphics::frameBuffer);
        return;
    }
    const auto column = [&](int k) {
        return static_cast<int>(
            positions[std::min<size_t>(static_cast<size_t>(k) + 1, kPositions - 1)]);
    };
    const int from = column(length - e);
    const int to = column(length - h.start);
    if (to >= from)
        Graphics::fillRectangle(from, top, to - from + 1, rows, Types::Invert,
                                Graphics::frameBuffer);
}

} // namespace textarea
