// The instrument as a user runs it: the launcher starts the simulated hardware and the
// programs in a sysroot of its own, measuring is started the way the panel starts it, the
// world's water reaches the measurement log, an injected fault raises its alarm, and a stop
// leaves no process behind.
#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Signal.h"
#include "basis/SignalFrame.h"
#include "journal/BasicMeasurementLog.h"
#include "journal/LogStore.h"
#include "journal/MeasurementFile.h"
#include "records/EventMsg.h"
#include "simcommon/Files.h"
#include "simlauncher/Launcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The output of a command run to its end (zelsim ctl).
std::string run(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0)
        return "";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        std::vector<char*> argv{const_cast<char*>(ZELSIM_PROGRAM)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(ZELSIM_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

unsigned eventNumber(const Var& value) {
    ByteBuf bytes = value.toByteBufType();
    ByteStream in(&bytes);
    EventMsg event;
    in >> event;
    return event.number();
}


// A service-tool peer over the controller's local socket: plain frames on a plain socket.
class SstPeer {
public:
    ~SstPeer() {
        if (fd >= 0)
            ::close(fd);
    }
    bool connect(const std::string& path, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path)
            return false;
        std::copy(path.begin(), path.end(), addr.sun_path);
        while (Clock::now() < deadline) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                return true;
            ::close(fd);
            fd = -1;
            ::usleep(20000); // the server is not listening yet: nothing to wait on but the clock
        }
        return false;
    }
    bool send(unsigned short id, const Var& value) {
        SignalFrameBuffer frame;
        return frame.build(id, value) &&
               ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }
    // Reads frames until one satisfies done; false after milliseconds.
    template <class Done> bool waitFor(Done done, int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            SignalFrame::Header h{};
            const unsigned char* payload = nullptr;
            while (reader.next(h, payload) == SignalFrameReader::Complete) {
                Var v;
                try {
                    v = SignalFrame::decodeValue(h.type, payload, h.length);
                } catch (const std::exception&) {
                    continue;
                }
                if (done(h.id, v))
                    return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            std::size_t room = 0;
            unsigned char* at = reader.space(room);
            const ssize_t n = ::read(fd, at, room);
            if (n <= 0)
                return false;
            reader.commit(static_cast<std::size_t>(n));
        }
    }
    int fd = -1;
    SignalFrameReader reader;
};

class InstrumentSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        int out[2];
        ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
        launcher = ::fork();
        ASSERT_GE(launcher, 0);
        if (launcher == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            // Short timings; no autostart, so that the test starts measuring itself. The
            // ModBus server binds fixed ports and paneld would hold the panel socket.
            ::execl(ZELSIM_PROGRAM, "zelsim", "--sampling-ms", "1500", "--settling-ms", "300",
                    "--step-ms", "50", "--no-autostart", "--without", "modbusd", "--without",
                    "paneld", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        output = out[0];
        ASSERT_TRUE(readUntil("\nready\n", 60)) << header;
        std::istringstream lines(header);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string first, second;
            int pid = 0;
            words >> first >> second;
            if (first == "sysroot")
                root = second;
            if (second == "pid" && (words >> pid))
                children.push_back(pid);
        }
        ASSERT_FALSE(root.empty()) << header;
        ASSERT_GE(children.size(), 2u) << header; // controld and sigprocd at least
        // The panel peer of this test resolves the panel socket below the launcher's root.
        ::setenv("ZEL_SYSROOT", root.c_str(), 1);
        // The log reader below also sets up the default stores: keep them in the copy too.
        for (const char* name : {"ZEL_DATA_DIR", "ZEL_SETTINGS_DIR", "ZEL_DATA_BACKUP_DIR"})
            ::setenv(name, (root + "/copy").c_str(), 1);
    }

    void TearDown() override {
        if (launcher > 0) {
            // The children end with the launcher, even when it is killed.
            ::kill(launcher, SIGKILL);
            ::waitpid(launcher, nullptr, 0);
            sim::removeTree(root);
        }
        if (output >= 0)
            ::close(output);
    }

    // Reads the launcher's output until it holds text; false after seconds.
    bool readUntil(const std::string& text, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (header.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{output, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[512];
            const ssize_t n = ::read(output, buf, sizeof buf);
            if (n <= 0)
                return false;
            header.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    std::string ctl(const std::string& command) {
        std::vector<std::string> args{"ctl", "--root", root};
        std::istringstream words(command);
        for (std::string w; words >> w;)
            args.push_back(w);
        return run(args);
    }

    std::string logs() {
        std::string all;
        for (const char* name : {"controld", "sigprocd"})
            all += std::string("--- ") + name + "\n" +
                   sim::readWholeFile(root + "/log/" + name + ".log");
        return all;
    }

    pid_t launcher = -1;
    int output = -1;
    std::string header;
    std::string root;
    std::vector<int> children;
};

TEST_F(InstrumentSystemTest, MeasuresTheWorldRaisesAnInjectedAlarmAndStopsEverything) {
    // The world's water at every point, as the sensors will see it.
    for (int point = 1; point <= 4; ++point)
        ASSERT_EQ("ok: water " + std::to_string(point) + " ph 8.5\n",
                  ctl("water " + std::to_string(point) + " ph 8.5"));

    // Started the way the panel starts it.
    const std::string started = ctl("measure start");
    ASSERT_EQ(0u, started.rfind("ok: mode", 0)) << started << logs();

    // Watch as a panel: the averaged values of a sample point arrive, and the measurement
    // log grows.
    sim::PanelPeer panel;
    ASSERT_TRUE(panel.adopt(10000)) << logs();
    ASSERT_TRUE(panel.waitFor(
        [](const std::vector<sim::PanelPeer::Received>& all) {
            for (const auto& r : all)
                if (r.id == Signal::SPE_ZEZ_TPA_AVG_READY)
                    return true;
            return false;
        },
        30000))
        << logs();
    // Starting or sensing: the signal processor moves on to sensing without reporting it.
    EXPECT_TRUE(panel.mode() == 1 || panel.mode() == 2) << panel.mode();

    // The measurement log, read from a copy of the controller's data directory so that
    // nothing here opens the files the controller writes.
    auto logCount = [&]() -> int {
        const std::string copy = root + "/copy";
        sim::removeTree(copy);
        std::filesystem::copy(root + "/data", copy);
        auto store = std::make_shared<JRN::LogStore>(JRN::MeasurementFile::Kind, copy, "",
                                                     JRN::MeasurementFile::Kind.recordsPerFile,
                                                     JRN::MeasurementFile::Kind.filesPerRing);
        JRN::BasicMeasurementLog log(store);
        log.init();
        const int count = log.GetCount();
        log.close();
        return count;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    int records = logCount();
    while (records < 1 && Clock::now() < deadline) {
        // A record is written as the next sample point starts sampling.
        const size_t seen = panel.received().size();
        panel.waitFor(
            [&](const std::vector<sim::PanelPeer::Received>& all) {
                for (size_t i = seen; i < all.size(); ++i)
                    if (all[i].id == Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING)
                        return true;
                return false;
            },
            5000);
        records = logCount();
    }
    EXPECT_GE(records, 1) << logs();

    // A draining switch at sample point 2 (a TPB point): its alarm is logged as an event.
    const size_t before = panel.received().size();
    ASSERT_EQ("ok: relay 2 trip\n", ctl("relay 2 trip"));
    const unsigned draining2 = EventMsg::GetNumber(0x403000bc);
    EXPECT_TRUE(panel.waitFor(
        [&](const std::vector<sim::PanelPeer::Received>& all) {
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].id == Signal::ZEZ_EVENT && eventNumber(all[i].value) == draining2)
                    return true;
            return false;
        },
        10000))
        << logs();
    EXPECT_NE(std::string::npos, ctl("status").find("relay2:tripped"));

    // A stop ends the launcher and every program it started.
    ASSERT_EQ(0, ::kill(launcher, SIGTERM));
    int status = -1;
    const auto stopDeadline = Clock::now() + std::chrono::seconds(20);
    while (::waitpid(launcher, &status, WNOHANG) != launcher && Clock::now() < stopDeadline)
        ::usleep(5000); // waiting for the launcher's end: nothing to wait on but the clock
    ASSERT_TRUE(WIFEXITED(status)) << header;
    EXPECT_EQ(0, WEXITSTATUS(status));
    launcher = -1;
    for (int pid : children)
        EXPECT_EQ(-1, ::kill(pid, 0)) << "process " << pid << " is still there";
    // The launcher removed its sysroot.
    EXPECT_NE(0, ::access(root.c_str(), F_OK));
}

TEST_F(InstrumentSystemTest, ServiceToolStartsMeasuringOverTheLocalSocket) {
    SstPeer sst;
    ASSERT_TRUE(sst.connect(root + "/tmp/sst_sock", 30)) << logs();
    // A request sent before the signal processor is linked is dropped by the controller's
    // server, so wait until it reports its standby mode first.
    ASSERT_TRUE(sst.waitFor(
        [](unsigned short id, const Var& v) {
            return id == Signal::ZEZ_USER_STATE_CHANGED && v.toInt32Type() == 0;
        },
        20000))
        << logs();
    ASSERT_TRUE(sst.send(Signal::USER_ZEZ_START_MEASURING, Var(0)));
    // The mode changes to starting (1) or sensing (2).
    EXPECT_TRUE(sst.waitFor(
        [](unsigned short id, const Var& v) {
            return id == Signal::ZEZ_USER_STATE_CHANGED &&
                   (v.toInt32Type() == 1 || v.toInt32Type() == 2);
        },
        20000))
        << logs();
}

} // namespace
