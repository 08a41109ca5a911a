// The wired-up devices fed by the world, driven by hand: the world reacts to the pumps and
// valves the product sets, and the fault commands reach the devices.
#include "simcommon/Files.h"
#include "simcommon/SysRoot.h"
#include "simlauncher/Instrument.h"
#include "simlauncher/Launcher.h"
#include "simlauncher/Setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string& root() {
    return sim::SysRoot::get().path();
}

void setOutput(int gpio, int level) {
    sim::SysRoot::get().writeFile("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value",
                                  std::to_string(level));
}

// Every change written to an input line's FIFO since the last call.
std::string inputChanges(int gpio) {
    const std::string path = root() + "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    std::string out;
    char buf[64];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    if (fd >= 0)
        ::close(fd);
    return out;
}

class InstrumentTest : public ::testing::Test {
protected:
    // The lines an earlier test set (a pump left on) would start this one's world.
    const bool freshLines = [] {
        std::filesystem::remove_all(root() + "/sys/class/gpio");
        return true;
    }();
    sim::Instrument instrument{root(), sim::Instrument::Timing{1000, 1000}};
};

TEST_F(InstrumentTest, TheWaterFollowsThePumpsAndTheOpenValve) {
    // No pump runs: no point flows and the pressure falls, but never below zero.
    instrument.step(1.0);
    EXPECT_EQ("10", inputChanges(sim::Wiring::flowSwitch)); // the level at start, then no flow
    EXPECT_EQ("0", inputChanges(sim::Wiring::relays[2]));   // no relay has tripped
    EXPECT_FALSE(instrument.world.water(2).flowing);
    EXPECT_FLOAT_EQ(1100.0f, instrument.world.water(2).pressureMbar);
    for (int i = 0; i < 5; ++i)
        instrument.step(1.0);
    EXPECT_FLOAT_EQ(0.0f, instrument.world.water(2).pressureMbar);

    // Pump and valve of point 3: the sensors see point 3, and it flows at full pressure.
    setOutput(sim::Wiring::pumps[2], 1);
    setOutput(sim::Wiring::valves[2], 1);
    instrument.step(0.2);
    EXPECT_EQ(3, instrument.world.sensedPoint());
    EXPECT_NE(std::string::npos, instrument.status().find("pumps 3 valve 3"));
    EXPECT_TRUE(instrument.world.water(3).flowing);
    EXPECT_FLOAT_EQ(1500.0f, instrument.world.water(3).pressureMbar);
    EXPECT_FALSE(instrument.world.water(2).flowing);
    EXPECT_EQ("1", inputChanges(sim::Wiring::flowSwitch));

    // Stopping the flow at the sensed point opens its flow switch once; a second step
    // writes no repeated level.
    EXPECT_EQ("ok: flow 3 off\n", instrument.command("flow 3 off"));
    instrument.step(0.2);
    EXPECT_FALSE(instrument.world.water(3).flowing);
    EXPECT_EQ("0", inputChanges(sim::Wiring::flowSwitch));
    EXPECT_NE(std::string::npos, instrument.status().find("NO FLOW"));
    EXPECT_NE(std::string::npos, instrument.status().find("flow3:off"));

    // A tripped relay raises its input while the water still flows, once.
    instrument.command("flow 3 on");
    instrument.step(0.2);
    EXPECT_EQ("ok: relay 3 trip\n", instrument.command("relay 3 trip"));
    EXPECT_EQ("1", inputChanges(sim::Wiring::relays[2]));
    instrument.step(0.2);
    EXPECT_EQ("", inputChanges(sim::Wiring::relays[2]));
    EXPECT_TRUE(instrument.world.water(3).flowing);
}

