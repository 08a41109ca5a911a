// The panel link object against the simulated panel: the link states through power-up, the
// panel thread taking over with the first data, a lost panel reported once and its return, and
// a port that does not open.

#include "LineFixture.h"
#include "panelui/ParamData.h"
#include "panelui/lcpLib.h"
#include "simpanel/Panel.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

using namespace paneltest;

namespace {

using Clock = std::chrono::steady_clock;
using Requests = std::vector<std::pair<int, int>>;

// Waits for a condition that another thread brings about, up to a deadline.
bool eventually(const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

class PanelLink : public ::testing::Test {
protected:
    void SetUp() override {
        restorePanelStatics();
        TransportLayer::Instance().destruct();
        TransportLayer::Instance().initMessage();
        ParamData::getInstance().requestHandler = [this](int code, int value) {
            std::lock_guard<std::mutex> g(requestsLock);
            requests.emplace_back(code, value);
            return 0;
        };
    }

    void TearDown() override {
        if (lib) {
            // Whatever the link posted to its thread has run before the last reference goes.
            lib->invokeAsync([](Var, unsigned short) {},
                             Task::AsyncBlockingPost | Task::AsyncWaitDone);
            lib.reset();
        }
        TransportLayer::Instance().destruct();
        panel.reset();
        ParamData::getInstance().requestHandler = [](int, int) { return 0; };
        restorePanelStatics();
    }

    void startPanel() {
        sim::panel::Panel::Options options;
        options.bootDelayMs = 5;
        options.watchdogPeriodMs = 10;
        options.answerTimeoutMs = 5000;
        panel = std::make_unique<sim::panel::Panel>(sim::SysRoot::get().path(), options);
        ASSERT_TRUE(panel->ok());
    }

    // The link status reports (request 239) so far.
    std::vector<int> statusReports() {
        std::lock_guard<std::mutex> g(requestsLock);
        std::vector<int> out;
        for (const auto& [code, value] : requests)
            if (code == 239)
                out.push_back(value);
        return out;
    }

    // control() until the link waits for the panel: the results on the way.
    std::vector<int> startUp() {
        std::vector<int> results;
        for (int i = 0; i < 8 && (results.empty() || results.back() != 6); ++i)
            results.push_back(lib->control());
        return results;
    }

    // The results the start-up gives: the model's two start steps only on a new model.
    static std::vector<int> expectedStartUp(int modelState) {
        if (modelState == 0)
            return {3, 3, 4, 5, 6};
        return {3, 4, 5, 6};
    }

    // Writes a marker frame behind what the link wrote and waits until the panel has it, so
    // that every frame written before has arrived. Only while the panel thread is idle.
    void syncHostFrames() {
        static const Bytes kMarker = {0xE7, 0x05, 0x00, 0xEE, 0x5A};
        ASSERT_TRUE(
            TransportLayer::Instance().sendLCPProtocolPackage(kMarker.data(), kMarker.size()));
        ASSERT_TRUE(eventually([&] {
            const auto frames = panel->hostFrames();
            return std::find(frames.begin(), frames.end(), kMarker) != frames.end();
        }));
    }

    void bringUp() {
        lib = std::make_shared<lcpLib>();
        panel->setSilent(true);
        startUp();
        ASSERT_EQ(lib->linkState(), 6);
        panel->setSilent(false);
        ASSERT_TRUE(eventually([&] { return lib->linkState() == 8; }));
        ASSERT_TRUE(panel->waitForAnswers(2, 5000));
    }

    std::unique_ptr<sim::panel::Panel> panel;
    std::shared_ptr<lcpLib> lib;
    std::mutex requestsLock;
    Requests requests;
};

TEST_F(PanelLink, PowerUpWaitsForThePanelThenRunsWithItsFirstData) {
    startPanel();
    panel->setSilent(true); // switched on, but it does not talk yet
    const int modelState = ParamData::getInstance().getState();
    lib = std::make_shared<lcpLib>();
    EXPECT_EQ(startUp(), expectedStartUp(modelState));
    EXPECT_TRUE(eventually([&] { return panel->powered(); }));
    EXPECT_EQ(lib->control(), 6);
    EXPECT_EQ(lib->control(), 6);
    EXPECT_TRUE(statusReports().empty());
    EXPECT_EQ(lib->connectionStatus(), -1);

    panel->setSilent(false);
    ASSERT_TRUE(eventually([&] { return lib->linkState() == 8; }));
    // The panel thread answers the power-up and the watchdog cycle runs.
    ASSERT_TRUE(panel->waitForAnswers(3, 5000));
    EXPECT_EQ(panel->powerUpResponse().size(), 8u);
    EXPECT_EQ(lib->control(), 8);
    EXPECT_EQ(statusReports(), std::vector<int>{1});
    EXPECT_EQ(lib->connectionStatus(), 1);

    // The end: the port goes with the object, the frame layer no longer holds it.
    lib->invokeAsync([](Var, unsigned short) {}, Task::AsyncBlockingPost | Task::AsyncWaitDone);
    lib.reset();
    EXPECT_EQ(TransportLayer::Instance().descriptor(), -1);
}

TEST_F(PanelLink, ALostPanelIsReportedOnceAckedAtEveryCheckAndItsReturnReportedOnce) {
    startPanel();
    bringUp();
    panel->setSilent(true);
    // Everything the panel sent before it fell silent has been answered, so read.
    const size_t sent = panel->watchdogsSent() + panel->powerUps();
    ASSERT_TRUE(eventually([&] { return panel->answers() >= sent; }));
    // Two checks with nothing from the panel between them report the loss.
    ASSERT_TRUE(eventually([&] {
        lib->control();
        return statusReports().size() == 2;
    }));
    EXPECT_EQ(statusReports(), (std::vector<int>{1, 0}));
    EXPECT_EQ(lib->connectionStatus(), 0);

    // Every further silent check re-sends the acknowledge and reports nothing new.
    syncHostFrames();
    panel->clearHostFrames();
    EXPECT_EQ(lib->control(), 8);
    EXPECT_EQ(lib->control(), 8);
    syncHostFrames();
    const std::vector<uint8_t> ack = {0xE7, 0x04, 0x00, 0x05};
    const auto frames = panel->hostFrames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), ack), 2);
    EXPECT_EQ(statusReports(), (std::vector<int>{1, 0}));

    // The panel talks again: reported once.
    const size_t answers = panel->answers();
    panel->setSilent(false);
    ASSERT_TRUE(panel->waitForAnswers(answers + 3, 5000));
    EXPECT_EQ(lib->control(), 8);
    EXPECT_EQ(statusReports(), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(lib->connectionStatus(), 1);
}

