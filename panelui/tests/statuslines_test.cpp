// The alarm/warning line of the status screen and the warning line of the parameter screens.

#include "AlarmStates.h"
#include "ScreenImage.h"
#include "Utf16Text.h"

#include "panelui/AlarmWarningLine.h"

#include <gtest/gtest.h>
#include <string>

using alarmstates::ModelStates;
using alarmstates::rec;
using screentest::capture;

namespace {

std::string idText(int id, bool isAlarm, size_t n = 21) {
    unsigned short buf[32];
    // The x is planted so that the empty result expected for -1 proves a terminator was written
    // over it.
    buf[0] = 'x';
    AlarmWarningLine::id2Text(id, isAlarm, buf, n);
    return narrow(buf);
}

TEST(AlarmLineIds, IdStrings) {
    EXPECT_EQ(idText(5, true), " [A5]");
    EXPECT_EQ(idText(733, false), " [W733]");
    EXPECT_EQ(idText(0, true), " [A0]");
    EXPECT_EQ(idText(14, true), ": 0 [A14]");
    EXPECT_EQ(idText(38, false), ": 0 [W38]");
    EXPECT_EQ(idText(-1, true), "");
    EXPECT_EQ(idText(2147483647, true), " [A2147483647]");
    // The limit counts the terminator: of 5 units, four hold the text and the last one ends it.
    EXPECT_EQ(idText(12345, true, 5), " [A1") << "cut to the caller's buffer";
}

class StatusAlarmLine : public ModelStates {
protected:
    void SetUp() override {
        ModelStates::SetUp();
        activeEvent(514, 163, "Pump 2 dry");
        activeEvent(733, 162, "Filter dirty");
        line.initialize();
        line.setPosition(0, 13, 128);
    }
    std::string text() const { return narrow(line.peekText()); }
    std::string id() const { return narrow(line.peekId()); }

