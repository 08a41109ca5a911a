/*
 * Serves one socket peer at a time and carries signals both ways. Sources' emissions are posted to
 * the task, re-emitted on `out` and written by the sender to `client`; the client's signals are
 * posted to the same task and given to the inbound handler. The dispatcher accepts connections and
 * swaps the peer beneath the one `client` object. Bindings that the route methods make on sources
 * are recorded so that detach can undo them.
 */
#include "SinglePeerServer.h"

#include "RouteConnection.h"
#include "basis/Connection.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/SocketConnectionSender.h"
#include "basis/SysPath.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace ZEZ_KAR2204 {

SinglePeerServer::SinglePeerServer(const char* taskName, std::string socketPath)
    : dispatcher(std::make_shared<SocketDispatcher>()),
      server(std::make_shared<SocketServer>(dispatcher)),
      client(std::make_shared<SocketClient>(dispatcher, -1)),
      out(std::make_shared<ForwardSignaller>()), path(std::move(socketPath)) {
    setName(taskName);
}

SinglePeerServer::~SinglePeerServer() = default;

void SinglePeerServer::acceptConnection(int fd) {
    if (client->isOpen())
        client->close();
    // The same client object takes the new descriptor, so the bindings made by bindInbound and
    // bindSender carry over from peer to peer.
    client->connectSocket(fd);
}

void SinglePeerServer::detach() {
    // Sources are held weakly here, so one that is already gone is skipped along with its
    // bindings.
    for (const Bound& b : bound) {
        if (std::shared_ptr<Signaller> source = b.source.lock())
            source->unbind(b.handle);
    }
    bound.clear();
    client->unbindAll();
    server->unbindAll();
}

void SinglePeerServer::remember(const std::shared_ptr<Signaller>& source, int handle) {
    bound.push_back({source, handle});
}

void SinglePeerServer::bindAccept() {
    server->bind(std::make_shared<DirectConnection>(
        Signal::SERVER_NEW_CLIENT,
        [this](Var value, unsigned short) { acceptConnection(value.toInt32Type()); }));
}

void SinglePeerServer::listen() {
    server->runLocal(path);
    // The set-up runs on the dispatcher thread; this runs right after it there.
    const std::string file = ZELSystemPath(path);
    // Waiting for completion means listen does not return before the mode change has been tried; a
    // failed chmod is logged and the server keeps listening.
    dispatcher->invokeAsync(
        [file](Var, unsigned short) {
            if (::chmod(file.c_str(), S_IRUSR | S_IWUSR) != 0)
                ZELLogMsg(LogToBoth, "cannot restrict %s: %s", file.c_str(), std::strerror(errno));
        },
        Task::AsyncBlockingPost | Task::AsyncWaitDone);
}

void SinglePeerServer::route(const std::shared_ptr<Signaller>& source,
                             std::initializer_list<unsigned short> ids) {
    if (!source)
        return;
    // The callback captures `out` rather than the server, which is kept alive by the connection's
    // task reference instead.
    std::shared_ptr<ForwardSignaller> sink = out;
    for (unsigned short id : ids) {
        remember(source, source->bind(std::make_shared<RouteConnection>(
                             id, selfTask(), [sink](const Var& value, unsigned short signal) {
                                 sink->forwardSignal(signal, value);
                             })));
    }
}

void SinglePeerServer::routeFixed(const std::shared_ptr<Signaller>& source, unsigned short id,
                                  const Var& fixed) {
    if (!source)
        return;
    // `fixed` is copied into the callback, since the caller may pass a temporary, as SPE_Skeleton
    // does.
    std::shared_ptr<ForwardSignaller> sink = out;
    remember(source, source->bind(std::make_shared<RouteConnection>(
                         id, selfTask(), [sink, fixed](const Var&, unsigned short signal) {
                             sink->forwardSignal(signal, fixed);
                         })));
}

void SinglePeerServer::bindInbound(std::function<void(unsigned short, const Var&)> inbound) {
    client->bind(std::make_shared<QueuedConnection>(
        Signal::ANY, selfTask(),
        [inbound = std::move(inbound)](Var value, unsigned short id) { inbound(id, value); }));
}

void SinglePeerServer::bindSender() {
    out->bind(std::make_shared<SocketConnectionSender>(Signal::ANY, client));
}

} // namespace ZEZ_KAR2204
