// The calibrations on the simulated instrument with a stand-in controller: the step record on
// the wire, the stable-mean search, the three procedures with their answers and report lines,
// a pH time-out, a cancel, and calibration messages that must not act outside a calibration.

#include "CalibrationStepRecord.h"
#include "SigprocTestKit.h"
#include "StableMean.h"

#include "probes/zuzuviZov.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

using namespace sptest;
using sigprocd::CalibrationStepRecord;
using sigprocd::speApp;

namespace {

// The settings directory of this process, set before any resolver reads it.
const std::string& settingsDir() {
    static const std::string dir = [] {
        std::string d = root().makeDir("/settings");
        setenv("ZEL_SETTINGS_DIR", d.c_str(), 1);
        return d;
    }();
    return dir;
}
const std::string kReport = "Calibration_Report.csv";

std::vector<unsigned char> bytesOf(const ByteBuf& buffer) {
    ByteBuf copy(buffer);
    std::vector<unsigned char> out(copy.buf_size());
    ByteStream in(&copy);
    out.resize(static_cast<size_t>(in.readsome(reinterpret_cast<char*>(out.data()),
                                               static_cast<std::streamsize>(out.size()))));
    return out;
}

} // namespace

TEST(CalibrationRecord, AnswersHaveTheirWireForm) {
    const float v = 1.25f;
    unsigned char f[4];
    std::memcpy(f, &v, 4);
    EXPECT_EQ(
        bytesOf(CalibrationStepRecord{15, Var(v)}.toByteBuf()),
        (std::vector<unsigned char>{15, 0, 0, 0, 5, 1, 0, 0, 0, 4, 4, 0, f[0], f[1], f[2], f[3]}));
    EXPECT_EQ(bytesOf(CalibrationStepRecord{22, Var(true)}.toByteBuf()),
              (std::vector<unsigned char>{22, 0, 0, 0, 5, 1, 0, 0, 0, 6, 1, 0, 1}));
    // A code without a value carries a CharType.
    EXPECT_EQ(bytesOf(CalibrationStepRecord{12, Var()}.toByteBuf()),
              (std::vector<unsigned char>{12, 0, 0, 0, 5, 1, 0, 0, 0, 3, 1, 0, 0}));

    const auto back =
        CalibrationStepRecord::parse(Var(CalibrationStepRecord{4, Var(21.5f)}.toByteBuf()));
    EXPECT_EQ(back.code, 4);
    EXPECT_FLOAT_EQ(back.value.toFloatType(), 21.5f);
    // Cut short, in the code or in the value.
    const unsigned char shortCode[] = {4, 0};
    const unsigned char shortValue[] = {4, 0, 0, 0, 5, 1, 0, 0, 0, 4, 4, 0, 1};
    EXPECT_ANY_THROW(CalibrationStepRecord::parse(Var(ByteBuf(shortCode, sizeof shortCode))));
    EXPECT_ANY_THROW(CalibrationStepRecord::parse(Var(ByteBuf(shortValue, sizeof shortValue))));
}

TEST(StableMean, SearchesAStableWindow) {
    struct Case {
        const char* name;
        int window;
        float limit;
        std::vector<float> samples; // repeated from the start when used up
        float expected;
        int samplesTaken;
    };
    const Case cases[] = {
        {"stable at once when the ring is full", 4, 3.0f, {10, 12, 10, 12}, 11.0f, 4},
        {"a constant signal runs every sample", 4, 3.0f, {7}, 7.0f, 30},
        {"never within the limit", 4, 1.0f, {0, 20}, 0.0f, 30},
        {"a wide start, then stable", 2, 1.0f, {0, 50, 50, 51}, 50.5f, 4},
        {"window above 16", 17, 3.0f, {5}, 0.0f, 0},
    };
    for (const auto& c : cases) {
        int taken = 0;
        const float mean = sigprocd::stableMean(
            c.window, c.limit, 30,
            [&](float& slot) { slot = c.samples[static_cast<size_t>(taken++) % c.samples.size()]; },
            [] { return false; });
        EXPECT_FLOAT_EQ(mean, c.expected) << c.name;
        EXPECT_EQ(taken, c.samplesTaken) << c.name;
    }
    // A failed sample leaves its slot (0 at the start); a cancel ends the search at once.
    int taken = 0;
    EXPECT_FLOAT_EQ(sigprocd::stableMean(
                        2, 100.0f, 30,
                        [&](float& slot) {
                            if (taken++ > 0)
                                slot = 8.0f;
                        },
                        [] { return false; }),
                    4.0f);
    EXPECT_FLOAT_EQ(sigprocd::stableMean(
                        2, 100.0f, 30,
                        [&](float& slot) {
                            slot = 8.0f;
                            ++taken;
                        },
                        [&] { return taken >= 1; }),
                    0.0f);
}

