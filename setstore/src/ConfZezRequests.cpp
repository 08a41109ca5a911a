// The configuration requests of the other programs: announcements, edits and the copies
// between the sets. Every handler runs on the configuration task (the edit set's get-all on
// the service-tool link's thread) and answers only through the sets' change announcements.
//
// Requests come from other processes: a value that is not what the request needs is refused
// whole, with one log line naming the request, before any set is touched.

#include "setstore/ConfZez.h"

#include "basis/Log.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"
#include "records/VersionInfo.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

void refuse(const char* request, const char* reason) {
    ZELLogMsg(LogToBoth, "Configuration: %s refused: %s", request, reason);
}

// True when the set holds the parameter; otherwise the set's lookup has logged the id and the
// request is refused.
bool known(const ConfDb& set, short id, const char* request) {
    try {
        set.findDesc(id);
        return true;
    } catch (const std::logic_error& e) {
        refuse(request, e.what());
        return false;
    }
}

// A ParameterValueRecord that names a parameter of `set`; false after a log line otherwise.
bool parsedRecord(const Var& value, const ConfDb& set, const char* request,
                  ParameterValueRecord& record) {
    const ParameterValueRecord::Status status = ParameterValueRecord::parse(value, record);
    if (status != ParameterValueRecord::Status::Ok) {
        refuse(request, ParameterValueRecord::statusText(status));
        return false;
    }
    return known(set, record.id, request);
}

// A number that the parameter's type cannot hold is out of its range: true after the set's own
// line for a value out of range, so that it is refused like one, never cut down to the type.
bool beyondItsType(const ConfDb& set, const ParameterValueRecord& record) {
    if (!ConfDb::beyondItsType(set.findDesc(record.id), record.value))
        return false;
    ZELLogMsg(LogToStderr, "Failed to validate parameter id %d", record.id);
    return true;
}

int16_t readLittleEndian16(const unsigned char* bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

} // namespace

void ConfZez::triggerChange() {
    announceAll(*User);
    announceAll(*Current);
    announceAll(*Factory);
}

namespace {

unsigned short announcementOf(const ConfDb& set, const ConfDb* user, const ConfDb* current) {
    if (&set == user)
        return Signal::ZEZ_USER_PAR_USER;
    if (&set == current)
        return Signal::ZEZ_USER_PAR_CURRENT;
    return Signal::ZEZ_USER_PAR_FACTORY;
}

} // namespace

void ConfZez::announce(ConfDb& set, short id) {
    __signal(announcementOf(set, User.get(), Current.get()),
             ParameterValueRecord(id, set.getValue(id)).toVar());
}

void ConfZez::announceAll(ConfDb& set) {
    const unsigned short signal = announcementOf(set, User.get(), Current.get());
    for (int i = 0; i < set.descCount(); ++i) {
        const ParameterDesc d = set.desc(i);
        __signal(signal, ParameterValueRecord(d.id, set.get(d.name)).toVar());
    }
}

void ConfZez::copyFactoryEdit() {
    User->copyFrom(*Factory);
}

void ConfZez::copyActiveEdit() {
    User->copyFrom(*Current);
}

void ConfZez::copyEditActive() {
    if (mActivating || mBlocked)
        return;
    // Neither set changed since the last copy, which left the active set as a copy leaves it.
    if (mSetChanges.load() == mCopiedEditActiveAt)
        return;
    const List<short> changed = Current->copyFromReadOnly(*User);
    mCopiedEditActiveAt = mSetChanges.load();
    startActivation(changed);
}

void ConfZez::copyEditActiveList(ByteBuf ids) {
    static const char* const request = "USER_ZEZ_DB_COPY_EDIT_ACTIVE_LIST";
    if (mActivating || mBlocked)
        return;
    const unsigned long available = ids.bytesWritten() - ids.bytesRead();
    if (available == 0)
        return;
    const unsigned char* bytes = ids.data() + ids.bytesRead();
    if (available < 2) {
        refuse(request, "the list is shorter than its count");
        return;
    }

    // i16 count, then that many i16 ids; bytes after them are ignored.
    const int count = readLittleEndian16(bytes);
    List<short> list;
    if (count > 0) {
        if (available - 2 < static_cast<unsigned long>(count) * 2) {
            refuse(request, "the list holds fewer ids than its count");
            return;
        }
        list.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            list.push_back(readLittleEndian16(bytes + 2 + 2 * i));
    }
    // Copied only when every id is one of the table's: a copy stopped half-way would leave
    // changed active values that are never activated.
    for (short id : list) {
        if (!known(*Current, id, request))
            return;
    }
    startActivation(Current->copyFromList(*User, list));
}

