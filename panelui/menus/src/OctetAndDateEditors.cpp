/*
 * Edits two kinds of parameter value: strings of octets, digit by digit, and dates or times, field
 * by field. The octet editor loads the value into a working copy and a start copy; the keys change
 * the working copy, the text is rebuilt from it, and OK writes it back if it differs from the
 * start copy. The date editor keeps its value in a time object, and the layout gives each text
 * position a field and a weight, which the cursor moves put into step. Its cursor counts from the
 * right end of the text, while the octet cursor counts from the left.
 */
#include "panelui/OctetAndDateEditors.h"

#include "panelui/ChoiceEditors.h"
#include "panelui/ParamDB.h"
#include "panelui/ParameterData.h"

#include <cstring>

namespace {

constexpr int kOctetDataType = 8;
constexpr int kDecimalOctets = 6;

} // namespace

// ---- OctetEditor ----

OctetEditor::OctetEditor() {
    Widget::setCoordinates(0, 0, 128, 80);
    initialize();
}

void OctetEditor::initialize() {
    viewType = Detailed;
    textArea.setAlignment(Font::MiddleLeft);
    textArea.setStyle(Font::normalReadout);
    textArea.setHighlight(0, 0);
}

// Ends any editing in progress and puts the cursor at the start. A parameter of another data type
// is still loaded and shown, but cannot be edited.
void OctetEditor::setParameter(ParameterData* p) {
    parameter = p;
    m_editing = 0;
    cursor = 0;
    if (parameter == nullptr) {
        editable = 0;
        return;
    }
    editable = parameter->getParameterDataType() == kOctetDataType &&
                       EditorCanvas::isEditingAllowed(parameter)
                   ? 1
                   : 0;
    getParameterString();
}

void OctetEditor::getParameterString() {
    // As large as the bigger of the two sizes, because the copies below read kMaxOctets bytes even
    // if a value holds fewer.
    unsigned char bytes[ParamDB::kValueBytes > kMaxOctets ? ParamDB::kValueBytes : kMaxOctets] = {};
    parameter->getValue(bytes);
    std::memcpy(octets, bytes, kMaxOctets);
    // The start copy is what saveString() and restoreValue() compare against.
    std::memcpy(startOctets, bytes, kMaxOctets);
    const int size = parameter->sizeOfSingleValue();
    // A size outside 0 to kMaxOctets would let the index in stepOctet() run past the array.
    octetCount = static_cast<uint8_t>(size < 0 ? 0 : (size > kMaxOctets ? kMaxOctets : size));
    separator = parameter->getOctetSeparator();
    displayFormat = parameter->getDisplayFormat();
    digitsPerOctet = displayFormat == kDecimalOctets ? 3 : 2;
    convertValueToString();
}

// Formats the working copy, not the stored value, so a change shows before it is saved. Then it
// finds the range the cursor may move in.
void OctetEditor::convertValueToString() {
    unsigned short t[kTextUnits] = {0};
    parameter->formatSpecificValueAsText(octets, t, kTextUnits, false);
    t[kTextUnits - 1] = 0;
    textArea.setText(t);
    const unsigned short* s = textArea.peekText();
    textLength = static_cast<uint8_t>(Unicode::strlen(s));
    firstPos = 0;
    while (firstPos < textLength && s[firstPos] == separator)
        ++firstPos;
    lastPos = 0;
    // Separators at either end are left out of the range: with '.' as separator, "10.20." gives 0
    // to 4. A text without any other character leaves lastPos at 0.
    for (int i = textLength - 1; i >= 0; --i)
        if (s[i] != separator) {
            lastPos = static_cast<uint8_t>(i);
            break;
        }
    // A text wider than its area is cut with dots, and the cursor must not go to digits that are
    // not shown.
    if (textArea.font().stringWidth(s) >= textArea.getWidth())
        lastPos = static_cast<uint8_t>(
            StringEditor::lastPositionBeforeDots(textArea.font(), s, textArea.getWidth()));
}

