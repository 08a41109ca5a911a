#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// Running a program from a test: bounded in time, its standard output collected.
namespace sim {

// Milliseconds from now until deadline; 0 once it has passed.
inline int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    return left > 0 ? static_cast<int>(left) : 0;
}

struct RunResult {
    int status = -1;       // the exit status; -1 when it did not exit by itself in time
    bool timedOut = false; // still running at the deadline, so it was killed
    std::string output;    // what it wrote to standard output (also when it was killed)
};

// How the program starts, besides its arguments. Standard input is always /dev/null, and
// none of the caller's other descriptors reach the program.
struct RunOptions {
    std::string directory;          // its working directory; empty: the caller's
    std::vector<std::string> unset; // environment variables it does not get
    bool stderrToo = false;         // its standard error into the output as well
};

// Runs argv[0] (no shell, no path search) and collects its standard output until it ends.
// A program still running after timeoutMs is killed, so none outlives a failing test.
// The program is started with posix_spawn rather than fork: a test process has threads, and
// nothing of it (not even an allocation, which a sanitizer's runtime may hold locked by
// another thread) runs between the split and the new program.
inline RunResult runProgram(const std::vector<std::string>& argv, int timeoutMs,
                            const RunOptions& options = {}) {
    RunResult result;
    if (argv.empty())
        return result;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        bool keep = true;
        for (const std::string& name : options.unset)
            if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=')
                keep = false;
        if (keep)
            env.push_back(*e);
    }
    env.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.stderrToo)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!options.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (err != 0) {
        ::close(out[0]);
        result.status = 127;
        result.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(err) + "\n";
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, msLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            result.timedOut = true;
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (result.timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

} // namespace sim
