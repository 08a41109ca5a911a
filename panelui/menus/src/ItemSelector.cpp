// The list of menu entries and array indices.
#include "panelui/ItemSelector.h"

#include "panelui/DataModel.h"
#include "panelui/Graphics.h"

#include <algorithm>
#include <cstdio>

namespace {
constexpr unsigned kNameUnits = 40;
constexpr unsigned kNumberUnits = 10;

// The node the panel shows now, built in mem.
Component* currentNode(DMMemory& mem) {
    return DataModelImpl::getInstance().getCurrentNode(&mem);
}

// name, a space and the index in decimal, cut to the name's buffer.
void nameWithIndex(unsigned short* out, const unsigned short* name, int index) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " %d", index);
    // The 16 extra units take the suffix even after a name that fills its own 40, so the cut
    // happens only in the last copy.
    unsigned short text[kNameUnits + 16] = {0};
    textarea::copyText(text, kNameUnits, name);
    const size_t n = Unicode::strlen(text);
    textarea::copyText(text + n, sizeof suffix, suffix);
    textarea::copyText(out, kNameUnits, text);
}
} // namespace

ItemSelector& ItemSelector::getInstance() {
    static ItemSelector* instance = new ItemSelector();
    return *instance;
}

// The current node has to be set before this call, since its type decides whether the rows are
// menu children or array indices. A node that is no parameter leaf, or no node at all, leaves the
// list as a menu.
void ItemSelector::initialize() {
    for (Row& r : rows) {
        r.number.setStyle(Font::id);
        r.name.setStyle(Font::normal);
    }
    selector.initialize(1, true);
    listKind = MenuChildren;
    DMMemory mem;
    Component* node = currentNode(mem);
    if (node != nullptr && node->getType() == Component::ParameterLeafType)
        listKind = DataModelImpl::isLeafSpecialArrayGroup(static_cast<Leaf*>(node))
                       ? SpecialArrayGroup
                       : ArrayLeaf;
}

// Call this after the item count and the selection are set, because it ends by filling the rows
// from them. With fonts 9 pixels high a row is 13 pixels, so a box of 67 pixels gets 5 rows, if
// kMaxRows allows, and 2 pixels stay free below them.
void ItemSelector::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    rowHeight =
        static_cast<uint8_t>(std::max(Font::id->fontHeight(), Font::normal->fontHeight()) + 4);
    visibleRows = static_cast<uint8_t>(std::min(h / rowHeight, kMaxRows));
    selector.setPosition(static_cast<uint8_t>(nx + w - Selector::kWidth), ny,
                         static_cast<uint8_t>(visibleRows * rowHeight));
    selector.setVisibleItems(visibleRows, 1);
    for (int i = 0; i < kMaxRows; ++i) {
        const auto rowY = static_cast<uint8_t>(ny + i * rowHeight);
        // The zero widths are placeholders; updateTexts() below sets the real ones from the
        // measured number texts.
        rows[i].number.setCoordinates(static_cast<uint8_t>(nx + 1), rowY, 0, rowHeight);
        rows[i].name.setCoordinates(static_cast<uint8_t>(nx + 1), rowY, 0, rowHeight);
    }
    updateTexts(selector.getTopVisibleItem());
}

void ItemSelector::setNoOfItems(int n) {
    noOfItems = n;
    // The bar counts in eight bits, so it is held at 255, while noOfItems keeps the full count for
    // updateTexts().
    selector.setTotalItems(static_cast<uint8_t>(std::clamp(n, 0, 255)));
}

// Leaves name untouched when the leaf gives no parameter; the caller has cleared it, so the row is
// then blank.
void ItemSelector::fillArrayRow(Component* node, int entry, unsigned short* name) {
    auto* leaf = static_cast<Leaf*>(node);
    DMMemory viewMem;
    ParameterData* parameter = leaf->getParameter(
        &viewMem, listKind == SpecialArrayGroup ? 0 : leaf->getSelectedParameter());
    if (parameter == nullptr)
        return;
    // The entry-th legal index; index 0 when there are fewer.
    unsigned short text[kNameUnits] = {0};
    int index = -1;
    for (int i = 0, legal = 0; i < parameter->getNumberOfIndices(); ++i) {
        text[0] = 0;
        // The count goes up only for legal indices, as && skips it for the others. If 0, 2 and 5
        // are legal, entry 1 passes 0 with the count at 0 and stops at index 2.
        if (parameter->isLegalIndex(i, text, kNameUnits) && legal++ == entry) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        index = 0;
        text[0] = 0;
        // Called for the text it may write; whether index 0 is legal does not matter here.
        parameter->isLegalIndex(0, text, kNameUnits);
    }
    text[kNameUnits - 1] = 0;
    if (text[0] != 0) {
        textarea::copyText(name, kNameUnits, text);
        return;
    }
    // Without a text: the leaf's name (special array group) or the parameter's, and the index.
    unsigned short base[kNameUnits] = {0};
    if (listKind == SpecialArrayGroup)
        leaf->getName(base, kNameUnits);
    else
        parameter->getName(base, kNameUnits);
    base[kNameUnits - 1] = 0;
    nameWithIndex(name, base, index);
}

