// Start-up and wiring of the configuration database: loading the settings files with their
// fallbacks, the upgrade through the host's hook, the re-announcement of every change of a
// set, the timed saves and the request links.

#include "setstore/ConfZez.h"

#include "basis/Connection.h"
#include "basis/Event.h"
#include "basis/FileSystem.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "records/VersionInfo.h"
#include "toolbox/FilePath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace {

// Requests running on this thread (nested when a request runs another one in place). Changes
// of the edit and active sets made inside one restart their save timers once, at its end.
thread_local int tRequestDepth = 0;

// A changed edit or active set is written once, this long after its last change, but no later
// than kSaveLatestMs after its first change not yet written: changes that keep coming (a client
// writing a value again and again) are saved at that pace, the newest last.
constexpr int kSaveDelayMs = 1000;
constexpr uint32_t kSaveLatestMs = 5000;

// Re-announcements of stored values running on this thread (a get request, a peer connecting).
// They change nothing, so they neither start nor postpone a save: a peer that reads a value
// again and again would otherwise hold a changed set back from its file for as long as it reads.
thread_local int tReannouncing = 0;

class Reannouncement {
public:
    Reannouncement() { ++tReannouncing; }
    ~Reannouncement() { --tReannouncing; }
    Reannouncement(const Reannouncement&) = delete;
    Reannouncement& operator=(const Reannouncement&) = delete;
};

// How one request row is bound on one link.
enum class Binding { None, Queued, Direct };
constexpr Binding N = Binding::None;
constexpr Binding Q = Binding::Queued;
constexpr Binding D = Binding::Direct;

struct RequestRow {
    unsigned short signal;
    Binding links[3]; // service tool, panel, signal processor
};

// The requests each link carries; within a link they are bound in row order.
const RequestRow kRequests[] = {
    {Signal::USER_ZEZ_CONNECTED, {Q, Q, N}},
    {Signal::USER_ZEZ_DB_COPY_FACTORY_EDIT, {Q, Q, N}},
    {Signal::USER_ZEZ_DB_COPY_FACTORY_ACTIVE, {Q, Q, N}},
    {Signal::USER_ZEZ_DB_COPY_ACTIVE_EDIT, {Q, Q, N}},
    {Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE, {Q, Q, N}},
    {Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE_LIST, {Q, Q, N}},
    {Signal::USER_ZEZ_DB_GET_FACTORY, {Q, Q, N}},
    {Signal::USER_ZEZ_DB_GET_ACTIVE, {Q, Q, Q}},
    {Signal::USER_ZEZ_DB_GET_EDIT, {Q, Q, N}},
    {Signal::USER_ZEZ_DB_GET_FACTORY_ALL, {Q, Q, N}},
    {Signal::USER_ZEZ_DB_GET_ACTIVE_ALL, {Q, Q, Q}},
    {Signal::USER_ZEZ_DB_GET_EDIT_ALL, {D, N, N}},
    {Signal::USER_ZEZ_DB_SET_EDIT, {Q, Q, N}},
    {Signal::USER_ZEZ_REBOOT, {Q, Q, N}},
    {Signal::USER_ZEZ_SET_DATETIME, {Q, Q, N}},
    {Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE, {Q, Q, N}},
    {Signal::CONNECTED, {N, Q, Q}},
};

// The signal-processor link takes the get-all request before the single get.
const unsigned short kSignalProcessorOrder[] = {
    Signal::USER_ZEZ_DB_GET_ACTIVE_ALL,
    Signal::USER_ZEZ_DB_GET_ACTIVE,
    Signal::CONNECTED,
};

const RequestRow& rowOf(unsigned short signal) {
    for (const RequestRow& row : kRequests) {
        if (row.signal == signal)
            return row;
    }
    throw std::logic_error("no request row");
}

// Ends one request on this thread, also when it throws.
class RequestDepth {
public:
    RequestDepth() { ++tRequestDepth; }
    ~RequestDepth() { --tRequestDepth; }
    RequestDepth(const RequestDepth&) = delete;
    RequestDepth& operator=(const RequestDepth&) = delete;
};

