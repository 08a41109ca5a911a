// The model's feeds from the panel application: switch settings and their confirmation, the
// DHCP read-only switch of the LAN addresses, the state word with the panel mode and LED 2, the
// event lists, choice stepping, the calibration dialogues and the start/stop and abort keys.

#include "ModelRecords.h"
#include "Utf16Text.h"
#include "panelui/LEDs.h"
#include "panelui/LcpEventLog.h"
#include "panelui/ParamData.h"
#include "panelui/ReadOutSetup.h"
#include "records/EventMsg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

namespace {

using paneltest::rec;
using Requests = std::vector<std::pair<int, int>>;

// These tests drive a ParamData object the way the panel application would and check what lands in
// the shared parameter records, the LEDs, the event log and the list of requests sent. The fixture
// copies the records, puts them into a known state, and copies them back afterwards, because they
// outlive each test while the model object does not. A test calls a setter, an event feed or a key
// handler, then reads the result through rec(), through stateWord() for the state record, or
// through the model's getters.
class ParamFeeds : public ::testing::Test {
protected:
    void SetUp() override {
        // The copies are taken before the reset loop below, since TearDown writes them back by
        // position.
        for (Parameter* p : param::allRecords())
            saved.push_back(*p);
        for (Parameter* p : param::allRecords()) {
            // Starting valid means no change is outstanding, so the first setter call in a test
            // reports 0 rather than a confirmation.
            p->valid = 1;
            p->active = 0;
            p->access = 0;
            p->intValue = 0;
            p->text.clear();
            p->list.clear();
        }
        paneltest::resetModelState();
        LEDs::restoreInitialState();
        // The handler stores into this fixture and belongs to the model member, so the two go away
        // together. It returns 0 for each request.
        model.requestHandler = [this](int code, int value) {
            sent.emplace_back(code, value);
            return 0;
        };
        model.init();
        model.init();
        LcpEventLog::clear();
        // Cleared last, after both init calls, so that a test's expected requests hold just those
        // the test itself causes.
        sent.clear();
    }

    // The records are the library's own: later tests find them as they were.
    void TearDown() override {
        // Element i goes back to record i, which relies on allRecords() giving the same records in
        // the same order as in SetUp.
        for (std::size_t i = 0; i < saved.size(); ++i)
            *param::allRecords()[i] = saved[i];
        // The mode is static, so a new model in the next test would otherwise start with the mode
        // this test left behind.
        ParamData::mode = 0;
        LEDs::restoreInitialState();
        LcpEventLog::clear();
    }

    // The low byte is the controller mode, the sample point starts at bit 8, and bit 15 marks an
    // averaged value: 0x8402 is mode 2, point 4, averaged.
    int stateWord() { return rec(142).intValue; }

    // Packs the code with 7 at bit 28, the type at bit 20 and the number below it. The number must
    // stay under 0x100000 or it would change the type. Time and position are fixed, so events
    // differ just by type and number.
    static EventMsg event(unsigned type, unsigned number) {
        const float n = GpsLocation::noPosition();
        const EventMsg::Code code = (7u << 28) | (type << 20) | number;
        return EventMsg(TimeStamp(1700000000), GpsLocation(n, n, n, n), code);
    }

