// The panel library's parameter model behind the controller link.

#include "PanelModel.h"

#include "panelui/Controller.h"
#include "panelui/ParamData.h"
#include "panelui/PasswordManager.h"
#include "records/EventMsg.h"

#include <memory>
#include <mutex>

namespace {

// Entries that setCalibrationLeaf stores as the value of a calibration start leaf: this one when
// the sensor is enabled, the next when it is not.
constexpr int CalibrationStartText = 111;
constexpr int CalibrationUnableText = 112;

// Holds no state of its own: calls go to the ParamData, PasswordManager or Controller code. The
// methods that touch a Parameter record directly take ParamData::mutex() themselves, and do so
// after get_PHandle, which locks the same mutex; a std::mutex must not be locked twice by one
// thread. Ids are cast to ParameterID without a range check.
class ParamDataModel : public PanelModel {
public:
    // Replaces any earlier handler. The field is assigned without taking the mutex, so the handler
    // belongs in place before other threads start making requests.
    void setRequestHandler(std::function<int(int, int)> handler) override {
        pd().requestHandler = std::move(handler);
    }
    void setBusy(bool busy) override { pd().setBusy(busy); }
    bool modifyingParameter(int id) override { return pd().modifyingParameter(id); }
    void getConnectionStatus() override { pd().getConnectionStatus(); }
    void initReadoutSetup() override { pd().initReadoutSetup(); }
    void setParameterValid(int id) override { pd().setParameterValid(ParameterID(id)); }
    void setNextChoice(int id) override { pd().setNextChoice(ParameterID(id)); }
    void setFirstChoice(int id) override { setChoiceEntry(id, true); }
    void setLastChoice(int id) override { setChoiceEntry(id, false); }
    // An unknown id gives 0, which a caller cannot tell from a date of 0 seconds; in that case
    // nothing is marked valid.
    std::uint32_t takeDateSeconds(int id) override {
        Parameter* record = pd().get_PHandle(ParameterID(id));
        if (!record)
            return 0;
        // Taken only after get_PHandle has returned and released it. The bytes are read and the
        // valid flag is set under one lock, so no other holder of the mutex comes between the two.
        std::lock_guard<std::mutex> lock(ParamData::mutex());
        const unsigned char* d = record->dateValue;
        record->valid = 1;
        // The date is stored lowest byte first: 0x80, 0x51, 0x01, 0x00 gives 0x00015180, which is
        // 86400, one day. Each byte is widened to unsigned before its shift, because a top byte of
        // 128 or more shifted by 24 as an int would run into the sign bit.
        return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 |
               std::uint32_t(d[3]) << 24;
    }
    // The access level the panel's password entry granted (the request comes in on the panel
    // thread, which owns the password manager).
    int accessLevelA() override { return PasswordManager::getInstance().getAccessLevelA(); }
    void showAccessRefused() override { Controller::refuseForAccessLevel(); }
    void showNotSaved() override { Controller::reportNotSaved(); }

    int setAutoStart(int enabled) override { return pd().setAutoStart(enabled); }
    int setLocalControl(int enabled) override { return pd().setLocalControl(enabled); }
    // Differs from setDisplayPAH below only in letter case, but they are separate model calls:
    // this one returns the confirmation result, the other returns nothing. By the parameter table
    // an active value goes to both and an echo to this one alone.
    int setDisplayPah(int enabled) override { return pd().setDisplayPah(enabled); }
    int setEventLogConf(int enabled) override { return pd().setEventLogConf(enabled); }
    // The choice is a ParameterID, not a position in the choice list.
    int setPahRange(int choice) override { return pd().setPahRange(ParameterID(choice)); }
    void setDisplayPAH(bool pah) override { pd().setDisplayPAH(pah); }
    void setTimeRequired(bool required) override { pd().setTimeRequired(required); }
    void setSensorInfo(const std::string& text, int which) override {
        pd().setSensorInfo(text, which);
    }
    void setTPAType(int point, int type) override { pd().setTPAType(point, type); }
    void setTPAEnabled(int point, bool enabled) override { pd().setTPAEnabled(point, enabled); }
    // A leaf without a record is skipped silently. Access and text change under one lock, so a
    // reader holding the mutex does not see a writable leaf with the "unable" text, or the
    // reverse.
    void setCalibrationLeaf(int leaf, bool enabled) override {
        Parameter* record = pd().get_PHandle(ParameterID(leaf)); // takes the model's mutex
        if (record) {
            std::lock_guard<std::mutex> lock(ParamData::mutex());
            // Access 0 makes the leaf writable and 1 makes it read-only.
            record->access = enabled ? 0 : 1;
            record->intValue = enabled ? CalibrationStartText : CalibrationUnableText;
        }
    }

    void setDHCPIp(const std::string& text) override { pd().setDHCPIp(text); }
    void setDHCPGateway(const std::string& text) override { pd().setDHCPGateway(text); }
    void setDHCPNetmask(const std::string& text) override { pd().setDHCPNetmask(text); }
    int setNetworkInfoLan(const std::string& value, int id) override {
        return pd().setNetworkInfoLan(value, id);
    }
    void getNetworkInfoLan(std::string& out, int id) override { pd().getNetworkInfoLan(out, id); }