void ConfZez::copyFactoryActive() {
    static const char* const request = "USER_ZEZ_DB_COPY_FACTORY_ACTIVE";
    if (mActivating || mBlocked)
        return;

    // Both system reads come first, and a failed one drops the copy whole: without the boot
    // environment the factory set would carry the table's default identity into the active
    // set and, activated, into the boot environment and the host name.
    bool complete = false;
    std::map<std::string, std::string> env;
    std::string os;
    try {
        env = readBootEnvironment(complete);
        os = readOS();
    } catch (const std::exception& e) {
        refuse(request, e.what());
        return;
    }
    if (!complete) {
        refuse(request, "the boot environment could not be read completely");
        return;
    }

    const auto text = [&env](const char* name, std::string& value) {
        const auto found = env.find(name);
        if (found == env.end())
            return false;
        value = found->second;
        return true;
    };
    std::string value;
    if (text("sensorPartNumber", value))
        Factory->setValue(ConfDb::InfoSensorPartNumber, Var(value));
    if (text("sensorRevision", value))
        Factory->setValue(ConfDb::InfoRevision, Var(value));
    if (text("sensorSerialNumber", value)) {
        Factory->setValue(ConfDb::InfoSerialNumber, Var(value));
        Factory->setValue(ConfDb::SensorHostname, Var(value));
    }
    if (mHooks != nullptr)
        mHooks->WhenCopyFactoryActive(env);

    Factory->setValue(ConfDb::InfoSoftwareRev, Var(VersionInfo::CurrentVersion.asText()));
    Factory->setValue(ConfDb::InfoSensorOSVersion, Var(os));

    for (short kept : {ConfDb::ExhPressureTransmitterType, ConfDb::ProbeOrientation,
                       ConfDb::PathLengthPolynomial, ConfDb::DisableBoost, ConfDb::InfoIsMarpol})
        Factory->setValue(kept, Current->getValue(kept));

    startActivation(Current->copyFrom(*Factory));
}

void ConfZez::handleSetEdit(const Var& value) {
    static const char* const request = "USER_ZEZ_DB_SET_EDIT";
    if (!mActivating && !mBlocked) {
        // The set's own checks refuse a value of the wrong type or out of range, with their
        // log lines; only what the set cannot report is refused here.
        ParameterValueRecord record;
        if (parsedRecord(value, *User, request, record) && !beyondItsType(*User, record))
            takeWrite(record.id, record.value, false);
        return;
    }
    // Re-announce the value that stays in force.
    short id = 0;
    if (!ParameterValueRecord::parseId(value, id)) {
        refuse(request, "the record is shorter than its parameter id");
        return;
    }
    if (known(*User, id, request))
        announce(*User, id);
}

void ConfZez::SetParameterEditedAndActiveMessage(const Var& value) {
    ParameterValueRecord record;
    if (!parsedRecord(value, *Current, "USER_ZEZ_DB_SET_EDIT_AND_ACTIVE", record))
        return;
    // Each set refuses a number beyond the type, with its line, as any value out of range.
    const bool refusedByEdit = beyondItsType(*User, record);
    const bool refusedByActive = beyondItsType(*Current, record);
    if (!refusedByEdit && !refusedByActive)
        takeWrite(record.id, record.value, true);
}

void ConfZez::takeWrite(short id, const Var& value, bool active) {
    const ParameterDesc& desc = User->findDesc(id);
    if (value.type != desc.type || !desc.validator->validate(value)) {
        // The sets refuse it with their own lines; nothing changes.
        applyWrite(id, value, active ? std::optional<Var>(value) : std::nullopt);
        return;
    }
    auto held = mHeldWrites.find(id);
    if (held == mHeldWrites.end()) {
        const bool changes =
            User->getValue(id) != value || (active && Current->getValue(id) != value);
        if (!changes)
            return;
        if (mPacer.offer(id, paceNowMs())) {
            applyWrite(id, value, active ? std::optional<Var>(value) : std::nullopt);
            return;
        }
        held = mHeldWrites.emplace(id, HeldWrite{}).first;
    }
    held->second.edit = value;
    if (active)
        held->second.active = value;
    armPaceTimer();
}

void ConfZez::applyWrite(short id, const std::optional<Var>& edit,
                         const std::optional<Var>& active) {
    if (edit)
        User->setValue(id, *edit);
    if (active && Current->setValue(id, *active))
        startActivation(List<short>{id});
}

void ConfZez::takeHeldWrites() {
    takeWrites(mPacer.takeAll(paceNowMs()));
}

void ConfZez::takeDueWrites() {
    mPaceArmed = false;
    runRequest("paced writes", [this] { takeWrites(mPacer.due(paceNowMs())); });
    armPaceTimer();
}

void ConfZez::takeWrites(const std::vector<short>& ids) {
    for (short id : ids) {
        const auto held = mHeldWrites.find(id);
        if (held == mHeldWrites.end())
            continue;
        const HeldWrite write = std::move(held->second);
        mHeldWrites.erase(held);
        applyWrite(id, write.edit, write.active);
    }
}

void ConfZez::armPaceTimer() {
    if (mPaceArmed)
        return;
    const std::optional<uint32_t> next = mPacer.nextDueMs();
    if (!next)
        return;
    const int32_t waitMs = static_cast<int32_t>(*next - paceNowMs());
    // Whole ticks, never early: a timer that fired before the time would find nothing due.
    const int32_t tick = static_cast<int32_t>(TimerPool::TickMs);
    const int32_t ticks = waitMs <= 0 ? 1 : (waitMs + tick - 1) / tick;
    mPaceTimer.setTimeout(ticks * tick);
    mPaceTimer.start();
    mPaceArmed = true;
}

uint32_t ConfZez::paceNowMs() const {
    return mPool->ticks() * TimerPool::TickMs;
}

void ConfZez::SetParameterEditedAndActive(short id, const Var& value) {
    User->setValue(id, value);
    Current->setValue(id, value);
}

void ConfZez::handleDateTimeSet() {
    if (Current->getValue(ConfDb::TimeSetupRequired).toBoolType())
        SetParameterEditedAndActive(ConfDb::TimeSetupRequired, Var(false));
}
