// One sample point on simulated GPIO lines: outputs exported at 0, the permissions that lock
// the automatic switching out, the alarm, and the input conversions.

#include "HvrSampleUnit.h"

#include "simcommon/SysRoot.h"
#include "simsysroot/FakeGpio.h"

#include <gtest/gtest.h>

namespace {

constexpr int kValve = 88;
constexpr int kPump = 85;

// Both lines are added to the simulated GPIO tree before a test constructs its unit, so the unit
// finds them when it exports them. Each test builds its own unit on this pair.
class SampleUnitTest : public ::testing::Test {
protected:
    SampleUnitTest() : gpio(sim::SysRoot::get().path()) {
        gpio.addOutput(kValve);
        gpio.addOutput(kPump);
    }
    sim::FakeGpio gpio;
};

} // namespace

TEST_F(SampleUnitTest, ConstructionExportsBothLinesAsOutputsAtZeroAndCountsThePoint) {
    // The count is static and shared by the whole process, so the test compares against its value
    // at the start, not a fixed number.
    const int before = HvrSampleUnit::HvrSampleUnit_units.load();
    {
        HvrSampleUnit unit(kValve, kPump);
        EXPECT_EQ(unit.getNumber(), before + 1);
        EXPECT_EQ(gpio.direction(kValve), "out");
        EXPECT_EQ(gpio.direction(kPump), "out");
        EXPECT_EQ(gpio.output(kValve), 0);
        EXPECT_EQ(gpio.output(kPump), 0);
        // The pump being last pins the order: the valve line is exported before it.
        EXPECT_EQ(gpio.lastExported(), std::to_string(kPump));
        // No permission has been set, so this also shows that a new unit permits opening and
        // starting.
        unit.startSampling();
        unit.startPump();
        EXPECT_EQ(gpio.output(kValve), 1);
        EXPECT_EQ(gpio.output(kPump), 1);
    }
    EXPECT_EQ(HvrSampleUnit::HvrSampleUnit_units.load(), before);
    EXPECT_EQ(gpio.lastUnexported(), std::to_string(kPump));
}

TEST_F(SampleUnitTest, PermissionsDecideWhetherAnOperationDrivesItsOutput) {
    HvrSampleUnit unit(kValve, kPump);
    unit.setSwitchOpen(false);
    unit.setPumpStart(false);
    unit.startSampling();
    unit.startPump();
    EXPECT_EQ(gpio.output(kValve), 0);
    EXPECT_EQ(gpio.output(kPump), 0);

    unit.setSwitchOpen(true);
    unit.setPumpStart(true);
    unit.startSampling();
    unit.startPump();
    // Closing and stopping have permissions of their own: withholding them keeps an open valve
    // open and a running pump running.
    unit.setSwitchClose(false);
    unit.setPumpStop(false);
    unit.stopSampling();
    unit.stopPump();
    EXPECT_EQ(gpio.output(kValve), 1);
    EXPECT_EQ(gpio.output(kPump), 1);

    // The alarm closes and stops only as far as permitted.
    unit.setAlarm(true);
    EXPECT_EQ(gpio.output(kValve), 1);
    unit.setSwitchClose(true);
    unit.setPumpStop(true);
    // The alarm is already set; giving it again must still act, now that both permissions are
    // granted.
    unit.setAlarm(true);
    EXPECT_EQ(gpio.output(kValve), 0);
    EXPECT_EQ(gpio.output(kPump), 0);
}

TEST_F(SampleUnitTest, AlarmClosesAtOnceAndBlanksTheInputs) {
    HvrSampleUnit unit(kValve, kPump);
    // No sample yet: the inputs report the invalid value.
    EXPECT_EQ(unit.getTemperature(), 9999.0f);
    EXPECT_EQ(unit.getPressure(), 9999.0f);

    unit.temperatureInput().setValue(768.0f); // 768 x 6.25 / 120 - 25 = 15 C
    unit.pressureInput().setValue(1440.0f);   // (1440 - 480) x 0.052083332 = 50 mbar
    EXPECT_NEAR(unit.getTemperature(), 15.0f, 1e-4);
    EXPECT_NEAR(unit.getPressure(), 50.0f, 1e-4);

    unit.startSampling();
    unit.startPump();
    unit.setAlarm(true);
    EXPECT_EQ(gpio.output(kValve), 0);
    EXPECT_EQ(gpio.output(kPump), 0);
    // An alarm reads as -1, distinct from the 9999 of an input without a sample.
    EXPECT_EQ(unit.getTemperature(), -1.0f);
    EXPECT_EQ(unit.getPressure(), -1.0f);

    // Clearing the alarm drives nothing.
    unit.setAlarm(false);
    EXPECT_EQ(gpio.output(kValve), 0);
    // No new sample was set: the reading comes from the 768 given before the alarm.
    EXPECT_NEAR(unit.getTemperature(), 15.0f, 1e-4);

    unit.setPressureFactor(1.3020834f); // 2500 mbar transmitter
    unit.pressureInput().setValue(1440.0f);
    // (1440 - 480) x 1.3020834 = 1250. The tolerance is wider because neighbouring floats near
    // 1250 lie about 1.2e-4 apart.
    EXPECT_NEAR(unit.getPressure(), 1250.0f, 1e-2);
}
