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
    SequenceRandomTest() : SequenceHarness("/tmp/sp_sequence", PeriodTicks(), true) {}
};

} // namespace

TEST_F(SequenceRandomTest, InvariantsHoldAfterEveryStepOfSeededSequences) {
    runSeeds(1000, 300, 40);
}

} // namespace sequence_random_test
