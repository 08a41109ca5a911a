// paneld with the real controller and the simulated panel, both programs started in this
// test's sysroot: paneld connects to controld's panel server, downloads the active parameter
// set up to its end marker and only then hands the panel line to the panel thread, which the
// simulated panel sees as answered watchdog packages, and then draws the status screen.

#include "simpanel/Panel.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The screen without the running clock: the left part of the head line, then every row below it.
std::string withoutClock(const std::string& screen) {
    constexpr int kHeadRows = 11;
    constexpr int kTitleColumns = 64;
    std::istringstream in(screen);
    std::string row, out;
    for (int y = 0; std::getline(in, row); ++y)
        out += (y < kHeadRows ? row.substr(0, kTitleColumns) : row) + "\n";
    return out;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class PaneldWithControld : public ::testing::Test {
protected:
    static const sim::FakeDevice& device() { return sim::FakeDevice::process(); }

    void SetUp() override {
        device().populate();
        for (const char* dir : {"/settings", "/data", "/factory", "/backup"}) {
            device().writeFile(std::string(dir) + "/.keep", "");
            device().removeFile(std::string(dir) + "/.keep");
        }
        device().removeFile("/tmp/startup_ready");
    }
    void TearDown() override {
        if (HasFailure()) {
            if (panel)
                panel->savePng(::testing::TempDir() + "paneld_controld_screen.png");
            std::fprintf(stderr, "controld:\n%s\npaneld:\n%s\n",
                         device().readFile("/controld.log").c_str(),
                         device().readFile("/paneld.log").c_str());
        }
        for (pid_t pid : {paneld, controld}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        panel.reset();
    }

    pid_t launch(const char* program, const char* name) {
        const std::string root = device().root();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("ZEL_SYSROOT", root.c_str(), 1);
            ::setenv("ZEL_SETTINGS_DIR", (root + "/settings").c_str(), 1);
            ::setenv("ZEL_DATA_DIR", (root + "/data").c_str(), 1);
            ::setenv("ZEL_FACTORY_DIR", (root + "/factory").c_str(), 1);
            ::setenv("ZEL_DATA_BACKUP_DIR", (root + "/backup").c_str(), 1);
            ::unsetenv("ZEL_RESTART");
            const std::string logPath = root + "/" + name + ".log";
            const int log =
                ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::chdir(root.c_str());
            ::execl(program, name, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }

    std::unique_ptr<sim::panel::Panel> panel;
    pid_t controld = -1;
    pid_t paneld = -1;
};

TEST_F(PaneldWithControld, ThePanelRunsOnceTheControllerSentItsParameters) {
    controld = launch(CONTROLD_PROGRAM, "controld");
    ASSERT_TRUE(
        waitFor([] { return device().exists("/tmp/startup_ready"); }, std::chrono::seconds(30)));
    panel = std::make_unique<sim::panel::Panel>(device().root());
    ASSERT_TRUE(panel->ok());
    paneld = launch(PANELD_PROGRAM, "paneld");
    ASSERT_TRUE(panel->waitForPowerUps(1, 20000));
    // The panel thread answers the panel only after the parameter set's end marker arrived.
    EXPECT_TRUE(panel->waitForAnswers(5, 20000));
    EXPECT_NE(std::string::npos, device().readFile("/paneld.log").find("LCP Version: "));

    // After the splash the status screen shows the read-outs (no values without the signal
    // processor) and the controller's mode.
    const std::string goldenPath = std::string(PANELD_GOLDEN_DIR) + "/status_screen.txt";
    if (std::getenv("ZEL_UPDATE_GOLDEN") != nullptr) {
        std::this_thread::sleep_for(std::chrono::seconds(5)); // only when rewriting the image
        std::ofstream(goldenPath) << withoutClock(panel->screenText());
    }
    const std::string golden = readText(goldenPath);
    ASSERT_FALSE(golden.empty()) << goldenPath;
    std::string shown;
    const bool statusShown = waitFor(
        [&] {
            shown = withoutClock(panel->screenText());
            return shown == golden;
        },
        std::chrono::seconds(30));
    if (!statusShown)
        std::ofstream(::testing::TempDir() + "paneld_controld_screen.txt") << shown;
    EXPECT_TRUE(statusShown) << "the status screen did not appear; the screen is saved as "
                             << ::testing::TempDir() << "paneld_controld_screen.png";
}

} // namespace
