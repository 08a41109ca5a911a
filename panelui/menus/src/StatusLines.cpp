// The status screen's head line, status line and read-out strip.
#include "panelui/StatusLines.h"

#include "panelui/AlarmWarningIcon.h"
#include "panelui/Graphics.h"
#include "panelui/PanelTexts.h"
#include "panelui/QDTStatusStub.h"

#include <algorithm>

namespace {
constexpr int kStatusTitleEntry = 2;

// A width of zero or less draws nothing.
void line(int x, int y, int w, int colour) {
    if (w > 0)
        Graphics::fillRectangle(x, y, w, 1, colour, Graphics::frameBuffer);
}
} // namespace

StatusHeadLine& StatusHeadLine::getInstance() {
    static StatusHeadLine* instance = new StatusHeadLine();
    return *instance;
}

void StatusHeadLine::initialize() {
    titleArea.setStyle(Font::normal);
    titleArea.setAlignment(Font::MiddleLeft);
    clockArea.setStyle(Font::normal);
    clockArea.setAlignment(Font::MiddleRight);
    AlarmWarningIcon::getInstance().initialize();
    date = readout::buildView(dateBuffer, kDateParameter);
    // Must follow setStyle, since the title is measured in the area's font.
    updateContents();
}

void StatusHeadLine::setTitleText(const unsigned short* text) {
    // The buffer holds 29 characters: the text is cut to 28 before the one-pixel space.
    unsigned short title[30];
    textarea::copyText(title, 29, text);
    // With a full text n is 28, so the space lands at 28 and the 0 at 29, the last place in title.
    const size_t n = Unicode::strlen(title);
    title[n] = kOnePixelSpace;
    title[n + 1] = 0;
    titleArea.setText(title);
    const int w = titleArea.font().stringWidth(titleArea.peekText());
    titleWidth = static_cast<uint8_t>(std::min(w, 255));
}

// A title set here stays until it is cleared, since updateContents leaves it alone. Null only
// clears the mark: the old text remains in titleArea until the next updateContents puts the
// standard title back.
void StatusHeadLine::setTitle(const unsigned short* text) {
    if (text == nullptr) {
        customTitle = false;
        return;
    }
    setTitleText(text);
    customTitle = true;
}

void StatusHeadLine::updateContents() {
    if (customTitle)
        return;
    unsigned short text[30] = {0};
    // Without an entry the text stays empty, and the title is just the one-pixel space.
    if (const lcp::TextMapRow* row = lcp::SystemTextText::find(kStatusTitleEntry))
        lcp::Dictionary::getTextAuto(row->title, text, 29);
    text[29] = 0;
    setTitleText(text);
}

// Needs the current titleWidth, because the icon starts 5 pixels after the title. The height is
// that of the taller of text and icon, plus one row each for the black lines above and below: a
// font of 11 and an icon of 9 give h = 11 and a result of 13.
uint8_t StatusHeadLine::setPosition(uint8_t nx, uint8_t ny, uint8_t w) {
    fontHeight = static_cast<uint8_t>(titleArea.font().fontHeight());
    AlarmWarningIcon& icon = AlarmWarningIcon::getInstance();
    symbolHeight = icon.setPosition(static_cast<uint8_t>(titleWidth + 5), ny, 25);
    const uint8_t h = std::max(fontHeight, symbolHeight);
    clockArea.setCoordinates(100, static_cast<uint8_t>(ny + 1), 28, h);
    titleArea.setCoordinates(nx, static_cast<uint8_t>(ny + 1),
                             static_cast<uint8_t>(w > 25 ? w - 25 : 0), h);
    setCoordinates(nx, ny, w, static_cast<uint8_t>(h + 2));
    return static_cast<uint8_t>(h + 2);
}

void StatusHeadLine::drawStatic() {
    titleArea.setHighlight(0, 255);
    titleArea.draw(true);
    AlarmWarningIcon& icon = AlarmWarningIcon::getInstance();
    icon.drawStatic();
    drawDateAndTime();
    // An icon lower than the text leaves rows below it that nothing else here paints. With heights
    // 9 and 11 these are the two rows from y + 10.
    if (symbolHeight < fontHeight)
        Graphics::fillRectangle(icon.getX(), y + 1 + symbolHeight, icon.getWidth(),
                                fontHeight - symbolHeight, Types::White, Graphics::frameBuffer);
    // The frame lines come last, so that no area drawn before can wipe them out.
    line(x, y, width, Types::Black);
    line(x, y + height - 1, width, Types::Black);
}

