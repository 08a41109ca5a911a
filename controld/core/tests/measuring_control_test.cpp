// The controller's measuring control and its sanity check, without threads.
#include "MeasuringControl.h"
#include "PeerTestUtil.h"
#include "SanityCheck.h"

#include "basis/ByteStream.h"
#include "records/VersionInfo.h"
#include "setstore/ConfDb.h"
#include "simcommon/SysRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace measuring_control_test {

using namespace ctltest;
using namespace ZEZ_KAR2204;

namespace {

// Drives the control directly by calling its handlers and then checks which signals came out, in
// what order and with what values. Everything the control emits goes through one signaller into
// the recorder, so a test can compare the complete sequence and would also notice a signal that
// should not be there.
class MeasuringControlTest : public ::testing::Test {
protected:
    // Recording starts here, after the members are built, so the recorded lists hold only what the
    // test body triggers.
    void SetUp() override { out.bind(emitted.connection()); }

    // Collects the published operating modes in emission order, repeats included. The local vector
    // hides the fixture's signaller of the same name.
    std::vector<int> modes() {
        std::vector<int> out;
        for (const Var& v : emitted.values(Signal::ZEZ_USER_STATE_CHANGED))
            out.push_back(v.toInt32Type());
        return out;
    }

    // Declaration order matters: members are initialised top to bottom, and the control takes the
    // signaller and the database in its constructor, so it has to come after both.
    Signaller out;
    Recorder emitted;
    std::shared_ptr<ConfDb> active = std::make_shared<ConfDb>("Current", true);
    MeasuringControl control{out, active};
};

TEST_F(MeasuringControlTest, PublishesEveryReportedModeAndFourWithoutSignalProcessor) {
    EXPECT_EQ(4, control.operatingMode());
    control.ChangeMode(2);
    // The same mode again is still published, which is why 2 appears twice in the expected list.
    control.ChangeMode(2);
    control.ChangeMode(17); // passed on unchecked
    control.onSpeDisconnected();
    EXPECT_EQ((std::vector<int>{2, 2, 17, 4}), modes());
    EXPECT_EQ(4, control.operatingMode());
}

TEST_F(MeasuringControlTest, ConnectionStartsSensingOnlyWithAutoStart) {
    control.readAutoStart();
    // Auto start has not been switched on yet, so this connect must emit neither a sensing request
    // nor a mode change.
    control.onSpeConnect(1);
    EXPECT_TRUE(emitted.ids().empty());

    // A replacement with auto start: CONNECTED 0, DISCONNECTED, CONNECTED 1.
    active->setValue(ConfDb::AutoStartEnabled, Var(true));
    EXPECT_FALSE(control.autoStartOnConnect()); // read only at its two moments
    // The changed setting is in force for the connect that follows, without another
    // readAutoStart() call from the test.
    control.onUserEndFlashing();
    control.onSpeConnect(0);
    control.onSpeDisconnected();
    control.onSpeConnect(1);
    // Each connect gives a sensing request and then mode 1, and the disconnect between them gives
    // mode 4 alone, hence five signals. The connect argument, 0 or 1, makes no difference to this.
    EXPECT_EQ(
        (std::vector<unsigned short>{Signal::ZEZ_SPE_SENSING_REQ, Signal::ZEZ_USER_STATE_CHANGED,
                                     Signal::ZEZ_USER_STATE_CHANGED, Signal::ZEZ_SPE_SENSING_REQ,
                                     Signal::ZEZ_USER_STATE_CHANGED}),
        emitted.ids());
    EXPECT_EQ((std::vector<int>{1, 4, 1}), modes());
}

TEST_F(MeasuringControlTest, RequestsBecomeSignalProcessorRequests) {
    control.onUserStartMeasuring();
    control.onUserStopMeasuring();
    control.onUserTestMode(true);
    // Pump and switch get opposite states, and these alternate with n: for n = 3 the pump is on
    // and the switch off. Mixed-up numbers or swapped values therefore show in the checks below.
    for (int n = 1; n <= 4; ++n) {
        control.onUserPump(n, n % 2 == 1);
        control.onUserSwitch(n, n % 2 == 0);
    }
    control.onUserStartFlashing();
    // The full list also proves that none of these requests publishes a mode change by itself.
    EXPECT_EQ(
        (std::vector<unsigned short>{
            Signal::ZEZ_SPE_SENSING_REQ, Signal::ZEZ_SPE_STANDBY_REQ, Signal::ZEZ_SPE_TESTMODE_REQ,
            Signal::ZEZ_SPE_PUMP1_REQ, Signal::ZEZ_SPE_SWITCH1_REQ, Signal::ZEZ_SPE_PUMP2_REQ,
            Signal::ZEZ_SPE_SWITCH2_REQ, Signal::ZEZ_SPE_PUMP3_REQ, Signal::ZEZ_SPE_SWITCH3_REQ,
            Signal::ZEZ_SPE_PUMP4_REQ, Signal::ZEZ_SPE_SWITCH4_REQ, Signal::ZEZ_USER_FLASHING_ACK}),
        emitted.ids());
    EXPECT_EQ(Var::CharType, emitted.values(Signal::ZEZ_SPE_SENSING_REQ).at(0).type);
    EXPECT_TRUE(emitted.values(Signal::ZEZ_SPE_PUMP3_REQ).at(0).toBoolType());
    EXPECT_FALSE(emitted.values(Signal::ZEZ_SPE_SWITCH3_REQ).at(0).toBoolType());
    EXPECT_TRUE(emitted.values(Signal::ZEZ_USER_FLASHING_ACK).at(0).toBoolType());
}

TEST_F(MeasuringControlTest, CalibrationMessagesAndVersionGoOutAsBuffers) {
    const unsigned char bytes[] = {1, 2, 3};
    // The two buffers differ in length, 3 and 2 bytes, so a mix-up of message and response would
    // fail the comparison.
    control.onTempCalibrationMessage(ByteBuf(bytes, 3));
    control.onTempCalibrationResponse(ByteBuf(bytes, 2));
    control.onLcpRequestVersion();
    EXPECT_EQ(ByteBuf(bytes, 3),
              emitted.values(Signal::ZEZ_SPE_TEMP_CALIBRATION_MESSAGE).at(0).toByteBufType());
    EXPECT_EQ(ByteBuf(bytes, 2),
              emitted.values(Signal::ZEZ_USER_TEMP_CALIBRATION_RESPONSE).at(0).toByteBufType());

    ByteBuf expected(250);
    {
        ByteStream stream(&expected);
        stream << VersionInfo::CurrentVersion;
    }
    EXPECT_EQ(expected, emitted.values(Signal::ZEZ_LCP_SENSORINFO).at(0).toByteBufType());
}

// Reconnecting panels and ModBus servers ask for the mode; they must get the current one.
TEST_F(MeasuringControlTest, AStateRequestIsAnsweredWithTheCurrentMode) {
    control.onGetState();
    control.ChangeMode(2);
    control.onGetState();
    // Acknowledgements are read separately from the change signal that ChangeMode(2) emits, so two
    // requests give exactly two entries: the initial 4, then 2.
    const std::vector<Var> acks = emitted.values(Signal::ZEZ_USER_STATE_ACK);
    // Stops the test on a wrong count, as the indexing below needs both entries.
    ASSERT_EQ(2u, acks.size());
    EXPECT_EQ(4, acks[0].toInt32Type());
    EXPECT_EQ(2, acks[1].toInt32Type());
}

TEST(SanityCheckTest, FragmentationTextFromBuddyinfo) {
    const sim::SysRoot& root = sim::SysRoot::get();
    // The Normal zone wins even when a DMA32 line follows it. Without it, the text after the last
    // "DMA" is used, so "DMA32" leaves a leading "32". The line break stays in the result.
    struct Case {
        const char* content;
        const char* expected;
    } cases[] = {
        {"Node 0, zone      DMA      1      2\n"
         "Node 0, zone   Normal      3      4\n"
         "Node 0, zone    DMA32      5      6\n",
         "      3      4\n"},
        {"Node 0, zone      DMA      1      2\n"
         "Node 0, zone    DMA32      5      6\n",
         "32      5      6\n"},
        {"nothing here\n", "Memory fragmentation details not available"},
    };
    for (const Case& c : cases) {
        root.writeFile("/proc/buddyinfo", c.content);
        EXPECT_EQ(c.expected, fragmentationText(root("/proc/buddyinfo")));
    }
    // A path this test never writes gives the same fallback text as a file without a matching
    // zone.
    EXPECT_EQ("Memory fragmentation details not available", fragmentationText(root("/proc/none")));
}

} // namespace

} // namespace measuring_control_test
