#pragma once

// Helpers shared by the providers: operation groups and the encodings of property values
// (integers 4 octets big-endian, 64-bit integers and handles 8, Booleans one octet 1 or 0).

#include <cstdint>
#include <string>

#include "common/ZQUtils.h"

namespace zq {

bool IsKeyDrivenOperation(int32_t AOperation) noexcept;
bool IsSecretKeyOperation(int32_t AOperation) noexcept;
bool IsAlgorithmIndependentOperation(int32_t AOperation) noexcept;

TBytes GetBufferFromInt(uint32_t AValue);
TBytes GetBufferFromInt64(uint64_t AValue);
TBytes GetBufferFromBool(bool AValue);
// Malformed values answer the default.
uint32_t GetIntFromBuffer(TByteSpan AValue, uint32_t ADefault = 0) noexcept;
uint64_t GetInt64FromBuffer(TByteSpan AValue, uint64_t ADefault = 0) noexcept;
bool GetBoolFromBuffer(TByteSpan AValue, bool ADefault = false) noexcept;

// An OID in dotted form for messages; octets that are no OID in hexadecimal.
std::string OIDText(TByteSpan AOID);

} // namespace zq
