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

namespace {
// Where the symbols begin: the name ends there, cut with the cut mark when it is longer, so
// that no symbol (nor the erased place of one) lands in the middle of it.
constexpr int kSymbolsX = 50;
} // namespace

uint8_t MenuLine::setPosition(uint8_t nx, uint8_t ny, uint8_t w) {
    const int h = Font::normal->fontHeight() + 4;
    setCoordinates(nx, ny, w, static_cast<uint8_t>(h));
    const int idWidth =
        std::min<int>(Font::id->stringWidth(idArea.getText()) + 1, w); // marks the id dirty
    AlarmWarningIcon::getInstance().setPosition(kSymbolsX, ny, 78);
    const int nameWidth = std::clamp(std::min(w - idWidth, kSymbolsX - nx), 0, 255);
    nameArea.setCoordinates(nx, static_cast<uint8_t>(ny + 1), static_cast<uint8_t>(nameWidth),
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

void MenuLine::draw() {
    // The whole line is cleared first: nothing of a longer name shown before stays beside a
    // shorter one.
    if (width > 0 && height > 0)
        Graphics::fillRectangle(x, y, width, height, Types::White, Graphics::frameBuffer);
    nameArea.draw(true);
    idArea.draw(true);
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
