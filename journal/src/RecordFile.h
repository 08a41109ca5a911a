/*
 * Stores records in fixed-size slots and keeps the first and the newest one in memory. Opening
 * reads slot 0 only and marks the newest as unknown with index -1; the getters for the count,
 * index and time stamp then call scanRecords to find it by bisection. Writing goes to the file
 * first and updates the cached values only on success. On an opened file that already holds
 * records, one of those getters must run before addRecord, which would otherwise begin again at
 * slot 0.
 */
#pragma once

// Definitions of the RecordFile template; included by the translation unit of each log kind,
// which instantiates it for its traits.

#include <cstring>
#include <exception>
#include <istream>
#include <ostream>
#include <streambuf>
#include <unistd.h>

#include "SlotCodec.h"
#include "basis/Log.h"
#include "journal/LogFile.h"
#include "journal/LogFormat.h"

namespace JRN {

template <class Traits>
RecordFile<Traits>::RecordFile(std::shared_ptr<LogStore> store, int index)
    : LogFile(std::move(store), index) {}

// Works on a copy because the codec's reader takes a writable pointer. The output is reset first
// and again after an exception, so a failed decode leaves a default record, not a half-filled one.
template <class Traits>
bool RecordFile<Traits>::decode(const unsigned char* bytes, Record& out) const {
    unsigned char copy[256];
    const std::size_t size = mStore->recordSize();
    std::memcpy(copy, bytes, size);
    std::istream& in = mCodec->reader(copy, size);
    out = Record();
    try {
        out.deserialize(in);
    } catch (const std::exception&) {
        out = Record();
        return false;
    }
    return true;
}

template <class Traits>
bool RecordFile<Traits>::encode(const Record& rec, unsigned char* out) const {
    // Traits that offer encodeSlot fill the slot directly; the others go through the codec's
    // stream.
    if constexpr (requires { Traits::encodeSlot(rec, out); }) {
        Traits::encodeSlot(rec, out); // writes every byte of the slot
        return true;
    }
    const std::size_t size = mStore->recordSize();
    // Bytes that the record does not write are then zero in the file, not leftovers of the
    // caller's buffer.
    std::memset(out, 0, size);
    std::ostream& os = mCodec->writer(out, size);
    try {
        rec.serialize(os);
    } catch (const std::exception&) {
        return false;
    }
    // A record longer than the slot puts the stream into a failed state, which is reported here.
    return static_cast<bool>(os);
}

// This is the state of an empty file: scanRecords returns at once because the count is not 1, and
// addRecord begins at slot 0.
template <class Traits> void RecordFile<Traits>::resetCache() {
    mValidRecordCount = 0;
    mRecentRecordIndex = -1;
    mFirstRecord = Record();
    mRecentRecord = Record();
}

// False makes openFd start a new file with cleanFile; true would let it go on to openChecked.
template <class Traits> bool RecordFile<Traits>::openMissing() {
    return false;
}

template <class Traits> bool RecordFile<Traits>::openFd() {
    if (!formPath())
        return false;
    const LogKind& kind = mStore->kind();
    const bool createsInPlace = kind.spareName == nullptr;
    if (!createsInPlace && access(mFilePath.get(), F_OK) != 0 && !openMissing())
        return cleanFile(mFilePath.get());
    if (kind.openedLine != nullptr)
        ZELLogMsg(LogToStderr, kind.openedLine, mFilePath.get());
    unsigned char slot0[256];
    switch (openChecked(createsInPlace, slot0)) {
    case OpenResult::Failed:
        return false;
    case OpenResult::Replace:
        return cleanFile(mFilePath.get());
    case OpenResult::Accepted:
        break;
    }
    decode(slot0, mFirstRecord);
    // A count of 1 is provisional: slot 0 is valid and the rest is unknown. Together with index -1
    // it is the condition on which scanRecords does its search.
    mValidRecordCount = Traits::valid(mFirstRecord) ? 1 : 0;
    mRecentRecordIndex = -1;
    mRecentRecord = Record();
    return true;
}

// The cache is cleared before the file is touched, so even a failed clean leaves no records of the
// old contents in memory.
template <class Traits> bool RecordFile<Traits>::cleanFile(const char* path) {
    resetCache();
    return cleanBytes(path);
}

template <class Traits> typename Traits::Record RecordFile<Traits>::readRecord(int slot) {
    // Answered from the cache without a read, which is why openFd and writeRecord must keep
    // mFirstRecord current.
    if (slot == 0)
        return mFirstRecord;
    unsigned char raw[256];
    Record rec;
    if (readSlots(slot, 1, raw))
        decode(raw, rec);
    return rec;
}

// Fetches the whole run with one readSlots call. If that fails, the result still has n entries,
// all of them default records.
template <class Traits>
std::vector<typename Traits::Record> RecordFile<Traits>::readRecords(int slot, int n) {
    if (n <= 0)
        return {};
    std::vector<Record> out(static_cast<std::size_t>(n));
    const std::size_t size = mStore->recordSize();
    std::vector<unsigned char> raw(static_cast<std::size_t>(n) * size, 0);
    if (readSlots(slot, n, raw.data()))
        for (int i = 0; i < n; ++i)
            decode(raw.data() + static_cast<std::size_t>(i) * size,
                   out[static_cast<std::size_t>(i)]);
    return out;
}

template <class Traits> bool RecordFile<Traits>::writeRecord(const Record& rec, int slot) {
    const int count = mStore->recordCount();
    if (slot < 0 || slot >= count)
        return false;
    unsigned char raw[256];
    // The cached records follow the file: a slot that was not written changes none of them.
    if (!encode(rec, raw) || !writeSlot(slot, raw)) [[unlikely]]
        return false;
    if (slot == 0)
        mFirstRecord = rec;
    mRecentRecord = rec;
    mRecentRecordIndex = slot;
    // Before the file is full, the count follows the slot: with 1000 slots, writing slot 4 gives
    // 5. Once it has reached 1000, overwriting slot 0 must not drop it to 1. This relies on slots
    // being filled in order.
    if (mValidRecordCount != count)
        mValidRecordCount = slot + 1;
    return true;
}

template <class Traits> bool RecordFile<Traits>::addRecord(const Record& rec) {
    const int slot = mRecentRecordIndex + 1;
    // The last slot is taken, so the record is refused, not wrapped round to slot 0.
    if (slot >= mStore->recordCount())
        return false;
    return writeRecord(rec, slot);
}

// Finds the newest record with a logarithmic number of reads. It does nothing when the file is
// empty or the newest is already known.
template <class Traits> void RecordFile<Traits>::scanRecords() {
    if (mValidRecordCount != 1 || mRecentRecordIndex != -1)
        return;
    const int last = mStore->recordCount() - 1;
    if (last < 1) {
        mRecentRecordIndex = 0;
        mRecentRecord = mFirstRecord;
        return;
    }
    Record newest = mFirstRecord;
    int newestIndex = 0;
    int lo = 0;
    int hi = last;
    const Record lastRecord = readRecord(last);
    if (Traits::valid(lastRecord)) {
        mValidRecordCount = last + 1;
        // An equal key also makes the last slot the newest, in line with the tie rule of the
        // search below.
        if (Traits::order(lastRecord) >= Traits::order(mFirstRecord)) {
            mRecentRecordIndex = last;
            mRecentRecord = lastRecord;
            return;
        }
        // Written round inside this file: the newest record is the last one of the run of newer
        // records that begins at slot 0. Equal keys move the newest forward.
        while (lo + 1 < hi) {
            const int mid = lo + (hi - lo) / 2;
            Record rec = readRecord(mid);
            // With keys 50, 60, 30, 40, 45 the last is older than the first. Slot 2 (30) is below
            // 50, so hi becomes 2; slot 1 (60) is not, so it becomes the newest and the search
            // ends.
            if (Traits::order(newest) <= Traits::order(rec)) {
                newest = rec;
                newestIndex = mid;
                lo = mid;
            } else {
                hi = mid;
            }
        }
    } else {
        // Partly written: valid slots from 0 up to the newest, then empty ones.
        while (lo + 1 < hi) {
            const int mid = lo + (hi - lo) / 2;
            Record rec = readRecord(mid);
            // With ten slots and 0 to 5 valid, the probes are 4 (valid), 6 (empty) and 5 (valid),
            // which gives index 5 and a count of 6.
            if (Traits::valid(rec)) {
                newest = rec;
                newestIndex = mid;
                lo = mid;
            } else {
                hi = mid;
            }
        }
        mValidRecordCount = newestIndex + 1;
    }
    mRecentRecordIndex = newestIndex;
    mRecentRecord = newest;
}

template <class Traits> int RecordFile<Traits>::validRecordCount() {
    // The scan has to come first, since the count set by openFd may still be the provisional 1.
    if (mRecentRecordIndex == -1)
        scanRecords();
    return mValidRecordCount;
}

template <class Traits> int RecordFile<Traits>::recentRecordIndex() {
    if (mRecentRecordIndex == -1)
        scanRecords();
    return mRecentRecordIndex;
}

// For an empty file this is the time stamp of a default record.
template <class Traits> TimeStamp RecordFile<Traits>::recentRecordTimeStamp() {
    if (mRecentRecordIndex == -1)
        scanRecords();
    return Traits::stamp(mRecentRecord);
}

// Looks at the last slot alone, which is enough while slots are filled from 0 upwards. It needs no
// scan and leaves the cache unchanged.
template <class Traits> bool RecordFile<Traits>::fileFull() {
    return Traits::stamp(readRecord(mStore->recordCount() - 1)).seconds > 0;
}

} // namespace JRN
