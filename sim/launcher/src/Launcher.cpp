/*
 * Runs a set of programs as child processes and lets other processes talk to the launcher. One
 * class answers one-line commands on a Unix socket from its own thread, and its static functions
 * are the client side of the same exchange. Another forks the children, passes their output to a
 * log pump, starts ended ones again from reap, and in stopAll ends them together with their
 * process groups. The last is a client of the panel socket: its callback records signals in shared
 * state, and callers wait on that state through a condition variable.
 */
#include "simlauncher/Launcher.h"

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/Var.h"
#include "simcommon/WaitReadable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

namespace {

// False when the path and its terminating zero do not fit: sun_path holds 108 bytes on Linux, so
// 107 characters pass and 108 are refused. Callers report this rather than use a shortened path.
bool fillAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits for fd to become ready for events until the deadline; false at the deadline.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The time left is worked out anew in each round, so interrupted polls do not stretch the
        // wait. Less than a whole millisecond rounds down to 0 and counts as expired.
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        // A hang-up or an error also gives a positive count, so true means that the next read will
        // not block, not that there are bytes to read.
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

// ---- ControlServer ----

ControlServer::ControlServer(const std::string& where, Handler h)
    : socketPath(where), handler(std::move(h)) {
    sockaddr_un address;
    if (!fillAddress(socketPath, address))
        throw std::runtime_error("control socket path too long: " + socketPath);
    ::unlink(socketPath.c_str());
    // The path has just been unlinked because bind fails when a socket file is left there from an
    // earlier run. The chain stops at the first call that fails, so errno belongs to that call.
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(listenFd, 8) || ::pipe2(wake, O_CLOEXEC)) {
        // Taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (listenFd >= 0)
            ::close(listenFd);
        throw std::runtime_error("cannot serve " + socketPath + ": " + why);
    }
    // Started last: serve needs both the listening socket and the wake pipe, and throwing with a
    // running thread would destroy a joinable std::thread, which terminates the process.
    thread = std::thread([this] { serve(); });
}

// The byte in the wake pipe ends the wait in serve. A connection already being served is finished
// first, so the join can take as long as the handler does; the descriptors stay open until then
// because serve still uses them.
ControlServer::~ControlServer() {
    const char stop = 1;
    (void)!::write(wake[1], &stop, 1);
    thread.join();
    ::close(listenFd);
    ::close(wake[0]);
    ::close(wake[1]);
    ::unlink(socketPath.c_str());
}

