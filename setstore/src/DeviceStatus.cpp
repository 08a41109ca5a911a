// The device-status parameters: facts about the device that are refreshed from the running
// system whenever a set is loaded, whatever the settings file says.

#include "setstore/DeviceStatus.h"

#include "basis/Log.h"
#include "basis/SysPath.h"
#include "records/VersionInfo.h"
#include "setstore/ConfZez.h"
#include "toolbox/ExternalTool.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ios>
#include <sys/stat.h>

namespace setstore {

namespace {

// Widths of the line readers: the boot environment and os-release are read in lines of 199
// characters, the route and ifconfig outputs in lines of 254.
constexpr std::size_t kEnvLineWidth = 199;
constexpr std::size_t kNetLineWidth = 254;

// Of the white space characters, vertical tab and form feed do not end a word here, although
// trimmed() strips them through isspace.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trimmed(const std::string& s) {
    size_t begin = 0;
    size_t end = s.size();
    // The cast keeps isspace defined for bytes above 127, which are negative where char is signed.
    // A text of white space alone leaves begin equal to end and gives an empty string.
    while (begin < end && isspace(static_cast<unsigned char>(s[begin])))
        ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(s[end - 1])))
        --end;
    return s.substr(begin, end - begin);
}

// The text from `from` up to the next white space or the end of the line; nothing when it is
// empty.
std::optional<std::string> wordAt(const std::string& line, size_t from) {
    size_t end = from;
    while (end < line.size() && !isBlank(line[end]))
        ++end;
    if (end == from)
        return std::nullopt;
    return line.substr(from, end - from);
}

} // namespace

// Splits at newlines and cuts longer lines into pieces of at most width characters, so a line of
// 300 with width 254 gives two entries, of 254 and 46. The parsers treat each piece as a line of
// its own. The width must not be 0, or the inner loop would never advance.
std::vector<std::string> toolLines(const std::string& output, std::size_t width) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        // The loop below adds nothing for an empty line, so it is added here. A newline at the
        // very end of the output adds no further entry.
        if (end == start)
            lines.emplace_back();
        for (size_t piece = start; piece < end; piece += width)
            lines.push_back(output.substr(piece, std::min(width, end - piece)));
        start = end + 1;
    }
    return lines;
}

