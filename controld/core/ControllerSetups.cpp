/*
 * Moves setups, the measurement log, the calibration report and diagnostics files in and out by
 * handing fixed paths to the store, the log and the file putter. Setup text for the service tool
 * passes through files under /tmp, while the panel's files lie on the USB stick. The diagnostics
 * export stretches over several calls: onLcpDiagnostics() opens the list and asks for the first
 * file, then each onDiagFileCopied() asks for the next. The read position in the open
 * `diagnosticsList` is the only record of its progress.
 */
#include "ControllerSetups.h"

#include "FilePutter.h"
#include "MeasurementLog.h"
#include "basis/Log.h"
#include "basis/Signal.h"
#include "basis/SysPath.h"
#include "setstore/ConfDb.h"
#include "setstore/ConfZez.h"
#include "toolbox/FilePath.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace ZEZ_KAR2204 {

namespace {

// Saving and restoring for the service tool use separate files, so neither overwrites the other's.
constexpr const char* kServiceToolSetup = "/tmp/Customized.txt";
constexpr const char* kServiceToolRestore = "/tmp/RestoreSetup.txt";
constexpr const char* kDiagnosticsList = "/tmp/LCPDiagnosticsList";
constexpr const char* kStickSetup = "/media/usbhd-sda1/Customized.txt";
constexpr const char* kStickMeasurementLog = "/media/usbhd-sda1/Measurementlog.csv";
// An entry of up to 998 characters and its newline fit in one read. A longer line would be taken
// as several entries.
constexpr int kListLine = 1000; // at most 999 characters per read

// A file on the USB stick, as the rest of the system names it.
std::string stickPath(const std::string& path) {
    // The result becomes a std::string while `buf` still exists, so no pointer into the local
    // buffer leaves the function.
    char buf[PATH_MAX];
    return ZELFilePath(path.c_str(), buf, sizeof buf);
}

// Opens a fixed file under /tmp for reading without following a link planted in its place.
std::FILE* openTmpForReading(const char* path) {
    const int fd = ::open(ZELSystemPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // On success the FILE owns the descriptor and fclose() closes both. Only when fdopen() fails
    // does it have to be closed by hand.
    std::FILE* file = ::fdopen(fd, "r");
    if (file == nullptr)
        ::close(fd);
    return file;
}

std::string readWhole(std::FILE* file) {
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
        text.append(buf, n);
    return text;
}

// Cuts one trailing newline in place, so "a.log\n" becomes "a.log". The test for n > 0 keeps
// line[n - 1] inside the buffer when the line is empty.
void chopNewline(char* line) {
    const size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[n - 1] = '\0';
}

} // namespace

// Apart from `active` and the callback, the collaborators are held by reference and must outlive
// this object. In Controller they are its own base and services declared ahead of `setups`, so
// they are destroyed after it.
ControllerSetups::ControllerSetups(Signaller& out, ConfZez& configuration,
                                   std::shared_ptr<ConfDb> active, FilePutter& putter,
                                   MeasurementLog& measurementLog, EventSender sendEvent)
    : out(out), configuration(configuration), active(std::move(active)), putter(putter),
      measurementLog(measurementLog), sendEvent(std::move(sendEvent)) {}

ControllerSetups::~ControllerSetups() {
    closeList();
}

bool ControllerSetups::validSerialNumber(const std::string& serial) {
    if (serial.empty())
        return false;
    for (char c : serial) {
        // isalnum() is undefined for negative values other than EOF, which a plain char above 0x7F
        // can be. The test u < 0x80 then refuses letters that a locale adds beyond ASCII. "AB-12"
        // passes, while "../x" fails at its first dot.
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) && u < 0x80) && c != '-' && c != '_')
            return false;
    }
    return true;
}

bool ControllerSetups::saveSetup(const std::string& path) {
    try {
        configuration.saveSetup(path.c_str());
        return true;
    } catch (const std::exception& e) {
        ZELLogMsg(LogToBoth, "ZEZ - cannot save the setup to %s: %s", path.c_str(), e.what());
        return false;
    }
}

void ControllerSetups::restoreSetup(const std::string& path) {
    bool restored = false;
    try {
        restored = configuration.restoreSetup(path.c_str());
    } catch (const std::exception& e) {
        ZELLogMsg(LogToBoth, "ZEZ - cannot restore the setup from %s: %s", path.c_str(), e.what());
    }
    // A false result and an exception both end in the "not restored" line; the exception has its
    // reason logged before that.
    if (restored)
        sendEvent(ConfigurationRestored);
    else
        ZELLogMsg(LogToBoth, "ZEZ - setup %s not restored", path.c_str());
}

