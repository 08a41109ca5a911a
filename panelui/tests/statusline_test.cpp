// The status line's provider: the fixed auto mode and local site, the hand-mode switch of the
// first tick, the status value and the status texts from sensorState's state word.

#include "panelui/ParamData.h"
#include "ModelRecords.h"
#include "panelui/QDTStatusStub.h"

#include "Utf16Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using paneltest::rec;

class StatusLine : public ::testing::Test {
protected:
    void SetUp() override {
        model.requestHandler = [](int, int) { return 0; };
        model.init();
        model.init();
        saved = rec(142).intValue;
        status->initialize();
    }
    void TearDown() override { rec(142).intValue = saved; }

    ParamData& model = ParamData::getInstance();
    QDTStatusStub* status = QDTStatusStub::getInstance();
    int saved = 0;
};

TEST_F(StatusLine, FirstTickSwitchesToHandModeOnlyOnce) {
    EXPECT_EQ(status->getLastReferenceSite(), 2);
    status->tick();
    EXPECT_EQ(status->getLastReferenceSite(), QDTStatusStub::Local);
    EXPECT_EQ(status->getLastMode(), HOA_AUTO);
    status->tick();
    EXPECT_EQ(status->getLastReferenceSite(), QDTStatusStub::Local);
    EXPECT_EQ(status->getMode(), HOA_AUTO);
    EXPECT_EQ(status->getReferenceSite(), QDTStatusStub::Local);
    EXPECT_FALSE(status->getIsAutoOnWasPressed());
}

TEST_F(StatusLine, StatusTextIsTheStateWordsText) {
    struct Case {
        int stateWord;
        unsigned max;
        const char* shown;
    };
    const Case cases[] = {
        {0, 50, "Standby"},
        {0x0202, 50, "Sample Point 2 Live"},
        {0x8402, 50, "Sample Point 4 Average"},
        {0x0002, 50, "Starting"},
        {5, 50, "Calibrating"},
        {0x0202, 7, "Sample"},
    };
    for (const Case& c : cases) {
        rec(142).intValue = c.stateWord;
        unsigned short out[64] = {'x', 0};
        status->status2Text(status->getStatus(), out, c.max);
        EXPECT_EQ(narrow(out), c.shown) << std::hex << c.stateWord;
    }
}

TEST_F(StatusLine, StatusValueOfTheSensorState) {
    // The model serves sensorState's value as -3 whatever its state word holds (it is one of
    // the parameters whose value reads are fixed), so the status stays at its "other" value.
    for (int stateWord : {0, 1, 2, 0x0202}) {
        rec(142).intValue = stateWord;
        rec(142).floatValue = static_cast<float>(stateWord);
        EXPECT_EQ(status->getStatus(), QDTStatusStub::StatusNone) << stateWord;
    }
}

TEST_F(StatusLine, ModeAndSiteTexts) {
    unsigned short out[16];
    status->mode2Text(HOA_AUTO, out, 16);
    EXPECT_EQ(narrow(out), " ");
    status->referenceSite2Text(QDTStatusStub::Local, out, 16);
    EXPECT_EQ(narrow(out), "Local");
    status->referenceSite2Text(QDTStatusStub::Remote, out, 3);
    EXPECT_EQ(narrow(out), "Lo");
    out[0] = 'x';
    status->referenceSite2Text(QDTStatusStub::Local, out, 0);
    EXPECT_EQ(out[0], 'x');
}

} // namespace
