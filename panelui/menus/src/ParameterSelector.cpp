/*
 * Lays out and runs the editing area for one parameter: number, name, value editor, warning line
 * and a selector bar for moving through the leaf. A key goes first to the current editor; if the
 * editor returns false, up and down change the parameter, while left and right change the array
 * index or the menu sibling. A change of parameter passes through updateParameterIndex, which
 * picks the editor, binds the parameter and lays the area out again. GasSelector does the simpler
 * job for a calibration step. Both classes drive the same SingleValueEditor singleton, so a screen
 * must set its own parameter and coordinates there before drawing.
 */
#include "panelui/ParameterSelector.h"

#include "panelui/Controller.h"
#include "panelui/Form.h"

#include <algorithm>
#include <cstdio>

namespace {

int textWidth(Font* font, const unsigned short* text) {
    return font->stringWidth(text);
}

int spaceWidth(Font* font) {
    const unsigned short space[2] = {' ', 0};
    return font->stringWidth(space);
}

// The parameter number as the screen shows it: the group, a dash and the item in two digits
// (621 shows as 6-21); a parameter without a menu place keeps its plain 0.
void numberText(int number, unsigned short* out, size_t n) {
    // Room for the longest result: the largest 32-bit int gives 21474836-47, 11 characters and the
    // terminator.
    char text[16];
    if (number > 0)
        std::snprintf(text, sizeof text, "%d-%02d", number / 100, number % 100);
    else
        std::snprintf(text, sizeof text, "%d", number);
    textarea::copyText(out, n, text);
}

// The next legal index of p from `from` in the given direction, wrapping at both ends; `from`
// itself when no other index is legal.
int nextLegalIndex(ParameterData* p, int from, bool up) {
    const int count = p->getNumberOfIndices();
    if (count <= 0)
        return from;
    int index = from;
    // At most count steps, so the search ends even if no index is legal. With count 4 and legal
    // indices 0 and 3, going up from 0 tries 1 and 2 and returns 3; going down from 0 wraps
    // straight to 3.
    for (int tries = 0; tries < count; ++tries) {
        if (up)
            index = index >= count - 1 ? 0 : index + 1;
        else
            index = index <= 0 ? count - 1 : index - 1;
        if (p->isLegalIndex(index, nullptr, 0))
            return index;
    }
    return from;
}

} // namespace

ParameterSelector& ParameterSelector::getInstance() {
    static ParameterSelector* instance = new ParameterSelector();
    return *instance;
}

// The editor pointer starts on a real editor, and the later assignments point to one of the two
// singletons, so the methods use it without a null test.
ParameterSelector::ParameterSelector()
    : Widget(0, 0, 128, 80), editor(&SingleValueEditor::getInstance()) {}

// A plain function pointer carries no object, so this static handler finds the selector through
// getInstance. It passes an index chosen in the array editor on to the whole leaf.
void ParameterSelector::commonIndexChanged(unsigned index) {
    ParameterSelector& self = getInstance();
    if (self.leaf != nullptr)
        self.leaf->setCommonArrayIndex(index);
}

void ParameterSelector::initialize() {
    Widget::setCoordinates(0, 0, 128, 80);
    numberArea.setStyle(Font::normalReadout);
    numberArea.setAlignment(Font::BottomLeft);
    nameArea.setStyle(Font::normal);
    nameArea.setAlignment(Font::TopLeft);
    SingleValueEditor::getInstance().initialize();
    ArrayValueEditor::getInstance().initialize();
    ArrayValueEditor::commonArrayIndexHandler = &ParameterSelector::commonIndexChanged;
    warningLine.initialize();
}

// Takes up the selection stored in the leaf. With a null or empty leaf the selector is left alone
// here and updateParameterIndex clears the display.
void ParameterSelector::setParameter(Leaf* l) {
    leaf = l;
    if (leaf != nullptr && leaf->getNumberOfParameters() > 0) {
        // The count must be set before the index, because the bar limits the index to its number
        // of items; with 0 items, index 3 would become 0. The true makes the selection wrap at
        // both ends.
        selector.initialize(static_cast<uint8_t>(leaf->getNumberOfParameters()), true);
        selector.setSelectedIndex(static_cast<uint8_t>(leaf->getSelectedParameter()));
    }
    updateParameterIndex();
}

