// Bytes from the panel line through the frame parser and, for every complete frame, the
// package layer (without a port: nothing is written).

#include "panelui/TransportLayer.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TransportLayer& line = TransportLayer::Instance();
    line.getInputBuffer(); // parser idle
    for (size_t i = 0; i < size; ++i) {
        line.parseReadMsg(data[i]);
        if (line.getMsgState() == TransportLayer::Complete)
            line.handleMsgFrame();
    }
    return 0;
}
