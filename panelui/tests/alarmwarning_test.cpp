// The alarm and warning state of the panel widgets: states taken from the model each tick,
// the alarm and warning LEDs, the LAN link state from the eth0 files while the LAN menu is
// shown, and the short texts of active events.

#include "panelui/AlarmWarningStub.h"
#include "ModelRecords.h"
#include "panelui/LEDs.h"
#include "panelui/LcpEventLog.h"
#include "panelui/ParamData.h"
#include "simcommon/SysRoot.h"

#include "Utf16Text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

using paneltest::rec;

// The stub, the LEDs, the event log and the model records outlive a test, so they are put back
// both before and after it. A test starts with no alarm or warning and with link files that say
// the link is down.
class AlarmWarningState : public ::testing::Test {
protected:
    void SetUp() override {
        // Set first, because setLinkFiles at the end of SetUp writes through this pointer.
        root = &sim::SysRoot::get();
        for (int id : {162, 163}) {
            rec(id).active = 0;
            rec(id).list.clear();
        }
        LEDs::restoreInitialState();
        LcpEventLog::initialize();
        stub().initialize();
        setLinkFiles("0\n", "down\n");
    }
    void TearDown() override {
        for (int id : {162, 163}) {
            rec(id).active = 0;
            rec(id).list.clear();
        }
        stub().initialize();
        LEDs::restoreInitialState();
        LcpEventLog::initialize();
        std::remove((*root)("/sys/class/net/eth0/carrier").c_str());
        std::remove((*root)("/sys/class/net/eth0/operstate").c_str());
    }

    static AlarmWarningStub& stub() { return AlarmWarningStub::getInstance(); }

    void setLinkFiles(const std::string& carrier, const std::string& operState) const {
        root->writeFile("/sys/class/net/eth0/carrier", carrier);
        root->writeFile("/sys/class/net/eth0/operstate", operState);
    }

    // Changes the model record alone; the stub and the LEDs follow at the next tick.
    static void raise(int id, int number) {
        rec(id).active = 1;
        rec(id).list = {number};
    }

    const sim::SysRoot* root = nullptr;
};

TEST_F(AlarmWarningState, TickTakesTheStatesAndLightsTheLeds) {
    stub().tick();
    EXPECT_FALSE(stub().isAlarmActive());
    EXPECT_FALSE(stub().isWarningActive());
    EXPECT_EQ(LEDs::ledStatus[LEDs::Alarm], 0);
    EXPECT_EQ(LEDs::ledStatus[LEDs::Warning], 0);

    raise(163, 514);
    raise(162, 733);
    stub().tick();
    EXPECT_TRUE(stub().isAlarmActive());
    EXPECT_TRUE(stub().isWarningActive());
    EXPECT_EQ(stub().getAlarmId(), 514);
    EXPECT_EQ(stub().getWarningId(), 733);
    EXPECT_EQ(LEDs::ledStatus[LEDs::Alarm], 1);
    EXPECT_EQ(LEDs::ledStatus[LEDs::Warning], 1);
    // The tick hands the LEDs on: what it set is what was last taken for sending.
    EXPECT_EQ(LEDs::oldLedStatus[LEDs::Alarm], 1);
    EXPECT_EQ(LEDs::oldLedStatus[LEDs::Warning], 1);

    // The number 733 stays in the list: clearing the flag is enough to end the warning.
    rec(162).active = 0;
    stub().tick();
    EXPECT_TRUE(stub().isAlarmActive());
    EXPECT_FALSE(stub().isWarningActive());
    EXPECT_EQ(LEDs::ledStatus[LEDs::Warning], 0);
}

TEST_F(AlarmWarningState, ActiveFlagWithAnEmptyListIsNoAlarm) {
    // Lights the LED first, so that the later check sees it go out and not merely stay dark.
    raise(163, 514);
    stub().tick();
    ASSERT_EQ(LEDs::ledStatus[LEDs::Alarm], 1);
    rec(163).list.clear(); // still flagged active, but no alarm left in its list
    // SetUp left the list of 162 empty, so here the flag is raised with no number at all.
    rec(162).active = 1;
    stub().tick();
    EXPECT_FALSE(stub().isAlarmActive());
    EXPECT_FALSE(stub().isWarningActive());
    EXPECT_EQ(LEDs::ledStatus[LEDs::Alarm], 0);
    EXPECT_EQ(LEDs::ledStatus[LEDs::Warning], 0);
    EXPECT_EQ(stub().getAlarmNum(), 0);
}

