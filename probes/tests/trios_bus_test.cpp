// The TriOS drivers over the real bus client and the simulated sensors (turbidity at 40, pH
// at 21) on one pseudo-terminal linked as $ZEL_SYSROOT/dev/ttymxc2. Requests on the bus are at
// least 300 ms apart, so each test makes few.

#include "probes/TTurb.h"
#include "probes/TpH_D.h"
#include "simcommon/SysRoot.h"
#include "simsensors/TriosBus.h"
#include "simworld/World.h"
#include "toolbox/ModBusClient.h"

#include <ctime>
#include <gtest/gtest.h>

namespace {

using sim::sensors::SensorFault;

// Members are built in declaration order and destroyed in reverse: the sensors take the world, and
// both drivers take the client's address, so moving a declaration up or down can leave one using
// an object that does not exist yet. googletest builds a new fixture for each test, which is why
// failure counts and faults do not carry over.
class TriosBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& root = sim::SysRoot::get();
        root.makeDir("/dev");
        ASSERT_FALSE(sensors.devicePath().empty());
        ASSERT_TRUE(sensors.linkAs(root("/dev/ttymxc2")));
        // The link has to be in place before this call, which opens the bus by its path.
        ASSERT_TRUE(client.OpenSerial()); // the default sensor bus, below the sysroot
    }

    sim::World world;
    sim::sensors::TriosBus sensors{world};
    ModBusClient client;
    TTurb turb{&client, 40};
    TpH_D ph{&client, 21};
};

TEST_F(TriosBusTest, TurbidityPollReturnsTheWorldsValue) {
    world.setTurbidityFNU(42.5f);
    sensors.turbidity().setCountdown({5}); // one poll answers 5, the next 0
    ASSERT_TRUE(turb.TriggerMeasurement());
    float fnu = 0.0f;
    ASSERT_TRUE(turb.GetPollTurbidityFNU(&fnu));
    EXPECT_FLOAT_EQ(fnu, 42.5f);
    EXPECT_EQ(sensors.turbidity().triggers(), 1);
    EXPECT_EQ(turb.failCount, 0);

    // Trigger (function 6), two polls of register 1, the read of register 1000.
    const auto requests = sensors.bus().requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].bytes[1], 6);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(requests[i].bytes[1], 3);
    // The register address travels high byte first: 0x03 and 0xE8 give 3 * 256 + 232 = 1000. The
    // shift binds tighter than the bitwise or, so no brackets are needed.
    EXPECT_EQ(requests[3].bytes[2] << 8 | requests[3].bytes[3], 1000);
}

TEST_F(TriosBusTest, PhReadingsAndOneCalibrationThroughTheStateMachine) {
    world.setPH(6.8f);
    world.setWaterTemperatureC(17.5f);
    float value = 0.0f;
    ASSERT_TRUE(ph.GetpH(&value));
    EXPECT_FLOAT_EQ(value, 6.8f);
    ASSERT_TRUE(ph.GetTemperature(&value));
    EXPECT_FLOAT_EQ(value, 17.5f);

    // The calibration without temperature compensation as the signal processor drives it.
    auto status = [&] {
        // The start value matches no expected status, so a failed read cannot pass for one. EXPECT
        // is used because ASSERT cannot stand in a lambda that returns a value.
        unsigned short s = 0xFFFF;
        EXPECT_TRUE(ph.GetFSMStatus(&s));
        return s;
    };
    ASSERT_TRUE(ph.SetFSMControl(256));
    ASSERT_TRUE(ph.SetFSMParameter(1));
    ASSERT_TRUE(ph.SetFSMControl(257));
    EXPECT_EQ(status(), 2); // the register holds 0x0102 while calibrating
    ASSERT_TRUE(ph.SetFSMControl(259));
    // Commands 259 and 260 each leave the status at 7 until a pH value is written, which brings it
    // back to 2.
    EXPECT_EQ(status(), 7);
    ASSERT_TRUE(ph.SetpH(7.0f));
    EXPECT_EQ(status(), 2);
    ASSERT_TRUE(ph.SetFSMControl(260));
    EXPECT_EQ(status(), 7);
    ASSERT_TRUE(ph.SetpH(4.0f));
    EXPECT_EQ(status(), 2);
    ASSERT_TRUE(ph.SetFSMControl(264));
    // Commands 264 and 265 both end in status 11, and 258 is what returns the machine to 2 each
    // time.
    EXPECT_EQ(status(), 11);
    ASSERT_TRUE(ph.SetFSMControl(258));
    EXPECT_EQ(status(), 2);
    ASSERT_TRUE(ph.SetFSMControl(265));
    EXPECT_EQ(status(), 11);
    ASSERT_TRUE(ph.SetFSMControl(258));
    EXPECT_EQ(status(), 2);
    ASSERT_TRUE(ph.SetFSMControl(0));
    EXPECT_EQ(status(), 0);

    const auto cal = sensors.ph().calibration();
    EXPECT_FALSE(cal.compensated);
    EXPECT_FLOAT_EQ(cal.buffer7, 7.0f);
    EXPECT_FLOAT_EQ(cal.buffer4, 4.0f);
    EXPECT_EQ(cal.applied, 1);
    EXPECT_TRUE(cal.finished);
    // This is the order of writes to the control register. The parameter 1 and the two pH values
    // went to other registers and do not appear.
    EXPECT_EQ(cal.commands, (std::vector<uint16_t>{256, 257, 259, 260, 264, 258, 265, 258, 0}));
    EXPECT_EQ(ph.failCount, 0);
}

