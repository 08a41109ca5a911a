#include "MeasurementData.h"
#include "PeerTestUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace measurement_data_test {

using namespace ctltest;
using namespace ZEZ_KAR2204;

namespace {

TEST(ConcentrationRelayTest, RelaysEveryValueByteForByteInOrder) {
    auto spe = std::make_shared<Signaller>();
    auto relay = std::make_shared<MeasurementData>();
    Recorder out;
    relay->bind(out.connection());
    relay->init(spe);

    // Before the thread runs the values wait in the queue; a bad one is dropped.
    for (unsigned char i = 0; i < 3; ++i) {
        const unsigned char bytes[] = {4, i, 0xFF, 0};
        spe->__signal(Signal::SPE_ZEZ_CONCENTRATION, Var(ByteBuf(bytes, sizeof bytes)));
        if (i == 1)
            spe->__signal(Signal::SPE_ZEZ_CONCENTRATION, Var(1.5f));
    }
    spe->__signal(Signal::SPE_ZEZ_PRESSURE, Var(ByteBuf(4))); // not the relay's
    EXPECT_EQ(0u, out.count(Signal::ZEZ_USER_CONCENTRATION));
    relay->start();
    ASSERT_TRUE(out.waitCount(Signal::ZEZ_USER_CONCENTRATION, 3));
    relay->quit();

    const std::vector<Var> values = out.values(Signal::ZEZ_USER_CONCENTRATION);
    ASSERT_EQ(3u, values.size());
    for (unsigned char i = 0; i < 3; ++i) {
        const unsigned char bytes[] = {4, i, 0xFF, 0};
        EXPECT_EQ(Var::ByteBufType, values[i].type);
        EXPECT_EQ(ByteBuf(bytes, sizeof bytes), values[i].toByteBufType());
    }
    EXPECT_EQ(out.ids().size(), 3u);
    spe->unbindAll();
}

// The sampling announcements keep their place among the concentrations: a listener learns
// which values came before each of them.
TEST(ConcentrationRelayTest, SamplingAnnouncementsKeepTheirPlaceAmongTheValues) {
    auto spe = std::make_shared<Signaller>();
    auto relay = std::make_shared<MeasurementData>();
    Recorder out;
    relay->bind(out.connection());
    relay->init(spe);
    const unsigned char bytes[] = {4, 1, 0xFF, 0};
    spe->__signal(Signal::SPE_ZEZ_CONCENTRATION, Var(ByteBuf(bytes, sizeof bytes)));
    spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(2));
    spe->__signal(Signal::SPE_ZEZ_CONCENTRATION, Var(ByteBuf(bytes, sizeof bytes)));
    relay->start();
    ASSERT_TRUE(out.waitCount(Signal::ZEZ_USER_CONCENTRATION, 2));
    relay->quit();
    EXPECT_EQ(out.ids(), (std::vector<unsigned short>{Signal::ZEZ_USER_CONCENTRATION,
                                                      Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING,
                                                      Signal::ZEZ_USER_CONCENTRATION}));
    EXPECT_EQ(out.values(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING).at(0).toInt32Type(), 2);
    spe->unbindAll();
}

} // namespace

} // namespace measurement_data_test
