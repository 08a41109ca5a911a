#pragma once

// Test kit of the signal processor: the simulated instrument below the process's sysroot
// (GPIO lines, both ADC nodes, the TriOS sensor bus, the PAH sensor), a stand-in for the
// controller's signal-processor server that records what sigprocd sends, and small decoders.
// Every wait has a deadline; nothing is ordered by sleeping.

#include "speApp.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Connection.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/SocketServer.h"
#include "basis/Timer.h"
#include "records/MeasuredValue.h"
#include "simadc/AdcSimulator.h"
#include "simcommon/Files.h"
#include "simcommon/SysRoot.h"
#include "simsensors/PahSensor.h"
#include "simsensors/TriosBus.h"
#include "simsysroot/FakeGpio.h"
#include "simworld/World.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sptest {

using namespace std::chrono_literals;

// The sysroot of these tests lives on a tmpfs: every valve and pump change rewrites a value
// file below it, and none of these tests is about durability, so a stalled disk must not slow
// them. Chosen before the first SysRoot::get() (at static initialisation) and removed when the
// process that made it exits; one left by a process that ended without its exit handlers (a
// death test's child, a test killed at its time-out) is removed by the next process. Without
// /dev/shm the sysroot is the usual one under /tmp.
inline constexpr const char* kTmpfsDir = "/dev/shm";
inline constexpr const char* kTmpfsPrefix = "zelsp-";

inline void removeLeftTmpfsSysroots() {
    DIR* dir = ::opendir(kTmpfsDir);
    if (dir == nullptr)
        return;
    const std::string prefix = kTmpfsPrefix;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0)
            continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            sim::removeTree(std::string(kTmpfsDir) + "/" + name);
    }
    ::closedir(dir);
}

inline bool useTmpfsSysroot() {
    static std::string dir;
    static pid_t owner = 0;
    removeLeftTmpfsSysroots();
    std::string pattern =
        std::string(kTmpfsDir) + "/" + kTmpfsPrefix + std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    std::string why;
    if (::mkdtemp(path.data()) == nullptr)
        return false;
    if (!sim::SysRoot::useDirectory(path.data(), why)) {
        ::rmdir(path.data());
        return false;
    }
    dir = path.data();
    owner = ::getpid();
    std::atexit([] {
        if (::getpid() == owner)
            sim::removeTree(dir);
    });
    return true;
}
inline const bool kTmpfsSysroot = useTmpfsSysroot();

inline const sim::SysRoot& root() {
    return sim::SysRoot::get();
}

// Polls pred until it holds; false once limit has passed.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One received signal.
struct Received {
    unsigned short id;
    Var value;
};

// The controller's side of /tmp/cnt_spe_sock (or another path): accepts sigprocd's connection,
// records every signal it sends and sends signals to it.
class FakeController {
public:
    explicit FakeController(const std::string& path)
        : dispatcher(std::make_shared<SocketDispatcher>()),
          server(std::make_shared<SocketServer>(dispatcher, &pool)) {
        server->bind(std::make_shared<DirectConnection>(
            Signal::SERVER_NEW_CLIENT,
            [this](Var fd, unsigned short) { accept(fd.toInt32Type()); }));
        server->runLocal(path);
        // The listening socket is set up on the dispatcher thread: wait until it has been.
        dispatcher->invokeAsync([](Var, unsigned short) {},
                                Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }
    ~FakeController() {
        std::vector<std::shared_ptr<SocketClient>> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all.swap(peers);
        }
        for (auto& p : all) {
            p->close();
            p->unbindAll();
        }
        server->unbindAll();
    }

    bool connected() {
        std::lock_guard<std::mutex> lock(mutex);
        return !peers.empty() && peers.back()->isOpen();
    }
    bool send(unsigned short id, const Var& value) {
        std::shared_ptr<SocketClient> peer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (peers.empty())
                return false;
            peer = peers.back();
        }
        return peer->write(id, value);
    }
    bool sendParameter(short id, const Var& value) {
        return send(Signal::ZEZ_USER_PAR_CURRENT, ParameterValueRecord(id, value).toVar());
    }

    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    std::vector<Received> received(unsigned short id) {
        std::vector<Received> out;
        for (auto& r : received())
            if (r.id == id)
                out.push_back(r);
        return out;
    }
    size_t count(unsigned short id) { return received(id).size(); }
    bool waitCount(unsigned short id, size_t n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            size_t k = 0;
            for (auto& r : log)
                k += r.id == id;
            return k >= n;
        });
    }
    // Waits for a signal of id whose value satisfies pred, received after position from.
    bool waitFor(unsigned short id, const std::function<bool(const Var&)>& pred, size_t from = 0,
                 std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            for (size_t i = from; i < log.size(); ++i)
                if (log[i].id == id && pred(log[i].value))
                    return true;
            return false;
        });
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return log.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
    }
    // Called on the reader thread for each signal as it arrives, before it is recorded: a
    // controller that answers at once.
    void onReceive(std::function<void(unsigned short, const Var&)> handler) {
        std::lock_guard<std::mutex> lock(mutex);
        reaction = std::move(handler);
    }

