#pragma once

#include <string>
#include <string_view>

namespace sim {

// The sysroot of one test or demo process: a fresh directory made with mkdtemp under /tmp
// (short, so Unix socket paths below it stay under 108 bytes), exported as ZEL_SYSROOT before
// the product code reads it. Every fixed platform path of the process then resolves below it,
// and external tools are looked up in its bin/ only, so nothing reaches the real system.
//
// Created on the first call of get(); removed with everything below it when the creating
// process exits (children forked from it leave it alone). get() ends the process when the
// resolver had already been read with another root, since the code would then reach the real
// paths. Any thread may call the members; they do no locking of their own beyond get().
class SysRoot {
public:
    static SysRoot& get();
    // Before the first get(): the sysroot is the directory given (made when missing; an
    // absolute path other than "/") instead of a fresh one, and it is kept at exit. False,
    // with the reason in why, when the path cannot serve or get() was already called.
    static bool useDirectory(const std::string& dir, std::string& why);
    // The sysroot stays when the process exits.
    void keepAtExit() const;

    const std::string& path() const { return root; }

    // The absolute platform path as seen below the root ("/dev/x" -> "<root>/dev/x").
    std::string operator()(std::string_view platformPath) const;

    // Creates the directory (with its parents) below the root; returns its full path.
    std::string makeDir(std::string_view platformPath) const;

    // Writes (replacing) a file below the root, creating its directories; returns its path.
    std::string writeFile(std::string_view platformPath, std::string_view content) const;

    // The content of a file below the root, or "" when it cannot be read.
    std::string readFile(std::string_view platformPath) const;

    // Links <root>/bin/<name> to the real tool of that name. Only tools that cannot change the
    // machine are allowed (md5sum, cat, sync, true, false, echo); any other name, or a tool
    // that is not installed, gives false.
    bool linkTool(const std::string& name) const;

private:
    SysRoot();
    std::string root;
};

} // namespace sim
