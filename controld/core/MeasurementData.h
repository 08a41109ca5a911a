#pragma once

#include "basis/ByteBuf.h"
#include "basis/Signaller.h"
#include "basis/Task.h"

#include <memory>

namespace ZEZ_KAR2204 {

// The concentration relay: every SPE_ZEZ_CONCENTRATION of the signal-processor server is
// re-emitted, byte for byte, as ZEZ_USER_CONCENTRATION on this signaller, on the relay's own
// thread "MeasurementData", in arrival order. The values are not looked into.
//
// Must be owned by a std::shared_ptr before init (its connection holds the task). A value
// that is not a byte buffer is dropped with a log line by the task loop.
class MeasurementData : public Task,
                        public Signaller,
                        public std::enable_shared_from_this<MeasurementData> {
public:
    MeasurementData();
    ~MeasurementData() override;

    // Main thread, before the task starts.
    void init(std::shared_ptr<Signaller> signalProcessorServer);

    // Relay thread.
    void p_onNewConcentration(ByteBuf data);

private:
    std::shared_ptr<Signaller> source;
};

} // namespace ZEZ_KAR2204
