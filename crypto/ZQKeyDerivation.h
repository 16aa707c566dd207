#pragma once

// Password-based key derivation: PBKDF1 and PBKDF2 (RFC 8018 §5), the PKCS#12 derivation
// (RFC 7292 Appendix B.2) and the MD5 derivation OpenSSL uses for legacy PEM encryption. Every
// output lives in wiped memory; iteration counts and lengths come from files and are bounded.

#include <cstdint>

#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmKeyDerivationError, EFerrotypeError);

// Highest iteration count accepted from a file. NSS writes 600,000 today; the cap leaves room
// for growth while keeping a hostile file from holding the caller for hours.
constexpr uint32_t ZQ_MAX_KDF_ITERATIONS = 10000000;
// Longest PBKDF2 output asked of a file (the largest cipher key used is 32 octets).
constexpr size_t ZQ_MAX_PBKDF2_KEY_LENGTH = 256;

// Iteration counts outside 1..ZQ_MAX_KDF_ITERATIONS raise EOmKeyDerivationError.
void CheckIterationCount(int64_t AIterations);

// PBKDF1 over a digest of ZQ_ALGORITHM_DGST_* (MD2, MD5, SHA-1); ALength at most the digest size.
TSecureBytes PBKDF1(int32_t AHashAlgorithm, TByteSpan APassword, TByteSpan ASalt, int64_t AIterations,
                    size_t ALength);

// PBKDF2 with HMAC over the digest AHashAlgorithm (ZQ_ALGORITHM_DGST_SHA1/224/256/384/512, or
// any other with a built-in HMAC).
TSecureBytes PBKDF2(int32_t AHashAlgorithm, TByteSpan APassword, TByteSpan ASalt, int64_t AIterations,
                    size_t ALength);

// The purposes of RFC 7292 B.3.
enum TZQPKCS12KeyPurpose : uint8_t { kpEncryptionKey = 1, kpIV = 2, kpMACKey = 3 };

// RFC 7292 B.2 over AHashAlgorithm (v = its block size). APassword is the formatted password:
// big-endian UCS-2 with its two-octet terminator, or empty for "no password octets at all".
TSecureBytes PKCS12DeriveKey(int32_t AHashAlgorithm, TByteSpan APassword, TByteSpan ASalt,
                             int64_t AIterations, TZQPKCS12KeyPurpose APurpose, size_t ALength);

// OpenSSL's EVP_BytesToKey with MD5 and one pass: D1 = MD5(P || S), Di = MD5(Di-1 || P || S),
// concatenated and cut to ALength. Legacy PEM encryption keys (RFC 1421 headers) come from it.
TSecureBytes PEMDeriveKey(TByteSpan APassword, TByteSpan ASalt, size_t ALength);

} // namespace zq
