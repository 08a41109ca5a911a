// The ModBus master over TCP, against a simulated server on an ephemeral loopback port.

#include "simcommon/SysRoot.h"
#include "simmodbus/ModBusSlave.h"
#include "toolbox/ModBusClient.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using sim::modbus::Fault;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Runs a ModBus TCP client against a simulated server in the same process, and checks both the
// results the caller gets and the request bytes the server logged. The fixture builds a new
// server, slave and client for each test, so transaction ids, request counts and registers start
// afresh. A test usually sets slave registers or injects a fault for unit 11, makes a client call,
// then compares value and request count: one request means the first attempt succeeded, two mean a
// retry. The tests outside the fixture build their own client because they cover failed opening or
// an environment variable that must be set up beforehand.
class TcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::SysRoot::get();
        // A fatal assertion here keeps the test body from running, so a server without a port is
        // not mistaken for a client error.
        ASSERT_TRUE(server.listening());
        unit = server.addSlave(11);
        // The port comes from the running server, so these tests need no fixed port and can run
        // beside a process holding the default one.
        ASSERT_TRUE(client.OpenNetwork("127.0.0.1", server.port()));
        ASSERT_EQ(client.GetTransport(), ModBusClient::TransportTcp);
    }

    // Declared before the client, so it is destroyed after it: the client's connection goes first.
    sim::modbus::TcpSlave server;
    std::shared_ptr<sim::modbus::Slave> unit;
    ModBusClient client;
};

TEST_F(TcpTest, TransactionIdsAreOddAndLowByteFirst) {
    uint16_t v[2];
    ASSERT_TRUE(client.ReadShorts(11, 0x0102, 2, v));
    ASSERT_TRUE(client.ReadShorts(11, 0x0102, 2, v));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The id 1 travels as 01 00, low byte first, while the other fields are high byte first:
    // protocol 0, length 6 (the unit and five request bytes), unit 0x0B, function 3, address
    // 0x0102, count 2.
    EXPECT_EQ(requests[0].bytes,
              (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x06, 0x0B, 0x03, 0x01, 0x02, 0x00, 0x02}));
    // The id grows by 2 per request, so the second one is 3. Even an identical request gets a new
    // id, by which its reply can be told from an earlier one.
    EXPECT_EQ(requests[1].bytes[0], 0x03);
    EXPECT_EQ(requests[1].bytes[1], 0x00);
}

TEST_F(TcpTest, DecodesRegistersFloatsIntsStringsAndCoils) {
    unit->setRegister(10, 0x4228); // 42.0f, high word first
    unit->setRegister(11, 0x0000);
    unit->setInt(20, 0x89ABCDEF);
    unit->setString(30, "TTurb-1");
    const bool coils[10] = {true, false, true, false, false, false, false, false, false, true};
    for (uint16_t i = 0; i < 10; ++i)
        unit->setCoil(static_cast<uint16_t>(100 + i), coils[i]);

    float f = 0;
    ASSERT_TRUE(client.ReadFloats(11, 10, 1, &f));
    EXPECT_EQ(f, 42.0f);
    uint32_t i32 = 0;
    ASSERT_TRUE(client.ReadInts(11, 20, 1, &i32));
    EXPECT_EQ(i32, 0x89ABCDEFu);
    // Seven characters need four registers, so the reply carries eight data bytes. The 'x' filling
    // shows whether the spare byte or a terminator spills past the seven requested.
    uint8_t text[8];
    memset(text, 'x', sizeof text);
    ASSERT_TRUE(client.ReadString(11, 30, 7, text));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 7), "TTurb-1");
    EXPECT_EQ(text[7], 'x'); // no terminator added

    // Ten coils cross a byte boundary. Coils are packed lowest bit first: 0 and 2 give 0x05, and
    // coil 9 is bit 1 of the second byte, 0x02.
    bool got[10];
    ASSERT_TRUE(client.ReadCoils(11, 100, 10, got));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(got[i], coils[i]) << "coil " << i;
    // The data bytes of that reply were 0x05 0x02.
    const auto requests = server.requests();
    // The id is 7 because this is the fourth request on the connection, after 1, 3 and 5.
    EXPECT_EQ(requests.back().bytes,
              (Bytes{0x07, 0x00, 0x00, 0x00, 0x00, 0x06, 0x0B, 0x01, 0x00, 0x64, 0x00, 0x0A}));
}

