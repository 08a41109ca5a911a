/*
 * Feeds sample series to a plain, a mean and a median concentration filter and checks the value
 * that GetConc reports. A table of cases goes through a small factory that hands back the base
 * type, so the checks use the interface the three filters share. The other tests follow one filter
 * through a sequence of calls, because there the result depends on what SetWindow, Reset or an
 * earlier GetConc left behind.
 */
#include "ConcentrationFilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace concentration_filter_test {

namespace {

enum class Kind { Plain, Mean, Median };

std::unique_ptr<ConcFilter> make(Kind kind, unsigned long window) {
    switch (kind) {
    case Kind::Mean:
        return std::make_unique<MeanConcFilter>(window);
    case Kind::Median:
        return std::make_unique<MedianConcFilter>(window);
    default:
        return std::make_unique<ConcFilter>(window);
    }
}

struct Case {
    const char* name;
    Kind kind;
    unsigned long window;
    std::vector<float> samples;
    float expected;
};

// The mean of 3 and 6 in a window of three is (3 + 12) / 3 = 5, not 4.5: while one slot is
// unfilled, the newest sample counts twice. With an even count the median is the upper middle one:
// 1, 5, 7, 9 gives 7. A window of 9 keeps the last five samples, 4, 5, 100, 100, 100, with median
// 100; all eight would give 5.
const Case kCases[] = {
    {"empty plain", Kind::Plain, 3, {}, -9999.0f},
    {"empty mean", Kind::Mean, 3, {}, -9999.0f},
    {"empty median", Kind::Median, 3, {}, -9999.0f},
    {"plain newest", Kind::Plain, 3, {1, 2, 3, 4}, 4.0f},
    {"plain wraps", Kind::Plain, 2, {1, 2, 3}, 3.0f},
    {"mean one sample", Kind::Mean, 3, {6}, 6.0f},
    {"mean two samples", Kind::Mean, 3, {3, 6}, (3.0f + 2 * 6.0f) / 3},
    {"mean full", Kind::Mean, 3, {3, 6, 9}, 6.0f},
    {"mean fourth replaces first", Kind::Mean, 3, {30, 6, 9, 3}, 6.0f},
    {"median upper middle", Kind::Median, 4, {1, 9, 5, 7}, 7.0f},
    {"median close samples", Kind::Median, 3, {7.1f, 7.3f, 7.2f}, 7.2f},
    {"window above five holds five", Kind::Median, 9, {1, 2, 3, 4, 5, 100, 100, 100}, 100.0f},
    {"window zero stays empty", Kind::Mean, 0, {1, 2, 3}, -9999.0f},
    {"window zero plain", Kind::Plain, 0, {1}, -9999.0f},
};

TEST(ConcentrationFilterTest, TableOfCases) {
    for (const Case& c : kCases) {
        auto filter = make(c.kind, c.window);
        for (float s : c.samples)
            filter->AddConc(s);
        EXPECT_NEAR(c.expected, filter->GetConc(), 1e-4) << c.name;
    }
}

TEST(ConcentrationFilterTest, SetWindowAndResetEmptyTheFilter) {
    for (Kind kind : {Kind::Plain, Kind::Mean, Kind::Median}) {
        auto filter = make(kind, 3);
        filter->AddConc(5);
        filter->SetWindow(7);
        EXPECT_EQ(-9999.0f, filter->GetConc());
        filter->AddConc(4);
        filter->Reset(-1.5f);
        EXPECT_EQ(-1.5f, filter->GetConc());
        filter->SetWindow(2);
        EXPECT_EQ(-1.5f, filter->GetConc()); // SetWindow keeps the reset value
        // The window set above five holds five: the sixth sample replaces the first.
        filter->SetWindow(8);
        // The mean filter is the one that tells here: with the 50 still held it would report far
        // more than 1, while the newest and the median are 1 either way.
        for (float s : {50.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f})
            filter->AddConc(s);
        EXPECT_NEAR(1.0f, filter->GetConc(), 1e-5);
    }
}

// Sorting the samples in place would store 1, 5, 9, and the next sample would then overwrite the
// 1, giving a median of 5. With the arrival order kept, the 9 goes and 0, 1, 5 gives 1.
TEST(ConcentrationFilterTest, MedianLeavesTheStoredOrder) {
    MedianConcFilter filter(3);
    for (float s : {9.0f, 1.0f, 5.0f})
        filter.AddConc(s);
    EXPECT_EQ(5.0f, filter.GetConc());
    filter.AddConc(0.0f); // replaces the oldest, 9
    EXPECT_EQ(1.0f, filter.GetConc());
}

} // namespace

} // namespace concentration_filter_test
