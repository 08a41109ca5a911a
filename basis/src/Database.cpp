/*
 * A table of typed parameters on top of the Dictionary. The descriptions, found by id, give the
 * type, name and validator; the dictionary holds the values under those names. Local changes go
 * through setValue, which checks, stores and then signals, and received records come in through
 * handleParam. Lookups by id end in position, which throws std::logic_error for an unknown id.
 */
#include "basis/Database.h"

#include "basis/Log.h"
#include "basis/ParameterValueRecord.h"
#include "basis/Signal.h"

#include <algorithm>
#include <set>
#include <stdexcept>

ParameterDesc::ParameterDesc(short id, bool spareFlag, Var::Type type, bool readOnly,
                             std::string name, std::shared_ptr<Validator> validator,
                             std::string description, std::string unit)
    : id(id), spareFlag(spareFlag), type(type), readOnly(readOnly), name(std::move(name)),
      validator(std::move(validator)), description(std::move(description)), unit(std::move(unit)) {}

Database::Database(const char* name, bool validateReceived)
    : validateReceived(validateReceived), name(name != nullptr ? name : "") {
    LogName(this->name);
}

Database::~Database() = default;

int Database::descCount() const {
    return static_cast<int>(descs.size());
}

ParameterDesc Database::desc(int index) const {
    // A bad index throws std::out_of_range; a negative one becomes a huge unsigned number and is
    // caught the same way.
    return descs.at(static_cast<std::size_t>(index));
}

// Binary search, so descs must be in ascending order of id. With ids 1, 3 and 5, a search for 4
// stops at 5 and reports "not found", while 9 runs past the end and reports "out of range".
std::size_t Database::position(short id) const {
    if (descs.empty()) {
        throw std::logic_error("no descs");
    }
    auto found = std::lower_bound(descs.begin(), descs.end(), id,
                                  [](const ParameterDesc& d, short key) { return d.id < key; });
    if (found != descs.end() && found->id == id) {
        return static_cast<std::size_t>(found - descs.begin());
    }
    std::string text = "Database(" + name + "): Invalid parameter ID (" + std::to_string(id) +
                       (found == descs.end() ? ") - out of range!" : ") - not found!");
    ZELLogMsg(LogToBoth, "Cannot find parameter - %s", text.c_str());
    throw std::logic_error(text);
}

const ParameterDesc& Database::findDesc(short id) const {
    return descs[position(id)];
}

const ParameterDesc& Database::getDesc(short id) const {
    return findDesc(id);
}

int Database::index(short id) const {
    return static_cast<int>(position(id));
}

std::string Database::getName(short id) const {
    return findDesc(id).name;
}

Var Database::getValue(short id) const {
    return get(findDesc(id).name);
}

bool Database::setValue(short id, const Var& value) {
    const ParameterDesc& d = findDesc(id);
    // Comes before the validator, so that from here it only gets values of the declared type.
    if (value.type != d.type) {
        ZELLogMsg(LogToStderr, "Wrong type setting for parameter id %d", id);
        return false;
    }
    if (!d.validator->validate(value)) {
        ZELLogMsg(LogToStderr, "Failed to validate parameter id %d", id);
        return false;
    }
    // The dictionary also answers false when the value is unchanged, so a false result means
    // refused or already equal, and neither is signalled.
    if (!set(d.name, value)) {
        return false;
    }
    signalParamChange(id, value);
    return true;
}

bool Database::validate(short id, const Var& value) const {
    return findDesc(id).validator->validate(value);
}

void Database::validate() const {
    for (const ParameterDesc& d : descs) {
        // A described parameter without a value makes get throw std::logic_error too, so this
        // check also finds missing entries.
        Var value = get(d.name);
        if (!d.validator->validate(value)) {
            throw std::logic_error("Not valid value:'" + value.toStringType() + "' for key: '" +
                                   d.name + "'");
        }
    }
}

// Announces the change twice, first as a record with id and value, then as the bare id for
// listeners that need no value.
void Database::signalParamChange(short id, const Var& value) {
    __signal(Signal::PARAMETER_CHANGED, ParameterValueRecord(id, value).toVar());
    __signal(Signal::PARAMETER_CHANGED_ID, Var(id));
}

void Database::triggerChange(short id) {
    signalParamChange(id, getValue(id));
}

void Database::triggerChangeAll() {
    for (const ParameterDesc& d : descs) {
        signalParamChange(d.id, get(d.name));
    }
}

// Returns the ids whose value really changed; refused and equal values are left out. An id unknown
// to this database throws out of the loop: the values copied before it stay, and the version is
// not taken over.
List<short> Database::copyDescs(Database& other, bool skipReadOnly) {
    List<short> changed;
    for (int i = 0; i < other.descCount(); ++i) {
        const ParameterDesc& d = other.descs[static_cast<std::size_t>(i)];
        if (skipReadOnly && d.readOnly) {
            continue;
        }
        if (setValue(d.id, other.getValue(d.id))) {
            changed.push_back(d.id);
        }
    }
    setVersion(other.getVersion());
    return changed;
}

List<short> Database::copyFrom(Database& other) {
    return copyDescs(other, false);
}

// Copies the parameters that other does not mark as read-only.
List<short> Database::copyFromReadOnly(Database& other) {
    return copyDescs(other, true);
}

// Copies just the given ids, read-only ones included, and leaves the version alone.
List<short> Database::copyFromList(Database& other, const List<short>& ids) {
    List<short> changed;
    for (short id : ids) {
        if (setValue(id, other.getValue(id))) {
            changed.push_back(id);
        }
    }
    return changed;
}

void Database::handleParam(const Var& value) {
    ParameterValueRecord record;
    ParameterValueRecord::Status status = ParameterValueRecord::parse(value, record);
    if (status == ParameterValueRecord::Status::Truncated ||
        status == ParameterValueRecord::Status::UnknownType) {
        ZELLogMsg(LogToStderr, "Database(%s): refused parameter record: %s", name.c_str(),
                  ParameterValueRecord::statusText(status));
        return;
    }
    if (status != ParameterValueRecord::Status::Ok) {
        return; // not a buffer, or no conversion: dropped like every conversion error
    }
    try {
        // With validateReceived the record passes the type and validator checks and both signals
        // go out. Otherwise it is stored as received, and only the id is signalled.
        if (validateReceived) {
            setValue(record.id, record.value);
            return;
        }
        const ParameterDesc& d = findDesc(record.id);
        if (set(d.name, record.value)) {
            __signal(Signal::PARAMETER_CHANGED_ID, Var(record.id));
        }
    } catch (const std::logic_error&) {
        // An unknown id (already reported by the lookup) or a dictionary error: dropped.
    }
}

void Database::save(std::string path) {
    SaveToFile(std::move(path));
}

// Drops the entries that no description names before writing, from memory as well as from the
// file.
void Database::SaveToFile(std::string path) {
    std::set<std::string> names;
    for (const ParameterDesc& d : descs) {
        names.insert(d.name);
    }
    // keys() returns a copy, so removing entries does not disturb the loop.
    for (const std::string& key : keys()) {
        if (names.count(key) == 0) {
            remove(key);
        }
    }
    Dictionary::SaveToFile(path);
}
