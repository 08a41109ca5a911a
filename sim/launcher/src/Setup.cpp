/*
 * Turns the launcher's command line into LaunchOptions and prepares what a simulated instrument
 * needs: settings, shadow entries, environment, directories and ports. parseLaunchOptions reports
 * trouble in the error field, while applyGivenSettings and takenPort return a message that is
 * empty when all went well, so their results have to be looked at before going on. The names in
 * programTable tie the parts together: --without is checked against them, and launchPorts compares
 * two of them as literals. The "Given" flags carry the difference between a typed value and a
 * default from the parser to applyGivenSettings.
 */
#include "simlauncher/Setup.h"

#include "basis/Dictionary.h"
#include "basis/Var.h"

#include <cerrno>
#include <crypt.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sim {

namespace {

// Accepts 1 to 86400000 (24 hours), which fits an int, and leaves out untouched on failure. A
// number too large for long is clamped by strtol and then fails the range check; "500x" fails
// because end stops at the x.
bool parseMs(const std::string& text, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 1 || v > 24L * 3600 * 1000)
        return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

// Option names, program names and defaults are plain text here, so a change in the parser, in
// programTable or in a default has to be repeated by hand.
std::string launchUsage() {
    return "usage: zelsim [OPTION]...          run the instrument on simulated hardware\n"
           "       zelsim ctl [--root SYSROOT] COMMAND...   control a running one "
           "(zelsim ctl help)\n"
           "\n"
           "options:\n"
           "  --sampling-ms MS    sampling time of each sample point (default 20000)\n"
           "  --settling-ms MS    settling time after a sample point is switched (default "
           "10000)\n"
           "  --no-autostart      start in standby (AutoStartEnabled off in both sets);\n"
           "                      without it a fresh sysroot starts measuring by itself,\n"
           "                      and a kept one (--root) as its kept AutoStartEnabled says\n"
           "  --without PROGRAM   do not start PROGRAM (controld, sigprocd, modbusd, cmdrunner,\n"
           "                      paneld); may be given several times (default: all that are "
           "built)\n"
           "  --step-ms MS        the simulated world's clock step (default 200)\n"
           "  --status-ms MS      interval of the status line when the output is no terminal\n"
           "                      (default 10000; on a terminal it is refreshed every second);\n"
           "                      0: no status line\n"
           "  --keep              keep the sysroot (logs, settings, data, calibration report)\n"
           "                      after the stop (default: it is removed)\n"
           "  --root DIR          run in the sysroot DIR, made when missing, e.g. one kept "
           "before;\n"
           "                      it is kept (default: a fresh /tmp/zelXXXXXX). A kept sysroot\n"
           "                      keeps its settings, but for those of --no-autostart,\n"
           "                      --sampling-ms and --settling-ms when they are given\n"
           "  -h, --help          this help\n"
           "\n"
           "zelsim ctl finds the instrument by --root, else by the environment variable "
           "ZELSIM_ROOT\n"
           "(the launcher prints the line to set it), else the one instrument running under "
           "/tmp.\n";
}

// Stops at the first error and returns with error set; options read before it keep their values. A
// repeated option overrides the earlier one, except --without, which adds up.
LaunchOptions parseLaunchOptions(const std::vector<std::string>& args) {
    LaunchOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Every branch that reads args[++i] asks for this first, so the index cannot run past the
        // end. An option whose value is missing falls through to the last branch.
        const bool hasValue = i + 1 < args.size();
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--no-autostart") {
            o.autoStart = false;
            o.autoStartGiven = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--root" && hasValue) {
            o.root = args[++i];
            // A directory named by the user must outlive the run, so --root implies --keep.
            o.keep = true;
        } else if (a == "--without" && hasValue) {
            const std::string& name = args[++i];
            std::string names;
            bool known = false;
            // The loop goes through the whole table even after a match, because the same pass
            // collects the names for the error message.
            for (const ProgramEntry& entry : programTable()) {
                names += std::string(names.empty() ? "" : ", ") + entry.name;
                known = known || name == entry.name;
            }
            if (!known) {
                o.error = "--without: unknown program '" + name + "' (programs: " + names + ")";
                return o;
            }
            o.without.push_back(name);
        } else if ((a == "--sampling-ms" || a == "--settling-ms" || a == "--step-ms" ||
                    a == "--status-ms") &&
                   hasValue) {
            int& target = a == "--sampling-ms"   ? o.samplingMs
                          : a == "--settling-ms" ? o.settlingMs
                          : a == "--step-ms"     ? o.stepMs
                                                 : o.statusMs;
            // --status-ms 0: no status line at all, also on a terminal.
            if (a == "--status-ms" && args[i + 1] == "0") {
                // parseMs refuses 0, so the exact text "0" is handled before it. The other three
                // options have no such exception: "--step-ms 0" is an error.
                o.statusMs = 0;
                ++i;
            } else if (!parseMs(args[++i], target)) {
                // The index already stands on the value here, since the call above advanced it, so
                // args[i] is the refused text.
                o.error = a + " takes a number of milliseconds, not '" + args[i] + "'";
                return o;
            }
            // Set even when the typed value equals the default: "--sampling-ms 20000" still has to
            // replace a kept 7000.
            o.samplingGiven = o.samplingGiven || a == "--sampling-ms";
            o.settlingGiven = o.settlingGiven || a == "--settling-ms";
        } else {
            o.error = "unknown option '" + a + "'";
            return o;
        }
    }
    return o;
}