    AlarmWarningLine line;
};

TEST_F(StatusAlarmLine, ShowsTheAlarmBeforeTheWarning) {
    // currentState is static and outlives the line object, so the set-up has to leave it at
    // NotDrawn before each test.
    EXPECT_EQ(AlarmWarningLine::currentState, AlarmWarningLine::NotDrawn);
    set(kAlarm, 514);
    set(kWarning, 733);
    line.draw();
    EXPECT_EQ(AlarmWarningLine::currentState, AlarmWarningLine::AlarmAndWarning);
    EXPECT_EQ(text(), "\x88Pump 2 dry");
    EXPECT_EQ(id(), " [A514]");
    EXPECT_SCREEN(capture(line), "alarmline_alarm");

    set(kAlarm, 0);
    line.draw();
    EXPECT_EQ(AlarmWarningLine::currentState, AlarmWarningLine::Warning);
    // The literal is split because a hex escape takes in every hex digit that follows it, and the
    // F of Filter is one.
    EXPECT_EQ(text(), "\x89"
                      "Filter dirty");
    EXPECT_EQ(id(), " [W733]");
}

// With three alarms active the line showed one with no hint of the others: the count of the
// active alarms (or warnings) follows the id while more than one is active.
TEST_F(StatusAlarmLine, ShowsHowManyAreActive) {
    // Sets the active flag and the event list of one kind, then ticks the stub before the line is
    // drawn. The flag is worked out before the move, which leaves numbers in an unspecified state.
    auto setMany = [](int kind, std::vector<std::int32_t> numbers) {
        rec(kind).active = numbers.empty() ? 0 : 1;
        rec(kind).list = std::move(numbers);
        AlarmWarningStub::getInstance().tick();
    };
    setMany(kAlarm, {514, 515, 516});
    line.draw();
    EXPECT_EQ(text(), "\x88Pump 2 dry");
    EXPECT_EQ(id(), " [A514] (3)");
    setMany(kAlarm, {514, 516}); // the first stays, the count changes
    line.draw();
    // 514 is still the first alarm, so an id refreshed only when the first number changes would
    // still read (3).
    EXPECT_EQ(id(), " [A514] (2)");
    setMany(kAlarm, {});
    setMany(kWarning, {733, 734});
    line.draw();
    EXPECT_EQ(id(), " [W733] (2)");
    setMany(kWarning, {733});
    line.draw();
    EXPECT_EQ(id(), " [W733]");
}

TEST_F(StatusAlarmLine, LineGoesWhenTheLastEventClears) {
    set(kWarning, 733);
    line.draw();
    set(kWarning, 0);
    line.draw();
    EXPECT_EQ(AlarmWarningLine::currentState, AlarmWarningLine::Nothing);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(id(), "");
    line.draw();
    EXPECT_EQ(AlarmWarningLine::currentState, AlarmWarningLine::Nothing);
}

// An event that clears and comes back, or an alarm that returns after a warning was shown in
// between, is fetched again: the line once kept the cleared or the warning's text.
TEST_F(StatusAlarmLine, ReturningEventsAreFetchedAgain) {
    set(kAlarm, 514);
    line.draw();
    set(kAlarm, 0);
    // This draw lets the line see the gap; without it the line would meet 514 twice in a row and
    // the return would go untested.
    line.draw();
    set(kAlarm, 514);
    line.draw();
    EXPECT_EQ(text(), "\x88Pump 2 dry");

    set(kWarning, 733);
    set(kAlarm, 0);
    // Now the line holds the warning's text, so the alarm's return has to replace it although 514
    // was the last alarm shown.
    line.draw();
    set(kAlarm, 514);
    line.draw();
    EXPECT_EQ(text(), "\x88Pump 2 dry");
    EXPECT_EQ(id(), " [A514]");
}

TEST_F(StatusAlarmLine, UpdateContentsFetchesTheTextsAgain) {
    set(kAlarm, 514);
    line.draw();
    line.setText("stale");
    // 514 is still the active alarm, so this draw fetches nothing and the planted text stays until
    // updateContents() asks for a new fetch.
    line.draw();
    EXPECT_EQ(text(), "stale");
    line.updateContents();
    line.draw();
    EXPECT_EQ(text(), "\x88Pump 2 dry");
}

class ParameterWarningLine : public ModelStates {
protected:
    void SetUp() override {
        ModelStates::SetUp();
        activeEvent(733, 162, "Filter dirty");
        line.initialize();
        line.setPosition(0, 60, 128);
    }
    WarningLine line;
};

TEST_F(ParameterWarningLine, StatesAndClearing) {
    EXPECT_TRUE(line.updateState()) << "the first update clears the start state";
    EXPECT_FALSE(line.updateState());

    set(kWarning, 733);
    // The result does not report every change: a warning that appears gives false although state
    // and texts change, and its clearing below gives true once.
    EXPECT_FALSE(line.updateState());
    EXPECT_EQ(WarningLine::currentState, WarningLine::Shown);
    // updateState() has filled both texts by itself; no draw has run yet.
    EXPECT_EQ(narrow(line.peekText()), "\x89"
                                       "Filter dirty");
    EXPECT_EQ(narrow(line.peekId()), " [W733]");

    // The hidden draw comes first because the test does not blank the screen in between; pixels
    // from a visible draw would still be counted.
    line.setVisible(false);
    line.draw();
    EXPECT_EQ(screentest::litCount(capture(line)), 0) << "a hidden line is not drawn";
    line.setVisible(true);
    line.draw();
    EXPECT_GT(screentest::litCount(capture(line)), 0);

    set(kWarning, 0);
    EXPECT_TRUE(line.updateState());
    EXPECT_EQ(WarningLine::currentState, WarningLine::None);
    EXPECT_EQ(narrow(line.peekText()), "");
    EXPECT_FALSE(line.updateState());
}

} // namespace
