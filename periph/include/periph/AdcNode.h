#pragma once

#include <string>

// The last call to the converter driver: ioctl on the node's descriptor.
//
// On the device the node is the driver's character device and the request goes to the kernel.
// When the node is a FIFO (a simulated converter, see the ADC simulator), this layer answers
// the request itself: it appends one line per request to "<node>.ioctl-log" and takes the
// answer from "<node>.ioctl-answers", which the simulator writes. The reader thread, the
// record parsing and the retry rule above it run unchanged.
//
// Request log, one line per request, in the order they were answered:
//     <request, 8 hex digits> <argument or answered byte, hex> <ok | busy | errno=N>
// The sequence number of a request is the number of lines before its own (from 0).
//
// Answers file, one rule per line, other lines ignored; the last matching rule wins:
//     busy <first> <count>          requests first .. first+count-1 fail with EBUSY
//     fail <first> <count> <errno>  those requests fail with that errno
//     read <request> <value>        a read request answers this byte (default 0)
// Numbers are decimal or 0x-prefixed hexadecimal. A request no rule fails is accepted
// with result 0. The log is locked (flock) while a request is numbered, answered and
// recorded; the simulator takes the same lock while it numbers a new rule.

namespace Periph {

inline constexpr const char* ADC_IOCTL_LOG_SUFFIX = ".ioctl-log";
inline constexpr const char* ADC_IOCTL_ANSWERS_SUFFIX = ".ioctl-answers";

// ioctl(fd, request, arg) on the node at nodePath (the resolved path that fd was opened
// from). Returns the ioctl result, or -1 with errno set.
int adcNodeIoctl(int fd, const std::string& nodePath, unsigned long request, void* arg);

} // namespace Periph
