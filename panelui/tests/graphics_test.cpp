// The frame buffer: drawing primitives, the band encoding and the band transfer with its
// rotation and changed spans.

#include "LineFixture.h"

#include <cstring>

using namespace paneltest;

namespace {

bool lit(const unsigned char* buf, int x, int y) {
    return (buf[y * 16 + x / 8] & (0x80 >> (x % 8))) != 0;
}

struct Band {
    int first, band, count;
    Bytes pixels;
    bool operator==(const Band&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Band& b) {
    os << "{first " << b.first << ", band " << b.band << ", count " << b.count << ", bytes";
    for (uint8_t p : b.pixels)
        os << ' ' << int(p);
    return os << '}';
}

class Transfer : public PanelLine {
protected:
    // One flush inside an open send window; the band packages it wrote.
    std::vector<Band> flush() {
        LCPProtocol::halfDuplex_allowedToSend = true;
        Graphics::flushScreen();
        LCPProtocol::halfDuplex_allowedToSend = false;
        std::vector<Band> out;
        for (const Bytes& f : writtenFrames()) {
            EXPECT_EQ(f.size(), 8U + (f[7] + 1U) / 2);
            out.push_back({f[5], f[6], f[7], Bytes(f.begin() + 8, f.end())});
        }
        return out;
    }
    // The band packages other than the two whole bands of the rotation.
    std::vector<Band> spans() {
        auto all = flush();
        EXPECT_GE(all.size(), 2U);
        all.erase(all.begin(), all.begin() + 2);
        return all;
    }
};

TEST_F(Transfer, UnchangedPictureSendsTheTwoRotatingBandsWhole) {
    auto first = flush();
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].band, 9);
    EXPECT_EQ(first[1].band, 4);
    EXPECT_EQ(first[0].count, 128);
    EXPECT_EQ(first[0].pixels.size(), 64U);
    auto second = flush();
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(second[0].band, 11);
    EXPECT_EQ(second[1].band, 16);
}

TEST_F(Transfer, OnePixelIsSentAsOnePixelPair) {
    Graphics::setPixel(5, 0, Types::Black, Graphics::frameBuffer);
    EXPECT_EQ(spans(), (std::vector<Band>{{4, 0, 2, {0x10}}}));
    EXPECT_TRUE(spans().empty()); // sent copy updated
}

TEST_F(Transfer, SpansMergeAcrossOneUnchangedByteColumnOnly) {
    Graphics::setPixel(16, 5, Types::Black, Graphics::frameBuffer); // byte column 2, band 1
    Graphics::setPixel(39, 5, Types::Black, Graphics::frameBuffer); // byte column 4
    Graphics::setPixel(16, 9, Types::Black, Graphics::frameBuffer); // byte column 2, band 2
    Graphics::setPixel(47, 9, Types::Black, Graphics::frameBuffer); // byte column 5
    const auto sent = spans();
    // Band order puts band 2 before band 1; band 1: one span 16..39; band 2: 16..17, 46..47.
    Bytes merged(12, 0);
    merged[0] = 0x02;  // column 16, row 1 of the band
    merged[11] = 0x20; // column 39
    const std::vector<Band> expected = {
        {16, 2, 2, {0x02}}, {46, 2, 2, {0x20}}, {16, 1, 24, merged}};
    EXPECT_EQ(sent, expected);
}

TEST_F(Transfer, ForcedUpdateSendsEveryBandInBandOrder) {
    Graphics::forceScreenUpdate();
    const auto all = flush();
    ASSERT_EQ(all.size(), 20U);
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i].band, Graphics::kBandOrder[i]);
    EXPECT_FALSE(Graphics::screenUpdateForced);
}

TEST(BandEncoding, QuartetsPerColumnEvenColumnLow) {
    paneltest::restorePanelStatics();
    // Band 3 (rows 12..15): column 2 rows 12 and 15, column 3 row 13, column 4 row 14.
    Graphics::setPixel(2, 12, Types::Black, Graphics::frameBuffer);
    Graphics::setPixel(2, 15, Types::Black, Graphics::frameBuffer);
    Graphics::setPixel(3, 13, Types::Black, Graphics::frameBuffer);
    Graphics::setPixel(4, 14, Types::Black, Graphics::frameBuffer);
    unsigned char out[3] = {0xAA, 0xAA, 0xAA};
    Graphics::frameBufferBytesToQuartets(2, 5, 3, out);
    EXPECT_EQ(out[0], 0x29); // column 2: 1001, column 3: 0010
    EXPECT_EQ(out[1], 0x04); // column 4: 0100, column 5: none
    EXPECT_EQ(out[2], 0xAA); // untouched
    paneltest::restorePanelStatics();
}

