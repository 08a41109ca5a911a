/*
 * Builds the files of a simulated device under one root directory and reads them back. populate()
 * turns a profile into tool links, sysfs-like files and canned tool outputs, going through
 * writeFile(), which like the other file members maps its name with path(). Tool calls travel
 * through a text log: one line per record, tabs between fields, with escaping so that an argument
 * can hold tabs and newlines itself. recordToolCall() writes that form and toolCalls() parses it,
 * so the two escape helpers and the field splitter must change together. Nothing is cached, so
 * each query reads the disk again.
 */
#include "simsysroot/FakeDevice.h"

#include "simcommon/Files.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// All of these link to one and the same program, so only the name of the link differs from tool to
// tool.
const char* const kStandInTools[] = {"fw_printenv", "fw_setenv", "hostname", "reboot",
                                     "route",       "ifconfig",  "passwd", "systemctl"};
const char* const kRealTools[] = {"cat", "sync"};

// Undoes escaped(): `a\x1Bb` becomes a, byte 27, b. A lone backslash at the very end is kept as it
// is.
std::string unescaped(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 'x':
            // Needs both hex digits inside the string. With fewer, the `\x` is dropped and what
            // follows is copied as plain text.
            if (i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            }
            break;
        // Handles the doubled backslash, which becomes one; an unknown escape such as `\q` gives
        // its letter alone.
        default:
            out += c;
            break;
        }
    }
    return out;
}

// The stand-ins' escape: backslash, tab, newline, carriage return and the other control
// bytes as \\, \t, \n, \r and \xNN.
std::string escaped(const std::string& s) {
    std::string out;
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test below
        // 0x20; the cast lets UTF-8 text through unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            // Always two digits, since unescaped() takes exactly two: byte 7 becomes `\x07`.
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += ch;
    }
    return out;
}

// Splits at the raw tabs first and unescapes each piece afterwards, so an escaped tab stays inside
// its field. The result has at least one element, even for an empty line, which lets callers use
// front() unchecked.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        out.push_back(unescaped(line.substr(start, tab == std::string::npos ? tab : tab - start)));
        if (tab == std::string::npos)
            return out;
        start = tab + 1;
    }
}

} // namespace

// The network values stand both in the boot environment and in the separate members. Nothing ties
// them together, so a test that wants another address consistently changes `ipaddr` and `address`
// alike.
DeviceProfile::DeviceProfile()
    : bootEnvironment{{"baudrate", "115200"},
                      {"bootdelay", "3"},
                      {"gatewayip", "192.168.1.1"},
                      {"hostname", "ZEL2204001"},
                      {"ipaddr", "192.168.1.10"},
                      {"netmask", "255.255.255.0"},
                      {"sensorPartNumber", "KAR2204-100"},
                      {"sensorRevision", "B"},
                      {"sensorSerialNumber", "ZEL2204001"},
                      {"USE_DHCP", "0"}},
      osPrettyName("Zel Embedded Linux 5.15 (simulated)"), mac("00:1f:7b:b2:04:01"),
      address("192.168.1.10"), netmask("255.255.255.0"), gateway("192.168.1.1"), carrier(true) {}

FakeDevice::FakeDevice(std::string root) : mRoot(std::move(root)) {}

FakeDevice& FakeDevice::process() {
    // Initialised once even when several threads call first. The object is never deleted, so
    // references to it stay valid until the process ends.
    static FakeDevice* device = [] {
        auto* d = new FakeDevice(SysRoot::get().path());
        d->populate();
        return d;
    }();
    return *device;
}

// A missing leading slash is added, so "tmp/swus" and "/tmp/swus" give the same path.
std::string FakeDevice::path(std::string_view platformPath) const {
    std::string out(mRoot);
    if (platformPath.empty() || platformPath.front() != '/')
        out += '/';
    out.append(platformPath);
    return out;
}

bool FakeDevice::installTools() const {
    makeDirs(path("/bin"));
    bool ok = true;
    for (const char* tool : kStandInTools)
        ok = replaceSymlink(ZELSIM_STANDIN_PATH, path(std::string("/bin/") + tool)) && ok;
    for (const char* tool : kRealTools) {
        bool linked = false;
        // The first directory with an executable that can be linked wins; a tool found in neither
        // makes the result false.
        for (const char* dir : {"/usr/bin/", "/bin/"}) {
            const std::string real = std::string(dir) + tool;
            if (!linked && access(real.c_str(), X_OK) == 0)
                linked = replaceSymlink(real, path(std::string("/bin/") + tool));
        }
        ok = linked && ok;
    }
    return ok;
}

