#pragma once

// Helpers of the record tests: write a record into a ByteBuf and read it back, and spell byte
// fixtures as hex text ("01 0A ff", blanks ignored).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/Serializeable.h"

using Bytes = std::vector<std::uint8_t>;

inline Bytes hexBytes(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '|' && c != '\n')
            digits += c;
    if (digits.size() % 2)
        throw std::invalid_argument("odd hex fixture");
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// `text` repeated n times.
inline std::string rep(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += text + " ";
    return out;
}

inline Bytes written(const ByteBuf& buf) {
    return Bytes(buf.data(), buf.data() + buf.bytesWritten());
}

// The record's own fields (serialize), or with the class header in front (operator<<).
inline Bytes bytesOf(const ZELSerializeable& record, bool asObject = false) {
    ByteBuf buf(128);
    ByteStream out(&buf);
    if (asObject)
        out << record;
    else
        record.serialize(out);
    return written(buf);
}

// Reads `bytes` into `record`; returns the number of bytes left unread.
inline std::size_t readInto(ZELSerializeable& record, const Bytes& bytes, bool asObject = false) {
    ByteBuf buf(bytes.data(), bytes.size());
    ByteStream in(&buf);
    if (asObject)
        in >> record;
    else
        record.deserialize(in);
    return buf.bytesWritten() - buf.bytesRead();
}

inline std::string hexOf(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ' ';
    }
    return out;
}
