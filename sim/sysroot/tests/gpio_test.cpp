// The simulated GPIO lines as the product's GPIO functions see them: the level of an input
// line, at its open and at every change.

#include "simcommon/SysRoot.h"
#include "simsysroot/FakeGpio.h"
#include "toolbox/Gpio.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kLine = 115;

// The next level on a value descriptor within the limit: '0' or '1', or 0 when none came.
char nextLevel(int fd, int limitMs = 5000) {
    struct pollfd p {};
    p.fd = fd;
    p.events = gpio_edge_events(fd);
    if (::poll(&p, 1, limitMs) <= 0)
        return 0;
    char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

// Written for a real fault: the stand-in wrote an input line only when its level changed, so
// a program started again while a relay tripped read nothing and took the relay for
// released; the device's value file gives the present level at any time.
TEST(FakeGpioTest, AReaderOpeningAnInputLineFindsItsPresentLevel) {
    sim::FakeGpio gpio(sim::SysRoot::get().path());
    ASSERT_TRUE(gpio.addInput(kLine));
    ASSERT_TRUE(gpio.setInput(kLine, true));
    EXPECT_TRUE(gpio.input(kLine));

    // The first reader takes the change, and the level written at its open.
    const int first = gpio_open(kLine);
    ASSERT_GE(first, 0);
    EXPECT_EQ(nextLevel(first), '1');
    EXPECT_EQ(nextLevel(first), '1');
    gpio_close(first);

    // A reader that comes later (a program started again) finds the level at once.
    const int second = gpio_open(kLine);
    ASSERT_GE(second, 0);
    EXPECT_EQ(nextLevel(second), '1');
    // And every change after.
    ASSERT_TRUE(gpio.setInput(kLine, false));
    EXPECT_EQ(nextLevel(second), '0');
    EXPECT_EQ(nextLevel(second, 50), 0); // nothing more
    gpio_close(second);

    // Released before the third opens: it finds the released level.
    const int third = gpio_open(kLine);
    ASSERT_GE(third, 0);
    EXPECT_EQ(nextLevel(third), '0');
    gpio_close(third);
    EXPECT_FALSE(gpio.setInput(kLine + 1, true)); // no input line
}

} // namespace
