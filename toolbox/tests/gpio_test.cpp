// GPIO lines through the sysfs tree below the test sysroot: plain files for outputs and a
// FIFO for an input line with edges, as the simulator lays them out.

#include "simcommon/SysRoot.h"
#include "toolbox/FdDispatcher.h"
#include "toolbox/Gpio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const sim::SysRoot& gpioRoot() {
    return sim::SysRoot::get();
}

std::string line(int gpio, const char* leaf) {
    return "/sys/class/gpio/gpio" + std::to_string(gpio) + "/" + leaf;
}

class GpioTest : public ::testing::Test {
protected:
    void SetUp() override {
        gpioRoot().writeFile("/sys/class/gpio/export", "");
        gpioRoot().writeFile("/sys/class/gpio/unexport", "");
        for (int gpio : {5, 51}) {
            gpioRoot().writeFile(line(gpio, "direction"), "in");
            gpioRoot().writeFile(line(gpio, "edge"), "none");
            gpioRoot().writeFile(line(gpio, "value"), "0\n");
        }
    }
};

TEST_F(GpioTest, WritesTheSysfsTexts) {
    using namespace std::string_literals;
    EXPECT_EQ(gpio_export(116), 0);
    EXPECT_EQ(gpioRoot().readFile("/sys/class/gpio/export"), "116");
    EXPECT_EQ(gpio_export(51), 0);
    EXPECT_EQ(gpioRoot().readFile("/sys/class/gpio/export"), "51"); // the last write only
    EXPECT_EQ(gpio_unexport(51), 0);
    EXPECT_EQ(gpioRoot().readFile("/sys/class/gpio/unexport"), "51");

    struct Case {
        int (*call)();
        const char* leaf;
        int result;
        std::string content;
    };
    const Case cases[] = {
        {[] { return gpio_dir(5, 1); }, "direction", 0, "out\0"s},
        {[] { return gpio_dir(5, 2); }, "direction", 0, "in\0"s},
        {[] { return gpio_dir_out(5); }, "direction", 0, "out\0"s},
        {[] { return gpio_dir_in(5); }, "direction", 0, "in\0"s},
        {[] { return gpio_edge(5, 0); }, "edge", 0, "rising\0"s},
        {[] { return gpio_edge_falling(5); }, "edge", 0, "falling\0"s},
        {[] { return gpio_edge(5, 7); }, "edge", 0, "both\0"s},
        {[] { return gpio_value(5, 0); }, "value", 2, "0\0"s},
        {[] { return gpio_value(5, 3); }, "value", 2, "1\0"s},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].call(), cases[i].result) << "case " << i;
        EXPECT_EQ(gpioRoot().readFile(line(5, cases[i].leaf)), cases[i].content) << "case " << i;
    }
}

TEST_F(GpioTest, MissingLineFails) {
    EXPECT_EQ(gpio_dir_out(99), -1);
    EXPECT_EQ(gpio_edge_both(99), -1);
    EXPECT_EQ(gpio_value(99, 1), -1);
    EXPECT_EQ(gpio_open(99), -1);
}

// Written for one real fault: a value that could not be read came back as a high level.
TEST_F(GpioTest, ReadsTheLevelAndReportsAFailedRead) {
    gpioRoot().writeFile(line(5, "value"), "0\n");
    EXPECT_EQ(gpio_get_value(5), 0);
    gpioRoot().writeFile(line(5, "value"), "1");
    EXPECT_EQ(gpio_get_value(5), 1);
    gpioRoot().writeFile(line(5, "value"), "");
    EXPECT_EQ(gpio_get_value(5), -1);
    EXPECT_EQ(gpio_get_value(99), -1);
    // A directory in place of the value file opens but cannot be read.
    gpioRoot().makeDir(line(6, "value"));
    EXPECT_EQ(gpio_get_value(6), -1);
}

int onEdge(int fd, fd_dispatcher*, void* arg) {
    char level = 0;
    if (read(fd, &level, 1) == 1)
        *static_cast<char*>(arg) = level;
    return 0;
}

TEST_F(GpioTest, EdgeOnASimulatedLineArrivesThroughItsFifo) {
    const std::string value = gpioRoot()(line(116, "value"));
    gpioRoot().makeDir(line(116, ""));
    unlink(value.c_str()); // an earlier run's line
    ASSERT_EQ(mkfifo(value.c_str(), 0600), 0);
    const int fd = gpio_open(116); // does not wait for the simulator to open its end
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gpio_edge_events(fd), POLLIN);
    const int writer = open(value.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);

    fd_dispatcher* d = construct_dispatcher();
    char level = 0;
    ASSERT_EQ(registerInterrupt(d, fd, onEdge, &level), 0);
    ASSERT_EQ(write(writer, "1", 1), 1);
    EXPECT_EQ(Dispatch(d), fd + 1);
    EXPECT_EQ(level, '1');
    destruct_dispatcher(d);
    close(writer);
    gpio_close(fd);
}

TEST_F(GpioTest, SysfsValueFileWaitsForPriorityData) {
    const int fd = gpio_open(5);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gpio_edge_events(fd), POLLPRI);
    EXPECT_EQ(gpio_close(fd), 0);
}

} // namespace
