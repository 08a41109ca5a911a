/*
 * Checks how sensors turn millivolts into readings, how they refuse samples outside their window,
 * and how the group scales, routes, owns and prints them. Tables of Case rows pass through
 * runCases, which feeds each sample to a sensor and compares both the reading and the return code.
 * loopCases builds the rows shared by the pressure and PAH inputs. RecordingSensor replaces a real
 * sensor where the millivolts or the deletion matter.
 */
#include "periph/Sensor.h"
#include "periph/SensorGroup.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Periph;

namespace {

// Written as a number, so a change to the library's own constant makes these tests fail.
constexpr float INVALID = 9999.0f;

// One sample and what the input must hold afterwards: INVALID for a refused sample.
struct Case {
    float mv;
    float expected;
    // Not used for refused samples, whose reading must match exactly.
    float tolerance;
};

const char* kindOf(float expected) {
    // Exact comparison is sound, because the tables assign this very constant and do not compute
    // it.
    return expected == INVALID ? "refused" : "valid";
}

// convert returns the sensor's reading and passes the setValue code back through its second
// argument. A refused sample must show in both, as 9999 and -127.
template <typename Convert>
void runCases(const char* name, const std::vector<Case>& cases, Convert convert) {
    for (const Case& c : cases) {
        // Names the sensor and sample in a failure message, which would otherwise only point into
        // this shared loop.
        SCOPED_TRACE(std::string(name) + " at " + std::to_string(c.mv) + " mV (" +
                     kindOf(c.expected) + ")");
        int result = 0;
        float value = convert(c.mv, result);
        if (c.expected == INVALID) {
            EXPECT_EQ(value, INVALID);
            EXPECT_EQ(result, -127);
        } else {
            EXPECT_NEAR(value, c.expected, c.tolerance);
            EXPECT_EQ(result, 0);
        }
    }
}

// The loop inputs (pressure and PAH) refuse 444 mV and 5000 mV exactly: the window is open at
// both ends, and an edge sample must compute to exactly the stored edge.
std::vector<Case> loopCases(float fullScale) {
    // The loop spans 480 to 2400 mV, which is 1920 mV. For a full scale of 100, 445 mV lies 35 mV
    // below the start and reads about -1.82.
    const float perMv = fullScale / 1920.0f;
    return {
        {480.0f, 0.0f, 1e-6f},                   // 4 mA
        {2400.0f, fullScale, fullScale * 1e-6f}, // 20 mA
        {1440.0f, fullScale / 2, fullScale * 1e-6f},
        {445.0f, -35.0f * perMv, fullScale * 1e-5f}, // just inside the low edge
        {444.0f, INVALID, 0},                        // at the low edge
        {443.0f, INVALID, 0},                        // beyond it (broken loop)
        {0.0f, INVALID, 0},
        {4999.0f, 4519.0f * perMv, fullScale * 1e-5f}, // just inside the high edge
        {5000.0f, INVALID, 0},                         // at the high edge (full scale)
        {5001.0f, INVALID, 0},                         // beyond it (shorted loop)
        {-5000.0f, INVALID, 0},
    };
}

} // namespace

TEST(PressureInput, WindowsOfEachPressureType) {
    struct Type {
        float c;
        float fullScale;
    };
    // Each factor is the full scale divided by 1920, so 2400 mV gives (2400 - 480) * 0.052083332,
    // or about 100.
    const Type types[] = {{0.052083332f, 100.0f}, {0.5208333f, 1000.0f}, {1.3020834f, 2500.0f}};
    for (const Type& t : types) {
        pressureSensor input;
        input.setConversionParms(480, 1, t.c, 0);
        runCases(("pressure full scale " + std::to_string(t.fullScale)).c_str(),
                 loopCases(t.fullScale), [&](float mv, int& result) {
                     result = input.setValue(mv);
                     return input.getPressureBar();
                 });
    }
}

TEST(PahInput, WindowsOfEachRange) {
    for (float c : {0.26041666f, 0.026041666f}) {
        pahSensor input;
        input.setConversionParms(480, 1, c, 0);
        // Picks the full scale that belongs to the factor: 1920 * 0.26041666 is about 500, and the
        // smaller factor gives about 50.
        float fullScale = c > 0.1f ? 500.0f : 50.0f;
        runCases(("PAH range " + std::to_string(fullScale)).c_str(), loopCases(fullScale),
                 [&](float mv, int& result) {
                     result = input.setValue(mv);
                     return input.getPAH();
                 });
    }
}