// Refuses a request whose value is not what the request needs.
void refuse(unsigned short signal, const char* reason) {
    ZELLogMsg(LogToBoth, "Configuration: %s refused: %s", Signal::getName(signal).c_str(), reason);
}

// The parameter id that a get request names, converted to short as Var converts it; false,
// with a log line, for a value without that conversion or an id that the set does not hold
// (the set's lookup logs that too).
bool requestedId(unsigned short signal, const Var& value, const ConfDb& set, short& id) {
    try {
        id = value.toInt16Type();
    } catch (const std::logic_error& e) {
        refuse(signal, e.what());
        return false;
    }
    try {
        set.findDesc(id);
    } catch (const std::logic_error& e) {
        refuse(signal, e.what());
        return false;
    }
    return true;
}

// Loads a set's settings file; on failure the backup copy, saved to the settings file; on
// failure of that too, `fallback`. Each failure is logged with the set's start-up texts. A file
// that exists but cannot be loaded is no missing file: the log says why it is unreadable, and
// the file is kept beside it under the name "<name>.unreadable" before anything replaces it.
template <class Fallback>
void loadWithFallbacks(ConfDb& set, const char* path, const char* name, const char* lastResort,
                       Fallback fallback) {
    std::string why;
    try {
        set.loadSettings(path, name);
        return;
    } catch (const std::logic_error& e) {
        why = e.what();
    }
    struct stat st {};
    const bool missing = ::stat(path, &st) != 0 && errno == ENOENT;
    if (missing) {
        ZELLogMsg(LogToBoth, "No %s file. Checking backup data partition.", name);
    } else {
        const std::string kept = std::string(path) + ".unreadable";
        if (ZELFile::rename(path, kept.c_str()) == 0)
            ZELLogMsg(LogToBoth,
                      "%s is unreadable (%s), kept as %s. Checking backup data partition.", name,
                      why.c_str(), kept.c_str());
        else
            ZELLogMsg(LogToBoth,
                      "%s is unreadable (%s) and cannot be kept as %s: %s. Checking backup data "
                      "partition.",
                      name, why.c_str(), kept.c_str(), std::strerror(errno));
    }
    try {
        char backup[ConfZez::PathSize];
        ZELBackupSettingsFile(name, backup, sizeof backup);
        const std::string label = std::string("backup ") + name;
        set.loadSettings(backup, label.c_str());
        set.save(path);
        return;
    } catch (const std::logic_error&) {
    }
    if (missing)
        ZELLogMsg(LogToBoth, "No %s file. %s", name, lastResort);
    else
        ZELLogMsg(LogToBoth, "%s is unreadable. %s", name, lastResort);
    fallback();
}

// Closes the upgrade log unless it is standard error.
struct LogCloser {
    void operator()(FILE* log) const {
        if (log != nullptr && log != stderr)
            fclose(log);
    }
};

} // namespace