void StatusHeadLine::drawDynamic() {
    // The clock is erased and drawn again only when that would change a pixel: its text, its
    // place or its font changed, or something was drawn over it.
    setDateAndTimeText();
    // The key has to hold everything that shapes the clock's pixels; a property left out could
    // change without a redraw.
    clockKey.clear();
    clockKey.add(clockArea.getX());
    clockKey.add(clockArea.getY());
    clockKey.add(clockArea.getWidth());
    clockKey.add(clockArea.getHeight());
    clockKey.add(&clockArea.font());
    clockKey.add(clockArea.getAlignment());
    clockKey.addText(clockArea.peekText());
    const int cx = clockArea.getX(), cy = clockArea.getY();
    const int cw = clockArea.getWidth(), ch = clockArea.getHeight();
    const bool clockShown = clockDrawn.unchanged(clockKey, cx, cy, cw, ch);
    if (!clockShown)
        clockArea.erase();
    // The icon is drawn between erasing and drawing the clock. Behind a long title it can reach
    // into the clock's box, and erasing later would cut it off.
    AlarmWarningIcon::getInstance().drawDynamic();
    if (!clockShown) {
        clockArea.draw(true);
        clockDrawn.remember(clockKey, cx, cy, cw, ch);
    }
    // A title set by a caller may change between ticks, so it is drawn each time; the standard one
    // is left to drawStatic.
    if (customTitle)
        titleArea.draw(true);
}

void StatusHeadLine::setDateAndTimeText() {
    // Without a date the text stays empty, and so does the clock.
    char text[30] = {0};
    if (date != nullptr)
        date->getDateAsText(text, sizeof text);
    text[sizeof text - 1] = 0;
    clockArea.setText(text);
}

void StatusHeadLine::drawDateAndTime() {
    setDateAndTimeText();
    clockArea.draw(true);
}

// Shared by all objects of the class, so a draw by one counts for the others as well. That is why
// initialize sets force: it makes the line draw even if site and status are already known.
int QDTStatusLine::lastStatus = -1;
int QDTStatusLine::lastReferenceSite = -1;
int QDTStatusLine::lastMode = -1;

void QDTStatusLine::initialize() {
    setStyle(Font::normal);
    setAlignment(Font::MiddleLeft);
    force = true;
}

uint8_t QDTStatusLine::setPosition(uint8_t nx, uint8_t ny, uint8_t w) {
    const auto h = static_cast<uint8_t>(getDesiredHeight());
    setCoordinates(nx, ny, w, h);
    return h;
}

void QDTStatusLine::draw() {
    QDTStatusStub& stub = *QDTStatusStub::getInstance();
    const int site = stub.getReferenceSite();
    const QDTStatusStub::StatusMessageID status = stub.getStatus();
    if (site == lastReferenceSite && status == lastStatus && !force)
        return;
    force = false;
    lastReferenceSite = site;
    lastStatus = status;
    lastMode = stub.getMode();
    unsigned short text[kTextUnits] = {0};
    stub.status2Text(status, text, kTextUnits);
    text[kTextUnits - 1] = 0;
    drawText(text);
    // Follows drawText, which erases the box including its top row.
    line(x, y, width, Types::Black);
}

// Indexed by place in the line and not by read-out id, and shared by all ReadOutLine objects. When
// the list of shown read-outs changes, a place can hold the text of another read-out, so
// updateContents forces a redraw.
unsigned short ReadOutLine::cache[kMaxReadOuts][kTextUnits] = {};

void ReadOutLine::initialize() {
    area.setStyle(Font::normalReadout);
    area.setAlignment(Font::MiddleRight);
    const unsigned short space[2] = {' ', 0};
    gapWidth = area.font().stringWidth(space);
    clearReadOuts();
    force = true;
}

void ReadOutLine::clearReadOuts() {
    requestedCount = 0;
    count = 0;
}

// Requests beyond kMaxReadOuts are ignored.
void ReadOutLine::addReadOut(ReadOut::ReadOutId id) {
    if (requestedCount >= kMaxReadOuts)
        return;
    requested[requestedCount++] = id;
    updateContents();
}

