/*
 * Shows the event log as a scrolling list, one entry in detail and an empty graph view. The list
 * passes the selected index to AlarmDetailForm::setAlarm, which reads and wraps the entry's text
 * before the form is shown. Left and right in the detail view go back through the list form, which
 * moves its selection and opens the neighbouring entry. Each form is a single instance that lives
 * until the program ends, so selection and text survive a change of form.
 */
#include "panelui/EventLogForms.h"

#include "panelui/Controller.h"
#include "panelui/Graphics.h"
#include "panelui/LcpEventLog.h"
#include "panelui/MenuForms.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kLogTitleEntry = 0;
constexpr int kDetailTitleEntry = 1;
constexpr int kDetailHelpEntry = 25;
constexpr int kMaxVisibleDetailLines = 3;

// Ties an event type to the symbol in the menu bar and to the format of its number.
struct EventKind {
    int kind;
    unsigned short symbol;
    const char* idFormat;
};
constexpr EventKind kKinds[] = {
    {161, u' ', " [Act %d]"},
    {162, 0x0089, " [W %d]"},
    {163, 0x0088, " [A %d]"},
    {164, 0x008B, " [S %d]"},
};

// Gives null for a type that is not in the table; setAlarm then shows a blank symbol and no
// number.
const EventKind* kindOf(int kind) {
    for (const EventKind& k : kKinds)
        if (k.kind == kind)
            return &k;
    return nullptr;
}

// Limits instead of wrapping, so a negative size becomes 0 and 300 becomes 255.
uint8_t u8(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

} // namespace

// ---- the list ----

AlarmLogForm* AlarmLogForm::getInstance() {
    static AlarmLogForm* instance = new AlarmLogForm();
    return instance;
}

void AlarmLogForm::initialize() {
    MenuCanvasForm::initialize();
    // The count is taken once here and sets the scroll range. The entries themselves are read
    // again on each tick.
    entries = u8(LcpEventLog::getLogCount());
    selector.initialize(1, true);
    selector.setTotalItems(entries);
    selector.setVisibleItems(kLines, 1);
    selector.setSelectedIndex(0);
    for (AlarmLogTextArea& l : lines) {
        l.initialize();
        l.setStyle(Font::normal);
    }
}

void AlarmLogForm::updateContents() {
    formtext::title(kLogTitleEntry, menuLine.getMenuName(), 40);
    menuLine.getMenuId()[0] = 0;
    MenuCanvasForm::updateContents();
    setupScreen();
}

void AlarmLogForm::setupScreen() {
    firstRow = MenuCanvasForm::setPosition();
    lineHeight = u8(lines[0].text().font().fontHeight() + 4);
    // As many rows as fit below the menu bar, but not more than there are line objects.
    visibleLines = u8(std::min((Graphics::kHeight - firstRow) / lineHeight, kLines));
    selector.setPosition(u8(128 - selector.getWidth()), firstRow, u8(visibleLines * lineHeight));
    setStrings(selector.getTopVisibleItem());
}

void AlarmLogForm::setStrings(int first) {
    for (int k = 0; k < kLines; ++k) {
        const int entry = first + k;
        // Checked against both counts, because the log may have become shorter since entries was
        // set. Rows without an entry are set to zero, so no old text remains.
        if (entry < entries && entry < LcpEventLog::getLogCount()) {
            const LcpEvent e = LcpEventLog::getLogEntry(static_cast<unsigned short>(entry));
            lines[k].setNumberAndId(entry, e.getId(), e.getType());
        } else {
            lines[k].setNumberAndId(0, 0, 0);
        }
        lines[k].setCoordinates(1, u8(firstRow + k * lineHeight), u8(126 - selector.getWidth()),
                                lineHeight);
    }
}

void AlarmLogForm::drawStatic() {
    MenuCanvasForm::drawStatic();
    Graphics::fillRectangle(0, firstRow, 128, Graphics::kHeight - firstRow, Types::White,
                            Graphics::frameBuffer);
    selector.draw();
    for (int k = 0; k < visibleLines; ++k)
        lines[k].draw();
    // The frame is placed relative to the top visible entry and left out when the list is empty or
    // the selection is outside the rows drawn.
    const int row = selector.getSelectedIndex() - selector.getTopVisibleItem();
    if (entries > 0 && row >= 0 && row < visibleLines)
        Graphics::drawBox(0, firstRow + row * lineHeight, 128 - selector.getWidth(), lineHeight,
                          Types::Pattern2, Graphics::frameBuffer);
}

void AlarmLogForm::drawDynamic() {
    // Reloads the visible rows on each tick, so changes in the log appear while the list is open.
    updateContents();
    MenuCanvasForm::drawDynamic();
    selector.draw();
}

