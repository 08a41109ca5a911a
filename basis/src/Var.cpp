/*
 * Stores one value behind an untyped pointer together with a type number, and picks the code for
 * that number from parallel tables of member functions. Construction runs the type's allocator, a
 * copy then runs its copier, and equality goes through the comparer table. An accessor returns the
 * payload directly when the type already matches; otherwise it looks up a converter by source type
 * in the target type's map. convert() builds on the accessors and on assignment. The tables, maps
 * and pool state are static, so all values share them.
 */
#include "basis/Var.h"

#include <iostream>
#include <stdexcept>

#include "basis/VarConvert.h"

// Everything here is built ahead of the library's other static objects (priority 101), so
// that any of them may already build, copy and convert values: first the per-type tables,
// then, type by type, the pool lock and the converter map.
#define ZEL_VAR_EARLY __attribute__((init_priority(101)))

// Constant-initialised as well, so that the tables are never seen empty.
Var::Allocator Var::_allocators[Var::TypeCount] = {
    &Var::Int16TypeAllocator,   &Var::Int32TypeAllocator,  &Var::Int64TypeAllocator,
    &Var::CharTypeAllocator,    &Var::FloatTypeAllocator,  &Var::DoubleTypeAllocator,
    &Var::BoolTypeAllocator,    &Var::StringTypeAllocator, &Var::NetTypeAllocator,
    &Var::ByteBufTypeAllocator,
};
// Entries are positional: the type number is the index, so all four tables, the arrays in
// init_var() and the names in typeString() must list the types in the same order. A swapped pair
// would handle a payload as another type.
Var::Copier Var::_copiers[Var::TypeCount] = {
    &Var::Int16TypeCopier, &Var::Int32TypeCopier,   &Var::Int64TypeCopier, &Var::CharTypeCopier,
    &Var::FloatTypeCopier, &Var::DoubleTypeCopier,  &Var::BoolTypeCopier,  &Var::StringTypeCopier,
    &Var::NetTypeCopier,   &Var::ByteBufTypeCopier,
};
Var::Deleter Var::_deleters[Var::TypeCount] = {
    &Var::Int16TypeDeleter,   &Var::Int32TypeDeleter,  &Var::Int64TypeDeleter,
    &Var::CharTypeDeleter,    &Var::FloatTypeDeleter,  &Var::DoubleTypeDeleter,
    &Var::BoolTypeDeleter,    &Var::StringTypeDeleter, &Var::NetTypeDeleter,
    &Var::ByteBufTypeDeleter,
};
Var::Comparer Var::_comparers[Var::TypeCount] = {
    &Var::Int16TypeComparer,   &Var::Int32TypeComparer,  &Var::Int64TypeComparer,
    &Var::CharTypeComparer,    &Var::FloatTypeComparer,  &Var::DoubleTypeComparer,
    &Var::BoolTypeComparer,    &Var::StringTypeComparer, &Var::NetTypeComparer,
    &Var::ByteBufTypeComparer,
};

int Var::init_var() {
    Allocator const allocators[TypeCount] = {
        &Var::Int16TypeAllocator,   &Var::Int32TypeAllocator,  &Var::Int64TypeAllocator,
        &Var::CharTypeAllocator,    &Var::FloatTypeAllocator,  &Var::DoubleTypeAllocator,
        &Var::BoolTypeAllocator,    &Var::StringTypeAllocator, &Var::NetTypeAllocator,
        &Var::ByteBufTypeAllocator,
    };
    Copier const copiers[TypeCount] = {
        &Var::Int16TypeCopier,   &Var::Int32TypeCopier,  &Var::Int64TypeCopier,
        &Var::CharTypeCopier,    &Var::FloatTypeCopier,  &Var::DoubleTypeCopier,
        &Var::BoolTypeCopier,    &Var::StringTypeCopier, &Var::NetTypeCopier,
        &Var::ByteBufTypeCopier,
    };
    Deleter const deleters[TypeCount] = {
        &Var::Int16TypeDeleter,   &Var::Int32TypeDeleter,  &Var::Int64TypeDeleter,
        &Var::CharTypeDeleter,    &Var::FloatTypeDeleter,  &Var::DoubleTypeDeleter,
        &Var::BoolTypeDeleter,    &Var::StringTypeDeleter, &Var::NetTypeDeleter,
        &Var::ByteBufTypeDeleter,
    };
    Comparer const comparers[TypeCount] = {
        &Var::Int16TypeComparer,   &Var::Int32TypeComparer,  &Var::Int64TypeComparer,
        &Var::CharTypeComparer,    &Var::FloatTypeComparer,  &Var::DoubleTypeComparer,
        &Var::BoolTypeComparer,    &Var::StringTypeComparer, &Var::NetTypeComparer,
        &Var::ByteBufTypeComparer,
    };
    for (int t = 0; t < TypeCount; ++t) {
        _allocators[t] = allocators[t];
        _copiers[t] = copiers[t];
        _deleters[t] = deleters[t];
        _comparers[t] = comparers[t];
    }
    return 0;
}

