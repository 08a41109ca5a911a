/*
 * Passes concentrations on under another signal id and sampling announcements under their own,
 * both moved from the emitter's thread to this task.
 */
#include "MeasurementData.h"

#include "basis/Connection.h"
#include "basis/Signal.h"

namespace ZEZ_KAR2204 {

MeasurementData::MeasurementData() {
    setName("MeasurementData");
}

MeasurementData::~MeasurementData() = default;

void MeasurementData::init(std::shared_ptr<Signaller> signalProcessorServer) {
    source = std::move(signalProcessorServer);
    // Without a source nothing is bound, and the relay stays silent.
    if (!source)
        return;
    // Both signals go through this one task's queue; separate queues would lose the order between
    // concentrations and announcements.
    source->bind(std::make_shared<QueuedConnection>(
        Signal::SPE_ZEZ_CONCENTRATION, shared_from_this(),
        [this](Var value, unsigned short) { p_onNewConcentration(value.toByteBufType()); }));
    source->bind(std::make_shared<QueuedConnection>(
        Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, shared_from_this(),
        [this](Var value, unsigned short) { p_onSamplingStart(value); }));
}

void MeasurementData::p_onNewConcentration(ByteBuf data) {
    __signal(Signal::ZEZ_USER_CONCENTRATION, Var(data));
}

void MeasurementData::p_onSamplingStart(const Var& point) {
    __signal(Signal::SPE_ZEZ_CURRENT_TPA_SAMPLING, point);
}

} // namespace ZEZ_KAR2204
