// The parameters of the controller's download as the application applies them: one record at
// a time, straight from the link, with malformed and out-of-range values refused.

#include "SigprocTestKit.h"

#include <gtest/gtest.h>

using namespace sptest;
using sigprocd::speApp;

namespace {

// Fixture that gives each test a fresh application, so every case starts from the start values and
// no parameter carries over from another test. Records go directly into handleParam, and the tests
// read the result back through the application's accessors without waiting in between.
class ParamsTest : public ::testing::Test {
protected:
    ParamsTest() : app(std::make_shared<speApp>(quickSettings(&pool, ownSocket("/tmp/sp_params")))) {}
    // The shutdown runs in the destructor body, while the pool and the instrument still exist;
    // members are destroyed only afterwards.
    ~ParamsTest() override { app->shutdown(); }

    // Wraps the value in a record under the given id and hands it over in the calling thread. The
    // expectations that follow a call rely on the record having been applied by the time this
    // returns.
    void param(short id, const Var& value) {
        app->handleParam(ParameterValueRecord(id, value).toVar());
    }

    // Must stay declared before app: the constructor passes its address into the settings, and
    // reverse destruction order releases the fixture's hold on app first.
    TimerPool pool;
    Instrument instrument;
    std::shared_ptr<speApp> app;
};

} // namespace

TEST_F(ParamsTest, StartValuesBeforeAnyDownload) {
    EXPECT_FALSE(app->provisioningDone());
    EXPECT_FALSE(app->firstParameterArrived());
    EXPECT_EQ(app->settlingTimeMs(), 30000);
    EXPECT_EQ(app->samplingTimeMs(), 30000);
    EXPECT_TRUE(app->pahHighRange());
    EXPECT_FALSE(app->analogPahSelected());
    EXPECT_EQ(app->mode(), sigprocd::STANDBY);
    for (int i = 0; i < speApp::kPoints; ++i) {
        EXPECT_TRUE(app->point(i).enabled.load());
        EXPECT_EQ(app->point(i).type.load(), 0);
    }
}

TEST_F(ParamsTest, ValuesReachTheirMembers) {
    param(5010, Var(true));
    // The two times differ from each other and from the start value of 30000, so swapped ids or an
    // ignored record would both show. The four float values below are distinct for the same
    // reason.
    param(5100, Var(5500));
    param(5110, Var(90000));
    param(5300, Var(2.0f));
    param(5310, Var(0.5f));
    param(5320, Var(1.5f));
    param(5330, Var(0.25f));
    param(5340, Var(false));
    // The last digit counts sample points from 1 while point() counts from 0, so 5364 lands in
    // point(3).
    param(5364, Var(2));
    param(4242, Var(1)); // not one of ours: ignored
    EXPECT_TRUE(app->analogPahSelected());
    EXPECT_EQ(app->samplingTimeMs(), 5500);
    EXPECT_EQ(app->settlingTimeMs(), 90000);
    EXPECT_FLOAT_EQ(app->turbidityScale(), 2.0f);
    EXPECT_FLOAT_EQ(app->chamberOffset(), 0.5f);
    EXPECT_FLOAT_EQ(app->pahScale(), 1.5f);
    EXPECT_FLOAT_EQ(app->pahOffset(), 0.25f);
    EXPECT_FALSE(app->pahEnabled());
    EXPECT_EQ(app->point(3).type.load(), 2);
}

TEST_F(ParamsTest, PahRangeSetsTheAnalogFactorAtOnce) {
    // (1440 mV - 480) x c: 250 ug/l in the 0-500 range, 25 ug/l in the 0-50 range.
    struct Case {
        const char* range;
        bool high;
        float pah;
    } const cases[] = {{"0-50", false, 25.0f}, {"0-500", true, 250.0f}, {"0-5000", false, 25.0f}};
    // With 1440 mV the difference is 960, so the factor is 250 / 960, about 0.26, in the high
    // range and a tenth of that in the low one. "0-5000" gives the low range, which shows that
    // merely beginning with "0-500" is not enough to select the high one.
    for (const auto& c : cases) {
        param(5000, Var(c.range));
        EXPECT_EQ(app->pahHighRange(), c.high) << c.range;
        app->analogPah().setValue(1440.0f);
        EXPECT_NEAR(app->analogPah().getPAH(), c.pah, 1e-3) << c.range;
    }
}

