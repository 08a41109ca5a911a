// A ModBus client starts measuring: the launcher runs the instrument with modbusd, a real
// client nobody here wrote (mbpoll, Debian's python3-pymodbus) sets coil 0 over TCP, the
// controller's reported mode moves on to starting or sensing at a service-tool peer, and the
// client reads the board temperature that the world was given from its holding registers.
// Then, while measuring, mbpoll reads the sample points' live pressures and temperatures and
// the period averages of the water the world was given.
#include "SystemTestSupport.h"

#include "basis/Signal.h"
#include "simcommon/MbpollOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using sim::mbpollValues;
using systest::retryUntil;
using systest::runProgram;
using systest::RunResult;

constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr const char* kPython = "/usr/bin/python3";
// Holding registers 26-27: the board temperature, a float, high word first.
constexpr int kBoardTemperatureRegister = 26;
// The board temperature reaches the signal processor in thousandths of a degree.
constexpr double kBoardResolutionC = 0.001;
constexpr int kWaitMs = 20000;

// Holding registers of the period averages and the live values (floats, two registers each).
constexpr int kPahRegister = 0, kTurbidityRegister = 2, kPhRegister = 4, kWaterTempRegister = 6,
              kRawPahRegister = 8, kPahPheRegister = 64;
constexpr int kPointPressureRegister = 10, kPointTemperatureRegister = 18;
// Coils 2-5: the sample point whose period averages the registers hold.
constexpr int kFirstActiveCoil = 2;
// What the chain keeps of the world's values: the ADC's 24 bits leave far less than these on
// a point's pressure (mbar) and temperature (degrees); the TriOS sensors send floats; the PAH
// sensor counts 4095 steps over its 0-500 ug/l range.
constexpr float kPressureResolutionMbar = 0.5f;
constexpr float kTemperatureResolutionC = 0.01f;
constexpr float kSensorFloatTolerance = 0.001f;
constexpr float kPahResolutionUgL = 500.0f / 4095.0f;

// The next poll of a server that is still coming up.
constexpr int kPollMs = 50;

// Polls the standby coil until the server reports standby (it then knows the controller's
// mode), writes coil 0 on, then polls the board temperature until it holds the wanted value.
// Prints "standby=", "write=" and "board=" lines; exit status 0 once all three succeeded.
constexpr const char* kPymodbusScript = R"(
import struct, sys, time
from pymodbus.client import ModbusTcpClient
port, want, seconds = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
deadline = time.monotonic() + seconds
c = ModbusTcpClient('127.0.0.1', port=port, timeout=3)
def call(f, *a):
    try:
        return f(*a, slave=1)
    except TypeError:
        return f(*a, unit=1)
def until(check):
    while time.monotonic() < deadline:
        try:
            if c.connect():
                v = check()
                if v is not None:
                    return v
        except Exception:
            c.close()
        time.sleep(0.05)
    return None
def standby():
    r = call(c.read_coils, 1, 1)
    return True if not r.isError() and r.bits[0] else None
last = [None]
def board():
    r = call(c.read_holding_registers, int(sys.argv[4]), 2)
    if r.isError():
        return None
    last[0] = struct.unpack('>f', struct.pack('>HH', r.registers[0], r.registers[1]))[0]
    return last[0] if abs(last[0] - want) <= float(sys.argv[5]) else None
ok = until(standby) is not None
print('standby=%s' % ok)
if not ok:
    sys.exit(1)
r = call(c.write_coil, 0, True)
ok = not r.isError()
print('write=%s' % ok, flush=True)
if not ok:
    sys.exit(1)
ok = until(board) is not None
print('board=%r' % last[0])
c.close()
sys.exit(0 if ok else 1)
)";

class ModbusSystemTest : public systest::LaunchedInstrumentTest {
protected:
    // The instrument with modbusd (paneld would hold the panel socket), a service-tool peer
    // that has seen the controller in standby, and the board temperature set to `boardC`.
    void start(float boardC) {
        ASSERT_NO_FATAL_FAILURE(launch({"paneld"}));
        port = modbusPort();
        ASSERT_GT(port, 0) << header;
        ASSERT_NE(header.find("modbusd pid"), std::string::npos) << header;
        ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << logs();
        ASSERT_TRUE(sst.waitForMode({0}, kWaitMs)) << logs();
        const std::string reply = ctl("board " + std::to_string(boardC));
        ASSERT_EQ(reply.rfind("ok:", 0), 0u) << reply;
    }

