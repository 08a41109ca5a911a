#pragma once

// The sampling sequence driven through seeded random sequences of steps (point alarms and
// clears, Reset Alarms, enable changes, stops and starts, also a start while stopping) at
// random moments of the period, with its invariants checked after every step.
//
// Each step is applied only once the mode loop waits for something the test drives (a timer of
// the hand-driven pool, or a request in standby), so that a seed gives the same sequence of
// states on every run. A failure names its seed and lists the steps up to it; the environment
// variable ZEL_SEQUENCE_SEED replays one seed, ZEL_SEQUENCE_COUNT runs another number of them.
//
// The harness plays the controller: it sends the point alarms itself. A subclass may put the
// controller's alarm rules in its place (alarmStep, afterMove, extraCheck).

#include "SigprocTestKit.h"

#include "probes/zuzuviZov.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sequencetest {

using namespace sptest;
using sigprocd::speApp;

constexpr int kPoints = speApp::kPoints;

// The settling and sampling times of a harness, in ticks of the pool.
struct PeriodTicks {
    int settling = 3;
    int sampling = 7;
};

// A hand-driven pool that tells when the mode loop starts its settling or sampling timer, and
// when that timer falls due.
class WatchedPool : public TimerPool {
public:
    explicit WatchedPool(PeriodTicks period) : period(period) {}
    // Called after each start it counts; set before any timer is started.
    std::function<void()> onStart;
    struct Start {
        unsigned count = 0;
        uint32_t due = Timer::Stopped;
        int ticks = 0; // the timer's length
    };
    Start last() {
        std::lock_guard<std::mutex> lock(mutex);
        return latest;
    }

protected:
    void wakeBy(uint32_t tick) override {
        const int length = static_cast<int>(tick - ticks());
        if (length != period.settling && length != period.sampling)
            return; // the refresh timer, the link's retries, the alarm rules' delays
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++latest.count;
            latest.due = tick;
            latest.ticks = length;
        }
        if (onStart)
            onStart();
    }

private:
    const PeriodTicks period;
    std::mutex mutex;
    Start latest;
};

// What sigprocd emitted and was told that the invariants look at, in order; the harness adds
// the bounds of each run (the loop entering a start, the sequence back in standby).
struct Emitted {
    enum Kind { Sampling, AverageReady, AverageValue, RunBound, Alarm, Cleared } kind;
    int number;  // point, or 0
    float value; // AverageValue
};

// The kit's quick settings, with standby passes of a millisecond (a step that ends in standby
// waits for one) and one look for the first ADC samples (a restart costs no more).
inline sigprocd::SpeSettings sequenceSettings(TimerPool* pool, const std::string& socket) {
    sigprocd::SpeSettings s = quickSettings(pool, socket);
    s.standbyIdleLookMs = 1;
    s.adcWaitPasses = 1;
    return s;
}

inline long fromEnvironment(const char* name, long otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : otherwise;
}

class SequenceHarness : public ::testing::Test {
protected:
    explicit SequenceHarness(const std::string& socket, PeriodTicks period = PeriodTicks(),
                             bool restarts = false)
        : restarts(restarts), socketPath(socket), period(period), pool(period), controller(socket),
          app(std::make_shared<speApp>(sequenceSettings(&pool, socket))) {
        pool.onStart = [this] { notifyMoved(); };
    }

    void SetUp() override { ASSERT_TRUE(startApp()); }
    void TearDown() override {
        stopApp();
        zuzuviZov::setEnabled(false);
    }

