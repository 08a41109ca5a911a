// Raw ModBus requests over loopback against modbusd with a fake controller: every map row,
// every exception, short and oversized frames, framing across segments, the connection cap.

#include "modbus_test_util.h"

#include "basis/ParameterValueRecord.h"

#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

using namespace mbtest;
using namespace Signal;
namespace MT = Signal::MeasuredType;

namespace {

class MapTest : public KnownValuesTest {
protected:
    // Waits until every command sent before now has reached the controller: sends a fence
    // (pump 3 off through coil 103) and returns what arrived before it.
    std::vector<unsigned short> commandsSent(RawClient& c) {
        EXPECT_EQ(toHexText(c.transact(hex("7f ff 00 00 00 06 11 05 00 67 00 00"))),
                  "7f ff 00 00 00 06 11 05 00 67 00 00");
        std::vector<unsigned short> ids;
        const int fence = controller->waitFor(USER_ZEZ_PUMP3);
        EXPECT_GE(fence, 0);
        auto all = controller->received();
        for (int i = 0; i < fence; ++i)
            ids.push_back(all[i].id);
        controller->clear();
        return ids;
    }
};

struct ReadCase {
    const char* what;
    const char* request;
    std::string reply;
};

// The store as KnownValuesTest fills it.
const ReadCase ReadCases[] = {
    // Function 1
    {"all coils", "00 01 00 00 00 06 11 01 00 00 00 2b",
     "00 01 00 00 00 09 11 01 06 51 01 10 02 80 00"},
    {"eight coils, one byte", "00 01 00 00 00 06 11 01 00 00 00 08",
     "00 01 00 00 00 04 11 01 01 51"},
    {"nine coils, two bytes", "00 01 00 00 00 06 11 01 00 00 00 09",
     "00 01 00 00 00 05 11 01 02 51 01"},
    {"coils 39-42, bit 31 of the alarms", "00 01 00 00 00 06 11 01 00 27 00 04",
     "00 01 00 00 00 04 11 01 01 01"},
    {"coils 40-42 accepted", "00 01 00 00 00 06 11 01 00 28 00 03",
     "00 01 00 00 00 04 11 01 01 00"},
    {"coil 43 not served", "00 01 00 00 00 06 11 01 00 2a 00 02", "00 01 00 00 00 03 11 81 02"},
    {"start 59 beyond 60", "00 01 00 00 00 06 11 01 00 3b 00 02", "00 01 00 00 00 03 11 81 02"},
    {"quantity 0", "00 01 00 00 00 06 11 01 00 00 00 00", "00 01 00 00 00 03 11 81 02"},
    {"huge coil quantity", "00 01 00 00 00 06 11 01 00 00 ff ff", "00 01 00 00 00 03 11 81 02"},
    // Function 3
    {"floats 0-27", "00 02 00 00 00 06 11 03 00 00 00 1c",
     "00 02 00 00 00 3b 11 03 38 3f c0 00 00 40 00 00 00 40 e8 00 00 41 a0 00 00 40 40 00 00"
     " 42 c8 00 00 43 48 00 00 43 96 00 00 43 c8 00 00 41 20 00 00 41 30 00 00 41 40 00 00"
     " 41 50 00 00 42 20 00 00"},
    {"half a float", "00 02 00 00 00 06 11 03 00 00 00 01", "00 02 00 00 00 03 11 83 02"},
    {"inside a float", "00 02 00 00 00 06 11 03 00 01 00 01", "00 02 00 00 00 03 11 83 02"},
    {"board temperature then alarms 2-10", "00 02 00 00 00 06 11 03 00 1a 00 0b",
     "00 02 00 00 00 19 11 03 16 42 20 00 00 04 85" + zeros(16)},
    {"newest alarms", "00 02 00 00 00 06 11 03 00 1b 00 02",
     "00 02 00 00 00 07 11 03 04 03 84 04 85"},
    {"newest warning", "00 02 00 00 00 06 11 03 00 25 00 01", "00 02 00 00 00 05 11 03 02 02 12"},
    {"newest notification", "00 02 00 00 00 06 11 03 00 2f 00 01",
     "00 02 00 00 00 05 11 03 02 00 07"},
    {"list end then a gap", "00 02 00 00 00 06 11 03 00 37 00 03", "00 02 00 00 00 03 11 83 02"},
    {"register 57", "00 02 00 00 00 06 11 03 00 39 00 01", "00 02 00 00 00 03 11 83 02"},
    {"mode", "00 02 00 00 00 06 11 03 00 3c 00 01", "00 02 00 00 00 05 11 03 02 00 02"},
    {"61 starts no item", "00 02 00 00 00 06 11 03 00 3c 00 02", "00 02 00 00 00 03 11 83 02"},
    {"PAH range", "00 02 00 00 00 06 11 03 00 3e 00 01", "00 02 00 00 00 05 11 03 02 00 00"},
    {"PAH phenanthrene equivalent", "00 02 00 00 00 06 11 03 00 40 00 02",
     "00 02 00 00 00 07 11 03 04 3f 00 00 00"},
    {"part number block", "00 02 00 00 00 06 11 03 03 e8 00 32",
     "00 02 00 00 00 67 11 03 64 41 42 43 44 45 46 47 00" + zeros(92)},
    {"text longer than the request", "00 02 00 00 00 06 11 03 03 e8 00 02",
     "00 02 00 00 00 03 11 83 02"},
    {"text from its 7th character", "00 02 00 00 00 06 11 03 03 eb 00 2f",
     "00 02 00 00 00 61 11 03 5e 47 00" + zeros(92)},
    {"empty revision", "00 02 00 00 00 06 11 03 04 1a 00 01", "00 02 00 00 00 05 11 03 02 00 00"},
    {"400 data bytes", "00 02 00 00 00 06 11 03 03 e8 00 c8", "00 02 00 00 00 03 11 83 02"},
    {"huge register quantity", "00 02 00 00 00 06 11 03 00 00 ff ff", "00 02 00 00 00 03 11 83 02"},
    {"quantity 0", "00 02 00 00 00 06 11 03 00 00 00 00", "00 02 00 00 00 03 11 03 00"},
    {"extract size without extract", "00 02 00 00 00 06 11 03 27 16 00 02",
     "00 02 00 00 00 03 11 83 07"},
    {"address 2000", "00 02 00 00 00 06 11 03 07 d0 00 01", "00 02 00 00 00 03 11 83 02"},
    // Function codes not served: ids and unit echoed whatever they are.
    {"function 4", "ab cd 12 34 00 06 fe 04 00 00 00 01", "ab cd 12 34 00 03 fe 84 01"},
    {"function 6", "ab cd 12 34 00 06 fe 06 00 00 00 01", "ab cd 12 34 00 03 fe 86 01"},
    {"function 15", "ab cd 12 34 00 08 fe 0f 00 00 00 01 01 01", "ab cd 12 34 00 03 fe 8f 01"},
    {"function code only", "ab cd 12 34 00 02 fe 2b", "ab cd 12 34 00 03 fe ab 01"},
    // Frames shorter than their function needs.
    {"function 3 without quantity", "00 03 00 00 00 04 11 03 00 00", "00 03 00 00 00 03 11 83 03"},
    {"function 1 code only", "00 03 00 00 00 02 11 01", "00 03 00 00 00 03 11 81 03"},
    {"function 16 without values", "00 03 00 00 00 07 11 10 27 16 00 01 02",
     "00 03 00 00 00 03 11 90 03"},
};

TEST_F(MapTest, ReadsAndExceptionsGiveTheirExactBytes) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    for (const ReadCase& rc : ReadCases)
        EXPECT_EQ(toHexText(c.transact(hex(rc.request))), toHexText(hex(rc.reply))) << rc.what;
}

