// The frame layer of the panel line: the byte parser with its acknowledge rules, reading in the
// chunks the length byte asks for, start-up, and who closes the port.

#include "LineFixture.h"

#include <fcntl.h>

using namespace paneltest;

namespace {

struct ParserCase {
    const char* name;
    Bytes input;
    int stateAfter;
    Bytes answer; // written by the library in reply
};

// GoogleTest prints a case by its name, not its bytes.
void PrintTo(const ParserCase& c, std::ostream* os) {
    *os << c.name;
}

class ParserTable : public PanelLine, public ::testing::WithParamInterface<ParserCase> {};

TEST_P(ParserTable, StateAndAnswer) {
    const ParserCase& c = GetParam();
    feed(c.input);
    readAvailable();
    EXPECT_EQ(TransportLayer::Instance().getMsgState(), c.stateAfter);
    EXPECT_EQ(written(), c.answer);
}

// Every frame starts with 0xE7, which a plain (signed) char would never match.
INSTANTIATE_TEST_SUITE_P(
    Frames, ParserTable,
    ::testing::Values(
        ParserCase{"WatchdogCompletesAtItsType", kWatchdog, TransportLayer::Complete, {}},
        ParserCase{"PowerUpComplete", powerUp(13, 1, 1), TransportLayer::Complete, {}},
        ParserCase{"WatchdogWithPayloadIsRefused",
                   {0xE7, 0x05, 0x00, 0x02, 0x11},
                   TransportLayer::Idle,
                   kAck},
        ParserCase{"PowerUpOfLengthTenIsRefused",
                   {0xE7, 0x0A, 0x00, 0x00, 1, 2, 3, 4, 5, 6},
                   TransportLayer::Idle,
                   kAck},
        ParserCase{"KeyboardOfLengthNineIsRefused",
                   {0xE7, 0x09, 0x00, 0x01, 0, 0, 0, 0, 0},
                   TransportLayer::Idle,
                   kAck},
        ParserCase{"TypeFiveDroppedSilently", {0xE7, 0x04, 0x00, 0x05}, TransportLayer::Idle, {}},
        ParserCase{"TypeEightAcknowledged", {0xE7, 0x04, 0x00, 0x08}, TransportLayer::Idle, kAck},
        ParserCase{"LengthBelowFourAcknowledged", {0xE7, 0x03}, TransportLayer::Idle, kAck},
        // The bad address is answered, and so is the type byte read after it while idle.
        ParserCase{"AddressOtherThanZeroAcknowledged",
                   {0xE7, 0x04, 0x01, 0x02},
                   TransportLayer::Idle,
                   [] {
                       Bytes two = kAck;
                       two.insert(two.end(), kAck.begin(), kAck.end());
                       return two;
                   }()},
        ParserCase{"ZeroWhileIdleAcknowledged", {0x00}, TransportLayer::Idle, kAck}),
    [](const ::testing::TestParamInfo<ParserCase>& info) { return std::string(info.param.name); });

TEST_F(PanelLine, KeyboardFrameIsReadAsOneByteThenSevenAndHandledAtOnce) {
    CommonController::initialized = true;
    std::vector<int> acted;
    static std::vector<int>* sink = nullptr;
    sink = &acted;
    KeyboardHandler::onAction = [](int word) { sink->push_back(word); };
    KeyboardHandler::oldStatusWord = KeyboardHandler::OkKey; // OK held: this word releases it

    feed({0xE7, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
    TransportLayer::Instance().LcpDataReady();
    EXPECT_EQ(TransportLayer::Instance().getMsgState(), TransportLayer::WaitLength);
    TransportLayer::Instance().LcpDataReady();
    EXPECT_EQ(TransportLayer::Instance().getMsgState(), TransportLayer::Idle);
    EXPECT_EQ(acted, std::vector<int>{KeyboardHandler::OkKey});
    EXPECT_EQ(written(), Bytes{}); // keys never cause a write
}

TEST_F(PanelLine, TwoFramesInOneWriteAreBothTaken) {
    CommonController::initialized = true;
    KeyboardHandler::oldStatusWord = 0;
    Bytes both = {0xE7, 0x08, 0x00, 0x01, 0x40, 0x00, 0x00, 0x00};
    both.insert(both.end(), kWatchdog.begin(), kWatchdog.end());
    feed(both);
    readAvailable();
    EXPECT_EQ(KeyboardHandler::oldStatusWord, KeyboardHandler::OkKey);
    EXPECT_EQ(TransportLayer::Instance().getMsgState(), TransportLayer::Complete);
    EXPECT_EQ(TransportLayer::Instance().frame()[3], 2);
}

TEST_F(PanelLine, FrameSplitAcrossWritesIsAssembled) {
    const Bytes frame = powerUp(13, 1, 6);
    feed(Bytes(frame.begin(), frame.begin() + 5));
    readAvailable();
    EXPECT_EQ(TransportLayer::Instance().getMsgState(), TransportLayer::Payload);
    feed(Bytes(frame.begin() + 5, frame.end()));
    readAvailable();
    EXPECT_EQ(TransportLayer::Instance().getMsgState(), TransportLayer::Complete);
    EXPECT_EQ(Bytes(TransportLayer::Instance().frame(), TransportLayer::Instance().frame() + 11),
              frame);
}

TEST_F(PanelLine, FirstByteAfterStartUpEndsStartUpEvenWhenItIsNoStartByte) {
    sim::SysRoot::get().writeFile("/sys/class/gpio/export", "");
    sim::SysRoot::get().writeFile("/sys/class/gpio/gpio51/direction", "");
    sim::SysRoot::get().writeFile("/sys/class/gpio/gpio51/value", "");
    LCPReset::initialize();
    EXPECT_EQ(TransportLayer::Instance().startLcp(), TransportLayer::PowerCycled);
    EXPECT_EQ(sim::SysRoot::get().readFile("/sys/class/gpio/gpio51/value"), std::string("0", 2));
    feed({0x42});
    readAvailable();
    EXPECT_EQ(TransportLayer::Instance().getMsgState(), TransportLayer::Idle);
    EXPECT_EQ(written(), kAck);
}

TEST_F(PanelLine, StartWithoutResetLineReplaysTheBuiltInPowerUp) {
    // The built-in power-up (version 13, display 1, product 1) is played at every step in -1.
    TransportLayer& line = TransportLayer::Instance();
    EXPECT_EQ(line.startLcp(), TransportLayer::PowerCycled);
    EXPECT_EQ(line.startLcp(), TransportLayer::StartWithoutReset);
    EXPECT_EQ(line.startLcp(), TransportLayer::StartWithoutReset);
    const auto frames = writtenFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), kAck);
    EXPECT_EQ(LCPVersion::getLCPVersion(), 13);
    EXPECT_EQ(LCPVersion::getLCPProduct(), 1);
}

// A port whose reads keep failing must not hold the panel thread (and the link mutex) for
// ever: the reading gives up and returns to poll.
TEST_F(PanelLine, ReadThatKeepsFailingReturns) {
    const int fd = TransportLayer::Instance().descriptor();
    const int writeOnly = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY);
    ASSERT_GE(writeOnly, 0);
    ASSERT_GE(dup2(writeOnly, fd), 0); // reads of fd now fail with EBADF
    close(writeOnly);
    TransportLayer::Instance().LcpDataReady(); // returns instead of spinning
    EXPECT_EQ(TransportLayer::Instance().getMsgState(), TransportLayer::Idle);
}