// Binds the parameter at the selector's index to the matching editor. It must run after each
// change of the selector's index, otherwise the old parameter stays on the screen.
void ParameterSelector::updateParameterIndex() {
    if (leaf == nullptr || leaf->getNumberOfParameters() <= 0) {
        editor = &SingleValueEditor::getInstance();
        parameter = nullptr;
        // No stored number matches -1 for an ordinary parameter, so the next one has its number
        // text written afresh.
        parameterNumber = -1;
        numberArea.clear();
        nameArea.clear();
        selector.setTotalItems(0);
        editor->setParameter(nullptr);
        return;
    }
    // Uses the member memory because the parameter pointer is kept after this method returns.
    ParameterData* p = leaf->getParameter(&memory, selector.getSelectedIndex());
    if (p == nullptr)
        return;
    parameter = p;
    const int number = p->getParameterNumber();
    // The text is formatted again just when the number differs or the area was cleared.
    if (number != parameterNumber || numberArea.peekText()[0] == 0) {
        parameterNumber = number;
        numberText(number, numberArea.getText(), numberArea.kSize);
    }
    // In a special array group the index belongs to the whole leaf and is stepped by
    // stepCommonIndex, so even its array parameters use the single value editor.
    const bool array =
        (p->getType() == 2 || p->getType() == 3) && !DataModelImpl::isLeafSpecialArrayGroup(leaf);
    if (array)
        editor = &ArrayValueEditor::getInstance();
    else
        editor = &SingleValueEditor::getInstance();
    // The editor needs the new parameter before updateCol1Width asks how wide its first column
    // should be.
    editor->setParameter(p);
    updateParameterStrings();
    updateCol1Width();
}

void ParameterSelector::updateParameterStrings() {
    if (leaf == nullptr || leaf->getNumberOfParameters() <= 0 || parameter == nullptr)
        return;
    unsigned short name[40] = {0};
    parameter->getName(name, 40);
    textarea::copyText(nameArea.getText(), nameArea.kSize, name);
}

void ParameterSelector::updateContents() {
    updateParameterStrings();
    EditorCanvas::updateParameterValue();
    warningLine.updateContents();
}

// The first column fits the wider of the number and the editor's own column, plus one space: 24
// and 30 pixels with a 4 pixel space give 34. The layout is then repeated in the same rectangle,
// since it depends on this width and on the editor.
void ParameterSelector::updateCol1Width() {
    const int numberWidth = textWidth(numberArea.getStyle(), numberArea.peekText());
    const int wanted = std::max<int>(numberWidth, editor->getDesiredColumn1Width());
    column1Width = static_cast<uint8_t>(wanted + spaceWidth(Font::id));
    setCoordinates(x, y, width, height);
}

uint8_t ParameterSelector::getMaxDesiredEditorHeight() {
    return std::max(SingleValueEditor::getInstance().getDesiredHeight(),
                    ArrayValueEditor::getInstance().getDesiredHeight());
}

uint8_t ParameterSelector::getMaxDesiredColumn1Width() {
    return editor->getDesiredColumn1Width();
}

