#pragma once

// modbusd's core task: the two ModBus TCP servers, the table of client connections, the link
// to the controller's service-tool server, the value store that the link fills and the
// requests read, and the download state of the measurement extract.
//
// Threads: one SocketDispatcher (the "shared dispatcher") runs the controller link, both
// listening servers, acceptConnection and every handler of a controller signal. Each client
// connection has its own dispatcher thread that frames and serves its requests. The value
// store carries its own read-write lock, the download state its own mutex; the connection
// table is touched only on the shared dispatcher thread.
//
// Lifetime: owned by a std::shared_ptr. In the program it runs until the process ends; a test
// calls shutdown() before it drops its last reference (the connections hold only weak
// references, and shutdown() joins their threads).

#include "MeasurementDownload.h"
#include "ValueStore.h"

#include "basis/LogLimiter.h"
#include "basis/Mutex.h"
#include "basis/Signaller.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/SocketServer.h"
#include "basis/Task.h"
#include "basis/Timer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ModBusConnection;

// The log lines that clients cause, one limiter each: a client that repeats a fault (or many
// clients that do) leaves one line per cause and interval, with the count held back.
enum class ClientLine {
    FrameRefused,       // a frame length that cannot be held
    ConnectionReplaced, // no place free: the quietest connection closed for a new one
    ConnectionRefused,  // no place a new connection may take
    IdleClosed,         // a connection idle for the idle time-out
    SizeUnreadable,     // register 10006 read without an extract
    OffsetUnchecked,    // an offset written without an extract
    OffsetBeyondEnd,    // an offset written past the extract's end
    WindowUnopened,     // the window read without an extract
    WindowUnread,       // the window read at or past the extract's end
    Count
};

// Ports, paths and limits; the defaults are the instrument's. Tests choose their own.
struct ModBusIfConfig {
    int port1 = 502;
    int port2 = 1502;
    std::string controllerPath = "/tmp/sst_sock";
    int controllerPort = 5432;
    int controllerRetries = 99999;
    // Client connections served at once, at most half of them from one address. A new
    // connection that finds no place free takes the place of the connection quiet longest
    // (from its own address when that address holds its half), but never of one that completed
    // a request within servedRecentlyMs; with no such place it is closed at once.
    int maxConnections = 16;
    std::uint32_t servedRecentlyMs = 10000;
    // Timer pool of the link's retry timer and the download watch; null: the process pool.
    TimerPool* pool = nullptr;
    // A measurement download that gets no reply for this long ends.
    std::uint32_t downloadTimeoutMs = MeasurementDownload::DefaultTimeoutMs;
    // A client connection that sends no complete request for this long is closed (checked
    // once a second).
    std::uint32_t idleTimeoutMs = 60000;
    // Log lines of one cause that clients can repeat: at most one per this interval.
    std::int64_t logIntervalMs = 60000;
};

// One open client connection as the place rule sees it.
struct ConnectionPlace {
    int descriptor = -1;
    std::uint32_t address = 0;       // the client's IPv4 address, network order (0: not known)
    bool served = false;             // has completed a request
    std::uint32_t lastRequestMs = 0; // the last complete request, or the accept
    std::uint64_t lastActivity = 0;  // ModBusIf::nextActivity of the same moment
};

// What a new connection gets: a free place, the place of the connection `descriptor`, or none.
struct PlaceChoice {
    enum class Kind { Free, Replace, Refuse };
    Kind kind = Kind::Free;
    int descriptor = -1; // Replace only
    int taken = 0;       // places taken before the new connection
    int fromAddress = 0; // of them by the new connection's address
};

// The place rule: which place a new connection from `address` takes at nowMs among the open
// connections, so that no client, however fast it opens connections, cuts the clients that
// poll off their service. Pure: the caller applies the choice.
PlaceChoice choosePlace(const std::vector<ConnectionPlace>& open, std::uint32_t address,
                        std::uint32_t nowMs, int maxConnections, std::uint32_t servedRecentlyMs);

class ModBusIf : public Task, public Signaller, public std::enable_shared_from_this<ModBusIf> {
public:
    static constexpr int RestartProcessCode = 2;

    explicit ModBusIf(ModBusIfConfig config = {});
    ~ModBusIf() override;

