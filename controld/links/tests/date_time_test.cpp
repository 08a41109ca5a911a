#include "DateTime.h"

#include "basis/Connection.h"
#include "basis/RequestOrigin.h"
#include "basis/Signal.h"
#include "basis/Var.h"
#include "setstore/ConfDb.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace date_time_test {

namespace {

// The service's handlers are called directly on the test thread; its task is never started,
// so nothing queued by the bindings runs behind the test's back.
class DateTimeService : public ::testing::Test {
protected:
    static const sim::FakeDevice& device() { return sim::FakeDevice::process(); }

    void SetUp() override {
        device().populate();
        device().removeFile("/sim/clock-set");
        device().removeFile("/sim/systemctl-start.status");
        service->init(server, panel, params);
        service->bind(
            std::make_shared<DirectConnection>(Signal::ANY, [this](Var v, unsigned short id) {
                std::lock_guard<std::mutex> lock(mutex);
                seen.emplace_back(id, v);
            }));
    }

    std::vector<Var> values(unsigned short id) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Var> out;
        for (auto& [i, v] : seen)
            if (i == id)
                out.push_back(v);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
    }
    std::vector<std::vector<std::string>> calls() {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : device().toolCalls())
            out.push_back(c.argv);
        return out;
    }
    void setSource(const char* source) {
        params->setValue(ConfDb::TimeSyncSource, Var(std::string(source)));
    }

    std::shared_ptr<Signaller> server = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> panel = std::make_shared<Signaller>();
    std::shared_ptr<ConfDb> params = std::make_shared<ConfDb>("Current", true);
    std::shared_ptr<DateTime> service = std::make_shared<DateTime>();
    std::mutex mutex;
    std::vector<std::pair<unsigned short, Var>> seen;
};

TEST_F(DateTimeService, SetRecordsTheClockAndReportsOnlyRealMoves) {
    struct Case {
        int offset;
        bool adjusted;
    } cases[] = {{1, false}, {-1, false}, {2, true}, {-5, true}, {3600, true}};
    std::string expectedLog;
    for (const Case& c : cases) {
        clear();
        const int target = static_cast<int>(::time(nullptr)) + c.offset;
        service->handleSetDateTime(target);
        expectedLog += std::to_string(target) + "\n";
        EXPECT_EQ(values(Signal::SYS_SET_HWCLOCK).size(), 1u) << c.offset;
        const auto adjusted = values(Signal::ZEZ_TIME_ADJUSTED);
        if (!c.adjusted) {
            EXPECT_TRUE(adjusted.empty()) << c.offset;
        } else {
            ASSERT_EQ(adjusted.size(), 1u) << c.offset;
            // The clock may tick during the call: the move is the offset or one less.
            const int d = adjusted[0].toInt32Type();
            EXPECT_TRUE(d == c.offset || d == c.offset - 1) << c.offset << " got " << d;
        }
        // The acknowledgement waits for the timer.
        EXPECT_TRUE(values(Signal::ZEZ_USER_DATETIME_ACK).empty());
    }
    EXPECT_EQ(device().readFile("/sim/clock-set"), expectedLog);
}

// Written for a clock answer lost: the acknowledgement timer kept the origin of its last
// start, so when two tools set the clock within its delay, the first got no answer.
TEST_F(DateTimeService, EachClockSettingIsAnsweredToItsOwnAsker) {
    struct Asker : RequestOrigin {};
    std::vector<std::shared_ptr<RequestOrigin>> answered;
    std::mutex lock;
    service->bind(
        std::make_shared<DirectConnection>(Signal::ZEZ_USER_DATETIME_ACK, [&](Var, unsigned short) {
            std::lock_guard<std::mutex> guard(lock);
            answered.push_back(RequestOrigin::current());
        }));
    auto first = std::make_shared<Asker>();
    auto second = std::make_shared<Asker>();
    const int now = static_cast<int>(::time(nullptr));
    {
        RequestOrigin::Scope scope(first);
        service->handleSetDateTime(now);
    }
    {
        RequestOrigin::Scope scope(second);
        service->handleSetDateTime(now);
    }
    EXPECT_TRUE(answered.empty()) << "answered before the delay";
    service->sendSettingAcks(); // the timer's handler
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0], first);
    EXPECT_EQ(answered[1], second);
    // Nothing is answered twice.
    service->sendSettingAcks();
    EXPECT_EQ(answered.size(), 2u);
}

