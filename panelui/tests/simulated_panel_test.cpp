// The panel line end to end against the simulated panel on its pseudo-terminal: power-up on
// GPIO 51, the watchdog cycle, a whole screen and changed spans decoded back to the same
// pixels, keys, and a panel that changes its product.

#include "LineFixture.h"
#include "simpanel/Panel.h"

#include <cstring>
#include <functional>

using namespace paneltest;

namespace {

using Clock = std::chrono::steady_clock;

class SimulatedPanel : public ::testing::Test {
protected:
    void SetUp() override {
        restorePanelStatics();
        TransportLayer::Instance().destruct();
        TransportLayer::Instance().initMessage();
        sim::panel::Panel::Options options;
        options.bootDelayMs = 5;
        options.watchdogPeriodMs = 10;
        options.answerTimeoutMs = 5000;
        panel = std::make_unique<sim::panel::Panel>(sim::SysRoot::get().path(), options);
        ASSERT_TRUE(panel->ok());
        LCPReset::initialize();
        ASSERT_TRUE(LCPReset::lcp_initiated);
        ASSERT_GE(TransportLayer::Instance().openCommunication(kPanelDevice, 0), 0);
        TransportLayer::Instance().startLcp(); // switches the panel on
    }

    void TearDown() override {
        TransportLayer::Instance().destruct();
        panel.reset();
        restorePanelStatics();
    }

    // Plays the panel thread of the link control until done() holds or the deadline passes.
    bool runUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        TransportLayer& line = TransportLayer::Instance();
        while (!done()) {
            if (Clock::now() > until)
                return false;
            pollfd p{line.descriptor(), POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                line.LcpDataReady();
                if (line.getMsgState() == TransportLayer::Complete)
                    line.handleMsgFrame();
            }
        }
        return true;
    }

    bool screenMatches() const {
        const auto s = panel->screen();
        return std::memcmp(s.data(), Graphics::frameBuffer, s.size()) == 0;
    }

    std::unique_ptr<sim::panel::Panel> panel;
};

TEST_F(SimulatedPanel, PowerUpWatchdogAndScreenDecodeToTheSamePixels) {
    ASSERT_TRUE(runUntil([&] { return panel->answers() >= 1; }));
    EXPECT_TRUE(panel->powered());
    EXPECT_EQ(panel->powerUpResponse(), (Bytes{0xE7, 0x08, 0x00, 0x04, 0x04, 0x00, 0x01, 0x01}));
    EXPECT_EQ(panel->leds()[7], 2);

    // A picture drawn after the power-up goes out whole with the first watchdog answer.
    for (int i = 0; i < 80; ++i)
        Graphics::drawLine(0, i, 127, 79 - 2 * i, Types::Invert, Graphics::frameBuffer);
    Graphics::fillRectangle(33, 17, 40, 22, Types::Pattern3, Graphics::frameBuffer);
    ASSERT_TRUE(runUntil([&] { return panel->answers() >= 2; }));
    EXPECT_TRUE(screenMatches());
    EXPECT_EQ(panel->leds()[7], 1);
    EXPECT_EQ(panel->contrast(), 5);

    // Changes go out as spans within one tick.
    Graphics::fillRectangle(5, 60, 3, 9, Types::Invert, Graphics::frameBuffer);
    Graphics::setPixel(127, 79, Types::Invert, Graphics::frameBuffer);
    const size_t before = panel->answers();
    ASSERT_TRUE(runUntil([&] { return panel->answers() >= before + 1; }));
    EXPECT_TRUE(screenMatches());
    EXPECT_EQ(panel->badHostFrames(), 0U);

    const std::string png = sim::SysRoot::get()("/tmp/panel.png");
    ASSERT_TRUE(panel->savePng(png, 2));
    EXPECT_EQ(sim::readWholeFile(png).substr(1, 3), "PNG");
    EXPECT_EQ(panel->screenText().size(), 80U * 129U);
}

TEST_F(SimulatedPanel, KeysActOnReleaseAndGarbageIsAcknowledged) {
    CommonController::initialized = true;
    static std::vector<int> acted;
    acted.clear();
    KeyboardHandler::onAction = [](int word) { acted.push_back(word); };
    ASSERT_TRUE(runUntil([&] { return panel->answers() >= 1; }));
    panel->hold(KeyboardHandler::OkKey, 2);
    ASSERT_TRUE(runUntil([&] { return !acted.empty(); }));
    EXPECT_EQ(acted, std::vector<int>{KeyboardHandler::OkKey});

    // Garbage between frames: the library answers with an acknowledge and the cycle goes on.
    panel->sendRaw({0x00, 0x13, 0x37});
    const size_t before = panel->answers();
    ASSERT_TRUE(runUntil([&] { return panel->answers() >= before + 2; }));
}

TEST_F(SimulatedPanel, ChangedProductTakesTheDisplayForTheLinePrinter) {
    ASSERT_TRUE(runUntil([&] { return panel->answers() >= 2; }));
    panel->setIdentity({13, 1, 2});
    panel->powerUpNow();
    ASSERT_TRUE(runUntil([&] { return panel->powerUps() >= 2; }));
    const size_t before = panel->answers();
    ASSERT_TRUE(runUntil([&] { return panel->answers() >= before + 2; }));
    EXPECT_FALSE(LCPProtocol::m_isValidLCP);
    EXPECT_TRUE(CommonController::displayLockedState);

    // Switched off, the panel goes silent.
    EXPECT_FALSE(LCPReset::toggle());
    ASSERT_TRUE(runUntil([&] { return !panel->powered(); }));
}

} // namespace
