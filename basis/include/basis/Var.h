#pragma once

// Var: the one value type of the system. Every signal carries one, every frame between
// programs carries one (as its NetworkData wire form) and every configuration parameter
// stores one.
//
// A Var holds a payload of one of ten types. The type numbers travel on the wire and sit in
// stored records: they are fixed and must never be renumbered.
//
// Storage: values are copied on every emission, so payloads do not come from the general
// heap on every copy. Each type has its own pool of cells (one link word followed by the
// payload) guarded by its own Mutex; a cell taken from the heap stays in its pool for the
// life of the process and the last cell released is the next one taken. The constructors from
// plain values are inline and take their cell from the pool themselves.
//
// Conversions: a typed accessor answers its own type directly and any other type through
// the converter map of the target type (VarConvert.h lists the pairs). A missing pair throws
// std::logic_error "Var: No converter from <source>=><target>"; converter functions may throw
// their own std::logic_error. A failed accessor or convert() never changes the value.
//
// Threads: one Var object belongs to one thread at a time (signals pass copies between
// threads). The pools are shared by every thread of the process; the per-type tables and the
// converter maps are filled once at library load and only read afterwards.
//
// Constructors from plain values: short -> Int16Type, int -> Int32Type, long -> Int64Type,
// char -> CharType, float -> FloatType, double -> DoubleType, bool -> BoolType,
// std::string and const char* -> StringType, NetworkData -> NetType, ByteBuf -> ByteBufType.
// The const char* constructor exists so that a string literal makes a StringType and not,
// through the pointer-to-bool conversion, a BoolType true. Other integer types follow the
// language's promotions (unsigned char and unsigned short make an Int32Type); unsigned int,
// unsigned long and long long are ambiguous on purpose: cast them to the type you mean.

#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "basis/ByteBuf.h"
#include "basis/Mutex.h"
#include "basis/NetworkData.h"

class Var {
public:
    // Wire type numbers; fixed.
    enum Type : int {
        Int16Type = 0,
        Int32Type = 1,
        Int64Type = 2,
        CharType = 3, // one 8-bit character, held unsigned
        FloatType = 4,
        DoubleType = 5,
        BoolType = 6, // one byte, 0 false, 1 true
        StringType = 7,
        NetType = 8,
        ByteBufType = 9,
    };
    static constexpr int TypeCount = 10;

    // A pool cell: this link word, then the payload. The link is used only while the cell is
    // free.
    struct Cell {
        Cell* next;
    };

    // The fresh payloads: 0, 0.0, false, the empty string, NetworkData(0, 0, nullptr) and the
    // empty inline buffer ByteBuf(250).
    Var() { CharTypeAllocator(); } // CharType holding 0
    // A fresh value of `t`; a number outside 0 to 9 throws std::invalid_argument.
    explicit Var(Type t);

    Var(short v) {
        Int16TypeAllocator();
        *static_cast<int16_t*>(data) = v;
    }
    Var(int v) {
        Int32TypeAllocator();
        *static_cast<int32_t*>(data) = v;
    }
    Var(long v) {
        Int64TypeAllocator();
        *static_cast<int64_t*>(data) = v;
    }
    Var(char v) {
        CharTypeAllocator();
        *static_cast<unsigned char*>(data) = static_cast<unsigned char>(v);
    }
    Var(float v) {
        FloatTypeAllocator();
        *static_cast<float*>(data) = v;
    }
    Var(double v) {
        DoubleTypeAllocator();
        *static_cast<double*>(data) = v;
    }
    Var(bool v) {
        BoolTypeAllocator();
        *static_cast<uint8_t*>(data) = v ? 1 : 0;
    }
    Var(std::string const& v) {
        StringTypeAllocator();
        *static_cast<std::string*>(data) = v;
    }
    // A null pointer gives the empty string.
    Var(char const* v) {
        StringTypeAllocator();
        if (v)
            *static_cast<std::string*>(data) = v;
    }
    Var(NetworkData const& v) {
        NetTypeAllocator();
        *static_cast<NetworkData*>(data) = v;
    }
    // Assigned into the fresh inline buffer: a buffer with a data block shares that block.
    Var(ByteBuf const& v) {
        ByteBufTypeAllocator();
        *static_cast<ByteBuf*>(data) = v;
    }

