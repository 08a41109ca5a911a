// The panel, signal-processor and command-runner servers with fake peers on their sockets.
#include "LCP_Proxy.h"
#include "PeerTestUtil.h"
#include "SPE_Skeleton.h"
#include "SysRequestInterface.h"

#include "basis/SysPath.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <utility>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace single_peer_servers_test {

using namespace ctltest;
using namespace ZEZ_KAR2204;

namespace {

// Each server of a test gets a socket path of its own.
std::string socketName(const char* kind) {
    // One counter serves every kind, so names differ by number even across kinds: a first call
    // with "spe" gives /tmp/spe1 and a following one with "lcp" gives /tmp/lcp2.
    static int serial = 0;
    return std::string("/tmp/") + kind + std::to_string(++serial);
}

// Returns once the server's task has handled everything queued before.
void drain(Task& server) {
    // The empty function is a marker: it joins the server's queue behind earlier work, and the
    // flags make the caller wait until it has run.
    server.invokeAsync([](Var, unsigned short) {}, Task::AsyncBlockingPost | Task::AsyncWaitDone);
}

// Takes the pointer by reference, so the caller's own pointer is null afterwards. The object is
// still held while quit() and detach() run.
template <class Server> void shutDown(std::shared_ptr<Server>& server) {
    server->quit();
    server->detach();
    server.reset();
}

// Runs an SPE_Skeleton on a socket of its own between three plain signallers, which stand for its
// sources, and a recorder that collects what it emits. Tests act as the other side by connecting a
// peer to that socket.
class SpeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        spe = std::make_shared<SPE_Skeleton>(socketName("spe"));
        // Bound before start(), so the recorder cannot miss the first link signal.
        spe->bind(components.connection());
        spe->init(controller, serviceTool, configuration);
        // The callback returns a copy made under the lock, so the test may replace the notice
        // between two link-ups. It captures the fixture, which therefore has to outlive the
        // server's use of it.
        spe->setLinkUpNotice([this] {
            std::lock_guard<std::mutex> lock(noticeMutex);
            ++noticesAsked;
            return notice;
        });
        spe->start();
    }
    // The server must be stopped here and not left to the destructors: noticeMutex and notice are
    // declared after spe, so they are destroyed before it, while its notice callback uses both.
    void TearDown() override { shutDown(spe); }

    // A peer connected and seen by the server.
    std::unique_ptr<FakePeer> connectPeer(std::size_t acceptedBefore = 0) {
        // Waiting for the peer's own connection is not enough, because the server may not have
        // handled the accept yet; a signal routed before that would be lost. The checks are EXPECT
        // because ASSERT cannot be used in a function that returns a value.
        auto peer = std::make_unique<FakePeer>(spe->socketPath());
        EXPECT_TRUE(peer->waitConnected());
        EXPECT_TRUE(components.waitFor([&](const std::vector<Recorder::Entry>& all) {
            std::size_t accepted = 0;
            // CONNECTED also comes with 0 when a link goes down, so entries with the value 1 alone
            // count as accepts. With acceptedBefore 1, the sequence 1, 0 is not enough and 1, 0, 1
            // is.
            for (const auto& e : all)
                accepted += e.id == Signal::CONNECTED && e.value.toInt32Type() == 1 ? 1 : 0;
            return accepted > acceptedBefore;
        }));
        return peer;
    }

    std::shared_ptr<Signaller> controller = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> serviceTool = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> configuration = std::make_shared<Signaller>();
    Recorder components;
    std::shared_ptr<SPE_Skeleton> spe;
    std::mutex noticeMutex;
    std::vector<std::pair<unsigned short, Var>> notice; // guarded by noticeMutex
    int noticesAsked = 0;                               // guarded by noticeMutex
};

