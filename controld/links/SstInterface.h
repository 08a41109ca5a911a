#pragma once

#include "ForwardSignaller.h"
#include "basis/Task.h"

#include <memory>

namespace ZEZ_KAR2204 {

// The service-tool server. This is its place in the controller's wiring only: it is
// constructed, initialised, started and quit like the real server, and listens on nothing.
class SstInterface : public Task,
                     public ForwardSignaller,
                     public std::enable_shared_from_this<SstInterface> {
public:
    explicit SstInterface(std::shared_ptr<Signaller> signalProcessor);
    ~SstInterface() override;

    void init(std::shared_ptr<Signaller> controller, std::shared_ptr<Signaller> configuration,
              std::shared_ptr<Signaller> eventLog, std::shared_ptr<Signaller> alarmServer,
              std::shared_ptr<Signaller> measurementLog, std::shared_ptr<Signaller> fileReceiver,
              std::shared_ptr<Signaller> dateTime, std::shared_ptr<Signaller> concentrationRelay,
              std::shared_ptr<Signaller> filePutter, std::shared_ptr<Signaller> panel);

private:
    std::shared_ptr<Signaller> signalProcessor;
};

} // namespace ZEZ_KAR2204
