#pragma once

// A plain text console on the panel display that takes the screen over from the menus: up to 7
// lines of up to 40 8-bit characters, drawn each tick while the display is locked for it.
// Static members only; panel thread only.
class LCPLinePrinter {
public:
    static constexpr int kLines = 7;
    static constexpr int kLineLength = 40;
    static constexpr int kFirstRow = 1;
    static constexpr int kLinePitch = 11;

    static char lineBuffer[kLines][kLineLength];
    static bool isLocked;

    static void reset();
    static void start();
    static void stop();
    static void drawString(int line, const char* text);
    static void lockLinePrinter() { isLocked = true; }
    static int getNumberOfLines() { return kLines; }
    static int getMaxLineLength() { return kLineLength; }
    static void tick();
    static void flushScreen();

    // Back to the start-up state: lines empty, unlocked.
    static void restoreInitialState();

private:
    static bool lastLockSeen;
};
