// paneld as a process under the test's sysroot, with the simulated panel on its line and a
// fake controller on the panel socket: the start-up from the state request through the
// parameter wait to a running panel link that the controller hears about.

#include "PaneldTestUtil.h"

#include "simpanel/Panel.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace pdtest;
using namespace Signal;

namespace {

class PaneldProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sysrootReady);
        panel = std::make_unique<sim::panel::Panel>(sim::SysRoot::get().path());
        ASSERT_TRUE(panel->ok());
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // ZEL_SYSROOT is the test's: every fixed path of paneld resolves below it.
            ::execl(PANELD_PROGRAM, "paneld", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void TearDown() override {
        if (HasFailure() && panel)
            panel->savePng(::testing::TempDir() + "paneld_process_screen.png");
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        panel.reset();
    }
    std::size_t count(unsigned short id) {
        std::size_t n = 0;
        for (const Sent& s : controller.received.all())
            n += s.id == id;
        return n;
    }

    FakeController controller;
    std::unique_ptr<sim::panel::Panel> panel;
    pid_t pid = -1;
};

TEST_F(PaneldProcess, StartsThePanelOnceTheParameterSetArrived) {
    ASSERT_TRUE(controller.waitPeer());
    // The panel library's start-up asks for the operating mode.
    ASSERT_TRUE(controller.received.waitCount(USER_ZEZ_GET_STATE, 1));
    ASSERT_TRUE(controller.send(ZEZ_USER_STATE_CHANGED, Var(0)));
    // The protocol started: the panel is powered up and paneld asks for the parameters.
    ASSERT_TRUE(controller.received.waitCount(USER_ZEZ_DB_GET_ACTIVE_ALL, 1));
    EXPECT_TRUE(panel->waitForPowerUps(1, 10000));
    EXPECT_EQ(count(LCP_ZEZ_CONNECTION_STATUS), 1u); // the -1 of the connection only
    ASSERT_TRUE(controller.send(ZEZ_USER_PAR_CURRENT, paramRecord(610, Var(true))));
    // Until the end marker the panel line is not handed to the panel thread: nothing answers.
    EXPECT_EQ(panel->answers(), 0u);
    ASSERT_TRUE(controller.send(ZEZ_USER_PAR_CURRENT, paramRecord(15000, Var(true))));
    // The panel thread takes over and the first data report the panel link up.
    ASSERT_TRUE(controller.received.waitFor([](const std::vector<Sent>& all) {
        for (const Sent& s : all)
            if (s.id == LCP_ZEZ_CONNECTION_STATUS && s.value.toInt32Type() == 1)
                return true;
        return false;
    }));
    EXPECT_TRUE(panel->waitForAnswers(3, 10000));
}

} // namespace
