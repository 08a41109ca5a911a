// zelsim: the instrument on simulated hardware in a fresh sysroot under /tmp, or, as
// "zelsim ctl", the failure-injection control of a running one.

#include "basis/Signal.h"
#include "simcommon/Files.h"
#include "simcommon/SysRoot.h"
#include "simlauncher/Ctl.h"
#include "simlauncher/Instrument.h"
#include "simlauncher/Launcher.h"
#include "simlauncher/ServiceTool.h"
#include "simlauncher/Setup.h"
#include "simlauncher/StatusLine.h"
#include "simlauncher/UsbStick.h"
#include "simpanel/Panel.h"
#include "simsysroot/FakeDevice.h"
#include "simsysroot/UpdateService.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onStop(int) {
    stopRequested = 1;
}

constexpr const char* kPassword = "zelsim";

std::string buildDirectory() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return ".";
    std::string path(exe, static_cast<size_t>(n));
    for (int up = 0; up < 3; ++up) // <build>/sim/launcher/zelsim
        path = path.substr(0, path.rfind('/'));
    return path;
}

bool executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool wanted(const sim::LaunchOptions& o, const std::string& name) {
    for (const auto& w : o.without)
        if (w == name)
            return false;
    return true;
}

bool waitForFile(const std::string& path, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (::access(path.c_str(), F_OK) == 0)
            return true;
        if (stopRequested)
            return false;
        ::usleep(10000); // the controller writes the marker once it serves its sockets
    }
    return false;
}

// Whether paneld has left its splash screen, which takes no key: the splash hands over to the
// status screen on the 13th tick of the user interface, and each acknowledged watchdog of the
// panel is one tick. A new power-up (paneld started again) shows the splash again. watch()
// runs on the launcher's main thread, wait() on the control socket's.
class PanelHome {
public:
    void watch(const sim::panel::Panel& panel) {
        const bool powered = panel.powered();
        const size_t powerUps = panel.powerUps();
        const size_t answers = panel.answers();
        std::lock_guard<std::mutex> hold(lock);
        if (!powered || powerUps != lastPowerUps) {
            lastPowerUps = powerUps;
            answersAtPowerUp = answers;
            home = false;
            return;
        }
        if (!home && answers - answersAtPowerUp >= kTicksPastSplash) {
            home = true;
            changed.notify_all();
        }
    }
    bool wait(int timeoutMs) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return home; });
    }

private:
    static constexpr size_t kTicksPastSplash = 20; // 13 of the splash and a margin
    std::mutex lock;
    std::condition_variable changed;
    size_t lastPowerUps = 0;
    size_t answersAtPowerUp = 0;
    bool home = false;
};

constexpr int kKeyWaitMs = 15000;

// The panel's commands: "screen", "screen --png FILE", "key NAME", "key help", "leds". A key
// pressed while paneld still shows its splash screen waits until the status screen is there.
std::string panelCommand(sim::panel::Panel& panel, PanelHome& home, bool paneld,
                         const std::string& verb, const std::string& what, std::istream& rest) {
    if (!panel.ok())
        return "error: the simulated panel could not set up its line\n";
    if (verb == "leds") {
        if (!what.empty())
            return "error: leds takes no argument\n";
        if (!panel.powered())
            return "error: the panel is not powered (paneld switches it on)\n";
        return sim::panel::Panel::describeLeds(panel.ledStates());
    }
    if (verb == "screen") {
        if (what.empty())
            return panel.screenBlocks();
        std::string file;
        if (what != "--png" || !(rest >> file))
            return "error: screen [--png FILE]\n";
        return panel.savePng(file) ? "written " + file + "\n"
                                   : "error: cannot write " + file + "\n";
    }
    if (what == "help")
        return "keys: key NAME presses and releases a key or a combination; names joined by + "
               "are held\ntogether, and a number such as 0x0009 goes out as the key word it is:\n" +
               sim::panel::Panel::keyTable();
    uint16_t word = 0;
    if (!sim::panel::Panel::keyWord(what, word))
        return "error: unknown key '" + what + "' (keys: " + sim::panel::Panel::keyNames() + ")\n";
    if (paneld && !home.wait(kKeyWaitMs))
        return "error: paneld has not shown its status screen yet: key " + what + " not pressed\n";
    panel.press(word);
    panel.release();
    return "ok: key " + what + "\n";
}

// Asks the controller for its mode until the signal processor has reported one; false at
// the deadline. One connection serves the whole wait: every new service-tool connection
// makes the controller announce its whole parameter set to every peer, the signal processor
// among them, which on a loaded machine held up the very start this waits for.
// The connection stays in peer for the ctl commands.
bool waitForSignalProcessor(const std::string& root, int ms,
                            std::unique_ptr<sim::ServiceToolPeer>& peer) {
    constexpr int kNoSignalProcessor = 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopRequested && std::chrono::steady_clock::now() < deadline) {
        if (!peer || !peer->ok())
            peer = std::make_unique<sim::ServiceToolPeer>(root);
        const int mode = peer->ok() ? peer->askMode(2000) : -1;
        if (mode >= 0) {
            if (mode != kNoSignalProcessor)
                return true;
        } else {
            peer.reset(); // not listening yet, or the link went: a new one next time
        }
        ::usleep(100000); // the controller announces nothing to a peer that came late
    }
    return false;
}

