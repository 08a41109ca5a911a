/*
 * Edits a number in place, one digit at a time, in decimal, in hexadecimal or by stepping through
 * a parameter's typical values. Cursor positions count from the right end of the text, and step
 * holds the weight of the digit under the cursor, so each cursor move has to change both together.
 * The digit keys add or subtract step within min and max, and draw() rebuilds the text from the
 * value, the prefix and the suffix. The order is initialize(), then the decorator texts, then
 * activate(), which works out the editable positions the cursor moves rely on.
 */
#include "panelui/NumberEditors.h"

#include "panelui/EditorSteps.h"
#include "panelui/ParameterData.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kEditUnits = 25;

// Appends s to out (at most kEditUnits - 1 units in all); the new length.
size_t appendUnits(unsigned short* out, size_t len, const unsigned short* s) {
    // A null text adds nothing, and the end mark is written in any case. When the parts together
    // pass 24 units, the ones appended last are cut, so the suffix suffers first.
    for (; s != nullptr && *s != 0 && len < kEditUnits - 1; ++s)
        out[len++] = *s;
    out[len] = 0;
    return len;
}

size_t appendBytes(unsigned short* out, size_t len, const char* s) {
    // The cast keeps bytes above 127 from being sign extended into wrong 16-bit units.
    for (; s != nullptr && *s != 0 && len < kEditUnits - 1; ++s)
        out[len++] = static_cast<unsigned char>(*s);
    out[len] = 0;
    return len;
}

// A weight too large for 32 bits becomes 0, not the maximum: 1000000000 times 10 gives 0.
int32_t saturate(int64_t v) {
    return v > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(v);
}

} // namespace

AbstractNumberEditor::AbstractNumberEditor() {
    setDirty(true);
}

// The text is made anew on every draw, so code that changes the value need not touch the text
// itself.
void AbstractNumberEditor::draw() {
    updateEditString();
    setDirty(true);
    HighlightTextArea<25>::draw();
}

// Clears both decorator texts, so setDecoratorText() has to come after it. The last position is
// computed for an empty suffix; recomputePositions() corrects it later.
void AbstractNumberEditor::initialize(int32_t nmin, int32_t nmax, int32_t nvalue,
                                      int32_t ndecimals) {
    if (ndecimals < 0)
        ndecimals = 0;
    min = nmin;
    max = nmax;
    value = nvalue;
    decimals = ndecimals;
    pointPos = decimals;
    prefix[0] = 0;
    suffix[0] = 0;
    startEditingPos = 0;
    cursorPos = 0;
    maxEditingPos = calculateMaxEditingPos(min, max, decimals, 0);
    setStyle(Font::normalReadout);
    active = 0;
}

void AbstractNumberEditor::recomputePositions() {
    // The start comes first, because the last position and the decimal point are both offsets from
    // it.
    startEditingPos = calculateStartEditingPos();
    maxEditingPos = calculateMaxEditingPos(min, max, decimals, startEditingPos);
    pointPos = decimals + startEditingPos;
}

void AbstractNumberEditor::activate() {
    recomputePositions();
    // The cursor on the rightmost digit and step 1 belong together; setting one without the other
    // would make the keys change a different digit than the one marked.
    cursorPos = startEditingPos;
    step = 1;
    active = 1;
}

void AbstractNumberEditor::setDecoratorText(const unsigned short* text, Decorator which) {
    if (text == nullptr)
        return;
    if (which == Prefix) {
        // The prefix stands left of the digits and positions count from the right, so it shifts
        // nothing and no recomputation is needed. A suffix of 3 units does move the first editable
        // digit to position 3.
        Unicode::strncpy(prefix, text, kPrefixUnits);
        prefix[kPrefixUnits] = 0;
        return;
    }
    Unicode::strncpy(suffix, text, kSuffixUnits);
    suffix[kSuffixUnits] = 0;
    recomputePositions();
}

void AbstractNumberEditor::placeHighlight() {
    if (active)
        setHighlight(static_cast<uint8_t>(cursorPos), static_cast<uint8_t>(cursorPos + 1));
    else
        setHighlight(0, 0);
}

void AbstractNumberEditor::postProcessEditString(const unsigned short* s) {
    unsigned short edit[kEditUnits] = {0};
    size_t len = appendUnits(edit, 0, prefix);
    len = appendUnits(edit, len, s);
    appendUnits(edit, len, suffix);
    setText(edit);
    placeHighlight();
}

