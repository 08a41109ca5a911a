// The launcher's control command as a service engineer uses it on the running instrument:
// measuring asked through the service-tool socket while paneld keeps its link, keys acted on
// from "ready" on, the logs read as text over one kept connection, every key named, a second
// launcher refused on the first one's ports, the sysroot found by its variable, the status
// line into a file, restarted programs' reports and a sysroot kept for the next start, which
// obeys that start's options.
#include "SystemTestSupport.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"
#include "simcommon/Files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using systest::Clock;

constexpr int kCtlWaitMs = 30000;
constexpr short kAutoStartEnabled = 610; // the parameter's id

// The inodes of the connections the controller accepted on a socket of its own (the
// accepted side carries the listening socket's path).
std::set<std::string> connectionsAcceptedOn(const std::string& path) {
    std::set<std::string> inodes;
    for (const sim::UnixSocket& s : sim::unixSockets())
        if (s.state == "03" && s.path == path)
            inodes.insert(s.inode);
    return inodes;
}

class CtlSystemTest : public systest::LaunchedInstrumentTest {
protected:
    void TearDown() override {
        reportPanelOnFailure("ctl_system_screen.png", {"controld", "sigprocd", "paneld"});
        systest::LaunchedInstrumentTest::TearDown();
    }

    // Repeats a ctl command until its reply holds one of the texts; the last reply.
    std::string ctlUntil(const std::string& command, const std::vector<std::string>& texts) {
        std::string reply;
        systest::retryUntil(
            [&] {
                reply = ctl(command);
                for (const auto& text : texts)
                    if (reply.find(text) != std::string::npos)
                        return true;
                return false;
            },
            kCtlWaitMs, 500);
        return reply;
    }
    std::string ctlUntil(const std::string& command, const std::string& text) {
        return ctlUntil(command, std::vector<std::string>{text});
    }
    // The mode as ctl reports it, once it is one of those given.
    std::string modeUntil(const std::vector<std::string>& modes) {
        std::vector<std::string> replies;
        for (const auto& m : modes)
            replies.push_back("ok: mode " + m + "\n");
        return ctlUntil("measure mode", replies);
    }
};

// "measure" took the panel socket from paneld; a key pressed right after "ready" was lost
// while paneld still showed its splash screen.
TEST_F(CtlSystemTest, MeasuringKeysAndLogsWhilePaneldKeepsItsLink) {
    // The ModBus server binds fixed ports: it is not needed here.
    ASSERT_NO_FATAL_FAILURE(launch({"modbusd"}));
    EXPECT_EQ("ok: mode standby\n", ctl("measure mode"));

    // At once after "ready": the key waits for the status screen and then starts measuring.
    ASSERT_EQ("ok: key hand\n", ctl("key hand"));
    EXPECT_NE(std::string::npos, modeUntil({"starting", "sensing"}).find("ing\n"))
        << logs({"controld", "paneld"});

    // Stopped and asked through the service-tool socket: paneld's link stays, so the
    // panel's hand key still starts measuring afterwards.
    const std::string stopped = ctl("measure stop");
    EXPECT_EQ(0u, stopped.rfind("ok: mode ", 0)) << stopped;
    EXPECT_EQ("ok: mode standby\n", modeUntil({"standby"})) << logs();
    ASSERT_EQ("ok: key hand\n", ctl("key hand"));
    EXPECT_NE(std::string::npos, modeUntil({"starting", "sensing"}).find("ing\n"))
        << logs({"controld", "paneld"});

    // The logs as text: the event log's start notice, then a measurement of a sample point.
    const std::string events = ctl("events");
    EXPECT_NE(std::string::npos, events.find("Notification: Event Log started")) << events;
    const std::string measured = ctlUntil("measurements", "Sample Point");
    EXPECT_NE(std::string::npos, measured.find("  Sample Point ")) << measured;
    EXPECT_EQ(std::string::npos, measured.find("error:")) << measured;

    // The commands that ask the controller share the one connection the launcher keeps: a
    // new one makes the controller announce every parameter to the signal processor and
    // paneld, so ctl polled every second kept the programs on the sensor bus and the panel
    // line busy.
    const std::string sstSocket = root + "/tmp/sst_sock";
    const auto kept = connectionsAcceptedOn(sstSocket);
    EXPECT_EQ(1u, kept.size());
    for (const char* command : {"measure mode", "events", "measurements", "measure mode"})
        EXPECT_EQ(std::string::npos, ctl(command).find("error:")) << command;
    EXPECT_EQ(kept, connectionsAcceptedOn(sstSocket));

    // The keys have their list, which is no error; the password form's Status+Alarm is there.
    const systest::RunResult keys =
        systest::runProgram({ZELSIM_PROGRAM, "ctl", "--root", root, "key", "help"}, 20000);
    EXPECT_EQ(0, keys.status);
    EXPECT_EQ(0u, keys.output.rfind("keys: ", 0)) << keys.output;
    for (const char* name : {"  hand ", "  status+alarm ", "  unlock "})
        EXPECT_NE(std::string::npos, keys.output.find(name)) << keys.output;

    // A second launcher printed "ready" on this one's ports: it now starts nothing and names
    // the port that is taken.
    const systest::RunResult second = systest::runProgram(
        {ZELSIM_PROGRAM, "--without", "modbusd", "--no-autostart"}, 15000, {{}, {}, true});
    EXPECT_EQ(1, second.status) << second.output;
    EXPECT_NE(std::string::npos, second.output.find("TCP port 5432 (service tool) is taken"))
        << second.output;
    EXPECT_EQ(std::string::npos, second.output.find("\nready")) << second.output;

    // Without --root, the variable the launcher prints names the sysroot.
    EXPECT_NE(std::string::npos, header.find("export ZELSIM_ROOT=" + root + "\n")) << header;
    ::setenv("ZELSIM_ROOT", root.c_str(), 1);
    const systest::RunResult named =
        systest::runProgram({ZELSIM_PROGRAM, "ctl", "measure", "mode"}, 20000);
    ::unsetenv("ZELSIM_ROOT");
    EXPECT_EQ(0, named.status) << named.output;
    EXPECT_EQ(0u, named.output.rfind("ok: mode ", 0)) << named.output;
    expectProgramsAlive({"controld", "sigprocd", "paneld"});
}

