/*
 * Maps a growing record index onto a fixed ring of files and slots, and answers requests for
 * ranges of records. The log holds the indexes mFirst to mFirst + mCount - 1; append writes the
 * next one and, once the ring is full, moves mFirst on as the oldest is overwritten.
 * startFromFirstFile rebuilds both numbers from the timestamps found in the files. For requests,
 * setupRecordsRange parses and clamps a range, and appendRecordsReply sends it one file's share at
 * a time.
 */
#include "journal/LogRing.h"

#include <algorithm>
#include <exception>

#include "basis/ByteStream.h"
#include "basis/Log.h"
#include "journal/EventFile.h"
#include "journal/LightSourceFile.h"
#include "journal/MeasurementFile.h"

namespace JRN {

namespace {

void putU32(ByteStream& out, std::uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    out.write(reinterpret_cast<const char*>(b), 4);
}

void putU16(ByteStream& out, std::uint16_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    out.write(reinterpret_cast<const char*>(b), 2);
}

std::uint32_t getU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The unread bytes of a request; false (logged) when the value is no byte buffer or is shorter
// than `need`.
bool requestBytes(const Var& request, const char* what, std::size_t need, ByteBuf* out) {
    try {
        *out = request.toByteBufType();
    } catch (const std::exception& e) {
        ZELLogMsg(LogToBoth, "%s: request refused: %s", what, e.what());
        return false;
    }
    const unsigned long length = out->bytesWritten() - out->bytesRead();
    if (length < need) {
        ZELLogMsg(LogToBoth, "%s: request refused: %lu bytes, at least %zu needed", what, length,
                  need);
        return false;
    }
    return true;
}

} // namespace

bool parseRecordsRequest(const Var& request, const char* what, std::uint32_t* first,
                         std::uint32_t* count, unsigned short* client) {
    *first = 0;
    *count = 0;
    *client = 0;
    ByteBuf bytes(0ul);
    if (!requestBytes(request, what, 8, &bytes))
        return false;
    const unsigned char* p = bytes.data() + bytes.bytesRead();
    const unsigned long length = bytes.bytesWritten() - bytes.bytesRead();
    *first = getU32(p);
    *count = getU32(p + 4);
    // The client is optional and may take one or two bytes: 05 00 00 00 03 00 00 00 02 00 gives
    // first 5, count 3, client 2. Eight bytes leave it at 0.
    if (length >= 10)
        *client = static_cast<unsigned short>(p[8] | (p[9] << 8));
    else if (length == 9)
        *client = p[8];
    return true;
}

bool parseDateRangeRequest(const Var& request, const char* what, std::uint32_t* time1,
                           std::uint32_t* time2) {
    *time1 = 0;
    *time2 = 0;
    ByteBuf bytes(0ul);
    if (!requestBytes(request, what, 8, &bytes))
        return false;
    const unsigned char* p = bytes.data() + bytes.bytesRead();
    *time1 = getU32(p);
    *time2 = getU32(p + 4);
    return true;
}

void appendRange(ByteBuf& out, std::uint32_t first, std::uint32_t count) {
    ByteStream os(&out);
    putU32(os, first);
    putU32(os, count);
}

// For a log of 50 records from 100, a request for 20 from 90 becomes 20 from 100, since count is
// not reduced for the skipped part; 20 from 140 gives 10, and a start at 150 or later gives 0.
std::uint32_t clampRange(std::uint32_t* first, std::uint32_t count, std::uint32_t logFirst,
                         std::uint32_t logCount) {
    if (*first < logFirst)
        *first = logFirst;
    // Held in 64 bits, as the sum can pass 2^32 when the log nears the end of the index range.
    const std::uint64_t end = static_cast<std::uint64_t>(logFirst) + logCount;
    if (*first >= end)
        return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, end - *first));
}

std::uint32_t setupRecordsRange(const Var& request, const char* what, std::uint32_t logFirst,
                                std::uint32_t logCount, unsigned* first, unsigned short* client) {
    std::uint32_t wanted = 0;
    std::uint32_t count = 0;
    if (!parseRecordsRequest(request, what, &wanted, &count, client)) {
        *first = logFirst;
        // A refused request looks to the caller like an empty range at the log's start.
        return 0;
    }
    const std::uint32_t n = clampRange(&wanted, count, logFirst, logCount);
    *first = wanted;
    return n;
}

