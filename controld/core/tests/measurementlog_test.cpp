// The measurement-log service through plain signallers standing in for the controller, the
// signal-processor server, the two links and the concentration relay, on a small ring of
// measurement files.

#include "EventLogTestSupport.h"
#include "MeasurementLog.h"

#include "basis/ByteStream.h"
#include "basis/Signal.h"
#include "records/EventMsg.h"
#include "records/MeasuredKinds.h"
#include "records/MeasuredValue.h"
#include "records/MeasurementRecord.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace measurementlog_test {

namespace {

using namespace logtest;
using MR = MeasurementRecord;
namespace MT = Signal::MeasuredType;

template <class T> Var measuredValue(MT::Kind_t kind, float value) {
    T v(value);
    v.setKind(kind);
    ByteBuf b(64);
    ByteStream out(&b);
    out << v;
    out.flush();
    return Var(b);
}

template <class T> T decoded(const Var& value) {
    ByteBuf b = value.toByteBufType();
    ByteStream in(&b);
    T record;
    in >> record;
    return record;
}

class MeasurementLogTest : public ::testing::Test {
protected:
    void start(bool loggingEnabled = true, unsigned perFile = 100, unsigned files = 3) {
        activeSet->setValue(ConfDb::MeasurementLoggingEnabled, Var(loggingEnabled));
        store =
            JRN::MeasurementFile::makeStore({freshDir("data"), freshDir("backup"), perFile, files});
        service = std::make_shared<ZEZ_KAR2204::MeasurementLog>(activeSet, store);
        if (handClock)
            service->setClock([this] { return nowMs.load(); });
        recorder.attach(*service);
        service->init(controller, spe, serviceTool, panel, alarms, relay);
        service->start();
    }

    void TearDown() override {
        if (service)
            service->quit();
    }

    // Returns once everything emitted before has been handled: a range query queued behind it.
    std::pair<std::uint32_t, std::uint32_t> queryRange(Signaller& link) {
        const std::size_t before = recorder.count(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK);
        link.__signal(Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RANGE, Var());
        EXPECT_TRUE(recorder.waitFor(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK, before + 1));
        return range(recorder.values(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK).back());
    }

    std::vector<MR> published() {
        std::vector<MR> out;
        for (const Var& v : recorder.values(Signal::ZEZ_MEASUREMENT))
            out.push_back(decoded<MR>(v));
        return out;
    }

    std::vector<MR> stored(std::uint32_t first, std::uint32_t count) {
        const std::size_t before = recorder.count(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK);
        serviceTool->__signal(Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS,
                              Var(recordsRequest(first, count, MR::recordSize)));
        queryRange(*serviceTool);
        std::vector<MR> out;
        const std::vector<Var> replies =
            recorder.values(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK);
        for (std::size_t i = before; i < replies.size(); ++i)
            for (const MR& r : parseReply<MR>(replies[i], MR::recordSize).records)
                out.push_back(r);
        return out;
    }

    void mode(int m) { controller->__signal(Signal::ZEZ_USER_STATE_CHANGED, Var(m)); }
    // An announcement as the controller delivers it: straight from the signal processor, and
    // then again through the concentration relay.
    void sample(int point) {
        spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(point));
        relay->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(point));
    }

    std::shared_ptr<ConfDb> activeSet = std::make_shared<ConfDb>("Current", false);
    std::shared_ptr<Signaller> controller = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> spe = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> serviceTool = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> panel = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> alarms = std::make_shared<Signaller>();
    std::shared_ptr<Signaller> relay = std::make_shared<Signaller>();
    std::shared_ptr<JRN::LogStore> store;
    bool handClock = false;             // set before start()
    std::atomic<std::int64_t> nowMs{0}; // the service's clock with handClock
    Recorder recorder;
    std::shared_ptr<ZEZ_KAR2204::MeasurementLog> service;
};

TEST_F(MeasurementLogTest, StartNoticeCarriesTheLogAsFound) {
    start();
    const std::vector<Var> events = recorder.values(Signal::ZEZ_EVENT);
    ASSERT_EQ(events.size(), 1u);
    const EventMsg notice = decoded<EventMsg>(events[0]);
    EXPECT_EQ(notice.code, ZEZ_KAR2204::MeasurementLog::StartNotice);
    EXPECT_EQ(notice.int32(0), 0);
    EXPECT_EQ(notice.int32(1), 0);
}

