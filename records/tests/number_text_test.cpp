// Numbers written for people: what rounds to zero reads 0, never "-0".
#include "records/NumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace number_text_test {

namespace {

// Checks two helpers that adjust a number before printf shows it, so that a negative value
// rounding to zero loses its sign. This function sends a value through ZELShownFixed and then
// through printf with the same decimals, so the first test compares the final text. The second
// test compares the returned number itself, because there the precision comes out of a format
// string.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, ZELShownFixed(value, decimals));
    return text;
}

TEST(ShownFixed, WhatRoundsToZeroReadsZeroEverythingElseAsPrintfShowsIt) {
    const struct Case {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {-0.0002, 0, "0"},     {-0.0, 0, "0"},         {-0.0, 3, "0.000"},
        {-0.49, 0, "0"},       {-0.5, 0, "0"},         {-0.51, 0, "-1"},
        {-0.04, 1, "0.0"},     {-0.06, 1, "-0.1"},     {-0.004, 2, "0.00"},
        {-0.0000004, -1, "0.000000"},                  {-0.0000006, -1, "-0.000001"},
        {-12.3, 0, "-12"},     {-1.0, 0, "-1"},        {0.0002, 0, "0"},
        {3.14, 1, "3.1"},      {0.0, 2, "0.00"},       {-0.9999, 3, "-1.000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.value << " at " << c.decimals;
    // Not numbers stay what they are.
    EXPECT_TRUE(std::isnan(ZELShownFixed(std::nan(""), 0)));
    // Infinity equals itself and can be compared directly; NaN does not, hence isnan above.
    EXPECT_EQ(ZELShownFixed(-std::numeric_limits<double>::infinity(), 0),
              -std::numeric_limits<double>::infinity());
}

TEST(ShownForFormat, TakesThePrecisionOfTheArgumentsOwnConversion) {
    const struct Case {
        const char* format;
        int index;
        double value;
        double shown;
    } cases[] = {
        {"Low pressure in sample point 1, %.0f mbarg", 0, -0.0002, 0.0},
        {"(%.1f barg) is under %.1f barg limit.", 1, -0.04, 0.0},
        {"(%.1f barg) is under %.1f barg limit.", 1, -0.06, -0.06},
        {"NO calibration changed (%f) %f.", 0, -0.0000001, 0.0},
        {"100%% sure: %.0f", 0, -0.3, 0.0},      // "%%" takes no argument
        {"%d then %.0f", 0, -0.3, -0.3},        // argument 0 is not a floating one
        {"%d then %.0f", 1, -0.3, 0.0},
        {"%*.*f", 2, -0.3, -0.3},               // a precision given at run time counts as 6
        {"%5.2lf", 0, -0.001, 0.0},
        {"%g", 0, -0.0, 0.0},                   // %g shows only -0.0 as "-0"
        {"%g", 0, -0.0002, -0.0002},
        {"%.0f", 1, -0.3, -0.3},                // beyond the format's arguments
        {"no conversion", 0, -0.3, -0.3},
    };
    for (const Case& c : cases) {
        const double shown = ZELShownForFormat(c.value, c.format, c.index);
        EXPECT_EQ(shown, c.shown) << c.format << " #" << c.index;
        // 0.0 and -0.0 compare equal, so a lost or kept minus sign shows up here and not in the
        // comparison above.
        EXPECT_EQ(std::signbit(shown), std::signbit(c.shown)) << c.format << " #" << c.index;
    }
}

} // namespace

} // namespace number_text_test
