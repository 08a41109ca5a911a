// The panel link object: link state machine, read callback and link watchdog.

#include "panelui/lcpLib.h"

#include "panelui/ParamData.h"
#include "panelui/Rs485.h"
#include "panelui/TransportLayer.h"

#include "basis/Log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int kStart = 0;
constexpr int kRestart = 1;
constexpr int kInitModel = 3;
constexpr int kStartProtocol = 4;
constexpr int kStartDispatcher = 5;
constexpr int kWaitForPanel = 6;
constexpr int kStartWithoutReset = 7;
constexpr int kRunning = 8;
// Calls of the start without reset line before the link is reset.
constexpr int kStartTries = 3;

TransportLayer& line() {
    return TransportLayer::Instance();
}

} // namespace

// The panel thread starts once the object is whole, and ends before its parts go: it must never
// see the object while its type changes.
lcpLib::lcpLib() : SocketDispatcher(DeferStart{}) {
    start();
}

lcpLib::~lcpLib() {
    quit();
    int fd;
    {
        MutexLocker lock(linkMutex);
        fd = registeredFd;
        registeredFd = -1;
        releasePort(fd);
    }
    // The panel thread has ended: the poll table is ours; unregistering closes the port.
    if (fd >= 0)
        unregisterDispatch_p(fd);
}

int lcpLib::linkState() {
    MutexLocker lock(linkMutex);
    return state;
}

int lcpLib::connectionStatus() {
    MutexLocker lock(linkMutex);
    return status;
}

int lcpLib::serialDescriptor() {
    MutexLocker lock(linkMutex);
    return serialFd;
}

int lcpLib::control() {
    int from;
    {
        MutexLocker lock(linkMutex);
        from = state;
    }
    int next = from;
    switch (from) {
    case kStart: {
        LCPReset::initialize();
        MutexLocker lock(linkMutex);
        serialFd = 0;
        openPort();
        next = kInitModel;
        break;
    }
    case kRestart: {
        MutexLocker lock(linkMutex);
        serialFd = 0;
        openPort();
        next = kInitModel;
        break;
    }
    case kInitModel:
        next = ParamData::getInstance().init() == 2 ? kStartProtocol : kInitModel;
        break;
    case kStartProtocol: {
        MutexLocker lock(linkMutex);
        line().startLcp();
        next = kStartDispatcher;
        break;
    }
    case kStartDispatcher:
        startDispatcher();
        next = kWaitForPanel;
        break;
    case kWaitForPanel: {
        MutexLocker lock(linkMutex);
        if (line().getMsgState() == TransportLayer::StartWithoutReset)
            next = kStartWithoutReset;
        break;
    }
    case kStartWithoutReset: {
        MutexLocker lock(linkMutex);
        if (state != kStartWithoutReset)
            break; // the panel has answered meanwhile
        line().startLcp();
        if (retries++ == kStartTries) {
            if (status != 0) {
                status = 0;
                ParamData::getInstance().setConnectionStatus(0);
            }
            resetLocked();
            next = kRestart;
        }
        break;
    }
    case kRunning:
        watchdogTimerCb(0);
        break;
    default:
        next = kStart;
        break;
    }
    // The read callback may have moved the link on to running meanwhile: that stands.
    MutexLocker lock(linkMutex);
    if (state == from || (from == kStartDispatcher && state == kWaitForPanel))
        state = next;
    return state;
}

int lcpLib::openPort() {
    serialFd = line().openCommunication(kPanelDevice, O_RDWR | O_NOCTTY | O_SYNC);
    if (serialFd < 0)
        std::fputs("Failed to openPort 1\n", stderr);
    return serialFd;
}

void lcpLib::startDispatcher() {
    std::shared_ptr<lcpLib> self = shared_from_this();
    int fd;
    {
        MutexLocker lock(linkMutex);
        fd = serialFd;
    }
    if (fd < 0) {
        // Nothing to hand over: a negative number must not reach the poll table. The link
        // waits for data that cannot come.
        ZELLogMsg(LogToBoth, "panel link: the panel port is not open (%d); the link waits", fd);
        return;
    }
    readCb(fd);
    {
        MutexLocker lock(linkMutex);
        if (state == kStartDispatcher)
            state = kWaitForPanel;
    }
    invokeAsync([self](Var, unsigned short) { self->registerDispatcher(); }, AsyncBlockingPost);
}

