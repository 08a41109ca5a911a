#pragma once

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
