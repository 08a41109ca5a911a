// A ModBus client starts measuring: the launcher runs the instrument with modbusd, a real
// client nobody here wrote (mbpoll, Debian's python3-pymodbus) sets coil 0 over TCP, the
// controller's reported mode moves on to starting or sensing at a service-tool peer, and the
// client reads the board temperature that the world was given from its holding registers.
// Then, while measuring, mbpoll reads the sample points' live pressures and temperatures and
// the period averages of the water the world was given. And mbpoll keeps being served while
// other clients open connections in a loop, or hold many connections from two addresses.
#include "SystemTestSupport.h"

#include "basis/Signal.h"
#include "simcommon/MbpollOutput.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using sim::mbpollValues;
using systest::occurrences;
using systest::retryUntil;
using systest::runProgram;
using systest::RunResult;

constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr const char* kPython = "/usr/bin/python3";
// Makes mbpoll write each line at once, so the lines of a run that is stopped are not lost.
constexpr const char* kStdbuf = "/usr/bin/stdbuf";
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

// A raw ModBus TCP client that keeps its connection (and makes a new one after a failure):
// each request waits for its whole reply.
class RawModbus {
public:
    explicit RawModbus(int port) : port(port) {}
    ~RawModbus() { drop(); }
    RawModbus(const RawModbus&) = delete;
    RawModbus& operator=(const RawModbus&) = delete;

    // The data bytes of a function 1 or 3 reply for `count` items from `start`; empty on an
    // exception, a lost connection or no reply within 3 s.
    std::vector<std::uint8_t> read(std::uint8_t function, int start, int count) {
        ++transaction;
        const std::uint8_t req[] = {static_cast<std::uint8_t>(transaction >> 8),
                                    static_cast<std::uint8_t>(transaction),
                                    0,
                                    0,
                                    0,
                                    6,
                                    1,
                                    function,
                                    static_cast<std::uint8_t>(start >> 8),
                                    static_cast<std::uint8_t>(start),
                                    static_cast<std::uint8_t>(count >> 8),
                                    static_cast<std::uint8_t>(count)};
        if (fd < 0)
            open();
        if (fd < 0 || ::send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) {
            drop();
            return {};
        }
        std::vector<std::uint8_t> head = take(6);
        std::vector<std::uint8_t> body;
        if (head.size() == 6)
            body = take((head[4] << 8) | head[5]);
        if (head.size() < 6 || body.size() != std::size_t((head[4] << 8) | head[5])) {
            drop(); // the stream cannot be followed any more
            return {};
        }
        if (body.size() < 3 || body[1] != function || body.size() != 3u + body[2])
            return {};
        return {body.begin() + 3, body.end()};
    }

