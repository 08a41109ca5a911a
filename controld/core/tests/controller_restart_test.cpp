// The restart notice of the controller's start-up, in a child process (the controller's
// services live until the process ends).
#include "Controller.h"
#include "PeerTestUtil.h"

#include "basis/ByteStream.h"
#include "records/EventMsg.h"
#include "simcommon/Files.h"
#include "simsysroot/FakeDevice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace ZEZ_KAR2204 {
struct ControllerTestAccess {
    static std::shared_ptr<AlarmWarningServer> alarms(Controller& c) { return c.alarmServer; }
};
} // namespace ZEZ_KAR2204

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace controller_restart_test {

using namespace ctltest;
using namespace ZEZ_KAR2204;

namespace {

constexpr EventMsg::Code kRestartCode = 0x70505049;

// Runs the controller's init with ZEL_RESTART as given and ends the process with the number
// of restart notices for process 0 that the alarm server published.
[[noreturn]] void initAndCount(const char* restart) {
    const sim::FakeDevice& device = sim::FakeDevice::process();
    device.populate();
    const std::string root = device.root();
    for (const char* dir : {"/settings", "/data", "/factory", "/backup"})
        sim::makeDirs(root + dir);
    ::setenv("ZEL_SETTINGS_DIR", (root + "/settings").c_str(), 1);
    ::setenv("ZEL_DATA_DIR", (root + "/data").c_str(), 1);
    ::setenv("ZEL_FACTORY_DIR", (root + "/factory").c_str(), 1);
    ::setenv("ZEL_DATA_BACKUP_DIR", (root + "/backup").c_str(), 1);
    if (restart)
        ::setenv("ZEL_RESTART", restart, 1);
    else
        ::unsetenv("ZEL_RESTART");

    auto controller = std::make_shared<Controller>(0, nullptr);
    Recorder events;
    ControllerTestAccess::alarms(*controller)->bind(events.connection(Signal::ZEZ_EVENT));
    controller->init();
    int notices = 0;
    for (const Var& v : events.values(Signal::ZEZ_EVENT)) {
        ByteBuf record = v.toByteBufType();
        ByteStream in(&record);
        EventMsg message;
        in >> message;
        if (message.code == kRestartCode && message.data[0] == 0)
            ++notices;
    }
    sim::removeTree(root);
    std::fflush(nullptr);
    ::_exit(notices);
}

TEST(ControllerRestartTest, ARestartNoticeOnlyWhenZelRestartIsSet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(initAndCount("0"), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(initAndCount("1"), ::testing::ExitedWithCode(1), "");
}

} // namespace

} // namespace controller_restart_test