void AbstractNumberEditor::postProcessEditString(const char* s) {
    unsigned short edit[kEditUnits] = {0};
    size_t len = appendUnits(edit, 0, prefix);
    len = appendBytes(edit, len, s);
    appendUnits(edit, len, suffix);
    setText(edit);
    placeHighlight();
}

NumberEditor::NumberEditor() = default;

int NumberEditor::getNumberOfDigits(int32_t n) {
    return editorsteps::numberOfDigits(n);
}

int NumberEditor::calculateStartEditingPos() {
    return static_cast<int>(Unicode::strlen(suffix));
}

// The wider limit decides how many places can be edited. With no decimals, 3 digits and start 0
// the last position is 2. With decimals, the point takes a place and a zero before it must fit: 2
// decimals and a 1 digit limit give 4 places, as in "0.05", so the last position is 3.
int NumberEditor::calculateMaxEditingPos(int32_t nmin, int32_t nmax, int32_t ndecimals,
                                         int32_t start) {
    const int dMin = getNumberOfDigits(nmin);
    const int dMax = getNumberOfDigits(nmax);
    const int d = dMin > dMax ? dMin : dMax;
    if (ndecimals <= 0)
        return d + start - 1;
    const int room = ndecimals + 2 > d + 1 ? ndecimals + 2 : d + 1;
    return room + start - 1;
}

void NumberEditor::updateEditString() {
    char s[kEditUnits];
    editorsteps::formatNumber(s, sizeof s, value, min, max, decimals, active != 0);
    postProcessEditString(s);
}

void NumberEditor::cursorLeft() {
    int64_t s = static_cast<int64_t>(step) * 10;
    int32_t c = cursorPos + 1;
    // The point is stepped over without a further change of weight. With 1 decimal, going from
    // position 0 lands on 2 and step goes from 1 to 10.
    if (decimals > 0 && c == pointPos)
        ++c;
    if (c > maxEditingPos) {
        c = startEditingPos;
        s = 1;
    }
    cursorPos = c;
    step = saturate(s);
    placeHighlight();
}

// From the rightmost digit it wraps to the leading one and computes the weight afresh. For "10.0"
// the last position is 3; the point is no digit, so the exponent is 2 and step is 100.
void NumberEditor::cursorRight() {
    if (cursorPos <= startEditingPos) {
        cursorPos = maxEditingPos;
        int k = maxEditingPos - startEditingPos;
        if (decimals > 0 && cursorPos > pointPos)
            --k;
        step = editorsteps::powerOrZero(10, k);
    } else {
        step /= 10;
        --cursorPos;
        if (decimals > 0 && cursorPos == pointPos)
            --cursorPos;
    }
    placeHighlight();
}

void NumberEditor::increaseDigit() {
    value = editorsteps::stepUp(value, step, min, max, digitEditing != 0);
}

void NumberEditor::decreaseDigit() {
    value = editorsteps::stepDown(value, step, min, max, digitEditing != 0);
}

void NumberEditor::setDigitEditing(bool on) {
    digitEditing = on ? 1 : 0;
    step = 1;
    // With the cursor on the rightmost digit this wraps to the leading digit and sets the matching
    // step.
    cursorRight();
}

void TypicalValueEditor::initialize(int32_t nmin, int32_t nmax, int32_t nvalue, int32_t ndecimals,
                                    ParameterData* nparameter) {
    AbstractNumberEditor::initialize(nmin, nmax, nvalue, ndecimals);
    typicalValueMode = 0;
    parameter = nparameter;
    // Both flags stay 0 without a parameter, so activate() and the cursor moves do not enter the
    // mode in which the digit keys use the pointer.
    hasTypicalValues = parameter != nullptr && parameter->hasTypicalValues() ? 1 : 0;
    onlyReset = parameter != nullptr && parameter->onlyReset() ? 1 : 0;
}

void TypicalValueEditor::activate() {
    // The limits are set to 0 before the base class derives the positions from them, which leaves
    // a single 0 that the digit keys do not change.
    if (onlyReset) {
        min = 0;
        max = 0;
        value = 0;
    } else if (hasTypicalValues) {
        typicalValueMode = 1;
    }
    AbstractNumberEditor::activate();
}

void TypicalValueEditor::deactivate() {
    typicalValueMode = 0;
    AbstractNumberEditor::deactivate();
}