    // Holding registers from `start` as floats, high word first; empty on failure.
    std::vector<float> floats(int start, int n) {
        const std::vector<std::uint8_t> d = read(3, start, 2 * n);
        std::vector<float> out;
        for (std::size_t i = 0; i + 3 < d.size(); i += 4) {
            const std::uint32_t bits = (std::uint32_t(d[i]) << 24) | (std::uint32_t(d[i + 1]) << 16) |
                                       (std::uint32_t(d[i + 2]) << 8) | d[i + 3];
            float f;
            std::memcpy(&f, &bits, sizeof f);
            out.push_back(f);
        }
        return out;
    }

private:
    void open() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            drop();
    }
    void drop() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    std::vector<std::uint8_t> take(std::size_t n) {
        std::vector<std::uint8_t> out;
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0)
                break;
            std::uint8_t buf[300];
            const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0)
                break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    const int port;
    int fd = -1;
    std::uint16_t transaction = 0;
};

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

    // mbpoll, connecting anew, reads holding register 60 once.
    RunResult mbpollReadsRegister60() {
        return mbpoll({"-t", "4", "-r", "60", "-c", "1", "127.0.0.1"});
    }

    // Waits until mbpoll is served at all. Call under ASSERT_NO_FATAL_FAILURE.
    void waitUntilMbpollIsServed() {
        RunResult last;
        ASSERT_TRUE(retryUntil(
            [&] {
                last = mbpollReadsRegister60();
                return last.status == 0;
            },
            kWaitMs, kPollMs))
            << last.output << allLogs();
    }

    // mbpoll on one connection reading holding register 60 every 500 ms, stopped after `ms`:
    // its output (its error output too), each line written as it came.
    RunResult mbpollPollingFor(int ms) {
        return runProgram({kStdbuf, "-oL", kMbpoll, "-m", "tcp", "-p", std::to_string(port),
                           "-a",    "1",   "-0",    "-o", "3",   "-l", "500",
                           "-t",    "4",   "-r",    "60", "-c",  "1",  "127.0.0.1"},
                          ms, {.directory = {}, .unset = {}, .stderrToo = true});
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

// Two faults a raw client saw in standby. The controller reports standby each second, and each
// report set the live temperatures of the sample points (registers 18-25) to 0 again, though
// the signal processor goes on publishing them. And the draining alarms of TPB sample points 3
// and 4 (alarm indexes 32 and 33, beyond the controller's 32-bit alarm word) never set coils
// 40 and 41, neither while they were raised nor in a modbusd started again afterwards.
TEST_F(ModbusSystemTest, RawClientInStandbyReadsLiveTemperaturesAndTheDrainingCoils) {
    ASSERT_NO_FATAL_FAILURE(start(30.0f));
    constexpr float kPointC[4] = {12.5f, 14.0f, 16.5f, 19.0f};
    for (int point = 1; point <= 4; ++point) {
        const std::string reply =
            ctl("water " + std::to_string(point) + " temp " + std::to_string(kPointC[point - 1]));
        ASSERT_EQ(reply.rfind("ok:", 0), 0u) << reply;
    }
    RawModbus client(port);
    auto liveTemperatures = [&](std::vector<float>& got) {
        got = client.floats(kPointTemperatureRegister, 4);
        if (got.size() != 4)
            return false;
        for (int i = 0; i < 4; ++i)
            if (std::abs(got[i] - kPointC[i]) > kTemperatureResolutionC)
                return false;
        return true;
    };
    std::vector<float> got;
    ASSERT_TRUE(retryUntil([&] { return liveTemperatures(got); }, kWaitMs, kPollMs))
        << (got.size() == 4 ? std::to_string(got[0]) : std::string("no reply")) << allLogs();
    // Over two standby reports (one a second) the values stay.
    const auto until = systest::Clock::now() + std::chrono::milliseconds(2500);
    int reads = 0;
    while (systest::Clock::now() < until) {
        ASSERT_TRUE(liveTemperatures(got))
            << "read " << reads << ": " << (got.empty() ? 0.0f : got[0]) << allLogs();
        ++reads;
        ::usleep(kPollMs * 1000); // a client's poll interval
    }
    const std::vector<std::uint8_t> standby = client.read(1, 1, 1);
    ASSERT_EQ(standby, std::vector<std::uint8_t>{1}) << allLogs();

    // Coils 38-41: the draining switches of TPB points 1-4 (every point is TPB by default).
    for (const char* command : {"relay 3 trip", "relay 4 trip"}) {
        const std::string reply = ctl(command);
        ASSERT_EQ(reply.rfind("ok:", 0), 0u) << reply;
    }
    std::vector<std::uint8_t> coils;
    EXPECT_TRUE(retryUntil(
        [&] {
            coils = client.read(1, 38, 4);
            return coils == std::vector<std::uint8_t>{0x0c};
        },
        kWaitMs, kPollMs))
        << (coils.empty() ? -1 : coils[0]) << allLogs();

    // A modbusd started while the alarms are active takes them from the controller's list of
    // active alarms: their events went out before it was there.
    const std::string pidTag = "  modbusd pid ";
    const auto pidAt = header.find(pidTag);
    ASSERT_NE(pidAt, std::string::npos) << header;
    ASSERT_EQ(0, ::kill(std::atoi(header.c_str() + pidAt + pidTag.size()), SIGKILL));
    ASSERT_TRUE(readUntil("modbusd started again: pid ", kWaitMs / 1000)) << header;
    EXPECT_TRUE(retryUntil(
        [&] {
            coils = client.read(1, 38, 4);
            return coils == std::vector<std::uint8_t>{0x0c};
        },
        kWaitMs, kPollMs))
        << (coils.empty() ? -1 : coils[0]) << allLogs();
}

// Binds fd to `source` (a loopback address) and connects it to `port` on the loopback
// interface; false when either fails.
bool connectFrom(int fd, const char* source, int port) {
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
           ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// A client from `source` (a loopback address) that connects to modbusd `perSecond` times a
// second and keeps its last `kept` connections open; with `ask` each sends one request and
// waits for its reply (or its close). Runs until `stop`.
void connectionLoop(int port, const char* source, bool ask, int perSecond, std::size_t kept,
                    const std::atomic<bool>& stop) {
    const std::uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 60, 0, 1};
    std::deque<int> open;
    auto next = systest::Clock::now();
    while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connectFrom(fd, source, port) && ask &&
            ::send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request) {
            pollfd p{fd, POLLIN, 0};
            std::uint8_t reply[64];
            if (::poll(&p, 1, 3000) > 0)
                (void)::recv(fd, reply, sizeof reply, 0);
        }
        if (fd >= 0)
            open.push_back(fd);
        while (open.size() > kept) {
            ::close(open.front());
            open.pop_front();
        }
        next += std::chrono::milliseconds(1000 / perSecond);
        std::this_thread::sleep_until(next); // the loop's pace
    }
    for (int fd : open)
        ::close(fd);
}

