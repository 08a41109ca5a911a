// The soak test against the simulated TriOS sensors on the sensor bus below the test sysroot.
// Every request costs the client's 300 ms request gap, so the runs here are a pass or two.

#include <gtest/gtest.h>

#include "SoakCheck.h"

#include "simcommon/SysRoot.h"
#include "simmodbus/ModBusSlave.h"
#include "simsensors/TriosBus.h"
#include "simworld/World.h"
#include "toolbox/ModBusClient.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Lines written to a temporary file by fn(file), as one text.
template <class Fn> std::string written(Fn fn) {
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    fn(out);
    std::rewind(out);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0)
        text.append(chunk, n);
    std::fclose(out);
    return text;
}

class ProbecheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeDir("/dev");
        ASSERT_TRUE(sensors.linkAs(root("/dev/ttymxc2")));
        // The TTurb serial number runs into its firmware text: 20 bytes without a 0 byte.
        sensors.turbidity().setIdentity("ABCDEFGHIJ", "KLMNOPQRST", "T4SB");
        sensors.turbidity().slave().setInt(406, 7);
        sensors.ph().slave().setString(10, std::string("PH-0815\0\0\0", 10));
    }

    static std::string passLines() {
        return "TTurb Serial: ABCDEFGHIJKLMNOPQRST\n"
               "TpH-D Serial: PH-0815\n"
               "TTurb FW: T4SB\n"
               "TTurb Moving Avg: 7\n"
               "TTurb Subtype: T4SB\n";
    }

    sim::SysRoot& root = sim::SysRoot::get();
    sim::World world;
    sim::sensors::TriosBus sensors{world};
};

TEST_F(ProbecheckTest, GoodPassesPrintTheIdentityAndEndWithZero) {
    int status = -1;
    const std::string out = written([&](std::FILE* f) {
        char name[] = "probecheck";
        char* argv[] = {name, nullptr};
        status = runProbecheck(1, argv, 2, f);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, passLines() + passLines());
}

TEST_F(ProbecheckTest, SensorFallingSilentEndsTheRunWithThatPass) {
    // The pH sensor answers its one read of pass 1 and nothing after it.
    sim::modbus::RtuSlave& bus = sensors.bus(); // the hook runs on the bus's own thread
    sensors.ph().slave().onRead([&bus](sim::modbus::Slave&, const sim::modbus::Slave::Access&) {
        sim::modbus::FaultSpec silent;
        silent.kind = sim::modbus::Fault::Silence;
        silent.replies = -1;
        bus.injectFault(sim::sensors::PhSensor::kAddress, silent);
        return uint8_t{0};
    });
    ModBusClient client;
    ASSERT_TRUE(client.OpenSerial());
    int status = -1;
    const std::string out = written([&](std::FILE* f) { status = runSoakPasses(client, 3, f); });
    EXPECT_EQ(status, 255);
    EXPECT_EQ(out, passLines() + "TTurb Serial: ABCDEFGHIJKLMNOPQRST\nFAILED 2\n");
}

TEST_F(ProbecheckTest, RefusesArgumentsAndABusHeldByAnotherProgram) {
    char name[] = "probecheck";
    char option[] = "-v";
    char* withOption[] = {name, option, nullptr};
    int status = -1;
    EXPECT_EQ(written([&](std::FILE* f) { status = runProbecheck(2, withOption, 1, f); }),
              "Usage: probecheck\n");
    EXPECT_EQ(status, 255);

    ModBusClient signalProcessor; // holds the bus as sigprocd does
    ASSERT_TRUE(signalProcessor.OpenSerial());
    char* plain[] = {name, nullptr};
    EXPECT_EQ(written([&](std::FILE* f) { status = runProbecheck(1, plain, 1, f); }),
              "probecheck: the sensor bus /dev/ttymxc2 is in use by another program "
              "(sigprocd?); stop it first\n");
    EXPECT_EQ(status, 255);
    EXPECT_EQ(sensors.bus().requestCount(), 0u); // nothing was sent on the held bus
}

TEST(Probecheck, MissingBusEndsWith255) {
    unlink(sim::SysRoot::get()("/dev/ttymxc2").c_str()); // no sensor bus below the sysroot
    char name[] = "probecheck";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(runProbecheck(1, argv, 1, stderr), 255);
}

} // namespace
