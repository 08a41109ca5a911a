#pragma once

#include <cstdint>

// The panel's LEDs and display contrast, held on the host and sent during the watchdog answers:
// every changed LED plus one LED refreshed in rotation per tick, the contrast when it changed.
// Static members only; panel thread only, except setLEDStatus, which any thread may call (the
// wanted state is one atomic byte per LED).
class LEDs {
public:
    // LED ids (LEDIDTypes).
    enum LEDIDTypes : uint8_t {
        Unused0 = 0,
        Unused1 = 1,
        Mode = 2,
        MainMenu = 3,
        Menu = 4,
        QuickMenu = 5,
        Status = 6,
        Power = 7,
        Alarm = 8,
        Warning = 9,
        User = 10,
    };
    // Bus LEDs (BUSLEDIDTypes), with a blink time; panels of version 11 or later only.
    enum BUSLEDIDTypes : uint8_t { Bus1 = 11, Bus2 = 12, Bus3 = 13 };
    static constexpr int kCount = 14;
    static constexpr int kBusCount = 3;
    static constexpr uint8_t kFirstBusLed = 11;
    static constexpr uint8_t kBusLedMinVersion = 11;
    static constexpr uint8_t kBlinkTime = 5;

    static uint8_t ledStatus[kCount];
    static uint8_t oldLedStatus[kCount];
    static uint8_t LEDtime[kBusCount];
    static uint8_t oldLEDtime[kBusCount];

    static void setLEDStatus(uint8_t id, uint8_t state);
    static void setModeLED(uint8_t id, uint8_t action) { setLEDStatus(id, action); }
    static void setModeLED(uint8_t id);
    static void setMenuLED(uint8_t id);
    static void toggleLEDStatus(uint8_t id);
    static void setLEDBus(uint8_t id, uint8_t colour, uint8_t time);
    static void setLEDBusSolid(uint8_t id, uint8_t colour);
    static void send();
    static void sendOnLEDs();

    // The rotation position of send(): 0..14, 14 refreshing no LED.
    static uint8_t flushPosition() { return flushLedID; }
    // Back to the start-up state (wanted and sent states, rotation).
    static void restoreInitialState();

private:
    static uint8_t flushLedID;
};

class Contrast {
public:
    static constexpr uint8_t kMaxLevel = 8;
    static constexpr uint8_t kInitialLevel = 5;
    static constexpr uint8_t kMinVersion = 2;

    static uint8_t level;
    static bool changed;

    static void up();
    static void down();
    static void send();
};
