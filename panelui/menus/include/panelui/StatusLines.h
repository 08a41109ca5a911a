#pragma once

#include "panelui/Graphics.h"
#include "panelui/ReadOut.h"
#include "panelui/TextArea.h"

#include <cstdint>

// The head line of the status screen: the title at the left, the symbols after it and the
// clock at the right. One instance; panel thread only.
class StatusHeadLine : public Widget {
public:
    static constexpr int kDateParameter = 139;
    static constexpr unsigned short kOnePixelSpace = 0x80;

    static StatusHeadLine& getInstance();

    void initialize();
    // Null goes back to the standard title; any other text (at most 28 characters) is shown
    // until then.
    void setTitle(const unsigned short* text);
    void updateContents();
    uint8_t setPosition(uint8_t x, uint8_t y, uint8_t w);
    void drawStatic();
    void drawDynamic();
    void drawDateAndTime();

    const HighlightTextArea<30>& title() const { return titleArea; }
    const HighlightTextArea<28>& clock() const { return clockArea; }

private:
    StatusHeadLine() : Widget(0, 0, 128, 80) {}
    void setTitleText(const unsigned short* text);

    // Sets the clock's text from the date parameter.
    void setDateAndTimeText();

    HighlightTextArea<30> titleArea;
    HighlightTextArea<28> clockArea;
    DrawnArea clockDrawn; // the clock as drawDynamic drew it last
    DrawnArea::Key clockKey;
    bool customTitle = false;
    uint8_t fontHeight = 0;
    uint8_t titleWidth = 0;
    uint8_t symbolHeight = 0;
    DMMemory dateBuffer{};
    ParameterData* date = nullptr;
};

// The status line at the bottom of the status screen; drawn again only when the status or the
// reference site changed, or after updateContents().
class QDTStatusLine : public TextArea {
public:
    static constexpr unsigned kTextUnits = 51;

    void initialize();
    void updateContents() { force = true; }
    int getDesiredHeight() const { return font().fontHeight() + 2; }
    uint8_t setPosition(uint8_t x, uint8_t y, uint8_t w);
    void draw() override;

    static int lastStatus;
    static int lastReferenceSite;
    static int lastMode;

private:
    bool force = true;
};

// A one-line strip of up to three read-outs: the first at the left edge, the last at the right
// edge, a middle one centred between them. Drawn again only when a text changed.
class ReadOutLine : public Widget {
public:
    static constexpr int kMaxReadOuts = 3;
    static constexpr unsigned kTextUnits = 31;

    ReadOutLine() : Widget(0, 0, 128, 80) {}

    virtual void initialize();
    void clearReadOuts();
    void addReadOut(ReadOut::ReadOutId id);
    // Keeps the read-outs whose line shows a parameter.
    void updateContents();
    int getDesiredHeight() const { return area.font().fontHeight(); }
    uint8_t setPosition(uint8_t x, uint8_t y, uint8_t w);
    void drawStatic();
    void drawDynamic();
    // Widths and places of the shown read-outs for the texts in the cache.
    void updateWidth();

    int shownCount() const { return count; }
    int shownX(int i) const { return xs[i]; }
    int shownWidth(int i) const { return widths[i]; }

    static unsigned short cache[kMaxReadOuts][kTextUnits];

private:
    ReadOut::ReadOutId requested[kMaxReadOuts] = {};
    int requestedCount = 0;
    ReadOut::ReadOutId shown[kMaxReadOuts] = {};
    int count = 0;
    int widths[kMaxReadOuts] = {};
    int xs[kMaxReadOuts] = {};
    int gapWidth = 0;
    bool force = true;
    TextArea area;
};

// The top read-out strip of the status screen: read-out lines 0, 1 and 2.
class TopReadOutLine : public ReadOutLine {
public:
    void initialize() override;
};