// The port is closed once, by its owner: after it was handed to another owner, the frame layer
// never closes that number again (the kernel may have given it to someone else).
TEST_F(PanelLine, HandedOverDescriptorIsNotClosedAgain) {
    TransportLayer& line = TransportLayer::Instance();
    const int fd = line.releaseDescriptor();
    ASSERT_GE(fd, 0);
    close(fd);
    int reused[2];
    ASSERT_EQ(pipe(reused), 0); // takes the lowest free numbers, often fd itself
    line.destruct();
    EXPECT_EQ(line.closeCommunication(reused[0]), -1);
    EXPECT_GE(fcntl(reused[0], F_GETFD), 0);
    EXPECT_GE(fcntl(reused[1], F_GETFD), 0);
    close(reused[0]);
    close(reused[1]);
    EXPECT_FALSE(line.sendLCPProtocolPackage(kAck.data(), 4));
}

TEST(PanelPort, OpenFailureGivesMinus127) {
    sim::SysRoot::get();
    unlink(sim::SysRoot::get()("/dev/ttymxc1").c_str());
    TransportLayer::Instance().destruct();
    EXPECT_EQ(TransportLayer::Instance().openCommunication(kPanelDevice, 0), -127);
    EXPECT_EQ(TransportLayer::Instance().descriptor(), -1);
}

} // namespace
