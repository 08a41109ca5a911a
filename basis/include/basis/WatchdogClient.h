#pragma once

#include "basis/Signaller.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/Timer.h"

#include <memory>
#include <string>

// The heartbeat of one supervised program: once open, it emits WDT (Int32Type: the program's
// id from the list file) on itself every 1000 ms, and a SocketConnectionSender bound on itself
// writes each one to the watchdog server at /tmp/wdtsock.
//
// The client does not reconnect: its link has the retry budget 0, so a refused or lost link is
// reported once on the socket client and later heartbeats are dropped.
//
// Threads: heartbeats are emitted and written on the timer-pool thread; a blocked socket
// delays every timer of the process while the write waits.
class WDTClient : public Signaller {
public:
    // pool: the timer pool of the heartbeat; null means TimerPool::instance().
    WDTClient(char const* listFile, char const* name, TimerPool* pool = nullptr);
    ~WDTClient() override;

    // Looks up the id, starts the heartbeat and connects to the server. False (and nothing
    // started) when the name has no id in the list.
    bool open();

    // The id of name in the list file (the first line with that name), -1 when the file
    // cannot be opened or holds no such name.
    static int getId(char const* listFile, char const* name);

private:
    Timer mHeartbeatTimer;
    std::shared_ptr<SocketDispatcher> mDispatcher;
    std::shared_ptr<SocketClient> mClient;
    std::string mListFile;
    std::string mName;
};