TEST_F(MeasurementLogTest, SamplingStartWritesTheCurrentRecordOnlyWhileSensing) {
    start();
    sample(1); // mode 0 from construction: nothing
    spe->__signal(Signal::SPE_ZEZ_TEMPERATURE,
                  measuredValue<Temperature>(MT::TEMPERATURE_BOARD, 41.5f));
    spe->__signal(Signal::SPE_ZEZ_PRESSURE, measuredValue<Pressure>(MT::PRESSURE_SP2, 870.0f));
    mode(1); // clears everything but the system temperature
    spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA, Var(3));
    spe->__signal(Signal::SPE_ZEZ_TEMPERATURE,
                  measuredValue<Temperature>(MT::TEMPERATURE_SP3, 12.25f));
    spe->__signal(Signal::SPE_ZEZ_FLOW_SWITCH, Var(true));
    relay->__signal(Signal::ZEZ_USER_CONCENTRATION,
                    measuredValue<Concentration>(MT::CONC_TURBIDITY, 4.5f));
    sample(3); // starting: nothing
    controller->__signal(Signal::ZEZ_USER_STATE_ACK, Var(2));
    sample(3);
    sample(3); // no new values: the same record again, stamped anew
    EXPECT_EQ(queryRange(*serviceTool), std::make_pair(0u, 2u));

    const std::vector<MR> records = published();
    ASSERT_EQ(records.size(), 2u);
    const std::vector<MR> inLog = stored(0, 10);
    ASSERT_EQ(inLog.size(), 2u);
    for (const MR& r : {records[0], records[1], inLog[0], inLog[1]}) {
        EXPECT_EQ(r.value(MR::SAMPLE_POINT), 3.0f);
        EXPECT_EQ(r.value(MR::SYSTEM_TEMPERATURE), 41.5f);
        EXPECT_EQ(r.value(MR::TEMPERATURE_SP3), 12.25f);
        EXPECT_EQ(r.value(MR::FLOW_SWITCH), 1.0f);
        EXPECT_EQ(r.value(MR::TURBIDITY), 4.5f);
        EXPECT_EQ(r.value(MR::STATE), 2.0f);
        EXPECT_TRUE(std::isnan(r.value(MR::PRESSURE_SP2))); // received before mode 1
        EXPECT_TRUE(std::isnan(r.value(MR::PH)));
        EXPECT_TRUE(std::isnan(r.getLocation().position[0]));
        EXPECT_GT(r.getTimeStamp().seconds, 0);
    }
    EXPECT_EQ(inLog[1].value(MR::SAMPLE_POINT), records[1].value(MR::SAMPLE_POINT));

    // Stopping clears the values again; a later sensing does not bring them back.
    recorder.clear();
    mode(3);
    mode(2);
    sample(3);
    queryRange(*serviceTool);
    const std::vector<MR> after = published();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(std::isnan(after[0].value(MR::SAMPLE_POINT)));
    EXPECT_TRUE(std::isnan(after[0].value(MR::TURBIDITY)));
    EXPECT_EQ(after[0].value(MR::SYSTEM_TEMPERATURE), 41.5f);

    // A mode outside 0-6 keeps the values and stops the writing until a known mode comes.
    for (int unknown : {7, -5}) {
        recorder.clear();
        spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA, Var(4));
        mode(unknown);
        sample(4);
        mode(2);
        sample(4);
        queryRange(*serviceTool);
        const std::vector<MR> kept = published();
        ASSERT_EQ(kept.size(), 1u) << unknown;
        EXPECT_EQ(kept[0].value(MR::SAMPLE_POINT), 4.0f);
    }
}

// Written for a real fault: the record was written when the announcement came straight from
// the signal processor, while the period's concentrations were still on their way through the
// relay, so a record held the previous point's water. Each half of the record is taken at its
// own copy of the announcement, whichever path is late.
TEST_F(MeasurementLogTest, RecordHoldsItsOwnPeriodsValuesWhicheverPathIsLate) {
    start();
    mode(2);
    auto point = [&](int n) { spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA, Var(n)); };
    auto water = [&](float turbidity, float ph) {
        relay->__signal(Signal::ZEZ_USER_CONCENTRATION,
                        measuredValue<Concentration>(MT::CONC_TURBIDITY, turbidity));
        relay->__signal(Signal::ZEZ_USER_CONCENTRATION,
                        measuredValue<Concentration>(MT::CONC_PH, ph));
    };
    auto direct = [&](int next) { spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(next)); };
    auto relayed = [&](int next) {
        relay->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(next));
    };

    // Point 1, both halves in order.
    point(1);
    water(1.0f, 7.1f);
    sample(2);
    // Point 2: the relay is late, its values come after the direct announcement.
    point(2);
    direct(3);
    water(2.0f, 7.2f);
    relayed(3);
    // Point 3: the direct path is late; the next point's first values already passed the relay.
    water(3.0f, 7.3f);
    relayed(4);
    water(4.0f, 7.4f);
    point(3);
    direct(4);
    // Point 4: two announcements behind on the relay, then both come.
    point(4);
    direct(1);
    point(1);
    direct(2);
    relayed(1);
    water(5.0f, -1.0f);
    relayed(2);
    queryRange(*serviceTool);

    const std::vector<MR> records = published();
    ASSERT_EQ(records.size(), 5u);
    const float expected[][3] = {
        {1, 1.0f, 7.1f}, {2, 2.0f, 7.2f}, {3, 3.0f, 7.3f}, {4, 4.0f, 7.4f}, {1, 5.0f, NAN}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].value(MR::SAMPLE_POINT), expected[i][0]);
        EXPECT_EQ(records[i].value(MR::TURBIDITY), expected[i][1]);
        if (std::isnan(expected[i][2]))
            EXPECT_TRUE(std::isnan(records[i].value(MR::PH)));
        else
            EXPECT_EQ(records[i].value(MR::PH), expected[i][2]);
    }
}