    Var(Var const& other);
    Var& operator=(Var const& other);
    // Moving hands the payload's cell over without touching a pool. A value moved from by
    // construction holds no payload (as after deleteData()): it may only be assigned to,
    // copied (the copy holds a fresh payload of its type) or destroyed. Move assignment swaps,
    // so the value moved from holds the old payload of the target.
    Var(Var&& other) noexcept : type(other.type), size(other.size), data(other.data) {
        other.data = nullptr;
    }
    Var& operator=(Var&& other) noexcept {
        std::swap(type, other.type);
        std::swap(size, other.size);
        std::swap(data, other.data);
        return *this;
    }
    ~Var() { deleteData(); }

    // Releases the payload to its pool and clears the address; a second call does nothing.
    // (A switch rather than the _deleters table, so that the destructor inlines.)
    void deleteData() {
        if (!data)
            return;
        switch (type) {
        case Int16Type:
            Int16TypeDeleter();
            break;
        case Int32Type:
            Int32TypeDeleter();
            break;
        case Int64Type:
            Int64TypeDeleter();
            break;
        case CharType:
            CharTypeDeleter();
            break;
        case FloatType:
            FloatTypeDeleter();
            break;
        case DoubleType:
            DoubleTypeDeleter();
            break;
        case BoolType:
            BoolTypeDeleter();
            break;
        case StringType:
            StringTypeDeleter();
            break;
        case NetType:
            NetTypeDeleter();
            break;
        case ByteBufType:
            ByteBufTypeDeleter();
            break;
        }
        data = nullptr;
    }

    // Values of different types are unequal; comparing them also writes
    // "Comparable Var types must be the same." and a newline to standard error.
    // Floats compare as floating-point numbers (NaN unequal to itself, +0 equal to -0),
    // strings by length and bytes, NetworkData by type, length and bytes, ByteBufs by their
    // written bytes.
    bool operator==(Var const& other) const;
    bool operator!=(Var const& other) const { return !(*this == other); }

    // "Int16Type" ... "ByteBufType" for 0 to 9, the empty string for any other number.
    static std::string typeString(Type t);
    std::string typeString() const { return typeString(type); }

    // Typed accessors: the payload for the own type, else the converter of the target's map.
    short toInt16Type() const;
    int toInt32Type() const;
    long toInt64Type() const;
    char toCharType() const;
    float toFloatType() const;
    double toDoubleType() const;
    bool toBoolType() const;
    std::string toStringType() const;
    NetworkData toNetType() const;
    ByteBuf toByteBufType() const;

    operator short() const { return toInt16Type(); }
    operator int() const { return toInt32Type(); }
    operator long() const { return toInt64Type(); }
    operator char() const { return toCharType(); }
    operator float() const { return toFloatType(); }
    operator double() const { return toDoubleType(); }
    operator bool() const { return toBoolType(); }
    operator std::string() const { return toStringType(); }
    operator NetworkData() const { return toNetType(); }
    operator ByteBuf() const { return toByteBufType(); }

    // Replaces the value by its conversion to `t`. A number above 9 (or below 0) leaves the
    // value unchanged; a conversion that throws leaves it unchanged too.
    void convert(Type t);

    // Fills the four per-type tables; returns 0. Runs once at library load.
    static int init_var();

    // Public on purpose: other parts of the system read a value's type directly. Never
    // assign them: they describe the payload the pools hand back.
    Type type;
    unsigned long size; // payload size in bytes (sizeof the payload object)
    void* data;         // payload inside a pool cell of `type`

