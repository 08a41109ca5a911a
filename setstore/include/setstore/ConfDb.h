#pragma once

// The configuration parameter table: a Database that holds the 218 parameters of
// ConfDbTable.inc (ids 1 to 15000 in ascending order) with their validators, each set to its
// default when the constructor returns. The configuration database keeps four of them (edit,
// active, factory and customised sets); every other operation on a set is Database's.
//
// Owned through std::shared_ptr<ConfDb>. Construction runs on the creating thread before the
// table is shared; afterwards the locking is Database's and Dictionary's.

#include "basis/Database.h"

class ConfDb : public Database {
public:
    // The parameter ids by key, for code that addresses one parameter
    // (set->getValue(ConfDb::SensorHostname)).
    enum Id : short {
#define ZEL_PARAM(id, key, ...) key = id,
#include "setstore/ConfDbTable.inc"
#undef ZEL_PARAM
    };

    // Number of rows of the table.
    static constexpr int ParameterCount = 0
#define ZEL_PARAM(...) +1
#include "setstore/ConfDbTable.inc"
#undef ZEL_PARAM
        ;

    // Builds the whole table: descriptors in ascending id order, then every default stored
    // with setValue (which also sets the Dictionary version to ConfigurationVersion's 13).
    // Both arguments go to Database unchanged. Fails only when memory runs out, or with
    // std::logic_error should a default ever not pass its own check.
    ConfDb(const char* name, bool validateReceived);
    ~ConfDb() override;

    // A number beyond the range that the parameter's type can hold (an Int64Type value for an
    // Int32Type parameter, as a settings file or a request may carry it): it is outside the
    // parameter's range whatever its validator, and refused as out of range.
    static bool beyondItsType(const ParameterDesc& desc, const Var& value);

    // Loads a settings file over the set, as Dictionary::load does, but a value of the wrong
    // type, a number beyond its type's range (refused as out of range) or a value that its
    // parameter's validator refuses is not taken: that key keeps the value it had, with one log
    // line (beginning with `label`) naming the key and the refused value. A file that cannot
    // be read or parsed, or holds a member of no settings kind (null, array, object), throws
    // std::logic_error with the reason and changes nothing. No signal is sent.
    void loadSettings(const std::string& path, const char* label);
};
