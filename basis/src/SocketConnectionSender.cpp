/*
 * Passes the value and id given to signal() to a shared SocketClient's write(), and drops the
 * signal when it holds no client.
 */
#include "basis/SocketConnectionSender.h"

#include <utility>

SocketConnectionSender::SocketConnectionSender(unsigned short id,
                                               std::shared_ptr<SocketClient> client)
    : Connection(id), mClient(std::move(client)) {}

SocketConnectionSender::~SocketConnectionSender() = default;

void SocketConnectionSender::signal(Var value, unsigned short id) {
    if (mClient)
        mClient->write(id, value);
}
