#pragma once

#include <cstddef>

#include "common/ZQUtils.h"

namespace zq {

// The operations of one curve, behind TOmECCurve: implemented per limb count (and for P-256 with
// its own field) in ZQEC.cpp; ECDSA's nonce generation and signing loop in ZQEC_ECDSA.cpp drive them.
class TOmECCurveOps {
public:
  virtual ~TOmECCurveOps() = default;
  virtual size_t FieldBytes() const noexcept = 0;
  virtual size_t OrderBytes() const noexcept = 0;
  virtual int OrderBits() const noexcept = 0;
  virtual TBytes DecodePoint(TByteSpan APoint) const = 0;
  virtual bool IsValidPrivate(TByteSpan AD) const = 0;
  virtual TBytes PublicFromPrivate(TByteSpan AD) const = 0;
  virtual TBytes Bits2Octets(TByteSpan AData, bool AReduce) const = 0;
  virtual TBytes Int2Octets(TByteSpan AData) const = 0;
  // r, s for a nonce k in [1, n−1]; false when r or s came out zero.
  // AInverseS, when given, receives s⁻¹ mod n (public once s is). ABlinding: BlindingBytes()
  // random octets for the blinding factors, or empty to draw them here.
  virtual bool SignWithNonce(TByteSpan AD, TByteSpan ADigest, TByteSpan AK, TBytes& R, TBytes& S,
                             TBytes* AInverseS, TByteSpan ABlinding) const = 0;
  // The inversion's factor below n and the 64-bit multiple of n added to the nonce.
  size_t BlindingBytes() const noexcept { return OrderBytes() + 8; }
  virtual bool VerifyRaw(TByteSpan AQ, TByteSpan ADigest, TByteSpan R, TByteSpan S) const = 0;
  // VerifyRaw for a signature just made with the key of AQ (a curve may keep state for it), with
  // s⁻¹ as the signing computed it: it is checked against s (s·w = 1) instead of being
  // computed again, and the rest is the full verification.
  virtual bool VerifyOwn(TByteSpan AQ, TByteSpan ADigest, TByteSpan R, TByteSpan S,
                         TByteSpan AInverseS) const = 0;
};

} // namespace zq
