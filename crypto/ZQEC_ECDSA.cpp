// ECDSA over the curves of ZQEC.cpp (SEC 1 §4.1.3, §4.1.4) with the nonces of RFC 6979.
#include "crypto/ZQEC.h"

#include <initializer_list>

#include "common/ZQRandom.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/internal/ZQECCurveOps.h"

namespace zq {

namespace {

// A hash id among the five listed decides alone, whatever the digest length; for other ids the
// length picks the MAC. An unlisted id with a 48-byte digest gives HMAC-SHA384, while 32 bytes and
// every other unlisted length fall through to HMAC-SHA256.
int HMACByHash(int32_t AHash, size_t ADigestSize) {
  switch (AHash) {
  case ZQ_ALGORITHM_DGST_SHA1:
    return ZQ_ALGORITHM_MAC_HMACSHA1;
  case ZQ_ALGORITHM_DGST_SHA224:
    return ZQ_ALGORITHM_MAC_HMACSHA224;
  case ZQ_ALGORITHM_DGST_SHA256:
    return ZQ_ALGORITHM_MAC_HMACSHA256;
  case ZQ_ALGORITHM_DGST_SHA384:
    return ZQ_ALGORITHM_MAC_HMACSHA384;
  case ZQ_ALGORITHM_DGST_SHA512:
    return ZQ_ALGORITHM_MAC_HMACSHA512;
  default:
    break;
  }
  switch (ADigestSize) {
  case 20:
    return ZQ_ALGORITHM_MAC_HMACSHA1;
  case 28:
    return ZQ_ALGORITHM_MAC_HMACSHA224;
  case 48:
    return ZQ_ALGORITHM_MAC_HMACSHA384;
  case 64:
    return ZQ_ALGORITHM_MAC_HMACSHA512;
  default:
    return ZQ_ALGORITHM_MAC_HMACSHA256;
  }
}

// The parts are fed in order with nothing between them, so the result is the HMAC of their
// concatenation. An empty part adds nothing.
TBytes HMAC(int AMac, TByteSpan AKey, std::initializer_list<TByteSpan> AParts) {
  TOmHMACKeyMaterial Key(AKey);
  TOmBuiltInHashFunction H(AMac, &Key);
  for (auto P : AParts) H.Update(P.data(), P.size());
  return H.Finish();
}

} // namespace

namespace {

// RFC 6979 §3.2 as a generator: each call to Next gives the next candidate k.
class TNonceGenerator {
public:
  // Runs the set-up of RFC 6979 §3.2 (steps b to g), leaving FK and FV ready for Next. AOps is
  // kept by reference and has to outlive the generator.
  TNonceGenerator(const TOmECCurveOps& AOps, TByteSpan AD, TByteSpan ADigest, int32_t AHash, TByteSpan AExtra)
      : FOps(AOps), FMac(HMACByHash(AHash, ADigest.size())) {
    TBytes X = FOps.Int2Octets(AD);
    TBytes H = FOps.Bits2Octets(ADigest, true);
    // FK and FV take the length of the MAC's output, which need not equal the length of ADigest.
    size_t HLen = size_t(TOmBuiltInHashFunction::GetDigestSizeBits(FMac) / 8);
    FV.assign(HLen, 0x01);
    FK.assign(HLen, 0x00);
    const uint8_t Zero = 0, One = 1;
    // FK is both key and target here: the HMAC is complete before the assignment replaces it.
    // AExtra goes last, as in RFC 6979 §3.6; when it is empty the nonce depends on key and digest
    // alone.
    FK = HMAC(FMac, FK, {FV, {&Zero, 1}, X, H, AExtra});
    FV = HMAC(FMac, FK, {FV});
    FK = HMAC(FMac, FK, {FV, {&One, 1}, X, H, AExtra});
    FV = HMAC(FMac, FK, {FV});
    SecureZero(X);
  }
  ~TNonceGenerator() {
    SecureZero(FK);
    SecureZero(FV);
  }

