/*
 * Draws the panel's status screen and holds the widgets that can fill its main area, among them a
 * read-out of several lines, a single large read-out and a placeholder drawing.
 * StatusForm::setMode points mainArea at one of these singletons, and the form then hands redraws
 * and key presses on to it. On each tick StatusForm::drawDynamic lays the screen out again before
 * it draws, because a line for alarms and warnings may have come or gone. The read-outs fetch
 * their texts from ReadOut while drawing and keep only widths, positions and what was last drawn.
 * StatusForm::initialize has to come first, as it sets the text styles and picks the first main
 * area.
 */
#include "panelui/StatusForm.h"

#include "panelui/AlarmWarningStub.h"
#include "panelui/Controller.h"
#include "panelui/Graphics.h"
#include "panelui/LcpEventLog.h"
#include "panelui/MenuForms.h"
#include "panelui/PanelTexts.h"
#include "panelui/ReadOutSetup.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Style variables of the read-out fonts that have none of their own.
Font* largeReadoutStyle = &Font::largeReadoutFont;
Font* hugeReadoutStyle = &Font::hugeReadoutFont;

// Column indexes into areas[i], columnWidths and columnXs; updateContents fills them in this order
// from the tab-separated text.
constexpr int kName = 0;
constexpr int kValue = 1;
constexpr int kUnit = 2;
// Counts the closing 0 too, so a read-out text has at most 39 characters.
constexpr unsigned kLineUnits = 40;

int textWidth(const TextArea& a, const unsigned short* t) {
    return a.font().stringWidth(t);
}

// Clamps where a bare cast would wrap: 300 gives 255 and not 44, and -4 gives 0 and not 252.
uint8_t u8(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Appends src to dst (n units with the 0) when all of it fits.
bool appendWhole(unsigned short* dst, int n, const char* src) {
    int len = 0;
    // Stops at n even when dst has no 0, in which case the test below refuses the text.
    while (len < n && dst[len] != 0)
        ++len;
    int add = 0;
    while (src[add] != 0)
        ++add;
    // One unit stays reserved for the 0: with n = 10 and 6 characters present, 3 more fit and 4
    // are refused, leaving dst as it was.
    if (len + add > n - 1)
        return false;
    for (int i = 0; i <= add; ++i)
        dst[len + i] = static_cast<unsigned char>(src[i]);
    return true;
}

// The width of a byte text in the help text's font.
int helpTextWidth(const std::string& s) {
    std::vector<unsigned short> units(s.begin(), s.end());
    // Where char is signed, the byte 0x80 arrives here as 0xFF80; the cast brings it back to 0x80,
    // the code the font has to look up.
    for (unsigned short& u : units)
        u = static_cast<unsigned char>(u);
    units.push_back(0);
    return (*Font::normal).stringWidth(units.data());
}

// A frame line of the read-out sketch: the indent, then dashes from the first to the last
// column of the sketch's box lines. A run of as many dashes as the box has characters is
// wider than the help text (the dash is twice a space), so the count comes from the pixels:
// the nearest whole number of dashes, centred with one-pixel spaces (U+0080) when fewer.
std::string sketchFrameLine(const char* indent, const char* boxLine) {
    std::string box(boxLine);
    // The line end is no part of the box's visible width, so it is taken off before measuring.
    if (!box.empty() && box.back() == '\n')
        box.pop_back();
    const int span = helpTextWidth(box) - helpTextWidth(indent);
    const int dash = std::max(1, helpTextWidth("-"));
    const int pixelSpace = std::max(1, helpTextWidth("\x80"));
    // Adding half a dash rounds to the nearest count. A span of 103 pixels with a 6-pixel dash
    // gives 106 / 6 = 17 dashes, or 102 pixels, and the pixel left over becomes one pixel space on
    // the right. At a span of 100 the 17 dashes are slightly too long, and pad is held at 0.
    const int dashes = std::max(0, (span + dash / 2) / dash);
    const int pad = std::max(0, span - dashes * dash) / pixelSpace;
    std::string line(indent);
    line.append(static_cast<size_t>(pad / 2), '\x80');
    line.append(static_cast<size_t>(dashes), '-');
    line.append(static_cast<size_t>(pad - pad / 2), '\x80');
    return line + "\n";
}

} // namespace

// ---- double-line read-out ----

