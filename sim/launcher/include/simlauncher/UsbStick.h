#pragma once

#include <string>

namespace sim {

// The USB stick of the simulated instrument: inserted, it is the directory the programs find
// at the stick's mount point (<root>/media/usbhd-sda1); removed, its files wait in
// <root>/sim/usb-stick for the next insertion, so nothing written to it is lost.
// "insert", "remove" or "ls" (the stick's files with their sizes); the reply, or an "error:"
// line. One caller at a time.
std::string usbCommand(const std::string& root, const std::string& what);

} // namespace sim
