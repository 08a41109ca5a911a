// The parameter exchange: active and edit-set values into the model by the conversion table,
// the guard of a pending edit, the set requests, and the edit cycle with and without echo.

#include "PaneldTestUtil.h"
#include "ParamExchange.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace pdtest;
using namespace Signal;

namespace {

using Calls = std::vector<std::string>;

class ParamExchangeTest : public LinkTest {
protected:
    void SetUp() override {
        LcpAppIfConfig config;
        config.editEchoTimeoutMs = 10000;
        config.nowMs = [this] { return clockMs; };
        startLink(config);
    }

    void ready() {
        link->lcpLibRequest(166, 0);
        link->updateState(Var(0));
        model->clear();
        sent.clear();
    }
    std::vector<std::string> setEdits() {
        std::vector<std::string> out;
        for (const Sent& s : sent.all())
            if (s.id == USER_ZEZ_DB_SET_EDIT)
                out.push_back(recordText(s.value));
        return out;
    }

    std::uint64_t clockMs = 1000;
};

// The configuration ids and the panel ids of the table travel between programs.
TEST(ParamTableGolden, IdsAndGuards) {
    std::string rows;
    for (const paneld::ParamRow& r : paneld::ParamTable)
        rows += std::to_string(r.configId) + ":" + std::to_string(r.panelId) + ":" +
                std::to_string(r.guard) + " ";
    EXPECT_EQ(rows, "110:148:148 120:149:149 130:150:150 131:154:154 135:152:152 170:153:153 "
                    "136:0:-1 137:0:-1 138:0:-1 610:167:167 611:29:29 1120:0:-1 1600:24:24 "
                    "1620:25:25 1630:26:26 1650:27:27 1700:155:155 5000:168:168 5020:169:-1 "
                    "5200:0:-1 5210:0:-1 5220:0:-1 5230:0:-1 5340:39:-1 5350:38:-1 5360:37:-1 "
                    "5361:0:-1 5362:0:-1 5363:0:-1 5364:0:-1 15000:0:-1 ");
}

TEST(ValueTexts, BothDirections) {
    const struct {
        const char* text;
        int pid;
    } toPid[] = {
        {"0-50", 109},   {"0-500", 110}, {"0-5000", 65535}, {"PAH", 125}, {"InfoSerialNumber", 25},
        {"RPAH", 65535}, {"pah", 65535}, {"", 65535}};
    for (const auto& c : toPid)
        EXPECT_EQ(LcpAppIf::convertTypeToPid(Var(c.text), LcpAppIf::ioInput), c.pid) << c.text;
    const struct {
        int pid;
        const char* text;
    } toText[] = {{109, "0-50"}, {110, "0-500"}, {138, "RPAH"}, {129, "PAHphe"},
                  {24, "off"},   {78, "off"},    {124, "off"}};
    for (const auto& c : toText)
        EXPECT_EQ(LcpAppIf::convertPidToString(c.pid), c.text) << c.pid;
}

TEST_F(ParamExchangeTest, ActiveValuesByTheTable) {
    ready();
    struct Case {
        short id;
        Var value;
        Calls calls;
    };
    const Case cases[] = {
        {110, Var("10.1.2.3"), {"setNetworkInfoLan(\"10.1.2.3\",148)"}},
        {170, Var("1"), {"setNetworkInfoLan(\"1\",153)"}},
        {131, Var("00:11"), {"setNetworkInfoLan(\"00:11\",154)"}},
        {136, Var("192.168.0.9"), {"setDHCPIp(\"192.168.0.9\")"}},
        {138, Var("255.0.0.0"), {"setDHCPNetmask(\"255.0.0.0\")"}},
        {610, Var(true), {"setAutoStart(1)"}},
        {611, Var(false), {"setLocalControl(0)"}},
        {1120, Var(true), {"setTimeRequired(true)"}},
        {1620, Var("SN-9"), {"setSensorInfo(\"SN-9\",25)"}},
        {1700, Var(true), {"setEventLogConf(1)"}},
        {5000, Var("0-50"), {"setPahRange(109)"}},
        {5000, Var("0-500"), {"setPahRange(110)"}},
        {5000, Var("0-5000"), {"setPahRange(65535)"}},
        {5020, Var(true), {"setDisplayPAH(true)", "setDisplayPah(1)"}},
        {5210, Var(true), {"setTPAEnabled(1,true)"}},
        {5364, Var(2), {"setTPAType(3,2)"}},
        {5360, Var(false), {"setCalibrationLeaf(37,false)"}},
        {5340, Var(true), {"setCalibrationLeaf(39,true)"}},
        // Not mirrored.
        {5300, Var(2.0f), {}},
        {1610, Var("rev"), {}},
    };
    for (const Case& c : cases) {
        model->clear();
        link->responseGetActive(paramRecord(c.id, c.value));
        EXPECT_EQ(model->calls(), c.calls) << c.id;
    }
    EXPECT_TRUE(sent.all().empty());
}

TEST_F(ParamExchangeTest, PendingEditAndLinkStateDropActiveValues) {
    // State 0: everything is dropped, the end marker too.
    link->responseGetActive(paramRecord(5200, Var(true)));
    link->responseGetActive(paramRecord(15000, Var(true)));
    EXPECT_EQ(model->calls(), Calls{});
    EXPECT_FALSE(link->getParamsRecived());

    ready();
    model->setPending(167, true);
    link->responseGetActive(paramRecord(610, Var(true)));  // guarded: dropped
    link->responseGetActive(paramRecord(5020, Var(true))); // no guard: applied
    EXPECT_EQ(model->calls(), (Calls{"setDisplayPAH(true)", "setDisplayPah(1)"}));
    model->setPending(167, false);
    model->clear();
    link->responseGetActive(paramRecord(610, Var(true)));
    EXPECT_EQ(model->calls(), Calls{"setAutoStart(1)"});

    link->responseGetActive(paramRecord(15000, Var(true)));
    EXPECT_TRUE(link->getParamsRecived());

    // State 4: nothing of the active set, unguarded rows included.
    link->lcpLibRequest(169, 78);
    model->clear();
    link->responseGetActive(paramRecord(5200, Var(true)));
    EXPECT_EQ(model->calls(), Calls{});
}

TEST_F(ParamExchangeTest, EndParamFromTheEditSetCountsInAnyState) {
    link->responseSetEdit(paramRecord(15000, Var(true)));
    EXPECT_TRUE(link->getParamsRecived());
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkStart);
}

