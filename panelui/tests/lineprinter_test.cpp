// The line printer: it takes the display for an illegal panel and draws only its own lines.

#include "LineFixture.h"

#include <cstring>

using namespace paneltest;

namespace {

TEST_F(PanelLine, IllegalPanelScreenShowsOnlyLineTwo) {
    // Every pixel starts lit, so whatever the printer fails to clear outside its own line fails
    // the row check below.
    std::memset(Graphics::frameBuffer, 0xFF, Graphics::kBytes);
    deliver(powerUp(13, 1, 2));
    deliver(kWatchdog);
    int lit = 0;
    // A row is 16 bytes with the leftmost pixel in the high bit: x 36, y 23 is byte 372, mask
    // 0x08.
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 128; ++x)
            if (Graphics::frameBuffer[y * 16 + x / 8] & (0x80 >> (x % 8))) {
                ++lit;
                EXPECT_TRUE(y >= 23 && y < 32) << x << "," << y;
                EXPECT_GE(x, 12 * 3) << "twelve spaces of 3 columns first";
            }
    // A blank screen would pass the loop without a single check, so some text must be lit.
    EXPECT_GT(lit, 20);
}

TEST(LinePrinter, LinesAreBoundedAndLockable) {
    paneltest::restorePanelStatics();
    LCPLinePrinter::drawString(7, "ignored");
    LCPLinePrinter::drawString(-1, "ignored");
    for (const auto& line : LCPLinePrinter::lineBuffer)
        EXPECT_EQ(line[0], 0);
    const std::string long45(45, 'x');
    LCPLinePrinter::drawString(0, long45.c_str());
    // The length is given because the 40 characters compared hold no terminator.
    EXPECT_EQ(std::string(LCPLinePrinter::lineBuffer[0], 40), std::string(40, 'x'));
    EXPECT_EQ(LCPLinePrinter::lineBuffer[1][0], 0); // nothing spilled into the next line
    LCPLinePrinter::drawString(0, "short");
    EXPECT_STREQ(LCPLinePrinter::lineBuffer[0], "short");

    CommonController::lockDisplay();
    LCPLinePrinter::lockLinePrinter();
    LCPLinePrinter::drawString(0, "changed");
    EXPECT_STREQ(LCPLinePrinter::lineBuffer[0], "short");
    // Stopping the printer must leave the display lock taken above in place.
    LCPLinePrinter::stop();
    EXPECT_TRUE(CommonController::displayLockedState);
    paneltest::restorePanelStatics();
}

} // namespace
