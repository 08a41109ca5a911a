#pragma once

// modbusd's core task: the two ModBus TCP servers, the table of client connections, the link
// to the controller's service-tool server, the value store that the link fills and the
// requests read, and the download state of the measurement extract.
//
// Threads: one SocketDispatcher (the "shared dispatcher") runs the controller link, both
// listening servers, acceptConnection, every handler of a controller signal and every client
// connection: it frames and serves their requests, one callback at a time, and never waits for
// a client (a reply the socket does not take at once closes that client's connection). The
// value store carries its own read-write lock, the download state its own mutex; the
// connection table and the places are touched only on the shared dispatcher thread. Nothing
// sent to the controller waits either: what the link's socket does not take is held in the
// link's bounded queue and written as the socket takes more, and a command that finds the
// queue full, or the link down, is answered with an exception instead of the success echo.
// A parameter written again within ParameterIntervalMs of its last write to the controller is
// held, the newest write standing for the older ones, and sent when the interval ends; the
// pace timer's firings are handed to the shared dispatcher thread, which owns the pacer and
// the held writes.
//
// Lifetime: owned by a std::shared_ptr. In the program it runs until the process ends; a test
// calls shutdown() before it drops its last reference (the connections hold only weak
// references, and shutdown() closes them on the shared dispatcher thread).

#include "ConnectionPlaces.h"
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
#include "setstore/ChangePacer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ModBusConnection;

// The log lines that clients cause, one limiter each: a client that repeats a fault (or many
// clients that do) leaves one line per cause and interval, with the count held back.
enum class ClientLine {
    FrameRefused,       // a frame length that cannot be held
    ConnectionReplaced, // every place taken: a connection closed for a new one
    ConnectionRefused,  // no place a new connection may take
    IdleClosed,         // a connection idle for the idle time-out
    ClientLost,         // a client closed its connection, or the connection failed
    ReplyUntaken,       // a client that does not read its replies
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
    // Client connections served at once, shared among the addresses that want them (see
    // ConnectionPlaces).
    int maxConnections = 16;
    // Timer pool of the link's retry timer and the download watch; null: the process pool.
    TimerPool* pool = nullptr;
    // A measurement download that gets no reply for this long ends.
    std::uint32_t downloadTimeoutMs = MeasurementDownload::DefaultTimeoutMs;
    // A client connection that sends no complete request for this long is closed (checked
    // once a second).
    std::uint32_t idleTimeoutMs = 60000;
    // Log lines of one cause that clients can repeat: at most one per this interval.
    std::int64_t logIntervalMs = 60000;
    // Bytes of commands held for a controller that does not read them at once.
    std::size_t linkQueueBytes = 16384;
};

// What became of a command for the controller.
enum class LinkSend {
    Sent, // written to the link's socket, or held in its queue behind what it holds
    Busy, // the link's queue is full (the controller does not read): nothing sent
    Down, // the link is down and being connected again: nothing sent
    Gone, // the link is down and no attempt follows: nothing sent
};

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

    // The connection with this serial lost its client: its place is free at once, and the
    // object is freed by a later event. Shared dispatcher thread (from another thread both
    // are handed to it).
    void connectionClosed(std::uint64_t serial);
    // Shared dispatcher thread: the connection with this serial completed a request.
    void connectionServed(std::uint64_t serial);

    bool debug() const { return mDebug.load(); }
    ValueStore& store() { return mStore; }
    DownloadState& download() { return mDownload.state(); }

    // The ports the servers listen on (0 while not listening). Any thread.
    int boundPort1() const;
    int boundPort2() const;
    // The client connections open now. Any thread (runs on the shared dispatcher thread).
    int openConnections();
    // Whether the link to the controller is open now. Any thread.
    bool controllerLinkOpen();

    // Commands to the controller; any thread, never waiting. Each tells whether it went out
    // (the two frames of sendLocalControl go together or not at all). On the shared dispatcher
    // thread, the parameter writes (sendLocalControl, SetDBParameter) are paced per parameter:
    // a write within ParameterIntervalMs of the parameter's last one is held (Sent: the link
    // is open and its queue has room) and the newest held goes out when the interval ends, or
    // before any other command, so the order of a parameter and a command is kept.
    static constexpr std::uint32_t ParameterIntervalMs = 100;
    LinkSend startMeasuring();
    LinkSend stopMeasuring();
    LinkSend sendLocalControl(bool on);
    LinkSend SetDBParameter(short id, const std::string& text);
    LinkSend setTestMode(bool on);
    // Points 1-4 (another point: Sent, nothing sent).
    LinkSend setPump(int point, bool on);
    LinkSend setSwitch(int point, bool on);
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
    // DISCONNECTED: the link is down and no attempt follows.
    void handleLinkGone(const Var& v);
    // The download watch fired: ends a download whose replies stopped.
    void checkDownload();
    // The download watch fired: closes the client connections idle for the idle time-out.
    void closeIdleConnections();

    // Milliseconds on the timer pool's monotonic tick count; wraps, only differences of it
    // are used. Any thread.
    std::uint32_t nowMs() const;
    // The limiter of a client-caused log line. Any thread.
    LogLimiter& lines(ClientLine cause) { return *mLines[static_cast<std::size_t>(cause)]; }

