// The controller link: what modbusd asks at start, and how each controller signal fills the
// value store (through the handlers directly, and over the socket for the malformed ones).

#include "modbus_test_util.h"

#include "basis/ParameterValueRecord.h"

#include <cmath>
#include <cstdlib>
#include <limits>

using namespace mbtest;
using namespace Signal;
namespace MT = Signal::MeasuredType;

namespace {

class LinkTest : public ModBusTest {};

TEST_F(LinkTest, AsksForStatesAtStartAndTheModeOnConnect) {
    ASSERT_GE(controller->waitFor(USER_ZEZ_GET_WARNING_STATES), 0);
    ASSERT_GE(controller->waitFor(USER_ZEZ_GET_STATE), 0);
    std::vector<unsigned short> ids;
    for (const Received& r : controller->received())
        ids.push_back(r.id);
    // No restart was announced (ZEL_RESTART is not set for this test).
    EXPECT_EQ(ids, (std::vector<unsigned short>{USER_ZEZ_GET_STATE, USER_ZEZ_GET_ALARM_STATES,
                                                USER_ZEZ_GET_WARNING_STATES}));
}

// The alarm and warning words were asked for once, at start: after a controller restart (or
// with modbusd started first) coils 8-41 stayed stale.
TEST_F(LinkTest, AsksForAlarmAndWarningWordsAgainWhenTheLinkReturns) {
    controller->clear();
    controller->dropPeer();
    ASSERT_TRUE(eventually([&] { return !controller->connected(); }));
    // The retry timer runs on the hand-driven pool.
    ASSERT_TRUE(eventually([&] {
        pool.handleWakeUp();
        for (const Received& r : controller->received())
            if (r.id == USER_ZEZ_GET_WARNING_STATES)
                return true;
        return false;
    }));
    std::vector<unsigned short> ids;
    for (const Received& r : controller->received())
        ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<unsigned short>{USER_ZEZ_GET_STATE, USER_ZEZ_GET_ALARM_STATES,
                                                USER_ZEZ_GET_WARNING_STATES}));
}

class RestartTest : public ModBusTest {
protected:
    void SetUp() override {
        ::setenv("ZEL_RESTART", "1", 1);
        ModBusTest::SetUp();
        ::unsetenv("ZEL_RESTART");
    }
};

TEST_F(RestartTest, AnnouncesTheRestartOnceWithProcessCode2) {
    const int at = controller->waitFor(USER_ZEZ_RESTART_NOTIFICATION_EVENT);
    ASSERT_GE(at, 0);
    ASSERT_GE(controller->waitFor(USER_ZEZ_GET_WARNING_STATES), 0);
    auto got = controller->received();
    EXPECT_EQ(got[at].value.toInt32Type(), 2);
    int count = 0;
    for (const Received& r : got)
        count += r.id == USER_ZEZ_RESTART_NOTIFICATION_EVENT;
    EXPECT_EQ(count, 1);
}

// A short or malformed record from the controller once ended modbusd; it is dropped now and
// the link goes on.
TEST_F(LinkTest, MalformedRecordsAreDroppedAndTheLinkGoesOn) {
    const std::uint8_t three[] = {1, 2, 3};
    const Var shortBuf{ByteBuf(three, sizeof three)};
    for (unsigned short id : {SPE_ZEZ_TEMPERATURE, SPE_ZEZ_TEMPERATURE_AVG, SPE_ZEZ_PRESSURE,
                              SPE_ZEZ_CONCENTRATION_AVG, ZEZ_EVENT, ZEZ_USER_PAR_CURRENT})
        ASSERT_TRUE(controller->send(id, shortBuf));
    // Values of the wrong type.
    ASSERT_TRUE(controller->send(ZEZ_EVENT, Var(7)));
    ASSERT_TRUE(controller->send(ZEZ_USER_GET_ALARM_STATES_ACK, Var("x")));
    ASSERT_TRUE(controller->send(SPE_ZEZ_TPA_AVG_READY, Var(Var::CharType)));
    feed(ZEZ_USER_STATE_CHANGED, Var(3), [&] { return mb->store().getMode() == 3; });
    RawClient c(port());
    EXPECT_EQ(c.transact(hex("00 01 00 00 00 06 11 03 00 3c 00 01")),
              hex("00 01 00 00 00 05 11 03 02 00 03"));
}

// ---- Commands that cannot reach the controller ----

