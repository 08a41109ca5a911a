// The zuzuviZov driver against the simulated PAH sensor on a pseudo-terminal linked as
// $ZEL_SYSROOT/dev/ttymxc3: packets decoded in both ranges and with escaped bytes, identity
// texts, damaged packets dropped, commands on the wire, and the connection supervision.

#include "probes/zuzuviZov.h"
#include "simcommon/SysRoot.h"
#include "simsensors/PahSensor.h"
#include "simworld/World.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The driver's log lines, recorded in place of the framework's logging (libprobes resolves
// ZELLogMsg from the program that loads it).
namespace {
std::mutex logLock;
std::vector<std::string> logLines;
} // namespace

void ZELLogMsg(int, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(logLock);
    logLines.emplace_back(line);
}

namespace {

using sim::sensors::PahSensor;
using sim::sensors::SensorFault;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::vector<std::string> takeLog() {
    std::lock_guard<std::mutex> guard(logLock);
    std::vector<std::string> out;
    out.swap(logLines);
    return out;
}

// Polls a condition until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

float countToPah(int count, bool highRange) {
    return static_cast<float>(count) * (highRange ? 500.0f : 50.0f) / 4095.0f;
}

class PahTest : public ::testing::Test {
protected:
    static constexpr int kQuietPeriodMs = 600000; // no packets unless a test sends them

    void SetUp() override {
        auto& root = sim::SysRoot::get();
        root.makeDir("/dev");
        zuzuviZov::init();
        sensor = std::make_unique<PahSensor>(world, kQuietPeriodMs);
        ASSERT_FALSE(sensor->devicePath().empty());
        ASSERT_TRUE(sensor->linkAs(root("/dev/ttymxc3")));
        enable(true);
        // The driver is one per process: start from a known value, not an earlier test's. Two
        // different values, so that whatever the driver held, both packets have been taken
        // when it shows the second.
        ASSERT_TRUE(sensor->sendPacket(0x00, {0x00, 0x01}));
        ASSERT_TRUE(sensor->sendPacket(0x00, {0x00, 0x00}));
        ASSERT_TRUE(waitForPah(countToPah(1, false)) || zuzuviZov::GetPAH() == 0.0f);
        ASSERT_TRUE(waitForPah(0.0f));
        takeLog();
    }

    void TearDown() override {
        enable(false);
        sensor.reset();
    }

    // Posts the opening or closing and waits until the task has run it.
    static void enable(bool on) {
        zuzuviZov::setEnabled(on);
        sync();
    }

