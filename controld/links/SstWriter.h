#pragma once

#include "basis/Thread.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace ZEZ_KAR2204 {

// What the writer needs of a connection that owes bytes: the writer knows nothing else of it.
class SstOwing {
public:
    virtual ~SstOwing() = default;
    // Unique for the life of the process.
    virtual uint64_t owingSerial() const = 0;
    // The descriptor to poll for room; only a hint (the write goes through the connection).
    virtual int owingDescriptor() const = 0;
    // Writes what the socket takes; true once nothing is owed (or the link has gone).
    // `writable`: poll() reported the socket. One whose socket took nothing for `stallS`
    // while it owed is closed.
    virtual bool writeOwed(bool writable, int stallS) = 0;
    virtual bool owesAny() = 0;
};

// The thread "SstWriter" of the service-tool server: it writes what connections owe once
// their sockets would not take it at once, at the pace each peer reads, for every connection
// of the server. It sleeps in poll() on the sockets of the connections that owe and on a
// wake-up pipe; a frame for a connection with nothing owed is written by the thread that has
// it, and never comes here.
//
// Threads: want() from any thread, never waiting for this one (it writes one byte into a
// non-blocking pipe). The table of connections is guarded by `lock`; the writes themselves
// take the connection's own lock, as every writer to it does.
class SstWriter : public Thread {
public:
    explicit SstWriter(int sendStallS);
    ~SstWriter() override;
    // The connection owes bytes its socket did not take: written from here on until it owes
    // nothing.
    void want(const std::shared_ptr<SstOwing>& connection);
    // Ends the thread and joins it (not from the thread itself).
    void stop();
    // Connections owing bytes here.
    std::size_t waiting();

protected:
    void run() override;

private:
    void wake();
    const int sendStallS;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> stopping{false};
    std::mutex lock;                                   // guards `owing`
    std::map<uint64_t, std::weak_ptr<SstOwing>> owing; // by serial
};

} // namespace ZEZ_KAR2204
