#pragma once

// paneld's link task to the controller: a client of the controller's panel server on
// "/tmp/cnt_lcp_sock". Forwards the panel's requests to the controller, feeds what the
// controller sends into the panel's parameter model, and keeps the link state that decides
// when the panel is busy and which incoming parameter values are taken.
//
// Threads: every incoming handler runs on the link's socket-dispatcher thread; the senders and
// lcpLibRequest on the thread that calls them (the panel thread, or the control task while it
// drives the panel's start-up). The task thread only runs the deferred unbinds of the two list
// handlers. linkState and the edit flag are atomic; paramsReceived is guarded by the mutex.
//
// Lifetime: owned by a std::shared_ptr. In the program it lives until the process ends; a test
// calls shutdown() before it drops its last reference.

#include "PanelModel.h"

#include "basis/Mutex.h"
#include "basis/Signaller.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/Task.h"
#include "basis/Var.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TimerPool;

struct LcpAppIfConfig {
    std::string socketPath = "/tmp/cnt_lcp_sock";
    int retries = 99999;
    // Timer pool of the client's retry timer; null: the process pool.
    TimerPool* pool = nullptr;
    // The parameter model (the program's: makeParamDataModel()); must be set.
    std::shared_ptr<PanelModel> model;
    // An edit that gets no echo from the configuration store within this time gives the panel
    // back (link state 4 to 2).
    std::uint32_t editEchoTimeoutMs = 10000;
    // Monotonic milliseconds; null: the steady clock.
    std::function<std::uint64_t()> nowMs;
};

class LcpAppIf : public Task, public Signaller, public std::enable_shared_from_this<LcpAppIf> {
public:
    static constexpr int RestartProcessCode = 3;
    // The panel's software-update dialogue (request 32).
    static constexpr int SoftwareUpdateParameter = 32;

    // Link states.
    static constexpr int LinkStart = 0;
    static constexpr int LinkStateAsked = 1;
    static constexpr int LinkReady = 2;
    static constexpr int LinkEditSent = 4;
    static constexpr int LinkActivation = 6;

    enum io_type { ioInput = 0, ioOutput = 1 };

    explicit LcpAppIf(LcpAppIfConfig config = {});
    ~LcpAppIf() override;

    // Main thread, once, before the tasks start: binds the routing tables, installs the panel
    // library's request function, connects and, after a restart, announces it.
    void init();
    // Closes the link for good and unbinds everything (tests). A second call does nothing.
    void shutdown();

    // Control task.
    void SignalGetAllParams();
    bool getParamsRecived();
    // Gives the panel back when an edit has waited longer than the echo time-out.
    void checkEditTimeout();

    // The panel library's request function.
    int lcpLibRequest(int code, int value);

    // Incoming handlers (socket-dispatcher thread; public for the tests). A payload that does
    // not read throws; the bindings catch it, log it and drop the signal.
    void updateTemperature(const Var& v);
    void updatePressure(const Var& v);
    void updateConcentration(const Var& v);
    void onSpeVoltage(const Var& v);
    void onCurrentTpaChanged(const Var& v);
    void onCurrentTpaDone(const Var& v);
    void onTpaAvgReady(const Var& v);
    void onTpaLiveReady(const Var& v);
    void resEventGet(const Var& v);
    void eventIterAck(const Var& v);
    void eventSig(const Var& v);
    void updateState(const Var& v);
    void onActivationStarted(const Var& v);
    void onActivationEnded(const Var& v);
    void onZezConnected(const Var& v);
    void responseDummy(const Var& v);
    void onPasswordReset(const Var& v);
    void onPasswordSet(const Var& v);
    void onDiagnosticsDone(const Var& v);
    void onDiagnosticsCount(const Var& v);
    void onDiagnosticsFile(const Var& v);
    void handleCurrentAlarmEvents(const Var& v);
    void handleCurrentWarningEvents(const Var& v);
    void responseGetActive(const Var& record);
    void responseSetEdit(const Var& record);
    void responseFactory(const Var& record);

    // Set requests to the configuration store's edit set.
    void sendAutoStartStatusSet(int choice);
    void sendLocalControlStatusSet(int choice);
    void sendDisplayPahStatusSet(int choice);
    void sendEventLogStatusSet(int choice);
    void sendPAHRangeStatusSet(int choice);
    void sendLanSet(int parameterId);
    void setActiveAndEdited(short id, Var value);
    void sendStateGet();
    // The date parameters (139-141) to the controller; a start or end date of 0 is sent as the
    // current time.
    void sendTimeSet();
    void sendMeasurementInfoStartTimeSet();
    void sendMeasurementInfoEndTimeSet();