// Splits at the first equals sign, so "bootargs=console=ttyS0" gives the name "bootargs" and the
// value "console=ttyS0". Lines without a name or an equals sign are skipped, and a repeated name
// keeps its last value.
std::map<std::string, std::string> parseBootEnvironment(const std::string& output) {
    std::map<std::string, std::string> env;
    for (const std::string& raw : toolLines(output, kEnvLineWidth)) {
        const std::string line = trimmed(raw);
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

std::optional<std::string> parseDefaultGateway(const std::string& output) {
    for (const std::string& line : toolLines(output, kNetLineWidth)) {
        if (line.rfind("default", 0) != 0)
            continue;
        for (size_t i = 0; i < line.size(); ++i) {
            if (isdigit(static_cast<unsigned char>(line[i])))
                return wordAt(line, i);
        }
        return std::nullopt; // only the first default line counts
    }
    return std::nullopt;
}

// Understands both ifconfig layouts: "HWaddr", "inet addr:" and "Mask:" in the older one, "ether",
// "inet" and "netmask" in the newer. What is not found stays unset, and a later match replaces an
// earlier one.
InterfaceStatus parseInterface(const std::string& output) {
    InterfaceStatus status;
    for (const std::string& line : toolLines(output, kNetLineWidth)) {
        static const std::string hwaddr = " HWaddr ";
        static const std::string ether = " ether ";
        // The blank after the word keeps "inet6" lines from matching.
        static const std::string inet = " inet ";
        size_t at;
        if ((at = line.find(hwaddr)) != std::string::npos) {
            if (auto word = wordAt(line, at + hwaddr.size()))
                status.mac = word;
        }
        if ((at = line.find(ether)) != std::string::npos) {
            if (auto word = wordAt(line, at + ether.size()))
                status.mac = word;
        }
        if ((at = line.find(inet)) != std::string::npos) {
            size_t from = at + inet.size();
            const char* maskTag = "netmask ";
            if (line.compare(from, 5, "addr:") == 0) {
                from += 5;
                maskTag = "Mask:";
            }
            auto address = wordAt(line, from);
            if (address)
                status.address = address;
            const size_t mask = line.find(maskTag, from + (address ? address->size() : 0));
            if (mask != std::string::npos) {
                if (auto word = wordAt(line, mask + strlen(maskTag)))
                    status.netmask = word;
            }
        }
    }
    return status;
}

// The last line that contains PRETTY_NAME decides, and without a pair of quotes it resets the name
// to empty. For PRETTY_NAME="Linux 1" the quotes stand at 12 and 20, so the 7 characters between
// them are returned.
std::string parseOsPrettyName(const std::string& text) {
    std::string name;
    for (const std::string& line : toolLines(text, kEnvLineWidth)) {
        if (line.find("PRETTY_NAME") == std::string::npos)
            continue;
        const size_t open = line.find('"');
        // A missing opening quote is passed on as npos, because open + 1 would wrap to 0 and
        // search from the start.
        const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        name = close == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
    }
    return name;
}

} // namespace setstore

namespace {

// An err of 0 means that no system call reported an error, and the message then says that the tool
// was not found.
[[noreturn]] void throwCannotRun(int err) {
    throw std::ios_base::failure(
        std::string("fork(2) or pipe(2) calls failed, or if it cannot allocate memory: ") +
        (err != 0 ? strerror(err) : "the tool was not found"));
}

// Runs a tool and captures its standard output; false when it could not be started.
bool capture(const char* tool, const std::vector<std::string>& args, std::string& output,
             ZELToolResult* result = nullptr) {
    ZELToolIo io;
    io.output = &output;
    const ZELToolResult r = ZELRunTool(tool, args, io);
    if (result != nullptr)
        *result = r;
    // True says only that the tool was started. A caller that needs to know how it ended passes
    // result, as readBootEnvironment does.
    return r.started;
}

} // namespace

std::map<std::string, std::string> ConfZez::readBootEnvironment(bool& complete) const {
    std::string output;
    ZELToolResult result;
    // Cleared first, so that an error left by an earlier call is not reported as the reason for
    // this one.
    errno = 0;
    if (!capture("fw_printenv", {}, output, &result))
        throwCannotRun(errno);
    // A tool that started but did not end well is no exception here: whatever it printed is still
    // parsed, and complete tells the caller that variables may be missing.
    complete = result.ok();
    return setstore::parseBootEnvironment(output);
}

std::map<std::string, std::string> ConfZez::readEeprom() const {
    bool complete = false;
    return readBootEnvironment(complete);
}

std::string ConfZez::readOS() const {
    std::string output;
    errno = 0;
    if (!capture("cat", {ZELSystemPath("/etc/os-release")}, output))
        throwCannotRun(errno);
    return setstore::parseOsPrettyName(output);
}

// Without fw_printenv or cat the whole read ends in an exception. Without route or ifconfig just
// the gateway or the eth0 facts stay unset.
ConfZez::DeviceFacts ConfZez::readDeviceFacts() const {
    DeviceFacts facts;
    facts.env = readBootEnvironment(facts.envComplete);
    std::string output;
    if (capture("route", {}, output))
        facts.gateway = setstore::parseDefaultGateway(output);
    if (capture("ifconfig", {"eth0"}, output))
        facts.eth0 = setstore::parseInterface(output);
    facts.os = readOS();
    return facts;
}

void ConfZez::loadExternalParams(std::shared_ptr<ConfDb> set, const char* path) {
    // All tools run before the set is touched, so an exception from here leaves both the set and
    // its file as they were.
    DeviceFacts facts = readDeviceFacts();
    applyDeviceFacts(std::move(set), path, facts);
}

// Writes the facts into the set and saves it once at the end. Facts that were not found leave the
// old values in place. The facts are not const because the hook gets the environment by reference
// and may change it.
void ConfZez::applyDeviceFacts(std::shared_ptr<ConfDb> set, const char* path,
                               DeviceFacts& facts) {
    std::map<std::string, std::string>& env = facts.env;

    // The DHCP switch: a missing USE_DHCP counts as the empty text. When fw_printenv failed,
    // a missing variable may only be unread, so the switch keeps its value rather than
    // turning the device to the static network.
    if (facts.envComplete) {
        const auto dhcp = env.find("USE_DHCP");
        const Var wanted(dhcp == env.end() ? std::string() : dhcp->second);
        // The network is set up again just when the switch differs from the stored value, so
        // loading an unchanged set does not disturb it.
        if (set->getValue(ConfDb::SensorDHCPEnabled) != wanted) {
            set->setValue(ConfDb::SensorDHCPEnabled, wanted);
            SetupSystemdNetwork();
        }
    } else {
        ZELLogMsg(LogToBoth, "Boot environment read incompletely: SensorDHCPEnabled keeps \"%s\"",
                  set->getValue(ConfDb::SensorDHCPEnabled).toStringType().c_str());
    }

    if (facts.gateway)
        set->setValue(ConfDb::DHCPIpGateway, Var(*facts.gateway));
    if (facts.eth0) {
        const setstore::InterfaceStatus& eth0 = *facts.eth0;
        if (eth0.mac)
            set->setValue(ConfDb::SensorIpMAC, Var(*eth0.mac));
        if (eth0.address)
            set->setValue(ConfDb::DHCPIpAddress, Var(*eth0.address));
        if (eth0.netmask)
            set->setValue(ConfDb::DHCPIpNetmask, Var(*eth0.netmask));
    }

    // These come from the boot environment, while the DHCP values above come from the running
    // system, so SensorIpAddress and DHCPIpAddress can differ. A variable that exists but is empty
    // is copied as empty text.
    static const std::pair<const char*, short> copies[] = {
        {"ipaddr", ConfDb::SensorIpAddress},
        {"gatewayip", ConfDb::SensorIpGateway},
        {"netmask", ConfDb::SensorIpNetmask},
        {"hostname", ConfDb::SensorHostname},
        {"sensorPartNumber", ConfDb::InfoSensorPartNumber},
        {"sensorRevision", ConfDb::InfoRevision},
        {"sensorSerialNumber", ConfDb::InfoSerialNumber},
    };
    for (const auto& [name, id] : copies) {
        const auto found = env.find(name);
        if (found != env.end())
            set->setValue(id, Var(found->second));
    }

    struct stat marker;
    // Only a regular file counts as the marker. Its absence does not reset the parameter to false.
    if (stat(ZELSystemPath("/tmp/invalid_sensor_time").c_str(), &marker) == 0 &&
        S_ISREG(marker.st_mode))
        set->setValue(ConfDb::TimeSetupRequired, Var(true));

    set->setValue(ConfDb::InfoSoftwareRev, Var(VersionInfo::CurrentVersion.asText()));
    set->setValue(ConfDb::InfoSensorOSVersion, Var(facts.os));

    // The hook runs after all values are in place and before the save, so what it changes in the
    // set reaches the file too.
    if (mHooks != nullptr)
        mHooks->WhenLoadExternalParams(set, env);

    set->save(path);
}
