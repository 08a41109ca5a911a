#pragma once

#include "panelui/TextArea.h"

#include <cstdint>

// The alarm, warning, maintenance and LAN symbols shared by every head line, drawn in the
// symbol font: a bell while an alarm is active, else an exclamation mark while a warning is
// active, a wrench while maintenance events are active, and the link state while the LAN menu
// is shown. One instance; panel thread only.
class AlarmWarningIcon : public Widget {
public:
    static constexpr unsigned short kBell = 0x30;
    static constexpr unsigned short kExclamation = 0x31;
    static constexpr unsigned short kWrench = 0x32;
    static constexpr unsigned short kLanCarrierOnly = 0x3F;
    static constexpr unsigned short kLanDown = 0x40;
    static constexpr unsigned short kLanUp = 0x42;
    static constexpr uint8_t kHeight = 11;

    static AlarmWarningIcon& getInstance();

    void initialize();
    // Places the symbols in the box (x, y, w, 11); the height.
    uint8_t setPosition(uint8_t x, uint8_t y, uint8_t w);
    virtual void drawStatic();
    virtual void drawDynamic();
    virtual ~AlarmWarningIcon() = default;
    // The first column of the symbols that the present states show where they are placed;
    // 255 when none is shown.
    uint8_t firstShownColumn() const;

    void drawBell(bool on);
    void drawExclamation(bool on);
    void drawWrench(bool on);
    void drawLanStatus(int state);
    void drawSetupNumbers(bool on);
    int activeSetupNumber() const { return 0; }
    int editSetupNumber() const { return 0; }

    static bool isInitialized;

private:
    using Symbol = GenericBufferTextArea<2>;
    AlarmWarningIcon() : Widget(0, 0, 0, kHeight) {}
    static void show(Symbol& area, bool on, unsigned short code);

    Symbol bell;
    Symbol exclamation;
    Symbol wrench;
    Symbol lan;
    GenericBufferTextArea<10> setupNumbers;
    bool bellShown = false;
    bool exclamationShown = false;
    bool wrenchShown = false;
};

// The head-line base of menu and graph screens: the symbols in a strip with clear first and
// last rows.
class ReadOutAlarmWarningLine : public Widget {
public:
    ReadOutAlarmWarningLine(uint8_t x = 0, uint8_t y = 0, uint8_t w = 128, uint8_t h = 80)
        : Widget(x, y, w, h) {}

    virtual void initialize();
    // The symbols at x 50, 25 wide; the box (x, y, w, symbol height + 2). The height.
    uint8_t setPosition(uint8_t x, uint8_t y, uint8_t w);
    virtual void drawStatic();
    virtual void drawDynamic();
    virtual void updateContents() {}
    void addReadOut(int) {}
    void clearReadOuts() {}

protected:
    uint8_t symbolHeight = AlarmWarningIcon::kHeight;
};
