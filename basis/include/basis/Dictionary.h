#pragma once

// Key/value store of Var values kept in a file that holds one flat JSON object.
//
// JSON kinds and Var types: integers are read as Int32Type, or as Int64Type holding the whole
// number when it lies beyond the 32-bit range (never cut to its low 32 bits), reals as
// FloatType, true/false as BoolType, strings as StringType; null, arrays and nested objects
// are refused. Int32Type, FloatType, DoubleType, BoolType and StringType can be written; other
// types cannot ("no coversion implemented"). So a DoubleType value reads back as FloatType.
//
// The key "ConfigurationVersion" carries the format version of the stored set: set() of that
// key and every load also set the version number returned by getVersion().
//
// File form: written with four-space indentation, one member per line, no newline after the
// closing brace ("{}" when empty); reals carry 17 significant digits and always a decimal
// point or an exponent. A save writes a temporary file in the same directory, syncs it and
// renames it over the old file, so a crash leaves the old file or the new one, never part
// of one.
//
// Threads: shared between threads. Every operation on the entries holds the dictionary's lock
// for its whole access; a save holds it only while it builds the JSON object, not while it
// writes the file. getVersion, SetFile and GetFile take no lock (the version is atomic; the
// path is set once before the dictionary is shared). Every failure throws std::logic_error.

#include "basis/Mutex.h"
#include "basis/Var.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct json_t;

class Dictionary {
public:
    static constexpr const char* VersionKey = "ConfigurationVersion";

    Dictionary();
    ~Dictionary();

    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    // Stores value under key. True when the key was absent or held a value of another type or
    // an unequal one; false (nothing stored) when an equal value of the same type was there.
    // For the version key the version number is set first, from value converted to Int32; a
    // value without that conversion throws and stores nothing.
    bool set(std::string key, const Var& value);

    // A copy of the stored value; an absent key throws "no such key: " + key.
    Var get(std::string key) const;
    bool has(std::string key) const;
    // Erase one entry or all entries. The version number stays as it was.
    void remove(std::string key);
    void clear();
    // All keys in ascending byte-wise order.
    std::vector<std::string> keys() const;

    int getVersion() const;

    void SetFile(std::string path);
    std::string GetFile() const;

    // Parse the file (or the text) and merge its members into the entries: keys the file
    // does not name keep their values; the version number becomes the file's version member,
    // 0 when it has none. A parse error throws the JSON library's text and changes nothing;
    // a refused member stops the merge with the members before it kept (the version entry is
    // then already erased and the version number unchanged).
    void load(std::string path);
    void fromString(const std::string& text);

    // Write every entry to the file at path. A value that cannot be written throws before the
    // file is touched; a failed write, sync or rename throws "dump file" and leaves the old
    // file in place.
    void SaveToFile(const std::string& path) const;
    // SaveToFile(GetFile()).
    void save() const;
    // Every entry as one line of JSON text ({"key": value, ...}).
    std::string toString() const;

    // A new JSON object holding every entry, in ascending key order; released with
    // json_decref when the last pointer goes.
    std::shared_ptr<json_t> constructRoot() const;
    // Adds one member to object; throws for a type without a JSON form or a member that the
    // JSON library refuses (NaN or infinite real, text that is not UTF-8).
    static void add_json(json_t* object, const char* key, const Var& value);
    // Stores one JSON member into the entries, replacing without comparison and without
    // touching the version number. Caller holds the lock.
    void add_map(std::string key, json_t* value);
    // The merge step of load() and fromString(). Takes the lock itself.
    void constructDB(std::shared_ptr<json_t> root);

protected:
    // Sets the version number alone (a copy between tables takes the source's number); the
    // entry "ConfigurationVersion" is not touched.
    void setVersion(int version);

private:
    void mergeLocked(json_t* root);

    std::map<std::string, Var> mEntries; // guarded by mLock
    mutable Mutex mLock;
    std::atomic<int> mVersion;
    std::string mFile;
};