void AlarmLogForm::step(bool down) {
    const uint8_t top = selector.getTopVisibleItem();
    if (down)
        selector.setNextIndex();
    else
        selector.setPreviousIndex();
    // The rows need new text only when the list has scrolled; otherwise just the frame moves.
    if (selector.getTopVisibleItem() != top)
        setStrings(selector.getTopVisibleItem());
    drawStatic();
}

void AlarmLogForm::upPressed() {
    step(false);
}

void AlarmLogForm::downPressed() {
    step(true);
}

void AlarmLogForm::okPressed() {
    // An empty log, or one whose first entry has number 0, has nothing to open.
    if (entries == 0 || LcpEventLog::getLogCount() == 0 || LcpEventLog::getLogEntry(0).getId() == 0)
        return;
    // The entry goes in first, because the detail form takes its number of lines and its texts
    // from setAlarm when it is set up.
    AlarmDetailForm::getInstance()->setAlarm(selector.getSelectedIndex(), false);
    Controller::setCurrentForm(AlarmDetailForm::getInstance());
}

// Called from the detail view: moves the selection up by one and opens that entry, without the
// user returning to the list.
void AlarmLogForm::goLeft() {
    upPressed();
    okPressed();
}

void AlarmLogForm::goRight() {
    downPressed();
    okPressed();
}

void AlarmLogForm::setSelectedIndex(int i) {
    selector.setSelectedIndex(u8(i));
    setStrings(selector.getTopVisibleItem());
    drawStatic();
}

// ---- one entry ----

AlarmDetailForm* AlarmDetailForm::getInstance() {
    static AlarmDetailForm* instance = new AlarmDetailForm();
    return instance;
}

void AlarmDetailForm::setAlarm(int index, bool withGraph) {
    logIndex = static_cast<uint16_t>(index);
    type.initialize();
    withGraphLine = withGraph;

    const LcpEvent e = LcpEventLog::getLogEntry(static_cast<unsigned short>(index));
    eventNumber = e.getId();
    for (auto& line : lines)
        line[0] = 0;
    e.getTimeStampString(lines[0], kLineUnits);

    // One unit more than the text length, for the terminator.
    std::vector<unsigned short> text(e.getTextLen() + 1, 0);
    e.getText(text.data(), text.size());
    // The whole text, wrapped to the width of the line areas; a word broken over two lines ends
    // in "-". With a graph line the text keeps to the short view's lines.
    const int textLines = withGraph ? kShortLines : kDetailLines - 1;
    WrappedLine wrapped[kDetailLines - 1];
    const int n =
        (*Font::normal).wrapString(text.data(), getLineWidth(), wrapped, textLines, kLineUnits);
    for (int k = 0; k < n; ++k)
        Font::copyLine(text.data(), wrapped[k], lines[k + 1], kLineUnits);
    // One line for the time stamp and at least one for the text, even if that is empty: 4 wrapped
    // lines make 5. The short view's count is the minimum, and a graph line adds one to it.
    const int line = 1 + std::max(n, 1);
    numberOfLines = withGraph ? kShortLines + 1 : std::max(kShortLines, line);
    selector.setTotalItems(u8(numberOfLines));

    unsigned short typeText[MultiTextArea::Area::kSize] = {0};
    e.getTypeString(typeText, MultiTextArea::Area::kSize);
    type.setText(typeText);
    const EventKind* kind = kindOf(e.getType());
    char id[MultiTextArea::IdArea::kSize] = {0};
    // Type 162 with number 12 gives " [W 12]".
    if (kind != nullptr)
        std::snprintf(id, sizeof id, kind->idFormat, eventNumber);
    type.setId(id);

    unsigned short* number = menuLine.getMenuId();
    number[0] = kind != nullptr ? kind->symbol : u' ';
    number[1] = static_cast<unsigned short>(u'0' + logIndex);
    number[2] = 0;
}

void AlarmDetailForm::initialize() {
    MenuCanvasForm::initialize();
    type.initialize();
    // Relies on numberOfLines from setAlarm, so an entry should be set before the form is
    // initialized.
    selector.initialize(u8(numberOfLines), true);
    selector.setVisibleItems(kMaxVisibleDetailLines, 1);
    selector.setSelectedIndex(0);
    type.setStyle(Font::normal);
    for (int k = 0; k < kAreas; ++k) {
        areas[k].setStyle(Font::normal);
        partners[k].setStyle(Font::normal);
    }
}

void AlarmDetailForm::updateContents() {
    formtext::title(kDetailTitleEntry, menuLine.getMenuName(), 40);
    MenuCanvasForm::updateContents();
    setupScreen();
}

