/*
 * Feeds edge values to the validators and compares each answer with the expected one. A table
 * pairs a validator with a value and the verdict, and one loop runs it through the Validator base
 * class. Separate tests cover what a table of verdicts cannot show: the base class that refuses
 * nothing, ranges changed after construction, and values whose conversion throws. A validator can
 * therefore end in three ways: accepted, refused or an exception.
 */
#include "setstore/Validators.h"

#include "basis/ByteBuf.h"
#include "basis/Var.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One row of the table. The text in what is printed on a failure, because all rows share one
// EXPECT line. The validator is shared because a vector copies its rows from the initializer list,
// which a unique_ptr would not allow.
struct Case {
    const char* what;
    std::shared_ptr<Validator> validator;
    Var value;
    bool accepted;
};

std::shared_ptr<Validator> ints(int min, int max) {
    return std::make_shared<IntValidator>(min, max);
}
std::shared_ptr<Validator> floats(float min, float max) {
    return std::make_shared<FloatValidator>(min, max);
}
std::shared_ptr<Validator> choices(std::vector<std::string> list) {
    return std::make_shared<ChoiceValidator>(std::move(list));
}
std::shared_ptr<Validator> ip() {
    return std::make_shared<IpValidator>();
}
Var text(const std::string& s) {
    return Var(s);
}

} // namespace

