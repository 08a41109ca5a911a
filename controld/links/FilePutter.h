#pragma once

#include "basis/Signaller.h"
#include "basis/Task.h"

#include <memory>

class ConfDb;
namespace ZEZ_KAR2204 {
class EventLog;
}

// The file download service of the service tool and the panel. This is its place in the
// controller's wiring only: constructed, initialised, started and quit like the real service,
// it serves nothing.
class FilePutter : public Task, public Signaller, public std::enable_shared_from_this<FilePutter> {
public:
    FilePutter();
    ~FilePutter() override;

    void init(std::shared_ptr<Signaller> controller, std::shared_ptr<Signaller> server,
              std::shared_ptr<ConfDb> parameters, std::shared_ptr<ZEZ_KAR2204::EventLog> eventLog,
              const char* settingsFile, const char* eventLogDir);
};
