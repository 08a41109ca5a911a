#pragma once

#include "panelui/ScrollBar.h"
#include "panelui/TextArea.h"

#include <cstdint>

class Component;

// The list of the menu and array-group forms: the children of the current menu node, or the
// legal indices of an array parameter, four rows at a time with a scroll bar and a checkered
// frame around the selected row. One instance; panel thread only.
class ItemSelector : public Widget {
public:
    enum ListKind : uint8_t { MenuChildren = 0, SpecialArrayGroup = 1, ArrayLeaf = 2 };
    static constexpr int kMaxRows = 4;

    static ItemSelector& getInstance();

    void initialize();
    void setCoordinates(uint8_t x, uint8_t y, uint8_t w, uint8_t h);
    void setNoOfItems(int n);
    int getNoOfItems() const { return noOfItems; }
    void setSelectedIndex(uint8_t i) { selector.setSelectedIndex(i); }
    uint8_t getSelectedIndex() const { return selector.getSelectedIndex(); }
    uint8_t getTopVisibleItem() const { return selector.getTopVisibleItem(); }
    void setTopVisibleItem(uint8_t t) { selector.setTopVisibleItem(t); }
    // Fills the rows with the entries from top on.
    void updateTexts(int top);
    void drawStatic();

    virtual void upPressed();
    virtual void downPressed();

    uint8_t getListKind() const { return listKind; }
    uint8_t getVisibleRows() const { return visibleRows; }
    const GenericBufferTextArea<10>& number(int row) const { return rows[row].number; }
    const GenericBufferTextArea<40>& name(int row) const { return rows[row].name; }

private:
    ItemSelector() : Widget(0, 0, 128, 80) {}
    void fillArrayRow(Component* node, int entry, unsigned short* name);
    void step(bool down);

    struct Row {
        GenericBufferTextArea<10> number;
        GenericBufferTextArea<40> name;
    };
    Row rows[kMaxRows];
    Selector selector;
    int noOfItems = 0;
    uint8_t listKind = MenuChildren;
    uint8_t visibleRows = 0;
    uint8_t rowHeight = 0;
};
