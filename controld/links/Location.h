#pragma once

#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Timer.h"

#include <memory>

class ConfDb;

// The controller's place for the device position from a GPS receiver. While GPS is switched on
// and reported ready (GPSEnabled, GPSStatus) a timer asks for a position update every 2 s, and
// the service tool may ask for the position (USER_ZEZ_GET_LOCATION). No receiver is attached:
// both only print a notice and nothing answers the request, so records carry no position (four
// NaN). The controller does not create this service.
//
// All handlers run on the service's own task; the timer and the signals reach it through
// queued connections.
class Location : public Task, public Signaller, public std::enable_shared_from_this<Location> {
public:
    static constexpr int UpdatePeriodMs = 2000;

    // The timer of the process pool, unless a pool is given (tests tick one by hand).
    explicit Location(TimerPool* pool = nullptr);
    ~Location() override;

    // Binds the timer, `source`'s position request and the parameter set's changes; the timer
    // stays stopped until a GPS parameter switches it on. Needs the service to be owned by a
    // shared pointer (otherwise nothing is bound).
    void init(std::shared_ptr<Signaller> source, std::shared_ptr<ConfDb> parameters);
    // Ends the task, then lets go of the timer's binding and the parameter set, which hold
    // the service.
    void quit() override;

    void handleParamChange(short id);
    void updateGPSLocation();
    void handleGetLocation();

private:
    Timer updateTimer;
    std::shared_ptr<ConfDb> parameters;
};