private:
    void accept(int fd) {
        auto peer = std::make_shared<SocketClient>(dispatcher, fd, &pool);
        peer->bind(std::make_shared<DirectConnection>(0xFFFF, [this](Var v, unsigned short id) {
            if (id == Signal::CONNECTED || id == Signal::DISCONNECTED || id == Signal::RETRY)
                return;
            std::function<void(unsigned short, const Var&)> react;
            {
                std::lock_guard<std::mutex> lock(mutex);
                react = reaction;
            }
            if (react)
                react(id, v);
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back({id, v});
            changed.notify_all();
        }));
        std::lock_guard<std::mutex> lock(mutex);
        peers.push_back(peer);
    }

    TimerPool pool; // never ticked: the server's retry timer is not needed here
    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<SocketServer> server;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<SocketClient>> peers;
    std::vector<Received> log;
    std::function<void(unsigned short, const Var&)> reaction;
};

// Kind and value of a MeasuredValueRecord of the class the signal implies.
template <class Record> std::pair<unsigned, float> decodeMeasured(const Var& value) {
    ByteBuf buffer = value.toByteBufType();
    ByteStream in(&buffer);
    Record record;
    in >> record;
    float v = 0;
    if constexpr (std::is_same_v<Record, Temperature>)
        v = record.getTemperatureC();
    else if constexpr (std::is_same_v<Record, Pressure>)
        v = record.getPressureBar();
    else
        v = record.getConcentrationPPM();
    return {static_cast<unsigned>(record.getKind()), v};
}

// The millivolts of a temperature input for a temperature (T = mV x 6.25 / 120 - 25).
inline double temperatureMv(double celsius) {
    return (celsius + 25.0) * 120.0 / 6.25;
}

// The simulated instrument: GPIO lines of the points and inputs, both ADC nodes with valid
// temperatures on the four points, the TriOS bus on /dev/ttymxc2 and the PAH sensor on
// /dev/ttymxc3.
// The node of an ADC below the sysroot without the requests and answers an earlier test's
// simulator left on it (they stay with the node).
inline std::string freshAdcNode(const char* platformPath) {
    root().makeDir("/dev");
    const std::string node = root()(platformPath);
    std::remove((node + ".ioctl-log").c_str());
    std::remove((node + ".ioctl-answers").c_str());
    return node;
}

class Instrument {
public:
    Instrument()
        : gpio(root().path()), pressureNode(freshAdcNode("/dev/ads1256_0.48")),
          temperatureNode(freshAdcNode("/dev/ads1256_0.49")), trios(world), pahSensor(world, 100) {
        for (int g : sigprocd::speApp::kValveGpios)
            gpio.addOutput(g);
        for (int g : sigprocd::speApp::kPumpGpios)
            gpio.addOutput(g);
        gpio.addInput(sigprocd::speApp::kFlowSwitchGpio);
        for (int g : sigprocd::speApp::kRelayGpios)
            gpio.addInput(g);
        for (unsigned ch = 0; ch < 4; ++ch) {
            temperatureNode.setMillivolts(ch, temperatureMv(15.0 + ch));
            pressureNode.setMillivolts(ch, 1000.0 + 100.0 * ch);
        }
        trios.linkAs(root()("/dev/ttymxc2"));
        pahSensor.linkAs(root()("/dev/ttymxc3"));
    }

    sim::World world;
    sim::FakeGpio gpio;
    AdcSimulator pressureNode;
    AdcSimulator temperatureNode;
    sim::sensors::TriosBus trios;
    sim::sensors::PahSensor pahSensor;
};

// A controller socket of this process's own: CTest runs the suites of one test program as
// processes side by side, and a server that binds a path takes it over from another process's
// server, whose sigprocd would then talk to the wrong controller.
inline std::string ownSocket(const std::string& base) {
    return base + "." + std::to_string(::getpid());
}

// Settings for a test: the hand-driven pool, a socket of the test's own, short pauses.
inline sigprocd::SpeSettings quickSettings(TimerPool* pool, const std::string& socket) {
    sigprocd::SpeSettings s;
    s.controllerSocket = socket;
    s.timerPool = pool;
    s.adcWaitPauseMs = 1;
    s.parameterPollMs = 5;
    s.standbyPauseMs = 5;
    s.standbyIdleLookMs = 5;
    s.verificationStopPollMs = 10;
    return s;
}

} // namespace sptest