namespace {

class CalibrationTest : public ::testing::Test {
protected:
    static sigprocd::SpeSettings settingsFor(TimerPool* pool, unsigned pahPauseUs) {
        settingsDir();
        auto s = quickSettings(pool, ownSocket("/tmp/sp_calib"));
        auto& t = s.calibration;
        t.quickStopPollUs = 5000;
        t.stopLooks = 100;
        t.stopPollUs = 10000;
        t.startWaitMs = t.readyWaitMs = t.valueWaitMs = t.sequenceWaitMs = 300;
        t.turbidityShowPauseUs = 1000;
        t.pahSamplePauseUs = pahPauseUs;
        t.turbiditySettleWindow = t.turbidityMeasureWindow = 2;
        return s;
    }

    explicit CalibrationTest(unsigned pahPauseUs = 1000)
        : controller(ownSocket("/tmp/sp_calib")),
          app(std::make_shared<speApp>(settingsFor(&pool, pahPauseUs))) {}

    void SetUp() override {
        // A fresh report: a missing one is restored from its backup, which an earlier test of
        // this process may have left.
        std::remove((settingsDir() + "/" + kReport).c_str());
        std::remove(root()("/mnt/sysdata/zelsettings/" + kReport).c_str());
        instrument.trios.turbidity().setCountdown({1});
        app->init();
        ASSERT_TRUE(eventually([&] { return controller.connected(); }));
    }
    ~CalibrationTest() override {
        if (alternating.joinable()) {
            stopAlternating.store(true);
            alternating.join();
        }
        if (loop.joinable()) {
            stopLoop.store(true);
            app->stopSensing(); // a failed test may have left it sensing
            loop.join();
        }
        zuzuviZov::setEnabled(false);
        app->shutdown();
    }

