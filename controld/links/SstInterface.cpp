#include "SstInterface.h"

namespace ZEZ_KAR2204 {

SstInterface::SstInterface(std::shared_ptr<Signaller> signalProcessor)
    : signalProcessor(std::move(signalProcessor)) {
    setName("SstInterface");
}

SstInterface::~SstInterface() = default;

void SstInterface::init(std::shared_ptr<Signaller>, std::shared_ptr<Signaller>,
                        std::shared_ptr<Signaller>, std::shared_ptr<Signaller>,
                        std::shared_ptr<Signaller>, std::shared_ptr<Signaller>,
                        std::shared_ptr<Signaller>, std::shared_ptr<Signaller>,
                        std::shared_ptr<Signaller>, std::shared_ptr<Signaller>) {}

} // namespace ZEZ_KAR2204
