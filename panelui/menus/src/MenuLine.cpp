// The menu title line and the menu head line.
#include "panelui/MenuLine.h"

#include "panelui/AlarmWarningStub.h"
#include "panelui/Graphics.h"

#include <algorithm>

void MenuLine::initialize() {
    nameArea.setStyle(Font::normal);
    idArea.setStyle(Font::id);
    idArea.setAlignment(Font::MiddleRight);
    AlarmWarningIcon::getInstance().initialize();
}

uint8_t MenuLine::setPosition(uint8_t nx, uint8_t ny, uint8_t w) {
    const int h = Font::normal->fontHeight() + 4;
    setCoordinates(nx, ny, w, static_cast<uint8_t>(h));
    const int idWidth =
        std::min<int>(Font::id->stringWidth(idArea.getText()) + 1, w); // marks the id dirty
    AlarmWarningIcon::getInstance().setPosition(50, ny, 78);
    nameRoom = static_cast<uint8_t>(std::clamp(w - idWidth, 0, 255));
    nameArea.setCoordinates(nx, static_cast<uint8_t>(ny + 1), nameRoom,
                            static_cast<uint8_t>(h - 2));
    idArea.setCoordinates(static_cast<uint8_t>(nx + w - idWidth), static_cast<uint8_t>(ny + 1),
                          static_cast<uint8_t>(idWidth), static_cast<uint8_t>(h - 2));
    nameArea.setHighlightEnd(255);
    return static_cast<uint8_t>(h);
}

void MenuLine::measureName() {
    const int w = nameArea.font().stringWidth(nameArea.peekText());
    textWidth = static_cast<uint8_t>(w > 255 ? 255 : w);
}

unsigned short* MenuLine::getMenuName() {
    unsigned short* buffer = nameArea.getText();
    measureName();
    return buffer;
}

void MenuLine::setMenuName(const unsigned short* text) {
    nameArea.setText(text);
    measureName();
}

void MenuLine::setMenuName(const char* text) {
    nameArea.setText(text);
    measureName();
}

void MenuLine::showIcon(int nodeId) {
    AlarmWarningStub::getInstance().showLanStatus(nodeId);
}

bool MenuLine::symbolsMoved() const {
    return AlarmWarningIcon::getInstance().firstShownColumn() != drawnCut;
}

void MenuLine::draw() {
    // The whole line is cleared first: nothing of a longer name shown before stays beside a
    // shorter one.
    if (width > 0 && height > 0)
        Graphics::fillRectangle(x, y, width, height, Types::White, Graphics::frameBuffer);
    // The symbols go first, so that the places of those not shown, which are erased, do not
    // cut into the name drawn over them; a name longer than the room before the first shown
    // symbol is cut there with the cut mark.
    AlarmWarningIcon& icon = AlarmWarningIcon::getInstance();
    drawnCut = icon.firstShownColumn();
    const int room = std::clamp(std::min<int>(nameRoom, drawnCut - nameArea.getX()), 0, 255);
    nameArea.setWidth(static_cast<uint8_t>(room));
    icon.drawStatic();
    nameArea.draw(true);
    idArea.draw(true);
    if (width > 0 && height > 0) {
        Graphics::fillRectangle(x, y, width, 1, Types::Black, Graphics::frameBuffer);
        Graphics::fillRectangle(x, y + height - 1, width, 1, Types::Black, Graphics::frameBuffer);
    }
}

MenuHeadLine& MenuHeadLine::getInstance() {
    static MenuHeadLine* instance = new MenuHeadLine();
    return *instance;
}
