#include "basis/Signal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace signal_test {

namespace {

constexpr char kUnknownMessage[] = "Trying to get string name for signal that does not exist!\n";

struct Run {
    int start;
    int count;
};

// The ten runs of the vocabulary; every value inside one has a name, none
// outside does.
constexpr Run kRuns[] = {
    {0x1000, 10}, {0x1200, 42}, {0x1300, 18}, {0x1400, 27},  {0x2100, 39},
    {0x2200, 65}, {0x3100, 28}, {0x4100, 47}, {0x4500, 390}, {0xFFFF, 1},
};

bool insideARun(int value) {
    for (Run const& run : kRuns) {
        if (value >= run.start && value < run.start + run.count) {
            return true;
        }
    }
    return false;
}

TEST(SignalNames, FixedValuesOfRunBoundariesAndFrameworkSignals) {
    struct Case {
        Signal::SignalNames name;
        int value;
        char const* text;
    };
    Case const cases[] = {
        {Signal::ZEZ, 0x1000, "ZEZ"},
        {Signal::ZEZ_TEST_RECORD, 0x1009, "ZEZ_TEST_RECORD"},
        {Signal::ZEZ_SPE_BASE, 0x1200, "ZEZ_SPE_BASE"},
        {Signal::ZEZ_USER_UPTIME, 0x120d, "ZEZ_USER_UPTIME"},
        {Signal::ZEZ_SPE_SET_FW_VERSION, 0x1229, "ZEZ_SPE_SET_FW_VERSION"},
        {Signal::ZEZ_LCP_BASE, 0x1300, "ZEZ_LCP_BASE"},
        {Signal::ZEZ_LCP_POS, 0x1311, "ZEZ_LCP_POS"},
        {Signal::ZEZ_USER_BASE, 0x1400, "ZEZ_USER_BASE"},
        {Signal::ZEZ_USER_PAR_USER, 0x1403, "ZEZ_USER_PAR_USER"},
        {Signal::ZEZ_USER_CURRENT_ALARM_EVENTS, 0x141a, "ZEZ_USER_CURRENT_ALARM_EVENTS"},
        {Signal::SPE_ZEZ_BASE, 0x2100, "SPE_ZEZ_BASE"},
        {Signal::SPE_ZEZ_GET_FW_VERSION_ACK, 0x2126, "SPE_ZEZ_GET_FW_VERSION_ACK"},
        {Signal::SPE_SPE_BASE, 0x2200, "SPE_SPE_BASE"},
        {Signal::SPE_SPE_GET_FW_VERSION_ACK, 0x2240, "SPE_SPE_GET_FW_VERSION_ACK"},
        {Signal::LCP_ZEZ_BASE, 0x3100, "LCP_ZEZ_BASE"},
        {Signal::LCP_ZEZ_SUBSCRIBE_POSITION, 0x311b, "LCP_ZEZ_SUBSCRIBE_POSITION"},
        {Signal::USER_ZEZ_BASE, 0x4100, "USER_ZEZ_BASE"},
        {Signal::USER_ZEZ_CONNECTED, 0x4107, "USER_ZEZ_CONNECTED"},
        {Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, 0x412e, "USER_ZEZ_DB_SET_EDIT_AND_ACTIVE"},
        {Signal::NEXT_MODE_TMP, 0x4500, "NEXT_MODE_TMP"},
        {Signal::SERVER_NEW_CLIENT, 0x4502, "SERVER_NEW_CLIENT"},
        {Signal::CONNECTED, 0x4503, "CONNECTED"},
        {Signal::RETRY, 0x4504, "RETRY"},
        {Signal::DISCONNECTED, 0x4505, "DISCONNECTED"},
        {Signal::TIMEOUT, 0x4509, "TIMEOUT"},
        {Signal::STATE_ENTERED, 0x450a, "STATE_ENTERED"},
        {Signal::STATE_EXITED, 0x450b, "STATE_EXITED"},
        {Signal::WDT, 0x450c, "WDT"},
        {Signal::PARAMETER_CHANGED, 0x4511, "PARAMETER_CHANGED"},
        {Signal::PARAMETER_CHANGED_ID, 0x4512, "PARAMETER_CHANGED_ID"},
        {Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT, 0x45be,
         "USER_ZEZ_RESTART_NOTIFICATION_EVENT"},
        {Signal::CONNECTION_KEEP_ALIVE_SIGNAL, 0x4600, "CONNECTION_KEEP_ALIVE_SIGNAL"},
        {Signal::ZEZ_SPE_SWITCH4_REQ, 0x4685, "ZEZ_SPE_SWITCH4_REQ"},
        {Signal::ANY, 0xFFFF, "ANY"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<int>(c.name), c.value);
        EXPECT_EQ(Signal::getName(c.value), c.text);
    }
}

// Pins every name and value at once: any rename, insertion, removal or swap
// inside a run changes the digest, which was taken from the vocabulary's
// published list.
TEST(SignalNames, WholeVocabularyMatchesGoldenDigest) {
    std::uint64_t digest = 0xcbf29ce484222325ull; // FNV-1a 64 over "%04x NAME\n" lines
    int named = 0;
    testing::internal::CaptureStderr();
    for (int value = 0; value <= 0xFFFF; ++value) {
        std::string const name = Signal::getName(value);
        EXPECT_EQ(!name.empty(), insideARun(value)) << std::hex << value;
        if (name.empty()) {
            continue;
        }
        ++named;
        char line[128];
        int const n = std::snprintf(line, sizeof line, "%04x %s\n", value, name.c_str());
        for (int i = 0; i < n; ++i) {
            digest ^= static_cast<unsigned char>(line[i]);
            digest *= 0x100000001b3ull;
        }
    }
    std::string const messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(named, 667);
    std::string expectedMessages;
    for (int i = 0; i < 0x10000 - 667; ++i) {
        expectedMessages += kUnknownMessage;
    }
    EXPECT_EQ(messages, expectedMessages);
    EXPECT_EQ(digest, 0xa002ee1f3c541c3cull);
}

TEST(SignalNames, ValueWithoutNameGivesEmptyStringAndMessage) {
    int const unknown[] = {0x100a, 0x122a, 0x4686, 0x1100, 0x5000, 0x0fff, 0xfffe, -1, 0x10000, 0};
    for (int id : unknown) {
        SCOPED_TRACE(id);
        testing::internal::CaptureStderr();
        std::string const name = Signal::getName(id);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kUnknownMessage);
        EXPECT_EQ(name, "");
    }
}

TEST(SignalNames, KnownNameWritesNothingToStandardError) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Signal::getName(0x4503), "CONNECTED");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace

} // namespace signal_test
