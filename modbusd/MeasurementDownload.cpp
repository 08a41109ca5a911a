/*
 * Drives a measurement download as a small state machine. start() rewrites the extract's header
 * and asks for a range, onRange() turns the answer into a first batch request, and onRecords()
 * appends lines and asks for the next batch until the range is used up. Each request goes out
 * through mSend while the state's lock is held, and the phase, the owed count and batchNext decide
 * whether an incoming reply still belongs to the current download. requestBatch(), finish() and
 * writeAll() take no lock themselves and rely on the caller holding it. Every way out of a running
 * download closes the descriptor, so extractFd >= 0 means that the extract is still being written.
 */
#include "MeasurementDownload.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/SysPath.h"
#include "records/MeasurementRecord.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr std::size_t HeaderBufferBytes = 1000;
// The index of the first record and the number of records, four bytes each.
constexpr std::size_t RangeReplyBytes = 8;
constexpr std::size_t RecordsReplyHeadBytes = 10; // first, count, record size

// Built byte by byte, so the result does not depend on the host's byte order or on alignment. Each
// byte is widened before its shift, as a promoted int could be shifted into its sign bit. The
// bytes CA 08 00 00 give 0x08CA = 2250.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
void putLe32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The unread bytes of a ByteBuf payload.
const unsigned char* unread(const ByteBuf& buf, std::size_t& length) {
    // The returned pointer points into the buffer's own storage, so it is good only while `buf`
    // lives and is not refilled.
    length = buf.bytesWritten() - buf.bytesRead();
    return buf.data() + buf.bytesRead();
}

// Appends one line of the extract to `out`: local date, tab, local time, tab, the values,
// newline.
void appendRecordLine(const MeasurementRecord& record, std::string& out) {
    // localtime_r fills a local struct instead of the static one of localtime, which other threads
    // could overwrite. The stamp for a four-digit year is 20 characters, tabs included, well
    // within the 64 bytes.
    const std::time_t when = record.getTimeStamp().seconds;
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[64];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y.%m.%d\t%H:%M:%S\t", &local);
    out.append(stamp, n);
    std::set<MeasurementRecord::ValueKind> kinds;
    out += record.asFixedText(kinds);
    out += '\n';
}

// Room for one line of the extract, as a first guess for a reply's buffer.
constexpr std::size_t LineBytesGuess = 128;

} // namespace

MeasurementDownload::MeasurementDownload(Sender send, std::uint32_t timeoutMs,
                                         std::int64_t logIntervalMs)
    : mSend(std::move(send)), mTimeoutMs(timeoutMs), mCreateFailedLines(logIntervalMs),
      mWriteFailedLines(logIntervalMs) {}

MeasurementDownload::~MeasurementDownload() {
    if (mState.extractFd >= 0)
        ::close(mState.extractFd);
}

// The old descriptor is closed and the state set to idle before anything can fail, so that both
// early returns leave no busy download behind. An empty extractPath then tells that there is no
// extract. The lock is held to the end, so a reply to the request sent here cannot be handled
// before the state is complete.
void MeasurementDownload::start(std::uint32_t nowMs) {
    MutexLocker locker(mState.lock);
    DownloadState& d = mState;
    if (d.extractFd >= 0) {
        ::close(d.extractFd);
        d.extractFd = -1;
    }
    d.busy = false;
    d.phase = DownloadState::Phase::Idle;
    // A fixed name in a shared directory: a planted link is never followed.
    const int fd = ::open(ZELSystemPath(ExtractPath).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZELLogLimited(mCreateFailedLines, LogToStderr, "FAILED: %s", std::strerror(errno));
        d.extractPath.clear();
        return;
    }
    d.extractFd = fd;
    d.extractPath = ExtractPath;
    char header[HeaderBufferBytes];
    MeasurementRecord::GetHeader(header, sizeof header);
    if (!writeAll(header)) {
        ZELLogLimited(mWriteFailedLines, LogToBoth, "ModBus failed to write %s: %s", ExtractPath,
                      std::strerror(errno));
        ::close(d.extractFd);
        d.extractFd = -1;
        d.extractPath.clear();
        return;
    }
    d.rangeFirst = 0;
    d.rangeCount = -1;
    d.nextIndex = 0;
    d.batchSize = -1;
    d.batchNext = 0;
    d.busy = true;
    d.phase = DownloadState::Phase::AwaitRange;
    d.lastActivityMs = nowMs;
    // Counted up and not set to 1, because a replaced download may still have a reply on its way.
    // With two starts in quick succession the count is 2: the first reply lowers it to 1 and is
    // dropped, the second lowers it to 0 and is used.
    ++d.rangeRepliesOwed;
    unsigned char request[8];
    putLe32(request, d.startTime);
    putLe32(request + 4, d.endTime);
    mSend(Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RANGE_DATES, Var(ByteBuf(request, sizeof request)));
}

