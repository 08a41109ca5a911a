// Arbitrary byte streams as a peer may send them, cut into arbitrary pieces, through the frame
// reader and the value decoder. Decoding may refuse a frame with an exception; nothing may
// crash, read past the received bytes or lose count of the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "basis/SignalFrame.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    if (size < 1)
        return 0;
    // The first byte chooses how the stream is cut: pieces of 1 to 256 bytes.
    std::size_t const piece = static_cast<std::size_t>(data[0]) + 1;
    uint8_t const* stream = data + 1;
    std::size_t const length = size - 1;

    SignalFrameReader reader;
    std::size_t received = 0; // bytes handed to the reader
    std::size_t framed = 0;   // bytes the reader has handed out as whole frames
    while (received < length) {
        std::size_t room = 0;
        unsigned char* space = reader.space(room);
        std::size_t const n = std::min({piece, room, length - received});
        if (n == 0)
            std::abort(); // the reader must always take more unless it reported Oversized
        std::memcpy(space, stream + received, n);
        reader.commit(n);
        received += n;

        for (;;) {
            SignalFrame::Header header;
            unsigned char const* payload = nullptr;
            auto const result = reader.next(header, payload);
            if (result == SignalFrameReader::NeedMore)
                break;
            if (result == SignalFrameReader::Oversized) {
                if (header.length <= SignalFrame::MaxPayload)
                    std::abort();
                return 0; // the link would be closed here
            }
            // The frame is exactly the next bytes of the stream.
            std::size_t const frameSize = SignalFrame::HeaderSize + header.length;
            if (framed + frameSize > received ||
                std::memcmp(stream + framed + SignalFrame::HeaderSize, payload, header.length) != 0)
                std::abort();
            SignalFrame::Header const again = SignalFrame::getHeader(stream + framed);
            if (again.id != header.id || again.type != header.type || again.length != header.length)
                std::abort();
            framed += frameSize;
            try {
                Var value = SignalFrame::decodeValue(header.type, payload, header.length);
                // What was decoded can be sent on.
                SignalFrameBuffer out;
                (void)out.build(header.id, value);
            } catch (std::exception const&) {
            }
        }
    }
    if (received - framed != reader.buffered())
        std::abort();
    return 0;
}
