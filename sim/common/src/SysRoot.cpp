#include "simcommon/SysRoot.h"

#include "basis/SysPath.h"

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

int removeEntry(const char* path, const struct stat*, int, FTW*) {
    remove(path);
    return 0;
}

void removeRoot() {
    if (rootToRemove != nullptr && getpid() == creatorPid && !rootToRemove->empty())
        nftw(rootToRemove->c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void makeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0777);
    }
}

} // namespace

SysRoot::SysRoot() {
    char dir[] = "/tmp/zelXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("SysRoot: mkdtemp");
        std::abort();
    }
    root = dir;
    setenv("ZEL_SYSROOT", root.c_str(), 1);
    if (ZELSysRoot() != root) {
        fprintf(stderr,
                "SysRoot: the platform paths were resolved before the sysroot was set "
                "(%s) - stopping\n",
                ZELSysRoot().c_str());
        rmdir(root.c_str());
        std::abort();
    }
    creatorPid = getpid();
    rootToRemove = new std::string(root);
    atexit(removeRoot);
    makeDir("/bin");
    makeDir("/dev");
    makeDir("/tmp");
}

SysRoot& SysRoot::get() {
    static SysRoot* instance = new SysRoot;
    return *instance;
}

std::string SysRoot::operator()(std::string_view platformPath) const {
    std::string out(root);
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
    const std::string path = (*this)(platformPath);
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

bool SysRoot::linkTool(const std::string& name) const {
    static const char* const harmless[] = {"md5sum", "cat", "sync", "true", "false", "echo"};
    bool allowed = false;
    for (const char* h : harmless)
        allowed = allowed || name == h;
    if (!allowed)
        return false;
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        const std::string real = std::string(dir) + name;
        if (access(real.c_str(), X_OK) == 0) {
            const std::string link = (*this)("/bin/" + name);
            unlink(link.c_str());
            return symlink(real.c_str(), link.c_str()) == 0;
        }
    }
    return false;
}

} // namespace sim
