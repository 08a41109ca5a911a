/*
 * Hosts the editor for one parameter, in one canvas for a single value and in another for an array
 * element with its index. setParameter picks an editor from the parameter's type and data type,
 * takes the value snapshot and hands the parameter over; it does nothing while an edit is open.
 * Keys then go to the chosen editor. In the array canvas they go to the index editor while that is
 * active, and OK moves between index and value. Both canvases share the editor and parameter
 * pointers of EditorCanvas.
 */
#include "panelui/EditorCanvases.h"

#include "panelui/ParameterData.h"

#include <cstdio>

namespace {

constexpr unsigned short kIndexPrefix[] = {'[', 0x80, 0};
constexpr unsigned short kIndexSuffix[] = {0x80, ']', 0};

// Either the display format or the data type alone is enough to make a parameter text.
bool isTextParameter(uint32_t displayFormat, uint32_t dataType) {
    return displayFormat == 5 || displayFormat == 8 || dataType == 9 || dataType == 11 ||
           dataType == 12;
}

} // namespace

// ---- SingleValueEditor ----

SingleValueEditor& SingleValueEditor::getInstance() {
    static SingleValueEditor instance;
    return instance;
}

SingleValueEditor::SingleValueEditor() {
    Widget::setCoordinates(0, 0, 128, 80);
    // Set only if empty, because the pointer is shared and the other canvas may already have
    // installed an editor.
    if (parameterEditor == nullptr)
        parameterEditor = &BlankEditor::getInstance();
}

void SingleValueEditor::initialize() {
    EditorCanvas::initialize();
    parameterEditor = &BlankEditor::getInstance();
}

void SingleValueEditor::setParameter(ParameterData* parameter) {
    // Replacing the editor or the parameter in the middle of an edit would lose the input, so the
    // call is ignored until editing ends.
    if (parameterEditor != nullptr && parameterEditor->editing())
        return;
    parameterData = parameter;
    if (parameter == nullptr)
        return;
    const uint32_t format = parameter->getDisplayFormat();
    const uint32_t dataType = parameter->getParameterDataType();
    const int type = parameter->getType();
    Editor* blank = &BlankEditor::getInstance();
    // Branches that do not set a view keep the current one, and a type outside 0 to 3 keeps the
    // blank editor.
    EditorViewType view = viewType;
    Editor* chosen = blank;
    if (type == 0 || type == 3) {
        if (dataType == 9) {
            chosen = &room.build<EnumEditor>(parameterEditor, blank);
            view = Compact;
        } else if (dataType == 23) {
            chosen = &room.build<EnumEditor>(parameterEditor, blank);
            view = TwoChoices;
        } else if (dataType == 26) {
            chosen = &room.build<ApplyEditor>(parameterEditor, blank);
        } else {
            chosen = &room.build<EnumEditor>(parameterEditor, blank);
        }
    } else if (type == 1 || type == 2) {
        if (isTextParameter(format, dataType)) {
            chosen = &room.build<StringEditor>(parameterEditor, blank);
            view = Detailed;
        } else if (dataType == 8) {
            chosen = &room.build<OctetEditor>(parameterEditor, blank);
            view = Detailed;
        } else if (dataType == 2 || dataType == 3) {
            chosen = &room.build<ContinuousValueEditor>(parameterEditor, blank);
            view = Compact;
        } else {
            chosen = &room.build<ContinuousValueEditor>(parameterEditor, blank);
            view = Detailed;
        }
    }
    parameterEditor = chosen;
    // The view type must be known before placeEditor, which reserves the status line only in the
    // Detailed view. The parameter comes last, when the editor has its view and its box.
    setViewType(view);
    setupOriginalValue();
    clearInfo();
    parameterEditor->setViewType(view);
    placeEditor();
    parameterEditor->setParameter(parameter);
}

void SingleValueEditor::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
}

bool SingleValueEditor::leftPressed() {
    return parameterEditor->leftPressed();
}

bool SingleValueEditor::rightPressed() {
    return parameterEditor->rightPressed();
}

bool SingleValueEditor::upPressed() {
    // A key the editor does not take leaves the value, so the original value is hidden.
    const bool taken = parameterEditor->upPressed();
    if (!taken)
        showOriginalValue(false);
    return taken;
}

bool SingleValueEditor::downPressed() {
    const bool taken = parameterEditor->downPressed();
    if (!taken)
        showOriginalValue(false);
    return taken;
}

bool SingleValueEditor::okPressed() {
    // An open edit skips the permission check, so that it can be finished even if access has been
    // withdrawn meanwhile. The result tells whether an edit is open afterwards; ApplyEditor acts
    // at once and gives false.
    if (parameterEditor->editing() || isEditingAllowed(parameterData)) {
        parameterEditor->okPressed();
        showOriginalValue(false);
        return parameterEditor->editing();
    }
    return false;
}

