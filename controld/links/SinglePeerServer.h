#pragma once

#include "ForwardSignaller.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/SocketServer.h"
#include "basis/Task.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

namespace ZEZ_KAR2204 {

// What the panel, signal-processor and command-runner servers share: a Unix-domain socket
// that serves one peer at a time (the newest connection closes the one before), a routing
// table of the components' signals to the peer, and the peer's signals re-emitted on the
// server's own signaller. The servers differ only in their tables and in how they take in
// what the peer sends.
//
// Threads: the dispatcher thread accepts, reads frames and emits the link signals; the task
// thread writes every routed signal to the peer and runs every re-emission toward the
// components (so a direct handler bound on this signaller runs there). Sources only post to
// the task's queue. While no peer is connected a routed signal is dropped, never buffered.
//
// Ownership: owned by a std::shared_ptr before init, since every route and the inbound
// connection hold the server; those references keep it for the life of the process unless
// detach() drops them.
class SinglePeerServer : public Task, public ForwardSignaller {
public:
    ~SinglePeerServer() override;

    // Dispatcher thread, bound to SERVER_NEW_CLIENT: closes the link to the previous peer
    // (CONNECTED 0, DISCONNECTED 0) and adopts the new descriptor (CONNECTED 1).
    void acceptConnection(int fd);

    // The platform path of the socket ("/tmp/..."), before resolution through the sysroot.
    const std::string& socketPath() const { return path; }

    // Unbinds every route this server bound on its sources and the connections on its own
    // client, which releases the references that keep the server alive. For an orderly
    // teardown (tests); the server forwards nothing afterwards.
    virtual void detach();

protected:
    // socketPath: where the server listens; a test may choose another one.
    SinglePeerServer(const char* taskName, std::string socketPath);

    // The server as the task of its queued connections (shared_from_this of the class).
    virtual std::shared_ptr<Task> selfTask() = 0;

    // The wiring steps, run by each server's init in its own order.
    void bindAccept();
    // Listens on the socket and then makes its file owner-only (mode 0600): the peers may
    // send commands that change settings and passwords.
    void listen();
    // One route per identifier: `source`'s emission of it is written to the peer unchanged.
    // Nothing for an empty source. The log services' record replies wait for queue space
    // instead of being dropped.
    void route(const std::shared_ptr<Signaller>& source, std::initializer_list<unsigned short> ids);
    // A route that writes `fixed` instead of the emitted value.
    void routeFixed(const std::shared_ptr<Signaller>& source, unsigned short id, const Var& fixed);
    // Every signal of the client (the peer's frames and the link signals) to `inbound`, on the
    // task thread.
    void bindInbound(std::function<void(unsigned short, const Var&)> inbound);
    // Everything emitted on `out` is written to the peer.
    void bindSender();

    std::shared_ptr<SocketDispatcher> dispatcher;
    std::shared_ptr<SocketServer> server;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<ForwardSignaller> out;

private:
    struct Bound {
        std::weak_ptr<Signaller> source;
        int handle;
    };
    void remember(const std::shared_ptr<Signaller>& source, int handle);

    std::string path;
    std::vector<Bound> bound; // main thread: written by init, read by detach
};

} // namespace ZEZ_KAR2204
