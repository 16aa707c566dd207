#pragma once

// Password-based encryption of PKCS#5 (RFC 8018): PBES1 with DES or RC2, and PBES2 with PBKDF2
// over HMAC-SHA-1/224/256/384/512 and DES, Triple-DES, RC2 or AES in CBC mode. Also the PBE
// schemes of PKCS#12 (RFC 7292 Appendix C), which PKCS#8 keys and PKCS#12 bags share.

#include <cstdint>
#include <string_view>

#include "common/ZQUtils.h"
#include "crypto/ZQConstants.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmPKCS5Error, EFerrotypeError);
ZQ_DECLARE_ERROR(EOmPKCS5UnsupportedError, EOmPKCS5Error);
ZQ_DECLARE_ERROR(EOmPKCS5InvalidParameterError, EOmPKCS5Error);
ZQ_DECLARE_ERROR(EOmPKCS5InvalidPasswordError, EOmPKCS5Error);

constexpr int ERROR_FACILITY_PKCS5 = 0x1C00;
constexpr int ZQ_PKCS5_ERROR_UNSUPPORTED_ALGORITHM = ERROR_FACILITY_PKCS5 + 1;
constexpr int ZQ_PKCS5_SUPPORTED_COUNT = 7;

class TOmPKCS5PBE {
public:
  // AAlgorithmOID: contents octets of a scheme OID; AParams: the whole parameter element.
  // Raises EOmPKCS5UnsupportedError for a scheme outside the table, a key derivation other than
  // PBKDF2, an unknown PRF or cipher; EOmPKCS5InvalidParameterError for malformed parameters.
  TOmPKCS5PBE(TByteSpan AAlgorithmOID, TByteSpan AParams);

  // Decrypts with the password octets; a wrong padding raises EOmPKCS5InvalidPasswordError.
  TSecureBytes Decrypt(TByteSpan AData, TByteSpan APassword) const;

  int32_t GetAlgorithm() const noexcept { return FAlgorithm; }
  // The key derivation's iteration count.
  int64_t GetIterations() const noexcept { return FIterations; }
  // True for PBES2.
  bool GetUseNewFeatures() const noexcept { return FAlgorithm == ZQ_ALGORITHM_P5_PBES2; }

  static bool IsAlgorithmSupported(TByteSpan AOID);
  static bool IsAlgorithmSupported(int32_t AAlgorithm) noexcept;
  static int32_t GetAlgorithmByOID(TByteSpan AOID);

private:
  int32_t FAlgorithm = 0;
  int32_t FHashAlgorithm = 0;   // PBKDF1 digest or PBKDF2 PRF digest
  int32_t FCipherAlgorithm = 0; // ZQ_ALGORITHM_CNT_*
  size_t FKeyLength = 0;
  int FRC2EffectiveBits = 0;
  TBytes FSalt;
  int64_t FIterations = 0;
  TBytes FIV; // PBES2 only
};

// ---- PKCS#12 PBE (RFC 7292 Appendix C) ----

// True for the five pbeWithSHAAnd... OIDs.
bool IsPKCS12PBEAlgorithm(TByteSpan AOID);
// Decrypts with the PKCS#12 key derivation over SHA-1 and the formatted (BMPString) password.
// Raises EOmPKCS5InvalidParameterError for malformed parameters (salt and iteration count) and
// EOmPKCS5InvalidPasswordError for a wrong padding.
// The iteration count of pkcs-12PbeParams; raises EOmPKCS5InvalidParameterError when malformed.
int64_t PKCS12PBEIterations(TByteSpan AParams);
TSecureBytes PKCS12PBEDecrypt(TByteSpan AAlgorithmOID, TByteSpan AParams, TByteSpan AData,
                              TByteSpan ABMPPassword);

} // namespace zq
