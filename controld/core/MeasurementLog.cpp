#include "MeasurementLog.h"

namespace ZEZ_KAR2204 {

MeasurementLog::MeasurementLog(std::shared_ptr<ConfDb> activeSet)
    : activeSet(std::move(activeSet)) {
    setName("Measurement Log");
}

MeasurementLog::~MeasurementLog() = default;

void MeasurementLog::init(std::shared_ptr<Signaller>, std::shared_ptr<Signaller>,
                          std::shared_ptr<Signaller>, std::shared_ptr<Signaller>,
                          std::shared_ptr<Signaller>, std::shared_ptr<Signaller>) {}

bool MeasurementLog::SaveToFile(const char*, long, long) {
    return false;
}

} // namespace ZEZ_KAR2204