// self: the launcher as it was started, which the commands it prints name.
int runMain(const std::vector<std::string>& args, const std::string& self) {
    const sim::LaunchOptions options = sim::parseLaunchOptions(args);
    if (options.help) {
        std::cout << sim::launchUsage();
        return 0;
    }
    if (!options.error.empty()) {
        std::cerr << "zelsim: " << options.error << "\n" << sim::launchUsage();
        return 2;
    }
    // "ready" names these ports: they must be this instrument's, so a port that another
    // instrument or program holds ends the start before anything runs. The programs of a
    // launcher killed a moment ago may still hold theirs while they end: a few seconds' grace.
    const auto ports = sim::launchPorts(options, ::geteuid() == 0);
    std::string taken = sim::takenPort(ports);
    for (int waited = 0; !taken.empty() && waited < 3000; waited += 100) {
        ::usleep(100000); // nothing announces that another process let a port go
        taken = sim::takenPort(ports);
    }
    if (!taken.empty()) {
        std::cerr << "zelsim: " << taken << "; nothing started (another instrument running?)\n";
        return 1;
    }
    bool keptRoot = false;
    if (!options.root.empty()) {
        if (sim::ControlServer::answers(sim::ControlServer::socketIn(options.root))) {
            std::cerr << "zelsim: an instrument already runs in " << options.root << "\n";
            return 1;
        }
        keptRoot = ::access((options.root + "/settings").c_str(), F_OK) == 0;
        std::string why;
        if (!sim::SysRoot::useDirectory(options.root, why)) {
            std::cerr << "zelsim: --root: " << why << "\n";
            return 2;
        }
        // The controller's start marker left by the run that ended would pass for this one's.
        std::remove((options.root + "/tmp/startup_ready").c_str());
    }

    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGHUP, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Tools that the programs start are handed to the launcher when their program ends, so
    // that the stop can wait for them before the sysroot goes.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    // The sysroot: the device's files, boot environment and tools, the shadow file, the
    // programs' own directories and the demo settings (a kept sysroot keeps its own, but for
    // those the options given fix).
    sim::FakeDevice& device = sim::FakeDevice::process();
    if (options.keep)
        sim::SysRoot::get().keepAtExit();
    const std::string root = device.root();
    device.writeFile("/etc/shadow", sim::demoShadow(kPassword));
    ::chmod(device.path("/etc/shadow").c_str(), 0600);
    for (const std::string& dir : sim::programDirectories())
        sim::makeDirs(root + dir);
    for (const char* dir : {"/sim", "/log", "/tmp"})
        sim::makeDirs(root + dir);
    if (!device.exists("/settings/current.txt")) {
        device.writeFile("/settings/current.txt", sim::demoSettings(options));
    } else {
        const std::string why = sim::applyGivenSettings(options, root + "/settings");
        if (!why.empty()) {
            std::cerr << "zelsim: " << why << "\n";
            return 2;
        }
    }

    sim::Instrument instrument(root, sim::Instrument::Timing{});
    // The device's software-update service, for the panel's and the service tool's updates.
    sim::UpdateService updateService(root);
    // The local panel on its line, before paneld opens it.
    sim::panel::Panel panel(root);
    PanelHome panelHome;
    std::atomic<bool> paneldStarted{false};
    // The ctl commands run on the control socket's thread, one at a time: none of them runs
    // on or holds up the threads that serve the panel line and the sensor buses (the panel's
    // screen is copied out under its lock, the PNG written from the copy), and those that
    // ask the controller share one kept connection.
    sim::ServiceLink serviceLink(root);
    sim::ControlServer control(sim::ControlServer::socketIn(root), [&](const std::string& line) {
        std::istringstream in(line);
        std::string verb, what;
        in >> verb >> what;
        if (verb == "measure")
            return serviceLink.with(
                [&](sim::ServiceToolPeer& peer) { return sim::serviceMeasure(peer, what, 15000); });
        if (verb == "events" || verb == "measurements") {
            if (!what.empty())
                return "error: " + verb + " takes no argument\n";
            return serviceLink.with([&](sim::ServiceToolPeer& peer) {
                return verb == "events" ? sim::serviceEventLog(peer, 10000)
                                        : sim::serviceMeasurementLog(peer, 10000);
            });
        }
        if (verb == "screen" || verb == "key" || verb == "leds")
            return panelCommand(panel, panelHome, paneldStarted, verb, what, in);
        if (verb == "usb") {
            std::string more;
            if (in >> more)
                return std::string("error: usage: usb insert|remove|ls\n");
            return sim::usbCommand(root, what);
        }
        if (verb == "help" || verb.empty())
            return sim::ctlHelp();
        return instrument.command(line);
    });

    std::cout << "zelsim: the instrument on simulated hardware\n"
              << "  sysroot   " << root << (keptRoot ? " (kept from before)" : "") << "\n"
              << "  for " << self << " ctl in another shell:  export " << sim::kRootVariable << "="
              << root << "\n";
    const std::string build = buildDirectory();
    sim::Programs programs;
    const auto env = sim::programEnvironment(root);
    bool controldStarted = false;
    bool sigprocdStarted = false;
    for (const auto& entry : sim::programTable()) {
        const std::string path = build + "/" + entry.path;
        if (!wanted(options, entry.name))
            continue;
        if (!executable(path)) {
            std::cout << "  " << entry.name << " is not built: not started\n";
            continue;
        }
        const std::string log = root + "/log/" + entry.name + ".log";
        if (!programs.start(entry.name, path, {}, env, log)) {
            std::cout << "  " << entry.name << " could not be started\n";
            continue;
        }
        std::cout << "  " << entry.name << " pid " << programs.children().back().pid << ", log "
                  << log << "\n";
        if (std::string(entry.name) == "controld") {
            controldStarted = waitForFile(root + "/tmp/startup_ready", 20000);
            if (!controldStarted)
                std::cout << "  controld did not report its start (see its log)\n";
        }
        if (std::string(entry.name) == "paneld")
            paneldStarted = true;
        if (std::string(entry.name) == "sigprocd")
            sigprocdStarted = true;
    }
    // Ready: the controller serves and the signal processor has linked to it; panel keys wait
    // for paneld's status screen by themselves.
    std::unique_ptr<sim::ServiceToolPeer> startPeer;
    if (controldStarted && sigprocdStarted && !waitForSignalProcessor(root, 30000, startPeer))
        std::cout << "  sigprocd did not link to the controller (see its log)\n";
    if (startPeer && startPeer->ok())
        serviceLink.adopt(std::move(startPeer));
    // Every port modbusd serves: 502 only as root, 1502 always.
    const std::string modbusPorts =
        ::geteuid() == 0 ? "127.0.0.1:502 and 127.0.0.1:1502" : "127.0.0.1:1502";
    std::cout << "connect:\n"
              << "  service tool  TCP 127.0.0.1:5432, or " << root << "/tmp/sst_sock\n"
              << "  ModBus TCP    " << modbusPorts << "\n";
    std::cout << "  panel link    " << root << "/tmp/cnt_lcp_sock\n"
              << "  panel screen  " << self << " ctl screen [--png FILE]\n"
              << "  panel keys    " << self << " ctl key hand\n"
              << "  login         root or service, password '" << kPassword << "'\n"
              << "control (with " << sim::kRootVariable << " set, or --root " << root << "):\n"
              << "  " << self << " ctl help\n"
              << "  " << self << " ctl measure start\n"
              << "  " << self << " ctl sensor ph silent\n"
              << "  " << self << " ctl events\n"
              << "stop with Ctrl-C"
              << (options.keep ? " (the sysroot is kept)" : " (the sysroot is removed)") << "\n"
              << "ready" << std::endl;

    const bool tty = ::isatty(1) != 0;
    sim::StatusBlock block;
    auto lastStep = std::chrono::steady_clock::now();
    auto lastStatus = lastStep;
    while (!stopRequested) {
        ::usleep(static_cast<useconds_t>(options.stepMs) * 1000); // the world's clock
        const auto now = std::chrono::steady_clock::now();
        instrument.step(std::chrono::duration<double>(now - lastStep).count());
        lastStep = now;
        panelHome.watch(panel);
        for (const auto& line : programs.reap()) {
            std::cout << (tty ? block.clear(sim::terminalWidth(1)) : "") << line << std::endl;
            lastStatus = {}; // the status again at once, below the message
        }
        // On a terminal the status is redrawn in place every second, fitted to the
        // terminal's width; into a file or a pipe one line is written at the steady interval.
        const auto interval = std::chrono::milliseconds(tty ? 1000 : options.statusMs);
        if (options.statusMs > 0 && now - lastStatus >= interval) {
            lastStatus = now;
            std::string running;
            for (const auto& c : programs.children())
                if (c.running)
                    running += " " + c.name;
            std::vector<std::string> fields = instrument.statusFields();
            fields.push_back("running:" + running);
            if (tty) {
                std::cout << block.redraw(fields, sim::terminalWidth(1)) << std::flush;
            } else {
                std::string line;
                for (const auto& field : fields)
                    line += (line.empty() ? "" : " | ") + field;
                std::cout << "status: " << line << std::endl;
            }
        }
    }
    if (tty)
        std::cout << "\n";
    std::cout << "zelsim: stopping" << std::endl;
    programs.stopAll();
    if (options.keep)
        std::cout << "zelsim: stopped; the sysroot stays in " << root
                  << " (start again on it: " << self << " --root " << root << ")" << std::endl;
    else
        std::cout << "zelsim: stopped" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "ctl")
        return sim::ctlMain({args.begin() + 1, args.end()}, std::getenv(sim::kRootVariable), "/tmp",
                            std::cout, std::cerr);
    return runMain(args, argc > 0 && argv[0][0] != '\0' ? argv[0] : "zelsim");
}