// Fault: a client that opened connections faster than the others poll took every place in
// turn, and mbpoll polling every 500 ms failed 58 of 60 polls against 30 new connections a
// second (libmodbus does not reconnect, so it stayed out). Two such loops (one that sends
// nothing, one that asks once on each connection) run beside mbpoll, which polls on its
// connection every 500 ms, and beside a client that connects anew for each poll.
TEST_F(ModbusSystemTest, MbpollIsServedThroughoutWhileOtherClientsConnectInALoop) {
    if (::access(kMbpoll, X_OK) != 0 || ::access(kStdbuf, X_OK) != 0)
        ZEL_TEST_UNAVAILABLE("mbpoll (Debian package mbpoll) or stdbuf is not installed");
    ASSERT_NO_FATAL_FAILURE(start(35.0f));
    // Served at all before the loops start.
    ASSERT_NO_FATAL_FAILURE(waitUntilMbpollIsServed());

    constexpr int kPollingMs = 20000;
    std::atomic<bool> stop{false};
    std::thread silentLoop(connectionLoop, port, "127.0.0.2", false, 30, 12, std::cref(stop));
    std::thread askingLoop(connectionLoop, port, "127.0.0.3", true, 30, 12, std::cref(stop));
    const auto started = systest::Clock::now();
    RunResult polling;
    std::thread poller([&] { polling = mbpollPollingFor(kPollingMs); });
    int reconnects = 0;
    std::string reconnectFailures;
    while (systest::Clock::now() < started + std::chrono::milliseconds(kPollingMs)) {
        const RunResult once = mbpollReadsRegister60();
        ++reconnects;
        if (once.status != 0)
            reconnectFailures += once.output;
        ::usleep(500 * 1000); // the reconnecting client's poll interval
    }
    poller.join();
    stop = true;
    silentLoop.join();
    askingLoop.join();

    // Every poll of the run, but the one its end may cut, was answered.
    const std::size_t polls = occurrences(polling.output, "-- Polling slave");
    const std::size_t answered = occurrences(polling.output, "[60]:");
    EXPECT_GE(polls, 20u) << polling.output;
    EXPECT_GE(answered + 1, polls) << polling.output << allLogs();
    EXPECT_GE(reconnects, 10);
    EXPECT_EQ(reconnectFailures, "") << allLogs();
    // The asking loop's connections beyond its half of the places were closed, with one line.
    const std::string log = logs({"modbusd"});
    const std::size_t refusals = occurrences(log, "places taken");
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(systest::Clock::now() - started).count();
    EXPECT_GE(refusals, 1u) << log;
    EXPECT_LE(refusals, 1u + static_cast<std::size_t>(minutes)) << log;
    expectProgramsAlive(watchedPrograms);
}

