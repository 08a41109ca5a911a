// The simulated panel takes the LED packages the host sends on its line and tells their states
// one line per LED; bad packages change nothing, and a new power-up forgets every state.
#include "simcommon/SysRoot.h"
#include "simpanel/Panel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using sim::panel::Panel;
using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = 5000;

Bytes ledPackage(uint8_t id, uint8_t state, uint8_t blink) {
    return {0xE7, 0x07, 0x00, 0x03, id, state, blink};
}

class PanelLeds : public ::testing::Test {
protected:
    void SetUp() override {
        Panel::Options options;
        options.bootDelayMs = 1;
        panel = std::make_unique<Panel>(sim::SysRoot::get().path(), options);
        ASSERT_TRUE(panel->ok());
        host = ::open(panel->devicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(host, 0);
        power(true);
        ASSERT_TRUE(panel->waitForPowerUps(1, kWaitMs));
    }
    void TearDown() override {
        panel.reset();
        if (host >= 0)
            ::close(host);
    }

    void power(bool on) {
        sim::SysRoot::get().writeFile("/sys/class/gpio/gpio51/value", on ? "0" : "1");
    }

    // Writes the frames as the host does and waits until the panel has taken every one.
    void send(const std::vector<Bytes>& frames) {
        panel->clearHostFrames();
        Bytes all;
        for (const Bytes& f : frames)
            all.insert(all.end(), f.begin(), f.end());
        ASSERT_EQ(static_cast<ssize_t>(all.size()), ::write(host, all.data(), all.size()));
        ASSERT_TRUE(panel->waitForHostFrames(frames.size(), kWaitMs));
    }

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(Panel::describeLeds(panel->ledStates()));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    std::unique_ptr<Panel> panel;
    int host = -1;
};

TEST_F(PanelLeds, PackagesSetTheStatesThatTheLinesTell) {
    // Nothing sent since the power-up: every LED is unknown, not off.
    std::vector<std::string> shown = lines();
    ASSERT_EQ(static_cast<size_t>(Panel::kLeds), shown.size());
    EXPECT_EQ("led 0 unused-0: not set", shown[0]);
    EXPECT_EQ("led 8 alarm: not set", shown[8]);
    EXPECT_EQ("led 13 bus-3: not set", shown[13]);

    ASSERT_NO_FATAL_FAILURE(send({ledPackage(8, 2, 5), ledPackage(7, 1, 5), ledPackage(9, 0, 5),
                                  ledPackage(10, 7, 5), ledPackage(12, 3, 9),
                                  // the last one for an id wins
                                  ledPackage(8, 1, 5)}));
    const struct {
        int id;
        const char* line;
    } cases[] = {
        {8, "led 8 alarm: lit (1)"},
        {7, "led 7 power: lit (1)"},
        {9, "led 9 warning: off (0)"},
        {10, "led 10 user: state 7"},
        {12, "led 12 bus-2: colour 3, blink time 9"},
        {2, "led 2 mode: not set"},
        {11, "led 11 bus-1: not set"},
    };
    shown = lines();
    ASSERT_EQ(static_cast<size_t>(Panel::kLeds), shown.size());
    for (const auto& c : cases)
        EXPECT_EQ(c.line, shown[static_cast<size_t>(c.id)]);
    const auto states = panel->ledStates();
    EXPECT_EQ(1, states[8].state);
    EXPECT_EQ(9, states[12].blinkTime);

    ASSERT_NO_FATAL_FAILURE(send({ledPackage(8, 2, 5)}));
    EXPECT_EQ("led 8 alarm: blinking (2)", lines()[8]);
    EXPECT_EQ(0u, panel->badHostFrames());
}

TEST_F(PanelLeds, BadPackagesChangeNothingAndAPowerUpForgetsTheStates) {
    ASSERT_NO_FATAL_FAILURE(send({ledPackage(8, 1, 5)}));
    // An id past the last LED, a package one byte too long, a wrong address.
    ASSERT_NO_FATAL_FAILURE(send({ledPackage(14, 2, 5), Bytes{0xE7, 0x08, 0x00, 0x03, 8, 0, 5, 0},
                                  Bytes{0xE7, 0x07, 0x01, 0x03, 8, 0, 5}}));
    EXPECT_EQ(3u, panel->badHostFrames());
    EXPECT_EQ("led 8 alarm: lit (1)", lines()[8]);

    // Switched off and on again, the panel starts from no state at all.
    power(false);
    ASSERT_TRUE(panel->waitForPowered(false, kWaitMs));
    power(true);
    ASSERT_TRUE(panel->waitForPowerUps(2, kWaitMs));
    EXPECT_EQ("led 8 alarm: not set", lines()[8]);
}

} // namespace