DoubleLineReadOut* DoubleLineReadOut::getInstance() {
    static DoubleLineReadOut* instance = new DoubleLineReadOut();
    return instance;
}

void DoubleLineReadOut::initialize() {
    for (auto& line : areas) {
        for (auto& a : line)
            a.setStyle(largeReadoutStyle);
        line[kName].setAlignment(Font::MiddleLeft);
        line[kValue].setAlignment(Font::MiddleRight);
        line[kUnit].setAlignment(Font::MiddleLeft);
    }
    displayLine21 = readout::buildView(line21Buffer, kDisplayLine21);
    setup = ReadOutSetup::getInstance();
    setup->updateReadOutParameters();
}

// Gives the lines their rows. Lines are dropped from the bottom until the rest fit into h, and the
// height left over is shared out below them. Three lines of 16 pixels in h = 40 need 48, so the
// last one goes, the spacing is 8 / 2 = 4, and the other two start at ny and ny + 20.
void DoubleLineReadOut::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    int sum = 0;
    for (int i = 0; i < kLines; ++i) {
        // The style has to be set before measuring, since the line heights come from the font; it
        // replaces the one given by initialize.
        for (auto& a : areas[i])
            a.setStyle(Font::normalReadout);
        int lh = 0;
        for (auto& a : areas[i])
            lh = std::max(lh, a.font().fontHeight());
        lineHeights[i] = u8(lh);
        sum += lh;
    }
    int remaining = kLines;
    for (int i = kLines - 1; i >= 1 && sum > h; --i) {
        sum -= lineHeights[i];
        // A height of 0 marks a dropped line and ends the placing loop below.
        lineHeights[i] = 0;
        --remaining;
    }
    const int spacing = remaining > 0 && h > sum ? (h - sum) / remaining : 0;
    linesFit = 0;
    int row = ny;
    for (int i = 0; i < kLines; ++i) {
        if (lineHeights[i] == 0 || row + lineHeights[i] > ny + h)
            break;
        lineRows[i] = u8(row);
        row += lineHeights[i] + spacing;
        ++linesFit;
    }
}

// Fetches and splits the texts of the lines that fit. columnWidths only grow in here, so
// drawDynamic and drawEachTick zero them first; otherwise a column would stay as wide as its
// longest earlier text.
void DoubleLineReadOut::updateContents() {
    if (setup == nullptr)
        setup = ReadOutSetup::getInstance();
    setup->updateReadOutParameters();
    ReadOut* readOut = ReadOut::getInstance();
    int spare = 0;
    int read = 0;
    for (int i = 0; i < kLines && read < linesFit; ++i, ++read) {
        const int id = kFirstReadOut + i;
        if (readOut->getReadOutId(id) == 0) {
            for (auto& a : areas[i])
                a.clear();
            // An unused line keeps its place among the rows, but its height is collected so that
            // topOffset can move the lines down by half of it. With an empty last line of 16
            // pixels the others move down by 8.
            spare += lineHeights[i];
            continue;
        }
        unsigned short text[kLineUnits] = {0};
        readOut->getReadOutString(id, text, kLineUnits);
        text[kLineUnits - 1] = 0;
        // Name, value and unit are separated by tabs; without a tab all of it is the name.
        unsigned short parts[3][kLineUnits] = {};
        int part = 0;
        int pos = 0;
        for (int k = 0; text[k] != 0; ++k) {
            // "Speed", tab, "1450", tab, "rpm" gives name, value and unit. After the second tab
            // the split is over, and a further tab stays in the unit's text. No part can overflow,
            // being at most as long as text.
            if (text[k] == '\t' && part < 2) {
                parts[part][pos] = 0;
                ++part;
                pos = 0;
            } else {
                parts[part][pos++] = text[k];
            }
        }
        parts[part][pos] = 0;
        for (int c = 0; c < 3; ++c) {
            areas[i][c].setText(parts[c]);
            columnWidths[c] = static_cast<uint16_t>(
                std::max<int>(columnWidths[c], textWidth(areas[i][c], parts[c]) + 2));
        }
    }
    shownLines = read;
    topOffset = spare / 2;
}

void DoubleLineReadOut::drawStatic() {
    for (auto& line : areas)
        for (auto& a : line)
            a.setDirty();
    erase();
}