    // Returns once every event posted to the driver's task before it has run.
    static void sync() {
        zuzuviZov::init()->invokeAsync([](Var, unsigned short) {},
                                       Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }

    // Sends an identity packet with a serial number no test uses for anything else and waits
    // until the driver has taken it: every byte sent before it has then been read. (While the
    // driver knows no serial number, asking for it sends a query; the sensor then answers with
    // the same identity.)
    void barrier() {
        static uint8_t n = 0x20;
        ++n;
        sensor->setIdentity(static_cast<uint16_t>(0x0E00 | n), 1, 7);
        ASSERT_TRUE(sensor->sendPacket(0xFF, {n, 0x0E, 0x07, 0x01}));
        char expected[16];
        snprintf(expected, sizeof expected, "e%x", n);
        char serial[10];
        ASSERT_TRUE(waitFor(
            [&] { return zuzuviZov::GetSerialNumber(serial) && strcmp(serial, expected) == 0; },
            3000));
    }

    bool waitForPah(float expected, int timeoutMs = 3000) {
        return waitFor([&] { return zuzuviZov::GetPAH() == expected; }, timeoutMs);
    }

    sim::World world;
    std::unique_ptr<PahSensor> sensor;
};

TEST_F(PahTest, MeasurementsOfBothRangesAreDecoded) {
    // Low range (the sensor starts with amplification): 25 ug/l is count 2048 of 50 ug/l.
    world.setPahUgL(25.0f);
    sensor->setPeriodMs(50);
    ASSERT_TRUE(waitForPah(countToPah(2048, false)));
    EXPECT_NEAR(zuzuviZov::GetPAH(), 25.006f, 0.001f);
    EXPECT_TRUE(zuzuviZov::isConnected());

    // High range after the amplification command; count 0x140 sends its low byte escaped.
    const size_t before = sensor->commands().size();
    zuzuviZov::SetAmplification(true);
    ASSERT_TRUE(sensor->waitForCommands(before + 3, 3000));
    const auto commands = sensor->commands();
    const std::vector<Bytes> expectedWire = {
        {0x23, 0x00, 0x00, 0x00, 0x78, 0x06, 0x00, 0x01},
        {0x23, 0x00, 0x00, 0x00, 0x78, 0x05, 0x01, 0x01},
        {0x23, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x01},
    };
    for (size_t i = 0; i < expectedWire.size(); ++i)
        EXPECT_EQ(commands[before + i].wire, expectedWire[i]) << "command " << i;
    EXPECT_TRUE(sensor->lowAmplification());
    EXPECT_EQ(sensor->eepromSaves(), 1);

    world.setPahUgL(countToPah(0x140, true));
    ASSERT_EQ(PahSensor::frame(0, {0x81, 0x40})[8], 0x40); // escaped on the wire
    ASSERT_TRUE(waitForPah(countToPah(0x140, true)));
    EXPECT_NEAR(zuzuviZov::GetPAH(), 39.072f, 0.001f);
}

TEST_F(PahTest, PacketsAreDecodedWithTheirEscapedBytes) {
    struct Case {
        Bytes data;
        float pah;
    };
    const Case cases[] = {
        {{0x8F, 0xFF}, 500.0f},
        {{0x08, 0x00}, 2048.0f * 50.0f / 4095.0f},
        {{0x00, 0x00}, 0.0f},
        {{0x00, 0x23}, countToPah(0x023, false)}, // 40 65
        {{0x81, 0x40}, countToPah(0x140, true)},  // 40 64
        {{0x01, 0x11}, countToPah(0x111, false)}, // 40 66
        {{0x81, 0x13}, countToPah(0x113, true)},  // 40 67
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pah);
        ASSERT_TRUE(sensor->sendPacket(0x00, c.data));
        EXPECT_TRUE(waitForPah(c.pah));
    }
    // A measurement packet with eight data bytes: the count is in the first two.
    ASSERT_TRUE(sensor->sendPacket(0x00, {0x08, 0x01, 0x23, 0x40, 0x11, 0x13, 0x00, 0x00}));
    EXPECT_TRUE(waitForPah(countToPah(0x801, false)));
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(PahTest, IdentityTextsComeFromTheIdentityPacket) {
    char serial[10];
    char firmware[10];
    if (!zuzuviZov::GetSerialNumber(serial)) {
        // Nothing known yet (this test runs first in its process): the query goes out.
        EXPECT_STREQ(serial, "unknown");
        // The answer to that query can be in already; until it is, the firmware is unknown.
        const bool firmwareKnown = zuzuviZov::GetFirmwareVersion(firmware);
        EXPECT_STREQ(firmware, firmwareKnown ? "2.3" : "Unknown");
        ASSERT_TRUE(sensor->waitForCommands(1, 10000));
        EXPECT_EQ(sensor->commands()[0].wire,
                  (Bytes{0x23, 0x00, 0x00, 0x00, 0xB0, 0x00, 0x00, 0x01}));
    } else {
        zuzuviZov::GetFirmwareVersion(firmware);
        ASSERT_TRUE(sensor->sendPacket(0xFF, {0x11, 0x47, 0x03, 0x02}));
    }
    // The simulated sensor's serial 0x4711 sends 0x11 escaped; firmware 2.3.
    // Read again on every look: a serial known from an earlier test is in at once.
    ASSERT_TRUE(waitFor(
        [&] { return zuzuviZov::GetSerialNumber(serial) && strcmp(serial, "4711") == 0; }, 10000))
        << serial;
    ASSERT_TRUE(zuzuviZov::GetFirmwareVersion(firmware));
    EXPECT_STREQ(firmware, "2.3");

    // Each byte is printed without leading zeros. Every poll above that found the serial
    // unknown sent a query, and answers to the later ones may still be on their way: the
    // sensor answers them with the new identity, so none can bring "4711" back.
    sensor->setIdentity(0x1205, 1, 5);
    ASSERT_TRUE(sensor->sendPacket(0xFF, {0x05, 0x12, 0x05, 0x01}));
    ASSERT_TRUE(waitFor(
        [&] { return zuzuviZov::GetSerialNumber(serial) && strcmp(serial, "125") == 0; }, 10000));
    ASSERT_TRUE(zuzuviZov::GetFirmwareVersion(firmware));
    EXPECT_STREQ(firmware, "1.5");
}

TEST_F(PahTest, DamagedPacketsAreDroppedAndTheReaderResynchronises) {
    ASSERT_TRUE(sensor->sendPacket(0x00, {0x00, 0x64}));
    ASSERT_TRUE(waitForPah(countToPah(100, false)));
    takeLog();

    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<std::string> lines;
    };
    const std::string search = "Looking for start byte\n";
    const Case dropped[] = {
        // A bad header drops the packet after its seven bytes; the rest is searched through.
        {"byte 5 not 0",
         {0x23, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x01},
         {search, search, search}},
        {"byte 2 not 0",
         {0x23, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01},
         {search, search, search}},
        {"bad end byte", {0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x02}, {}},
        {"unknown type", {0x23, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x08, 0x00, 0x01}, {}},
        // Size code 0x10 takes one byte of body: the end byte; the next packet reads normally.
        {"bad size code",
         {0x23, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
         {"Bad size return from zuzuviZov: 0x10"}},
        {"junk alone", {0x55, 0xAA}, {search, search}},
    };
    for (const Case& c : dropped) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sensor->sendRaw(c.bytes));
        barrier();
        EXPECT_EQ(zuzuviZov::GetPAH(), countToPah(100, false));
        EXPECT_EQ(takeLog(), c.lines);
    }

