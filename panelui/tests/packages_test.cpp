// The package layer: the power-up and watchdog exchanges, panel validity and the send window.

#include "LineFixture.h"

using namespace paneltest;

namespace {

Bytes led(uint8_t id, uint8_t state, uint8_t blink = 5) {
    return {0xE7, 0x07, 0x00, 0x03, id, state, blink};
}

std::vector<Bytes> ofType(const std::vector<Bytes>& frames, uint8_t type) {
    std::vector<Bytes> out;
    for (const Bytes& f : frames)
        if (f.size() >= 4 && f[3] == type)
            out.push_back(f);
    return out;
}

TEST_F(PanelLine, PowerUpIsAnsweredWithLedsResponseAndAcknowledge) {
    deliver(powerUp(13, 1, 6));
    const std::vector<Bytes> expected = {
        led(2, 1), led(3, 1), led(6, 1),  led(7, 2),
        led(8, 2), led(9, 1), led(10, 1), {0xE7, 0x08, 0x00, 0x04, 0x04, 0x00, 0x01, 0x06},
        kAck};
    EXPECT_EQ(writtenFrames(), expected);
    EXPECT_TRUE(LCPProtocol::m_isValidLCP);
    EXPECT_TRUE(Graphics::screenUpdateForced);
    EXPECT_EQ(TransportLayer::Instance().getMsgState(), TransportLayer::Idle);
}

TEST_F(PanelLine, FirstWatchdogAnswerSendsContrastPowerLedWholeScreenThenAcknowledge) {
    deliver(powerUp(13, 1, 1));
    written();
    Graphics::setPixel(0, 0, Types::Black, Graphics::frameBuffer);
    deliver(kWatchdog);
    const auto frames = writtenFrames();
    ASSERT_GE(frames.size(), 3U);
    EXPECT_EQ(frames.front(), (Bytes{0xE7, 0x06, 0x00, 0x04, 0x03, 0x05}));
    const auto leds = ofType(frames, 3);
    EXPECT_NE(std::find(leds.begin(), leds.end(), led(7, 1)), leds.end());
    std::vector<Bytes> bands;
    for (const Bytes& f : ofType(frames, 4))
        if (f[4] == 0)
            bands.push_back(f);
    ASSERT_EQ(bands.size(), 20U);
    for (const Bytes& b : bands)
        EXPECT_EQ(b.size(), 72U);
    EXPECT_EQ(bands.front()[6], 10); // from the middle of the screen outwards
    EXPECT_EQ(bands.back()[6], 0);
    // What the tick drew goes out: columns 0 and 1 of band 0, bit i = row i.
    auto quartet = [](int col) {
        int q = 0;
        for (int r = 0; r < 4; ++r)
            if (Graphics::frameBuffer[r * Graphics::kRowBytes + col / 8] & (0x80 >> (col % 8)))
                q |= 1 << r;
        return q;
    };
    EXPECT_EQ(bands.back()[8], quartet(0) | quartet(1) << 4);
    EXPECT_EQ(frames.back(), kAck);
    // The order of the answer: contrast, LEDs, bands, acknowledge.
    size_t lastLed = 0, firstBand = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i][3] == 3)
            lastLed = i;
        if (frames[i][3] == 4 && frames[i][4] == 0 && firstBand == frames.size())
            firstBand = i;
    }
    EXPECT_LT(lastLed, firstBand);
    EXPECT_FALSE(LCPProtocol::halfDuplex_allowedToSend);
}

struct ValidityCase {
    uint8_t displayType;
    uint8_t product;
    bool valid;
};

// GoogleTest prints a case by its name, not its bytes.
void PrintTo(const ValidityCase& c, std::ostream* os) {
    *os << "Display" << int(c.displayType) << "Product" << int(c.product);
}

class Validity : public PanelLine, public ::testing::WithParamInterface<ValidityCase> {};

TEST_P(Validity, ProductAndDisplayTypeDecide) {
    const ValidityCase& c = GetParam();
    deliver(powerUp(13, c.displayType, c.product));
    EXPECT_EQ(LCPProtocol::m_isValidLCP, c.valid);
    written();
    deliver(kWatchdog);
    const auto frames = writtenFrames();
    // An invalid panel gets no contrast and no LEDs; the line printer takes the display.
    EXPECT_EQ(ofType(frames, 3).empty(), !c.valid);
    EXPECT_EQ(CommonController::displayLockedState, !c.valid);
    EXPECT_EQ(frames.back(), kAck);
}

