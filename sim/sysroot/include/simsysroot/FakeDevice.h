#pragma once

// The simulated device below a sysroot, as the product code sees it through ZELSystemPath and
// the tool runner:
//
//   bin/fw_printenv, fw_setenv, hostname, reboot, route, ifconfig, passwd
//                              the recording stand-ins of sim/bin (links to zelsim_standin)
//   bin/cat, bin/sync          links to the harmless real tools
//   sim/bootenv                the boot environment, one "name=value" line per variable
//   sim/tools.log              one record per stand-in call (see toolCalls), also of the
//                              update service on tmp/swus (UpdateService.h)
//   sim/route                  what `route` prints
//   sim/ifconfig/eth0          what `ifconfig eth0` prints
//   sim/reboot-requests        one line per `reboot`
//   proc/sys/kernel/hostname   the running host name
//   etc/hostname, etc/os-release, etc/systemd/network/ (the network unit's directory)
//   sys/class/net/eth0/{address,carrier,operstate}
//   tmp/
//
// A FakeDevice is only a view of one root directory; it keeps no state of its own. The
// members may be called from any thread, but the files are not locked: a test changes them
// while the code under test is not running.

#include "simcommon/SysRoot.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// What populate() writes. The defaults describe a statically addressed device.
struct DeviceProfile {
    DeviceProfile();

    std::map<std::string, std::string> bootEnvironment;
    std::string osPrettyName;
    std::string mac;
    std::string address;
    std::string netmask;
    std::string gateway;
    bool carrier;
};

// One recorded call of a stand-in.
struct ToolCall {
    std::vector<std::string> argv; // argv[0] is the tool's name
    std::string input;             // what the tool read on standard input
};

class FakeDevice {
public:
    explicit FakeDevice(std::string root);

    // The process's sysroot (SysRoot::get(), which sets ZEL_SYSROOT: call it before any
    // platform path is resolved), populated with the default profile on the first call.
    static FakeDevice& process();

    const std::string& root() const { return mRoot; }
    // "/etc/hostname" -> "<root>/etc/hostname".
    std::string path(std::string_view platformPath) const;

    // Installs the tools and writes every file of the profile, replacing what was there; the
    // tool log and the reboot requests are emptied.
    void populate(const DeviceProfile& profile = DeviceProfile()) const;
    // Links the stand-ins and the harmless real tools into bin/. False when one failed.
    bool installTools() const;

    std::map<std::string, std::string> bootEnvironment() const;
    void setBootEnvironment(const std::map<std::string, std::string>& env) const;
    // Removes the boot environment: fw_printenv and fw_setenv then fail (exit status 1).
    void removeBootEnvironment() const;

    // The recorded calls, oldest first; with a name, only that tool's.
    std::vector<ToolCall> toolCalls() const;
    std::vector<ToolCall> toolCalls(const std::string& tool) const;
    void clearToolCalls() const;
    // Appends one call (argv[0] the tool's name) as the stand-ins record theirs, in one write:
    // for the stand-ins that are no program (the update service).
    void recordToolCall(const std::vector<std::string>& argv) const;

    // Whole files below the root; writeFile creates the directories. readFile gives "" for a
    // file that cannot be read.
    void writeFile(std::string_view platformPath, std::string_view content) const;
    std::string readFile(std::string_view platformPath) const;
    bool exists(std::string_view platformPath) const;
    void removeFile(std::string_view platformPath) const;

    // The outputs the stand-ins print, as the device's tools print them (newer ifconfig form).
    static std::string ifconfigText(const std::string& mac, const std::string& address,
                                    const std::string& netmask);
    static std::string routeText(const std::string& gateway);

private:
    std::string mRoot;
};

} // namespace sim
