#pragma once

#include <cstdint>

// Turns the panel's key words (one bit per held key) into key operations of the panel
// controller: a key or combination acts when its first key is released, arrow keys repeat
// while held, holding the extended-menu key alone acts as the quick-and-extended combination,
// and an idle counter returns the panel to its status screen.
// Static members only; panel thread only.
class KeyboardHandler {
public:
    enum Key : int {
        StatusKey = 0x0001,
        QuickKey = 0x0002,
        ExtendedKey = 0x0004,
        ExtendedKey2 = 0x0008,
        BackKey = 0x0010,
        InfoKey = 0x0020,
        OkKey = 0x0040,
        CancelKey = 0x0080,
        UpKey = 0x0100,
        DownKey = 0x0200,
        LeftKey = 0x0400,
        RightKey = 0x0800,
        HandOnKey = 0x1000,
        OffKey = 0x2000,
        AutoOnKey = 0x4000,
        ResetKey = 0x8000,
    };
    static constexpr int kArrowKeys = 0x0F00;
    static constexpr int kQuickAndExtended = 0x0006;
    static constexpr int kIdleTicks = 600;
    static constexpr int kHoldTicks = 5;
    static constexpr int kFirstRepeatCountDown = 2;
    static constexpr int kDoubleStepRepeats = 5;

    using Operation = void (*)();
    struct KeyAction {
        int word;
        Operation operation;
    };
    // The operation of a whole key word, or nullptr (0x0000 and words not in the table).
    static Operation operationFor(int word);

    static int oldStatusWord;
    static bool justHandled;
    static bool locked;
    static int tickCount;
    static int holdCounter;
    static int countDown;
    static int nextWait;
    static int repeatCount;
    static bool doubleSteps;

    // Called with each word that acts, before its operation (traces and tests); may be null.
    static void (*onAction)(int word);

    static int handleStatusWord(int word);
    static int handleKey();
    static void tick();
    static void lockKeyboard() { locked = true; }
    static void unlockKeyboard() { locked = false; }
    static bool keyPressed(int mask) { return (oldStatusWord & mask) != 0; }
    static bool repeating() { return repeatCount > 0; }

    // Back to the start-up state.
    static void restoreInitialState();
};