TEST_F(InstrumentTest, CommandsChangeTheWorldOrExplainTheirUse) {
    struct Case {
        const char* line;
        const char* replyStart;
    } const cases[] = {
        {"air 7.5", "ok: air 7.5"},
        {"board 61", "ok: board 61"},
        {"water 1 ph 9.25", "ok: water 1 ph 9.25"},
        {"sensor turbidity stuck", "ok: turbidity sensor stuck"},
        {"sensor pah frame", "ok: pah sensor frame"},
        {"sensor ph crc", "ok: ph sensor crc"},
        {"sensor ph ok", "ok: ph sensor ok"},
        {"adc saturate", "ok: adc saturate"},
        // Errors name the use of the command; nothing changes.
        {"sensor pah crc", "error: crc does not apply to the pah sensor"},
        {"sensor turbidity frame", "error: frame does not apply"},
        {"sensor oxygen silent", "error: usage: sensor turbidity|ph|pah"},
        {"flow 5 off", "error: usage: flow POINT"},
        {"flow 1 maybe", "error: usage: flow POINT"},
        {"relay 0 trip", "error: usage: relay POINT"},
        {"air lots", "error: usage: air BAR"},
        {"air 1e", "error: usage: air BAR"},
        {"water 2 ph", "error: usage: water POINT"},
        {"reboot", "error: unknown command 'reboot'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(0u, instrument.command(c.line).rfind(c.replyStart, 0))
            << c.line << " -> " << instrument.command(c.line);

    EXPECT_FLOAT_EQ(7.5f, instrument.world.airPressureBar());
    EXPECT_FLOAT_EQ(9.25f, instrument.world.water(1).pH);
    EXPECT_EQ("61000\n", sim::SysRoot::get().readFile("/sys/class/hwmon/hwmon0/temp1_input"));
    const std::string status = instrument.status();
    EXPECT_NE(std::string::npos, status.find("turbidity:stuck pah:frame adc:saturated")) << status;
    EXPECT_EQ(std::string::npos, status.find("ph:")) << status;
    // Every command has its line of help.
    for (const char* verb : {"sensor", "flow", "air", "relay", "water", "board", "adc"})
        EXPECT_NE(std::string::npos, instrument.command("help").find(std::string("\n") + verb))
            << verb;
}

TEST(ControlServer, AnswersEachCommandAndReportsAMissingInstrument) {
    const std::string path = root() + "/ctl-test.sock";
    {
        sim::ControlServer server(path, [](const std::string& line) { return "got " + line; });
        EXPECT_EQ("got flow 1 off", sim::ControlServer::request(path, "flow 1 off"));
        EXPECT_EQ("got ", sim::ControlServer::request(path, ""));
    }
    EXPECT_EQ(0u, sim::ControlServer::request(path, "help").rfind("error: no instrument", 0));
}

TEST(Programs, StopAllEndsEveryChildEvenOneThatIgnoresSigterm) {
    sim::Programs programs;
    const std::string log = root() + "/child.log";
    // The shell writes its pid once it has set its trap, so the stop cannot come before.
    ASSERT_TRUE(programs.start("stubborn", "/bin/sh",
                               {"-c", "trap '' TERM; echo up; while :; do sleep 1; done"}, {},
                               log));
    ASSERT_TRUE(programs.start("quick", "/bin/sh", {"-c", "exec sleep 60"}, {}, log));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sim::SysRoot::get().readFile("/child.log").find("up") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        ::usleep(1000);
    programs.stopAll(200);
    for (const auto& c : programs.children()) {
        EXPECT_FALSE(c.running) << c.name;
        EXPECT_EQ(-1, ::kill(c.pid, 0)) << c.name;
    }
}

// Reaps at the given time until a line holding text comes; the lines, empty at the deadline.
std::vector<std::string> reapUntil(sim::Programs& programs, const std::string& text,
                                   sim::Programs::Clock::time_point at) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> seen;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto& line : programs.reap(at))
            seen.push_back(line);
        for (const auto& line : seen)
            if (line.find(text) != std::string::npos)
                return seen;
        ::usleep(1000); // polling a child's end: nothing to wait on but the clock
    }
    return {};
}

