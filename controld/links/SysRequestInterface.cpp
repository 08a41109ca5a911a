/*
 * Links the date and time source to a single socket peer: init() routes the clock-setting signal
 * out and hands inbound signals to forwardSignal().
 */
#include "SysRequestInterface.h"

#include "basis/Signal.h"

namespace ZEZ_KAR2204 {

SysRequestInterface::SysRequestInterface(std::string socketPath)
    : SinglePeerServer("ZEZ :: System request interface", std::move(socketPath)) {}

SysRequestInterface::~SysRequestInterface() = default;

void SysRequestInterface::init(std::shared_ptr<Signaller> controllerSource,
                               std::shared_ptr<Signaller> dateTimeSource) {
    controller = std::move(controllerSource);
    // The move leaves the parameter null, so route() below has to use the member.
    dateTime = std::move(dateTimeSource);
    dispatcher->setName("ZEZ :: SysRequestInterface");
    bindAccept();
    listen();
    route(dateTime, {Signal::SYS_SET_HWCLOCK});
    // The handler holds a bare `this`, so it must not run once this object is destroyed.
    bindInbound([this](unsigned short id, const Var& value) { forwardSignal(id, value); });
    bindSender();
}

} // namespace ZEZ_KAR2204