    // Binds the harness to the application, starts it as the program does and gives it the
    // controller's parameters; then the loop runs on a thread of its own.
    bool startApp() {
        auto record = [this](Emitted::Kind kind) {
            return [this, kind](Var v, unsigned short id) {
                Emitted e{kind, 0, 0.0f};
                if (kind == Emitted::AverageValue)
                    e.value = id == Signal::SPE_ZEZ_TEMPERATURE_AVG
                                  ? decodeMeasured<Temperature>(v).second
                                  : decodeMeasured<Concentration>(v).second;
                else
                    e.number = v.toInt32Type();
                push(e);
            };
        };
        app->bind(std::make_shared<DirectConnection>(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING,
                                                     record(Emitted::Sampling)));
        app->bind(std::make_shared<DirectConnection>(Signal::SPE_ZEZ_TPA_AVG_READY,
                                                     record(Emitted::AverageReady)));
        app->bind(std::make_shared<DirectConnection>(Signal::SPE_ZEZ_TEMPERATURE_AVG,
                                                     record(Emitted::AverageValue)));
        app->bind(std::make_shared<DirectConnection>(Signal::SPE_ZEZ_CONCENTRATION_AVG,
                                                     record(Emitted::AverageValue)));
        // The start that a step gives while the stop it gave is being carried out.
        std::weak_ptr<speApp> self = app;
        app->bind(std::make_shared<DirectConnection>(
            Signal::SPE_ZEZ_MODEREADY, [this, self](Var v, unsigned short) {
                if (v.toInt32Type() == sigprocd::STOPPING && startWhileStopping.exchange(false))
                    if (auto a = self.lock())
                        a->startSensing();
            }));
        bindApp();
        app->init();
        if (!eventually([&] { return controller.connected(); }))
            return false;
        param(5350, Var(false));
        param(5360, Var(false));
        param(5340, Var(false));
        param(5110, Var(period.settling * static_cast<int>(TimerPool::TickMs)));
        param(5100, Var(period.sampling * static_cast<int>(TimerPool::TickMs)));
        moreParameters();
        // As the program does once its parameters have come, before its first period.
        app->reportInputs();
        app->initSensors();
        app->start();
        stopLoop.store(false);
        loop = std::thread([this] {
            while (!stopLoop.load()) {
                const int before = app->mode();
                if (before == sigprocd::STARTING)
                    push({Emitted::RunBound, 0, 0.0f}); // a run begins
                app->modePass();
                {
                    std::lock_guard<std::mutex> lock(stepMutex);
                    if (before == sigprocd::STANDBY && app->mode() == sigprocd::STANDBY)
                        ++idlePasses;
                }
                notifyMoved();
            }
        });
        return true;
    }
    // Ends the loop and the application's threads.
    void stopApp() {
        if (loop.joinable()) {
            stopLoop.store(true);
            app->stopSensing();
            for (int i = 0; i < 20 && !idleNow(); ++i)
                pool.handleWakeUp();
            loop.join();
        }
        app->shutdown();
    }
    // The program started again: a new application on the same instrument, whose outputs
    // start at 0. The controller gives it its parameters and every point alarm it holds.
    bool restartApp() {
        stopApp();
        app.reset();
        app = std::make_shared<speApp>(sequenceSettings(&pool, socketPath));
        if (!startApp())
            return false;
        for (int p = 1; p <= kPoints; ++p) {
            enable(p, enabled[p - 1]);
            if (alarmed[p - 1])
                sendAlarm(p, true);
        }
        push({Emitted::RunBound, 0, 0.0f});
        return true;
    }

    void param(short id, const Var& value) {
        app->handleParam(ParameterValueRecord(id, value).toVar());
    }
    bool idleNow() { return app->mode() == sigprocd::STANDBY; }
    bool measuringNow() {
        const int m = app->mode();
        return m == sigprocd::STARTING || m == sigprocd::SENSING;
    }
    void push(const Emitted& e) {
        std::lock_guard<std::mutex> lock(emittedMutex);
        emitted.push_back(e);
    }
    std::vector<Emitted> emittedSoFar() {
        std::lock_guard<std::mutex> lock(emittedMutex);
        return emitted;
    }

    // A point alarm (or its clear) as the controller sends it.
    void sendAlarm(int p, bool on) {
        push({on ? Emitted::Alarm : Emitted::Cleared, p, 0.0f});
        app->handleTPAAlarm(on, p);
    }

    // ---- moving the loop ----

