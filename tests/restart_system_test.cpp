// Programs killed while measuring: the launcher starts sigprocd, paneld and modbusd again as
// the board's service manager does; each comes back under a new pid, links up with the
// controller again and the instrument goes on measuring. Afterwards the settings still load
// and the event and measurement logs still read back. Whichever of sigprocd and controld
// restarts, the two agree at link-up on the sample points that an alarm holds out.
#include "LogCopies.h"
#include "PanelScreenText.h"
#include "SystemTestSupport.h"

#include "basis/Dictionary.h"
#include "basis/Signal.h"
#include "journal/BasicEventLog.h"
#include "journal/BasicMeasurementLog.h"
#include "journal/EventFile.h"
#include "journal/LogStore.h"
#include "journal/MeasurementFile.h"
#include "records/EventMsg.h"
#include "simcommon/Files.h"
#include "simlauncher/Launcher.h"
#include "simlauncher/ServiceTool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using systest::Clock;
using systest::msLeft;
using systest::occurrences;

constexpr int kWaitMs = 30000;

// One ModBus TCP "read coils" request for coil 1 (standby) to 127.0.0.1:port; true when a
// well-formed reply came back.
bool modbusAnswers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    const unsigned char request[] = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06,
                                     0x01, 0x01, 0x00, 0x01, 0x00, 0x01};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
        unsigned char reply[16];
        size_t got = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (got < 10) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, msLeft(deadline)) <= 0)
                break;
            const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // Transaction 7, unit 1, function 1, one byte of coils.
        ok = got == 10 && reply[0] == 0x00 && reply[1] == 0x07 && reply[6] == 0x01 &&
             reply[7] == 0x01 && reply[8] == 0x01;
    }
    ::close(fd);
    return ok;
}

// The inodes of the connections the controller accepted on a socket of its own (the
// accepted side carries the listening socket's path).
std::set<std::string> acceptedOn(const std::string& path) {
    std::set<std::string> inodes;
    for (const sim::UnixSocket& s : sim::unixSockets())
        if (s.state == "03" && s.path == path)
            inodes.insert(s.inode);
    return inodes;
}

class RestartSystemTest : public systest::LaunchedInstrumentTest {
protected:
    // The pid the launcher printed for a program ("  name pid N, log ...").
    int pidOf(const std::string& name) {
        const std::string tag = "  " + name + " pid ";
        const auto at = header.find(tag);
        return at == std::string::npos ? -1 : std::atoi(header.c_str() + at + tag.size());
    }

    // Kills the program and waits until the launcher has started it again; its new pid.
    int killAndAwaitRestart(const std::string& name, int pid) {
        EXPECT_EQ(0, ::kill(pid, SIGKILL)) << name;
        const std::string tag = name + " started again: pid ";
        if (!readUntil(tag, kWaitMs / 1000)) {
            ADD_FAILURE() << name << " was not started again\n" << header;
            return -1;
        }
        readUntil("\n", 1); // the rest of the line
        const auto at = header.find(tag);
        return std::atoi(header.c_str() + at + tag.size());
    }

    // Throws away what the service-tool peer has received so far.
    void drainSst() {
        sst.waitFor([](unsigned short, const Var&) { return false; }, 0);
    }

    // A sample point's averages: only a measuring instrument reports them.
    bool averagesArrive() {
        return sst.waitFor(
            [](unsigned short id, const Var&) { return id == Signal::SPE_ZEZ_TPA_AVG_READY; },
            kWaitMs);
    }

    std::string allLogs() { return logs({"controld", "sigprocd", "paneld", "modbusd"}); }

    // The pumps the signal processor drives, as the status line tells them ("134", "off").
    std::string pumps() {
        const std::string status = ctl("status");
        const auto at = status.find("pumps ");
        if (at == std::string::npos)
            return status;
        std::istringstream words(status.substr(at + 6));
        std::string which;
        words >> which;
        return which;
    }

    // Waits for the averages of sample point p on the peer; false after ms.
    static bool averagesOf(systest::SstPeer& peer, int p, int ms) {
        return peer.waitFor(
            [p](unsigned short id, const Var& v) {
                return id == Signal::SPE_ZEZ_TPA_AVG_READY && v.toInt32Type() == p;
            },
            ms);
    }