TEST_F(DateTimeService, GetAnswersAtOnceWithTheTime) {
    const int before = static_cast<int>(::time(nullptr));
    service->handleGetDateTime();
    const auto acks = values(Signal::ZEZ_USER_DATETIME_ACK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_GE(acks[0].toInt32Type(), before);
    EXPECT_LE(acks[0].toInt32Type(), before + 1);
}

TEST_F(DateTimeService, HourlyRequestFollowsTheSource) {
    struct Case {
        const char* source;
        bool ntpRunning;
        size_t requests;
    } cases[] = {{"manual", false, 1}, {"gps", false, 0}, {"ntp", false, 0}, {"ntp", true, 1}};
    for (const Case& c : cases) {
        device().writeFile("/sim/systemctl-start.status", c.ntpRunning ? "0" : "1");
        setSource(c.source);
        service->setUpdateNTPEnabled();
        clear();
        service->updateHWTime();
        EXPECT_EQ(values(Signal::SYS_SET_HWCLOCK).size(), c.requests) << c.source;
    }
}

TEST_F(DateTimeService, NetworkTimeOnWritesTheServerAndStartsTheService) {
    setSource("ntp");
    params->setValue(ConfDb::TimeSyncIDURL, Var(std::string("time.example.org")));
    device().clearToolCalls();
    service->handleParamChange(ConfDb::TimeSyncIDURL);
    const std::vector<std::vector<std::string>> expected = {
        {"fw_setenv", "NTP_IP_ADDR", "time.example.org"},
        {"systemctl", "enable", "systemd-timesyncd.service"},
        {"systemctl", "start", "systemd-timesyncd.service"}};
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(device().bootEnvironment()["NTP_IP_ADDR"], "time.example.org");
    const auto flag = values(Signal::ZEZ_USER_NTP_AVAILABLE);
    ASSERT_EQ(flag.size(), 1u);
    EXPECT_TRUE(flag[0].toBoolType());
    EXPECT_TRUE(service->ntpAvailable());
}

TEST_F(DateTimeService, NetworkTimeOffRemovesTheServerAndNeverStopsTheService) {
    setSource("ntp");
    service->setUpdateNTPEnabled();
    ASSERT_TRUE(service->ntpAvailable());
    device().clearToolCalls();
    clear();
    setSource("gps");
    service->handleParamChange(ConfDb::TimeSyncSource);
    const std::vector<std::vector<std::string>> expected = {{"fw_printenv", "NTP_IP_ADDR"},
                                                            {"fw_setenv", "NTP_IP_ADDR"}};
    EXPECT_EQ(calls(), expected);
    EXPECT_EQ(device().bootEnvironment().count("NTP_IP_ADDR"), 0u);
    const auto flag = values(Signal::ZEZ_USER_NTP_AVAILABLE);
    ASSERT_EQ(flag.size(), 1u);
    EXPECT_FALSE(flag[0].toBoolType());

    // Again without the variable: only the look-up runs.
    device().clearToolCalls();
    service->handleParamChange(ConfDb::TimeSyncSource);
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"fw_printenv", "NTP_IP_ADDR"}}));
}

// The look-up of an absent server variable is an answer ("not set"), not a failure: it used
// to leave "fw_printenv exited with status 1" in the log, limited but at every minute.
TEST_F(DateTimeService, AnAbsentServerVariableLeavesNoLine) {
    setSource("gps");
    device().clearToolCalls();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i)
        service->handleParamChange(ConfDb::TimeSyncSource);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "") << log;
    EXPECT_EQ(calls().size(), 5u); // looked up every time, removed never
}

// The switch runs again at every re-announcement of the active set: a service that does not
// start left a line each time.
TEST_F(DateTimeService, ATimeServiceThatDoesNotStartIsReportedLimited) {
    device().writeFile("/sim/systemctl-start.status", "1");
    setSource("ntp");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i)
        service->handleParamChange(ConfDb::TimeSyncSource);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(service->ntpAvailable());
    // Once, or not at all when an earlier test of this process reported it within the
    // minute.
    const std::size_t first = log.find("systemctl exited");
    EXPECT_EQ(log.find("systemctl exited", first == std::string::npos ? 0 : first + 1),
              std::string::npos)
        << log;
}

TEST_F(DateTimeService, ManualWithDhcpRunsNetworkTime) {
    params->setValue(ConfDb::SensorDHCPEnabled, Var(std::string("1")));
    setSource("manual");
    device().clearToolCalls();
    service->setUpdateNTPEnabled();
    const auto c = calls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(),
              (std::vector<std::string>{"systemctl", "start", "systemd-timesyncd.service"}));
    EXPECT_TRUE(service->ntpAvailable());

    device().writeFile("/sim/systemctl-start.status", "3");
    service->setUpdateNTPEnabled();
    EXPECT_FALSE(service->ntpAvailable());
}

TEST_F(DateTimeService, ServerThatCouldBeReadAsAnOptionNeverReachesTheTool) {
    for (const char* bad : {"-s", "--help", "a b", "host;reboot", ""}) {
        setSource("ntp");
        params->setValue(ConfDb::TimeSyncIDURL, Var(std::string(bad)));
        device().clearToolCalls();
        service->setUpdateNTPEnabled();
        EXPECT_TRUE(device().toolCalls("fw_setenv").empty()) << bad;
    }
    for (const char* good : {"10.0.0.1", "pool.ntp.org", "ntp-1.example"}) {
        params->setValue(ConfDb::TimeSyncIDURL, Var(std::string(good)));
        device().clearToolCalls();
        service->setUpdateNTPEnabled();
        EXPECT_EQ(device().toolCalls("fw_setenv").size(), 1u) << good;
    }
}

TEST_F(DateTimeService, GpsWaitPollsUntilTheStatusIsSet) {
    setSource("gps");
    params->setValue(ConfDb::GPSStatus, Var(false));
    clear();
    service->delayedSync();
    service->delayedSync();
    EXPECT_TRUE(values(Signal::SYS_SET_HWCLOCK).empty());
    // gps: the end of the wait asks, but the source allows no request.
    params->setValue(ConfDb::GPSStatus, Var(true));
    service->delayedSync();
    EXPECT_TRUE(values(Signal::SYS_SET_HWCLOCK).empty());
    setSource("manual");
    service->delayedSync();
    EXPECT_EQ(values(Signal::SYS_SET_HWCLOCK).size(), 1u);
}

} // namespace

} // namespace date_time_test