// A line whose other end hung up kept the panel thread reading nothing at full speed, and the
// loss was never reported: it is reported once and the port leaves the poll table.
TEST_F(PanelLink, AHungUpLineIsReportedLostAndNoLongerPolled) {
    startPanel();
    bringUp();
    ASSERT_TRUE(eventually([&] { return statusReports() == std::vector<int>{1}; }));
    testing::internal::CaptureStderr();
    panel.reset(); // closes the pty's master: the port is hung up
    // Reported by the panel thread itself, with no link check in between.
    const bool lost = eventually([&] { return statusReports().size() == 2; });
    lib->invokeAsync([](Var, unsigned short) {}, Task::AsyncBlockingPost | Task::AsyncWaitDone);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lost) << err;
    EXPECT_EQ(statusReports(), (std::vector<int>{1, 0}));
    EXPECT_NE(err.find("hung up"), std::string::npos) << err;
    // The frame layer let go of the port and the dispatcher took it off its table.
    EXPECT_EQ(TransportLayer::Instance().descriptor(), -1);
    EXPECT_EQ(err.find("keeps reporting hang-up"), std::string::npos) << err;
    // Later checks report nothing new.
    EXPECT_EQ(lib->control(), 8);
    EXPECT_EQ(lib->control(), 8);
    EXPECT_EQ(statusReports(), (std::vector<int>{1, 0}));
}

TEST_F(PanelLink, APortThatDoesNotOpenIsNeverRegisteredAndTheLinkWaits) {
    const std::string device = sim::SysRoot::get().path() + "/dev/ttymxc1";
    unlink(device.c_str());
    const int modelState = ParamData::getInstance().getState();
    lib = std::make_shared<lcpLib>();
    testing::internal::CaptureStderr();
    const std::vector<int> results = startUp();
    EXPECT_EQ(lib->control(), 6);
    lib->invokeAsync([](Var, unsigned short) {}, Task::AsyncBlockingPost | Task::AsyncWaitDone);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(results, expectedStartUp(modelState));
    EXPECT_LT(lib->serialDescriptor(), 0);
    EXPECT_NE(err.find("Failed to openPort 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("the panel port is not open"), std::string::npos) << err;
    // No probe of a negative number, no registration refused by the dispatcher.
    EXPECT_EQ(err.find("failed read in readCb"), std::string::npos) << err;
    EXPECT_EQ(err.find("SocketDispatcher"), std::string::npos) << err;
    EXPECT_TRUE(statusReports().empty());
    EXPECT_EQ(lib->connectionStatus(), -1);
}

TEST_F(PanelLink, AResetClosesThePortOnThePanelThreadAndTheFrameLayerLetsGoOfIt) {
    startPanel();
    bringUp();
    const int fd = lib->serialDescriptor();
    ASSERT_EQ(TransportLayer::Instance().descriptor(), fd);
    struct stat port {};
    ASSERT_EQ(fstat(fd, &port), 0);
    lib->_resetLib();
    lib->invokeAsync([](Var, unsigned short) {}, Task::AsyncBlockingPost | Task::AsyncWaitDone);
    EXPECT_EQ(TransportLayer::Instance().descriptor(), -1);
    EXPECT_EQ(TransportLayer::Instance().getMsgState(), TransportLayer::NotStarted);
    // Closed by the dispatcher (the number may already serve another file).
    struct stat now {};
    EXPECT_TRUE(fstat(fd, &now) != 0 || now.st_ino != port.st_ino || now.st_dev != port.st_dev);
}

TEST_F(PanelLink, TheLinkMustBeSharedToHandItsPortToItsThread) {
    lcpLib alone;
    EXPECT_THROW(alone.startDispatcher(), std::bad_weak_ptr);
}

} // namespace
