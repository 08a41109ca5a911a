#pragma once

#include "basis/LogLimiter.h"
#include "basis/RequestOrigin.h"
#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Timer.h"

#include <memory>
#include <string>
#include <vector>

class ConfDb;
struct ZELToolResult;

// The date and time service: sets the system clock on request of the service tool or the
// panel, reports clock moves to the alarm database, answers time queries, asks the command
// runner to copy the system time into the hardware clock (after every set and once an hour)
// and switches network time synchronisation after the time-source settings.
//
// All handlers run on the service's own task; the timers reach it through queued connections.
class DateTime : public Task, public Signaller, public std::enable_shared_from_this<DateTime> {
public:
    DateTime();
    ~DateTime() override;

    void init(std::shared_ptr<Signaller> server, std::shared_ptr<Signaller> panel,
              std::shared_ptr<ConfDb> parameters);

    void handleSetDateTime(int time);
    void handleGetDateTime();
    void sendDateAck();
    // The acknowledgement timer: answers every clock setting that waits, each to its asker.
    void sendSettingAcks();
    void updateHWTime();
    void setUpdateNTPEnabled();
    void handleParamChange(short id);
    void delayedSync();

    bool ntpAvailable() const { return ntpAvail; }

private:
    Timer ackTimer;
    Timer hourlyTimer;
    Timer gpsTimer;
    ZELToolResult runLimited(const std::string& tool, const std::vector<std::string>& args);
    bool startTimeSync();

    bool ntpAvail = false;
    std::shared_ptr<ConfDb> parameters;
    // The origins of the clock settings not yet answered (the service's task only).
    std::vector<std::shared_ptr<RequestOrigin>> settingAskers;
    // The lines of the tools that fail the same way each time (runLimited).
    LogLimiter setenvFailures;
    LogLimiter systemctlFailures;
    LogLimiter lookupFailures;
};
