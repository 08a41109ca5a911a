#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace ZEZ_KAR2204 {

// What one service-tool connection owes its peer: the frames queued for it and not yet handed
// to its socket, in order. Pure: its owner (the connection) guards it with its lock, writes
// what it hands out and tells it how much the socket took.
//
// Parameter announcements are owed as values, not as changes: a frame of a parameter of a set
// that is still queued, not begun, is replaced by a newer one of the same parameter and set,
// so that a reader that is behind gets the latest value of each parameter and its debt stays
// bounded whatever the rate of change.
class SstDebt {
public:
    enum class Kind : uint8_t { Reply, Broadcast, KeepAlive };
    enum class Outcome {
        Queued,      // taken, behind the others
        Replaced,    // took the place of an older announcement of the same parameter and set
        OwesTooMuch, // would owe more than owedLimitBytes: nothing taken
        OverShare,   // a broadcast frame beyond `broadcastShare`: nothing taken
    };
    // No parameter: a frame that is never replaced.
    static constexpr uint32_t kNoKey = 0;
    // The key of a parameter frame: its set (the signal) and its parameter.
    static uint32_t parameterKey(unsigned short signal, unsigned short parameter) {
        return (static_cast<uint32_t>(signal) << 16) | parameter | 0x80000000u;
    }

    // owedLimitBytes: all frames together, at most; a last resort for memory.
    explicit SstDebt(std::size_t owedLimitBytes = 64u << 20) : owedLimitBytes(owedLimitBytes) {}

    // `broadcastShare`: what the connection may owe of broadcast frames (the broadcast budget over
    // the logged-in connections); `number`: a keep-alive's number.
    Outcome add(std::vector<unsigned char> bytes, Kind kind, std::size_t broadcastShare,
                uint32_t key = kNoKey, uint32_t number = 0);

    bool empty() const { return frames.empty(); }
    // The bytes of the first frame not yet handed out.
    const unsigned char* next(std::size_t& left) const;
    // The socket took `n` of them; when that ends the frame and it was a keep-alive, its
    // number is returned (else 0).
    uint32_t took(std::size_t n);
    // Drops everything owed (a closed connection); the memory goes back at once.
    void clear();

    std::size_t owedBytes() const { return owed; }
    std::size_t owedBroadcastBytes() const { return owedBroadcast; }
    std::size_t peakOwedBytes() const { return peak; }
    std::size_t frameCount() const { return frames.size(); }
    // Every byte ever handed to the socket.
    uint64_t handedBytes() const { return handed; }

    // The broadcast a connection may owe when `loggedIn` connections share `budget`.
    static std::size_t share(std::size_t budget, int loggedIn);

private:
    struct Frame {
        std::vector<unsigned char> bytes;
        std::size_t done = 0; // handed out of it
        Kind kind;
        uint32_t key;
        uint32_t number;
        uint64_t seq;
    };
    void forget(const Frame& frame);

    std::size_t owedLimitBytes;
    std::deque<Frame> frames;
    std::unordered_map<uint32_t, uint64_t> waitingByKey; // key -> seq of its queued frame
    uint64_t nextSeq = 0;
    std::size_t owed = 0;
    std::size_t owedBroadcast = 0;
    std::size_t peak = 0;
    uint64_t handed = 0;
};

// The flow control of one connection: when its reading pauses, and when the server's queue
// takes one more request of it. Pure.
struct SstFlow {
    std::size_t readPauseBytes = 256u << 10;
    int maxRequestsInFlight = 8;
    // The server's queue takes requests of the connections while it holds fewer events than
    // this; at the mark a request is held back and its connection's reading pauses.
    unsigned long serverQueueMark = 750;

    // Reading pauses once a connection owes more than readPauseBytes or has
    // maxRequestsInFlight requests in flight; it goes on once it is below both.
    bool readingPauses(std::size_t owed, int inFlight) const {
        return owed > readPauseBytes || inFlight >= maxRequestsInFlight;
    }
    bool serverTakes(unsigned long queued) const { return queued < serverQueueMark; }
};

} // namespace ZEZ_KAR2204
