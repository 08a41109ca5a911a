#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Small file helpers shared by the simulators, the stand-in tools and the test sysroots. They
// work on full host paths; nothing here knows about the sysroot.
namespace sim {

// Creates the directory and any missing parents (mode 0777 before the umask); parts that exist
// already are left as they are.
void makeDirs(const std::string& path);

// Removes path and everything below it without following symbolic links; entries that cannot
// be removed are left and the walk goes on.
void removeTree(const std::string& path);

// The whole content of a file into out; false, with out untouched, when it cannot be opened.
bool readWholeFile(const std::string& path, std::string& out);

// The whole content of a file, or "" when it cannot be read.
std::string readWholeFile(const std::string& path);

// The "name=value" lines of text, in order; lines without '=' or with an empty name are
// skipped. The value is everything after the first '='.
std::vector<std::pair<std::string, std::string>> parseAssignments(std::string_view text);

// Points link at target, replacing whatever link was.
bool replaceSymlink(const std::string& target, const std::string& link);

// One Unix-domain socket of the kernel's table (/proc/net/unix).
struct UnixSocket {
    unsigned long flags = 0;
    std::string state; // two hex digits: "01" unconnected, "03" connected
    std::string inode;
    std::string path; // "" for an unnamed socket
    bool listening() const { return (flags & 0x10000) != 0; }
};

// The Unix-domain sockets of this network namespace now; none when the table cannot be read.
std::vector<UnixSocket> unixSockets();

} // namespace sim
