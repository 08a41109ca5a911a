#include "basis/VarConvert.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

// Wire numbers are little-endian whatever the processor; these keep that true without
// relying on the host's byte order.
template <typename U> U loadLE(unsigned char const* p) {
    U value = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i)
        value |= static_cast<U>(p[i]) << (8 * i);
    return value;
}

template <typename U> void storeLE(unsigned char* p, U value) {
    for (std::size_t i = 0; i < sizeof(U); ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The unsigned type of the same width, for byte-wise access.
template <typename T>
using Bits =
    std::conditional_t<sizeof(T) == 1, uint8_t,
                       std::conditional_t<sizeof(T) == 2, uint16_t,
                                          std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

template <typename T> NetworkData wrap(Var::Type type, T value) {
    NetworkData nd(type, sizeof(T), nullptr);
    storeLE<Bits<T>>(nd.payload(), std::bit_cast<Bits<T>>(value));
    return nd;
}

NetworkData const& asNet(void* src) {
    return *static_cast<NetworkData const*>(src);
}

// A NetworkData carrying `target`, with at least `width` payload bytes; a peer may send
// anything, so both are checked before a byte is read.
void checkUnwrap(NetworkData const& nd, Var::Type target, std::size_t width) {
    if (nd.type != target)
        throw std::logic_error(
            "NetworkData: No conversion: " + Var::typeString(static_cast<Var::Type>(nd.type)) +
            " to " + Var::typeString(target));
    if (nd.length < width)
        throw std::logic_error("NetworkData: Payload too short: " + std::to_string(nd.length) +
                               " bytes for " + Var::typeString(target));
}

template <typename T> T unwrap(void* src, Var::Type target) {
    NetworkData const& nd = asNet(src);
    checkUnwrap(nd, target, sizeof(T));
    return std::bit_cast<T>(loadLE<Bits<T>>(nd.payload()));
}

// An optional sign and decimal digits after leading white space; reading stops at the first
// other character. No digits give 0; a number beyond the range gives its nearest end.
template <typename I> I parseSaturating(std::string const& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long const limit = negative ? -static_cast<long long>(std::numeric_limits<I>::min())
                                     : static_cast<long long>(std::numeric_limits<I>::max());
    long long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0'); // value <= limit < 2^32 before this: no overflow
        if (value > limit)
            value = limit;
        ++i;
    }
    return static_cast<I>(negative ? -value : value);
}

template <typename T> std::string formatted(T value) {
    std::ostringstream out;
    out.imbue(std::locale::classic()); // no digit grouping, whatever the global locale
    out << value;
    return out.str();
}

std::string const& asString(void* src) {
    return *static_cast<std::string const*>(src);
}

} // namespace

short StringToInt16(void* src) {
    return parseSaturating<int16_t>(asString(src));
}
short NetToInt16(void* src) {
    return unwrap<int16_t>(src, Var::Int16Type);
}

int Int64ToInt32(void* src) {
    return static_cast<int32_t>(*static_cast<int64_t const*>(src));
} // low 32 bits
int StringToInt32(void* src) {
    return parseSaturating<int32_t>(asString(src));
}
int NetToInt32(void* src) {
    return unwrap<int32_t>(src, Var::Int32Type);
}

long Int32ToInt64(void* src) {
    return *static_cast<int32_t const*>(src);
}
long NetToInt64(void* src) {
    return unwrap<int64_t>(src, Var::Int64Type);
}

char NetToChar(void* src) {
    return static_cast<char>(unwrap<uint8_t>(src, Var::CharType));
}

float StringToFloat(void* src) {
    std::istringstream in(asString(src));
    in.imbue(std::locale::classic());
    float value = 0.0f;
    in >> value; // fails on text without a number and on a number too large for a float
    if (in.fail())
        throw std::logic_error("Issue converting String to float");
    return value;
}
float NetToFloat(void* src) {
    return unwrap<float>(src, Var::FloatType);
}

double NetToDouble(void* src) {
    return unwrap<double>(src, Var::DoubleType);
}

// Any non-zero byte is true: a bool is never loaded from a byte other than 0 or 1.
bool NetToBool(void* src) {
    return unwrap<uint8_t>(src, Var::BoolType) != 0;
}

std::string Int16ToString(void* src) {
    return formatted(*static_cast<int16_t const*>(src));
}
std::string Int32ToString(void* src) {
    return formatted(*static_cast<int32_t const*>(src));
}
// The character's code 0 to 255, the same on a signed-char and an unsigned-char machine.
std::string CharToString(void* src) {
    return formatted(static_cast<unsigned>(*static_cast<unsigned char const*>(src)));
}
std::string FloatToString(void* src) {
    return formatted(static_cast<double>(*static_cast<float const*>(src)));
}
std::string DoubleToString(void* src) {
    return formatted(*static_cast<double const*>(src));
}
std::string BoolToString(void* src) {
    return *static_cast<uint8_t const*>(src) ? "True" : "False";
}