    // Junk in front of a packet is skipped byte by byte, then the packet is read.
    Bytes junkThenPacket{0x55, 0xAA};
    const Bytes packet = PahSensor::frame(0x00, {0x08, 0x00});
    junkThenPacket.insert(junkThenPacket.end(), packet.begin(), packet.end());
    ASSERT_TRUE(sensor->sendRaw(junkThenPacket));
    EXPECT_TRUE(waitForPah(countToPah(2048, false)));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{search, search}));
}

TEST_F(PahTest, CommandsWithThePortClosedSendNothingAndSucceed) {
    enable(false);
    zuzuviZov::SetAmplification(true);
    EXPECT_TRUE(takeLog().empty());
    enable(true);
    zuzuviZov::SetContinuousMode(true);
    ASSERT_TRUE(sensor->waitForCommands(1, 3000));
    const auto commands = sensor->commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].wire, (Bytes{0x23, 0x00, 0x00, 0x00, 0x78, 0x0F, 0x01, 0x01}));
    EXPECT_FALSE(sensor->lowAmplification());
}

// Written for one fault: closing the port cleared the settings it is opened with, so the next
// opening applied an all-zero termios (no receiver, 5 data bits, hang-up speed).
TEST_F(PahTest, ReopenedPortGetsTheSameLineSettings) {
    enable(false);
    enable(true);
    const termios t = sensor->lineSettings();
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR | IXON));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    ASSERT_TRUE(sensor->sendPacket(0x00, {0x00, 0x2A}));
    EXPECT_TRUE(waitForPah(countToPah(42, false)));
}

TEST_F(PahTest, EnablingTwiceOpensThePortOnce) {
    enable(false);
    zuzuviZov::setEnabled(true);
    zuzuviZov::setEnabled(true); // before the first opening has run
    sync();
    // This process's descriptors on the line: the simulator's own and the driver's one.
    int onLine = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[256] = {0};
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && sensor->devicePath() == target)
            ++onLine;
    }
    EXPECT_EQ(onLine, 2);
}

// Written for one fault: a line that hung up (its other side gone) reported itself readable
// at once forever, so the task loop spun on failed reads and could not be opened again.
TEST_F(PahTest, HungUpLineIsClosedAndCanBeOpenedAgain) {
    auto& root = sim::SysRoot::get();
    sensor.reset(); // the port is open: it hangs up
    ASSERT_TRUE(waitFor(
        [] {
            std::lock_guard<std::mutex> guard(logLock);
            return !logLines.empty();
        },
        3000));
    sync();
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"Failed to read from zuzuviZov"}));

    sensor = std::make_unique<PahSensor>(world, kQuietPeriodMs);
    ASSERT_TRUE(sensor->linkAs(root("/dev/ttymxc3")));
    enable(true);
    ASSERT_TRUE(sensor->sendPacket(0x00, {0x00, 0x07}));
    EXPECT_TRUE(waitForPah(countToPah(7, false)));
}

