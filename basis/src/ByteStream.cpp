#include "basis/ByteStream.h"

ByteStream::ByteStream(ByteBuf* buffer) : std::iostream(buffer) {
    unsetf(std::ios_base::skipws);
    // A null buffer leaves the stream in bad state, so this throws at once.
    exceptions(std::ios_base::badbit | std::ios_base::failbit | std::ios_base::eofbit);
}