bool SingleValueEditor::cancelPressed() {
    // The notice and the original value are removed before the editor handles the key, so anything
    // the editor puts there stays.
    clearInfo();
    draw();
    return parameterEditor->cancelPressed();
}

bool SingleValueEditor::backPressed() {
    clearInfo();
    draw();
    return parameterEditor->backPressed();
}

void SingleValueEditor::drawStatic() {
    erase();
    parameterEditor->drawStatic();
    draw();
}

void SingleValueEditor::drawDynamic() {
    parameterEditor->drawDynamic();
}

bool SingleValueEditor::isActive() {
    return parameterEditor->editing();
}

// ---- ArrayValueEditor ----

void (*ArrayValueEditor::commonArrayIndexHandler)(unsigned index) = nullptr;

ArrayValueEditor& ArrayValueEditor::getInstance() {
    static ArrayValueEditor instance;
    return instance;
}

ArrayValueEditor::ArrayValueEditor() {
    if (parameterEditor == nullptr)
        parameterEditor = &BlankEditor::getInstance();
}

void ArrayValueEditor::initialize() {
    EditorCanvas::initialize();
    m_editing = 0;
    indexEditor.deactivate();
    parameterEditor = &BlankEditor::getInstance();
}

void ArrayValueEditor::setParameter(ParameterData* parameter) {
    if (parameterEditor != nullptr && parameterEditor->editing())
        return;
    parameterData = parameter;
    if (parameter == nullptr)
        return;
    Editor* blank = &BlankEditor::getInstance();
    const int type = parameter->getType();
    // Type 2 is edited as text, octets or a number and type 3 as a choice. Other types keep the
    // editor that is already installed.
    if (type == 2) {
        const uint32_t format = parameter->getDisplayFormat();
        const uint32_t dataType = parameter->getParameterDataType();
        if (isTextParameter(format, dataType))
            parameterEditor = &room.build<StringEditor>(parameterEditor, blank);
        else if (dataType == 8)
            parameterEditor = &room.build<OctetEditor>(parameterEditor, blank);
        else
            parameterEditor = &room.build<ContinuousValueEditor>(parameterEditor, blank);
    } else if (type == 3) {
        parameterEditor = &room.build<EnumEditor>(parameterEditor, blank);
    }
    placeEditor();
    setupOriginalValue();
    clearInfo();
    parameterEditor->setParameter(parameter);
    m_editing = 0;
    // Indices run from 0 to the count minus 1, starting at the parameter's current index.
    indexEditor.initialize(0, parameter->getNumberOfIndices() - 1, parameter->getCurrentIndex(), 0);
    indexEditor.setAlignment(Font::TopLeft);
    indexEditor.setStyle(Font::normalReadout);
    indexEditor.setDecoratorText(kIndexPrefix, AbstractNumberEditor::Prefix);
    indexEditor.setDecoratorText(kIndexSuffix, AbstractNumberEditor::Suffix);
}

// This box is for the index; the value editor gets its own through setEditorCoordinates.
void ArrayValueEditor::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    indexEditor.setCoordinates(nx, ny, w, h);
    Widget::setCoordinates(nx, ny, w, h);
}

// Measures the highest index with its brackets, so that the column fits while the index changes.
// For 12 indices that is "11" plus two units on each side, 6 units in all.
uint8_t ArrayValueEditor::getDesiredColumn1Width() {
    if (parameterData == nullptr)
        return 0;
    char number[16];
    std::snprintf(number, sizeof number, "%d", parameterData->getNumberOfIndices() - 1);
    unsigned short text[24] = {0};
    size_t n = 0;
    for (const unsigned short* p = kIndexPrefix; *p != 0; ++p)
        text[n++] = *p;
    for (const char* p = number; *p != 0; ++p)
        text[n++] = static_cast<unsigned char>(*p);
    for (const unsigned short* p = kIndexSuffix; *p != 0; ++p)
        text[n++] = *p;
    text[n] = 0;
    return static_cast<uint8_t>(indexEditor.font().stringWidth(text));
}

bool ArrayValueEditor::isActive() {
    return parameterEditor->editing() || indexEditor.isActive();
}

void ArrayValueEditor::redrawIndex() {
    indexEditor.updateEditString();
    indexEditor.draw(true);
}

