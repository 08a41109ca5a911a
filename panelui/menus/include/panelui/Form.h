#pragma once

#include "panelui/Drawable.h"
#include "panelui/MenuLine.h"

#include <cstdint>

// A screen of the panel: a singleton that draws itself on the frame buffer and answers the key
// operations the panel controller forwards. The order of the virtual operations is fixed; the
// widgets and editors rely on it. A key operation that returns true has consumed the key; the
// controller reads the results of Back, Status, Main Menu, Alarm, Hand-on and Off only.
//
// Drawing cycle: becoming current runs initialize, updateContents, drawStatic, drawDynamic;
// every UI tick drawDynamic; changed parameter data updateContents and drawStatic; returning to
// a stored form updateContents, drawStatic, drawDynamic; leaving runs leave. Forms are never
// destroyed. Panel thread only.
class Form : public Drawable {
public:
    void draw() override {}
    virtual void drawStatic() { draw(); }
    virtual void drawDynamic() {}
    virtual bool backPressed() = 0;
    virtual void upPressed() = 0;
    virtual void downPressed() = 0;
    virtual void leftPressed() = 0;
    virtual void rightPressed() = 0;
    virtual void okPressed() = 0;
    virtual void cancelPressed() = 0;
    virtual bool infoPressed() = 0;
    virtual bool statusPressed() { return false; }
    virtual bool quickPressed() { return false; }
    virtual bool extendedPressed() { return false; }
    virtual bool alarmPressed() { return false; }
    virtual bool handOnPressed() { return false; }
    virtual bool offPressed() { return false; }
    virtual bool autoOnPressed() { return false; }
    virtual void initialize() = 0;
    virtual void updateContents() = 0;
    virtual void setupScreen() = 0;
    virtual void leave() {}
    virtual void saveState() {}

protected:
    Form() = default;
    ~Form() = default;
};

// The common frame of menu-style forms: the menu head line and, under it, the menu line with
// the menu name and number, both shared by all such forms.
class MenuCanvasForm : public Form {
public:
    static MenuLine menuLine;
    static uint8_t twoLinesY;

    // Lays out the frame; the first row free for the form's contents.
    static uint8_t setPosition();

    void initialize() override;
    void updateContents() override;
    // Draws the frame and leaves the top two pixel rows clear.
    void drawStatic() override;
    void drawDynamic() override;
    void draw() override {}

protected:
    MenuCanvasForm() = default;
    ~MenuCanvasForm() = default;
};