TEST_F(TcpTest, WritesCarryTheirValues) {
    ASSERT_TRUE(client.WriteSingleRegister(11, 5, 0xA55A));
    ASSERT_TRUE(client.WriteShort(11, 6, 0x0102));
    // A 32-bit value fills two registers, 7 and 8, which is why the next write starts at 9. The -2
    // is read back below as its unsigned bit pattern.
    ASSERT_TRUE(client.WriteInt(11, 7, -2));
    const uint16_t values[3] = {1, 2, 3};
    ASSERT_TRUE(client.WriteMultipleRegisters(11, 9, values, 3));
    ASSERT_TRUE(client.WriteCoil(11, 0, true));
    ASSERT_TRUE(client.WriteCoil(11, 0, false));

    EXPECT_EQ(unit->getRegister(5), 0xA55A);
    EXPECT_EQ(unit->getRegister(6), 0x0102);
    EXPECT_EQ(unit->getInt(7), 0xFFFFFFFEu);
    // Three values written from register 9 end at 11, so the last value landing there shows the
    // whole block was stored.
    EXPECT_EQ(unit->getRegister(11), 3);
    EXPECT_FALSE(unit->getCoil(0));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    // Function 16 with one register (not function 6), and the coil values 0xFF00 / 0x0000.
    EXPECT_EQ(Bytes(requests[1].bytes.begin() + 7, requests[1].bytes.end()),
              (Bytes{0x10, 0x00, 0x06, 0x00, 0x01, 0x02, 0x01, 0x02}));
    EXPECT_EQ(Bytes(requests[4].bytes.begin() + 7, requests[4].bytes.end()),
              (Bytes{0x05, 0x00, 0x00, 0xFF, 0x00}));
    EXPECT_EQ(Bytes(requests[5].bytes.begin() + 7, requests[5].bytes.end()),
              (Bytes{0x05, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(TcpTest, OversizedWriteIsRefusedWithoutSending) {
    // 128 registers are 256 bytes, one more than the request's one-byte count field can express;
    // cut to a byte it would read 0.
    std::vector<uint16_t> values(128, 0);
    EXPECT_FALSE(client.WriteMultipleRegisters(11, 0, values.data(), 128));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TcpTest, RequestsBeyondTheProtocolLimitsAreRefusedWithoutSending) {
    std::vector<uint16_t> words(130, 0);
    std::vector<uint8_t> bytes(260, 'a');
    std::vector<uint8_t> text(260);
    std::vector<bool> flags(2001);
    // The buffers hold even the largest refused count, such as 126 shorts or 2001 coils, so a
    // limit that lets too much through shows up as a failed expectation and not as a write past
    // the end.
    uint16_t shorts[126];
    uint32_t ints[63];
    float floats[63];
    bool coils[2001];
    struct Case {
        const char* name;
        std::function<bool()> call;
        bool sent; // at the limit: sent (and answered by the slave)
    };
    // The limits count registers: 125 for a read, 123 for a write. An int or float takes two, so
    // 62 make 124 and pass while 63 make 126 and fail. Strings take one register per two bytes,
    // rounded up: 251 bytes need 126 registers, and writing 248 needs 124.
    const Case cases[] = {
        {"read 0 registers", [&] { return client.ReadShorts(11, 0, 0, shorts); }, false},
        {"read 126 registers", [&] { return client.ReadShorts(11, 0, 126, shorts); }, false},
        {"read 125 registers", [&] { return client.ReadShorts(11, 0, 125, shorts); }, true},
        {"read 63 ints", [&] { return client.ReadInts(11, 0, 63, ints); }, false},
        {"read 62 ints", [&] { return client.ReadInts(11, 0, 62, ints); }, true},
        {"read 63 floats", [&] { return client.ReadFloats(11, 0, 63, floats); }, false},
        {"read a string of 251 bytes", [&] { return client.ReadString(11, 0, 251, text.data()); },
         false},
        {"read a string of 250 bytes", [&] { return client.ReadString(11, 0, 250, text.data()); },
         true},
        {"read 0 coils", [&] { return client.ReadCoils(11, 0, 0, coils); }, false},
        {"read 2001 coils", [&] { return client.ReadCoils(11, 0, 2001, coils); }, false},
        {"read 2000 coils", [&] { return client.ReadCoils(11, 0, 2000, coils); }, true},
        {"write 0 registers", [&] { return client.WriteMultipleRegisters(11, 0, words.data(), 0); },
         false},
        {"write 124 registers",
         [&] { return client.WriteMultipleRegisters(11, 0, words.data(), 124); }, false},
        {"write 123 registers",
         [&] { return client.WriteMultipleRegisters(11, 0, words.data(), 123); }, true},
        {"write a string of 248 bytes",
         [&] { return client.WriteString(11, 0, bytes.data(), 248); }, false},
        {"write a string of 246 bytes",
         [&] { return client.WriteString(11, 0, bytes.data(), 246); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count is taken anew for each case because the server's log keeps growing. An
        // accepted call must add exactly one request, so a success reached only through a retry
        // fails too.
        const size_t before = server.requestCount();
        EXPECT_EQ(c.call(), c.sent);
        EXPECT_EQ(server.requestCount(), before + (c.sent ? 1 : 0));
    }
}

// Written for one real fault: a retry after a slow reply took the old answer, so a read of
// registers 100..109 returned the contents of 0..9.
TEST_F(TcpTest, LateReplyToAnEarlierRequestIsDiscarded) {
    // A well-formed function 3 reply with 20 data bytes, the size the real request expects,
    // holding 0 to 9. Its shape gives no ground to reject it; taken as the answer, it would yield
    // v[0] = 0 where 1000 is expected.
    Bytes stale{0x03, 20};
    for (uint16_t i = 0; i < 10; ++i) {
        unit->setRegister(static_cast<uint16_t>(100 + i), static_cast<uint16_t>(1000 + i));
        stale.push_back(0);
        stale.push_back(static_cast<uint8_t>(i));
    }
    server.injectFault(11, {.kind = Fault::StaleReply, .pdu = stale, .replies = 1});
    uint16_t v[10] = {};
    ASSERT_TRUE(client.ReadShorts(11, 100, 10, v));
    for (uint16_t i = 0; i < 10; ++i)
        EXPECT_EQ(v[i], 1000 + i) << i;
    // One request shows that the client went on reading after the stale reply, within the same
    // attempt, and did not send again.
    EXPECT_EQ(server.requestCount(), 1u);
}

// Written for one real fault: bytes behind the announced reply made the remaining count go
// negative, and a good reply failed after the poll give-up.
TEST_F(TcpTest, BytesBehindTheReplyAreDiscarded) {
    unit->setRegister(1, 77);
    unit->setRegister(2, 78);
    server.injectFault(11, {.kind = Fault::TrailingBytes, .trailing = {0xDE, 0xAD, 0xBE}});
    const auto start = Clock::now();
    uint16_t v = 0;
    ASSERT_TRUE(client.ReadShorts(11, 1, 1, &v));
    EXPECT_EQ(v, 77);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              2000);
    // The three extra bytes must not be taken for the start of this reply's header, which would
    // shift its fields.
    ASSERT_TRUE(client.ReadShorts(11, 2, 1, &v)); // the next reply is not thrown off
    EXPECT_EQ(v, 78);
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(TcpTest, ReplyArrivingInPiecesIsAccepted) {
    unit->setRegister(1, 77);
    // The reply is 11 bytes long (7 of header, function, byte count, two of data), so at 10 ms
    // apart it takes about a tenth of a second and many reads. The single request below shows that
    // a pause between bytes does not end the attempt.
    server.injectFault(11, {.kind = Fault::SlowBytes, .slowByteGapMs = 10, .replies = 1});
    uint16_t v = 0;
    ASSERT_TRUE(client.ReadShorts(11, 1, 1, &v));
    EXPECT_EQ(v, 77);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(TcpTest, ReadFaultsFailTheAttemptAndAreRetried) {
    struct Case {
        const char* name;
        sim::modbus::FaultSpec fault;
    };
    // One float needs a byte count of 4. The third case announces 4 but carries 2; the fourth is
    // consistent in itself, with 2 announced and 2 carried, yet too small for the value asked for.
    const Case cases[] = {
        {"exception", {.kind = Fault::Exception, .exceptionCode = 2}},
        {"wrong unit", {.kind = Fault::WrongAddress}},
        // Written for one real fault: a reply announcing more bytes than it carries was decoded
        // from stale buffer bytes.
        {"short byte count", {.kind = Fault::CustomPdu, .pdu = {0x03, 0x04, 0x00, 0x01}}},
        {"small byte count", {.kind = Fault::CustomPdu, .pdu = {0x03, 0x02, 0x00, 0x01}}},
    };
    unit->setFloat(40, 3.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.requestCount();
        sim::modbus::FaultSpec persistent = c.fault;
        // With -1 the fault outlasts the retry, so both attempts fail: two requests are counted
        // and the caller's variable keeps its -1.
        persistent.replies = -1;
        server.injectFault(11, persistent);
        float f = -1;
        EXPECT_FALSE(client.ReadFloats(11, 40, 1, &f));
        EXPECT_EQ(f, -1.0f);
        EXPECT_EQ(server.requestCount(), before + 2);

        sim::modbus::FaultSpec once = c.fault;
        once.replies = 1;
        // This must take the place of the persistent fault. It spoils one reply, and the retry
        // then reads 3.5 over the same connection.
        server.injectFault(11, once);
        ASSERT_TRUE(client.ReadFloats(11, 40, 1, &f));
        EXPECT_EQ(f, 3.5f);
    }
}

// Written for one real fault: a reply cut short was taken from whatever the buffer held.
TEST_F(TcpTest, PartialReplyFailsAndTheRetryReads) {
    unit->setRegister(2, 0x0A0B);
    // Nine of the reply's 11 bytes are the header, function and byte count, so it stops just
    // before the register value.
    server.injectFault(11, {.kind = Fault::Partial, .partialBytes = 9, .replies = 1});
    uint16_t v = 0;
    ASSERT_TRUE(client.ReadShorts(11, 2, 1, &v));
    EXPECT_EQ(v, 0x0A0B);
    EXPECT_EQ(server.requestCount(), 2u);
}

// Written for one real fault: a server closing the connection made the reply loop spin for
// ever on reads of 0 bytes.
TEST_F(TcpTest, ServerClosingTheConnectionFailsPromptly) {
    server.injectFault(11, {.kind = Fault::Disconnect, .replies = 1});
    uint16_t v = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(client.WriteShort(11, 0, 1));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              2000);
    EXPECT_LT(client.GetFd(), 0);                  // the connection is closed on this side too
    // The client does not reconnect by itself: after the loss, requests fail until the caller
    // opens the connection again.
    EXPECT_FALSE(client.ReadShorts(11, 0, 1, &v)); // the connection is gone; no SIGPIPE
}

TEST(ModBusTcpOpen, FailuresLeaveTheClientClosed) {
    sim::SysRoot::get();
    ModBusClient client;
    EXPECT_FALSE(client.OpenNetwork("no-such-host.invalid", 1));
    uint16_t port;
    {
        sim::modbus::TcpSlave gone; // a port that nobody listens on any more
        // The port must be read while the server lives; the end of this block frees it, so the
        // connect below meets a closed port.
        port = gone.port();
    }
    EXPECT_FALSE(client.OpenNetwork("127.0.0.1", port));
    EXPECT_EQ(client.GetTransport(), ModBusClient::TransportNone);
    EXPECT_LT(client.GetFd(), 0);
}

// Written for one real fault: against a server that did not accept, opening waited 133 s.
TEST(ModBusTcpOpen, GivesUpWhenTheServerDoesNotAccept) {
    sim::SysRoot::get();
    // A listener that never accepts, its queue of one filled: further connects get no answer.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // Port 0 in the zeroed address lets the kernel choose one; getsockname then writes the chosen
    // port into addr for the connects below.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // The result is ignored on purpose: a non-blocking connect normally reports that it is in
        // progress. The sockets stay open until the measurement is over, since they are what keeps
        // the queue full.
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }

    ModBusClient client;
    const auto start = Clock::now();
    EXPECT_FALSE(client.OpenNetwork("127.0.0.1", ntohs(addr.sin_port), 300));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The lower bound shows that the client really waited for its 300 ms limit, with some slack
    // for timing, and was not refused at once. The upper bound shows that the limit was obeyed.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(client.GetTransport(), ModBusClient::TransportNone);
    EXPECT_LT(client.GetFd(), 0);
    for (int fd : fillers)
        close(fd);
    close(listener);
}

TEST(ModBusDump, NothingIsPrintedWhenTheSwitchIsUnsetEvenIfSetLater) {
    sim::SysRoot::get();
    // Must come before the client is built, so that a value inherited from the shell cannot turn
    // the dump on.
    unsetenv("DUMP_MODUBS_MESSAGES");
    sim::modbus::TcpSlave server;
    server.addSlave(1);
    ModBusClient client;
    ASSERT_TRUE(client.OpenNetwork("127.0.0.1", server.port()));
    ::testing::internal::CaptureStdout();
    uint16_t v;
    EXPECT_TRUE(client.ReadShorts(1, 0, 1, &v));
    // The same client makes its second request with the variable set; the empty output shows that
    // it is not looked up afresh per request.
    setenv("DUMP_MODUBS_MESSAGES", "1", 1);
    EXPECT_TRUE(client.ReadShorts(1, 0, 1, &v));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The environment belongs to the whole process, so the variable is removed for tests that run
    // later.
    unsetenv("DUMP_MODUBS_MESSAGES");
}

} // namespace