// file must be the one that holds *first, as only the slot is worked out here. With 100 records
// per file and a ring of 300, a request for 30 from 290 yields 10 if takeMax allows; first becomes
// 300 and count 20, ready for a call with the next file.
template <class File>
void appendRecordsReply(File& file, std::uint32_t* first, std::uint32_t* count,
                        unsigned short client, ByteBuf& out, int takeMax) {
    if (*count == 0)
        return;
    const LogStore& store = file.store();
    const std::uint32_t perFile = store.recordCount();
    const std::uint32_t slot = (*first % store.ringSize()) % perFile;
    const std::uint32_t n = std::min({*count, perFile - slot, static_cast<std::uint32_t>(takeMax)});
    ByteStream os(&out);
    putU32(os, *first);
    putU32(os, n);
    if (client != 0)
        putU16(os, store.recordSize());
    // Reads about a block's worth of records at a time. The lower limit of 1 is for records larger
    // than a block, where a run of 0 would keep the loop from advancing.
    const std::uint32_t run = std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(store.blkSize() / store.recordSize()));
    for (std::uint32_t done = 0; done < n;) {
        const std::uint32_t k = std::min(run, n - done);
        auto records = file.readRecords(static_cast<int>(slot + done), static_cast<int>(k));
        for (auto& rec : records) {
            rec.setClient(client);
            os << rec;
        }
        done += k;
    }
    *first += n;
    *count -= n;
}

template <class File>
LogRing<File>::LogRing(std::shared_ptr<LogStore> store) : mStore(std::move(store)) {}

// In a ring of 3 files with 100 records each, index 450 is position 150: file 1 here, and slot 50
// from slotOf.
template <class File> int LogRing<File>::fileOf(std::uint32_t g) const {
    return static_cast<int>((g % size()) / mStore->recordCount());
}

template <class File> int LogRing<File>::slotOf(std::uint32_t g) const {
    return static_cast<int>((g % size()) % mStore->recordCount());
}

template <class File> std::shared_ptr<File> LogRing<File>::open(int index) const {
    return std::make_shared<File>(mStore, index);
}

// The cached place of the next record needs no reset: append compares its index and finds the
// place anew.
template <class File> void LogRing<File>::reset() {
    mFirst = 0;
    mCount = 0;
    mSwitchPending = false;
}

template <class File> void LogRing<File>::startFromFirstFile() {
    reset();
    mCurrentFile = open(0);
    // A first record stamped below one second means an empty log; file 0 stays open as the current
    // file.
    if (File::TraitsType::stamp(mCurrentFile->firstRecord()).seconds < 1)
        return;
    walk();
}

template <class File> void LogRing<File>::countUpTo(File& file) {
    mFirst = 0;
    mCount = static_cast<std::uint32_t>(file.fileIndex()) * mStore->recordCount() +
             static_cast<std::uint32_t>(file.recentRecordIndex() + 1);
}

// The slot behind the newest record holds the oldest. With 3 files of 100 and the newest in file
// 1, slot 49, mFirst is 150 and mCount 300; the next index, 450, falls on position 150 and
// overwrites the oldest.
template <class File> void LogRing<File>::wrappedAt(File& file) {
    const std::uint32_t first =
        static_cast<std::uint32_t>(file.fileIndex()) * mStore->recordCount() +
        static_cast<std::uint32_t>(file.recentRecordIndex() + 1);
    mFirst = first % size();
    mCount = size();
}

// No later file is left to compare with, so a full last file whose newest record is not in its
// last slot is taken as partly overwritten.
template <class File> void LogRing<File>::settleLast(File& file) {
    const int newest = file.recentRecordIndex();
    if (file.validRecordCount() == mStore->recordCount() && newest < mStore->recordCount() - 1)
        wrappedAt(file);
    else
        countUpTo(file);
}

