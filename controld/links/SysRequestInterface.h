#pragma once

#include "SinglePeerServer.h"

#include <memory>
#include <string>

namespace ZEZ_KAR2204 {

// The server of the command runner (cmdrunner) on "/tmp/sys_rq_sock": the date and time
// service's request to write the hardware clock goes out; whatever the command runner sends
// (its restart notice) is re-emitted unchanged on this signaller.
class SysRequestInterface : public SinglePeerServer,
                            public std::enable_shared_from_this<SysRequestInterface> {
public:
    static constexpr const char* SocketPath = "/tmp/sys_rq_sock";

    explicit SysRequestInterface(std::string socketPath = SocketPath);
    ~SysRequestInterface() override;

    // Main thread, once, before the task starts. The controller is only kept.
    void init(std::shared_ptr<Signaller> controller, std::shared_ptr<Signaller> dateTime);

protected:
    std::shared_ptr<Task> selfTask() override { return shared_from_this(); }

private:
    std::shared_ptr<Signaller> controller;
    std::shared_ptr<Signaller> dateTime;
};

} // namespace ZEZ_KAR2204
