#pragma once

#include <cstdint>

namespace ZEZ_KAR2204 {

// Keep-alive supervision of one connection that asked for it. Pure: the clock is handed in.
//
// An echo is owed only from when the peer could have read the keep-alive: not while the frame
// waits in the connection's queue, nor while the server's own socket still holds it (what the
// kernel has not sent counts as unsent), nor while the server has paused reading the peer.
class SstKeepAlive {
public:
    // The sweep: the first one after the request starts the supervision (that period is free).
    // Returns true when the connection is to be closed, with how late the echo is in `lateMs`.
    bool sweep(int64_t nowMs, int64_t echoLimitMs, int64_t& lateMs);
    // Keep-alive `number` was handed to the socket whole at nowMs; the peer can read it once
    // the socket no longer holds the stream up to `endOffset`.
    void handed(uint32_t number, uint64_t endOffset, int64_t nowMs);
    // How far the peer could have read the stream at nowMs: bytes handed minus what the
    // socket holds. The keep-alive counts as readable from the last moment it was seen still
    // held (the earliest the peer could have had it), so a sparse look never costs the peer.
    void reached(uint64_t offset, int64_t nowMs);
    // An echo with `number` was read.
    void echo(uint32_t number, int64_t nowMs);
    // The server paused (true) or resumed (false) reading the peer.
    void readingPaused(bool paused, int64_t nowMs);

    bool started() const { return supervising; }
    // Whether the last keep-alive handed is still in the server's socket.
    bool undelivered() const { return owed != 0 && deliveredMs == 0; }

private:
    bool supervising = false;
    uint32_t owed = 0;       // the last keep-alive number handed out; 0: none yet
    uint64_t owedEnd = 0;    // its end in the stream
    int64_t heldMs = 0;      // when it was last seen still in the socket (or handed)
    int64_t deliveredMs = 0; // when the peer could first read it; 0: not yet
    uint32_t echoed = 0;     // the number last echoed
    int64_t echoedMs = 0;
    bool paused = false;
    int64_t resumedMs = 0;
};

// Whether a peer still acknowledges what it is sent, from looks at its socket now and then: a
// peer that has acknowledged nothing for the limit while data waited for its acknowledgement
// has vanished (a slow reader with a closed window still acknowledges the window probes, and
// has nothing in flight). Pure: the clock is handed in.
class SstAckWatch {
public:
    // One look at nowMs: `unacked` segments in flight, the peer's last acknowledgement
    // `ackAgoMs` before. True when the peer is to be closed; `silentMs` tells for how long
    // data has waited.
    bool look(int64_t nowMs, uint32_t unacked, int64_t ackAgoMs, int64_t limitMs,
              int64_t& silentMs);

private:
    // The kernel's and the looker's clocks differ by a few ms: an acknowledgement counts as
    // new only when it is this much later than the one seen before.
    static constexpr int64_t kSlackMs = 20;
    int64_t waitingSinceMs = -1; // data in flight, unacknowledged, since; -1: nothing waits
    int64_t lastAckMs = 0;
};

} // namespace ZEZ_KAR2204
