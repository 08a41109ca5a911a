/*
 * Edits a parameter that runs over a range, as a number, a hexadecimal value, a time or a date.
 * setParameter picks an inner editor that holds the digits and cursor, and this class moves values
 * between it and the parameter, showing a text instead of the number at a limit that has one. The
 * first OK activates the inner editor and the second stores; a refusal by EditorCanvas puts the
 * stored value back. A gauge under the number follows the edited value in the detailed view.
 */
#include "panelui/ContinuousValueEditor.h"

#include "panelui/ParameterData.h"

#include <cmath>

namespace {

constexpr int kReferenceValueType = 25;
constexpr int kHexDisplayFormat = 7;
constexpr int kNoValue = -2;
constexpr int kGaugeHeight = 5;
constexpr unsigned kLimitUnits = 30;
constexpr unsigned kUnitUnits = 19;

// Gives 1 for an exponent of 0 or less, so a parameter without decimals is left unscaled.
double tenTo(int exp) {
    double p = 1;
    for (int i = 0; i < exp; ++i)
        p *= 10;
    return p;
}

// The buffer starts empty, so a getter that writes nothing counts as no text.
bool hasLimitText(bool (ParameterData::*get)(unsigned short*, unsigned), ParameterData* p) {
    unsigned short t[kLimitUnits] = {0};
    (p->*get)(t, kLimitUnits);
    return t[0] != 0;
}

} // namespace

// Static, so both flags describe the parameter last given to setParameter in any instance.
bool ContinuousValueEditor::hasTextAtMin = false;
bool ContinuousValueEditor::hasTextAtMax = false;

ContinuousValueEditor::ContinuousValueEditor() {
    Widget::setCoordinates(0, 0, 128, 80);
    gauge.setCoordinates(0, 0, 128, 80);
    initialize();
}

void ContinuousValueEditor::initialize() {
    viewType = Detailed;
    limitText.setAlignment(Font::MiddleLeft);
    limitText.setStyle(Font::normal);
    gauge.initialize();
    gauge.setFilled(true);
    innerKind = None;
}

// Type 1 is left out although it uses the same inner editor: its value is read and written as a
// plain number, while types 2 to 4 go through loadValue and saveValue.
bool ContinuousValueEditor::isDate() const {
    if (parameter == nullptr)
        return false;
    const uint32_t t = parameter->getParameterDataType();
    return t >= 2 && t <= 4;
}

bool ContinuousValueEditor::isReferenceValue() const {
    return parameter != nullptr && parameter->getParameterDataType() == kReferenceValueType;
}

int32_t ContinuousValueEditor::shownValue() const {
    return valueEditor != nullptr ? valueEditor->getValue() : 0;
}

void ContinuousValueEditor::setShownValue(int32_t v) {
    if (valueEditor != nullptr)
        valueEditor->setValue(v);
}

// With scale 2, 1.25 becomes 125. Rounding matters because 0.29 as a float times 100 lies just
// under 29, and a bare cast would give 28.
int32_t ContinuousValueEditor::scaledFloatValue() {
    float f = 0;
    parameter->getValue(&f);
    return static_cast<int32_t>(std::lround(f * tenTo(parameter->getScale())));
}

// The box is remembered in numberBox because setParameter builds a new inner editor that has not
// been placed yet.
void ContinuousValueEditor::placeNumberEditor() {
    if (valueEditor != nullptr)
        valueEditor->setCoordinates(numberBox[0], numberBox[1], numberBox[2], numberBox[3]);
}

