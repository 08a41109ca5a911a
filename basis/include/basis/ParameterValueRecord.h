#pragma once

// The payload that carries one parameter value between processes, inside a ByteBufType Var.
// Little-endian:
//
//   offset 0  u16  parameter id
//   offset 2  u8   class id of the value object: 5 (NetworkData)
//   offset 3  u32  class version of the value object: 1
//   offset 7  u8   Var::Type number of the value
//   offset 8  u16  payload length n
//   offset 10 n    the value's wire payload
//
// Bytes 2 .. 9+n are exactly what writing the value's NetworkData as a ZELSerializeable
// produces. Records come from other programs, so reading one never ends the program: parse()
// answers with a status instead of letting a short record's stream failure escape.

#include "basis/ByteBuf.h"
#include "basis/Var.h"

class ParameterValueRecord {
public:
    enum class Status {
        Ok,
        NotABuffer,   // the Var holds no ByteBuf (for example an empty frame's CharType value)
        Truncated,    // fewer bytes than the id, the class header, the type, the length or the
                      // payload need, or a length beyond what a value can hold
        UnknownType,  // a type number above 9, or 8, which no value carries on the wire
        NoConversion, // the wire value does not convert to the type it names, or a number,
                      // character or flag whose payload is not exactly its type's width
    };

    ParameterValueRecord() = default;
    ParameterValueRecord(short id, const Var& value);

    short id = 0;
    Var value;

    // The record's bytes. Throws std::logic_error when the value has no wire form.
    ByteBuf toByteBuf() const;
    // The record as a ByteBufType Var, as the change and set signals carry it.
    Var toVar() const;

    // Reads a record received from another process into `out` (left unchanged unless the
    // result is Ok). The value comes back with the type that the record names. Bytes after
    // the payload are ignored; the class id byte is not checked and a class version mismatch
    // is only reported (as every serialisable object's reader does).
    static Status parse(const Var& payload, ParameterValueRecord& out);

    // Reads only the u16 id in front of a record. False when the payload is not a buffer or
    // holds fewer than two bytes.
    static bool parseId(const Var& payload, short& id);

    // A short English text for log lines ("truncated record", ...).
    static const char* statusText(Status status);
};
