#pragma once

#include "basis/Connection.h"
#include "basis/SocketClient.h"

#include <memory>

// The Connection that forwards a signal to another process: bound on a signaller for one
// identifier (or for Signal::ANY), it writes every matching emission as one SignalFrame to its
// client, synchronously in the emitting thread. Nothing is queued or copied further; while the
// client's link is down the signal is lost.
class SocketConnectionSender : public Connection {
public:
    SocketConnectionSender(unsigned short id, std::shared_ptr<SocketClient> client);
    ~SocketConnectionSender() override;

    void signal(Var value, unsigned short id) override;

private:
    std::shared_ptr<SocketClient> mClient;
};
