#pragma once

// The configuration database of controld: four instances of the parameter table (edit set
// "User", active set "Current", factory set "Factory" and the scratch set "Customized"),
// their settings files, the re-announcement of every change of a set as ZEZ_USER_PAR_USER,
// ZEZ_USER_PAR_CURRENT and ZEZ_USER_PAR_FACTORY on this signaller, the requests of the
// service-tool, panel and signal-processor links, activation of changed settings into the
// device (boot environment, host name, network unit), the refresh of the device-status
// parameters from the running system, and saved setups.
//
// One ConfZez exists per process. controld's configuration store derives from it and passes
// its own ConfZezHelper part to init as the hook object.
//
// Threads: init (and the refresh and upgrade it runs) on the host's thread before the task
// "Configuration" starts; afterwards every request, activation and timed save on that task,
// one at a time (USER_ZEZ_DB_GET_EDIT_ALL on the service-tool link's own thread); saved setups
// on the caller's thread, except that a restore's changes of the sets, saves and announcements
// are handed to the task, so no two writes of a settings file ever overlap. A set's change is
// re-announced synchronously on the thread that made it. Single reads and writes of a set are
// guarded by the set's own lock; a sequence of writes is not atomic.
//
// Writes of one parameter (USER_ZEZ_DB_SET_EDIT, USER_ZEZ_DB_SET_EDIT_AND_ACTIVE) are taken at a
// bounded pace: a write that leaves the value as it is changes, saves, announces and activates
// nothing; a write of a parameter quiet for PaceIntervalMs is taken at once, as before; further
// writes within that time are held, the newest replacing the older, and the newest is taken when
// the time is over. Every other request that changes or copies the sets, or announces them in
// full, takes the held writes first, so it sees every write sent before it; a get answers the
// value in force.
//
// The members are defined by topic: ConfZez.cpp (object, files), Activation.cpp,
// DeviceStatus.cpp; start-up and wiring, the requests and saved setups in their own sources.

