#pragma once

// The texts that activation writes into the system, and the checks a value passes before it
// becomes a tool's argument or a line of a system file. Pure functions; any thread.

#include <string>

namespace setstore {

// The prefix length of a netmask: the four dot-separated decimal numbers of `netmask` (a
// number that cannot be read counts as 0) are walked in order, adding 1 for 128, 2 for 192,
// 3 for 224, 4 for 240, 5 for 248, 6 for 252, 7 for 254 and 8 for 255, and stopping at the
// first other value. So 255.255.255.0 gives 24, 255.0.255.0 gives 8 and "" gives 0.
int netmaskPrefix(const std::string& netmask);

// The DHCP form of the network unit (eleven lines).
std::string dhcpNetworkUnit();

// The static form of the network unit (five lines), with the texts as they are.
std::string staticNetworkUnit(const std::string& address, int prefix, const std::string& gateway);

// A dotted quad (four numbers 0-255) or the empty text, the values the address parameters
// may hold.
bool isAddressOrEmpty(const std::string& text);

// Letters, digits and inner hyphens in dot-separated labels of 1 to 63 characters, at most
// 253 characters in all.
bool isHostName(const std::string& text);

// A text that a tool can only read as the one value it is: no control characters (newline
// included) and no leading '-'. The empty text passes.
bool isPlainArgument(const std::string& text);

} // namespace setstore