namespace {
struct VarTablesInit {
    VarTablesInit() { Var::init_var(); }
};
VarTablesInit varTablesInit ZEL_VAR_EARLY;
} // namespace

// The free lists and the counters below have constant initialisers, so they are set before any
// constructor runs, and pool state already in use by the priority 101 objects is not reset later.
Var::Cell* Var::Int16TypeFreeList = nullptr;
Var::Cell* Var::Int32TypeFreeList = nullptr;
Var::Cell* Var::Int64TypeFreeList = nullptr;
Var::Cell* Var::CharTypeFreeList = nullptr;
Var::Cell* Var::FloatTypeFreeList = nullptr;
Var::Cell* Var::DoubleTypeFreeList = nullptr;
Var::Cell* Var::BoolTypeFreeList = nullptr;
Var::Cell* Var::StringTypeFreeList = nullptr;
Var::Cell* Var::NetTypeFreeList = nullptr;
Var::Cell* Var::ByteBufTypeFreeList = nullptr;

int32_t Var::Int16TypeCurCnt = 0;
int32_t Var::Int32TypeCurCnt = 0;
int32_t Var::Int64TypeCurCnt = 0;
int32_t Var::CharTypeCurCnt = 0;
int32_t Var::FloatTypeCurCnt = 0;
int32_t Var::DoubleTypeCurCnt = 0;
int32_t Var::BoolTypeCurCnt = 0;
int32_t Var::StringTypeCurCnt = 0;
int32_t Var::NetTypeCurCnt = 0;
int32_t Var::ByteBufTypeCurCnt = 0;

Mutex Var::BoolTypeMemLock ZEL_VAR_EARLY;
// Each map comes from a function that builds it afresh, so it needs no static object of the file
// defining the converters. The key is the source type; the map itself stands for the target.
Var::ConverterMap<bool> Var::_toBoolType ZEL_VAR_EARLY = toBool();
Mutex Var::CharTypeMemLock ZEL_VAR_EARLY;
Var::ConverterMap<char> Var::_toCharType ZEL_VAR_EARLY = toChar();
Mutex Var::Int32TypeMemLock ZEL_VAR_EARLY;
Var::ConverterMap<int> Var::_toInt32Type ZEL_VAR_EARLY = toInt32();
Mutex Var::Int16TypeMemLock ZEL_VAR_EARLY;
Var::ConverterMap<short> Var::_toInt16Type ZEL_VAR_EARLY = toInt16();
Mutex Var::Int64TypeMemLock ZEL_VAR_EARLY;
Var::ConverterMap<long> Var::_toInt64Type ZEL_VAR_EARLY = toInt64();
Mutex Var::FloatTypeMemLock ZEL_VAR_EARLY;
Var::ConverterMap<float> Var::_toFloatType ZEL_VAR_EARLY = toFloat();
Mutex Var::DoubleTypeMemLock ZEL_VAR_EARLY;
Var::ConverterMap<double> Var::_toDoubleType ZEL_VAR_EARLY = toDouble();
Mutex Var::StringTypeMemLock ZEL_VAR_EARLY;
Var::ConverterMap<std::string> Var::_toStringType ZEL_VAR_EARLY = toString();
Mutex Var::NetTypeMemLock ZEL_VAR_EARLY;
Var::ConverterMap<NetworkData> Var::_toNetType ZEL_VAR_EARLY = toNetworkData();
Mutex Var::ByteBufTypeMemLock ZEL_VAR_EARLY;
Var::ConverterMap<ByteBuf> Var::_toByteBufType ZEL_VAR_EARLY = toByteBuf();

