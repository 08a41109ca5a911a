#pragma once

// Input/output stream over a ByteBuf. Every encoder of the system writes its
// fields raw with write(address, width) and reads them back with
// read(address, width) in the same order, in the processor's byte order
// (little-endian on the target); nothing is formatted as text.
//
// White-space skipping is off and exceptions are on for bad, fail and
// end-of-file state: a read that finds fewer bytes than asked, or any failed
// write, throws std::ios_base::failure. readsome() never throws for lack of
// bytes (it returns 0 at the end). A stream over a null buffer throws at once.

#include <iostream>

#include "basis/ByteBuf.h"

class ByteStream : public std::iostream {
public:
    // Reads consume from the buffer's read offset, writes append at its write
    // offset. The stream does not own `buffer`; it must outlive the stream.
    explicit ByteStream(ByteBuf* buffer);
};