void ControllerSetups::onUserSaveSetup() {
    std::string text;
    // A failed save leaves nothing to send: an older file must not pass for the current setup.
    if (saveSetup(ZELSystemPath(kServiceToolSetup))) {
        if (std::FILE* file = openTmpForReading(kServiceToolSetup)) {
            text = readWhole(file);
            std::fclose(file);
        }
    }
    // Emitted in either case, so a failed save or read shows as an empty text instead of silence.
    out.__signal(Signal::ZEZ_USER_SAVEDSETUP, Var(text));
}

void ControllerSetups::onUserRestoreSetup(const std::string& text) {
    const std::string path = ZELSystemPath(kServiceToolRestore);
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZELLogMsg(LogToBoth, "ZEZ - cannot create %s", kServiceToolRestore);
        return;
    }
    const std::string content = text + "\n";
    // A short write counts as a failure: if 4096 of 5001 bytes are taken, the values differ and
    // nothing is restored. close() is checked too, because some file systems report a write error
    // only then, and it runs before the test so that both paths release the descriptor.
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ZELLogMsg(LogToBoth, "ZEZ - cannot write %s", kServiceToolRestore);
        return;
    }
    restoreSetup(path);
}

void ControllerSetups::onLcpSaveSetup() {
    saveSetup(stickPath(kStickSetup));
}

void ControllerSetups::onLcpRestoreSetup() {
    restoreSetup(stickPath(kStickSetup));
}

void ControllerSetups::onLcpSaveMeasurementlog() {
    // The range is the one last received, and 0 to 0 until the panel has sent dates. It is kept
    // afterwards, so a repeated export covers the same range.
    measurementLog.SaveToFile(stickPath(kStickMeasurementLog).c_str(),
                              static_cast<long>(exportStart), static_cast<long>(exportEnd));
}

void ControllerSetups::onLcpSaveCalibrationReport() {
    // The serial number becomes part of a path and is checked first: "AB-12" gives
    // AB-12_Calibration_Report.csv, while an empty one or one with a slash ends here.
    const std::string serial = active->getValue(ConfDb::InfoSerialNumber).toStringType();
    if (!validSerialNumber(serial)) {
        ZELLogMsg(LogToBoth, "ZEZ - serial number \"%s\" refused as a file name", serial.c_str());
        return;
    }
    putter.GenerateCalibrationReport(
        stickPath("/media/usbhd-sda1/" + serial + "_Calibration_Report.csv").c_str());
}

// Resetting the pointer makes a second call harmless, and null is also how onDiagFileCopied()
// knows that no export is under way.
void ControllerSetups::closeList() {
    if (diagnosticsList != nullptr)
        std::fclose(diagnosticsList);
    diagnosticsList = nullptr;
}

void ControllerSetups::onLcpDiagnostics() {
    // A new request gives up an export still under way, and its list is closed before the file
    // putter writes to the same path again.
    closeList();
    putter.GenerateDiagnosticsList(ZELSystemPath(kDiagnosticsList).c_str());
    diagnosticsList = openTmpForReading(kDiagnosticsList);
    if (diagnosticsList == nullptr) {
        std::fprintf(stderr, "Cannot open file %s\n", kDiagnosticsList);
        return;
    }
    char line[kListLine] = "";
    // A first pass only counts, so the number can go out before the first copy request. The rewind
    // then returns to the first entry.
    diagnosticsCount = 0;
    while (std::fgets(line, sizeof line, diagnosticsList) != nullptr)
        ++diagnosticsCount;
    if (diagnosticsCount == 0) {
        closeList();
        std::fprintf(stderr, "No files to copy in %s\n", kDiagnosticsList);
        return;
    }
    std::rewind(diagnosticsList);
    if (std::fgets(line, sizeof line, diagnosticsList) == nullptr)
        std::fprintf(stderr, "Failed to read data from %s\n", kDiagnosticsList);
    chopNewline(line);
    out.__signal(Signal::ZEZ_LCP_DIAGNOSTICS_COUNT,
                 Var(static_cast<int>(diagnosticsCount & 0xFFFFFFFFu)));
    out.__signal(Signal::ZEZ_DIAG_COPY_USBFILE, Var(std::string(line)));
}

// Takes the export one step further, whatever the outcome says. With three entries the first was
// requested by onLcpDiagnostics(), two calls here request the second and third, and the next call
// finds the end of the list and reports completion.
void ControllerSetups::onDiagFileCopied(const std::string&) {
    if (diagnosticsList == nullptr)
        return;
    char line[kListLine];
    if (std::fgets(line, sizeof line, diagnosticsList) != nullptr) {
        chopNewline(line);
        out.__signal(Signal::ZEZ_DIAG_COPY_USBFILE, Var(std::string(line)));
        return;
    }
    // Closed before the signal goes out, so a receiver that starts another export from it finds no
    // list open.
    closeList();
    out.__signal(Signal::ZEZ_LCP_DIAGNOSTICS_DONE, Var(Var::CharType));
}

} // namespace ZEZ_KAR2204
