// The composite one-line text and the event list line.
#include "panelui/MultiTextArea.h"

#include "panelui/LcpEventLog.h"

#include <algorithm>
#include <cstdio>

uint8_t MultiTextArea::_initiated = 0;

namespace {

// Pins the value to 0..255 instead of letting the cast wrap: a computed 260 becomes 255, where a
// plain cast would give 4.
uint8_t pixels(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

int widthOf(const TextArea& area, const unsigned short* text) {
    return area.font().stringWidth(text) + 1;
}

void place(TextArea& area, int x, int y, int w, int h) {
    area.setCoordinates(pixels(x), pixels(y), pixels(w), pixels(h));
}

} // namespace

// Detaches both side areas, so a left or right area has to be attached after this call, not
// before. It places nothing; the layout follows from setCoordinates(), setId() or setupScreen().
void MultiTextArea::initialize() {
    leftArea = nullptr;
    rightArea = nullptr;
    for (TextArea* a : {static_cast<TextArea*>(&textArea), static_cast<TextArea*>(&idArea)}) {
        a->setAlignment(Font::MiddleLeft);
        a->setStyle(Font::normal);
    }
    idArea.setHighlightFullHeight(true);
    textArea.setHighlightFullWidth(true);
    textArea.setHighlightFullHeight(true);
    setHightlight(false);
    alignment = Font::MiddleLeft;
    _initiated = 1;
}

void MultiTextArea::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    setupScreen();
}

void MultiTextArea::setId(const unsigned short* text) {
    idArea.setText(text);
    setupScreen();
}

void MultiTextArea::setId(const char* text) {
    idArea.setText(text);
    setupScreen();
}

// Unlike setId(), this does not lay the line out again: the areas keep the widths measured for the
// old text until setupScreen() runs. AlarmLogTextArea calls it once at the end for that reason.
void MultiTextArea::setText(const unsigned short* text) {
    textArea.setText(text);
}

void MultiTextArea::setText(const char* text) {
    textArea.setText(text);
}

// On marks the range 0 to 255, which covers a text of up to 255 characters; off only sets the end
// to 0. The side areas may be null and are skipped. Their full height flag is set here because
// initialize() can set it only for the text and the id.
void MultiTextArea::setHightlight(bool on) {
    for (Area* a : {leftArea, &textArea, rightArea}) {
        if (a == nullptr)
            continue;
        if (on) {
            a->setHighlight(0, 255);
            if (a != &textArea)
                a->setHighlightFullHeight(true);
        } else {
            a->setHighlightEnd(0);
        }
    }
    if (on)
        idArea.setHighlight(0, 255);
    else
        idArea.setHighlightEnd(0);
}

void MultiTextArea::setHighlightFullWidth() {
    for (Area* a : {leftArea, &textArea, rightArea})
        if (a != nullptr)
            a->setHighlightFullWidth(true);
    idArea.setHighlightFullWidth(true);
}

// Shares the width out: the id and the side areas get their measured widths first, the text gets
// what is left, but no more than it needs. With width 128, id 40 and no side areas, a text of 100
// is cut to 88, while a text of 30 keeps its 30. Must run again after a change of text, id,
// alignment or side areas.
void MultiTextArea::setupScreen() {
    const int w = width;
    const int h = height;
    const int idWidth = widthOf(idArea, idArea.peekText());
    const int textWidth = widthOf(textArea, textArea.peekText());
    const int rightWidth = rightArea != nullptr ? widthOf(*rightArea, rightArea->peekText()) : 0;
    const int leftWidth = leftArea != nullptr ? widthOf(*leftArea, leftArea->peekText()) : 0;
    const int space = std::min(std::max(0, w - idWidth - leftWidth - rightWidth), textWidth);

    // Every alignment other than MiddleLeft is laid out as right aligned.
    const int a = alignment == Font::MiddleLeft ? Font::MiddleLeft : Font::MiddleRight;
    for (Area* p : {leftArea, &textArea, rightArea})
        if (p != nullptr)
            p->setAlignment(a);
    idArea.setAlignment(a);

    if (a == Font::MiddleLeft) {
        if (leftArea != nullptr)
            place(*leftArea, x, y, leftWidth, h);
        place(textArea, x + leftWidth, y, space, h);
        const int idX = x + leftWidth + space;
        if (rightArea == nullptr) {
            // The last area on the line takes all the remaining width, so a full width highlight
            // reaches the right edge.
            place(idArea, idX, y, w - leftWidth - space, h);
        } else {
            place(idArea, idX, y, idWidth, h);
            place(*rightArea, idX + idWidth, y, w - leftWidth - space - idWidth, h);
        }
        return;
    }
    // Slack left of the text when right aligned. With width 128, id 40, text 30 and no side areas
    // it is 58: the text area becomes 88 wide and the id starts at 88. With a left area, that area
    // takes the slack instead and the text keeps its 30.
    const int rest = std::max(0, w - idWidth - rightWidth - space);
    int textX = x;
    if (leftArea != nullptr) {
        place(*leftArea, x, y, rest, h);
        textX = x + rest;
        place(textArea, textX, y, space, h);
    } else {
        place(textArea, x, y, rest + space, h);
    }
    const int idX = textX + (leftArea != nullptr ? space : rest + space);
    place(idArea, idX, y, idWidth, h);
    if (rightArea != nullptr)
        place(*rightArea, idX + idWidth, y, rightWidth, h);
}

