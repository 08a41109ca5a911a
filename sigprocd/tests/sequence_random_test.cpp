// The sampling sequence driven through seeded random sequences of point alarms and clears,
// Reset Alarms, enable changes, stops and starts (also a start while stopping) at random
// moments of the period, with the invariants checked after every step. The test plays the
// controller: it raises and clears the point alarms as the alarm rules send them.
//
// Each step is applied only once the mode loop waits for something the test drives (a timer of
// the hand-driven pool, or a request in standby), so that a seed gives the same sequence of
// states on every run. A failure names its seed and lists the steps up to it; the environment
// variable ZEL_SEQUENCE_SEED replays one seed, ZEL_SEQUENCE_COUNT runs more of them.

#include "SigprocTestKit.h"

#include "probes/zuzuviZov.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Own namespace: this file shares a translation unit with its neighbours in the unity build.
namespace sequence_random_test {

namespace {

using namespace sptest;
using sigprocd::speApp;

constexpr int kPoints = speApp::kPoints;
constexpr int kSettlingMs = 150; // 3 ticks
constexpr int kSamplingMs = 350; // 7 ticks
constexpr int kSettlingTicks = kSettlingMs / static_cast<int>(TimerPool::TickMs);
constexpr int kSamplingTicks = kSamplingMs / static_cast<int>(TimerPool::TickMs);

// A hand-driven pool that tells when the mode loop starts its settling or sampling timer, and
// when that timer falls due.
class WatchedPool : public TimerPool {
public:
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
        if (length != kSettlingTicks && length != kSamplingTicks)
            return; // the refresh timer, the link's retries
        std::lock_guard<std::mutex> lock(mutex);
        ++latest.count;
        latest.due = tick;
        latest.ticks = length;
    }

private:
    std::mutex mutex;
    Start latest;
};

// What sigprocd emitted that the invariants look at, in the order of emission; the test adds
// the bounds of each run (the loop entering a start, the sequence back in standby).
struct Emitted {
    enum Kind { Sampling, AverageReady, AverageValue, RunEnded } kind;
    int number;  // point, or 0
    float value; // AverageValue
};

// The kit's quick settings, with standby passes of a millisecond: a step in standby waits for
// one.
sigprocd::SpeSettings settings(TimerPool* pool) {
    sigprocd::SpeSettings s = quickSettings(pool, "/tmp/sp_sequence");
    s.standbyIdleLookMs = 1;
    return s;
}

class SequenceRandomTest : public ::testing::Test {
protected:
    SequenceRandomTest()
        : controller("/tmp/sp_sequence"),
          app(std::make_shared<speApp>(settings(&pool))) {}