// Splits the area into a number at top left, the name beside it, the editor's first column under
// the number and the value below. h1 is the height of the number row and h2 that of the name
// block. It relies on column1Width and editor being up to date.
void ParameterSelector::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    const int S = kSelectorWidth;
    const int A = w - S;
    const int N = nameArea.font().fontHeight();
    const int M = numberArea.font().fontHeight();
    // Rows left over after the taller of the two editors. Using the taller one keeps r the same
    // whichever editor is current.
    const int r = h - getMaxDesiredEditorHeight();
    const int c1 = column1Width;
    selector.setPosition(static_cast<uint8_t>(nx + w - S), ny, h);
    warningLine.setPosition(nx, static_cast<uint8_t>(ny + h - warningLine.getDesiredHeight()),
                            static_cast<uint8_t>(A));
    // The name gets two lines if they fit. With N = 12, h = 60 and an editor height of 24, r is 36
    // and the name block 24; with h = 40, r is 16 and the block 12.
    const int nameBlock = r < 2 * N ? N : 2 * N;
    const bool array = editor == &ArrayValueEditor::getInstance();
    int h1 = 0;
    int h2 = 0;
    bool indexColumn = false; // the array index column runs down to the bottom
    // With N = 12 and M = 10, r = 36 gives an array h1 = 12 and h2 = max(22, 24) = 24. At r = 16,
    // less than 2 * M, the array takes the other branch with h1 = h2 = 12 and an index column 28
    // rows high.
    if (!array || r >= 2 * M) {
        if (!array) {
            h1 = r < N ? M : N;
            h2 = r < N ? std::max(N, M) : nameBlock;
        } else if (r < M + N) {
            // Reached just when M is smaller than N, as r is at least 2 * M here.
            h1 = M;
            h2 = std::max(2 * M, nameBlock);
        } else {
            h1 = N;
            h2 = std::max(M + N, nameBlock);
        }
    } else {
        indexColumn = true;
        h1 = r < N ? M : N;
        h2 = r < N ? std::max(N, M) : nameBlock;
    }
    // Clamping first matters because a plain cast would turn a negative size such as -4 into 252.
    auto u8 = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    numberArea.setCoordinates(nx, ny, u8(c1), u8(h1));
    nameArea.setCoordinates(u8(nx + c1), ny, u8(A - c1), u8(h2));
    if (indexColumn) {
        // The index column runs beside the value, so the value starts to the right of it instead
        // of at the left edge.
        editor->setCoordinates(nx, u8(ny + h1), u8(c1), u8(h - h1));
        editor->setEditorCoordinates(u8(nx + c1), u8(ny + h2), u8(A - c1), u8(h - h2));
    } else {
        editor->setCoordinates(nx, u8(ny + h1), u8(c1), u8(h2 - h1));
        editor->setEditorCoordinates(nx, u8(ny + h2), u8(A), u8(h - h2));
    }
}

void ParameterSelector::drawStatic() {
    if (editor->isActive())
        selector.erase(); // the value editor may use the column
    else
        selector.draw();
    numberArea.drawText(numberArea.peekText());
    numberArea.setDirty(false);
    nameArea.drawText(nameArea.peekText());
    nameArea.setDirty(false);
    editor->drawStatic();
}

void ParameterSelector::drawDynamic() {
    // A change of the warning's state repaints the area first, since the warning lies over its
    // bottom rows. The warning itself is drawn last to stay on top.
    if (warningLine.updateState())
        drawStatic();
    EditorCanvas::updateParameterValue();
    editor->drawDynamic();
    warningLine.draw();
}

bool ParameterSelector::upOrDown(bool up) {
    warningLine.setVisible(false);
    const bool result = up ? editor->upPressed() : editor->downPressed();
    if (!result && leaf != nullptr) {
        // The count is read again before moving, so that the wrap uses the leaf's present number
        // of parameters.
        selector.setTotalItems(static_cast<uint8_t>(std::max(0, leaf->getNumberOfParameters())));
        if (up)
            selector.setPreviousIndex();
        else
            selector.setNextIndex();
        updateParameterIndex();
    }
    drawStatic();
    return result;
}

bool ParameterSelector::upPressed() {
    return upOrDown(true);
}

bool ParameterSelector::downPressed() {
    return upOrDown(false);
}

// Moves the whole special array group to the next legal index. The caller must have checked that
// leaf is not null.
void ParameterSelector::stepCommonIndex(bool right) {
    // A local memory, so that fetching parameter 0 does not disturb the member memory behind the
    // current parameter.
    DMMemory mem;
    ParameterData* p0 = leaf->getParameter(&mem, 0);
    if (p0 == nullptr)
        return;
    const int index = nextLegalIndex(p0, p0->getCurrentIndex(), right);
    leaf->setCommonArrayIndex(static_cast<unsigned>(index));
    if (parameter != nullptr)
        editor->setParameter(parameter);
    // The whole form is refreshed, because its menu line shows the name of the index that has just
    // changed.
    if (Form* form = Controller::getCurrentForm()) {
        form->updateContents();
        form->drawStatic();
    }
}

bool ParameterSelector::leftOrRight(bool right) {
    warningLine.setVisible(false);
    const bool result = right ? editor->rightPressed() : editor->leftPressed();
    if (!result && leaf != nullptr) {
        if (DataModelImpl::isLeafSpecialArrayGroup(leaf)) {
            stepCommonIndex(right);
        } else {
            // The leaf being left goes back to its first parameter, so a later visit starts there.
            leaf->setSelectedParameter(0);
            if (right)
                Controller::selectRightSibling();
            else
                Controller::selectLeftSibling();
        }
    }
    drawStatic();
    return result;
}