TEST_F(ParamExchangeTest, SetRequestsAndRefreshes) {
    ready();
    struct Case {
        int code, value;
        std::vector<std::string> edits;
    };
    const Case cases[] = {
        {167, 78, {"610=True"}},    {167, 79, {"610=False"}}, {29, 78, {"611=True"}},
        {169, 79, {"5020=False"}},  {155, 78, {"1700=True"}}, {168, 109, {"5000=0-50"}},
        {168, 110, {"5000=0-500"}}, {168, 111, {"5000=off"}},
    };
    for (const Case& c : cases) {
        sent.clear();
        link->onActivationEnded(Var(Var::CharType)); // back to 2
        link->lcpLibRequest(c.code, c.value);
        EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkEditSent) << c.code;
        EXPECT_EQ(setEdits(), c.edits) << c.code;
    }

    // LAN edits only in state 2; the text is the model's.
    link->onActivationEnded(Var(Var::CharType));
    sent.clear();
    model->clear();
    link->lcpLibRequest(149, 1);
    EXPECT_EQ(setEdits(), std::vector<std::string>{"120=10.0.0.7"});
    EXPECT_EQ(model->calls(), (Calls{"setBusy(true)", "getNetworkInfoLan(149)"}));
    sent.clear();
    link->lcpLibRequest(148, 1); // state 4 now
    EXPECT_TRUE(sent.all().empty());

    // Refresh: value 0 asks for the active value.
    link->onActivationEnded(Var(Var::CharType));
    sent.clear();
    link->lcpLibRequest(148, 0);
    link->lcpLibRequest(167, 0);
    link->lcpLibRequest(26, 0);
    std::vector<int> asked;
    for (const Sent& s : sent.all()) {
        EXPECT_EQ(s.id, USER_ZEZ_DB_GET_ACTIVE);
        EXPECT_EQ(s.value.type, Var::Int16Type);
        asked.push_back(s.value.toInt16Type());
    }
    EXPECT_EQ(asked, (std::vector<int>{110, 170, 136, 137, 138, 610, 1630}));
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);

    sent.clear();
    link->setActiveAndEdited(5320, Var(1.5f));
    ASSERT_EQ(sent.ids(), std::vector<unsigned short>{USER_ZEZ_DB_SET_EDIT_AND_ACTIVE});
}