// Each fault ctl injects that the alarm rules answer, seen in the event log as text: a
// stopped flow (the point's pressure falls), hot water, a silent turbidity sensor and a
// silent PAH sensor. The pH sensor and the draining switch have tests of their own.
TEST_F(CtlSystemTest, InjectedFaultsRaiseTheirAlarms) {
    ASSERT_NO_FATAL_FAILURE(launch({"modbusd", "paneld"}));
    ASSERT_EQ(0u, ctl("measure start").rfind("ok: mode ", 0));
    modeUntil({"sensing"});
    for (const char* fault :
         {"flow 3 off", "water 2 temp 60", "sensor turbidity silent", "sensor pah silent"})
        ASSERT_EQ(std::string("ok: "), ctl(fault).substr(0, 4)) << fault;
    // Each fault with the events that answer it, any one of them. A stopped flow raises low
    // pressure, or low flow when the point is being sampled as its flow stops; either takes
    // the point out of the cycle, so only one of the two comes.
    const std::vector<std::vector<std::string>> raised = {
        {"0x40303090 ALARM: Low pressure in sample point 3",
         "0x4030008e ALARM: Low flow from sample point 3"},
        {"0x4010308a WARNING: High temperature in sample point 2, 60 C"},
        {"0x403000a0 ALARM: Turbidity sensor disconnected"},
        {"0x403000a2 ALARM: PAH sensor disconnected"},
    };
    auto seen = [](const std::string& events, const std::vector<std::string>& anyOf) {
        for (const auto& line : anyOf)
            if (events.find(line) != std::string::npos)
                return true;
        return false;
    };
    std::string events;
    // The sensors count as lost only after their retries: about a minute and a half.
    systest::retryUntil(
        [&] {
            events = ctl("events");
            for (const auto& anyOf : raised)
                if (!seen(events, anyOf))
                    return false;
            return true;
        },
        240000, 2000);
    for (const auto& anyOf : raised)
        EXPECT_TRUE(seen(events, anyOf)) << anyOf.front() << "\n" << events;
}