    // Measuring by itself, point 2 out of the cycle by its latched draining alarm.
    void measuringWithPointTwoOut() {
        ASSERT_NO_FATAL_FAILURE(launch({"paneld", "modbusd"}, true));
        ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << allLogs();
        ASSERT_TRUE(averagesArrive()) << allLogs();
        ASSERT_EQ("ok: relay 2 trip\n", ctl("relay 2 trip"));
        ASSERT_TRUE(systest::retryUntil([&] { return pumps() == "134"; }, 10000)) << pumps();
        // A period of point 2 running at the trip has ended.
        drainSst();
        ASSERT_TRUE(averagesOf(sst, 4, kWaitMs)) << allLogs();
    }

    // Before a panel peer or a log reader of this process: the panel socket resolves below the
    // launcher's root, and the log reader's default stores go to a copy.
    void resolveBelowTheRoot() {
        ::setenv("ZEL_SYSROOT", root.c_str(), 1);
        for (const char* name : {"ZEL_DATA_DIR", "ZEL_SETTINGS_DIR", "ZEL_DATA_BACKUP_DIR"})
            ::setenv(name, (root + "/copy").c_str(), 1);
    }
    std::string events() {
        sim::ServiceToolPeer peer(root);
        return sim::serviceEventLog(peer, 10000);
    }

    systest::SstPeer sst;
};

TEST_F(RestartSystemTest, KilledProgramsComeBackAndMeasuringGoesOnWithoutDamagingAnyFile) {
    // Measuring starts by itself, and starts again once a signal processor is linked anew.
    ASSERT_NO_FATAL_FAILURE(launch({}, true));
    const int port = modbusPort();
    ASSERT_GT(port, 0) << header;
    for (const char* name : {"sigprocd", "paneld", "modbusd"})
        ASSERT_GT(pidOf(name), 0) << name << " was not started\n" << header;

    ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << allLogs();
    ASSERT_TRUE(averagesArrive()) << allLogs();

    for (const std::string name : {"sigprocd", "paneld", "modbusd"}) {
        SCOPED_TRACE(name);
        const int before = pidOf(name);
        const std::string panelSocket = root + "/tmp/cnt_lcp_sock";
        const auto panelLinks = acceptedOn(panelSocket);
        if (name == "paneld") {
            ASSERT_EQ(1u, panelLinks.size()) << allLogs();
        }
        const int after = killAndAwaitRestart(name, before);
        ASSERT_GT(after, 0);
        EXPECT_NE(before, after);
        // What was forwarded before the kill is gone; values measured since must arrive.
        drainSst();
        EXPECT_TRUE(averagesArrive()) << allLogs();
        if (name == "paneld") {
            // The new paneld links up with the controller: a connection it did not have.
            const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
            bool linked = false;
            while (Clock::now() < deadline) {
                const auto now = acceptedOn(panelSocket);
                linked = now.size() == 1 && *now.begin() != *panelLinks.begin();
                if (linked)
                    break;
                ::usleep(20000); // the kernel's socket table: nothing to wait on but the clock
            }
            EXPECT_TRUE(linked) << allLogs();
        }
        if (name == "modbusd") {
            const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
            bool answered = false;
            while (!(answered = modbusAnswers(port)) && Clock::now() < deadline)
                ::usleep(50000); // the server is not listening yet: nothing but the clock
            EXPECT_TRUE(answered) << allLogs();
        }
        EXPECT_EQ(0, ::kill(after, 0)) << name << " ended again\n" << header;
    }
    // Nothing ended but the three that were killed, and nothing had to give up.
    drainOutput();
    EXPECT_EQ(std::string::npos, header.find("not started again")) << header;
    EXPECT_EQ(std::string::npos, header.find("controld ended")) << header;
    EXPECT_EQ(std::string::npos, header.find("cmdrunner ended")) << header;
    const std::string programLogs = allLogs();
    EXPECT_EQ(std::string::npos, programLogs.find("Sanitizer")) << programLogs;
    EXPECT_EQ(std::string::npos, programLogs.find("runtime error:")) << programLogs;

    // The settings still load as JSON (empty marker files aside).
    int settingsFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/settings")) {
        if (!entry.is_regular_file() || entry.file_size() == 0)
            continue;
        ++settingsFiles;
        Dictionary settings;
        EXPECT_NO_THROW(settings.load(entry.path().string())) << entry.path();
    }
    EXPECT_GE(settingsFiles, 1);

    // The logs read back, from a copy so that nothing here opens the files being written.
    // A measurement is logged as the next sample point starts sampling: wait for one.
    const std::string copy = root + "/copy";
    for (const char* name : {"ZEL_DATA_DIR", "ZEL_SETTINGS_DIR", "ZEL_DATA_BACKUP_DIR"})
        ::setenv(name, copy.c_str(), 1);
    auto measurements = [&] { return systest::copiedMeasurementCount(root); };
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    int records = measurements();
    while (records < 1 && Clock::now() < deadline) {
        sst.waitFor([](unsigned short id, const Var&) { return id == Signal::SPE_ZEZ_CURRENT_TPA; },
                    msLeft(deadline));
        records = measurements();
    }
    EXPECT_GE(records, 1) << allLogs();
    {
        JRN::BasicEventLog log(systest::copiedStore(JRN::EventFile::Kind, copy));
        ASSERT_GE(log.GetCount(), 1u) << allLogs();
        for (unsigned long i = 0; i < log.GetCount(); ++i) {
            EventMsg event;
            EXPECT_TRUE(log.GetRecord(&event, log.GetFirst() + i)) << "event " << i;
        }
    }
}