    // Points count from 0 while the model's setters count from 1, so point 2 goes to
    // setTemperatureTPA3. A point outside 0..3 is dropped without a report.
    void setTemperatureTPA(int point, float value) override {
        ParamData& p = pd();
        switch (point) {
        case 0:
            p.setTemperatureTPA1(value);
            break;
        case 1:
            p.setTemperatureTPA2(value);
            break;
        case 2:
            p.setTemperatureTPA3(value);
            break;
        case 3:
            p.setTemperatureTPA4(value);
            break;
        default:
            break;
        }
    }
    // Same mapping as for the temperatures: point 0 feeds setPressureTPA1 and point 3
    // setPressureTPA4, and other points are ignored.
    void setPressureTPA(int point, float value) override {
        ParamData& p = pd();
        switch (point) {
        case 0:
            p.setPressureTPA1(value);
            break;
        case 1:
            p.setPressureTPA2(value);
            break;
        case 2:
            p.setPressureTPA3(value);
            break;
        case 3:
            p.setPressureTPA4(value);
            break;
        default:
            break;
        }
    }
    void setConcentrationTemperature(float v) override { pd().setConcentrationTemperature(v); }
    void setConcentrationPAH(float v) override { pd().setConcentrationPAH(v); }
    void setConcentrationRawPAH(float v) override { pd().setConcentrationRawPAH(v); }
    void setConcentrationPH(float v) override { pd().setConcentrationPH(v); }
    void setConcentrationTurbidity(float v) override { pd().setConcentrationTurbidity(v); }
    void setConcentrationPAHphe(float v) override { pd().setConcentrationPAHphe(v); }

    void eventSensorStateUpdate(int mode) override { pd().eventSensorStateUpdate(mode); }
    void sensorStateLiveUpdate(int point) override { pd().sensorStateLiveUpdate(point); }
    void sensorStateAvgUpdate(int point) override { pd().sensorStateAvgUpdate(point); }
    void sensorStateCurrentPoint(int point) override { pd().sensorStateCurrentPoint(point); }
    void setEventLog(const EventMsg& message, int kind, int slot) override {
        pd().setEventLog(message, kind, slot);
    }
    void clearActiveEvents(int kind) override { pd().clearActiveEvents(kind); }
    void setActiveEvent(const EventMsg& message, int kind) override {
        pd().setActiveEvent(message, kind);
    }

    void passwordSet() override { pd().passwordSet(); }
    void passwordReset() override { pd().passwordReset(); }
    void setDiagnosticsRange(int count) override { pd().setDiagnosticsRange(count); }
    void incrementCurrentDiagnostics() override { pd().incrementCurrentDiagnostics(); }

    // The model writes its result through the pointer, so the id must name a float parameter. The
    // starting 0.0f is what the caller gets if nothing is written.
    float paramDataGetFloat(int id) override {
        float value = 0.0f;
        pd().paramDataGetValue(ParameterID(id), &value);
        return value;
    }
    void paramDataSetCalibrationCancelable(bool c) override {
        pd().paramDataSetCalibrationCancelable(c);
    }
    float getTurbCalibrationScale() override { return pd().getTurbCalibrationScale(); }
    float getPahScale() override { return pd().getPahScale(); }
    float getPahOffset() override { return pd().getPahOffset(); }
    void pahCalibrationResetCalibrating() override { pd().pahCalibrationResetCalibrating(); }
    void phCalibrationStarted() override { pd().phCalibrationStarted(); }
    void ph7Calibrated() override { pd().ph7Calibrated(); }
    void ph4Calibrated() override { pd().ph4Calibrated(); }
    void turbCalibrationStarted() override { pd().turbCalibrationStarted(); }
    void setTurbCalibrationMeasuredValue(float v) override {
        pd().setTurbCalibrationMeasuredValue(v);
    }
    void turbCalibrationCorrectedValue(float v) override { pd().turbCalibrationCorrectedValue(v); }
    void pahCalibrationStarted() override { pd().pahCalibrationStarted(); }
    void pahReferenceReceived() override { pd().pahReferenceReceived(); }
    void pahScaleReceived(float v) override { pd().pahScaleReceived(v); }
    void pahOffsetReceived(float v) override { pd().pahOffsetReceived(v); }
    void phCalibrationExit(int t) override { pd().phCalibrationExit(t); }
    void turbCalibrationExit(int t) override { pd().turbCalibrationExit(t); }
    void pahCalibrationExit(int t) override { pd().pahCalibrationExit(t); }

private:
    // Serves setFirstChoice and setLastChoice. The value stored is the entry itself, not its
    // index: with choices 5, 7, 9 the first gives 5 and the last 9. The valid flag is left alone,
    // and an id without a record changes nothing.
    void setChoiceEntry(int id, bool first) {
        Parameter* record = pd().get_PHandle(ParameterID(id));
        if (!record)
            return;
        std::lock_guard<std::mutex> lock(ParamData::mutex());
        // A reference into the record, not a copy, so it is used only while the lock is held. The
        // empty case is tested first because front() and back() are undefined on an empty list.
        const auto& c = record->choices;
        record->intValue = c.empty() ? 0 : (first ? c.front() : c.back());
    }
    // Looked up on each call rather than kept in a member, so constructing this adapter does not
    // touch the singleton.
    static ParamData& pd() { return ParamData::getInstance(); }
};

} // namespace

// Each call makes a new adapter, but they all work on the same ParamData singleton, so a change
// made through one shows through the others.
std::shared_ptr<PanelModel> makeParamDataModel() {
    return std::make_shared<ParamDataModel>();
}
