// Stand-ins for the boot-environment, host-name, reboot and network tools of the device:
// fw_printenv, fw_setenv, hostname, reboot, route, ifconfig, passwd and systemctl. One program,
// installed under each tool's name in $ZEL_SYSROOT/bin; it acts as the tool it is called as
// (argv[0]).
//
// Every call is appended to $ZEL_SYSROOT/sim/tools.log as one line: the tool's name and its
// arguments, separated by tabs, each escaped (backslash, tab, newline, carriage return and
// other control bytes as \\, \t, \n, \r and \xNN). When the call read anything on standard
// input, a second line "<tool>.stdin" and the escaped input follows.
//
// What each imitates, and what it leaves out:
//   fw_printenv [-n] [name...]  prints the variables of $ZEL_SYSROOT/sim/bootenv ("name=value"
//                               lines); a missing file is an unreadable environment (exit 1).
//   fw_setenv name [value...]   sets the variable to the values joined by blanks, or removes it
//                               without a value; the file is replaced through a rename.
//   hostname [name]             prints or sets $ZEL_SYSROOT/proc/sys/kernel/hostname.
//   reboot                      appends a line to $ZEL_SYSROOT/sim/reboot-requests.
//   route                       prints $ZEL_SYSROOT/sim/route; with arguments only records.
//   ifconfig [iface]            prints $ZEL_SYSROOT/sim/ifconfig/<iface> (all without one);
//                               with more arguments only records.
//   passwd user                 reads the new password twice (two lines on standard input)
//                               and replaces the user's entry in $ZEL_SYSROOT/etc/shadow with
//                               a SHA-512 crypt of it; refuses (exit 1) a missing user, two
//                               different lines and an empty password.
//   systemctl verb unit...      only records; exits with the number held in
//                               $ZEL_SYSROOT/sim/systemctl-<verb>.status (0 without the file).
// Like the getopt-based originals, any argument beginning with '-' is taken as an option;
// options other than fw_printenv's -n are refused with exit status 1. No configuration files,
// scripts (-s) or locking of the real tools.
//
// Without ZEL_SYSROOT (an absolute directory) it refuses to do anything: a stand-in never acts
// on the real system.

#include "simcommon/Files.h"

#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::string root;
std::string tool;
std::string stdinText; // what the call read on standard input

std::string escaped(const std::string& s) {
    std::string out;
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += ch;
            }
        }
    }
    return out;
}

using sim::makeDirs;