// Connections are served one after another on this thread, so the handler never overlaps with
// itself, and a slow command keeps later clients waiting in the listen queue.
void ControlServer::serve() {
    while (waitReadableOrStop(listenFd, wake[0])) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // One line, read with a deadline so that a silent client cannot hold the server.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        char c;
        // The line ends at a newline, at 4096 characters, at the deadline or at the end of input.
        // The handler is called in each of these cases, so it must cope with an empty or
        // unfinished line.
        while (line.size() < 4096 && waitReady(fd, POLLIN, deadline) && ::read(fd, &c, 1) == 1 &&
               c != '\n')
            line += c;
        const std::string reply = handler(line);
        size_t done = 0;
        while (done < reply.size()) {
            // send may take only a part, hence the loop. MSG_NOSIGNAL turns a client that has gone
            // into an error return; otherwise SIGPIPE would by default end the launcher.
            const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
}

// The reply carries no length: the server closes the connection after it, and that end of file
// ends the reading. Failures come back as text beginning with "error:", and on a timeout that line
// is appended to whatever had arrived. timeoutMs limits the whole reply, not each read.
std::string ControlServer::request(const std::string& where, const std::string& command,
                                   int timeoutMs) {
    sockaddr_un address;
    if (!fillAddress(where, address))
        return "error: control socket path too long\n";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return "error: no instrument at " + where + ": " + why + "\n";
    }
    const std::string line = command + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return "error: the instrument did not take the command\n";
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[512];
    for (;;) {
        if (!waitReady(fd, POLLIN, deadline)) {
            reply += "error: no reply in time\n";
            break;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

// A socket file can outlive its server, so only a successful connect counts. The server sees a
// connection that closes without a line and calls its handler with an empty string.
bool ControlServer::answers(const std::string& where) {
    sockaddr_un address;
    if (!fillAddress(where, address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return up;
}

// A directory that cannot be opened gives an empty list, like one without instruments. The result
// is sorted because readdir returns entries in no fixed order.
std::vector<std::string> runningInstruments(const std::string& dir) {
    std::vector<std::string> roots;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return roots;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // With position 0, rfind can match only at the start, so this is a prefix test: "zel1"
        // passes, "myzel" does not.
        if (name.rfind("zel", 0) != 0)
            continue;
        const std::string root = dir + "/" + name;
        if (ControlServer::answers(ControlServer::socketIn(root)))
            roots.push_back(root);
    }
    ::closedir(d);
    std::sort(roots.begin(), roots.end());
    return roots;
}

// The explicit root wins over the environment value, and both are returned without checking that
// anything answers there. The search decides only when exactly one instrument runs. why is written
// just when the result is empty.
std::string instrumentRoot(const std::string& given, const char* envValue,
                           const std::string& searchDir, std::string& why) {
    if (!given.empty())
        return given;
    // A variable that is set but empty counts as not set.
    if (envValue != nullptr && *envValue != '\0')
        return envValue;
    const std::vector<std::string> running = runningInstruments(searchDir);
    if (running.size() == 1)
        return running[0];
    if (running.empty()) {
        why = "no running instrument found below " + searchDir +
              " (start one with zelsim, or give --root SYSROOT)";
    } else {
        why = "several instruments are running:";
        for (const auto& r : running)
            why += " " + r;
        why += "; give --root SYSROOT or set ZELSIM_ROOT";
    }
    return "";
}

// ---- Programs ----

bool Programs::start(const std::string& name, const std::string& path,
                     const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& logPath) {
    Child c;
    c.name = name;
    c.path = path;
    c.args = args;
    c.env = env;
    c.log = logPath;
    // Fails only when fork does. A path that cannot be executed still gives a pid here and shows
    // up later in reap as an end with status 127.
    c.pid = spawn(c, false);
    if (c.pid < 0)
        return false;
    c.running = true;
    all.push_back(std::move(c));
    return true;
}

// Returns in the parent only: the child either becomes the program or exits with 127. The caller
// keeps the pid and the running flag.
pid_t Programs::spawn(const Child& c, bool restarted) {
    // Read before the fork, so that the child can tell below whether its parent is still the
    // launcher.
    const pid_t parent = ::getpid();
    int output[2] = {-1, -1};
    if (::pipe2(output, O_CLOEXEC) != 0)
        output[0] = output[1] = -1; // the child then writes to its log file itself
    const pid_t pid = ::fork();
    if (pid != 0) {
        // The pump sees the end of the output only when no writer is left, so the launcher must
        // not keep its own copy of the write end.
        if (output[1] >= 0)
            ::close(output[1]);
        if (output[0] >= 0 && pid < 0)
            ::close(output[0]);
        else if (output[0] >= 0)
            pump.add(output[0], c.log); // closes it when the log cannot be opened
        return pid;
    }
    // Ends with the launcher, however the launcher ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal works only for a parent that ends after prctl. If the launcher ended
    // between fork and prctl, the parent is already another process and no signal would come.
    if (::getppid() != parent)
        ::_exit(127);
    ::setpgid(0, 0); // Ctrl-C reaches the launcher only; it stops the children in order
    // execv keeps the signal mask. A SIGTERM blocked in the launcher's thread would stay blocked
    // in the program, and stopAll would have to wait for the SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [key, value] : c.env)
        ::setenv(key.c_str(), value.c_str(), 1);
    // Done after the map has been applied, so neither the map nor the launcher's own environment
    // can decide the value of this marker.
    if (restarted)
        ::setenv("ZEL_RESTART", "1", 1);
    else
        ::unsetenv("ZEL_RESTART");
    // Files a program makes relative to its working directory stay in the sysroot.
    const auto sysroot = c.env.find("ZEL_SYSROOT");
    if (sysroot != c.env.end() && ::chdir(sysroot->second.c_str()) != 0)
        ::_exit(127);
    const int log = output[1] >= 0
                        ? output[1]
                        : ::open(c.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The descriptors opened here are close-on-exec, while a copy made by dup2 is not, so the
    // program keeps the copies and loses the originals.
    if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
    }
    if (null >= 0)
        ::dup2(null, 0);
    // argv[0] is the name, not the path. The casts only satisfy execv's signature; the strings
    // belong to c, which outlives the call.
    std::vector<char*> argv{const_cast<char*>(c.name.c_str())};
    for (const auto& a : c.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(c.path.c_str(), argv.data());
    ::_exit(127);
}

// Never blocks: it collects children that have ended and starts those whose delay is over, so
// restarts happen only while the caller keeps calling it. The lines returned are messages about
// what changed, and there are none when nothing did.
std::vector<std::string> Programs::reap(Clock::time_point now) {
    std::vector<std::string> lines;
    // Tools left behind by programs that were started again.
    for (const pid_t group : oldGroups)
        while (::waitpid(-group, nullptr, WNOHANG) > 0) {
        }
    // Signal 0 only tests whether the group has members. Unreaped ones still count, which is why
    // the waitpid loop comes first; an empty group is forgotten.
    std::erase_if(oldGroups, [](pid_t group) { return ::kill(-group, 0) != 0; });
    for (auto& c : all) {
        int status = 0;
        if (c.running && ::waitpid(c.pid, &status, WNOHANG) == c.pid) {
            c.running = false;
            c.status = status;
            std::string line = c.name + " ended: " +
                               (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                  : "signal " + std::to_string(WTERMSIG(status))) +
                               " (log " + c.log + ")";
            const auto window = std::chrono::milliseconds(restart.intervalMs);
            // Restart times are appended in order, so the oldest is at the front. With intervalMs
            // 10000, burst 3 and restarts at 0, 4000 and 8000 ms, an end at 9000 ms finds three
            // and is final; one at 10000 ms drops the first, leaves two, and leads to another
            // start.
            while (!c.restarts.empty() && now - c.restarts.front() >= window)
                c.restarts.pop_front();
            if (stopped) {
                lines.push_back(line);
                continue;
            }
            if (static_cast<int>(c.restarts.size()) >= restart.burst) {
                line += ", started " + std::to_string(c.restarts.size()) + " times again within " +
                        std::to_string(restart.intervalMs / 1000) + " s: not started again";
            } else {
                // Only the due time is set here. The check further down starts the program in a
                // later call, or in this one when delayMs is 0.
                c.restartDue = true;
                c.restartAt = now + std::chrono::milliseconds(restart.delayMs);
                line += ", started again in " + std::to_string(restart.delayMs) + " ms";
            }
            lines.push_back(line);
        }
        if (!c.restartDue || stopped || now < c.restartAt)
            continue;
        c.restartDue = false;
        // What the old program left in its group goes with it, as the service manager
        // ends a service's whole group.
        ::kill(-c.pid, SIGKILL);
        // Kept because c.pid is about to be replaced; later calls reap the killed members of this
        // group.
        oldGroups.push_back(c.pid);
        const pid_t pid = spawn(c, true);
        if (pid < 0) {
            lines.push_back(c.name + " could not be started again: " + std::strerror(errno));
            continue;
        }
        c.pid = pid;
        c.running = true;
        // The new process leads a group of its own, which endGroups has yet to end.
        c.groupEnded = false;
        c.restarts.push_back(now);
        ++c.restartCount;
        lines.push_back(c.name + " started again: pid " + std::to_string(pid));
    }
    return lines;
}

// Setting stopped first keeps any later reap from starting a program again. All children get
// SIGTERM at once and share one grace period, after which the rest are killed. endGroups then has
// a deadline of its own, so the call can last about twice graceMs.
void Programs::stopAll(int graceMs) {
    stopped = true;
    for (auto& c : all)
        if (c.running)
            ::kill(c.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
        bool left = false;
        for (auto& c : all) {
            int status = 0;
            if (c.running && ::waitpid(c.pid, &status, WNOHANG) == c.pid) {
                c.running = false;
                c.status = status;
            }
            left = left || c.running;
        }
        if (!left || std::chrono::steady_clock::now() > deadline)
            break;
        ::usleep(10000); // polling a child's end: nothing to wait on but the clock
    }
    for (auto& c : all) {
        if (!c.running)
            continue;
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &c.status, 0);
        c.running = false;
    }
    endGroups(graceMs);
}

// A tool that a program started (a stand-in from the sysroot's bin) is in the program's
// process group and may outlive it; left alone it would go on writing into the sysroot after
// the launcher has removed it.
void Programs::endGroups(int graceMs) {
    // A copy, because oldGroups is emptied below while its groups must still be waited for.
    std::vector<pid_t> groups = oldGroups;
    for (const pid_t group : oldGroups)
        ::kill(-group, SIGKILL);
    oldGroups.clear();
    for (auto& c : all)
        if (!c.groupEnded) {
            // Makes sure that a second call does not signal this group again, when its number may
            // belong to something else. The pid serves as the group's number because the child
            // called setpgid(0, 0).
            c.groupEnded = true;
            groups.push_back(c.pid);
            ::kill(-c.pid, SIGKILL);
        }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
        bool left = false;
        for (const pid_t group : groups) {
            // Reaps those that were handed to the launcher (it is their subreaper).
            while (::waitpid(-group, nullptr, WNOHANG) > 0) {
            }
            left = left || ::kill(-group, 0) == 0;
        }
        if (!left || std::chrono::steady_clock::now() > deadline)
            return;
        ::usleep(10000); // polling the groups' end: nothing to wait on but the clock
    }
}

// ---- the panel link ----

const char* modeName(int mode) {
    // The position is the mode's number, so 2 gives "sensing"; the bound 7 below has to match the
    // length of the table. Other values, such as the initial -1, give "unknown".
    static const char* const names[] = {
        "standby",     "starting",    "sensing", "stopping", "no signal processor",
        "calibration", "verification"};
    return mode >= 0 && mode < 7 ? names[mode] : "unknown";
}

// Owned jointly by the peer and the callback, so a callback still running while the peer is
// destroyed finds the mutex alive. The mutex guards all the other fields, and mode stays -1 until
// a state signal arrives.
struct PanelPeer::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
    bool closed = false;
    int mode = -1;
    std::vector<Received> log;
};

PanelPeer::PanelPeer()
    : shared(std::make_shared<Shared>()), dispatcher(std::make_shared<SocketDispatcher>()),
      client(std::make_shared<SocketClient>(dispatcher)) {
    client->bind(
        std::make_shared<DirectConnection>(Signal::ANY, [seen = shared](Var v, unsigned short id) {
            // Connection signals set flags and are kept out of the log; a retry changes nothing
            // and wakes nobody. Other signals are logged, and the two state signals also update
            // mode.
            std::lock_guard<std::mutex> hold(seen->mutex);
            if (id == Signal::CONNECTED)
                seen->connected = true;
            else if (id == Signal::DISCONNECTED)
                seen->closed = true;
            else if (id == Signal::RETRY)
                return;
            else if (id == Signal::ZEZ_USER_STATE_ACK || id == Signal::ZEZ_USER_STATE_CHANGED)
                seen->mode = v.toInt32Type();
            if (id != Signal::CONNECTED && id != Signal::DISCONNECTED)
                seen->log.push_back({id, v});
            seen->changed.notify_all();
        }));
    client->connectLocal("/tmp/cnt_lcp_sock");
}

PanelPeer::~PanelPeer() {
    client->close();
    client->unbindAll();
}

// Waits for the connection, then asks for the state, so mode() has a value once this returns true.
// Both waits get the full timeoutMs, so the call may take twice that; a link that closes ends the
// waiting early.
bool PanelPeer::adopt(int timeoutMs) {
    {
        std::unique_lock<std::mutex> hold(shared->mutex);
        if (!shared->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                      [&] { return shared->connected || shared->closed; }) ||
            !shared->connected)
            return false;
    }
    if (!send(Signal::USER_ZEZ_GET_STATE, Var(Var::CharType)))
        return false;
    return waitFor(
        [](const std::vector<Received>& all) {
            for (const auto& r : all)
                if (r.id == Signal::ZEZ_USER_STATE_ACK)
                    return true;
            return false;
        },
        timeoutMs);
}

bool PanelPeer::send(unsigned short id, const Var& value) {
    return client->write(id, value);
}

// pred sees the whole log, so a signal that came before the call counts too. It runs with the
// mutex held and must not call received() or mode(), which lock it again. A closed link gives
// false even if pred is satisfied.
bool PanelPeer::waitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                        int timeoutMs) {
    std::unique_lock<std::mutex> hold(shared->mutex);
    return shared->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        return pred(shared->log) || shared->closed;
    }) && !shared->closed;
}

// Returns a copy, since the callback may append to the log as soon as the lock is released.
std::vector<PanelPeer::Received> PanelPeer::received() {
    std::lock_guard<std::mutex> hold(shared->mutex);
    return shared->log;
}

int PanelPeer::mode() {
    std::lock_guard<std::mutex> hold(shared->mutex);
    return shared->mode;
}

} // namespace sim