// Written for a real fault: a restarted signal processor pumped and sampled a point that a
// latched alarm held out, since nothing told it of the alarm. Each link-up first writes the
// notice, asked for anew, ahead of any request that the link-up itself causes.
TEST_F(SpeServerTest, EachLinkUpWritesTheNoticeBeforeWhatItCauses) {
    // The controller's reaction to the link: a start request, as with automatic start.
    spe->bind(std::make_shared<DirectConnection>(Signal::CONNECTED, [this](Var v, unsigned short) {
        // The value 0 reports a lost link, which must not cause a start request; the second round
        // replaces the first peer and so produces one.
        if (v.toInt32Type() == 1)
            controller->__signal(Signal::ZEZ_SPE_SENSING_REQ, Var(Var::CharType));
    }));
    // The rounds differ in length and content, so a notice kept from the first link-up would show
    // in the second.
    const std::vector<std::pair<unsigned short, Var>> notices[] = {
        {{Signal::ZEZ_SPE_TPA_ALARM, Var(2)}, {Signal::ZEZ_SPE_TPA_ALARM_CLEARED, Var(1)}},
        {{Signal::ZEZ_SPE_TPA_ALARM_CLEARED, Var(2)}},
    };
    // Both peers are kept until the end, so the second one connects while the first link is still
    // open and replaces it.
    std::unique_ptr<FakePeer> peers[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        {
            // The notice is set before connecting, since the link-up asks for it. The lock must be
            // released before connectPeer(), or the callback would block on it while the test
            // waits for that same link-up.
            std::lock_guard<std::mutex> lock(noticeMutex);
            notice = notices[i];
        }
        peers[i] = connectPeer(static_cast<std::size_t>(i));
        // The start request is expected last, so once it is here the notice written ahead of it
        // has arrived too.
        ASSERT_TRUE(peers[i]->received.waitCount(Signal::ZEZ_SPE_SENSING_REQ, 1));
        // The argument names ids to leave out: the peer's own CONNECTED is not something the
        // server wrote.
        const std::vector<unsigned short> got = peers[i]->received.ids({Signal::CONNECTED});
        std::vector<unsigned short> expected;
        for (const auto& [id, value] : notices[i])
            expected.push_back(id);
        // Round 0 expects alarm, cleared, sensing request; round 1 expects cleared, sensing
        // request. The whole lists are compared, so an extra or swapped signal fails as well.
        expected.push_back(Signal::ZEZ_SPE_SENSING_REQ);
        EXPECT_EQ(got, expected);
        // Checks the payload of the first entry, which is 2 in both rounds, though under a
        // different id.
        EXPECT_EQ(peers[i]->received.values(notices[i][0].first).at(0).toInt32Type(),
                  notices[i][0].second.toInt32Type());
    }
    std::lock_guard<std::mutex> lock(noticeMutex);
    // Two link-ups, two questions: the answer is neither cached nor asked for more often than
    // needed.
    EXPECT_EQ(noticesAsked, 2);
}

TEST_F(SpeServerTest, RoutesTheTableToThePeerAndReemitsWhatItSends) {
    auto peer = connectPeer();

    controller->__signal(Signal::ZEZ_SPE_PUMP3_REQ, Var(true));
    configuration->__signal(Signal::ZEZ_USER_PAR_CURRENT, Var(std::string("par")));
    // The number is there to be discarded: the route replaces the payload, so the peer is expected
    // to get a CharType zero and not 12345.
    serviceTool->__signal(Signal::USER_ZEZ_CONNECTED, Var(12345));
    // Not in the table: never forwarded.
    controller->__signal(Signal::ZEZ_USER_FLASHING_ACK, Var(true));
    ASSERT_TRUE(peer->received.waitCount(Signal::USER_ZEZ_CONNECTED, 1));

    EXPECT_TRUE(peer->received.values(Signal::ZEZ_SPE_PUMP3_REQ).at(0).toBoolType());
    EXPECT_EQ("par", peer->received.values(Signal::ZEZ_USER_PAR_CURRENT).at(0).toStringType());
    const Var fixed = peer->received.values(Signal::USER_ZEZ_CONNECTED).at(0);
    EXPECT_EQ(Var::CharType, fixed.type);
    EXPECT_EQ(0, fixed.toCharType());
    EXPECT_EQ(0u, peer->received.count(Signal::ZEZ_USER_FLASHING_ACK));

    // The opposite direction: what the peer sends comes out of the server under the same id and
    // with the same value.
    ASSERT_TRUE(peer->send(Signal::SPE_ZEZ_MODEREADY, Var(2)));
    ASSERT_TRUE(components.waitCount(Signal::SPE_ZEZ_MODEREADY, 1));
    EXPECT_EQ(2, components.values(Signal::SPE_ZEZ_MODEREADY).at(0).toInt32Type());
}

