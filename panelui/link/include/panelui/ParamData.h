#pragma once

// The panel's parameter model: the 88 parameter records, the 240-slot table indexed by
// ParameterID and the request channel to the panel application.
//
// Locking: the records are written on the panel application's link threads and read on the
// panel thread. Every operation below takes the model's mutex for its own work and releases it
// before calling requestHandler or anything of the panel controller. Lock order: the panel
// controller's mutex may be held while the model's is taken, never the other way round.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class EventMsg;

// One number space 0..239 shared by parameters, menu nodes, panel texts and request codes.
enum ParameterID : int {};

struct Parameter {
    std::uint32_t id = 0;
    std::uint32_t unit = 0;
    std::uint32_t number = 0;
    float floatValue = 0.0f;
    std::int64_t longValue = 0;
    std::int32_t intValue = 0;
    unsigned char dateValue[6] = {};
    std::string text;
    std::uint32_t valid = 1;
    std::uint32_t active = 0;
    std::uint32_t access = 0;
    std::uint32_t valueKind = 0;
    std::uint32_t dataType = 0;
    std::uint32_t dateFormat = 2;
    std::uint32_t timeFormat = 0;
    std::uint32_t displayFormat = 0;
    std::vector<std::int32_t> choices;
    std::vector<std::int32_t> list;
    std::uint8_t changeNeeded = 1;
    std::int32_t decimals = 0;
    float min = 0.0f;
    float max = 0.0f;

    Parameter(std::uint32_t i, std::uint32_t num, std::uint32_t type, std::uint32_t kind,
              std::uint32_t acc)
        : id(i), number(num), access(acc), valueKind(kind), dataType(type) {}
};

using ParameterDB = std::vector<Parameter*>;

namespace param {
// The records, reached by their name where the library needs one.
extern Parameter noParam;
// Every record of the table, in table order.
const std::vector<Parameter*>& allRecords();
// The record with this id, or null.
Parameter* recordById(std::uint32_t id);
// Size of the table indexed by ParameterID.
constexpr int kTableSize = 240;
} // namespace param

class ParamData {
public:
    using RequestHandler = std::function<int(int code, int value)>;

    ParamData() = default;
    virtual ~ParamData() = default;
    ParamData(const ParamData&) = delete;
    ParamData& operator=(const ParamData&) = delete;

    static ParamData& getInstance();

    int init();
    virtual void paramDataInit();
    void setBusy(bool busy);
    int getState() const;

    // Lookups. Ids outside the table, and every id before paramDataInit ran, are refused:
    // the slot lookup returns null, the number lookup the previous record.
    Parameter* get_PHandle(ParameterID id);
    Parameter* get_PHandle(int number);
    void setParameterValid(ParameterID id);
    bool modifyingParameter(int id);

    void paramDataGetValue(ParameterID id, float* out);
    void paramDataGetValue(ParameterID id, int* out);
    void paramDataGetValue(ParameterID id, std::string& out);
    void paramDataSetValue(ParameterID id);
    void paramDataSetValue(ParameterID id, int value);
    void clearActiveParameter();
    void setReadOutActive(int id);
    void setConnectionStatus(int status);
    void getConnectionStatus();
    int paramDataGetReadOutParamID(int lineParameter);
    void paramDataSetReadOutParamID(ParameterID id, int line);
    bool getActive(ParameterID id);
    int getAlarmWarnId(ParameterID id);
    // How many alarms (163) or warnings (162) are active; 0 for any other id.
    int getAlarmWarnCount(ParameterID id);
    void initIOchoicelist(Parameter& record, const std::vector<int>& list);
    // Resets the read-out setups and copies the current setup's seven ids into the line
    // parameters (displayLine11..displayLine24).
    void initReadoutSetup();

    // Texts and values of the running work, for the screens. Every text is written NUL-ended
    // within n units: a value too long for the buffer is clipped.
    void paramDataGetType(ParameterID id, int* out);
    void paramDataGetEnabled(ParameterID id, bool* out);
    void paramDataGetStateAsText(unsigned short* buf, unsigned n, int stateWord);
    void paramDataGetTimeAsText(char* buf, unsigned n, int, int);
    void getDiagnosticsText(unsigned short* buf, unsigned n);
    void getTurbCalibrationMeasuredValue(unsigned short* buf, unsigned n);

    // Feeds from the panel application (its link threads). Where a setter returns int, the
    // result is 1 when the record was waiting for this value (its valid flag was clear), else 0.
    // Setters that change what a form shows mark the form for redrawing.

    // Settings of the controller's parameter sets.
    int setAutoStart(int enabled);
    int setLocalControl(int enabled);
    int setDisplayPah(int enabled);
    int setEventLogConf(int enabled);
    int setPahRange(ParameterID choice);
    void setDisplayPAH(bool pah);
    void setTimeRequired(bool required);
    void setSensorInfo(std::string text, int which);
    // point 0..3; other points are ignored.
    void setTPAType(int point, int type);
    void setTPAEnabled(int point, bool enabled);