TEST(Programs, AProgramThatEndsStartsAgainAfterItsDelayAndAtMostItsBurstPerInterval) {
    sim::Programs programs({1000, 2, 60000});
    const std::string log = root() + "/again.log";
    std::remove(log.c_str()); // this run's starts only
    ASSERT_TRUE(
        programs.start("quitter", "/bin/sh", {"-c", "echo run >>" + log + "; exit 3"}, {}, log));
    const pid_t first = programs.children()[0].pid;
    const auto t0 = sim::Programs::Clock::now();

    auto lines = reapUntil(programs, "quitter ended: status 3", t0);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("started again in 1000 ms")) << lines[0];
    // Not before its delay.
    EXPECT_TRUE(programs.reap(t0 + std::chrono::milliseconds(999)).empty());
    EXPECT_FALSE(programs.children()[0].running);

    const auto t1 = t0 + std::chrono::milliseconds(1000);
    lines = reapUntil(programs, "quitter started again: pid", t1);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(first, programs.children()[0].pid);
    lines = reapUntil(programs, "ended", t1);
    ASSERT_FALSE(lines.empty());
    const auto t2 = t1 + std::chrono::milliseconds(1000);
    ASSERT_FALSE(reapUntil(programs, "started again: pid", t2).empty());
    // Its third end within the minute: it stays down.
    lines = reapUntil(programs, "ended", t2);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("not started again")) << lines[0];
    EXPECT_TRUE(programs.reap(t2 + std::chrono::seconds(5)).empty());
    EXPECT_FALSE(programs.children()[0].running);
    EXPECT_EQ(2, programs.children()[0].restartCount);
    const std::string runs = sim::readWholeFile(log);
    EXPECT_EQ(3, std::count(runs.begin(), runs.end(), '\n')) << runs;
}

TEST(Programs, AStartAgainThatIsStillDueIsDroppedByTheStop) {
    sim::Programs programs({1000, 5, 60000});
    ASSERT_TRUE(programs.start("quitter", "/bin/sh", {"-c", "exit 0"}, {}, root() + "/stop.log"));
    const auto t0 = sim::Programs::Clock::now();
    ASSERT_FALSE(reapUntil(programs, "started again in", t0).empty());
    programs.stopAll(200);
    EXPECT_TRUE(programs.reap(t0 + std::chrono::seconds(2)).empty());
    EXPECT_FALSE(programs.children()[0].running);
    EXPECT_EQ(0, programs.children()[0].restartCount);
}

TEST(LaunchOptions, ReadsTimingsAndRefusesWhatItDoesNotKnow) {
    const auto o = sim::parseLaunchOptions({"--sampling-ms", "3000", "--settling-ms", "500",
                                            "--without", "modbusd", "--no-autostart"});
    EXPECT_EQ("", o.error);
    EXPECT_EQ(3000, o.samplingMs);
    EXPECT_EQ(500, o.settlingMs);
    EXPECT_FALSE(o.autoStart);
    ASSERT_EQ(1u, o.without.size());
    const std::string settings = sim::demoSettings(o);
    EXPECT_NE(std::string::npos, settings.find("\"SamplingTime\": 3000")) << settings;
    EXPECT_NE(std::string::npos, settings.find("\"InfoTPA4Enable\": true")) << settings;
    for (auto args :
         {std::vector<std::string>{"--sampling-ms", "0"},
          std::vector<std::string>{"--sampling-ms", "fast"}, std::vector<std::string>{"--bogus"}})
        EXPECT_NE("", sim::parseLaunchOptions(args).error) << args[0];
    // The shadow entries hold hashes, never the password itself.
    const std::string shadow = sim::demoShadow("secret");
    EXPECT_EQ(0u, shadow.find("root:$6$"));
    EXPECT_EQ(std::string::npos, shadow.find("secret"));
}

} // namespace
