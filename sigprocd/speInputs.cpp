// The digital inputs of the signal processor: the flow switch and the four relay inputs, their
// levels read at the start, their edges ("Flow Switch Thread") and their reports, and the
// points that a tripping relay holds out of the sequence.

#include "speApp.h"

#include "basis/Log.h"
#include "basis/Signal.h"
#include "toolbox/Gpio.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace sigprocd {

namespace {

using namespace Signal;

// Relay input i of a point that is not of type 1, and of a point of type 1 (its flow switch).
constexpr std::array<unsigned short, speApp::kPoints> kThermalRelaySignals{
    SPE_ZEZ_THERMAL_RELAY1, SPE_ZEZ_THERMAL_RELAY2, SPE_ZEZ_THERMAL_RELAY3, SPE_ZEZ_THERMAL_RELAY4};
constexpr std::array<unsigned short, speApp::kPoints> kTpbFlowSwitchSignals{
    SPE_ZEZ_FLOW_SWITCH_TPB1, SPE_ZEZ_FLOW_SWITCH_TPB2, SPE_ZEZ_FLOW_SWITCH_TPB3,
    SPE_ZEZ_FLOW_SWITCH_TPB4};

constexpr std::array<const char*, speApp::kPoints> kRelayNames{
    "Thermal Relay 1", "Thermal Relay 2", "Thermal Relay 3", "Thermal Relay 4"};

} // namespace

int speApp::OpenGPIO(int gpio, const char* name) {
    if (gpio_export(gpio) < 0)
        ZELLogMsg(LogToBoth, "sigprocd - cannot export %s gpio\n", name);
    if (gpio_dir_in(gpio) < 0)
        ZELLogMsg(LogToBoth, "sigprocd - cannot configure direction of %s gpio\n", name);
    if (gpio_edge_both(gpio) < 0)
        ZELLogMsg(LogToBoth, "sigprocd - cannot configure egde trigger of %s gpio\n", name);
    const int fd = gpio_open(gpio);
    if (fd < 0)
        ZELLogMsg(LogToBoth, "sigprocd - cannot open %s\n", name);
    return fd;
}

void speApp::openDigitalInputs() {
    auto watch = [this](int fd) {
        if (fd < 0)
            return;
        // POLLPRI on the sysfs attribute (POLLIN for a simulated line's FIFO), and POLLERR.
        inputDispatcher->registerDispatch(
            fd, [this](int ready) { return onGPIOTrigger(ready); },
            static_cast<short>(gpio_edge_events(fd) | POLLERR));
    };
    flowSwitchFd.store(OpenGPIO(kFlowSwitchGpio, "Flow Switch"));
    for (int i = 0; i < kPoints; ++i)
        relayFd[i].store(OpenGPIO(kRelayGpios[i], kRelayNames[i]));
    // Each line's present level, before anything is reported: a relay that tripped before
    // this start trips still, its point stays out, and the controller must not take it for
    // released. No edge is watched yet.
    if (const int level = readPresentLevel(flowSwitchFd.load()); level >= 0)
        flowSwitch.store(level == 1);
    for (int i = 0; i < kPoints; ++i) {
        if (const int level = readPresentLevel(relayFd[i].load()); level >= 0)
            relay[i].store(level == 1);
        applyHoldOut(i);
    }
    watch(flowSwitchFd.load());
    for (auto& fd : relayFd)
        watch(fd.load());
}

int speApp::readPresentLevel(int fd) const {
    if (fd < 0)
        return -1;
    auto readLevel = [fd]() {
        // lseek fails on a FIFO, which holds what was written since: its last byte is the
        // present level.
        ::lseek(fd, 0, SEEK_SET);
        char bytes[64] = {};
        ssize_t n;
        do {
            n = ::read(fd, bytes, sizeof bytes);
        } while (n < 0 && errno == EINTR);
        int level = -1;
        for (ssize_t i = 0; i < n; ++i)
            if (bytes[i] == '0' || bytes[i] == '1')
                level = bytes[i] - '0';
        return level;
    };
    int level = readLevel();
    if (level >= 0)
        return level;
    struct pollfd p {};
    p.fd = fd;
    p.events = static_cast<short>(gpio_edge_events(fd) | POLLERR);
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(settings.inputLevelWaitMs));
    } while (ready < 0 && errno == EINTR);
    if (ready > 0)
        level = readLevel();
    return level;
}

void speApp::applyHoldOut(int index) {
    std::lock_guard<std::mutex> lock(holdOutMutex);
    HvrSampleUnit& p = *points[index];
    const bool out = (controllerAlarm[index].load() || relay[index].load()) &&
                     p.type.load() != HvrSampleUnit::TypeDummy;
    if (p.getAlarm() == out)
        return;
    p.setAlarm(out);
    // A point cleared while measuring gets its water going at once (as far as test mode
    // permits), so that it has pressure when it rejoins the sequence at the next period end.
    const int m = currentMode.load();
    if (!out && p.enabled.load() && (m == STARTING || m == SENSING))
        p.startPump();
    activeChanged.store(true);
}

// Each level is read as its report is posted: one read here and reported after an edge's newer
// report would stand as the line's level until the next refresh.
void speApp::reportInputs() {
    inputReports.post(0, [this]() -> std::optional<ReportQueue::Report> {
        return ReportQueue::Report{SPE_ZEZ_FLOW_SWITCH, Var(flowSwitch.load())};
    });
    for (int i = 0; i < kPoints; ++i)
        inputReports.post(i + 1, [this, i] { return relayReport(i, relay[i].load()); });
    inputReports.flush();
}

std::optional<ReportQueue::Report> speApp::relayReport(int index, bool tripped) const {
    // A relay's signal depends on its point's type: a tripping relay waits for the types, so
    // that a draining switch is never reported as a thermal trip.
    if (tripped && !pointTypesKnown.load())
        return std::nullopt;
    const bool tpb = points[index]->type.load() == HvrSampleUnit::TypeTPB;
    return ReportQueue::Report{tpb ? kTpbFlowSwitchSignals[index] : kThermalRelaySignals[index],
                               Var(tripped)};
}

int speApp::onGPIOTrigger(int descriptor) {
    ::lseek(descriptor, 0, SEEK_SET); // fails on a FIFO, which holds only the changes
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(descriptor, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1)
        return 0; // nothing to read: no change to report
    const bool state = byte == '1';
    if (descriptor == flowSwitchFd.load()) {
        inputReports.post(0, [&]() -> std::optional<ReportQueue::Report> {
            flowSwitch.store(state);
            return ReportQueue::Report{SPE_ZEZ_FLOW_SWITCH, Var(state)};
        });
    } else {
        for (int i = 0; i < kPoints; ++i) {
            if (descriptor != relayFd[i].load())
                continue;
            // A trip before the point types have come is reported with them.
            inputReports.post(i + 1, [&] {
                relay[i].store(state);
                return relayReport(i, state);
            });
            applyHoldOut(i);
            break;
        }
    }
    // Sent here, or by the thread that is sending reports now: this one never waits for it.
    inputReports.flush();
    return 0;
}

} // namespace sigprocd
