// The event-log service through plain signallers standing in for the controller, the two
// links, the alarm server and the measurement-log service, on a small ring of event files.

#include "EventLog.h"
#include "EventLogTestSupport.h"

#include "basis/ByteStream.h"
#include "basis/Signal.h"
#include "journal/BasicEventLog.h"
#include "journal/EventFile.h"
#include "records/EventMsg.h"
#include "records/TimeStamp.h"
#include "simcommon/TestFileSystems.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace eventlog_test {

namespace {

using namespace logtest;
using EventReply = Reply<EventMsg>;

constexpr std::int32_t BaseTime = 1700000000;
constexpr EventMsg::Code SeqCode = 0x70002023; // two int32: slot 0 carries a sequence number

EventMsg event(int seq) {
    EventMsg e(TimeStamp(BaseTime + seq), noPosition(), SeqCode);
    e.setInt32(0, seq);
    e.setInt32(1, 7);
    return e;
}

ByteBuf wire(const EventMsg& e) {
    ByteBuf b(128);
    ByteStream out(&b);
    out << e;
    out.flush();
    return b;
}

class EventLogTest : public ::testing::Test {
protected:
    // The service's subject is not what a power cut leaves: its syncs (the spare files grown in
    // the background) cost nothing. First member: in place until the service and its store are
    // gone.
    sim::InstalledFileSystem quickSyncs{sim::noSyncFileSystem()};

    // A ring of `files` files of `perFile` records, holding `existing` events before the
    // service starts.
    void start(unsigned perFile = 2100, unsigned files = 3, int existing = 0) {
        const std::string run = std::to_string(++runs);
        store = JRN::EventFile::makeStore(
            {freshDir("data" + run), freshDir("backup" + run), perFile, files});
        if (existing > 0) {
            JRN::BasicEventLog before(store);
            before.SetEnabled(true);
            for (int i = 0; i < existing; ++i)
                before.writeRecord(event(i));
        }
        service = std::make_shared<ZEZ_KAR2204::EventLog>(controller, activeSet, store);
        recorder.attach(*service);
        service->init(serviceTool, panel, alarms, measurements);
        service->start();
    }

    void TearDown() override {
        if (service)
            service->quit();
    }

    std::pair<std::uint32_t, std::uint32_t> queryRange(Signaller& link) {
        const std::size_t before = recorder.count(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK);
        link.__signal(Signal::USER_ZEZ_GET_EVENT_LOG_RANGE, Var());
        EXPECT_TRUE(recorder.waitFor(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK, before + 1));
        return range(recorder.values(Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK).back());
    }

    // The replies of one records request; a range query behind it marks the end of them.
    std::vector<EventReply> queryRecords(const ByteBuf& request, unsigned short client) {
        recorder.clear();
        serviceTool->__signal(Signal::USER_ZEZ_GET_EVENT_LOG_RECORDS, Var(request));
        queryRange(*serviceTool);
        std::vector<EventReply> replies;
        for (const Var& v : recorder.values(Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK))
            replies.push_back(parseReply<EventMsg>(v, client));
        return replies;
    }

    Signaller controller;
    std::shared_ptr<ConfDb> activeSet = std::make_shared<ConfDb>("Current", false);
    std::shared_ptr<Signaller> serviceTool = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> panel = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> alarms = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> measurements = std::make_shared<Signaller>();
    std::shared_ptr<JRN::LogStore> store;
    Recorder recorder;
    std::shared_ptr<ZEZ_KAR2204::EventLog> service;
    int runs = 0;
};

TEST_F(EventLogTest, StartNoticeReportsTheLogAsFoundAndBecomesItsNewestRecord) {
    for (int existing : {0, 5}) {
        SCOPED_TRACE(existing);
        TearDown();
        service.reset();
        recorder.clear();
        start(2100, 3, existing);
        // Written and published in init, before the task runs.
        const std::vector<Var> events = recorder.values(Signal::ZEZ_EVENT);
        ASSERT_EQ(events.size(), 1u);
        ByteBuf bytes = events[0].toByteBufType();
        ByteStream in(&bytes);
        EventMsg notice;
        in >> notice;
        EXPECT_EQ(notice.code, ZEZ_KAR2204::EventLog::StartNotice);
        EXPECT_EQ(notice.int32(0), 0);
        EXPECT_EQ(notice.int32(1), existing);
        EXPECT_EQ(queryRange(*serviceTool),
                  std::make_pair(0u, static_cast<std::uint32_t>(existing + 1)));
        const std::vector<EventReply> last = queryRecords(
            recordsRequest(existing, 1, EventMsg::DefaultClient), EventMsg::DefaultClient);
        ASSERT_EQ(last.size(), 1u);
        ASSERT_EQ(last[0].records.size(), 1u);
        EXPECT_EQ(last[0].records[0].code, ZEZ_KAR2204::EventLog::StartNotice);
    }
}

TEST_F(EventLogTest, ProducersEventsAreWrittenAndRepublishedByteForByte) {
    start();
    recorder.clear();
    alarms->__signal(Signal::ZEZ_EVENT, Var(wire(event(100))));
    measurements->__signal(Signal::ZEZ_EVENT, Var(wire(event(101))));
    controller.__signal(Signal::ZEZ_EVENT, Var(wire(event(102))));
    // What a peer sends over a link is re-emitted by its server but is not bound here.
    panel->__signal(Signal::ZEZ_EVENT, Var(wire(event(900))));
    serviceTool->__signal(Signal::ZEZ_EVENT, Var(wire(event(901))));
    ASSERT_TRUE(recorder.waitFor(Signal::ZEZ_EVENT, 3));
    queryRange(*serviceTool); // the link events, queued before it, are not bound
    const std::vector<Var> events = recorder.values(Signal::ZEZ_EVENT);
    const std::vector<EventReply> replies = queryRecords(recordsRequest(1, 10, 62), 62);
    ASSERT_EQ(events.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(bytesOf(events[i]), bytesOf(Var(wire(event(100 + i))))) << i;
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].records.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(replies[0].records[i].int32(0), 100 + i);
}

TEST_F(EventLogTest, RecordsRepliesInBothRecordSizesAndChunks) {
    start(2100, 3, 2500); // 2501 records with the notice; file 0 holds 0..2099
    struct Case {
        const char* what;
        std::uint32_t first, count;
        int client;                                                   // -1: no client field
        std::vector<std::pair<std::uint32_t, std::uint32_t>> replies; // first, n
    };
    const Case cases[] = {
        {"three chunks in one file", 0, 2000, -1, {{0, 716}, {716, 716}, {1432, 568}}},
        {"full form", 0, 3, 62, {{0, 3}}},
        {"shorter at the end of a file", 1500, 1000, 62, {{1500, 600}, {2100, 400}}},
        {"clamped to the log", 2490, 50, 0, {{2490, 11}}},
        {"count 0", 10, 0, 62, {}},
        {"after the log", 2501, 5, 62, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned short client = c.client > 0 ? static_cast<unsigned short>(c.client) : 0;
        const std::vector<EventReply> replies =
            queryRecords(recordsRequest(c.first, c.count, c.client), client);
        ASSERT_EQ(replies.size(), c.replies.size());
        for (std::size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].first, c.replies[i].first);
            ASSERT_EQ(replies[i].n, c.replies[i].second);
            const std::size_t perRecord =
                5 + (client != 0 ? EventMsg::recordSize : EventMsg::BaseSize);
            EXPECT_EQ(replies[i].bytes, (client != 0 ? 10 : 8) + replies[i].n * perRecord);
            EXPECT_EQ(replies[i].sizeField, client != 0 ? 62 : -1);
            for (std::uint32_t k = 0; k < replies[i].n && replies[i].first + k < 2500; ++k)
                ASSERT_EQ(replies[i].records[k].int32(0), static_cast<int>(replies[i].first + k));
        }
    }
}