TEST(TemperatureInput, WindowOfTheSamplePointFactors) {
    temperatureSensor input;
    // The reading is mv * 6.25 / 120 - 25. At 480 mV that is 25 - 25 = 0, and at 2400 mV it is 125
    // - 25 = 100. The edges 432 and 2640 mV give exactly -2.5 and 112.5, which the open window
    // refuses.
    input.setConversionFactors(6.25f, 120.0f, -25.0f);
    const std::vector<Case> cases = {
        {480.0f, 0.0f, 1e-5f},
        {2400.0f, 100.0f, 1e-4f},
        {1440.0f, 50.0f, 1e-4f},
        {433.0f, -2.4479167f, 1e-4f}, // just inside the low edge (-2.5)
        {432.0f, INVALID, 0},
        {431.0f, INVALID, 0},
        {2639.0f, 112.447914f, 1e-4f}, // just inside the high edge (112.5)
        {2640.0f, INVALID, 0},
        {2641.0f, INVALID, 0},
        {-5000.0f, INVALID, 0},
    };
    runCases("temperature", cases, [&](float mv, int& result) {
        result = input.setValue(mv);
        return input.getTemperatureC();
    });
}

TEST(BoardInputs, DefaultWindowsAreFixedNumbers) {
    // Defaults: pressure and PAH (2 x - 0) within (0, 20); temperature x * 580 / 2400 - 125
    // within (-15, 675).
    pressureSensor pressure;
    pahSensor pah;
    temperatureSensor temperature;
    // Before its first sample an input reads as invalid, not as zero.
    EXPECT_EQ(pressure.getPressureBar(), INVALID);
    EXPECT_EQ(pah.getPAH(), INVALID);
    EXPECT_EQ(temperature.getTemperatureC(), INVALID);

    // 0 and 10 mV compute to exactly 0 and 20, the ends of the default window, and so are refused.
    const std::vector<Case> loop = {
        {5.0f, 10.0f, 1e-6f}, {0.0f, INVALID, 0}, {10.0f, INVALID, 0}, {9.99f, 19.98f, 1e-4f}};
    runCases("default pressure", loop, [&](float mv, int& r) {
        r = pressure.setValue(mv);
        return pressure.getPressureBar();
    });
    runCases("default PAH", loop, [&](float mv, int& r) {
        r = pah.setValue(mv);
        return pah.getPAH();
    });
    // 1000 mV gives 1000 * 580 / 2400 - 125, or about 116.67.
    const std::vector<Case> temp = {{1000.0f, 116.666664f, 1e-3f},
                                    {460.0f, -13.833333f, 1e-4f},
                                    {455.0f, INVALID, 0}, // -15.04: below the fixed -15
                                    {3310.0f, 674.91669f, 1e-3f},
                                    {3320.0f, INVALID, 0}}; // 677.3: above the fixed 675
    runCases("default temperature", temp, [&](float mv, int& r) {
        r = temperature.setValue(mv);
        return temperature.getTemperatureC();
    });
}

TEST(BoardInputs, RecoverWithTheNextValidSample) {
    pressureSensor input;
    input.setConversionParms(480, 1, 0.052083332f, 0);
    EXPECT_EQ(input.setValue(2400.0f), 0);
    EXPECT_NEAR(input.getPressureBar(), 100.0f, 1e-4f);
    // (10 - 480) * 0.052083332 is about -24.5, below the low edge of about -1.9. The earlier
    // reading of 100 must be replaced, not kept.
    EXPECT_EQ(input.setValue(10.0f), -127); // broken loop
    EXPECT_EQ(input.getPressureBar(), INVALID);
    EXPECT_EQ(input.setValue(480.0f), 0);
    // Exact, since 480 - 480 is 0 before the factor is applied.
    EXPECT_EQ(input.getPressureBar(), 0.0f);
}

TEST(BoardInputs, NewFactorsMoveTheWindow) {
    pressureSensor input;
    input.setConversionParms(480, 1, 0.052083332f, 0);
    EXPECT_EQ(input.setValue(2400.0f), 0);
    EXPECT_NEAR(input.getPressureBar(), 100.0f, 1e-4f);
    input.setConversionParms(480, 1, 1.3020834f, 0);
    // The new reading of 2500 lies far above the old high edge of about 235, so it is accepted
    // only if the window moved with the factors.
    EXPECT_EQ(input.setValue(2400.0f), 0);
    EXPECT_NEAR(input.getPressureBar(), 2500.0f, 1e-2f);
    EXPECT_EQ(input.setValue(444.0f), -127);
}