// A short frame after a long one must not be served from the bytes the long one left behind.
TEST_F(MapTest, ShortFrameIsNotServedFromAnEarlierFrame) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.transact(hex("00 01 00 00 00 06 11 03 00 3c 00 01")),
              hex("00 01 00 00 00 05 11 03 02 00 02"));
    EXPECT_EQ(c.transact(hex("00 02 00 00 00 02 11 03")), hex("00 02 00 00 00 03 11 83 03"));
}

struct WriteCase {
    const char* what;
    const char* request;
    const char* reply;
    std::vector<unsigned short> sent;
};

TEST_F(MapTest, WritesReplyAndSendTheirCommands) {
    const std::vector<WriteCase> cases = {
        {"pump 1 on",
         "00 05 00 00 00 06 11 05 00 65 ff 00",
         "00 05 00 00 00 06 11 05 00 65 ff 00",
         {USER_ZEZ_PUMP1}},
        {"pump 1 with 0x1234",
         "00 05 00 00 00 06 11 05 00 65 12 34",
         "00 05 00 00 00 03 11 85 03",
         {}},
        // Written for a real fault: test mode was taken while measuring, and valves driven by
        // hand put one point's water into the log under another's name.
        {"test mode on while operating refused",
         "00 05 00 00 00 06 11 05 00 64 ff 00",
         "00 05 00 00 00 03 11 85 03",
         {}},
        {"test mode off while operating",
         "00 05 00 00 00 06 11 05 00 64 00 00",
         "00 05 00 00 00 06 11 05 00 64 00 00",
         {USER_ZEZ_TESTMODE}},
        {"pump 4 off",
         "00 05 00 00 00 06 11 05 00 68 00 00",
         "00 05 00 00 00 06 11 05 00 68 00 00",
         {USER_ZEZ_PUMP4}},
        {"switch 1",
         "00 05 00 00 00 06 11 05 00 69 ff 00",
         "00 05 00 00 00 06 11 05 00 69 ff 00",
         {USER_ZEZ_SWITCH1}},
        {"switch 4",
         "00 05 00 00 00 06 11 05 00 6c 00 00",
         "00 05 00 00 00 06 11 05 00 6c 00 00",
         {USER_ZEZ_SWITCH4}},
        {"coil 7 has no effect",
         "00 05 00 00 00 06 11 05 00 07 ff 00",
         "00 05 00 00 00 06 11 05 00 07 ff 00",
         {}},
        {"coil 109 has no effect",
         "00 05 00 00 00 06 11 05 00 6d ff 00",
         "00 05 00 00 00 06 11 05 00 6d ff 00",
         {}},
        // Operating: a start is not expected, but it goes out all the same.
        {"start while operating",
         "00 05 00 00 00 06 11 05 00 00 ff 00",
         "00 05 00 00 00 03 11 85 03",
         {USER_ZEZ_START_MEASURING}},
        {"stop while operating",
         "00 05 00 00 00 06 11 05 00 00 00 00",
         "00 05 00 00 00 06 11 05 00 00 00 00",
         {USER_ZEZ_STOP_MEASURING}},
        {"local control off refused",
         "00 05 00 00 00 06 11 05 00 32 00 00",
         "00 05 00 00 00 03 11 85 03",
         {}},
        {"local control on",
         "00 05 00 00 00 06 11 05 00 32 ff 00",
         "00 05 00 00 00 06 11 05 00 32 ff 00",
         {USER_ZEZ_DB_SET_EDIT, USER_ZEZ_DB_COPY_EDIT_ACTIVE}},
        // Function 16
        {"PAH range 5",
         "00 10 00 00 00 09 11 10 27 16 00 01 02 00 05",
         "00 10 00 00 00 03 11 90 03",
         {}},
        {"PAH range 1",
         "00 10 00 00 00 09 11 10 27 16 00 01 02 00 01",
         "00 10 00 00 00 06 11 10 27 16 00 01",
         {USER_ZEZ_DB_SET_EDIT_AND_ACTIVE}},
        // "0-5000" is refused by the configuration store: no normal reply for it.
        {"PAH range 2",
         "00 10 00 00 00 09 11 10 27 16 00 01 02 00 02",
         "00 10 00 00 00 03 11 90 03",
         {}},
        {"PAH range with two registers",
         "00 10 00 00 00 0b 11 10 27 16 00 02 04 00 01 00 00",
         "00 10 00 00 00 03 11 90 02",
         {}},
        {"register 10001",
         "00 10 00 00 00 09 11 10 27 11 00 01 02 00 01",
         "00 10 00 00 00 03 11 90 02",
         {}},
        {"quantity 0",
         "00 10 00 00 00 07 11 10 27 10 00 00 00",
         "00 10 00 00 00 06 11 10 27 10 00 00",
         {}},
        {"start time alone",
         "00 10 00 00 00 0b 11 10 27 10 00 02 04 65 00 00 00",
         "00 10 00 00 00 06 11 10 27 10 00 02",
         {}},
        // A failing register does not stop the ones after it; the last code set is answered.
        // The end time starts a download, so the offset after it is refused as busy.
        {"whole block with a bad range",
         "00 10 00 00 00 15 11 10 27 10 00 07 0e 65 00 00 00 65 00 01 00 00 00 00 10 00 05",
         "00 10 00 00 00 03 11 90 03",
         {USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES}},
    };
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    controller->clear();
    for (const WriteCase& wc : cases) {
        EXPECT_EQ(toHexText(c.transact(hex(wc.request))), toHexText(hex(wc.reply))) << wc.what;
        EXPECT_EQ(commandsSent(c), wc.sent) << wc.what;
    }
    DownloadState& d = mb->download();
    MutexLocker locker(d.lock);
    EXPECT_EQ(d.startTime, 0x65000000u);
    EXPECT_EQ(d.endTime, 0x65000100u);
    EXPECT_EQ(d.offset, 0u);
    EXPECT_TRUE(d.busy);
}

