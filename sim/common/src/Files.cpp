/*
 * Makes and removes directory trees, reads whole files, swaps symbolic links, and turns key=value
 * lines and the kernel's table of Unix sockets into vectors. The functions keep no state between
 * calls. Files are read up to their end instead of by their reported size, which the table under
 * /proc needs.
 */
#include "simcommon/Files.h"

#include <cstdio>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

void makeDirs(const std::string& path) {
    // For "/a/b" this makes "/a", then "/a/b". The results are ignored, so existing directories do
    // no harm and a failure shows only when the path is used.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0777);
    }
}

void removeTree(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int, FTW*) {
            // FTW_DEPTH visits a folder after its contents, so it is empty by now; FTW_PHYS
            // removes links without following them.
            remove(entry);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

bool readWholeFile(const std::string& path, std::string& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return true;
}

std::string readWholeFile(const std::string& path) {
    std::string out;
    readWholeFile(path, out);
    return out;
}

std::vector<std::pair<std::string, std::string>> parseAssignments(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // Only the first '=' splits: "a=b=c" gives "a" and "b=c". A line without a key is dropped.
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos && eq > 0)
            out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        start = end + 1;
    }
    return out;
}

bool replaceSymlink(const std::string& target, const std::string& link) {
    unlink(link.c_str());
    return symlink(target.c_str(), link.c_str()) == 0;
}

std::vector<UnixSocket> unixSockets() {
    std::vector<UnixSocket> sockets;
    std::istringstream table(readWholeFile("/proc/net/unix"));
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, type;
        UnixSocket s;
        if (fields >> slot >> refs >> protocol >> std::hex >> s.flags >> type >> s.state >>
            s.inode) {
            // An unnamed socket has no path column; its row is kept all the same.
            fields >> s.path;
            sockets.push_back(std::move(s));
        }
    }
    return sockets;
}

} // namespace sim