    // USB stick and software update. The stick is mounted at "/media/usbhd-sda1", the copy
    // goes to "/tmp/" and the update service listens on "/tmp/swus" (all resolved through the
    // sysroot). The service checks the authenticity of what it is handed; the panel side only
    // finds, checks the data image's MD5 file, copies and hands over.
    // True when the stick is a directory and, with a name, when that file on it is regular.
    bool testUsbDir(const char* name);
    // 0: the update thread runs; -1: no update file, no thread, or an update still running;
    // -2: the data image failed its MD5 check.
    int beginLcpSoftwareUpdate();
    // Depth-first search below dir for a regular file named prefix...suffix; `found` is a
    // 200-byte buffer the caller clears. Hidden entries and symbolic links to directories are
    // not followed.
    static void findFilePath_r(const char* dir, const char* prefix, const char* suffix,
                               char* found);
    static void* updateThread(void* self);
    void updateSW();
    // Copies a regular file (real paths) into a new file of mode 0600; a symbolic link at the
    // destination is refused. 0 copied, -1 failed (a partial copy is removed).
    static int copyFromPath(const char* destination, const char* source);
    // One exchange with the update service: 0 done, -1 failed.
    static int startSWUpdate(const char* kind, const char* path);
    bool updateRunning() const { return updating.load(); }

    // Calibration from the panel.
    void sendTempCalibration(int step, Var value);
    void onTempCalibrationResponse(const Var& record);

    // The value-text table.
    static int convertTypeToPid(const Var& text, io_type);
    static std::string convertPidToString(int pid);

    int linkStateNow() const { return linkState.load(); }
    bool editConfirmedNow() const { return editConfirmed.load(); }

private:
    void setLinkState(int state);
    // Link state 4 for an edit of the panel parameter `code`, before its sender runs: the one
    // way into state 4, since it also starts the echo time-out.
    void beginEdit(int code);
    void emitEmpty(unsigned short id);
    void sendDate(int parameter, unsigned short signal, bool zeroIsNow);
    // The USB dialogues: next choice shown, the stick tested, the request emitted or the
    // storage-media message shown.
    void usbDialogue(int code, const char* file, unsigned short signal);
    void softwareUpdateRequest();
    void calibrationRequest(int code, int value);
    void revalidate(int code);
    void emitSetEdit(short configId, const Var& value);
    // Ends an edit that the controller did not take: the panel is given back, the edit is
    // reported as not saved and the controller's value asked for.
    void failEdit(const char* why);
    // One event record to the panel event log, unless the link is still in state 0.
    void eventToLog(const EventMsg& event);
    // kind: the list the events belong to (162 warnings, 163 alarms).
    void handleList(const Var& v, std::atomic<bool>& taken, std::atomic<unsigned>& lists, int kind);
    void bindIncoming();
    std::uint64_t now() const;

    LcpAppIfConfig config;
    std::shared_ptr<PanelModel> model;
    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<SocketClient> client;
    std::atomic<bool> editConfirmed{false};
    std::atomic<int> linkState{LinkStart};
    // The first list of each kind after each link-up is taken (the flags are cleared by
    // CONNECTED 1); the counts say whether one was taken since paneld started.
    std::atomic<bool> alarmListTaken{false};
    std::atomic<bool> warningListTaken{false};
    std::atomic<unsigned> alarmListsTaken{0};
    std::atomic<unsigned> warningListsTaken{0};
    // The edit that put the link into state 4: its panel parameter and when it was sent.
    std::atomic<int> pendingEdit{-1};
    std::atomic<std::uint64_t> editSentMs{0};
    // The configuration parameter and the value (as text) that the pending edit sent; only
    // an echo of that value confirms it. Guarded by mutex.
    short sentConfigId = -1;
    std::string sentValue;
    bool paramsReceived = false; // guarded by mutex
    // The update file found by the last start request; written only while no update thread
    // runs (`updating` false), read by that thread.
    char bundlePath[200] = {};
    char dataImagePath[200] = {};
    bool updateIsBundle = false;
    std::atomic<bool> updating{false};
    Mutex mutex;
    std::atomic<bool> shutDown{false};
};
