#pragma once

#include "basis/SignalFrame.h"
#include "basis/Var.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sim {

// A service tool on the controller's local socket (<root>/tmp/sst_sock), which the controller
// trusts without a log-in and serves beside every other client: asking here takes no program's
// link away. Plain frames on a plain socket; one thread at a time.
class ServiceToolPeer {
public:
    // Not connected: connectPath or adopt connects it.
    ServiceToolPeer() = default;
    // Connected to <root>/tmp/sst_sock, or not (ok() and error() tell).
    explicit ServiceToolPeer(const std::string& root);
    ~ServiceToolPeer();

    // One attempt to connect to the socket at path, closing any link held before.
    bool connectPath(const std::string& path);
    // Takes a connected descriptor (a TCP link to the service-tool port, for example).
    void adopt(int connected);
    ServiceToolPeer(const ServiceToolPeer&) = delete;
    ServiceToolPeer& operator=(const ServiceToolPeer&) = delete;

    // Connected to the controller; the error otherwise.
    bool ok() const { return fd >= 0; }
    const std::string& error() const { return why; }
    int descriptor() const { return fd; }
    // Reads and drops what the controller has sent by now; false, and no longer connected,
    // once the controller has closed the link.
    bool drain();

    bool send(unsigned short id, const Var& value);
    // Reads frames until done(id, value) holds for one; false at the deadline or when the
    // controller closed the link.
    bool waitFor(const std::function<bool(unsigned short, const Var&)>& done, int timeoutMs);
    // Sends request with value and waits for the frame answer: its Int32 value, or none when
    // the request could not be sent or no answer came in time.
    std::optional<int> askInt(unsigned short request, const Var& value, unsigned short answer,
                              int timeoutMs);
    // Asks for the controller's operating mode (USER_ZEZ_GET_STATE) and waits for its answer:
    // the mode, or -1 when the request could not be sent or no answer came in time.
    int askMode(int timeoutMs);

private:
    int fd = -1;
    std::string why;
    SignalFrameReader reader;
};

// The launcher's service-tool link for the ctl commands. Every new connection to the
// service-tool socket makes the controller announce its whole parameter set to every peer,
// the signal processor and the panel application among them: a ctl polled every second would
// keep the programs that serve the sensor bus and the panel line busy with it. So the
// commands share one connection, kept while they come (closed once none has come for idleMs,
// or when the controller closes it), and a thread of its own reads and drops what the
// controller sends in between. with() may be called from any thread; one command at a time
// has the link.
class ServiceLink {
public:
    explicit ServiceLink(const std::string& root, int idleMs = 10000);
    ~ServiceLink();
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    // Takes over a connected peer (the one the launcher's start waited on).
    void adopt(std::unique_ptr<ServiceToolPeer> connected);
    // use's reply, run on the link (connected first when there is none); an "error:" line
    // when the controller cannot be reached.
    std::string with(const std::function<std::string(ServiceToolPeer&)>& use);

private:
    void takeWhatComes();
    void poke();

    using Clock = std::chrono::steady_clock;

    std::string root;
    Clock::duration idle;
    std::mutex lock; // held by a command, or by the thread while it reads
    std::unique_ptr<ServiceToolPeer> peer;
    Clock::time_point lastUse{};
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// "measure start|stop|mode" over a service-tool link: start or stop measuring, or only ask
// for the mode. The reply names the mode the controller reported, or starts with "error:".
std::string serviceMeasure(ServiceToolPeer& peer, const std::string& what, int timeoutMs);

// The controller's event log or measurement log as text, read over a service-tool link as a
// service tool reads it (range, then the records): one line per record, oldest first.
std::string serviceEventLog(ServiceToolPeer& peer, int timeoutMs);
std::string serviceMeasurementLog(ServiceToolPeer& peer, int timeoutMs);

// The lines of one records reply (its payload bytes) of the event log: "<UTC time> 0x<code>
// <type>: <text>"; of the measurement log: "<UTC time> point <n>" and its values by title.
std::string eventLines(const std::string& reply);
std::string measurementLines(const std::string& reply);

} // namespace sim