// The payload is checked before the state is looked at, so a short one throws even when no reply
// is owed and leaves the owed count as it was.
void MeasurementDownload::onRange(const Var& reply, std::uint32_t nowMs) {
    const ByteBuf buf = reply.toByteBufType();
    std::size_t length = 0;
    const unsigned char* p = unread(buf, length);
    if (length < RangeReplyBytes)
        throw std::runtime_error("range reply of " + std::to_string(length) + " bytes");
    MutexLocker locker(mState.lock);
    DownloadState& d = mState;
    if (d.rangeRepliesOwed == 0)
        return; // not asked for by this server
    // Replies come in the order of the requests: all but the last owed are stale.
    if (--d.rangeRepliesOwed > 0 || d.phase != DownloadState::Phase::AwaitRange)
        return;
    d.lastActivityMs = nowMs;
    d.rangeFirst = static_cast<std::int32_t>(le32(p));
    d.rangeCount = static_cast<std::int32_t>(le32(p + 4));
    // With no records in the range the download ends at once, and the extract holds its header
    // line only.
    if (d.rangeCount <= 0) {
        finish();
        return;
    }
    d.nextIndex = d.rangeFirst;
    // The last batch is cut to what is left: a range of 5000 records is asked for as 2250, 2250
    // and 500.
    d.batchSize = std::min(d.rangeCount, MaxBatch);
    requestBatch();
}

// The caller holds the state's lock. The phase is set before the request is sent, and batchNext
// goes back to the start of the batch, so that replies are measured against this batch and not the
// one before.
void MeasurementDownload::requestBatch() {
    DownloadState& d = mState;
    d.batchNext = d.nextIndex;
    d.phase = DownloadState::Phase::AwaitRecords;
    unsigned char request[10];
    putLe32(request, static_cast<std::uint32_t>(d.nextIndex));
    putLe32(request + 4, static_cast<std::uint32_t>(d.batchSize));
    // The record size goes out low byte first: 110 becomes 6E 00. onRecords() compares the size
    // echoed in the reply with the same constant.
    request[8] = static_cast<unsigned char>(MeasurementRecord::recordSize & 0xFF);
    request[9] = static_cast<unsigned char>(MeasurementRecord::recordSize >> 8);
    mSend(Signal::USER_ZEZ_GET_MEASUREMENT_LOG_RECORDS, Var(ByteBuf(request, sizeof request)));
}