INSTANTIATE_TEST_SUITE_P(Panels, Validity,
                         ::testing::Values(ValidityCase{1, 1, true}, ValidityCase{1, 6, true},
                                           ValidityCase{1, 3, true}, ValidityCase{1, 2, false},
                                           ValidityCase{2, 1, false}),
                         [](const ::testing::TestParamInfo<ValidityCase>& info) {
                             return ::testing::PrintToString(info.param);
                         });

TEST_F(PanelLine, IllegalPanelShowsItsLineAndIgnoresKeys) {
    CommonController::initialized = true;
    deliver(powerUp(13, 1, 2));
    deliver(kWatchdog);
    EXPECT_STREQ(LCPLinePrinter::lineBuffer[2], "            ILLEGAL LCP!");
    KeyboardHandler::oldStatusWord = 0;
    deliver({0xE7, 0x08, 0x00, 0x01, 0x40, 0x00, 0x00, 0x00});
    EXPECT_EQ(KeyboardHandler::oldStatusWord, 0);
    // The next power-up of an allowed panel releases the display again.
    deliver(powerUp(13, 1, 1));
    EXPECT_FALSE(CommonController::displayLockedState);
}

TEST_F(PanelLine, KeysAreIgnoredUntilTheControllerIsInitialised) {
    deliver({0xE7, 0x08, 0x00, 0x01, 0x40, 0x00, 0x00, 0x00});
    EXPECT_EQ(KeyboardHandler::oldStatusWord, 0);
    CommonController::initialized = true;
    CommonController::displayLockedState = true;
    deliver({0xE7, 0x08, 0x00, 0x01, 0x40, 0x00, 0x00, 0x00});
    EXPECT_EQ(KeyboardHandler::oldStatusWord, 0);
}

TEST_F(PanelLine, SendsOutsideTheWindowAreDropped) {
    EXPECT_FALSE(LCPProtocol::sendAcknowledgePackage(0));
    EXPECT_FALSE(LCPProtocol::sendLEDPackage(0, 7, 1, 5));
    EXPECT_FALSE(LCPProtocol::sendContrastDisplayPackage(0, 3));
    EXPECT_FALSE(LCPProtocol::sendBWDisplayPackage(0, 2, 0, 0));
    LEDs::send();
    Contrast::send();
    EXPECT_EQ(written(), Bytes{});
    // The flash packages do not look at the window.
    EXPECT_TRUE(LCPProtocol::sendFlashReadDataPackage(0xB8, 0x8000));
    EXPECT_EQ(written(), (Bytes{0xE7, 0x09, 0x00, 0x06, 0x05, 0xB8, 0x00, 0x80, 0x00}));
}

// A page of 250 bytes or more wrapped the frame's length byte to 0 and was cut at 250: a page
// that fits is sent whole with its true length, a larger one is refused and nothing goes out.
TEST_F(PanelLine, FlashPageProgramFitsOneFrameOrIsRefused) {
    std::vector<unsigned char> page(255);
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<unsigned char>(i);
    for (unsigned n : {0U, 1U, 249U}) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(
            LCPProtocol::sendFlashPageProgramPackage(page.data(), static_cast<unsigned char>(n)));
        const Bytes frame = written();
        ASSERT_EQ(frame.size(), n + 6);
        EXPECT_EQ(frame[1], n + 6);
        EXPECT_EQ(frame[4], LCPProtocol::FlashPageProgram);
        EXPECT_EQ(frame[5], n);
        EXPECT_TRUE(std::equal(page.begin(), page.begin() + n, frame.begin() + 6));
    }
    for (unsigned n : {250U, 251U, 255U}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(
            LCPProtocol::sendFlashPageProgramPackage(page.data(), static_cast<unsigned char>(n)));
        EXPECT_EQ(written(), Bytes{});
    }
}

TEST_F(PanelLine, ContrastGoesOnlyToPanelsOfVersionTwoOrLater) {
    deliver(powerUp(1, 1, 1));
    written();
    deliver(kWatchdog);
    EXPECT_EQ(ofType(writtenFrames(), 4).size(), 20U); // bands only, no contrast package
    EXPECT_TRUE(Contrast::changed);
    EXPECT_EQ(Contrast::level, 5);
}

TEST(PanelIdentity, UnknownUntilThePowerUp) {
    paneltest::restorePanelStatics();
    EXPECT_EQ(LCPVersion::getLCPVersion(), 0);
    EXPECT_EQ(LCPVersion::getLCPType(), 0);
    EXPECT_EQ(LCPVersion::getLCPProduct(), 1);
    LCPVersion::setLCPVersionAndType(12, 1, false);
    EXPECT_EQ(LCPVersion::getLCPVersion(), 12);
    LCPVersion::handleTimeOut();
    EXPECT_FALSE(LCPVersion::isDataValid());
}

} // namespace