    // LAN. The DHCP texts are kept to 99 characters.
    void setDHCPIp(std::string text);
    void setDHCPGateway(std::string text);
    void setDHCPNetmask(std::string text);
    int setNetworkInfoLan(std::string value, int id);
    void getNetworkInfoLan(std::string& out, int id);

    // Measured values for the read-outs.
    void setConcentrationPAH(float value);
    void setConcentrationTurbidity(float value);
    void setConcentrationPH(float value);
    void setConcentrationTemperature(float value);
    void setConcentrationPAHphe(float value);
    void setTemperatureTPA1(float value);
    void setTemperatureTPA2(float value);
    void setTemperatureTPA3(float value);
    void setTemperatureTPA4(float value);
    void setPressureTPA1(float value);
    void setPressureTPA2(float value);
    void setPressureTPA3(float value);
    void setPressureTPA4(float value);
    void setConcentrationRawPAH(float value);

    // Operating state: the controller's mode, and the sample point of the last live or
    // averaged value.
    void eventSensorStateUpdate(int controllerMode);
    void sensorStateLiveUpdate(int point);
    void sensorStateAvgUpdate(int point);
    void sensorStateTpaUpdate(int);
    // The point the signal processor publishes (every second while it measures): taken as a
    // live point only while sensing with no point known yet, as after a restart of the panel
    // application, which would else show "Starting" until the next sampling event.
    void sensorStateCurrentPoint(int point);

    // Events: the newest event log entry and the active warning and alarm lists.
    void setEventLog(const EventMsg& message, int kind, int slot);
    // Forgets every active warning (kind 162) or alarm (163), as a new list of them is taken;
    // the event list stays.
    void clearActiveEvents(int kind);
    // One active warning or alarm of a list taken again: active, but not a new entry of the
    // event list.
    void setActiveEvent(const EventMsg& message, int kind);
    void eventMaintenanceUpdate(int number, bool set);

    // Results of the maintenance actions.
    void alarmsSet();
    void alarmsReset();
    void passwordSet();
    void passwordReset();
    void setDiagnosticsRange(int count);
    void incrementCurrentDiagnostics();
    void setNextChoice(ParameterID id);

    // Calibration dialogues.
    void phCalibrationStarted();
    void ph7Calibrated();
    void ph4Calibrated();
    void turbCalibrationStarted();
    void setTurbCalibrationMeasuredValue(float value);
    void turbCalibrationCorrectedValue(float value);
    void pahCalibrationStarted();
    void pahCalibrationResetCalibrating();
    void pahReferenceReceived();
    void pahScaleReceived(float value);
    void pahOffsetReceived(float value);
    float getTurbCalibrationScale();
    float getPahScale();
    float getPahOffset();
    int getCalibrationResolution();
    void paramDataSetCalibrationCancelable(bool cancelable);
    void phCalibrationExit(int resultText);
    void turbCalibrationExit(int resultText);
    void pahCalibrationExit(int resultText);

    // Panel keys (panel thread).
    void paramDataHandleStartStop(int);
    void paramDataHandleAbortCalibration(ParameterID leaf);

    RequestHandler requestHandler;

    // A read of a stored value asks the controller for it again (request (id, 0)) at most once
    // per id in this interval: an open screen reads its values on every tick.
    static constexpr std::uint64_t kRefreshIntervalMs = 1000;
    // The monotonic clock of that limit, in ms (tests set their own).
    static std::uint64_t (*refreshClockMs)();

    static int activeParameter;
    static bool activeParameterStatus;
    static int mode;
    static Parameter* lastParameter;
    static ParameterDB paramVtor;

    // The model's mutex (one for the records and the class-wide values), for callers that read
    // or write several fields of one record.
    static std::mutex& mutex();

    int connectionStatus = -1;
    int diagnosticsCount = 0;
    int diagnosticsProgress = 0;
    int currentSamplePoint = 0;
    float turbidityMeasured = 0.0f;
    float turbidityCorrected = 1.0f;
    int calibrationResultText = 116;
    bool calibrationCancelable = true;
    float pahScale = 1.0f;
    float pahOffset = 0.0f;
    int samplePointType[4] = {-1, -1, -1, -1};
    bool samplePointEnabled[4] = {};
    char dhcpAddress[100] = {};
    char dhcpGateway[100] = {};
    char dhcpNetmask[100] = {};

private:
    int request(int code, int value);
    template <typename T> void getValue(ParameterID id, T* out, bool intRead);
    void setValue(ParameterID id, int value);

    int state = 0;
    int setup = 0;
    // Per id: the earliest time of its next refresh request. Under the model's mutex.
    std::uint64_t nextRefreshMs[param::kTableSize] = {};
};
