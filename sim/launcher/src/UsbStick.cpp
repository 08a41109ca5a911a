/*
 * Imitates a USB stick with a directory that is renamed between its mount point and a waiting
 * place under the same root. No state is kept in memory: whether the mount directory exists
 * decides if a stick is inserted, so usbCommand looks afresh at each call. Replies start with
 * "ok:" or "error:", except those of ls.
 */
#include "simlauncher/UsbStick.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace sim {

namespace {

namespace fs = std::filesystem;

// symlink_status does not follow links, so a link to a directory counts as none. A missing path
// gives false without an exception.
bool isDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The regular files below dir, "  SIZE  PATH" a line, by path; "  (empty)" for none.
std::string listing(const fs::path& dir) {
    // An error while walking ends the loop, and the lines gathered so far are returned.
    std::vector<std::string> lines;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        char size[32];
        std::snprintf(size, sizeof size, "%10llu",
                      static_cast<unsigned long long>(it->file_size(ec)));
        lines.push_back("  " + std::string(size) + "  " +
                        it->path().lexically_relative(dir).string());
    }
    // The prefix is 2 + 10 + 2 = 14 characters for sizes of up to ten digits, so the comparison
    // starts at the path.
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return a.substr(14) < b.substr(14);
    });
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out.empty() ? "  (empty)\n" : out;
}

} // namespace

std::string usbCommand(const std::string& root, const std::string& what) {
    const fs::path mount = root + "/media/usbhd-sda1";
    const fs::path aside = root + "/sim/usb-stick";
    const bool inserted = isDirectory(mount);
    std::error_code ec;
    if (what == "insert") {
        if (inserted)
            return "error: a stick is inserted already (" + mount.string() + ")\n";
        fs::create_directories(mount.parent_path(), ec);
        // A stick put aside earlier comes back with its files; failing that, an empty directory is
        // made as a new one.
        const bool moved = isDirectory(aside) && std::rename(aside.c_str(), mount.c_str()) == 0;
        if (!moved && !fs::create_directory(mount, ec))
            return "error: cannot insert the stick at " + mount.string() + ": " +
                   (ec ? ec.message() : std::string(std::strerror(errno))) + "\n";
        return "ok: stick inserted at " + mount.string() + "\n";
    }
    if (what == "remove") {
        if (!inserted)
            return "error: no stick is inserted\n";
        // rename cannot replace a directory that has files in it, so the waiting place is emptied
        // first. Its parent is made next, since rename does not create it.
        fs::remove_all(aside, ec);
        fs::create_directories(aside.parent_path(), ec);
        if (std::rename(mount.c_str(), aside.c_str()) != 0)
            return "error: cannot remove the stick: " + std::string(std::strerror(errno)) + "\n";
        return "ok: stick removed (its files wait in " + aside.string() + " for the next insert)\n";
    }
    if (what == "ls") {
        if (inserted)
            return "stick inserted at " + mount.string() + ":\n" + listing(mount);
        if (isDirectory(aside))
            return "no stick inserted; its files, back with the next insert:\n" + listing(aside);
        return "no stick inserted\n";
    }
    return "error: usage: usb insert|remove|ls\n";
}

} // namespace sim
