#pragma once

#include "basis/Signaller.h"
#include "basis/Task.h"

#include <memory>

class ConfDb;

namespace ZEZ_KAR2204 {

// The event-log service. This is its place in the controller's wiring only: constructed,
// initialised and started like the real service, it writes nothing.
class EventLog : public Task, public Signaller, public std::enable_shared_from_this<EventLog> {
public:
    EventLog(Signaller& controller, std::shared_ptr<ConfDb> activeSet);
    ~EventLog() override;

    void init(std::shared_ptr<Signaller> serviceTool, std::shared_ptr<Signaller> panel,
              std::shared_ptr<Signaller> alarmServer, std::shared_ptr<Signaller> measurementLog);

private:
    Signaller& controller;
    std::shared_ptr<ConfDb> activeSet;
};

} // namespace ZEZ_KAR2204
