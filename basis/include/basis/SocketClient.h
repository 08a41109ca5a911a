#pragma once

#include "basis/AbstractClient.h"
#include "basis/SocketDispatcher.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>
#include <vector>

// The stream client over a Unix-domain or IPv4 TCP socket, read by a SocketDispatcher.
//
// Client programs create one, give it a retry budget, bind their outgoing signals to it with
// SocketConnectionSenders and call connectLocal or connectTCP. Servers wrap every descriptor
// that SERVER_NEW_CLIENT announces with connectSocket.
//
// Descriptor: -1 while closed; isOpen() exactly when it is 0 or more. It is changed only under
// the write lock, so a writer never sends into a descriptor that is no longer this client's.
// A registered descriptor is closed only by the dispatcher thread, when it is unregistered:
// its number cannot be reused by another connection while a writer or the reader may still
// hold it. A writer whose write fails releases the write lock before anything else and never
// waits for the dispatcher thread.
//
// Threads: the frame reader and the connect steps run on the dispatcher thread; write() on
// any thread; connectLocal, connectTCP, every retry and close() wait until the dispatcher
// thread has run their step (a retry runs on the timer-pool thread, which holds every timer of
// the process while it waits). Received signals are emitted on the dispatcher thread;
// CONNECTED, RETRY and DISCONNECTED on the thread that noticed the change.
//
// Ownership: shared through std::shared_ptr by the program and its SocketConnectionSenders.
// Destroying the client closes the link for good (emitting CONNECTED 0 and DISCONNECTED 0);
// it must not be destroyed on its dispatcher's thread while that thread runs one of its own
// callbacks, nor from one of its own signal handlers.
class SocketClient : public AbstractClient {
public:
    // fd -1: a client that will connect itself. fd 0 or more: an accepted descriptor whose
    // frame reader is registered at once, without socket options and without CONNECTED.
    // pool: the timer pool of the retry timer; null means TimerPool::instance().
    SocketClient(std::shared_ptr<SocketDispatcher> dispatcher, int fd = -1,
                 TimerPool* pool = nullptr);
    ~SocketClient() override;

    // Connects to the Unix-domain stream socket at path, a platform path resolved through
    // ZELSystemPath (see SocketServer::runLocal), retried within the budget.
    void connectLocal(std::string const& path);

    // Connects to an IPv4 TCP port of host (a name or a dotted quad), retried within the
    // budget. A name that does not resolve is asked again up to 5 times, 1 s apart, on the
    // dispatcher thread.
    void connectTCP(std::string const& host, int port);

    // Takes over an already connected descriptor: keep-alive on, 30 s send time-out, CONNECTED
    // 1, frame reader registered. A socket option that cannot be set, or a descriptor that does
    // not fit the dispatcher (100 or more), closes it again with the loss signals.
    void connectSocket(int fd);

    bool isOpen() const override { return mFd.load() >= 0; }

    // Closes the link for good (no retry) and emits CONNECTED 0 and DISCONNECTED 0, also when
    // it was closed already. Any thread; returns once the dispatcher thread has closed it.
    void close() override;

    // Runs the stored connect step on the dispatcher thread and waits for it; nothing when no
    // connect step was given.
    void connect() override;

    // Dispatcher thread only: stops (true) or resumes (false) reading the link, so that a peer
    // that sends faster than its requests are served waits in its own socket. A paused link
    // still notices errors and hang-ups: they end it as a loss, unread. Lasts for the current
    // link only.
    void setReadPaused(bool paused);

    // One write that never waits, from any thread, under the write lock: the count of bytes the
    // socket took at once (0: none, it is full), or -1 when the link is closed or the write
    // failed. It reports no loss (it may run under its caller's locks): a writer that gets -1
    // hands the bytes to write(), whose failure does.
    long writeSome(void const* data, std::size_t size);

