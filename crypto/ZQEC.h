#pragma once

// Elliptic-curve arithmetic and ECDSA over the named prime curves that certificates use:
// NIST P-256, P-384, P-521 (FIPS 186-4 D.1.2) and brainpoolP256r1/P384r1/P512r1 (RFC 5639).
//
// Field and scalar arithmetic run on fixed-width Montgomery numbers; points are projective and
// added with the complete formulas of Renes, Costello and Batina (ePrint 2015/1060), so that no
// input needs a special case. Operations on secrets (the private scalar, the nonce) scan whole
// tables and whole limb widths: their memory access and branches depend only on the curve.
// P-256 has a field of its own (the special form of p in the reduction; MULX/ADX products and
// AVX2 table reads where the processor has them), inverts modulo p and n by the constant-time
// divsteps of Bernstein and Yang (TCHES 2019) rather than by exponentiation, and takes k·G from
// a comb of affine multiples of G, added in Jacobian coordinates with the point at infinity
// handled by masks; its verification, on public values only, runs in Jacobian coordinates over
// wider combs. Signing verifies every signature before returning it; for P-256 the signer's Q
// gets a comb of its own after its second use, which makes that check cheap.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/ZQUtils.h"

namespace zq {

enum TZQECCurveID : int {
  eccP256,
  eccP384,
  eccP521,
  eccBrainpoolP256r1,
  eccBrainpoolP384r1,
  eccBrainpoolP512r1
};

class TOmECCurveOps;

class TOmECCurve {
public:
  // The curve of a named-curve OID (contents octets), or null when it is not one of ours.
  static const TOmECCurve* ByOID(TByteSpan AOID);
  // By the name OpenSSL and Wycheproof use ("secp256r1"/"prime256v1", "brainpoolP256r1", …).
  static const TOmECCurve* ByName(std::string_view AName);
  static const TOmECCurve& Get(TZQECCurveID AID);

  TZQECCurveID GetID() const noexcept { return FID; }
  std::string_view GetName() const noexcept { return FName; }
  const TBytes& GetOID() const noexcept { return FOID; }
  size_t GetFieldBytes() const noexcept;
  size_t GetOrderBytes() const noexcept;
  int GetOrderBits() const noexcept;

  // SEC 1 §2.3.4: decodes an uncompressed (04‖X‖Y) or compressed (02/03‖X) point and checks that
  // it lies on the curve with coordinates below p. Returns the uncompressed form, or an empty
  // array for anything invalid (the point at infinity among them).
  TBytes DecodePoint(TByteSpan APoint) const;
  // AD written at the order's length, by position only (no branch on its value): what an
  // RFC 5915 privateKey holds. Octets beyond that length are dropped; for a valid key they are 0.
  TSecureBytes FixedLengthScalar(TByteSpan AD) const;
  // True when the big-endian number is in [1, n−1].
  bool IsValidPrivate(TByteSpan AD) const;
  // Q = d·G, uncompressed. Raises EFerrotypeError for a d outside [1, n−1].
  TBytes PublicFromPrivate(TByteSpan AD) const;

  // ECDSA (SEC 1 §4.1.3) over a finished digest with the nonce of RFC 6979 §3.2, the HMAC taken
  // with AHashAlgorithm (a ZQ_ALGORITHM_DGST_ constant; 0 picks it by digest length). AExtra is
  // the additional input of RFC 6979 §3.6 (fresh randomness for hedged signatures); empty gives
  // the deterministic nonce. R and S come out as OrderBytes-long big-endian numbers.
  void SignRaw(TByteSpan AD, TByteSpan ADigest, int32_t AHashAlgorithm, TByteSpan AExtra, TBytes& R,
               TBytes& S) const;
  // The DER ECDSA-Sig-Value of a hedged signature, verified against AQ (d·G when AQ is empty)
  // before it is returned. Raises EFerrotypeError when the check fails.
  TBytes Sign(TByteSpan AD, TByteSpan AQ, TByteSpan ADigest, int32_t AHashAlgorithm) const;
  // SEC 1 §4.1.4 with r and s required in [1, n−1] and Q validated.
  bool VerifyRaw(TByteSpan AQ, TByteSpan ADigest, TByteSpan R, TByteSpan S) const;
  // As VerifyRaw, the signature a strict DER ECDSA-Sig-Value.
  bool Verify(TByteSpan AQ, TByteSpan ADigest, TByteSpan ASignature) const;
  // The RFC 6979 nonce that SignRaw would use first (for known-answer tests).
  TBytes GenerateNonce(TByteSpan AD, TByteSpan ADigest, int32_t AHashAlgorithm, TByteSpan AExtra) const;

