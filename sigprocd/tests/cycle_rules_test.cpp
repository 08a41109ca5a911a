// The rules of the sampling sequence and the measuring cycle without the mode loop: the PAH
// calibration and turbidity correction, the active list and the choice of the next point, and
// the mode requests of the controller.

#include "SigprocTestKit.h"

#include <gtest/gtest.h>

using namespace sptest;
using sigprocd::speApp;

TEST(PahComputation, CalibrationCorrectionAndPheTable) {
    struct Case {
        float pah, turbidity, corrected, phe;
    } const cases[] = {
        {100.0f, 10.0f, 109.1f, 17.456f}, // 100 x (1 + 0.092 - 0.001)
        {100.0f, 0.0f, 100.0f, 16.0f},    // no turbidity: no correction
        {100.0f, -1.0f, 100.0f, 16.0f},   // turbidity sensor unusable
        {-1.0f, 10.0f, -1.0f, -1.0f},     // PAH missing stays missing
        {0.0f, 10.0f, 0.0f, 0.0f},
        // Written for a real fault: above 920 FNU the formula fell below the uncorrected value
        // and above about 1024 FNU below 0. The factor is held at its vertex, 460 FNU.
        {100.0f, 460.0f, 311.6f, 49.856f}, // 100 x (1 + 4.232 - 2.116)
        {100.0f, 2000.0f, 311.6f, 49.856f},
        {100.0f, 4000.0f, 311.6f, 49.856f},
        {0.0f, 4000.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        const float corrected = speApp::correctPah(c.pah, c.turbidity);
        EXPECT_NEAR(corrected, c.corrected, 1e-3) << c.pah << " " << c.turbidity;
        EXPECT_NEAR(speApp::pahPhe(corrected), c.phe, 1e-3) << c.pah << " " << c.turbidity;
    }
    // (r - offset) x scale - chamber offset, never below 0.
    EXPECT_FLOAT_EQ(speApp::calibratePah(50.0f, 10.0f, 2.0f, 5.0f), 75.0f);
    EXPECT_FLOAT_EQ(speApp::calibratePah(5.0f, 10.0f, 2.0f, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(speApp::calibratePah(10.0f, 0.0f, 1.0f, 10.0f), 0.0f);
}

namespace {

class RulesTest : public ::testing::Test {
protected:
    RulesTest() : app(std::make_shared<speApp>(quickSettings(&pool, ownSocket("/tmp/sp_rules")))) {
        app->bind(std::make_shared<DirectConnection>(
            Signal::SPE_ZEZ_MODEREADY,
            [this](Var v, unsigned short) { modes.push_back(v.toInt32Type()); }));
    }
    ~RulesTest() override { app->shutdown(); }

    void enableOnly(std::initializer_list<int> numbers) {
        for (int i = 0; i < speApp::kPoints; ++i) {
            bool on = false;
            for (int n : numbers)
                on = on || n == i + 1;
            app->handleParam(
                ParameterValueRecord(static_cast<short>(5200 + 10 * i), Var(on)).toVar());
        }
    }
    std::vector<int> activeNumbers() {
        std::vector<int> out;
        for (int i = 0; i < app->activeCount(); ++i)
            out.push_back(app->activePoint(i)->getNumber());
        return out;
    }

    TimerPool pool;
    Instrument instrument;
    std::shared_ptr<speApp> app;
    std::vector<int> modes; // emitted on the calling thread
};

} // namespace

TEST_F(RulesTest, ActiveListAndNextPointFollowEnablesAndAlarms) {
    enableOnly({1, 3});
    app->updateActiveTPAs();
    EXPECT_EQ(activeNumbers(), (std::vector<int>{1, 3}));
    EXPECT_FALSE(app->activeSetChanged());
    EXPECT_EQ(app->getNextActiveTPA(&app->point(0)), 1);
    EXPECT_EQ(app->getNextActiveTPA(&app->point(2)), 0);
    // In STANDBY the update starts no pump.
    EXPECT_EQ(instrument.gpio.output(83), 0);

    // Point 3 goes into alarm while sampled: the next after it is 1, found by walking 4, 1.
    app->handleTPAAlarm(true, 3);
    EXPECT_TRUE(app->activeSetChanged());
    app->updateActiveTPAs();
    EXPECT_EQ(activeNumbers(), (std::vector<int>{1}));
    EXPECT_EQ(app->getNextActiveTPA(&app->point(2)), 0);

    app->handleTPAAlarm(true, 1);
    app->updateActiveTPAs();
    EXPECT_EQ(app->activeCount(), 0);
    EXPECT_EQ(app->getNextActiveTPA(&app->point(0)), -1);
}

TEST_F(RulesTest, StartWithoutActivePointReportsStartingStoppingStandby) {
    enableOnly({});
    app->startSensing();
    app->modePass(); // STARTING: the list is empty
    app->modePass(); // STOPPING
    EXPECT_EQ(modes, (std::vector<int>{1, 3, 0}));
    EXPECT_EQ(app->mode(), sigprocd::STANDBY);
    for (int g : speApp::kValveGpios)
        EXPECT_EQ(instrument.gpio.output(g), 0);
}

TEST_F(RulesTest, ModeRequestsChangeOnlyTheModesTheyApplyTo) {
    app->stopSensing(); // STANDBY: nothing
    EXPECT_TRUE(modes.empty());
    app->startVerificationMode();
    EXPECT_EQ(modes, (std::vector<int>{6}));
    app->startSensing(); // not in STANDBY: nothing
    app->startVerificationMode();
    EXPECT_EQ(modes, (std::vector<int>{6, 0, 6}));
    app->stopSensing();
    EXPECT_EQ(modes, (std::vector<int>{6, 0, 6, 0}));
    app->startSensing();
    app->startSensing();
    EXPECT_EQ(modes, (std::vector<int>{6, 0, 6, 0, 1}));
    app->stopSensing();
    EXPECT_EQ(app->mode(), sigprocd::STOPPING);

    // Verification asked while stopping waits for standby, which the stop's pass reaches.
    testing::internal::CaptureStderr();
    app->startVerificationMode();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Sensor failed to stop sensing"), std::string::npos);
    EXPECT_EQ(app->mode(), sigprocd::STOPPING);
    app->modePass();
    EXPECT_EQ(modes, (std::vector<int>{6, 0, 6, 0, 1, 3, 0, 6}));
}

TEST_F(RulesTest, TestModeTakesThePermissionsOfEnabledPointsOnly) {
    enableOnly({1, 2});
    app->setTestMode(true);
    EXPECT_FALSE(app->point(0).pumpStartPermitted());
    EXPECT_FALSE(app->point(1).switchClosePermitted());
    EXPECT_TRUE(app->point(2).pumpStartPermitted()); // disabled: keeps its permissions
    app->setPump(2, true);                           // disabled point: ignored
    EXPECT_EQ(instrument.gpio.output(87), 0);
    app->setTestMode(false);
    app->setTestMode(true);
    app->setTestMode(false);
    EXPECT_TRUE(app->point(0).pumpStartPermitted());
    EXPECT_TRUE(app->point(1).switchClosePermitted());
    app->setPump(0, true); // test mode off: ignored
    EXPECT_EQ(instrument.gpio.output(83), 0);
}

// Written for a real fault: test mode was taken while measuring, so a valve opened by hand let
// another point's water in under the sampled point's name; and leaving test mode left every
// output as the hand had set it. Test mode is taken in standby only, a start leaves it, and
// leaving it puts the outputs back to the sequence's state.
TEST_F(RulesTest, TestModeOnlyInStandbyAndLeavingItRestoresTheOutputs) {
    enableOnly({1, 2});
    auto& gpio = instrument.gpio;
    app->setTestMode(true);
    app->setPump(1, true);
    app->setSwitch(1, true);
    EXPECT_EQ(gpio.output(85), 1);
    EXPECT_EQ(gpio.output(88), 1);
    app->setTestMode(false);
    EXPECT_EQ(gpio.output(85), 0);
    EXPECT_EQ(gpio.output(88), 0);

    // A start in test mode leaves it first: the sequence drives the outputs.
    app->setTestMode(true);
    app->setPump(0, true);
    app->startSensing();
    EXPECT_FALSE(app->testMode());
    EXPECT_EQ(gpio.output(83), 0);
    EXPECT_TRUE(app->point(0).pumpStopPermitted());
    EXPECT_EQ(app->mode(), sigprocd::STARTING);

    // Not in standby: refused.
    testing::internal::CaptureStderr();
    app->setTestMode(true);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(app->testMode());
    EXPECT_TRUE(app->point(1).switchOpenPermitted());
    app->setSwitch(1, true);
    EXPECT_EQ(gpio.output(88), 0);
}