    // Shuts the link's socket down in both directions, from any thread and without waiting:
    // the dispatcher thread then reads its end and closes the link as a loss. Nothing when the
    // link is closed.
    void shutdownLink();
    // The bytes the link's socket holds that the peer has not taken yet (SIOCOUTQ), from any
    // thread; -1 when the link is closed or the socket cannot tell.
    long unsentBytes();
    // For a TCP link, from any thread: the segments in flight that the peer has not
    // acknowledged, and how long ago its last acknowledgement came (TCP_INFO). False when the
    // link is closed or is no TCP socket.
    bool ackState(uint32_t& unacked, int64_t& lastAckAgoMs);
    // Whether the socket becomes writable within seconds (interrupting signals do not stretch
    // the wait). False while closed.
    bool writeReady(int seconds);

    // A bounded queue for a writer that must never wait, such as one that serves others on the
    // dispatcher thread. queueWrite writes what the socket takes at once and holds the rest, in
    // order, for the dispatcher thread to write as the socket takes more; the bytes of one call
    // are taken whole or not at all. Any thread. While bytes are held, write() queues behind
    // them (past the bound) rather than overtake them. A lost link drops what it held.
    enum class QueueResult {
        Written, // the socket took every byte
        Held,    // what the socket did not take is held and goes out as it takes more
        Full,    // nothing taken: the bytes held and these would pass the bound
        Closed,  // nothing taken: the link is closed (or failed and is shut down, so that its
                 // reader reports the loss)
    };
    QueueResult queueWrite(void const* data, std::size_t size);
    // The bound of the bytes held (0, the default: bytes are held only to finish a write the
    // socket took in part, which is held whatever the bound). Any thread.
    void setQueueLimit(std::size_t bytes);
    // The bytes held now. Any thread.
    std::size_t heldBytes();

protected:
    int read_p(void* buffer, unsigned long size) override;
    bool write_p(void const* data, unsigned long size) override;
    void linkLost_p() override;
    void dropLink_p() override;

    // Releases the descriptor (closed exactly once) and reports the loss through
    // setOpen_p(false), whether or not a descriptor was open.
    virtual void close_p();

    // The connect steps, on the dispatcher thread.
    void connectLocal_p();
    void connectTCP_p();

private:
    // Takes fd out of use if it is still this client's descriptor, then releases it and
    // reports the loss; nothing when another path took it first.
    void lose(int fd);
    // Gives a descriptor that is no longer this client's back: unregistered (and so closed)
    // on the dispatcher thread, or closed there when it was never registered.
    void release(int fd);
    void releaseOnDispatcher(int fd);
    // Dispatcher thread: registers the frame reader for fd if fd is still the descriptor.
    void registerReader(int fd);
    void adopt(int fd, bool announce);
    bool stillWanted();

    sockaddr_un mLocalAddress;
    sockaddr_in mTcpAddress;
    int mPort;
    std::string mTarget;
    std::shared_ptr<SocketDispatcher> mDispatcher;
    std::atomic<int> mFd;
    std::vector<int> mDetached;       // guarded by mWriteLock: taken out by failed writes
    std::function<void()> mConnectFn; // guarded by mConnectLock
    bool mWanted;                     // guarded by mConnectLock: false once close() was called
    Mutex mConnectLock;
    // The frame reader's registration holds only a weak reference to this, so that a callback
    // still in the dispatcher's table after the client is gone calls nothing.
    std::shared_ptr<SocketClient*> mAnchor;
    bool mReadPaused = false; // dispatcher thread: the current link is not read

    // The write queue (guarded by mWriteLock): bytes from mHeldStart on are owed to the socket.
    // Called with mWriteLock held: writes what the socket takes; false when the send failed.
    bool sendHeldLocked(int fd, bool& progressed);
    // Called with mWriteLock held: has the dispatcher watch fd for room.
    void watchWritableLocked(int fd);
    // Dispatcher thread: fd watched for reading (unless paused) and, if writable, for room.
    void watch_p(int fd, bool writable);
    // Dispatcher thread, in the reader's callback: writes what is held as the socket takes it;
    // false when the link failed (and is lost now).
    bool flushHeld(int fd);
    std::function<int(int)> readerCallback();
    // Called with mWriteLock held, when the descriptor changes: what was held is dropped.
    void dropHeldLocked();
    std::vector<unsigned char> mHeld;
    std::size_t mHeldStart = 0;
    std::size_t mQueueLimit = 0;
    std::atomic<bool> mHolds{false}; // bytes are held: the reader's callback flushes first
};
