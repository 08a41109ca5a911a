#pragma once

// The places of modbusd's client connections and the rule that hands them out, so that no
// client, however fast it opens connections or however many it keeps, cuts the others off.
//
// The rule: a newcomer takes a free place while there is one. With every place taken, the
// places are shared among the addresses that want them: the share of an address is the number
// of places divided by the addresses present, the newcomer's own counted. A newcomer whose
// address holds less than its share takes the place of the least recently served connection of
// the address that holds the most (of all the addresses that hold the most, when several do); a
// connection alone on its address never makes room for another address, whatever others do. A
// newcomer whose address holds its share or more takes the place of its own address's
// connection served least recently (one never served counts as the oldest), unless that one was
// served within the keep time (10 s): then it is refused. So a client's silent or stale
// connections make room for its own poller, and one that polls keeps its place. Connections that
// send no complete request for the idle time-out go.
//
// Plain and single-threaded: the caller (modbusd's shared dispatcher thread) gives the clock by
// hand and applies the choices; nothing here touches a socket.

#include <cstdint>
#include <map>
#include <vector>

// What a newcomer gets: a free place, the place of connection `connection`, or none.
struct PlaceChoice {
    enum class Kind { Free, Replace, Refuse };
    Kind kind = Kind::Free;
    std::uint64_t connection = 0; // Replace only: the connection that makes room
    int taken = 0;                // places taken before the newcomer
    int fromAddress = 0;          // of them by the newcomer's address
    int addresses = 0;            // addresses present, the newcomer's counted
};

class ConnectionPlaces {
public:
    static constexpr std::uint32_t DefaultKeepMs = 10000;

    // maxConnections: places at all (0: every newcomer is refused). keepMs: a connection served
    // this recently keeps its place against a newcomer of its own address.
    ConnectionPlaces(int maxConnections, std::uint32_t idleTimeoutMs,
                     std::uint32_t keepMs = DefaultKeepMs);

    // What a newcomer from `address` (IPv4, network order; 0 when not known) gets at nowMs.
    // Changes nothing: the caller closes the connection that makes room, then enters the
    // newcomer.
    PlaceChoice choose(std::uint32_t address, std::uint32_t nowMs) const;

    // Enters connection `id` (unique, never reused) from `address` accepted at nowMs (ms on a
    // monotonic clock that may wrap). An id already entered is entered anew.
    void opened(std::uint64_t id, std::uint32_t address, std::uint32_t nowMs);
    // Connection `id` completed a request at nowMs. Nothing for an id not entered.
    void served(std::uint64_t id, std::uint32_t nowMs);
    // Connection `id` is gone. Nothing for an id not entered.
    void closed(std::uint64_t id);

    // The connections that completed no request (nor were accepted) for the idle time-out or
    // longer at nowMs, the least recently served first.
    std::vector<std::uint64_t> idle(std::uint32_t nowMs) const;

    int taken() const { return static_cast<int>(mPlaces.size()); }
    int heldBy(std::uint32_t address) const;
    bool holds(std::uint64_t id) const { return mPlaces.count(id) != 0; }
    // When connection `id` was last served (or accepted); 0 for an id not entered.
    std::uint32_t lastServedMs(std::uint64_t id) const;
    int maxConnections() const { return mMax; }

private:
    struct Place {
        std::uint32_t address;
        std::uint32_t lastServedMs; // the last complete request, or the accept
        std::uint64_t order;        // grows with every accept and request: orders them exactly
        bool servedOnce;            // a request completed since the accept
    };

    const int mMax;
    const std::uint32_t mIdleMs;
    const std::uint32_t mKeepMs;
    std::uint64_t mOrder = 0;
    std::map<std::uint64_t, Place> mPlaces;
};
