/*
 * Lets the user edit two kinds of parameter on the panel: one picked from a list of values, and a
 * text changed character by character. Both editors work on a copy, the choice number or the text
 * area's contents, and touch the parameter when a key confirms or undoes a change. OK usually
 * enters edit mode first and stores on the second press; refreshes through updateParameter are
 * ignored in between. Key handlers return whether the press was used, so the caller can act on the
 * others.
 */
#include "panelui/ChoiceEditors.h"

#include "panelui/EditorSteps.h"
#include "panelui/Graphics.h"
#include "panelui/ParamDB.h"
#include "panelui/ParameterData.h"

#include <cstdio>
#include <cstring>

namespace {

// The choice whose text is "Press OK to REBOOT" and the one shown while the panel reboots.
constexpr int kPressOkToReboot = 82;
constexpr int kRebooting = 83;

// Highlight bounds count back from the end of the text, so 0 to 255 covers all of it and 0 to 0
// covers nothing.
constexpr uint8_t kWholeText = 255;

bool textEquals(const unsigned short* a, const unsigned short* b) {
    return Unicode::strcmp(a, b) == 0;
}

} // namespace

// ---- EnumEditor ----

EnumEditor::EnumEditor() {
    initialize();
}

void EnumEditor::initialize() {
    mainArea.setAlignment(Font::MiddleLeft);
    leftArea.setAlignment(Font::MiddleRight);
    mainArea.setStyle(Font::normal);
    leftArea.setStyle(Font::normal);
    mainArea.clear();
    leftArea.clear();
    m_editing = 0;
}

// In TwoChoices the editor is live from the start and begins on the parameter's first value, not
// the stored one. In the other views firstChoice holds the stored value, which cancelPressed can
// write back later.
void EnumEditor::setParameter(ParameterData* p) {
    parameter = p;
    if (parameter == nullptr)
        return;
    if (viewType == TwoChoices) {
        m_editing = 1;
        firstChoice = static_cast<int32_t>(parameter->getFirstValue());
        choice = firstChoice;
        secondChoice = static_cast<int32_t>(parameter->getNextValue(firstChoice));
    } else {
        m_editing = 0;
        firstChoice = static_cast<int32_t>(parameter->getValue());
        choice = firstChoice;
    }
    updateEditString();
}

void EnumEditor::updateEditString() {
    if (parameter == nullptr)
        return;
    unsigned short t[40] = {0};
    if (viewType == TwoChoices) {
        unsigned short second[40] = {0};
        parameter->formatSpecificValueAsText(firstChoice, t, 40, false);
        parameter->formatSpecificValueAsText(secondChoice, second, 40, false);
        t[39] = 0;
        second[39] = 0;
        mainArea.setText(t);
        leftArea.setText(second);
        // Both sides are set each time, so the mark left by the previous choice goes away.
        if (choice == secondChoice) {
            leftArea.setHighlight(0, kWholeText);
            mainArea.setHighlight(0, 0);
        } else {
            mainArea.setHighlight(0, kWholeText);
            leftArea.setHighlight(0, 0);
        }
        return;
    }
    parameter->formatSpecificValueAsText(choice, t, 40, false);
    t[39] = 0;
    if (viewType == Detailed) {
        char number[10];
        std::snprintf(number, sizeof number, "[%d] ", static_cast<int>(choice));
        unsigned short line[40] = {0};
        // At most 9 units of prefix and 30 of text end at index 38, which leaves index 39 for the
        // terminator.
        Unicode::strncpy(line, number, 9);
        line[9] = 0;
        const size_t prefixLength = Unicode::strlen(line);
        Unicode::strncat(line, t, 30);
        line[39] = 0;
        mainArea.setText(line);
        if (m_editing) {
            const size_t len = Unicode::strlen(line);
            // The digits between the brackets: indices 1 .. prefixLength - 3.
            const size_t digitsEnd = prefixLength - 2;
            // For "[12] Auto" the line has 9 units and the prefix 5, so digitsEnd is 3 and the
            // bounds are 6 and 8. Counted from the end, that is the "12" without its brackets.
            mainArea.setHighlight(static_cast<uint8_t>(len - digitsEnd),
                                  static_cast<uint8_t>(len - 1));
        } else {
            mainArea.setHighlight(0, 0);
        }
        return;
    }
    mainArea.setText(t);
    mainArea.setHighlight(0, m_editing ? kWholeText : 0);
}