// Places the three columns from the widths that updateContents has just measured. Widths of 30, 30
// and 12 in a 128-pixel widget give margin 25, unitX 82, valueX 49 and, if a zero is narrower than
// the margin, nameX 25. The name would end at 55, past the value, so one squeeze step moves them
// to 85, 52 and 22, where name and value just meet.
void DoubleLineReadOut::layoutColumns() {
    int widest = 0;
    for (int i = 0; i < shownLines; ++i) {
        int lineWidth = 0;
        for (int c = 0; c < 3; ++c)
            lineWidth +=
                std::max<int>(textWidth(areas[i][c], areas[i][c].peekText()) + 2, columnWidths[c]);
        widest = std::max(widest, lineWidth);
    }
    const int w = width;
    const int t = std::min(widest + 6, w);
    margin = std::min((w - t) / 2, 25);
    const int nameW = columnWidths[kName];
    const int unitW = columnWidths[kUnit];
    int valueW = columnWidths[kValue];
    static const unsigned short kZero[] = {'0', 0};
    const int zeroWidth = areas[0][kName].font().stringWidth(kZero);
    int unitX = std::min(w - unitW - margin, 82);
    int nameX = margin > zeroWidth ? margin : 3;
    int valueX = unitX - 3 - valueW;
    // Squeeze the columns together in 3-pixel steps; in int, so it ends for any width.
    while (nameX + nameW > valueX) {
        valueX += 3;
        if (nameX > 3)
            nameX -= 3;
        if (unitX < 127 - unitW)
            unitX += 3;
        // The value column gives way when it would run into the unit.
        valueW = std::min(valueW, unitX - valueX);
    }
    columnXs[kName] = nameX;
    columnXs[kValue] = valueX;
    columnXs[kUnit] = unitX;
    const int widths[3] = {nameW, std::max(valueW, 0), unitW};
    for (int i = 0; i < shownLines; ++i) {
        const int row = lineRows[i] + topOffset;
        for (int c = 0; c < 3; ++c) {
            const int cx = x + columnXs[c];
            // Cuts a column at the right screen edge; one that starts beyond the edge gets width 0
            // on the last pixel column.
            const int cw = std::clamp(widths[c], 0, std::max(0, Graphics::kWidth - cx));
            areas[i][c].setCoordinates(u8(std::min(cx, Graphics::kWidth - 1)), u8(row),
                                       u8(cx >= Graphics::kWidth ? 0 : cw), lineHeights[i]);
        }
    }
}

void DoubleLineReadOut::drawDynamic() {
    for (auto& cw : columnWidths)
        cw = 0;
    updateContents();
    layoutColumns();
    drawLines();
}

void DoubleLineReadOut::drawLines() {
    erase();
    for (int i = 0; i < shownLines; ++i) {
        // topOffset may push a line past the lower edge of the widget; such a line is left out
        // whole.
        if (lineRows[i] + topOffset + lineHeights[i] > y + height)
            continue;
        for (auto& a : areas[i])
            a.draw();
    }
}

// Collects what drawLines depends on: rows, heights, and each area's place, font, alignment and
// text. Anything new that affects the drawing must be added here, or drawEachTick will take a
// changed picture for the old one.
void DoubleLineReadOut::buildDrawKey() {
    drawKey.clear();
    drawKey.add(shownLines);
    drawKey.add(topOffset);
    for (int i = 0; i < shownLines; ++i) {
        drawKey.add(lineRows[i]);
        drawKey.add(lineHeights[i]);
        for (const auto& a : areas[i]) {
            drawKey.add(a.getX());
            drawKey.add(a.getY());
            drawKey.add(a.getWidth());
            drawKey.add(a.getHeight());
            drawKey.add(&a.font());
            drawKey.add(a.getAlignment());
            drawKey.addText(a.peekText());
        }
    }
}

void DoubleLineReadOut::drawEachTick() {
    // The same reads and layout as drawStatic + drawDynamic; the erase and the text drawing,
    // most of a tick's work, only when they would change a pixel. drawStatic only marks and
    // erases, so doing it after the reads draws the same.
    for (auto& cw : columnWidths)
        cw = 0;
    updateContents();
    layoutColumns();
    buildDrawKey();
    if (drawn.unchanged(drawKey, x, y, width, height))
        return;
    drawStatic();
    drawLines();
    drawn.remember(drawKey, x, y, width, height);
}