// Builds a complete settings document. Only booleans and integers go in, so nothing needs
// escaping; the last entry must stay without a comma to keep the JSON valid.
std::string demoSettings(const LaunchOptions& o) {
    std::string s = "{\n";
    s += "    \"AutoStartEnabled\": " + std::string(o.autoStart ? "true" : "false") + ",\n";
    for (int p = 1; p <= 4; ++p)
        s += "    \"InfoTPA" + std::to_string(p) + "Enable\": true,\n";
    s += "    \"SamplingTime\": " + std::to_string(o.samplingMs) + ",\n";
    s += "    \"SettlingTime\": " + std::to_string(o.settlingMs) + ",\n";
    s += "    \"ConfigurationVersion\": 13\n}\n";
    return s;
}

// Changes just the options that were typed, in each settings set that exists in dir, and leaves
// the other keys alone. Works through user.txt before current.txt and stops at the first failure,
// so an error in the second file can come after the first was already saved.
std::string applyGivenSettings(const LaunchOptions& o, const std::string& dir) {
    std::vector<std::pair<const char*, Var>> given;
    if (o.autoStartGiven)
        given.emplace_back("AutoStartEnabled", Var(o.autoStart));
    if (o.samplingGiven)
        given.emplace_back("SamplingTime", Var(o.samplingMs));
    if (o.settlingGiven)
        given.emplace_back("SettlingTime", Var(o.settlingMs));
    if (given.empty())
        return "";
    for (const char* set : {"/user.txt", "/current.txt"}) {
        const std::string path = dir + set;
        // A missing set is skipped, not created.
        if (::access(path.c_str(), F_OK) != 0)
            continue;
        try {
            Dictionary settings;
            settings.load(path);
            bool changed = false;
            // set() has to stand left of the ||. The other way round, the first change would
            // short-circuit the rest: with sampling and settling both given, only SamplingTime
            // would be stored.
            for (const auto& [key, value] : given)
                changed = settings.set(key, value) || changed;
            if (changed)
                settings.SaveToFile(path);
        } catch (const std::exception& e) {
            // Load and save errors arrive as exceptions and leave as text that names the file.
            return "cannot set the options in " + path + ": " + e.what();
        }
    }
    return "";
}

