#pragma once

// The controller's logs read back from a copy of its data directory, so that nothing here opens
// the files the controller writes. For system tests that link the log library.

#include "journal/BasicMeasurementLog.h"
#include "journal/LogStore.h"
#include "journal/MeasurementFile.h"
#include "simcommon/Files.h"

#include <filesystem>
#include <memory>
#include <string>

namespace systest {

// Copies <root>/data to <root>/copy, replacing the copy made before; returns the copy's path.
inline std::string copyDataDirectory(const std::string& root) {
    const std::string copy = root + "/copy";
    sim::removeTree(copy);
    std::filesystem::copy(root + "/data", copy);
    return copy;
}

// A store of the log of that kind in a copied directory, with the controller's file sizes.
inline std::shared_ptr<JRN::LogStore> copiedStore(const JRN::LogKind& kind,
                                                  const std::string& copy) {
    return std::make_shared<JRN::LogStore>(kind, copy, "", kind.recordsPerFile, kind.filesPerRing);
}

// The records in the measurement log, read from a fresh copy.
inline int copiedMeasurementCount(const std::string& root) {
    JRN::BasicMeasurementLog log(copiedStore(JRN::MeasurementFile::Kind, copyDataDirectory(root)));
    log.init();
    const int count = log.GetCount();
    log.close();
    return count;
}

} // namespace systest