TEST_F(MapTest, CommandPayloads) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    controller->clear();
    c.transact(hex("00 05 00 00 00 06 11 05 00 32 ff 00"));
    c.transact(hex("00 05 00 00 00 06 11 05 00 66 ff 00"));
    c.transact(hex("00 10 00 00 00 09 11 10 27 16 00 01 02 00 00"));
    ASSERT_GE(controller->waitFor(USER_ZEZ_DB_SET_EDIT_AND_ACTIVE), 0);
    auto got = controller->received();
    ASSERT_EQ(got.size(), 4u);
    ParameterValueRecord r;
    ASSERT_EQ(ParameterValueRecord::parse(got[0].value, r), ParameterValueRecord::Status::Ok);
    EXPECT_EQ(r.id, 611);
    EXPECT_EQ(r.value.type, Var::BoolType);
    EXPECT_TRUE(r.value.toBoolType());
    EXPECT_EQ(got[1].id, USER_ZEZ_DB_COPY_EDIT_ACTIVE);
    EXPECT_EQ(got[2].id, USER_ZEZ_PUMP2);
    EXPECT_EQ(got[2].value.type, Var::BoolType);
    EXPECT_TRUE(got[2].value.toBoolType());
    ASSERT_EQ(ParameterValueRecord::parse(got[3].value, r), ParameterValueRecord::Status::Ok);
    EXPECT_EQ(r.id, 5000);
    EXPECT_EQ(r.value.toStringType(), "0-50");
}

