// A ModBus client starts measuring: the launcher runs the instrument with modbusd, a real
// client nobody here wrote (mbpoll, Debian's python3-pymodbus) sets coil 0 over TCP, the
// controller's reported mode moves on to starting or sensing at a service-tool peer, and the
// client reads the board temperature that the world was given from its holding registers.
#include "SystemTestSupport.h"

#include "basis/Signal.h"
#include "simcommon/MbpollOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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

    const std::vector<std::string> watchedPrograms{"controld", "sigprocd", "modbusd"};

    int port = 0;
    systest::SstPeer sst;
};

TEST_F(ModbusSystemTest, MbpollCoilWriteStartsMeasuring) {
    if (::access(kMbpoll, X_OK) != 0)
        GTEST_SKIP() << "mbpoll is not installed (Debian package mbpoll)";
    constexpr float kBoardC = 47.25f;
    ASSERT_NO_FATAL_FAILURE(start(kBoardC));
    auto mbpoll = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {
            kMbpoll, "-m", "tcp", "-p", std::to_string(port), "-a", "1", "-0", "-1", "-o", "3"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, 10000);
    };

    // Standby as modbusd sees it: coil 1.
    RunResult last;
    EXPECT_TRUE(retryUntil(
        [&] {
            last = mbpoll({"-t", "0", "-r", "1", "-c", "1", "127.0.0.1"});
            return last.status == 0 && mbpollValues(last.output)[1] == "1";
        },
        kWaitMs, kPollMs))
        << last.output << allLogs();

    last = mbpoll({"-t", "0", "-r", "0", "127.0.0.1", "1"});
    EXPECT_EQ(last.status, 0) << last.output << allLogs();
    EXPECT_TRUE(sst.waitForMode({1, 2}, kWaitMs)) << allLogs();

    float board = 0;
    EXPECT_TRUE(retryUntil(
        [&] {
            last = mbpoll({"-t", "4:float", "-B", "-r", std::to_string(kBoardTemperatureRegister),
                           "-c", "1", "127.0.0.1"});
            const auto values = mbpollValues(last.output);
            const auto it = values.find(kBoardTemperatureRegister);
            if (last.status != 0 || it == values.end())
                return false;
            board = std::strtof(it->second.c_str(), nullptr);
            return std::abs(board - kBoardC) <= kBoardResolutionC;
        },
        kWaitMs, kPollMs))
        << "last read " << board << "\n"
        << last.output << allLogs();
    expectProgramsAlive(watchedPrograms);
}

TEST_F(ModbusSystemTest, PymodbusCoilWriteStartsMeasuring) {
    if (::access(kPython, X_OK) != 0 ||
        runProgram({kPython, "-c", "import pymodbus.client"}, 20000).status != 0)
        GTEST_SKIP() << "python3-pymodbus is not installed (Debian package python3-pymodbus)";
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
