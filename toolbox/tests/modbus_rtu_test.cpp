// The ModBus master over RTU, against simulated slaves on a pseudo-terminal linked as the
// sensor bus below the test sysroot. Every request after a client's first costs the 300 ms
// request gap, so each test makes few requests.

#include "simcommon/SysRoot.h"
#include "simmodbus/ModBusSlave.h"
#include "toolbox/ModBusClient.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>

namespace {

using sim::modbus::Fault;
using sim::modbus::FaultSpec;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

Bytes withCrc(Bytes frame) {
    const uint16_t crc = sim::modbus::RtuSlave::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

class RtuTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& root = sim::SysRoot::get();
        root.makeDir("/dev");
        ASSERT_FALSE(bus.devicePath().empty());
        ASSERT_TRUE(bus.linkAs(root("/dev/ttymxc2")));
        sensor = bus.addSlave(1);
        ASSERT_TRUE(client.OpenSerial()); // the default sensor bus, below the sysroot
    }

    sim::modbus::RtuSlave bus;
    std::shared_ptr<sim::modbus::Slave> sensor;
    ModBusClient client;
};

TEST(ModBusCrc, KnownFrames) {
    struct Case {
        Bytes frame;
        uint16_t crc;
    };
    const Case cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x0A84},
        {{0x01, 0x06, 0x00, 0x01, 0x00, 0x03}, 0x0B98},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776},
        {{}, 0xFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ModBusClient::ModBusCRC(c.frame.data(), c.frame.size()), c.crc);
}

TEST(ModBusRtuOpen, MissingDeviceFailsAndLeavesClientClosed) {
    sim::SysRoot::get();
    ModBusClient client;
    EXPECT_FALSE(client.OpenSerial("/dev/ttymxc9"));
    EXPECT_EQ(client.GetTransport(), ModBusClient::TransportNone);
    EXPECT_LT(client.GetFd(), 0);
    uint16_t v = 0;
    EXPECT_FALSE(client.ReadShorts(1, 0, 1, &v)); // "no bytes returned!"
}

// Two masters on one line garble each other's frames: a second holder is refused until the
// first lets go, and reopening the line a client holds itself is not refused.
TEST(ModBusRtuOpen, OneHolderPerLine) {
    auto& root = sim::SysRoot::get();
    root.makeDir("/dev");
    sim::modbus::RtuSlave bus;
    ASSERT_TRUE(bus.linkAs(root("/dev/ttymxc2")));
    auto holder = std::make_unique<ModBusClient>();
    ASSERT_TRUE(holder->OpenSerial());
    EXPECT_FALSE(holder->SerialLineInUse());

    ModBusClient other;
    EXPECT_FALSE(other.OpenSerial());
    EXPECT_TRUE(other.SerialLineInUse());
    EXPECT_LT(other.GetFd(), 0);

    EXPECT_TRUE(holder->OpenSerial()); // the holder reopens its own line
    EXPECT_FALSE(other.OpenSerial());

    holder.reset();
    EXPECT_TRUE(other.OpenSerial());
    EXPECT_FALSE(other.SerialLineInUse());
}

TEST_F(RtuTest, ReadsOneRegisterWithTheExactFrame) {
    // The pseudo-terminal refuses the RS-485 mode; the line is used all the same.
    EXPECT_EQ(client.GetTransport(), ModBusClient::TransportRtu);
    sensor->setRegister(0, 0x1234);
    uint16_t v = 0;
    ASSERT_TRUE(client.ReadShorts(1, 0, 1, &v));
    EXPECT_EQ(v, 0x1234);
    const auto requests = bus.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
}

TEST_F(RtuTest, WritesSendTheirFramesAndTheSecondRequestWaitsForTheGap) {
    ASSERT_TRUE(client.WriteCoil(1, 5, true));
    const auto start = Clock::now();
    ASSERT_TRUE(client.WriteFloat(1, 0x0100, 42.0f));
    EXPECT_GE(msSince(start), static_cast<long>(ModBusClient::kRequestGapMs));
    const uint8_t text[4] = {'A', 'B', 'C', 'D'};
    ASSERT_TRUE(client.WriteString(1, 0x0200, text, sizeof text));

    const auto requests = bus.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].bytes, withCrc({0x01, 0x05, 0x00, 0x05, 0xFF, 0x00}));
    EXPECT_EQ(requests[1].bytes,
              withCrc({0x01, 0x10, 0x01, 0x00, 0x00, 0x02, 0x04, 0x42, 0x28, 0x00, 0x00}));
    EXPECT_EQ(requests[2].bytes,
              withCrc({0x01, 0x10, 0x02, 0x00, 0x00, 0x02, 0x04, 'A', 'B', 'C', 'D'}));
    EXPECT_TRUE(sensor->getCoil(5));
    EXPECT_EQ(sensor->getFloat(0x0100), 42.0f);
    EXPECT_EQ(sensor->getString(0x0200, 4), "ABCD");
}