    std::string allLogs() { return logs(watchedPrograms); }

    RunResult mbpoll(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {
            kMbpoll, "-m", "tcp", "-p", std::to_string(port), "-a", "1", "-0", "-1", "-o", "3"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, 10000);
    }

    // Floats from holding register `first` on, high word first, by register number.
    std::map<int, float> mbpollFloats(int first, int count, RunResult& run) {
        run = mbpoll({"-t", "4:float", "-B", "-r", std::to_string(first), "-c",
                      std::to_string(count), "127.0.0.1"});
        std::map<int, float> floats;
        if (run.status != 0)
            return floats;
        for (const auto& [reg, text] : mbpollValues(run.output))
            floats[reg] = std::strtof(text.c_str(), nullptr);
        return floats;
    }

    // Waits until modbusd reports standby (coil 1), sets coil 0 with mbpoll and waits until the
    // controller reports starting or sensing. Call under ASSERT_NO_FATAL_FAILURE.
    void startMeasuringWithMbpoll() {
        RunResult last;
        ASSERT_TRUE(retryUntil(
            [&] {
                last = mbpoll({"-t", "0", "-r", "1", "-c", "1", "127.0.0.1"});
                return last.status == 0 && mbpollValues(last.output)[1] == "1";
            },
            kWaitMs, kPollMs))
            << last.output << allLogs();
        last = mbpoll({"-t", "0", "-r", "0", "127.0.0.1", "1"});
        ASSERT_EQ(last.status, 0) << last.output << allLogs();
        ASSERT_TRUE(sst.waitForMode({1, 2}, kWaitMs)) << allLogs();
    }

    const std::vector<std::string> watchedPrograms{"controld", "sigprocd", "modbusd"};

    int port = 0;
    systest::SstPeer sst;
};

TEST_F(ModbusSystemTest, MbpollCoilWriteStartsMeasuring) {
    if (::access(kMbpoll, X_OK) != 0)
        ZEL_TEST_UNAVAILABLE("mbpoll is not installed (Debian package mbpoll)");
    constexpr float kBoardC = 47.25f;
    ASSERT_NO_FATAL_FAILURE(start(kBoardC));

    ASSERT_NO_FATAL_FAILURE(startMeasuringWithMbpoll());

    RunResult last;
    float board = 0;
    EXPECT_TRUE(retryUntil(
        [&] {
            const auto floats = mbpollFloats(kBoardTemperatureRegister, 1, last);
            const auto it = floats.find(kBoardTemperatureRegister);
            if (it == floats.end())
                return false;
            board = it->second;
            return std::abs(board - kBoardC) <= kBoardResolutionC;
        },
        kWaitMs, kPollMs))
        << "last read " << board << "\n"
        << last.output << allLogs();
    expectProgramsAlive(watchedPrograms);
}