std::string NetToString(void* src) {
    NetworkData const& nd = asNet(src);
    checkUnwrap(nd, Var::StringType, 0);
    auto const* first = nd.payload();
    auto const* nul = static_cast<unsigned char const*>(std::memchr(first, 0, nd.length));
    std::size_t const n = nul ? static_cast<std::size_t>(nul - first) : nd.length;
    return std::string(reinterpret_cast<char const*>(first), n);
}

NetworkData Int16ToNet(void* src) {
    return wrap(Var::Int16Type, *static_cast<int16_t const*>(src));
}
NetworkData Int32ToNet(void* src) {
    return wrap(Var::Int32Type, *static_cast<int32_t const*>(src));
}
NetworkData Int64ToNet(void* src) {
    return wrap(Var::Int64Type, *static_cast<int64_t const*>(src));
}
NetworkData CharToNet(void* src) {
    return wrap(Var::CharType, *static_cast<uint8_t const*>(src));
}
NetworkData FloatToNet(void* src) {
    return wrap(Var::FloatType, *static_cast<float const*>(src));
}
NetworkData DoubleToNet(void* src) {
    return wrap(Var::DoubleType, *static_cast<double const*>(src));
}
NetworkData BoolToNet(void* src) {
    return wrap(Var::BoolType, static_cast<uint8_t>(*static_cast<uint8_t const*>(src) ? 1 : 0));
}

NetworkData StringToNet(void* src) {
    std::string const& text = asString(src);
    std::size_t const n = std::min(text.find('\0'), text.size()); // up to the first NUL
    if (n + 1 > NetworkData::MaxLength)
        throw std::length_error("Var: String too long for NetworkData: " + std::to_string(n) +
                                " characters");
    NetworkData nd(Var::StringType, static_cast<int>(n + 1), nullptr);
    std::memcpy(nd.payload(), text.data(), n);
    nd.payload()[n] = 0;
    return nd;
}

// From the start of the buffer up to its write offset; the read offset does not matter.
NetworkData ByteBufToNet(void* src) {
    ByteBuf const& buf = *static_cast<ByteBuf const*>(src);
    return NetworkData(Var::ByteBufType, static_cast<int>(buf.bytesWritten()), buf.data());
}

// The raw payload, whatever type number the NetworkData carries.
ByteBuf NetToByteBuf(void* src) {
    NetworkData const& nd = asNet(src);
    return ByteBuf(nd.payload(), nd.length);
}

Var::ConverterMap<short> toInt16() {
    return {{Var::StringType, StringToInt16}, {Var::NetType, NetToInt16}};
}

Var::ConverterMap<int> toInt32() {
    return {{Var::Int64Type, Int64ToInt32},
            {Var::StringType, StringToInt32},
            {Var::NetType, NetToInt32}};
}

Var::ConverterMap<long> toInt64() {
    return {{Var::Int32Type, Int32ToInt64}, {Var::NetType, NetToInt64}};
}

Var::ConverterMap<char> toChar() {
    return {{Var::NetType, NetToChar}};
}

Var::ConverterMap<float> toFloat() {
    return {{Var::StringType, StringToFloat}, {Var::NetType, NetToFloat}};
}

Var::ConverterMap<double> toDouble() {
    return {{Var::NetType, NetToDouble}};
}

Var::ConverterMap<bool> toBool() {
    return {{Var::NetType, NetToBool}};
}

Var::ConverterMap<std::string> toString() {
    return {
        {Var::Int16Type, Int16ToString},   {Var::Int32Type, Int32ToString},
        {Var::CharType, CharToString},     {Var::FloatType, FloatToString},
        {Var::DoubleType, DoubleToString}, {Var::BoolType, BoolToString},
        {Var::NetType, NetToString},
    };
}

Var::ConverterMap<NetworkData> toNetworkData() {
    return {
        {Var::Int16Type, Int16ToNet},     {Var::Int32Type, Int32ToNet},
        {Var::Int64Type, Int64ToNet},     {Var::CharType, CharToNet},
        {Var::FloatType, FloatToNet},     {Var::DoubleType, DoubleToNet},
        {Var::BoolType, BoolToNet},       {Var::StringType, StringToNet},
        {Var::ByteBufType, ByteBufToNet},
    };
}

Var::ConverterMap<ByteBuf> toByteBuf() {
    return {{Var::NetType, NetToByteBuf}};
}