TEST_F(MapTest, StartCoilInStandbyAndUnderLocalControl) {
    feed(ZEZ_USER_STATE_CHANGED, Var(0), [&] { return mb->store().getStandby(); });
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    controller->clear();
    EXPECT_EQ(c.transact(hex("00 05 00 00 00 06 11 05 00 00 ff 00")),
              hex("00 05 00 00 00 06 11 05 00 00 ff 00"));
    EXPECT_EQ(commandsSent(c), std::vector<unsigned short>{USER_ZEZ_START_MEASURING});
    // Stop while in standby: sent, but answered with exception 3.
    EXPECT_EQ(c.transact(hex("00 05 00 00 00 06 11 05 00 00 00 00")),
              hex("00 05 00 00 00 03 11 85 03"));
    EXPECT_EQ(commandsSent(c), std::vector<unsigned short>{USER_ZEZ_STOP_MEASURING});
    // Test mode is taken in standby.
    EXPECT_EQ(c.transact(hex("00 05 00 00 00 06 11 05 00 64 ff 00")),
              hex("00 05 00 00 00 06 11 05 00 64 ff 00"));
    EXPECT_EQ(commandsSent(c), std::vector<unsigned short>{USER_ZEZ_TESTMODE});

    feed(ZEZ_USER_PAR_CURRENT, ParameterValueRecord(611, Var(true)).toVar(),
         [&] { return mb->store().getLocalControl(); });
    EXPECT_EQ(c.transact(hex("00 05 00 00 00 06 11 05 00 00 ff 00")),
              hex("00 05 00 00 00 03 11 85 03"));
    EXPECT_TRUE(commandsSent(c).empty());
    EXPECT_EQ(c.transact(hex("00 01 00 00 00 06 11 01 00 2a 00 01")),
              hex("00 01 00 00 00 04 11 01 01 01"));
}