TEST_F(SpeServerTest, ASecondPeerReplacesTheFirst) {
    auto first = connectPeer();
    // The argument 1 stands for the first peer's accept, so this waits for a second one.
    auto second = connectPeer(1);
    EXPECT_TRUE(first->waitClosed());

    const std::vector<unsigned short> link = components.ids();
    // The exact sequence is CONNECTED 1, CONNECTED 0, DISCONNECTED, CONNECTED 1: the old link is
    // reported down in full before the new one is reported up, so a listener never sees two links
    // at once.
    ASSERT_EQ(4u, link.size());
    EXPECT_EQ(Signal::CONNECTED, link[0]);
    EXPECT_EQ(Signal::CONNECTED, link[1]);
    EXPECT_EQ(Signal::DISCONNECTED, link[2]);
    EXPECT_EQ(Signal::CONNECTED, link[3]);
    const std::vector<Var> states = components.values(Signal::CONNECTED);
    EXPECT_EQ(1, states[0].toInt32Type());
    EXPECT_EQ(0, states[1].toInt32Type());
    EXPECT_EQ(1, states[2].toInt32Type());

    controller->__signal(Signal::ZEZ_SPE_SENSING_REQ, Var(Var::CharType));
    EXPECT_TRUE(second->received.waitCount(Signal::ZEZ_SPE_SENSING_REQ, 1));
    EXPECT_EQ(0u, first->received.count(Signal::ZEZ_SPE_SENSING_REQ));
}

TEST_F(SpeServerTest, WhatIsRoutedWhileNoPeerIsThereIsLost) {
    controller->__signal(Signal::ZEZ_SPE_STANDBY_REQ, Var(Var::CharType));
    // Without this wait the standby request could still be queued when the peer connects, and
    // would then be delivered.
    drain(*spe);
    auto peer = connectPeer();
    controller->__signal(Signal::ZEZ_SPE_SENSING_REQ, Var(Var::CharType));
    // The later request serves as a marker: a standby request kept for the peer would have arrived
    // ahead of it.
    ASSERT_TRUE(peer->received.waitCount(Signal::ZEZ_SPE_SENSING_REQ, 1));
    EXPECT_EQ(0u, peer->received.count(Signal::ZEZ_SPE_STANDBY_REQ));
}

// A frame whose payload does not decode must not cost the link.
TEST_F(SpeServerTest, AMalformedFrameIsDroppedAndTheLinkGoesOn) {
    // A raw peer writes the bytes as given, which allows a payload length that does not fit its
    // type.
    RawPeer peer(spe->socketPath());
    ASSERT_TRUE(peer.connected);
    ASSERT_TRUE(components.waitCount(Signal::CONNECTED, 1));
    // An Int32 of two bytes, then a good one.
    ASSERT_TRUE(peer.write(RawPeer::frame(Signal::SPE_ZEZ_MODEREADY, Var::Int32Type, {1, 0})));
    ASSERT_TRUE(
        peer.write(RawPeer::frame(Signal::SPE_ZEZ_MODEREADY, Var::Int32Type, {5, 0, 0, 0})));
    ASSERT_TRUE(components.waitCount(Signal::SPE_ZEZ_MODEREADY, 1));
    // The first recorded value must be the 5 of the good frame (bytes 5, 0, 0, 0, lowest first);
    // had the short frame been emitted in any form, it would stand at this place.
    EXPECT_EQ(5, components.values(Signal::SPE_ZEZ_MODEREADY).at(0).toInt32Type());
    EXPECT_EQ(0u, components.count(Signal::DISCONNECTED));
}

TEST_F(SpeServerTest, TheSocketIsOwnerOnly) {
    struct stat info {};
    // There is no wait here, so the test relies on the socket existing once start() has returned.
    // The path goes through ZELSystemPath because the socket's name is not necessarily its place
    // on the disk.
    ASSERT_EQ(0, ::stat(ZELSystemPath(spe->socketPath()).c_str(), &info));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask removes the file type bits, leaving the permissions to compare.
    EXPECT_EQ(0600u, info.st_mode & 0777);
}