TEST_F(MeasurementLogTest, ValuesGoToTheirSlotsByKind) {
    start();
    mode(2);
    struct Case {
        unsigned short signal;
        Var value;
        MR::ValueKind slot;
        float stored; // NaN: stays unset
    };
    const Case cases[] = {
        {Signal::SPE_ZEZ_TEMPERATURE, measuredValue<Temperature>(MT::TEMPERATURE_HVR, 18.0f),
         MR::TEMPERATURE, 18.0f},
        {Signal::SPE_ZEZ_TEMPERATURE, measuredValue<Temperature>(MT::TEMPERATURE_SP1, 9.5f),
         MR::TEMPERATURE_SP1, 9.5f},
        {Signal::SPE_ZEZ_PRESSURE, measuredValue<Pressure>(MT::PRESSURE_SP4, 1013.0f),
         MR::PRESSURE_SP4, 1013.0f},
        {Signal::ZEZ_USER_CONCENTRATION, measuredValue<Concentration>(MT::CONC_RAW_PAH, -0.3f),
         MR::PAH, 0.0f},
        {Signal::ZEZ_USER_CONCENTRATION, measuredValue<Concentration>(MT::CONC_PAH_PHE, 2.5f),
         MR::CORRECTED_PAH, 2.5f},
        {Signal::ZEZ_USER_CONCENTRATION, measuredValue<Concentration>(MT::CONC_PH, 7.75f), MR::PH,
         7.75f},
        {Signal::ZEZ_USER_CONCENTRATION, measuredValue<Concentration>(MT::CONC_PAH, 99.0f),
         MR::CORRECTED_PAH, 2.5f}, // ignored: the corrected PAH above stays
        {Signal::SPE_ZEZ_FLOW_SWITCH, Var(false), MR::FLOW_SWITCH, 0.0f},
    };
    for (const Case& c : cases)
        (c.signal == Signal::ZEZ_USER_CONCENTRATION ? relay : spe)->__signal(c.signal, c.value);

    testing::internal::CaptureStderr();
    spe->__signal(Signal::SPE_ZEZ_PRESSURE, measuredValue<Pressure>(MT::Kind_t(0x10007), 5.5f));
    relay->__signal(Signal::ZEZ_USER_CONCENTRATION,
                    measuredValue<Concentration>(MT::Kind_t(0x40001), 1.0f));
    spe->__signal(Signal::SPE_ZEZ_TEMPERATURE,
                  measuredValue<Temperature>(MT::Kind_t(0x20002), 1.0f));
    sample(1);
    queryRange(*serviceTool);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("PLEASE IMPLEMENT! Unknown pressure type: 65543 (5.500000)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Got new measurement concentration"), std::string::npos);

    const std::vector<MR> records = published();
    ASSERT_EQ(records.size(), 1u);
    for (const Case& c : cases)
        EXPECT_EQ(records[0].value(c.slot), c.stored) << c.slot;
    for (MR::ValueKind untouched : {MR::SAMPLE_POINT, MR::TURBIDITY, MR::SYSTEM_TEMPERATURE,
                                    MR::TEMPERATURE_SP2, MR::PRESSURE_SP1})
        EXPECT_TRUE(std::isnan(records[0].value(untouched))) << untouched;
}

// Written for a real fault: the signal processor's "no value" (-1) of a dead sensor was
// stored as a reading of 0 (pH 0, turbidity 0, PAH 0). It is stored as no value.
TEST_F(MeasurementLogTest, NoValueIsStoredAsNoValue) {
    start();
    mode(2);
    for (MT::Kind_t kind : {MT::CONC_PH, MT::CONC_TURBIDITY, MT::CONC_RAW_PAH, MT::CONC_PAH_PHE})
        relay->__signal(Signal::ZEZ_USER_CONCENTRATION, measuredValue<Concentration>(kind, -1.0f));
    queryRange(*serviceTool); // the queued values are in
    sample(1);
    // A reading again replaces it.
    relay->__signal(Signal::ZEZ_USER_CONCENTRATION,
                    measuredValue<Concentration>(MT::CONC_PH, 7.5f));
    queryRange(*serviceTool);
    sample(1);
    queryRange(*serviceTool);
    const std::vector<MR> records = published();
    ASSERT_EQ(records.size(), 2u);
    for (MR::ValueKind slot : {MR::PH, MR::TURBIDITY, MR::PAH, MR::CORRECTED_PAH})
        EXPECT_TRUE(std::isnan(records[0].value(slot))) << slot;
    EXPECT_EQ(records[1].value(MR::PH), 7.5f);
    EXPECT_TRUE(std::isnan(records[1].value(MR::TURBIDITY)));
}

TEST_F(MeasurementLogTest, LoggingDisabledAtConstructionStillPublishes) {
    start(false);
    mode(2);
    sample(1);
    EXPECT_EQ(queryRange(*serviceTool), std::make_pair(0u, 0u));
    EXPECT_EQ(published().size(), 1u);
}