void lcpLib::registerDispatcher() {
    int fd;
    {
        MutexLocker lock(linkMutex);
        fd = serialFd;
        // A port that was reset before this ran is no longer the frame layer's: leave it.
        if (fd < 0 || line().descriptor() != fd || registeredFd == fd)
            return;
    }
    // The callback lives in this object's own poll table, which the destructor empties first:
    // it needs no reference of its own (one would keep the object alive for ever).
    if (!registerDispatch(
            fd, [this](int ready) { return readCb(ready); }, POLLIN))
        return;
    MutexLocker lock(linkMutex);
    registeredFd = fd;
}

void lcpLib::unregisterDispatcher() {
    int fd;
    {
        MutexLocker lock(linkMutex);
        fd = registeredFd;
    }
    dropPort(fd);
}

void lcpLib::dropPort(int fd) {
    {
        MutexLocker lock(linkMutex);
        if (fd < 0 || registeredFd != fd)
            return;
        registeredFd = -1;
        releasePort(fd);
    }
    unregisterDispatch(fd);
}

void lcpLib::releasePort(int fd) {
    if (fd >= 0 && line().descriptor() == fd)
        line().releaseDescriptor();
}

void lcpLib::_resetLib() {
    MutexLocker lock(linkMutex);
    resetLocked();
}

void lcpLib::resetLocked() {
    // The dispatcher closes a registered port on the panel thread; the frame layer lets go of
    // it first, so that its own reset closes nothing a second time.
    const int fd = registeredFd;
    if (fd >= 0)
        releasePort(fd);
    std::shared_ptr<lcpLib> self = shared_from_this();
    invokeAsync([self, fd](Var, unsigned short) { self->dropPort(fd); }, AsyncBlockingPost);
    line().destruct();
    retries = 0;
}

void lcpLib::closePort() {
    MutexLocker lock(linkMutex);
    line().closeCommunication(serialFd);
    serialFd = 0;
}

namespace {

// A hung-up line stays readable for ever, with nothing to read: poll() reports it at once on
// every round, and a read returns 0 just as a line time-out does.
bool lineHungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

} // namespace

int lcpLib::readCb(int fd) {
    {
        MutexLocker lock(linkMutex);
        const bool listening =
            state == kWaitForPanel || state == kStartWithoutReset || state == kRunning;
        if (listening && registeredFd == fd && line().descriptor() == fd && lineHungUp(fd)) {
            // Lost as after a silent period, and off the poll table so that the panel thread
            // waits instead of spinning; the data-seen flag stays as it was.
            ZELLogMsg(LogToStderr, "panel link: the panel line hung up; the link is lost");
            if (status == 1) {
                status = 0;
                ParamData::getInstance().setConnectionStatus(0);
            }
            registeredFd = -1;
            releasePort(fd);
        } else {
            return readLocked(fd);
        }
    }
    // On the panel thread: the dispatcher closes the port at once.
    unregisterDispatch(fd);
    return -1;
}

int lcpLib::readLocked(int fd) {
    dataSeen = false;
    if (state == kWaitForPanel || state == kStartWithoutReset)
        state = kRunning;
    // A port the frame layer has let go of (a reset whose closing has not run yet) is not read.
    if (state != kRunning || line().descriptor() != fd)
        return probe(fd);
    if (status != 1) {
        status = 1;
        ParamData::getInstance().setConnectionStatus(1);
    }
    line().LcpDataReady();
    if (line().getMsgState() == TransportLayer::Complete)
        line().handleMsgFrame();
    return 0;
}

int lcpLib::probe(int fd) {
    ssize_t n;
    int error = 0;
    do {
        n = read(fd, nullptr, 0);
        if (n < 0) {
            error = errno;
            ZELLogMsg(LogToStderr, "failed read in readCb, errno: %d", error);
        }
    } while (n < 0 && error == EINTR);
    return -1;
}

void lcpLib::watchdogTimerCb(int) {
    MutexLocker lock(linkMutex);
    if (!dataSeen) {
        dataSeen = true;
        return;
    }
    // Nothing arrived from the panel during a whole period.
    if (status != 0) {
        status = 0;
        ParamData::getInstance().setConnectionStatus(0);
    }
    line().reSendAck();
    line().handleMsgFrame();
}
