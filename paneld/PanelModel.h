#pragma once

// The operations of the panel's parameter model (ParamData) that the controller link drives.
// LcpAppIf reaches the model only through this interface, so that its handlers, senders and
// link states can be tested against a recording model without the panel library's singleton.
// ParamDataModel forwards every call to ParamData::getInstance(); the names are ParamData's.
//
// Threads: the setters run on the link's socket-dispatcher thread, the request path on the
// thread that called the panel library's request function. The model does its own locking.

#include <cstdint>
#include <functional>
#include <string>

class EventMsg;

class PanelModel {
public:
    virtual ~PanelModel() = default;

    // The panel library's request function (code, value) -> int.
    virtual void setRequestHandler(std::function<int(int, int)> handler) = 0;

    virtual void setBusy(bool busy) = 0;
    // True while an edit of the panel parameter is pending, or the model is not ready.
    virtual bool modifyingParameter(int id) = 0;
    // Passes the panel-link status the model holds to the request function (request 239).
    virtual void getConnectionStatus() = 0;
    virtual void initReadoutSetup() = 0;
    virtual void setParameterValid(int id) = 0;
    virtual void setNextChoice(int id) = 0;
    // A dialogue parameter set to the first or the last entry of its choice list (0 when the
    // list is empty); the caller revalidates it.
    virtual void setFirstChoice(int id) = 0;
    virtual void setLastChoice(int id) = 0;
    // The UNIX seconds of a date parameter's value; marks the parameter valid.
    virtual std::uint32_t takeDateSeconds(int id) = 0;
    // The panel's access level A (100 while unlocked at that level).
    virtual int accessLevelA() = 0;
    // Shows the user that a request was refused for the access level, as the panel shows a
    // refused edit (the access-denied overlay and the password form, on its next tick).
    virtual void showAccessRefused() = 0;
    // Shows the user that an edit was not saved: the controller did not confirm it.
    virtual void showNotSaved() = 0;

    // Settings. Where a setter returns int it is 1 when the record was waiting for the value.
    virtual int setAutoStart(int enabled) = 0;
    virtual int setLocalControl(int enabled) = 0;
    virtual int setDisplayPah(int enabled) = 0;
    virtual int setEventLogConf(int enabled) = 0;
    virtual int setPahRange(int choice) = 0;
    virtual void setDisplayPAH(bool pah) = 0;
    virtual void setTimeRequired(bool required) = 0;
    virtual void setSensorInfo(const std::string& text, int which) = 0;
    virtual void setTPAType(int point, int type) = 0;
    virtual void setTPAEnabled(int point, bool enabled) = 0;
    // A calibration start leaf (37-39): writable with "Press OK to activate calibration mode"
    // when its sensor is enabled, read-only with "Unable to activate calibration mode" when not.
    virtual void setCalibrationLeaf(int leaf, bool enabled) = 0;

    // LAN.
    virtual void setDHCPIp(const std::string& text) = 0;
    virtual void setDHCPGateway(const std::string& text) = 0;
    virtual void setDHCPNetmask(const std::string& text) = 0;
    virtual int setNetworkInfoLan(const std::string& value, int id) = 0;
    virtual void getNetworkInfoLan(std::string& out, int id) = 0;

    // Measured values for the read-outs; point 0..3.
    virtual void setTemperatureTPA(int point, float value) = 0;
    virtual void setPressureTPA(int point, float value) = 0;
    virtual void setConcentrationTemperature(float value) = 0;
    virtual void setConcentrationPAH(float value) = 0;
    virtual void setConcentrationRawPAH(float value) = 0;
    virtual void setConcentrationPH(float value) = 0;
    virtual void setConcentrationTurbidity(float value) = 0;
    virtual void setConcentrationPAHphe(float value) = 0;

    // Operating state and events.
    virtual void eventSensorStateUpdate(int mode) = 0;
    virtual void sensorStateLiveUpdate(int point) = 0;
    virtual void sensorStateAvgUpdate(int point) = 0;
    virtual void sensorStateCurrentPoint(int point) = 0;
    virtual void setEventLog(const EventMsg& message, int kind, int slot) = 0;
    // A list of the active warnings (kind 162) or alarms (163) taken again at a link-up:
    // forget those shown, then show each of the list without a new event-list entry.
    virtual void clearActiveEvents(int kind) = 0;
    virtual void setActiveEvent(const EventMsg& message, int kind) = 0;

    // Results of the maintenance actions.
    virtual void passwordSet() = 0;
    virtual void passwordReset() = 0;
    virtual void setDiagnosticsRange(int count) = 0;
    virtual void incrementCurrentDiagnostics() = 0;

    // Calibration dialogues.
    virtual float paramDataGetFloat(int id) = 0;
    virtual void paramDataSetCalibrationCancelable(bool cancelable) = 0;
    virtual float getTurbCalibrationScale() = 0;
    virtual float getPahScale() = 0;
    virtual float getPahOffset() = 0;
    virtual void pahCalibrationResetCalibrating() = 0;
    virtual void phCalibrationStarted() = 0;
    virtual void ph7Calibrated() = 0;
    virtual void ph4Calibrated() = 0;
    virtual void turbCalibrationStarted() = 0;
    virtual void setTurbCalibrationMeasuredValue(float value) = 0;
    virtual void turbCalibrationCorrectedValue(float value) = 0;
    virtual void pahCalibrationStarted() = 0;
    virtual void pahReferenceReceived() = 0;
    virtual void pahScaleReceived(float value) = 0;
    virtual void pahOffsetReceived(float value) = 0;
    virtual void phCalibrationExit(int resultText) = 0;
    virtual void turbCalibrationExit(int resultText) = 0;
    virtual void pahCalibrationExit(int resultText) = 0;
};

// The panel library's ParamData behind the interface (the program's model).
#include <memory>
std::shared_ptr<PanelModel> makeParamDataModel();
