/*
 * Maps absolute system paths into the directory tree named by ZEL_SYSROOT and decides whether a
 * program may start on this machine. The mapping reads the variable once and keeps the result; the
 * start check reads it again on each call. Both strip trailing slashes and reject relative values
 * and "/", but the mapping then leaves paths unchanged, while the check refuses with a reason.
 */
#include "basis/SysPath.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <syslog.h>

namespace {

// What only the instrument board has: its panel line and its GPIO tree.
constexpr const char* kBoardPaths[] = {"/dev/ttymxc1", "/sys/class/gpio"};

std::string readSysRoot() {
    const char* root = std::getenv("ZEL_SYSROOT");
    if (root == nullptr || root[0] != '/')
        return {};
    std::string r(root);
    // Stops at one character, so "///" shrinks to "/" and is caught below, while "/sim//" becomes
    // "/sim".
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    if (r == "/")
        return {};
    return r;
}

} // namespace

const std::string& ZELSysRoot() {
    static const std::string root = readSysRoot();
    return root;
}

std::string ZELSystemPath(std::string_view path) {
    const std::string& root = ZELSysRoot();
    // With root "/sim", "/dev/x" becomes "/sim/dev/x"; mapping that result again would add the
    // prefix twice.
    if (root.empty() || path.empty() || path.front() != '/')
        return std::string(path);
    std::string out;
    out.reserve(root.size() + path.size());
    out.append(root);
    out.append(path);
    return out;
}

bool ZELPlatformPresentOrSimulated(const char* sysroot,
                                   const std::function<bool(const std::string&)>& exists,
                                   std::string& why) {
    // A variable that is set decides alone: a bad value refuses the start even where the board
    // paths exist. The slash added for the existence test makes stat() fail on a regular file.
    if (sysroot != nullptr) {
        const std::string value(sysroot);
        std::string root = value;
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        if (value.empty())
            why = "ZEL_SYSROOT is set but empty";
        else if (value.front() != '/')
            why = "ZEL_SYSROOT \"" + value + "\" is not an absolute path";
        else if (root == "/")
            why = "ZEL_SYSROOT \"" + value + "\" names this machine's own root";
        else if (!exists(root + "/"))
            why = "ZEL_SYSROOT \"" + value + "\" is not a directory";
        else
            return true;
        return false;
    }
    std::string missing;
    for (const char* path : kBoardPaths) {
        if (exists(path))
            continue;
        missing += missing.empty() ? "no " : ", no ";
        missing += path;
    }
    if (missing.empty())
        return true;
    why = "ZEL_SYSROOT is not set and this is not the instrument board (" + missing + ")";
    return false;
}

bool ZELPlatformPresentOrSimulated(std::string& why) {
    const auto exists = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    };
    return ZELPlatformPresentOrSimulated(std::getenv("ZEL_SYSROOT"), exists, why);
}

// Returns 0 to go on, or 1 once the reason is on stderr and in syslog.
int ZELRefuseOffPlatform(const char* program) {
    std::string why;
    if (ZELPlatformPresentOrSimulated(why))
        return 0;
    const std::string line = std::string(program) + ": " + why + ": refusing to start";
    std::fprintf(stderr, "%s\n", line.c_str());
    // Priority "error", not the "emergency" of ZELLogMsg: a refusal on a development machine
    // must not be broadcast to every terminal.
    ::syslog(LOG_USER | LOG_ERR, "%s", line.c_str());
    return 1;
}