TEST_F(MapTest, FramesSplitAcrossSegmentsAndTwoInOne) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    const Bytes req = hex("00 07 00 00 00 06 11 03 00 3c 00 01");
    const Bytes rep = hex("00 07 00 00 00 05 11 03 02 00 02");
    ASSERT_TRUE(c.send(Bytes(req.begin(), req.begin() + 3)));
    // Nothing is answered before the frame is complete.
    EXPECT_TRUE(c.readExact(1, 50).empty());
    ASSERT_TRUE(c.send(Bytes(req.begin() + 3, req.begin() + 7)));
    ASSERT_TRUE(c.send(Bytes(req.begin() + 7, req.begin() + 9)));
    EXPECT_TRUE(c.readExact(1, 50).empty());
    ASSERT_TRUE(c.send(Bytes(req.begin() + 9, req.end())));
    EXPECT_EQ(c.reply(), rep);

    Bytes two = req;
    const Bytes second = hex("00 08 00 00 00 06 11 03 00 3e 00 01");
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(c.send(two));
    EXPECT_EQ(c.reply(), rep);
    EXPECT_EQ(c.reply(), hex("00 08 00 00 00 05 11 03 02 00 00"));

    // Short frames back to back, then whole requests: each is served once, in order, and
    // none takes bytes of the next.
    ASSERT_TRUE(c.send(hex("00 09 00 00 00 02 11 2b  00 0a 00 00 00 03 11 03 00  "
                           "00 0b 00 00 00 02 11 03  00 07 00 00 00 06 11 03 00 3c 00 01  "
                           "00 08 00 00 00 06 11 03 00 3e 00 01")));
    EXPECT_EQ(toHexText(c.reply()), "00 09 00 00 00 03 11 ab 01");
    EXPECT_EQ(toHexText(c.reply()), "00 0a 00 00 00 03 11 83 03");
    EXPECT_EQ(toHexText(c.reply()), "00 0b 00 00 00 03 11 83 03");
    EXPECT_EQ(c.reply(), rep);
    EXPECT_EQ(c.reply(), hex("00 08 00 00 00 05 11 03 02 00 00"));
}

TEST_F(MapTest, LengthsThatCannotBeHeldCloseTheConnection) {
    for (const char* head : {"00 01 00 00 00 00", "00 01 00 00 00 01", "00 01 00 00 03 ff"}) {
        RawClient c(port());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(hex(head)));
        EXPECT_TRUE(c.closedByPeer()) << head;
    }
    // The largest frame that fits is served.
    RawClient c(port());
    Bytes big = hex("00 09 00 00 03 fe 11 03 00 3c 00 01");
    big.resize(6 + 1022, 0);
    EXPECT_EQ(c.transact(big), hex("00 09 00 00 00 05 11 03 02 00 02"));
}

TEST_F(MapTest, ClientsOnBothPortsAreServedInParallel) {
    RawClient a(mb->boundPort1());
    RawClient b(mb->boundPort2());
    ASSERT_TRUE(a.ok() && b.ok());
    // a holds half a frame while b is served.
    ASSERT_TRUE(a.send(hex("00 01 00 00 00 06 11")));
    EXPECT_EQ(b.transact(hex("00 02 00 00 00 06 11 03 00 3c 00 01")),
              hex("00 02 00 00 00 05 11 03 02 00 02"));
    ASSERT_TRUE(a.send(hex("03 00 3e 00 01")));
    EXPECT_EQ(a.reply(), hex("00 01 00 00 00 05 11 03 02 00 00"));
}

// A reused descriptor number once closed the new client's socket, and a new client inherited
// the receive state of the one before it.
TEST_F(MapTest, ClosedConnectionsAreFreedAndNumbersReusedSafely) {
    const Bytes req = hex("00 01 00 00 00 06 11 03 00 3c 00 01");
    const Bytes rep = hex("00 01 00 00 00 05 11 03 02 00 02");
    for (int round = 0; round < 20; ++round) {
        {
            RawClient gone(port());
            ASSERT_TRUE(gone.ok());
            ASSERT_TRUE(gone.send(hex("00 01 00 00 00 06 11 03"))); // half a frame, then gone
            ASSERT_TRUE(eventually([&] { return mb->openConnections() == 1; }))
                << "round " << round << " open " << mb->openConnections();
        }
        RawClient next(port());
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(next.transact(req), rep) << "round " << round;
        EXPECT_EQ(next.transact(req), rep) << "round " << round;
    }
    ASSERT_TRUE(eventually([&] { return mb->openConnections() == 0; }));
}

// Every client that closed used to leave two lines in the log; clients that poll once a
// minute filled it.
TEST_F(MapTest, ClientsThatCloseLeaveLimitedLines) {
    const Bytes req = hex("00 01 00 00 00 06 11 03 00 3c 00 01");
    const Bytes rep = hex("00 01 00 00 00 05 11 03 02 00 02");
    testing::internal::CaptureStderr();
    for (int round = 0; round < 10; ++round) {
        {
            RawClient gone(port());
            ASSERT_TRUE(gone.ok());
            EXPECT_EQ(gone.transact(req), rep);
        }
        ASSERT_TRUE(eventually([&] { return mb->openConnections() == 0; })) << round;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (std::size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1))
        ++lines;
    EXPECT_LE(lines, 1u) << log;
}

