// The register read-out over the real bus client and the simulated sensors: every holding
// register it asks for is answered. The read-out's fixed waits (2 s, 5 s, 2 s) are taken by
// this program's ZELsleep, which libprobes resolves from the program that loads it; the bus
// requests keep their real pace.

#include "OutputLines.h"
#include "probes/TTurb.h"
#include "probes/TestTriosModBusSensors.h"
#include "probes/TpH_D.h"
#include "simcommon/SysRoot.h"
#include "simsensors/TriosBus.h"
#include "simworld/World.h"
#include "toolbox/ModBusClient.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {
std::vector<unsigned> sleptSeconds;
} // namespace

extern "C" int ZELsleep(unsigned seconds) {
    sleptSeconds.push_back(seconds);
    return 0;
}

namespace {

using probetest::lines;

TEST(ReadOutOverTheBus, PrintsBothSimulatedSensors) {
    auto& root = sim::SysRoot::get();
    root.makeDir("/dev");
    sim::World world;
    world.setTurbidityFNU(12.0f);
    world.setPH(7.5f);
    world.setWaterTemperatureC(19.0f);
    sim::sensors::TriosBus sensors(world);
    ASSERT_TRUE(sensors.linkAs(root("/dev/ttymxc2")));
    sleptSeconds.clear(); // this run's pauses only
    ModBusClient client;
    ASSERT_TRUE(client.OpenSerial());
    TTurb turb(&client, 40);
    TpH_D ph(&client, 21);

    ::testing::internal::CaptureStdout();
    TestTriosModBusSensors(&turb, &ph);
    const std::vector<std::string> out = lines(::testing::internal::GetCapturedStdout());

    ASSERT_EQ(out.size(), 19u + 16u);
    EXPECT_EQ(out[0], "Querying TTurb sensor ...  PRESENT");
    EXPECT_EQ(out[1], "  Serial number                      : TT-0004711");
    EXPECT_EQ(out[2], "  Firmware version                   : 2.1.0");
    EXPECT_EQ(out[3], "  Subtype                            : TURB");
    EXPECT_EQ(out[6], "  Device Description                 : Tolvane ZEL HVR - TTurb");
    EXPECT_EQ(out[8], "  Self Trigger                       : On");
    EXPECT_EQ(out[15], "  Turbidity (FNU)                    : 12.000000");
    EXPECT_EQ(out[17], "  Turbidity (mg/l)                    : 18.000000");
    EXPECT_EQ(out[19], "Querying TpH-D sensor ...  PRESENT");
    EXPECT_EQ(out[20], "  Serial number                      : TPH-00815");
    EXPECT_EQ(out[21], "  Firmware version                   : 1.4.2");
    EXPECT_EQ(out[24], "  Device Description                 : Tolvane ZEL HVR - TpH-D");
    EXPECT_EQ(out[30], "  pH                                 : 7.500000");
    EXPECT_EQ(out[32], "  Temperature                         : 19.000000");
    EXPECT_EQ(sleptSeconds, (std::vector<unsigned>{2, 5, 2}));
    EXPECT_EQ(turb.failCount, 0);
    EXPECT_EQ(ph.failCount, 0);
    // The read-out leaves the turbidity sensor in self-triggered measuring.
    EXPECT_NE(sensors.turbidity().slave().getRegister(100), 0);
}

} // namespace