// innerKind must match the type built here, since later casts rely on it or on the data type it
// was chosen from. The type is tested before the display format, so a time or date is not shown in
// hexadecimal.
void ContinuousValueEditor::setParameter(ParameterData* p) {
    parameter = p;
    m_editing = 0;
    if (parameter == nullptr)
        return;
    const uint32_t type = parameter->getParameterDataType();
    AbstractNumberEditor* none = nullptr;
    if (type == 1) {
        valueEditor = &room.build<TimeOfDayEditor>(none, nullptr);
        innerKind = TimeOfDayKind;
    } else if (type >= 2 && type <= 4) {
        valueEditor = &room.build<TimeOfDayEditor>(none, nullptr);
        innerKind = Date;
    } else if (parameter->getDisplayFormat() == kHexDisplayFormat) {
        valueEditor = &room.build<HexEditor>(none, nullptr);
        innerKind = Hex;
    } else {
        valueEditor = &room.build<TypicalValueEditor>(none, nullptr);
        innerKind = Number;
    }
    placeNumberEditor();
    hasTextAtMin = hasLimitText(&ParameterData::getParameterTextAtMin, parameter);
    hasTextAtMax = hasLimitText(&ParameterData::getParameterTextAtMax, parameter);
    // Taken before any editing, as cancelReferenceValue compares with it and writes it back.
    if (isReferenceValue())
        parameter->getValue(&startFloat);
    updateEditorData();
}

void ContinuousValueEditor::updateEditorData() {
    if (parameter == nullptr || valueEditor == nullptr)
        return;
    if (innerKind == TimeOfDayKind || innerKind == Date) {
        static_cast<TimeOfDayEditor*>(valueEditor)->initialize("ContinuousValueEditor", parameter);
    } else {
        maxValue = static_cast<int32_t>(parameter->getMaxValue());
        minValue = static_cast<int32_t>(parameter->getMinValue());
        // A reference value is held in units of its last decimal, as its float value scaled.
        const auto value =
            isReferenceValue() ? scaledFloatValue() : static_cast<int32_t>(parameter->getValue());
        // The two initialize calls take their arguments in different orders: limits first for
        // Number, value first for Hex.
        if (innerKind == Number)
            static_cast<TypicalValueEditor*>(valueEditor)
                ->initialize(minValue, maxValue, value, parameter->getScale(), parameter);
        else
            static_cast<HexEditor*>(valueEditor)->initialize(value, minValue, maxValue);
        gauge.setMin(minValue);
        gauge.setMax(maxValue);
        gauge.setCurrent(shownValue());
    }
    // Has to follow the loading of the value and its limits, which it compares.
    checkTextAtMinMax();
    unsigned short unit[kUnitUnits + 1] = {' ', 0};
    parameter->getUnit(unit, kUnitUnits);
    unit[kUnitUnits] = 0;
    valueEditor->setDecoratorText(unit, AbstractNumberEditor::Suffix);
}

void ContinuousValueEditor::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    const int numberHeight = valueEditor != nullptr ? valueEditor->font().fontHeight()
                                                    : Font::normalReadout->fontHeight();
    const int limitHeight = limitText.font().fontHeight();
    const int tallest = numberHeight > limitHeight ? numberHeight : limitHeight;
    // The gauge gets its 5 rows only if the taller font still fits above them. With fonts of 12, a
    // height of 20 leaves 15 for the number, while 16 is too little for 17 and goes to the number
    // whole.
    const int g = tallest + kGaugeHeight > h ? 0 : kGaugeHeight;
    const auto rest = static_cast<uint8_t>(h - g);
    numberBox[0] = nx;
    numberBox[1] = ny;
    numberBox[2] = w;
    numberBox[3] = rest;
    placeNumberEditor();
    // Shares the number's box, as drawStatic shows either one or the other.
    limitText.setCoordinates(nx, ny, w, rest);
    gauge.setCoordinates(nx, static_cast<uint8_t>(ny + rest), w, static_cast<uint8_t>(g));
}

uint8_t ContinuousValueEditor::getDesiredHeight() {
    const int fh = valueEditor != nullptr ? valueEditor->font().fontHeight()
                                          : Font::normalReadout->fontHeight();
    return static_cast<uint8_t>(viewType == Detailed ? fh + kGaugeHeight : fh);
}