// Off a terminal nothing followed "ready"; a restarted program was never told it was one,
// and sigprocd, started again, sent no restart report.
TEST_F(CtlSystemTest, StatusLinesIntoAFileAndARestartReported) {
    ASSERT_NO_FATAL_FAILURE(launch({"modbusd"}, false, {"--status-ms", "300"}));
    EXPECT_TRUE(readUntil("\nstatus: point ", 20)) << header;

    // paneld killed: the launcher starts it again, and it reports its restart.
    const size_t paneldAt = header.find("paneld pid ");
    ASSERT_NE(std::string::npos, paneldAt) << header;
    const pid_t paneld = std::atoi(header.c_str() + paneldAt + 11);
    ASSERT_GT(paneld, 0);
    ASSERT_EQ(0, ::kill(paneld, SIGKILL));
    ASSERT_TRUE(readUntil("paneld started again", 30)) << header;
    const std::string events = ctlUntil("events", "The LCP process was restarted");
    EXPECT_NE(std::string::npos, events.find("The LCP process was restarted due to failure"))
        << events;

    // sigprocd did not report its restart.
    const size_t sigprocdAt = header.find("sigprocd pid ");
    ASSERT_NE(std::string::npos, sigprocdAt) << header;
    const pid_t sigprocd = std::atoi(header.c_str() + sigprocdAt + 13);
    ASSERT_GT(sigprocd, 0);
    ASSERT_EQ(0, ::kill(sigprocd, SIGKILL));
    ASSERT_TRUE(readUntil("sigprocd started again", 30)) << header;
    const std::string after = ctlUntil("events", "The SPE process was restarted");
    EXPECT_NE(std::string::npos, after.find("The SPE process was restarted due to failure."))
        << after << logs();
}

// Every stop removed the logs, settings and calibration report.
TEST_F(CtlSystemTest, AKeptSysrootServesTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(launch({"modbusd", "paneld"}, false, {"--keep"}));
    const std::string kept = root;
    ::kill(launcher, SIGTERM);
    EXPECT_TRUE(readUntil("the sysroot stays in " + kept, 30)) << header;
    int status = 0;
    ::waitpid(launcher, &status, 0);
    launcher = -1;
    ::close(output);
    output = -1;
    ASSERT_TRUE(sim::readWholeFile(kept + "/log/controld.log").size() > 0);
    ASSERT_FALSE(sim::readWholeFile(kept + "/settings/current.txt").empty());

    // Started again on it: its logs grow on, and the next stop keeps it again.
    header.clear();
    root.clear();
    children.clear();
    const size_t before = sim::readWholeFile(kept + "/log/controld.log").size();
    ASSERT_NO_FATAL_FAILURE(launch({"modbusd", "paneld"}, false, {"--root", kept}));
    EXPECT_EQ(kept, root);
    EXPECT_NE(std::string::npos, header.find("(kept from before)")) << header;
    EXPECT_GT(sim::readWholeFile(kept + "/log/controld.log").size(), before);
    EXPECT_EQ(0u, ctl("measure mode").rfind("ok: mode ", 0));
}

// Written for a kept sysroot that ignored --no-autostart: the AutoStartEnabled kept from a
// run with autostart won, and measuring started by itself a few seconds after "ready".
TEST_F(CtlSystemTest, AKeptSysrootStartsInStandbyWithNoAutostart) {
    ASSERT_NO_FATAL_FAILURE(launch({"modbusd", "paneld"}, true, {"--keep"}));
    const std::string kept = root;
    EXPECT_NE(std::string::npos, modeUntil({"starting", "sensing"}).find("ing\n")) << logs();
    ::kill(launcher, SIGTERM);
    EXPECT_TRUE(readUntil("the sysroot stays in " + kept, 30)) << header;
    ::waitpid(launcher, nullptr, 0);
    launcher = -1;
    ::close(output);
    output = -1;

    header.clear();
    root.clear();
    children.clear();
    ASSERT_NO_FATAL_FAILURE(launch({"modbusd", "paneld"}, false, {"--root", kept}));
    ASSERT_EQ(kept, root);
    // The controller took the option: the setting it announces to a new peer is off.
    systest::SstPeer peer;
    ASSERT_TRUE(peer.connect(root + "/tmp/sst_sock", 20)) << logs();
    std::optional<bool> autoStart;
    ASSERT_TRUE(peer.waitFor(
        [&](unsigned short id, const Var& v) {
            ParameterValueRecord record;
            if (id != Signal::ZEZ_USER_PAR_CURRENT ||
                ParameterValueRecord::parse(v, record) != ParameterValueRecord::Status::Ok ||
                record.id != kAutoStartEnabled)
                return false;
            autoStart = record.value.toBoolType();
            return true;
        },
        kCtlWaitMs))
        << logs();
    EXPECT_EQ(std::optional<bool>(false), autoStart);
    EXPECT_EQ("ok: mode standby\n", ctl("measure mode"));
    // The rest of the kept settings stays: the sample points the first run enabled.
    const std::string settings = sim::readWholeFile(kept + "/settings/current.txt");
    EXPECT_NE(std::string::npos, settings.find("\"AutoStartEnabled\": false")) << settings;
    EXPECT_NE(std::string::npos, settings.find("\"InfoTPA4Enable\": true")) << settings;
}

} // namespace