// Counts the separators left of the cursor: in "192.168", cursor 5 has one before it, so it
// belongs to octet 1.
int OctetEditor::getCurrentOctetIndex() {
    const unsigned short* s = textArea.peekText();
    int n = 0;
    for (int i = 0; i < cursor && s[i] != 0; ++i)
        if (s[i] == separator)
            ++n;
    return n;
}

void OctetEditor::drawStatic() {
    textArea.setAlignment(viewType == Detailed ? Font::MiddleLeft : Font::MiddleCentre);
    if (m_editing)
        textArea.setHighlight(static_cast<uint8_t>(textLength - cursor - 1),
                              static_cast<uint8_t>(textLength - cursor));
    else
        textArea.setHighlight(0, 0);
    textArea.draw(true);
}

void OctetEditor::saveString() {
    // Permission is asked again here, since it may have changed after editable was set.
    if (parameter == nullptr || !EditorCanvas::isEditingAllowed(parameter) || octetCount == 0)
        return;
    if (std::memcmp(octets, startOctets, octetCount) != 0)
        parameter->setValue(octets);
}

void OctetEditor::updateParameter() {
    if (parameter == nullptr)
        return;
    if (parameter->getParameterDataType() == kOctetDataType &&
        EditorCanvas::isEditingAllowed(parameter)) {
        editable = 1;
        // A refresh during editing stops here, as loading the stored value would overwrite the
        // octets being edited. If editing is no longer allowed, the branch below ends it and the
        // stored value is shown again.
        if (m_editing)
            return;
    } else {
        editable = 0;
        m_editing = 0;
    }
    getParameterString();
    drawStatic();
}

// Puts back the value from the last load. saveString() does not touch the start copy, so a change
// already written can still be undone, until getParameterString() takes a new one.
void OctetEditor::restoreValue() {
    if (parameter == nullptr || parameter->getParameterDataType() != kOctetDataType)
        return;
    if (std::memcmp(octets, startOctets, octetCount) != 0 &&
        EditorCanvas::isEditingAllowed(parameter))
        parameter->setValue(startOctets);
}

void OctetEditor::cancelEdit() {
    if (parameter != nullptr && parameter->getParameterDataType() == kOctetDataType) {
        unsigned char bytes[ParamDB::kValueBytes] = {};
        parameter->getValue(bytes);
        parameter->setValue(bytes);
    }
    m_editing = 0;
    drawStatic();
}

uint8_t OctetEditor::getDesiredHeight() {
    return static_cast<uint8_t>(textArea.font().fontHeight());
}

void OctetEditor::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    textArea.setCoordinates(nx, ny, w, h);
}

// Returns false when not editing, so the caller can use the key for something else.
bool OctetEditor::leftPressed() {
    if (m_editing) {
        const unsigned short* s = textArea.peekText();
        if (cursor > firstPos) {
            --cursor;
            // Hops over a separator: in "192.168", going left from 4 passes 3 and lands on 2.
            if (cursor > 0 && s[cursor] == separator)
                --cursor;
        }
        drawStatic();
    }
    return m_editing != 0;
}

bool OctetEditor::rightPressed() {
    if (m_editing) {
        const unsigned short* s = textArea.peekText();
        if (cursor < lastPos) {
            ++cursor;
            // The same hop to the right, from 2 to 4, but not beyond the last character.
            if (s[cursor] == separator && cursor < textLength - 1)
                ++cursor;
        }
        drawStatic();
    }
    return m_editing != 0;
}

bool OctetEditor::stepOctet(bool up) {
    if (!m_editing)
        return false;
    const int i = getCurrentOctetIndex();
    if (i < octetCount && digitsPerOctet > 0) {
        // Subtracting i takes out the separators passed so far, which leaves the place within the
        // octet. In "192.168" with cursor 5 and octet 1, (5 - 1) % 3 is 1, the middle digit. This
        // relies on every octet being shown with its full number of digits.
        const int place = (cursor - i) % digitsPerOctet;
        const int step = editorsteps::octetStep(place, displayFormat == kDecimalOctets);
        octets[i] =
            up ? editorsteps::octetUp(octets[i], step) : editorsteps::octetDown(octets[i], step);
    }
    convertValueToString();
    drawStatic();
    return true;
}

