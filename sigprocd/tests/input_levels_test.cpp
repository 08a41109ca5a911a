// The digital inputs as levels: what sigprocd knows of each input when its start is done, on
// lines that give their level only to a reader who reads it (no event at the open), and which
// points a tripping relay holds out of the sequence.

#include "SigprocTestKit.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace input_levels_test {

using namespace sptest;
using sigprocd::speApp;

constexpr short kPointTypeParameters[speApp::kPoints] = {5361, 5362, 5363, 5364};

// One digital input: its line, its relay index (-1: the flow switch) and the signal that
// reports it on a point of type 0.
struct StartInput {
    const char* name;
    int gpio;
    int relay;
    unsigned short signal;
};

void PrintTo(const StartInput& input, std::ostream* out) {
    *out << input.name;
}

const StartInput kStartInputs[] = {
    {"FlowSwitch", speApp::kFlowSwitchGpio, -1, Signal::SPE_ZEZ_FLOW_SWITCH},
    {"Relay1", speApp::kRelayGpios[0], 0, Signal::SPE_ZEZ_THERMAL_RELAY1},
    {"Relay2", speApp::kRelayGpios[1], 1, Signal::SPE_ZEZ_THERMAL_RELAY2},
    {"Relay3", speApp::kRelayGpios[2], 2, Signal::SPE_ZEZ_THERMAL_RELAY3},
    {"Relay4", speApp::kRelayGpios[3], 3, Signal::SPE_ZEZ_THERMAL_RELAY4},
};

class InputsTest : public ::testing::Test {
protected:
    explicit InputsTest(const std::string& socket)
        : controller(ownSocket(socket)),
          app(std::make_shared<speApp>(quickSettings(&pool, ownSocket(socket)))) {}
    ~InputsTest() override { app->shutdown(); }

    void setPointTypes(int type) {
        for (short id : kPointTypeParameters)
            app->handleParam(ParameterValueRecord(id, Var(type)).toVar());
    }

    TimerPool pool;
    Instrument instrument;
    FakeController controller;
    std::shared_ptr<speApp> app;
};

// Every input a level-only line: a program that does not read an input's level at its start
// gets no event that would tell it.
class LevelsAtStartTest : public InputsTest, public ::testing::WithParamInterface<StartInput> {
protected:
    LevelsAtStartTest() : InputsTest("/tmp/sp_levels") {
        EXPECT_TRUE(instrument.gpio.addLevelInput(speApp::kFlowSwitchGpio));
        for (int g : speApp::kRelayGpios)
            EXPECT_TRUE(instrument.gpio.addLevelInput(g));
    }
};

// Each input high before the start, the others low: known once the start is done, a relay's
// point held out from then on, and reported high to the controller.
TEST_P(LevelsAtStartTest, AnInputHighBeforeTheStartIsKnownWhenTheStartIsDone) {
    const StartInput& input = GetParam();
    ASSERT_TRUE(instrument.gpio.setInput(input.gpio, true));
    app->init();
    EXPECT_EQ(app->flowSwitchState(), input.relay < 0);
    for (int i = 0; i < speApp::kPoints; ++i) {
        EXPECT_EQ(app->relayState(i), i == input.relay) << "relay " << i + 1;
        EXPECT_EQ(app->point(i).getAlarm(), i == input.relay) << "point " << i + 1;
    }
    ASSERT_TRUE(eventually([&] { return controller.connected(); }));
    setPointTypes(0);
    app->reportInputs();
    EXPECT_TRUE(controller.waitFor(
        input.signal, [](const Var& v) { return v.toBoolType(); }, 0, 10s));
}

INSTANTIATE_TEST_SUITE_P(EveryInput, LevelsAtStartTest, ::testing::ValuesIn(kStartInputs),
                         [](const ::testing::TestParamInfo<StartInput>& info) {
                             return std::string(info.param.name);
                         });

class RelayTripTest : public InputsTest {
protected:
    RelayTripTest() : InputsTest("/tmp/sp_trip") {}

    // The points (1 to 4) of the active set, as the sequence takes it.
    std::vector<int> activeSet() {
        app->updateActiveTPAs();
        std::vector<int> numbers;
        for (int i = 0; i < app->activeCount(); ++i)
            for (int k = 0; k < speApp::kPoints; ++k)
                if (app->activePoint(i) == &app->point(k))
                    numbers.push_back(k + 1);
        return numbers;
    }
};

// A dummy point stands in for a missing sample point and ignores the controller's point
// alarms; its relay input is reported but holds it out neither: it stays in the sequence. A
// point of type 0 beside it, tripping as well, shows that the trips were taken.
TEST_F(RelayTripTest, ARelayTripOnADummyPointLeavesItInTheSequence) {
    app->init();
    ASSERT_TRUE(eventually([&] { return controller.connected(); }));
    setPointTypes(0);
    app->handleParam(ParameterValueRecord(kPointTypeParameters[3], Var(2)).toVar());
    ASSERT_TRUE(instrument.gpio.setInput(speApp::kRelayGpios[2], true));
    ASSERT_TRUE(instrument.gpio.setInput(speApp::kRelayGpios[3], true));
    ASSERT_TRUE(eventually([&] { return app->relayState(2) && app->relayState(3); }));
    EXPECT_TRUE(controller.waitFor(Signal::SPE_ZEZ_THERMAL_RELAY4,
                                   [](const Var& v) { return v.toBoolType(); }));
    EXPECT_TRUE(app->point(2).getAlarm());
    EXPECT_FALSE(app->point(3).getAlarm());
    // The controller's alarms for both trips.
    app->handleTPAAlarm(true, 3);
    app->handleTPAAlarm(true, 4);
    EXPECT_FALSE(app->point(3).getAlarm());
    EXPECT_EQ(activeSet(), (std::vector<int>{1, 2, 4}));
    // Released: nothing changes for the dummy point.
    ASSERT_TRUE(instrument.gpio.setInput(speApp::kRelayGpios[3], false));
    ASSERT_TRUE(eventually([&] { return !app->relayState(3); }));
    EXPECT_EQ(activeSet(), (std::vector<int>{1, 2, 4}));
}

// The point types come after the start: until then every point counts as a normal one, so a
// relay tripping at the start holds out a point that turns out a dummy. Its type's arrival
// gives it back, and a change back to a normal type holds it out again.
TEST_F(RelayTripTest, ADummyPointWhoseRelayTrippedBeforeItsTypeCameRejoinsTheSequence) {
    ASSERT_TRUE(instrument.gpio.setInput(speApp::kRelayGpios[3], true));
    app->init();
    EXPECT_TRUE(app->point(3).getAlarm());
    setPointTypes(0);
    app->handleParam(ParameterValueRecord(kPointTypeParameters[3], Var(2)).toVar());
    EXPECT_FALSE(app->point(3).getAlarm());
    EXPECT_EQ(activeSet(), (std::vector<int>{1, 2, 3, 4}));
    app->handleParam(ParameterValueRecord(kPointTypeParameters[3], Var(0)).toVar());
    EXPECT_TRUE(app->point(3).getAlarm());
    EXPECT_EQ(activeSet(), (std::vector<int>{1, 2, 3}));
}

} // namespace input_levels_test
