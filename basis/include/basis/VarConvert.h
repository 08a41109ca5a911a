#pragma once

// The converters behind Var's typed accessors, and the builders of the ten converter maps.
// Each converter takes the address of a source payload and returns the target's value. Every
// type also converts to itself, without a map entry. Pairs not listed here have no converter:
// asking for one throws "Var: No converter from ..." (Var.h).
//
//   Int16Type   <- StringType, NetType
//   Int32Type   <- Int64Type (low 32 bits), StringType, NetType
//   Int64Type   <- Int32Type (sign-extended), NetType
//   CharType    <- NetType
//   FloatType   <- StringType, NetType
//   DoubleType  <- NetType
//   BoolType    <- NetType
//   StringType  <- Int16Type, Int32Type, CharType (its code 0-255), FloatType, DoubleType
//                  (printf %g), BoolType ("True"/"False"), NetType
//   NetType     <- every type but NetType (wrap)
//   ByteBufType <- NetType (the raw payload bytes, whatever the type number)
//
// Failures (all std::logic_error or derived):
//   unwrapping a NetworkData of another type: "NetworkData: No conversion: <carried> to <target>"
//   unwrapping a payload shorter than the target's width:
//     "NetworkData: Payload too short: <n> bytes for <target>"
//   StringToFloat on text that holds no float, or one too large for a float:
//     "Issue converting String to float"
//   StringToNet on a string whose wire payload would exceed 65000 bytes (std::length_error):
//     "Var: String too long for NetworkData: <n> characters"
// The integer parsers never throw: no digits give 0, out-of-range numbers the nearest limit.

#include <string>

#include "basis/ByteBuf.h"
#include "basis/NetworkData.h"
#include "basis/Var.h"

short StringToInt16(void* src);
short NetToInt16(void* src);

int Int64ToInt32(void* src);
int StringToInt32(void* src);
int NetToInt32(void* src);

long Int32ToInt64(void* src);
long NetToInt64(void* src);

char NetToChar(void* src);

float StringToFloat(void* src);
float NetToFloat(void* src);

double NetToDouble(void* src);

bool NetToBool(void* src);

std::string Int16ToString(void* src);
std::string Int32ToString(void* src);
std::string CharToString(void* src);
std::string FloatToString(void* src);
std::string DoubleToString(void* src);
std::string BoolToString(void* src);
std::string NetToString(void* src);

NetworkData Int16ToNet(void* src);
NetworkData Int32ToNet(void* src);
NetworkData Int64ToNet(void* src);
NetworkData CharToNet(void* src);
NetworkData FloatToNet(void* src);
NetworkData DoubleToNet(void* src);
NetworkData BoolToNet(void* src);
NetworkData StringToNet(void* src);
NetworkData ByteBufToNet(void* src);

ByteBuf NetToByteBuf(void* src);

// Builders of Var's converter maps; each returns exactly the rows for its target.
Var::ConverterMap<short> toInt16();
Var::ConverterMap<int> toInt32();
Var::ConverterMap<long> toInt64();
Var::ConverterMap<char> toChar();
Var::ConverterMap<float> toFloat();
Var::ConverterMap<double> toDouble();
Var::ConverterMap<bool> toBool();
Var::ConverterMap<std::string> toString();
Var::ConverterMap<NetworkData> toNetworkData();
Var::ConverterMap<ByteBuf> toByteBuf();
