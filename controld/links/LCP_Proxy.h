#pragma once

#include "SinglePeerServer.h"

#include <memory>
#include <string>

namespace ZEZ_KAR2204 {

// The server of the panel application (paneld) on "/tmp/cnt_lcp_sock". Besides the routing
// table, the panel gets the signal processor's temperatures, pressures and concentrations
// only while it has subscribed to them; the subscription requests are consumed here, and the
// subscriptions outlive a reconnection of the panel. Everything else the panel sends is
// re-emitted unchanged on this signaller.
//
// The three handles are touched only on the task thread (filterSignal).
class LCP_Proxy : public SinglePeerServer, public std::enable_shared_from_this<LCP_Proxy> {
public:
    static constexpr const char* SocketPath = "/tmp/cnt_lcp_sock";

    explicit LCP_Proxy(std::shared_ptr<Signaller> signalProcessorServer,
                       std::string socketPath = SocketPath);
    ~LCP_Proxy() override;

    // Main thread, once, before the task starts. Empty sources have no routes.
    void init(std::shared_ptr<Signaller> controller, std::shared_ptr<Signaller> eventLog,
              std::shared_ptr<Signaller> configuration, std::shared_ptr<Signaller> alarmServer,
              std::shared_ptr<Signaller> concentrationRelay,
              std::shared_ptr<Signaller> serviceToolServer);

    // Task thread: every signal of the client.
    void filterSignal(unsigned short id, const Var& value);

    // Task thread: a subscribed value to the panel under its panel identifier.
    void tempToLcp(const Var& value);
    void pressToLcp(const Var& value);
    void concToLcp(const Var& value);
    void posToLcp(const Var& value);

    // Also ends the subscriptions. After the task has ended.
    void detach() override;

protected:
    std::shared_ptr<Task> selfTask() override { return shared_from_this(); }

private:
    // Subscribes (on) or unsubscribes one stream of the signal processor.
    void subscribe(int& handle, unsigned short valueSignal, void (LCP_Proxy::*forward)(const Var&),
                   bool on);

    std::shared_ptr<Signaller> controller;
    std::shared_ptr<Signaller> eventLog;
    std::shared_ptr<Signaller> configuration;
    std::shared_ptr<Signaller> signalProcessor;
    std::shared_ptr<Signaller> alarmServer;
    std::shared_ptr<Signaller> concentrationRelay;
    std::shared_ptr<Signaller> serviceToolServer;
    int tempHandle = -1;
    int concHandle = -1;
    int pressHandle = -1;
};

} // namespace ZEZ_KAR2204
