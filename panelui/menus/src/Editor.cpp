/*
 * Provides the two simplest editors and the base that hosts an editor together with its status
 * line. BlankEditor shows a fixed text where there is nothing to edit, and ApplyEditor writes a
 * parameter's own value back on OK. EditorCanvas keeps the current editor, the parameter and the
 * status texts in static members, so its derived canvases work on the same set. It takes a
 * snapshot of the parameter's value with setupOriginalValue, which showOriginalValue later
 * compares with the present one; draw then shows a read-only notice, the original value or an
 * empty line.
 */
#include "panelui/Editor.h"

#include "panelui/Controller.h"
#include "panelui/PanelTexts.h"
#include "panelui/ParamDB.h"
#include "panelui/ParameterData.h"
#include "panelui/TimeOfDay.h"

#include <cstdio>
#include <cstring>

namespace {

// System-text entries of the status line and the blank editor.
constexpr int kTextReadOnly = 4;
constexpr int kTextReadOnlyCode2 = 3;
constexpr int kTextReadOnlyCode3 = 7;
constexpr int kTextNothingToEdit = 5;

// Appends to a buffer that must already be terminated. n is the whole size in units, terminator
// included; text that does not fit is cut off, and a null s adds nothing.
void appendText(unsigned short* buf, size_t n, const unsigned short* s) {
    size_t len = Unicode::strlen(buf);
    for (; s != nullptr && *s != 0 && len + 1 < n; ++s)
        buf[len++] = *s;
    buf[len] = 0;
}

void appendText(unsigned short* buf, size_t n, const char* s) {
    size_t len = Unicode::strlen(buf);
    for (; s != nullptr && *s != 0 && len + 1 < n; ++s)
        buf[len++] = static_cast<unsigned char>(*s);
    buf[len] = 0;
}

} // namespace

// Fetches a system text in the current language. The buffer always ends up terminated, and it is
// empty when the entry has no row or the dictionary has no text for it.
void editorSystemText(int entry, unsigned short* buf, unsigned n) {
    if (buf == nullptr || n == 0)
        return;
    buf[0] = 0;
    const lcp::TextMapRow* row = lcp::SystemTextText::find(entry);
    if (row == nullptr || !lcp::Dictionary::getTextAuto(row->title, buf, n))
        buf[0] = 0;
    buf[n - 1] = 0;
}

// ---- BlankEditor ----

BlankEditor& BlankEditor::getInstance() {
    static BlankEditor instance;
    return instance;
}

BlankEditor::BlankEditor() {
    initialize();
}

void BlankEditor::initialize() {
    text.setAlignment(Font::TopCentre);
    text.setStyle(Font::normal);
    m_editing = 0;
    unsigned short t[30];
    editorSystemText(kTextNothingToEdit, t, 30);
    text.setText(t);
}

void BlankEditor::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    text.setCoordinates(nx, ny, w, h);
}

void BlankEditor::drawStatic() {
    text.draw(true);
}

// ---- ApplyEditor ----

ApplyEditor::ApplyEditor() {
    initialize();
}

void ApplyEditor::initialize() {
    text.setAlignment(Font::MiddleCentre);
    text.setStyle(Font::normal);
    text.clear();
    m_editing = 0;
}

void ApplyEditor::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    text.setCoordinates(nx, ny, w, h);
}

// A null parameter is stored too: updateStrings and okPressed then do nothing to it, while the
// text shown before stays.
void ApplyEditor::setParameter(ParameterData* p) {
    parameter = p;
    if (parameter == nullptr)
        return;
    firstValue = static_cast<int>(parameter->getFirstValue());
    updateStrings();
}

void ApplyEditor::updateStrings() {
    if (parameter == nullptr)
        return;
    unsigned short t[60] = {0};
    parameter->getValueAsString(t, 60);
    t[59] = 0;
    text.setText(t);
}

uint8_t ApplyEditor::getDesiredHeight() {
    return static_cast<uint8_t>(text.font().fontHeight());
}

bool ApplyEditor::okPressed() {
    if (parameter != nullptr) {
        // Writing the unchanged value is the action itself: the point is the write, not a new
        // value. m_editing stays 0, so no edit is left open that a second key would have to end.
        parameter->setValue(static_cast<int>(parameter->getValue()));
        updateStrings();
    }
    return true;
}

