#pragma once

// Readers of the tool outputs from which the device-status parameters are refreshed. Pure
// functions over the captured text; any thread.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace setstore {

// The pieces a line reader with room for `width` characters takes from `output`: every line
// without its newline, a longer line cut into pieces of `width` characters.
std::vector<std::string> toolLines(const std::string& output, std::size_t width);

// fw_printenv output: each line trimmed and split at its first '='; a line without '=' or
// with nothing before it is skipped; a later line of the same name wins. Lines are read in
// pieces of 199 characters.
std::map<std::string, std::string> parseBootEnvironment(const std::string& output);

// route output: in the first line that begins with "default", the text from the first
// decimal digit to the next white space or the end of the line. Nothing when there is no
// such line or no digit in it.
std::optional<std::string> parseDefaultGateway(const std::string& output);

// ifconfig output of one interface, in the older (HWaddr, inet addr:, Mask:) or the newer
// (ether, inet, netmask) form; IPv6 lines do not match. A value that is not found is empty
// (nothing).
struct InterfaceStatus {
    std::optional<std::string> mac;
    std::optional<std::string> address;
    std::optional<std::string> netmask;
};
InterfaceStatus parseInterface(const std::string& output);

// os-release text: the text between the first two double quotes of the last line holding
// PRETTY_NAME; "" when that line has no quoted part or no line holds it.
std::string parseOsPrettyName(const std::string& text);

} // namespace setstore
