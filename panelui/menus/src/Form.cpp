#include "panelui/Form.h"

#include "panelui/Graphics.h"

MenuLine MenuCanvasForm::menuLine;
uint8_t MenuCanvasForm::twoLinesY = 0;

uint8_t MenuCanvasForm::setPosition() {
    menuLine.getMenuName();
    const uint8_t headHeight = MenuHeadLine::getInstance().setPosition(0, 0, 98);
    menuLine.setPosition(0, 0, 128);
    twoLinesY = 0;
    return static_cast<uint8_t>(headHeight + 1);
}

void MenuCanvasForm::initialize() {
    setPosition();
    MenuHeadLine::getInstance().initialize();
    menuLine.initialize();
}

void MenuCanvasForm::updateContents() {
    MenuHeadLine::getInstance().updateContents();
}

void MenuCanvasForm::drawStatic() {
    Form::drawStatic();
    MenuHeadLine::getInstance().drawStatic();
    // Everything is drawn again: the screen may have been cleared under the retained texts.
    menuLine.getMenuName();
    menuLine.getMenuId();
    menuLine.draw();
    Graphics::fillRectangle(0, 0, 128, 2, Types::White, Graphics::frameBuffer);
}

void MenuCanvasForm::drawDynamic() {
    MenuHeadLine::getInstance().drawDynamic();
    // A symbol that came or went beside the name moves where the name is cut.
    if (menuLine.symbolsMoved())
        menuLine.draw();
}