void EnumEditor::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    // The first choice sits in the right half and the second in the left: with w 128, mainArea
    // starts at nx + 64.
    if (viewType == TwoChoices) {
        mainArea.setCoordinates(static_cast<uint8_t>(nx + w / 2), ny, static_cast<uint8_t>(w / 2),
                                h);
        leftArea.setCoordinates(nx, ny, static_cast<uint8_t>(w / 2), h);
    } else {
        mainArea.setCoordinates(nx, ny, w, h);
    }
}

uint8_t EnumEditor::getDesiredHeight() {
    return static_cast<uint8_t>(mainArea.font().fontHeight());
}

// Alignment is set on each draw because it depends on viewType, which initialize does not look at.
// The texts are marked dirty as erase has just wiped them.
void EnumEditor::drawStatic() {
    if (viewType == Detailed) {
        mainArea.setAlignment(Font::MiddleLeft);
    } else if (viewType == TwoChoices) {
        mainArea.setAlignment(Font::MiddleRight);
        leftArea.setAlignment(Font::MiddleLeft);
    } else {
        mainArea.setAlignment(Font::MiddleCentre);
    }
    erase();
    mainArea.setDirty(true);
    mainArea.draw();
    if (viewType == TwoChoices) {
        leftArea.setDirty(true);
        leftArea.draw();
    }
}

// A refresh must not replace a choice being made, so nothing happens while editing. In TwoChoices
// that holds from setParameter on, whereas updateEditorData reloads regardless.
void EnumEditor::updateParameter() {
    if (m_editing || parameter == nullptr)
        return;
    choice = static_cast<int32_t>(parameter->getValue());
    updateEditString();
    mainArea.draw();
}

void EnumEditor::updateEditorData() {
    if (parameter == nullptr)
        return;
    choice = static_cast<int32_t>(parameter->getValue());
    updateEditString();
    mainArea.draw();
}

// Drops the working choice without writing anything, unlike cancelPressed.
void EnumEditor::cancelEdit() {
    if (parameter == nullptr)
        return;
    choice = static_cast<int32_t>(parameter->getValue());
    m_editing = 0;
    updateEditString();
}

// Steps with the parameter's own next and previous value, so the choice numbers need not be
// consecutive. When the parameter changes online, permission is asked at each step; a refusal
// restores the stored value and ends editing, and the press still counts as used.
bool EnumEditor::stepChoice(bool up) {
    if (!m_editing || parameter == nullptr)
        return false;
    choice = static_cast<int32_t>(up ? parameter->getNextValue(choice)
                                     : parameter->getPreviousValue(choice));
    if (parameter->getChangeOnline() && !EditorCanvas::isEditingAllowed(parameter)) {
        choice = static_cast<int32_t>(parameter->getValue());
        m_editing = 0;
    }
    updateEditString();
    return true;
}

bool EnumEditor::upPressed() {
    return stepChoice(true);
}

bool EnumEditor::downPressed() {
    return stepChoice(false);
}

// Toggles within the pair, so a second press leads back to where the first began.
bool EnumEditor::leftPressed() {
    if (viewType == TwoChoices) {
        choice = choice == secondChoice ? firstChoice : secondChoice;
        updateEditString();
    }
    return m_editing != 0;
}

bool EnumEditor::rightPressed() {
    if (viewType == TwoChoices && m_editing && parameter != nullptr) {
        choice = static_cast<int32_t>(parameter->getNextValue(choice));
        updateEditString();
    }
    return m_editing != 0;
}

bool EnumEditor::okPressed() {
    if (parameter == nullptr)
        return true;
    // This prompt is answered by a single OK, without entering edit mode; the two values are
    // written in this order.
    if (parameter->getValue() == kPressOkToReboot) {
        parameter->setValue(kPressOkToReboot);
        parameter->setValue(kRebooting);
        updateEditString();
        return true;
    }
    if (!m_editing) {
        // Taken again here, because the stored value may have changed since setParameter; this is
        // what a cancel returns to.
        firstChoice = static_cast<int32_t>(parameter->getValue());
        m_editing = 1;
        updateEditString();
        return true;
    }
    // The write is skipped just when the choice equals the stored value and isChangeNeeded is
    // true. With isChangeNeeded false, confirming the same value still writes it. If editing is
    // refused, the stored value is shown again.
    if (!(choice == parameter->getValue() && parameter->isChangeNeeded())) {
        if (EditorCanvas::isEditingAllowed(parameter))
            parameter->setValue(static_cast<int>(choice));
        else
            choice = static_cast<int32_t>(parameter->getValue());
    }
    m_editing = 0;
    updateEditString();
    return true;
}

