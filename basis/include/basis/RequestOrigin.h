#pragma once

#include <memory>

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