void ConfZez::init(std::shared_ptr<Signaller> serviceTool, std::shared_ptr<Signaller> panel,
                   std::shared_ptr<Signaller> signalProcessor, ConfZezHelper* hooks) {
    mHooks = hooks;

    ZELSettingsFile("user.txt", USER_TXT, PathSize);
    ZELSettingsFile("current.txt", CURRENT_TXT, PathSize);
    ZELFactoryFile("factory.txt", FACTORY_TXT, PathSize);

    User->SetFile(USER_TXT);
    Current->SetFile(CURRENT_TXT);
    Factory->SetFile(FACTORY_TXT);

    // Nothing is bound to the sets yet: the copies and refreshes below announce nothing and
    // start no save timer. current.txt and user.txt are written by the status refresh when
    // they fell back to the defaults or to a copy.
    // The device's facts come from external tools, whose runs are most of the start's time:
    // read once, for both sets.
    DeviceFacts facts = readDeviceFacts();
    loadWithFallbacks(*Current, CURRENT_TXT, "current.txt", "Copying from factory defaults.",
                      [this] {
                          Current->copyFrom(*Factory);
                          SetupSystemdNetwork();
                      });
    applyDeviceFacts(Current, CURRENT_TXT, facts);
    if (UpgradeConfiguration(Current, CURRENT_TXT))
        Current->save(CURRENT_TXT);

    loadWithFallbacks(*User, USER_TXT, "user.txt", "Copying from current active settings.",
                      [this] { User->copyFrom(*Current); });
    if (mHooks != nullptr)
        mHooks->WhenDbsLoaded(Current, User, Factory);
    applyDeviceFacts(User, USER_TXT, facts);
    if (UpgradeConfiguration(User, USER_TXT))
        User->save(USER_TXT);

    // Re-announcement: direct, so that every change is announced from within the request (or
    // the call) that made it. A full announcement of the three sets is 654 signals; queueing
    // them onto the configuration task's own queue would overflow it as soon as a few peers
    // connect at once, and a task cannot wait for space in its own queue.
    const std::pair<ConfDb*, unsigned short> announcements[] = {
        {User.get(), Signal::ZEZ_USER_PAR_USER},
        {Current.get(), Signal::ZEZ_USER_PAR_CURRENT},
        {Factory.get(), Signal::ZEZ_USER_PAR_FACTORY},
    };
    for (const auto& [set, signal] : announcements) {
        const unsigned short out = signal;
        set->bind(std::make_shared<DirectConnection>(
            Signal::PARAMETER_CHANGED,
            [this, out](Var value, unsigned short) { __signal(out, value); }));
    }
    User->bind(std::make_shared<DirectConnection>(
        Signal::PARAMETER_CHANGED_ID, [this](Var, unsigned short) { noteChange(true); }));
    Current->bind(std::make_shared<DirectConnection>(
        Signal::PARAMETER_CHANGED_ID, [this](Var, unsigned short) { noteChange(false); }));

    for (Timer* timer : {&mEditSaveTimer, &mActiveSaveTimer}) {
        timer->setRepeat(false);
        timer->setTimeout(kSaveDelayMs);
    }
    // Direct on the tick thread, which hands the save to the task itself: a save that finds
    // the task's queue full is tried again a save delay later, never dropped.
    mEditSaveTimer.bind(
        std::make_shared<DirectConnection>(Signal::TIMEOUT, [this](Var, unsigned short) {
            postTimedSave(mEditSaveTimer, mEditUnsavedSince, *User, USER_TXT);
        }));
    mActiveSaveTimer.bind(
        std::make_shared<DirectConnection>(Signal::TIMEOUT, [this](Var, unsigned short) {
            postTimedSave(mActiveSaveTimer, mActiveUnsavedSince, *Current, CURRENT_TXT);
        }));
    // The same hand-over for the held writes: a queue found full tries again a tick later.
    mPaceTimer.setRepeat(false);
    mPaceTimer.bind(
        std::make_shared<DirectConnection>(Signal::TIMEOUT, [this](Var, unsigned short) {
            auto* take = new InvokeEvent([this](Var, unsigned short) { takeDueWrites(); }, true);
            if (task->post(take, false) || !task->isStarted())
                return;
            mPaceTimer.setTimeout(static_cast<int>(TimerPool::TickMs));
            mPaceTimer.start();
        }));

    task->setName("Configuration");
    task->start();

    mServiceTool = std::move(serviceTool);
    mSignalProcessor = std::move(signalProcessor);
    if (mServiceTool)
        bindRequests(*mServiceTool, 0);
    mPanel = std::move(panel);
    if (mPanel)
        bindRequests(*mPanel, 1);
    if (mSignalProcessor)
        bindRequests(*mSignalProcessor, 2);
}