TEST(Validators, EdgesOfEachKind) {
    // NaN compares false with both bounds, so a check that only asks "below min or above max"
    // would let it through; its row demands a refusal.
    const float nan = std::nanf("");
    // Bounds belong to the range. The Int64 rows are chosen so that cutting to 32 bits would land
    // inside it: 4294968296 is 2^32 + 1000 and would become 1000, and -4294967296 is -2^32 and
    // would become 0.
    const std::vector<Case> cases = {
        {"int lower bound", ints(-1, 100), Var(-1), true},
        {"int inside", ints(-1, 100), Var(0), true},
        {"int upper bound", ints(-1, 100), Var(100), true},
        {"int below", ints(-1, 100), Var(-2), false},
        {"int above", ints(-1, 100), Var(101), false},
        {"int max accepted", ints(0, INT_MAX), Var(INT_MAX), true},
        {"int negative refused", ints(0, INT_MAX), Var(-1), false},
        {"int min refused", ints(0, INT_MAX), Var(INT_MIN), false},
        {"int from text", ints(0, 100), text("42"), true},
        // Written for a real fault: a wider number was cut (Int64) or clamped (text) into the
        // 32-bit range before the check, so 4294968296 passed as 1000.
        {"int64 wrapping into range", ints(0, INT_MAX), Var(4294968296L), false},
        {"int64 beyond the lower end", ints(INT_MIN, 0), Var(-4294967296L), false},
        {"int64 inside", ints(0, INT_MAX), Var(291L), true},
        {"text beyond 32 bits", ints(0, INT_MAX), text("99999999999"), false},
        {"text beyond 64 bits", ints(0, INT_MAX), text("99999999999999999999"), false},
        {"text with a tail", ints(0, 100), text(" 42abc"), true},
        {"text without a number reads as 0", ints(0, 100), text("abc"), true},

        {"float lower bound", floats(0, 1000), Var(0.0f), true},
        {"float upper bound", floats(0, 1000), Var(1000.0f), true},
        {"float just below", floats(0, 1000), Var(-0.001f), false},
        {"float just above", floats(0, 1000), Var(1000.001f), false},
        {"float NaN", floats(0, 1000), Var(nan), false},
        {"float infinity", floats(0, 1000), Var(HUGE_VALF), false},
        {"float negative bound", floats(-20, 1000), Var(-20.0f), true},

        {"choice first", choices({"off", "calib"}), text("off"), true},
        {"choice second", choices({"off", "calib"}), text("calib"), true},
        {"choice case differs", choices({"off", "calib"}), text("Off"), false},
        {"choice trailing blank", choices({"off", "calib"}), text("off "), false},
        {"choice prefix", choices({"off", "calib"}), text("of"), false},
        {"choice empty text", choices({"off", "calib"}), text(""), false},
        {"choice empty list", choices({}), text(""), false},
        {"choice listed empty text", choices({"a", ""}), text(""), true},

        // Addresses used to pass unchecked into the network unit and the boot environment;
        // only a dotted quad, or nothing yet, is accepted now.
        {"ip address", ip(), text("192.168.1.10"), true},
        {"ip empty (no DHCP address yet)", ip(), text(""), true},
        {"ip all zero", ip(), text("0.0.0.0"), true},
        {"ip all 255", ip(), text("255.255.255.255"), true},
        {"ip 256", ip(), text("192.168.1.256"), false},
        {"ip three parts", ip(), text("192.168.1"), false},
        {"ip five parts", ip(), text("1.2.3.4.5"), false},
        {"ip trailing dot", ip(), text("1.2.3.4."), false},
        {"ip empty part", ip(), text("1..3.4"), false},
        {"ip leading zero", ip(), text("01.2.3.4"), false},
        {"ip four digits", ip(), text("1.2.3.1000"), false},
        {"ip sign", ip(), text("1.2.-3.4"), false},
        {"ip leading blank", ip(), text(" 1.2.3.4"), false},
        {"ip trailing newline", ip(), text("1.2.3.4\n"), false},
        {"ip option-like", ip(), text("-o1.2.3.4"), false},
        {"ip shell text", ip(), text("1.2.3.4;reboot"), false},
        {"ip embedded NUL", ip(), text(std::string("1.2.3.4\0x", 9)), false},
        {"ip host name", ip(), text("sensor.local"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.validator->validate(c.value), c.accepted) << c.what;
    }
}

// The base class sets no limit, so even NaN and a ByteBuf pass and no conversion is tried that
// could throw.
TEST(Validators, PlainValidatorAcceptsEveryType) {
    Validator plain;
    const std::vector<Var> values = {
        Var(short(-1)), Var(-1),    Var(long(1) << 40), Var('x'),        Var(std::nanf("")),
        Var(0.5),       Var(false), Var(std::string()), Var(ByteBuf(10))};
    for (const Var& v : values) {
        EXPECT_TRUE(plain.validate(v)) << v.typeString();
    }
}

TEST(Validators, SetRangeAnswersOnlyItsOwnNumberType) {
    std::unique_ptr<Validator> floatRange = std::make_unique<FloatValidator>(0.0f, 10.0f);
    // Two ints select the int overload, which a float range ignores. 0.0 and 10.0 lie outside 1 to
    // 5, so both would be refused had the new range been taken.
    floatRange->setRange(1, 5);
    EXPECT_TRUE(floatRange->validate(Var(0.0f)));
    EXPECT_TRUE(floatRange->validate(Var(10.0f)));

    std::unique_ptr<Validator> intRange = std::make_unique<IntValidator>(0, 10);
    // The same the other way round: the float overload leaves the int range at 0 to 10.
    intRange->setRange(1.0f, 5.0f);
    EXPECT_TRUE(intRange->validate(Var(0)));
    EXPECT_TRUE(intRange->validate(Var(10)));

    // The matching overload replaces the range, again with both bounds included: 0 and 6 are now
    // refused and 5 is accepted.
    intRange->setRange(1, 5);
    EXPECT_FALSE(intRange->validate(Var(0)));
    EXPECT_TRUE(intRange->validate(Var(5)));
    EXPECT_FALSE(intRange->validate(Var(6)));

    floatRange->setRange(1.0f, 5.0f);
    EXPECT_FALSE(floatRange->validate(Var(0.5f)));
    EXPECT_TRUE(floatRange->validate(Var(5.0f)));
}

TEST(Validators, FailedConversionPassesToTheCaller) {
    // Int16 has no conversion to Int32, Double none to Float, and "x1" is no number.
    EXPECT_THROW(IntValidator(0, 10).validate(Var(short(5))), std::logic_error);
    EXPECT_THROW(FloatValidator(0, 10).validate(Var(0.5)), std::logic_error);
    // Text without a number throws for a float, whereas the int validator reads "abc" as 0.
    EXPECT_THROW(FloatValidator(0, 10).validate(text("x1")), std::logic_error);
}
