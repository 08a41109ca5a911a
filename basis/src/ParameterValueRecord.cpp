#include "basis/ParameterValueRecord.h"

#include "basis/ByteStream.h"
#include "basis/NetworkData.h"
#include "basis/Serializeable.h"

#include <ios>
#include <optional>
#include <stdexcept>

ParameterValueRecord::ParameterValueRecord(short id, const Var& value) : id(id), value(value) {}

ByteBuf ParameterValueRecord::toByteBuf() const {
    NetworkData wire = value.toNetType();
    ByteBuf buffer(250);
    ByteStream stream(&buffer);
    const unsigned short wireId = static_cast<unsigned short>(id);
    stream.write(reinterpret_cast<const char*>(&wireId), sizeof wireId);
    stream << wire;
    return buffer;
}

Var ParameterValueRecord::toVar() const {
    return Var(toByteBuf());
}

ParameterValueRecord::Status ParameterValueRecord::parse(const Var& payload,
                                                         ParameterValueRecord& out) {
    std::optional<ByteBuf> buffer;
    try {
        buffer.emplace(payload.toByteBufType());
    } catch (const std::logic_error&) {
        return Status::NotABuffer;
    }

    unsigned short wireId = 0;
    NetworkData wire(0, 0, nullptr);
    try {
        ByteStream stream(&*buffer);
        stream.read(reinterpret_cast<char*>(&wireId), sizeof wireId);
        stream >> wire;
    } catch (const std::exception&) {
        // The stream's failure on a record shorter than its fields, or the wire value's
        // refusal of a length it cannot hold.
        return Status::Truncated;
    }

    // Type 8 is the wire form itself; no value carries it on the wire.
    if (wire.type > Var::ByteBufType || wire.type == Var::NetType) {
        return Status::UnknownType;
    }
    // A number, character or flag fills exactly its width: a longer payload would be read as
    // its leading bytes, cutting a wider number down into a range it does not lie in.
    static const unsigned short kWidth[] = {2, 4, 8, 1, 4, 8, 1};
    if (wire.type < sizeof kWidth / sizeof kWidth[0] && wire.length != kWidth[wire.type]) {
        return Status::NoConversion;
    }
    Var value(wire);
    try {
        value.convert(static_cast<Var::Type>(wire.type));
    } catch (const std::logic_error&) {
        return Status::NoConversion;
    }
    out.id = static_cast<short>(wireId);
    out.value = value;
    return Status::Ok;
}

bool ParameterValueRecord::parseId(const Var& payload, short& id) {
    try {
        ByteBuf buffer = payload.toByteBufType();
        ByteStream stream(&buffer);
        unsigned short wireId = 0;
        stream.read(reinterpret_cast<char*>(&wireId), sizeof wireId);
        id = static_cast<short>(wireId);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const char* ParameterValueRecord::statusText(Status status) {
    switch (status) {
    case Status::Ok:
        return "ok";
    case Status::NotABuffer:
        return "not a buffer";
    case Status::Truncated:
        return "truncated record";
    case Status::UnknownType:
        return "unknown value type";
    case Status::NoConversion:
        return "value does not convert to its type";
    }
    return "unknown status";
}