bool ConfZez::UpgradeConfiguration(std::shared_ptr<ConfDb> set, const char* path) {
    char base[PathSize];
    ZELSettingsFile("upgrade", base, sizeof base);
    char logPath[PathSize];
    const VersionInfo& version = VersionInfo::CurrentVersion;
    const int length = snprintf(logPath, sizeof logPath, "%s-%d-%d-%d.txt", base, version.majorNo(),
                                version.minorNo(), version.fixNo());

    // A path cut to the buffer is never opened.
    FILE* opened = length > 0 && static_cast<unsigned long>(length) < sizeof logPath
                       ? fopen(logPath, "ae")
                       : nullptr;
    if (opened == nullptr) {
        ZELLogMsg(LogToStderr, "Failed to open upgrade logfile %s\n", logPath);
        opened = stderr;
    }
    std::unique_ptr<FILE, LogCloser> log(opened);
    if (mHooks == nullptr)
        return false;
    return mHooks->WhenConfigurationUpgrade(set, log.get(), path);
}

void ConfZez::bindRequests(Signaller& link, int column) {
    auto bindOne = [&](unsigned short signal) {
        switch (rowOf(signal).links[column]) {
        case Binding::Queued:
            link.bind(std::make_shared<QueuedConnection>(
                signal, task, [this](Var value, unsigned short id) { serve(id, value); }));
            break;
        case Binding::Direct:
            link.bind(std::make_shared<DirectConnection>(
                signal, [this](Var value, unsigned short id) { serve(id, value); }));
            break;
        case Binding::None:
            break;
        }
    };
    if (column == 2) {
        for (unsigned short signal : kSignalProcessorOrder)
            bindOne(signal);
        return;
    }
    for (const RequestRow& row : kRequests)
        bindOne(row.signal);
}

void ConfZez::serve(unsigned short signal, const Var& value) {
    runRequest(Signal::getName(signal).c_str(), [&] {
        short id = 0;
        std::optional<Reannouncement> reading;
        switch (signal) {
        case Signal::USER_ZEZ_CONNECTED:
        case Signal::CONNECTED:
        case Signal::USER_ZEZ_DB_GET_FACTORY:
        case Signal::USER_ZEZ_DB_GET_ACTIVE:
        case Signal::USER_ZEZ_DB_GET_EDIT:
        case Signal::USER_ZEZ_DB_GET_FACTORY_ALL:
        case Signal::USER_ZEZ_DB_GET_ACTIVE_ALL:
        case Signal::USER_ZEZ_DB_GET_EDIT_ALL:
            reading.emplace();
            break;
        default:
            break;
        }
        if (seesEveryWrite(signal))
            takeHeldWrites();
        switch (signal) {
        case Signal::USER_ZEZ_CONNECTED:
        case Signal::CONNECTED:
            triggerChange();
            break;
        case Signal::USER_ZEZ_DB_COPY_FACTORY_EDIT:
            copyFactoryEdit();
            break;
        case Signal::USER_ZEZ_DB_COPY_FACTORY_ACTIVE:
            copyFactoryActive();
            break;
        case Signal::USER_ZEZ_DB_COPY_ACTIVE_EDIT:
            copyActiveEdit();
            break;
        case Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE:
            copyEditActive();
            break;
        case Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE_LIST: {
            // An empty frame arrives as an empty CharType value, which is no buffer.
            std::optional<ByteBuf> ids;
            try {
                ids.emplace(value.toByteBufType());
            } catch (const std::logic_error& e) {
                refuse(signal, e.what());
                break;
            }
            copyEditActiveList(*ids);
            break;
        }
        case Signal::USER_ZEZ_DB_GET_FACTORY:
            if (requestedId(signal, value, *Factory, id))
                announce(*Factory, id);
            break;
        case Signal::USER_ZEZ_DB_GET_ACTIVE:
            if (requestedId(signal, value, *Current, id))
                announce(*Current, id);
            break;
        case Signal::USER_ZEZ_DB_GET_EDIT:
            if (requestedId(signal, value, *User, id))
                announce(*User, id);
            break;
        case Signal::USER_ZEZ_DB_GET_FACTORY_ALL:
            announceAll(*Factory);
            break;
        case Signal::USER_ZEZ_DB_GET_ACTIVE_ALL:
            announceAll(*Current);
            break;
        case Signal::USER_ZEZ_DB_GET_EDIT_ALL:
            announceAll(*User);
            break;
        case Signal::USER_ZEZ_DB_SET_EDIT:
            handleSetEdit(value);
            break;
        case Signal::USER_ZEZ_REBOOT:
            reboot();
            break;
        case Signal::USER_ZEZ_SET_DATETIME:
            handleDateTimeSet();
            break;
        case Signal::USER_ZEZ_DB_SET_EDIT_AND_ACTIVE:
            SetParameterEditedAndActiveMessage(value);
            break;
        default:
            break;
        }
    });
}

