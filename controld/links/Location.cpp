/*
 * Starts and stops a repeating timer as two GPS parameters change. init queues the timer's ticks,
 * the position requests and the parameter changes onto the service's own task, where the tick and
 * request handlers just print a notice.
 */
#include "Location.h"

#include "EventLogCommon.h"
#include "basis/Signal.h"
#include "setstore/ConfDb.h"

#include <cstdio>
#include <utility>

Location::Location(TimerPool* pool) : updateTimer("Location", pool ? pool : TimerPool::instance()) {
    setName("Location");
}

Location::~Location() {
    quit();
}

void Location::quit() {
    Task::quit();
    updateTimer.stop();
    updateTimer.unbindAll();
    // handleParamChange dereferences `parameters` unchecked on the task, so the reset must follow
    // the end of the task.
    parameters.reset();
}

void Location::init(std::shared_ptr<Signaller> source, std::shared_ptr<ConfDb> params) {
    // Unlike shared_from_this, this yields null instead of throwing when no shared pointer owns
    // the service.
    const std::shared_ptr<Location> self = weak_from_this().lock();
    if (!self)
        return;
    updateTimer.setRepeat(true);
    updateTimer.setTimeout(UpdatePeriodMs);
    ZEZ_KAR2204::bindQueued(updateTimer, Signal::TIMEOUT, self,
                            [this](const Var&) { updateGPSLocation(); });
    if (source)
        ZEZ_KAR2204::bindQueued(*source, Signal::USER_ZEZ_GET_LOCATION, self,
                                [this](const Var&) { handleGetLocation(); });
    parameters = std::move(params);
    if (parameters)
        ZEZ_KAR2204::bindQueued(*parameters, Signal::PARAMETER_CHANGED_ID, self,
                                [this](const Var& v) { handleParamChange(static_cast<short>(v)); });
}

// Either switch decides on its own: the last one changed wins, whatever the other holds.
void Location::handleParamChange(short id) {
    if (id != ConfDb::GPSEnabled && id != ConfDb::GPSStatus)
        return;
    // GPSEnabled turning true starts the timer, and GPSStatus turning false then stops it although
    // GPSEnabled still holds true.
    if (parameters->getValue(id).toBoolType())
        updateTimer.start();
    else
        updateTimer.stop();
}

void Location::updateGPSLocation() {
    std::fputs("updateGPSLocation unused\n", stderr);
}

void Location::handleGetLocation() {
    std::fputs("updateGPSLocation unused\n", stderr);
}