TEST_F(TriosBusTest, SilentSensorCountsAsFailed) {
    sensors.ph().setFault(SensorFault::Silent);
    EXPECT_FALSE(ph.SetDeviceTime(time(nullptr))); // the presence check
    EXPECT_EQ(ph.failCount, 1);

    sensors.ph().setFault(SensorFault::None);
    EXPECT_TRUE(ph.SetDeviceTime(1700000000));
    EXPECT_EQ(ph.failCount, 0);
    long seconds = 0;
    ASSERT_TRUE(ph.GetDeviceTime(&seconds));
    EXPECT_GE(seconds, 1700000000);
    EXPECT_LE(seconds, 1700000002); // the sensor's clock runs on from what was set
}

TEST_F(TriosBusTest, FaultyAnswersAreRefused) {
    struct Case {
        const char* name;
        SensorFault fault;
    };
    const Case cases[] = {{"bad CRC", SensorFault::BadCrc}, {"exception", SensorFault::Exception}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects a count of exactly 1; without this the second would reach 2.
        turb.failCount = 0;
        sensors.turbidity().setFault(c.fault); // every reply, the client's retry included
        // 9.5 differs from the sensor's real offset of 0, so finding it unchanged proves that the
        // refused answer stored nothing.
        float offset = 9.5f;
        EXPECT_FALSE(turb.GetOffset(&offset));
        EXPECT_EQ(offset, 9.5f);
        EXPECT_EQ(turb.failCount, 1);
    }
    sensors.turbidity().setFault(SensorFault::None);
    float offset = 9.5f;
    EXPECT_TRUE(turb.GetOffset(&offset));
    EXPECT_EQ(offset, 0.0f);
    EXPECT_EQ(turb.failCount, 0);
}

TEST_F(TriosBusTest, StuckAndOutOfRangeSensorsReachTheDriver) {
    world.setTurbidityFNU(10.0f);
    sensors.turbidity().slave().setRegister(100, 0xFF00); // self-triggered: every read measures
    float fnu = 0.0f;
    ASSERT_TRUE(turb.GetTurbidityFNU(&fnu));
    EXPECT_FLOAT_EQ(fnu, 10.0f);
    sensors.turbidity().setFault(SensorFault::Stuck);
    world.setTurbidityFNU(20.0f);
    ASSERT_TRUE(turb.GetTurbidityFNU(&fnu));
    // The world has moved to 20, yet the read succeeds with the old 10: the driver passes on a
    // well-formed answer without judging its value.
    EXPECT_FLOAT_EQ(fnu, 10.0f);
    sensors.turbidity().setFault(SensorFault::OutOfRange);
    ASSERT_TRUE(turb.GetTurbidityFNU(&fnu));
    EXPECT_FLOAT_EQ(fnu, sim::sensors::TurbiditySensor::kOutOfRangeFNU);

    sensors.ph().setFault(SensorFault::OutOfRange);
    float pH = 0.0f;
    ASSERT_TRUE(ph.GetpH(&pH));
    EXPECT_FLOAT_EQ(pH, sim::sensors::PhSensor::kOutOfRangePH);
    unsigned short errors = 0;
    ASSERT_TRUE(ph.GetPermanentErrors(&errors));
    EXPECT_EQ(errors, sim::sensors::PhSensor::kOutOfRangeErrorBit);
}

} // namespace