// A limit counts only if it has a text. The minimum is tested first, so it wins when both limits
// are equal.
void ContinuousValueEditor::checkTextAtMinMax() {
    atMin = 0;
    atMax = 0;
    const int32_t v = shownValue();
    if (hasTextAtMin && v == minValue)
        atMin = 1;
    else if (hasTextAtMax && v == maxValue)
        atMax = 1;
}

void ContinuousValueEditor::drawStatic() {
    erase();
    const Font::Alignment a = viewType == Detailed ? Font::MiddleLeft : Font::MiddleCentre;
    if (valueEditor != nullptr)
        valueEditor->setAlignment(a);
    limitText.setAlignment(a);
    if (!atMin && !atMax) {
        if (valueEditor != nullptr)
            valueEditor->draw();
    } else {
        // The limit text has no digit cursor, so the whole of it is highlighted while editing.
        limitText.setHighlight(0, m_editing ? 255 : 0);
        unsigned short t[kLimitUnits] = {0};
        if (atMin)
            parameter->getParameterTextAtMin(t, kLimitUnits);
        else
            parameter->getParameterTextAtMax(t, kLimitUnits);
        t[kLimitUnits - 1] = 0;
        limitText.setText(t);
        limitText.draw(true);
    }
    if (m_editing && viewType == Detailed) {
        gauge.setCurrent(shownValue());
        gauge.draw();
    }
}

void ContinuousValueEditor::updateParameter() {
    if (m_editing || parameter == nullptr || valueEditor == nullptr)
        return;
    // For numbers 1900 to 1999 a failed validateParamHandle skips the refresh, and the last value
    // stays on screen.
    const int number = parameter->getParameterNumber();
    if (number >= 1900 && number <= 1999 && !parameter->validateParamHandle())
        return;
    const uint32_t type = parameter->getParameterDataType();
    if (isDate()) {
        auto* date = static_cast<TimeOfDayEditor*>(valueEditor);
        date->loadValue();
        date->updateParameter();
    } else if (type == kReferenceValueType) {
        setShownValue(scaledFloatValue());
    } else {
        setShownValue(static_cast<int32_t>(parameter->getValue()));
    }
    checkTextAtMinMax();
    drawStatic();
}

void ContinuousValueEditor::endEditing() {
    m_editing = 0;
    if (valueEditor != nullptr)
        valueEditor->deactivate();
}

// Returns to the stored value without writing, while cancelPressed may write an earlier one back.
void ContinuousValueEditor::cancelEdit() {
    if (parameter == nullptr)
        return;
    setShownValue(static_cast<int32_t>(parameter->getValue()));
    endEditing();
    checkTextAtMinMax();
    drawStatic();
}

bool ContinuousValueEditor::leftPressed() {
    if (!m_editing)
        return false;
    // With a limit text on screen there is no cursor to move, yet the key counts as used.
    if (!atMin && !atMax && valueEditor != nullptr) {
        valueEditor->cursorLeft();
        drawStatic();
    }
    return true;
}

bool ContinuousValueEditor::rightPressed() {
    if (!m_editing)
        return false;
    if (!atMin && !atMax && valueEditor != nullptr) {
        valueEditor->cursorRight();
        drawStatic();
    }
    return true;
}

bool ContinuousValueEditor::upPressed() {
    if (!m_editing || valueEditor == nullptr)
        return false;
    valueEditor->increaseDigit();
    checkTextAtMinMax();
    if (parameter->getChangeOnline() && !EditorCanvas::isEditingAllowed(parameter)) {
        // When an online change is refused, the stored value replaces the edited one, unless it
        // reads -2; then the number on screen is kept.
        const auto v = static_cast<int32_t>(parameter->getValue());
        if (v != kNoValue)
            setShownValue(v);
        endEditing();
    }
    return true;
}