// Gives one shadow line each for root and service. The salt is fixed and contains the user name,
// so the same password gives the same text on every run but a different hash per user.
std::string demoShadow(const std::string& password) {
    std::string out;
    for (const char* user : {"root", "service"}) {
        // crypt_r needs its work area zeroed before the first use. The returned hash can point
        // into it, so it is copied into out while data is still in scope.
        crypt_data data{};
        const std::string salt = std::string("$6$zelsim") + user + "$";
        const char* hash = crypt_r(password.c_str(), salt.c_str(), &data);
        // crypt_r signals failure by null or by a string starting with '*', depending on the
        // library. The entry then gets "!", which no password matches.
        out += std::string(user) + ":" + (hash != nullptr && hash[0] != '*' ? hash : "!") +
               ":19000:0:99999:7:::\n";
    }
    return out;
}

// The first member is the name that --without takes, the second a relative path. The table is
// built once and lives until the program ends, so references to it stay valid.
const std::vector<ProgramEntry>& programTable() {
    static const std::vector<ProgramEntry> table = {
        {"controld", "controld/controld"}, {"sigprocd", "sigprocd/sigprocd"},
        {"modbusd", "modbusd/modbusd"},    {"cmdrunner", "tools/cmdrunner/cmdrunner"},
        {"paneld", "paneld/paneld"},
    };
    return table;
}

// Each folder named here below root, apart from root itself, has its counterpart in
// programDirectories; a path changed in one has to be changed in the other.
std::map<std::string, std::string> programEnvironment(const std::string& root) {
    return {
        {"ZEL_SYSROOT", root},
        {"ZEL_SETTINGS_DIR", root + "/settings"},
        {"ZEL_DATA_DIR", root + "/data"},
        {"ZEL_FACTORY_DIR", root + "/factory"},
        {"ZEL_SETTINGS_BACKUP_DIR", root + "/mnt/sysdata/zelsettings"},
        {"ZEL_DATA_BACKUP_DIR", root + "/mnt/sysdata/zellogs"},
    };
}

// Paths start with a slash and are meant to be appended to a sysroot without a trailing one.
const std::vector<std::string>& programDirectories() {
    static const std::vector<std::string> dirs = {
        "/settings", "/data", "/factory", "/mnt/sysdata/zelsettings", "/mnt/sysdata/zellogs"};
    return dirs;
}

// Lists ports only for programs that are not left out. With controld left out and asRoot false,
// 1502 alone remains; with both servers left out the list is empty.
std::vector<NamedPort> launchPorts(const LaunchOptions& options, bool asRoot) {
    const auto started = [&](const char* name) {
        for (const auto& w : options.without)
            if (w == name)
                return false;
        return true;
    };
    std::vector<NamedPort> ports;
    if (started("controld")) {
        ports.push_back({5432, "service tool"});
        ports.push_back({1522, "service tool"});
    }
    if (started("modbusd")) {
        // Ports below 1024 normally need root's rights to bind, so 502 is listed for root alone,
        // while 1502 is there either way.
        if (asRoot)
            ports.push_back({502, "ModBus TCP"});
        ports.push_back({1502, "ModBus TCP"});
    }
    return ports;
}

// Bound as the programs' servers bind (any address, SO_REUSEADDR): a port that passes here is
// one that they can listen on, and one in TIME_WAIT is no obstacle.
std::string takenPort(const std::vector<NamedPort>& ports) {
    // Ports are tried in list order and the first failure ends the check; an empty list gives "".
    for (const NamedPort& p : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Without a socket nothing is known about the port, so this counts as an error, not as a
        // free port.
        if (fd < 0)
            return std::string("cannot check TCP port ") + std::to_string(p.port) + ": " +
                   std::strerror(errno);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(p.port));
        // listen is tried as well because, with SO_REUSEADDR, bind can succeed on a port where
        // listening then fails.
        const bool usable =
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 1) == 0;
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (!usable)
            return "TCP port " + std::to_string(p.port) + " (" + p.what +
                   ") is taken: " + std::strerror(err);
    }
    return "";
}

} // namespace sim
