// An injected sensor fault raises its alarm everywhere it shows, and restoring the sensor
// clears it there again: the controller's event log file (which keeps both events), the service
// tool's alarm list and state word, modbusd's alarm coils and alarm event registers read by
// mbpoll; and, in standby, the local panel's alarm LED and the alarm line of its status screen.
#include "LogCopies.h"
#include "PanelScreenText.h"
#include "SystemTestSupport.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Signal.h"
#include "journal/BasicEventLog.h"
#include "journal/EventFile.h"
#include "journal/LogStore.h"
#include "records/EventMsg.h"
#include "simcommon/Files.h"
#include "simcommon/MbpollOutput.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using systest::retryUntil;
using systest::runProgram;

constexpr const char* kMbpoll = "/usr/bin/mbpoll";
constexpr int kWaitMs = 20000;
// The signal processor gives a sensor up, or takes it back, only after its retries.
constexpr int kSensorWaitMs = 90000;
// The pH sensor's alarm: its bit in the alarm state word, its coil, and its events.
constexpr int kPhAlarmBit = 13;
constexpr int kPhAlarmCoil = 26;
constexpr int kAlarmFlagCoil = 6;
constexpr EventMsg::Code kPhAlarmSet = 0x4030009e;
constexpr EventMsg::Code kPhAlarmCleared = 0x4040009f;
// Holding register of the newest alarm event: its number, with 0x300 set, 0x400 cleared.
constexpr int kNewestAlarmRegister = 27;
// The panel: its alarm LED, and the alarm line's short text and alarm number.
constexpr int kAlarmLed = 8;
constexpr const char* kPhAlarmText = "pH sensor";
constexpr const char* kPhAlarmId = "[A158]";

// mbpoll's values as numbers: decimal, or hexadecimal with its "0x".
std::map<int, long> mbpollNumbers(const std::string& output) {
    std::map<int, long> numbers;
    for (const auto& [ref, text] : sim::mbpollValues(output))
        numbers[ref] = std::strtol(text.c_str(), nullptr, 0);
    return numbers;
}

class AlarmSystemTest : public systest::LaunchedInstrumentTest {
protected:
    void SetUp() override {
        // paneld would hold the panel socket; modbusd is wanted.
        ASSERT_NO_FATAL_FAILURE(start({"paneld"}));
    }

    // Launches without the programs named; reads modbusd's port from what the launcher printed.
    void start(const std::vector<std::string>& without) {
        ASSERT_NO_FATAL_FAILURE(launch(without));
        port = modbusPort();
        ASSERT_GT(port, 0) << header;
        // The log reader below also sets up the default stores: keep them in the copy.
        for (const char* name : {"ZEL_DATA_DIR", "ZEL_SETTINGS_DIR", "ZEL_DATA_BACKUP_DIR"})
            ::setenv(name, (root + "/copy").c_str(), 1);
    }

    std::string allLogs() { return logs({"controld", "sigprocd", "modbusd", "paneld"}); }

    // Polls the panel until its alarm LED is in the state asked and its screen holds the pH
    // alarm's line, or does not; what was seen last is left in alarmLed and screen.
    bool panelShows(const std::string& ledState, bool named, int ms) {
        return retryUntil(
            [&] {
                alarmLed = led(kAlarmLed);
                screen = ctl("screen");
                const systest::PanelPixels pixels = systest::decodePanelBlocks(screen);
                const auto holds = [&](const char* text) {
                    return systest::findPanelText(pixels, text) != systest::Shown::No;
                };
                return alarmLed == ledState && holds(kPhAlarmText) == named &&
                       holds(kPhAlarmId) == named;
            },
            ms);
    }

