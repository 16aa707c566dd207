#pragma once

// RSA primitives over byte buffers (RFC 8017): PKCS#1 v1.5 signatures and encryption, raw
// exponentiation, RSASSA-PSS, RSAES-OAEP, key validation and generation, and the DER forms of
// RSA keys. The functions know nothing of certificates or providers: a signature is computed over
// exactly the bytes the caller passes (a digest or a DigestInfo). Numbers are unsigned big-endian.
//
// Buffer convention: a function writing into a caller's buffer takes (buffer, in/out size). With
// no buffer or too small a size it stores the size needed and returns false without raising.
//
// Private-key operations use the Chinese remainder theorem with fixed-width, constant-time
// Montgomery exponentiation, are always blinded, and every result is checked against the public
// key before it is returned, so a computation fault never releases a signature that would reveal
// the key.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/ZQSharedResource.h"
#include "common/ZQUtils.h"
#include "crypto/ZQMath.h"

namespace zq {

// Moduli accepted by key import (bits).
constexpr int ZQ_RSA_MIN_MODULUS_BITS = 512;
constexpr int ZQ_RSA_MAX_MODULUS_BITS = 24576;
// A blinding pair is squared after each use and drawn anew after this many uses.
constexpr int ZQ_RSA_BLINDING_REDRAW_INTERVAL = 1024;

constexpr int ZQ_RSA_ERROR_ANTI_TIMING_NOT_INITIALIZED = 514;

class TOmRSAPrivateKey;

// Blinding state of one RSA key, shared by the threads signing with it. The pair (VI, VF) with
// VI = (VF⁻¹)^e mod n is prepared on first use, squared after every use and drawn anew every
// ZQ_RSA_BLINDING_REDRAW_INTERVAL uses; it is never (1, 1). It also keeps the key's precomputed
// CRT and Montgomery constants, so repeated signatures with the same key blob parse nothing.
class TOmRSAAntiTimingParams {
public:
  TOmRSAAntiTimingParams();
  ~TOmRSAAntiTimingParams();
  TOmRSAAntiTimingParams(const TOmRSAAntiTimingParams&) = delete;
  TOmRSAAntiTimingParams& operator=(const TOmRSAAntiTimingParams&) = delete;

  void Init(TByteSpan AModulus, TByteSpan APublicExponent);
  void Reset();
  // The pair for the next private operation (plain numbers). Raises EFerrotypeError 514 "Anti
  // timing attack parameters are not initialized" before Init.
  void GetNextBlindingPair(TLInt& VI, TLInt& VF);

  bool GetInitialized() const noexcept { return FInitialized; }
  bool GetPrepared() const noexcept { return FPrepared; }

  // For the private operations: the next pair in Montgomery form modulo n (GetLimbs() limbs
  // each), under the lock. False when the parameters were set up for another modulus.
  bool NextPairMont(const TOmMontgomery& AModN, uint64_t* AVI, uint64_t* AVF);
  // The precomputed key for ABlob, built on first use and kept while the blob stays the same.
  std::shared_ptr<const TOmRSAPrivateKey> GetKey(TByteSpan ABlob);

private:
  void PrepareBlindingPair(const TOmMontgomery& AModN);
  void UpdateBlindingPair(const TOmMontgomery& AModN);