// Undoes a confirmed change too. With 3 stored, OK, Up to 4 and OK write 4; Cancel then finds 4
// where firstChoice is 3 and writes 3 back. Reading the parameter afterwards keeps the display
// right when that write is refused.
bool EnumEditor::cancelPressed() {
    if (parameter == nullptr)
        return true;
    if (!m_editing && choice == firstChoice)
        return true;
    if (parameter->getValue() != firstChoice && EditorCanvas::isEditingAllowed(parameter))
        parameter->setValue(static_cast<int>(firstChoice));
    choice = static_cast<int32_t>(parameter->getValue());
    m_editing = 0;
    updateEditString();
    return true;
}

// Back cancels an edit in progress. In TwoChoices, which is live from the start, it is left to the
// caller.
bool EnumEditor::backPressed() {
    if (!m_editing || viewType == TwoChoices)
        return false;
    return cancelPressed();
}

// ---- StringEditor ----

StringEditor::StringEditor() {
    initialize();
}

void StringEditor::initialize() {
    viewType = Detailed;
    textArea.setAlignment(Font::MiddleLeft);
    textArea.setStyle(Font::normalReadout);
    textArea.setHighlight(0, 0);
    m_editing = 0;
    editable = 0;
}

// Types 8 and 9 can be edited here. For others maxLength and editable stay 0, so okPressed never
// enters edit mode, though the value is still shown. The cursor starts in the gap before the first
// character.
void StringEditor::setParameter(ParameterData* p) {
    parameter = p;
    m_editing = 0;
    inGap = 1;
    cursor = 0;
    if (parameter == nullptr)
        return;
    getParameterString();
    const uint32_t type = parameter->getParameterDataType();
    const bool text = type == 8 || type == 9;
    maxLength = text ? kMaxLength : 0;
    editable = text ? 1 : 0;
}

void StringEditor::getParameterString() {
    unsigned short t[kTextUnits] = {0};
    parameter->getValueAsString(t, kTextUnits);
    t[kTextUnits - 1] = 0;
    textArea.setText(t);
    // Measured on the text area's own contents, which insertChar and deleteChar change in place,
    // so length must match them.
    length = static_cast<uint8_t>(Unicode::strlen(textArea.peekText()));
}

void StringEditor::updateParameter() {
    if (m_editing || parameter == nullptr)
        return;
    getParameterString();
    drawStatic();
}

// Narrows the text to bytes, keeping the low 8 bits of each unit. The buffer is the larger of the
// two sizes and starts zeroed, so the bytes after the text are 0.
void StringEditor::saveString() {
    unsigned char bytes[ParamDB::kValueBytes > kTextUnits ? ParamDB::kValueBytes : kTextUnits] = {
        0};
    const unsigned short* t = textArea.peekText();
    for (int i = 0; i < kTextUnits - 1 && t[i] != 0; ++i)
        bytes[i] = static_cast<unsigned char>(t[i] & 0xFF);
    parameter->setValue(bytes);
}

void StringEditor::cancelEdit() {
    if (parameter != nullptr && parameter->getParameterDataType() == 9) {
        unsigned char bytes[ParamDB::kValueBytes] = {0};
        parameter->getValue(bytes);
        parameter->setValue(bytes);
    }
    m_editing = 0;
    drawStatic();
}

// Brings back the bytes held in compOrgValue, for type 9 alone. An edit still open causes the
// write even when the stored bytes are equal.
void StringEditor::restoreValue() {
    if (parameter == nullptr || parameter->getParameterDataType() != 9)
        return;
    unsigned char now[ParamDB::kValueBytes] = {0};
    parameter->getValue(now);
    const bool differs =
        std::memcmp(now, EditorCanvas::compOrgValue, sizeof EditorCanvas::compOrgValue) != 0;
    if ((differs || m_editing) && EditorCanvas::isEditingAllowed(parameter))
        parameter->setValue(EditorCanvas::compOrgValue);
}

unsigned short StringEditor::getNextChar(unsigned short c) {
    return editorsteps::nextChar(c);
}

unsigned short StringEditor::getPrevChar(unsigned short c) {
    return editorsteps::prevChar(c);
}