TEST_F(MeasurementLogTest, ClearSendsTheEraseNoticeBeforeTheAcknowledgement) {
    start();
    mode(2);
    sample(1);
    sample(2);
    for (Signaller* link : {serviceTool.get(), panel.get()}) {
        EXPECT_NE(queryRange(*link).second, 0u);
        recorder.clear();
        link->__signal(Signal::USER_ZEZ_MEASUREMENT_LOG_CLEAR, Var());
        ASSERT_TRUE(recorder.waitFor(Signal::ZEZ_USER_MEASUREMENT_LOG_CLEAR_ACK));
        const std::vector<Emitted> order = recorder.all();
        ASSERT_EQ(order.size(), 2u);
        EXPECT_EQ(order[0].id, Signal::ZEZ_EVENT);
        EXPECT_EQ(decoded<EventMsg>(order[0].value).code, ZEZ_KAR2204::MeasurementLog::EraseNotice);
        EXPECT_EQ(order[1].id, Signal::ZEZ_USER_MEASUREMENT_LOG_CLEAR_ACK);
        EXPECT_EQ(order[1].value.type, Var::CharType);
        EXPECT_EQ(queryRange(*link), std::make_pair(0u, 0u));
        sample(3);
    }
}

TEST_F(MeasurementLogTest, FillWritesOneFileOfRecordsEndingNowAndSendsNothing) {
    start(true, 50, 3);
    spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA, Var(2));
    panel->__signal(Signal::USER_ZEZ_MEASUREMENT_LOG_FILL, Var()); // the panel may not fill
    EXPECT_EQ(queryRange(*serviceTool), std::make_pair(0u, 0u));

    recorder.clear();
    const std::time_t before = std::time(nullptr);
    serviceTool->__signal(Signal::USER_ZEZ_MEASUREMENT_LOG_FILL, Var());
    EXPECT_EQ(queryRange(*serviceTool), std::make_pair(0u, 50u));
    const std::time_t after = std::time(nullptr);
    const std::vector<MR> records = stored(0, 50);
    ASSERT_EQ(records.size(), 50u);
    EXPECT_GE(records.back().getTimeStamp().seconds, before);
    EXPECT_LE(records.back().getTimeStamp().seconds, after);
    for (std::size_t i = 1; i < records.size(); ++i)
        ASSERT_EQ(records[i].getTimeStamp().seconds, records[i - 1].getTimeStamp().seconds + 1);
    EXPECT_EQ(records[0].value(MR::SAMPLE_POINT), 2.0f);
    for (unsigned short id :
         {Signal::ZEZ_MEASUREMENT, Signal::ZEZ_EVENT, Signal::ZEZ_USER_MEASUREMENT_LOG_CLEAR_ACK})
        EXPECT_EQ(recorder.count(id), 0u) << id;
}

TEST_F(MeasurementLogTest, DateRangeInEitherOrderAnswersTheSame) {
    start(true, 50, 3);
    serviceTool->__signal(Signal::USER_ZEZ_MEASUREMENT_LOG_FILL, Var());
    const std::vector<MR> records = stored(0, 50);
    ASSERT_EQ(records.size(), 50u);
    const std::uint32_t t10 = records[10].getTimeStamp().seconds;
    const std::uint32_t t30 = records[30].getTimeStamp().seconds;
    for (auto times : {std::make_pair(t10, t30), std::make_pair(t30, t10)}) {
        recorder.clear();
        unsigned char request[8];
        for (int i = 0; i < 4; ++i) {
            request[i] = static_cast<unsigned char>(times.first >> (8 * i));
            request[4 + i] = static_cast<unsigned char>(times.second >> (8 * i));
        }
        panel->__signal(Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES,
                        Var(ByteBuf(request, sizeof request)));
        ASSERT_TRUE(recorder.waitFor(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK));
        EXPECT_EQ(range(recorder.values(Signal::ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK)[0]),
                  std::make_pair(10u, 20u));
    }
}

// Intake must never wait behind an export that holds the log (the export of a big log to a
// slow USB stick takes long): an export blocked while writing, holding the log's lock, must
// not stop the signal processor's and the controller's emissions.
TEST_F(MeasurementLogTest, IntakeDoesNotWaitBehindAnExportHoldingTheLog) {
    start(true, 2000, 2);
    serviceTool->__signal(Signal::USER_ZEZ_MEASUREMENT_LOG_FILL, Var());
    ASSERT_EQ(queryRange(*serviceTool), std::make_pair(0u, 2000u));

    const std::string fifo = freshDir("usb") + "/Measurementlog.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int pipeBytes = fcntl(reader, F_GETPIPE_SZ);
    std::atomic<bool> exported{false};
    std::thread exporter([&] { exported = service->SaveToFile(fifo.c_str(), 0, LONG_MAX); });
    // The export now blocks on a full pipe, holding the log's lock.
    auto pending = [&] {
        int n = 0;
        ioctl(reader, FIONREAD, &n);
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pending() < pipeBytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(pending(), pipeBytes); // on failure the threads are still joined below

    std::atomic<bool> emitted{false};
    std::thread intake([&] {
        spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA, Var(4));
        mode(2);
        sample(4);
        emitted = true;
    });
    bool returned = false;
    const auto intakeDeadline = std::chrono::steady_clock::now() + 10s;
    while (!(returned = emitted.load()) && std::chrono::steady_clock::now() < intakeDeadline)
        std::this_thread::yield();
    EXPECT_TRUE(returned);

    // Drain the pipe; the export completes and the queued sampling start is written.
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(reader, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0)
            std::this_thread::yield();
    }
    exporter.join();
    intake.join();
    close(reader);
    EXPECT_TRUE(exported.load());
    ASSERT_TRUE(recorder.waitFor(Signal::ZEZ_MEASUREMENT));
    EXPECT_EQ(published().back().value(MR::SAMPLE_POINT), 4.0f);
}

