#pragma once

#include <string>
#include <vector>

class LogLimiter;

// The one way the system runs an external tool (fw_printenv, fw_setenv, hostname, reboot,
// hwclock, systemctl, passwd, route, ifconfig, md5sum, cat, sync).
//
// The tool is named, never given as a path, and is started directly with its arguments as
// separate strings: no shell ever sees them. Without ZEL_SYSROOT it is looked up in PATH as
// execvp does; with ZEL_SYSROOT set only $ZEL_SYSROOT/bin is searched, where the simulator
// keeps its recording stand-ins, so a test can never reach the real tool.
//
// Callers validate every value from outside before it becomes an argument, so that it can
// never be read as an option (a dotted quad is four numbers, a host name letters, digits and
// inner hyphens, ...).
//
// The tool inherits the environment and standard error, and no descriptor besides the three
// standard ones; its signal mask and dispositions are reset to the defaults. The call blocks
// the calling thread until the tool has exited. Any thread may call it.

struct ZELToolIo {
    // Written to the tool's standard input, which is then closed. Null: /dev/null.
    const std::string* input = nullptr;
    // Receives the tool's standard output (replacing its content). Null: the tool writes to
    // the caller's standard output.
    std::string* output = nullptr;
    // True: the tool's standard error goes to /dev/null instead of the caller's.
    bool discardErrors = false;
    // True: an exit status other than 0 is the tool's answer, not a failure (a probe such as
    // fw_printenv of a variable the device may not have, which exits 1 for "not set"). Such
    // an exit logs nothing; the caller reads exitStatus. A tool that cannot be started or is
    // ended by a signal is still logged.
    bool exitIsAnswer = false;
    // When given, the line about a tool that failed goes through this limiter (a tool that
    // fails in the same way at every call).
    LogLimiter* failureLines = nullptr;
};

struct ZELToolResult {
    bool started = false; // the tool was found and started
    int exitStatus = -1;  // its exit status when it exited normally, else -1
    bool ok() const { return started && exitStatus == 0; }
};

// Runs `tool` with `args` (argv[1..]) and waits for it. A tool that cannot be started, that
// is killed by a signal or that exits with a status other than 0 gives a result whose ok() is
// false, and is logged (destination 1), except for an exit status that io.exitIsAnswer makes
// an answer.
ZELToolResult ZELRunTool(const std::string& tool, const std::vector<std::string>& args,
                         const ZELToolIo& io = {});

// Whether ZELRunTool would find `tool`: an executable file of that name in $ZEL_SYSROOT/bin,
// or without ZEL_SYSROOT in a directory of PATH.
bool ZELToolFound(const std::string& tool);

// The search of ZELToolFound without ZEL_SYSROOT: whether `tool` is an executable file in a
// directory of searchPath, a PATH value, as execvp searches it (null: "/bin:/usr/bin"; an
// empty entry is the working directory).
bool ZELToolInSearchPath(const std::string& tool, const char* searchPath);

// For a program that cannot start without some tools: when one of `tools` is not found,
// writes "<program>: the tool <tool> is not found: refusing to start" to standard error and
// syslog and returns 1, the exit status to end with; 0 when all are found. Opens nothing.
int ZELRefuseMissingTools(const char* program, const std::vector<std::string>& tools);
