/*
 * Looks up a numeric id by name in the watchdog list, then emits it every second as a heartbeat.
 * The timer's callback raises Signal::WDT, and the sender bound in the constructor ties that
 * signal to the local socket client.
 */
#include "basis/WatchdogClient.h"

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/SocketConnectionSender.h"
#include "basis/WatchdogList.h"

namespace {
constexpr char const* SocketPath = "/tmp/wdtsock";
constexpr int HeartbeatMs = 1000;
} // namespace

WDTClient::WDTClient(char const* listFile, char const* name, TimerPool* pool)
    : mHeartbeatTimer("WDTClient", pool != nullptr ? pool : TimerPool::instance()),
      mDispatcher(std::make_shared<SocketDispatcher>()),
      mClient(std::make_shared<SocketClient>(mDispatcher, -1, pool)),
      mListFile(listFile != nullptr ? listFile : ""), mName(name != nullptr ? name : "") {
    mDispatcher->setName("WDTClient");
    mHeartbeatTimer.setRepeat(true);
    mHeartbeatTimer.setTimeout(HeartbeatMs);
    bind(std::make_shared<SocketConnectionSender>(Signal::WDT, mClient));
}

WDTClient::~WDTClient() {
    // The heartbeat callback captures this, so the timer is silenced before the sender and the
    // client go.
    mHeartbeatTimer.stop();
    mHeartbeatTimer.unbindAll(); // waits for a heartbeat being written
    unbindAll();
    mClient.reset();
}

int WDTClient::getId(char const* listFile, char const* name) {
    std::vector<WDTListEntry> entries;
    // Null arguments, an unreadable list and an unknown name all give -1; of duplicate names the
    // first wins.
    if (listFile == nullptr || name == nullptr || !ZELReadWatchdogList(listFile, entries))
        return -1;
    for (auto const& entry : entries) {
        if (entry.name == name)
            return entry.id;
    }
    return -1;
}

bool WDTClient::open() {
    int const id = getId(mListFile.c_str(), mName.c_str());
    if (id < 0)
        return false;
    // Without this, a second open() would leave two callbacks bound and double each heartbeat.
    mHeartbeatTimer.unbindAll();
    mHeartbeatTimer.bind(std::make_shared<DirectConnection>(
        Signal::TIMEOUT, [this, id](Var, unsigned short) { __signal(Signal::WDT, Var(id)); }));
    mHeartbeatTimer.start();
    mClient->connectLocal(SocketPath);
    return true;
}
