#pragma once

// paneld's application task: advances the panel link state machine by calling the panel
// library's control() on a timer, and holds the panel back (inside one tick) until the
// controller has delivered the whole active parameter set.
//
// Threads: every tick runs on the task's thread ("LcpApp"); the timer's TIMEOUT reaches it
// through a queued connection. lastControlState, slowPeriodSet and the time of the last
// control() call are touched only there.
//
// Ticks that queued up while a tick waited for the parameters are coalesced: a tick that
// comes less than one period after the last control() call is skipped, so the link watchdog
// never sees two calls without time between them (which reads as a silent panel).

#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Timer.h"

#include <cstdint>
#include <functional>
#include <memory>

class LcpAppIf;

class lcpApp : public Task, public Signaller, public std::enable_shared_from_this<lcpApp> {
public:
    static constexpr std::uint32_t FastPeriodMs = 150;
    static constexpr std::uint32_t SlowPeriodMs = 3000;
    static constexpr int ProtocolStarted = 5;
    // A tick this close to a full period after the last call still counts as on time (the
    // timer pool ticks every 50 ms).
    static constexpr std::uint32_t PeriodSlackMs = 100;

    // What a tick calls, so that it can be driven without a panel, a controller or a clock.
    struct Hooks {
        std::function<int()> control;       // the panel library's control()
        std::function<void()> getAllParams; // LcpAppIf::SignalGetAllParams
        std::function<bool()> paramsReceived;
        std::function<void()> afterTick;              // once per tick that called control()
        std::function<void(unsigned)> sleepS;         // null: ZELsleep
        std::function<std::uint64_t()> nowMs;         // monotonic; null: the steady clock
        std::function<void(std::uint32_t)> setPeriod; // null: the timer's
    };

    lcpApp();
    ~lcpApp() override;

    // Main thread, after LcpAppIf::init and before the task starts: stores the control
    // function and the link, creates the timer "lcpApp" (on the given pool, null: the process
    // pool), binds it to procesTimer and starts it with 150 ms.
    void init(std::function<int()> control, std::shared_ptr<LcpAppIf> link,
              TimerPool* pool = nullptr);
    // Without a timer: the tick calls exactly these (tests).
    void initHooks(Hooks hooks);

    // Ends the task (everything queued before still runs), then stops the timer and unbinds
    // it: its connection no longer holds the task, and the last owner frees it.
    void quit() override;

    // The control tick; the argument is not used.
    void procesTimer(int);

    int lastState() const { return lastControlState; }
    bool slowPeriod() const { return slowPeriodSet; }

private:
    std::uint64_t now() const;

    Hooks hooks;
    std::shared_ptr<LcpAppIf> link;
    std::shared_ptr<Timer> timer;
    int lastControlState = 0;
    bool slowPeriodSet = false;
    std::uint32_t periodMs = FastPeriodMs;
    bool controlled = false; // control() was called at least once
    std::uint64_t lastControlMs = 0;
};