void ApplyEditor::drawStatic() {
    text.setAlignment(Font::MiddleCentre);
    erase();
    text.draw(true);
}

void ApplyEditor::updateParameter() {
    updateStrings();
    text.draw();
}

void ApplyEditor::updateEditorData() {
    updateStrings();
    text.draw();
}

// ---- EditorCanvas ----

Editor* EditorCanvas::parameterEditor = nullptr;
ParameterData* EditorCanvas::parameterData = nullptr;
GenericBufferTextArea<EditorCanvas::kInfoUnits> EditorCanvas::readOnlyInfo;
TextArea EditorCanvas::orgValueInfo;
unsigned short EditorCanvas::buffer[EditorCanvas::kInfoUnits] = {0};
bool EditorCanvas::showOrigValue = false;
int EditorCanvas::originalValue = 0;
unsigned char EditorCanvas::compOrgValue[EditorCanvas::kInfoUnits] = {0};
bool EditorCanvas::isComposite = false;

void EditorCanvas::initialize() {
    setViewType(Compact);
    readOnlyInfo.setStyle(Font::normal);
    readOnlyInfo.setAlignment(Font::MiddleLeft);
    readOnlyInfo.clear();
    orgValueInfo.setStyle(Font::normal);
    orgValueInfo.setAlignment(Font::MiddleRight);
    showOrigValue = false;
}

void EditorCanvas::clearInfo() {
    readOnlyInfo.clear();
    showOrigValue = false;
}

// Both status texts use the same rectangle, so the line is as high as the larger font plus 2
// pixels.
uint8_t EditorCanvas::getStatusLineHeight() {
    const int a = readOnlyInfo.font().fontHeight() + 2;
    const int b = orgValueInfo.font().fontHeight() + 2;
    return static_cast<uint8_t>(a > b ? a : b);
}

uint8_t EditorCanvas::getDesiredHeight() {
    const int editor = parameterEditor != nullptr ? parameterEditor->getDesiredHeight() : 0;
    return static_cast<uint8_t>(viewType == Detailed ? editor + getStatusLineHeight() : editor);
}

// Gives a newly chosen editor the box that was last set. It must run after the view type is set,
// as the box is divided differently in the Detailed view.
void EditorCanvas::placeEditor() {
    if (editorBoxSet)
        setEditorCoordinates(editorBox[0], editorBox[1], editorBox[2], editorBox[3]);
}

void EditorCanvas::setEditorCoordinates(uint8_t ex, uint8_t ey, uint8_t w, uint8_t h) {
    // The box is remembered even when there is no editor yet, so that placeEditor can apply it
    // later.
    editorBox[0] = ex;
    editorBox[1] = ey;
    editorBox[2] = w;
    editorBox[3] = h;
    editorBoxSet = true;
    if (parameterEditor == nullptr)
        return;
    if (viewType == Detailed) {
        const uint8_t s = getStatusLineHeight();
        // In the Detailed view the status line is taken from the bottom: with h 40 and a status
        // line of 12 the editor gets 28 rows and the line starts at ey + 28. If h is too small,
        // the editor gets height 0 instead of a wrapped value.
        const auto rest = static_cast<uint8_t>(h > s ? h - s : 0);
        readOnlyInfo.setCoordinates(ex, static_cast<uint8_t>(ey + rest), w, s);
        orgValueInfo.setCoordinates(ex, static_cast<uint8_t>(ey + rest), w, s);
        parameterEditor->setCoordinates(ex, ey, w, rest);
    } else {
        parameterEditor->setCoordinates(ex, ey, w, h);
    }
}

void EditorCanvas::getEditorCoordinates(uint8_t* ex, uint8_t* ey, uint8_t* w, uint8_t* h) {
    // Without an editor the four outputs are left untouched, so the caller must have set them.
    if (parameterEditor == nullptr)
        return;
    *ex = parameterEditor->getX();
    *ey = parameterEditor->getY();
    *w = parameterEditor->getWidth();
    *h = parameterEditor->getHeight();
}

void EditorCanvas::draw() {
    if (viewType != Detailed)
        return;
    // The read-only notice wins over the original value, since both are drawn in one place. With
    // neither to show, the line is erased so that an old original value does not remain.
    if (readOnlyInfo.peekText()[0] != 0)
        readOnlyInfo.draw(true);
    else if (showOrigValue)
        orgValueInfo.drawText(buffer);
    else
        orgValueInfo.erase();
}

