// Real ModBus clients that nobody here wrote, against modbusd on a port the system chose:
// mbpoll and Debian's python3-pymodbus read coils, floats, event lists and texts and write
// coils and the PAH range register.

#include "modbus_test_util.h"
#include "simcommon/MbpollOutput.h"
#include "simcommon/RunProgram.h"
#include "zeltest/Unavailable.h"

#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/wait.h>

using namespace mbtest;

namespace {

using sim::mbpollValues;

// X_OK also fails for a path that does not exist, so one call covers both a missing program and
// one that may not be run.
bool executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

// Runs a program (no shell); its exit status and standard output. A program still running
// after 30 s is killed (-1), and the output says so.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    const sim::RunResult r = sim::runProgram(argv, 30000);
    return {r.status, r.timedOut ? r.output + "[killed: still running after 30 s]\n" : r.output};
}

// Each test starts with the store that KnownValuesTest::SetUp filled over the controller link, so
// the numbers expected below come from there.
class PeersTest : public KnownValuesTest {
protected:
    std::vector<std::string> mbpoll(std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/mbpoll",
                                         "-m",
                                         "tcp",
                                         "-p",
                                         std::to_string(port()),
                                         "-a",
                                         "1",
                                         "-0",
                                         "-1",
                                         "-o",
                                         "5"};
        // The caller's part goes last because it ends with the host, and for a write with the
        // values after the host. With -0 the references count from 0, and -1 polls once, so that
        // mbpoll ends by itself.
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

TEST_F(PeersTest, Mbpoll) {
    if (!executable("/usr/bin/mbpoll"))
        ZEL_TEST_UNAVAILABLE("mbpoll is not installed (Debian package mbpoll)");
    auto [status, out] = run(mbpoll({"-t", "0", "-r", "0", "-c", "43", "127.0.0.1"}));
    ASSERT_EQ(status, 0) << out;
    auto coils = mbpollValues(out);
    // Fatal, since the loop below indexes all 43 entries.
    ASSERT_EQ(coils.size(), 43u) << out;
    std::string bits;
    for (int i = 0; i < 43; ++i)
        bits += coils[i];
    // Coils 0, 4, 6, 8, 20, 25 and 39 are on.
    EXPECT_EQ(bits, "1000101010000000000010000100000000000001000");

    // -B takes the high word first. A float fills two registers and the results are keyed by
    // register, so five floats sit at 0, 2, 4, 6 and 8.
    std::tie(status, out) = run(mbpoll({"-t", "4:float", "-B", "-r", "0", "-c", "5", "127.0.0.1"}));
    ASSERT_EQ(status, 0) << out;
    auto floats = mbpollValues(out);
    EXPECT_EQ(std::stof(floats[0]), 1.5f);
    EXPECT_EQ(std::stof(floats[2]), 2.0f);
    EXPECT_EQ(std::stof(floats[4]), 7.25f);
    EXPECT_EQ(std::stof(floats[6]), 20.0f);
    EXPECT_EQ(std::stof(floats[8]), 3.0f);

    std::tie(status, out) = run(mbpoll({"-t", "4:hex", "-r", "27", "-c", "2", "127.0.0.1"}));
    ASSERT_EQ(status, 0) << out;
    auto alarms = mbpollValues(out);
    // The low byte is the event number that was fed: 0x84 came after 0x85 and is listed first.
    EXPECT_EQ(alarms[27], "0x0384");
    EXPECT_EQ(alarms[28], "0x0485");

    std::tie(status, out) = run(mbpoll({"-t", "4:hex", "-r", "1000", "-c", "5", "127.0.0.1"}));
    ASSERT_EQ(status, 0) << out;
    auto text = mbpollValues(out);
    // Two characters per register, the first in the high byte: "AB" is 0x4142. The seventh
    // character, "G", shares register 1003 with a zero byte.
    EXPECT_EQ(text[1000], "0x4142");
    EXPECT_EQ(text[1003], "0x4700");
    EXPECT_EQ(text[1004], "0x0000");

    // Drops the signals recorded so far, so that index 0 below is the first one this write causes.
    controller->clear();
    std::tie(status, out) = run(mbpoll({"-t", "0", "-r", "101", "127.0.0.1", "1"}));
    EXPECT_EQ(status, 0) << out;
    // mbpoll can end before the signal has reached the controller's thread, hence the wait. It is
    // fatal because received()[0] needs an entry.
    ASSERT_GE(controller->waitFor(Signal::USER_ZEZ_PUMP1), 0);
    EXPECT_TRUE(controller->received()[0].value.toBoolType());
}

// Prints one name=value line per check, which the test splits again. call() tries both keywords
// because pymodbus releases differ in the name of the unit argument. The raw string matters: in a
// plain literal the \0 would end the C string in the middle of the script.
constexpr const char* PymodbusScript = R"(
import struct, sys
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient('127.0.0.1', port=int(sys.argv[1]), timeout=5)
if not c.connect():
    sys.exit(2)
def call(f, *a):
    try:
        return f(*a, slave=1)
    except TypeError:
        return f(*a, unit=1)
r = call(c.read_coils, 0, 43)
print('coils=' + ''.join('1' if b else '0' for b in r.bits[:43]))
r = call(c.read_holding_registers, 0, 28)
print('floats=' + ' '.join('%g' % struct.unpack('>f', struct.pack('>HH', r.registers[i], r.registers[i + 1]))[0] for i in range(0, 28, 2)))
r = call(c.read_holding_registers, 27, 10)
print('alarms=' + ' '.join('%x' % v for v in r.registers))
r = call(c.read_holding_registers, 1000, 50)
print('text=' + b''.join(struct.pack('>H', v) for v in r.registers).rstrip(b'\0').decode())
r = call(c.read_holding_registers, 57, 1)
print('gap=' + str(r.isError()))
print('coil=' + str(not call(c.write_coil, 105, True).isError()))
print('range=' + str(not call(c.write_registers, 10006, [1]).isError()))
c.close()
)";