// One batch may be answered by several replies. Each moves batchNext forward, and the one that
// reaches the end of the batch triggers the next request or ends the download.
void MeasurementDownload::onRecords(const Var& reply, std::uint32_t nowMs) {
    ByteBuf buf = reply.toByteBufType();
    std::size_t length = 0;
    const unsigned char* p = unread(buf, length);
    // Without the record-size field the reply answers a request that named no client: never
    // this server's.
    if (length < RecordsReplyHeadBytes)
        return;
    // Held in 64 bits, so that first + count cannot overflow in the bounds check below, whatever
    // the two wire values are.
    const std::int64_t first = le32(p);
    const std::int64_t count = le32(p + 4);
    const std::uint16_t recordSize = le16(p + 8);
    MutexLocker locker(mState.lock);
    DownloadState& d = mState;
    if (d.phase != DownloadState::Phase::AwaitRecords ||
        recordSize != MeasurementRecord::recordSize)
        return;
    // One past the last record of the batch. For nextIndex 100 and batchSize 2250 it is 2350, so a
    // reply with first 2300 and count 50 just fits and one with count 51 is dropped.
    const std::int64_t batchEnd = std::int64_t(d.nextIndex) + d.batchSize;
    // Records the service no longer holds may be skipped, but never repeated or reordered.
    if (count == 0 || first < d.batchNext || first + count > batchEnd)
        return;
    // Only a reply that passed the checks counts as activity; other clients' replies do not put
    // off the time-out.
    d.lastActivityMs = nowMs;
    buf.resetPointers(buf.bytesRead() + RecordsReplyHeadBytes, buf.bytesWritten());
    ByteStream stream(&buf);
    // The lines of the whole reply go out in one write: a write per line cost more than the
    // formatting.
    // A reply cut short keeps the records read before the cut, as the lines are the extract's.
    std::string lines;
    // The bounds check above keeps count at or below MaxBatch, so this reserves at most 2250 * 128
    // = 288000 bytes.
    lines.reserve(static_cast<std::size_t>(count) * LineBytesGuess);
    std::int64_t taken = 0;
    // Writes the lines gathered so far and moves batchNext past their records. False means that
    // the write failed and the download has already been ended, so the caller must not go on with
    // the batch.
    const auto flush = [&] {
        if (taken == 0)
            return true;
        if (!writeAll(lines)) {
            ZELLogLimited(mWriteFailedLines, LogToBoth, "ModBus failed to write %s: %s",
                          ExtractPath, std::strerror(errno));
            finish();
            return false;
        }
        d.batchNext = static_cast<std::int32_t>(first + taken);
        return true;
    };
    try {
        for (; taken < count; ++taken) {
            MeasurementRecord record;
            stream >> record;
            appendRecordLine(record, lines);
        }
    } catch (...) {
        // `taken` counts the complete records only, so batchNext ends up at the record that could
        // not be read. The exception goes on to the caller. Unless the write failed, the phase
        // stays AwaitRecords, and later replies or the time-out decide how the download ends.
        flush();
        throw;
    }
    if (!flush())
        return;
    if (first + count < batchEnd)
        return; // more replies of this batch to come
    // With rangeFirst 100 and rangeCount 3000 the range ends at 3100. The first batch ends at
    // 2350, which leaves min(750, 2250) = 750 records for the second; that one ends at 3100 and
    // finishes the download.
    const std::int64_t rangeEnd = std::int64_t(d.rangeFirst) + d.rangeCount;
    if (batchEnd < rangeEnd) {
        d.nextIndex = static_cast<std::int32_t>(batchEnd);
        d.batchSize =
            static_cast<std::int32_t>(std::min<std::int64_t>(rangeEnd - batchEnd, MaxBatch));
        requestBatch();
    } else {
        finish();
    }
}

// The unsigned difference stays right when the clock wraps: a last activity at 0xFFFFFF00 and a
// now of 0x100 are 512 ms apart.
void MeasurementDownload::checkTimeout(std::uint32_t nowMs) {
    MutexLocker locker(mState.lock);
    DownloadState& d = mState;
    if (!d.busy || nowMs - d.lastActivityMs < mTimeoutMs)
        return;
    ZELLogMsg(LogToBoth, "ModBus download of measurements got no reply for %u ms, ended",
              static_cast<unsigned>(mTimeoutMs));
    // A reply still owed is taken as lost.
    d.rangeRepliesOwed = 0;
    finish();
}

// The owed count is cleared even when nothing is busy: a start that could not create its extract
// may have replaced a download whose range reply was still due. Left standing, the count would
// make the next download drop its own reply as stale.
void MeasurementDownload::linkLost() {
    MutexLocker locker(mState.lock);
    DownloadState& d = mState;
    d.rangeRepliesOwed = 0;
    if (!d.busy)
        return;
    ZELLogMsg(LogToBoth, "ModBus download of measurements ended: controller link lost");
    finish();
}

// The caller holds the state's lock. extractPath is kept, so the finished extract can still be
// found under it; only start() clears it.
void MeasurementDownload::finish() {
    DownloadState& d = mState;
    d.busy = false;
    d.phase = DownloadState::Phase::Idle;
    if (d.extractFd >= 0) {
        ::close(d.extractFd);
        d.extractFd = -1;
    }
}

// write() may take only part of the text, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. Empty text succeeds without a write.
bool MeasurementDownload::writeAll(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(mState.extractFd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}
