#pragma once

#include "basis/Var.h"
#include "simlauncher/Instrument.h"
#include "simlauncher/LogPump.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class SocketClient;
class SocketDispatcher;

namespace sim {

// The failure-injection socket of a running instrument: a Unix socket at
// <root>/sim/ctl.sock. A client writes one command line and reads the reply until the
// socket closes. Every command goes to the handler, one at a time.
class ControlServer {
public:
    using Handler = std::function<std::string(const std::string&)>;

    // Binds and listens at once; throws std::runtime_error when it cannot.
    ControlServer(const std::string& socketPath, Handler handler);
    // Stops serving and removes the socket.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::string& path() const { return socketPath; }

    static std::string socketIn(const std::string& root) { return root + "/sim/ctl.sock"; }
    // One command to the server at socketPath; the reply, or "error: ..." when the server
    // cannot be reached. Gives up after timeoutMs.
    static std::string request(const std::string& socketPath, const std::string& command,
                               int timeoutMs = 5000);

    // True when an instrument serves the socket at socketPath now.
    static bool answers(const std::string& socketPath);

private:
    void serve();

    std::string socketPath;
    Handler handler;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
};

// The sysroots below dir ("zel..." entries) whose instrument serves its control socket now.
std::vector<std::string> runningInstruments(const std::string& dir = "/tmp");

// The sysroot a "zelsim ctl" command is for: the one given, else the one the environment
// variable names (envValue, may be null), else the one instrument running below searchDir.
// Empty, with the reason in why, when none or several are running.
std::string instrumentRoot(const std::string& given, const char* envValue,
                           const std::string& searchDir, std::string& why);

// The programs the launcher started. Each child runs in the sysroot's environment; its output
// goes through a pipe to its own log file, each line stamped with the time it came (LogLines),
// and it is killed by the kernel when the launcher ends, even by SIGKILL.
// A program that ends by itself is started again as the board's service manager does: after
// a short delay, and at most a bounded number of times within an interval, with ZEL_RESTART
// set to 1 so that it reports its restart; what is left in its process group (tools it
// started) is killed first. A first start has no ZEL_RESTART, whatever the launcher's own
// environment holds.
class Programs {
public:
    using Clock = std::chrono::steady_clock;

    struct Restart {
        int delayMs = 500; // from a program's end to its new start
        int burst = 5;     // restarts allowed within intervalMs; then it stays down
        int intervalMs = 60000;
    };

    struct Child {
        std::string name;
        pid_t pid = -1;
        std::string log;
        bool running = false;
        int status = 0;
        bool groupEnded = false; // what it left in its process group was killed
        std::string path;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool restartDue = false;
        Clock::time_point restartAt{};
        std::deque<Clock::time_point> restarts; // the starts again within the interval
        int restartCount = 0;
    };

    Programs() = default;
    explicit Programs(Restart policy) : restart(policy) {}
    ~Programs() { stopAll(); }

    // Starts path with args and the extra environment; false when fork failed.
    bool start(const std::string& name, const std::string& path,
               const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& logPath);
    // Reaps children that ended and starts again those whose delay has passed; returns a line
    // for each event ("sigprocd ended: signal 9 (log ...), started again in 500 ms",
    // "sigprocd started again: pid 123").
    std::vector<std::string> reap(Clock::time_point now = Clock::now());
    // SIGTERM to each running child, SIGKILL to those still there after graceMs; waits for
    // every one of them, then kills what is left in their process groups (tools they started)
    // and waits up to graceMs for those to be gone. Nothing is started again after it.
    void stopAll(int graceMs = 3000);

    const std::vector<Child>& children() const { return all; }

private:
    pid_t spawn(const Child& c, bool restarted);
    void endGroups(int graceMs);

    LogPump pump; // destroyed after stopAll(), so it takes in the programs' last lines
    Restart restart;
    bool stopped = false;
    std::vector<Child> all;
    std::vector<pid_t> oldGroups; // groups of programs that ended and were started again
};

// A peer on the controller's panel socket (/tmp/cnt_lcp_sock below the sysroot) that keeps
// every signal it receives. It connects once and never again, so it cannot take the socket
// back from a panel that came after it.
class PanelPeer {
public:
    struct Received {
        unsigned short id;
        Var value;
    };

    PanelPeer();
    ~PanelPeer();
    PanelPeer(const PanelPeer&) = delete;
    PanelPeer& operator=(const PanelPeer&) = delete;

    // Connected, and the controller answered the state request (it adopted this panel).
    bool adopt(int timeoutMs);
    bool send(unsigned short id, const Var& value);
    // Waits until pred holds over everything received; false at the deadline or when the
    // controller closed the link.
    bool waitFor(const std::function<bool(const std::vector<Received>&)>& pred, int timeoutMs);
    std::vector<Received> received();
    // The last mode the controller reported, -1 before any.
    int mode();

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<SocketClient> client;
};

// The controller's modes as it reports them to the panel.
const char* modeName(int mode);

} // namespace sim
