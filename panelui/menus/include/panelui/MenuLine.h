#pragma once

#include "panelui/AlarmWarningIcon.h"
#include "panelui/TextArea.h"

#include <cstdint>

// The menu title line under the head line of every menu-style form: the menu name inverted at
// the left, the menu number at the right, a line above and below. Panel thread only.
class MenuLine : public Widget {
public:
    MenuLine() : Widget(0, 0, 128, 80) {}

    void initialize();
    // The line's box from (x, y), w wide; its height.
    virtual uint8_t setPosition(uint8_t x, uint8_t y, uint8_t w);
    // The name buffer for writing: marks it dirty and measures the name as it stands.
    unsigned short* getMenuName();
    // At most 39 characters; null counts as empty.
    void setMenuName(const unsigned short* text);
    void setMenuName(const char* text);
    // The number buffer for writing (9 characters and the 0); marks it dirty.
    unsigned short* getMenuId() { return idArea.getText(); }
    uint8_t getTextWidth() const { return textWidth; }
    void showIcon(int nodeId);

    // The name ends at the first symbol shown beside it and runs to the menu number where none
    // is; draw() takes the symbols as they stand.
    void draw() override;
    // The symbols shown beside the name are not those it was last drawn for: the line needs
    // drawing again.
    bool symbolsMoved() const;

    const HighlightTextArea<40>& name() const { return nameArea; }
    const GenericBufferTextArea<10>& id() const { return idArea; }

private:
    void measureName();

    uint8_t textWidth = 0;
    uint8_t nameRoom = 0;   // the name's width where no symbol is shown
    uint8_t drawnCut = 255; // first symbol column the name was last drawn for
    HighlightTextArea<40> nameArea;
    GenericBufferTextArea<10> idArea;
};

// The head line of menu-style forms; one instance.
class MenuHeadLine : public ReadOutAlarmWarningLine {
public:
    static MenuHeadLine& getInstance();
    void initialize() override { ReadOutAlarmWarningLine::initialize(); }

private:
    MenuHeadLine() : ReadOutAlarmWarningLine(0, 0, 128, 80) {}
};