// A position equal to length appends. Units move from the end backwards so none is overwritten:
// inserting C at 2 in "ABD" first moves D to 3. The buffer must hold kMaxLength units and a
// terminator.
void StringEditor::insertChar(unsigned short c, int position) {
    if (length >= kMaxLength || position < 0 || position > length)
        return;
    unsigned short* t = textArea.getText();
    for (int i = length; i > position; --i)
        t[i] = t[i - 1];
    t[position] = c;
    ++length;
    t[length] = 0;
}

// The loop runs up to the terminator, so deleting the last character just pulls the 0 forward.
void StringEditor::deleteChar(int position) {
    if (position < 0 || position >= length)
        return;
    unsigned short* t = textArea.getText();
    for (int i = position; i < length; ++i)
        t[i] = t[i + 1];
    --length;
    t[length] = 0;
}

// Index of the last character that still fits when dots follow it. With dots 6 wide, characters 8
// wide and a width of 40, the sum goes 7, 15, 23, 31, 39, then 47 stops it at added 4, giving 3.
// An empty text gives 0.
int StringEditor::lastPositionBeforeDots(Font& font, const unsigned short* t, int width) {
    int sum = font.stringWidth(Font::dots()) + 1;
    int added = 0;
    for (; t[added] != 0; ++added) {
        const unsigned short one[2] = {t[added], 0};
        sum += font.stringWidth(one);
        if (sum > width)
            break;
    }
    return added > 0 ? added - 1 : 0;
}

int StringEditor::getLastPositionBeforeDots() {
    return lastPositionBeforeDots(textArea.font(), textArea.peekText(), textArea.getWidth());
}

// Tells whether there is room beyond the cursor, and records tooWide on the way. A text that is
// too wide allows it up to the dots; a cursor before the last character allows it too.
bool StringEditor::canStringBeExpanded() {
    Font& f = textArea.font();
    tooWide = f.stringWidth(textArea.peekText()) >= textArea.getWidth() ? 1 : 0;
    if (tooWide)
        return cursor < getLastPositionBeforeDots();
    if (cursor >= maxLength - 1)
        return false;
    if (cursor < length - 1)
        return true;
    // At the end of the text the test is whether one more 'A' would fit. The extra unit leaves
    // room for it and a terminator after a full text of kTextUnits - 1.
    unsigned short wider[kTextUnits + 1] = {0};
    Unicode::strncpy(wider, textArea.peekText(), kTextUnits);
    const size_t n = Unicode::strlen(wider);
    wider[n] = 'A';
    wider[n + 1] = 0;
    return f.stringWidth(wider) < textArea.getWidth();
}

void StringEditor::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    textArea.setCoordinates(nx, ny, w, h);
}

uint8_t StringEditor::getDesiredHeight() {
    return static_cast<uint8_t>(textArea.font().fontHeight());
}

// Gives the x position of the gap bar by adding up the widths of what is drawn before the cursor.
int StringEditor::gapColumn(bool cut) {
    Font& f = textArea.font();
    const unsigned short* t = textArea.peekText();
    int before = 0;
    // The cut mark stands in front only when the text is cut, that is when it does not fit its
    // box; a text that fits is drawn whole whatever the flag says.
    if (cut && f.stringWidth(t) + 1 > textArea.getWidth()) {
        before = f.stringWidth(Font::dots());
        for (int i = f.cutAtStart(textArea.getWidth(), t); i < cursor && t[i] != 0; ++i) {
            const unsigned short one[2] = {t[i], 0};
            before += f.stringWidth(one);
        }
    } else {
        for (int i = 0; i < cursor && t[i] != 0; ++i) {
            const unsigned short one[2] = {t[i], 0};
            before += f.stringWidth(one);
        }
    }
    int column = textArea.getX() + before;
    const int textWidth = f.stringWidth(t);
    // A centred text starts half of the spare width further in: 60 wide in a box of 100 shifts the
    // bar by 20.
    if (textArea.getAlignment() % 3 == 1 && textWidth < textArea.getWidth())
        column += (textArea.getWidth() - textWidth) / 2;
    return column;
}