    // The numbers of every event in the controller's event log file, read from a copy of its
    // data directory so that nothing here opens the files the controller writes.
    std::vector<unsigned> loggedEvents() {
        JRN::BasicEventLog log(
            systest::copiedStore(JRN::EventFile::Kind, systest::copyDataDirectory(root)));
        unsigned first = log.GetFirst();
        unsigned count = log.GetCount();
        std::vector<unsigned> numbers;
        while (count > 0) {
            const unsigned before = count;
            ByteBuf reply(65000);
            log.GetLogRecords(&first, &count, 0, reply);
            if (count == before)
                break;
            ByteStream in(&reply);
            char head[8];
            in.read(head, sizeof head);
            const unsigned sent = before - count;
            for (unsigned i = 0; i < sent && in.good(); ++i) {
                EventMsg event;
                event.setClient(0);
                in >> event;
                numbers.push_back(event.number());
            }
        }
        return numbers;
    }

    bool eventLogged(EventMsg::Code code) {
        const unsigned wanted = EventMsg::GetNumber(code);
        bool found = false;
        retryUntil(
            [&] {
                for (unsigned n : loggedEvents())
                    found = found || n == wanted;
                return found;
            },
            kWaitMs);
        return found;
    }

    std::map<int, long> mbpoll(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {
            kMbpoll, "-m", "tcp", "-p", std::to_string(port), "-a", "1", "-0", "-1", "-o", "3"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("127.0.0.1");
        const systest::RunResult r = runProgram(argv, 10000);
        return r.status == 0 ? mbpollNumbers(r.output) : std::map<int, long>{};
    }

    // Asks for the alarm states as the service tool does until the word and the count of the
    // listed alarms it is sent satisfy want. Measuring in the simulated world raises other
    // alarms too (low pressure, low flow), so the list must agree with the word.
    template <class Want> bool serviceToolShows(Want want, int ms) {
        return retryUntil(
            [&] {
                if (!sst.send(Signal::USER_ZEZ_GET_ALARM_STATES, Var(Var::CharType)))
                    return false;
                return sst.waitFor(
                    [&](unsigned short id, const Var& v) {
                        if (id == Signal::ZEZ_USER_GET_ALARM_STATES_ACK)
                            word = v.toInt32Type();
                        if (id != Signal::ZEZ_USER_CURRENT_ALARM_EVENTS)
                            return false;
                        const ByteBuf list = v.toByteBufType();
                        const unsigned char* p = list.data() + list.bytesRead();
                        listed =
                            list.bytesWritten() - list.bytesRead() >= 2 ? p[0] | p[1] << 8 : -1;
                        return want();
                    },
                    1000);
            },
            ms);
    }

    int port = 0;
    systest::SstPeer sst;
    std::string alarmLed, screen;
    long word = -1;
    int listed = -1;
};

TEST_F(AlarmSystemTest, SilentPhSensorRaisesItsAlarmEverywhereAndRestoringClearsIt) {
    if (::access(kMbpoll, X_OK) != 0)
        ZEL_TEST_UNAVAILABLE("mbpoll is not installed (Debian package mbpoll)");
    ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << allLogs();
    ASSERT_TRUE(sst.waitForMode({0}, kWaitMs)) << allLogs();
    ASSERT_TRUE(sst.send(Signal::USER_ZEZ_START_MEASURING, Var(0)));
    ASSERT_TRUE(sst.waitForMode({1, 2}, kWaitMs)) << allLogs();

    ASSERT_EQ("ok: ph sensor silent\n", ctl("sensor ph silent"));
    const long bit = 1L << kPhAlarmBit;
    EXPECT_TRUE(serviceToolShows(
        [&] { return (word & bit) != 0 && listed == std::popcount(unsigned(word)); },
        kSensorWaitMs))
        << "word " << word << " listed " << listed << allLogs();
    EXPECT_TRUE(eventLogged(kPhAlarmSet)) << allLogs();
    const long raisedEntry = 0x300 | (EventMsg::GetNumber(kPhAlarmSet) & 0xFFF);
    std::map<int, long> coils, registers;
    EXPECT_TRUE(retryUntil(
        [&] {
            coils = mbpoll({"-t", "0", "-r", "0", "-c", "30"});
            registers = mbpoll({"-t", "4", "-r", std::to_string(kNewestAlarmRegister), "-c", "1"});
            return coils[kPhAlarmCoil] == 1 && coils[kAlarmFlagCoil] == 1 &&
                   registers[kNewestAlarmRegister] == raisedEntry;
        },
        kWaitMs))
        << "coil " << coils[kPhAlarmCoil] << " flag " << coils[kAlarmFlagCoil] << " register "
        << registers[kNewestAlarmRegister] << allLogs();

    ASSERT_EQ("ok: ph sensor ok\n", ctl("sensor ph ok"));
    EXPECT_TRUE(serviceToolShows(
        [&] { return (word & bit) == 0 && listed == std::popcount(unsigned(word)); },
        kSensorWaitMs))
        << "word " << word << " listed " << listed << allLogs();
    EXPECT_TRUE(eventLogged(kPhAlarmCleared)) << allLogs();
    const long clearedEntry = 0x400 | (EventMsg::GetNumber(kPhAlarmCleared) & 0xFFF);
    EXPECT_TRUE(retryUntil(
        [&] {
            coils = mbpoll({"-t", "0", "-r", "0", "-c", "30"});
            registers = mbpoll({"-t", "4", "-r", std::to_string(kNewestAlarmRegister), "-c", "1"});
            return !coils.empty() && coils[kPhAlarmCoil] == 0 && coils[kAlarmFlagCoil] == 0 &&
                   registers[kNewestAlarmRegister] == clearedEntry;
        },
        kWaitMs))
        << "coil " << coils[kPhAlarmCoil] << " flag " << coils[kAlarmFlagCoil] << " register "
        << registers[kNewestAlarmRegister] << allLogs();
    expectProgramsAlive({"controld", "sigprocd", "modbusd"});
}

} // namespace

