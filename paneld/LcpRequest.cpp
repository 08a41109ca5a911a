// The panel library's request function: the codes of the parameter exchange, the state
// request, the read-out subscriptions, the alarm-state request and the panel link status.

#include "LcpAppIf.h"
#include "ParamExchange.h"

#include "basis/Signal.h"

using namespace Signal;

namespace {
constexpr int RequestAlarmStates = 160;
constexpr int RequestState = 166;
constexpr int RequestConnectionStatus = 239;

bool isLanCode(int code) {
    return (code >= 148 && code <= 150) || (code >= 152 && code <= 154);
}
} // namespace

void LcpAppIf::sendStateGet() {
    const int state = linkState.load();
    if (state == LinkStart) {
        model->initReadoutSetup();
        setLinkState(LinkStateAsked);
        emitEmpty(USER_ZEZ_GET_STATE);
    } else if (state == LinkReady) {
        emitEmpty(USER_ZEZ_GET_STATE);
    }
}

int LcpAppIf::lcpLibRequest(int code, int value) {
    if (code < 15 || code > 239)
        return 0;

    if (isLanCode(code)) {
        if (linkState.load() != LinkReady)
            return 0;
        if (value == 0) {
            __signal(USER_ZEZ_DB_GET_ACTIVE, Var(paneld::findRefreshRow(code)->configId));
            for (short id : {170, 136, 137, 138})
                __signal(USER_ZEZ_DB_GET_ACTIVE, Var(id));
        } else {
            beginEdit(code);
            sendLanSet(code);
        }
        return 0;
    }

    switch (code) {
    case 24:
    case 25:
    case 26:
    case 27:
        if (value == 0)
            __signal(USER_ZEZ_DB_GET_ACTIVE, Var(paneld::findRefreshRow(code)->configId));
        return 0;
    case 29:
    case 155:
    case 167:
    case 168:
    case 169:
        if (value == 0) {
            __signal(USER_ZEZ_DB_GET_ACTIVE, Var(paneld::findRefreshRow(code)->configId));
            return 0;
        }
        beginEdit(code);
        switch (code) {
        case 29:
            sendLocalControlStatusSet(value);
            break;
        case 155:
            sendEventLogStatusSet(value);
            break;
        case 167:
            sendAutoStartStatusSet(value);
            break;
        case 168:
            sendPAHRangeStatusSet(value);
            break;
        default:
            sendDisplayPahStatusSet(value);
            break;
        }
        return 0;
    case 156:
        if (value == 0) {
            __signal(LCP_ZEZ_SUBSCRIBE_CONC, Var(false));
            __signal(LCP_ZEZ_SUBSCRIBE_TEMP, Var(false));
        } else {
            __signal(LCP_ZEZ_SUBSCRIBE_TEMP, Var(true));
            __signal(LCP_ZEZ_SUBSCRIBE_CONC, Var(true));
        }
        return 0;
    case 157:
        __signal(LCP_ZEZ_SUBSCRIBE_TEMP, Var(value != 0));
        return 0;
    case 158:
        __signal(LCP_ZEZ_SUBSCRIBE_PRESS, Var(value != 0));
        return 0;
    case 159:
        __signal(LCP_ZEZ_SUBSCRIBE_CONC, Var(value != 0));
        return 0;
    case RequestAlarmStates:
        if (value != 0) {
            emitEmpty(USER_ZEZ_GET_WARNING_STATES);
            emitEmpty(USER_ZEZ_GET_ALARM_STATES);
        }
        return 0;
    case RequestState:
        sendStateGet();
        return 0;
    case RequestConnectionStatus:
        __signal(LCP_ZEZ_CONNECTION_STATUS, Var(value));
        return 0;
    default:
        return 0;
    }
}
