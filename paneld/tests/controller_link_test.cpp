// LcpAppIf against a fake controller on the panel socket: what goes out at connection and
// after a restart, a parameter download ended by EndParam, the edit round trip with its echo,
// malformed records, and the deferred unbind of the list handlers.

#include "PaneldTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace pdtest;
using namespace Signal;

namespace {

using Calls = std::vector<std::string>;

class ControllerLink : public ::testing::Test {
protected:
    void start() {
        ASSERT_TRUE(sysrootReady);
        LcpAppIfConfig config;
        config.model = model;
        config.retries = 0;
        config.pool = &pool;
        link = std::make_shared<LcpAppIf>(config);
        link->init();
        link->start();
        ASSERT_TRUE(controller.waitPeer());
    }
    void TearDown() override {
        if (link) {
            link->shutdown();
            link->quit();
        }
    }
    // Waits until the model saw this call.
    bool waitCall(const std::string& call) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& c : model->calls())
                if (c == call)
                    return true;
            // Let the dispatcher thread run; the deadline bounds the wait.
            std::this_thread::yield();
        }
        return false;
    }

    TimerPool pool; // never started: no retries
    FakeController controller;
    std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
    std::shared_ptr<LcpAppIf> link;
};

TEST_F(ControllerLink, ConnectionSendsThePanelLinkStatusOnly) {
    start();
    ASSERT_TRUE(controller.received.waitCount(LCP_ZEZ_CONNECTION_STATUS, 1));
    const std::vector<Sent> got = controller.received.all();
    EXPECT_EQ(got[0].value.toInt32Type(), -1);
    EXPECT_EQ(controller.received.ids(), std::vector<unsigned short>{LCP_ZEZ_CONNECTION_STATUS});
}

class RestartedLink : public ControllerLink {
protected:
    void SetUp() override { ::setenv("ZEL_RESTART", "1", 1); }
    void TearDown() override {
        ::unsetenv("ZEL_RESTART");
        ControllerLink::TearDown();
    }
};

TEST_F(RestartedLink, AnnouncesTheRestartAfterTheLinkStatus) {
    start();
    ASSERT_TRUE(controller.received.waitCount(USER_ZEZ_DB_GET_ACTIVE_ALL, 1));
    EXPECT_EQ(
        controller.received.ids(),
        (std::vector<unsigned short>{LCP_ZEZ_CONNECTION_STATUS, USER_ZEZ_RESTART_NOTIFICATION_EVENT,
                                     USER_ZEZ_DB_GET_ACTIVE_ALL}));
    EXPECT_EQ(controller.received.all()[1].value.toInt32Type(), 3);
}

TEST_F(ControllerLink, DownloadEndsWithEndParamAndAnEditRoundTrip) {
    start();
    link->lcpLibRequest(166, 0);
    ASSERT_TRUE(controller.received.waitCount(USER_ZEZ_GET_STATE, 1));
    ASSERT_TRUE(controller.send(ZEZ_USER_STATE_CHANGED, Var(0)));
    ASSERT_TRUE(waitCall("eventSensorStateUpdate(0)"));

    link->SignalGetAllParams();
    ASSERT_TRUE(controller.received.waitCount(USER_ZEZ_DB_GET_ACTIVE_ALL, 1));
    ASSERT_TRUE(controller.send(ZEZ_USER_PAR_CURRENT, paramRecord(610, Var(false))));
    ASSERT_TRUE(controller.send(ZEZ_USER_PAR_CURRENT, paramRecord(5000, Var("0-50"))));
    EXPECT_FALSE(link->getParamsRecived());
    ASSERT_TRUE(controller.send(ZEZ_USER_PAR_CURRENT, paramRecord(15000, Var(true))));
    ASSERT_TRUE(waitCall("setPahRange(109)"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!link->getParamsRecived() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(link->getParamsRecived());

    // The panel user switches auto-start on; the store echoes it, the link asks for the copy.
    link->lcpLibRequest(167, 78);
    ASSERT_TRUE(controller.received.waitCount(USER_ZEZ_DB_SET_EDIT, 1));
    Var edit;
    for (const Sent& s : controller.received.all())
        if (s.id == USER_ZEZ_DB_SET_EDIT)
            edit = s.value;
    EXPECT_EQ(recordText(edit), "610=True");
    model->setReport("setAutoStart", 1);
    ASSERT_TRUE(controller.send(ZEZ_USER_PAR_USER, paramRecord(610, Var(true))));
    ASSERT_TRUE(controller.received.waitCount(USER_ZEZ_DB_COPY_EDIT_ACTIVE, 1));
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
}

// A short or malformed record once ended paneld (the readers throw); it is dropped with a log
// line and the link goes on.
TEST_F(ControllerLink, MalformedRecordsAreDroppedAndTheLinkGoesOn) {
    start();
    link->lcpLibRequest(166, 0);
    const std::uint8_t three[] = {1, 2, 3};
    const Var shortBuf{ByteBuf(three, sizeof three)};
    for (unsigned short id : {ZEZ_LCP_TEMPERATURE, ZEZ_LCP_PRESS, ZEZ_LCP_CONC, SPE_ZEZ_VOLTAGE,
                              ZEZ_EVENT, ZEZ_USER_PAR_CURRENT, ZEZ_USER_PAR_USER,
                              ZEZ_USER_PAR_FACTORY, ZEZ_USER_CURRENT_ALARM_EVENTS})
        ASSERT_TRUE(controller.send(id, shortBuf));
    // Values of the wrong type: no record at all, and a record whose value does not convert.
    ASSERT_TRUE(controller.send(ZEZ_EVENT, Var(7)));
    ASSERT_TRUE(controller.send(ZEZ_USER_PAR_CURRENT, Var("x")));
    ASSERT_TRUE(controller.send(ZEZ_USER_PAR_CURRENT, paramRecord(5361, Var("two"))));
    // A list shorter than its count.
    ByteBuf list = eventList({event(EventMsg::WarningSet, 5)}).toByteBufType();
    list.data()[0] = 3;
    ASSERT_TRUE(controller.send(ZEZ_USER_CURRENT_WARNING_EVENTS, Var(list)));
    ASSERT_TRUE(controller.send(ZEZ_USER_STATE_CHANGED, Var(2)));
    ASSERT_TRUE(waitCall("eventSensorStateUpdate(2)"));
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
    // The entry before the short end of the list was taken.
    EXPECT_TRUE(waitCall("setEventLog(5,162,0)"));
}

TEST_F(ControllerLink, ASecondAlarmListOnTheSameLinkIsNotHandled) {
    start();
    link->lcpLibRequest(166, 0);
    ASSERT_TRUE(
        controller.send(ZEZ_USER_CURRENT_ALARM_EVENTS, eventList({event(EventMsg::AlarmSet, 9)})));
    ASSERT_TRUE(waitCall("setEventLog(9,163,0)"));
    ASSERT_TRUE(
        controller.send(ZEZ_USER_CURRENT_ALARM_EVENTS, eventList({event(EventMsg::AlarmSet, 11)})));
    ASSERT_TRUE(controller.send(ZEZ_EVENT, eventVar(EventMsg::AlarmSet, 12)));
    ASSERT_TRUE(waitCall("setEventLog(12,163,0)"));
    for (const std::string& c : model->calls())
        EXPECT_NE(c, "setEventLog(11,163,0)");
}

} // namespace
