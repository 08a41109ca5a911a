/*
 * Runs an external program by its bare name, waits for it to end, and optionally feeds its
 * standard input and captures its standard output. ZELRunTool sets up the channels, spawns the
 * tool, hands the parent's ends to exchange, and collects the exit status only after that. The
 * lookup in ZELToolFound and the spawn take the same route: the system root's bin directory when a
 * root is in force, otherwise the search path.
 */
#include "toolbox/ExternalTool.h"

#include "basis/Log.h"
#include "basis/LogLimiter.h"
#include "basis/SysPath.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char** environ;

namespace {

// Captured output beyond this is read and dropped, so a runaway tool cannot exhaust memory.
constexpr size_t kMaxCapturedBytes = 1 << 20;

// Resetting the descriptor to -1 lets the clean-up paths call this again without closing a number
// that has since been reused.
void closeIfOpen(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Feeds input and collects output until both are done, without ever blocking on one while
// the tool waits on the other.
void exchange(int inFd, const std::string* input, int outFd, std::string* output) {
    size_t written = 0;
    char chunk[4096];
    while (inFd >= 0 || outFd >= 0) {
        // poll skips an entry whose descriptor is -1 and reports no events for it, so a finished
        // or unused direction drops out by itself.
        pollfd fds[2] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event counts, not just POLLOUT: after a hang-up the send fails, and that failure is
        // what closes the channel and ends the loop.
        if (inFd >= 0 && fds[0].revents != 0) {
            // The socket itself is blocking, so MSG_DONTWAIT is what keeps a large input from
            // stalling here while the tool waits for its output to be read. MSG_NOSIGNAL turns a
            // vanished reader into an EPIPE error.
            const ssize_t n = send(inFd, input->data() + written, input->size() - written,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                written += static_cast<size_t>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input->size())
                closeIfOpen(inFd); // done, or the tool does not read any more
        }
        if (outFd >= 0 && fds[1].revents != 0) {
            const ssize_t n = read(outFd, chunk, sizeof chunk);
            if (n > 0) {
                // With 1048000 bytes already held, room is 576, so a full chunk of 4096 adds only
                // its first 576 bytes. At the limit room is 0, yet reading goes on so that the
                // tool does not block on a full pipe.
                const size_t room = kMaxCapturedBytes - std::min(kMaxCapturedBytes, output->size());
                output->append(chunk, std::min(room, static_cast<size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                closeIfOpen(outFd);
            }
        }
    }
    closeIfOpen(inFd);
    closeIfOpen(outFd);
}

// Without a slash the name cannot lead out of the directory it is appended to.
bool validToolName(const std::string& tool) {
    return !tool.empty() && tool.find('/') == std::string::npos && tool != "." && tool != "..";
}

} // namespace

bool ZELToolFound(const std::string& tool) {
    if (!validToolName(tool))
        return false;
    const auto executable = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(path.c_str(), X_OK) == 0;
    };
    const std::string& root = ZELSysRoot();
    if (!root.empty())
        return executable(root + "/bin/" + tool);
    // execvp's default search path when PATH is unset.
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', from);
        // An empty element means the current directory, as in execvp: "/bin::/usr/bin" is tried as
        // "/bin", "." and "/usr/bin".
        std::string dir = dirs.substr(from, colon == std::string::npos ? colon : colon - from);
        if (dir.empty())
            dir.assign(1, '.'); // not = ".": g++ 12 warns wrongly (-Wrestrict) about that
        if (executable(dir + "/" + tool))
            return true;
        if (colon == std::string::npos)
            return false;
        from = colon + 1;
    }
}

// Stops at the first missing tool and returns 1, or 0 when all are found. It does not exit itself;
// the caller acts on the result.
int ZELRefuseMissingTools(const char* program, const std::vector<std::string>& tools) {
    for (const std::string& tool : tools) {
        if (ZELToolFound(tool))
            continue;
        const std::string line =
            std::string(program) + ": the tool " + tool + " is not found: refusing to start";
        std::fprintf(stderr, "%s\n", line.c_str());
        ::syslog(LOG_USER | LOG_ERR, "%s", line.c_str());
        return 1;
    }
    return 0;
}

ZELToolResult ZELRunTool(const std::string& tool, const std::vector<std::string>& args,
                         const ZELToolIo& io) {
    ZELToolResult result;
    if (!validToolName(tool)) {
        ZELLogMsg(LogToBoth, "Refused to run tool \"%s\": a tool is given by name", tool.c_str());
        return result;
    }

    // The array borrows the strings of tool and args, which outlive the spawn. The two extra
    // places hold the tool's name and the closing null.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The tool's standard input: a socket (so a tool that stops reading cannot raise SIGPIPE
    // in this process) or /dev/null. Its standard output: a pipe when captured.
    int inPair[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    if (io.input != nullptr && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) {
        ZELLogMsg(LogToBoth, "Cannot run %s: no input channel (%s)", tool.c_str(), strerror(errno));
        return result;
    }
    if (io.output != nullptr && pipe2(outPipe, O_CLOEXEC) != 0) {
        ZELLogMsg(LogToBoth, "Cannot run %s: no output channel (%s)", tool.c_str(),
                  strerror(errno));
        closeIfOpen(inPair[0]);
        closeIfOpen(inPair[1]);
        return result;
    }
    // A socket pair carries data both ways. Shutting the sending half of the tool's end leaves it
    // usable for reading only.
    if (inPair[0] >= 0)
        shutdown(inPair[0], SHUT_WR);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (inPair[0] >= 0)
        posix_spawn_file_actions_adddup2(&actions, inPair[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outPipe[1] >= 0)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    if (io.discardErrors)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so this must follow the redirections: it
    // would otherwise close the channel ends before they are duplicated. It also covers
    // descriptors opened elsewhere without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A spawned process inherits the caller's blocked and ignored signals. An empty mask and
    // default actions make the tool start the same way whichever thread runs it.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int err;
    const std::string& root = ZELSysRoot();
    if (root.empty()) {
        err = posix_spawnp(&pid, tool.c_str(), &actions, &attr, argv.data(), environ);
    } else {
        const std::string path = root + "/bin/" + tool;
        err = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its copies of the tool's ends before exchange: while it held the pipe's
    // write end, reading the output would never reach end of file.
    closeIfOpen(inPair[0]);
    closeIfOpen(outPipe[1]);

    // The spawn functions return the error number instead of setting errno, hence strerror(err).
    if (err != 0) {
        ZELLogMsg(LogToBoth, "Cannot run %s: %s", tool.c_str(), strerror(err));
        closeIfOpen(inPair[1]);
        closeIfOpen(outPipe[0]);
        return result;
    }
    result.started = true;

    if (io.output != nullptr)
        io.output->clear();
    // This has to come before waitpid, because a tool with more output than the pipe holds cannot
    // exit until somebody reads it. Both parent ends are closed on return.
    exchange(inPair[1], io.input, outPipe[0], io.output);

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        ZELLogMsg(LogToBoth, "Lost track of %s: %s", tool.c_str(), strerror(errno));
        return result;
    }
    // Both formats take a name and a number, so either one fits the limited and the plain log call
    // below.
    const char* failure = nullptr;
    int number = 0;
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
        if (result.exitStatus != 0) {
            failure = "%s exited with status %d";
            number = result.exitStatus;
        }
    } else if (WIFSIGNALED(status)) {
        failure = "%s ended by signal %d";
        number = WTERMSIG(status);
    }
    if (failure != nullptr && io.failureLines != nullptr)
        ZELLogLimited(*io.failureLines, LogToBoth, failure, tool.c_str(), number);
    else if (failure != nullptr)
        ZELLogMsg(LogToBoth, failure, tool.c_str(), number);
    return result;
}
