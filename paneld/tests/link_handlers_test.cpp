// The controller link's handlers on their own (no socket): each record in, the model calls
// out; the link states with the busy rule; events and the two active-event lists.

#include "PaneldTestUtil.h"

#include <gtest/gtest.h>

using namespace pdtest;
using namespace Signal;
namespace MT = Signal::MeasuredType;

namespace {

using Calls = std::vector<std::string>;

class LinkHandlers : public LinkTest {
protected:
    void SetUp() override { startLink(); }

    // Link state 2, the way the panel's start-up gets there.
    void ready() {
        link->lcpLibRequest(166, 0);
        link->updateState(Var(0));
        ASSERT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
        model->clear();
        sent.clear();
    }
};

TEST_F(LinkHandlers, MeasuredValuesByKind) {
    using H = void (LcpAppIf::*)(const Var&);
    struct Case {
        H handler;
        Var payload;
        Calls calls;
    };
    const Case cases[] = {
        {&LcpAppIf::updateTemperature,
         measured<Temperature>(MT::TEMPERATURE_SP1, 21.5f),
         {"setTemperatureTPA(0,21.5)"}},
        {&LcpAppIf::updateTemperature,
         measured<Temperature>(MT::TEMPERATURE_SP4, 8),
         {"setTemperatureTPA(3,8)"}},
        {&LcpAppIf::updateTemperature,
         measured<Temperature>(MT::TEMPERATURE_HVR, 19),
         {"setConcentrationTemperature(19)"}},
        // The board temperature is not shown on the panel.
        {&LcpAppIf::updateTemperature, measured<Temperature>(MT::TEMPERATURE_BOARD, 40), {}},
        {&LcpAppIf::updatePressure,
         measured<Pressure>(MT::PRESSURE_SP1, 120),
         {"setPressureTPA(0,120)"}},
        {&LcpAppIf::updatePressure,
         measured<Pressure>(MT::PRESSURE_SP4, 3),
         {"setPressureTPA(3,3)"}},
        {&LcpAppIf::updatePressure, measured<Pressure>(MT::TEMPERATURE_SP1, 3), {}},
        {&LcpAppIf::updateConcentration,
         measured<Concentration>(MT::CONC_PAH, 1),
         {"setConcentrationPAH(1)"}},
        {&LcpAppIf::updateConcentration,
         measured<Concentration>(MT::CONC_RAW_PAH, 2),
         {"setConcentrationRawPAH(2)"}},
        {&LcpAppIf::updateConcentration,
         measured<Concentration>(MT::CONC_PH, 7),
         {"setConcentrationPH(7)"}},
        {&LcpAppIf::updateConcentration,
         measured<Concentration>(MT::CONC_TURBIDITY, 4),
         {"setConcentrationTurbidity(4)"}},
        {&LcpAppIf::updateConcentration,
         measured<Concentration>(MT::CONC_PAH_PHE, 5),
         {"setConcentrationPAHphe(5)"}},
        {&LcpAppIf::updateConcentration, measured<Concentration>(MT::CONC_NO2, 5), {}},
        {&LcpAppIf::onSpeVoltage, measured<Voltage>(MT::CONC_NO2, 5), {}},
        {&LcpAppIf::onTpaAvgReady, Var(2), {"sensorStateAvgUpdate(2)"}},
        {&LcpAppIf::onTpaLiveReady, Var(3), {"sensorStateLiveUpdate(3)"}},
        {&LcpAppIf::onCurrentTpaChanged, Var(3), {"sensorStateCurrentPoint(3)"}},
        {&LcpAppIf::onPasswordReset, Var(Var::CharType), {"passwordReset()"}},
        {&LcpAppIf::onPasswordSet, Var(0), {"passwordSet()"}},
        {&LcpAppIf::onPasswordSet, Var(1), {}},
        {&LcpAppIf::onDiagnosticsCount, Var(7), {"setDiagnosticsRange(7)"}},
        {&LcpAppIf::onDiagnosticsFile, Var("/media/x"), {"incrementCurrentDiagnostics()"}},
        {&LcpAppIf::onDiagnosticsDone,
         Var(Var::CharType),
         {"setNextChoice(31)", "setParameterValid(31)", "setDiagnosticsRange(0)"}},
    };
    int i = 0;
    for (const Case& c : cases) {
        model->clear();
        ((*link).*c.handler)(c.payload);
        EXPECT_EQ(model->calls(), c.calls) << "case " << i;
        ++i;
    }
    EXPECT_TRUE(sent.all().empty());
}

TEST_F(LinkHandlers, StartUpStatesAndTheBusyRule) {
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkStart);
    link->lcpLibRequest(166, 0);
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkStateAsked);
    EXPECT_EQ(model->calls(), (Calls{"initReadoutSetup()", "setBusy(true)"}));
    EXPECT_EQ(sent.ids(), (std::vector<unsigned short>{USER_ZEZ_GET_STATE}));
    // A second state request while waiting for the mode does nothing.
    link->lcpLibRequest(166, 0);
    EXPECT_EQ(sent.ids().size(), 1u);

    model->clear();
    link->updateState(Var(2));
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
    EXPECT_EQ(model->calls(), (Calls{"setBusy(false)", "eventSensorStateUpdate(2)"}));
    // In state 2 only the request goes out.
    model->clear();
    link->lcpLibRequest(166, 0);
    EXPECT_EQ(model->calls(), Calls{});
    EXPECT_EQ(sent.ids().size(), 2u);

    link->onActivationStarted(Var(Var::CharType));
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkActivation);
    link->updateState(Var(0)); // a mode changes no other state than 1
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkActivation);
    link->onActivationEnded(Var(Var::CharType));
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
    EXPECT_EQ(model->calls(),
              (Calls{"setBusy(true)", "eventSensorStateUpdate(0)", "setBusy(false)"}));
}