// The live values of every sample point while measuring, then the period averages of the water
// the points carry, as a client reads them.
TEST_F(ModbusSystemTest, MbpollReadsLiveValuesAndPeriodAverages) {
    if (::access(kMbpoll, X_OK) != 0)
        ZEL_TEST_UNAVAILABLE("mbpoll is not installed (Debian package mbpoll)");
    ASSERT_NO_FATAL_FAILURE(start(41.5f));
    // The same water quality at every point, a temperature of its own at each, so a reading
    // shows the point it comes from.
    constexpr float kTurbidity = 6.5f, kPH = 7.8f, kPah = 20.0f;
    constexpr float kPointC[4] = {11.0f, 13.5f, 16.25f, 18.75f};
    for (int point = 1; point <= 4; ++point) {
        const std::string p = std::to_string(point) + " ";
        for (const std::string& change :
             {"turbidity " + std::to_string(kTurbidity), "ph " + std::to_string(kPH),
              "pah " + std::to_string(kPah), "temp " + std::to_string(kPointC[point - 1])}) {
            const std::string reply = ctl("water " + p + change);
            ASSERT_EQ(reply.rfind("ok:", 0), 0u) << reply;
        }
    }
    ASSERT_NO_FATAL_FAILURE(startMeasuringWithMbpoll());
    RunResult last;

    // Live: the temperatures of points 1-4 (registers 18-25), and the pressure of the point the
    // world senses (registers 10-17 hold points 1-4), pumped while measuring.
    std::map<int, float> live;
    std::string status;
    EXPECT_TRUE(retryUntil(
        [&] {
            status = ctl("status");
            int point = 0;
            const auto mbarAt = status.find(" mbar");
            if (std::sscanf(status.c_str(), "point %d", &point) != 1 || point < 1 || point > 4 ||
                status.find(" flowing ") == std::string::npos || mbarAt == std::string::npos)
                return false;
            const float worldMbar =
                std::strtof(status.c_str() + status.rfind(' ', mbarAt - 1) + 1, nullptr);
            live = mbpollFloats(kPointPressureRegister, 8, last);
            if (live.size() != 8 || std::abs(live[kPointPressureRegister + 2 * (point - 1)] -
                                             worldMbar) > kPressureResolutionMbar)
                return false;
            for (int i = 0; i < 4; ++i)
                if (std::abs(live[kPointTemperatureRegister + 2 * i] - kPointC[i]) >
                    kTemperatureResolutionC)
                    return false;
            return true;
        },
        kWaitMs, kPollMs))
        << "world: " << status << "\n"
        << last.output << allLogs();

    // Period averages: the PAH the sensor counted, corrected for the turbidity; the water
    // temperature is that of the point the active coil names.
    const double t = kTurbidity;
    const float corrected = static_cast<float>(kPah * (1 + 0.0092 * t - 0.00001 * t * t));
    const float correctedTolerance = kPahResolutionUgL * corrected / kPah;
    std::map<int, float> avg;
    std::string coils;
    EXPECT_TRUE(retryUntil(
        [&] {
            avg = mbpollFloats(kPahRegister, 5, last);
            const std::map<int, float> phe = mbpollFloats(kPahPheRegister, 1, last);
            if (avg.size() != 5 || phe.size() != 1)
                return false;
            last =
                mbpoll({"-t", "0", "-r", std::to_string(kFirstActiveCoil), "-c", "4", "127.0.0.1"});
            const auto bits = mbpollValues(last.output);
            coils = last.output;
            int point = 0;
            for (int i = 0; i < 4; ++i)
                if (bits.count(kFirstActiveCoil + i) && bits.at(kFirstActiveCoil + i) == "1")
                    point = i + 1;
            return point != 0 && std::abs(avg[kRawPahRegister] - kPah) <= kPahResolutionUgL &&
                   std::abs(avg[kPahRegister] - corrected) <= correctedTolerance &&
                   std::abs(phe.at(kPahPheRegister) - 0.16f * corrected) <=
                       0.16f * correctedTolerance &&
                   std::abs(avg[kTurbidityRegister] - kTurbidity) <= kSensorFloatTolerance &&
                   std::abs(avg[kPhRegister] - kPH) <= kSensorFloatTolerance &&
                   std::abs(avg[kWaterTempRegister] - kPointC[point - 1]) <=
                       kTemperatureResolutionC;
        },
        kWaitMs, kPollMs))
        << "PAH " << avg[kPahRegister] << " turbidity " << avg[kTurbidityRegister] << " pH "
        << avg[kPhRegister] << " water " << avg[kWaterTempRegister] << " raw PAH "
        << avg[kRawPahRegister] << "\n"
        << coils << last.output << allLogs();
    expectProgramsAlive(watchedPrograms);
}

TEST_F(ModbusSystemTest, PymodbusCoilWriteStartsMeasuring) {
    const RunResult probe =
        runProgram({kPython, "-c", "import pymodbus.client"}, 30000,
                   {.directory = {}, .unset = {}, .stderrToo = true});
    if (probe.status != 0)
        ZEL_TEST_UNAVAILABLE("pymodbus cannot be imported (Debian packages python3-pymodbus and "
                             "python3-serial-asyncio): "
                             << zeltest::lastLine(probe.output));
    constexpr float kBoardC = 52.5f;
    ASSERT_NO_FATAL_FAILURE(start(kBoardC));
    const RunResult client =
        runProgram({kPython, "-c", kPymodbusScript, std::to_string(port), std::to_string(kBoardC),
                    std::to_string(kWaitMs / 1000), std::to_string(kBoardTemperatureRegister),
                    std::to_string(kBoardResolutionC)},
                   3 * kWaitMs);
    EXPECT_NE(client.output.find("standby=True"), std::string::npos) << client.output << allLogs();
    EXPECT_NE(client.output.find("write=True"), std::string::npos) << client.output << allLogs();
    EXPECT_EQ(client.status, 0) << client.output << allLogs();
    EXPECT_TRUE(sst.waitForMode({1, 2}, kWaitMs)) << allLogs();
    expectProgramsAlive(watchedPrograms);
}

} // namespace