private:
    void bindLink();
    // Puts the frames on the controller link, all or none, without waiting; on the shared
    // dispatcher thread the held parameter writes go out first.
    LinkSend send(std::initializer_list<std::pair<unsigned short, Var>> frames);
    // The frames of a write of parameter `id`, paced (see sendLocalControl).
    LinkSend sendParameter(short id, std::initializer_list<std::pair<unsigned short, Var>> frames);
    LinkSend queueBytes(const std::vector<unsigned char>& bytes);
    // Sends the held parameter writes the pacer gives (all of them, or those due); a write
    // the link cannot take yet (queue full, link returning) is held for the next interval.
    void sendHeldParameters(bool all);
    // The pace timer fired: the held writes whose interval ended go out.
    void paceParameters() { sendHeldParameters(false); }
    TimerPool* pool() const;
    // Runs a handler; an exception it throws is logged with the signal's name and dropped.
    template <class F> void guarded(unsigned short id, F&& handler);

    ModBusIfConfig mConfig;
    std::atomic<bool> mDebug{false};
    std::shared_ptr<SocketDispatcher> mDispatcher;
    std::shared_ptr<SocketClient> mClient; // set by init, taken by shutdown under mLinkLock
    Mutex mLinkLock;
    // The link went down and no attempt follows (DISCONNECTED since the last CONNECTED 1).
    std::atomic<bool> mLinkGone{false};
    std::unique_ptr<SocketServer> mServer1;
    std::unique_ptr<SocketServer> mServer2;
    // By serial; the shared dispatcher thread's, as are the places.
    std::map<std::uint64_t, std::shared_ptr<ModBusConnection>> mConnections;
    ConnectionPlaces mPlaces;
    std::uint64_t mNextSerial = 0;
    std::vector<std::unique_ptr<LogLimiter>> mLines; // by ClientLine
    ValueStore mStore;
    MeasurementDownload mDownload;
    std::unique_ptr<Timer> mDownloadWatch;
    // The pacer of parameter writes, their held frames by parameter, and the timer that sends
    // them at the end of their interval (runs only while a write is held): the shared
    // dispatcher thread's.
    setstore::ChangePacer mParameterPacer{ParameterIntervalMs};
    std::map<short, std::vector<unsigned char>> mHeldParameters;
    std::unique_ptr<Timer> mPaceTimer;
    bool mPaceTimerRunning = false;
    Mutex mShutdownLock;
    bool mShutDown = false; // guarded by mShutdownLock
};

// The program's second task: an idle event loop that main waits on.
class modBusSrv : public Task, public std::enable_shared_from_this<modBusSrv> {
public:
    modBusSrv() { setName("ModBusServer"); }
    ~modBusSrv() override = default;
};
