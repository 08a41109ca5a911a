// The keyboard rules, key word by key word and tick by tick: acting on release, combinations,
// auto-repeat, the extended-menu hold and the lock.

#include "panelui/KeyboardHandler.h"
#include "panelui/LEDs.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Feeds the keyboard handler scripted key words and ticks and compares which words acted, and in
// what order. The parameterized cases collect the actions through the onAction hook; the plain
// tests after them look at the operation table, at the effect on LED and contrast, and at the idle
// count. The handler's state is static, so each test begins by restoring it.
constexpr int kTick = -1; // a step that is a keyboard tick rather than a key word

// The hook's lambda captures nothing and reaches the running test's list through this pointer,
// which SetUp sets.
std::vector<int>* actions = nullptr;

struct KeyCase {
    const char* name;
    std::vector<int> steps; // key words, or kTick
    std::vector<int> acted; // the words that acted, in order
    bool locked = false;
};

// GoogleTest prints a case by its name, not its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyRules : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override {
        KeyboardHandler::restoreInitialState();
        actions = &acted;
        KeyboardHandler::onAction = [](int word) { actions->push_back(word); };
    }
    void TearDown() override {
        // The hook goes before the fixture does, as it would otherwise write to a list that no
        // longer exists.
        KeyboardHandler::onAction = nullptr;
        KeyboardHandler::restoreInitialState();
    }
    std::vector<int> acted;
};

TEST_P(KeyRules, ActsAsExpected) {
    const KeyCase& c = GetParam();
    if (c.locked)
        KeyboardHandler::lockKeyboard();
    for (int step : c.steps) {
        if (step == kTick)
            KeyboardHandler::tick();
        else
            KeyboardHandler::handleStatusWord(step);
    }
    // Compares the whole list, so a surplus or repeated action fails as well as a lacking one.
    EXPECT_EQ(acted, c.acted);
}

const int T = kTick;

// In the repeat cases the first tick gives nothing and each later one a step, so three ticks give
// two. With seven ticks, ticks 2 to 6 give five steps and tick 7, the sixth repeat, gives two:
// seven in all. A combination is the OR of its keys, as 0x0001 and 0x0008 make 0x0009.
INSTANTIATE_TEST_SUITE_P(
    Words, KeyRules,
    ::testing::Values(
        KeyCase{"OkActsOnceAtRelease", {0x0040, T, 0x0000, T}, {0x0040}},
        KeyCase{"StatusPlusExtendedActsOnceAsCombination", {0x0001, 0x0009, 0x0000}, {0x0009}},
        KeyCase{
            "RemainingKeyOfCombinationDoesNotActAgain", {0x0001, 0x0009, 0x0008, 0x0000}, {0x0009}},
        KeyCase{"ReleaseAndPressInOneWord", {0x0001, 0x0010, T, 0x0000}, {0x0001, 0x0010}},
        KeyCase{"UpRepeatsFromTheSecondTickAndReleaseAddsNothing",
                {0x0100, T, T, T, 0x0000},
                {0x0100, 0x0100}},
        KeyCase{"TwoStepsPerTickFromTheSixthRepeat",
                {0x0100, T, T, T, T, T, T, T, 0x0000},
                std::vector<int>(7, 0x0100)},
        KeyCase{"ExtendedHeldFourTicksIsQuickAndExtended", {0x0004, T, T, T, T, 0x0000}, {0x0006}},
        KeyCase{"ExtendedShortPressIsExtended", {0x0004, T, T, 0x0000}, {0x0004}},
        KeyCase{"UnknownWordActsAsNothing", {0x0003, 0x0000}, {}},
        KeyCase{"LockedOnlyResetActs", {0x0040, 0x0000, 0x8000, 0x0000}, {0x8000}, true}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(KeyTable, WordsLeadToTheirOperations) {
    KeyboardHandler::restoreInitialState();
    EXPECT_EQ(KeyboardHandler::operationFor(0x0000), nullptr);
    EXPECT_EQ(KeyboardHandler::operationFor(0x0003), nullptr);
    EXPECT_NE(KeyboardHandler::operationFor(0x0A05), nullptr);
    EXPECT_EQ(KeyboardHandler::operationFor(0x0004), KeyboardHandler::operationFor(0x0008));

    const uint8_t userLed = LEDs::ledStatus[LEDs::User];
    // The word acts only when the keys are released, hence the 0x0000 after it.
    KeyboardHandler::handleStatusWord(0x0011);
    KeyboardHandler::handleStatusWord(0x0000);
    EXPECT_NE(LEDs::ledStatus[LEDs::User], userLed);
    LEDs::ledStatus[LEDs::User] = userLed;

    const uint8_t level = Contrast::level;
    KeyboardHandler::handleStatusWord(0x0201);
    KeyboardHandler::handleStatusWord(0x0000);
    // Needs a starting level above 0, since an unsigned level cannot equal -1. The level is put
    // back afterwards because it is static.
    EXPECT_EQ(Contrast::level, level - 1);
    Contrast::level = level;
}

TEST(KeyIdle, LockedKeyboardNeverTimesOut) {
    KeyboardHandler::restoreInitialState();
    KeyboardHandler::lockKeyboard();
    for (int i = 0; i < 700; ++i)
        KeyboardHandler::tick();
    // While locked the count stays at 1 through all 700 ticks; after unlocking it goes on from
    // there, 1 + 10 = 11.
    EXPECT_EQ(KeyboardHandler::tickCount, 1);
    KeyboardHandler::unlockKeyboard();
    for (int i = 0; i < 10; ++i)
        KeyboardHandler::tick();
    EXPECT_EQ(KeyboardHandler::tickCount, 11);
    KeyboardHandler::handleStatusWord(0x0040);
    KeyboardHandler::handleStatusWord(0x0000);
    EXPECT_EQ(KeyboardHandler::tickCount, 0); // a key action restarts the idle count
    KeyboardHandler::restoreInitialState();
}

} // namespace
