// The wired-up devices fed by the world, driven by hand: the world reacts to the pumps and
// valves the product sets, and the fault commands reach the devices.
#include "simcommon/Files.h"
#include "simcommon/SysRoot.h"
#include "simlauncher/Instrument.h"
#include "simlauncher/Launcher.h"
#include "simlauncher/LogPump.h"
#include "simlauncher/ServiceTool.h"
#include "simlauncher/Setup.h"
#include "simlauncher/StatusLine.h"
#include "simlauncher/UsbStick.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Signal.h"
#include "basis/SignalFrame.h"
#include "records/EventMsg.h"
#include "records/MeasurementRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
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

class InstrumentTest : public ::testing::Test {
protected:
    ~InstrumentTest() override {
        for (auto& [gpio, fd] : readers)
            ::close(fd);
    }

    // Every change written to an input line's FIFO since the last call. Each line has one
    // reader, opened before the first step; what came before (the level the instrument wrote at
    // its start, and the present level the stand-in gives each reader at its open) is taken
    // here once.
    std::string inputChanges(int gpio) {
        std::string out;
        char buf[64];
        ssize_t n;
        const int fd = readers.at(gpio);
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

    // The lines an earlier test set (a pump left on) would start this one's world.
    const bool freshLines = [] {
        std::filesystem::remove_all(root() + "/sys/class/gpio");
        return true;
    }();
    sim::Instrument instrument{root(), sim::Instrument::Timing{1000, 1000}};
    const std::map<int, int> readers = [] {
        std::map<int, int> fds;
        std::vector<int> lines{sim::Wiring::flowSwitch};
        lines.insert(lines.end(), std::begin(sim::Wiring::relays), std::end(sim::Wiring::relays));
        for (int gpio : lines) {
            const std::string path =
                root() + "/sys/class/gpio/gpio" + std::to_string(gpio) + "/value";
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            std::string levels;
            char buf[8];
            ssize_t n;
            for (pollfd p{fd, POLLIN, 0}; fd >= 0 && levels.size() < 2 && ::poll(&p, 1, 5000) == 1;)
                if ((n = ::read(fd, buf, sizeof buf)) > 0)
                    levels.append(buf, static_cast<size_t>(n));
            const char start = gpio == sim::Wiring::flowSwitch ? '1' : '0';
            EXPECT_EQ(levels, std::string(2, start)) << "line " << gpio;
            fds[gpio] = fd;
        }
        return fds;
    }();
};

TEST_F(InstrumentTest, TheWaterFollowsThePumpsAndTheOpenValve) {
    // No pump runs: no point flows and the pressure falls, but never below zero.
    instrument.step(1.0);
    EXPECT_EQ("0", inputChanges(sim::Wiring::flowSwitch)); // no flow
    EXPECT_EQ("", inputChanges(sim::Wiring::relays[2]));   // no relay has tripped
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
        {"board lots", "error: usage: board CELSIUS"},
        {"board 1e", "error: usage: board CELSIUS"},
        {"water 2 ph", "error: usage: water POINT"},
        // What no sensor could report is refused, with the range it can.
        {"water 1 ph -3", "error: ph -3 is outside what the sensor can report (0 to 14 pH)"},
        {"water 1 ph 14.5", "error: ph 14.5 is outside"},
        {"water 3 turbidity 4001", "error: turbidity 4001 is outside what the sensor can "
                                   "report (0 to 4000 FNU)"},
        {"water 2 pah -0.1", "error: pah -0.1 is outside what the sensor can report (0 to 500 "
                             "ug/l)"},
        {"water 4 temp 101", "error: temp 101 is outside what the sensor can report (0 to 100 C)"},
        {"board -41", "error: board -41 is outside what the sensor can report (-40 to 125 C)"},
        // Nothing reads the compressed air: there is no command for it.
        {"air 9.5", "error: unknown command 'air'"},
        {"reboot", "error: unknown command 'reboot'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(0u, instrument.command(c.line).rfind(c.replyStart, 0))
            << c.line << " -> " << instrument.command(c.line);

    EXPECT_FLOAT_EQ(9.25f, instrument.world.water(1).pH);
    EXPECT_FLOAT_EQ(15.0f, instrument.world.water(4).temperatureC); // the refused value left it
    EXPECT_EQ("61000\n", sim::SysRoot::get().readFile("/sys/class/hwmon/hwmon0/temp1_input"));
    const std::string status = instrument.status();
    EXPECT_NE(std::string::npos, status.find("turbidity:stuck pah:frame adc:saturated")) << status;
    EXPECT_EQ(std::string::npos, status.find("ph:")) << status;
    // Every command has its line of help.
    for (const char* verb : {"sensor", "flow", "relay", "water", "board", "adc"})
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

// A program started again was never told so (ZEL_RESTART), so no restart was ever reported.
TEST(Programs, AProgramThatEndsStartsAgainAfterItsDelayAndAtMostItsBurstPerInterval) {
    sim::Programs programs({1000, 2, 60000});
    const std::string log = root() + "/again.log";
    const std::string runs = root() + "/again.runs";
    std::remove(runs.c_str()); // this run's starts only
    // The launcher's own restart mark must not reach a first start.
    ::setenv("ZEL_RESTART", "7", 1);
    ASSERT_TRUE(programs.start("quitter", "/bin/sh",
                               {"-c", "echo \"run ${ZEL_RESTART:-none}\" >>" + runs + "; exit 3"},
                               {}, log));
    ::unsetenv("ZEL_RESTART");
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
    EXPECT_EQ("run none\nrun 1\nrun 1\n", sim::readWholeFile(runs));
}

// The logs held colour codes, every line twice (its syslog copy behind the tag) and no time.
TEST(LogLines, OneStampedCopyOfEachLineWithoutColour) {
    sim::LogLines lines;
    const std::time_t at = 1700000000;
    std::tm parts{};
    localtime_r(&at, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    const std::string t = std::string(stamp) + ".042 ";
    // A line split across reads comes out whole, once its end is there.
    EXPECT_EQ("", lines.feed("Starting contr", at, 42));
    EXPECT_EQ(t + "Starting controller\n",
              lines.feed("oller\n\nZEZ: Starting controller\n", at, 42));
    struct Case {
        const char* in;
        std::string out;
    } const cases[] = {
        {"\x1b[32mD: \x1b[0mMain: up\n", t + "D: Main: up\n"},
        {"\x1b[31mE: Link lost\x1b[0m   (a.cpp:3  f(...))\n",
         t + "E: Link lost   (a.cpp:3  f(...))\n"},
        {"x=5\nZEZ[12]: x=5\n", t + "x=5\n"},
        // Not a copy: another text behind the tag, or a tag with a blank in it.
        {"a\nZEZ: b\n", t + "a\n" + t + "ZEZ: b\n"},
        {"a\nsome words: a\n", t + "a\n" + t + "some words: a\n"},
        // A line said twice on purpose, then its copy: both lines stay, one copy goes.
        {"c\nc\nLCP: c\n", t + "c\n" + t + "c\n"},
        {"  \n\r\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, lines.feed(c.in, at, 42)) << c.in;
    EXPECT_EQ("", lines.feed("last words", at, 42));
    EXPECT_EQ(t + "last words\n", lines.finish(at, 42));
    EXPECT_EQ("", lines.finish(at, 42));
}

TEST(Programs, AProgramsOutputReachesItsLogStamped) {
    const std::string log = root() + "/pumped.log";
    std::remove(log.c_str());
    {
        sim::Programs programs;
        ASSERT_TRUE(programs.start("talker", "/bin/sh",
                                   {"-c", "printf '\\033[32mhello\\033[0m\\nZEZ: hello\\n'; "
                                          "echo err >&2; printf tail"},
                                   {}, log));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (programs.reap().empty() && std::chrono::steady_clock::now() < deadline)
            ::usleep(1000); // polling a child's end: nothing to wait on but the clock
        programs.stopAll(200);
    } // the pump takes in the last bytes as it goes
    const std::string text = sim::readWholeFile(log);
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);)
        rows.push_back(row);
    ASSERT_EQ(3u, rows.size()) << text;
    // "yyyy-mm-dd hh:mm:ss.mmm " before each line.
    const char* const bodies[] = {"hello", "err", "tail"};
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_GT(rows[i].size(), 24u) << rows[i];
        EXPECT_EQ('-', rows[i][4]) << rows[i];
        EXPECT_EQ('.', rows[i][19]) << rows[i];
        EXPECT_EQ(bodies[i], rows[i].substr(24)) << rows[i];
    }
}

TEST(ControlServer, CtlFindsTheInstrumentGivenNamedOrAloneRunning) {
    const std::string dir = root() + "/search";
    sim::makeDirs(dir + "/zelA/sim");
    sim::makeDirs(dir + "/zelB/sim");
    sim::makeDirs(dir + "/zelGone/sim"); // a sysroot whose instrument has ended
    std::string why;
    EXPECT_EQ("/given", sim::instrumentRoot("/given", "/named", dir, why));
    EXPECT_EQ("/named", sim::instrumentRoot("", "/named", dir, why));
    EXPECT_EQ("", sim::instrumentRoot("", "", dir, why));
    EXPECT_NE(std::string::npos, why.find("no running instrument")) << why;
    {
        const auto reply = [](const std::string&) { return std::string("ok\n"); };
        sim::ControlServer a(sim::ControlServer::socketIn(dir + "/zelA"), reply);
        EXPECT_EQ(dir + "/zelA", sim::instrumentRoot("", nullptr, dir, why));
        sim::ControlServer b(sim::ControlServer::socketIn(dir + "/zelB"), reply);
        why.clear();
        EXPECT_EQ("", sim::instrumentRoot("", nullptr, dir, why));
        EXPECT_NE(std::string::npos,
                  why.find("several instruments are running: " + dir + "/zelA " + dir + "/zelB"))
            << why;
    }
    EXPECT_EQ("", sim::instrumentRoot("", nullptr, dir, why));
}

// The log readers' text, from replies built as the controller builds them (short form).
TEST(ServiceToolText, EventAndMeasurementRecordsAsLines) {
    const auto reply = [](std::uint32_t first, const std::vector<const ZELSerializeable*>& recs) {
        ByteBuf buf(65000);
        ByteStream out(&buf);
        const std::uint32_t head[2] = {first, static_cast<std::uint32_t>(recs.size())};
        out.write(reinterpret_cast<const char*>(head), sizeof head);
        for (const auto* r : recs)
            out << *r;
        out.flush();
        return std::string(reinterpret_cast<const char*>(buf.data()), buf.bytesWritten());
    };
    EventMsg started(TimeStamp(1700000000), GpsLocation(NAN, NAN, NAN, NAN), 0x70002023);
    started.setInt32(0, 0);
    started.setInt32(1, 12);
    started.setClient(0);
    EventMsg alarm(TimeStamp(1700000060), GpsLocation(NAN, NAN, NAN, NAN), 0x4030009e);
    alarm.setClient(0);
    EXPECT_EQ("2023-11-14 22:13:20 0x70002023 Notification: Event Log started. History "
              "available from ID #0, count 12.\n"
              "2023-11-14 22:14:20 0x4030009e ALARM: " +
                  alarm.asText() + "\n",
              sim::eventLines(reply(7, {&started, &alarm})));
    MeasurementRecord m;
    m.setClient(0);
    m.setValue(MeasurementRecord::SAMPLE_POINT, 2);
    m.setValue(MeasurementRecord::PH, 7.25f);
    const std::string line = sim::measurementLines(reply(0, {&m}));
    EXPECT_EQ(0u, line.rfind("1970-01-01 00:00:00  Sample Point 2", 0)) << line;
    EXPECT_NE(std::string::npos,
              line.find(std::string("  ") + MeasurementRecord::ColumnTitle(MeasurementRecord::PH) +
                        " 7.25"))
        << line;
    EXPECT_EQ(std::string::npos, line.find("nan")) << line;
    // A reply cut short gives the records it holds whole.
    const std::string whole = reply(7, {&started, &alarm});
    const std::string cut = sim::eventLines(whole.substr(0, whole.size() - 3));
    EXPECT_EQ(1, std::count(cut.begin(), cut.end(), '\n')) << cut;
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
    const auto kept = sim::parseLaunchOptions({"--root", "/tmp/zelkept", "--status-ms", "500"});
    EXPECT_EQ("/tmp/zelkept", kept.root);
    EXPECT_TRUE(kept.keep); // a sysroot given is kept
    EXPECT_EQ(500, kept.statusMs);
    EXPECT_TRUE(sim::parseLaunchOptions({"--keep"}).keep);
    EXPECT_EQ(0, sim::parseLaunchOptions({"--status-ms", "0"}).statusMs); // no status line
    EXPECT_FALSE(sim::parseLaunchOptions({}).keep);
    // The help gives each option its meaning and its default.
    const std::string usage = sim::launchUsage();
    for (const char* option :
         {"--sampling-ms MS", "--settling-ms MS", "--no-autostart", "--without PROGRAM",
          "--step-ms MS", "--status-ms MS", "--keep", "--root DIR", "ZELSIM_ROOT"})
        EXPECT_NE(std::string::npos, usage.find(option)) << option;
    for (const char* fallback :
         {"(default 20000)", "(default 10000)", "(default 200)", "(default: it is removed)"})
        EXPECT_NE(std::string::npos, usage.find(fallback)) << fallback;
    for (auto args :
         {std::vector<std::string>{"--sampling-ms", "0"},
          std::vector<std::string>{"--sampling-ms", "fast"}, std::vector<std::string>{"--bogus"}})
        EXPECT_NE("", sim::parseLaunchOptions(args).error) << args[0];
    // The shadow entries hold hashes, never the password itself.
    const std::string shadow = sim::demoShadow("secret");
    EXPECT_EQ(0u, shadow.find("root:$6$"));
    EXPECT_EQ(std::string::npos, shadow.find("secret"));
}

// Written for a kept sysroot that ignored --no-autostart: its kept AutoStartEnabled won, and
// measuring started by itself.
TEST(LaunchOptions, TheOptionsGivenHoldOnAKeptSysrootAndTheRestOfItsSettingsStay) {
    const std::string dir = root() + "/kept-settings";
    sim::removeTree(dir);
    sim::makeDirs(dir);
    const auto write = [&](const char* name, const std::string& text) {
        FILE* f = std::fopen((dir + name).c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    const std::string kept = "{\"AutoStartEnabled\": true, \"SamplingTime\": 7000, "
                             "\"SettlingTime\": 800, \"InfoTPA2Enable\": false, "
                             "\"ConfigurationVersion\": 13}";
    struct Case {
        std::vector<std::string> args;
        const char* autoStart; // what both sets then hold
        const char* sampling;
        const char* settling;
    };
    const Case cases[] = {
        {{"--no-autostart"}, "false", "7000", "800"},
        {{"--sampling-ms", "1500", "--settling-ms", "300"}, "true", "1500", "300"},
        {{"--keep"}, "true", "7000", "800"}, // nothing given: the kept settings stand
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ASSERT_NO_FATAL_FAILURE(write("/user.txt", kept));
        ASSERT_NO_FATAL_FAILURE(write("/current.txt", kept));
        const sim::LaunchOptions o = sim::parseLaunchOptions(c.args);
        ASSERT_EQ("", o.error);
        EXPECT_EQ("", sim::applyGivenSettings(o, dir));
        for (const char* set : {"/user.txt", "/current.txt"}) {
            SCOPED_TRACE(set);
            const std::string text = sim::readWholeFile(dir + set);
            EXPECT_NE(std::string::npos,
                      text.find(std::string("\"AutoStartEnabled\": ") + c.autoStart))
                << text;
            EXPECT_NE(std::string::npos, text.find(std::string("\"SamplingTime\": ") + c.sampling))
                << text;
            EXPECT_NE(std::string::npos, text.find(std::string("\"SettlingTime\": ") + c.settling))
                << text;
            EXPECT_NE(std::string::npos, text.find("\"InfoTPA2Enable\": false")) << text;
            EXPECT_NE(std::string::npos, text.find("\"ConfigurationVersion\": 13")) << text;
        }
    }
    // A set that is not there is not made; one that cannot be read is named.
    ::unlink((dir + "/user.txt").c_str());
    EXPECT_EQ("", sim::applyGivenSettings(sim::parseLaunchOptions({"--no-autostart"}), dir));
    EXPECT_NE(0, ::access((dir + "/user.txt").c_str(), F_OK));
    ASSERT_NO_FATAL_FAILURE(write("/current.txt", "{ not json"));
    EXPECT_NE(std::string::npos,
              sim::applyGivenSettings(sim::parseLaunchOptions({"--no-autostart"}), dir)
                  .find(dir + "/current.txt"));
    sim::removeTree(dir);
}

// "--without foo" was taken and every program started.
TEST(LaunchOptions, AnUnknownProgramToLeaveOutIsRefusedWithTheNames) {
    const auto o = sim::parseLaunchOptions({"--without", "modbusd", "--without", "foo"});
    EXPECT_NE(std::string::npos, o.error.find("'foo'")) << o.error;
    for (const auto& entry : sim::programTable())
        EXPECT_NE(std::string::npos, o.error.find(entry.name)) << o.error;
    EXPECT_EQ("", sim::parseLaunchOptions({"--without", "paneld"}).error);
}

// A second launcher printed "ready" on the first one's ports: the ports it names are checked
// before anything starts.
TEST(LaunchPorts, TheNamedPortsFollowTheProgramsAndATakenOneIsNamed) {
    auto ports = [](const sim::LaunchOptions& o, bool asRoot) {
        std::string out;
        for (const auto& p : sim::launchPorts(o, asRoot))
            out += std::to_string(p.port) + " ";
        return out;
    };
    EXPECT_EQ("5432 1522 1502 ", ports(sim::parseLaunchOptions({}), false));
    EXPECT_EQ("5432 1522 502 1502 ", ports(sim::parseLaunchOptions({}), true));
    EXPECT_EQ("1502 ", ports(sim::parseLaunchOptions({"--without", "controld"}), false));
    EXPECT_EQ("", ports(sim::parseLaunchOptions({"--without", "controld", "--without", "modbusd"}),
                        false));

    // A port some other socket listens on (any free one, given by the kernel).
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(held, 1));
    ASSERT_EQ(0, ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length));
    const int port = ntohs(address.sin_port);
    const std::string taken = sim::takenPort({{port, "test server"}});
    EXPECT_NE(std::string::npos, taken.find("TCP port " + std::to_string(port) + " (test server)"))
        << taken;
    ::close(held);
    EXPECT_EQ("", sim::takenPort({{port, "test server"}}));
}

// The status line of about 165 characters added a line at every refresh on a terminal of 100
// columns: its fields are fitted to the width and each refresh draws over the last one.
TEST(StatusBlock, FitsTheWidthAndRedrawsInPlace) {
    sim::Instrument instrument{root(), sim::Instrument::Timing{1000, 1000}};
    ASSERT_EQ("ok: ph sensor silent\n", instrument.command("sensor ph silent"));
    std::vector<std::string> fields = instrument.statusFields();
    fields.push_back("running: controld sigprocd modbusd cmdrunner paneld");
    size_t whole = 0;
    for (const auto& f : fields)
        whole += f.size() + 3;
    ASSERT_GT(whole, 140u);
    for (int width : {40, 80, 100, 200}) {
        const auto lines = sim::StatusBlock::fit(fields, width);
        std::string joined;
        for (const auto& line : lines) {
            EXPECT_LT(line.size(), static_cast<size_t>(width)) << line;
            joined += line + " | ";
        }
        if (width >= 100) { // no field cut short: every one is there
            for (const auto& f : fields)
                EXPECT_NE(std::string::npos, joined.find(f)) << width << ": " << f;
        }
    }
    EXPECT_EQ(1u, sim::StatusBlock::fit(fields, 250).size());
    EXPECT_EQ("abcde...", sim::StatusBlock::fit({"abcdefghijkl"}, 9).at(0));

    // Two lines at 100 columns; the next refresh goes up one line first and clears down.
    sim::StatusBlock block;
    const std::string first = block.redraw(fields, 100);
    EXPECT_EQ(1, std::count(first.begin(), first.end(), '\n')) << first;
    EXPECT_EQ(0u, first.find("\r\033[J")) << first;
    const std::string second = block.redraw(fields, 100);
    EXPECT_EQ(0u, second.find("\r\033[1A\033[J")) << second;
    // A message takes the block's place; the block after it starts afresh.
    EXPECT_EQ("\r\033[1A\033[J", block.clear());
    EXPECT_EQ(0u, block.redraw(fields, 100).find("\r\033[J"));

    // After a resize the status line left one stale copy above it: a terminal made narrower
    // wraps the lines drawn before, and the refresh goes up over every row they now take.
    struct Resize {
        int from, to;
        const char* up; // what the refresh at the new width starts with
    };
    const std::vector<std::string> wide = sim::StatusBlock::fit(fields, 200);
    ASSERT_EQ(1u, wide.size());
    const size_t length = wide[0].size(); // one line of 141 or more
    const std::string wrapped = "\r\033[" + std::to_string((length + 69) / 70 - 1) + "A\033[J";
    const Resize resizes[] = {
        {200, 200, "\r\033[J"},     // one line, as it was
        {200, 70, wrapped.c_str()}, // the long line now wraps
        {70, 200, nullptr},         // wider: lines of under 70 columns keep a row each
    };
    for (const Resize& r : resizes) {
        SCOPED_TRACE(std::to_string(r.from) + " to " + std::to_string(r.to));
        sim::StatusBlock b;
        const auto before = sim::StatusBlock::fit(fields, r.from);
        b.redraw(fields, r.from);
        const std::string expected =
            r.up != nullptr ? r.up : "\r\033[" + std::to_string(before.size() - 1) + "A\033[J";
        EXPECT_EQ(0u, b.redraw(fields, r.to).find(expected));
    }
}

// No USB stick could be put in but by making its mount point by hand.
TEST(UsbStick, InsertedRemovedAndListedWithoutLosingItsFiles) {
    const std::string mount = root() + "/media/usbhd-sda1";
    std::filesystem::remove_all(mount);
    std::filesystem::remove_all(root() + "/sim/usb-stick");
    EXPECT_EQ("no stick inserted\n", sim::usbCommand(root(), "ls"));
    EXPECT_EQ(0u, sim::usbCommand(root(), "remove").rfind("error: ", 0));
    EXPECT_EQ(0u, sim::usbCommand(root(), "insert").rfind("ok: stick inserted at " + mount, 0));
    EXPECT_EQ(0u, sim::usbCommand(root(), "insert").rfind("error: ", 0));
    EXPECT_TRUE(std::filesystem::is_directory(mount));
    EXPECT_NE(std::string::npos, sim::usbCommand(root(), "ls").find("(empty)"));

    std::filesystem::create_directories(mount + "/Diagnostics");
    for (const auto& [file, text] :
         {std::pair<std::string, std::string>{"/Diagnostics/current.txt", "12345"},
          {"/Measurementlog.csv", "a;b\n"}}) {
        FILE* f = std::fopen((mount + file).c_str(), "w");
        ASSERT_NE(nullptr, f) << file;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    const std::string listed = sim::usbCommand(root(), "ls");
    EXPECT_NE(std::string::npos, listed.find("         4  Measurementlog.csv\n")) << listed;
    EXPECT_NE(std::string::npos, listed.find("         5  Diagnostics/current.txt\n")) << listed;

    EXPECT_EQ(0u, sim::usbCommand(root(), "remove").rfind("ok: stick removed", 0));
    EXPECT_FALSE(std::filesystem::exists(mount)); // the programs find no stick
    EXPECT_NE(std::string::npos, sim::usbCommand(root(), "ls").find("Measurementlog.csv"));
    EXPECT_EQ(0u, sim::usbCommand(root(), "insert").rfind("ok: ", 0));
    EXPECT_EQ("12345", sim::readWholeFile(mount + "/Diagnostics/current.txt"));
    EXPECT_EQ(0u, sim::usbCommand(root(), "eject").rfind("error: usage: ", 0));
}

// A controller's service-tool socket that answers every USER_ZEZ_GET_STATE with standby and
// sends a broadcast frame every few milliseconds to each client, as the controller does at
// rest; it counts the connections it accepted and those that ended.
class FakeSstController {
public:
    explicit FakeSstController(const std::string& dir) : path(dir + "/tmp/sst_sock") {
        sim::makeDirs(dir + "/tmp");
        ::unlink(path.c_str());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = listening >= 0 &&
             ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listening, 4) == 0;
        thread = std::thread([this] { serve(); });
    }
    ~FakeSstController() {
        stop = true;
        thread.join();
        ::close(listening);
        for (int fd : clients)
            ::close(fd);
        ::unlink(path.c_str());
    }
    // Closes every client's connection, as a controller that ends does.
    void dropClients() { dropping = true; }

    bool ok = false;
    std::atomic<int> accepted{0};
    std::atomic<int> ended{0};

private:
    void serve() {
        SignalFrameBuffer broadcast;
        broadcast.build(Signal::ZEZ_USER_STATE_CHANGED, Var(0));
        std::map<int, SignalFrameReader> readers;
        while (!stop) {
            std::vector<pollfd> fds{{listening, POLLIN, 0}};
            for (int fd : clients)
                fds.push_back({fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 5);
            if (dropping.exchange(false)) {
                for (int fd : clients)
                    ::close(fd);
                ended += static_cast<int>(clients.size());
                clients.clear();
                readers.clear();
                continue;
            }
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients.push_back(fd);
                    ++accepted;
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                const int fd = fds[i].fd;
                (void)!::send(fd, broadcast.data(), broadcast.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0)
                    continue;
                SignalFrameReader& reader = readers[fd];
                size_t room = 0;
                unsigned char* at = reader.space(room);
                const ssize_t n = ::read(fd, at, room);
                if (n <= 0) {
                    ::close(fd);
                    std::erase(clients, fd);
                    readers.erase(fd);
                    ++ended;
                    break;
                }
                reader.commit(static_cast<size_t>(n));
                SignalFrame::Header h{};
                const unsigned char* payload = nullptr;
                while (reader.next(h, payload) == SignalFrameReader::Complete) {
                    if (h.id != Signal::USER_ZEZ_GET_STATE)
                        continue;
                    SignalFrameBuffer ack;
                    ack.build(Signal::ZEZ_USER_STATE_ACK, Var(0));
                    (void)!::send(fd, ack.data(), ack.size(), MSG_NOSIGNAL);
                }
            }
        }
    }

    std::string path;
    int listening = -1;
    std::vector<int> clients;
    std::atomic<bool> stop{false};
    std::atomic<bool> dropping{false};
    std::thread thread;
};

// ctl polled every second opened a new service-tool connection each time, and each makes the
// controller announce every parameter to the signal processor and paneld: the commands share
// one connection while they come, read between commands, closed once idle.
TEST(ServiceLink, CommandsShareOneConnectionThatClosesWhenIdle) {
    const std::string dir = root() + "/link";
    FakeSstController controller(dir);
    ASSERT_TRUE(controller.ok);
    sim::ServiceLink link(dir, 300);
    auto mode = [&] {
        return link.with(
            [](sim::ServiceToolPeer& peer) { return sim::serviceMeasure(peer, "mode", 2000); });
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ("ok: mode standby\n", mode());
        ::usleep(50000); // broadcasts come in between; the link's thread takes them
    }
    EXPECT_EQ(1, controller.accepted.load());
    EXPECT_EQ(0, controller.ended.load());

    // Idle: closed; the next command connects again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (controller.ended.load() == 0 && std::chrono::steady_clock::now() < deadline)
        ::usleep(10000); // the link's idle check runs on its own thread: only the clock
    EXPECT_EQ(1, controller.ended.load());
    EXPECT_EQ("ok: mode standby\n", mode());
    EXPECT_EQ(2, controller.accepted.load());

    // The controller closed the link (it ended): the next command connects anew.
    controller.dropClients();
    while (controller.ended.load() < 2 && std::chrono::steady_clock::now() < deadline)
        ::usleep(10000); // the fake closes on its own thread: only the clock
    EXPECT_EQ("ok: mode standby\n", mode());
    EXPECT_EQ(3, controller.accepted.load());
}

} // namespace