  TBytes Next() {
    // The update that follows a rejected candidate is put off until another one is requested, so
    // the first call skips it.
    if (FStarted) {
      const uint8_t Zero = 0;
      FK = HMAC(FMac, FK, {FV, {&Zero, 1}});
      FV = HMAC(FMac, FK, {FV});
    }
    FStarted = true;
    TBytes T;
    // Whole HMAC blocks are collected until they cover the order. A 521-bit order with 32-byte
    // blocks needs three, since two give 512 bits.
    while (T.size() * 8 < size_t(FOps.OrderBits())) {
      FV = HMAC(FMac, FK, {FV});
      Append(T, FV);
    }
    TBytes K = FOps.Bits2Octets(T, false);
    SecureZero(T);
    return K;
  }

private:
  const TOmECCurveOps& FOps;
  int FMac;
  TBytes FK, FV;
  bool FStarted = false;
};

} // namespace

// Next does not check its candidate's range, so the loop asks again until IsValidPrivate accepts
// one.
TBytes TOmECCurve::GenerateNonce(TByteSpan AD, TByteSpan ADigest, int32_t AHashAlgorithm,
                                 TByteSpan AExtra) const {
  TNonceGenerator Gen(*FOps, AD, ADigest, AHashAlgorithm, AExtra);
  for (;;) {
    TBytes K = Gen.Next();
    if (IsValidPrivate(K)) return K;
  }
}

void TOmECCurve::SignRaw(TByteSpan AD, TByteSpan ADigest, int32_t AHashAlgorithm, TByteSpan AExtra, TBytes& R,
                         TBytes& S) const {
  SignRaw(AD, ADigest, AHashAlgorithm, AExtra, R, S, nullptr, {});
}

// The key is checked before any nonce is derived. The loop ends when SignWithNonce succeeds too,
// because ECDSA needs a new nonce if r or s comes out zero.
void TOmECCurve::SignRaw(TByteSpan AD, TByteSpan ADigest, int32_t AHashAlgorithm, TByteSpan AExtra, TBytes& R,
                         TBytes& S, TBytes* AInverseS, TByteSpan ABlinding) const {
  if (!IsValidPrivate(AD)) throw EFerrotypeError("Invalid EC private key");
  TNonceGenerator Gen(*FOps, AD, ADigest, AHashAlgorithm, AExtra);
  for (;;) {
    TBytes K = Gen.Next();
    // Rejection sampling (RFC 6979 §3.2 h.3): whether a candidate is out of range is all that
    // this branch reveals, and it says nothing about the candidate finally used.
    bool Usable = IsValidPrivate(K) && FOps->SignWithNonce(AD, ADigest, K, R, S, AInverseS, ABlinding);
    ABlinding = {}; // a further candidate draws its own
    SecureZero(K);
    if (Usable) return;
  }
}

TBytes TOmECCurve::Sign(TByteSpan AD, TByteSpan AQ, TByteSpan ADigest, int32_t AHashAlgorithm) const {
  // One draw for the hedging input and the blinding.
  TSecureBytes Random(GetOrderBytes() + FOps->BlindingBytes());
  TOmRandom::Default().Generate(Random.data(), Random.size());
  // With a 32-byte order, bytes 0 to 31 of Random become the extra nonce input and the rest the
  // blinding. Both spans point into Random, which must therefore live until SignRaw returns.
  const TByteSpan Extra = TByteSpan(Random).first(GetOrderBytes());
  TBytes R, S, InverseS;
  SignRaw(AD, ADigest, AHashAlgorithm, Extra, R, S, &InverseS, TByteSpan(Random).subspan(GetOrderBytes()));
  // A caller that passes AQ saves deriving the public key again; it is then the key the new
  // signature is checked against.
  TBytes Q = AQ.empty() ? PublicFromPrivate(AD) : TBytes(AQ.begin(), AQ.end());
  // A fault during signing can leak the key through the signature it spoils: release nothing
  // that does not verify.
  if (!FOps->VerifyOwn(Q, ADigest, R, S, InverseS))
    throw EFerrotypeError("ECDSA signature failed its own verification");
  return EncodeECDSASignature(R, S);
}

bool TOmECCurve::VerifyRaw(TByteSpan AQ, TByteSpan ADigest, TByteSpan R, TByteSpan S) const {
  return FOps->VerifyRaw(AQ, ADigest, R, S);
}

// A signature that is not well-formed DER counts as a failed verification, not as an exception.
bool TOmECCurve::Verify(TByteSpan AQ, TByteSpan ADigest, TByteSpan ASignature) const {
  TBytes R, S;
  if (!DecodeECDSASignature(ASignature, R, S)) return false;
  return VerifyRaw(AQ, ADigest, R, S);
}

} // namespace zq