void StringEditor::drawStatic() {
    textArea.setAlignment(viewType == Detailed ? Font::MiddleLeft : Font::MiddleCentre);
    if (!m_editing) {
        textArea.setHighlight(0, 0);
        textArea.draw(true, false);
        return;
    }
    // Once the cursor is past the last character that fits before the dots, the text is cut at its
    // start instead, which keeps the cursor in view.
    const bool cut = getLastPositionBeforeDots() < cursor;
    if (!inGap) {
        // Counted from the end of the text: with length 5 and cursor 1 the bounds are 3 and 4,
        // which is the second character.
        textArea.setHighlight(static_cast<uint8_t>(length - cursor - 1),
                              static_cast<uint8_t>(length - cursor));
        textArea.draw(true, cut);
        return;
    }
    textArea.setHighlight(0, 0);
    textArea.draw(true, cut);
    // The bar goes on after the text, which would otherwise be painted over it, and is centred in
    // the box: a height of 20 and a font of 12 start it 4 down.
    const int fh = textArea.font().fontHeight();
    const int top = textArea.getY() + (textArea.getHeight() - fh) / 2;
    Graphics::fillRectangle(gapColumn(cut), top, 1, fh, Types::Black, Graphics::frameBuffer);
}

// The cursor alternates between gaps and characters. From the gap at 3, Left selects character 2,
// and the next Left moves to the gap at 2, so crossing a character takes two presses.
bool StringEditor::leftPressed() {
    if (!m_editing)
        return false;
    if (cursor == 0) {
        inGap = 1;
    } else if (inGap) {
        --cursor;
        inGap = 0;
    } else {
        inGap = 1;
    }
    drawStatic();
    return true;
}

// Mirrors leftPressed: from selected character 2 to the gap at 3, then to character 3 if there is
// one. The gap after the last character is the end.
bool StringEditor::rightPressed() {
    if (!m_editing)
        return false;
    if (!inGap) {
        ++cursor;
        inGap = 1;
    } else if (cursor < length) {
        inGap = 0;
    }
    drawStatic();
    return true;
}

bool StringEditor::stepChar(bool up) {
    if (!m_editing)
        return false;
    // In a gap a character is inserted and becomes the selected one, so further presses change it
    // instead of inserting more. At maxLength nothing is inserted.
    if (inGap) {
        if (length < maxLength) {
            insertChar(up ? 'A' : ' ', cursor);
            inGap = 0;
        }
    } else if (cursor < length) {
        unsigned short* t = textArea.getText();
        unsigned short c = up ? getNextChar(t[cursor]) : getPrevChar(t[cursor]);
        // A character from outside the table (a comma read from the parameter, say) steps onto
        // the table's ends; a 0 here would end the text and lose the rest of it on save.
        if (c == 0)
            c = up ? 'A' : ' ';
        t[cursor] = c;
    }
    if (parameter != nullptr && parameter->getChangeOnline())
        EditorCanvas::isEditingAllowed(parameter);
    drawStatic();
    return true;
}

bool StringEditor::upPressed() {
    return stepChar(true);
}

bool StringEditor::downPressed() {
    return stepChar(false);
}

bool StringEditor::okPressed() {
    if (!editable || parameter == nullptr)
        return true;
    if (m_editing) {
        unsigned short current[kTextUnits] = {0};
        parameter->getValueAsString(current, kTextUnits);
        current[kTextUnits - 1] = 0;
        // An unchanged text is not written again.
        if (!textEquals(current, textArea.peekText()))
            saveString();
        m_editing = 0;
    } else {
        m_editing = 1;
        getParameterString();
        // The reloaded text may be shorter than the one the cursor was set for; the cursor then
        // moves to the gap at its end.
        if (length <= cursor) {
            cursor = length;
            inGap = 1;
        }
    }
    drawStatic();
    return true;
}

bool StringEditor::cancelPressed() {
    if (!m_editing)
        return false;
    m_editing = 0;
    drawStatic();
    return true;
}

// Works as a delete key while editing and returns true even with nothing to delete, so Back does
// not leave the editor. In a gap it removes the character before it, otherwise the selected one.
bool StringEditor::backPressed() {
    if (!m_editing)
        return false;
    if (inGap) {
        if (cursor != 0) {
            deleteChar(cursor - 1);
            --cursor;
        }
    } else if (length != 0) {
        deleteChar(cursor);
        // Keeps the cursor on a character: deleting C from "ABC" leaves length 2 and cursor 2, so
        // the cursor drops to 1 and selects B. An empty text has just the gap at 0.
        if (length == 0) {
            cursor = 0;
            inGap = 1;
        } else if (cursor != 0 && cursor == length) {
            --cursor;
        }
    }
    drawStatic();
    return true;
}