// A request may need more replies than any task queue holds (3000): they all go out, in
// order, from the one handler run.
TEST_F(EventLogTest, RequestWithMoreRepliesThanAQueueHoldsLosesNone) {
    constexpr int Files = 3001; // one more than a task queue holds
    start(1, Files, Files - 1); // one record per file, so one record per reply
    const std::vector<EventReply> replies =
        queryRecords(recordsRequest(0, Files, 62), EventMsg::DefaultClient);
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(Files));
    for (int i = 0; i < Files; ++i)
        ASSERT_EQ(replies[i].first, static_cast<std::uint32_t>(i));
}

TEST_F(EventLogTest, ClearAcknowledgesThenLogsTheEraseNotice) {
    start(2100, 3, 20);
    for (Signaller* link : {serviceTool.get(), panel.get()}) {
        recorder.clear();
        link->__signal(Signal::USER_ZEZ_EVENT_LOG_CLEAR, Var());
        ASSERT_TRUE(recorder.waitFor(Signal::ZEZ_EVENT));
        const std::vector<Emitted> order = recorder.all();
        ASSERT_EQ(order.size(), 2u);
        EXPECT_EQ(order[0].id, Signal::ZEZ_USER_EVENT_LOG_CLEAR_ACK);
        EXPECT_EQ(order[0].value.type, Var::CharType);
        EXPECT_EQ(order[1].id, Signal::ZEZ_EVENT);
        ByteBuf bytes = order[1].value.toByteBufType();
        ByteStream in(&bytes);
        EventMsg notice;
        in >> notice;
        EXPECT_EQ(notice.code, ZEZ_KAR2204::EventLog::EraseNotice);
        EXPECT_EQ(queryRange(*link), std::make_pair(0u, 1u));
    }
}

TEST_F(EventLogTest, EventThatDoesNotDecodeIsDroppedAndTheServiceGoesOn) {
    start();
    recorder.clear();
    const unsigned char shortBytes[] = {EventMsg::ClassId, 2, 0};
    alarms->__signal(Signal::ZEZ_EVENT, Var(ByteBuf(shortBytes, sizeof shortBytes)));
    alarms->__signal(Signal::ZEZ_EVENT, Var(12)); // not a byte buffer at all
    alarms->__signal(Signal::ZEZ_EVENT, Var(wire(event(5))));
    ASSERT_TRUE(recorder.waitFor(Signal::ZEZ_EVENT));
    EXPECT_EQ(queryRange(*serviceTool), std::make_pair(0u, 2u));
    EXPECT_EQ(recorder.count(Signal::ZEZ_EVENT), 1u);
}

// Written for one fault: the connections on the sources held the service and the service held
// its sources, so a stopped service and the links it was bound on were never freed.
TEST_F(EventLogTest, StoppedServiceIsFreedWithItsLastOwnerAndLetsGoOfItsSources) {
    start();
    const std::weak_ptr<ZEZ_KAR2204::EventLog> weak = service;
    const std::weak_ptr<Signaller> link = serviceTool;
    service->quit();
    service.reset();
    EXPECT_TRUE(weak.expired());
    serviceTool->__signal(Signal::USER_ZEZ_GET_EVENT_LOG_RANGE, Var()); // bound to nothing now
    controller.__signal(Signal::ZEZ_EVENT, Var(wire(event(1))));
    serviceTool.reset();
    EXPECT_TRUE(link.expired());
}

} // namespace

} // namespace eventlog_test