TEST_F(PahTest, SilentSensorIsDisconnectedAfterTenSeconds) {
    world.setPahUgL(5.0f);
    sensor->setPeriodMs(100);
    ASSERT_TRUE(sensor->waitForMeasurements(2, 3000));
    ASSERT_TRUE(waitForPah(countToPah(PahSensor::countFor(5.0f, false), false)));
    sensor->setFault(SensorFault::Silent);
    const size_t sent = sensor->measurementsSent();
    const auto silentSince = Clock::now();
    EXPECT_TRUE(zuzuviZov::isConnected());

    ASSERT_TRUE(waitFor([] { return !zuzuviZov::isConnected(); }, 14000));
    const auto after = Clock::now() - silentSince;
    // Ten seconds from the last packet, which came up to one period before silentSince (more
    // when the sensor's thread is held up on a loaded machine).
    EXPECT_GE(after, std::chrono::milliseconds(9500));
    EXPECT_LE(after, std::chrono::milliseconds(12500));
    EXPECT_EQ(sensor->measurementsSent(), sent);
    // The last value stays; a new packet connects again.
    EXPECT_EQ(zuzuviZov::GetPAH(), countToPah(PahSensor::countFor(5.0f, false), false));
    sensor->setFault(SensorFault::None);
    EXPECT_TRUE(waitFor([] { return zuzuviZov::isConnected(); }, 3000));
}

TEST_F(PahTest, StuckAndOutOfRangeSensorsReachTheDriver) {
    const uint16_t count = PahSensor::countFor(5.0f, false);
    world.setPahUgL(5.0f);
    sensor->setPeriodMs(50);
    ASSERT_TRUE(waitForPah(countToPah(count, false)));
    sensor->setFault(SensorFault::Stuck);
    world.setPahUgL(40.0f);
    const size_t sent = sensor->measurementsSent();
    ASSERT_TRUE(sensor->waitForMeasurements(sent + 3, 3000));
    EXPECT_EQ(zuzuviZov::GetPAH(), countToPah(count, false));
    sensor->setFault(SensorFault::OutOfRange);
    EXPECT_TRUE(waitForPah(50.0f)); // full scale of the low range
}

TEST(PahCodec, EscapingRoundTrips) {
    zuzuviZov* z = zuzuviZov::init();
    const unsigned char packet[] = {0x23, 0x00, 0x11, 0x40, 0x23, 0x13, 0x11, 0x01};
    unsigned char escaped[32];
    const unsigned long n = z->EncodePacket(packet, sizeof packet, escaped, sizeof escaped);
    const unsigned char expected[] = {0x23, 0x00, 0x40, 0x66, 0x40, 0x64, 0x40,
                                      0x65, 0x40, 0x67, 0x40, 0x66, 0x01};
    ASSERT_EQ(n, sizeof expected); // one byte more per escaped byte
    EXPECT_EQ(memcmp(escaped, expected, n), 0);
    EXPECT_EQ(z->EncodePacket(packet, sizeof packet, escaped, n - 1), 0u);

    unsigned char decoded[32];
    // The start byte stays raw on the wire and decodes as itself.
    EXPECT_EQ(z->DecodePacket(escaped, n, decoded, sizeof decoded, false), sizeof packet);
    EXPECT_EQ(memcmp(decoded, packet, sizeof packet), 0);
    EXPECT_EQ(z->DecodePacket(escaped, n, decoded, sizeof packet - 1, false), 0u);
    const unsigned char loneEscape[] = {0x01, 0x40};
    EXPECT_EQ(z->DecodePacket(loneEscape, 2, decoded, sizeof decoded, false), 0u);
    const unsigned char badEscape[] = {0x01, 0x40, 0x30, 0x02};
    ASSERT_EQ(z->DecodePacket(badEscape, 4, decoded, sizeof decoded, false), 2u);
    EXPECT_EQ(decoded[0], 0x01);
    EXPECT_EQ(decoded[1], 0x02);
}

} // namespace