TEST_F(ParamsTest, PressureTypesSetThePointsFactorAndOthersAreIgnored) {
    // (1440 mV - 480) x full scale / 1920.
    struct Case {
        short id;
        int type;
        int point;
        float mbar;
    } const cases[] = {
        {5201, 1, 0, 500.0f}, {5211, 2, 1, 1250.0f},
        {5221, 0, 2, 50.0f},  {5211, 3, 1, 1250.0f}, // ignored: stays as before
        {5231, -1, 3, 50.0f},                        // ignored: the start factor of 100 mbar
    };
    // 960 / 1920 is one half, so each expected pressure is half the full scale: 1000 mbar for type
    // 1, 2500 for type 2 and 100 for type 0. Row order matters, since the refused type 3 must find
    // the 2500 mbar set earlier on the same point.
    for (const auto& c : cases) {
        param(c.id, Var(c.type));
        app->point(c.point).pressureInput().setValue(1440.0f);
        EXPECT_NEAR(app->point(c.point).getPressure(), c.mbar, 0.01) << c.id << " " << c.type;
    }
}

TEST_F(ParamsTest, InvalidPointTypesAreLoggedAndKeepTheOldType) {
    struct Case {
        short id;
        int index;
        const char* text;
    } const cases[] = {{5361, 0, "Invalid samplepoint1 type 7"},
                       {5362, 1, "Invalid samplepoint2 type 7"},
                       {5363, 2, "Invalid samplepoint type3 7"},
                       {5364, 3, "Invalid samplepoint4 type 7"}};
    for (const auto& c : cases) {
        // Type 1 is set first because points start at type 0; a refused record that reset the type
        // would otherwise go unnoticed.
        param(c.id, Var(1));
        testing::internal::CaptureStderr();
        param(c.id, Var(7));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(app->point(c.index).type.load(), 1);
    }
}

TEST_F(ParamsTest, EnableMarksTheActiveSetChangedOnlyOnAChange) {
    // Must come before the real change, as the flag is expected to be still clear here.
    param(5210, Var(true)); // already enabled
    EXPECT_FALSE(app->activeSetChanged());
    param(5210, Var(false));
    EXPECT_FALSE(app->point(1).enabled.load());
    EXPECT_TRUE(app->activeSetChanged());
}

TEST_F(ParamsTest, SensorEnablesClearTheDriversFlagOnlyWhenSwitchedOff) {
    param(5350, Var(false));
    param(5360, Var(false));
    EXPECT_FALSE(app->turbidityEnabled());
    EXPECT_FALSE(app->turbiditySensor().enabled.load());
    EXPECT_FALSE(app->phSensor().enabled.load());
    param(5350, Var(true));
    EXPECT_TRUE(app->turbidityEnabled());
    EXPECT_FALSE(app->turbiditySensor().enabled.load()); // set again by the sensor checks
}

TEST_F(ParamsTest, OnlyEndParamAfterParameterOneCompletesTheDownload) {
    // An end record that arrives too early is not remembered: parameter 1 alone does not complete
    // the download afterwards, and a second end record is needed.
    param(15000, Var(true));
    EXPECT_FALSE(app->provisioningDone());
    param(1, Var(3));
    EXPECT_TRUE(app->firstParameterArrived());
    EXPECT_FALSE(app->provisioningDone());
    param(15000, Var(true));
    EXPECT_TRUE(app->provisioningDone());

    // The unused provisioning signal sets and clears the flag.
    app->setProvisioningDone(0);
    EXPECT_FALSE(app->provisioningDone());
    // A value other than 1 shows that the argument is not compared with 1 to set the flag.
    app->setProvisioningDone(5);
    EXPECT_TRUE(app->provisioningDone());
}

// Records come from another process: a short, untyped or wrongly typed one is dropped with a
// log line and changes nothing.
TEST_F(ParamsTest, MalformedRecordsAreDroppedWithALogLine) {
    // Serves twice: whole as a truncated record, and its first two bytes as a buffer value inside
    // an otherwise well-formed record.
    const unsigned char shortRecord[] = {0x9c, 0x13, 5, 1, 0};
    struct Case {
        Var payload;
        const char* what;
    } const cases[] = {
        {Var(Var::CharType), "no buffer"},
        {Var(ByteBuf(shortRecord, sizeof shortRecord)), "truncated"},
        {ParameterValueRecord(5100, Var("fast")).toVar(), "text for a number"},
        {ParameterValueRecord(5000, Var(ByteBuf(shortRecord, 2))).toVar(), "buffer for a text"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        app->handleParam(c.payload);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("sigprocd: parameter"), std::string::npos) << c.what << ": " << err;
    }
    // Both are start values, and they belong to 5100 and 5000, the ids used by the two wrongly
    // typed records.
    EXPECT_EQ(app->samplingTimeMs(), 30000);
    EXPECT_TRUE(app->pahHighRange());
}