// Moves to another element and loads its value. It returns true even when nothing moved, so the
// key counts as used.
bool ArrayValueEditor::moveIndex(bool up) {
    ParameterData* p = parameterData;
    if (p == nullptr)
        return true;
    const int32_t last = indexEditor.getMax();
    const int32_t old = indexEditor.getValue();
    int32_t index;
    if (up) {
        // At the ends the index wraps: with last 4, up from 4 goes to 0 and down from 0 goes to 4.
        if (old >= last) {
            indexEditor.setValue(0);
        } else {
            indexEditor.increaseDigit();
        }
    } else {
        if (old <= 0)
            indexEditor.setValue(last);
        else
            indexEditor.decreaseDigit();
    }
    index = indexEditor.getValue();
    // On to the next legal index in the direction of the key, wrapping at the ends.
    for (int32_t tries = 0; tries <= last && !p->isLegalIndex(index, nullptr, 0); ++tries) {
        if (up)
            index = index >= last ? 0 : index + 1;
        else
            index = index <= 0 ? last : index - 1;
    }
    // After last + 1 tries the search has gone full circle, so it ends even if no index is legal.
    // With last 4, up from 4 lands on 1 if 0 is not legal.
    indexEditor.setValue(index);
    if (index == old)
        return true;
    if (commonArrayIndexHandler != nullptr)
        commonArrayIndexHandler(static_cast<unsigned>(index));
    // The handler has been told the new index before the parameter switches. The snapshot must
    // follow the switch, or changes would be compared with the old element's value.
    p->setCurrentIndex(index);
    setupOriginalValue();
    showOriginalValue(false);
    parameterEditor->updateEditorData();
    return true;
}

bool ArrayValueEditor::upPressed() {
    if (!indexEditor.isActive())
        return parameterEditor->upPressed();
    return moveIndex(true);
}

bool ArrayValueEditor::downPressed() {
    if (!indexEditor.isActive())
        return parameterEditor->downPressed();
    return moveIndex(false);
}

bool ArrayValueEditor::leftPressed() {
    if (!indexEditor.isActive())
        return parameterEditor->leftPressed();
    indexEditor.cursorLeft();
    redrawIndex();
    return true;
}

bool ArrayValueEditor::rightPressed() {
    if (!indexEditor.isActive())
        return parameterEditor->rightPressed();
    indexEditor.cursorRight();
    redrawIndex();
    return true;
}

// OK goes through three states: the first press activates the index, the second opens the value if
// editing is allowed, and the third hands OK to the value editor and returns to the index. If
// editing is refused, the index stays active.
bool ArrayValueEditor::okPressed() {
    showOriginalValue(false);
    if (parameterEditor->editing()) {
        parameterEditor->okPressed();
        showOriginalValue(false);
        indexEditor.activate();
    } else if (!indexEditor.isActive()) {
        indexEditor.activate();
    } else if (isEditingAllowed(parameterData)) {
        indexEditor.deactivate();
        parameterEditor->okPressed();
    }
    redrawIndex();
    return true;
}

bool ArrayValueEditor::cancelPressed() {
    const bool valueEditing = parameterEditor->editing();
    // With neither index nor value active the key is not used here, and false lets the caller
    // handle it.
    if (!indexEditor.isActive() && !valueEditing)
        return false;
    if (valueEditing) {
        parameterEditor->cancelPressed();
        // Cancelling a value returns to the index, except for data type 9, where the index stays
        // inactive.
        if (parameterData != nullptr && parameterData->getParameterDataType() != 9)
            indexEditor.activate();
    } else {
        parameterEditor->cancelPressed();
    }
    showOriginalValue(false);
    redrawIndex();
    return true;
}

bool ArrayValueEditor::backPressed() {
    const bool valueEditing = parameterEditor->editing();
    if (!indexEditor.isActive() && !valueEditing)
        return false;
    if (valueEditing) {
        parameterEditor->backPressed();
        // A text editor takes Back as a delete and goes on editing; the arrows stay with it
        // until its editing ends, so that the text is not saved into another element.
        if (!parameterEditor->editing())
            indexEditor.activate();
    } else {
        // Back on the index leaves it, unlike Cancel, which keeps it active.
        indexEditor.deactivate();
    }
    showOriginalValue(false);
    redrawIndex();
    return true;
}

void ArrayValueEditor::drawStatic() {
    redrawIndex();
    parameterEditor->drawStatic();
    draw();
}

void ArrayValueEditor::drawDynamic() {
    parameterEditor->drawDynamic();
}

void ArrayValueEditor::updateParameterIndex() {
    if (parameterData != nullptr)
        indexEditor.setValue(parameterData->getCurrentIndex());
}

// Opens the value directly, without the index step or the permission check of okPressed. If an
// edit is already open nothing is sent, as another OK could end it.
void ArrayValueEditor::setEditMode() {
    if (!parameterEditor->editing())
        parameterEditor->okPressed();
}