TEST_F(PeersTest, Pymodbus) {
    // Fault: a module that the client's import needs was missing, and the test skipped saying
    // pymodbus was not installed.
    const sim::RunResult probe =
        sim::runProgram({"/usr/bin/python3", "-c", "import pymodbus.client"}, 30000,
                        {.directory = {}, .unset = {}, .stderrToo = true});
    // Standard error is captured too, so the last line of the output can name the import that
    // failed.
    if (probe.status != 0)
        ZEL_TEST_UNAVAILABLE("pymodbus cannot be imported (Debian packages python3-pymodbus and "
                             "python3-serial-asyncio): "
                             << zeltest::lastLine(probe.output));
    controller->clear();
    auto [status, out] = run({"/usr/bin/python3", "-c", PymodbusScript, std::to_string(port())});
    ASSERT_EQ(status, 0) << out;
    // A name the script never printed reads as an empty string, so its check fails without
    // stopping the others.
    std::map<std::string, std::string> got;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos)
            got[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(got["coils"], "1000101010000000000010000100000000000001000");
    // Fourteen floats from 28 registers. The last, 40, takes registers 26 and 27 with a low word
    // of 0, yet a read that starts at 27 returns the alarm list: what register 27 holds depends on
    // where the read starts.
    EXPECT_EQ(got["floats"], "1.5 2 7.25 20 3 100 200 300 400 10 11 12 13 40");
    EXPECT_EQ(got["alarms"], "384 485 0 0 0 0 0 0 0 0");
    EXPECT_EQ(got["text"], "ABCDEFG");
    // Here True means the read of register 57 was refused. In the two checks after it, True means
    // the write was accepted.
    EXPECT_EQ(got["gap"], "True");
    EXPECT_EQ(got["coil"], "True");
    EXPECT_EQ(got["range"], "True");
    // The script writes the coil before the range register, so once the range signal is here the
    // coil's signal is already recorded at index 0.
    ASSERT_GE(controller->waitFor(Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE), 0);
    auto sent = controller->received();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, Signal::USER_ZEZ_SWITCH1);
}

} // namespace