bool ContinuousValueEditor::downPressed() {
    if (!m_editing || valueEditor == nullptr)
        return false;
    valueEditor->decreaseDigit();
    if (parameter->getChangeOnline() && !EditorCanvas::isEditingAllowed(parameter)) {
        setShownValue(static_cast<int32_t>(parameter->getValue()));
        endEditing();
    }
    // Runs last, so it covers both the stepped value and the one restored after a refusal.
    checkTextAtMinMax();
    return true;
}

bool ContinuousValueEditor::okPressed() {
    if (parameter == nullptr || valueEditor == nullptr)
        return true;
    // The first press just opens the editor; the value is compared and stored on the next one.
    if (!m_editing) {
        m_editing = 1;
        valueEditor->activate();
        return true;
    }
    const uint32_t type = parameter->getParameterDataType();
    if (isDate()) {
        auto* date = static_cast<TimeOfDayEditor*>(valueEditor);
        // A date is saved if it was changed, or even unchanged when isChangeNeeded is false.
        if (date->valueChanged() || !parameter->isChangeNeeded()) {
            if (EditorCanvas::isEditingAllowed(parameter))
                date->saveValue();
            else
                date->loadValue();
            checkTextAtMinMax();
        }
    } else if (type == kReferenceValueType) {
        // The shown whole number is turned back into a float: 125 with scale 2 is written as 1.25.
        // A refusal reloads the shown value from the parameter.
        if (!(parameter->getValue() == shownValue() && parameter->isChangeNeeded())) {
            if (EditorCanvas::isEditingAllowed(parameter))
                parameter->setValue(
                    static_cast<float>(shownValue() / tenTo(parameter->getScale())));
            else
                setShownValue(scaledFloatValue());
            checkTextAtMinMax();
        }
    } else if (parameter->getValue() != shownValue()) {
        if (EditorCanvas::isEditingAllowed(parameter))
            parameter->setValue(static_cast<int>(shownValue()));
        else
            setShownValue(static_cast<int32_t>(parameter->getValue()));
        checkTextAtMinMax();
    }
    endEditing();
    return true;
}

// Can undo a value that OK has already stored. If getOriginalValue gives 40 and 45 is stored, 40
// is written back when editing is allowed, and the number shown is then read from the parameter
// either way.
bool ContinuousValueEditor::cancelPressed() {
    if (parameter == nullptr)
        return true;
    const int o = EditorCanvas::getOriginalValue();
    if (isDate()) {
        // A date is restored from the parameter: its shown text is the date editor's time, and
        // the number written back for other parameters means nothing for a date.
        static_cast<TimeOfDayEditor*>(valueEditor)->loadValue();
        endEditing();
        checkTextAtMinMax();
        drawStatic();
        return true;
    }
    if (isReferenceValue()) {
        cancelReferenceValue();
        return true;
    }
    // Nothing was edited or stored, so the display is refreshed and no write is made.
    if (!m_editing && shownValue() == o) {
        endEditing();
        checkTextAtMinMax();
        drawStatic();
        return true;
    }
    if (parameter->getValue() != o && EditorCanvas::isEditingAllowed(parameter))
        parameter->setValue(o);
    setShownValue(static_cast<int32_t>(parameter->getValue()));
    endEditing();
    checkTextAtMinMax();
    drawStatic();
    return true;
}

// The float value the editor started with comes back when an earlier OK changed it; nothing is
// written when it stands unchanged.
void ContinuousValueEditor::cancelReferenceValue() {
    float now = 0.0f;
    parameter->getValue(&now);
    if (now != startFloat && EditorCanvas::isEditingAllowed(parameter))
        parameter->setValue(startFloat);
    // Read back from the parameter rather than from startFloat, so a refused write still shows
    // what is stored.
    setShownValue(scaledFloatValue());
    endEditing();
    checkTextAtMinMax();
    drawStatic();
}

// Outside an edit the press is left to the caller; during one it acts as Cancel.
bool ContinuousValueEditor::backPressed() {
    if (!m_editing)
        return false;
    return cancelPressed();
}