TEST_F(RtuTest, ExceptionReplyCompletesAtOnceAndIsRetried) {
    sensor->setRegister(7, 99);
    bus.injectFault(1, {.kind = Fault::Exception, .exceptionCode = 2, .replies = 1});
    uint16_t v = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(client.ReadShorts(1, 7, 1, &v));
    EXPECT_EQ(v, 99);
    EXPECT_EQ(bus.requestCount(), 2u);
    // The 5-byte exception reply ended the first attempt without waiting for a time-out.
    EXPECT_LT(msSince(start), 2000);
}

// Written for one real fault: a read that held more than the announced reply never completed,
// and a good reply failed after the poll give-up.
TEST_F(RtuTest, BytesBehindTheReplyAreDiscarded) {
    sensor->setRegister(3, 0x0A0B);
    bus.injectFault(1, {.kind = Fault::TrailingBytes, .trailing = {0x00, 0xFF, 0x01}});
    uint16_t v = 0;
    const auto start = Clock::now();
    ASSERT_TRUE(client.ReadShorts(1, 3, 1, &v));
    EXPECT_EQ(v, 0x0A0B);
    EXPECT_EQ(bus.requestCount(), 1u);
    EXPECT_LT(msSince(start), 2000);
}

TEST_F(RtuTest, PersistentFaultFailsAfterOneRetry) {
    bus.injectFault(1, {.kind = Fault::WrongAddress, .replies = -1});
    uint16_t v = 0x5555;
    EXPECT_FALSE(client.ReadShorts(1, 0, 1, &v));
    EXPECT_EQ(v, 0x5555);
    EXPECT_EQ(bus.requestCount(), 2u);
}

TEST_F(RtuTest, TrickledReplyIsAssembled) {
    sensor->setFloat(1000, 7.25f);
    bus.injectFault(1, {.kind = Fault::SlowBytes, .slowByteGapMs = 20, .replies = 1});
    float ph = 0;
    ASSERT_TRUE(client.ReadFloats(1, 1000, 1, &ph));
    EXPECT_EQ(ph, 7.25f);
    EXPECT_EQ(bus.requestCount(), 1u);
}

TEST_F(RtuTest, SeveralSlavesShareTheBus) {
    auto turbidity = bus.addSlave(40);
    auto ph = bus.addSlave(21);
    turbidity->setFloat(2000, 12.5f);
    ph->setFloat(1000, 6.75f);
    float values[2] = {0, 0};
    ASSERT_TRUE(client.ReadFloats(40, 2000, 1, &values[0]));
    ASSERT_TRUE(client.ReadFloats(21, 1000, 1, &values[1]));
    EXPECT_EQ(values[0], 12.5f);
    EXPECT_EQ(values[1], 6.75f);
}

// One faulty reply, then a good one: the first attempt must fail (no decoding of what came)
// and the retry must read the value.
struct FaultCase {
    const char* name;
    FaultSpec fault;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class RtuFaultTest : public RtuTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RtuFaultTest, FirstAttemptFailsAndTheRetryReads) {
    sensor->setRegister(3, 0xBEEF);
    FaultSpec fault = GetParam().fault;
    fault.replies = 1;
    bus.injectFault(1, fault);
    uint16_t v = 0;
    ASSERT_TRUE(client.ReadShorts(1, 3, 1, &v));
    EXPECT_EQ(v, 0xBEEF);
    EXPECT_EQ(bus.requestCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RtuFaultTest,
    ::testing::Values(
        FaultCase{"Exception", {.kind = Fault::Exception, .exceptionCode = 4}},
        FaultCase{"WrongAddress", {.kind = Fault::WrongAddress}},
        // Written for one real fault: a reply with a bad CRC was decoded all the same.
        FaultCase{"BadCrc", {.kind = Fault::BadCrc}},
        // Written for one real fault: a short reply was decoded from stale buffer bytes.
        FaultCase{"Partial", {.kind = Fault::Partial, .partialBytes = 5}},
        FaultCase{"Silence", {.kind = Fault::Silence}},
        // A reply whose byte count announces more data than the frame carries.
        FaultCase{"ShortByteCount", {.kind = Fault::CustomPdu, .pdu = {0x03, 0x04, 0x12, 0x34}}},
        FaultCase{"WrongFunction", {.kind = Fault::CustomPdu, .pdu = {0x04, 0x02, 0x12, 0x34}}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace
