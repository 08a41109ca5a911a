/*
 * Drives IOhandler against a simulated converter whose node lies in the test sysroot, and reads
 * the board temperature from a plain file there. A sample goes from AdcSimulator through the node
 * to the handler's reader thread, which calls setValue on the sensor registered under the record's
 * key; Watched then wakes the waiting test. Requests go the other way: the simulator logs them and
 * gives the busy, error or register answers a test has prepared. The simulator is built before the
 * handler, because the handler's constructor already opens the node and sends a request. Cases
 * that end the process build both inside a death-test child.
 */
#include "TestSysroot.h"

#include "periph/IOhandler.h"
#include "simadc/AdcSimulator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Periph;
using periphtest::TestSysroot;

namespace {

const std::string& kSysroot = TestSysroot::path();

// Upper bound for a wait, not a fixed delay: a passing test goes on as soon as its sample arrives.
constexpr auto DEADLINE = std::chrono::seconds(10);

// A real input that also reports every sample it converts, so a test can wait for one.
template <typename Input> class Watched : public Input {
public:
    // Converts first and publishes the sample afterwards, so once a wait succeeds the getters of
    // the sensor already reflect that value.
    int setValue(float mv) override {
        int r = Input::setValue(mv);
        {
            std::lock_guard<std::mutex> lock(mutex);
            lastMv = mv;
            ++samples;
        }
        changed.notify_all();
        return r;
    }

    // Waits until a sample of about mv has been converted; false at the deadline.
    bool waitForMv(float mv, float tolerance = 0.01f) {
        std::unique_lock<std::mutex> lock(mutex);
        // The sample count is part of the condition because lastMv starts at 0, which would
        // otherwise pass for a converted sample of 0 mV. Just the latest value is kept, so a test
        // must wait for one value before it causes the next.
        return changed.wait_for(lock, DEADLINE, [&] {
            return samples > 0 && lastMv > mv - tolerance && lastMv < mv + tolerance;
        });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    float lastMv = 0;
    int samples = 0;
};

// Each run of a test has a node of its own in the process's sysroot.
class IOhandlerTest : public testing::Test {
protected:
    // The counter is shared by all tests of the fixture and so runs on from one test to the next.
    // A second test run in the same process gets the suffix _2 even though its name already
    // differs.
    IOhandlerTest() {
        static int runs = 0; // a test may run more than once in the process
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        device = std::string("/dev/ads1256_") + info->name() + "_" + std::to_string(++runs);
        node = TestSysroot::at(device);
    }

    std::string device; // platform path handed to the handler (must outlive it)
    std::string node;   // where it lies in the sysroot
};

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

} // namespace

TEST_F(IOhandlerTest, ReaderThreadAppliesSimulatedSamplesToTheGroup) {
    AdcSimulator sim(node);
    IOhandler handler(device.c_str());

    auto* pressure = new Watched<pressureSensor>;
    // The pressures expected below fit (mV - 480) x 0.052083332: 2400 mV gives 1920 x 0.052083332
    // = 100 bar, and 480 mV gives 0.
    pressure->setConversionParms(480, 1, 0.052083332f, 0);
    auto* temperature = new Watched<temperatureSensor>;
    // The expected 50 degrees fit mV / 120 x 6.25 - 25: 1440 / 120 = 12, 12 x 6.25 = 75, and 75 -
    // 25 = 50.
    temperature->setConversionFactors(6.25f, 120.0f, -25.0f);
    EXPECT_EQ(handler.addSensor(0, pressure), 0x08);
    EXPECT_EQ(handler.addSensor(1, temperature), 0x18);

    sim.setMillivolts(0, 2400.0);
    sim.setMillivolts(1, 1440.0);
    // Samples arrive on another thread, so the getters are read after the wait. ASSERT stops the
    // test here on a time-out, as the readings below would then belong to an older sample.
    ASSERT_TRUE(pressure->waitForMv(2400.0f));
    ASSERT_TRUE(temperature->waitForMv(1440.0f));
    EXPECT_NEAR(pressure->getPressureBar(), 100.0f, 0.01f);
    EXPECT_NEAR(temperature->getTemperatureC(), 50.0f, 0.01f);

    // A broken loop reads near 0 mV: the input turns invalid, and valid again after.
    sim.setMillivolts(0, 2.0);
    ASSERT_TRUE(pressure->waitForMv(2.0f));
    // 9999 marks an invalid reading. It is a fixed marker and not a calculated value, hence the
    // exact comparison.
    EXPECT_EQ(pressure->getPressureBar(), 9999.0f);
    sim.setMillivolts(0, 480.0);
    ASSERT_TRUE(pressure->waitForMv(480.0f));
    EXPECT_NEAR(pressure->getPressureBar(), 0.0f, 0.01f);
    EXPECT_EQ(handler.getLastUpdate(), 0);

    // The driver was set to SPI mode 1 first, then asked for the two inputs.
    std::vector<AdcSimulator::Request> requests = sim.requests();
    // Guards the indexing below. The lower bound is one mode request plus one for each of the two
    // inputs.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].request, 0x40016A01u);
    EXPECT_EQ(requests[0].value, 1u);
    EXPECT_EQ(sim.addedInputs(), (std::vector<uint8_t>{0x08, 0x18}));
}

TEST_F(IOhandlerTest, RawRecordsReachTheSensorUnderTheirKey) {
    AdcSimulator sim(node);
    IOhandler handler(device.c_str());
    auto* channel1 = new Watched<pahSensor>;
    auto* channel0 = new Watched<pahSensor>;
    EXPECT_EQ(handler.addSensor(0x11, channel1), 0x18); // the channel is taken modulo 16
    EXPECT_EQ(handler.addSensor(0, channel0), 0x08);
    // A second sensor for a key already registered is not stored; the first keeps the samples.
    pahSensor duplicate;
    // Channel 0x11 was reduced to 1 above, so both ask for key 0x18. The return value is the same
    // as for a stored sensor and does not tell the caller that this one was left out.
    EXPECT_EQ(handler.addSensor(1, &duplicate), 0x18);

    // A record is the key byte followed by a signed 24-bit count, high byte first. The largest
    // count, 0x7FFFFF = 8388607, stands for 5000 mV, so one count is about 0.000596 mV.
    const float mvPerCount = static_cast<float>(5000.0 / 8388607.0);
    const uint8_t fullScale[] = {0x18, 0x7F, 0xFF, 0xFF};
    ASSERT_TRUE(sim.writeBytes(fullScale, 4));
    ASSERT_TRUE(channel1->waitForMv(5000.0f));
    // 0x800000 is -8388608 in two's complement, one count beyond -5000 mV and well within the
    // default tolerance. It fails if the sign bit is not extended.
    const uint8_t negativeFullScale[] = {0x18, 0x80, 0x00, 0x00};
    ASSERT_TRUE(sim.writeBytes(negativeFullScale, 4));
    ASSERT_TRUE(channel1->waitForMv(-5000.0f));
    EXPECT_EQ(channel1->getPAH(), 9999.0f);

    const uint8_t unknownKey[] = {0x58, 0x00, 0x10, 0x00};
    const uint8_t oneCount[] = {0x08, 0x00, 0x00, 0x01};
    ASSERT_TRUE(sim.writeBytes(unknownKey, 4)); // nobody registered 0x58: ignored
    ASSERT_TRUE(sim.writeBytes(oneCount, 4));
    // The unknown record lies ahead of this one in the stream, so the sample also shows that all
    // four of its bytes were consumed. The tolerance must be far below one count; the default 0.01
    // mV could not tell 1 count from 0.
    ASSERT_TRUE(channel0->waitForMv(mvPerCount, 1e-7f));
    // A record split across two writes is applied whole.
    const uint8_t half[] = {0x08, 0x00};
    const uint8_t otherHalf[] = {0x40, 0x00};
    ASSERT_TRUE(sim.writeBytes(half, 2));
    ASSERT_TRUE(sim.writeBytes(otherHalf, 2));
    // The two halves join to the count 0x004000 = 16384, about 9.766 mV. Bytes taken out of step
    // would give another key or count.
    ASSERT_TRUE(channel0->waitForMv(0x4000 * mvPerCount, 1e-4f));
}

// No simulator is built here, so nothing exists at the device path when the handler opens it.
TEST_F(IOhandlerTest, MissingNodeThrowsCouldNotOpen) {
    testing::internal::CaptureStderr();
    try {
        IOhandler handler(device.c_str());
        ADD_FAILURE() << "no exception";
    } catch (const ADCexception& e) {
        EXPECT_STREQ(e.what(), "Could not open ADC");
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open SPI bus: No such file or directory"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Could not open ADC!\n"), std::string::npos) << err;
}

