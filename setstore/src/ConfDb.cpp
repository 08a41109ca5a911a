/*
 * Builds the parameter table of a settings database and overlays settings files on it. The
 * constructor expands ConfDbTable.inc twice, first into descriptors with their validators, then
 * into default values. Loading a file later measures each value of a known parameter against those
 * descriptors; a refused value leaves the one already held, which may be the default.
 */
#include "setstore/ConfDb.h"

#include "setstore/Validators.h"

#include "basis/Log.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The check column of a table row, before it becomes a validator of the row's type.
struct NoCheck {};
struct IpCheck {};
struct RangeCheck {
    double lo;
    double hi;
};
struct ChoiceCheck {
    std::vector<std::string> choices;
};

std::shared_ptr<Validator> makeValidator(Var::Type, NoCheck) {
    return std::make_shared<Validator>();
}

std::shared_ptr<Validator> makeValidator(Var::Type, IpCheck) {
    return std::make_shared<IpValidator>();
}

// The row writes its bounds as doubles for either number type, and they are cast here, so a
// fraction on an Int32 row is cut off: 2.5 becomes 2. A range on another type throws while the
// table is being built.
std::shared_ptr<Validator> makeValidator(Var::Type type, RangeCheck range) {
    if (type == Var::Int32Type)
        return std::make_shared<IntValidator>(static_cast<int>(range.lo),
                                              static_cast<int>(range.hi));
    if (type == Var::FloatType)
        return std::make_shared<FloatValidator>(static_cast<float>(range.lo),
                                                static_cast<float>(range.hi));
    throw std::logic_error("ConfDb: a range on a parameter that is not a number");
}

std::shared_ptr<Validator> makeValidator(Var::Type type, ChoiceCheck choice) {
    if (type != Var::StringType)
        throw std::logic_error("ConfDb: a choice list on a parameter that is not a text");
    return std::make_shared<ChoiceValidator>(std::move(choice.choices));
}

// The default column as a Var of the row's type (a Float row may write 40 for 40.0).
template <Var::Type T, class V> Var typedDefault(V v) {
    // The branch is chosen at compile time, so a text default never has to compile as a number. A
    // Float row's 40 becomes 40.0f here; left as an int it would not match the row's type.
    if constexpr (T == Var::Int32Type)
        return Var(static_cast<int>(v));
    else if constexpr (T == Var::FloatType)
        return Var(static_cast<float>(v));
    else if constexpr (T == Var::BoolType)
        return Var(static_cast<bool>(v));
    else
        return Var(std::string(v));
}

const char* descriptionOr(const char* description, const char* key) {
    return description != nullptr ? description : key;
}

} // namespace

ConfDb::ConfDb(const char* name, bool validateReceived) : Database(name, validateReceived) {
    descs.reserve(ParameterCount);

// clang-format off
#define NONE NoCheck{}
#define IP IpCheck{}
#define RANGE(lo, hi) RangeCheck{lo, hi}
#define CHOICE(...) ChoiceCheck{{__VA_ARGS__}}
// clang-format on
#define SAME_AS_KEY nullptr
// First pass: the stringized key becomes the parameter's name, and also its description where the
// row says SAME_AS_KEY.
#define ZEL_PARAM(id, key, type, check, value, unit, status, spare, description)                   \
    descs.emplace_back(id, spare, Var::type##Type, status, #key,                                   \
                       makeValidator(Var::type##Type, check), descriptionOr(description, #key),    \
                       unit);
#include "setstore/ConfDbTable.inc"
#undef ZEL_PARAM

// Second pass, run once all descriptors exist. A default that setValue turns down throws, so a bad
// row stops construction.
#define ZEL_PARAM(id, key, type, check, value, unit, status, spare, description)                   \
    if (!setValue(id, typedDefault<Var::type##Type>(value)))                                       \
        throw std::logic_error("ConfDb: the default of parameter " #id " was refused");
#include "setstore/ConfDbTable.inc"
#undef ZEL_PARAM
#undef SAME_AS_KEY
#undef CHOICE
#undef RANGE
#undef IP
#undef NONE
}

ConfDb::~ConfDb() = default;

// Tells a whole number too large for an Int32 parameter from a plain type mismatch. An Int64 of
// 3000000000 gives true; an Int64 of 5, or 2147483647 itself, gives false.
bool ConfDb::beyondItsType(const ParameterDesc& desc, const Var& value) {
    if (desc.type != Var::Int32Type || value.type != Var::Int64Type)
        return false;
    const long v = value.toInt64Type();
    return v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max();
}

namespace {

std::string textOf(const Var& value) {
    try {
        if (value.type == Var::Int64Type)
            return std::to_string(value.toInt64Type());
        return value.type == Var::StringType ? "\"" + value.toStringType() + "\""
                                             : value.toStringType();
    } catch (const std::logic_error&) {
        // A value without a text form is shown by its type, so logging a refusal does not end the
        // load.
        return "(" + value.typeString() + ")";
    }
}

} // namespace

void ConfDb::loadSettings(const std::string& path, const char* label) {
    // Parsed whole first: a file that cannot be read changes nothing.
    Dictionary file;
    file.load(path);

    // As a plain load: the version is the file's, 0 when it names none.
    remove(VersionKey);
    setVersion(0);
    for (const std::string& key : file.keys()) {
        const Var value = file.get(key);
        // The version is tested for its type alone, ahead of the table lookup; a refused one
        // leaves the 0 set above.
        if (key == VersionKey) {
            if (value.type == Var::Int32Type)
                set(key, value);
            else
                ZELLogMsg(LogToBoth, "%s: %s %s refused: not a number", label, key.c_str(),
                          textOf(value).c_str());
            continue;
        }
        const auto desc = std::find_if(descs.begin(), descs.end(),
                                       [&key](const ParameterDesc& d) { return d.name == key; });
        // Keys of no parameter are kept for the upgrade, which may still read them; a save
        // drops them.
        if (desc == descs.end()) {
            set(key, value);
            continue;
        }
        // The type is compared first, so the validator sees only values of the type it was made
        // for.
        if (value.type == desc->type && desc->validator->validate(value)) {
            set(key, value);
            continue;
        }
        // The log calls 3000000000 for an Int32 parameter out of range, but a text there a wrong
        // type.
        ZELLogMsg(LogToBoth, "%s: %s %s refused (%s), %s kept", label, key.c_str(),
                  textOf(value).c_str(),
                  value.type != desc->type && !beyondItsType(*desc, value)
                      ? "wrong type"
                      : "outside its range or choices",
                  has(key) ? textOf(get(key)).c_str() : "no value");
    }
}
