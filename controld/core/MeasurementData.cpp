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
    if (!source)
        return;
    source->bind(std::make_shared<QueuedConnection>(
        Signal::SPE_ZEZ_CONCENTRATION, shared_from_this(),
        [this](Var value, unsigned short) { p_onNewConcentration(value.toByteBufType()); }));
}

void MeasurementData::p_onNewConcentration(ByteBuf data) {
    __signal(Signal::ZEZ_USER_CONCENTRATION, Var(data));
}

} // namespace ZEZ_KAR2204
