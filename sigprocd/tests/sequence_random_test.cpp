// Seeded random sequences over the sampling sequence, the test sending the point alarms and
// clears as the controller does, and restarting sigprocd now and then (the controller then
// gives the new one every alarm it holds); see SequenceHarness.h for the steps and the
// invariants.

#include "SequenceHarness.h"

#include <gtest/gtest.h>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace sequence_random_test {

namespace {

using namespace sequencetest;

class SequenceRandomTest : public SequenceHarness {
protected:
    SequenceRandomTest() : SequenceHarness(ownSocket("/tmp/sp_sequence"), PeriodTicks(), true) {}
};

} // namespace

TEST_F(SequenceRandomTest, InvariantsHoldAfterEveryStepOfSeededSequences) {
    runSeeds(1000, 300, 40);
}

// Written for a real fault: a stop stopped the period's timers only after it had stored
// STOPPING, so a start kept meanwhile, and carried out by the loop at once, had its new settling
// timer stopped and its settling ended by that stop's tail: the point was sampled unsettled.
TEST_F(SequenceRandomTest, AStartCarriedOutBeforeItsStopHasReturnedStillSettles) {
    for (int p = 1; p <= kPoints; ++p)
        enable(p, p == 1);
    ASSERT_TRUE(step(true, [&] { app->startSensing(); }));
    ASSERT_EQ(app->mode(), sigprocd::STARTING);
    // The start comes while STOPPING is stored, and the stop returns only once the loop has
    // carried the start out and started the new run's settling timer.
    auto armed = std::make_shared<std::atomic<bool>>(true);
    app->bind(std::make_shared<DirectConnection>(
        Signal::SPE_ZEZ_MODEREADY, [this, armed](Var v, unsigned short) {
            if (v.toInt32Type() != sigprocd::STOPPING || !armed->exchange(false))
                return;
            const unsigned before = pool.last().count;
            app->startSensing();
            EXPECT_TRUE(eventually([&] { return pool.last().count != before; }));
        }));
    app->stopSensing(); // outside a step: the loop must move while the stop is made
    ASSERT_EQ(pool.last().ticks, period.settling);
    // Nothing ends the settling but its own time.
    EXPECT_FALSE(eventually([&] { return app->mode() == sigprocd::SENSING; }, 500ms));
    ASSERT_TRUE(advance(period.settling));
    EXPECT_TRUE(eventually([&] { return app->mode() == sigprocd::SENSING; }));
    ASSERT_TRUE(step(true, [&] { app->stopSensing(); }));
    EXPECT_EQ(app->mode(), sigprocd::STANDBY);
}

} // namespace sequence_random_test
