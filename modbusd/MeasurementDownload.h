#pragma once

// The measurement download behind registers 10000-10107: on a new end time it truncates the
// extract "/tmp/ModBusMeasurements" and writes its header line, asks the controller's
// measurement-log service for the range of records between the start and the end time, then
// for the records in batches of at most 2250, and appends one text line per record as the
// replies arrive.
//
// Only the replies of the download in flight are taken: a range reply only while one is owed
// to the latest request, a records reply only with record size 110 and inside the batch asked
// for (the service-tool server sends every reply to every client, so another client's query
// reaches this one as well). A new end time replaces a running download. A download that gets
// no reply for the time-out, or whose link is lost, ends with what it has written.
//
// Threads: a plain class without threads of its own. start() runs on a client connection's
// thread, the reply handlers, checkTimeout() and linkLost() on the shared dispatcher thread;
// every access to the state takes its mutex, which also covers the extract's file handle.
// Times are milliseconds on a monotonic clock chosen by the caller.

#include "basis/LogLimiter.h"
#include "basis/Mutex.h"
#include "basis/Var.h"

#include <cstdint>
#include <functional>
#include <string>

// The download registers' state; every field guarded by `lock`.
struct DownloadState {
    enum class Phase { Idle, AwaitRange, AwaitRecords };

    Mutex lock;
    std::uint32_t startTime = 0;
    std::uint32_t endTime = 0;
    std::uint32_t offset = 0;
    std::string extractPath; // platform path; empty: no extract
    int extractFd = -1;      // open while the extract is written
    bool busy = false;
    std::int32_t rangeFirst = 0;
    std::int32_t rangeCount = -1;
    std::int32_t nextIndex = 0; // first record of the batch in flight
    std::int32_t batchSize = -1;
    std::int32_t batchNext = 0; // the next record expected within the batch
    Phase phase = Phase::Idle;
    // Range requests sent and not answered yet: replies come in the order of the requests, so
    // only the last one owed answers the download in flight (a count of generations).
    std::uint32_t rangeRepliesOwed = 0;
    std::uint32_t lastActivityMs = 0;
};

class MeasurementDownload {
public:
    using Sender = std::function<void(unsigned short id, const Var& payload)>;

    static constexpr const char* ExtractPath = "/tmp/ModBusMeasurements";
    static constexpr std::int32_t MaxBatch = 2250;
    static constexpr std::uint32_t DefaultTimeoutMs = 60000;

    // send: puts a request on the controller link (called with the state's mutex held).
    // logIntervalMs: the failures to create or write the extract, which every new end time
    // can repeat, leave one line per interval each.
    MeasurementDownload(Sender send, std::uint32_t timeoutMs = DefaultTimeoutMs,
                        std::int64_t logIntervalMs = 60000);
    ~MeasurementDownload();

    DownloadState& state() { return mState; }

    // A new end time is stored: starts the extract (replacing a running download). When the
    // extract cannot be created, "FAILED" and the error go to standard error and there is no
    // extract; nothing is sent.
    void start(std::uint32_t nowMs);
    // ZEZ_USER_GET_MEASUREMENT_LOG_RANGE_ACK and ZEZ_USER_GET_MEASUREMENT_LOG_RECORDS_ACK.
    // A payload that does not read throws (std::ios_base::failure or std::runtime_error).
    void onRange(const Var& reply, std::uint32_t nowMs);
    void onRecords(const Var& reply, std::uint32_t nowMs);
    // Ends a running download that has had no reply for the time-out.
    void checkTimeout(std::uint32_t nowMs);
    // The controller link is gone: no reply owed will come.
    void linkLost();

private:
    // Sends the records request of the batch at nextIndex / batchSize.
    void requestBatch();
    // Busy ends; the extract is closed with what it holds.
    void finish();
    bool writeAll(const std::string& text);

    Sender mSend;
    std::uint32_t mTimeoutMs;
    LogLimiter mCreateFailedLines;
    LogLimiter mWriteFailedLines;
    DownloadState mState;
};