void MultiTextArea::draw() {
    if (leftArea != nullptr)
        leftArea->draw(true);
    textArea.setDirty();
    textArea.draw();
    idArea.setDirty();
    idArea.draw();
    if (rightArea != nullptr)
        rightArea->draw(true);
}

namespace {
// The panel kind of an event is the same for an alarm (or warning) set and its clearing: the
// entry's type text tells them apart.
bool isCleared(int entry) {
    unsigned short type[32] = {0};
    LcpEventLog::getLogEntry(static_cast<unsigned short>(entry)).getTypeString(type, 32);
    static const char* const kClearedTypes[] = {"Alarm cleared", "Warning cleared"};
    for (const char* cleared : kClearedTypes) {
        size_t i = 0;
        while (cleared[i] != 0 && type[i] == static_cast<unsigned char>(cleared[i]))
            ++i;
        // Both strings must end at the same place, so a longer type text that merely begins with
        // one of these does not count as cleared.
        if (cleared[i] == 0 && type[i] == 0)
            return true;
    }
    return false;
}
} // namespace

// An id above 0 shows an event, id 0 with kLogText shows the text of the log entry, and any other
// combination leaves the line empty. The number is both what is displayed and the index of the log
// entry. Since initialize() runs each time, a highlight or side area set earlier is lost and must
// be set again afterwards.
void AlarmLogTextArea::setNumberAndId(int number, int id, int kind) {
    initialize();
    setText(textarea::kEmpty);
    idArea.setText(textarea::kEmpty);
    textArea.setDirty();
    idArea.setDirty();

    if (id > 0) {
        // "%d " cut to three characters, the third one replaced by the kind symbol.
        char digits[4] = {0, 0, 0, 0};
        // The buffer size does the cutting: 7 gives "7 ", 12 gives "12 " and 123 gives "123". The
        // symbol then always goes to the third place, so it stands in the same column for one and
        // two digit numbers and replaces the third digit of a longer one.
        std::snprintf(digits, sizeof digits, "%d ", number);
        unsigned short line[4] = {0, 0, 0, 0};
        for (int i = 0; i < 3; ++i)
            line[i] = static_cast<unsigned char>(digits[i]);
        const char* idFormat = nullptr;
        switch (kind) {
        case kNotification:
            line[2] = ' ';
            idFormat = "  ACTION   [%d]";
            break;
        case kWarning:
            line[2] = 0x89;
            idFormat = isCleared(number) ? " CLEARED  [%d]" : "  WARNING [%d]";
            break;
        case kAlarm:
            line[2] = 0x88;
            idFormat = isCleared(number) ? " CLEARED  [%d]" : "  ALARM   [%d]";
            break;
        case kMaintenance:
            line[2] = 0x8B;
            idFormat = " SERVICE  [%d]";
            break;
        // An unknown kind still shows its number, but the id area stays empty.
        default:
            break;
        }
        setText(line);
        if (idFormat != nullptr) {
            char idText[IdArea::kSize];
            std::snprintf(idText, sizeof idText, idFormat, id);
            idArea.setText(idText);
        }
    } else if (id == 0 && kind == kLogText) {
        unsigned short text[Area::kSize];
        LcpEventLog::getLogEntry(static_cast<unsigned short>(number)).getText(text, Area::kSize);
        setText(text);
    }
    setupScreen();
}
