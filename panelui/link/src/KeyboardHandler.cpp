/*
 * Turns the panel's 16-bit key words into operations, acting on release so that a combination can
 * build up first. handleStatusWord() compares each word with oldStatusWord, and handleKey() looks
 * the stored word up in the table and runs its operation. tick() adds what depends on time: the
 * idle timeout, the long hold and the arrow repeat. justHandled links both paths, so a release
 * stays silent when its keys have already acted.
 */
#include "panelui/KeyboardHandler.h"

#include "panelui/Controller.h"
#include "panelui/LEDs.h"

namespace {

void toggleUserLed() {
    LEDs::toggleLEDStatus(LEDs::User);
}

// Key words and their operations: an exact match of the whole word acts.
constexpr KeyboardHandler::KeyAction kKeyTable[] = {
    {0x0001, &Controller::statusPressed},
    {0x0002, &Controller::quickPressed},
    {0x0004, &Controller::extendedPressed},
    {0x0008, &Controller::extendedPressed},
    {0x0006, &Controller::quickAndExtendedPressed},
    {0x0009, &Controller::statusAndAlarmPressed},
    {0x0010, &Controller::backPressed},
    {0x0011, &toggleUserLed},
    {0x0020, &Controller::infoPressed},
    {0x0040, &Controller::okPressed},
    {0x0080, &Controller::cancelPressed},
    {0x0100, &Controller::upPressed},
    {0x0101, &Contrast::up},
    {0x0200, &Controller::downPressed},
    {0x0201, &Contrast::down},
    {0x0400, &Controller::leftPressed},
    {0x0800, &Controller::rightPressed},
    {0x0A05, &Controller::unlockComboPressed},
    {0x1000, &Controller::handOnPressed},
    {0x2000, &Controller::offPressed},
    {0x4000, &Controller::autoOnPressed},
    {0x8000, &Controller::resetPressed},
};

} // namespace

int KeyboardHandler::oldStatusWord = 0;
bool KeyboardHandler::justHandled = false;
bool KeyboardHandler::locked = false;
int KeyboardHandler::tickCount = 0;
int KeyboardHandler::holdCounter = 0;
int KeyboardHandler::countDown = 0;
int KeyboardHandler::nextWait = 0;
int KeyboardHandler::repeatCount = 0;
bool KeyboardHandler::doubleSteps = false;
void (*KeyboardHandler::onAction)(int) = nullptr;

KeyboardHandler::Operation KeyboardHandler::operationFor(int word) {
    for (const KeyAction& action : kKeyTable)
        if (action.word == word)
            return action.operation;
    return nullptr;
}

void KeyboardHandler::restoreInitialState() {
    oldStatusWord = 0;
    justHandled = false;
    locked = false;
    tickCount = 0;
    holdCounter = 0;
    countDown = 0;
    nextWait = 0;
    repeatCount = 0;
    doubleSteps = false;
}

int KeyboardHandler::handleStatusWord(int word) {
    word &= 0xFFFF;
    int old = oldStatusWord;
    const int common = old & word;
    // Going from 0x0100 to 0x0200 shares no bit, so the inner call with 0 runs the up operation
    // before the new key is stored.
    if (common != word && common != old) {
        // Keys released and others pressed in one word: the release first, on its own.
        handleStatusWord(common);
        old = oldStatusWord;
    }
    // No key was let go. Going from 0x0002 to 0x0006 runs nothing yet; a later release acts on
    // 0x0006 alone.
    if ((old & word) == old) {
        justHandled = false;
        if (word & kArrowKeys) {
            countDown = kFirstRepeatCountDown;
            nextWait = 1;
            repeatCount = 0;
            doubleSteps = false;
        }
        if (word == ExtendedKey && holdCounter == 0)
            holdCounter = kHoldTicks;
    } else {
        // The words 0x0006, 0x0002, 0 act once, on 0x0006: justHandled stays set and mutes the
        // second release.
        if (!justHandled)
            justHandled = handleKey() != 0;
        countDown = 0;
        holdCounter = 0;
    }
    oldStatusWord = word;
    return 1;
}

int KeyboardHandler::handleKey() {
    tickCount = 0;
    // While locked, only the ResetKey bit survives. If nothing is left, the result is 0 and the
    // key counts as not handled.
    if (locked)
        oldStatusWord &= ResetKey;
    const int word = oldStatusWord;
    if (word == 0)
        return 0;
    if (const Operation operation = operationFor(word)) {
        if (onAction != nullptr)
            onAction(word);
        operation();
    }
    // A word without a table entry also counts as handled.
    return 1;
}

void KeyboardHandler::tick() {
    if (locked) {
        tickCount = 1;
    } else if (++tickCount == kIdleTicks) {
        // The test for equality makes this run once per idle period; handleKey() restarts the
        // count.
        Controller::setTimeOutStatusForm();
    }
    if (holdCounter > 0) {
        --holdCounter;
        if (holdCounter == 1) {
            oldStatusWord = kQuickAndExtended;
            handleKey();
            // Cleared so that the real release finds no stored key and runs nothing more.
            oldStatusWord = 0;
        }
    }
    if (countDown > 1) {
        --countDown;
    } else if (countDown == 1) {
        // nextWait is 1, so after the first delay this runs on every tick, and twice per tick once
        // doubleSteps is set.
        justHandled = handleKey() != 0;
        if (doubleSteps)
            handleKey();
        ++repeatCount;
        if (repeatCount == kDoubleStepRepeats)
            doubleSteps = true;
        countDown = nextWait;
    }
}
