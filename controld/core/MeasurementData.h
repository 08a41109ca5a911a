#pragma once

#include "basis/ByteBuf.h"
#include "basis/Signaller.h"
#include "basis/Task.h"
#include "basis/Var.h"

#include <memory>

namespace ZEZ_KAR2204 {

// The concentration relay: every SPE_ZEZ_CONCENTRATION of the signal-processor server is
// re-emitted, byte for byte, as ZEZ_USER_CONCENTRATION on this signaller, on the relay's own
// thread "MeasurementData", in arrival order. The values are not looked into. The sampling
// announcements (SPE_ZEZ_CURRENT_TPA_SAMPLING) are passed on as they are, in the same order,
// so that a listener knows which concentrations came before each of them.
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
    void p_onSamplingStart(const Var& point);

private:
    std::shared_ptr<Signaller> source;
};

} // namespace ZEZ_KAR2204