TEST_F(IOhandlerTest, SpiModeStayingBusyThrowsCouldNotOpen) {
    AdcSimulator sim(node);
    // Twenty busy answers use up all tries of a single request, here the SPI mode request sent by
    // the constructor.
    sim.answerBusy(20);
    testing::internal::CaptureStderr();
    EXPECT_THROW(IOhandler handler(device.c_str()), ADCexception);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "EBUSY in IOhandler::ioctl_ads1256\n"), 20u);
    EXPECT_NE(err.find("Failed to set SPI mode: Device or resource busy"), std::string::npos);
    EXPECT_NE(err.find("Could not open ADC!"), std::string::npos);
}

TEST_F(IOhandlerTest, BusyAnswersAreRetriedAfterAPause) {
    AdcSimulator sim(node);
    IOhandler handler(device.c_str());
    // Prepared after the handler is built, so that the constructor's own request does not use up
    // the answers.
    sim.answerBusy(3);
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handler.setIOregs(0x05, "test"), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "EBUSY in IOhandler::ioctl_ads1256\n"
                   "EBUSY in IOhandler::ioctl_ads1256\n"
                   "EBUSY in IOhandler::ioctl_ads1256\n");
    // Just a lower bound is checked, since a loaded machine may stretch the pauses by any amount.
    EXPECT_GE(elapsed, std::chrono::milliseconds(15)); // three 5 ms pauses

    std::vector<AdcSimulator::Request> r = sim.requests();
    ASSERT_EQ(r.size(), 5u); // SPI mode, three busy tries, the accepted one
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(r[i].result, "busy");
    EXPECT_EQ(r[4].request, 0x40016A10u);
    EXPECT_EQ(r[4].value, 5u);
    EXPECT_EQ(r[4].result, "ok");

    // A request that stays busy through all 20 tries returns -1 (and does not end the process).
    sim.answerBusy(20);
    testing::internal::CaptureStderr();
    // The second argument is a label for the error message, which ends in "from tag" below.
    EXPECT_EQ(handler.setIOregs(0x06, "tag"), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(err, "EBUSY in"), 20u);
    EXPECT_NE(err.find("IOCTL to ADS1256 failed from tag\n"), std::string::npos);
}

