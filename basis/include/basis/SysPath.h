#pragma once

#include <functional>
#include <string>
#include <string_view>

// Every fixed platform path (device nodes, sysfs and procfs files, system files, the /tmp
// sockets and marker files, the USB stick, the backup partition, the watchdog) is opened
// through ZELSystemPath.
//
// On the device ZEL_SYSROOT is unset and a path is returned as it stands. On a development
// machine or in a test, ZEL_SYSROOT names an absolute directory and every absolute path is
// resolved below it, so "/tmp/cnt_spe_sock" becomes "$ZEL_SYSROOT/tmp/cnt_spe_sock". The
// variable is read once per process; this is the only code that knows it.

// Resolves an absolute platform path. A relative path is returned unchanged.
std::string ZELSystemPath(std::string_view path);

// The sysroot in force, or an empty string on the device.
const std::string& ZELSysRoot();

// Whether a program may start here. With ZEL_SYSROOT unset the fixed paths are the machine's
// own, so that is allowed on the instrument board only: its panel line /dev/ttymxc1 and its
// GPIO tree /sys/class/gpio must both be there. With ZEL_SYSROOT set it must name an existing
// absolute directory other than "/" (which would again be the machine's own paths). False,
// with the reason in `why`, otherwise.
bool ZELPlatformPresentOrSimulated(std::string& why);

// The rule itself: `sysroot` is the value of ZEL_SYSROOT (null when unset); `exists` tells
// whether something is at a path, and a path that ends in '/' asks for a directory.
bool ZELPlatformPresentOrSimulated(const char* sysroot,
                                   const std::function<bool(const std::string&)>& exists,
                                   std::string& why);

// The first call of a program's main: when ZELPlatformPresentOrSimulated refuses, writes
// "<program>: <why>: refusing to start" to standard error and syslog and returns 1, the exit
// status to end with. Returns 0 when the program may go on. Opens nothing else.
int ZELRefuseOffPlatform(const char* program);
