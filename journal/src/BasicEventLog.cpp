/*
 * Keeps event messages in a ring of files and answers range and record queries from it.
 * Construction finds the stored range, and every later write goes through the ring's append. A
 * reader calls SetupGetLogRecordsRange once, then GetLogRecords until the count it passes has
 * dropped to 0. No method here takes a lock, so callers that share a log must serialise their
 * calls.
 */
#include "journal/BasicEventLog.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

namespace JRN {

BasicEventLog::BasicEventLog() : BasicEventLog(EventFile::defaultStore()) {}

BasicEventLog::BasicEventLog(std::shared_ptr<LogStore> store) : mRing(std::move(store)) {
    mRing.startFromFirstFile();
}

BasicEventLog::~BasicEventLog() = default;

void BasicEventLog::writeRecord(const EventMsg& rec) {
    if (!mEnabled)
        return;
    bool switched = false;
    mRing.append(rec, &switched);
}

void BasicEventLog::clear() {
    mRing.reset();
    // Released before the files are removed; otherwise the log would go on holding an unlinked
    // file.
    mRing.mCurrentFile.reset();
    mRing.store().removeFiles();
    mRing.mCurrentFile = mRing.open(0);
}

void BasicEventLog::GetLogRange(ByteBuf& out) {
    appendRange(out, mRing.mFirst, mRing.mCount);
}

unsigned BasicEventLog::SetupGetLogRecordsRange(const Var& request, unsigned* first,
                                                unsigned short* client) {
    return setupRecordsRange(request, "JRN::BasicEventLog::SetupGetLogRecordsRange", mRing.mFirst,
                             mRing.mCount, first, client);
}

void BasicEventLog::GetLogRecords(unsigned* first, unsigned* count, unsigned short client,
                                  ByteBuf& out) {
    if (*count == 0)
        return;
    // A reply stops at the end of its file, so a longer range takes several calls: with 1000
    // records per file, first 990 and count 30 send at most 10 here.
    const int file = mRing.fileOf(*first);
    std::shared_ptr<EventFile> source = mRing.mCurrentFile;
    if (source == nullptr || source->fileIndex() != file)
        source = mRing.open(file);
    appendRecordsReply(*source, first, count, client, out, EventFile::TakeMax);
}

int BasicEventLog::getFileCount() {
    return EventFile::hasLargeStorage() ? 200 : 9;
}

unsigned BasicEventLog::getRecordCount() {
    return static_cast<unsigned>(getFileCount()) *
           static_cast<unsigned>(EventFile::getRecordCount());
}

bool BasicEventLog::GetRecord(EventMsg* out, unsigned long index) {
    const std::uint32_t g = static_cast<std::uint32_t>(index);
    const int file = mRing.fileOf(g);
    std::shared_ptr<EventFile> source = mRing.mCurrentFile;
    if (source == nullptr || source->fileIndex() != file)
        source = mRing.open(file);
    std::vector<EventMsg> records = source->readRecords(mRing.slotOf(g), 1);
    *out = records.front();
    // Tells whether the file is open; the index is not checked against the log's range.
    return source->isOpen();
}

long BasicEventLog::IsCurrentFile(const char* path) {
    return mRing.mCurrentFile != nullptr ? mRing.mCurrentFile->IsCurrentFile(path) : 0;
}

} // namespace JRN
