// The link against the panel library's own parameter model: records in, panel records out,
// and the edit cycle through the model's valid flag.

#include "PaneldTestUtil.h"

#include "panelui/ParamData.h"

#include <gtest/gtest.h>

using namespace pdtest;
using namespace Signal;

namespace {

class PanelModelLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sysrootReady);
        LcpAppIfConfig config;
        config.model = makeParamDataModel();
        config.retries = 0;
        config.pool = &pool;
        config.socketPath = "/tmp/no_controller_here";
        link = std::make_shared<LcpAppIf>(config);
        link->bind(sent.connection());
        link->init(); // installs the request function; the connection fails at once
        ParamData& pd = ParamData::getInstance();
        pd.init(); // the first start sends request 166: link state 1
        pd.init();
        if (link->linkStateNow() == LcpAppIf::LinkStart) // the model had started before
            link->lcpLibRequest(166, 0);
        ASSERT_EQ(link->linkStateNow(), LcpAppIf::LinkStateAsked);
        link->updateState(Var(0));
        ASSERT_EQ(pd.getState(), 2);
        sent.clear();
    }
    void TearDown() override {
        link->shutdown();
        ParamData::getInstance().requestHandler = nullptr;
    }
    Parameter& rec(int id) { return *param::recordById(static_cast<std::uint32_t>(id)); }

    TimerPool pool;
    std::shared_ptr<LcpAppIf> link;
    Recorder sent;
};

TEST_F(PanelModelLink, ActiveValuesReachThePanelRecords) {
    link->responseGetActive(paramRecord(610, Var(true)));
    EXPECT_EQ(rec(167).intValue, 78);
    link->responseGetActive(paramRecord(610, Var(false)));
    EXPECT_EQ(rec(167).intValue, 79);
    link->responseGetActive(paramRecord(5000, Var("0-50")));
    EXPECT_EQ(rec(168).intValue, 109);
    link->responseGetActive(paramRecord(1620, Var("SN-9")));
    EXPECT_EQ(rec(25).text, "SN-9");
    link->responseGetActive(paramRecord(5360, Var(false)));
    EXPECT_EQ(rec(37).intValue, 112);
    EXPECT_EQ(rec(37).access, 1u);
    link->responseGetActive(paramRecord(5360, Var(true)));
    EXPECT_EQ(rec(37).intValue, 111);
    EXPECT_EQ(rec(37).access, 0u);
    link->responseGetActive(paramRecord(1700, Var(true)));
    EXPECT_EQ(rec(155).intValue, 78);
}

TEST_F(PanelModelLink, EditCycleThroughTheValidFlag) {
    link->responseGetActive(paramRecord(610, Var(false)));
    // The panel user picks "Enabled": the model clears valid and calls the request function.
    ParamData::getInstance().paramDataSetValue(ParameterID(167), 78);
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkEditSent);
    EXPECT_EQ(ParamData::getInstance().getState(), 3); // busy
    ASSERT_EQ(sent.ids(), std::vector<unsigned short>{USER_ZEZ_DB_SET_EDIT});
    EXPECT_EQ(recordText(sent.all()[0].value), "610=True");
    // While pending, the active set's old value does not overwrite the panel's choice.
    link->onActivationEnded(Var(Var::CharType)); // not busy, so only the pending edit guards
    link->responseGetActive(paramRecord(610, Var(false)));
    EXPECT_EQ(rec(167).valid, 0u);
    link->lcpLibRequest(167, 78); // back to state 4
    sent.clear();
    // The echo confirms the panel's own edit.
    link->responseSetEdit(paramRecord(610, Var(true)));
    EXPECT_EQ(rec(167).intValue, 78);
    EXPECT_EQ(rec(167).valid, 1u);
    EXPECT_EQ(link->linkStateNow(), LcpAppIf::LinkReady);
    EXPECT_EQ(ParamData::getInstance().getState(), 2);
    EXPECT_EQ(sent.ids(), std::vector<unsigned short>{USER_ZEZ_DB_COPY_EDIT_ACTIVE});
}

} // namespace