// In these cases an operstate of "up" gives LanUp whatever the carrier says, and a carrier of 1
// with another state gives LanCarrierOnly. Blanks around the word and further lines do not count,
// but the word must match whole: "10" is not 1 and "upper" is not up.
TEST_F(AlarmWarningState, LanStateFromTheLinkFiles) {
    struct Case {
        const char* carrier;
        const char* operState;
        int state;
    };
    const Case cases[] = {
        {"1\n", "unknown\n", AlarmWarningStub::LanCarrierOnly},
        {"1\n", "up\n", AlarmWarningStub::LanUp},
        {"0\n", "up\n", AlarmWarningStub::LanUp},
        {"0\n", "down\n", AlarmWarningStub::LanDown},
        {" 1 \n", "\tup  \nignored\n", AlarmWarningStub::LanUp},
        {"1", "dormant", AlarmWarningStub::LanCarrierOnly},
        {"", "", AlarmWarningStub::LanDown},
        {"10\n", "upper\n", AlarmWarningStub::LanDown},
    };
    // Without this the ticks below would not read the files and the flag would stay 0.
    stub().showLanStatus(AlarmWarningStub::kLanMenuNode);
    for (const Case& c : cases) {
        setLinkFiles(c.carrier, c.operState);
        stub().tick();
        EXPECT_EQ(stub().getLanStatusFlag(), c.state)
            << "carrier '" << c.carrier << "' operstate '" << c.operState << "'";
    }
}

TEST_F(AlarmWarningState, UnreadableLinkFileGivesLinkDownAndTheTickGoesOn) {
    stub().showLanStatus(AlarmWarningStub::kLanMenuNode);
    setLinkFiles("1\n", "up\n");
    // The carrier file still says 1, which would give LanCarrierOnly if the missing file were
    // merely taken as a state other than "up".
    std::remove((*root)("/sys/class/net/eth0/operstate").c_str());
    // The alarm shows that the rest of the tick still runs after the failed read.
    raise(163, 77);
    stub().tick();
    EXPECT_EQ(stub().getLanStatusFlag(), AlarmWarningStub::LanDown);
    EXPECT_EQ(LEDs::ledStatus[LEDs::Alarm], 1);

    setLinkFiles("1\n", "up\n");
    // Now operstate says "up", which alone would give LanUp, yet the missing carrier file brings
    // the link down.
    std::remove((*root)("/sys/class/net/eth0/carrier").c_str());
    stub().tick();
    EXPECT_EQ(stub().getLanStatusFlag(), AlarmWarningStub::LanDown);
}

TEST_F(AlarmWarningState, LanStateOnlyWhileTheLanMenuIsShown) {
    setLinkFiles("1\n", "up\n");
    stub().tick();
    EXPECT_EQ(stub().getLanStatusFlag(), 0); // never shown: not polled
    stub().showLanStatus(AlarmWarningStub::kLanMenuNode);
    EXPECT_EQ(stub().getLanStatusFlag(), 0); // shown, but not polled before the next tick
    stub().tick();
    EXPECT_EQ(stub().getLanStatusFlag(), AlarmWarningStub::LanUp);

    stub().showLanStatus(21); // leaving the LAN menu answers 0 at once
    EXPECT_EQ(stub().getLanStatusFlag(), 0);
    // This tick runs with another node shown and discards the LanUp state taken before, so
    // returning to the menu starts at 0 again.
    stub().tick();
    stub().showLanStatus(AlarmWarningStub::kLanMenuNode);
    EXPECT_EQ(stub().getLanStatusFlag(), 0); // the tick away from it dropped the old state
}

TEST_F(AlarmWarningState, ShortTextsOfActiveEventsOnly) {
    LcpEvent alarm(514, 163, 0);
    alarm.setShortText("Pump failure");
    LcpEventLog::addActiveEvent(alarm);

    unsigned short text[32];
    text[0] = 'x';
    stub().getAlarmAsText(514, text, 32);
    EXPECT_EQ(narrow(text), "Pump failure");
    // The event was stored with type 163, yet the warning getter finds it by its number. Five
    // units hold four characters and the NUL.
    stub().getWarningAsText(514, text, 5);
    EXPECT_EQ(narrow(text), "Pump"); // cut to the buffer, NUL within it

    // No event 515 was added, so the old text in the buffer must be replaced by an empty one.
    stub().getAlarmAsText(515, text, 32);
    EXPECT_EQ(narrow(text), "");
    text[0] = 'x';
    // With a size of 0 not even a NUL may be written, which the marker 'x' shows.
    stub().getAlarmAsText(514, text, 0);
    EXPECT_EQ(text[0], 'x');
    // Passes when the call returns without writing through the null pointer.
    stub().getAlarmAsText(514, nullptr, 32);
}

} // namespace