#include "basis/ByteBuf.h"
#include "basis/List.h"
#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Timer.h"
#include "basis/Var.h"
#include "setstore/ChangePacer.h"
#include "setstore/ConfDb.h"
#include "setstore/ConfZezHelper.h"
#include "setstore/DeviceStatus.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ConfZez : public Signaller {
public:
    // Creates the task (not started), the four sets with the table's defaults, and the two
    // save timers on the process's timer pool (stopped); no links, no hooks, both flags false.
    ConfZez();
    // The same with the save timers on `pool` instead of the process's timer pool. A pool
    // that is never started is ticked by hand (tests drive the timed saves so).
    explicit ConfZez(TimerPool* pool);
    // Releases the links, the timers, the sets and the task reference. Saves nothing and
    // stops no thread: the host quits the task first if it was started.
    ~ConfZez() override;

    ConfZez(const ConfZez&) = delete;
    ConfZez& operator=(const ConfZez&) = delete;

    // --- Start-up and wiring --------------------------------------------------------------

    // Loads or restores the settings, refreshes and upgrades the sets, binds the sets, timers
    // and links, and starts the task. Called once by the host before any request can arrive;
    // `panel` may be null.
    void init(std::shared_ptr<Signaller> serviceTool, std::shared_ptr<Signaller> panel,
              std::shared_ptr<Signaller> signalProcessor, ConfZezHelper* hooks);

    // Runs the host's upgrade of one set with the upgrade log; true when the hook changed it.
    bool UpgradeConfiguration(std::shared_ptr<ConfDb> set, const char* path);

    // --- Requests (on the configuration task) ---------------------------------------------
    //
    // Requests come from other programs. A value that a request cannot use (not a buffer, a
    // record shorter than its fields, an id that is not in the table, an id list shorter than
    // its count) is refused whole with one log line naming the request, before any set
    // changes; values that a set's type check or validator refuses are logged by the set.

    // Announces the edit, the active and the factory set in full, in that order.
    void triggerChange();
    // Announces one stored value (or all of them, in id order) of one of the three sets as
    // ZEZ_USER_PAR_USER, ZEZ_USER_PAR_CURRENT or ZEZ_USER_PAR_FACTORY. An announcement is no
    // change: the set's own change signals stay silent, so no change hook runs, no file is
    // written and nothing is activated.
    void announce(ConfDb& set, short id);
    void announceAll(ConfDb& set);
    void copyFactoryEdit();
    void copyActiveEdit();
    void copyEditActive();
    void copyEditActiveList(ByteBuf ids);
    // Drops the copy whole, with a log line, when the boot environment or the operating
    // system's name cannot be read completely: the factory set would otherwise carry the
    // table's default identity into the active set and, activated, into the device.
    void copyFactoryActive();
    // Both take the write at the pace the class comment gives (held writes on a timer of the
    // save timers' pool). Activation follows only a change of the active set.
    void handleSetEdit(const Var& value);
    void SetParameterEditedAndActiveMessage(const Var& value);
    void SetParameterEditedAndActive(short id, const Var& value);
    void handleDateTimeSet();

    // --- Activation (on the configuration task) -------------------------------------------

    // Activates the ids (onActivating), then calls WhenStartActivation(ids).
    void startActivation(const List<short>& ids);

    // The activation loop: WhenStartActivating; per id WhenActivating and the id's own effect
    // (110, 120, 130 mark the network as changed; 135 host name; 170 DHCP switch and network
    // unit; 1600 and 1610 identity in the boot environment); WhenEndActivating; then
    // handleIPChange once when the network changed.
    //
    // Values from the active set are checked before they reach a tool or a system file: a
    // host name must be letters, digits and inner hyphens in dot-separated labels, an address
    // a dotted quad (or empty), any other tool argument free of control characters and not
    // beginning with '-'. A value that fails is logged and left out; the rest goes on.
    void onActivating(const List<short>& ids);

    // Copies 110, 120, 130, 135 and 170 from the edit set into the active set, writes the
    // address, gateway and netmask into the boot environment, saves both sets to their files,
    // rewrites the network unit and flushes the file systems. The running interface is not
    // reconfigured.
    void handleIPChange();

    // Writes /etc/systemd/network/eth0.network from the active set: the DHCP form when
    // SensorDHCPEnabled is exactly "1", else the static form with the address, the prefix of
    // the netmask and the gateway. The file is written to a temporary file beside it, synced
    // and renamed over it, so it is never left half-written. False, with a log line, when the
    // address or gateway is not a dotted quad (or empty) or the file cannot be written; the
    // old file then stays.
    bool SetupSystemdNetwork();

    // Posts stopActivation_p to the task (waits for queue space, not for the step). Any thread.
    void stopActivation();
    // On the task: clears the activating flag and emits ZEZ_DB_ACTIVATION_ENDED (empty value).
    void stopActivation_p();
    bool isActivating() const;
    // Sets or clears the blocked flag; while it is set the copies into the active set do
    // nothing.
    void block(bool blocked);

    // Flushes the file systems, sleeps 15 s and runs the reboot tool. Its exit status, or -1
    // when it could not be run.
    int reboot();

    // --- Device status parameters (on init's thread) -----------------------------------------

    // Overwrites the status parameters of `set` from the boot environment, the routing table,
    // eth0, the time-setup marker, the software version and the operating system, calls
    // WhenLoadExternalParams and saves the set to `path` (a save failure throws
    // std::logic_error). The network unit is rewritten (from the active set) when the DHCP
    // switch changed. readEeprom's and readOS's exceptions pass.
    void loadExternalParams(std::shared_ptr<ConfDb> set, const char* path);

    // The boot environment (fw_printenv) as a map from name to value. Throws
    // std::ios_base::failure when the tool cannot be started.
    std::map<std::string, std::string> readEeprom() const;

    // The quoted PRETTY_NAME of /etc/os-release, or "". Throws std::ios_base::failure when
    // the tool (cat) cannot be started.
    std::string readOS() const;

    // --- Saved setups (on the caller's thread) --------------------------------------------

    // Writes every parameter of the active set that differs from the factory set and may
    // travel (not the device's identity, versions and network identity, and what
    // WhenSaveSetupSetting refuses) to `path`. A failed write throws std::logic_error after a
    // log line.
    void saveSetup(const char* path);

    // Loads `path` first: a file that cannot be read or parsed returns false and changes
    // nothing. Then every allowed, customised parameter of both sets goes back to its factory
    // value, and every parameter the file names takes the file's value in both sets, unless
    // it is the settings format version, WhenRestoreSetupSetting refuses it, or the value has
    // the wrong type or fails the parameter's check (each skipped with a log line). Both sets are
    // saved and announced in full (edit set first) on the configuration task; nothing is activated.
    // False also when a save failed (logged; the announcement restarts the timed save).
    bool restoreSetup(const char* path);

    // --- Files ------------------------------------------------------------------------------

    // printf-style: writes the text to `log`, then to standard output; returns the second
    // write's result.
    static int PrintMsg(FILE* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Copies the active set's file path (CURRENT_TXT) into buffer, cut to length - 1
    // characters and terminated; a length of 0 writes nothing.
    void GetStorageFile(char* buffer, unsigned long length);

    // The settings files of the edit, active and factory sets; filled by init, read by every
    // later save. Process-wide.
    static constexpr unsigned long PathSize = 4096;
    static char USER_TXT[PathSize];
    static char CURRENT_TXT[PathSize];
    static char FACTORY_TXT[PathSize];

    // The configuration task; named "Configuration" and started by init.
    std::shared_ptr<Task> task;
    // The four sets, reached directly by the host and handed to its other services.
    std::shared_ptr<ConfDb> User;
    std::shared_ptr<ConfDb> Current;
    std::shared_ptr<ConfDb> Factory;
    std::shared_ptr<ConfDb> Customized;

protected:
    // The boot environment, and whether fw_printenv ran to a clean end (exit status 0): a map
    // read from a failed run may miss variables that exist.
    std::map<std::string, std::string> readBootEnvironment(bool& complete) const;

    // What the running system tells about the device, from one run of each tool: the boot
    // environment, the default gateway (nothing without one or when route cannot start),
    // eth0 (nothing when ifconfig cannot start) and the operating system's name. Throws as
    // readEeprom and readOS do.
    struct DeviceFacts {
        std::map<std::string, std::string> env;
        bool envComplete = false;
        std::optional<std::string> gateway;
        std::optional<setstore::InterfaceStatus> eth0;
        std::string os;
    };
    DeviceFacts readDeviceFacts() const;
    // loadExternalParams from facts read before: start-up reads them once for both sets.
    void applyDeviceFacts(std::shared_ptr<ConfDb> set, const char* path, DeviceFacts& facts);

    std::atomic<bool> mActivating;
    // "ConfigurationEdit": saves the edit set 1 s after its last change, and no later than 5 s
    // after its first change not yet saved; "ConfigurationActive": the same for the active set.
    Timer mEditSaveTimer;
    Timer mActiveSaveTimer;
    std::shared_ptr<Signaller> mServiceTool;
    std::shared_ptr<Signaller> mSignalProcessor;
    std::shared_ptr<Signaller> mPanel; // may be null
    std::atomic<bool> mBlocked;
    ConfZezHelper* mHooks; // not owned; null until init

    // The least time between two takes of writes to one parameter.
    static constexpr uint32_t PaceIntervalMs = 100;

    // Takes every held write now, in the order they were first held. On the configuration task
    // (or on the only thread, when the task is not started).
    void takeHeldWrites();

private:
    // One request from a link, on the thread its connection runs on (the configuration task;
    // the service-tool link's own thread for USER_ZEZ_DB_GET_EDIT_ALL).
    void serve(unsigned short signal, const Var& value);

    // Runs `work` as one request (`what` names it in log lines). An exception it throws is
    // logged and goes no further. The sets announce their changes from within the request itself
    // (no event per parameter is queued anywhere), and the save timer of each set it changed is
    // restarted once, when the outermost request on this thread ends.
    void runRequest(const char* what, const std::function<void()>& work);

    // PARAMETER_CHANGED_ID of the edit (true) or active set, on the thread that changed it:
    // inside a request the timer restart waits for the request's end, otherwise it is at once.
    void noteChange(bool editSet);
    void restartSaveTimers();
    // Starts or restarts a save timer for a change now, unless that would put the save more
    // than the latest delay after the set's first change not yet saved.
    void startSaveTimer(Timer& timer, std::atomic<uint32_t>& unsavedSince);

    // Tick thread, when a save timer fires: queues the timed save of the set on the
    // configuration task without waiting; when the queue is full, logs it and restarts the
    // timer, so the save runs a save delay later.
    void postTimedSave(Timer& timer, std::atomic<uint32_t>& unsavedSince, ConfDb& set,
                       const char* path);
    // The timed save of one set, on the configuration task. A failure is logged; the set stays
    // in memory and its next change starts the timer again.
    void saveTimed(ConfDb& set, const char* path);

    // Binds the request table's rows for one link: column 0 service tool, 1 panel, 2 signal
    // processor.
    void bindRequests(Signaller& link, int column);

    // Steps of restoreSetup on the configuration task, after the file is loaded into
    // Customized: the reset and the load of both sets (without their change signals), then the
    // saves and announcements.
    void applyRestoredSetup(const char* path);
    // Last step of restoreSetup, on the configuration task: saves and announces the edit set,
    // then the active set. False when a save failed (logged; the announcements still run and
    // restart the timed saves).
    bool saveAndAnnounceRestored();

    std::atomic<bool> mEditChanged{false};   // a request changed the edit set; timer not restarted
    std::atomic<bool> mActiveChanged{false}; // the same for the active set
    // The pool's tick of the first change of the set that no queued save holds yet;
    // Timer::Stopped when none. Any thread.
    std::atomic<uint32_t> mEditUnsavedSince{Timer::Stopped};
    std::atomic<uint32_t> mActiveUnsavedSince{Timer::Stopped};

    // A write of one parameter, after its record was parsed: `active` for both sets. Takes it
    // now, holds it, or drops it when it would change nothing.
    void takeWrite(short id, const Var& value, bool active);
    // Stores a write into the edit set and, when given, the active set; activates the id when
    // the active value changed.
    void applyWrite(short id, const std::optional<Var>& edit, const std::optional<Var>& active);
    // When the pace timer fires, on the configuration task: takes the writes that are due.
    void takeDueWrites();
    // Applies the held writes of the ids, in that order, and forgets them.
    void takeWrites(const std::vector<short>& ids);
    // Starts the pace timer for the earliest held write, unless it runs.
    void armPaceTimer();
    uint32_t paceNowMs() const;
    // True for the requests that must see every write sent before them.
    static bool seesEveryWrite(unsigned short signal);

    // A held write: the newest values for the edit and for the active set.
    struct HeldWrite {
        std::optional<Var> edit;
        std::optional<Var> active;
    };

    TimerPool* mPool;                       // the save and pace timers' pool; not owned
    Timer mPaceTimer;                       // "ConfigurationPace": takes the held writes when due
    setstore::ChangePacer mPacer;           // configuration task only
    std::map<short, HeldWrite> mHeldWrites; // configuration task only; the pacer's held keys
    bool mPaceArmed = false;                // configuration task only: mPaceTimer started

    // Changes of the edit or the active set so far (any thread), and their count when a copy of
    // the edit set into the active set last ran (configuration task): a copy with neither set
    // changed since would change nothing, and is not run again.
    std::atomic<uint64_t> mSetChanges{0};
    uint64_t mCopiedEditActiveAt = ~uint64_t{0};
};
