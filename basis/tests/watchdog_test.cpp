// The watchdog server and client against a watchdog device that is a plain file in this
// process's sysroot (the real /dev/watchdog is never opened).

#include "basis/SysPath.h"
#include "basis/WatchdogClient.h"
#include "basis/WatchdogServer.h"
#include "socket_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace watchdog_test {

namespace {

using namespace sockettest;

TEST(WatchdogFeeding, FeedsDuringTheGraceTimeAndWhileEveryHeartbeatIsFresh) {
    struct Case {
        unsigned runningMs;
        std::vector<unsigned> agesMs; // 0: no heartbeat since the list was read
        bool fed;
    } const cases[] = {
        {0, {}, true},         {10000, {9000}, true}, // still inside the first 10 s
        {10001, {}, true},     {10001, {0, 0}, true}, // listed programs that never sent one do not
                                                      // block
        {10001, {4999}, true}, {10001, {5000}, false}, {60000, {100, 0, 7000}, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(WDTServer::feedAllowed(c.runningMs, c.agesMs), c.fed)
            << c.runningMs << " ms, " << c.agesMs.size() << " programs";
}

// Written for a real fault: the loss report of an old connection removed a newer connection
// that had been given the same descriptor number.
TEST(WatchdogConnections, LateLossOfAnOldConnectionLeavesTheNewerOne) {
    auto dispatcher = std::make_shared<SocketDispatcher>();
    auto older = std::make_shared<SocketClient>(dispatcher);
    auto newer = std::make_shared<SocketClient>(dispatcher);
    WDTConnections table;
    unsigned long const first = table.add(7, older);
    unsigned long const second = table.add(7, newer); // the same number, reused
    EXPECT_NE(first, second);
    EXPECT_EQ(table.remove(7, first), nullptr);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.remove(7, second), newer);
    EXPECT_EQ(table.size(), 0u);
}

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(list) << "alpha 1\n"
                               "\n"
                               "beta 2 with a comment\n"
                               "# no id here\n"
                               "gamma x\n"
                               "alpha2 1\n"
                               "   delta\t7\n";
        std::ofstream(device).flush();
    }
    void TearDown() override {
        ::unlink(list.c_str());
        ::unlink(device.c_str());
    }

    static void tick(TimerPool& p, int n) {
        for (int i = 0; i < n; ++i)
            p.handleWakeUp();
    }

    long fed() {
        struct stat st;
        return stat(device.c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string const list = Sysroot::instance().path() + "/watchdog.list";
    std::string const device = ZELSystemPath("/dev/watchdog");
    TimerPool serverPool; // both ticked by hand
    TimerPool clientPool;
};

TEST_F(Watchdog, ListGivesEachNameItsId) {
    struct Case {
        char const* name;
        int id;
    } const cases[] = {{"alpha", 1},  {"alpha2", 1}, {"beta", 2}, {"delta", 7},
                       {"gamma", -1}, {"omega", -1}, {"", -1}};
    for (auto const& c : cases)
        EXPECT_EQ(WDTClient::getId(list.c_str(), c.name), c.id) << c.name;
    EXPECT_EQ(WDTClient::getId("/nonexistent/list", "alpha"), -1);
}

TEST_F(Watchdog, OpenFailsWithoutListOrDevice) {
    auto noList = std::make_shared<WDTServer>("/nonexistent/list", &serverPool);
    EXPECT_FALSE(noList->open());
    ::unlink(device.c_str());
    auto noDevice = std::make_shared<WDTServer>(list.c_str(), &serverPool);
    EXPECT_FALSE(noDevice->open());

    WDTClient unknown(list.c_str(), "omega", &clientPool);
    EXPECT_FALSE(unknown.open());
}

TEST_F(Watchdog, FeedsTheDeviceEveryTwoSecondsWithNoClient) {
    auto server = std::make_shared<WDTServer>(list.c_str(), &serverPool);
    server->start();
    ASSERT_TRUE(server->open());
    auto drain = [&] { server->invokeAsync([](Var, unsigned short) {}, Task::AsyncWaitDone); };
    tick(serverPool, 39);
    drain();
    EXPECT_EQ(fed(), 0);
    tick(serverPool, 1);
    drain();
    EXPECT_EQ(fed(), 1);
    tick(serverPool, 40);
    drain();
    EXPECT_EQ(fed(), 2);
}

TEST_F(Watchdog, HeartbeatsArriveAndALostConnectionLeavesTheTable) {
    auto server = std::make_shared<WDTServer>(list.c_str(), &serverPool);
    server->start();
    ASSERT_TRUE(server->open());

    auto client = std::make_unique<WDTClient>(list.c_str(), "beta", &clientPool);
    ASSERT_TRUE(client->open());
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
    EXPECT_FALSE(server->hasHeartbeat(2));
    tick(clientPool, 20); // one heartbeat, written on this thread
    EXPECT_TRUE(eventually([&] { return server->hasHeartbeat(2); }));
    EXPECT_FALSE(server->hasHeartbeat(1));

    client.reset();
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));

    // A later program on the same socket (and most likely the same descriptor) is served.
    auto again = std::make_unique<WDTClient>(list.c_str(), "delta", &clientPool);
    ASSERT_TRUE(again->open());
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
    tick(clientPool, 20);
    EXPECT_TRUE(eventually([&] { return server->hasHeartbeat(7); }));
    EXPECT_EQ(server->connectionCount(), 1u);
}

} // namespace

} // namespace watchdog_test
