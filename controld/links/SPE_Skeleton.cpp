/*
 * Wires the signal processor's socket to the controller, the service-tool server and the
 * configuration. Their listed signals are posted to this server's task and written to the peer
 * through `out`; what the peer sends is re-emitted on this signaller from the same task. On
 * link-up the inbound handler first writes the notice values and then lets CONNECTED through. init
 * completes the wiring before it starts listening.
 */
#include "SPE_Skeleton.h"

#include "basis/Signal.h"

namespace ZEZ_KAR2204 {

SPE_Skeleton::SPE_Skeleton(std::string socketPath)
    : SinglePeerServer("ZEZ :: SPE Skeleton", std::move(socketPath)) {}

SPE_Skeleton::~SPE_Skeleton() = default;

void SPE_Skeleton::init(std::shared_ptr<Signaller> controllerSource,
                        std::shared_ptr<Signaller> serviceToolSource,
                        std::shared_ptr<Signaller> configurationSource) {
    controller = std::move(controllerSource);
    serviceToolServer = std::move(serviceToolSource);
    configuration = std::move(configurationSource);
    dispatcher->setName("ZEZ :: SPE: Skeleton Dispatcher");
    bindAccept();

    route(controller, {Signal::ZEZ_USER_STATE_CHANGED,
                       Signal::ZEZ_SPE_SET_MODE,
                       Signal::ZEZ_SPE_GET_MODE,
                       Signal::ZEZ_SPE_SET_FW_VERSION,
                       Signal::ZEZ_SPE_GET_FW_VERSION,
                       Signal::ZEZ_SPE_SET_DEFAULT_PROVISIONING_DONE,
                       Signal::ZEZ_SPE_GET_DEFAULT_PROVISIONING_DONE,
                       Signal::ZEZ_SPE_SET_NFSLOGGINGENABLE,
                       Signal::ZEZ_SPE_SET_USBLOGGINGENABLE,
                       Signal::ZEZ_SPE_GET_NFSLOGGINGENABLE,
                       Signal::ZEZ_SPE_GET_USBLOGGINGENABLE,
                       Signal::ZEZ_SPE_SET_NFSTIMERINTERVAL,
                       Signal::ZEZ_SPE_GET_NFSTIMERINTERVAL,
                       Signal::ZEZ_SPE_STANDBY_REQ,
                       Signal::ZEZ_SPE_SENSING_REQ,
                       Signal::ZEZ_SPE_CALIBRATION_REQ,
                       Signal::ZEZ_SPE_PWRDOWN_REQ,
                       Signal::ZEZ_SPE_TESTMODE_REQ,
                       Signal::ZEZ_SPE_PUMP1_REQ,
                       Signal::ZEZ_SPE_PUMP2_REQ,
                       Signal::ZEZ_SPE_PUMP3_REQ,
                       Signal::ZEZ_SPE_PUMP4_REQ,
                       Signal::ZEZ_SPE_SWITCH1_REQ,
                       Signal::ZEZ_SPE_SWITCH2_REQ,
                       Signal::ZEZ_SPE_SWITCH3_REQ,
                       Signal::ZEZ_SPE_SWITCH4_REQ,
                       Signal::ZEZ_SPE_TEMP_CALIBRATION_MESSAGE,
                       Signal::ZEZ_SPE_START_VERIFICATION_MODE,
                       Signal::ZEZ_SPE_TPA_ALARM,
                       Signal::ZEZ_SPE_TPA_ALARM_CLEARED});
    route(configuration, {Signal::ZEZ_USER_PAR_CURRENT});
    // The signal processor takes a service-tool connection as a plain notice.
    routeFixed(serviceToolServer, Signal::USER_ZEZ_CONNECTED, Var(Var::CharType));

    // The link-up notice goes out on this task, ahead of every route that CONNECTED causes.
    bindInbound([this](unsigned short id, const Var& value) {
        // CONNECTED also reports a closed link with 0, so a reconnection gives 0 and then 1, and
        // the notice goes out for the 1 alone. The last test matters because calling an empty
        // std::function throws.
        if (id == Signal::CONNECTED && value.type == Var::Int32Type && value.toInt32Type() == 1 &&
            linkUpNotice) {
            for (const auto& [signal, notice] : linkUpNotice())
                out->forwardSignal(signal, notice);
        }
        // Passing CONNECTED on makes components react, and their routed signals queue up behind
        // the handler now running, hence after the notice.
        forwardSignal(id, value);
    });
    bindSender();
    // Listening comes last so that the inbound handler and the sender are bound when the first
    // CONNECTED 1 arrives; otherwise that peer could miss its notice.
    listen();
}

} // namespace ZEZ_KAR2204
