#include "AlarmWarningServer.h"

#include "basis/Connection.h"
#include "basis/Signal.h"

namespace ZEZ_KAR2204 {

AlarmWarningServer::AlarmWarningServer(Signaller& controller, std::shared_ptr<ConfDb> active)
    : alarmDb(std::make_shared<AWSZez>(controller, std::move(active))) {}

AlarmWarningServer::~AlarmWarningServer() = default;

void AlarmWarningServer::init(std::shared_ptr<Signaller> signalProcessorServer,
                              std::shared_ptr<Signaller> serviceToolServer,
                              std::shared_ptr<Signaller> panelServer,
                              std::shared_ptr<Signaller> concentrationRelay,
                              std::shared_ptr<Signaller> systemRequestServer,
                              std::shared_ptr<Signaller> dateTimeService) {
    alarmDb->init(signalProcessorServer, serviceToolServer, panelServer, concentrationRelay,
                  systemRequestServer, dateTimeService, this);
    alarmDb->bind(std::make_shared<DirectConnection>(
        Signal::ANY, [this](Var value, unsigned short id) { forwardSignal(id, value); }));
}

void AlarmWarningServer::start() {
    alarmDb->start();
}

void AlarmWarningServer::quit() {
    alarmDb->quit();
}

} // namespace ZEZ_KAR2204
