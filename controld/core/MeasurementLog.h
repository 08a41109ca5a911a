#pragma once

#include "basis/Signaller.h"
#include "basis/Task.h"

#include <memory>

class ConfDb;

namespace ZEZ_KAR2204 {

// The measurement-log service. This is its place in the controller's wiring only:
// constructed, initialised, started and quit like the real service, it writes nothing and
// exports nothing.
class MeasurementLog : public Task,
                       public Signaller,
                       public std::enable_shared_from_this<MeasurementLog> {
public:
    explicit MeasurementLog(std::shared_ptr<ConfDb> activeSet);
    ~MeasurementLog() override;

    void init(std::shared_ptr<Signaller> controller, std::shared_ptr<Signaller> signalProcessor,
              std::shared_ptr<Signaller> serviceTool, std::shared_ptr<Signaller> panel,
              std::shared_ptr<Signaller> alarmServer,
              std::shared_ptr<Signaller> concentrationRelay);

    // The text export of the records between two times; here there are none: false.
    bool SaveToFile(const char* path, long from, long to);

private:
    std::shared_ptr<ConfDb> activeSet;
};

} // namespace ZEZ_KAR2204
