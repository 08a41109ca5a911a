// Activation of changed settings into the device: boot environment, host name, network unit.

#include "setstore/Activation.h"

#include "basis/FileSystem.h"
#include "basis/Log.h"
#include "basis/LogLimiter.h"
#include "basis/Signal.h"
#include "basis/SysPath.h"
#include "setstore/ConfZez.h"
#include "setstore/Validators.h"
#include "toolbox/ExternalTool.h"
#include "toolbox/Utils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace setstore {

// Adds up the bits of each octet until one is not in the list: 255, 255, 240 and 0 give 8 + 8 + 4
// = 20, and the 0 ends the count.
int netmaskPrefix(const std::string& netmask) {
    // Octets that sscanf does not fill stay 0 and end the count, so an empty or unreadable text
    // gives 0.
    int octets[4] = {0, 0, 0, 0};
    sscanf(netmask.c_str(), "%d.%d.%d.%d", &octets[0], &octets[1], &octets[2], &octets[3]);
    int prefix = 0;
    for (int octet : octets) {
        int bits;
        switch (octet) {
        case 128:
            bits = 1;
            break;
        case 192:
            bits = 2;
            break;
        case 224:
            bits = 3;
            break;
        case 240:
            bits = 4;
            break;
        case 248:
            bits = 5;
            break;
        case 252:
            bits = 6;
            break;
        case 254:
            bits = 7;
            break;
        case 255:
            bits = 8;
            break;
        default:
            return prefix;
        }
        prefix += bits;
    }
    return prefix;
}

// The "!nfsroot" line keeps the unit from matching when the kernel was started with nfsroot, where
// reconfiguring eth0 could cut off the root file system. ClientIdentifier=mac makes the device
// identify itself to the DHCP server by its hardware address.
std::string dhcpNetworkUnit() {
    return "[Match]\n"
           "Name=eth0\n"
           "KernelCommandLine=!nfsroot\n"
           "\n"
           "[Network]\n"
           "DHCP=yes\n"
           "IPv6AcceptRA=true\n"
           "\n"
           "[DHCP]\n"
           "ClientIdentifier=mac\n"
           "UseDomains=true\n";
}

// The texts are pasted in as they are, so the caller must have checked them; SetupSystemdNetwork
// does so before calling.
std::string staticNetworkUnit(const std::string& address, int prefix, const std::string& gateway) {
    return "[Match]\n"
           "Name=eth0\n"
           "[Network]\n"
           "Address=" +
           address + "/" + std::to_string(prefix) +
           "\n"
           "Gateway=" +
           gateway + "\n";
}

// Empty passes because setBootVariable takes it as the request to remove the variable.
bool isAddressOrEmpty(const std::string& text) {
    return text.empty() || IpValidator::isDottedQuad(text);
}

// Checks label by label between dots. "unit-1.lab" passes; "-unit", "a..b" and "a." fail, the last
// because the part after the final dot is empty.
bool isHostName(const std::string& text) {
    if (text.empty() || text.size() > 253)
        return false;
    size_t start = 0;
    while (true) {
        size_t end = text.find('.', start);
        if (end == std::string::npos)
            end = text.size();
        const size_t length = end - start;
        // The zero test must stay first: for a text starting with a dot, end is 0 and text[end -
        // 1] would read before the string.
        if (length == 0 || length > 63 || text[start] == '-' || text[end - 1] == '-')
            return false;
        for (size_t i = start; i < end; ++i) {
            // isalnum is undefined for negative values, which a plain char can hold for bytes from
            // 0x80 up.
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!isalnum(c) && c != '-')
                return false;
        }
        if (end == text.size())
            return true;
        start = end + 1;
    }
}

