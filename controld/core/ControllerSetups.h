#pragma once

#include "basis/Signaller.h"
#include "records/EventMsg.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

class ConfDb;
class ConfZez;
class FilePutter;

namespace ZEZ_KAR2204 {

class MeasurementLog;

// What the controller moves between the instrument and the outside: customer setups saved and
// restored for the service tool (as text) and the panel (on the USB stick), the measurement
// log export and the calibration report on the stick, and the panel's diagnostics export,
// which hands the file putter one file of a list at a time.
//
// The configuration store writes and reads the setup files, the measurement log the export and
// the file putter the list, the report and the copies; this class only drives them. Everything
// runs on the calling thread (the controller's) and is emitted on `out`; not thread-safe.
class ControllerSetups {
public:
    using EventSender = std::function<void(EventMsg::Code)>;

    static constexpr EventMsg::Code ConfigurationRestored = 0x70000075;

    ControllerSetups(Signaller& out, ConfZez& configuration, std::shared_ptr<ConfDb> active,
                     FilePutter& putter, MeasurementLog& measurementLog, EventSender sendEvent);
    ~ControllerSetups();
    ControllerSetups(const ControllerSetups&) = delete;
    ControllerSetups& operator=(const ControllerSetups&) = delete;

    void onUserSaveSetup();
    void onUserRestoreSetup(const std::string& text);
    void onLcpSaveSetup();
    void onLcpRestoreSetup();
    void onMeasurementlogStart(int t) { exportStart = t; }
    void onMeasurementlogEnd(int t) { exportEnd = t; }
    void onLcpSaveMeasurementlog();
    void onLcpSaveCalibrationReport();
    void onLcpDiagnostics();
    void onDiagFileCopied(const std::string& outcome);

    // A serial number that may become a file name: letters, digits, '-' and '_' only.
    static bool validSerialNumber(const std::string& serial);

private:
    // saveSetup, with its failure logged; false when it failed.
    bool saveSetup(const std::string& path);
    // restoreSetup and, only when the file was taken, the restored notice.
    void restoreSetup(const std::string& path);
    void closeList();

    Signaller& out;
    ConfZez& configuration;
    std::shared_ptr<ConfDb> active;
    FilePutter& putter;
    MeasurementLog& measurementLog;
    EventSender sendEvent;
    std::FILE* diagnosticsList = nullptr;
    std::uint64_t diagnosticsCount = 0;
    int exportStart = 0;
    int exportEnd = 0;
};

} // namespace ZEZ_KAR2204
