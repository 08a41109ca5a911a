#include "EventLog.h"

namespace ZEZ_KAR2204 {

EventLog::EventLog(Signaller& controller, std::shared_ptr<ConfDb> activeSet)
    : controller(controller), activeSet(std::move(activeSet)) {
    setName("Event Log");
}

EventLog::~EventLog() = default;

void EventLog::init(std::shared_ptr<Signaller>, std::shared_ptr<Signaller>,
                    std::shared_ptr<Signaller>, std::shared_ptr<Signaller>) {}

} // namespace ZEZ_KAR2204
