// controld as a process in this test's sysroot, with fake peers on its sockets.
#include "PeerTestUtil.h"

#include "basis/ParameterValueRecord.h"
#include "setstore/ConfDb.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace controld_process_test {

using namespace ctltest;

namespace {

// Runs the real program as a child process and observes it from outside: through its sockets, its
// exit status, and the files it leaves in the sysroot. The members share pid, which launch() sets
// and exitStatus() clears once the child is reaped.
class ControldProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fresh directories: what an earlier test's controld saved there would start this one
        // (an auto-start, another configuration).
        for (const char* dir : {"/settings", "/data", "/factory", "/backup"})
            std::filesystem::remove_all(device().path(dir));
        device().populate();
        // Writing a file creates its directory and removing the file leaves the directory empty,
        // so the child finds the four places present but without settings.
        for (const char* dir : {"/settings", "/data", "/factory", "/backup"}) {
            device().writeFile(std::string(dir) + "/.keep", "");
            device().removeFile(std::string(dir) + "/.keep");
        }
        // The marker's path may hold a file, a link or a directory with content, depending on the
        // test before. remove_all copes with the three and removes a link without touching its
        // target.
        std::filesystem::remove_all(device().path("/tmp/startup_ready"));
    }

    void TearDown() override {
        // After a reaped child pid is -1, and kill with -1 would signal every process this one may
        // signal. The check also covers a test that never launched; a child still running after a
        // failed assertion is killed and reaped here.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    static const sim::FakeDevice& device() { return sim::FakeDevice::process(); }

    // Launches and waits until the marker exists, so a marker that was there before the launch
    // ends the wait at once. A failed ASSERT returns from this helper, not from the calling test.
    void start(const std::map<std::string, std::string>& extra = {}) {
        launch(extra);
        ASSERT_TRUE(waitFor([] { return device().exists("/tmp/startup_ready"); }))
            << device().readFile("/controld.log");
    }

    // Forks and replaces the child with controld, its output appended to controld.log in the
    // sysroot. It returns without waiting for readiness, for tests in which the start fails or the
    // marker needs a closer look.
    void launch(const std::map<std::string, std::string>& extra = {}) {
        const std::string root = device().root();
        pid = ::fork();
        ASSERT_GE(pid, 0);
        // If exec fails, _exit ends the child with 127 without running the exit handlers or
        // flushing the stdio buffers it inherited from the test process.
        if (pid == 0) {
            ::setenv("ZEL_SYSROOT", root.c_str(), 1);
            ::setenv("ZEL_SETTINGS_DIR", (root + "/settings").c_str(), 1);
            ::setenv("ZEL_DATA_DIR", (root + "/data").c_str(), 1);
            ::setenv("ZEL_FACTORY_DIR", (root + "/factory").c_str(), 1);
            ::setenv("ZEL_DATA_BACKUP_DIR", (root + "/backup").c_str(), 1);
            ::unsetenv("ZEL_RESTART");
            // Applied after the fixed variables, so an entry here can override a directory or set
            // ZEL_RESTART again.
            for (const auto& [name, value] : extra)
                ::setenv(name.c_str(), value.c_str(), 1);
            // The close-on-exec flag applies to this descriptor alone: the copies that dup2 makes
            // as 1 and 2 lack it and stay open in controld.
            const int log = ::open((root + "/controld.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::chdir(root.c_str());
            ::execl(CONTROLD_PROGRAM, "controld", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // The exit status after SIGHUP, or -1 when it did not end in time.
    int hangUp() {
        ::kill(pid, SIGHUP);
        return exitStatus();
    }

    // Polls for the child's end without blocking. A normal exit gives 0 to 255 and death by a
    // signal gives 1000 plus its number, such as 1009 for SIGKILL, so the two cannot be confused.
    // On a timeout pid keeps its value, and TearDown still kills the child.
    int exitStatus() {
        int status = 0;
        const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    // Tests the condition before the deadline, so it is evaluated at least once, and not again
    // after it has held. exitStatus() depends on that, because a child can be reaped just once.
    // The steady clock keeps the 20 seconds independent of changes to the system time.
    template <class Pred> static bool waitFor(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // A panel whose link the controller has adopted: its state request was answered.
    std::unique_ptr<FakePeer> panel() {
        auto peer = std::make_unique<FakePeer>("/tmp/cnt_lcp_sock");
        EXPECT_TRUE(peer->waitConnected());
        // A connected socket alone does not show that the controller has taken the link into use.
        // The answer to this request does, so signals a test sends afterwards have a listener.
        EXPECT_TRUE(peer->send(Signal::USER_ZEZ_GET_STATE, Var(Var::CharType)));
        EXPECT_TRUE(peer->received.waitCount(Signal::ZEZ_USER_STATE_ACK, 1));
        return peer;
    }

    pid_t pid = -1;
};

TEST_F(ControldProcessTest, StartsWithoutSettingsAndStopsOnSighupWithStatus255) {
    // A marker left by an earlier run is emptied and kept.
    device().writeFile("/tmp/startup_ready", "left from an earlier run");
    start();
    // start() may have returned on the marker planted above, before controld got to it. The marker
    // becoming empty is the sign that this run has reached that point, and the files and sockets
    // are checked after it.
    ASSERT_TRUE(waitFor([] { return device().readFile("/tmp/startup_ready").empty(); }));
    EXPECT_TRUE(device().exists("/settings/current.txt"));
    EXPECT_NE(std::string::npos,
              device().readFile("/settings/current.txt").find("\"ConfigurationVersion\": 13"));
    for (const char* socket : {"/tmp/cnt_spe_sock", "/tmp/cnt_lcp_sock", "/tmp/sys_rq_sock"})
        EXPECT_TRUE(device().exists(socket)) << socket;

    EXPECT_EQ(255, hangUp());
    EXPECT_NE(std::string::npos, device().readFile("/controld.log").find("STOPPED CONTROLLER"));
}

// Started by hand with only ZEL_SYSROOT set, controld wrote megabytes of logs into the
// working directory and then aborted on a missing fw_printenv with a message about fork(2).
TEST_F(ControldProcessTest, AMissingToolIsNamedAndEndsTheStartWithStatus1WritingNothing) {
    // mkdtemp writes the final name over the X characters, so these have to be writable arrays and
    // not pointers to literals.
    char rootTemplate[] = "/tmp/zctlroot.XXXXXX";
    char workTemplate[] = "/tmp/zctlwork.XXXXXX";
    ASSERT_NE(::mkdtemp(rootTemplate), nullptr);
    ASSERT_NE(::mkdtemp(workTemplate), nullptr);
    // The error file lies beside the root directory, not inside it, so that it does not spoil the
    // emptiness checks below.
    const std::string errPath = std::string(rootTemplate) + ".err";
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("ZEL_SYSROOT", rootTemplate, 1);
        // Directory variables inherited from the test's own environment would send files
        // elsewhere, and the two directories could then be empty for the wrong reason.
        for (const char* v : {"ZEL_SETTINGS_DIR", "ZEL_DATA_DIR", "ZEL_FACTORY_DIR", "ZEL_SW_DIR",
                              "ZEL_DATA_BACKUP_DIR", "ZEL_SETTINGS_BACKUP_DIR", "ZEL_RESTART"})
            ::unsetenv(v);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(err, 1);
        ::dup2(err, 2);
        ::chdir(workTemplate);
        ::execl(CONTROLD_PROGRAM, "controld", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The child has been reaped when this returns, so its error output is complete before it is
    // read.
    EXPECT_EQ(exitStatus(), 1);
    std::string err;
    {
        std::ifstream in(errPath);
        err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(err.find("fw_printenv"), std::string::npos) << err;
    EXPECT_EQ(err.find("fork(2)"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(workTemplate));
    EXPECT_TRUE(std::filesystem::is_empty(rootTemplate));
    std::filesystem::remove_all(workTemplate);
    std::filesystem::remove_all(rootTemplate);
    std::filesystem::remove(errPath);
}

TEST_F(ControldProcessTest, ModesReachThePanelAndRequestsReachTheSignalProcessor) {
    start();
    auto lcp = panel();
    EXPECT_EQ(4, lcp->received.values(Signal::ZEZ_USER_STATE_ACK).at(0).toInt32Type());

    {
        // The peer lives in this inner block because its destruction at the closing brace is the
        // disconnection that the last part of the test needs.
        FakePeer spe("/tmp/cnt_spe_sock");
        ASSERT_TRUE(spe.waitConnected());
        ASSERT_TRUE(spe.send(Signal::SPE_ZEZ_MODEREADY, Var(2)));
        ASSERT_TRUE(lcp->received.waitCount(Signal::ZEZ_USER_STATE_CHANGED, 1));
        // The state was 4 with no signal processor connected; the mode 2 it reports becomes the
        // state sent to the panel.
        EXPECT_EQ(2, lcp->received.values(Signal::ZEZ_USER_STATE_CHANGED).at(0).toInt32Type());
        ASSERT_TRUE(spe.received.waitCount(Signal::ZEZ_USER_STATE_CHANGED, 1));

        // A reconnecting panel learns the mode at once.
        lcp = panel();
        EXPECT_EQ(2, lcp->received.values(Signal::ZEZ_USER_STATE_ACK).at(0).toInt32Type());

        ASSERT_TRUE(lcp->send(Signal::USER_ZEZ_STOP_MEASURING, Var(Var::CharType)));
        EXPECT_TRUE(spe.received.waitCount(Signal::ZEZ_SPE_STANDBY_REQ, 1));
    }
    // The signal processor went away.
    ASSERT_TRUE(lcp->received.waitCount(Signal::ZEZ_USER_STATE_CHANGED, 1));
    // The panel was replaced above and its successor's record began empty, so entry 0 is the
    // return to 4 and not the earlier change to 2.
    EXPECT_EQ(4, lcp->received.values(Signal::ZEZ_USER_STATE_CHANGED).at(0).toInt32Type());
    EXPECT_EQ(255, hangUp());
}

TEST_F(ControldProcessTest, AutoStartAsksAConnectingSignalProcessorToSense) {
    // Written before the start, because the setting has to be there when controld loads its
    // configuration. Version 13 is the current one, so no upgrade step alters the file's values.
    device().writeFile("/settings/current.txt",
                       "{\n    \"AutoStartEnabled\": true,\n    \"ConfigurationVersion\": 13\n}");
    start();
    // The panel connects before the signal processor, so that it is there to receive the state
    // change which the sensing request brings.
    auto lcp = panel();
    FakePeer spe("/tmp/cnt_spe_sock");
    ASSERT_TRUE(spe.waitConnected());
    EXPECT_TRUE(spe.received.waitCount(Signal::ZEZ_SPE_SENSING_REQ, 1));
    ASSERT_TRUE(lcp->received.waitCount(Signal::ZEZ_USER_STATE_CHANGED, 1));
    EXPECT_EQ(1, lcp->received.values(Signal::ZEZ_USER_STATE_CHANGED).at(0).toInt32Type());
    EXPECT_EQ(255, hangUp());
}

TEST_F(ControldProcessTest, SettingsOfAnOlderVersionAreUpgradedAtStartUp) {
    // The default boot environment is the base and one variable is replaced, so whatever else the
    // start reads there stays present.
    std::map<std::string, std::string> env = sim::DeviceProfile().bootEnvironment;
    env["sensorSerialNumber"] = "KAR2204-12-0345";
    device().setBootEnvironment(env);
    // The file carries no serial number. The shortened KAR2204-12-345 found in it later can
    // therefore only stem from the boot environment, which must in turn have received the new
    // number.
    device().writeFile("/settings/current.txt",
                       "{\n    \"ConfigurationVersion\": 6,\n    \"SamplingTime\": 5500\n}");
    start();
    const std::string current = device().readFile("/settings/current.txt");
    EXPECT_NE(std::string::npos, current.find("\"ConfigurationVersion\": 13")) << current;
    EXPECT_NE(std::string::npos, current.find("\"KAR2204-12-345\"")) << current;
    EXPECT_NE(std::string::npos, current.find("\"SamplingTime\": 10000")) << current;
    EXPECT_EQ("KAR2204-12-345", device().bootEnvironment()["sensorSerialNumber"]);
    EXPECT_EQ(255, hangUp());
}

// A link planted at the start-up marker's path used to end every start with status 255: it is
// removed, never followed, and the marker is made anew.
TEST_F(ControldProcessTest, APlantedMarkerLinkIsReplacedAndTheStartGoesOn) {
    device().writeFile("/elsewhere/target", "keep");
    ASSERT_EQ(0, ::symlink(device().path("/elsewhere/target").c_str(),
                           device().path("/tmp/startup_ready").c_str()));
    launch();
    const std::string marker = device().path("/tmp/startup_ready");
    ASSERT_TRUE(waitFor([&] {
        struct stat info {};
        // lstat describes the link itself. stat would follow it to the target, a regular file, and
        // the wait would succeed before the link was replaced.
        return ::lstat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    })) << device().readFile("/controld.log");
    EXPECT_EQ("keep", device().readFile("/elsewhere/target"));
    EXPECT_EQ(255, hangUp());
}

TEST_F(ControldProcessTest, AMarkerThatCannotBeMadeEndsTheStartWithStatus255) {
    // A file inside turns the marker's path into a directory that is not empty, which a plain
    // unlink or rmdir cannot remove.
    device().writeFile("/tmp/startup_ready/inside", "a directory, not removable");
    launch();
    // No signal is sent: the process has to end by itself. start() would not do here, as the
    // directory at the marker's path already satisfies its wait.
    EXPECT_EQ(255, exitStatus());
    EXPECT_NE(std::string::npos,
              device().readFile("/controld.log").find("ZEZ - cannot create /tmp/startup_ready"));
}

// A change made just before the stop used to be lost: the timed save never ran.
TEST_F(ControldProcessTest, AChangeMadeJustBeforeTheStopIsSaved) {
    start();
    auto lcp = panel();
    const ParameterValueRecord change(ConfDb::FlowSwitchSignalTime, Var(42));
    ASSERT_TRUE(lcp->send(Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, change.toVar()));
    // The announcement at connect carries the parameter too: only the value sent tells that
    // the change is in.
    ASSERT_TRUE(lcp->received.waitFor([](const std::vector<Recorder::Entry>& all) {
        // The type is compared before the conversion, so a record holding another type is passed
        // over and not converted. Records that fail to parse are skipped as well.
        for (const auto& e : all) {
            ParameterValueRecord r;
            if (e.id == Signal::ZEZ_USER_PAR_CURRENT &&
                ParameterValueRecord::parse(e.value, r) == ParameterValueRecord::Status::Ok &&
                r.id == ConfDb::FlowSwitchSignalTime && r.value.type == Var::Int32Type &&
                r.value.toInt32Type() == 42)
                return true;
        }
        return false;
    }));
    // Sent as soon as the change is confirmed, which leaves the save to the stop itself; both
    // files must then hold 42.
    EXPECT_EQ(255, hangUp());
    for (const char* file : {"/settings/current.txt", "/settings/user.txt"}) {
        EXPECT_NE(std::string::npos, device().readFile(file).find("\"FlowSwitchSignalTime\": 42"))
            << file;
    }
}

} // namespace

} // namespace controld_process_test
