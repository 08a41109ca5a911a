#pragma once

#include "basis/SignalFrame.h"
#include "basis/Var.h"

#include <functional>
#include <optional>
#include <string>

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

// "measure start|stop|mode" through the service-tool socket: start or stop measuring, or only
// ask for the mode. The reply names the mode the controller reported, or starts with "error:".
std::string serviceMeasure(const std::string& root, const std::string& what, int timeoutMs);

// The controller's event log or measurement log as text, read through the service-tool socket
// as a service tool reads it (range, then the records): one line per record, oldest first.
std::string serviceEventLog(const std::string& root, int timeoutMs);
std::string serviceMeasurementLog(const std::string& root, int timeoutMs);

// The lines of one records reply (its payload bytes) of the event log: "<UTC time> 0x<code>
// <type>: <text>"; of the measurement log: "<UTC time> point <n>" and its values by title.
std::string eventLines(const std::string& reply);
std::string measurementLines(const std::string& reply);

} // namespace sim