    // A step's synchronous part, then, when it `moves` the loop (a stop while measuring, a
    // start in standby), the wait for the loop to be waiting again: the other steps leave it
    // where it waits until the next tick.
    template <class Act> bool step(bool moves, Act act) {
        unsigned timerBefore;
        unsigned idleBefore;
        {
            std::lock_guard<std::mutex> lock(stepMutex);
            timerBefore = pool.last().count;
            idleBefore = idlePasses.load();
            act();
        }
        const bool ok = !moves || settled(timerBefore, idleBefore);
        afterMove();
        return ok;
    }
    // Any thread: the loop has started a timer or ended a pass.
    void notifyMoved() {
        { std::lock_guard<std::mutex> lock(movedMutex); }
        moved.notify_all();
    }
    // Waits until the loop started a new timer or made a standby pass.
    bool settled(unsigned timerCount, unsigned idleCount) {
        std::unique_lock<std::mutex> lock(movedMutex);
        const bool ok = moved.wait_for(lock, 10s, [&] {
            return pool.last().count != timerCount || idlePasses.load() != idleCount;
        });
        lock.unlock();
        if (ok && idleNow())
            push({Emitted::RunBound, 0, 0.0f});
        return ok;
    }
    // Ticks the pool `n` times; each tick that ends the running timer waits for the loop.
    bool advance(int n) {
        for (int i = 0; i < n; ++i) {
            const WatchedPool::Start running = pool.last();
            unsigned idleBefore;
            {
                std::lock_guard<std::mutex> lock(stepMutex);
                idleBefore = idlePasses.load();
            }
            pool.handleWakeUp();
            if (!idleNow() && running.due != Timer::Stopped && pool.ticks() == running.due) {
                if (!settled(running.count, idleBefore))
                    return false;
            }
            afterMove();
        }
        return true;
    }

    // ---- what a subclass may put in ----

    // The alarm steps: 0 raise on p, 1 clear p, 2 Reset Alarms. Returns whether the loop came
    // to a wait; `what` names the step.
    virtual bool alarmStep(int which, int p, std::string& what) {
        switch (which) {
        case 0:
            what = "alarm " + std::to_string(p);
            return step(false, [&] {
                if (!alarmed[p - 1])
                    sendAlarm(p, true);
            });
        case 1:
            what = "clear " + std::to_string(p);
            return step(false, [&] {
                if (alarmed[p - 1])
                    sendAlarm(p, false);
            });
        default:
            what = "Reset Alarms";
            return step(false, [&] {
                for (int q = 1; q <= kPoints; ++q)
                    if (alarmed[q - 1])
                        sendAlarm(q, false);
            });
        }
    }
    // A point enabled or disabled in the active set.
    virtual void enable(int p, bool on) { param(static_cast<short>(5200 + 10 * (p - 1)), Var(on)); }
    // Each new application, before its init(): what else the test binds on it.
    virtual void bindApp() {}
    // Each new application: parameters of the subclass's own, after the harness's.
    virtual void moreParameters() {}
    // Whether sigprocd keeps p out of service on its own (a tripping relay input).
    virtual bool heldOutBySignalProcessor(int /*p*/) const { return false; }
    // The restart step (`which` is 0 or 1, at random): sigprocd restarts.
    virtual bool restartStep(int /*which*/, std::string& what) {
        what = "sigprocd restarts";
        return restartApp();
    }
    // After every step and tick, on the test's thread.
    virtual void afterMove() {}
    // More invariants; the first broken one, or "".
    virtual std::string extraCheck() { return ""; }
    // Back to the start of a sequence once the sequence stands still in standby.
    virtual void clearAll() {
        step(false, [&] {
            for (int q = 1; q <= kPoints; ++q)
                if (alarmed[q - 1])
                    sendAlarm(q, false);
        });
    }

    // ---- the invariants ----

    struct Checker {
        int announced = 0;        // the point of the period now going, 0 outside a run
        bool interrupted = false; // an alarm took it out since its announcement
        int records = 0;          // records of the period now going
        size_t seen = 0;          // emitted entries looked at
    };

    bool inService(int p) const {
        return enabled[p - 1] && !alarmed[p - 1] && !heldOutBySignalProcessor(p);
    }
    bool anyInService() const {
        for (int p = 1; p <= kPoints; ++p)
            if (inService(p))
                return true;
        return false;
    }