    void SetUp() override {
        auto record = [this](Emitted::Kind kind) {
            return [this, kind](Var v, unsigned short id) {
                Emitted e{kind, 0, 0.0f};
                if (kind == Emitted::AverageValue)
                    e.value = id == Signal::SPE_ZEZ_TEMPERATURE_AVG
                                  ? decodeMeasured<Temperature>(v).second
                                  : decodeMeasured<Concentration>(v).second;
                else
                    e.number = v.toInt32Type();
                std::lock_guard<std::mutex> lock(emittedMutex);
                emitted.push_back(e);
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
        app->bind(std::make_shared<DirectConnection>(
            Signal::SPE_ZEZ_MODEREADY, [this](Var v, unsigned short) {
                if (v.toInt32Type() == sigprocd::STOPPING && startWhileStopping.exchange(false))
                    app->startSensing();
            }));
        app->init();
        ASSERT_TRUE(eventually([&] { return controller.connected(); }));
        param(5350, Var(false));
        param(5360, Var(false));
        param(5340, Var(false));
        param(5110, Var(kSettlingMs));
        param(5100, Var(kSamplingMs));
        app->initSensors();
        app->start();
        loop = std::thread([this] {
            while (!stopLoop.load()) {
                const int before = app->mode();
                if (before == sigprocd::STARTING) {
                    // A run begins (also one that a start while stopping began).
                    std::lock_guard<std::mutex> lock(emittedMutex);
                    emitted.push_back({Emitted::RunEnded, 0, 0.0f});
                }
                app->modePass();
                std::lock_guard<std::mutex> lock(stepMutex);
                if (before == sigprocd::STANDBY && app->mode() == sigprocd::STANDBY)
                    ++idlePasses;
            }
        });
    }
    ~SequenceRandomTest() override {
        if (loop.joinable()) {
            stopLoop.store(true);
            app->stopSensing();
            for (int i = 0; i < 20 && !idleNow(); ++i)
                pool.handleWakeUp();
            loop.join();
        }
        zuzuviZov::setEnabled(false);
        app->shutdown();
    }

    void param(short id, const Var& value) {
        app->handleParam(ParameterValueRecord(id, value).toVar());
    }
    bool idleNow() { return app->mode() == sigprocd::STANDBY; }

    // ---- the controller's side of one sequence ----

    struct Model {
        std::array<bool, kPoints> enabled{};
        std::array<bool, kPoints> alarmed{};
        bool enableChanged = false; // since the active set was last applied
        bool inService(int p) const { return enabled[p - 1] && !alarmed[p - 1]; }
        bool anyInService() const {
            for (int p = 1; p <= kPoints; ++p)
                if (inService(p))
                    return true;
            return false;
        }
    };

    // A step's synchronous part, then the wait for the loop to be waiting again. While
    // measuring only a stop makes the loop move before the next tick; in standby every step
    // ends with a standby pass or a start.
    template <class Act> bool step(bool stops, Act act) {
        const bool moves = stops || idleNow();
        unsigned timerBefore;
        unsigned idleBefore;
        {
            std::lock_guard<std::mutex> lock(stepMutex);
            timerBefore = pool.last().count;
            idleBefore = idlePasses;
            act();
        }
        return !moves || settled(timerBefore, idleBefore);
    }
    // Waits until the loop started a new timer or made a standby pass.
    bool settled(unsigned timerCount, unsigned idleCount) {
        const bool ok = eventually(
            [&] {
                if (pool.last().count != timerCount)
                    return true;
                std::lock_guard<std::mutex> lock(stepMutex);
                return idlePasses != idleCount;
            },
            10s);
        if (ok && idleNow()) {
            std::lock_guard<std::mutex> lock(emittedMutex);
            emitted.push_back({Emitted::RunEnded, 0, 0.0f});
        }
        return ok;
    }
    // Ticks the pool `n` times; each tick that ends the running timer waits for the loop.
    bool advance(int n) {
        for (int i = 0; i < n; ++i) {
            const WatchedPool::Start running = pool.last();
            unsigned idleBefore;
            {
                std::lock_guard<std::mutex> lock(stepMutex);
                idleBefore = idlePasses;
            }
            pool.handleWakeUp();
            if (!idleNow() && running.due != Timer::Stopped && pool.ticks() == running.due) {
                if (!settled(running.count, idleBefore))
                    return false;
            }
        }
        return true;
    }

    // ---- the invariants ----

    struct Checker {
        int announced = 0;     // the point of the period now going, 0 outside a run
        bool interrupted = false; // an alarm took it out since its announcement
        int records = 0;       // records of the period now going
        size_t seen = 0;       // emitted entries looked at
    };

    // Returns the first broken invariant, or an empty text.
    std::string check(const Model& m, Checker& c) {
        std::vector<Emitted> all;
        {
            std::lock_guard<std::mutex> lock(emittedMutex);
            all = emitted;
        }
        std::ostringstream why;
        for (; c.seen < all.size(); ++c.seen) {
            const Emitted& e = all[c.seen];
            switch (e.kind) {
            case Emitted::Sampling:
                if (c.announced != 0 && c.records != 1)
                    why << "the period of point " << c.announced << " ended with " << c.records
                        << " records; ";
                if (!m.inService(e.number))
                    why << "point " << e.number << " announced while out of service; ";
                c.announced = e.number;
                c.interrupted = false;
                c.records = 0;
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
            case Emitted::RunEnded:
                c.announced = 0;
                c.records = 0;
                break;
            }
        }
        auto& gpio = instrument.gpio;
        const int mode = app->mode();
        const bool measuring = mode == sigprocd::STARTING || mode == sigprocd::SENSING;
        if (!measuring && mode != sigprocd::STANDBY)
            why << "waiting in mode " << mode << "; ";
        int open = 0;
        for (int p = 1; p <= kPoints; ++p) {
            const int valve = gpio.output(speApp::kValveGpios[p - 1]);
            const int pump = gpio.output(speApp::kPumpGpios[p - 1]);
            open += valve == 1;
            if (m.alarmed[p - 1] && (valve != 0 || pump != 0))
                why << "point " << p << " in alarm with valve " << valve << " pump " << pump
                    << "; ";
            if (!measuring && (valve != 0 || pump != 0))
                why << "point " << p << " in standby with valve " << valve << " pump " << pump
                    << "; ";
            if (valve == 1 && p != c.announced)
                why << "valve " << p << " open while point " << c.announced << " is sampled; ";
            if (measuring && !m.enableChanged && pump != (m.inService(p) ? 1 : 0))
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
        return why.str();
    }

    // One seeded sequence; the first broken invariant with the steps up to it, or "".
    std::string runSequence(uint32_t seed, int steps) {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        std::ostringstream log;
        Model m;
        Checker c;
        auto fail = [&](const std::string& why) {
            std::ostringstream out;
            out << "seed " << seed << ": " << why << "\nsteps:\n" << log.str();
            return out.str();
        };

        // From standby with no alarm: a random set of enabled points.
        std::string setup = "enabled";
        for (int p = 1; p <= kPoints; ++p) {
            m.enabled[p - 1] = pick(4) != 0;
            param(static_cast<short>(5200 + 10 * (p - 1)), Var(m.enabled[p - 1]));
            if (m.enabled[p - 1])
                setup += " " + std::to_string(p);
        }
        log << "  " << setup << "\n";
        {
            std::lock_guard<std::mutex> lock(emittedMutex);
            c.seen = emitted.size();
        }

        for (int s = 0; s < steps; ++s) {
            const int mode = app->mode();
            const bool measuring = mode == sigprocd::STARTING || mode == sigprocd::SENSING;
            const int p = 1 + pick(kPoints);
            const int kind = pick(100);
            bool ok = true;
            bool expectRun = false;  // a start to be carried out
            bool expectIdle = false; // a stop to be carried out
            std::string what;
            if (kind < 30) {
                const int n = 1 + pick(kSamplingTicks + kSettlingTicks);
                what = "tick x" + std::to_string(n);
                ok = advance(n);
            } else if (kind < 40) {
                what = "to the period end";
                const unsigned before = pool.last().count;
                for (int i = 0; i < 2 * (kSamplingTicks + kSettlingTicks) && ok; ++i) {
                    ok = advance(1);
                    if (pool.last().count != before && pool.last().ticks == kSettlingTicks)
                        break;
                    if (idleNow())
                        break;
                }
            } else if (kind < 53) {
                what = "alarm " + std::to_string(p);
                ok = step(false, [&] {
                    if (!m.alarmed[p - 1])
                        app->handleTPAAlarm(true, p);
                    m.alarmed[p - 1] = true;
                });
                c.interrupted = c.interrupted || p == c.announced;
            } else if (kind < 62) {
                what = "clear " + std::to_string(p);
                ok = step(false, [&] {
                    if (m.alarmed[p - 1])
                        app->handleTPAAlarm(false, p);
                    m.alarmed[p - 1] = false;
                });
            } else if (kind < 67) {
                what = "Reset Alarms";
                ok = step(false, [&] {
                    for (int q = 1; q <= kPoints; ++q)
                        if (m.alarmed[q - 1])
                            app->handleTPAAlarm(false, q);
                    m.alarmed.fill(false);
                });
            } else if (kind < 77) {
                const bool on = !m.enabled[p - 1];
                what = std::string(on ? "enable " : "disable ") + std::to_string(p);
                ok = step(false, [&] {
                    param(static_cast<short>(5200 + 10 * (p - 1)), Var(on));
                    m.enabled[p - 1] = on;
                });
                m.enableChanged = m.enableChanged || measuring;
            } else if (kind < 85) {
                what = "stop";
                ok = step(true, [&] { app->stopSensing(); });
                expectIdle = true;
            } else if (kind < 94) {
                what = "start";
                ok = step(false, [&] { app->startSensing(); });
                expectRun = !measuring && m.anyInService();
                expectIdle = !measuring && !m.anyInService();
            } else {
                what = "stop, start while stopping";
                ok = step(true, [&] {
                    startWhileStopping.store(measuring);
                    app->stopSensing();
                });
                startWhileStopping.store(false);
                expectRun = measuring && m.anyInService();
            }
            log << "  " << s << ": " << what << "\n";
            if (!ok)
                return fail("the loop did not come to a wait");
            const int now = app->mode();
            const bool running = now == sigprocd::STARTING || now == sigprocd::SENSING;
            // A new run, or a new period: the active set is applied again.
            {
                std::lock_guard<std::mutex> lock(emittedMutex);
                for (size_t i = c.seen; i < emitted.size(); ++i)
                    if (emitted[i].kind == Emitted::Sampling)
                        m.enableChanged = false;
            }
            if (!running)
                m.enableChanged = false;
            if (expectRun && !running)
                return fail("a start was not carried out (mode " + std::to_string(now) + ")");
            if (expectIdle && now != sigprocd::STANDBY)
                return fail("a stop was not carried out (mode " + std::to_string(now) + ")");
            const std::string why = check(m, c);
            if (!why.empty())
                return fail(why);
        }

        // Back to standby with no alarm for the next sequence.
        log << "  final stop\n";
        if (!step(true, [&] { app->stopSensing(); }))
            return fail("the final stop did not come to a wait");
        if (const std::string why = check(m, c); !why.empty())
            return fail(why);
        step(false, [&] {
            for (int q = 1; q <= kPoints; ++q)
                if (m.alarmed[q - 1])
                    app->handleTPAAlarm(false, q);
        });
        return "";
    }

    WatchedPool pool;
    Instrument instrument;
    FakeController controller;
    std::shared_ptr<speApp> app;
    std::thread loop;
    std::atomic<bool> stopLoop{false};
    std::atomic<bool> startWhileStopping{false};
    std::mutex stepMutex;
    unsigned idlePasses = 0; // guarded by stepMutex
    std::mutex emittedMutex;
    std::vector<Emitted> emitted;
};

long fromEnvironment(const char* name, long otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : otherwise;
}

} // namespace

TEST_F(SequenceRandomTest, InvariantsHoldAfterEveryStepOfSeededSequences) {
    const long only = fromEnvironment("ZEL_SEQUENCE_SEED", -1);
    const long count = only >= 0 ? 1 : fromEnvironment("ZEL_SEQUENCE_COUNT", 300);
    constexpr int kSteps = 40;
    for (long i = 0; i < count; ++i) {
        const uint32_t seed = only >= 0 ? static_cast<uint32_t>(only) : 1000u + static_cast<uint32_t>(i);
        const std::string failure = runSequence(seed, kSteps);
        ASSERT_TRUE(failure.empty()) << failure;
    }
}

} // namespace sequence_random_test