// A leading '-' would make the tool read the value as an option. Empty text passes.
bool isPlainArgument(const std::string& text) {
    if (!text.empty() && text.front() == '-')
        return false;
    for (char ch : text) {
        // Without the cast, bytes from 0x80 up could be negative and be refused as control
        // characters; with it, UTF-8 text passes.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace setstore

namespace {

using setstore::isAddressOrEmpty;
using setstore::isHostName;
using setstore::isPlainArgument;

void logRefused(const char* what, const std::string& value, const char* reason) {
    // A refused value may hold control characters, so it is converted before it is logged.
    ZELLogMsg(LogToBoth, "Activation: refused %s \"%s\": %s", what,
              toHexNonPrintable(value.data(), static_cast<int>(value.size())).c_str(), reason);
}

// A tool of activation that fails (a boot environment that cannot be written fails the same
// way at every variable of every activation) is reported at most once a minute per tool.
ZELToolIo limitedFailures(const char* tool) {
    // Static, so the limit holds across activations and the pointer handed out below stays valid.
    static LogLimiter setenvFailures(60000);
    static LogLimiter hostnameFailures(60000);
    ZELToolIo io;
    // Any name other than fw_setenv gets the hostname limiter; a further tool needs a limiter of
    // its own, or its failures would hide behind those of hostname.
    io.failureLines = std::strcmp(tool, "fw_setenv") == 0 ? &setenvFailures : &hostnameFailures;
    return io;
}

// fw_setenv name value; an empty value leaves the value argument out, which removes the
// variable. The tool's exit status does not stop activation (the runner logs a failure).
void setBootVariable(const std::string& name, const std::string& value) {
    std::vector<std::string> args{name};
    if (!value.empty())
        args.push_back(value);
    ZELRunTool("fw_setenv", args, limitedFailures("fw_setenv"));
}

// A boot-environment address: a dotted quad or empty, nothing else reaches the tool.
void setBootAddress(const char* name, const std::string& value) {
    // A refused value leaves the variable at its previous setting; it does not remove it.
    if (!isAddressOrEmpty(value)) {
        logRefused(name, value, "not a dotted quad");
        return;
    }
    setBootVariable(name, value);
}

// Any other boot-environment value: one plain argument.
void setBootText(const char* name, const std::string& value) {
    if (!isPlainArgument(value)) {
        logRefused(name, value, "holds a control character or begins with '-'");
        return;
    }
    setBootVariable(name, value);
}

// Writes `content` to a temporary file beside `path`, syncs it and renames it over `path`: a
// crash leaves the old file or the new one, never a part of either. Logs and returns false
// on any failure, leaving the old file in place.
bool replaceFile(const std::string& path, const std::string& content) {
    std::string temp = path + ".XXXXXX";
    // mkostemp writes the chosen name into temp, hence the writable buffer. O_CLOEXEC keeps the
    // descriptor out of the tools this process starts.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        ZELLogMsg(LogToBoth, "Cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    const char* step = nullptr;
    size_t written = 0;
    // write may take only part: of 200 bytes it may accept 120, and the next round sends the
    // remaining 80. An interrupted call is repeated.
    while (step == nullptr && written < content.size()) {
        const ssize_t n = ZELFile::write(fd, content.data() + written, content.size() - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            step = "write";
    }
    // mkostemp creates the file readable by its owner only; 0644 lets services running under other
    // users read it.
    if (step == nullptr && fchmod(fd, 0644) != 0)
        step = "chmod";
    // The data must be on disk before the rename, or a crash could leave the new name on an empty
    // file.
    if (step == nullptr && ZELFile::fsync(fd) != 0)
        step = "sync";
    const int savedErrno = errno;
    // Closes on every path, but keeps the name of an earlier failing step for the log.
    if (close(fd) != 0 && step == nullptr)
        step = "close";
    if (step == nullptr && ZELFile::rename(temp.c_str(), path.c_str()) != 0)
        step = "rename";
    if (step != nullptr) {
        ZELLogMsg(LogToBoth, "Cannot write %s: %s failed: %s", path.c_str(), step,
                  strerror(errno != 0 ? errno : savedErrno));
        ZELFile::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string activeText(ConfDb& set, short id) {
    return set.getValue(id).toStringType();
}

} // namespace

void ConfZez::startActivation(const List<short>& ids) {
    onActivating(ids);
    if (mHooks != nullptr)
        mHooks->WhenStartActivation(ids);
}

void ConfZez::onActivating(const List<short>& ids) {
    if (mHooks != nullptr)
        mHooks->WhenStartActivating();
    // Address, gateway and netmask only set this flag, so changing all three runs handleIPChange
    // once, after the loop.
    bool networkChanged = false;

    for (short id : ids) {
        if (mHooks != nullptr)
            mHooks->WhenActivating(id);
        switch (id) {
        case ConfDb::SensorIpAddress:
        case ConfDb::SensorIpGateway:
        case ConfDb::SensorIpNetmask:
            networkChanged = true;
            break;
        case ConfDb::SensorHostname: {
            const std::string name = activeText(*Current, ConfDb::SensorHostname);
            // A refused name leaves the boot variable, the running name and /etc/hostname alike
            // untouched. An empty one is accepted: it removes the variable, skips the hostname
            // tool and writes a file with just a newline.
            if (!name.empty() && !isHostName(name)) {
                logRefused("host name", name, "not letters, digits and inner hyphens");
                break;
            }
            setBootVariable("hostname", name);
            if (!name.empty())
                ZELRunTool("hostname", {name}, limitedFailures("hostname"));
            replaceFile(ZELSystemPath("/etc/hostname"), name + "\n");
            break;
        }
        case ConfDb::SensorDHCPEnabled:
            setBootText("USE_DHCP", activeText(*Current, ConfDb::SensorDHCPEnabled));
            // Rewrites the unit at once, from the addresses now in Current.
            SetupSystemdNetwork();
            break;
        case ConfDb::InfoSensorPartNumber:
            setBootText("sensorPartNumber", activeText(*Current, ConfDb::InfoSensorPartNumber));
            break;
        case ConfDb::InfoRevision:
            setBootText("sensorRevision", activeText(*Current, ConfDb::InfoRevision));
            break;
        default:
            break;
        }
    }

    if (mHooks != nullptr)
        mHooks->WhenEndActivating();
    if (networkChanged)
        handleIPChange();
}

void ConfZez::handleIPChange() {
    // The copy comes first because everything below reads Current, not User.
    for (short id : {ConfDb::SensorIpAddress, ConfDb::SensorIpGateway, ConfDb::SensorIpNetmask,
                     ConfDb::SensorHostname, ConfDb::SensorDHCPEnabled})
        Current->setValue(id, User->getValue(id));

    setBootAddress("ipaddr", activeText(*Current, ConfDb::SensorIpAddress));
    setBootAddress("gatewayip", activeText(*Current, ConfDb::SensorIpGateway));
    setBootAddress("netmask", activeText(*Current, ConfDb::SensorIpNetmask));

    // A failed save is logged and activation goes on: the sets stay in memory and the next
    // change saves them again.
    for (auto [set, path] :
         {std::pair{User.get(), USER_TXT}, std::pair{Current.get(), CURRENT_TXT}}) {
        // Only std::logic_error is caught here; another exception would leave the method before
        // the network unit is written.
        try {
            set->save(path);
        } catch (const std::logic_error& e) {
            ZELLogMsg(LogToBoth, "Cannot save the settings to %s: %s", path, e.what());
        }
    }

    SetupSystemdNetwork();
    // SetupSystemdNetwork returns before its own sync when it refuses an address; this one covers
    // the saved settings in that case too.
    ZELFile::sync();
}

bool ConfZez::SetupSystemdNetwork() {
    const std::string path = ZELSystemPath("/etc/systemd/network/eth0.network");
    ZELLogMsg(LogToStderr, "IMX8M would modify /etc/systemd/network/eth0.network\n");

    std::string unit;
    // Only the exact text "1" selects DHCP; any other value, empty included, gives a static unit.
    if (activeText(*Current, ConfDb::SensorDHCPEnabled) == "1") {
        unit = setstore::dhcpNetworkUnit();
    } else {
        const std::string address = activeText(*Current, ConfDb::SensorIpAddress);
        const std::string gateway = activeText(*Current, ConfDb::SensorIpGateway);
        for (const auto& [what, value] :
             {std::pair{"unit address", &address}, std::pair{"unit gateway", &gateway}}) {
            // Both addresses are checked before anything is written, so a bad gateway also keeps
            // the old unit.
            if (!isAddressOrEmpty(*value)) {
                logRefused(what, *value, "not a dotted quad; the network unit stays as it was");
                return false;
            }
        }
        const int prefix = setstore::netmaskPrefix(activeText(*Current, ConfDb::SensorIpNetmask));
        unit = setstore::staticNetworkUnit(address, prefix, gateway);
    }
    const bool written = replaceFile(path, unit);
    ZELFile::sync();
    return written;
}

void ConfZez::stopActivation() {
    // The work runs through the task, not directly here. The lambda holds a bare this, so the
    // object must outlive the queued call.
    task->invokeAsync([this](Var, unsigned short) { stopActivation_p(); }, Task::AsyncBlockingPost);
}

void ConfZez::stopActivation_p() {
    // Cleared before the signal, so a receiver that checks the flag already finds activation over.
    mActivating.store(false);
    __signal(Signal::ZEZ_DB_ACTIVATION_ENDED, Var());
}

int ConfZez::reboot() {
    // Pending writes are flushed before the wait and the restart.
    ZELFile::sync();
    ZELsleep(15);
    const ZELToolResult result = ZELRunTool("reboot", {});
    // -1 means the tool could not be started; otherwise the result is its exit status.
    return result.started ? result.exitStatus : -1;
}