TEST(SensorValues, FreshValuesAndPrinting) {
    Pressure p;
    Temperature t;
    // A bare value starts with its own default; only the sensors start at the invalid mark.
    EXPECT_EQ(p.getPressureBar(), 1.0f);
    EXPECT_EQ(t.getTemperatureC(), 0.0f);

    p = 1.5f;
    t.assign(-12.25f);
    Pressure copy;
    copy = p;
    EXPECT_EQ(copy.getPressureBar(), 1.5f);

    std::ostringstream os;
    // The cast selects the plain operator, without width or unit. The trailing 3.14159 would be
    // cut to 3.14 if the three-digit precision set for the other values were left on the stream.
    os << p << "|" << t << "|" << static_cast<const SensorValue&>(p) << "|" << 3.14159;
    // -12.25 is an exact tie at three digits and is rounded to the even digit, giving -12.2.
    EXPECT_EQ(os.str(), "       1.5 Bar|     -12.2 Celsius|1.5|3.14159");
}

namespace {

// Records the millivolts it is handed.
class RecordingSensor : public Sensor {
public:
    // Both pointers are borrowed and must outlive the sensor. A null counter means that deletion
    // is not counted.
    explicit RecordingSensor(std::vector<float>* out, int* destroyed = nullptr)
        : seen(out), destroyedCount(destroyed) {}
    ~RecordingSensor() override {
        if (destroyedCount != nullptr)
            ++*destroyedCount;
    }
    int setValue(float mv) override {
        seen->push_back(mv);
        return 0;
    }
    void dump(std::ostream& os) override { os << " probe"; }

private:
    std::vector<float>* seen;
    int* destroyedCount;
};

} // namespace

TEST(SensorGroupTest, ScalesCountsToMillivoltsAndIgnoresUnknownKeys) {
    SensorGroup group;
    EXPECT_EQ(group.getMvPerCount(), static_cast<float>(5000.0 / 8388607.0));
    std::vector<float> seen;
    // Allocated with new because the group deletes what it stores.
    group.addSensor(0x18, new RecordingSensor(&seen));

    group.setValue(0x18, 8388607);
    group.setValue(0x18, -8388608);
    group.setValue(0x18, 0);
    group.setValue(0x28, 8388607); // nobody registered: ignored
    // Three samples from four calls: the one under 0x28 must not reach the sensor registered under
    // 0x18.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NEAR(seen[0], 5000.0f, 1e-3f);
    EXPECT_NEAR(seen[1], -5000.0f, 1e-3f);
    EXPECT_EQ(seen[2], 0.0f);

    // Full scale either way is outside every window.
    pressureSensor pressure;
    pressure.setConversionParms(480, 1, 0.052083332f, 0);
    temperatureSensor temperature;
    temperature.setConversionFactors(6.25f, 120.0f, -25.0f);
    for (float mv : seen) {
        // The zero count is not a full-scale sample, so it is left out of this check.
        if (mv == 0.0f)
            continue;
        EXPECT_EQ(pressure.setValue(mv), -127);
        EXPECT_EQ(temperature.setValue(mv), -127);
    }
}

TEST(SensorGroupTest, SecondSensorUnderAKeyIsNotStoredAndGroupOwnsTheFirst) {
    std::vector<float> first, second;
    int destroyed = 0;
    auto* keeper = new RecordingSensor(&first, &destroyed);
    // Lives on the stack, so the group must neither keep nor delete a sensor it refuses.
    RecordingSensor rejected(&second);
    {
        // The inner scope destroys the group while the counter and both vectors still exist, so
        // the deletion can be checked afterwards.
        SensorGroup group;
        EXPECT_TRUE(group.addSensor(0x08, keeper));
        EXPECT_FALSE(group.addSensor(0x08, &rejected));
        group.setValue(0x08, 1);
        EXPECT_EQ(first.size(), 1u);
        EXPECT_TRUE(second.empty());
    }
    EXPECT_EQ(destroyed, 1); // the group destroyed the sensor it stored, and only that one
}

TEST(SensorGroupTest, DumpPrintsOneBorderedLinePerInput) {
    SensorGroup group;
    auto* pressure = new pressureSensor;
    pressure->setConversionParms(480, 1, 0.052083332f, 0);
    // (1440 - 480) * 0.052083332 is about 50, printed ten characters wide. The temperature input
    // gets no sample, and its 9999 at three digits prints as 1e+04.
    pressure->setValue(1440.0f);
    group.addSensor(0x08, pressure);
    group.addSensor(0x18, new temperatureSensor);

    std::ostringstream os;
    os << group;
    const std::string border = "+" + std::string(58, '-');
    std::string text = os.str();
    ASSERT_EQ(text.front(), '\n');
    // Drops the leading newline, which would otherwise count as an empty first line.
    std::istringstream lines(text.substr(1));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], border);
    EXPECT_EQ(got[3], border);
    // Compared as a set, so the test does not depend on the order in which the group lists its
    // inputs.
    std::set<std::string> inputs = {got[1], got[2]};
    EXPECT_EQ(inputs, (std::set<std::string>{"|        50 Bar", "|     1e+04 Celsius"}));
    EXPECT_EQ(text.back(), '\n');
}