void DoubleLineReadOut::leftPressed() {
    ReadOutSetup::getInstance()->setPreviousReadOutSetup();
}

void DoubleLineReadOut::rightPressed() {
    ReadOutSetup::getInstance()->setNextReadOutSetup();
}

// The help text is written before the switch to the help form; the single-line widget shares this
// text builder.
void DoubleLineReadOut::infoPressed() {
    SingleLineReadOut::printfInfoText(true);
    Controller::setHelpForm();
}

// ---- single-line read-out ----

SingleLineReadOut* SingleLineReadOut::getInstance() {
    static SingleLineReadOut* instance = new SingleLineReadOut();
    return instance;
}

void SingleLineReadOut::initialize() {
    value.setStyle(hugeReadoutStyle);
    value.setAlignment(Font::MiddleRight);
    displayLine21 = readout::buildView(line21Buffer, DoubleLineReadOut::kDisplayLine21);
    fontHeight = u8(value.font().fontHeight());
}

void SingleLineReadOut::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    value.setCoordinates(nx, ny, w, h);
}

void SingleLineReadOut::drawStatic() {
    erase();
    value.setDirty();
}

// Goes one font smaller, from huge to large to normal, and refreshes the two measures that depend
// on the font. At the normal font the style stays as it is.
void SingleLineReadOut::reduceSize() {
    if (&value.font() == &Font::hugeReadoutFont)
        value.setStyle(largeReadoutStyle);
    else if (&value.font() == &Font::largeReadoutFont)
        value.setStyle(Font::normalReadout);
    fontHeight = u8(value.font().fontHeight());
    static const unsigned short kZero[] = {'0', 0};
    digitWidth = u8(value.font().stringWidth(kZero));
}

void SingleLineReadOut::drawDynamic() {
    ReadOut* readOut = ReadOut::getInstance();
    if (readOut->getReadOutId(DoubleLineReadOut::kFirstReadOut) == 0)
        return;
    unsigned short text[kLineUnits] = {0};
    readOut->getReadOutString(DoubleLineReadOut::kFirstReadOut, text, kLineUnits);
    text[kLineUnits - 1] = 0;
    value.setText(text);
    // A text exactly as wide as the widget counts as too wide, because the box set below needs one
    // pixel more than the text.
    while (value.font().stringWidth(value.peekText()) >= width &&
           &value.font() != &Font::normalReadoutFont)
        reduceSize();
    const int w = value.font().stringWidth(value.peekText());
    // Centres the box again only when the text outgrows it or shrinks by more than a digit, so
    // that small changes in a running value don't make it jump. With lastWidth 60 and digitWidth
    // 12, a width of 50 leaves the box alone, while 61 or 47 moves it. The text is right-aligned,
    // so its end stays put in between.
    if (w > lastWidth || w < lastWidth - digitWidth) {
        lastWidth = w;
        const int left = std::max(0, (width - w) / 2);
        value.setCoordinates(u8(x + left), y, u8(std::min<int>(w + 1, width)), height);
        erase();
        value.setDirty();
    }
    value.draw();
}

void SingleLineReadOut::infoPressed() {
    printfInfoText(false);
    Controller::setHelpForm();
}

// Builds the help page directly in the help form's buffer: the labels, a framed sketch of the
// screen, then the explaining text in whatever room is left. Pieces go through appendWhole, so one
// that doesn't fit is missing entirely and not cut in half.
void SingleLineReadOut::printfInfoText(bool twoLines) {
    HelpForm* help = HelpForm::getInstance();
    unsigned short* t = help->getText();
    constexpr int n = HelpForm::kTextChars + 1;
    // appendWhole looks for the closing 0 to find the end, so the old help text has to be emptied
    // first.
    t[0] = 0;
    const char* labels[] = {"1.1 \n", "1.2 \n", "1.3 \n", "2 \n", "3 \n"};
    for (int i = 0; i < 5; ++i)
        if (i != 3 || twoLines)
            appendWhole(t, n, labels[i]);
    constexpr const char* kIndent = "     ";
    constexpr const char* kTopBox = "     |  1.1     1.2     1.3  |\n";
    const std::string frame = sketchFrameLine(kIndent, kTopBox);
    appendWhole(t, n, frame.c_str());
    appendWhole(t, n, kTopBox);
    if (twoLines) {
        appendWhole(t, n, "     |             2             |\n");
        appendWhole(t, n, "     |             3             |\n");
    } else {
        appendWhole(t, n, "     |                            |\n");
    }
    appendWhole(t, n, frame.c_str());
    int len = 0;
    while (t[len] != 0)
        ++len;
    if (len < n - 1)
        formtext::help(2, t + len, static_cast<unsigned>(n - len));
    formtext::title(2, help->getTitle(), HelpForm::kTitleUnits);
}