bool OctetEditor::upPressed() {
    return stepOctet(true);
}

bool OctetEditor::downPressed() {
    return stepOctet(false);
}

// The first press starts editing if allowed, the second saves and ends it. The key counts as
// handled even when the value cannot be edited.
bool OctetEditor::okPressed() {
    if (m_editing) {
        saveString();
        m_editing = 0;
    } else if (editable) {
        m_editing = 1;
    }
    drawStatic();
    return true;
}

bool OctetEditor::cancelPressed() {
    m_editing = 0;
    drawStatic();
    return true;
}

// Handled only while editing, so that a further press can leave the screen. It does not redraw,
// unlike cancelPressed().
bool OctetEditor::backPressed() {
    if (!m_editing)
        return false;
    m_editing = 0;
    return true;
}

// ---- TimeOfDayEditor ----

TimeOfDayEditor::TimeOfDayEditor() = default;

void TimeOfDayEditor::initialize(const char*, ParameterData* p) {
    parameter = p;
    setAlignment(Font::MiddleLeft);
    setStyle(Font::normal);
    if (parameter == nullptr)
        return;
    const int type = static_cast<int>(parameter->getParameterDataType());
    unsigned char bytes[ParamDB::kValueBytes] = {};
    parameter->getValue(bytes);
    time = TimeOfDay(bytes, type);
    parameter->getMinValue(bytes);
    minTime = TimeOfDay(bytes, type);
    parameter->getMaxValue(bytes);
    maxTime = TimeOfDay(bytes, type);
    updateParameter();
    displayFormat = parameter->getDisplayFormat();
    time.calculate();
    minTime.calculate();
    maxTime.calculate();
    // The layout depends on displayFormat, which has been read only since the first call, so it is
    // worked out again here.
    updateParameter();
}

void TimeOfDayEditor::updateParameter() {
    if (parameter == nullptr)
        return;
    dateFormat = parameter->getDateFormat();
    timeFormat = parameter->getTimeFormat();
    setupDisplay();
}

// Takes the meaning of each text position from the layout, index 0 being the rightmost. A negative
// weight marks a separator. The base initialize() also clears the suffix, the cursor and the
// active state, so activate() is needed again after every updateParameter().
void TimeOfDayEditor::setupDisplay() {
    const uint32_t type = parameter != nullptr ? parameter->getParameterDataType() : 0;
    const editorsteps::DateLayout l =
        editorsteps::dateLayout(displayFormat, dateFormat, type == 2 || type == 3);
    fieldCount = l.count;
    for (int i = 0; i < l.count; ++i) {
        fieldWeights[i] = l.weights[i];
        fields[i] = l.fields[i];
    }
    // The limits and the value are all 0 because the real value is in time. The field count must
    // be set before this, as the last position is derived from it.
    AbstractNumberEditor::initialize(0, 0, 0, 0);
    // The base class has just chosen the readout font, so the normal one is set again.
    setStyle(Font::normal);
}

void TimeOfDayEditor::updateEditString() {
    unsigned short t[25] = {0};
    time.toString(static_cast<DATEFORMAT_TYPE>(dateFormat),
                  static_cast<TIMEFORMAT_TYPE>(timeFormat), t, 25);
    t[24] = 0;
    postProcessEditString(t);
}

int TimeOfDayEditor::getMaxWeekDayLength() {
    int longest = 0;
    for (int entry = 45; entry <= 51; ++entry) {
        unsigned short name[4] = {0};
        editorSystemText(entry, name, 4);
        const int n = static_cast<int>(Unicode::strlen(name));
        if (n > longest)
            longest = n;
    }
    // At most 3 characters of a weekday name count, which is also all the buffer has room for
    // beside its end mark.
    return longest > 3 ? 3 : longest;
}

// Skips what stands right of the fields and cannot be edited. For display format 4 with time
// format 1, no suffix and weekday names of 3 characters, the first field is at 0 + 3 + 3 = 6.
int TimeOfDayEditor::calculateStartEditingPos() {
    const int suffixLength = static_cast<int>(Unicode::strlen(suffix));
    if (displayFormat == 2)
        return suffixLength;
    if (displayFormat == 4)
        return suffixLength + (timeFormat == 1 ? 3 : 1) + getMaxWeekDayLength();
    return suffixLength + (timeFormat == 1 ? 2 : 0);
}