// More than a query: it clears the read-only notice and, on refusal, sets the one that fits the
// access code, for draw to show. A null parameter is refused without a notice.
bool EditorCanvas::isEditingAllowed(ParameterData* parameter) {
    readOnlyInfo.clear();
    if (parameter == nullptr)
        return false;
    const int access = parameter->isWriteable();
    // Access code 0 means writeable, but the Controller must agree as well. If only the Controller
    // refuses, the general read-only text is used.
    if (access == 0 && Controller::isEditingAllowed())
        return true;
    const int entry =
        access == 2 ? kTextReadOnlyCode2 : (access == 3 ? kTextReadOnlyCode3 : kTextReadOnly);
    unsigned short t[kInfoUnits];
    editorSystemText(entry, t, kInfoUnits);
    readOnlyInfo.setText(t);
    readOnlyInfo.setDirty(true);
    return false;
}

// Records the value that later changes are compared with and formats it in parentheses. It also
// sets isComposite, which showOriginalValue relies on, so it has to run whenever the parameter or
// its index changes.
void EditorCanvas::setupOriginalValue() {
    ParameterData* p = parameterData;
    if (p == nullptr)
        return;
    buffer[0] = 0;
    isComposite = p->isComposite();
    if (isComposite) {
        unsigned char bytes[ParamDB::kValueBytes] = {};
        p->getValue(bytes);
        // Copies as many bytes as compOrgValue holds, so kValueBytes must not be smaller than
        // kInfoUnits.
        std::memcpy(compOrgValue, bytes, sizeof compOrgValue);
        unsigned short t[kInfoUnits] = {0};
        p->formatSpecificValueAsText(compOrgValue, t, kInfoUnits, false);
        t[kInfoUnits - 1] = 0;
        appendText(buffer, 39, "(");
        appendText(buffer, 39, t);
    } else {
        originalValue = static_cast<int>(p->getValue());
        const int type = p->getType();
        // Types 0 and 3 are edited as choices, so the number goes before the name: value 5 named
        // "On" becomes "([5] On)".
        if (type == 0 || type == 3) {
            char number[16];
            std::snprintf(number, sizeof number, "([%d] ", originalValue);
            appendText(buffer, 40, number);
            unsigned short t[kInfoUnits] = {0};
            p->formatSpecificValueAsText(originalValue, t, kInfoUnits, false);
            t[kInfoUnits - 1] = 0;
            appendText(buffer, 40, t);
        } else {
            appendText(buffer, 40, "(");
            unsigned short t[kInfoUnits] = {0};
            p->getValueAsString(t, kInfoUnits);
            t[kInfoUnits - 1] = 0;
            appendText(buffer, 40, t);
        }
    }
    appendText(buffer, kInfoUnits, ")");
}

// show only asks for the original value; it appears if the present value really differs from the
// snapshot. With show false this hides it and redraws the line.
void EditorCanvas::showOriginalValue(bool show) {
    ParameterData* p = parameterData;
    if (p == nullptr) {
        showOrigValue = false;
    } else if (!isComposite) {
        showOrigValue = show && p->getValue() != originalValue;
    } else if (!show) {
        showOrigValue = false;
    } else {
        unsigned char now[ParamDB::kValueBytes] = {};
        p->getValue(now);
        // Each data type has its own notion of equal: 9 compares as a string and ignores bytes
        // after the terminator, 8 compares the bytes of one value, and 2 and 3 compare in seconds.
        // Other composite types never show the original value.
        const uint32_t type = p->getParameterDataType();
        if (type == 9)
            showOrigValue =
                std::strncmp(reinterpret_cast<const char*>(now),
                             reinterpret_cast<const char*>(compOrgValue), sizeof compOrgValue) != 0;
        else if (type == 8)
            showOrigValue = std::memcmp(now, compOrgValue, p->sizeOfSingleValue()) != 0;
        else if (type == 2 || type == 3)
            showOrigValue = TimeOfDay(now, static_cast<int>(type)).seconds() !=
                            TimeOfDay(compOrgValue, static_cast<int>(type)).seconds();
        else
            showOrigValue = false;
    }
    draw();
}

void EditorCanvas::updateParameterValue() {
    if (parameterEditor != nullptr)
        parameterEditor->updateParameter();
}