TEST_F(IOhandlerTest, DriverErrorOtherThanBusyEndsTheProcess) {
    // In this style the child re-executes the test binary instead of carrying on from a bare fork,
    // which matters in a program that runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AdcSimulator sim(node);
            IOhandler handler(device.c_str());
            sim.answerError(1, EIO);
            handler.getPGA();
        },
        testing::ExitedWithCode(255),
        "IOhandler::ioctl_ads1256 failed: Input/output error.*"
        "IOhandler::ioctl_ads1256 failed - EXITING");
    // The prepared answers are used in order, so the error comes on the third try. A retry loop
    // has to look at the error code each time and not assume that it is still busy.
    EXPECT_EXIT(
        {
            AdcSimulator sim(node);
            IOhandler handler(device.c_str());
            sim.answerBusy(2);
            sim.answerError(1, EINVAL); // after two busy tries
            handler.addSensor(3, new pahSensor);
        },
        testing::ExitedWithCode(255),
        "EBUSY.*EBUSY.*Invalid argument.*IOhandler::ioctl_ads1256 failed - EXITING");
}

TEST_F(IOhandlerTest, TwentyOneRequestsInARowStayingBusyEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The limit counts failed calls, not single tries: twenty in a row are survived and the
    // twenty-first ends the process. The accepted call between the two series proves the reset,
    // because without it the second series would end the child at its first call. Exit codes 3, 4
    // and 5 tell which step went wrong, as opposed to the expected 255.
    EXPECT_EXIT(
        {
            AdcSimulator sim(node);
            IOhandler handler(device.c_str());
            auto busyOut = [&](int calls) {
                // A call gives up after 20 busy answers, so 20 calls need 400 of them.
                sim.answerBusy(20 * calls);
                for (int i = 0; i < calls; ++i) {
                    if (handler.setIOregs(0, "busy") != -1)
                        _exit(3);
                }
            };
            busyOut(20);
            if (handler.setIOregs(0, "accepted") != 0) // restarts the count
                _exit(4);
            fprintf(stderr, "count restarted\n");
            busyOut(20);
            fprintf(stderr, "twenty in a row survived\n");
            busyOut(1);
            _exit(5);
        },
        testing::ExitedWithCode(255),
        "count restarted.*twenty in a row survived.*"
        "IOhandler::ioctl_ads1256 failed too many times in a row - EXITING");
}

