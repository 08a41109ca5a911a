#pragma once

// Small socket helpers shared by the server and the client sources; not part of the library's
// interface.

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace socketutil {

// A Unix socket platform path resolved through ZELSystemPath; a path that already lies under
// the sysroot is returned as it is, so that a caller who resolved it already is not hurt.
std::string resolvePath(std::string const& path);

// Fills a Unix-domain address (the rest of the 108-byte path field zero). False when the path
// does not fit with its terminating NUL.
bool fillUnixAddress(std::string const& path, sockaddr_un& address);

// fcntl(FD_CLOEXEC); true on success.
bool setCloseOnExec(int fd);

// connect() that goes on after an interrupting signal (the timer pool's SIGALRM arrives every
// 50 ms): an interrupted connect completes in the background, so it waits for the result
// instead of calling connect again. Returns 0 or -1 with errno set.
int connectFully(int fd, sockaddr const* address, socklen_t length);

} // namespace socketutil
