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
    mRing.mCurrentFile.reset();
    LogStore& store = mRing.store();
    for (std::uint32_t i = 0; i < store.fileCount(); ++i) {
        char path[PATH_MAX];
        if (store.filePath(static_cast<int>(i), path, sizeof path))
            unlink(path);
    }
    mRing.mCurrentFile = mRing.open(0);
}

void BasicEventLog::GetLogRange(ByteBuf& out) {
    appendRange(out, mRing.mFirst, mRing.mCount);
}

unsigned BasicEventLog::SetupGetLogRecordsRange(const Var& request, unsigned* first,
                                                unsigned short* client) {
    std::uint32_t wanted = 0;
    std::uint32_t count = 0;
    if (!parseRecordsRequest(request, "JRN::BasicEventLog::SetupGetLogRecordsRange", &wanted,
                             &count, client)) {
        *first = mRing.mFirst;
        return 0;
    }
    const std::uint32_t n = clampRange(&wanted, count, mRing.mFirst, mRing.mCount);
    *first = wanted;
    return n;
}

void BasicEventLog::GetLogRecords(unsigned* first, unsigned* count, unsigned short client,
                                  ByteBuf& out) {
    if (*count == 0)
        return;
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
    return source->isOpen();
}

long BasicEventLog::IsCurrentFile(const char* path) {
    return mRing.mCurrentFile != nullptr ? mRing.mCurrentFile->IsCurrentFile(path) : 0;
}

} // namespace JRN
