/*
 * Links a socket client to the task's own queue, so that a clock request read from the socket ends
 * in a run of the hwclock tool on the task's thread. The restart notification goes the other way,
 * from the task's signal through a sender to the same client.
 */
#include "SystemCaller.h"

#include "basis/Connection.h"
#include "basis/Signal.h"
#include "basis/SocketConnectionSender.h"
#include "toolbox/ExternalTool.h"

#include <cstdio>
#include <utility>

systemCaller::systemCaller(std::string socketPath, TimerPool* pool)
    : mSocketPath(std::move(socketPath)), mDispatcher(std::make_shared<SocketDispatcher>()),
      mClient(std::make_shared<SocketClient>(mDispatcher, -1, pool)) {}

systemCaller::~systemCaller() = default;

void systemCaller::init() {
    mClient->setRetries(kRetries);
    mDispatcher->setName("System_caller dispatch");

    std::weak_ptr<systemCaller> self = weak_from_this();
    // Bound before connecting, so a request that arrives at once finds its handler. The callback
    // holds only a weak reference and does nothing once the task is gone.
    mClient->bind(std::make_shared<QueuedConnection>(Signal::SYS_SET_HWCLOCK, shared_from_this(),
                                                     [self](Var, unsigned short) {
                                                         if (auto caller = self.lock())
                                                             caller->setDateTime();
                                                     }));

    mClient->connectLocal(mSocketPath);

    bind(std::make_shared<SocketConnectionSender>(Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT,
                                                  mClient));
    // Comes after the sender is bound, since the signal reaches the socket through it.
    if (Task::restartCheck())
        __signal(Signal::USER_ZEZ_RESTART_NOTIFICATION_EVENT, Var(kRestartProcessNumber));
}

void systemCaller::setDateTime() {
    if (!ZELRunTool("hwclock", {"-w"}).ok()) {
        std::fputs("Failed to set hwclock\n", stderr);
        std::fflush(stderr);
    }
}

void systemCaller::disconnect() {
    mClient->close();
    mClient->unbindAll();
    unbindAll();
}
