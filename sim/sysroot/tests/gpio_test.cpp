// The simulated GPIO lines as the product's GPIO functions see them: the level of an input
// line, at its open and at every change.

#include "simcommon/SysRoot.h"
#include "simsysroot/FakeGpio.h"
#include "toolbox/Gpio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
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

// What a reader finds at once after its open: one read of up to 64 bytes, as a program's
// first look at the line takes.
std::string firstRead(int fd) {
    char bytes[64];
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
}

// Written for a real fault: a line kept every change in its FIFO while no reader had it open,
// so that a program started later read a stale level in its first 64 bytes and then took the
// old changes for edges (and past 64 KiB the stand-in could change the line no more). A
// value file holds no history: a new reader gets the present level, and nothing older.
TEST(FakeGpioTest, ALineNobodyReadsKeepsOnlyItsPresentLevelForTheNextReader) {
    struct Case {
        const char* name;
        int changes;
        bool readerBefore; // a reader had the line open, read it and went away before
    };
    const Case cases[] = {
        {"65 changes", 65, false},
        {"101 changes", 101, false},
        {"more changes than a FIFO holds", 70000, false},
        {"100 changes after a reader left", 100, true},
    };
    sim::FakeGpio gpio(sim::SysRoot::get().path());
    int line = 130;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++line;
        ASSERT_TRUE(gpio.addInput(line));
        if (c.readerBefore) {
            ASSERT_TRUE(gpio.setInput(line, true));
            const int before = gpio_open(line);
            ASSERT_GE(before, 0);
            EXPECT_EQ(nextLevel(before), '1');
            gpio_close(before);
        }
        bool level = false;
        for (int i = 0; i < c.changes; ++i) {
            level = !level;
            ASSERT_TRUE(gpio.setInput(line, level)) << "change " << i;
        }
        const char present = level ? '1' : '0';
        const int reader = gpio_open(line);
        ASSERT_GE(reader, 0);
        // The last change and the level written at the open, and nothing older.
        std::string seen = firstRead(reader);
        if (seen.size() == 1)
            seen += nextLevel(reader);
        EXPECT_EQ(seen, std::string(2, present));
        // The reader has it open now: each change is an edge again, none lost.
        for (char next : {'0', '1', '0'})
            ASSERT_TRUE(gpio.setInput(line, next == '1'));
        EXPECT_EQ(nextLevel(reader), '0');
        EXPECT_EQ(nextLevel(reader), '1');
        EXPECT_EQ(nextLevel(reader), '0');
        gpio_close(reader);
    }
}

// A level-only line reads as a value file right after its open: the present level on every
// read from its start, and no event for the edge wait, so only a reader that reads it learns
// the level.
TEST(FakeGpioTest, ALevelOnlyLineGivesItsLevelToEveryReadAndNoEvent) {
    sim::FakeGpio gpio(sim::SysRoot::get().path());
    ASSERT_TRUE(gpio.addInput(kLine)); // a FIFO line made level-only
    ASSERT_TRUE(gpio.addLevelInput(kLine));
    ASSERT_TRUE(gpio.setInput(kLine, true));
    EXPECT_TRUE(gpio.input(kLine));
    const int fd = gpio_open(kLine);
    ASSERT_GE(fd, 0);
    auto readFromStart = [fd] {
        char bytes[8] = {};
        const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
        return n > 0 ? std::string(bytes, static_cast<size_t>(n)) : std::string();
    };
    struct pollfd p {};
    p.fd = fd;
    p.events = gpio_edge_events(fd);
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(readFromStart(), "1\n");
    EXPECT_EQ(readFromStart(), "1\n");
    EXPECT_EQ(gpio_get_value(kLine), 1);
    ASSERT_TRUE(gpio.setInput(kLine, false));
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(readFromStart(), "0\n");
    EXPECT_EQ(gpio_get_value(kLine), 0);
    gpio_close(fd);
}

} // namespace
