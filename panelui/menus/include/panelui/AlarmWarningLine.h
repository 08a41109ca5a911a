#pragma once

#include "panelui/MultiTextArea.h"

#include <cstddef>
#include <cstdint>

// The highlighted alarm/warning line of the status screen: the active alarm (or, without one,
// the active warning) with its short text and id. When the last alarm and warning clear, the
// line goes and the current form is redrawn once. Panel thread only.
class AlarmWarningLine : public MultiTextArea {
public:
    static constexpr int kNoId = 429;
    enum State : uint8_t { Nothing = 0, Alarm = 1, Warning = 2, AlarmAndWarning = 3, NotDrawn = 8 };

    void initialize();
    // The texts are fetched again at the next draw.
    void updateContents();
    uint8_t setPosition(uint8_t x, uint8_t y, uint8_t w);
    void erase() { Widget::erase(); }
    void draw() override;

    // The id part: " [A<id>]" or " [W<id>]", for ids 14 and 38 ": 0 [A<id>]"; empty for a
    // negative id. At most n - 1 characters and the 0.
    static void id2Text(int id, bool isAlarm, unsigned short* buffer, size_t n);

    static uint8_t currentState;

private:
    // count: how many of that kind are active; more than one is shown after the id, " (3)".
    void show(unsigned short symbol, int id, bool isAlarm, int count);

    int alarmId = kNoId;
    int warningId = kNoId;
    int shownCount = 0;
};

// The warning line of the parameter screens: the active warning while one is active and the
// line is visible.
class WarningLine : public MultiTextArea {
public:
    enum State : uint8_t { None = 0, Shown = 1, Start = 2 };

    void initialize();
    void updateContents() {}
    uint8_t setPosition(uint8_t x, uint8_t y, uint8_t w);
    // Takes the warning state; true when the line was just cleared.
    bool updateState();
    // Switching the line off redraws the current form.
    void setVisible(bool on);
    void draw() override;

    static uint8_t currentState;
    static bool visible;

private:
    int warningId = 0;
};