int TimeOfDayEditor::calculateMaxEditingPos(int32_t, int32_t, int32_t, int32_t start) {
    // The count includes the separators: 5 positions from start 2 end at 6.
    return start + fieldCount - 1;
}

bool TimeOfDayEditor::isSeparatorAt(int pos) const {
    const int i = pos - startEditingPos;
    // Positions outside the layout count as separators too, so the cursor does not come to rest on
    // them.
    return i < 0 || i >= fieldCount || fieldWeights[i] < 0;
}

int32_t TimeOfDayEditor::weightAt(int pos) const {
    const int i = pos - startEditingPos;
    return i >= 0 && i < fieldCount && fieldWeights[i] > 0 ? fieldWeights[i] : 0;
}

void TimeOfDayEditor::cursorLeft() {
    if (fieldCount <= 0)
        return;
    int pos = cursorPos;
    // The limit on the tries ends the search even if the layout holds nothing but separators.
    for (int guard = 0; guard <= fieldCount; ++guard) {
        ++pos;
        if (pos > maxEditingPos)
            pos = startEditingPos;
        if (!isSeparatorAt(pos))
            break;
    }
    cursorPos = pos;
    // The weight is looked up, not multiplied by 10 as in NumberEditor, because it starts again in
    // each field. With weights 1, 10, -1, 1, 10 from the right, going left from the second
    // position skips the separator and step falls from 10 to 1.
    step = weightAt(pos);
    placeHighlight();
}

void TimeOfDayEditor::cursorRight() {
    if (fieldCount <= 0)
        return;
    int pos = cursorPos;
    for (int guard = 0; guard <= fieldCount; ++guard) {
        --pos;
        if (pos < startEditingPos)
            pos = maxEditingPos;
        if (!isSeparatorAt(pos))
            break;
    }
    cursorPos = pos;
    step = weightAt(pos);
    placeHighlight();
}

void TimeOfDayEditor::increaseDigit() {
    changeDate(step);
}

void TimeOfDayEditor::decreaseDigit() {
    changeDate(-step);
}

// The delta is in units of the field under the cursor: on the tens of the minutes step is 10, so
// one key press adds or takes 10 minutes. On a separator or outside the layout nothing changes.
void TimeOfDayEditor::changeDate(int delta) {
    const int i = cursorPos - startEditingPos;
    if (i < 0 || i >= fieldCount || fieldWeights[i] < 0)
        return;
    using editorsteps::DateField;
    switch (fields[i]) {
    case DateField::Fraction:
        time.addMilliSeconds(delta);
        break;
    case DateField::Second:
        time.addSeconds(delta);
        break;
    case DateField::Minute:
        time.addMinutes(delta);
        break;
    case DateField::Hour:
        time.addHours(delta);
        break;
    case DateField::Day:
        time.addDays(delta);
        break;
    case DateField::Month:
        time.addMonths(delta);
        break;
    case DateField::Year:
        time.addYears(delta);
        break;
    case DateField::None:
        break;
    }
}

bool TimeOfDayEditor::valueChanged() {
    if (parameter == nullptr)
        return false;
    unsigned char bytes[ParamDB::kValueBytes] = {};
    // The stored value is read afresh, so a change made to it elsewhere since loading counts as a
    // difference too.
    parameter->getValue(bytes);
    const TimeOfDay now(bytes, static_cast<int>(parameter->getParameterDataType()));
    return now.seconds() != time.seconds();
}

void TimeOfDayEditor::saveValue() {
    if (parameter != nullptr)
        parameter->setValue(time.bytes());
}

void TimeOfDayEditor::loadValue() {
    // Data type 3 is not reloaded; the editor keeps the time it holds.
    if (parameter == nullptr || parameter->getParameterDataType() == 3)
        return;
    unsigned char bytes[ParamDB::kValueBytes] = {};
    parameter->getValue(bytes);
    time.setValue(bytes);
    time.calculate();
}
