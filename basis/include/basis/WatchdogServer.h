#pragma once

#include "basis/Clock.h"
#include "basis/Mutex.h"
#include "basis/Signaller.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/SocketServer.h"
#include "basis/Task.h"
#include "basis/Timer.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The watchdog server's table of accepted connections, keyed by descriptor number. Every entry
// carries the serial number of its connection: the loss report of a connection can arrive
// after its descriptor number was given to a newer connection, and must not remove that one.
// Not thread-safe; the server guards it.
class WDTConnections {
public:
    // Enters client under fd (replacing an older entry of fd) and returns its serial number.
    unsigned long add(int fd, std::shared_ptr<SocketClient> client);
    // Removes and returns the entry of fd if it still has this serial, else null.
    std::shared_ptr<SocketClient> remove(int fd, unsigned long serial);
    // Removes and returns the entry of fd whatever its serial, else null.
    std::shared_ptr<SocketClient> remove(int fd);
    // Removes every entry and returns their clients.
    std::vector<std::shared_ptr<SocketClient>> takeAll();
    std::size_t size() const { return mEntries.size(); }

private:
    struct Entry {
        unsigned long serial;
        std::shared_ptr<SocketClient> client;
    };
    std::map<int, Entry> mEntries;
    unsigned long mNextSerial = 0;
};

// Keeps the hardware watchdog /dev/watchdog fed for as long as every supervised program keeps
// sending heartbeats (WDT frames carrying its id from the list file) over the local socket
// /tmp/wdtsock. When a program that has sent heartbeats falls silent for 5 s, feeding stops
// and the hardware resets the machine once the device's own time-out runs out. During the
// first 10 s after construction the device is fed whatever the clients do.
//
// Threads: connections and heartbeats arrive on the server's own dispatcher thread
// ("WDTServer"); the feeding decision runs every 2000 ms on the server's own task thread,
// which its owner starts (Thread::start) besides calling open(). The heartbeat table is
// shared between the two under the server's lock.
//
// The device descriptor stays open for the life of the process, so the hardware keeps
// watching even after the server object is gone.
class WDTServer : public Task, public Signaller, public std::enable_shared_from_this<WDTServer> {
public:
    static constexpr unsigned KickMs = 2000;
    static constexpr unsigned GraceMs = 10000;  // fed unconditionally while running this long
    static constexpr unsigned SilenceMs = 5000; // a heartbeat this old stops the feeding

    // pool: the timer pool of the kick timer; null means TimerPool::instance().
    explicit WDTServer(char const* listFile, TimerPool* pool = nullptr);
    // Stops the kick timer, quits the task, stops listening and drops every connection.
    ~WDTServer() override;

    // Reads the list, opens the device, starts the kick timer and listens on /tmp/wdtsock
    // (both platform paths through ZELSystemPath); returns once the socket listens (or its
    // set-up failed). Not on the server's dispatcher thread. False when the list cannot be read or
    // the device cannot be opened (the list then stays read, nothing else starts).
    bool open();

    // Reads the list into names and heartbeats (every clock stopped); a later line with the
    // same id replaces the name. False when the file cannot be opened (nothing changes).
    bool parseList();

    // Dispatcher thread: takes a connection announced by the socket server.
    void acceptConnection(int fd);
    // Dispatcher thread: one heartbeat of id; an id that is not in the list is ignored.
    void processData(int id);
    // Dispatcher thread: forgets the connection of descriptor fd.
    void disconnect(int fd);
    // Task thread: the periodic feeding decision; its argument is not used.
    void reset(int unused);

    // The feeding rule: after GraceMs of running, every heartbeat age (0 for a program that
    // has not sent one since the list was read) must be below SilenceMs.
    static bool feedAllowed(unsigned runningMs, std::vector<unsigned> const& heartbeatAgesMs);

    // For diagnostics: whether id has sent a heartbeat since the list was read, and how many
    // connections are open. Any thread.
    bool hasHeartbeat(int id) const;
    std::size_t connectionCount() const;

private:
    // Forgets the connection of fd only if it is still the one with this serial.
    void forget(int fd, unsigned long serial);

    std::shared_ptr<SocketDispatcher> mDispatcher;
    std::shared_ptr<SocketServer> mServer;
    WDTConnections mConnections;       // changed on the dispatcher thread; guarded by mLock
    std::map<int, std::string> mNames; // guarded by mLock
    std::map<int, Clock> mHeartbeats;  // guarded by mLock
    TimerPool* mPool;
    Timer mKickTimer;
    Clock mStartClock; // set by the constructor only
    int mWatchdogFd;
    std::string mListFile;
    mutable Mutex mLock;
};