// ---- alarm area ----

AlarmArea* AlarmArea::getInstance() {
    static AlarmArea* instance = new AlarmArea();
    return instance;
}

void AlarmArea::initialize() {
    text.setStyle(Font::normal);
    text.setAlignment(Font::MiddleCentre);
    text.setText("Alarm");
}

void AlarmArea::updateContents() {
    text.setText("Alarm");
}

void AlarmArea::setCoordinates(uint8_t nx, uint8_t ny, uint8_t w, uint8_t h) {
    Widget::setCoordinates(nx, ny, w, h);
    // The text is never higher than the area, which keeps the offset below from going negative.
    textHeight = u8(std::min<int>(text.font().fontHeight(), h));
    text.setCoordinates(nx, u8(ny + (h - textHeight) / 2), w, textHeight);
}

void AlarmArea::drawStatic() {
    // Fills only the rows above and below the text, and text.draw covers the band between. An area
    // at y = 12 with height 40 and a 10-pixel font puts the text at row 27, leaving 15 rows above
    // and 15 below.
    Graphics::fillRectangle(x, y, width, text.getY() - y, Types::White, Graphics::frameBuffer);
    const int below = text.getY() + textHeight;
    Graphics::fillRectangle(x, below, width, y + height - below, Types::White,
                            Graphics::frameBuffer);
    text.draw(true);
}

void AlarmArea::infoPressed() {
    HelpForm* help = HelpForm::getInstance();
    formtext::title(6, help->getTitle(), HelpForm::kTitleUnits);
    const int id = AlarmWarningStub::getInstance().getAlarmId();
    unsigned short* t = help->getText();
    // An id of 0 means that no alarm is active, so no event is looked up and the help page gets a
    // single blank.
    if (id == 0) {
        t[0] = ' ';
        t[1] = 0;
    } else {
        LcpEventLog::getActiveEventById(id).getText(t, HelpForm::kTextChars + 1);
    }
    Controller::setHelpForm();
}

// ---- placeholder screen ----

void FPF::update() {
    static const unsigned short kFirst[] = {'F', 'P', 'F', '!', 0};
    static const unsigned short kSecond[] = {'V', 'i', 'e', 'l', ' ', 's', 'p', 'a', 0xDF, 0};
    FPFGraphics::drawString(0, 0, 127, 19, kFirst, Font::normalFont, Font::MiddleCentre);
    FPFGraphics::drawString(0, 20, 127, 19, kSecond, Font::normalFont, Font::MiddleCentre);
    FPFGraphics::drawHorizontalLine(0, 0, 128, Types::Black);
    FPFGraphics::drawHorizontalLine(0, 39, 128, Types::Black);
}

void FPF::infoPressed() {
    HelpForm* help = HelpForm::getInstance();
    textarea::copyText(help->getTitle(), HelpForm::kTitleUnits, "FPF");
    textarea::copyText(help->getText(), HelpForm::kTextChars + 1, "FPF help");
}

FPFArea* FPFArea::getInstance() {
    static FPFArea* instance = new FPFArea();
    return instance;
}

// FPF::update draws at fixed rows from 0 to 39 whatever this area's y is, so setPosition comes
// before it and flushBuffer after it.
void FPFArea::drawDynamic() {
    FPFGraphics::setPosition(y);
    FPF::update();
    FPFGraphics::flushBuffer();
}

void FPFArea::infoPressed() {
    FPF::infoPressed();
    Controller::setHelpForm();
}

// ---- status form ----

bool StatusForm::isInitialized = false;

StatusForm* StatusForm::getInstance() {
    static StatusForm* instance = new StatusForm();
    return instance;
}

// Draws nothing and resets nothing by itself; it only lets the next initialize run in full again.
void StatusForm::restoreInitialState() {
    isInitialized = false;
}