// Picks from the requested read-outs those that have something assigned, keeping their order. If
// 0, 1 and 2 are requested and 1 is unassigned, shown holds 0 and 2. The requests themselves are
// kept, so a read-out assigned later appears at the next call.
void ReadOutLine::updateContents() {
    ReadOut* provider = ReadOut::getInstance();
    count = 0;
    for (int i = 0; i < requestedCount; ++i)
        if (provider->getReadOutId(requested[i]) != 0)
            shown[count++] = requested[i];
    force = true;
}

uint8_t ReadOutLine::setPosition(uint8_t nx, uint8_t ny, uint8_t w) {
    const auto h = static_cast<uint8_t>(getDesiredHeight());
    setCoordinates(nx, ny, w, h);
    return h;
}

void ReadOutLine::drawStatic() {
    force = true;
    drawDynamic();
}

void ReadOutLine::drawDynamic() {
    ReadOut* provider = ReadOut::getInstance();
    bool changed = force;
    // Goes through all texts even after a change is found, because the drawing below takes them
    // from the cache.
    for (int i = 0; i < count; ++i) {
        unsigned short text[kTextUnits] = {0};
        provider->getReadOutString(shown[i], text, kTextUnits - 1);
        text[kTextUnits - 1] = 0;
        if (Unicode::strcmp(text, cache[i]) != 0) {
            textarea::copyText(cache[i], kTextUnits, text);
            changed = true;
        }
    }
    if (!changed)
        return;
    force = false;
    updateWidth();
    // One changed text can move its neighbours, so the whole strip is erased and drawn again.
    erase();
    for (int i = 0; i < count; ++i) {
        area.setCoordinates(static_cast<uint8_t>(xs[i]), y, static_cast<uint8_t>(widths[i]),
                            height);
        if (widths[i] > 0)
            area.drawText(cache[i]);
    }
}

// Shares the width among the shown read-outs, then sets the first at the left edge, the last at
// the right edge and a middle one of three in the gap between.
void ReadOutLine::updateWidth() {
    const int box = width;
    int text[kMaxReadOuts] = {};
    int sum = 0;
    for (int i = 0; i < count; ++i) {
        text[i] = area.font().stringWidth(cache[i]);
        widths[i] = text[i] + 2;
        sum += widths[i];
    }
    if (sum > box) {
        // Tight: the margin of two pixels only where it is worth more than a gap.
        sum = 0;
        for (int i = 0; i < count; ++i) {
            widths[i] = text[i] + 2 > text[i] + 8 ? text[i] + 2 : text[i];
            sum += widths[i];
        }
    }
    if (sum > box) {
        // Still too wide: hand out the box from the first read-out on.
        int left = box;
        // Earlier read-outs come first: widths of 60, 50 and 40 in a box of 128 become 60, 50 and
        // 18. Those that find nothing left get 0 and are skipped when drawing.
        for (int i = 0; i < count; ++i) {
            widths[i] = std::min(widths[i], left);
            left -= widths[i];
        }
    }
    for (int i = 0; i < count; ++i)
        widths[i] = std::min(widths[i], box);

    if (count == 0)
        return;
    xs[0] = x;
    if (count == 1)
        return;
    const int last = count - 1;
    // A last read-out without width is parked on the last pixel column, so its x stays on the
    // screen.
    if (widths[last] > 0)
        xs[last] = x + box - widths[last];
    else
        xs[last] = Graphics::kWidth - 1;
    // Widths of 30, 20 and 40 in a box of 128 at x = 0 put the last at 88. The gap runs from 30 to
    // 88, and the middle one starts at 30 + (58 - 20) / 2 = 49. In a gap that is too small it
    // starts right after the first.
    if (count == 3) {
        const int from = xs[0] + widths[0];
        const int to = widths[last] > 0 ? xs[last] : x + box;
        xs[1] = from + std::max(0, (to - from - widths[1]) / 2);
    }
}

// The base call comes first, because it empties the list that the loop then fills.
void TopReadOutLine::initialize() {
    ReadOutLine::initialize();
    for (ReadOut::ReadOutId line = 0; line < 3; ++line)
        addReadOut(line);
}