TEST(Drawing, RectanglesRespectTheScreenEdgeAndMasks) {
    paneltest::restorePanelStatics();
    unsigned char* fb = Graphics::frameBuffer;
    Graphics::fillRectangle(120, 0, 9, 1, Types::Black, fb); // would pass column 127
    EXPECT_EQ(std::count(fb, fb + Graphics::kBytes, 0), Graphics::kBytes);
    Graphics::fillRectangle(3, 2, 10, 2, Types::Black, fb);
    EXPECT_EQ(fb[2 * 16 + 0], 0x1F);
    EXPECT_EQ(fb[2 * 16 + 1], 0xF8);
    EXPECT_EQ(fb[3 * 16 + 1], 0xF8);
    EXPECT_FALSE(lit(fb, 2, 2));
    EXPECT_FALSE(lit(fb, 13, 3));
    Graphics::fillRectangle(0, 2, 8, 1, Types::Invert, fb);
    EXPECT_EQ(fb[2 * 16], 0xE0);
    Graphics::fillRectangle(0, 0, 8, 2, Types::Pattern2, fb); // lit where x + y is even
    EXPECT_EQ(fb[0], 0xAA);
    EXPECT_EQ(fb[16], 0x55);
    Graphics::fillRectangle(0, 4, 8, 1, Types::Pattern3, fb); // dark where (x + y) % 3 == 0
    EXPECT_EQ(fb[4 * 16], 0b11011011);
    Graphics::fillRectangleWhite(0, 0, 128, 80, fb);
    EXPECT_EQ(std::count(fb, fb + Graphics::kBytes, 0), Graphics::kBytes);
}

TEST(Drawing, PixelColoursAndLines) {
    paneltest::restorePanelStatics();
    unsigned char* fb = Graphics::frameBuffer;
    Graphics::setPixel(1, 0, Types::Pattern2, fb); // odd: set
    Graphics::setPixel(2, 0, Types::Pattern2, fb); // even: clear
    Graphics::setPixel(3, 0, Types::Pattern3, fb); // 3 % 3 == 0: clear
    Graphics::setPixel(4, 0, Types::Pattern3, fb); // set
    Graphics::setPixel(4, 0, Types::Invert, fb);   // inverted back
    Graphics::setPixel(5, 0, 9, fb);               // unknown colour: nothing
    EXPECT_EQ(fb[0], 0x40);
    Graphics::fillScreen(0);
    Graphics::drawLine(0, 10, 4, 2, Types::Black, fb);
    // Steps of the longer extent; the shorter is floor((2 + 2i) / 4).
    for (auto [x, y] : {std::pair{0, 10}, {1, 11}, {2, 11}, {3, 12}, {4, 12}})
        EXPECT_TRUE(lit(fb, x, y)) << x << "," << y;
    EXPECT_EQ(std::count_if(fb, fb + Graphics::kBytes, [](unsigned char b) { return b != 0; }), 3);
    Graphics::fillScreen(0);
    Graphics::drawLine(7, 7, 0, 0, Types::Black, fb);
    EXPECT_TRUE(lit(fb, 7, 7));
    Graphics::drawBox(20, 20, 3, 3, Types::Black, fb);
    EXPECT_TRUE(lit(fb, 20, 20) && lit(fb, 22, 22) && lit(fb, 21, 20) && !lit(fb, 21, 21));
    paneltest::restorePanelStatics();
}

TEST(Drawing, BitmapReplacesOnlyItsColumns) {
    paneltest::restorePanelStatics();
    unsigned char* fb = Graphics::frameBuffer;
    std::memset(fb, 0xFF, 16); // row 0 all lit
    // 10 x 1: strip 0 = 0b10100000 (columns 0 and 2), strip 1 = 0b01000000 (column 9).
    const unsigned char bitmap[2] = {0xA0, 0x40};
    Graphics::drawBitmap(3, 0, 10, 1, bitmap, fb);
    EXPECT_EQ(fb[0], 0xF4); // columns 3 and 5 lit, 4, 6 and 7 dark; 0..2 untouched
    EXPECT_EQ(fb[1], 0x0F); // columns 8..11 dark, 12 lit (bitmap column 9), 13..15 untouched
    EXPECT_EQ(fb[2], 0xFF);
    Graphics::drawBitmap(0, 0, 8, 0, bitmap, fb);   // no rows: nothing
    Graphics::drawBitmap(121, 0, 8, 1, bitmap, fb); // leaves the screen: nothing
    EXPECT_EQ(fb[15], 0xFF);
    paneltest::restorePanelStatics();
}

TEST(SecondBuffer, FlushPlacesItsRowsAndClearsBelow) {
    struct Case {
        int y, copiedRows, firstClearedRow;
    };
    for (const Case c : {Case{30, 50, 80}, Case{10, 60, 70}, Case{20, 60, 80}}) {
        paneltest::restorePanelStatics();
        std::memset(Graphics::frameBuffer, 0xFF, Graphics::kBytes);
        FPFGraphics::fillScreen(0);
        FPFGraphics::fillRectangle(0, 0, 128, 60, Types::Pattern2);
        FPFGraphics::setPosition(c.y);
        FPFGraphics::flushBuffer();
        for (int row = 0; row < c.y; ++row)
            EXPECT_EQ(Graphics::frameBuffer[row * 16], 0xFF) << "row " << row;
        for (int row = 0; row < c.copiedRows; ++row)
            EXPECT_EQ(Graphics::frameBuffer[(c.y + row) * 16], FPFGraphics::fpfBuffer[row * 16]);
        for (int row = c.firstClearedRow; row < 80; ++row)
            EXPECT_EQ(Graphics::frameBuffer[row * 16], 0) << "row " << row;
    }
    // Primitives leaving the 60 rows draw nothing.
    FPFGraphics::fillScreen(0);
    FPFGraphics::drawVerticalLine(0, 50, 11, Types::Black);
    FPFGraphics::drawLine(0, 0, 0, 60, Types::Black);
    EXPECT_EQ(std::count(FPFGraphics::fpfBuffer, FPFGraphics::fpfBuffer + FPFGraphics::kBytes, 0),
              FPFGraphics::kBytes);
    paneltest::restorePanelStatics();
}

} // namespace
