// Arbitrary bytes as they may arrive from a peer: a value's wire form, with or without the
// class header in front. Decoding may throw; it must never crash or read past the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "basis/ByteStream.h"
#include "basis/NetworkData.h"
#include "basis/Var.h"

namespace {

// Every accessor of the decoded value; each may refuse with an exception.
void exerciseValue(NetworkData const& nd) {
    Var value(nd);
    for (int t = 0; t < Var::TypeCount; ++t) {
        try {
            Var copy(value);
            copy.convert(static_cast<Var::Type>(t));
            if (copy.type == Var::StringType)
                (void)copy.toStringType().size();
            // The converted value goes back onto the wire.
            (void)copy.toNetType();
        } catch (std::exception const&) {
        }
    }
    try {
        value.convert(static_cast<Var::Type>(nd.type));
    } catch (std::exception const&) {
    }
}

// A decoded object writes back exactly the bytes it was read from.
void checkRoundTrip(NetworkData const& nd, uint8_t const* body, std::size_t consumed) {
    std::ostringstream out;
    nd.serialize(out);
    std::string const again = out.str();
    if (again.size() != consumed || std::memcmp(again.data(), body, consumed) != 0)
        __builtin_trap();
}

} // namespace

// Nearly every input carries a class header of another version, which prints its line on
// standard error ("Major version's dont match"). Sanitizer and fuzzer reports do not go
// through std::cerr.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    if (size < 1 || size > ByteBuf::MaxSize)
        return 0; // a larger buffer ends the process by design; frames never carry one
    bool const withHeader = data[0] & 1;
    uint8_t const* body = data + 1;
    std::size_t const bodySize = size - 1;

    ByteBuf buf(body, bodySize);
    ByteStream in(&buf);
    NetworkData nd(0, 0, nullptr);
    try {
        if (withHeader)
            in >> nd;
        else
            nd.deserialize(in);
    } catch (std::exception const&) {
        return 0;
    }
    if (!withHeader)
        checkRoundTrip(nd, body, buf.bytesRead());
    exerciseValue(nd);
    return 0;
}