// A client from `source` (a loopback address) that holds `count` connections and reads
// register 60 on each every `periodMs`, the connections' polls spread over the period; a
// connection that was closed is opened anew at its next poll. Counts its answers; runs until
// `stop`.
void slowPollers(int port, const char* source, int count, int periodMs,
                 const std::atomic<bool>& stop, std::atomic<int>& answered) {
    const std::uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 60, 0, 1};
    constexpr std::size_t kReplyBytes = 11;
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    std::vector<systest::Clock::time_point> due;
    const auto start = systest::Clock::now();
    for (int k = 0; k < count; ++k)
        due.push_back(start + std::chrono::milliseconds(k * periodMs / count));
    while (!stop) {
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (systest::Clock::now() < due[k])
                continue;
            due[k] += std::chrono::milliseconds(periodMs);
            int& fd = fds[k];
            if (fd < 0) {
                fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd >= 0 && !connectFrom(fd, source, port)) {
                    ::close(fd);
                    fd = -1;
                }
            }
            std::uint8_t reply[64];
            std::size_t got = 0;
            if (fd >= 0 && ::send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request) {
                pollfd p{fd, POLLIN, 0};
                while (got < kReplyBytes && ::poll(&p, 1, 3000) > 0) {
                    const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
                    if (n <= 0)
                        break;
                    got += static_cast<std::size_t>(n);
                }
            }
            if (got == kReplyBytes) {
                ++answered;
            } else if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the pollers' clock tick
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

// Fault: 127.0.0.2 and 127.0.0.3 each held 8 connections, each reading a register every 5 s,
// and no other client was served at all: mbpoll got 0 of 80 answers, a client connecting per
// poll 0 of 40. The places are shared among the addresses now: beside them, mbpoll polling
// every 500 ms on its connection and mbpoll connecting for each poll are served throughout.
TEST_F(ModbusSystemTest, MbpollIsServedThroughoutBesideTwoAddressesOfSlowPollers) {
    if (::access(kMbpoll, X_OK) != 0 || ::access(kStdbuf, X_OK) != 0)
        ZEL_TEST_UNAVAILABLE("mbpoll (Debian package mbpoll) or stdbuf is not installed");
    ASSERT_NO_FATAL_FAILURE(start(35.0f));
    ASSERT_NO_FATAL_FAILURE(waitUntilMbpollIsServed());

    constexpr int kSlowPeriodMs = 5000;
    std::atomic<bool> stop{false};
    std::atomic<int> answered2{0}, answered3{0};
    std::thread pollers2(slowPollers, port, "127.0.0.2", 8, kSlowPeriodMs, std::cref(stop),
                         std::ref(answered2));
    std::thread pollers3(slowPollers, port, "127.0.0.3", 8, kSlowPeriodMs, std::cref(stop),
                         std::ref(answered3));
    // Every place is taken once each of the 16 has been answered.
    const bool full = retryUntil([&] { return answered2 >= 8 && answered3 >= 8; },
                                 2 * kSlowPeriodMs + kWaitMs, kPollMs);
    const int before2 = answered2, before3 = answered3;

    constexpr int kPollingMs = 20000;
    const auto started = systest::Clock::now();
    RunResult polling;
    std::thread poller([&] {
        if (full)
            polling = mbpollPollingFor(kPollingMs);
    });
    int reconnects = 0, reconnectFailures = 0;
    std::string firstFailure;
    while (full && systest::Clock::now() < started + std::chrono::milliseconds(kPollingMs)) {
        const RunResult once = mbpollReadsRegister60();
        ++reconnects;
        if (once.status != 0 && reconnectFailures++ == 0)
            firstFailure = once.output;
        ::usleep(500 * 1000); // the reconnecting client's poll interval
    }
    poller.join();
    stop = true;
    pollers2.join();
    pollers3.join();
    ASSERT_TRUE(full) << "the slow pollers were answered " << answered2 << " and " << answered3
                      << " times" << allLogs();

    const std::size_t polls = occurrences(polling.output, "-- Polling slave");
    const std::size_t answered = occurrences(polling.output, "[60]:");
    EXPECT_GE(polls, 20u) << polling.output;
    // Every poll of the run, but the one its end may cut, was answered.
    EXPECT_GE(answered + 1, polls) << polling.output << allLogs();
    EXPECT_GE(reconnects, 10);
    EXPECT_EQ(reconnectFailures, 0) << "of " << reconnects << ", the first:\n"
                                    << firstFailure << allLogs();
    // The slow pollers kept being served on the places of their share.
    EXPECT_GT(answered2 - before2, 0);
    EXPECT_GT(answered3 - before3, 0);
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