Bytes exceptionReply(std::uint16_t tid, std::uint8_t function, std::uint8_t code) {
    return {static_cast<std::uint8_t>(tid >> 8),
            static_cast<std::uint8_t>(tid),
            0,
            0,
            0,
            3,
            0x11,
            static_cast<std::uint8_t>(function | 0x80),
            code};
}

std::vector<bool> pumpValues(FakeController& controller) {
    std::vector<bool> values;
    for (const Received& r : controller.received())
        if (r.id == USER_ZEZ_PUMP1)
            values.push_back(r.value.toBoolType());
    return values;
}

// The one thread that serves every client waited up to 60 s for room on the controller's
// socket: against a controller that stopped reading, the writes stopped being answered after a
// few hundred, and so did every other client's reads. Now the writes the socket and the link's
// queue take are echoed, the next ones answered with exception 6, the reads answered all the
// while, and the controller, once it reads again, gets exactly the writes echoed, in order.
TEST_F(LinkTest, AControllerThatStopsReadingStallsNoClient) {
    controller->clear();
    controller->pauseReading(true);
    RawClient writer(port()), reader(mb->boundPort2());
    ASSERT_TRUE(writer.ok() && reader.ok());
    const Bytes read = hex("00 07 00 00 00 06 11 03 00 3c 00 01");
    std::vector<bool> echoed;
    int busy = 0, unanswered = 0, readsAnswered = 0;
    for (std::uint16_t tid = 1; tid < 30000 && busy < 20 && unanswered == 0; ++tid) {
        const Bytes request = coilWriteFrame(tid, 101, tid % 2 == 1);
        ASSERT_TRUE(writer.send(request));
        const Bytes answer = writer.reply(3000);
        if (answer == request)
            echoed.push_back(tid % 2 == 1);
        else if (answer == exceptionReply(tid, 5, 6))
            ++busy;
        else if (answer.empty())
            ++unanswered;
        else
            ADD_FAILURE() << "write " << tid << " answered " << answer.size() << " bytes";
        if (busy > 0 || unanswered > 0) {
            // Another client's read, while the writes find no room.
            readsAnswered += reader.send(read) && reader.reply(2000).size() == 11;
        }
    }
    const int reads = busy + unanswered;
    controller->pauseReading(false);
    EXPECT_EQ(unanswered, 0) << "after " << echoed.size() << " writes echoed";
    EXPECT_EQ(busy, 20);
    EXPECT_EQ(readsAnswered, reads);
    EXPECT_GT(echoed.size(), 100u);
    // What was echoed arrives, in order; what was refused never does.
    ASSERT_TRUE(eventually([&] { return pumpValues(*controller).size() >= echoed.size(); }));
    const Bytes again = coilWriteFrame(40000, 101, true);
    ASSERT_TRUE(eventually([&] { return writer.transact(again) == again; }));
    ASSERT_TRUE(eventually([&] { return pumpValues(*controller).size() > echoed.size(); }));
    std::vector<bool> got = pumpValues(*controller);
    got.resize(echoed.size());
    EXPECT_TRUE(got == echoed);
}

// While the link to the controller was down, writes were echoed as successes and never reached
// it. Now they are answered with exception 6 while the link is being connected again, and go
// through once it is back.
TEST_F(LinkTest, WritesWhileTheLinkReturnsAreAnsweredBusyAndNeverEchoed) {
    controller->dropPeer();
    ASSERT_TRUE(eventually([&] { return !mb->controllerLinkOpen(); }));
    controller->clear();
    RawClient c(port());
    const struct {
        const char* what;
        Bytes request;
        std::uint8_t function;
    } cases[] = {
        {"pump 1 on", coilWriteFrame(1, 101, true), 5},
        {"start measuring", coilWriteFrame(2, 0, true), 5},
        {"local control on", coilWriteFrame(3, 50, true), 5},
        {"test mode off", coilWriteFrame(4, 100, false), 5},
        {"PAH range 1", hex("00 05 00 00 00 09 11 10 27 16 00 01 02 00 01"), 16},
    };
    std::uint16_t tid = 1;
    for (const auto& k : cases)
        EXPECT_EQ(c.transact(k.request), exceptionReply(tid++, k.function, 6)) << k.what;
    // The retry timer runs on the hand-driven pool.
    ASSERT_TRUE(eventually([&] {
        pool.handleWakeUp();
        return mb->controllerLinkOpen() && controller->connected();
    }));
    const Bytes on = coilWriteFrame(9, 101, true);
    EXPECT_EQ(c.transact(on), on);
    ASSERT_GE(controller->waitFor(USER_ZEZ_PUMP1), 0);
    for (const Received& r : controller->received())
        EXPECT_TRUE(r.id != USER_ZEZ_START_MEASURING && r.id != USER_ZEZ_DB_SET_EDIT &&
                    r.id != USER_ZEZ_TESTMODE && r.id != USER_ZEZ_DB_SET_EDIT_AND_ACTIVE)
            << Signal::getName(r.id);
    EXPECT_EQ(pumpValues(*controller), std::vector<bool>{true});
}

