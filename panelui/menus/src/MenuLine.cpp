// The menu title line and the menu head line.
#include "panelui/MenuLine.h"

#include "panelui/AlarmWarningStub.h"
#include "panelui/Graphics.h"

void MenuLine::initialize() {
    nameArea.setStyle(Font::normal);
    idArea.setStyle(Font::id);
    idArea.setAlignment(Font::MiddleRight);
    AlarmWarningIcon::getInstance().initialize();
}

uint8_t MenuLine::setPosition(uint8_t nx, uint8_t ny, uint8_t w) {
    const int h = Font::normal->fontHeight() + 4;
    setCoordinates(nx, ny, w, static_cast<uint8_t>(h));
    const int idWidth = Font::id->stringWidth(idArea.getText()) + 1; // marks the id dirty
    AlarmWarningIcon::getInstance().setPosition(50, ny, 78);
    const int nameWidth = w > idWidth ? w - idWidth : 0;
    nameArea.setCoordinates(nx, static_cast<uint8_t>(ny + 1), static_cast<uint8_t>(nameWidth),
                            static_cast<uint8_t>(h - 2));
    idArea.setCoordinates(static_cast<uint8_t>(nx + nameWidth), static_cast<uint8_t>(ny + 1),
                          static_cast<uint8_t>(w - nameWidth), static_cast<uint8_t>(h - 2));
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

void MenuLine::draw() {
    // The symbols stand inside the name's box: they are drawn after it, or redrawing the name
    // would wipe them.
    nameArea.draw();
    idArea.draw();
    AlarmWarningIcon::getInstance().drawStatic();
    if (width > 0 && height > 0) {
        Graphics::fillRectangle(x, y, width, 1, Types::Black, Graphics::frameBuffer);
        Graphics::fillRectangle(x, y + height - 1, width, 1, Types::Black, Graphics::frameBuffer);
    }
}

MenuHeadLine& MenuHeadLine::getInstance() {
    static MenuHeadLine* instance = new MenuHeadLine();
    return *instance;
}
