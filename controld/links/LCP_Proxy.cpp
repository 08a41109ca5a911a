/*
 * Links the panel's socket with the controller's components in both directions. Outward, init
 * binds a table of signals per source, and their values pass through `out` to the peer. Inward,
 * frames reach filterSignal on the task thread, which turns three subscription requests into
 * bindings on the signal processor and re-emits the rest on this signaller. Subscribed values
 * return through small forwarders that swap in the panel's identifier. A handle per stream records
 * the binding, with -1 meaning none.
 */
#include "LCP_Proxy.h"

#include "basis/Connection.h"
#include "basis/Signal.h"

namespace ZEZ_KAR2204 {

LCP_Proxy::LCP_Proxy(std::shared_ptr<Signaller> signalProcessorServer, std::string socketPath)
    : SinglePeerServer("ZEZ :: LCP Proxy", std::move(socketPath)),
      signalProcessor(std::move(signalProcessorServer)) {
    dispatcher->setName("ZEZ :: LCP Proxy Dispatcher");
}

LCP_Proxy::~LCP_Proxy() = default;

void LCP_Proxy::init(std::shared_ptr<Signaller> controllerSource,
                     std::shared_ptr<Signaller> eventLogSource,
                     std::shared_ptr<Signaller> configurationSource,
                     std::shared_ptr<Signaller> alarmServerSource,
                     std::shared_ptr<Signaller> concentrationSource,
                     std::shared_ptr<Signaller> serviceToolSource) {
    // The accept handler must be bound before listening starts, or the first peer's
    // SERVER_NEW_CLIENT could find no receiver.
    bindAccept();
    listen();

    // Temperature, pressure and concentration are absent from this table because subscribe binds
    // them on request.
    route(signalProcessor, {Signal::SPE_ZEZ_VOLTAGE, Signal::SPE_ZEZ_CURRENT_TPA,
                            Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, Signal::SPE_ZEZ_TPA_AVG_READY,
                            Signal::SPE_ZEZ_TPA_LIVE_READY});
    controller = std::move(controllerSource);
    // The route takes the member, as the parameter is empty once moved from.
    route(controller,
          {Signal::ZEZ_USER_STATE_CHANGED, Signal::ZEZ_USER_STATE_ACK, Signal::ZEZ_LCP_SENSORINFO,
           Signal::ZEZ_LCP_DIAGNOSTICS_DONE, Signal::ZEZ_LCP_DIAGNOSTICS_COUNT,
           Signal::ZEZ_DIAG_COPY_USBFILE, Signal::ZEZ_USER_TEMP_CALIBRATION_RESPONSE});
    eventLog = std::move(eventLogSource);
    route(eventLog, {Signal::ZEZ_USER_GET_EVENT_LOG_RECORDS_ACK,
                     Signal::ZEZ_USER_GET_EVENT_LOG_RANGE_ACK, Signal::ZEZ_EVENT});
    configuration = std::move(configurationSource);
    route(configuration,
          {Signal::ZEZ_USER_PAR_USER, Signal::ZEZ_USER_PAR_CURRENT, Signal::ZEZ_USER_PAR_FACTORY,
           Signal::ZEZ_DB_ACTIVATION_STARTED, Signal::ZEZ_DB_ACTIVATION_ENDED});
    alarmServer = std::move(alarmServerSource);
    route(alarmServer,
          {Signal::ZEZ_COOLER_STATE, Signal::ZEZ_USER_GET_ALARM_STATES_ACK,
           Signal::ZEZ_USER_GET_WARNING_STATES_ACK, Signal::ZEZ_USER_CURRENT_ALARM_EVENTS,
           Signal::ZEZ_USER_CURRENT_WARNING_EVENTS, Signal::ZEZ_USER_ALARMS_CLEARED});
    concentrationRelay = std::move(concentrationSource);
    route(concentrationRelay, {Signal::ZEZ_USER_CONCENTRATION});
    serviceToolServer = std::move(serviceToolSource);
    route(serviceToolServer,
          {Signal::USER_ZEZ_RESET_PASSWORD_ACK, Signal::USER_ZEZ_CHANGE_PASSWORD_ACK});

    bindInbound([this](unsigned short id, const Var& value) { filterSignal(id, value); });
    bindSender();
}

void LCP_Proxy::filterSignal(unsigned short id, const Var& value) {
    switch (id) {
    case Signal::LCP_ZEZ_SUBSCRIBE_TEMP:
        subscribe(tempHandle, Signal::SPE_ZEZ_TEMPERATURE, &LCP_Proxy::tempToLcp,
                  value.toBoolType());
        return;
    case Signal::LCP_ZEZ_SUBSCRIBE_PRESS:
        subscribe(pressHandle, Signal::SPE_ZEZ_PRESSURE, &LCP_Proxy::pressToLcp,
                  value.toBoolType());
        return;
    case Signal::LCP_ZEZ_SUBSCRIBE_CONC:
        subscribe(concHandle, Signal::SPE_ZEZ_CONCENTRATION, &LCP_Proxy::concToLcp,
                  value.toBoolType());
        return;
    // Link signals such as CONNECTED come this way too, so components bound on this signaller also
    // learn when the panel comes and goes.
    default:
        forwardSignal(id, value);
    }
}

void LCP_Proxy::subscribe(int& handle, unsigned short valueSignal,
                          void (LCP_Proxy::*forward)(const Var&), bool on) {
    if (!signalProcessor)
        return;
    if (on) {
        // A repeated "on" must not bind again: the new handle would overwrite the old one, leaving
        // a binding that nothing can undo and sending each value twice. On, on, off thus gives one
        // bind, one unbind and a handle of -1.
        if (handle != -1)
            return;
        handle = signalProcessor->bind(std::make_shared<QueuedConnection>(
            valueSignal, selfTask(),
            [this, forward](Var value, unsigned short) { (this->*forward)(value); }));
        return;
    }
    if (handle == -1)
        return;
    signalProcessor->unbind(handle);
    handle = -1;
}

void LCP_Proxy::detach() {
    // These handles are not in the base class's table, since subscribe does not call remember, so
    // they are released here.
    for (int* handle : {&tempHandle, &pressHandle, &concHandle}) {
        if (signalProcessor && *handle != -1)
            signalProcessor->unbind(*handle);
        *handle = -1;
    }
    SinglePeerServer::detach();
}

// For example, SPE_ZEZ_TEMPERATURE comes in and ZEZ_LCP_TEMPERATURE goes out with the same value.
void LCP_Proxy::tempToLcp(const Var& value) {
    out->forwardSignal(Signal::ZEZ_LCP_TEMPERATURE, value);
}

void LCP_Proxy::pressToLcp(const Var& value) {
    out->forwardSignal(Signal::ZEZ_LCP_PRESS, value);
}

void LCP_Proxy::concToLcp(const Var& value) {
    out->forwardSignal(Signal::ZEZ_LCP_CONC, value);
}

void LCP_Proxy::posToLcp(const Var& value) {
    out->forwardSignal(Signal::ZEZ_LCP_POS, value);
}

} // namespace ZEZ_KAR2204
