#pragma once

#include "basis/LogLimiter.h"
#include "basis/Mutex.h"
#include "basis/SignalFrame.h"
#include "basis/Signaller.h"
#include "basis/Timer.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

// Base of the stream clients: writes signals as SignalFrames, reads frames back into signals
// emitted on the client itself, and keeps a link alive by retrying once a second within a
// retry budget. Signals on the client, each Int32Type:
//
//   CONNECTED 1        a link was made
//   RETRY n            an attempt failed or the link was lost, and attempt n follows in 1000 ms
//   CONNECTED 0        an attempt failed or the link was lost or closed and nothing follows;
//   DISCONNECTED 0       always followed by DISCONNECTED 0
//
// plus every signal that arrives in a frame, with the frame's identifier, on the reading
// thread (a SocketClient's dispatcher thread).
//
// Budget: retries (0 by default: no retry at all) attempts in a row. With keepConnected (the
// default) every successful link gives the whole budget back.
//
// Input from the peer never ends the program: a frame whose value does not decode, or whose
// handler throws, is dropped with one log line and the link goes on; a header announcing more
// than 65000 bytes closes the link (the stream cannot be followed any further).
//
// Threads: write() may be called from any thread; the write lock keeps each frame whole, so
// frames of several threads never interleave. The retry counters are guarded by their own
// lock; the frame reader belongs to the reading thread.
// The lines of one cause that a stream client writes about its peer: at most one a minute
// each, with the count of those held back.
struct ClientLogLimits {
    LogLimiter oversized{60000};    // a frame header announcing too much
    LogLimiter undecodable{60000};  // a frame whose value does not decode
    LogLimiter closedByPeer{60000}; // the peer's normal close
    LogLimiter lostInError{60000};  // a link the kernel ended (reset, timed out)
};

class AbstractClient : public Signaller {
public:
    // pool: the timer pool of the retry timer; null means TimerPool::instance().
    explicit AbstractClient(TimerPool* pool = nullptr);
    ~AbstractClient() override;

    // Writes one frame of (low 16 bits of id, value). Returns at once, false, while the link is
    // closed (the signal is lost). False also when the value has no frame (logged) or the
    // write failed; a failed write closes the link, which is then reported and retried like
    // any loss. The frame leaves in one piece (one write while the socket takes it).
    bool write(int id, Var const& value);
    // The same for a frame built already (SignalFrameBuffer), for a writer that queues frames
    // of its own.
    bool writeFrame(unsigned char const* data, std::size_t size);

    // Judges each frame from its header alone, on the reading thread, before its value is
    // decoded: a frame it refuses is skipped undecoded and unlogged. Null (the default): every
    // frame is decoded. Set before the link is read, or on the reading thread.
    using FrameJudge = std::function<bool(SignalFrame::Header const& header)>;
    void setFrameJudge(FrameJudge judge) { mJudge = std::move(judge); }
    // The limits of the lines the client writes about what its peer does: its own by default;
    // a server gives all its connections one set, so that a peer that reconnects again and
    // again writes no line per connection. Set before the link is read.
    void setLogLimits(std::shared_ptr<ClientLogLimits> limits) { mLogLimits = std::move(limits); }

    void setRetries(int retries);
    void setKeepConnected(bool keep);

    // Retry count = 0; called before a fresh connection is made.
    virtual void open();
    virtual bool isOpen() const = 0;
    // Retry count = retries, so that the coming loss is not retried.
    virtual void close();
    virtual void connect() = 0;

protected:
    std::shared_ptr<ClientLogLimits> mLogLimits = std::make_shared<ClientLogLimits>();
    // Records a link made (true) or an attempt failed / link lost (false) and emits the
    // matching signals; any thread, no lock of this client held.
    virtual void setOpen_p(bool open);

    // Reading thread: receives what is available and emits every complete frame. Returns 0.
    virtual int readCB();

    // One non-blocking receive into buffer: the count, 0 when the link was lost (and already
    // dealt with), negative when nothing was there.
    virtual int read_p(void* buffer, unsigned long size) = 0;

    // Called with the write lock held: writes all bytes, true on success. On failure the link
    // is taken out of use here (isOpen() false from now on) and linkLost_p() completes the
    // close after the lock is released.
    virtual bool write_p(void const* data, unsigned long size) = 0;
    // Called without the write lock after a failed write_p: releases what the failed link
    // held and reports the loss.
    virtual void linkLost_p() = 0;

    // Reading thread: the peer sent something that cannot be followed; close the link as a
    // loss (reported and retried within the budget).
    virtual void dropLink_p() = 0;

    // Clears the frame reader; called on the reading thread before a new link is read.
    void resetReader() { mReader.reset(); }

    // Starts a new generation of the link; readCB stops handing out frames of an older one.
    void newLinkGeneration() { mLinkGeneration.fetch_add(1); }

    void retry_p();

    Timer mRetryTimer;
    Mutex mWriteLock;

private:
    Mutex mStateLock; // guards the three fields below
    int mRetries;
    int mRetryCount;
    bool mKeepConnected;

    SignalFrameReader mReader;
    std::atomic<unsigned> mLinkGeneration;
    FrameJudge mJudge; // reading thread
};
