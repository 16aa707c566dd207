/*
 * Sorts operation codes into groups and converts property values to and from big-endian octets.
 * The readers are noexcept and fall back to the caller's default, so a malformed property cannot
 * raise here.
 */
#include "crypto/ZQCryptoProvUtils.h"

#include "asn1/ZQASN1.h"
#include "crypto/ZQCryptoProv.h"

namespace zq {

bool IsKeyDrivenOperation(int32_t AOperation) noexcept {
  // The range test counts every code between its two bounds, so the numeric order of the constants
  // matters.
  return (AOperation >= ZQ_OPTYPE_ENCRYPT && AOperation <= ZQ_OPTYPE_VERIFY_DETACHED) ||
         AOperation == ZQ_OPTYPE_KEY_GENERATE || AOperation == ZQ_OPTYPE_KEY_DECRYPT;
}

bool IsSecretKeyOperation(int32_t AOperation) noexcept {
  return AOperation == ZQ_OPTYPE_DECRYPT || AOperation == ZQ_OPTYPE_SIGN ||
         AOperation == ZQ_OPTYPE_SIGN_DETACHED || AOperation == ZQ_OPTYPE_KEY_DECRYPT;
}

bool IsAlgorithmIndependentOperation(int32_t AOperation) noexcept {
  return AOperation == ZQ_OPTYPE_NONE || AOperation == ZQ_OPTYPE_RANDOM ||
         AOperation == ZQ_OPTYPE_KEYSTORAGE_CREATE;
}

TBytes GetBufferFromInt(uint32_t AValue) { return UInt32ToBE(AValue); }
TBytes GetBufferFromInt64(uint64_t AValue) { return UInt64ToBE(AValue); }
TBytes GetBufferFromBool(bool AValue) { return TBytes{static_cast<uint8_t>(AValue ? 1 : 0)}; }

uint32_t GetIntFromBuffer(TByteSpan AValue, uint32_t ADefault) noexcept {
  // Shorter values are accepted: 01 02 gives 1 * 256 + 2 = 258, while five octets would not fit
  // and answer the default.
  if (AValue.empty() || AValue.size() > 4) return ADefault;
  uint32_t V = 0;
  for (uint8_t B : AValue) V = (V << 8) | B;
  return V;
}

uint64_t GetInt64FromBuffer(TByteSpan AValue, uint64_t ADefault) noexcept {
  if (AValue.empty() || AValue.size() > 8) return ADefault;
  uint64_t V = 0;
  for (uint8_t B : AValue) V = (V << 8) | B;
  return V;
}

bool GetBoolFromBuffer(TByteSpan AValue, bool ADefault) noexcept {
  if (AValue.size() != 1) return ADefault;
  return AValue[0] != 0;
}

std::string OIDText(TByteSpan AOID) {
  // A malformed OID still gives text, so the message that reports it can be built.
  try {
    return OIDToString(AOID);
  } catch (const EFerrotypeError&) {
    return HexEncode(AOID);
  }
}

} // namespace zq