// Written for one fault: the connections on the sources held the service and the service held
// its sources, so a stopped service and the links it was bound on were never freed.
TEST_F(MeasurementLogTest, StoppedServiceIsFreedWithItsLastOwnerAndLetsGoOfItsSources) {
    start();
    const std::weak_ptr<ZEZ_KAR2204::MeasurementLog> weak = service;
    const std::weak_ptr<Signaller> link = spe;
    service->quit();
    service.reset();
    EXPECT_TRUE(weak.expired());
    sample(1); // bound to nothing now
    spe.reset();
    EXPECT_TRUE(link.expired());
}

// Written for a real fault: a temperature or pressure without a value (the pH sensor unusable,
// a point in alarm) was logged as -1, a believable seawater temperature. It is stored as no
// value, like the concentrations.
TEST_F(MeasurementLogTest, MissingTemperatureAndPressureAreStoredAsNoValue) {
    start();
    mode(2);
    struct Value {
        unsigned short signal;
        MT::Kind_t kind;
        MR::ValueKind slot;
    };
    const Value values[] = {
        {Signal::SPE_ZEZ_TEMPERATURE, MT::TEMPERATURE_HVR, MR::TEMPERATURE},
        {Signal::SPE_ZEZ_TEMPERATURE, MT::TEMPERATURE_SP1, MR::TEMPERATURE_SP1},
        {Signal::SPE_ZEZ_TEMPERATURE, MT::TEMPERATURE_SP4, MR::TEMPERATURE_SP4},
        {Signal::SPE_ZEZ_PRESSURE, MT::PRESSURE_SP1, MR::PRESSURE_SP1},
        {Signal::SPE_ZEZ_PRESSURE, MT::PRESSURE_SP3, MR::PRESSURE_SP3},
    };
    auto send = [this](const Value& v, float value) {
        spe->__signal(v.signal, v.signal == Signal::SPE_ZEZ_PRESSURE
                                    ? measuredValue<Pressure>(v.kind, value)
                                    : measuredValue<Temperature>(v.kind, value));
    };
    for (const Value& v : values)
        send(v, -1.0f);
    queryRange(*serviceTool);
    sample(1);
    // Readings replace it, a negative one included.
    for (const Value& v : values)
        send(v, -0.5f);
    queryRange(*serviceTool);
    sample(2);
    queryRange(*serviceTool);
    const std::vector<MR> records = published();
    ASSERT_EQ(records.size(), 2u);
    for (const Value& v : values) {
        EXPECT_TRUE(std::isnan(records[0].value(v.slot))) << v.slot;
        EXPECT_EQ(records[1].value(v.slot), -0.5f) << v.slot;
    }
}

} // namespace

} // namespace measurementlog_test

namespace measurementlog_test {

namespace {

// The water of one period, as the relay passes it, and its point, as the signal processor
// reports it.
struct Period {
    int point;
    float turbidity;
};

} // namespace

// Written for a real fault: the halves of the announcements were paired in arrival order, so
// with one relayed copy left out (a post dropped at a full queue) every later record held the
// next point's water. The halves are paired by point, and by time among halves of one point.
TEST_F(MeasurementLogTest, ALostCopyOfAnAnnouncementCostsOneRecordAndShiftsNoOther) {
    handClock = true;
    start();
    mode(2);
    auto run = [&](const std::vector<Period>& periods, std::size_t lostAt) {
        for (std::size_t i = 0; i < periods.size(); ++i) {
            const Period& p = periods[i];
            spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA, Var(p.point));
            relay->__signal(Signal::ZEZ_USER_CONCENTRATION,
                            measuredValue<Concentration>(MT::CONC_TURBIDITY, p.turbidity));
            const int next = periods[(i + 1) % periods.size()].point;
            spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(next));
            if (i != lostAt)
                relay->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(next));
            queryRange(*serviceTool);
            nowMs += 1000; // one period
        }
    };
    struct Case {
        const char* name;
        std::vector<Period> periods;
    } cases[] = {
        {"four points", {{1, 1.0f}, {2, 2.0f}, {3, 3.0f}, {4, 4.0f}, {1, 5.0f}, {2, 6.0f}}},
        {"one point", {{3, 1.0f}, {3, 2.0f}, {3, 3.0f}, {3, 4.0f}, {3, 5.0f}, {3, 6.0f}}},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.periods, 1); // the second period's relayed copy is lost
        const std::vector<MR> all = published();
        const std::vector<MR> records(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        // Every period but the one whose copy was lost, each with its own water.
        ASSERT_EQ(records.size(), c.periods.size() - 1);
        for (std::size_t i = 0, k = 0; i < c.periods.size(); ++i) {
            if (i == 1)
                continue;
            SCOPED_TRACE(i);
            EXPECT_EQ(records[k].value(MR::SAMPLE_POINT), c.periods[i].point);
            EXPECT_EQ(records[k].value(MR::TURBIDITY), c.periods[i].turbidity);
            ++k;
        }
    }
}