// Files fill in order, so their first records grow in time up to the newest file. The walk stops
// where the next file is absent, empty or starts earlier than the current one; the last case means
// the ring has wrapped. Equal seconds count as in order.
template <class File> void LogRing<File>::walk() {
    const std::uint32_t files = mStore->fileCount();
    auto current = mCurrentFile;
    using Traits = typename File::TraitsType;
    for (;;) {
        const int index = current->fileIndex();
        if (static_cast<std::uint32_t>(index) + 1 >= files)
            break;
        if (!mStore->fileExists(index + 1)) {
            mCurrentFile = current;
            countUpTo(*current);
            return;
        }
        auto next = open(index + 1);
        const std::int32_t nextSeconds = Traits::stamp(next->firstRecord()).seconds;
        if (nextSeconds < 1) {
            mCurrentFile = current;
            countUpTo(*current);
            return;
        }
        if (Traits::stamp(current->firstRecord()).seconds > nextSeconds) {
            mCurrentFile = current;
            wrappedAt(*current);
            return;
        }
        current = next;
    }
    mCurrentFile = current;
    settleLast(*current);
}

// Does the divisions once; append then steps the cached place along by counting. perFile and
// ringSize are kept so that append notices when the store's counts change.
template <class File>
void LogRing<File>::locate(std::uint32_t g, std::uint32_t perFile, std::uint32_t ringSize) {
    mNextIndex = g;
    mNextPosition = g % ringSize;
    mNextFile = mNextPosition / perFile;
    mNextSlot = mNextPosition - mNextFile * perFile;
    mNextPerFile = perFile;
    mNextRingSize = ringSize;
}

// On false, mFirst and mCount are untouched, so the next record takes the same place.
template <class File> bool LogRing<File>::append(const Record& rec, bool* switched) {
    const std::uint32_t g = mFirst + mCount;
    const std::uint32_t perFile = static_cast<std::uint32_t>(mStore->recordCount());
    const std::uint32_t ringSize = size();
    if (g != mNextIndex || perFile != mNextPerFile || ringSize != mNextRingSize) [[unlikely]]
        locate(g, perFile, ringSize);
    const int file = static_cast<int>(mNextFile);
    const int slot = static_cast<int>(mNextSlot);
    *switched = false;
    if (mCurrentFile == nullptr || mCurrentFile->fileIndex() != file) [[unlikely]]
        switchTo(file);
    if (!mCurrentFile->writeRecord(rec, slot)) [[unlikely]] {
        writeFailed(file);
        return false;
    }
    // A switch counts once the new file holds its first record.
    *switched = mSwitchPending;
    mSwitchPending = false;
    if (mWriteFailing) [[unlikely]] {
        mWriteFailing = false;
        mWriteFailures.reset();
        ZELLogMsg(LogToBoth, "JRN::%sFile: records are written again from index %u",
                  mStore->kind().label, mFirst + mCount);
    }
    if (mCount >= ringSize)
        ++mFirst;
    else
        ++mCount;
    // The next index is one further along the ring. When the index itself wraps (at 2^32, not
    // a multiple of the ring size), the next append finds its place from scratch.
    if (++mNextIndex == 0)
        mNextPerFile = 0;
    else if (++mNextPosition == ringSize)
        mNextPosition = mNextFile = mNextSlot = 0;
    else if (++mNextSlot == perFile) {
        mNextSlot = 0;
        ++mNextFile;
    }
    return true;
}

// The old file is let go first, so the ring holds one at a time. If the constructor throws,
// mCurrentFile is null and the next append opens the file again.
template <class File> void LogRing<File>::switchTo(int file) {
    mCurrentFile.reset();
    mCurrentFile = open(file);
    mSwitchPending = true;
}

template <class File> void LogRing<File>::writeFailed(int file) {
    mWriteFailing = true;
    ZELLogLimited(mWriteFailures, LogToBoth,
                  "JRN::%sFile: record %u could not be written to file %d (%s); not counted",
                  mStore->kind().label, mFirst + mCount, file,
                  mCurrentFile->isOpen() ? "write failed" : "no file");
    // A file that could not be created is created again at the next record.
    if (!mCurrentFile->isOpen())
        mCurrentFile.reset();
}

// The template bodies are in this source file, so other sources link to the instantiations made
// here; a new file type needs its own lines.
template class LogRing<EventFile>;
template class LogRing<MeasurementFile>;
template void appendRecordsReply<EventFile>(EventFile&, std::uint32_t*, std::uint32_t*,
                                            unsigned short, ByteBuf&, int);
template void appendRecordsReply<MeasurementFile>(MeasurementFile&, std::uint32_t*, std::uint32_t*,
                                                  unsigned short, ByteBuf&, int);
template void appendRecordsReply<LightSourceFile>(LightSourceFile&, std::uint32_t*, std::uint32_t*,
                                                  unsigned short, ByteBuf&, int);

} // namespace JRN