// Fault: alarms 32 and 33 lie beyond the controller's alarm word and coils 40 and 41 read 0
// while the alarms were active. Their events and the list of active alarms set them now.
TEST_F(MapTest, CoilsFortyAndFortyOneShowTheTpbAlarmsBeyondTheWord) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    const Bytes coils38to41 = hex("00 05 00 00 00 06 11 01 00 26 00 04");
    auto coils = [&] { return toHexText(c.transact(coils38to41)); };
    const ValueStore& s = mb->store();
    const std::uint64_t bit32 = std::uint64_t{1} << 32, bit33 = std::uint64_t{1} << 33;
    // Coil 39 (alarm 31) from the word the fixture fed.
    EXPECT_EQ(coils(), "00 05 00 00 00 04 11 01 01 02");
    feed(ZEZ_EVENT, eventCodeVar(0x403000be), [&] { return (s.getAlarmStates() & bit32) != 0; });
    EXPECT_EQ(coils(), "00 05 00 00 00 04 11 01 01 06");
    // The word that follows each change leaves them.
    feed(ZEZ_USER_GET_ALARM_STATES_ACK, Var(int(0x80000021u)),
         [&] { return s.getAlarmStates() == (bit32 | 0x80000021u); });
    EXPECT_EQ(coils(), "00 05 00 00 00 04 11 01 01 06");
    feed(ZEZ_EVENT, eventCodeVar(0x403000c0), [&] { return (s.getAlarmStates() & bit33) != 0; });
    EXPECT_EQ(coils(), "00 05 00 00 00 04 11 01 01 0e");
    feed(ZEZ_EVENT, eventCodeVar(0x404000bf), [&] { return (s.getAlarmStates() & bit32) == 0; });
    EXPECT_EQ(coils(), "00 05 00 00 00 04 11 01 01 0a");
    // The active list (sent with the word when the link comes up) seeds them.
    feed(ZEZ_USER_CURRENT_ALARM_EVENTS, activeListVar({0x403000bc, 0x403000be}),
         [&] { return (s.getAlarmStates() & (bit32 | bit33)) == bit32; });
    EXPECT_EQ(coils(), "00 05 00 00 00 04 11 01 01 06");
}

