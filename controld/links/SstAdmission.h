#pragma once

#include <cstdint>
#include <vector>

namespace ZEZ_KAR2204 {

// The admission rules of the service-tool server for TCP connections that have not logged in
// yet: the places they share, which one a newcomer may take, and how many frames and how long
// they may send before their log-in. Pure: no clock of its own, no threads; the server's loop
// hands in the time and applies the result.

// One open TCP connection without a successful log-in, as the place rule sees it.
struct SstPlace {
    enum class LogIn {
        None,     // has sent no log-in
        Failed,   // its attempts so far were refused, and none is under way
        UnderWay, // its log-in frame waits for its check, is being checked, or its answer waits
                  // to leave after a success
    };
    uint64_t serial = 0;  // rising with acceptance: the older the smaller
    uint32_t address = 0; // IPv4, network order
    LogIn logIn = LogIn::None;
};

// What a newcomer gets: a free place, the place of connection `serial`, or none at all.
struct SstPlaceChoice {
    enum class Kind { Free, Replace, Refuse };
    Kind kind = Kind::Free;
    uint64_t serial = 0; // Replace only
    int taken = 0;       // places taken before the newcomer
    int fromAddress = 0; // of them by the newcomer's address
};

struct SstPlaceLimits {
    int places = 16;    // connections without a log-in, at most
    int perAddress = 4; // of them from one address with nothing under way, at most
};

// Which place a newcomer from `address` takes among `pending`. A connection whose log-in is
// under way is never the one to make room; the others go oldest first: the newcomer's own
// address's when that holds all it may, else that of the address holding the most places.
SstPlaceChoice chooseSstPlace(const std::vector<SstPlace>& pending, uint32_t address,
                              const SstPlaceLimits& limits);

// What becomes of one frame a connection sends before its log-in, judged from its header.
enum class SstEarlyFrame {
    Take,    // a log-in or a keep-alive request: decoded and handled
    Drop,    // anything else: discarded undecoded
    TooMany, // one more than the connection may send: closed
    TooLate, // past the gate time: closed
};

// What the header of a frame before the log-in names.
enum class SstEarlyKind {
    LogIn,            // a log-in attempt while none is under way: taken, not counted
    RepeatedLogIn,    // a log-in while one is under way: counted (its handler drops it)
    KeepAliveRequest, // counted, taken
    Other,            // counted, dropped
};

struct SstGate {
    int maxFrames = 32;     // frames before the log-in, at most; one more closes
    int64_t gateMs = 10000; // after acceptance; a frame later than this closes
};

// Whether a frame of this kind counts among the frames before the log-in.
inline bool countsBeforeLogIn(SstEarlyKind kind) {
    return kind != SstEarlyKind::LogIn;
}

// `counted` is how many counted frames the connection has sent before this one.
SstEarlyFrame judgeEarlyFrame(int counted, int64_t acceptedMs, int64_t nowMs, SstEarlyKind kind,
                              const SstGate& gate);

} // namespace ZEZ_KAR2204
