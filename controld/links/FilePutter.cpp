#include "FilePutter.h"

FilePutter::FilePutter() {
    setName("FilePutter");
}

FilePutter::~FilePutter() = default;

void FilePutter::init(std::shared_ptr<Signaller>, std::shared_ptr<Signaller>,
                      std::shared_ptr<ConfDb>, std::shared_ptr<ZEZ_KAR2204::EventLog>, const char*,
                      const char*) {}
