#include "DateTime.h"

DateTime::DateTime() {
    setName("DateTime");
}

DateTime::~DateTime() = default;

void DateTime::init(std::shared_ptr<Signaller>, std::shared_ptr<Signaller>,
                    std::shared_ptr<ConfDb>) {}