// Replaces the file through a temporary file and a rename.
bool replaceFile(const std::string& path, const std::string& content) {
    makeDirs(path.substr(0, path.rfind('/')));
    const std::string temp = path + ".standin";
    FILE* f = fopen(temp.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    if (fclose(f) != 0 || !ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

void record(int argc, char** argv) {
    std::string line = escaped(tool);
    for (int i = 1; i < argc; ++i)
        line += "\t" + escaped(argv[i]);
    line += "\n";

    std::string input;
    if (!isatty(STDIN_FILENO)) {
        char buf[4096];
        ssize_t n;
        while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                input.append(buf, static_cast<size_t>(n));
        }
    }
    if (!input.empty())
        line += escaped(tool) + ".stdin\t" + escaped(input) + "\n";
    stdinText = input;

    makeDirs(root + "/sim");
    const int fd =
        open((root + "/sim/tools.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        // One write per call, so records of concurrent calls do not interleave.
        if (write(fd, line.data(), line.size()) < 0)
            perror("standin: tools.log");
        close(fd);
    }
}

int refuseOption(const char* arg) {
    fprintf(stderr, "%s: invalid option -- '%s'\n", tool.c_str(), arg + 1);
    return 1;
}

int firstOption(int argc, char** argv, int from) {
    for (int i = from; i < argc; ++i) {
        if (argv[i][0] == '-')
            return i;
    }
    return 0;
}

// ---- boot environment ----------------------------------------------------------------------

using Env = std::vector<std::pair<std::string, std::string>>;

std::string envPath() {
    return root + "/sim/bootenv";
}

bool loadEnv(Env& env) {
    std::string text;
    if (!sim::readWholeFile(envPath(), text)) {
        fprintf(stderr, "Cannot read environment, using default\n"
                        "Cannot read default environment from file\n");
        return false;
    }
    for (auto& assignment : sim::parseAssignments(text))
        env.push_back(std::move(assignment));
    return true;
}

bool storeEnv(const Env& env) {
    std::string text;
    for (const auto& [name, value] : env)
        text += name + "=" + value + "\n";
    return replaceFile(envPath(), text);
}

int fwPrintenv(int argc, char** argv) {
    int first = 1;
    bool valueOnly = false;
    if (argc > 1 && strcmp(argv[1], "-n") == 0) {
        valueOnly = true;
        first = 2;
    }
    if (int opt = firstOption(argc, argv, first))
        return refuseOption(argv[opt]);
    if (valueOnly && argc - first != 1) {
        fprintf(stderr, "## Error: `-n' option requires exactly one argument\n");
        return 1;
    }
    Env env;
    if (!loadEnv(env))
        return 1;
    if (argc == first) {
        for (const auto& [name, value] : env)
            printf("%s=%s\n", name.c_str(), value.c_str());
        return 0;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        bool found = false;
        for (const auto& [name, value] : env) {
            if (name == argv[i]) {
                found = true;
                if (valueOnly)
                    printf("%s\n", value.c_str());
                else
                    printf("%s=%s\n", name.c_str(), value.c_str());
            }
        }
        if (!found) {
            fprintf(stderr, "## Error: \"%s\" not defined\n", argv[i]);
            status = 1;
        }
    }
    return status;
}

int fwSetenv(int argc, char** argv) {
    if (int opt = firstOption(argc, argv, 1))
        return refuseOption(argv[opt]);
    if (argc < 2) {
        fprintf(stderr, "Usage: fw_setenv name [value]\n");
        return 1;
    }
    const std::string name = argv[1];
    if (name.find('=') != std::string::npos || name.find('\n') != std::string::npos) {
        fprintf(stderr, "## Error: illegal character '=' in variable name \"%s\"\n", name.c_str());
        return 1;
    }
    std::string value;
    for (int i = 2; i < argc; ++i) {
        if (i > 2)
            value += ' ';
        value += argv[i];
    }
    Env env;
    if (!loadEnv(env))
        return 1;
    Env updated;
    for (auto& entry : env) {
        if (entry.first != name)
            updated.push_back(std::move(entry));
    }
    if (argc > 2)
        updated.emplace_back(name, value);
    if (!storeEnv(updated)) {
        fprintf(stderr, "Error: can't write fw_env to flash\n");
        return 1;
    }
    return 0;
}

// ---- host name, reboot -----------------------------------------------------------------------

int hostname(int argc, char** argv) {
    if (int opt = firstOption(argc, argv, 1))
        return refuseOption(argv[opt]);
    const std::string path = root + "/proc/sys/kernel/hostname";
    if (argc == 1) {
        std::string name;
        sim::readWholeFile(path, name);
        while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
            name.pop_back();
        printf("%s\n", name.c_str());
        return 0;
    }
    if (argc > 2 || argv[1][0] == '\0') {
        fprintf(stderr, "Usage: hostname [name]\n");
        return 1;
    }
    if (!replaceFile(path, std::string(argv[1]) + "\n")) {
        fprintf(stderr, "hostname: you must be root to change the host name\n");
        return 1;
    }
    return 0;
}

int reboot(int argc, char** argv) {
    if (int opt = firstOption(argc, argv, 1))
        return refuseOption(argv[opt]);
    makeDirs(root + "/sim");
    FILE* f = fopen((root + "/sim/reboot-requests").c_str(), "a");
    if (f == nullptr)
        return 1;
    fputs("reboot\n", f);
    fclose(f);
    return 0;
}

int systemctl(int argc, char** argv) {
    if (argc < 2)
        return 1;
    std::string status;
    if (!sim::readWholeFile(root + "/sim/systemctl-" + argv[1] + ".status", status))
        return 0;
    return atoi(status.c_str());
}

// ---- network -----------------------------------------------------------------------------

int printFile(const std::string& path, const char* missingMessage) {
    std::string text;
    if (!sim::readWholeFile(path, text)) {
        if (missingMessage != nullptr) {
            fprintf(stderr, "%s", missingMessage);
            return 1;
        }
        return 0;
    }
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int route(int argc, char** argv) {
    if (argc > 1)
        return 0; // a change of the table: recorded only
    return printFile(root + "/sim/route", nullptr);
}

int ifconfig(int argc, char** argv) {
    if (argc > 2)
        return 0; // a change of an interface: recorded only
    if (argc == 1) {
        int status = printFile(root + "/sim/ifconfig/eth0", nullptr);
        return status;
    }
    const std::string iface = argv[1];
    if (iface[0] == '-')
        return refuseOption(argv[1]);
    if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") {
        fprintf(stderr, "%s: error fetching interface information: Device not found\n",
                iface.c_str());
        return 1;
    }
    const std::string message =
        iface + ": error fetching interface information: Device not found\n";
    return printFile(root + "/sim/ifconfig/" + iface, message.c_str());
}

// ---- passwords ---------------------------------------------------------------------------

int passwd(int argc, char** argv) {
    if (int opt = firstOption(argc, argv, 1))
        return refuseOption(argv[opt]);
    if (argc != 2) {
        fprintf(stderr, "Usage: passwd user\n");
        return 1;
    }
    const size_t first = stdinText.find('\n');
    const size_t second = first == std::string::npos ? first : stdinText.find('\n', first + 1);
    if (second == std::string::npos) {
        fprintf(stderr, "passwd: password unchanged\n");
        return 1;
    }
    const std::string password = stdinText.substr(0, first);
    if (password != stdinText.substr(first + 1, second - first - 1) || password.empty()) {
        fprintf(stderr, "passwd: password unchanged\n");
        return 1;
    }
    const std::string path = root + "/etc/shadow";
    std::string text;
    if (!sim::readWholeFile(path, text)) {
        fprintf(stderr, "passwd: cannot open %s\n", path.c_str());
        return 1;
    }
    const char* salt = crypt_gensalt("$6$", 0, nullptr, 0);
    const char* hash = salt != nullptr ? crypt(password.c_str(), salt) : nullptr;
    if (hash == nullptr || hash[0] == '*') {
        fprintf(stderr, "passwd: cannot encrypt\n");
        return 1;
    }
    const std::string user = argv[1];
    std::string updated;
    bool found = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string entry = text.substr(at, end - at);
        at = end + 1;
        const size_t colon = entry.find(':');
        if (colon != std::string::npos && entry.substr(0, colon) == user) {
            const size_t next = entry.find(':', colon + 1);
            entry = user + ":" + hash + (next == std::string::npos ? "" : entry.substr(next));
            found = true;
        }
        updated += entry + "\n";
    }
    if (!found) {
        fprintf(stderr, "passwd: user '%s' does not exist\n", user.c_str());
        return 1;
    }
    return replaceFile(path, updated) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const char* base = strrchr(argv[0], '/');
    tool = base != nullptr ? base + 1 : argv[0];
    const char* sysroot = getenv("ZEL_SYSROOT");
    if (sysroot == nullptr || sysroot[0] != '/') {
        fprintf(stderr,
                "%s (stand-in): ZEL_SYSROOT is not set to an absolute directory; "
                "nothing done\n",
                tool.c_str());
        return 2;
    }
    root = sysroot;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();

    record(argc, argv);

    if (tool == "fw_printenv")
        return fwPrintenv(argc, argv);
    if (tool == "fw_setenv")
        return fwSetenv(argc, argv);
    if (tool == "hostname")
        return hostname(argc, argv);
    if (tool == "reboot")
        return reboot(argc, argv);
    if (tool == "route")
        return route(argc, argv);
    if (tool == "ifconfig")
        return ifconfig(argc, argv);
    if (tool == "passwd")
        return passwd(argc, argv);
    if (tool == "systemctl")
        return systemctl(argc, argv);
    fprintf(stderr, "standin: called as unknown tool \"%s\"\n", tool.c_str());
    return 127;
}
