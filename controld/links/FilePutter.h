#pragma once

#include "basis/RequestOrigin.h"
#include "basis/Signaller.h"
#include "basis/Task.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ConfDb;
namespace ZEZ_KAR2204 {
class EventLog;
}

// The file download service of the service tool: serves a named file in pieces of at most
// 30,000 bytes (the special names "DiagnosticsList" and "CalCert.pdf" are built on request),
// copies single files to the diagnostics folder on the USB stick for the controller's export,
// and builds the diagnostics list and the calibration report for the controller.
//
// A download names its file by the device's path, resolved below the sysroot in a simulation
// as every fixed path is, and the diagnostics list that a download gets names its files the
// same way. Only files whose canonical path lies in the settings directory, the event-log
// directory or /var/log are served. A download belongs to the connection that asked for it
// (RequestPeer): each connection has its own, a new request replaces only that connection's
// download, and a closed connection's download goes with it. A built file is read from its own
// descriptor, its name removed at once, so that two connections building one never share it.
// Handlers run on the putter's own task.

// Moves the file at from to to by copying: the copy is written beside to under a temporary
// name, synced and renamed into place, and its folder synced; only then is from removed (and
// its folder synced). On a read or write failure the partial copy is removed and from stays
// as it was; false, with a log line; when the new name cannot be synced, from stays too.
bool MoveFileByCopy(const std::string& from, const std::string& to);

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

    // Copies the device's calibration certificate to path; false, and no file at path, when no
    // source could be read or path not written whole. A certificate still in the old persistent
    // folder is moved to the data directory first; a move that fails removes its partial copy,
    // keeps the original and serves it.
    bool GenerateCalibrationCertificate(const char* path);
    void ClearUSBDiagnostics();

    void onUserFile(std::string name);
    void onNextPiece();
    // Copies path to the stick's folder "Diagnostics", below it under the whole source path.
    // A source path with a ".." component is refused, the destination is opened without
    // following a link, and a destination that is the source's own file is never emptied: each
    // is answered "Cannot open for writing".
    void onCopyToUSB(std::string path);

    static constexpr int PieceSize = 30000;

private:
    // The diagnostics list at path: the files by the device's paths when devicePaths (for a
    // download), else by the paths that open them here (for the controller's export).
    void writeDiagnosticsList(const char* path, bool devicePaths);
    // The canonical path of the device's file name when it lies inside one of the served
    // roots, else "".
    std::string confined(const std::string& name) const;

    char settingsFile[4096] = "";
    char eventLogDir[4096] = "";
    std::shared_ptr<ConfDb> parameters;
    std::shared_ptr<ZEZ_KAR2204::EventLog> eventLog;
    // One connection's download.
    struct Download {
        RequestPeer peer;
        std::string name;
        bool built = false; // one of the two built files, read from fd
        int fd = -1;
        uint32_t size = 0;
        uint32_t offset = 0;
    };
    // The download of the current request's connection, made when `make`; null when there is
    // none. Downloads of connections that have gone are dropped first.
    Download* downloadOfCurrent(bool make);
    static void closeDownload(Download& download);

    std::vector<Download> downloads;
    std::vector<unsigned char> piece;
};