// A link down for good (no attempt left) answers exception 4.
class LinkGoneTest : public ModBusTest {
    void configure(ModBusIfConfig& config) override { config.controllerRetries = 0; }
};

TEST_F(LinkGoneTest, WritesAfterTheLinkGaveUpAreAnsweredWithException4) {
    controller->dropPeer();
    RawClient c(port());
    std::uint16_t tid = 0;
    Bytes last;
    // Until the loss is announced the link may still count as returning (exception 6).
    EXPECT_TRUE(eventually([&] {
        last = c.transact(coilWriteFrame(++tid, 101, true));
        return last == exceptionReply(tid, 5, 4);
    })) << last.size()
        << " bytes answered";
    for (const Received& r : controller->received())
        EXPECT_NE(r.id, USER_ZEZ_PUMP1);
}

// The handlers on their own, without the socket.
class StoreFeed : public ::testing::Test {
protected:
    ModBusIf mb;
    ValueStore& s = mb.store();
};

TEST_F(StoreFeed, OperatingModes) {
    struct Case {
        int sent, mode;
    } const cases[] = {{1, 2}, {2, 2}, {3, 3}, {5, 5}, {6, 6}, {7, 6}, {-1, 6}, {4, 4}};
    for (const Case& c : cases) {
        mb.readSPEState(Var(c.sent));
        EXPECT_EQ(s.getMode(), c.mode) << c.sent;
        EXPECT_TRUE(s.getOperating()) << c.sent;
        EXPECT_FALSE(s.getStandby()) << c.sent;
    }
    // Standby clears every measured value; other modes keep them.
    mb.readConcentration(measured<Concentration>(MT::CONC_PH, 7));
    mb.readTemp(measured<Temperature>(MT::TEMPERATURE_SP2, 9));
    mb.readPressure(measured<Pressure>(MT::PRESSURE_SP4, 9));
    mb.readTempAvg(measured<Temperature>(MT::TEMPERATURE_HVR, 9));
    mb.readTemp(measured<Temperature>(MT::TEMPERATURE_BOARD, 33));
    mb.readCurrentTPA(Var(2));
    mb.readFlowSwitch(Var(true));
    mb.readSPEState(Var(5));
    EXPECT_EQ(s.getPH(), 7.0f);
    mb.readSPEState(Var(0));
    EXPECT_EQ(s.getMode(), 0);
    EXPECT_TRUE(s.getStandby());
    EXPECT_FALSE(s.getOperating());
    EXPECT_EQ(s.getPH(), 0.0f);
    EXPECT_EQ(s.getTPATemperature(2), 0.0f);
    EXPECT_EQ(s.getTPAPressure(4), 0.0f);
    EXPECT_EQ(s.getHVRTemperature(), 0.0f);
    EXPECT_FALSE(s.getTPAActive(2));
    EXPECT_FALSE(s.getFlowSwitch());
    EXPECT_EQ(s.getBoardTemperature(), 33.0f); // not a measured value of the points
}