// Written for a real fault: at 1 s sampling the first period end could reach the log before
// the controller's change to sensing, which comes through the controller's thread: the first
// period of a start was then not logged. Whether a period is logged follows the signal
// processor's own order of its mode and announcements.
TEST_F(MeasurementLogTest, APeriodSampledWhileSensingIsLoggedWhicheverReportComesFirst) {
    start();
    auto speMode = [&](int m) { spe->__signal(Signal::SPE_ZEZ_MODEREADY, Var(m)); };
    auto water = [&](float turbidity) {
        relay->__signal(Signal::ZEZ_USER_CONCENTRATION,
                        measuredValue<Concentration>(MT::CONC_TURBIDITY, turbidity));
    };
    // A start: the controller reports starting, the signal processor opens its run.
    mode(1);
    speMode(1);
    sample(1); // the run's opening: no period has been sampled yet
    water(1.0f);
    sample(2); // the first period's end, ahead of the controller's sensing
    mode(2);
    water(2.0f);
    sample(1);
    queryRange(*serviceTool);
    std::vector<MR> records = published();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].value(MR::TURBIDITY), 1.0f);
    EXPECT_EQ(records[0].value(MR::STATE), 2.0f);
    EXPECT_EQ(records[1].value(MR::TURBIDITY), 2.0f);

    // A stop and a start at once: the controller still says sensing when the new run opens.
    speMode(3);
    speMode(0);
    speMode(1);
    sample(1);
    mode(3);
    mode(0);
    mode(1);
    queryRange(*serviceTool);
    EXPECT_EQ(published().size(), 2u);
    // Neither starting nor sensing at the controller: nothing is logged.
    mode(0);
    sample(2);
    queryRange(*serviceTool);
    EXPECT_EQ(published().size(), 2u);
}

} // namespace measurementlog_test

namespace measurementlog_test {

namespace {

// The signal processor and the controller as the service meets them over a run: each period
// ends with the announcement of the next point, whose two copies come straight and through the
// relay. A period's direct values (point, water temperature) and its relayed water (turbidity)
// both carry its number, so a record shows which period each half came from.
class MeasurementRunTest : public MeasurementLogTest {
protected:
    void speMode(int m) { spe->__signal(Signal::SPE_ZEZ_MODEREADY, Var(m)); }
    // The signal processor's report, then the controller's, which follows it.
    void bothModes(int m) {
        speMode(m);
        mode(m);
    }
    void link(bool up) {
        spe->__signal(Signal::CONNECTED, Var(up ? 1 : 0));
        if (!up)
            spe->__signal(Signal::DISCONNECTED, Var(0));
    }
    void directValues(int point, int period) {
        spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA, Var(point));
        spe->__signal(Signal::SPE_ZEZ_TEMPERATURE,
                      measuredValue<Temperature>(MT::TEMPERATURE_HVR, static_cast<float>(period)));
    }
    void water(int period) {
        relay->__signal(
            Signal::ZEZ_USER_CONCENTRATION,
            measuredValue<Concentration>(MT::CONC_TURBIDITY, static_cast<float>(period)));
    }
    void direct(int next) { spe->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(next)); }
    void relayed(int next) { relay->__signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Var(next)); }
    // Everything emitted so far has been handled.
    void settle() { queryRange(*serviceTool); }

    void restart() {
        service->quit();
        service.reset();
        recorder.clear();
        start();
    }

    // The records published so far as (point, period of the direct half, period of the water).
    struct Seen {
        float point, direct, water;
        bool operator==(const Seen&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Seen& s) {
            return out << "{point " << s.point << ", direct " << s.direct << ", water " << s.water
                       << "}";
        }
    };
    std::vector<Seen> seen() {
        std::vector<Seen> out;
        for (const MR& r : published())
            out.push_back(
                {r.value(MR::SAMPLE_POINT), r.value(MR::TEMPERATURE), r.value(MR::TURBIDITY)});
        return out;
    }
};

} // namespace

// Written for a real fault: a controller started while the signal processor was sensing took
// the first announcement it met for the one that opens a run, so the first period after a
// controller restart was never logged; so was any sampling start after a report of sensing
// with no report of starting before it.
TEST_F(MeasurementRunTest, EveryPeriodEndWhileSensingIsLoggedWhateverTheControllersAge) {
    start(); // the controller has just started; the signal processor has been sensing for long
    for (int period = 1; period <= 3; ++period) {
        bothModes(2); // repeated with the values of every refresh
        directValues(1, period);
        water(period);
        speMode(2);
        direct(1);
        relayed(1);
    }
    settle();
    EXPECT_EQ(seen(), (std::vector<Seen>{{1, 1, 1}, {1, 2, 2}, {1, 3, 3}}));

    // A run the log saw start: only the announcement after the report of starting opens it,
    // and a report of starting repeated while starting opens nothing more.
    recorder.clear();
    bothModes(3);
    bothModes(0);
    bothModes(1);
    direct(2);
    relayed(2); // the opening: no period behind it
    bothModes(1);
    directValues(2, 4);
    water(4);
    direct(3); // the first period's end, the controller still starting
    relayed(3);
    bothModes(2);
    directValues(3, 5);
    water(5);
    direct(2);
    relayed(2);
    settle();
    EXPECT_EQ(seen(), (std::vector<Seen>{{2, 4, 4}, {3, 5, 5}}));
}