namespace {

// The panel's share of the fault, with paneld and without modbusd. In standby nothing else
// raises an alarm in the simulated world (measuring does: low pressure at the points not being
// sampled), so the alarm LED and the status screen's alarm line, which names the oldest active
// alarm, belong to the pH sensor alone.
class PanelAlarmSystemTest : public AlarmSystemTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({"modbusd"})); }
};

TEST_F(PanelAlarmSystemTest, SilentPhSensorLightsTheAlarmLedAndLineAndRestoringClearsThem) {
    ASSERT_GT(systest::renderPanelText(Font::normalFont, kPhAlarmText).width, 0);
    ASSERT_GT(systest::renderPanelText(Font::normalFont, kPhAlarmId).width, 0);
    ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << allLogs();
    ASSERT_TRUE(sst.waitForMode({0}, kWaitMs)) << allLogs();
    // The panel is up, its alarm LED off after the blinking of the power-up, and no alarm line.
    ASSERT_TRUE(panelShows("off (0)", false, kWaitMs)) << "alarm LED " << alarmLed << "\n"
                                                       << screen << allLogs();

    ASSERT_EQ("ok: ph sensor silent\n", ctl("sensor ph silent"));
    const long bit = 1L << kPhAlarmBit;
    ASSERT_TRUE(serviceToolShows([&] { return word == bit && listed == 1; }, kSensorWaitMs))
        << "word " << word << " listed " << listed << allLogs();
    EXPECT_TRUE(panelShows("lit (1)", true, kWaitMs)) << "alarm LED " << alarmLed << "\n"
                                                      << screen << allLogs();

    ASSERT_EQ("ok: ph sensor ok\n", ctl("sensor ph ok"));
    ASSERT_TRUE(serviceToolShows([&] { return word == 0 && listed == 0; }, kSensorWaitMs))
        << "word " << word << " listed " << listed << allLogs();
    EXPECT_TRUE(panelShows("off (0)", false, kWaitMs)) << "alarm LED " << alarmLed << "\n"
                                                       << screen << allLogs();
    // The controller's event log keeps the history of both.
    EXPECT_TRUE(eventLogged(kPhAlarmSet)) << allLogs();
    EXPECT_TRUE(eventLogged(kPhAlarmCleared)) << allLogs();
    expectProgramsAlive({"controld", "sigprocd", "paneld"});
    // The launcher, which serves the panel and its LED read-out, reported nothing either.
    EXPECT_EQ(header.find("Sanitizer"), std::string::npos) << header;
}

} // namespace