    // Returns the first broken invariants, or an empty text.
    std::string check() {
        const std::vector<Emitted> all = emittedSoFar();
        std::ostringstream why;
        for (; c.seen < all.size(); ++c.seen) {
            const Emitted& e = all[c.seen];
            switch (e.kind) {
            case Emitted::Sampling:
                if (c.announced != 0 && c.records != 1)
                    why << "the period of point " << c.announced << " ended with " << c.records
                        << " records; ";
                if (!inService(e.number))
                    why << "point " << e.number << " announced while out of service; ";
                c.announced = e.number;
                c.interrupted = false;
                c.records = 0;
                enableChanged = false; // the active set was applied
                break;
            case Emitted::AverageReady:
                if (e.number != c.announced)
                    why << "record labelled " << e.number << " in the period of point "
                        << c.announced << "; ";
                ++c.records;
                break;
            case Emitted::AverageValue:
                // No sensor is enabled: the averages have no value.
                if (!(e.value == speApp::kNoValue || std::isnan(e.value)))
                    why << "an average of " << e.value << " without a sensor; ";
                break;
            case Emitted::RunBound:
                c.announced = 0;
                c.records = 0;
                break;
            case Emitted::Alarm:
                alarmed[e.number - 1] = true;
                c.interrupted = c.interrupted || e.number == c.announced;
                break;
            case Emitted::Cleared:
                alarmed[e.number - 1] = false;
                break;
            }
        }
        auto& gpio = instrument.gpio;
        const int mode = app->mode();
        const bool measuring = measuringNow();
        if (!measuring)
            enableChanged = false;
        if (!measuring && mode != sigprocd::STANDBY)
            why << "waiting in mode " << mode << "; ";
        int open = 0;
        for (int p = 1; p <= kPoints; ++p) {
            const int valve = gpio.output(speApp::kValveGpios[p - 1]);
            const int pump = gpio.output(speApp::kPumpGpios[p - 1]);
            open += valve == 1;
            if (alarmed[p - 1] && (valve != 0 || pump != 0))
                why << "point " << p << " in alarm with valve " << valve << " pump " << pump
                    << "; ";
            if (!measuring && (valve != 0 || pump != 0))
                why << "point " << p << " in standby with valve " << valve << " pump " << pump
                    << "; ";
            if (valve == 1 && p != c.announced)
                why << "valve " << p << " open while point " << c.announced << " is sampled; ";
            if (measuring && !enableChanged && pump != (inService(p) ? 1 : 0))
                why << "pump " << p << " is " << pump << "; ";
        }
        if (open > 1)
            why << open << " valves open; ";
        if (measuring && c.announced != 0 && !c.interrupted) {
            const int p = c.announced;
            if (gpio.output(speApp::kValveGpios[p - 1]) != 1 ||
                gpio.output(speApp::kPumpGpios[p - 1]) != 1)
                why << "point " << p << " sampled with valve "
                    << gpio.output(speApp::kValveGpios[p - 1]) << " pump "
                    << gpio.output(speApp::kPumpGpios[p - 1]) << "; ";
        }
        why << extraCheck();
        return why.str();
    }

