#pragma once

// The light-source log: the one light-source file used as a ring of 1000 records with its own
// write position. mPosition is the slot the next record goes to; after a restart it is the slot
// after the newest record (the newest is never overwritten), and the log holds the slots from 0
// (or, once full, from mPosition) on.
//
// Threads: no lock; meant for one thread. Every write is synced.

#include <cstdint>
#include <memory>
#include <string>

#include "basis/ByteBuf.h"
#include "basis/Var.h"
#include "journal/LightSourceFile.h"

struct dirent;

namespace JRN {

class BasicLightSourceLog {
public:
    // The file of the default store; LampStats in the data directory.
    BasicLightSourceLog();
    // The file of the given store; clearSDCardLog empties lampStatsDir.
    BasicLightSourceLog(std::shared_ptr<LogStore> store, std::string lampStatsDir);
    ~BasicLightSourceLog();

    BasicLightSourceLog(const BasicLightSourceLog&) = delete;
    BasicLightSourceLog& operator=(const BasicLightSourceLog&) = delete;

    void close();

    // Both write the record at mPosition without moving it.
    bool writeRecord(const LightSourceRecord& rec);
    bool editRecord(const LightSourceRecord& rec);
    // Writes the record at mPosition, then moves the position on (to 0 after the last slot).
    bool newRecord(const LightSourceRecord& rec);

    void GetLogRange(ByteBuf& out);
    // Parses the request; the first index and count are returned as requested (not held within
    // the log). A malformed request is logged and yields 0.
    unsigned SetupGetLogRecordsRange(const Var& request, unsigned* first, unsigned short* client);
    void GetLogRecords(unsigned* first, unsigned* count, unsigned short client, ByteBuf& out);
    // The record at slot index mod 1000.
    LightSourceRecord getRecord(unsigned index);

    // Renames the file to "<path>-<UTC %Y%m%d-%H%M%S>" and starts an empty one.
    void Clear();
    // Empties the LampStats folder (the folder stays).
    void clearSDCardLog();
    // The light-source file's path, cut to size.
    void GetStorageDir(char* buf, std::size_t size);

    std::uint32_t position() const { return mPosition; }
    std::uint32_t count() const { return mCount; }

private:
    void openCurrent();

    std::shared_ptr<LogStore> mStore;
    std::string mLampStatsDir;
    std::uint32_t mPosition = 0;
    std::uint32_t mCount = 0;
    std::shared_ptr<LightSourceFile> mCurrentFile;
    std::shared_ptr<LightSourceFile> mReadFile;
};

// The entry's type is directory.
bool IsDir(const dirent* entry);
// Removes everything inside path (directories emptied first); the directory itself stays.
void RemoveDIRFiles(const char* path);

} // namespace JRN