    void param(short id, const Var& value) {
        app->handleParam(ParameterValueRecord(id, value).toVar());
    }
    void runLoop(bool pahSensor = false) {
        param(5340, Var(pahSensor));
        app->initSensors();
        app->start();
        loop = std::thread([this] {
            while (!stopLoop.load())
                app->modePass();
        });
    }
    // The turbidity alternates between fnu - 1 and fnu + 1 from one triggered measurement to
    // the next, so a search finds a stable mean of fnu as soon as its ring is full (a
    // constant signal would run every one of its samples, at over a second each).
    // A test may widen the swing (`swing`) to hold a search: beyond the limit it finds no
    // stable mean.
    void alternateTurbidity(float fnu) {
        instrument.world.setTurbidityFNU(fnu - swing.load());
        alternating = std::thread([this, fnu] {
            int seen = instrument.trios.turbidity().triggers();
            while (!stopAlternating.load()) {
                const int now = instrument.trios.turbidity().triggers();
                if (now != seen) {
                    seen = now;
                    const float d = swing.load();
                    instrument.world.setTurbidityFNU(now % 2 ? fnu + d : fnu - d);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void request(int code, const Var& value = Var()) {
        ASSERT_TRUE(controller.send(Signal::ZEZ_SPE_TEMP_CALIBRATION_MESSAGE,
                                    Var(CalibrationStepRecord{code, value}.toByteBuf())));
    }
    std::vector<CalibrationStepRecord> answers() {
        std::vector<CalibrationStepRecord> out;
        for (auto& r : controller.received(Signal::SPE_ZEZ_TEMP_CALIBRATION_RESPONSE))
            out.push_back(CalibrationStepRecord::parse(r.value));
        return out;
    }
    std::vector<int> answerCodes() {
        std::vector<int> out;
        for (auto& a : answers())
            out.push_back(a.code);
        return out;
    }
    // The value of the first answer with the code, once it has arrived.
    std::optional<Var> answer(int code, std::chrono::milliseconds limit = 20s) {
        std::optional<Var> found;
        eventually(
            [&] {
                for (auto& a : answers())
                    if (a.code == code) {
                        found = a.value;
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    bool standbyAgain() {
        return eventually([&] { return app->mode() == sigprocd::STANDBY; });
    }
    std::vector<std::string> reportLines() {
        std::ifstream in(settingsDir() + "/" + kReport);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Sensor name, a date of the form 2026-03-05 14:03:07, and the result.
    static void expectLine(const std::string& line, const std::string& sensor,
                           const std::string& result) {
        const auto tab1 = line.find('\t');
        const auto tab2 = line.rfind('\t');
        ASSERT_NE(tab1, std::string::npos);
        EXPECT_EQ(line.substr(0, tab1), sensor);
        EXPECT_EQ(tab2 - tab1 - 1, 19u) << line;
        EXPECT_EQ(line.substr(tab2 + 1), result);
    }

    TimerPool pool;
    Instrument instrument;
    FakeController controller;
    std::shared_ptr<speApp> app;
    std::thread loop;
    std::atomic<bool> stopLoop{false};
    std::thread alternating;
    std::atomic<bool> stopAlternating{false};
    std::atomic<float> swing{1.0f};
};

} // namespace

TEST_F(CalibrationTest, TurbidityCalibrationProposesAScaleAndIsAccepted) {
    instrument.world.setTurbidityFNU(80.0f);
    runLoop();
    request(12);
    ASSERT_TRUE(answer(12));
    EXPECT_EQ(app->mode(), sigprocd::CALIBRATION);
    request(14);
    auto shown = answer(13);
    ASSERT_TRUE(shown);
    EXPECT_NEAR(shown->toFloatType(), 80.0f, 0.01f); // uncalibrated
    alternateTurbidity(80.0f);

    request(15, Var(100.0f));
    auto scale = answer(15);
    ASSERT_TRUE(scale);
    EXPECT_NEAR(scale->toFloatType(), 1.25f, 1e-4f);
    // The turbidity is now shown with the proposed scale.
    const size_t before = answers().size();
    ASSERT_TRUE(eventually([&] {
        auto all = answers();
        return all.size() > before && all.back().code == 13 &&
               std::abs(all.back().value.toFloatType() - 100.0f) < 1.3f; // 80 +- 1, x 1.25
    }));
    request(16, Var(true));
    ASSERT_TRUE(standbyAgain());
    auto accepted = answer(16);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->toBoolType());
    const auto lines = reportLines();
    ASSERT_EQ(lines.size(), 1u);
    expectLine(lines[0], "Turbidity Sensor", "succeded");
}

TEST_F(CalibrationTest, TurbidityScaleOutsideItsRangeFails) {
    alternateTurbidity(40.0f);
    // An earlier line stays; a missing file is first restored from the backup.
    root().writeFile("/mnt/sysdata/zelsettings/" + kReport,
                     "PAH Sensor\t2026-01-01 10:00:00\tfailed\n");
    runLoop();
    request(12);
    request(15, Var(100.0f));
    // The answer comes first, then the report line, then STANDBY.
    ASSERT_TRUE(answer(16));
    ASSERT_TRUE(standbyAgain());
    EXPECT_FALSE(answer(16)->toBoolType());
    EXPECT_FALSE(answer(15, 0ms)); // 2.5 is not proposed
    const auto lines = reportLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "PAH Sensor\t2026-01-01 10:00:00\tfailed");
    expectLine(lines[1], "Turbidity Sensor", "failed");
}

// An acceptance sent while the reference search still ran was taken: the report got a
// success and then the search's failure line, and the failure's return to STANDBY undid a
// start of sensing that came in between.
TEST_F(CalibrationTest, AcceptanceDuringTheReferenceSearchIsIgnored) {
    swing.store(10.0f); // no stable mean until the test narrows the swing
    alternateTurbidity(40.0f);
    runLoop();
    request(12);
    ASSERT_TRUE(answer(12));
    const int triggers = instrument.trios.turbidity().triggers();
    request(15, Var(100.0f));
    // The search has begun once it triggers the sensor.
    ASSERT_TRUE(eventually([&] { return instrument.trios.turbidity().triggers() > triggers + 1; }));
    // A request that changes the step meanwhile does not end the search.
    request(7);
    ASSERT_TRUE(eventually([&] { return app->calibrationStepNow() == 7; }));
    request(16, Var(true));
    ASSERT_TRUE(controller.send(Signal::ZEZ_SPE_SENSING_REQ, Var(Var::CharType)));
    // Handled in order on the link: once step 14 is set, the acceptance and the start were
    // seen while the search was held.
    request(14);
    ASSERT_TRUE(eventually([&] { return app->calibrationStepNow() == 14; }));
    swing.store(1.0f); // now stable at 40: scale 2.5, outside its range
    ASSERT_TRUE(answer(16));
    ASSERT_TRUE(standbyAgain());
    EXPECT_EQ(answerCodes(), (std::vector<int>{12, 16}));
    EXPECT_FALSE(answer(16)->toBoolType());
    const auto lines = reportLines();
    ASSERT_EQ(lines.size(), 1u);
    expectLine(lines[0], "Turbidity Sensor", "failed");
    // STANDBY reaches the controller after the mode changed.
    ASSERT_TRUE(controller.waitFor(Signal::SPE_ZEZ_MODEREADY,
                                   [](const Var& v) { return v.toInt32Type() == 0; }));
    std::vector<int> modes;
    for (auto& r : controller.received(Signal::SPE_ZEZ_MODEREADY))
        modes.push_back(r.value.toInt32Type());
    EXPECT_EQ(modes, (std::vector<int>{5, 0}));
}

TEST_F(CalibrationTest, PhCalibrationRunsTheSensorsStateMachine) {
    runLoop();
    request(5);
    ASSERT_TRUE(answer(5));
    request(8);
    ASSERT_TRUE(answer(8));
    request(9);
    ASSERT_TRUE(answer(9));
    request(10, Var(true));
    ASSERT_TRUE(answer(10));
    ASSERT_TRUE(standbyAgain());
    EXPECT_EQ(answerCodes(), (std::vector<int>{5, 8, 9, 10}));

    const auto cal = instrument.trios.ph().calibration();
    EXPECT_FALSE(cal.compensated);
    EXPECT_FLOAT_EQ(cal.buffer7, 7.0f);
    EXPECT_FLOAT_EQ(cal.buffer4, 4.0f);
    EXPECT_EQ(cal.applied, 1);
    EXPECT_TRUE(cal.finished);
    EXPECT_EQ(cal.commands, (std::vector<uint16_t>{256, 257, 259, 260, 264, 258, 265, 258, 0}));
    EXPECT_EQ(instrument.trios.ph().status(), 0);
    const auto lines = reportLines();
    ASSERT_EQ(lines.size(), 1u);
    expectLine(lines[0], "pH Sensor", "succeded");
}

TEST_F(CalibrationTest, PhCalibrationWithTemperatureCompensation) {
    instrument.world.setWaterTemperatureC(18.5f);
    runLoop();
    // The temperature is asked for the moment the start is answered, as a quick panel does.
    controller.onReceive([this](unsigned short id, const Var& v) {
        if (id == Signal::SPE_ZEZ_TEMP_CALIBRATION_RESPONSE &&
            CalibrationStepRecord::parse(v).code == 1)
            controller.send(Signal::ZEZ_SPE_TEMP_CALIBRATION_MESSAGE,
                            Var(CalibrationStepRecord{3, Var()}.toByteBuf()));
    });
    request(1);
    ASSERT_TRUE(answer(1));
    auto t = answer(3, 3s);
    ASSERT_TRUE(t);
    EXPECT_NEAR(t->toFloatType(), 18.5f, 0.01f);
    ASSERT_TRUE(answer(2)); // repeated while the step is 2
    request(4, Var(21.0f));
    ASSERT_TRUE(answer(4));
    const auto cal = instrument.trios.ph().calibration();
    EXPECT_TRUE(cal.compensated);
    EXPECT_FLOAT_EQ(cal.referenceC, 21.0f);
    EXPECT_EQ(cal.applied, 1);
    request(23);
    ASSERT_TRUE(answer(23));
    ASSERT_TRUE(standbyAgain());
    EXPECT_TRUE(reportLines().empty());
}

TEST_F(CalibrationTest, PhFinishThatTimesOutAnswersFailure) {
    runLoop();
    request(5);
    ASSERT_TRUE(answer(5));
    instrument.trios.ph().setFault(sim::sensors::SensorFault::Exception);
    request(10, Var(true));
    ASSERT_TRUE(answer(11));
    ASSERT_TRUE(standbyAgain());
    EXPECT_FALSE(answer(10, 0ms));
    const auto lines = reportLines();
    ASSERT_EQ(lines.size(), 1u);
    expectLine(lines[0], "pH Sensor", "failed");
}

TEST_F(CalibrationTest, PahCalibrationComputesScaleAndOffset) {
    instrument.world.setPahUgL(2.0f);
    runLoop(true);
    ASSERT_TRUE(eventually([&] { return std::abs(zuzuviZov::GetPAH() - 2.0f) < 0.05f; }));
    request(17);
    ASSERT_TRUE(answer(17));
    request(18, Var(0.0f));
    auto mean1 = answer(18);
    ASSERT_TRUE(mean1);
    EXPECT_NEAR(mean1->toFloatType(), 2.0f, 0.05f);

    instrument.world.setPahUgL(27.0f);
    ASSERT_TRUE(eventually([&] { return std::abs(zuzuviZov::GetPAH() - 27.0f) < 0.05f; }));
    request(19, Var(50.0f));
    ASSERT_TRUE(answer(19));
    const auto codes = answerCodes();
    EXPECT_EQ(codes, (std::vector<int>{17, 18, 20, 21, 19}));
    EXPECT_NEAR(answer(20)->toFloatType(), 2.0f, 0.01f);
    EXPECT_NEAR(answer(21)->toFloatType(), 2.0f, 0.05f);
    EXPECT_NEAR(answer(19)->toFloatType(), 27.0f, 0.05f);
    // (reading - offset) x scale gives the references back.
    EXPECT_NEAR((mean1->toFloatType() - app->pahOffsetResult()) * app->pahScaleResult(), 0.0f,
                1e-3f);

    request(22, Var(true));
    ASSERT_TRUE(standbyAgain());
    EXPECT_TRUE(answer(22)->toBoolType());
    const auto lines = reportLines();
    ASSERT_EQ(lines.size(), 1u);
    expectLine(lines[0], "PAH Sensor", "succeded");
}

// PAH samples 200 ms apart: a search lasts seconds, so the cancel lands inside it.
class SlowPahCalibrationTest : public CalibrationTest {
protected:
    SlowPahCalibrationTest() : CalibrationTest(200000) {}
};

TEST_F(SlowPahCalibrationTest, CancelledPahSearchEndsWithoutReport) {
    instrument.world.setPahUgL(2.0f);
    runLoop(true);
    request(17);
    ASSERT_TRUE(answer(17));
    request(18, Var(0.0f));
    ASSERT_TRUE(eventually([&] { return app->calibrationStepNow() == 18; }));
    request(25);
    ASSERT_TRUE(answer(25));
    ASSERT_TRUE(standbyAgain());
    EXPECT_EQ(answerCodes(), (std::vector<int>{17, 25}));
    EXPECT_TRUE(reportLines().empty());
}

TEST_F(CalibrationTest, AcceptanceOutsideItsCalibrationAndMalformedRecordsAreIgnored) {
    param(5200, Var(true));
    param(5110, Var(0));
    param(5100, Var(0));
    param(5350, Var(false));
    param(5360, Var(false));
    runLoop();
    app->startSensing();
    ASSERT_TRUE(eventually([&] { return app->mode() == sigprocd::SENSING; }));

    request(16, Var(true));
    request(22, Var(false));
    const unsigned char cut[] = {16, 0, 0, 0, 5, 1};
    controller.send(Signal::ZEZ_SPE_TEMP_CALIBRATION_MESSAGE, Var(ByteBuf(cut, sizeof cut)));
    // Handled in order on the link: once request 3 has set the step, the others were seen.
    request(3);
    ASSERT_TRUE(eventually([&] { return app->calibrationStepNow() == 3; }));
    EXPECT_EQ(app->mode(), sigprocd::SENSING);
    EXPECT_TRUE(answers().empty());
    EXPECT_TRUE(reportLines().empty());

    // A turbidity acceptance during a PAH calibration does not end it either.
    app->stopSensing();
    ASSERT_TRUE(standbyAgain());
    request(17);
    ASSERT_TRUE(answer(17));
    request(16, Var(true));
    request(7);
    ASSERT_TRUE(eventually([&] { return app->calibrationStepNow() == 7; }));
    EXPECT_EQ(app->mode(), sigprocd::CALIBRATION);
    EXPECT_EQ(answerCodes(), (std::vector<int>{17}));
    request(25);
    ASSERT_TRUE(standbyAgain());
    EXPECT_TRUE(reportLines().empty());
}