void StatusForm::initialize() {
    if (isInitialized)
        return;
    isInitialized = true;
    StatusHeadLine::getInstance().initialize();
    DoubleLineReadOut::getInstance()->initialize();
    SingleLineReadOut::getInstance()->initialize();
    AlarmArea::getInstance()->initialize();
    alarmWarningLine.initialize();
    statusLineWidget.initialize();
    mode = DoubleLine;
    lastReadOutMode = 0;
    // Comes after the widgets are initialised, because setMode draws the chosen one at once when
    // this form is on the screen.
    setMode(DoubleLine);
}

// Places the widgets from both ends: head line at the top, status line at the bottom, the alarm
// line above it if needed, and the main area in the rest. On 64 rows with a head line of 13 and a
// status line of 11, the main area starts at 14 and has 39 rows; an alarm line of 11 leaves it 28.
void StatusForm::setupScreen() {
    const int h1 = StatusHeadLine::getInstance().setPosition(0, 0, 128);
    const int y2 = Graphics::kHeight - statusLineWidget.getDesiredHeight();
    statusLineWidget.setPosition(0, u8(y2), 128);
    int y3 = y2;
    const AlarmWarningStub& stub = AlarmWarningStub::getInstance();
    if (stub.isAlarmActive() || stub.isWarningActive()) {
        y3 = y2 - alarmWarningLine.getDesiredHeight();
        alarmWarningLine.setPosition(0, u8(y3), 128);
    }
    const int top = h1 + 1;
    const uint8_t areaH = u8(y3 - top);
    // Places the main-area widgets whether shown or not, so that setMode can switch to one and
    // draw it immediately.
    DoubleLineReadOut::getInstance()->setCoordinates(0, u8(top), 128, areaH);
    SingleLineReadOut::getInstance()->setCoordinates(0, u8(top), 128, areaH);
    AlarmArea::getInstance()->setCoordinates(0, u8(top), 128, areaH);
    // This area runs down to the bottom of the screen, over the rows of the status line and the
    // alarm line.
    FPFArea::getInstance()->setCoordinates(0, u8(top), 128, u8(Graphics::kHeight - top));
}

void StatusForm::updateContents() {
    StatusHeadLine::getInstance().updateContents();
    alarmWarningLine.updateContents();
    statusLineWidget.updateContents();
    mainArea->updateContents();
    // The layout comes after the contents, as the head line places its icon by the width of the
    // title just set.
    setupScreen();
}

// Uses the positions from the last setupScreen, so that must have run before.
void StatusForm::drawStatic() {
    alarmWarningLine.erase();
    alarmWarningLine.updateContents();
    statusLineWidget.updateContents();
    StatusHeadLine::getInstance().drawStatic();
    mainArea->drawStatic();
}

void StatusForm::drawDynamic() {
    setupScreen();
    StatusHeadLine::getInstance().drawDynamic();
    statusLineWidget.draw();
    alarmWarningLine.draw();
    // Drawn last, because the FPF area covers rows that the status line has just drawn.
    mainArea->drawEachTick();
}

bool StatusForm::infoPressed() {
    mainArea->infoPressed();
    return true;
}

bool StatusForm::backPressed() {
    mainArea->backPressed();
    return true;
}

// Switches the main area and drops any title of its own from the head line, so a caller who wants
// one must set it after this call. A mode not listed here keeps the current widget, or gets the
// double-line read-out if there is none yet.
void StatusForm::setMode(StatusMode m) {
    mode = m;
    switch (m) {
    case DoubleLine:
        mainArea = DoubleLineReadOut::getInstance();
        lastReadOutMode = 0;
        break;
    case SingleLine:
        mainArea = SingleLineReadOut::getInstance();
        lastReadOutMode = 1;
        break;
    case FPFMode:
        // lastReadOutMode stays untouched, so setAutoMode can go back to the read-out shown
        // before.
        mainArea = FPFArea::getInstance();
        break;
    default:
        break;
    }
    if (mainArea == nullptr)
        mainArea = DoubleLineReadOut::getInstance();
    StatusHeadLine::getInstance().setTitle(nullptr);
    if (Controller::getCurrentForm() == this)
        mainArea->drawStatic();
}

void StatusForm::setAutoMode() {
    // The cast relies on DoubleLine being 0 and SingleLine being 1, the numbers setMode stores.
    setMode(static_cast<StatusMode>(lastReadOutMode));
    if (Controller::getCurrentForm() == this)
        drawStatic();
}
