#pragma once

#include "basis/Signaller.h"
#include "basis/SocketClient.h"
#include "basis/SocketDispatcher.h"
#include "basis/Task.h"
#include "basis/Timer.h"

#include <memory>
#include <string>

// The task of cmdrunner: a client of the controller's system-request socket that copies the
// system time into the hardware clock ("hwclock -w") whenever the controller sends
// SYS_SET_HWCLOCK, one request after the other on the task's own thread.
//
// Threads: init() on the creating thread; setDateTime() on the task thread; the socket is
// read by the dispatcher thread, which only queues the requests to the task.
//
// Ownership: created through std::make_shared (init() hands shared_from_this() to the queued
// connection). The connections keep the task alive; disconnect() releases them.
class systemCaller : public Task,
                     public Signaller,
                     public std::enable_shared_from_this<systemCaller> {
public:
    static constexpr const char* kSocketPath = "/tmp/sys_rq_sock";
    static constexpr int kRetries = 2147483647; // reconnect without practical end
    static constexpr int kRestartProcessNumber = 4;

    // socketPath: a platform path, resolved below the sysroot. pool: the timer pool of the
    // reconnect timer (null: the process pool).
    explicit systemCaller(std::string socketPath = kSocketPath, TimerPool* pool = nullptr);
    ~systemCaller() override;

    // Connects to the controller (the first attempt is made before it returns), binds the
    // request and the restart notification, and after a restart (ZEL_RESTART) sends the
    // notification once.
    void init();

    // Task thread: runs "hwclock -w" and waits for it; a failure writes "Failed to set
    // hwclock\n" to standard error. Nothing is reported to the controller.
    void setDateTime();

    // Closes the link for good and drops every connection (used when the task goes away; the
    // program itself never stops).
    void disconnect();

private:
    std::string mSocketPath;
    std::shared_ptr<SocketDispatcher> mDispatcher;
    std::shared_ptr<SocketClient> mClient;
};