  PLInt FVI; // Montgomery form modulo n
  PLInt FVF;
  TBytes FModulus;
  TBytes FPublicExponent;
  bool FInitialized = false;
  bool FPrepared = false;
  int FUses = 0;
  TOmSharedResource FSharedResource;
  std::shared_ptr<const TOmRSAPrivateKey> FKey;
  TSecureBytes FKeyBlob;
};

// An RSA private key in CRT form with its Montgomery constants, ready for private operations.
// Built from the DER RSAPrivateKey; holds no heap memory of its own and wipes itself when destroyed.
class TOmRSAPrivateKey {
public:
  TOmRSAPrivateKey() = default;
  // Wipes the secret parts.
  ~TOmRSAPrivateKey();
  TOmRSAPrivateKey(const TOmRSAPrivateKey&) = delete;
  TOmRSAPrivateKey& operator=(const TOmRSAPrivateKey&) = delete;
  // False when the blob is not an RSAPrivateKey with all nine members and sane values.
  bool Load(TByteSpan ABlob);
  // Modulus length in bytes (without leading zeros) and in bits.
  size_t GetModulusSize() const noexcept { return FK; }
  size_t GetModulusBits() const noexcept { return FBits; }
  const TOmMontgomery& GetModN() const noexcept { return FModN; }
  uint64_t GetPublicExponent() const noexcept { return FE; }
  // True when (AModulus, APublicExponent) is this key's public key. PrivateOp checks every result
  // with that key, so a signature it returns verifies under it.
  bool HasPublicKey(TByteSpan AModulus, TByteSpan APublicExponent) const;

