#pragma once

// A table of parameters over a Dictionary: a list of ParameterDesc sorted by id, the current
// value of each parameter stored under its key, and a Signaller that announces every real
// change with PARAMETER_CHANGED (a ParameterValueRecord) and then PARAMETER_CHANGED_ID (the id
// as Int16Type).
//
// The derived table class appends its descriptors in strictly ascending id order (nothing
// sorts them; every lookup is a binary search) and then stores each default with setValue.
// The set of descriptors does not change afterwards, so lookups need no lock; values are
// guarded by the Dictionary's lock, one dictionary operation at a time. The check, store and
// announce sequence of setValue is not atomic as a whole. Signals are emitted synchronously in
// the calling thread.
//
// Lookups: an empty table throws std::logic_error "no descs". An id that is not in the table
// writes "Cannot find parameter - Database(<name>): Invalid parameter ID (<id>) - out of
// range!" (id above every id) or "... - not found!" to standard error and syslog and throws
// std::logic_error with the same text after the dash: ids come from other programs' requests,
// so the failure reaches the event dispatch that drops the request, and never another
// parameter's descriptor.

#include "basis/Dictionary.h"
#include "basis/List.h"
#include "basis/ParameterDesc.h"
#include "basis/Signaller.h"
#include "basis/Var.h"

#include <string>
#include <vector>

class Database : public Signaller, public Dictionary {
public:
    Database(const char* name, bool validateReceived);
    ~Database() override;

    int descCount() const;
    // A copy of the descriptor at `index` (0 = lowest id); 0 <= index < descCount(), else
    // std::out_of_range.
    ParameterDesc desc(int index) const;
    const ParameterDesc& findDesc(short id) const;
    const ParameterDesc& getDesc(short id) const;
    int index(short id) const;
    std::string getName(short id) const;

    // The stored value; a parameter without one throws "no such key: " + key.
    Var getValue(short id) const;

    // Refuses (logs, returns false, stores and emits nothing) a value whose type is not the
    // parameter's ("Wrong type setting for parameter id %d") or that its validator rejects
    // ("Failed to validate parameter id %d"). True, after both change signals, only when the
    // stored value changed.
    bool setValue(short id, const Var& value);

    // The validator's verdict; the type is not checked and nothing is stored.
    bool validate(short id, const Var& value) const;
    // Checks every stored value in ascending id order; throws std::logic_error
    // "Not valid value:'<text>' for key: '<key>'" at the first rejected one.
    void validate() const;

    // PARAMETER_CHANGED (a ParameterValueRecord of id and value), then PARAMETER_CHANGED_ID.
    void signalParamChange(short id, const Var& value);
    // Announces the stored value without changing it.
    void triggerChange(short id);
    // Announces every parameter in ascending id order; a missing value throws and ends it.
    void triggerChangeAll();

    // Copies every parameter of other through setValue (values this table rejects are
    // skipped with setValue's message) and returns the ids that changed; then takes other's
    // version number.
    List<short> copyFrom(Database& other);
    // As copyFrom, passing over readOnly (status) parameters.
    List<short> copyFromReadOnly(Database& other);
    // Copies the listed parameters in list order; the version number is not taken.
    List<short> copyFromList(Database& other, const List<short>& ids);

    // Stores a value received as a ParameterValueRecord. With validateReceived, through
    // setValue with its checks and both signals; without, straight into the Dictionary, and a
    // change emits only PARAMETER_CHANGED_ID. A record that is not a buffer, a value without
    // the conversion it names and dictionary errors are dropped without a message, an unknown
    // id with the lookup's message; a truncated record or one with an unknown type number is
    // refused with one log line. Nothing from the record ever ends the program.
    void handleParam(const Var& value);

    // SaveToFile(path).
    void save(std::string path);
    // Removes from the Dictionary every key that is not a parameter's key (for good, not only
    // in the file), then writes the settings file (Dictionary::SaveToFile).
    void SaveToFile(std::string path);

protected:
    // The table; the derived class appends in strictly ascending id order.
    std::vector<ParameterDesc> descs;
    bool validateReceived;
    std::string name;

private:
    List<short> copyDescs(Database& other, bool skipReadOnly);
    // Position of id in descs; logs and throws as the class comment says.
    std::size_t position(short id) const;
};