void TypicalValueEditor::increaseDigit() {
    if (onlyReset)
        return;
    if (typicalValueMode) {
        value = static_cast<int32_t>(parameter->getNextValue(value));
        return;
    }
    NumberEditor::increaseDigit();
}

void TypicalValueEditor::decreaseDigit() {
    if (onlyReset)
        return;
    if (typicalValueMode) {
        value = static_cast<int32_t>(parameter->getPreviousValue(value));
        return;
    }
    NumberEditor::decreaseDigit();
}

void TypicalValueEditor::enterMode() {
    typicalValueMode = 1;
}

void TypicalValueEditor::leaveMode() {
    typicalValueMode = 0;
    step = 1;
}

// The typical values act as one extra stop in the cursor's circle, between the leading and the
// rightmost digit. Going left from it lands on the rightmost digit, going right on the leading
// one. A step of 1 is what tells that the rightmost digit has been reached.
void TypicalValueEditor::cursorLeft() {
    if (typicalValueMode) {
        leaveMode();
        cursorPos = startEditingPos;
        placeHighlight();
        return;
    }
    NumberEditor::cursorLeft();
    if (step == 1 && hasTypicalValues)
        enterMode();
}

void TypicalValueEditor::cursorRight() {
    if (typicalValueMode) {
        leaveMode();
        NumberEditor::cursorRight();
        return;
    }
    if (step == 1 && hasTypicalValues) {
        enterMode();
        return;
    }
    NumberEditor::cursorRight();
}

void TypicalValueEditor::updateEditString() {
    NumberEditor::updateEditString();
    // Marks the whole number instead of one digit. It must follow the base call, which sets the
    // single digit highlight.
    if (typicalValueMode)
        setHighlight(static_cast<uint8_t>(startEditingPos),
                     static_cast<uint8_t>(maxEditingPos + 1));
}

HexEditor::HexEditor() = default;

void HexEditor::initialize(int32_t nvalue, int32_t nmin, int32_t nmax) {
    setAlignment(Font::MiddleLeft);
    setStyle(Font::normalReadout);
    if (nvalue < 0)
        nvalue = 0;
    if (nmin < 0)
        nmin = 0;
    if (nmax < 0)
        nmax = 0;
    digits = 1;
    // One hexadecimal digit for each 4 bits of the maximum: 0x1F4 gives 3, and 0 still gives 1.
    // This has to precede the base initialize(), which uses digits to find the last position.
    for (uint32_t m = static_cast<uint32_t>(nmax) >> 4; m != 0; m >>= 4)
        ++digits;
    suffixText = nullptr;
    suffixLength = 0;
    AbstractNumberEditor::initialize(nmin, nmax, nvalue, 0);
}

int HexEditor::calculateStartEditingPos() {
    // Two suffixes can stand right of the digits, the decorator text and suffixText, and both push
    // the first editable position left.
    return static_cast<int>(Unicode::strlen(suffix)) + suffixLength;
}

int HexEditor::calculateMaxEditingPos(int32_t, int32_t, int32_t, int32_t start) {
    return start + digits - 1;
}

void HexEditor::updateEditString() {
    char s[kEditUnits];
    // Padded with zeros to the full digit count, so each cursor position has a character: 0xA with
    // 4 digits shows as "000A".
    std::snprintf(s, sizeof s, "%0*X%s", static_cast<int>(digits), static_cast<unsigned>(value),
                  suffixText != nullptr ? suffixText : "");
    postProcessEditString(s);
}

void HexEditor::cursorLeft() {
    int64_t s = static_cast<int64_t>(step) * 16;
    int32_t c = cursorPos + 1;
    if (c > maxEditingPos) {
        c = startEditingPos;
        s = 1;
    }
    cursorPos = c;
    step = saturate(s);
    placeHighlight();
}

void HexEditor::cursorRight() {
    if (cursorPos <= startEditingPos) {
        cursorPos = maxEditingPos;
        step = editorsteps::powerOrZero(16, maxEditingPos - startEditingPos);
    } else {
        step /= 16;
        --cursorPos;
    }
    placeHighlight();
}

void HexEditor::increaseDigit() {
    // The 64-bit sum cannot overflow before it is limited. A step carries into the next digit:
    // 0x0F plus 1 gives 0x10.
    const int64_t v = static_cast<int64_t>(value) + step;
    value = v > max ? max : static_cast<int32_t>(v);
}

void HexEditor::decreaseDigit() {
    const int64_t v = static_cast<int64_t>(value) - step;
    value = v < min ? min : static_cast<int32_t>(v);
}
