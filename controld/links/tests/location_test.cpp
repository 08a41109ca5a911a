#include "Location.h"

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/Timer.h"
#include "basis/Var.h"
#include "setstore/ConfDb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace location_test {

namespace {

const std::string kNotice = "updateGPSLocation unused\n";
constexpr int kTicksPerUpdate = Location::UpdatePeriodMs / static_cast<int>(TimerPool::TickMs);

// The service runs on its own task as in the program; its timer belongs to a pool that the test
// ticks by hand, and each step waits until the task has handled everything queued by it.
class LocationService : public ::testing::Test {
protected:
    void SetUp() override {
        service->init(source, params);
        service->bind(std::make_shared<DirectConnection>(
            Signal::ANY, [this](Var, unsigned short) { emitted.fetch_add(1); }));
        service->start();
    }
    void TearDown() override { service->quit(); }

    // Runs `act`, lets the task handle what it queued, and returns how many notices it wrote.
    int notices(const std::function<void()>& act) {
        ::testing::internal::CaptureStderr();
        act();
        drain();
        const std::string out = ::testing::internal::GetCapturedStderr();
        int count = 0;
        for (size_t at = out.find(kNotice); at != std::string::npos;
             at = out.find(kNotice, at + kNotice.size()))
            ++count;
        return count;
    }
    void drain() {
        service->invokeAsync([](Var, unsigned short) {},
                             Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }
    void tick(int count) {
        for (int i = 0; i < count; ++i)
            pool.handleWakeUp();
        drain();
    }
    void set(short id, bool on) {
        params->setValue(id, Var(on));
        drain();
    }

    TimerPool pool; // never started: ticked by the test
    std::shared_ptr<Signaller> source = std::make_shared<Signaller>();
    std::shared_ptr<ConfDb> params = std::make_shared<ConfDb>("Current", true);
    std::shared_ptr<Location> service = std::make_shared<Location>(&pool);
    std::atomic<int> emitted{0};
};

TEST_F(LocationService, EitherSwitchDecidesWhateverTheOtherHolds) {
    struct Step {
        short id;
        bool on;
        bool updating;
    } steps[] = {
        {ConfDb::AutoStartEnabled, true, false}, // not a GPS switch
        {ConfDb::GPSEnabled, true, true},        // status still false
        {ConfDb::GPSStatus, true, true},
        {ConfDb::GPSStatus, false, false}, // enabled stays true
        {ConfDb::GPSStatus, true, true},
        {ConfDb::GPSEnabled, false, false}, // status stays true
        {ConfDb::GPSStatus, false, false},
        {ConfDb::GPSStatus, true, true}, // enabled still false
    };
    ASSERT_EQ(notices([&] { tick(2 * kTicksPerUpdate); }), 0) << "stopped until switched on";
    int n = 0;
    for (const Step& s : steps) {
        set(s.id, s.on);
        EXPECT_EQ(notices([&] { tick(kTicksPerUpdate); }), s.updating ? 1 : 0)
            << "step " << n << ": id " << s.id << " = " << s.on;
        ++n;
    }
    EXPECT_EQ(emitted.load(), 0);
}

TEST_F(LocationService, UpdatesEveryTwoSecondsWithoutAnswering) {
    set(ConfDb::GPSEnabled, true);
    EXPECT_EQ(notices([&] { tick(kTicksPerUpdate - 1); }), 0);
    EXPECT_EQ(notices([&] { tick(1); }), 1);
    EXPECT_EQ(notices([&] { tick(3 * kTicksPerUpdate); }), 3);
    EXPECT_EQ(emitted.load(), 0);
}

TEST_F(LocationService, RequestOnlyPrintsTheNotice) {
    EXPECT_EQ(notices([&] { source->__signal(Signal::USER_ZEZ_GET_LOCATION, Var(Var::CharType)); }),
              1);
    EXPECT_EQ(emitted.load(), 0);
}

} // namespace

} // namespace location_test