void AlarmDetailForm::setupScreen() {
    const uint8_t y = MenuCanvasForm::setPosition();
    const int fh = type.text().font().fontHeight();
    type.setCoordinates(0, y, 128, u8(fh));
    lineHeight = u8(fh + 4);
    firstTextRow = u8(y + fh + 2);
    // The rows have to end by pixel row 80. With a font height of 10 and y 12, the text starts at
    // 24 and lines are 14 high, so 56 / 14 = 4 would fit and the limit makes it 3.
    visibleLines = u8(std::min((78 - fh - y) / lineHeight, kMaxVisibleDetailLines));
    selector.setPosition(u8(128 - selector.getWidth()), firstTextRow,
                         u8(visibleLines * lineHeight));
    for (int k = 0; k < kAreas; ++k)
        areas[k].setCoordinates(1, u8(firstTextRow + k * lineHeight), 0, lineHeight);
    setStrings(selector.getTopVisibleItem());
}

void AlarmDetailForm::setStrings(int first) {
    for (int k = 0; k < kAreas; ++k) {
        const int line = first + k;
        // Tested against the lines in use and the size of the array, as the last areas can lie
        // past the end of the text.
        areas[k].setText(line < numberOfLines && line < kDetailLines ? lines[line]
                                                                     : textarea::kEmpty);
        areas[k].setWidth(u8(getLineWidth()));
    }
}

// setAlarm wraps the text to this width and setStrings gives it to the areas, so both must use the
// same value or lines would not fit.
int AlarmDetailForm::getLineWidth() const {
    return 120 - Selector::kWidth - partners[0].getWidth();
}

void AlarmDetailForm::drawStatic() {
    MenuCanvasForm::drawStatic();
    type.draw();
    // The cleared area begins in the pixel row of the underline, so the underline has to be drawn
    // afterwards.
    Graphics::fillRectangle(0, firstTextRow - 2, 128, 82 - firstTextRow, Types::White,
                            Graphics::frameBuffer);
    const int underline = std::min(128, type.text().font().stringWidth(type.peekText()) +
                                            type.id().font().stringWidth(type.peekId()) + 2);
    Graphics::fillRectangle(0, type.getY() + type.getHeight(), underline, 1, Types::Black,
                            Graphics::frameBuffer);
    selector.draw();
    for (int k = 0; k < visibleLines; ++k)
        areas[k].draw();
    const int row = selector.getSelectedIndex() - selector.getTopVisibleItem();
    if (row >= 0 && row < visibleLines)
        Graphics::drawBox(0, firstTextRow + row * lineHeight, 128 - selector.getWidth(), lineHeight,
                          Types::Pattern2, Graphics::frameBuffer);
}

void AlarmDetailForm::drawDynamic() {
    MenuCanvasForm::drawDynamic();
    selector.draw();
}

void AlarmDetailForm::step(bool down) {
    const uint8_t top = selector.getTopVisibleItem();
    if (down)
        selector.setNextIndex();
    else
        selector.setPreviousIndex();
    if (selector.getTopVisibleItem() != top)
        setStrings(selector.getTopVisibleItem());
    drawStatic();
}

void AlarmDetailForm::upPressed() {
    step(false);
}

void AlarmDetailForm::downPressed() {
    step(true);
}

void AlarmDetailForm::leftPressed() {
    AlarmLogForm::getInstance()->goLeft();
}

void AlarmDetailForm::rightPressed() {
    AlarmLogForm::getInstance()->goRight();
}

void AlarmDetailForm::okPressed() {
    // Only the line after the short view's lines opens the graph, and only if setAlarm was called
    // with a graph.
    if (withGraphLine && selector.getSelectedIndex() >= kShortLines)
        Controller::setCurrentForm(AlarmGraphForm::getInstance());
}

bool AlarmDetailForm::backPressed() {
    Controller::setCurrentForm(AlarmLogForm::getInstance());
    // Done after the change of form, because AlarmLogForm::initialize selects entry 0. The list
    // then shows the entry that was open.
    AlarmLogForm::getInstance()->setSelectedIndex(logIndex);
    return true;
}

bool AlarmDetailForm::infoPressed() {
    HelpForm* help = HelpForm::getInstance();
    // Title and text are filled in before the help form is opened, as it is one shared instance.
    formtext::title(kDetailHelpEntry, help->getTitle(), HelpForm::kTitleUnits);
    formtext::help(kDetailHelpEntry, help->getText(), HelpForm::kTextChars);
    Controller::setHelpForm();
    return true;
}

// ---- the graph view ----

AlarmGraphForm* AlarmGraphForm::getInstance() {
    static AlarmGraphForm* instance = new AlarmGraphForm();
    return instance;
}

void AlarmGraphForm::drawStatic() {
    Graphics::fillRectangle(0, 0, Graphics::kWidth, Graphics::kHeight, Types::White,
                            Graphics::frameBuffer);
}

bool AlarmGraphForm::backPressed() {
    Controller::setCurrentForm(AlarmDetailForm::getInstance());
    return true;
}

bool AlarmGraphForm::infoPressed() {
    Controller::setHelpForm();
    return true;
}