// Fault: two addresses of slow pollers held every place and every other client was closed at
// once. With every place taken, a newcomer whose address holds less than its share (the places
// over the addresses present) takes the place of the least recently served connection of the
// address that holds the most; at its share it is closed, with one line each however many.
TEST_F(MapTest, ANewClientTakesThePlaceOfTheAddressThatHoldsTheMost) {
    const Bytes req = hex("00 01 00 00 00 06 11 03 00 3c 00 01");
    const Bytes rep = hex("00 01 00 00 00 05 11 03 02 00 02");
    const char* const addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(
            std::make_unique<RawClient>(i % 2 ? mb->boundPort2() : port(), addresses[i % 4]));
        ASSERT_EQ(clients.back()->transact(req), rep) << i;
    }
    // Client 0 polls again: client 1 is now the least recently served, then 2, 3 ...
    ASSERT_EQ(clients[0]->transact(req), rep);
    testing::internal::CaptureStderr();
    // A fifth address: four addresses hold four places each, then three of them (the one that
    // made room holds three), then two, then one; at four of 16 over five addresses, the fifth
    // holds its share.
    std::vector<std::unique_ptr<RawClient>> newcomers;
    for (int i = 1; i <= 4; ++i) {
        newcomers.push_back(std::make_unique<RawClient>(port(), "127.0.0.5"));
        EXPECT_EQ(newcomers.back()->transact(req), rep) << i;
        EXPECT_TRUE(clients[i]->closedByPeer()) << i;
    }
    RawClient refused(port(), "127.0.0.5");
    EXPECT_TRUE(refused.closedByPeer());
    ASSERT_TRUE(eventually([&] { return mb->openConnections() == 16; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(clients[0]->transact(req), rep);
    for (int i = 5; i < 16; ++i)
        EXPECT_EQ(clients[i]->transact(req), rep) << i;
    auto count = [&](const char* text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("closed for a new one"), 1u) << log;
    EXPECT_NE(log.find("ModBus connection limit of 16 reached: connection on "), std::string::npos)
        << log;
    EXPECT_EQ(count("from 127.0.0.5 closed: 16 of 16 places taken, 4 by its address"), 1u) << log;
}

// Fault: a client that opened connections faster than the others poll took every place in
// turn: 30 new connections a second cut a client polling every 500 ms off. With every place
// taken, a newcomer of an address at its share is closed at once now, with one log line, and a
// client alone on its address keeps its place. Eight places here
// (every client socket of the test lives in this process too, and a dispatcher serves
// descriptors below 100 only).
class LoopTest : public KnownValuesTest {
protected:
    void configure(ModBusIfConfig& config) override { config.maxConnections = 8; }
};

TEST_F(LoopTest, PollersAreServedThroughoutWhileOtherClientsOpenConnectionsInALoop) {
    const Bytes req = hex("00 01 00 00 00 06 11 03 00 3c 00 01");
    const Bytes rep = hex("00 01 00 00 00 05 11 03 02 00 02");
    RawClient poller(port()); // keeps its connection, from 127.0.0.1
    ASSERT_EQ(poller.transact(req), rep);
    std::unique_ptr<RawClient> reconnecting; // a new connection for each poll, from 127.0.0.4
    // The loop: 127.0.0.2 opens connections and sends nothing, 127.0.0.3 asks once on each;
    // both keep their last six connections open.
    std::deque<std::unique_ptr<RawClient>> silent, asking;
    int askingServed = 0, askingClosed = 0;
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    // 40 polls 500 ms (10 ticks) apart, 15 connections of each loop between two polls.
    for (int poll = 0; poll < 40; ++poll) {
        for (int i = 0; i < 15; ++i) {
            silent.push_back(std::make_unique<RawClient>(port(), "127.0.0.2"));
            asking.push_back(std::make_unique<RawClient>(mb->boundPort2(), "127.0.0.3"));
            EXPECT_TRUE(silent.back()->ok() && asking.back()->ok()) << poll;
            if (asking.back()->transact(req) == rep)
                ++askingServed;
            else
                ++askingClosed;
            for (auto* kept : {&silent, &asking})
                if (kept->size() > 6)
                    kept->pop_front();
        }
        for (int t = 0; t < 10; ++t)
            pool.handleWakeUp();
        const bool polled = poller.transact(req) == rep;
        reconnecting.reset();
        reconnecting = std::make_unique<RawClient>(port(), "127.0.0.4");
        const bool reconnected = reconnecting->transact(req) == rep;
        EXPECT_LE(mb->openConnections(), 8);
        if (!polled || !reconnected) {
            ADD_FAILURE() << "poll " << poll << ": the poller "
                          << (polled ? "served" : "not served") << ", the reconnecting poller "
                          << (reconnected ? "served" : "not served");
            break;
        }
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The asking loop's connections beyond its share of the places are closed.
    EXPECT_GE(askingServed, 4 * 2);
    EXPECT_GT(askingClosed, 0);
    std::size_t refusals = 0;
    for (std::size_t at = log.find("places taken"); at != std::string::npos;
         at = log.find("places taken", at + 1))
        ++refusals;
    // One line per minute: the loop ran for a few seconds of real time, more when loaded.
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_GE(refusals, 1u) << log;
    EXPECT_LE(refusals, 1u + static_cast<std::size_t>(minutes)) << log;
    EXPECT_NE(log.find("from 127.0.0.3 closed: "), std::string::npos) << log;
}

// Fault: every refused frame, every window or size read without an extract and every refused
// offset wrote a line of its own: a client repeating one of them filled the log. Each cause
// leaves one line per interval now.
TEST_F(MapTest, RepeatedClientFaultsLeaveOneLinePerCause) {
    struct Fault {
        const char* request;
        const char* reply;
        const char* line;
    } const faults[] = {
        {"00 01 00 00 00 06 11 03 27 16 00 02", "00 01 00 00 00 03 11 83 07",
         "ModBus failed to stat downloadfile \n"},
        {"00 01 00 00 00 06 11 03 27 18 00 02", "00 01 00 00 00 03 11 83 07",
         "ModBus failed to open downloadfile  for reading\n"},
        {"00 01 00 00 00 0b 11 10 27 14 00 02 04 00 00 00 00", "00 01 00 00 00 03 11 90 04",
         "ModBus failed to stat downloadfile  size\n"},
    };
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    testing::internal::CaptureStderr();
    for (int round = 0; round < 200; ++round)
        for (const Fault& f : faults)
            ASSERT_EQ(toHexText(c.transact(hex(f.request))), f.reply) << f.request;
    for (int round = 0; round < 50; ++round) {
        RawClient bad(port());
        ASSERT_TRUE(bad.send(hex("00 01 00 00 00 00")));
        ASSERT_TRUE(bad.closedByPeer()) << round;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    for (const Fault& f : faults)
        EXPECT_EQ(count(f.line), 1u) << f.line << log;
    EXPECT_EQ(count("ModBus frame length 0 refused"), 1u) << log;
}

// Idle or half-frame connections held every place for as long as they stayed, and every
// further client was closed at once: a client that sends no complete request within the idle
// time-out (1 s here, 20 ticks of the hand-driven pool) is closed now.
class IdleTest : public KnownValuesTest {
protected:
    void configure(ModBusIfConfig& config) override { config.idleTimeoutMs = 1000; }
};

TEST_F(IdleTest, IdleAndHalfFrameConnectionsAreClosedSoALiveClientGetsIn) {
    const Bytes req = hex("00 01 00 00 00 06 11 03 00 3c 00 01");
    const Bytes rep = hex("00 01 00 00 00 05 11 03 02 00 02");
    RawClient active(port());
    ASSERT_EQ(active.transact(req), rep);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 15; ++i) {
        // From two addresses.
        idle.push_back(std::make_unique<RawClient>(i % 2 ? mb->boundPort2() : port(),
                                                   i % 2 ? "127.0.0.3" : "127.0.0.2"));
        if (i % 2) {
            ASSERT_TRUE(idle.back()->send(hex("00 01 00 00 00 06 11"))); // half a frame
        }
    }
    ASSERT_TRUE(eventually([&] { return mb->openConnections() == 16; }));
    // Every place taken: a newcomer takes the place of the least recently served of the
    // address that holds the most (a half frame is not a request).
    ASSERT_EQ(active.transact(req), rep);
    RawClient newcomer(port());
    EXPECT_EQ(newcomer.transact(req), rep);
    EXPECT_TRUE(idle[0]->closedByPeer());

    // Half the time-out between requests keeps the active client; the others go.
    for (int round = 0; round < 6; ++round) {
        for (int t = 0; t < 10; ++t)
            pool.handleWakeUp();
        ASSERT_EQ(active.transact(req), rep) << "round " << round;
    }
    ASSERT_TRUE(eventually([&] { return mb->openConnections() == 1; }));
    for (auto& c : idle)
        EXPECT_TRUE(c->closedByPeer());
    RawClient later(port());
    EXPECT_EQ(later.transact(req), rep);
    EXPECT_EQ(active.transact(req), rep);
}

// Every client is served on one thread now: a client that sends requests without reading its
// replies must not hold that thread (a reply written with a wait would hold it for a minute).
// The reply its socket does not take at once closes its connection, with one line, and the
// others are served throughout.
TEST_F(MapTest, AClientThatDoesNotReadItsRepliesIsClosedAndStallsNoOne) {
    const Bytes req = hex("00 01 00 00 00 06 11 03 00 3c 00 01");
    const Bytes rep = hex("00 01 00 00 00 05 11 03 02 00 02");
    RawClient other(port());
    ASSERT_EQ(other.transact(req), rep);
    const int flood = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(flood, 0);
    const int small = 4096;
    ::setsockopt(flood, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(flood, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(eventually([&] { return mb->openConnections() == 2; }));
    testing::internal::CaptureStderr();
    // 125 registers a request: 257 bytes a reply, none of them read. Sent until the socket
    // takes no more (the server stopped reading it) or fails (the server closed it).
    const Bytes big = hex("00 02 00 00 00 06 11 03 03 e8 00 7d");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    long sent = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::send(flood, big.data(), big.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        pollfd p{flood, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0)
            break;
    }
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(other.transact(req), rep) << sent << " bytes sent";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_TRUE(eventually([&] { return mb->openConnections() == 1; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("does not read its replies, connection closed"), std::string::npos) << log;
    ::close(flood);
}

class TraceTest : public ModBusTest {
protected:
    bool debugFlag() const override { return true; }
};

TEST_F(TraceTest, DebugFlagPrintsEveryFrameInHex) {
    RawClient c(port());
    ASSERT_TRUE(c.ok());
    // The first request makes sure the connection is set up before the capture starts.
    ASSERT_FALSE(c.transact(hex("00 00 00 00 00 02 11 2b")).empty());
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.transact(hex("00 01 00 00 00 06 11 04 00 00 00 01")),
              hex("00 01 00 00 00 03 11 84 01"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ModBus RECV : 00 01 00 00 00 06 11 04 00 00 00 01 \n"
              "ModBus SEND : 00 01 00 00 00 03 11 84 01 \n");
}

} // namespace
