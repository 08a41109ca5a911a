/*
 * Keeps one directory per process that stands in for the platform's root, and maps platform paths
 * into it. Its location is settled once: useDirectory() may choose it before the first get(),
 * otherwise a fresh temporary one is made. The constructor publishes it through ZEL_SYSROOT, so it
 * has to run before anything resolves the platform paths. A temporary root is removed at exit
 * unless keepAtExit() was called; a chosen one is left alone.
 */
#include "simcommon/SysRoot.h"

#include "basis/SysPath.h"
#include "simcommon/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

pid_t creatorPid = 0;
std::string* rootToRemove = nullptr;
std::string* chosenRoot = nullptr; // useDirectory()
bool created = false;

// A forked child inherits this exit handler; the process id check stops it from removing the root
// its parent still uses.
void removeRoot() {
    if (rootToRemove != nullptr && getpid() == creatorPid && !rootToRemove->empty())
        removeTree(*rootToRemove);
}

} // namespace

SysRoot::SysRoot() {
    created = true;
    char dir[] = "/tmp/zelXXXXXX";
    if (chosenRoot != nullptr) {
        root = *chosenRoot;
    } else if (mkdtemp(dir) == nullptr) {
        perror("SysRoot: mkdtemp");
        std::abort();
    } else {
        root = dir;
    }
    setenv("ZEL_SYSROOT", root.c_str(), 1);
    // Proves that the platform code took the new value. Going on with another root would let tests
    // touch paths outside this directory.
    if (ZELSysRoot() != root) {
        fprintf(stderr,
                "SysRoot: the platform paths were resolved before the sysroot was set "
                "(%s) - stopping\n",
                ZELSysRoot().c_str());
        rmdir(root.c_str());
        std::abort();
    }
    creatorPid = getpid();
    if (chosenRoot == nullptr) {
        rootToRemove = new std::string(root);
        atexit(removeRoot);
    }
    makeDir("/bin");
    makeDir("/dev");
    makeDir("/tmp");
}

SysRoot& SysRoot::get() {
    static SysRoot* instance = new SysRoot;
    return *instance;
}

bool SysRoot::useDirectory(const std::string& dir, std::string& why) {
    if (created) {
        why = "the sysroot is already made";
        return false;
    }
    std::string path = dir;
    // "/x//" becomes "/x", and "///" shrinks to "/", which is refused below.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty() || path[0] != '/' || path == "/") {
        why = "'" + dir + "' is not an absolute directory other than /";
        return false;
    }
    makeDirs(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "cannot make the directory " + path;
        return false;
    }
    chosenRoot = new std::string(path);
    return true;
}

void SysRoot::keepAtExit() const {
    // An emptied string makes removeRoot() do nothing. The pointer is null for a chosen directory,
    // which has no exit handler.
    if (rootToRemove != nullptr)
        rootToRemove->clear();
}

std::string SysRoot::operator()(std::string_view platformPath) const {
    std::string out(root);
    // "bin/x" and "/bin/x" give the same result, and an empty path gives the root with a slash
    // behind it.
    if (platformPath.empty() || platformPath.front() != '/')
        out += '/';
    out.append(platformPath);
    return out;
}

std::string SysRoot::makeDir(std::string_view platformPath) const {
    const std::string path = (*this)(platformPath);
    makeDirs(path);
    return path;
}

std::string SysRoot::writeFile(std::string_view platformPath, std::string_view content) const {
    const std::string path = (*this)(platformPath);
    const size_t slash = path.rfind('/');
    makeDirs(path.substr(0, slash));
    FILE* f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    return path;
}

std::string SysRoot::readFile(std::string_view platformPath) const {
    return readWholeFile((*this)(platformPath));
}

bool SysRoot::linkTool(const std::string& name) const {
    // Only these names can be linked; a request for another tool returns false before the disk is
    // looked at.
    static const char* const harmless[] = {"md5sum", "cat", "sync", "true", "false", "echo"};
    bool allowed = false;
    for (const char* h : harmless)
        allowed = allowed || name == h;
    if (!allowed)
        return false;
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        const std::string real = std::string(dir) + name;
        if (access(real.c_str(), X_OK) == 0) {
            return replaceSymlink(real, (*this)("/bin/" + name));
        }
    }
    return false;
}

} // namespace sim
