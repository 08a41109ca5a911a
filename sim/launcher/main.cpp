// zelsim: the instrument on simulated hardware in a fresh sysroot under /tmp, or, as
// "zelsim ctl", the failure-injection control of a running one.

#include "simcommon/Files.h"
#include "simcommon/SysRoot.h"
#include "simlauncher/Instrument.h"
#include "simlauncher/Launcher.h"
#include "simlauncher/Setup.h"
#include "simpanel/Panel.h"
#include "simsysroot/FakeDevice.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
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

int ctlMain(const std::vector<std::string>& args) {
    std::string root;
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--root" && i + 1 < args.size())
            root = args[++i];
        else
            words.push_back(args[i]);
    }
    if (root.empty()) {
        std::cerr << "zelsim ctl: --root SYSROOT is needed (the launcher prints it)\n";
        return 2;
    }
    // A file for the screen picture is named from where the command runs.
    for (size_t i = 0; i + 2 < words.size(); ++i) {
        if (words[i] == "screen" && words[i + 1] == "--png" && !words[i + 2].empty() &&
            words[i + 2][0] != '/') {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd) != nullptr)
                words[i + 2] = std::string(cwd) + "/" + words[i + 2];
        }
    }
    std::string command;
    for (const auto& w : words)
        command += (command.empty() ? "" : " ") + w;
    const std::string reply = sim::ControlServer::request(
        sim::ControlServer::socketIn(root), command.empty() ? "help" : command, 15000);
    std::cout << reply;
    return reply.rfind("error:", 0) == 0 || reply.find("\nerror:") != std::string::npos ? 1 : 0;
}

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

// The panel's commands: "screen", "screen --png FILE", "key NAME", "leds".
std::string panelCommand(sim::panel::Panel& panel, const std::string& verb, const std::string& what,
                         std::istream& rest) {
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
    uint16_t word = 0;
    if (!sim::panel::Panel::keyWord(what, word))
        return "error: unknown key '" + what + "' (keys: " + sim::panel::Panel::keyNames() + ")\n";
    panel.press(word);
    panel.release();
    return "ok: key " + what + "\n";
}

int runMain(const std::vector<std::string>& args) {
    const sim::LaunchOptions options = sim::parseLaunchOptions(args);
    if (options.help) {
        std::cout << sim::launchUsage();
        return 0;
    }
    if (!options.error.empty()) {
        std::cerr << "zelsim: " << options.error << "\n" << sim::launchUsage();
        return 2;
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
    // programs' own directories and the demo settings.
    sim::FakeDevice& device = sim::FakeDevice::process();
    const std::string root = device.root();
    device.writeFile("/etc/shadow", sim::demoShadow(kPassword));
    ::chmod(device.path("/etc/shadow").c_str(), 0600);
    for (const char* dir : {"/settings", "/data", "/factory", "/backup", "/sim", "/log"})
        sim::makeDirs(root + dir);
    device.writeFile("/settings/current.txt", sim::demoSettings(options));

    sim::Instrument instrument(root, sim::Instrument::Timing{});
    // The local panel on its line, before paneld opens it.
    sim::panel::Panel panel(root);
    sim::ControlServer control(sim::ControlServer::socketIn(root), [&](const std::string& line) {
        std::istringstream in(line);
        std::string verb, what;
        in >> verb >> what;
        if (verb == "measure")
            return sim::panelRequest(what);
        if (verb == "screen" || verb == "key" || verb == "leds")
            return panelCommand(panel, verb, what, in);
        if (verb == "help" || verb.empty())
            return sim::Instrument::help() +
                   "measure start|stop|mode                ask the controller as the panel does\n"
                   "screen [--png FILE]                    the panel's screen, or as a PNG\n"
                   "key NAME                               press and release a panel key (" +
                   sim::panel::Panel::keyNames() +
                   ")\n"
                   "leds                                   the panel's LEDs, one line each\n";
        return instrument.command(line);
    });

    std::cout << "zelsim: the instrument on simulated hardware\n"
              << "  sysroot   " << root << "\n";
    const std::string build = buildDirectory();
    sim::Programs programs;
    const auto env = sim::programEnvironment(root);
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
        if (std::string(entry.name) == "controld" &&
            !waitForFile(root + "/tmp/startup_ready", 20000))
            std::cout << "  controld did not report its start (see its log)\n";
    }
    std::cout << "connect:\n"
              << "  service tool  TCP 127.0.0.1:5432, or " << root << "/tmp/sst_sock\n"
              << "  ModBus TCP    127.0.0.1:" << (::geteuid() == 0 ? 502 : 1502) << "\n"
              << "  panel link    " << root << "/tmp/cnt_lcp_sock\n"
              << "  panel screen  zelsim ctl --root " << root << " screen [--png FILE]\n"
              << "  panel keys    zelsim ctl --root " << root << " key hand\n"
              << "  login         root or service, password '" << kPassword << "'\n"
              << "control:\n"
              << "  zelsim ctl --root " << root << " help\n"
              << "  zelsim ctl --root " << root << " measure start\n"
              << "  zelsim ctl --root " << root << " sensor ph silent\n"
              << "stop with Ctrl-C\n"
              << "ready" << std::endl;

    const bool tty = ::isatty(1) != 0;
    auto lastStep = std::chrono::steady_clock::now();
    int sinceStatus = 0;
    while (!stopRequested) {
        ::usleep(static_cast<useconds_t>(options.stepMs) * 1000); // the world's clock
        const auto now = std::chrono::steady_clock::now();
        instrument.step(std::chrono::duration<double>(now - lastStep).count());
        lastStep = now;
        for (const auto& line : programs.reap())
            std::cout << (tty ? "\r\033[K" : "") << line << std::endl;
        sinceStatus += options.stepMs;
        if (tty && sinceStatus >= 1000) {
            sinceStatus = 0;
            std::string running;
            for (const auto& c : programs.children())
                if (c.running)
                    running += " " + c.name;
            std::cout << "\r\033[K" << instrument.status() << " | running:" << running
                      << std::flush;
        }
    }
    if (tty)
        std::cout << "\n";
    std::cout << "zelsim: stopping" << std::endl;
    programs.stopAll();
    std::cout << "zelsim: stopped" << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "ctl")
        return ctlMain({args.begin() + 1, args.end()});
    return runMain(args);
}