// Fault: the controller reports standby every second, and each report set the sample points'
// live temperatures and pressures (registers 10-25) to 0 again, though the signal processor
// goes on publishing them. Only the change into standby resets the values now.
TEST_F(StoreFeed, RepeatedStandbyKeepsTheLiveValuesPublishedSince) {
    mb.readSPEState(Var(2));
    mb.readConcentration(measured<Concentration>(MT::CONC_PAH, 12));
    mb.readConcentration(measured<Concentration>(MT::CONC_PAH_PHE, 2));
    mb.readTempAvg(measured<Temperature>(MT::TEMPERATURE_HVR, 19));
    mb.readTemp(measured<Temperature>(MT::TEMPERATURE_SP1, 17));
    mb.readPressure(measured<Pressure>(MT::PRESSURE_SP1, 900));
    mb.readSPEState(Var(0)); // the change into standby: every measured value goes
    EXPECT_EQ(s.getPAH(), 0.0f);
    EXPECT_EQ(s.getTPATemperature(1), 0.0f);
    EXPECT_EQ(s.getTPAPressure(1), 0.0f);
    for (int point = 1; point <= 4; ++point) {
        mb.readTemp(measured<Temperature>(MT::Kind_t(MT::TEMPERATURE_SP1 + point - 1), 15));
        mb.readPressure(measured<Pressure>(MT::Kind_t(MT::PRESSURE_SP1 + point - 1), 1013));
    }
    for (int second = 0; second < 3; ++second) {
        mb.readSPEState(Var(0));
        for (int point = 1; point <= 4; ++point) {
            EXPECT_EQ(s.getTPATemperature(point), 15.0f) << point << " after " << second;
            EXPECT_EQ(s.getTPAPressure(point), 1013.0f) << point << " after " << second;
        }
        EXPECT_TRUE(s.getStandby());
        EXPECT_EQ(s.getMode(), 0);
    }
    // Out of standby and back: the averages of the run are reset again.
    mb.readSPEState(Var(2));
    mb.readConcentration(measured<Concentration>(MT::CONC_PAH_PHE, 3));
    mb.readSPEState(Var(0));
    EXPECT_EQ(s.getPAHPhe(), 0.0f);
    EXPECT_EQ(s.getHVRTemperature(), 0.0f);
}

// Fault: alarms 32 and 33 (TPB sample points 3 and 4 draining, coils 40 and 41) lie beyond the
// controller's 32-bit alarm word, and the coils never showed them. Their events and the list
// of active alarms set them now; the word leaves them alone.
TEST_F(StoreFeed, AlarmsBeyondTheWordFollowTheirEventsAndTheActiveList) {
    const std::uint64_t bit32 = std::uint64_t{1} << 32, bit33 = std::uint64_t{1} << 33;
    mb.onEvent(eventCodeVar(0x403000be));
    EXPECT_EQ(s.getAlarmStates(), bit32);
    mb.readAlarmStates(Var(int(0x80000001u))); // the word that follows the raise
    EXPECT_EQ(s.getAlarmStates(), bit32 | 0x80000001u);
    mb.onEvent(eventCodeVar(0x403000c0));
    EXPECT_EQ(s.getAlarmStates(), bit33 | bit32 | 0x80000001u);
    mb.onEvent(eventCodeVar(0x404000bf));
    EXPECT_EQ(s.getAlarmStates(), bit33 | 0x80000001u);
    EXPECT_EQ(s.getLastAlarms()[0], 0x4BFu); // the lists as for every alarm event
    // Other codes with the same numbers (another sensor type) are not these alarms.
    mb.onEvent(eventCodeVar(0x704000c1));
    EXPECT_EQ(s.getAlarmStates() & bit33, bit33);
    mb.readAlarmStates(Var(0));
    EXPECT_EQ(s.getAlarmStates(), bit33);
    mb.onEvent(eventCodeVar(0x404000c1));
    EXPECT_EQ(s.getAlarmStates(), 0u);

    // The list of active alarms, as the controller sends it with the word at link-up.
    mb.readActiveAlarms(activeListVar({0x403000bc, 0x403000c0}));
    EXPECT_EQ(s.getAlarmStates(), bit33);
    mb.readActiveAlarms(activeListVar({0x403000be}));
    EXPECT_EQ(s.getAlarmStates(), bit32);
    mb.readActiveAlarms(activeListVar({}));
    EXPECT_EQ(s.getAlarmStates(), 0u);
    // A list that does not read whole changes nothing.
    mb.readActiveAlarms(activeListVar({0x403000be}));
    ByteBuf cut = activeListVar({0x403000be, 0x403000c0}).toByteBufType();
    const ByteBuf shortList(cut.data(), cut.bytesWritten() - 10);
    EXPECT_ANY_THROW(mb.readActiveAlarms(Var(shortList)));
    EXPECT_EQ(s.getAlarmStates(), bit32);
}