void FakeDevice::populate(const DeviceProfile& profile) const {
    installTools();
    for (const char* dir : {"/tmp", "/etc/systemd/network", "/sim/ifconfig"})
        makeDirs(path(dir));

    setBootEnvironment(profile.bootEnvironment);
    // The host name files follow the boot environment's `hostname`, or "zel" when the profile has
    // none.
    const auto host = profile.bootEnvironment.find("hostname");
    const std::string hostName = host != profile.bootEnvironment.end() ? host->second : "zel";
    writeFile("/etc/hostname", hostName + "\n");
    writeFile("/proc/sys/kernel/hostname", hostName + "\n");
    writeFile("/etc/os-release", "NAME=\"Zel Embedded Linux\"\n"
                                 "VERSION_ID=5.15\n"
                                 "PRETTY_NAME=\"" +
                                     profile.osPrettyName +
                                     "\"\n"
                                     "ID=zel\n");
    writeFile("/sys/class/net/eth0/address", profile.mac + "\n");
    writeFile("/sys/class/net/eth0/carrier", profile.carrier ? "1\n" : "0\n");
    writeFile("/sys/class/net/eth0/operstate", profile.carrier ? "up\n" : "down\n");
    writeFile("/sim/ifconfig/eth0", ifconfigText(profile.mac, profile.address, profile.netmask));
    writeFile("/sim/route", routeText(profile.gateway));
    removeFile("/sim/reboot-requests");
    clearToolCalls();
}

std::map<std::string, std::string> FakeDevice::bootEnvironment() const {
    std::map<std::string, std::string> env;
    for (auto& [name, value] : parseAssignments(readFile("/sim/bootenv")))
        env[name] = std::move(value);
    return env;
}

// Values are written without escaping, so a name or value must not contain a newline. An empty map
// leaves an empty file, unlike removeBootEnvironment(), which leaves none.
void FakeDevice::setBootEnvironment(const std::map<std::string, std::string>& env) const {
    std::string text;
    for (const auto& [name, value] : env)
        text += name + "=" + value + "\n";
    writeFile("/sim/bootenv", text);
}

void FakeDevice::removeBootEnvironment() const {
    removeFile("/sim/bootenv");
}

std::vector<ToolCall> FakeDevice::toolCalls() const {
    std::vector<ToolCall> calls;
    const std::string text = readFile("/sim/tools.log");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> f = fields(text.substr(start, end - start));
        start = end + 1;
        const std::string& name = f.front();
        // Standard input is logged as a record of its own right after the call: `passwd` followed
        // by `passwd.stdin<tab>abc` gives one ToolCall with input "abc". Anywhere else such a
        // record counts as a separate call.
        if (!calls.empty() && f.size() == 2 && name == calls.back().argv.front() + ".stdin") {
            calls.back().input = f[1];
            continue;
        }
        calls.push_back(ToolCall{std::move(f), {}});
    }
    return calls;
}

std::vector<ToolCall> FakeDevice::toolCalls(const std::string& tool) const {
    std::vector<ToolCall> out;
    // Filters the parsed calls, not the raw lines, so each input is already attached to its call.
    for (ToolCall& call : toolCalls()) {
        if (call.argv.front() == tool)
            out.push_back(std::move(call));
    }
    return out;
}

void FakeDevice::clearToolCalls() const {
    removeFile("/sim/tools.log");
}

void FakeDevice::recordToolCall(const std::vector<std::string>& argv) const {
    std::string line;
    for (const std::string& arg : argv)
        line += (line.empty() ? "" : "\t") + escaped(arg);
    line += "\n";
    makeDirs(path("/sim"));
    const int fd =
        open(path("/sim/tools.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        perror("tools.log");
        return;
    }
    if (write(fd, line.data(), line.size()) < 0)
        perror("tools.log");
    close(fd);
}

void FakeDevice::writeFile(std::string_view platformPath, std::string_view content) const {
    const std::string full = path(platformPath);
    makeDirs(full.substr(0, full.rfind('/')));
    FILE* f = fopen(full.c_str(), "wb");
    if (f == nullptr) {
        perror(full.c_str());
        return;
    }
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

std::string FakeDevice::readFile(std::string_view platformPath) const {
    return readWholeFile(path(platformPath));
}

bool FakeDevice::exists(std::string_view platformPath) const {
    // lstat does not follow links, so a link in bin/ counts as existing even if its target is
    // gone.
    struct stat st;
    return lstat(path(platformPath).c_str(), &st) == 0;
}

void FakeDevice::removeFile(std::string_view platformPath) const {
    unlink(path(platformPath).c_str());
}

std::string FakeDevice::ifconfigText(const std::string& mac, const std::string& address,
                                     const std::string& netmask) {
    std::string text = "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n";
    if (!address.empty())
        text += "        inet " + address + "  netmask " + netmask + "\n";
    // The inet6 line is fixed and matches the default MAC: 00:1f:7b:b2:04:01 gives
    // 21f:7bff:feb2:401. It stays the same for another MAC.
    text += "        inet6 fe80::21f:7bff:feb2:401  prefixlen 64  scopeid 0x20<link>\n"
            "        ether " +
            mac +
            "  txqueuelen 1000  (Ethernet)\n"
            "        RX packets 0  bytes 0 (0.0 B)\n"
            "        TX packets 0  bytes 0 (0.0 B)\n";
    return text;
}

std::string FakeDevice::routeText(const std::string& gateway) {
    std::string text = "Kernel IP routing table\n"
                       "Destination     Gateway         Genmask         Flags Metric Ref    Use "
                       "Iface\n";
    // An empty gateway leaves out the default route; the fixed local network route is printed
    // regardless.
    if (!gateway.empty())
        text +=
            "default         " + gateway + "     0.0.0.0         UG    0      0        0 eth0\n";
    text += "192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 eth0\n";
    return text;
}

} // namespace sim
