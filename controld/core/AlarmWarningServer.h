#pragma once

#include "ForwardSignaller.h"
#include "setstore/AWSZez.h"
#include "setstore/AWSZezHelper.h"

#include <memory>

class ConfDb;

namespace ZEZ_KAR2204 {

// The alarm server. This is its place in the controller's wiring only: it owns the alarm
// database, re-emits the database's signals on its own signaller and starts and quits the
// database's task; it applies no alarm rule.
class AlarmWarningServer : public AWSZezHelper,
                           public ForwardSignaller,
                           public std::enable_shared_from_this<AlarmWarningServer> {
public:
    AlarmWarningServer(Signaller& controller, std::shared_ptr<ConfDb> active);
    ~AlarmWarningServer() override;

    void init(std::shared_ptr<Signaller> signalProcessorServer,
              std::shared_ptr<Signaller> serviceToolServer, std::shared_ptr<Signaller> panelServer,
              std::shared_ptr<Signaller> concentrationRelay,
              std::shared_ptr<Signaller> systemRequestServer,
              std::shared_ptr<Signaller> dateTimeService);

    void start() override;
    void quit() override;
    unsigned long GetNoAlarms() override { return 34; }
    unsigned long GetNoWarnings() override { return 5; }
    unsigned long GetTimeSetupAlarm() override { return 0; }
    unsigned long GetWarningValueWarning() override { return 0; }
    unsigned long GetAlarmValueAlarm() override { return 29; }
    unsigned long GetLcpAlarm() override { return 1; }
    unsigned long GetMemoryFragAlarm() override { return 4; }
    void WhenParameterChanged(std::shared_ptr<ConfDb>, short) override {}
    void WhenReadConfig(std::shared_ptr<ConfDb>) override {}
    void WhenSpePressure(Var) override {}
    void WhenSpeTemperature(Var) override {}
    void WhenNewConcentration(Var) override {}

    std::shared_ptr<AWSZez> alarmDb;
};

} // namespace ZEZ_KAR2204