    // Holds full copies, not pointers, so changes made by a test do not reach them.
    std::vector<Parameter> saved;
    // A separate object from ParamData::getInstance(). It still works on the shared records, which
    // is why tests can check its effects through rec().
    ParamData model;
    Requests sent;
};

// The setters return 1 when the record was waiting for an answer and 0 otherwise, and leave it
// valid either way. Any non-zero argument becomes choice 78 and zero becomes 79.
TEST_F(ParamFeeds, SwitchSettingsStoreTheirChoiceAndTellWhetherAChangeWasConfirmed) {
    struct Case {
        // A pointer to member lets one loop run the same sequence over four setters that differ
        // just in the record they write.
        int (ParamData::*set)(int);
        int id;
    };
    const Case cases[] = {{&ParamData::setAutoStart, 167},
                          {&ParamData::setLocalControl, 29},
                          {&ParamData::setDisplayPah, 169},
                          {&ParamData::setEventLogConf, 155}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ((model.*c.set)(1), 0); // nothing was outstanding
        EXPECT_EQ(rec(c.id).intValue, 78);
        model.paramDataSetValue(ParameterID(c.id), 79); // the panel sends a change
        EXPECT_EQ(rec(c.id).valid, 0u);
        EXPECT_EQ((model.*c.set)(0), 1); // the controller's echo confirms it
        EXPECT_EQ(rec(c.id).intValue, 79);
        EXPECT_EQ(rec(c.id).valid, 1u);
        // The echo above made the record valid again, so this call finds nothing outstanding and
        // returns 0 although the value changes.
        EXPECT_EQ((model.*c.set)(7), 0);
        EXPECT_EQ(rec(c.id).intValue, 78); // any non-zero value is "Enabled"
    }
    // Unlike the on/off setters, this one stores the number it is given without mapping it: 110
    // and 65535 both arrive unchanged.
    EXPECT_EQ(model.setPahRange(ParameterID(110)), 0);
    EXPECT_EQ(rec(168).intValue, 110);
    model.paramDataSetValue(ParameterID(168), 109);
    EXPECT_EQ(model.setPahRange(ParameterID(65535)), 1);
    EXPECT_EQ(rec(168).intValue, 65535);
}

// The DHCP texts are kept apart from the shown addresses and replace them when record 153 is
// switched on. The switch also sets access to 2 on records 148 to 150, and switching off returns
// it to 0.
TEST_F(ParamFeeds, DhcpShowsItsAddressesReadOnlyUntilItIsSwitchedOff) {
    // Setting these while DHCP is off must not touch the shown records, which the next two checks
    // on record 148 confirm.
    model.setDHCPIp("10.1.2.3");
    model.setDHCPGateway("10.1.2.1");
    model.setDHCPNetmask("255.255.0.0");
    EXPECT_EQ(model.setNetworkInfoLan("192.168.0.9", 148), 0);
    EXPECT_EQ(rec(148).text, "192.168.0.9"); // DHCP is off: the own address stands
    EXPECT_EQ(rec(148).access, 0u);

    EXPECT_EQ(model.setNetworkInfoLan("1", 153), 0);
    EXPECT_EQ(rec(153).intValue, 78);
    EXPECT_EQ(rec(148).text, "10.1.2.3");
    EXPECT_EQ(rec(149).text, "10.1.2.1");
    EXPECT_EQ(rec(150).text, "255.255.0.0");
    for (int id : {148, 149, 150})
        EXPECT_EQ(rec(id).access, 2u) << id;
    // Another address while DHCP is on leaves the DHCP address in place.
    model.setNetworkInfoLan("192.168.0.10", 148);
    EXPECT_EQ(rec(148).text, "10.1.2.3");
    std::string out = "x";
    model.getNetworkInfoLan(out, 153);
    model.getNetworkInfoLan(out, 149);
    EXPECT_EQ(out, "x110.1.2.1");

    EXPECT_EQ(model.setNetworkInfoLan("0", 153), 0);
    EXPECT_EQ(rec(153).intValue, 79);
    for (int id : {148, 149, 150})
        EXPECT_EQ(rec(id).access, 0u) << id;
    // Switching off does not bring back 192.168.0.9. The DHCP address stays as the starting text
    // for an edit.
    EXPECT_EQ(rec(148).text, "10.1.2.3"); // editable, texts kept
    out.clear();
    // With DHCP off the switch appends nothing rather than "0", and 151 has no text to give, so
    // the string stays empty.
    model.getNetworkInfoLan(out, 153);
    model.getNetworkInfoLan(out, 151);
    EXPECT_EQ(out, "");

    // Host name and MAC are plain texts; other ids store nothing.
    model.paramDataSetValue(ParameterID(152));
    EXPECT_EQ(model.setNetworkInfoLan("probe-7", 152), 1);
    EXPECT_EQ(model.setNetworkInfoLan("aa:bb", 154), 0);
    EXPECT_EQ(model.setNetworkInfoLan("zz", 151), 0);
    EXPECT_EQ(rec(152).text, "probe-7");
    EXPECT_EQ(rec(154).text, "aa:bb");
    EXPECT_TRUE(rec(151).text.empty());

    // A DHCP text longer than its buffer is cut to 99 characters.
    model.setDHCPIp(std::string(300, '7'));
    EXPECT_EQ(std::string(model.dhcpAddress), std::string(99, '7'));
}

TEST_F(ParamFeeds, DisplayPahChoosesLineThreeOfTheFirstReadOutSetup) {
    // The singleton is not the fixture's model and needs a handler of its own. This one captures
    // nothing, so it can stay installed after the test without referring to a destroyed fixture.
    ParamData::getInstance().requestHandler = [](int, int) { return 0; };
    ReadOutSetup* setups = ReadOutSetup::getInstance();
    setups->setReadOutSetup(0);
    const int before = setups->getCurrentSetupParameter(3);
    // True selects parameter 125 and false 129, and record 176 must follow in both cases.
    model.setDisplayPAH(true);
    EXPECT_EQ(setups->getCurrentSetupParameter(3), 125);
    EXPECT_EQ(rec(176).intValue, 125); // the line parameter shows it
    model.setDisplayPAH(false);
    EXPECT_EQ(setups->getCurrentSetupParameter(3), 129);
    EXPECT_EQ(rec(176).intValue, 129);
    setups->setReadOutSetupParameter(0, 3, before);
}

// Controller modes 0 to 6 map to panel modes 0 to 3, and values outside that range, here 7 and -1,
// give panel mode 3. Verification is 120 for mode 6 and 119 for the others. The LED shows 0 or 1
// for panel modes 0 and 1, and 2 for panel modes 2 and 3.
TEST_F(ParamFeeds, ControllerModeSetsPanelModeVerificationChoiceAndModeLed) {
    struct Case {
        int controllerMode, panelMode, verification, led;
    };
    const Case cases[] = {{0, 0, 119, 0}, {1, 2, 119, 2}, {2, 1, 119, 1},
                          {3, 2, 119, 2}, {4, 3, 119, 2}, {5, 2, 119, 2},
                          {6, 1, 120, 1}, {7, 3, 119, 2}, {-1, 3, 119, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.controllerMode);
        // 9 is not an expected value in the table, so a mode update that failed to write the LED
        // would be noticed.
        LEDs::setLEDStatus(LEDs::Mode, 9);
        model.eventSensorStateUpdate(c.controllerMode);
        EXPECT_EQ(ParamData::mode, c.panelMode);
        EXPECT_EQ(rec(36).intValue, c.verification);
        EXPECT_EQ(LEDs::ledStatus[LEDs::Mode], c.led);
        EXPECT_EQ(stateWord() & 0xFF, c.controllerMode & 0xFF);
        // The case -1 matters here: its low byte is 0xFF, and its sign bits must not spill into
        // the point and averaged bits.
        EXPECT_EQ(stateWord() & ~0xFF, 0); // no sample point yet, never other bits
    }
}

// Each update changes its own part of the word. Sampling updates replace the point and the
// averaged bit, mode updates replace the low byte, and the text is made from the combination.
TEST_F(ParamFeeds, StateWordCarriesModeSamplePointAndAveragedBit) {
    auto text = [&] {
        unsigned short buf[48];
        model.paramDataGetStateAsText(buf, 48, stateWord());
        return narrow(buf);
    };
    model.eventSensorStateUpdate(2);
    // Mode 2 with zero point bits reads as "Starting", the same text as mode 1.
    EXPECT_EQ(text(), "Starting"); // sensing, no sample point yet
    model.sensorStateLiveUpdate(3);
    EXPECT_EQ(stateWord(), 0x0302);
    EXPECT_EQ(model.currentSamplePoint, 3);
    EXPECT_EQ(text(), "Sample Point 3 Live");
    model.sensorStateAvgUpdate(4);
    EXPECT_EQ(stateWord(), 0x8402);
    EXPECT_EQ(text(), "Sample Point 4 Average");
    model.eventSensorStateUpdate(2); // point and averaged bit describe the last value: kept
    EXPECT_EQ(stateWord(), 0x8402);
    // A live update also clears the averaged bit: 0x8402 becomes 0x0402, and the change to mode 3
    // then gives 0x0403.
    model.sensorStateLiveUpdate(4);
    model.eventSensorStateUpdate(3);
    EXPECT_EQ(stateWord(), 0x0403);
    EXPECT_EQ(text(), "Stopping");
    model.sensorStateLiveUpdate(1); // while stopping the word stays
    EXPECT_EQ(stateWord(), 0x0403);
    // The current point is tracked apart from the word, so it moves to 1 even though the shown
    // word is frozen.
    EXPECT_EQ(model.currentSamplePoint, 1);
}

// Written for a fault: after a restart of paneld the status line said "Starting" while the
// instrument measured, until the next sampling event. The point published every second while
// sensing tells it at once; it changes nothing once a point is known, nor in another mode.
TEST_F(ParamFeeds, PublishedPointShowsTheSamplePointWhileNoneIsKnown) {
    auto text = [&] {
        unsigned short buf[48];
        model.paramDataGetStateAsText(buf, 48, stateWord());
        return narrow(buf);
    };
    // The point is taken over when the mode byte is 2, the point bits are zero and the new point
    // is in range: 0x0002 with point 3 becomes 0x0002 | 3 << 8 = 0x0302. Points 0 and 16 leave the
    // word alone.
    const struct {
        const char* what;
        int stateBefore;
        int point;
        int stateAfter;
        const char* shown;
    } cases[] = {
        {"sensing, no point known", 0x0002, 3, 0x0302, "Sample Point 3 Live"},
        {"sensing, a point known", 0x8402, 3, 0x8402, "Sample Point 4 Average"},
        {"starting", 0x0001, 3, 0x0001, "Starting"},
        {"standby", 0x0000, 2, 0x0000, "Standby"},
        {"verifying", 0x0006, 2, 0x0006, "Verifying"},
        {"no point", 0x0002, 0, 0x0002, "Starting"},
        {"out of range", 0x0002, 16, 0x0002, "Starting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written straight into the record so that each row starts from its own word, whatever the
        // row before left there.
        rec(142).intValue = c.stateBefore;
        model.sensorStateCurrentPoint(c.point);
        EXPECT_EQ(stateWord(), c.stateAfter);
        EXPECT_EQ(text(), c.shown);
    }
    // After a restart: the mode answered at link-up, then the published point.
    rec(142).intValue = 0;
    model.eventSensorStateUpdate(2);
    EXPECT_EQ(text(), "Starting");
    model.sensorStateCurrentPoint(2);
    EXPECT_EQ(text(), "Sample Point 2 Live");
    EXPECT_EQ(model.currentSamplePoint, 2);
}

// A set event adds its number to the list of the given record and a cleared event removes it.
// Record 15 holds 93 while a warning or alarm is active and 94 once both lists are empty.
TEST_F(ParamFeeds, WarningAndAlarmEventsKeepTheActiveListsAndTheResetChoice) {
    model.setEventLog(event(EventMsg::WarningSet, 0x40), 162, 0);
    EXPECT_EQ(rec(162).list, std::vector<int>{0x40});
    EXPECT_TRUE(model.getActive(ParameterID(162)));
    EXPECT_EQ(model.getAlarmWarnId(ParameterID(162)), 0x40);
    EXPECT_EQ(rec(15).intValue, 93);
    EXPECT_EQ(LcpEventLog::getActiveEventById(0x40).getId(), 0x40);
    // Entry 0 is the newest, so it is read directly after each event that is checked.
    EXPECT_EQ(LcpEventLog::getLogEntry(0).getId(), 0x40);
    EXPECT_EQ(LcpEventLog::getLogEntry(0).getType(), 162);

    // An alarm set and cleared while the warning stays: the alarm flag follows "any active".
    model.setEventLog(event(EventMsg::AlarmSet, 0x50), 163, 0);
    EXPECT_EQ(rec(163).list, std::vector<int>{0x50});
    EXPECT_TRUE(model.getActive(ParameterID(163)));
    // Cleared events are numbered one above their set event, so 0x51 takes 0x50 out of the list.
    model.setEventLog(event(EventMsg::AlarmCleared, 0x51), 163, 0);
    EXPECT_TRUE(rec(163).list.empty());
    EXPECT_TRUE(model.getActive(ParameterID(163)));
    // With an empty list the id is 0, although the active flag of 163 is still true because of the
    // warning.
    EXPECT_EQ(model.getAlarmWarnId(ParameterID(163)), 0);
    EXPECT_EQ(LcpEventLog::getActiveEventById(0x50).getId(), 0); // gone
    EXPECT_EQ(rec(15).intValue, 93);

    // The cleared warning carries the number after its set event's.
    model.setEventLog(event(EventMsg::WarningCleared, 0x41), 162, 0);
    EXPECT_TRUE(rec(162).list.empty());
    EXPECT_FALSE(model.getActive(ParameterID(162)));
    EXPECT_EQ(LcpEventLog::getActiveEventById(0x40).getId(), 0);
    EXPECT_EQ(rec(15).intValue, 94);
    // Two set and two cleared events: clearing adds an entry of its own and does not remove the
    // set event from the log.
    EXPECT_EQ(LcpEventLog::getLogCount(), 4);

    // A notification only enters the log.
    model.setEventLog(event(EventMsg::Notification, 0x60), 161, 0);
    EXPECT_EQ(LcpEventLog::getLogEntry(0).getId(), 0x60);
    EXPECT_TRUE(rec(162).list.empty() && rec(163).list.empty());

    model.eventMaintenanceUpdate(9, true);
    EXPECT_TRUE(model.getActive(ParameterID(164)));
    // The flag follows the second argument. The number differs from the 9 that raised it, and the
    // flag still drops.
    model.eventMaintenanceUpdate(10, false);
    EXPECT_FALSE(model.getActive(ParameterID(164)));
}

// Steps follow the order of the choice list, not the size of the numbers: record 31 goes from 101
// to 100, then to 97, then to 98.
TEST_F(ParamFeeds, NextChoiceStepsThroughTheListAndWrapsAtItsEnd) {
    struct Case {
        int id, from, to;
    };
    const Case cases[] = {
        {31, 101, 100}, {31, 97, 98},  {31, 100, 97}, {31, 55, 55}, // not in the list: unchanged
        {33, 104, 101}, {151, 82, 82},                              // one entry wraps onto itself
        {142, 7, 7},                                                // no choices
    };
    for (const Case& c : cases) {
        // Joins both numbers into one label: record 31 from 101 shows as 31101.
        SCOPED_TRACE(c.id * 1000 + c.from);
        rec(c.id).intValue = c.from;
        model.setNextChoice(ParameterID(c.id));
        EXPECT_EQ(rec(c.id).intValue, c.to);
    }
}

// The key looks at the mode byte alone. Mode 0 requests a start with 1, modes 1, 2 and 6 a stop
// with 0, and modes 3, 4 and 5 send nothing. So 0x0300 starts although its point bits are set.
TEST_F(ParamFeeds, StartStopAndAbortKeysRequestByModeAndCancelability) {
    const std::pair<int, Requests> startStop[] = {{0x0300, {{142, 1}}},
                                                  {1, {{142, 0}}},
                                                  {0x8202, {{142, 0}}},
                                                  {6, {{142, 0}}},
                                                  {3, {}},
                                                  {5, {}},
                                                  {4, {}}};
    for (const auto& [word, expected] : startStop) {
        SCOPED_TRACE(word);
        sent.clear();
        rec(142).intValue = word;
        model.paramDataHandleStartStop(0);
        EXPECT_EQ(sent, expected);
    }

    sent.clear();
    // While cancelling is disallowed the abort key sends nothing. Once allowed, 37, 38 and 39
    // request 145, 146 and 147 with value 0.
    model.paramDataSetCalibrationCancelable(false);
    model.paramDataHandleAbortCalibration(ParameterID(37));
    EXPECT_TRUE(sent.empty());
    model.paramDataSetCalibrationCancelable(true);
    for (int leaf : {37, 38, 39})
        model.paramDataHandleAbortCalibration(ParameterID(leaf));
    EXPECT_EQ(sent, (Requests{{145, 0}, {146, 0}, {147, 0}}));
    // Capturing has to begin before the call, since an id outside 37 to 39 is reported on stderr
    // and sends no request.
    testing::internal::CaptureStderr();
    model.paramDataHandleAbortCalibration(ParameterID(40));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "paramDataHandleAbortCalibration ID: 40\n");
    EXPECT_EQ(sent.size(), 3u);
}

// Follows one run from start to exit. Starting resets the result to 116 and the scale to 1, and
// the exit stores its result and prepares the records for another run.
TEST_F(ParamFeeds, TurbidityCalibrationRunsAndIsPreparedForTheNextRun) {
    auto measured = [&] {
        unsigned short buf[32];
        model.getTurbCalibrationMeasuredValue(buf, 32);
        return narrow(buf);
    };
    // A leftover result from an earlier run, so that the check for 116 shows that starting
    // replaces it.
    model.calibrationResultText = 55;
    model.turbCalibrationStarted();
    EXPECT_EQ(model.getCalibrationResolution(), 116);
    EXPECT_EQ(rec(57).intValue, 90);
    EXPECT_FLOAT_EQ(model.getTurbCalibrationScale(), 1.0f);
    model.setTurbCalibrationMeasuredValue(12.34f);
    EXPECT_EQ(measured(), "12.3 FNU");
    model.turbCalibrationCorrectedValue(1.25f);
    EXPECT_FLOAT_EQ(model.getTurbCalibrationScale(), 1.25f);
    EXPECT_EQ(rec(60).intValue, 90);

    // A faulty sensor's huge value gives a clipped text.
    model.setTurbCalibrationMeasuredValue(3.0e38f);
    unsigned short small[8] = {};
    // The getter is told 7 units, so the eighth is a guard. Six characters and the terminator fill
    // the buffer, and the guard must keep its value.
    small[7] = 0xBEEF;
    model.getTurbCalibrationMeasuredValue(small, 7);
    EXPECT_EQ(narrow(small), "300000");
    EXPECT_EQ(small[7], 0xBEEF);

    // Moves the reference value and the cancel flag away from their defaults, so that the exit has
    // to put back 0.1 and true.
    rec(59).floatValue = 250.0f;
    model.paramDataSetCalibrationCancelable(false);
    model.turbCalibrationExit(117);
    EXPECT_EQ(model.getCalibrationResolution(), 117);
    EXPECT_EQ(measured(), "0.0 FNU");
    EXPECT_FLOAT_EQ(rec(59).floatValue, 0.1f);
    const std::pair<int, int> next[] = {{62, 92}, {60, 91}, {57, 113}};
    for (const auto& [id, value] : next) {
        EXPECT_EQ(rec(id).intValue, value) << id;
        EXPECT_EQ(rec(id).valid, 1u) << id;
    }
    EXPECT_TRUE(model.calibrationCancelable);
}

// Both dialogues mark a step in progress with 90 and, on exit, rewrite their step records for the
// next run, the first step to 113 and the last to 92.
TEST_F(ParamFeeds, PhAndPahCalibrationStepsAndResults) {
    model.phCalibrationStarted();
    model.ph7Calibrated();
    model.ph4Calibrated();
    for (int id : {46, 49, 52})
        EXPECT_EQ(rec(id).intValue, 90) << id;
    model.phCalibrationExit(115);
    EXPECT_EQ(model.getCalibrationResolution(), 115);
    const std::pair<int, int> phNext[] = {{55, 92}, {52, 91}, {49, 91}, {46, 113}};
    for (const auto& [id, value] : phNext)
        EXPECT_EQ(rec(id).intValue, value) << id;

    // A scale left over from before, so that starting must really bring it back to 1.
    model.pahScaleReceived(3.0f);
    model.pahCalibrationStarted();
    EXPECT_FLOAT_EQ(model.getPahScale(), 1.0f);
    EXPECT_FLOAT_EQ(model.getPahOffset(), 0.0f);
    EXPECT_EQ(rec(64).intValue, 90);
    // Resetting puts step 67 back to 91, its waiting value, until the reference arrives and sets
    // it to 90.
    model.pahCalibrationResetCalibrating();
    EXPECT_EQ(rec(67).intValue, 91);
    model.pahReferenceReceived();
    EXPECT_EQ(rec(67).intValue, 90);
    model.pahScaleReceived(1.5f);
    model.pahOffsetReceived(-0.25f);
    EXPECT_FLOAT_EQ(model.getPahScale(), 1.5f);
    EXPECT_FLOAT_EQ(model.getPahOffset(), -0.25f);
    model.paramDataSetCalibrationCancelable(false);
    model.pahCalibrationExit(116);
    const std::pair<int, int> pahNext[] = {{71, 92}, {67, 91}, {64, 113}};
    for (const auto& [id, value] : pahNext)
        EXPECT_EQ(rec(id).intValue, value) << id;
    EXPECT_TRUE(model.calibrationCancelable);
}

TEST_F(ParamFeeds, ReadOutValuesSensorTextsSamplePointsAndDiagnostics) {
    using Setter = void (ParamData::*)(float);
    const std::pair<Setter, int> readOuts[] = {
        {&ParamData::setConcentrationPAH, 125},    {&ParamData::setConcentrationTurbidity, 126},
        {&ParamData::setConcentrationPH, 127},     {&ParamData::setConcentrationTemperature, 128},
        {&ParamData::setConcentrationPAHphe, 129}, {&ParamData::setTemperatureTPA1, 130},
        {&ParamData::setTemperatureTPA2, 131},     {&ParamData::setTemperatureTPA3, 132},
        {&ParamData::setTemperatureTPA4, 133},     {&ParamData::setPressureTPA1, 134},
        {&ParamData::setPressureTPA2, 135},        {&ParamData::setPressureTPA3, 136},
        {&ParamData::setPressureTPA4, 137},        {&ParamData::setConcentrationRawPAH, 138}};
    // The value grows by one per setter, 1.5, 2.5 and so on, so a setter that wrote to another
    // one's record would leave the wrong number. These halves are exact in a float.
    float v = 1.5f;
    for (const auto& [set, id] : readOuts) {
        // Made invalid first, so that the check below proves the setter itself marks the value as
        // valid.
        rec(id).valid = 0;
        (model.*set)(v);
        EXPECT_FLOAT_EQ(rec(id).floatValue, v) << id;
        EXPECT_EQ(rec(id).valid, 1u) << id;
        v += 1.0f;
    }

    model.setSensorInfo("PN-1", 24);
    model.setSensorInfo("SN-2", 25);
    model.setSensorInfo("ignored", 28);
    EXPECT_EQ(rec(24).text, "PN-1");
    EXPECT_EQ(rec(25).text, "SN-2");

    // Sample points count from 0, so index 2 is read back through 132, the third temperature, and
    // index 3 through 137, the fourth pressure.
    model.setTPAType(2, 1);
    model.setTPAEnabled(3, true);
    model.setTPAType(4, 9); // no fifth sample point
    model.setTPAType(-1, 9);
    // -7 is not a stored type, so the getter must write to the variable for the check to pass.
    int type = -7;
    bool enabled = false;
    model.paramDataGetType(ParameterID(132), &type);
    model.paramDataGetEnabled(ParameterID(137), &enabled);
    EXPECT_EQ(type, 1);
    EXPECT_TRUE(enabled);
    // Neither 4 nor -1 may disturb the array: the last point still holds -1, its value when no
    // type has been set.
    EXPECT_EQ(model.samplePointType[3], -1);

    auto diagnostics = [&] {
        unsigned short buf[16];
        model.getDiagnosticsText(buf, 16);
        return narrow(buf);
    };
    // Dots stand in until a range is set. After that the count is padded to two places, and
    // setting a range again restarts it at 0.
    EXPECT_EQ(diagnostics(), "...");
    model.setDiagnosticsRange(5);
    model.incrementCurrentDiagnostics();
    model.incrementCurrentDiagnostics();
    EXPECT_EQ(diagnostics(), " 2/5");
    model.setDiagnosticsRange(3);
    EXPECT_EQ(diagnostics(), " 0/3");

    model.passwordSet();
    EXPECT_EQ(rec(30).intValue, 95);
    model.passwordReset();
    EXPECT_EQ(rec(30).intValue, 96);
}

// One thread changes the mode, and with it the LED, while the other sends LEDs and reads a value.
// The loops hold no checks, since the interleaving differs from run to run.
TEST_F(ParamFeeds, ModeFromTheLinkThreadWhileThePanelThreadSendsLeds) {
    std::atomic<bool> stop{false};
    std::thread link([&] {
        for (int i = 0; !stop.load(); ++i)
            model.eventSensorStateUpdate(i % 7);
    });
    for (int i = 0; i < 2000; ++i) {
        LEDs::send();
        int value = 0;
        model.paramDataGetValue(ParameterID(125), &value);
    }
    stop = true;
    // Joining first makes the last update the final one, so the LED value for mode 2 is certain.
    link.join();
    model.eventSensorStateUpdate(2);
    EXPECT_EQ(LEDs::ledStatus[LEDs::Mode], 1);
}

} // namespace
