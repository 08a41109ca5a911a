// Saved setups: the customised parameters of the active set (those that differ from the
// factory set and may travel between devices), written to and applied from a small settings
// file through the scratch set "Customized". Both run on the caller's thread (controld's
// controller task), but for a restore's changes of the sets, saves and announcements, which run
// on the configuration task.

#include "setstore/ConfZez.h"

#include "basis/Log.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>

namespace {

// Never saved nor reset by a setup, whatever their value: the table's version, the
// configuration mark, the device's network identity and its identity and versions.
const short kNeverInSetup[] = {
    ConfDb::ConfigurationVersion, ConfDb::ConfigurationDone,    ConfDb::SensorIpMAC,
    ConfDb::SensorHostname,       ConfDb::DHCPIpAddress,        ConfDb::DHCPIpGateway,
    ConfDb::DHCPIpNetmask,        ConfDb::InfoSensorPartNumber, ConfDb::InfoRevision,
    ConfDb::InfoSerialNumber,     ConfDb::InfoSoftwareRev,      ConfDb::InfoSensorOSVersion,
};

bool neverInSetup(short id) {
    return std::find(std::begin(kNeverInSetup), std::end(kNeverInSetup), id) !=
           std::end(kNeverInSetup);
}

// Empties the scratch set when the save leaves, also by an exception.
class ClearOnExit {
public:
    explicit ClearOnExit(ConfDb& set) : mSet(set) {}
    ~ClearOnExit() { mSet.clear(); }
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;

private:
    ConfDb& mSet;
};

} // namespace

void ConfZez::saveSetup(const char* path) {
    Customized->clear();
    ClearOnExit clear(*Customized);
    for (int i = 0; i < Current->descCount(); ++i) {
        const ParameterDesc desc = Current->desc(i);
        if (neverInSetup(desc.id))
            continue;
        const Var active = Current->getValue(desc.id);
        if (!(active != Factory->getValue(desc.id)))
            continue;
        if (mHooks != nullptr && !mHooks->WhenSaveSetupSetting(desc.id))
            continue;
        Customized->set(desc.name, active);
    }
    // A failed write throws std::logic_error to the caller, after a log line.
    try {
        Customized->save(path != nullptr ? path : "");
    } catch (const std::logic_error& e) {
        ZELLogMsg(LogToBoth, "Cannot save setup to %s: %s", path != nullptr ? path : "", e.what());
        throw;
    }
}

bool ConfZez::restoreSetup(const char* path) {
    // Load first: a file that cannot be read or parsed changes nothing.
    Customized->clear();
    try {
        if (path == nullptr)
            throw std::logic_error("no file named");
        Customized->load(path);
    } catch (const std::logic_error& e) {
        ZELLogMsg(LogToBoth, "Cannot restore setup from %s: %s", path != nullptr ? path : "",
                  e.what());
        Customized->clear();
        return false;
    }

    // The reset, the load, the saves and the announcements run as one step on the configuration
    // task, after every request and every write held back by the pace sent before: the setup
    // is restored over them, and no two writes of a settings file ever overlap.
    bool ran = false;
    bool saved = false;
    const auto restore = [this, path, &saved] {
        takeHeldWrites();
        applyRestoredSetup(path);
        saved = saveAndAnnounceRestored();
    };
    if (task->isStarted() && Thread::getCurrent() != task.get()) {
        task->invokeAsync(
            [&ran, &restore](Var, unsigned short) {
                ran = true;
                restore();
            },
            Task::AsyncBlockingPost | Task::AsyncWaitDone);
    }
    // Not serving (before init, or the task has ended): nothing else writes the sets or files.
    if (!ran)
        restore();
    return saved;
}

void ConfZez::applyRestoredSetup(const char* path) {
    // Reset: every allowed, customised parameter goes back to its factory value.
    for (int i = 0; i < Current->descCount(); ++i) {
        const ParameterDesc desc = Current->desc(i);
        if (neverInSetup(desc.id))
            continue;
        const Var factory = Factory->getValue(desc.id);
        if (!(Current->getValue(desc.id) != factory))
            continue;
        if (mHooks != nullptr && !mHooks->WhenRestoreSetupSetting(desc.id))
            continue;
        User->set(desc.name, factory);
        Current->set(desc.name, factory);
    }

    // Load: the file decides which parameters it carries, but each value must be one that
    // the parameter can hold, and the host may refuse the parameter.
    for (int i = 0; i < Customized->descCount(); ++i) {
        const ParameterDesc desc = Customized->desc(i);
        if (!Customized->has(desc.name))
            continue;
        const Var value = Customized->getValue(desc.id);
        const char* refusal = nullptr;
        // The version says which upgrades the settings files have had; taken from a setup, an
        // older number would run them again over the restored values at the next start.
        if (desc.id == ConfDb::ConfigurationVersion)
            refusal = "the settings format version is the device's own";
        else if (mHooks != nullptr && !mHooks->WhenRestoreSetupSetting(desc.id))
            refusal = "not restored by this device";
        else if (ConfDb::beyondItsType(desc, value))
            refusal = "value out of range";
        else if (value.type != desc.type)
            refusal = "wrong type";
        else if (!desc.validator->validate(value))
            refusal = "value out of range";
        if (refusal != nullptr) {
            ZELLogMsg(LogToBoth, "Setup %s: %s skipped: %s", path, desc.name.c_str(), refusal);
            continue;
        }
        User->set(desc.name, value);
        Current->set(desc.name, value);
    }

    // The sets changed without their change signals: a copy of the edit set must run again.
    mSetChanges.fetch_add(1);
}

bool ConfZez::saveAndAnnounceRestored() {
    bool saved = true;
    runRequest("restoreSetup", [&] {
        for (auto [set, path] :
             {std::pair{User.get(), USER_TXT}, std::pair{Current.get(), CURRENT_TXT}}) {
            try {
                set->save(path);
            } catch (const std::exception& e) {
                ZELLogMsg(LogToBoth, "Cannot save the restored setup to %s: %s", path, e.what());
                saved = false;
            }
            set->triggerChangeAll();
        }
    });
    return saved;
}