TEST_F(ParamExchangeTest, EditCycleWithEcho) {
    ready();
    link->lcpLibRequest(167, 78);
    EXPECT_EQ(model->calls(), Calls{"setBusy(true)"});
    model->clear();
    // An echo of another parameter that does not report keeps the flag (and the state).
    link->responseSetEdit(paramRecord(5200, Var(true)));
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkEditSent);
    // The echo of the panel's own edit confirms it.
    model->setReport("setAutoStart", 1);
    sent.clear();
    link->responseSetEdit(paramRecord(610, Var(true)));
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
    EXPECT_EQ(model->calls(),
              (Calls{"setTPAEnabled(0,true)", "setAutoStart(1)", "setBusy(false)"}));
    EXPECT_EQ(sent.ids(), std::vector<unsigned short>{USER_ZEZ_DB_COPY_EDIT_ACTIVE});
    EXPECT_TRUE(link->editConfirmedNow());

    // The next edit: a non-reporting echo arriving now still finds the old flag set.
    link->lcpLibRequest(169, 78);
    sent.clear();
    link->responseSetEdit(paramRecord(5361, Var(1)));
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
    EXPECT_EQ(sent.ids(), std::vector<unsigned short>{USER_ZEZ_DB_COPY_EDIT_ACTIVE});

    // An echo that is not the panel's own (setter reports 0) does not release the panel.
    link->lcpLibRequest(29, 78);
    sent.clear();
    link->responseSetEdit(paramRecord(611, Var(true)));
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkEditSent);
    EXPECT_TRUE(sent.all().empty());
    // Edit-set values of rows whose echo is ignored change nothing.
    model->clear();
    link->responseSetEdit(paramRecord(1620, Var("x")));
    link->responseSetEdit(paramRecord(136, Var("1.2.3.4")));
    EXPECT_EQ(model->calls(), Calls{});
    // The factory set changes nothing either.
    link->responseFactory(paramRecord(610, Var(true)));
    EXPECT_EQ(model->calls(), Calls{});
}

// An edit that the store refused (or that changed nothing) gets no echo: the panel once stayed
// busy for ever. After the time-out it is released and shows the active value again.
TEST_F(ParamExchangeTest, EditWithoutEchoTimesOut) {
    ready();
    link->lcpLibRequest(167, 78);
    model->clear();
    clockMs += 9999;
    link->checkEditTimeout();
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkEditSent);
    sent.clear();
    clockMs += 1;
    link->checkEditTimeout();
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
    EXPECT_EQ(model->calls(),
              (Calls{"setBusy(false)", "showNotSaved()", "setParameterValid(167)"}));
    ASSERT_EQ(sent.ids(), std::vector<unsigned short>{USER_ZEZ_DB_GET_ACTIVE});
    EXPECT_EQ(sent.all()[0].value.toInt16Type(), 610);
    // Once released, later checks do nothing.
    model->clear();
    clockMs += 60000;
    link->checkEditTimeout();
    EXPECT_EQ(model->calls(), Calls{});

    // A confirmed edit leaves nothing to time out.
    link->lcpLibRequest(167, 79);
    model->setReport("setAutoStart", 1);
    link->responseSetEdit(paramRecord(610, Var(false)));
    model->clear();
    clockMs += 60000;
    link->checkEditTimeout();
    EXPECT_EQ(model->calls(), Calls{});
}

// Written for a fault: an edit made while the controller restarted was lost without a word.
// The store, announcing its edit set to the link again, sent the old value, which the panel
// took as the echo of its edit: it showed the old value and copied the edit set into the active
// one. Only the value sent confirms an edit; another value of that parameter ends it as not
// saved, with the controller's value shown and asked for.
TEST_F(ParamExchangeTest, AnEchoOfAnotherValueReportsTheEditNotSaved) {
    const struct {
        const char* what;
        int code, choice;
        short configId;
        Var echo;
        const char* setter;
        bool confirmed;
    } cases[] = {
        {"auto start, the value sent", 167, 78, 610, Var(true), "setAutoStart", true},
        {"auto start, the old value", 167, 78, 610, Var(false), "setAutoStart", false},
        {"PAH range, the value sent", 168, 110, 5000, Var("0-500"), "setPahRange", true},
        {"PAH range, the old value", 168, 110, 5000, Var("0-50"), "setPahRange", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ready();
        link->lcpLibRequest(c.code, c.choice);
        ASSERT_EQ(link->linkStateNow(), LcpAppIf::LinkEditSent);
        model->clear();
        sent.clear();
        model->setReport(c.setter, 1); // the panel's record was waiting for a value
        link->responseSetEdit(paramRecord(c.configId, c.echo));
        EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
        const Calls calls = model->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().rfind(c.setter, 0), 0u) << "the controller's value is shown";
        const bool reported =
            std::find(calls.begin(), calls.end(), "showNotSaved()") != calls.end();
        EXPECT_EQ(reported, !c.confirmed);
        ASSERT_EQ(sent.ids().size(), 1u);
        if (c.confirmed) {
            EXPECT_EQ(sent.ids()[0], USER_ZEZ_DB_COPY_EDIT_ACTIVE);
        } else {
            EXPECT_EQ(sent.ids()[0], USER_ZEZ_DB_GET_ACTIVE) << "not copied into the active set";
            EXPECT_EQ(sent.all()[0].value.toInt16Type(), c.configId);
        }
    }
}

} // namespace