bool ConfZez::seesEveryWrite(unsigned short signal) {
    switch (signal) {
    case Signal::USER_ZEZ_CONNECTED:
    case Signal::CONNECTED:
    case Signal::USER_ZEZ_DB_COPY_FACTORY_EDIT:
    case Signal::USER_ZEZ_DB_COPY_FACTORY_ACTIVE:
    case Signal::USER_ZEZ_DB_COPY_ACTIVE_EDIT:
    case Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE:
    case Signal::USER_ZEZ_DB_COPY_EDIT_ACTIVE_LIST:
    case Signal::USER_ZEZ_SET_DATETIME:
        return true;
    default:
        return false;
    }
}

void ConfZez::runRequest(const char* what, const std::function<void()>& work) {
    {
        RequestDepth depth;
        try {
            work();
        } catch (const std::exception& e) {
            ZELLogMsg(LogToBoth, "Configuration: %s dropped: %s", what, e.what());
        }
    }
    if (tRequestDepth == 0)
        restartSaveTimers();
}

void ConfZez::noteChange(bool editSet) {
    mSetChanges.fetch_add(1);
    if (tReannouncing > 0)
        return;
    if (tRequestDepth > 0) {
        (editSet ? mEditChanged : mActiveChanged).store(true);
        return;
    }
    if (editSet)
        startSaveTimer(mEditSaveTimer, mEditUnsavedSince);
    else
        startSaveTimer(mActiveSaveTimer, mActiveUnsavedSince);
}

void ConfZez::restartSaveTimers() {
    if (mEditChanged.exchange(false))
        startSaveTimer(mEditSaveTimer, mEditUnsavedSince);
    if (mActiveChanged.exchange(false))
        startSaveTimer(mActiveSaveTimer, mActiveUnsavedSince);
}

void ConfZez::startSaveTimer(Timer& timer, std::atomic<uint32_t>& unsavedSince) {
    const uint32_t now = mPool->ticks();
    uint32_t first = Timer::Stopped;
    if (unsavedSince.compare_exchange_strong(first, now))
        first = now;
    const uint32_t latestTicks = kSaveLatestMs / TimerPool::TickMs;
    const uint32_t delayTicks = static_cast<uint32_t>(kSaveDelayMs) / TimerPool::TickMs;
    // A running timer is left to fire when a restart would put the save past the latest time.
    if (now - first + delayTicks > latestTicks && timer.nextTick() != Timer::Stopped)
        return;
    timer.start();
}

void ConfZez::postTimedSave(Timer& timer, std::atomic<uint32_t>& unsavedSince, ConfDb& set,
                            const char* path) {
    auto* save =
        new InvokeEvent([this, &set, path](Var, unsigned short) { saveTimed(set, path); }, true);
    if (task->post(save, false) || !task->isStarted()) {
        // Every change made so far is in the set when the queued save runs.
        unsavedSince.store(Timer::Stopped);
        return;
    }
    ZELLogMsg(LogToBoth, "Configuration: queue full, save of %s tried again later", path);
    timer.start();
}

void ConfZez::saveTimed(ConfDb& set, const char* path) {
    try {
        set.save(path);
    } catch (const std::exception& e) {
        ZELLogMsg(LogToBoth, "Configuration: cannot save %s: %s", path, e.what());
    }
}