  TOmECCurve(TZQECCurveID AID, std::string_view AName, TBytes AOID, std::unique_ptr<TOmECCurveOps> AOps);
  ~TOmECCurve();
  TOmECCurve(const TOmECCurve&) = delete;
  TOmECCurve& operator=(const TOmECCurve&) = delete;

private:
  // SignRaw that also gives s⁻¹ mod n, for the check in Sign, and takes the random octets of the
  // first nonce's blinding from ABlinding (drawn when empty).
  void SignRaw(TByteSpan AD, TByteSpan ADigest, int32_t AHashAlgorithm, TByteSpan AExtra, TBytes& R,
               TBytes& S, TBytes* AInverseS, TByteSpan ABlinding) const;

  TZQECCurveID FID;
  std::string_view FName;
  TBytes FOID;
  std::unique_ptr<TOmECCurveOps> FOps;
};

// ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER } (RFC 3279 §2.2.3), written in DER.
TBytes EncodeECDSASignature(TByteSpan R, TByteSpan S);
// Strict DER: minimal lengths and integers, non-negative, nothing after the SEQUENCE. R and S
// come out without leading zero octets.
bool DecodeECDSASignature(TByteSpan ADER, TBytes& R, TBytes& S);

// ECPrivateKey ::= SEQUENCE { version INTEGER { ecPrivkeyVer1(1) }, privateKey OCTET STRING,
//   parameters [0] ECParameters OPTIONAL, publicKey [1] BIT STRING OPTIONAL } (RFC 5915 §3).
// Only named curves are taken as parameters; CurveOID and PublicKey stay empty when absent.
struct TOmECPrivateKey {
  TSecureBytes D;
  TBytes CurveOID;
  TBytes PublicKey;
};
bool DecodeECPrivateKey(TByteSpan ADER, TOmECPrivateKey& AKey);
TSecureBytes EncodeECPrivateKey(const TOmECCurve& ACurve, TByteSpan AD, TByteSpan AQ);

// SubjectPublicKeyInfo with id-ecPublicKey and a named curve (RFC 5480 §2).
TBytes EncodeECPublicKeyInfo(const TOmECCurve& ACurve, TByteSpan AQ);
bool DecodeECPublicKeyInfo(TByteSpan ADER, TBytes& ACurveOID, TBytes& APoint);

// id-ecPublicKey (1.2.840.10045.2.1), contents octets.
const TBytes& ECPublicKeyOID();

namespace internal {
// The P-256 Montgomery products R = A·B·2^−256 (A, B below the modulus, four little-endian
// limbs) on their own, for tests of the kernels against each other: modulo the field prime, or
// the group order when AOrder. AKernel: 0 the portable code, 1 the plain MUL code of x86-64,
// 2 the MULX/ADX code; P256KernelAvailable tells which this build and processor can run.
bool P256KernelAvailable(int AKernel) noexcept;
void P256MontMul(int AKernel, bool AOrder, uint64_t* R, const uint64_t* A, const uint64_t* B);
void P256MontSqr(int AKernel, bool AOrder, uint64_t* R, const uint64_t* A);
// A⁻¹ modulo the field prime or the group order (zero for zero), Montgomery in and out as the
// signer uses it: R = A⁻¹·2^512 mod m for A below m. By the divsteps inversion, or by the
// exponentiation A^(m−2) when AFermat; AKernel 1 or 2 picks the products as above.
void P256MontInv(int AKernel, bool AOrder, bool AFermat, uint64_t* R, const uint64_t* A);
// Makes P-256 take the MULX/ADX and AVX2 code (x86-64) whatever CPUID says: valgrind's virtual
// processor runs ADCX/ADOX but does not report ADX, and the constant-time check under memcheck
// covers that code too. Only before the first use of a curve.
void ForceP256FastCode() noexcept;
} // namespace internal

} // namespace zq
