// The configuration parameter table: its shape, its defaults and the checks on its rows.

#include "setstore/ConfDb.h"
#include "setstore/Validators.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <typeinfo>

namespace {

// The runs of spaces between the coefficients belong to the value: the text is compared character
// for character with the default of row 1424. The two literals join to 60 + 23 = 83 characters,
// the length checked in the samples test.
const std::string kPolynomial1424 = "6 1.1399 -0.001274  -9.0905e-06    1.049e-07  -3.6387e-10   "
                                    "5.4858e-13  -3.0793e-16";

// The checks a row can carry, told apart by validator class. Plain stands for the base Validator
// itself.
enum class Kind { Plain, Int, Float, Choice, Ip };

// Compares the dynamic type exactly, so a class derived from IntValidator would not count as Int.
// It would fall through to the end like any other unknown class.
Kind kindOf(const Validator& v) {
    if (typeid(v) == typeid(IntValidator))
        return Kind::Int;
    if (typeid(v) == typeid(FloatValidator))
        return Kind::Float;
    if (typeid(v) == typeid(ChoiceValidator))
        return Kind::Choice;
    if (typeid(v) == typeid(IpValidator))
        return Kind::Ip;
    // A validator of an unlisted class is reported here, but the function still returns Plain so
    // that the walk over the table can go on.
    EXPECT_EQ(typeid(v), typeid(Validator));
    return Kind::Plain;
}

// Walks the table once, gathering tallies and id sets, then compares them with exact figures.
// Adding, removing or retyping a row therefore means changing the row count, the last index and
// the affected tallies together.
TEST(ConfTable, ShapeTypesChecksAndStatusRows) {
    ConfDb table("Shape", true);
    // Fatal, because the last index used below, 217, is this count less one.
    ASSERT_EQ(table.descCount(), 218);
    EXPECT_EQ(ConfDb::ParameterCount, 218);
    EXPECT_EQ(table.desc(0).id, 1);
    EXPECT_EQ(table.desc(217).id, 15000);

    std::map<Var::Type, int> types;
    std::map<Kind, int> kinds;
    std::set<std::string> keys;
    std::set<short> status;
    std::set<short> notSpare;
    for (int i = 0; i < table.descCount(); ++i) {
        // desc() takes a position from 0 to descCount() - 1, while getDesc() and getValue() take a
        // parameter id.
        const ParameterDesc d = table.desc(i);
        // Strictly ascending order also rules out duplicate ids. The first row has no predecessor
        // to compare with.
        if (i > 0) {
            EXPECT_LT(table.desc(i - 1).id, d.id) << "ascending ids at " << d.id;
        }
        EXPECT_TRUE(keys.insert(d.name).second) << "duplicate key " << d.name;
        // Fatal, since the validator is dereferenced just below.
        ASSERT_NE(d.validator, nullptr) << d.id;
        ++types[d.type];
        const Kind kind = kindOf(*d.validator);
        ++kinds[kind];
        // A range only on its own number type, a list or address check only on a text.
        if (kind == Kind::Int) {
            // The rule runs one way: a ranged row must have the matching type, but a number row
            // may go without a range. There are 75 Int32 rows and 68 integer ranges, which leaves
            // 7 unranged.
            EXPECT_EQ(d.type, Var::Int32Type) << d.id;
        } else if (kind == Kind::Float) {
            EXPECT_EQ(d.type, Var::FloatType) << d.id;
        } else if (kind == Kind::Choice || kind == Kind::Ip) {
            EXPECT_EQ(d.type, Var::StringType) << d.id;
        }
        if (d.readOnly)
            status.insert(d.id);
        if (!d.spareFlag)
            notSpare.insert(d.id);
    }
    EXPECT_EQ(types[Var::Int32Type], 75);
    EXPECT_EQ(types[Var::FloatType], 60);
    EXPECT_EQ(types[Var::BoolType], 48);
    EXPECT_EQ(types[Var::StringType], 35);
    // The four tallies above add up to 75 + 60 + 48 + 35 = 218, and a size of four shows that no
    // row has a further type.
    EXPECT_EQ(types.size(), 4u);
    // Six times of the sampling sequence and the alarm delays carry a range (62 + 6).
    EXPECT_EQ(kinds[Kind::Int], 68);
    EXPECT_EQ(kinds[Kind::Float], 37);
    EXPECT_EQ(kinds[Kind::Choice], 12);
    EXPECT_EQ(kinds[Kind::Ip], 6);
    // What remains of each type once its special checks are taken off: 7 integers, 60 - 37 = 23
    // floats, all 48 booleans and 35 - 12 - 6 = 17 texts, together 95.
    EXPECT_EQ(kinds[Kind::Plain], 95);
    EXPECT_EQ(status,
              (std::set<short>{1,    2,    100,  131,  136,  137,  138,  161,  845,  846,  847,
                               848,  1040, 1350, 1351, 1352, 1353, 1354, 1355, 1356, 1357, 1358,
                               1359, 1360, 1630, 1640, 1641, 1650, 1900, 1910, 15000}));
    // Guards the literal above: an id listed twice there would collapse in the set and leave fewer
    // than 31.
    EXPECT_EQ(status.size(), 31u);
    EXPECT_EQ(notSpare, (std::set<short>{410, 430}));
}

TEST(ConfTable, EveryDefaultPassesItsOwnCheck) {
    ConfDb table("Defaults", true);
    for (int i = 0; i < table.descCount(); ++i) {
        const ParameterDesc d = table.desc(i);
        const Var value = table.getValue(d.id);
        // The type is compared apart from the validator, so a default of the wrong type is
        // reported as such.
        EXPECT_EQ(value.type, d.type) << d.id;
        EXPECT_TRUE(d.validator->validate(value)) << d.id << " " << d.name;
    }
    EXPECT_NO_THROW(table.validate());
    // The same number as the default of row 1, so a new version has to be entered in both tests.
    EXPECT_EQ(table.getVersion(), 13);
}

// Ids and keys travel between programs and sit in the settings files.
TEST(ConfTable, IdsKeysAndSampleDefaults) {
    ConfDb table("Samples", true);
    struct Row {
        short id;
        const char* key;
        Var value;
    };
    // Keys are compared letter for letter, spelled as the table has them. A respelled key would no
    // longer match the member in a settings file already written.
    const Row rows[] = {
        {1, "ConfigurationVersion", Var(13)},
        {2, "KARType", Var("KAR2204")},
        {3, "WarningValue", Var(-1)},
        {110, "SensorIpAddress", Var("192.168.1.10")},
        {120, "SensorIpGateway", Var("192.168.1.1")},
        {130, "SensorIpNetmask", Var("255.255.255.0")},
        {135, "SensorHostname", Var("")},
        {140, "SensorCanId", Var(291)},
        {170, "SensorDHCPEnabled", Var("")},
        {260, "CalibrationControl", Var("automatic")},
        {299, "NOCompensationPolynomialNH3", Var("3.5894254e-07 -6.4405607e-04 3.9225644e-03")},
        {430, "CanEnabled", Var(false)},
        {700, "CoolerTurnOnAbove", Var(40.0f)},
        {750, "BackendColdWarning", Var(-5.0f)},
        {847, "LightSourceWearOutTime", Var(36288000)},
        {848, "LightSourceWearOutPulses", Var(1451520000)},
        {1120, "TimeSetupRequired", Var(false)},
        {1280, "WarningClearConst1", Var(0.1f)},
        {1281, "WarningClearConst2", Var(0.01f)},
        {1420, "PathLength", Var(9.45f)},
        {1424, "PathLengthPolynomial", Var(kPolynomial1424)},
        {1505, "SystemPressureLowWarningClear", Var(6.2f)},
        {1515, "SystemPressureHighwWrningClear", Var(8.5f)},
        {1640, "InfoSpectrometerFirmware", Var("1.14.4")},
        {1641, "InfoSpectrometerSerial", Var("N/A")},
        {1900, "InternalServerError", Var(9999.0f)},
        {5000, "PAHrange", Var("0-500")},
        {5110, "SettlingTime", Var(90000)},
        {5250, "HightTemperatureLimitSP", Var(40)},
        {5340, "InfoZuzuvizovEnable", Var(true)},
        {5364, "InfoSamplePoint4Type", Var(1)},
        {15000, "EndParam", Var(true)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(table.getName(row.id), row.key) << row.id;
        EXPECT_EQ(table.getValue(row.id), row.value) << row.id;
    }
    // Checks the expected literal itself, so that a reformatting that drops some of its spaces is
    // noticed.
    EXPECT_EQ(kPolynomial1424.size(), 83u);
    EXPECT_EQ(ConfDb::SensorHostname, 135);
    EXPECT_EQ(ConfDb::SystemPressureHighwWrningClear, 1515);
    EXPECT_EQ(ConfDb::EndParam, 15000);
}

TEST(ConfTable, DescriptionsAndUnitsAsWritten) {
    ConfDb table("Texts", true);
    struct Row {
        short id;
        const char* description;
        const char* unit;
    };
    // Trailing spaces count here as well, as in rows 3, 4 and 5320, and a description may differ
    // from the key of its row, as in 1515.
    const Row rows[] = {
        {3, "Test warning state    ", ""},
        {4, "Test alarm state    ", ""},
        {150, "Maximum time for sensor response", "secs"},
        {268, "CalibrationSlopeCO2", "?"}, // the key as description
        {299, "", ""},
        {611, "LocalContolEnable", ""},
        {847, "Wear out efter 14 months", "secs"},
        {1120, "", ""},
        {1424, "Path Length Correction polynomial", "Polynomial"},
        {1465, "Time to fill the measurement chamber", "micro s"},
        {1515, "SystemPressureHighWarningClear", "barg"},
        {5211, "TPA2 Pressure Type, 0: 100mbar 1: 1000mbar 2:2500mBar", ""},
        {5250, "Maximum temperature at TPA before alarm", "deg C"},
        {5320, "Calibrated scaling of PAH values ", ""},
        {15000, "Last ParameterId", ""},
    };
    for (const Row& row : rows) {
        const ParameterDesc& d = table.getDesc(row.id);
        EXPECT_EQ(d.description, row.description) << row.id;
        EXPECT_EQ(d.unit, row.unit) << row.id;
    }
}

TEST(ConfTable, ChecksOfTheRowsAtTheirEdges) {
    struct Case {
        short id;
        Var value;
        // Whether the row accepts the value, which is not the same as what setValue() returns.
        bool stored;
    };
    const Case cases[] = {
        {3, Var(-1), true},
        {3, Var(100), true},
        {3, Var(0), true},
        {3, Var(-2), false},
        {3, Var(101), false},
        {140, Var(INT_MAX), true},
        {140, Var(-1), false},
        {260, Var("discrete"), true},
        {260, Var("can"), true},
        {260, Var("Automatic"), false},
        {260, Var("auto"), false},
        // The address check is the dotted quad or empty (the IpValidator's rule).
        {110, Var("10.0.0.1"), true},
        {110, Var(""), true},
        {110, Var("10.0.0.1\n"), false},
        // Number rows take only their own type, floats to the bound.
        {700, Var(500), false},
        {700, Var(1000.0f), true},
        {700, Var(1000.5f), false},
        {700, Var(NAN), false},
        {750, Var(-20.0f), true},
        {755, Var(-0.5f), false},
        {5000, Var("0-50"), true},
        {5000, Var("0-5000"), false},
        {5000, Var("0-50 "), false},
        {5361, Var(2), true},
        {5361, Var(3), false},
        {5361, Var(-1), false},
        {5364, Var(0), true},
        {5201, Var(3), false},
        {5231, Var(0), true},
        // Written for a real fault: negative times, and a sampling time of 0 (a period that
        // never ends), were stored and served.
        {5100, Var(0), false},
        {5100, Var(-5), false},
        {5100, Var(1), true},
        {5100, Var(INT_MAX), true},
        {5110, Var(-1), false},
        {5110, Var(0), true},
        {5120, Var(-1), false},
        {5120, Var(0), true},
        {5240, Var(-7), false},
        {5240, Var(0), true},
        {5246, Var(-1), false},
        {5251, Var(-1), false},
        {5251, Var(0), true},
        {5245, Var(INT_MIN), true},
        {1497, Var(500), true},
        {1497, Var(64000), true},
        {1497, Var(499), false},
        {1497, Var(64001), false},
        {1424, Var(7), false},
        {15000, Var(false), true},
    };
    for (const Case& c : cases) {
        // A new table for each case, so every write starts from the default and the order of the
        // cases does not matter.
        ConfDb table("Edges", true);
        const Var before = table.getValue(c.id);
        // setValue() returns true only for an accepted value that differs from the one held.
        // Writing -1 to row 3 is accepted but returns false, as -1 is its default, while writing
        // 100 returns true.
        const bool changedValue = before.type != c.value.type || !(before == c.value);
        EXPECT_EQ(table.setValue(c.id, c.value), c.stored && changedValue)
            << c.id << " " << c.value.typeString();
        // A refused write leaves the earlier value in place: the integer 500 offered to float row
        // 700 leaves 40.0.
        EXPECT_EQ(table.getValue(c.id), c.stored ? c.value : before) << c.id;
    }
}

TEST(ConfTable, WholeCopyPassesOverStatusRows) {
    ConfDb source("Source", true);
    ConfDb target("Target", true);
    // setValue() itself takes a status row, so the source really differs from the target in these
    // three. It is the copy that has to pass over them.
    ASSERT_TRUE(source.setValue(ConfDb::PoweronTime, Var(77)));
    ASSERT_TRUE(source.setValue(ConfDb::LightSourcePulses, Var(5)));
    ASSERT_TRUE(source.setValue(ConfDb::EndParam, Var(false)));
    ASSERT_TRUE(source.setValue(ConfDb::SensorCanId, Var(999)));
    ASSERT_TRUE(source.setValue(ConfDb::CanEnabled, Var(true)));

    // The result lists the ids whose value changed, here in ascending order, 140 before 430. The
    // three status rows are missing from it although their source values differ.
    const List<short> changed = target.copyFromReadOnly(source);
    EXPECT_EQ(changed, (List<short>{ConfDb::SensorCanId, ConfDb::CanEnabled}));
    // The status rows of the target still hold their defaults: 0, 0 and true.
    EXPECT_EQ(target.getValue(ConfDb::PoweronTime), Var(0));
    EXPECT_EQ(target.getValue(ConfDb::LightSourcePulses), Var(0));
    EXPECT_EQ(target.getValue(ConfDb::EndParam), Var(true));
    EXPECT_EQ(target.getValue(ConfDb::CanEnabled), Var(true));
}

TEST(ConfTable, SettingsMembersAreMatchedByTheExactKey) {
    ConfDb table("Keys", true);
    // This spelling is the description of row 1515, not its key. The unknown member is passed over
    // without an exception and the default of 8.5 stays.
    table.fromString(R"({"SystemPressureHighWarningClear": 1.5})");
    EXPECT_EQ(table.getValue(1515), Var(8.5f));
    table.fromString(R"({"SystemPressureHighwWrningClear": 7.5})");
    EXPECT_EQ(table.getValue(1515), Var(7.5f));
}

} // namespace
