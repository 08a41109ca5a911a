// The panel library's parameter model behind the controller link.

#include "PanelModel.h"

#include "panelui/ParamData.h"
#include "records/EventMsg.h"

#include <memory>
#include <mutex>

namespace {

constexpr int CalibrationStartText = 111;
constexpr int CalibrationUnableText = 112;

template <class Model> void initReadouts(Model& model) {
    if constexpr (requires { model.initReadoutSetup(); })
        model.initReadoutSetup();
}

class ParamDataModel : public PanelModel {
public:
    void setRequestHandler(std::function<int(int, int)> handler) override {
        pd().requestHandler = std::move(handler);
    }
    void setBusy(bool busy) override { pd().setBusy(busy); }
    bool modifyingParameter(int id) override { return pd().modifyingParameter(id); }
    void getConnectionStatus() override { pd().getConnectionStatus(); }
    void initReadoutSetup() override {
        // The read-out setups join the model in a later step of the panel library.
        initReadouts(pd());
    }
    void setParameterValid(int id) override { pd().setParameterValid(ParameterID(id)); }
    void setNextChoice(int id) override { pd().setNextChoice(ParameterID(id)); }

    int setAutoStart(int enabled) override { return pd().setAutoStart(enabled); }
    int setLocalControl(int enabled) override { return pd().setLocalControl(enabled); }
    int setDisplayPah(int enabled) override { return pd().setDisplayPah(enabled); }
    int setEventLogConf(int enabled) override { return pd().setEventLogConf(enabled); }
    int setPahRange(int choice) override { return pd().setPahRange(ParameterID(choice)); }
    void setDisplayPAH(bool pah) override { pd().setDisplayPAH(pah); }
    void setTimeRequired(bool required) override { pd().setTimeRequired(required); }
    void setSensorInfo(const std::string& text, int which) override {
        pd().setSensorInfo(text, which);
    }
    void setTPAType(int point, int type) override { pd().setTPAType(point, type); }
    void setTPAEnabled(int point, bool enabled) override { pd().setTPAEnabled(point, enabled); }
    void setCalibrationLeaf(int leaf, bool enabled) override {
        Parameter* record = pd().get_PHandle(ParameterID(leaf)); // takes the model's mutex
        if (record) {
            std::lock_guard<std::mutex> lock(ParamData::mutex());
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
    void setEventLog(const EventMsg& message, int kind, int slot) override {
        pd().setEventLog(message, kind, slot);
    }

    void passwordSet() override { pd().passwordSet(); }
    void passwordReset() override { pd().passwordReset(); }
    void setDiagnosticsRange(int count) override { pd().setDiagnosticsRange(count); }
    void incrementCurrentDiagnostics() override { pd().incrementCurrentDiagnostics(); }

private:
    static ParamData& pd() { return ParamData::getInstance(); }
};

} // namespace

std::shared_ptr<PanelModel> makeParamDataModel() {
    return std::make_shared<ParamDataModel>();
}