bool ParameterSelector::rightPressed() {
    return leftOrRight(true);
}

bool ParameterSelector::leftPressed() {
    return leftOrRight(false);
}

bool ParameterSelector::okPressed() {
    warningLine.setVisible(false);
    if (leaf == nullptr || leaf->getNumberOfParameters() <= 0)
        return false;
    const bool result = editor->okPressed();
    drawStatic();
    return result;
}

bool ParameterSelector::cancelPressed() {
    warningLine.setVisible(false);
    const bool result = editor->cancelPressed();
    drawStatic();
    return result;
}

bool ParameterSelector::backPressed() {
    warningLine.setVisible(false);
    // True keeps the user on this screen because the editor used the key. Otherwise the leaf's
    // selection is reset and false lets the caller go back.
    if (editor->backPressed()) {
        drawStatic();
        return true;
    }
    if (leaf != nullptr)
        leaf->setSelectedParameter(0);
    return false;
}

// ---- the calibration step ----

GasSelector& GasSelector::getInstance() {
    static GasSelector* instance = new GasSelector();
    return *instance;
}

GasSelector::GasSelector() : Widget(0, 0, 128, 80) {}

void GasSelector::initialize() {
    Widget::setCoordinates(0, 0, 128, 80);
    stepText.setStyle(Font::normal);
    stepText.setAlignment(Font::TopLeft);
    SingleValueEditor::getInstance().initialize();
}

// The step text gets three rows of font height plus 4 pixels, and the editor the rest. A font
// height of 10 gives 42 rows of text, which leaves 24 for the editor when h is 66.
void GasSelector::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    const int r = stepText.font().fontHeight() + 4;
    auto u8 = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    stepText.setCoordinates(nx, ny, w, u8(3 * r));
    SingleValueEditor& e = SingleValueEditor::getInstance();
    // The editor's first column and its value share one rectangle here, as there is no separate
    // number column.
    e.setCoordinates(nx, u8(ny + 3 * r), w, u8(h - 3 * r));
    e.setEditorCoordinates(nx, u8(ny + 3 * r), w, u8(h - 3 * r));
}

// Null is passed on to the editor, but the step text then keeps its former contents.
void GasSelector::setParameter(ParameterData* p) {
    parameter = p;
    SingleValueEditor::getInstance().setParameter(p);
    updateParameterStrings();
}

void GasSelector::updateParameterStrings() {
    if (parameter == nullptr)
        return;
    unsigned short text[85] = {0};
    parameter->getName(text, 85);
    textarea::copyText(stepText.getText(), stepText.kSize, text);
}

void GasSelector::updateContents() {
    updateParameterStrings();
    EditorCanvas::updateParameterValue();
}

void GasSelector::drawStatic() {
    stepText.drawText(stepText.peekText());
    stepText.setDirty(false);
    SingleValueEditor::getInstance().drawStatic();
}

void GasSelector::drawDynamic() {
    EditorCanvas::updateParameterValue();
    SingleValueEditor::getInstance().drawDynamic();
}

void GasSelector::upPressed() {
    SingleValueEditor::getInstance().upPressed();
    drawStatic();
}

void GasSelector::downPressed() {
    SingleValueEditor::getInstance().downPressed();
    drawStatic();
}

void GasSelector::rightPressed() {
    SingleValueEditor::getInstance().rightPressed();
    drawStatic();
}

void GasSelector::leftPressed() {
    SingleValueEditor::getInstance().leftPressed();
    drawStatic();
}

// False if the editor used the key. Otherwise the result is true just for a parameter whose
// isWriteable returns 0, and false when there is no parameter.
bool GasSelector::okPressed() {
    if (SingleValueEditor::getInstance().okPressed())
        return false;
    return parameter != nullptr && parameter->isWriteable() == 0;
}

bool GasSelector::backPressed() {
    return SingleValueEditor::getInstance().backPressed();
}

bool GasSelector::cancelPressed() {
    return SingleValueEditor::getInstance().cancelPressed();
}