TEST_F(StoreFeed, MeasuredValuesByKind) {
    mb.readConcentration(measured<Concentration>(MT::CONC_PAH, std::nanf("")));
    EXPECT_EQ(s.getPAH(), -1.0f);
    mb.readConcentration(measured<Concentration>(MT::CONC_NO2, 5)); // not shown: ignored
    mb.readConcentration(measured<Concentration>(MT::CONC_TURBIDITY, 4));
    EXPECT_EQ(s.getTurbidity(), 4.0f);
    // Only the average gives the water temperature.
    mb.readTemp(measured<Temperature>(MT::TEMPERATURE_HVR, 21));
    EXPECT_EQ(s.getHVRTemperature(), 0.0f);
    mb.readTempAvg(measured<Temperature>(MT::TEMPERATURE_SP1, 21));
    EXPECT_EQ(s.getTPATemperature(1), 0.0f);
    mb.readTempAvg(measured<Temperature>(MT::TEMPERATURE_HVR, 21));
    EXPECT_EQ(s.getHVRTemperature(), 21.0f);
    mb.readPressure(measured<Pressure>(MT::Kind_t(0x10002), 8)); // unknown: logged only
    mb.readPressure(measured<Pressure>(MT::PRESSURE_SP3, 250));
    EXPECT_EQ(s.getTPAPressure(3), 250.0f);
    EXPECT_EQ(s.getTPAPressure(1), 0.0f);
}

TEST_F(StoreFeed, CurrentPointAndStateWords) {
    mb.readCurrentTPA(Var(3));
    EXPECT_EQ((std::vector<bool>{s.getTPAActive(1), s.getTPAActive(2), s.getTPAActive(3),
                                 s.getTPAActive(4)}),
              (std::vector<bool>{false, false, true, false}));
    mb.readCurrentTPA(Var(0));
    EXPECT_FALSE(s.getTPAActive(3));
    mb.readAlarmStates(Var(int(0x80000000u)));
    EXPECT_EQ(s.getAlarmStates(), 0x80000000u); // unsigned: no sign bits above 31
    mb.readWarningStates(Var(-1));
    EXPECT_EQ(s.getWarningStates(), 0x1Fu);
}

TEST_F(StoreFeed, EventListsKeepTenNewestFirst) {
    mb.onEvent(eventVar(EventMsg::Engineering, 0x55)); // ignored
    for (unsigned n = 1; n <= 11; ++n)
        mb.onEvent(eventVar(EventMsg::AlarmCleared, n));
    mb.onEvent(eventVar(EventMsg::AlarmSet, 0x84));
    const ValueStore::EventList alarms = s.getLastAlarms();
    EXPECT_EQ(alarms[0], 0x384u);
    EXPECT_EQ(alarms[1], 0x40Bu);
    EXPECT_EQ(alarms[9], 0x403u);
    EXPECT_TRUE(s.getAlarmFlag());
    mb.onEvent(eventVar(EventMsg::WarningSet, 0x0AB));
    EXPECT_TRUE(s.getWarningFlag());
    mb.onEvent(eventVar(EventMsg::WarningCleared, 2));
    EXPECT_FALSE(s.getWarningFlag());
    EXPECT_EQ(s.getLastWarnings()[0], 0x202u);
    EXPECT_EQ(s.getLastWarnings()[1], 0x1ABu);
    mb.onEvent(eventVar(EventMsg::Notification, 0x49));
    EXPECT_EQ(s.getLastNotifications()[0], 0x49u);
    EXPECT_EQ(s.getLastNotifications()[1], 0u);
}

TEST_F(StoreFeed, Parameters) {
    auto param = [&](short id, const Var& v) {
        mb.handleParam(ParameterValueRecord(id, v).toVar());
    };
    struct Case {
        const char* text;
        int range;
    } const ranges[] = {{"0-5000", 2}, {"0-50", 0}, {"bogus", 0}, {"0-500", 1}};
    for (const Case& c : ranges) {
        param(5000, Var(c.text));
        EXPECT_EQ(s.getPAHRange(), c.range) << c.text;
    }
    param(611, Var(true));
    EXPECT_TRUE(s.getLocalControl());
    const std::pair<short, ValueStore::Text> texts[] = {{1600, ValueStore::PartNumber},
                                                        {1610, ValueStore::Revision},
                                                        {1620, ValueStore::SerialNumber},
                                                        {1630, ValueStore::SoftwareRev},
                                                        {1650, ValueStore::OsVersion}};
    for (auto [id, which] : texts) {
        param(id, Var("T" + std::to_string(id)));
        EXPECT_EQ(s.getText(which), "T" + std::to_string(id));
    }
    param(1640, Var("other"));
    EXPECT_EQ(s.getText(ValueStore::OsVersion), "T1650");
}

} // namespace