TEST_F(IOhandlerTest, RegisterAccessAndDump) {
    AdcSimulator sim(node);
    IOhandler handler(device.c_str());
    // Codes starting with 0x8 are reads here, answered with the prepared value; those starting
    // with 0x4 send something to the driver. The dump prints values in decimal, so 0x71 shows as
    // 113 and 0xF0 as 240.
    sim.setReadAnswer(0x80016A11, 0x71); // GPIO
    sim.setReadAnswer(0x80016A1E, 0xF0); // data rate
    sim.setReadAnswer(0x80016A13, 3);    // PGA
    sim.setReadAnswer(0x80016A14, 2);    // SDCS
    sim.setReadAnswer(0x80016A16, 1);    // clock out
    sim.setReadAnswer(0x80016A1C, 0);    // data order
    sim.setReadAnswer(0x80016A1A, 1);    // buffer
    sim.setReadAnswer(0x80016A19, 4);    // auto-calibration
    EXPECT_EQ(handler.getPGA(), 3);
    EXPECT_EQ(handler.setSampleRate(0x82), 0);

    std::ostringstream os;
    os << handler;
    // No sensor has been added, so the two group borders follow each other with nothing between
    // them.
    const std::string groupBorder = "+" + std::string(58, '-');
    const std::string border = "+---------------------------------------------------------+";
    EXPECT_EQ(os.str(), "\n" + groupBorder + "\n" + groupBorder + "\n" + border +
                            "\n"
                            "| GPIO Settings: 113\n"
                            "| Data Rate:     240\n"
                            "| PGA:           3\n"
                            "| SDCS:          2\n"
                            "| ClkOut:        1\n"
                            "| Data Order:    0\n"
                            "| Buffer:        1\n"
                            "| AutoCalib:     4\n" +
                            border + "\n");

    // Pause and resume have to be the last two requests, because they are checked from the end of
    // the log.
    handler.doPause();
    handler.doResume();
    std::vector<AdcSimulator::Request> r = sim.requests();
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[r.size() - 2].request, 0x40046A0Du);
    EXPECT_EQ(r[r.size() - 2].value, 0u);
    EXPECT_EQ(r.back().request, 0x40046A0Eu);
    // The rate request is searched for in the whole log, so the check does not depend on its
    // position.
    bool rateSent = false;
    for (const auto& req : r)
        rateSent |= req.request == 0x40016A0F && req.value == 0x82;
    EXPECT_TRUE(rateSent);
}

TEST_F(IOhandlerTest, FailedRegisterReadEndsTheProcessWithItsName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Unlike setIOregs, which returns -1 when its tries run out, a register read that gets no
    // answer ends the process. The label passed in closes the message.
    EXPECT_EXIT(
        {
            AdcSimulator sim(node);
            IOhandler handler(device.c_str());
            sim.answerBusy(20);
            handler.getIOregs("DUMP");
        },
        testing::ExitedWithCode(255),
        "ads1256 failed: Device or resource busy.*IOhandler::getIOregs failed IOCTL from DUMP");
}

// Fault: a node that opened as descriptor 0 (a program started with standard input closed)
// was taken for a failed open.
TEST_F(IOhandlerTest, NodeOpenedAsDescriptorZeroIsUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // POSIX open returns the lowest free descriptor, so closing 0 after the simulator is built and
    // just before the handler makes the node take its place. Comparing inodes confirms this; exit
    // code 2 means that the setup failed, 1 that no sample arrived.
    EXPECT_EXIT(
        {
            AdcSimulator sim(node);
            ::close(0);
            IOhandler handler(device.c_str());
            struct stat zero {};
            struct stat fifo {};
            if (fstat(0, &zero) != 0 || stat(node.c_str(), &fifo) != 0 ||
                zero.st_ino != fifo.st_ino)
                _exit(2); // the handler did not get descriptor 0
            auto* input = new Watched<pahSensor>;
            handler.addSensor(2, input);
            sim.setMillivolts(2, 1000.0);
            _exit(input->waitForMv(1000.0f) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(BoardTemperature, ReadsMillidegreesFromTheHardwareMonitor) {
    const std::string file = TestSysroot::at("/sys/class/hwmon/hwmon0/temp1_input");
    struct Case {
        const char* text;
        float expected;
    };
    // The file holds thousandths of a degree: 45000 / 1000 = 45. Cutting 123456789 to eight
    // characters leaves 12345678, hence 12345.678.
    const Case cases[] = {
        {"999\n", 0.999f},   {"45000\n", 45.0f},
        {"-5250\n", -5.25f}, {"123456789\n", 12345.678f}, // only 8 characters are read
        {"", 9999.0f},       {"abc\n", 9999.0f},
        {"1e40\n", 9999.0f}, // not in float range
        {"nan\n", 9999.0f},
    };
    for (const Case& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read below.
        std::ofstream(file, std::ios::trunc) << c.text;
        // Floats near 12345.678 lie about 0.00098 apart, so this tolerance allows roughly one step
        // there.
        EXPECT_NEAR(IOhandler::getBoardTemperatureC(), c.expected, 1e-3f) << '"' << c.text << '"';
    }
    ::unlink(file.c_str());
    // A missing file gives the same marker as unreadable text.
    EXPECT_EQ(IOhandler::getBoardTemperatureC(), 9999.0f);
}
