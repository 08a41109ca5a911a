// The scroll bar, the list selector and the scrolling text.
#include "panelui/ScrollBar.h"

#include "panelui/Font.h"
#include "panelui/Graphics.h"
#include "panelui/TextArea.h"

#include <algorithm>

namespace {
constexpr int kMinBoxHeight = 5;

// Skips empty and negative sizes, so callers can pass computed differences without checking them
// first.
void fill(int x, int y, int w, int h, int colour) {
    if (w > 0 && h > 0)
        Graphics::fillRectangle(x, y, w, h, colour, Graphics::frameBuffer);
}
} // namespace

void ScrollBar::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    // A square arrow field at each end takes w - 1 rows, and the box moves in what remains. With w
    // = 7 and h = 52 the track is 40 long and starts 6 rows below ny.
    trackLength = h - 2 * (w - 1);
    trackTop = ny + w - 1;
    updateBoxHeightAndTop();
}

// Keeps the selected item inside the new count: item 7 becomes 4 when the count drops to 5.
void ScrollBar::setItems(uint8_t n) {
    items = n;
    if (n == 0)
        selectedItem = 0;
    else if (selectedItem >= n)
        selectedItem = static_cast<uint8_t>(n - 1);
    updateBoxHeightAndTop();
}

void ScrollBar::setItemSize(uint8_t n) {
    itemSize = n;
    updateBoxHeightAndTop();
}

void ScrollBar::setSelectedItem(uint8_t i) {
    selectedItem = items == 0 ? 0 : std::min<uint8_t>(i, static_cast<uint8_t>(items - 1));
    updateBoxTop();
}

// Returns false at the last item unless wrapping is on, so callers can tell that nothing moved.
bool ScrollBar::setNextItem() {
    if (items == 0 || selectedItem + 1 >= items) {
        if (!wrapping)
            return false;
        selectedItem = 0;
    } else {
        ++selectedItem;
    }
    updateBoxTop();
    return true;
}

bool ScrollBar::setPreviousItem() {
    if (selectedItem == 0) {
        if (!wrapping)
            return false;
        selectedItem = items == 0 ? 0 : static_cast<uint8_t>(items - 1);
    } else {
        --selectedItem;
    }
    updateBoxTop();
    return true;
}

void ScrollBar::updateBoxHeightAndTop() {
    // The sum is 8-bit as in the lists it counts.
    const uint8_t n = static_cast<uint8_t>(itemSize + items - 1);
    // The box takes the share itemSize / n of the track, rounded to the nearest pixel. A track of
    // 40 with item size 1 and 5 items gives (40 + 2) / 5 = 8. When n is 0 the box fills the track.
    boxHeight = n == 0 ? trackLength : (itemSize * trackLength + n / 2) / n;
    // Long lists would shrink the box to almost nothing, so it keeps a least height. The position
    // is worked out afterwards because it depends on this height.
    boxHeight = std::max(boxHeight, kMinBoxHeight);
    updateBoxTop();
}

void ScrollBar::updateBoxTop() {
    // One item or none leaves the box at the top, which also avoids dividing by 0 below. With a
    // track of 40, a box of 8 and 5 items, item 2 gives (64 + 2) / 4 = 16 and item 4 gives 32, so
    // the last box ends exactly at the track's end.
    if (items <= 1)
        boxTop = trackTop;
    else
        boxTop =
            trackTop + ((trackLength - boxHeight) * selectedItem + (items - 1) / 2) / (items - 1);
}

void ScrollBar::draw() {
    fill(x, y, width, height, Types::White);
    if (width > 0 && height > 0)
        Graphics::drawBox(x, y, width, height, Types::Black, Graphics::frameBuffer);
    // Draws both arrows in one loop, from base to tip. With width 7 the line lengths are 5, 5, 3,
    // 3 and 1; the upper arrow grows upwards and the lower one downwards.
    for (int k = 0; k <= width - 3; ++k) {
        const int j = k / 2;
        const int length = width - 2 - 2 * j;
        fill(x + 1 + j, y + width - 2 - k, length, 1, Types::Black);
        fill(x + 1 + j, y + height - width + 1 + k, length, 1, Types::Black);
    }
    if (items != 0)
        fill(x + 1, boxTop, width - 2, boxHeight, Types::Pattern2);
}

void Selector::initialize(uint8_t total, bool wrap) {
    totalItems = total;
    topVisibleItem = 0;
    visibleItems = 1;
    itemSize = 1;
    bar.setItems(total);
    bar.setItemSize(1);
    bar.setSelectedItem(0);
    bar.setWrapping(wrap);
}