// Written for a real fault: a sigprocd started again pumped and sampled a point that a latched
// alarm held out, while the controller still showed the alarm; the controller never repeated
// it, since the relay value it got did not change.
TEST_F(RestartSystemTest, ARestartedSignalProcessorKeepsALatchedPointOut) {
    ASSERT_NO_FATAL_FAILURE(measuringWithPointTwoOut());
    ASSERT_GT(killAndAwaitRestart("sigprocd", pidOf("sigprocd")), 0);
    drainSst();
    ASSERT_TRUE(averagesArrive()) << allLogs();
    // Several 1.8 s periods of the three points: point 2 is neither pumped nor sampled.
    EXPECT_FALSE(averagesOf(sst, 2, 8000)) << allLogs();
    EXPECT_EQ("134", pumps());
}

// Written for a real fault: a controld started again holds no alarm, yet sigprocd kept the
// point that the old one had taken out: not pumped, never sampled, and no alarm told why.
TEST_F(RestartSystemTest, AfterAControllerRestartAPointWithoutAlarmRejoins) {
    ASSERT_NO_FATAL_FAILURE(measuringWithPointTwoOut());
    ASSERT_EQ("ok: relay 2 reset\n", ctl("relay 2 reset"));
    ASSERT_GT(killAndAwaitRestart("controld", pidOf("controld")), 0);
    systest::SstPeer again;
    ASSERT_TRUE(again.connect(root + "/tmp/sst_sock", 30)) << allLogs();
    EXPECT_TRUE(averagesOf(again, 2, kWaitMs)) << allLogs();
    EXPECT_EQ("1234", pumps());
}

// Point 2's draining alarm: its events in the controller's event log, and its alarm number as
// the panel's alarm line shows it.
constexpr const char* kTpb2Draining = "0x403000bc";
constexpr const char* kTpb2NoLongerDraining = "0x404000bd";
constexpr const char* kTpb2AlarmId = "[A188]";
constexpr int kAlarmLed = 8;

// Written for a real fault: a sigprocd started again while relay 2 still tripped took it for
// released and said so every second, and Reset Alarms then cleared "TPB2 is draining to bilge"
// and pumped and sampled point 2 while it drained.
TEST_F(RestartSystemTest, ARelayTrippingAcrossASignalProcessorRestartKeepsItsAlarmOverAReset) {
    ASSERT_NO_FATAL_FAILURE(measuringWithPointTwoOut());
    resolveBelowTheRoot();
    sim::PanelPeer panel;
    ASSERT_TRUE(panel.adopt(10000)) << allLogs();
    ASSERT_GT(killAndAwaitRestart("sigprocd", pidOf("sigprocd")), 0);
    drainSst();
    ASSERT_TRUE(averagesArrive()) << allLogs();
    // A couple of the new sigprocd's one-second reports have reached the controller.
    ASSERT_TRUE(averagesOf(sst, 4, kWaitMs)) << allLogs();
    ASSERT_TRUE(averagesOf(sst, 1, kWaitMs)) << allLogs();
    ASSERT_TRUE(panel.send(Signal::USER_ZEZ_RESET_ALARMS, Var(Var::CharType)));
    drainSst();
    EXPECT_FALSE(systest::retryUntil([&] { return pumps() != "134"; }, 6000, 100)) << pumps();
    EXPECT_FALSE(averagesOf(sst, 2, 4000)) << allLogs();
    const std::string all = events();
    EXPECT_EQ(all.find(kTpb2NoLongerDraining), std::string::npos) << all;
}