    // Pools, one per type: first free cell, cells taken from the heap so far (never
    // decreases), and the lock guarding both.
    static Cell* Int16TypeFreeList;
    static int32_t Int16TypeCurCnt;
    static Mutex Int16TypeMemLock;
    static Cell* Int32TypeFreeList;
    static int32_t Int32TypeCurCnt;
    static Mutex Int32TypeMemLock;
    static Cell* Int64TypeFreeList;
    static int32_t Int64TypeCurCnt;
    static Mutex Int64TypeMemLock;
    static Cell* CharTypeFreeList;
    static int32_t CharTypeCurCnt;
    static Mutex CharTypeMemLock;
    static Cell* FloatTypeFreeList;
    static int32_t FloatTypeCurCnt;
    static Mutex FloatTypeMemLock;
    static Cell* DoubleTypeFreeList;
    static int32_t DoubleTypeCurCnt;
    static Mutex DoubleTypeMemLock;
    static Cell* BoolTypeFreeList;
    static int32_t BoolTypeCurCnt;
    static Mutex BoolTypeMemLock;
    static Cell* StringTypeFreeList;
    static int32_t StringTypeCurCnt;
    static Mutex StringTypeMemLock;
    static Cell* NetTypeFreeList;
    static int32_t NetTypeCurCnt;
    static Mutex NetTypeMemLock;
    static Cell* ByteBufTypeFreeList;
    static int32_t ByteBufTypeCurCnt;
    static Mutex ByteBufTypeMemLock;

    // Allocator: sets type and size and takes a cell holding the fresh payload.
    // Copier: copies this value's payload into `dest`, a payload of the same type.
    // Deleter: destroys the payload and returns its cell to the pool.
    // Comparer: this value's payload equals `other`, a payload of the same type.
    void Int16TypeAllocator() {
        setCell(Int16Type, takeCell<int16_t>(Int16TypeFreeList, Int16TypeCurCnt, Int16TypeMemLock));
    }
    void Int32TypeAllocator() {
        setCell(Int32Type, takeCell<int32_t>(Int32TypeFreeList, Int32TypeCurCnt, Int32TypeMemLock));
    }
    void Int64TypeAllocator() {
        setCell(Int64Type, takeCell<int64_t>(Int64TypeFreeList, Int64TypeCurCnt, Int64TypeMemLock));
    }
    void CharTypeAllocator() {
        setCell(CharType,
                takeCell<unsigned char>(CharTypeFreeList, CharTypeCurCnt, CharTypeMemLock));
    }
    void FloatTypeAllocator() {
        setCell(FloatType, takeCell<float>(FloatTypeFreeList, FloatTypeCurCnt, FloatTypeMemLock));
    }
    void DoubleTypeAllocator() {
        setCell(DoubleType,
                takeCell<double>(DoubleTypeFreeList, DoubleTypeCurCnt, DoubleTypeMemLock));
    }
    void BoolTypeAllocator() {
        setCell(BoolType, takeCell<uint8_t>(BoolTypeFreeList, BoolTypeCurCnt, BoolTypeMemLock));
    }
    void StringTypeAllocator() {
        setCell(StringType,
                takeCell<std::string>(StringTypeFreeList, StringTypeCurCnt, StringTypeMemLock));
    }
    void NetTypeAllocator() {
        setCell(NetType, takeCell<NetworkData>(NetTypeFreeList, NetTypeCurCnt, NetTypeMemLock));
    }
    void ByteBufTypeAllocator() {
        setCell(ByteBufType,
                takeCell<ByteBuf>(ByteBufTypeFreeList, ByteBufTypeCurCnt, ByteBufTypeMemLock));
    }

    void Int16TypeCopier(void* dest) const;
    void Int32TypeCopier(void* dest) const;
    void Int64TypeCopier(void* dest) const;
    void CharTypeCopier(void* dest) const;
    void FloatTypeCopier(void* dest) const;
    void DoubleTypeCopier(void* dest) const;
    void BoolTypeCopier(void* dest) const;
    void StringTypeCopier(void* dest) const;
    void NetTypeCopier(void* dest) const;
    void ByteBufTypeCopier(void* dest) const;

    void Int16TypeDeleter() { giveCell<int16_t>(data, Int16TypeFreeList, Int16TypeMemLock); }
    void Int32TypeDeleter() { giveCell<int32_t>(data, Int32TypeFreeList, Int32TypeMemLock); }
    void Int64TypeDeleter() { giveCell<int64_t>(data, Int64TypeFreeList, Int64TypeMemLock); }
    void CharTypeDeleter() { giveCell<unsigned char>(data, CharTypeFreeList, CharTypeMemLock); }
    void FloatTypeDeleter() { giveCell<float>(data, FloatTypeFreeList, FloatTypeMemLock); }
    void DoubleTypeDeleter() { giveCell<double>(data, DoubleTypeFreeList, DoubleTypeMemLock); }
    void BoolTypeDeleter() { giveCell<uint8_t>(data, BoolTypeFreeList, BoolTypeMemLock); }
    void StringTypeDeleter() { giveCell<std::string>(data, StringTypeFreeList, StringTypeMemLock); }
    void NetTypeDeleter() { giveCell<NetworkData>(data, NetTypeFreeList, NetTypeMemLock); }
    void ByteBufTypeDeleter() { giveCell<ByteBuf>(data, ByteBufTypeFreeList, ByteBufTypeMemLock); }