// The bar is one pixel narrower than the selector, and draw fills the free column on the left with
// white to set it off from the contents.
void Selector::setPosition(uint8_t nx, uint8_t ny, uint8_t h) {
    setCoordinates(nx, ny, kWidth, h);
    bar.setCoordinates(static_cast<uint8_t>(nx + 1), ny, kWidth - 1, h);
}

void Selector::setTotalItems(uint8_t n) {
    totalItems = n;
    bar.setItems(n);
}

void Selector::setVisibleItems(uint8_t visible, uint8_t size) {
    visibleItems = visible;
    itemSize = size;
    bar.setItemSize(size);
    updateSelection();
}

void Selector::setSelectedIndex(uint8_t i) {
    bar.setSelectedItem(i);
    updateSelection();
}

bool Selector::setNextIndex() {
    const bool moved = bar.setNextItem();
    if (moved)
        updateSelection();
    return moved;
}

bool Selector::setPreviousIndex() {
    const bool moved = bar.setPreviousItem();
    if (moved)
        updateSelection();
    return moved;
}

// Moves the visible window just far enough to hold the selected item. With 4 visible items of size
// 1 and the top at 0, item 4 moves the top to 1, while item 3 leaves it at 0.
void Selector::updateSelection() {
    const int s = bar.getSelectedItem();
    if (topVisibleItem > s)
        topVisibleItem = static_cast<uint8_t>(s);
    if (s + itemSize >= visibleItems + topVisibleItem)
        topVisibleItem = static_cast<uint8_t>(std::max(0, s + itemSize - visibleItems));
}

void Selector::draw() {
    fill(x, y, 1, height, Types::White);
    bar.draw();
}

void ScrollingTextArea::initialize() {
    lines.initialize(1, false);
}

// The line height comes first, since the number of visible lines and the bar's height depend on
// it. The text is wrapped again at the end because the width may have changed.
void ScrollingTextArea::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    lineHeight = static_cast<uint8_t>((*Font::normal).fontHeight());
    visibleLines = lineHeight == 0 || h == 0
                       ? 0
                       : static_cast<uint8_t>(std::min(h / lineHeight, kMaxVisibleLines));
    lines.setPosition(static_cast<uint8_t>(nx + w - Selector::kWidth), ny,
                      static_cast<uint8_t>(lineHeight * visibleLines));
    // With item size and visible count equal, the selected index is the top line itself, so one
    // key press scrolls by one line.
    lines.setVisibleItems(visibleLines, visibleLines);
    updateContents();
}

void ScrollingTextArea::updateContents() {
    // Ends the text inside its array before wrapString reads it, even if it was filled to the last
    // unit.
    text[kTextUnits - 1] = 0;
    lineCount = static_cast<uint8_t>(
        (*Font::normal).wrapString(text, width - Selector::kWidth, wrapped, kMaxLines));
    if (visibleLines >= lineCount) {
        lines.setTotalItems(1);
        lines.setTopVisibleItem(0);
        return;
    }
    // The items are the possible top lines: 10 lines with 6 visible give 5 positions, 0 to 4. The
    // bar then reckons with 6 + 5 - 1 = 10, so its box covers 6 tenths of the track.
    lines.setTotalItems(static_cast<uint8_t>(lineCount - visibleLines + 1));
    // A shorter text can leave the top too far down; it is pulled back so that the last page stays
    // full.
    if (lines.getTopVisibleItem() + visibleLines > lineCount)
        lines.setTopVisibleItem(static_cast<uint8_t>(lineCount - visibleLines));
}

void ScrollingTextArea::upPressed() {
    lines.setPreviousIndex();
    draw();
}

void ScrollingTextArea::downPressed() {
    lines.setNextIndex();
    draw();
}

void ScrollingTextArea::draw() {
    lines.draw();
    const int textWidth = width - Selector::kWidth;
    int row = y;
    int drawn = 0;
    for (int line = lines.getTopVisibleItem(); drawn < visibleLines && line < lineCount;
         ++line, ++drawn, row += lineHeight) {
        unsigned short one[Font::kLineUnits];
        Font::copyLine(text, wrapped[line], one, Font::kLineUnits);
        TextArea area(x, static_cast<uint8_t>(row), static_cast<uint8_t>(std::max(textWidth, 0)),
                      lineHeight);
        area.drawText(one);
    }
    // The rows under the last line drawn are cleared, so nothing of a longer earlier text remains.
    // The strip below the bar is cleared too, as the bar covers whole lines and can end above the
    // bottom.
    fill(x, row, textWidth, y + height - row, Types::White);
    const int barHeight = visibleLines * lineHeight;
    fill(x + textWidth, y + barHeight, Selector::kWidth, height - barHeight, Types::White);
}