// Written for a real fault: with relay 2 tripping, a controld started again held no alarm and
// cleared every point at link-up: sigprocd pumped point 2 until the relay's next report raised
// the alarm again, and once the point was sampled with no alarm at all.
TEST_F(RestartSystemTest, AControllerRestartedWhileARelayTripsNeverPumpsItsPoint) {
    ASSERT_NO_FATAL_FAILURE(measuringWithPointTwoOut());
    resolveBelowTheRoot();
    const size_t raisedBefore = occurrences(events(), kTpb2Draining);
    ASSERT_GT(killAndAwaitRestart("controld", pidOf("controld")), 0);
    systest::SstPeer again;
    ASSERT_TRUE(again.connect(root + "/tmp/sst_sock", 30)) << allLogs();
    // From the link-up on, pump 2 never runs, and the new controller raises the alarm again:
    // the pumps are watched for 8 s and, on a slow run, until the alarm has come.
    size_t raised = raisedBefore;
    const auto watched = Clock::now() + std::chrono::seconds(8);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    std::string seen;
    while (Clock::now() < deadline && (Clock::now() < watched || raised == raisedBefore)) {
        const std::string now = pumps();
        if (now.find('2') != std::string::npos)
            seen = now;
        if (raised == raisedBefore)
            raised = occurrences(events(), kTpb2Draining);
    }
    EXPECT_EQ(seen, "") << allLogs();
    EXPECT_EQ(raised, raisedBefore + 1) << allLogs();
    EXPECT_TRUE(averagesOf(again, 3, kWaitMs)) << allLogs();
    EXPECT_FALSE(averagesOf(again, 2, 4000)) << allLogs();
}

// The panel with paneld, without modbusd.
class PanelRestartSystemTest : public RestartSystemTest {
protected:
    // Polls until the alarm LED is in the state given, as "zelsim ctl leds" tells it ("lit
    // (1)"), and the status screen names point 2's draining alarm or does not, as `named` says.
    bool panelShows(const std::string& ledState, bool named, int ms) {
        return systest::retryUntil(
            [&] {
                shownLed = led(kAlarmLed);
                screen = ctl("screen");
                const bool shown = systest::findPanelText(systest::decodePanelBlocks(screen),
                                                          kTpb2AlarmId) != systest::Shown::No;
                return shownLed == ledState && shown == named;
            },
            ms, 250);
    }
    std::string shownLed, screen;
};

// Written for a real fault: paneld took the alarm and warning lists once after its own start,
// so after a restart of controld, which holds no alarm then, the panel kept showing "TPB2 is
// dra... [A188]" with its alarm LED lit.
TEST_F(PanelRestartSystemTest, AfterAControllerRestartThePanelShowsTheAlarmsItHolds) {
    ASSERT_GT(systest::renderPanelText(Font::normalFont, kTpb2AlarmId).width, 0);
    ASSERT_NO_FATAL_FAILURE(launch({"modbusd"}));
    ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << allLogs();
    ASSERT_TRUE(sst.waitForMode({0}, kWaitMs)) << allLogs();
    ASSERT_EQ("ok: relay 2 trip\n", ctl("relay 2 trip"));
    ASSERT_TRUE(panelShows("lit (1)", true, kWaitMs)) << shownLed << "\n" << screen << allLogs();
    // Released, the alarm stays latched until a reset; the new controller holds none.
    ASSERT_EQ("ok: relay 2 reset\n", ctl("relay 2 reset"));
    ASSERT_GT(killAndAwaitRestart("controld", pidOf("controld")), 0);
    EXPECT_TRUE(panelShows("off (0)", false, kWaitMs)) << shownLed << "\n" << screen << allLogs();
}

} // namespace