    // Starts both servers and the controller link (Unix socket, or TCP to `address` when it
    // is not null). Caller's thread; call once.
    void init(bool debug, const char* address);

    // Stops the servers, closes every client connection and the controller link, and ends
    // the shared dispatcher. Not on the shared dispatcher's thread nor a connection's. A
    // second call does nothing.
    void shutdown();

    // Shared dispatcher thread: SERVER_NEW_CLIENT of either server.
    void acceptConnection(int descriptor);

    // Any thread: the connection with this serial lost its client; frees it on the shared
    // dispatcher thread.
    void connectionClosed(std::uint64_t serial);

    bool debug() const { return mDebug.load(); }
    ValueStore& store() { return mStore; }
    DownloadState& download() { return mDownload.state(); }

    // The ports the servers listen on (0 while not listening). Any thread.
    int boundPort1() const;
    int boundPort2() const;
    // The client connections open now. Any thread (runs on the shared dispatcher thread).
    int openConnections();

    // Commands to the controller; any thread. While the link is down they are lost.
    void startMeasuring();
    void stopMeasuring();
    void sendLocalControl(bool on);
    void SetDBParameter(short id, const std::string& text);
    void setTestMode(bool on);
    // Points 1-4.
    void setPump(int point, bool on);
    void setSwitch(int point, bool on);
    // Called after a new end time is stored: starts the extract, replacing a running one.
    void StartDownloadMeasurements();

    // Handlers of the controller's signals (shared dispatcher thread; public for the tests).
    // A payload that does not read is dropped with one log line.
    void readTemp(const Var& v);
    void readTempAvg(const Var& v);
    void readPressure(const Var& v);
    void readCurrentTPA(const Var& v);
    void readFlowSwitch(const Var& v);
    void readConcentration(const Var& v);
    void readSPEState(const Var& v);
    void handleConnectionStatus(const Var& v);
    void onEvent(const Var& v);
    void handleParam(const Var& v);
    void readAlarmStates(const Var& v);
    void readWarningStates(const Var& v);
    void readActiveAlarms(const Var& v);
    void onRangeDownload(const Var& v);
    void onRecordsDownload(const Var& v);
    void handleLinkLost(const Var& v);
    // The download watch fired: ends a download whose replies stopped.
    void checkDownload();
    // The download watch fired: closes the client connections idle for the idle time-out.
    void closeIdleConnections();

    // Milliseconds on the timer pool's monotonic tick count; wraps, only differences of it
    // are used. Any thread.
    std::uint32_t nowMs() const;
    // A number that grows with every call: orders the connections' last requests exactly,
    // whatever the clock's resolution. Any thread.
    std::uint64_t nextActivity() { return ++mActivity; }
    // The limiter of a client-caused log line. Any thread.
    LogLimiter& lines(ClientLine cause) { return *mLines[static_cast<std::size_t>(cause)]; }

private:
    void bindLink();
    TimerPool* pool() const;
    // Runs a handler; an exception it throws is logged with the signal's name and dropped.
    template <class F> void guarded(unsigned short id, F&& handler);

    ModBusIfConfig mConfig;
    std::atomic<bool> mDebug{false};
    std::shared_ptr<SocketDispatcher> mDispatcher;
    std::shared_ptr<SocketClient> mClient;
    std::unique_ptr<SocketServer> mServer1;
    std::unique_ptr<SocketServer> mServer2;
    std::map<int, std::shared_ptr<ModBusConnection>> mConnections; // shared dispatcher thread
    std::uint64_t mNextSerial = 0;                                 // shared dispatcher thread
    std::atomic<std::uint64_t> mActivity{0};
    std::vector<std::unique_ptr<LogLimiter>> mLines; // by ClientLine
    ValueStore mStore;
    MeasurementDownload mDownload;
    std::unique_ptr<Timer> mDownloadWatch;
    Mutex mShutdownLock;
    bool mShutDown = false; // guarded by mShutdownLock
};

// The program's second task: an idle event loop that main waits on.
class modBusSrv : public Task, public std::enable_shared_from_this<modBusSrv> {
public:
    modBusSrv() { setName("ModBusServer"); }
    ~modBusSrv() override = default;
};