    bool Int16TypeComparer(void const* other) const;
    bool Int32TypeComparer(void const* other) const;
    bool Int64TypeComparer(void const* other) const;
    bool CharTypeComparer(void const* other) const;
    bool FloatTypeComparer(void const* other) const;
    bool DoubleTypeComparer(void const* other) const;
    bool BoolTypeComparer(void const* other) const;
    bool StringTypeComparer(void const* other) const;
    bool NetTypeComparer(void const* other) const;
    bool ByteBufTypeComparer(void const* other) const;

    using Allocator = void (Var::*)();
    using Copier = void (Var::*)(void*) const;
    using Deleter = void (Var::*)();
    using Comparer = bool (Var::*)(void const*) const;

    // Indexed by the type number; filled by init_var().
    static Allocator _allocators[TypeCount];
    static Copier _copiers[TypeCount];
    static Deleter _deleters[TypeCount];
    static Comparer _comparers[TypeCount];

    // One map per target type: source type -> converter taking the source payload's address.
    template <typename R> using ConverterMap = std::map<Type, std::function<R(void*)>>;

    static ConverterMap<short> _toInt16Type;
    static ConverterMap<int> _toInt32Type;
    static ConverterMap<long> _toInt64Type;
    static ConverterMap<char> _toCharType;
    static ConverterMap<float> _toFloatType;
    static ConverterMap<double> _toDoubleType;
    static ConverterMap<bool> _toBoolType;
    static ConverterMap<std::string> _toStringType;
    static ConverterMap<NetworkData> _toNetType;
    static ConverterMap<ByteBuf> _toByteBufType;

private:
    static_assert(sizeof(long) == 8, "Int64Type is carried by long");

    static void* payloadOf(Cell* cell) {
        return reinterpret_cast<unsigned char*>(cell) + sizeof(Cell);
    }
    static Cell* cellOf(void* payload) {
        return reinterpret_cast<Cell*>(static_cast<unsigned char*>(payload) - sizeof(Cell));
    }

    // Unlinks the first free cell (or takes one from the heap and counts it) and builds the
    // fresh payload in it, all under the pool's lock.
    template <typename P> static P* takeCell(Cell*& freeList, int32_t& curCnt, Mutex& lock) {
        static_assert(alignof(P) <= alignof(Cell),
                      "payload must fit the alignment after the link word");
        MutexLocker locker(lock);
        Cell* cell = freeList;
        if (cell) {
            freeList = cell->next;
        } else {
            cell = static_cast<Cell*>(::operator new(sizeof(Cell) + sizeof(P)));
            ++curCnt;
        }
        void* where = payloadOf(cell);
        if constexpr (std::is_same_v<P, NetworkData>)
            return ::new (where) NetworkData(0, 0, nullptr);
        else if constexpr (std::is_same_v<P, ByteBuf>)
            return new (where) ByteBuf(250);
        else
            return ::new (where) P();
    }

    // Destroys the payload, then links its cell at the front of the pool under its lock.
    template <typename P> static void giveCell(void* payload, Cell*& freeList, Mutex& lock) {
        static_cast<P*>(payload)->~P();
        Cell* cell = cellOf(payload);
        MutexLocker locker(lock);
        cell->next = freeList;
        freeList = cell;
    }

    template <typename P> void setCell(Type t, P* payload) {
        type = t;
        size = sizeof(P);
        data = payload;
    }

    template <typename R> R convertTo(ConverterMap<R> const& map, Type target) const;
};

// Writes toStringType(); throws as it does (Int64Type and ByteBufType have no text form).
std::ostream& operator<<(std::ostream& out, Var const& value);