TEST_F(LinkHandlers, ConnectionStatusAndListRequestsOnlyWhenReady) {
    model->connectionStatus = 1;
    link->lcpLibRequest(166, 0);
    sent.clear();
    link->onZezConnected(Var(1));
    EXPECT_EQ(sent.ids(), (std::vector<unsigned short>{LCP_ZEZ_CONNECTION_STATUS}));
    EXPECT_EQ(sent.all()[0].value.toInt32Type(), 1);

    link->updateState(Var(0));
    sent.clear();
    link->onZezConnected(Var(0));
    EXPECT_EQ(sent.ids(),
              (std::vector<unsigned short>{LCP_ZEZ_CONNECTION_STATUS, USER_ZEZ_GET_ALARM_STATES,
                                           USER_ZEZ_GET_WARNING_STATES}));
}

TEST_F(LinkHandlers, EventsReachTheLogByTypeOnceTheStateWasAsked) {
    link->eventSig(eventVar(EventMsg::AlarmSet, 0x20));
    EXPECT_EQ(model->calls(), Calls{}); // state 0: dropped
    link->lcpLibRequest(166, 0);
    model->clear();
    const struct {
        EventMsg::MessageType type;
        int list;
    } cases[] = {{EventMsg::Notification, 161},   {EventMsg::WarningSet, 162},
                 {EventMsg::WarningCleared, 162}, {EventMsg::AlarmSet, 163},
                 {EventMsg::AlarmCleared, 163},   {EventMsg::Engineering, 0}};
    for (const auto& c : cases) {
        model->clear();
        link->eventSig(eventVar(c.type, 0x21));
        const Calls want =
            c.list ? Calls{"setEventLog(33," + std::to_string(c.list) + ",0)"} : Calls{};
        EXPECT_EQ(model->calls(), want) << c.type;
    }
}

TEST_F(LinkHandlers, OnlyTheFirstListOfEachKindIsTaken) {
    ready();
    link->handleCurrentAlarmEvents(
        eventList({event(EventMsg::AlarmSet, 4), event(EventMsg::AlarmSet, 6)}));
    link->handleCurrentAlarmEvents(eventList({event(EventMsg::AlarmSet, 8)}));
    EXPECT_EQ(model->calls(), (Calls{"setEventLog(4,163,0)", "setEventLog(6,163,0)"}));
    // An empty warning list is taken too: a later one on the same link is not.
    model->clear();
    link->handleCurrentWarningEvents(eventList({}));
    link->handleCurrentWarningEvents(eventList({event(EventMsg::WarningSet, 2)}));
    EXPECT_EQ(model->calls(), Calls{});
}

// Written for a real fault: paneld took the lists once after its own start, so after a restart
// of controld (which holds no alarm then) the panel kept showing the alarms of the old one.
TEST_F(LinkHandlers, EachLinkUpTakesTheListsAgainAndReplacesWhatIsShownActive) {
    ready();
    link->handleCurrentAlarmEvents(eventList({event(EventMsg::AlarmSet, 4)}));
    link->handleCurrentWarningEvents(eventList({event(EventMsg::WarningSet, 2)}));
    // The controller started again: the link comes up, the new lists replace the old.
    link->onZezConnected(Var(1));
    model->clear();
    link->handleCurrentAlarmEvents(eventList({}));
    link->handleCurrentWarningEvents(
        eventList({event(EventMsg::WarningSet, 2), event(EventMsg::WarningSet, 6)}));
    link->handleCurrentAlarmEvents(eventList({event(EventMsg::AlarmSet, 8)})); // not a link-up
    EXPECT_EQ(model->calls(), (Calls{"clearActiveEvents(163)", "clearActiveEvents(162)",
                                     "setActiveEvent(2,162)", "setActiveEvent(6,162)"}));
    // A link given up (CONNECTED 0) is no link-up.
    link->onZezConnected(Var(0));
    model->clear();
    link->handleCurrentAlarmEvents(eventList({event(EventMsg::AlarmSet, 8)}));
    EXPECT_EQ(model->calls(), Calls{});
}

} // namespace
