#pragma once

#include <memory>
#include <utility>

// Who asked for the work that a thread does now. A server that takes a request from one of
// several peers makes the request's origin current while it emits the request; every
// QueuedConnection posted meanwhile carries the origin along (SignalEvent::mOrigin), and the
// task that handles the event makes it current again while its handler runs. Whatever that
// handler emits can so be told apart by whom it answers: a reply goes back to its asker, not
// to everybody.
//
// The origin is shared: it lives while any event still carries it, so its destructor tells
// its owner that every handler the request reached has run (or was dropped).
//
// Threads: the current origin is the calling thread's own; an origin object may be released
// on any thread.
class RequestOrigin {
public:
    RequestOrigin() = default;
    virtual ~RequestOrigin();

    RequestOrigin(const RequestOrigin&) = delete;
    RequestOrigin& operator=(const RequestOrigin&) = delete;

    // The origin of the request the calling thread works for; null when there is none.
    static std::shared_ptr<RequestOrigin> current();

    // The peer (a connection) whose request this is: the same object for every request of
    // one peer, expired once that peer has gone. Empty for an origin that names none.
    virtual std::weak_ptr<const void> peer() const;

    // Makes `origin` (null included) the calling thread's current one while it lives; the
    // previous one comes back at its end.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<RequestOrigin> origin);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<RequestOrigin> previous;
    };
};

// Who a request came from, as a key that state kept for a peer (a transfer) is filed under:
// equal for every request of one connection, and telling when that connection has gone.
// Requests without a peer (the panel, the controller, a timer started by none) all share the
// key of nobody in particular.
class RequestPeer {
public:
    // Nobody in particular.
    RequestPeer() = default;
    // The peer of the calling thread's current origin.
    static RequestPeer current();

    bool operator==(const RequestPeer& other) const {
        return !key.owner_before(other.key) && !other.key.owner_before(key);
    }
    // True for the key of nobody in particular.
    bool none() const { return *this == RequestPeer(); }
    // True once the peer it stands for has gone (never for nobody in particular).
    bool gone() const { return !none() && key.expired(); }

private:
    explicit RequestPeer(std::weak_ptr<const void> peer) : key(std::move(peer)) {}
    std::weak_ptr<const void> key;
};
