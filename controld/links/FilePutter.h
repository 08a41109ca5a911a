#pragma once

#include "basis/Signaller.h"
#include "basis/Task.h"

#include <memory>

class ConfDb;
namespace ZEZ_KAR2204 {
class EventLog;
}

// The file download service of the service tool and the panel. Here it is its place in the
// controller's wiring (constructed, initialised, started and quit like the full service) and
// the two files it builds for the controller's exports; it serves no download and copies
// nothing to the USB stick.
class FilePutter : public Task, public Signaller, public std::enable_shared_from_this<FilePutter> {
public:
    FilePutter();
    ~FilePutter() override;

    void init(std::shared_ptr<Signaller> controller, std::shared_ptr<Signaller> server,
              std::shared_ptr<ConfDb> parameters, std::shared_ptr<ZEZ_KAR2204::EventLog> eventLog,
              const char* settingsFile, const char* eventLogDir);

    // Deletes the stick's folder "Diagnostics" and writes the list of files to copy into it,
    // one path per line: the active settings file, the event logs, the upgrade logs and
    // "/var/log/messages". Any thread; uses only what init copied.
    void GenerateDiagnosticsList(const char* path);
    // Writes the header "Sensor\tDate\tResolution" and the settings file
    // "Calibration_Report.csv" (restored from the backup first when missing) to path; false
    // when path cannot be written or the settings file cannot be read.
    bool GenerateCalibrationReport(const char* path);

private:
    char settingsFile[4096] = "";
    char eventLogDir[4096] = "";
};
