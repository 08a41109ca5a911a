#pragma once

#include "panelui/Font.h"
#include "panelui/Widget.h"

#include <cstdint>

// The narrow scroll bar at the right edge of a list: an outline with an arrow at each end and a
// checkered box whose height shows how much of the list is covered and whose place shows the
// selected item. It also keeps the selected item. Panel thread only.
class ScrollBar : public Widget {
public:
    ScrollBar() : Widget(0, 0, 128, 80) {}

    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h);
    void setItems(uint8_t n);
    void setItemSize(uint8_t n);
    void setSelectedItem(uint8_t i);
    uint8_t getSelectedItem() const { return selectedItem; }
    uint8_t getItems() const { return items; }
    void setWrapping(bool on) { wrapping = on ? 1 : 0; }
    // Move the selection by one; false when it stands at the end and does not wrap.
    bool setNextItem();
    bool setPreviousItem();

    int getTrackLength() const { return trackLength; }
    int getTrackTop() const { return trackTop; }
    int getBoxHeight() const { return boxHeight; }
    int getBoxTop() const { return boxTop; }

    void draw() override;

private:
    void updateBoxHeightAndTop();
    void updateBoxTop();

    uint8_t items = 0;
    uint8_t itemSize = 1;
    uint8_t selectedItem = 0;
    uint8_t wrapping = 1;
    int32_t trackLength = 0;
    int32_t trackTop = 0;
    int32_t boxHeight = 0;
    int32_t boxTop = 0;
};

// The common list logic: the window of visible items over a scroll bar. It is 8 pixels wide:
// one clear column and a 7-pixel bar. itemSize is how many items one step of the window covers
// (1 for a list of rows, the window height for text that scrolls by positions).
class Selector : public Widget {
public:
    static constexpr uint8_t kWidth = 8;

    Selector() : Widget(0, 0, 128, 80) { initialize(0, false); }

    void initialize(uint8_t total, bool wrapping);
    void setPosition(uint8_t x, uint8_t y, uint8_t h);
    uint8_t getWidth() const { return kWidth; }
    void setTotalItems(uint8_t n);
    uint8_t getTotalItems() const { return totalItems; }
    void setVisibleItems(uint8_t visible, uint8_t size);
    void setSelectedIndex(uint8_t i);
    uint8_t getSelectedIndex() const { return bar.getSelectedItem(); }
    bool setNextIndex();
    bool setPreviousIndex();
    uint8_t getTopVisibleItem() const { return topVisibleItem; }
    uint8_t getVisibleItems() const { return visibleItems; }
    void setTopVisibleItem(uint8_t t) {
        if (t < totalItems)
            topVisibleItem = t;
    }
    const ScrollBar& scrollBar() const { return bar; }

    void draw() override;

private:
    void updateSelection();

    uint8_t totalItems = 0;
    uint8_t topVisibleItem = 0;
    uint8_t visibleItems = 1;
    uint8_t itemSize = 1;
    ScrollBar bar;
};

// A long text shown a few lines at a time with a scroll bar; Up and Down scroll by one line.
// Used by the help form.
class ScrollingTextArea : public Widget {
public:
    static constexpr int kTextUnits = 514;
    static constexpr int kMaxLines = Font::kMaxSplitLines;
    static constexpr int kMaxVisibleLines = 10;

    ScrollingTextArea() : Widget(0, 0, 128, 80) {}

    void initialize();
    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h);
    // The text buffer for writing (kTextUnits units with the 0); call updateContents() after.
    unsigned short* getString() { return text; }
    void updateContents();
    uint8_t getLineCount() const { return lineCount; }
    uint8_t getVisibleLines() const { return visibleLines; }
    const Selector& selector() const { return lines; }

    void draw() override;
    virtual void upPressed();
    virtual void downPressed();

private:
    unsigned short text[kTextUnits] = {0};
    Selector lines;
    WrappedLine wrapped[kMaxLines] = {};
    uint8_t lineHeight = 0;
    uint8_t visibleLines = 0;
    uint8_t lineCount = 0;
};
