#pragma once

#include "SinglePeerServer.h"

#include "basis/Var.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ZEZ_KAR2204 {

// The server of the signal processor (sigprocd) on "/tmp/cnt_spe_sock": the controller's
// commands and settings go to the signal processor, and everything it sends (measured values,
// modes, answers) is re-emitted unchanged on this signaller, where the controller's services
// bind.
class SPE_Skeleton : public SinglePeerServer, public std::enable_shared_from_this<SPE_Skeleton> {
public:
    static constexpr const char* SocketPath = "/tmp/cnt_spe_sock";

    // Signals (identifier, value) that a newly connected signal processor must hear before
    // anything else: asked for on the server's task when the link comes up, written to the
    // peer before the components learn of the link and before any request they send then.
    using LinkUpNotice = std::function<std::vector<std::pair<unsigned short, Var>>()>;

    explicit SPE_Skeleton(std::string socketPath = SocketPath);
    ~SPE_Skeleton() override;

    // Main thread, once, before the task starts. Empty sources have no routes.
    void init(std::shared_ptr<Signaller> controller, std::shared_ptr<Signaller> serviceToolServer,
              std::shared_ptr<Signaller> configuration);
    // Before the task starts; empty: nothing.
    void setLinkUpNotice(LinkUpNotice notice) { linkUpNotice = std::move(notice); }

protected:
    std::shared_ptr<Task> selfTask() override { return shared_from_this(); }

private:
    std::shared_ptr<Signaller> configuration;
    std::shared_ptr<Signaller> controller;
    std::shared_ptr<Signaller> serviceToolServer;
    LinkUpNotice linkUpNotice; // read on the task only once it runs
};

} // namespace ZEZ_KAR2204