// Written for a real fault: a signal processor killed while starting left its report of
// starting standing, so its successor's report of starting changed nothing and the new run's
// opening was logged as a period: a record without a point, every value missing, state 2.
TEST_F(MeasurementRunTest, ALinkChangeOfTheSignalProcessorEndsTheRunTheLogFollowed) {
    struct Case {
        const char* name;
        bool openedBeforeKill; // the killed run had announced its first point
        bool downSeen;         // the link-down came before the new link-up
    } cases[] = {
        {"killed after its opening, down and up", true, true},
        {"killed after its opening, up alone", true, false},
        {"killed before its opening, down and up", false, true},
        {"killed before its opening, up alone", false, false},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (first)
            start();
        else
            restart();
        first = false;
        bothModes(1);
        if (c.openedBeforeKill) {
            direct(1);
            relayed(1);
        }
        if (c.downSeen)
            link(false);
        mode(4); // the controller: no signal processor
        link(true);
        bothModes(1); // the new signal processor starts a run of its own
        direct(2);
        relayed(2);
        bothModes(2);
        directValues(2, 7);
        water(7);
        direct(3);
        relayed(3);
        settle();
        EXPECT_EQ(seen(), (std::vector<Seen>{{2, 7, 7}}));
    }
}

// Written for a real fault: a waiting half had no age, so when one copy of an announcement was
// lost its partner waited for the next period's half of the same point, and that point's
// records took the concentrations of the period before for good. Each copy is lost in turn,
// with either copy coming first, with one point and with four.
TEST_F(MeasurementRunTest, ALostCopyCostsItsOwnRecordAndNoLaterOne) {
    handClock = true;
    struct Case {
        const char* name;
        std::vector<int> cycle;
        bool directLost;
        bool relayedFirst;
    } cases[] = {
        {"one point, direct lost", {3}, true, false},
        {"one point, relayed lost", {3}, false, false},
        {"one point, direct lost, relayed first", {3}, true, true},
        {"one point, relayed lost, relayed first", {3}, false, true},
        {"four points, direct lost", {1, 2, 3, 4}, true, false},
        {"four points, relayed lost", {1, 2, 3, 4}, false, false},
        {"four points, direct lost, relayed first", {1, 2, 3, 4}, true, true},
        {"four points, relayed lost, relayed first", {1, 2, 3, 4}, false, true},
    };
    constexpr int Periods = 16;
    constexpr int Lost = 9; // a point's cycle is known by then
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (first)
            start();
        else
            restart();
        first = false;
        nowMs = 0;
        mode(2);
        auto pointOf = [&](int period) { return c.cycle[period % c.cycle.size()]; };
        std::vector<Seen> expected;
        for (int period = 0; period < Periods; ++period) {
            directValues(pointOf(period), period);
            water(period);
            const int next = pointOf(period + 1);
            const bool sendDirect = !(period == Lost && c.directLost);
            const bool sendRelayed = !(period == Lost && !c.directLost);
            if (c.relayedFirst && sendRelayed)
                relayed(next);
            if (sendDirect)
                direct(next);
            if (!c.relayedFirst && sendRelayed)
                relayed(next);
            settle();
            nowMs += 1000;
            if (period != Lost)
                expected.push_back({static_cast<float>(pointOf(period)), static_cast<float>(period),
                                    static_cast<float>(period)});
        }
        EXPECT_EQ(seen(), expected);
    }
}

// A relayed half that has been used is never taken again: with one point, the relayed copy
// first in one period and the direct one first in the next. All in one moment, so that only
// the order tells the halves apart.
TEST_F(MeasurementRunTest, AUsedRelayedHalfIsNotTakenAgain) {
    handClock = true;
    start();
    mode(2);
    directValues(3, 0);
    water(0);
    direct(3);
    relayed(3);
    directValues(3, 1);
    water(1);
    relayed(3); // first
    direct(3);
    directValues(3, 2);
    water(2);
    direct(3); // first
    relayed(3);
    directValues(3, 3);
    water(3);
    direct(3);
    relayed(3);
    settle();
    EXPECT_EQ(seen(), (std::vector<Seen>{{3, 0, 0}, {3, 1, 1}, {3, 2, 2}, {3, 3, 3}}));
}

// Halves are paired by point, not by time: with four points the relay is an announcement
// behind, each of its copies coming 100 ms after the next direct announcement, nearer in time
// to that one than to its own.
TEST_F(MeasurementRunTest, HalvesArePairedByPointNotByTime) {
    handClock = true;
    start();
    mode(2);
    const int cycle[] = {1, 2, 3, 4};
    constexpr int Periods = 9;
    std::vector<Seen> expected;
    for (int period = 0; period <= Periods; ++period) {
        nowMs = 1000 * period;
        if (period < Periods) {
            directValues(cycle[period % 4], period);
            direct(cycle[(period + 1) % 4]);
            expected.push_back({static_cast<float>(cycle[period % 4]), static_cast<float>(period),
                                static_cast<float>(period)});
        }
        settle();
        if (period == 0)
            continue;
        nowMs = 1000 * period + 100;
        water(period - 1);
        relayed(cycle[period % 4]);
        settle();
    }
    EXPECT_EQ(seen(), expected);
}

