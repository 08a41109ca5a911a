/*
 * Supplies the controller's answers to the configuration store's hooks and a blocking save for
 * shutdown. On loading, WhenConfigurationUpgrade passes an old set through the upgrade steps in
 * ascending order, and each step logs what it changes and reports whether it wrote anything. The
 * setup filter is a lookup in a table of excluded parameters. saveNow runs its work on the
 * configuration task when that is started, and otherwise on the caller's thread.
 */
#include "Configuration.h"

#include "basis/Log.h"
#include "setstore/ConfDb.h"
#include "toolbox/ExternalTool.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>

namespace ZEZ_KAR2204 {

namespace {

// Parameters that describe this instrument rather than a customer's use of it.
constexpr short kInstrumentSettings[] = {
    ConfDb::InfoTPA1Enable,        ConfDb::InfoTPA1PressureType,
    ConfDb::InfoTPA2Enable,        ConfDb::InfoTPA2PressureType,
    ConfDb::InfoTPA3Enable,        ConfDb::InfoTPA3PressureType,
    ConfDb::InfoTPA4Enable,        ConfDb::InfoTPA4PressureType,
    ConfDb::CalibrationTTurbScale, ConfDb::CalibrationPAHChamberOffset,
    ConfDb::CalibrationPAHScale,   ConfDb::CalibrationPAHOffset,
    ConfDb::InfoZuzuvizovEnable,   ConfDb::InfoTTurbEnable,
    ConfDb::InfoTpHEnable,         ConfDb::InfoSamplePoint1Type,
    ConfDb::InfoSamplePoint2Type,  ConfDb::InfoSamplePoint3Type,
    ConfDb::InfoSamplePoint4Type,
};
// The table lists exclusions: a parameter missing from it travels with a customer's setup. Adding
// or removing an entry means changing this count too.
static_assert(std::size(kInstrumentSettings) == 19);

// The timing and limit values that version 8 resets.
struct Version8Row {
    short id;
    int target;
    // Used as a format string with the old and then the new value, both int, so each text needs
    // exactly two %d in that order.
    const char* message;
};
constexpr Version8Row kVersion8[] = {
    {ConfDb::FlowSwitchSignalTime, 30, "Changing ConfDb::FlowSwitchSignalTime from %d to %d\n"},
    {ConfDb::HightTemperatureLimitDelaySP, 90,
     "Changing ConfDb::HightTemperatureLimitDelaySP from %d to %d\n"},
    {ConfDb::LowPressureLimitSP, 50, "Changing ConfDb::LowPressureLimitSP from %d to %d\n"},
    {ConfDb::SamplingTime, 10000, "Changing ConfDb::SamplingTime from %d to %d\n"},
    {ConfDb::SettlingTime, 80000, "Changing ConfDb::SettlingTimefrom %d to %d\n"},
    {ConfDb::PeakEliminationTime, 5000, "Changing ConfDb::PeakEliminationTime from %d to %d\n"},
};

constexpr short kSamplePointTypes[] = {ConfDb::InfoSamplePoint1Type, ConfDb::InfoSamplePoint2Type,
                                       ConfDb::InfoSamplePoint3Type, ConfDb::InfoSamplePoint4Type};

// A value that may become a tool argument: it must not read as an option nor carry control
// characters.
bool safeToolArgument(const std::string& text) {
    if (text.empty() || text[0] == '-')
        return false;
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative,
    // compare below 0x20 and be refused as a control character.
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The qualified call picks the set function of Dictionary itself, whatever ConfDb declares under
// that name.
void setVersion(ConfDb& set, int version) {
    set.Dictionary::set(Dictionary::VersionKey, Var(version));
}

// Serial numbers of 15 characters carried a leading zero in their last group; it goes.
bool upgradeTo7(ConfDb& set, FILE* log, const char* name) {
    ConfZez::PrintMsg(log, "Needs to upgrade DB %s to version 7\n", name);
    const std::string serial = set.getValue(ConfDb::InfoSerialNumber).toStringType();
    if (serial.size() != 15)
        return false;
    // The last group starts after the last dash, or at the beginning if there is none.
    // AB-1234-0012345 has 15 characters and its last group starts at index 8; one zero goes,
    // giving AB-1234-012345.
    const std::string::size_type dash = serial.rfind('-');
    const std::string::size_type at = dash == std::string::npos ? 0 : dash + 1;
    // The size test covers a serial that ends in a dash, where the last group is empty.
    if (at >= serial.size() || serial[at] != '0')
        return false;
    std::string changed = serial;
    changed.erase(at, 1);
    ConfZez::PrintMsg(log, "Changing ConfDb::InfoSerialNumber from %s to %s\n", serial.c_str(),
                      changed.c_str());
    set.setValue(ConfDb::InfoSerialNumber, Var(changed));
    setVersion(set, 7);
    // The set already holds the new serial at this point; a value that fails the test only skips
    // the tool call.
    if (safeToolArgument(changed))
        ZELRunTool("fw_setenv", {"sensorSerialNumber", changed});
    else
        ZELLogMsg(LogToBoth, "Configuration: serial number not written to the boot environment");
    return true;
}

bool upgradeTo8(ConfDb& set, FILE* log, const char* name) {
    ConfZez::PrintMsg(log, "Needs to upgrade DB %s to version 8\n", name);
    bool changed = false;
    for (const Version8Row& row : kVersion8) {
        const int old = set.getValue(row.id).toInt32Type();
        // A row already at its target is neither logged nor written, so a set that holds all six
        // targets returns false.
        if (old == row.target)
            continue;
        ConfZez::PrintMsg(log, row.message, old, row.target);
        set.setValue(row.id, Var(row.target));
        changed = true;
    }
    return changed;
}

bool upgradeTo13(ConfDb& set, FILE* log, const char* name) {
    ConfZez::PrintMsg(log, "Needs to upgrade DB %s to version 13\n", name);
    for (int point = 1; point <= 4; ++point)
        ConfZez::PrintMsg(log, "Changing ConfDb::InfoSamplePoint%dType to 0 (TPA)", point);
    // The types are overwritten whatever they held, so this step always reports a change.
    for (short id : kSamplePointTypes)
        set.setValue(id, Var(0));
    setVersion(set, 13);
    return true;
}

} // namespace

Configuration::Configuration() = default;

Configuration::Configuration(TimerPool* pool) : ConfZez(pool) {}

Configuration::~Configuration() = default;

bool Configuration::isSetupSetting(short id) {
    return std::find(std::begin(kInstrumentSettings), std::end(kInstrumentSettings), id) ==
           std::end(kInstrumentSettings);
}

bool Configuration::WhenConfigurationUpgrade(std::shared_ptr<ConfDb> set, FILE* log,
                                             const char* name) {
    // The version is read again before each step because an earlier step may have raised it. The
    // call stands to the left of || so that an earlier change cannot skip it. A set at version 6
    // meets all three conditions, one at 13 none.
    bool changed = false;
    if (set->getVersion() < 7)
        changed = upgradeTo7(*set, log, name) || changed;
    if (set->getVersion() < 8)
        changed = upgradeTo8(*set, log, name) || changed;
    if (set->getVersion() < 13)
        changed = upgradeTo13(*set, log, name) || changed;
    return changed;
}

void Configuration::saveNow() {
    mEditSaveTimer.stop();
    mActiveSaveTimer.stop();
    // Takes the two parameters of a task handler, both unused, so that the same closure can be
    // invoked on the task or called directly.
    auto save = [this](Var, unsigned short) {
        // The writes still held back by the pace are the newest: they are saved too.
        takeHeldWrites();
        // Stopped a second time because work that ran on the task since the first stop, or the
        // held writes just taken, may have started the timers again.
        mEditSaveTimer.stop();
        mActiveSaveTimer.stop();
        for (const auto& [set, path] :
             {std::pair{User.get(), USER_TXT}, std::pair{Current.get(), CURRENT_TXT}}) {
            if (path[0] == '\0')
                continue;
            // Caught for each set separately, so a failed save of the edit set does not prevent
            // that of the active set.
            try {
                set->save(path);
            } catch (const std::exception& e) {
                ZELLogMsg(LogToBoth, "Configuration: cannot save %s: %s", path, e.what());
            }
        }
    };
    // Waiting for completion is what makes the files written on return, and also why the
    // configuration task must not call this: it would wait for itself.
    if (task && task->isStarted())
        task->invokeAsync(save, Task::AsyncBlockingPost | Task::AsyncWaitDone);
    else
        save(Var(), 0);
}

} // namespace ZEZ_KAR2204