// Runs the panel server with one panel already connected. Here spe is a plain signaller that plays
// the source of measured values, not the server of the fixture above.
class PanelServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        lcp = std::make_shared<LCP_Proxy>(spe, socketName("lcp"));
        lcp->bind(components.connection());
        // Two sources are passed as null on purpose: the server has to skip them and still route
        // the others.
        lcp->init(controller, eventLog, nullptr, alarms, relay, nullptr);
        lcp->start();
        peer = connectPanel(0);
    }
    void TearDown() override {
        peer.reset();
        shutDown(lcp);
    }

    std::unique_ptr<FakePeer> connectPanel(std::size_t acceptedBefore) {
        auto panel = std::make_unique<FakePeer>(lcp->socketPath());
        EXPECT_TRUE(panel->waitConnected());
        // Replacing a panel adds two CONNECTED signals, 0 for the old link and 1 for the new one.
        // So the first panel waits for 1 signal and the second for 2 * 1 + 1 = 3.
        EXPECT_TRUE(components.waitCount(Signal::CONNECTED, 2 * acceptedBefore + 1));
        return panel;
    }

    // Sends a request and waits until the panel server has handled it (a marker that is
    // re-emitted follows it through the same queue).
    void request(unsigned short id, const Var& value) {
        // Counted before sending, so markers of earlier calls are not mistaken for this one. Each
        // call leaves one more marker in the recorder, which tests that count signals must allow
        // for.
        const std::size_t seen = components.count(Signal::USER_ZEZ_GET_ALARM_STATES);
        ASSERT_TRUE(peer->send(id, value));
        ASSERT_TRUE(peer->send(Signal::USER_ZEZ_GET_ALARM_STATES, Var(Var::CharType)));
        ASSERT_TRUE(components.waitCount(Signal::USER_ZEZ_GET_ALARM_STATES, seen + 1));
    }

    // Emits one round of measured values and waits until the panel got the marker behind it.
    void measuredRound() {
        // The marker comes from another source but passes through the same server to the same
        // panel, behind the three values. Once it is here, a value that has not arrived was not
        // forwarded, so a count of zero can be checked without a delay.
        const std::size_t seen = peer->received.count(Signal::ZEZ_USER_STATE_CHANGED);
        spe->__signal(Signal::SPE_ZEZ_TEMPERATURE, Var(std::string("t")));
        spe->__signal(Signal::SPE_ZEZ_PRESSURE, Var(std::string("p")));
        spe->__signal(Signal::SPE_ZEZ_CONCENTRATION, Var(std::string("c")));
        controller->__signal(Signal::ZEZ_USER_STATE_CHANGED, Var(2));
        ASSERT_TRUE(peer->received.waitCount(Signal::ZEZ_USER_STATE_CHANGED, seen + 1));
    }

    std::shared_ptr<Signaller> spe = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> controller = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> eventLog = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> alarms = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> relay = std::make_shared<Signaller>();
    Recorder components;
    std::shared_ptr<LCP_Proxy> lcp;
    std::unique_ptr<FakePeer> peer;
};

TEST_F(PanelServerTest, RoutesEachSourceAndSkipsTheMissingOnes) {
    spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA, Var(3));
    eventLog->__signal(Signal::ZEZ_EVENT, Var(std::string("event")));
    alarms->__signal(Signal::ZEZ_USER_GET_ALARM_STATES_ACK, Var(5));
    relay->__signal(Signal::ZEZ_USER_CONCENTRATION, Var(std::string("conc")));
    controller->__signal(Signal::ZEZ_USER_STATE_ACK, Var(4));
    // Emitted last, so its arrival means that the four signals before it have been written too.
    ASSERT_TRUE(peer->received.waitCount(Signal::ZEZ_USER_STATE_ACK, 1));
    for (unsigned short id :
         {Signal::SPE_ZEZ_CURRENT_TPA, Signal::ZEZ_EVENT, Signal::ZEZ_USER_GET_ALARM_STATES_ACK,
          Signal::ZEZ_USER_CONCENTRATION})
        EXPECT_EQ(1u, peer->received.count(id)) << Signal::getName(id);
}

TEST_F(PanelServerTest, ThousandsOfRecordRepliesAllReachThePanelInOrder) {
    constexpr int kReplies = 5000;
    for (int i = 0; i < kReplies; ++i)
        eventLog->__signal(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, Var(i));
    // A longer limit than the default, as 5000 frames have to cross the socket.
    ASSERT_TRUE(
        peer->received.waitCount(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK, kReplies, 30s));
    const std::vector<Var> values =
        peer->received.values(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK);
    // The payload is the running number, so a lost, doubled or swapped reply shows at its index;
    // ASSERT stops at the first mismatch instead of reporting thousands.
    for (int i = 0; i < kReplies; ++i)
        ASSERT_EQ(i, values[i].toInt32Type());
}