// Runs, stops, restarts of either program, repeated reports and lost copies in a seeded
// random order, the relay at most an announcement behind: after every step the records are
// exactly the periods sampled while sensing whose two copies both came, each with its own
// period's values. A copy is lost only once the service has seen each point announced twice in
// the run (a point's cycle is what tells an old half from a new one), and never the direct copy
// of a run's opening (the first period's end would then open the run).
TEST_F(MeasurementRunTest, RandomRunsLogEveryPeriodSampledAndNoOther) {
    handClock = true;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        auto chance = [&](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
        };
        std::vector<int> cycle;
        for (int p = 1; p <= 4; ++p)
            if (chance(60))
                cycle.push_back(p);
        if (cycle.empty())
            cycle.push_back(1 + static_cast<int>(seed % 4));
        std::ostringstream steps;
        steps << "seed " << seed << ", points";
        for (int p : cycle)
            steps << " " << p;
        steps << "\n";

        if (service)
            restart();
        else
            start();
        nowMs = 0;
        int period = 0;
        std::size_t at = 0;   // the point now sampled
        bool running = false; // the signal processor is starting or sensing
        int directSeen = 0;   // direct copies met in this run of this service
        std::vector<Seen> expected;
        // The relay's side, sent in order, at most one announcement behind the direct one.
        struct Relayed {
            int water; // -1: none
            int next;
            bool lost;
            std::optional<Seen> record; // the period's record, written once this copy is in
        };
        std::vector<Relayed> relayQueue;
        auto flushRelay = [&](std::size_t keep) {
            while (relayQueue.size() > keep) {
                const Relayed r = relayQueue.front();
                relayQueue.erase(relayQueue.begin());
                if (r.water >= 0)
                    water(r.water);
                if (!r.lost)
                    relayed(r.next);
                if (r.record)
                    expected.push_back(*r.record);
            }
        };
        // One announcement: its water (a period's end) or none (the opening).
        auto announce = [&](int waterOf, bool ends) {
            const int next = cycle[(at + (ends ? 1 : 0)) % cycle.size()];
            const bool mayLose = directSeen >= 2 * static_cast<int>(cycle.size());
            // Without the opening's direct copy the first period's end would open the run.
            const bool lostDirect = mayLose && ends && chance(8);
            const bool lostRelayed = mayLose && !lostDirect && chance(8);
            flushRelay(0);
            settle(); // the relay's copies are in before the clock moves on
            nowMs += 1000 + std::uniform_int_distribution<int>(0, 300)(rng);
            if (!lostDirect) {
                direct(next);
                ++directSeen;
            }
            std::optional<Seen> record;
            if (ends && !lostDirect && !lostRelayed)
                record = Seen{static_cast<float>(cycle[at % cycle.size()]),
                              static_cast<float>(waterOf), static_cast<float>(waterOf)};
            relayQueue.push_back({waterOf, next, lostRelayed, record});
            const bool lag = cycle.size() >= 3 && chance(40);
            settle();
            if (!lag)
                flushRelay(0);
            steps << (ends ? "period end" : "opening") << " -> " << next
                  << (lostDirect ? " (direct lost)" : "") << (lostRelayed ? " (relayed lost)" : "")
                  << (lag ? " (relay behind)" : "") << "\n";
            if (ends)
                ++at;
        };
        auto endRelay = [&] {
            nowMs += 100;
            flushRelay(0);
        };

        for (int step = 0; step < 80; ++step) {
            const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
            if (!running) {
                if (roll < 70) {
                    steps << "start\n";
                    bothModes(1);
                    running = true;
                    at = 0;
                    directSeen = 0;
                    announce(-1, false);
                } else if (roll < 85) {
                    steps << "controller restart in standby\n";
                    endRelay();
                    settle();
                    restart();
                    expected.clear();
                    directSeen = 0;
                    bothModes(0);
                } else {
                    steps << "standby report\n";
                    bothModes(0);
                }
            } else if (roll < 60) {
                ++period;
                directValues(cycle[at % cycle.size()], period);
                if (!(at == 0 && chance(30))) // the first period may end before its report
                    bothModes(2);
                announce(period, true);
            } else if (roll < 70) {
                steps << "sensing repeated\n";
                bothModes(2);
            } else if (roll < 80) {
                steps << "stop\n";
                endRelay();
                bothModes(3);
                bothModes(0);
                running = false;
            } else if (roll < 90) {
                const bool down = chance(70);
                steps << "signal processor killed" << (down ? "" : ", its link-down unseen")
                      << "\n";
                endRelay();
                if (down)
                    link(false);
                mode(4);
                link(true);
                running = false;
            } else if (at > 0) {
                steps << "controller restart while sensing\n";
                endRelay();
                settle();
                restart();
                expected.clear();
                directSeen = 0;
                bothModes(2); // repeated by the signal processor with its values
            }
            settle();
            ASSERT_EQ(seen(), expected) << steps.str();
        }
    }
}

} // namespace measurementlog_test