    // One seeded sequence; the first broken invariant with the steps up to it, or "".
    std::string runSequence(uint32_t seed, int steps) {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        std::ostringstream log;
        auto fail = [&](const std::string& why) {
            std::ostringstream out;
            out << "seed " << seed << ": " << why << "\nsteps:\n" << log.str();
            return out.str();
        };

        // From standby with no alarm: a random set of enabled points.
        c = Checker();
        c.seen = emittedSoFar().size();
        alarmed.fill(false);
        enableChanged = false;
        std::string setup = "enabled";
        for (int p = 1; p <= kPoints; ++p) {
            enabled[p - 1] = pick(4) != 0;
            enable(p, enabled[p - 1]);
            if (enabled[p - 1])
                setup += " " + std::to_string(p);
        }
        log << "  " << setup << "\n";
        // The previous sequence ended with every point cleared: sigprocd holds none out.
        for (int p = 1; p <= kPoints; ++p)
            if (app->point(p - 1).getAlarm())
                return fail("point " + std::to_string(p) + " still in alarm from before");

        for (int s = 0; s < steps; ++s) {
            const bool measuring = measuringNow();
            const int p = 1 + pick(kPoints);
            const int kind = pick(100);
            bool ok = true;
            bool expectRun = false;  // a start to be carried out
            bool expectIdle = false; // a stop to be carried out
            std::string what;
            if (kind < 30) {
                const int n = 1 + pick(period.sampling + period.settling);
                what = "tick x" + std::to_string(n);
                ok = advance(n);
            } else if (kind < 40) {
                what = "to the period end";
                const unsigned before = pool.last().count;
                for (int i = 0; i < 2 * (period.sampling + period.settling) && ok; ++i) {
                    ok = advance(1);
                    if (pool.last().count != before && pool.last().ticks == period.settling)
                        break;
                    if (idleNow())
                        break;
                }
            } else if (kind < 53) {
                ok = alarmStep(0, p, what);
            } else if (kind < 62) {
                ok = alarmStep(1, p, what);
            } else if (kind < 67) {
                ok = alarmStep(2, p, what);
            } else if (kind < 77) {
                const bool on = !enabled[p - 1];
                what = std::string(on ? "enable " : "disable ") + std::to_string(p);
                ok = step(false, [&] {
                    enable(p, on);
                    enabled[p - 1] = on;
                });
                enableChanged = enableChanged || measuring;
            } else if (kind < 85) {
                what = "stop";
                ok = step(measuring, [&] { app->stopSensing(); });
                expectIdle = true;
            } else if (kind < 94) {
                what = "start";
                expectRun = !measuring && anyInService();
                expectIdle = !measuring && !anyInService();
                ok = step(!measuring, [&] { app->startSensing(); });
            } else if (kind < 97 && restarts) {
                ok = restartStep(pick(2), what);
            } else {
                what = "stop, start while stopping";
                expectRun = measuring && anyInService();
                ok = step(measuring, [&] {
                    startWhileStopping.store(measuring);
                    app->stopSensing();
                });
                startWhileStopping.store(false);
            }
            log << "  " << s << ": " << what << "\n";
            if (!ok)
                return fail("the loop did not come to a wait");
            const int now = app->mode();
            if (expectRun && !measuringNow())
                return fail("a start was not carried out (mode " + std::to_string(now) + ")");
            if (expectIdle && now != sigprocd::STANDBY)
                return fail("a stop was not carried out (mode " + std::to_string(now) + ")");
            if (const std::string why = check(); !why.empty())
                return fail(why);
        }

        // Back to standby with no alarm for the next sequence.
        log << "  final stop\n";
        if (!step(measuringNow(), [&] { app->stopSensing(); }))
            return fail("the final stop did not come to a wait");
        if (const std::string why = check(); !why.empty())
            return fail(why);
        clearAll();
        check();
        return "";
    }

    // The fixed seeds, or the one of ZEL_SEQUENCE_SEED.
    void runSeeds(uint32_t firstSeed, long defaultCount, int steps) {
        const long only = fromEnvironment("ZEL_SEQUENCE_SEED", -1);
        const long count = only >= 0 ? 1 : fromEnvironment("ZEL_SEQUENCE_COUNT", defaultCount);
        for (long i = 0; i < count; ++i) {
            const uint32_t seed =
                only >= 0 ? static_cast<uint32_t>(only) : firstSeed + static_cast<uint32_t>(i);
            const std::string failure = runSequence(seed, steps);
            ASSERT_TRUE(failure.empty()) << failure;
        }
    }

    const bool restarts; // the steps include restarts of the program
    const std::string socketPath;
    const PeriodTicks period;
    WatchedPool pool;
    Instrument instrument;
    FakeController controller;
    std::shared_ptr<speApp> app;
    std::thread loop;
    std::atomic<bool> stopLoop{false};
    std::atomic<bool> startWhileStopping{false};
    // Held by a step's synchronous part and by the loop's count of standby passes, so that a
    // pass counts only when it began and ended in standby after the step.
    std::mutex stepMutex;
    std::atomic<unsigned> idlePasses{0}; // changed under stepMutex
    std::mutex movedMutex;
    std::condition_variable moved;
    std::mutex emittedMutex;
    std::vector<Emitted> emitted;

    // The sequence now run (test thread).
    Checker c;
    std::array<bool, kPoints> enabled{};
    std::array<bool, kPoints> alarmed{}; // as sigprocd was told
    bool enableChanged = false;          // while measuring, since the active set was applied
};

} // namespace sequencetest
