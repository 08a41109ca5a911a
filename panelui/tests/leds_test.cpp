// LEDs and contrast: what each tick sends, the refresh rotation, the menu LED and the contrast
// limits; and the idle flash copy machine that closes every tick.

#include "LineFixture.h"

using namespace paneltest;

namespace {

class LedTicks : public PanelLine {
protected:
    // The LED packages of one tick as (id, state, blink) triples.
    std::vector<Bytes> tick() {
        LCPProtocol::halfDuplex_allowedToSend = true;
        Contrast::send();
        LEDs::send();
        LCPProtocol::halfDuplex_allowedToSend = false;
        std::vector<Bytes> out;
        for (const Bytes& f : writtenFrames())
            out.push_back(f[3] == 3 ? Bytes(f.begin() + 4, f.end()) : f);
        return out;
    }
};

TEST_F(LedTicks, FirstTickSendsTheChangedLedsThenOneLedPerTickInACycleOf15) {
    LCPVersion::setLCPVersionAndType(1, 1, false); // no contrast packages
    // The bus LEDs' blink times (5) differ from the last sent (0) at the start.
    const std::vector<Bytes> first = {{1, 0, 5}, {2, 1, 5},  {6, 1, 5},  {7, 2, 5},  {8, 2, 5},
                                      {9, 1, 5}, {10, 1, 5}, {11, 0, 5}, {12, 0, 5}, {13, 0, 5}};
    EXPECT_EQ(tick(), first);
    for (int id = 2; id <= 13; ++id) {
        const auto sent = tick();
        ASSERT_EQ(sent.size(), 1U) << "tick for LED " << id;
        EXPECT_EQ(sent[0][0], id);
    }
    EXPECT_TRUE(tick().empty()); // position 14 refreshes nothing
    const auto wrapped = tick();
    ASSERT_EQ(wrapped.size(), 1U);
    EXPECT_EQ(wrapped[0], (Bytes{0, 0, 5}));
}

TEST_F(LedTicks, MenuLedIsExclusiveAndBothChangesGoOut) {
    LCPVersion::setLCPVersionAndType(1, 1, false);
    tick();
    LEDs::setMenuLED(LEDs::MainMenu);
    LEDs::setMenuLED(LEDs::QuickMenu);
    EXPECT_EQ(LEDs::ledStatus[3], 0);
    EXPECT_EQ(LEDs::ledStatus[5], 1);
    EXPECT_EQ(LEDs::ledStatus[6], 0);
    const auto sent = tick(); // rotation at LED 2 this tick
    EXPECT_EQ(sent, (std::vector<Bytes>{{2, 1, 5}, {5, 1, 5}, {6, 0, 5}}));
    LEDs::toggleLEDStatus(LEDs::User);
    EXPECT_EQ(LEDs::ledStatus[10], 0);
}

TEST_F(LedTicks, BusLedsOnlyForVersionElevenAndLater) {
    LCPVersion::setLCPVersionAndType(10, 1, false);
    LEDs::setLEDBus(LEDs::Bus1, 3, 9);
    LEDs::setLEDBusSolid(LEDs::Bus2, 4);
    EXPECT_EQ(LEDs::ledStatus[11], 0);
    EXPECT_EQ(LEDs::ledStatus[12], 0);
    EXPECT_EQ(LEDs::LEDtime[0], 5);
    LCPVersion::setLCPVersionAndType(11, 1, false);
    tick();
    LEDs::setLEDBus(LEDs::Bus1, 3, 9);
    const auto sent = tick();
    EXPECT_NE(std::find(sent.begin(), sent.end(), Bytes{11, 3, 9}), sent.end());
}

TEST_F(LedTicks, ContrastStopsAtItsLimitsButIsStillSent) {
    LCPVersion::setLCPVersionAndType(2, 1, false);
    const Bytes contrast5 = {0xE7, 0x06, 0x00, 0x04, 0x03, 0x05};
    EXPECT_EQ(tick().front(), contrast5); // the first tick sends the level
    EXPECT_EQ(tick().front()[0], 2);      // unchanged: no contrast package
    for (int i = 0; i < 5; ++i)
        Contrast::up();
    EXPECT_EQ(Contrast::level, 8);
    EXPECT_EQ(tick().front(), (Bytes{0xE7, 0x06, 0x00, 0x04, 0x03, 0x08}));
    Contrast::up();
    EXPECT_EQ(tick().front(), (Bytes{0xE7, 0x06, 0x00, 0x04, 0x03, 0x08}));
    for (int i = 0; i < 10; ++i)
        Contrast::down();
    EXPECT_EQ(Contrast::level, 0);
}

TEST_F(PanelLine, CopyMachineStaysIdleAndEndsEveryTick) {
    EXPECT_TRUE(LCPCopy::tick());
    EXPECT_EQ(LCPCopy::next, LCPCopy::Idle);
    // A read-data step asks for (180 + 4) rounded to even bytes at 0x8000, then waits.
    LCPCopy::next = LCPCopy::ReadData;
    EXPECT_FALSE(LCPCopy::tick());
    EXPECT_TRUE(LCPCopy::tick());
    LCPCopy::next = LCPCopy::SectorErase;
    EXPECT_FALSE(LCPCopy::tick());
    EXPECT_EQ(LCPCopy::next, LCPCopy::ReadStatus);
    const std::vector<Bytes> expected = {{0xE7, 0x09, 0x00, 0x06, 0x05, 0xB8, 0x00, 0x80, 0x00},
                                         {0xE7, 0x08, 0x00, 0x06, 0x04, 0x00, 0x80, 0x00}};
    EXPECT_EQ(writtenFrames(), expected);
    LCPCopy::reset();
    EXPECT_EQ(LCPCopy::next, LCPCopy::Idle);
    EXPECT_EQ(LCPCopy::readAddress, 0x8000U);
    EXPECT_EQ(LCPCopy::bytesToRead, 180);
}

TEST(PanelPower, ToggleTwiceLeavesThePanelOnAndResetNeedsTheLine) {
    paneltest::restorePanelStatics();
    const sim::SysRoot& root = sim::SysRoot::get();
    root.writeFile("/sys/class/gpio/export", "");
    root.writeFile("/sys/class/gpio/gpio51/direction", "");
    root.writeFile("/sys/class/gpio/gpio51/value", "x");
    LCPReset::reset(); // before initialize(): nothing
    EXPECT_EQ(root.readFile("/sys/class/gpio/gpio51/value"), "x");
    LCPReset::initialize();
    EXPECT_TRUE(LCPReset::lcp_initiated);
    EXPECT_EQ(root.readFile("/sys/class/gpio/gpio51/value"), std::string("1", 2));
    EXPECT_EQ(root.readFile("/sys/class/gpio/gpio51/direction"), std::string("out", 4));
    EXPECT_FALSE(LCPReset::toggle());
    EXPECT_TRUE(LCPReset::toggle());
    EXPECT_TRUE(LCPReset::lcp_initiated);
    EXPECT_EQ(root.readFile("/sys/class/gpio/gpio51/value"), std::string("0", 2));
    // A failed write is no switch: the state stays as it was.
    unlink(root("/sys/class/gpio/gpio51/value").c_str());
    EXPECT_TRUE(LCPReset::toggle());
    EXPECT_TRUE(LCPReset::lcp_initiated);
    LCPReset::lcp_initiated = false;
}

TEST(PanelPort, WriteOfNothingWritesNothing) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const unsigned char data[3] = {1, 2, 3};
    EXPECT_EQ(rs485_write(&fds[1], data, 0), 0);
    EXPECT_EQ(rs485_write(&fds[1], data, -1), 0);
    EXPECT_EQ(rs485_write(&fds[1], data, 3), 3);
    close(fds[1]);
    unsigned char back[8];
    int n = sizeof back;
    EXPECT_EQ(rs485_read(&fds[0], back, &n), 3);
    EXPECT_EQ(n, 3);
    close(fds[0]);
}

} // namespace
