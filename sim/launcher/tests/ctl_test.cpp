// "zelsim ctl" as a user types it: its own help, the choice of the instrument, the reply.
#include "simcommon/Files.h"
#include "simcommon/SysRoot.h"
#include "simlauncher/Ctl.h"
#include "simlauncher/Instrument.h"
#include "simlauncher/Launcher.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ctl_test {

namespace {

// What one call of ctl leaves behind, with both streams copied so that a test can check them
// separately.
struct CtlRun {
    int status;
    std::string out;
    std::string err;
};

// Runs ctlMain in this process with string streams in place of the terminal. A null envRoot stands
// for an unset environment variable.
CtlRun ctl(const std::vector<std::string>& args, const std::string& searchDir,
        const char* envRoot = nullptr) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = sim::ctlMain(args, envRoot, searchDir, out, err);
    return {status, out.str(), err.str()};
}

// Sysroots below a search folder of the test's own; each instrument answers "did <command>".
class Ctl : public ::testing::Test {
protected:
    // Makes folders only; a sysroot counts as running once a test opens a ControlServer on its
    // socket. zelGone is left out, so it can serve as a root that does not exist.
    void SetUp() override {
        for (const char* name : {"zelA", "zelB"})
            sim::makeDirs(dir + "/" + name + "/sim");
    }
    // Sending the line back shows exactly what ctl passed to the instrument.
    static sim::ControlServer::Handler echo() {
        return [](const std::string& line) { return "did " + line + "\n"; };
    }
    // Searching here instead of /tmp keeps an instrument that happens to run on the machine out of
    // the results.
    const std::string dir = sim::SysRoot::get().path() + "/ctl-search";
};

// The help needed a running instrument: with none it answered "error: no instrument at ...",
// with several none could be chosen, and --help and -h were unknown commands.
TEST_F(Ctl, HelpIsCtlsOwnWithNoneOneOrSeveralInstruments) {
    // The last entry names a sysroot that does not exist: help has to come before any attempt to
    // connect.
    const std::vector<std::vector<std::string>> asks = {
        {}, {"help"}, {"--help"}, {"-h"}, {"help", "sensor"}, {"--root", dir + "/zelGone", "help"}};
    // Repeated with zero, one and two servers; running only labels a failure.
    const auto allAnswerHelp = [&](const char* running) {
        for (const auto& args : asks) {
            const CtlRun r = ctl(args, dir);
            EXPECT_EQ(r.status, 0) << running << " " << ::testing::PrintToString(args);
            EXPECT_EQ(r.out, sim::ctlHelp()) << running << " " << ::testing::PrintToString(args);
            EXPECT_EQ(r.err, "") << running << " " << ::testing::PrintToString(args);
        }
    };
    allAnswerHelp("none running");
    // The servers are named locals, so they keep answering until the test ends.
    sim::ControlServer a(sim::ControlServer::socketIn(dir + "/zelA"), echo());
    allAnswerHelp("one running"); // printed here, not asked of the instrument
    sim::ControlServer b(sim::ControlServer::socketIn(dir + "/zelB"), echo());
    allAnswerHelp("two running");
}

TEST_F(Ctl, TheHelpNamesEveryCommand) {
    const std::string help = sim::ctlHelp();
    // rfind with position 0 looks only at the start of the text, so this demands a prefix.
    EXPECT_EQ(help.rfind("usage: zelsim ctl [--root SYSROOT] COMMAND\n", 0), 0u) << help;
    EXPECT_NE(help.find("\n" + sim::Instrument::help()), std::string::npos) << help;
    // The newline before and the blank after make sure that the verb starts a line of its own and
    // is not just mentioned in a sentence.
    for (const char* verb : {"measure", "events", "measurements", "screen", "key", "leds"})
        EXPECT_NE(help.find(std::string("\n") + verb + " "), std::string::npos) << verb;
    EXPECT_NE(help.find("--root"), std::string::npos);
}

TEST_F(Ctl, OnlyACommandForAnInstrumentLooksForOne) {
    CtlRun r = ctl({"status"}, dir);
    // Status 2 means that ctl itself refused, and the reason goes to err while out stays empty.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no running instrument"), std::string::npos) << r.err;

    sim::ControlServer a(sim::ControlServer::socketIn(dir + "/zelA"), echo());
    r = ctl({"sensor", "ph", "silent"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // The arguments reach the instrument as one line, joined by single blanks.
    EXPECT_EQ(r.out, "did sensor ph silent\n");

    sim::ControlServer b(sim::ControlServer::socketIn(dir + "/zelB"), echo());
    r = ctl({"status"}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("several instruments are running"), std::string::npos) << r.err;
    // With two running, --root settles the choice, and it is not passed on as part of the command.
    r = ctl({"--root", dir + "/zelB", "flow", "1", "off"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "did flow 1 off\n");
    // The temporary string lives until the end of this statement, so the pointer is good for the
    // whole call.
    r = ctl({"status"}, dir, (dir + "/zelA").c_str());
    EXPECT_EQ(r.out, "did status\n");
}

TEST_F(Ctl, ErrorsAreStatusesAndSayWhy) {
    // Answers "bad" with an error and anything else with ok, so the failures in the other cases
    // cannot come from the instrument.
    sim::ControlServer a(sim::ControlServer::socketIn(dir + "/zelA"), [](const std::string& l) {
        return l == "bad" ? std::string("error: unknown command 'bad' (try help)\n")
                          : std::string("ok\n");
    });
    // Status 1 stands for an error reply or an instrument that cannot be reached, 2 for a command
    // line that ctl does not accept.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says; // in out for a reply, in err for ctl's own refusal
    } cases[] = {
        {{"bad"}, 1, "error: unknown command"},
        {{"--version"}, 2, "unknown option --version"},
        {{"status", "--root"}, 2, "--root needs a sysroot"},
        {{"--root", dir + "/zelGone", "status"}, 1, "error: no instrument at"},
    };
    for (const Case& c : cases) {
        const CtlRun r = ctl(c.args, dir);
        EXPECT_EQ(r.status, c.status) << c.says;
        // Both streams are searched together, so a case does not fix which of them carries the
        // text.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
}

} // namespace

} // namespace ctl_test
