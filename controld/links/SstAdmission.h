#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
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
    bool favoured = false; // its address logged in lately (SstHoldBack::favoured)
    bool suspect = false;  // its address's last log-ins were refused (SstHoldBack::suspect)
};

// What a newcomer gets: a free place, the place of connection `serial`, or none at all.
struct SstPlaceChoice {
    enum class Kind { Free, Replace, Refuse };
    Kind kind = Kind::Free;
    uint64_t serial = 0; // Replace only
    int taken = 0;       // places taken before the newcomer
    int fromAddress = 0; // of them by the newcomer's address
    int share = 0;       // the places an address may hold, the newcomer's address counted
};

// Which place a newcomer from `address` takes among `pending`, of at most `places`.
// Each address holds at most its share: the places divided by the addresses present, the
// newcomer's counted, at least one; log-ins under way count like the others. A newcomer below
// its share takes a free place, or else the newest place of the address that holds the most,
// whatever that one is doing (its log-in under way is answered as refused); among addresses
// that hold as many, one that did not log in lately goes first, then one whose log-ins were
// refused, then the one with the newest connection. One at its share
// takes only the oldest of its own address's places with nothing under way. An address that
// logged in lately (favoured) keeps its share against the others, and a favoured newcomer is
// bounded by the places alone, taking room from the others first.
SstPlaceChoice chooseSstPlace(const std::vector<SstPlace>& pending, uint32_t address, bool favoured,
                              int places);

// Which addresses are held back at accept: an address whose log-ins are refused is turned away
// there (no place, no check) for a time that doubles with its refusals in a row, from `firstMs`
// up to `maxMs`; a right log-in clears it. An address that logged in within `trustMs` is never
// held back, and counts as favoured. Pure: the clock is handed in. The addresses remembered are
// bounded: one whose hold has long passed, and that has not logged in lately, is forgotten.
class SstHoldBack {
public:
    struct Limits {
        int64_t firstMs = 1000;
        int64_t maxMs = 60000;
        int64_t trustMs = 3600000;
        std::size_t maxAddresses = 4096;
    };
    explicit SstHoldBack(Limits limits) : limits(limits) {}

    // Until when `address` is held back (0: not held back at nowMs).
    int64_t heldUntil(uint32_t address, int64_t nowMs) const;
    bool favoured(uint32_t address, int64_t nowMs) const;
    // Its last log-ins were refused, and no right one came since.
    bool suspect(uint32_t address, int64_t nowMs) const;
    // A log-in of `address` was refused (wrong password, no such user, unreadable): the hold
    // it starts, in ms (0 for a favoured address).
    int64_t refused(uint32_t address, int64_t nowMs);
    void loggedIn(uint32_t address, int64_t nowMs);
    // Forgets what no longer matters.
    void prune(int64_t nowMs);
    std::size_t addresses() const { return entries.size(); }
    void clear() { entries.clear(); }

private:
    struct Entry {
        int refusals = 0;        // in a row
        int64_t until = 0;       // held back before this
        int64_t loggedInMs = -1; // the last right log-in; -1: none
    };
    bool trusted(const Entry& e, int64_t nowMs) const {
        return e.loggedInMs >= 0 && nowMs - e.loggedInMs < limits.trustMs;
    }
    const Limits limits;
    std::map<uint32_t, Entry> entries;
};

// The password checks ready to run, served in turn by address: each address's checks in their
// order, one address after another, those of favoured addresses first. Pure.
class SstCheckQueue {
public:
    void push(uint32_t address, bool favoured, uint64_t ticket);
    // The next check, if any.
    std::optional<uint64_t> pop();
    std::size_t size() const { return count; }

private:
    struct Round {
        std::map<uint32_t, std::deque<uint64_t>> checks;
        std::deque<uint32_t> order; // addresses with checks, the next first
    };
    Round rounds[2]; // favoured, others
    std::size_t count = 0;
};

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
