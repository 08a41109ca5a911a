/*
 * Drives the controller link from a repeating timer. init wires the link's calls into hooks and
 * starts the timer, whose timeouts reach procesTimer through a queued connection. While the last
 * control step reported ProtocolStarted, a tick first requests the parameters and waits for them;
 * it then runs the next control step and the edit-timeout check. The state saved by one tick thus
 * steers the next.
 */
#include "lcpApp.h"

#include "LcpAppIf.h"

#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "toolbox/Utils.h"

#include <chrono>

lcpApp::lcpApp() {
    setName("LcpApp");
    LogName("lcpApp");
}

lcpApp::~lcpApp() {
    if (timer)
        timer->stop();
}

void lcpApp::quit() {
    Task::quit();
    if (timer) {
        timer->stop();
        timer->unbindAll();
    }
}

std::uint64_t lcpApp::now() const {
    if (hooks.nowMs)
        return hooks.nowMs();
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void lcpApp::initHooks(Hooks h) {
    hooks = std::move(h);
}

void lcpApp::init(std::function<int()> control, std::shared_ptr<LcpAppIf> l, TimerPool* pool) {
    link = std::move(l);
    Hooks h;
    h.control = std::move(control);
    LcpAppIf* raw = link.get();
    h.getAllParams = [raw] { raw->SignalGetAllParams(); };
    h.paramsReceived = [raw] { return raw->getParamsRecived(); };
    h.afterTick = [raw] { raw->checkEditTimeout(); };
    initHooks(std::move(h));

    timer = std::make_shared<Timer>("lcpApp", pool ? pool : TimerPool::instance());
    // The object must already be owned by a shared_ptr, or shared_from_this throws. The handler
    // holds a weak pointer, so a timeout delivered after destruction does nothing.
    std::weak_ptr<lcpApp> self = weak_from_this();
    timer->bind(std::make_shared<QueuedConnection>(Signal::TIMEOUT, shared_from_this(),
                                                   [self](Var v, unsigned short) {
                                                       if (std::shared_ptr<lcpApp> me = self.lock())
                                                           me->procesTimer(v.toInt32Type());
                                                   }));
    // Set after initHooks, which replaces the whole set of hooks.
    hooks.setPeriod = [this](std::uint32_t ms) {
        timer->stop();
        timer->setTimeout(ms);
        timer->start();
    };
    timer->setTimeout(FastPeriodMs);
    timer->setRepeat(true);
    timer->start();
}

void lcpApp::procesTimer(int) {
    // Measured from the end of the last control step: with a period of 1000 and a slack of 100,
    // say, a timeout less than 900 ms after it is dropped.
    if (controlled && now() + PeriodSlackMs < lastControlMs + periodMs)
        return; // queued up behind a longer tick
    if (lastControlState == ProtocolStarted) {
        if (!slowPeriodSet) {
            slowPeriodSet = true;
            periodMs = SlowPeriodMs;
            if (hooks.setPeriod)
                hooks.setPeriod(SlowPeriodMs);
        }
        hooks.getAllParams();
    }
    // Control does not run again until the parameters are in; timeouts can queue up during this
    // wait.
    for (unsigned n = 0; !hooks.paramsReceived() && lastControlState == ProtocolStarted;) {
        ZELLogMsg(LogToStderr, "LCP waiting to recive parameters from zez ");
        if (n % 10 == 0) {
            ++n;
        } else {
            hooks.getAllParams();
            n = 1;
        }
        if (hooks.sleepS)
            hooks.sleepS(1);
        else
            ZELsleep(1);
    }
    lastControlState = hooks.control();
    controlled = true;
    lastControlMs = now();
    if (hooks.afterTick)
        hooks.afterTick();
}