TEST_F(PanelServerTest, MeasuredValuesFlowOnlyWhileSubscribed) {
    measuredRound();
    EXPECT_EQ(0u, peer->received.count(Signal::ZEZ_LCP_TEMPERATURE));

    request(Signal::LCP_ZEZ_SUBSCRIBE_TEMP, Var(true));
    request(Signal::LCP_ZEZ_SUBSCRIBE_TEMP, Var(true)); // never bound twice
    measuredRound();
    // A second binding would have delivered the value twice in this round.
    EXPECT_EQ(1u, peer->received.count(Signal::ZEZ_LCP_TEMPERATURE));
    EXPECT_EQ(0u, peer->received.count(Signal::ZEZ_LCP_PRESS));
    // The panel gets measured values under the panel's own id, not under the one the source
    // emitted.
    EXPECT_EQ(0u, peer->received.count(Signal::SPE_ZEZ_TEMPERATURE));

    request(Signal::LCP_ZEZ_SUBSCRIBE_TEMP, Var(false));
    request(Signal::LCP_ZEZ_SUBSCRIBE_PRESS, Var(false)); // nothing to end
    measuredRound();
    // Still the one from the round before: the third round added nothing after the subscription
    // ended.
    EXPECT_EQ(1u, peer->received.count(Signal::ZEZ_LCP_TEMPERATURE));

    // The subscription requests are consumed; everything else is re-emitted.
    EXPECT_EQ(0u, components.count(Signal::LCP_ZEZ_SUBSCRIBE_TEMP));
    EXPECT_EQ(0u, components.count(Signal::LCP_ZEZ_SUBSCRIBE_PRESS));
    // One marker for each of the four request() calls above.
    EXPECT_EQ(4u, components.count(Signal::USER_ZEZ_GET_ALARM_STATES));
}

TEST_F(PanelServerTest, SubscriptionsOutliveAReconnection) {
    request(Signal::LCP_ZEZ_SUBSCRIBE_CONC, Var(true));
    // The new panel connects before the assignment destroys the old one, so the server sees a
    // replacement. The new peer starts with an empty record, and no subscription is sent again.
    peer = connectPanel(1);
    measuredRound();
    EXPECT_EQ(1u, peer->received.count(Signal::ZEZ_LCP_CONC));
    EXPECT_EQ("c", peer->received.values(Signal::ZEZ_LCP_CONC).at(0).toStringType());
}

TEST(CommandRunnerServerTest, RoutesTheClockRequestAndReemitsTheRestartNotice) {
    auto controller = std::make_shared<Signaller>();
    auto dateTime = std::make_shared<Signaller>();
    Recorder components;
    auto server = std::make_shared<SysRequestInterface>(socketName("sysrq"));
    server->bind(components.connection());
    server->init(controller, dateTime);
    server->start();

    dateTime->__signal(Signal::SYS_SET_HWCLOCK, Var(1)); // no peer yet: lost
    // Makes sure the first request is handled while there is still no peer; otherwise it could
    // reach the one connected below.
    drain(*server);
    {
        FakePeer peer(server->socketPath());
        ASSERT_TRUE(peer.waitConnected());
        ASSERT_TRUE(components.waitCount(Signal::CONNECTED, 1));
        dateTime->__signal(Signal::SYS_SET_HWCLOCK, Var(2));
        ASSERT_TRUE(peer.received.waitCount(Signal::SYS_SET_HWCLOCK, 1));
        // The first value received is 2, which shows that the earlier 1 was dropped and not kept
        // for the peer.
        EXPECT_EQ(2, peer.received.values(Signal::SYS_SET_HWCLOCK).at(0).toInt32Type());

        ASSERT_TRUE(peer.send(Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(4)));
        ASSERT_TRUE(components.waitCount(Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT, 1));
        EXPECT_EQ(
            4, components.values(Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT).at(0).toInt32Type());
    }
    shutDown(server);
}

} // namespace

} // namespace single_peer_servers_test
