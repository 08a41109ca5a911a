#pragma once

namespace sim {

// The wait of a stand-in's own thread: blocks until `fd` can be read (or has failed or hung up)
// or `stopFd`, the read end of the thread's stop pipe, can be read; a wait cut short by a
// signal goes on. True when fd is ready; false once the stop is asked or poll() fails, and the
// thread then ends.
bool waitReadableOrStop(int fd, int stopFd);

} // namespace sim