  // AOut = AIn^d mod n, both exactly GetModulusSize() bytes; AIn must be below n. Blinded with
  // the pair from AParams, or with a pair drawn for this call. False when the input is out of
  // range or the result fails the check s^e ≡ m (mod n).
  bool PrivateOp(const uint8_t* AIn, uint8_t* AOut, TOmRSAAntiTimingParams* AParams) const;

private:
  size_t FK = 0, FBits = 0;
  uint64_t FE = 0;
  TOmMontgomery FModN, FModP, FModQ;
  std::array<uint64_t, TOmMontgomery::MaxLimbs / 2> FDP{}, FDQ{}, FQ{}, FQInvMont{};
};

// ---- PKCS#1 v1.5 (RFC 8017 §8.2, §7.2) ----

bool Sign(const void* AInput, size_t AInputSize, const void* AKeyBlob, size_t AKeyBlobSize, void* AOutput,
          size_t& AOutputSize, TOmRSAAntiTimingParams* AParams);
// RSASSA-PKCS1-v1_5-VERIFY (RFC 8017 §8.2.2): the signature must be exactly k bytes and below n,
// and the whole recovered block must equal the one built from the expected bytes.
bool ValidateSignature(const void* AExpected, size_t AExpectedSize, const void* AModulus, size_t AModulusSize,
                       const void* APublicExponent, size_t APublicExponentSize, const void* ASignature,
                       size_t ASignatureSize);
bool ValidateSignature(const void* AExpected, size_t AExpectedSize, const void* AKeyBlob, size_t AKeyBlobSize,
                       const void* ASignature, size_t ASignatureSize);
// The bytes under block type 1 padding; empty when the padding is wrong.
TBytes ExtractSignedData(const void* ASignature, size_t ASignatureSize, const void* AModulus,
                         size_t AModulusSize, const void* APublicExponent, size_t APublicExponentSize);
bool Encrypt(const void* AInput, size_t AInputSize, const void* AModulus, size_t AModulusSize,
             const void* APublicExponent, size_t APublicExponentSize, void* AOutput, size_t& AOutputSize);
bool Decrypt(const void* AInput, size_t AInputSize, const void* AKeyBlob, size_t AKeyBlobSize, void* AOutput,
             size_t& AOutputSize, TOmRSAAntiTimingParams* AParams);

// ---- raw operations ----

// x^d mod n through the CRT key, output exactly k bytes.
bool PerformExponentiation(const void* AInput, size_t AInputSize, const void* AKeyBlob, size_t AKeyBlobSize,
                           void* AOutput, size_t& AOutputSize, TOmRSAAntiTimingParams* AParams);
// x^e mod n for a public (or any non-secret) exponent, output exactly k bytes.
bool PerformExponentiation(const void* AInput, size_t AInputSize, const void* AModulus, size_t AModulusSize,
                           const void* AExponent, size_t AExponentSize, void* AOutput, size_t& AOutputSize);
// RSASP1 and RSAVP1 (RFC 8017 §5.2): the representative must be below n.
bool SignRSASP1(TByteSpan AMessage, TByteSpan AKeyBlob, TBytes& ASignature, TOmRSAAntiTimingParams* AParams);
bool VerifyRSAVP1(TByteSpan ASignature, TByteSpan AModulus, TByteSpan APublicExponent, TBytes& AMessage);

// ---- PSS and OAEP (RFC 8017 §8.1, §9.1, §7.1, B.2.1) ----

// MGF1 over the digest AHashAlgorithm (a ZQ_ALGORITHM_DGST_* constant).
TBytes MGF1(TByteSpan ASeed, size_t ALength, int32_t AHashAlgorithm);
// EMSA-PSS-ENCODE of a message digest for a modulus of AModBits bits, with a random salt.
bool EncodePSS(TByteSpan AHash, int32_t AHashAlgorithm, size_t ASaltSize, size_t AModBits, TBytes& AEncoded);
bool SignPSS(TByteSpan AHash, int32_t AHashAlgorithm, size_t ASaltSize, TByteSpan AKeyBlob, void* AOutput,
             size_t& AOutputSize, TOmRSAAntiTimingParams* AParams);
bool VerifyPSS(TByteSpan AHash, int32_t AHashAlgorithm, size_t ASaltSize, TByteSpan AModulus,
               TByteSpan APublicExponent, TByteSpan ASignature);
bool EncryptOAEP(TByteSpan AInput, TByteSpan ALabel, int32_t AHashAlgorithm, TByteSpan AModulus,
                 TByteSpan APublicExponent, void* AOutput, size_t& AOutputSize);
bool DecryptOAEP(TByteSpan AInput, TByteSpan ALabel, int32_t AHashAlgorithm, TByteSpan AKeyBlob,
                 void* AOutput, size_t& AOutputSize, TOmRSAAntiTimingParams* AParams);

// ---- keys ----

// The members of an RSA key as unsigned big-endian numbers.
struct TOmRSAKeyParts {
  TBytes N, E, D, P, Q, DP, DQ, QInv;
  ~TOmRSAKeyParts();
};

// Reads an RSAPrivateKey: a SEQUENCE of 4 to 9 primitive INTEGERs, version 0 first. With three
// members (n, e, d) the CRT parts stay empty. False for anything else.
bool DecodePrivateKey(TByteSpan AKeyBlob, TOmRSAKeyParts& AParts);
// Writes an RSAPrivateKey; with empty CRT parts only version, n, e and d are written.
TBytes EncodePrivateKey(const TOmRSAKeyParts& AParts);
// The bare RSAPublicKey or, with ASubjectPublicKeyInfo, the SubjectPublicKeyInfo form.
TBytes EncodePublicKey(TByteSpan AModulus, TByteSpan APublicExponent, bool ASubjectPublicKeyInfo);
// Reads either form (chosen by ASubjectPublicKeyInfo); false when it does not decode.
bool DecodePublicKey(TByteSpan ABlob, TBytes& AModulus, TBytes& APublicExponent, bool ASubjectPublicKeyInfo);
// n odd with ZQ_RSA_MIN_MODULUS_BITS..ZQ_RSA_MAX_MODULUS_BITS bits; e odd with 3 ≤ e < 2^64.
bool CheckPublicKey(TByteSpan AModulus, TByteSpan APublicExponent) noexcept;
// All nine members, p and q prime, n = p·q, e·d ≡ 1 mod lcm(p−1, q−1) or mod (p−1)(q−1), and the
// CRT members consistent.
bool IsValidKey(TByteSpan AKeyBlob);
// A new key of ABits bits with e = 65537; false when ABits is out of range.
bool Generate(int ABits, TOmRSAKeyParts& AParts, TBytes& AKeyBlob);
// A number's bytes as DER INTEGER content (minimal, with a 0x00 before a set top bit).
TBytes FormatIntegerValue(TByteSpan AValue);

} // namespace zq
