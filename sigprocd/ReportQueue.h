#pragma once

#include "basis/Var.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace sigprocd {

// Reports to the controller that several threads make, sent in the order of the changes they
// tell of, without any thread waiting for another's send.
//
// A report is posted under the queue's lock together with its change (post runs the change
// there), and takes its place at the end of the queue: the order of the reports is the order of
// the changes. The thread that posts then flushes: the first to find nobody sending sends every
// report due, oldest first, with the lock released for each send; a thread that finds
// another sending leaves its reports to that one and returns at once. A report posted to a slot
// (an input line, the repeated mode) replaces the one of that slot not sent yet, and goes after
// every report posted before it: only the latest is owed, so what waits for a slow send stays
// bounded. A report posted to no slot (a mode change) is always sent.
//
// A send that throws ends nobody's sending: its flush sends the rest of what is due, then
// passes the first error on; the next flush sends as before.
//
// Threads: any. The send function runs on the flushing thread with no lock held; it may post
// (that report goes out in the same flush, after those before it) and flush (which returns at
// once).
class ReportQueue {
public:
    struct Report {
        unsigned short id;
        Var value;
    };
    static constexpr int kNoSlot = -1;
    using Send = std::function<void(const Report&)>;
    // What a change reports: nothing (a slot's report not sent yet is then dropped too), or one
    // report.
    using Change = std::function<std::optional<Report>()>;

    explicit ReportQueue(Send send);
    ReportQueue(const ReportQueue&) = delete;
    ReportQueue& operator=(const ReportQueue&) = delete;

    // Runs change under the lock and queues what it reports.
    void post(int slot, const Change& change);
    // Sends what is due, unless another thread is sending it.
    void flush();
    // Reports queued and not yet taken for sending.
    size_t due() const;

private:
    struct Due {
        int slot;
        Report report;
    };
    const Send send;
    mutable std::mutex mutex;
    std::deque<Due> queued; // under mutex, oldest first
    bool sending = false;   // under mutex: a flush is sending
};

} // namespace sigprocd
