#pragma once

#include "AlarmWarningServer.h"
#include "Configuration.h"
#include "ControllerSetups.h"
#include "DateTime.h"
#include "EventLog.h"
#include "FilePutter.h"
#include "FileReceiver.h"
#include "LCP_Proxy.h"
#include "MeasurementData.h"
#include "MeasurementLog.h"
#include "MeasuringControl.h"
#include "SPE_Skeleton.h"
#include "SstInterface.h"
#include "SysRequestInterface.h"
#include "basis/ByteBuf.h"
#include "records/EventMsg.h"
#include "setstore/SetStore.h"

#include <cstdint>
#include <cstdio>
#include <memory>

namespace ZEZ_KAR2204 {

// The controller of controld. Its constructor creates the twelve services; init (main
// thread) initialises, wires and starts them and binds the controller's own handlers; the
// controller thread then runs the event loop in which those handlers run, one at a time in
// arrival order; stop quits the services in a fixed order and ends the process with status 255.
//
// Must be owned by a std::shared_ptr before init: every connection it binds holds it as task.
class Controller : public SetStore, public std::enable_shared_from_this<Controller> {
public:
    Controller(int argc, char** argv);
    ~Controller() override;

    void init() override;
    // Any thread. Off the controller thread it only records the request; on it, the services
    // are quit, the settings are written and the process ends (it does not return).
    void stop() override;

    // Emits ZEZ_USER_UPTIME, then ZEZ_USER_SLAB_INFO_MSG, in the calling thread.
    void onSanityCheck();
    // An event of the controller itself, as ZEZ_EVENT, in the calling thread.
    void sendEvent(EventMsg::Code code);
    bool getLcpConnected() const { return lcpConnected > 0; }
    void blockConfiguration(bool block);

protected:
    void run() override;

private:
    friend struct ControllerTestAccess; // tests reach the services through it

    // Binds `handler` on `source` for `id`, queued to the controller's thread.
    template <class Handler> void on(Signaller& source, unsigned short id, Handler handler);
    void orderedStop();

    std::shared_ptr<SPE_Skeleton> signalProcessorServer;
    std::shared_ptr<SstInterface> serviceToolServer;
    std::shared_ptr<Configuration> configuration;
    std::shared_ptr<AlarmWarningServer> alarmServer;
    std::shared_ptr<EventLog> eventLog;
    std::shared_ptr<LCP_Proxy> panelServer;
    std::shared_ptr<MeasurementLog> measurementLog;
    std::shared_ptr<FileReceiver> fileReceiver;
    std::shared_ptr<FilePutter> filePutter;
    std::shared_ptr<SysRequestInterface> commandRunnerServer;
    std::shared_ptr<DateTime> dateTime;
    std::shared_ptr<MeasurementData> concentrationRelay;
    int lcpConnected = -1;
    // The operating mode and the auto-start copy (controller thread only).
    MeasuringControl measuring;
    // The setup, export and diagnostics state (controller thread only).
    ControllerSetups setups;
};

} // namespace ZEZ_KAR2204