namespace {

// Assigns and does not construct, so the destination must already hold a live P. That is why the
// copy constructor and assignment run the allocator before the copier.
template <typename P> void copyPayload(void const* from, void* to) {
    *static_cast<P*>(to) = *static_cast<P const*>(from);
}

// Both pointers must be non-null and point to the same P; operator== checks this beforehand.
// Floating-point values follow the usual rules: a NaN is unequal even to itself, and 0.0 equals
// -0.0.
template <typename P> bool samePayload(void const* a, void const* b) {
    return *static_cast<P const*>(a) == *static_cast<P const*>(b);
}

} // namespace

// Scalars are copied as their values; a string is deep-copied; NetworkData copies type,
// length and bytes; a ByteBuf is assigned, so a buffer with a data block shares it.
void Var::Int16TypeCopier(void* dest) const {
    copyPayload<int16_t>(data, dest);
}
void Var::Int32TypeCopier(void* dest) const {
    copyPayload<int32_t>(data, dest);
}
void Var::Int64TypeCopier(void* dest) const {
    copyPayload<int64_t>(data, dest);
}
void Var::CharTypeCopier(void* dest) const {
    copyPayload<unsigned char>(data, dest);
}
void Var::FloatTypeCopier(void* dest) const {
    copyPayload<float>(data, dest);
}
void Var::DoubleTypeCopier(void* dest) const {
    copyPayload<double>(data, dest);
}
// The payload is handled as a byte, so copying never loads a bool from a byte other than 0 or 1.
void Var::BoolTypeCopier(void* dest) const {
    copyPayload<uint8_t>(data, dest);
}
void Var::StringTypeCopier(void* dest) const {
    copyPayload<std::string>(data, dest);
}
void Var::NetTypeCopier(void* dest) const {
    copyPayload<NetworkData>(data, dest);
}
void Var::ByteBufTypeCopier(void* dest) const {
    copyPayload<ByteBuf>(data, dest);
}

bool Var::Int16TypeComparer(void const* other) const {
    return samePayload<int16_t>(data, other);
}
bool Var::Int32TypeComparer(void const* other) const {
    return samePayload<int32_t>(data, other);
}
bool Var::Int64TypeComparer(void const* other) const {
    return samePayload<int64_t>(data, other);
}
bool Var::CharTypeComparer(void const* other) const {
    return samePayload<unsigned char>(data, other);
}
bool Var::FloatTypeComparer(void const* other) const {
    return samePayload<float>(data, other);
}
bool Var::DoubleTypeComparer(void const* other) const {
    return samePayload<double>(data, other);
}
bool Var::BoolTypeComparer(void const* other) const {
    return samePayload<uint8_t>(data, other);
}
bool Var::StringTypeComparer(void const* other) const {
    return samePayload<std::string>(data, other);
}
bool Var::NetTypeComparer(void const* other) const {
    return samePayload<NetworkData>(data, other);
}
bool Var::ByteBufTypeComparer(void const* other) const {
    return samePayload<ByteBuf>(data, other);
}

Var::Var(Type t) {
    // The number indexes a table, so it is checked first; TypeCount itself is already one past the
    // last entry.
    if (t < 0 || t >= TypeCount)
        throw std::invalid_argument("Var: No such type number: " +
                                    std::to_string(static_cast<int>(t)));
    (this->*_allocators[t])();
}

// The allocator runs on this object but the copier runs on the source, writing into the new
// payload.
Var::Var(Var const& other) : type(other.type), size(other.size), data(nullptr) {
    (this->*_allocators[other.type])();
    if (other.data)
        (other.*_copiers[other.type])(data);
}

Var& Var::operator=(Var const& other) {
    // Releasing first would free the very payload about to be copied.
    if (this == &other)
        return *this;
    // The old payload goes while type still names its kind; type and size then describe the new
    // one before its allocator runs.
    deleteData();
    type = other.type;
    size = other.size;
    (this->*_allocators[other.type])();
    if (other.data)
        (other.*_copiers[other.type])(data);
    return *this;
}

bool Var::operator==(Var const& other) const {
    // Nothing is converted for the comparison: an Int32Type 5 and an Int64Type 5 are unequal, and
    // the mismatch is reported on the error stream.
    if (type != other.type) {
        std::cerr << "Comparable Var types must be the same.\n";
        return false;
    }
    // The comparers dereference both pointers, so a null must not reach them. Two values without a
    // payload are equal.
    if (!data || !other.data)
        return data == other.data;
    return (this->*_comparers[type])(other.data);
}

