#pragma once

#include <map>
#include <string>
#include <vector>

namespace sim {

// What the launcher is asked for on its command line.
struct LaunchOptions {
    int samplingMs = 20000;
    int settlingMs = 10000;
    bool autoStart = true;
    // Which of the three above the command line gave: they hold on a kept sysroot too.
    bool samplingGiven = false;
    bool settlingGiven = false;
    bool autoStartGiven = false;
    int stepMs = 200;
    int statusMs = 10000;             // the status line's interval off a terminal; 0: none
    bool keep = false;                // the sysroot stays after the stop
    std::string root;                 // the sysroot to use (and keep); empty: a fresh one
    std::vector<std::string> without; // programs not to start
    std::string error;                // set when the command line was not understood
    bool help = false;
};

LaunchOptions parseLaunchOptions(const std::vector<std::string>& args);
// The synopsis and every option with its meaning and default.
std::string launchUsage();

// The environment variable that names the sysroot of a running instrument for "zelsim ctl".
constexpr const char* kRootVariable = "ZELSIM_ROOT";

// The settings the demo starts with: all four sample points enabled and measured in turn,
// with the sampling and settling times given.
std::string demoSettings(const LaunchOptions& options);

// A kept sysroot keeps its settings, but for those that the command line gives: --no-autostart
// (AutoStartEnabled), --sampling-ms (SamplingTime) and --settling-ms (SettlingTime) are written
// into the edit set (user.txt) and the active set (current.txt) of the settings directory dir,
// where they are, before the programs start. The error, empty when done.
std::string applyGivenSettings(const LaunchOptions& options, const std::string& dir);

// An /etc/shadow of the simulated device: root and the service user, both with the password
// given (SHA-512 hashes).
std::string demoShadow(const std::string& password);

// The instrument's programs that the launcher starts when they are built, in start order:
// name and path below the build directory.
struct ProgramEntry {
    const char* name;
    const char* path;
};
const std::vector<ProgramEntry>& programTable();

// The environment that points a program at the sysroot and its own directories below it:
// settings/, data/ and factory/, and the backup partition's two folders as on the device,
// mnt/sysdata/zelsettings (the settings' and the calibration report's backup copies) and
// mnt/sysdata/zellogs (the event and measurement logs' backup copies).
std::map<std::string, std::string> programEnvironment(const std::string& root);
// The directories below the sysroot that the programs expect (those of programEnvironment),
// as platform paths ("/settings", ...).
const std::vector<std::string>& programDirectories();

// A fixed TCP port that the launcher names and one of its programs serves.
struct NamedPort {
    int port;
    const char* what;
};
// The ports the launcher's programs serve, by the programs it starts: the service-tool ports
// of controld (5432, 1522) and modbusd's (1502, and 502 when it runs as root).
std::vector<NamedPort> launchPorts(const LaunchOptions& options, bool asRoot);
// The first of the ports that another process holds, as a line naming it ("TCP port 5432
// (service tool) is taken: Address already in use"); empty when every port is free.
std::string takenPort(const std::vector<NamedPort>& ports);

} // namespace sim