// Refills the visible rows from entry top on. The node is fetched once, at the first row that has
// an entry, and lives in nodeMem, which therefore has to outlast the loop. Rows past the last
// entry get empty texts, so nothing remains in them from an earlier position.
void ItemSelector::updateTexts(int top) {
    DMMemory nodeMem;
    Component* node = nullptr;
    for (int i = 0; i < visibleRows; ++i) {
        const int entry = top + i;
        unsigned short numberText[kNumberUnits] = {0};
        unsigned short nameText[kNameUnits] = {0};
        if (entry < noOfItems) {
            if (node == nullptr)
                node = currentNode(nodeMem);
            if (node != nullptr && listKind == MenuChildren) {
                if (Composite* menu = node->getComposite()) {
                    DMMemory childMem;
                    if (Component* child = menu->getChild(&childMem, entry)) {
                        child->getMenuId(numberText, kNumberUnits);
                        child->getName(nameText, kNameUnits);
                    }
                }
            } else if (node != nullptr) {
                fillArrayRow(node, entry, nameText);
            }
        }
        numberText[kNumberUnits - 1] = 0;
        nameText[kNameUnits - 1] = 0;
        Row& row = rows[i];
        row.number.setText(numberText);
        row.name.setText(nameText);
        const unsigned short space[2] = {' ', 0};
        // A row without a number reserves no space, so its name starts at the left. With x = 0,
        // width 128 and a number that takes 20 pixels with its space, the name starts at column 21
        // and is 106 - Selector::kWidth pixels wide.
        const int numberWidth = numberText[0] == 0 ? 0
                                                   : row.number.font().stringWidth(numberText) +
                                                         row.number.font().stringWidth(space);
        row.number.setWidth(static_cast<uint8_t>(std::clamp(numberWidth, 0, 255)));
        const int nameX = row.number.getX() + numberWidth;
        // The name runs up to the scroll bar, counted from the row's start inside the box.
        const int nameWidth =
            (width - 1) - numberWidth - Selector::kWidth - (row.number.getX() - x);
        row.name.setX(static_cast<uint8_t>(std::clamp(nameX, 0, 255)));
        row.name.setWidth(static_cast<uint8_t>(std::clamp(nameWidth, 0, 255)));
        row.number.setDirty();
        row.name.setDirty();
    }
}

void ItemSelector::drawStatic() {
    erase();
    selector.draw();
    for (int i = 0; i < visibleRows; ++i) {
        rows[i].number.draw(true);
        rows[i].name.draw(true);
    }
    // The selection is a patterned box drawn over the finished texts, so it has to come last. The
    // test skips a selection outside the visible rows and a list too narrow to leave room beside
    // the bar.
    const int row = selector.getSelectedIndex() - selector.getTopVisibleItem();
    if (row >= 0 && row < visibleRows && width > Selector::kWidth)
        Graphics::drawBox(x, y + row * rowHeight, width - Selector::kWidth, rowHeight,
                          Types::Pattern2, Graphics::frameBuffer);
}

// The texts are fetched again only when the list scrolled. The drawing is repeated in both cases,
// because the selection box moves even when the rows stay.
void ItemSelector::step(bool down) {
    const uint8_t top = selector.getTopVisibleItem();
    if (down)
        selector.setNextIndex();
    else
        selector.setPreviousIndex();
    if (selector.getTopVisibleItem() != top)
        updateTexts(selector.getTopVisibleItem());
    drawStatic();
}

void ItemSelector::upPressed() {
    step(false);
}

void ItemSelector::downPressed() {
    step(true);
}
