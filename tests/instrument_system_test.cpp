// The instrument as a user runs it: the launcher starts the simulated hardware and the
// programs in a sysroot of its own, measuring is started the way the panel starts it, the
// world's water reaches the measurement log, an injected fault raises its alarm, and a stop
// leaves no process behind.
#include "LogCopies.h"
#include "SystemTestSupport.h"
#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Signal.h"
#include "journal/BasicMeasurementLog.h"
#include "journal/LogStore.h"
#include "journal/MeasurementFile.h"
#include "records/EventMsg.h"
#include "simcommon/Files.h"
#include "simlauncher/Launcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using systest::Clock;

unsigned eventNumber(const Var& value) {
    ByteBuf bytes = value.toByteBufType();
    ByteStream in(&bytes);
    EventMsg event;
    in >> event;
    return event.number();
}

class InstrumentSystemTest : public systest::LaunchedInstrumentTest {
protected:
    void SetUp() override {
        // The ModBus server binds fixed ports and paneld would hold the panel socket.
        ASSERT_NO_FATAL_FAILURE(launch({"modbusd", "paneld"}));
        // The panel peer of this test resolves the panel socket below the launcher's root.
        ::setenv("ZEL_SYSROOT", root.c_str(), 1);
        // The log reader below also sets up the default stores: keep them in the copy too.
        for (const char* name : {"ZEL_DATA_DIR", "ZEL_SETTINGS_DIR", "ZEL_DATA_BACKUP_DIR"})
            ::setenv(name, (root + "/copy").c_str(), 1);
    }
};

TEST_F(InstrumentSystemTest, MeasuresTheWorldRaisesAnInjectedAlarmAndStopsEverything) {
    // Without paneld nobody switches the panel on: it has no LEDs to tell.
    const systest::RunResult leds =
        systest::runProgram({ZELSIM_PROGRAM, "ctl", "--root", root, "leds"}, 20000);
    EXPECT_EQ(1, leds.status);
    EXPECT_EQ("error: the panel is not powered (paneld switches it on)\n", leds.output);

    // The world's water at every point, as the sensors will see it.
    for (int point = 1; point <= 4; ++point)
        ASSERT_EQ("ok: water " + std::to_string(point) + " ph 8.5\n",
                  ctl("water " + std::to_string(point) + " ph 8.5"));

    // Started the way the panel starts it.
    const std::string started = ctl("measure start");
    ASSERT_EQ(0u, started.rfind("ok: mode", 0)) << started << logs();

    // Watch as a panel: the averaged values of a sample point arrive, and the measurement
    // log grows.
    sim::PanelPeer panel;
    ASSERT_TRUE(panel.adopt(10000)) << logs();
    ASSERT_TRUE(panel.waitFor(
        [](const std::vector<sim::PanelPeer::Received>& all) {
            for (const auto& r : all)
                if (r.id == Signal::SPE_ZEZ_TPA_AVG_READY)
                    return true;
            return false;
        },
        30000))
        << logs();
    // Starting or sensing: the signal processor moves on to sensing without reporting it.
    EXPECT_TRUE(panel.mode() == 1 || panel.mode() == 2) << panel.mode();

    // The measurement log, read from a copy of the controller's data directory so that
    // nothing here opens the files the controller writes.
    auto logCount = [&] { return systest::copiedMeasurementCount(root); };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    int records = logCount();
    while (records < 1 && Clock::now() < deadline) {
        // A record is written as the next sample point starts sampling.
        const size_t seen = panel.received().size();
        panel.waitFor(
            [&](const std::vector<sim::PanelPeer::Received>& all) {
                for (size_t i = seen; i < all.size(); ++i)
                    if (all[i].id == Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING)
                        return true;
                return false;
            },
            5000);
        records = logCount();
    }
    EXPECT_GE(records, 1) << logs();

    // A draining switch at sample point 2 (a TPB point): its alarm is logged as an event.
    const size_t before = panel.received().size();
    ASSERT_EQ("ok: relay 2 trip\n", ctl("relay 2 trip"));
    const unsigned draining2 = EventMsg::GetNumber(0x403000bc);
    EXPECT_TRUE(panel.waitFor(
        [&](const std::vector<sim::PanelPeer::Received>& all) {
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].id == Signal::ZEZ_EVENT && eventNumber(all[i].value) == draining2)
                    return true;
            return false;
        },
        10000))
        << logs();
    EXPECT_NE(std::string::npos, ctl("status").find("relay2:tripped"));

    // A stop ends the launcher and every program it started.
    ASSERT_EQ(0, ::kill(launcher, SIGTERM));
    int status = -1;
    const auto stopDeadline = Clock::now() + std::chrono::seconds(20);
    while (::waitpid(launcher, &status, WNOHANG) != launcher && Clock::now() < stopDeadline)
        ::usleep(5000); // waiting for the launcher's end: nothing to wait on but the clock
    ASSERT_TRUE(WIFEXITED(status)) << header;
    EXPECT_EQ(0, WEXITSTATUS(status));
    launcher = -1;
    for (int pid : children)
        EXPECT_EQ(-1, ::kill(pid, 0)) << "process " << pid << " is still there";
    // The launcher removed its sysroot.
    EXPECT_NE(0, ::access(root.c_str(), F_OK));
}

TEST_F(InstrumentSystemTest, ServiceToolStartsMeasuringOverTheLocalSocket) {
    systest::SstPeer sst;
    ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << logs();
    // A request sent before the signal processor is linked is dropped by the controller's
    // server, so wait until it reports its standby mode first.
    ASSERT_TRUE(sst.waitFor(
        [](unsigned short id, const Var& v) {
            return id == Signal::ZEZ_USER_STATE_CHANGED && v.toInt32Type() == 0;
        },
        20000))
        << logs();
    ASSERT_TRUE(sst.send(Signal::USER_ZEZ_START_MEASURING, Var(0)));
    // The mode changes to starting (1) or sensing (2).
    EXPECT_TRUE(sst.waitFor(
        [](unsigned short id, const Var& v) {
            return id == Signal::ZEZ_USER_STATE_CHANGED &&
                   (v.toInt32Type() == 1 || v.toInt32Type() == 2);
        },
        20000))
        << logs();
}

} // namespace