std::string Var::typeString(Type t) {
    static char const* const names[TypeCount] = {
        "Int16Type",  "Int32Type", "Int64Type",  "CharType", "FloatType",
        "DoubleType", "BoolType",  "StringType", "NetType",  "ByteBufType",
    };
    // checkUnwrap() passes type numbers that arrived in a NetworkData, so one out of range gives
    // an empty name here instead of an exception.
    if (t < 0 || t >= TypeCount)
        return std::string();
    return names[t];
}

// Finds the converter by this value's own type; target serves only the error text. A pair without
// a converter throws std::logic_error, as Int32Type to Int16Type does. The converter may throw as
// well, as StringToFloat does for "abc".
template <typename R> R Var::convertTo(ConverterMap<R> const& map, Type target) const {
    auto const found = map.find(type);
    if (found == map.end())
        throw std::logic_error("Var: No converter from " + typeString() + "=>" +
                               typeString(target));
    return found->second(data);
}

// A string is clamped to the range: "70000" reaches 70000 at its last digit and becomes 32767,
// while "abc" gives 0.
short Var::toInt16Type() const {
    if (type == Int16Type)
        return *static_cast<int16_t const*>(data);
    return convertTo(_toInt16Type, Int16Type);
}

// An Int64Type value keeps only its low 32 bits: 4294967301, which is 2^32 + 5, gives 5. A string
// is clamped instead.
int Var::toInt32Type() const {
    if (type == Int32Type)
        return *static_cast<int32_t const*>(data);
    return convertTo(_toInt32Type, Int32Type);
}

long Var::toInt64Type() const {
    if (type == Int64Type)
        return *static_cast<int64_t const*>(data);
    return convertTo(_toInt64Type, Int64Type);
}

// The byte is stored unsigned, so 200 comes back as -56 where char is signed.
char Var::toCharType() const {
    if (type == CharType)
        return static_cast<char>(*static_cast<unsigned char const*>(data));
    return convertTo(_toCharType, CharType);
}

float Var::toFloatType() const {
    if (type == FloatType)
        return *static_cast<float const*>(data);
    return convertTo(_toFloatType, FloatType);
}

double Var::toDoubleType() const {
    if (type == DoubleType)
        return *static_cast<double const*>(data);
    return convertTo(_toDoubleType, DoubleType);
}

bool Var::toBoolType() const {
    if (type == BoolType)
        return *static_cast<uint8_t const*>(data) != 0;
    return convertTo(_toBoolType, BoolType);
}

// Int64Type and ByteBufType have no converter and throw. A NetType value converts only if it
// carries StringType, and its text ends at the first zero byte.
std::string Var::toStringType() const {
    if (type == StringType)
        return *static_cast<std::string const*>(data);
    return convertTo(_toStringType, StringType);
}

// Every other type has a converter to NetType. Numbers go low byte first, so Int32Type 258 gives
// the payload bytes 2, 1, 0, 0; a string gains a closing zero, so "abc" takes 4 bytes.
NetworkData Var::toNetType() const {
    if (type == NetType)
        return *static_cast<NetworkData const*>(data);
    return convertTo(_toNetType, NetType);
}

ByteBuf Var::toByteBufType() const {
    if (type == ByteBufType)
        return *static_cast<ByteBuf const*>(data);
    return convertTo(_toByteBufType, ByteBufType);
}

// Accessors return by value, so the result does not depend on the old payload, which the
// assignment from the temporary Var releases. The new type comes with that temporary.
void Var::convert(Type t) {
    // The accessor runs first: when it throws, this value is untouched.
    switch (t) {
    case Int16Type:
        *this = Var(toInt16Type());
        break;
    case Int32Type:
        *this = Var(toInt32Type());
        break;
    case Int64Type:
        *this = Var(toInt64Type());
        break;
    case CharType:
        *this = Var(toCharType());
        break;
    case FloatType:
        *this = Var(toFloatType());
        break;
    case DoubleType:
        *this = Var(toDoubleType());
        break;
    case BoolType:
        *this = Var(toBoolType());
        break;
    case StringType:
        *this = Var(toStringType());
        break;
    case NetType:
        *this = Var(toNetType());
        break;
    case ByteBufType:
        *this = Var(toByteBufType());
        break;
    default:
        break; // not a type number: unchanged
    }
}

// Throws where toStringType() does, before anything is written to the stream.
std::ostream& operator<<(std::ostream& out, Var const& value) {
    return out << value.toStringType();
}
