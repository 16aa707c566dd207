#pragma once

// The PKCS#12 reader (RFC 7292): the PFX with its MAC, the AuthenticatedSafe of data and
// encrypted-data ContentInfos (RFC 5652 §4, §8), and the key, shrouded-key, certificate and CRL
// bags inside. Encryption is either a PKCS#12 PBE scheme (Appendix C) or PBES2 (RFC 8018), what
// OpenSSL 3 and NSS write today; the MAC may use SHA-1 or a SHA-2 digest.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmPKCS12Error, EFerrotypeError);

constexpr int ERROR_FACILITY_PKCS12 = 0x1F00;
constexpr int ZQ_PKCS12_ERROR_INVALID_ASN_DATA = ERROR_FACILITY_PKCS12 + 1;
constexpr int ZQ_PKCS12_ERROR_NO_DATA = ERROR_FACILITY_PKCS12 + 2;
constexpr int ZQ_PKCS12_ERROR_INVALID_DATA = ERROR_FACILITY_PKCS12 + 3;
constexpr int ZQ_PKCS12_ERROR_INVALID_VERSION = ERROR_FACILITY_PKCS12 + 4;
constexpr int ZQ_PKCS12_ERROR_INVALID_CONTENT = ERROR_FACILITY_PKCS12 + 5;
constexpr int ZQ_PKCS12_ERROR_INVALID_AUTHENTICATED_SAFE_DATA = ERROR_FACILITY_PKCS12 + 6;
constexpr int ZQ_PKCS12_ERROR_INVALID_MAC_DATA = ERROR_FACILITY_PKCS12 + 7;
constexpr int ZQ_PKCS12_ERROR_INVALID_SAFE_CONTENTS = ERROR_FACILITY_PKCS12 + 8;
constexpr int ZQ_PKCS12_ERROR_INVALID_SAFE_BAG = ERROR_FACILITY_PKCS12 + 9;
constexpr int ZQ_PKCS12_ERROR_INVALID_SHROUDED_KEY_BAG = ERROR_FACILITY_PKCS12 + 10;
constexpr int ZQ_PKCS12_ERROR_UNKNOWN_PBE_ALGORITHM = ERROR_FACILITY_PKCS12 + 11;
constexpr int ZQ_PKCS12_ERROR_INTERNAL_ERROR = ERROR_FACILITY_PKCS12 + 12;
constexpr int ZQ_PKCS12_ERROR_INVALID_PBE_ALGORITHM_PARAMS = ERROR_FACILITY_PKCS12 + 13;
constexpr int ZQ_PKCS12_ERROR_INVALID_CERT_BAG = ERROR_FACILITY_PKCS12 + 14;
constexpr int ZQ_PKCS12_ERROR_UNSUPPORTED_CERTIFICATE_TYPE = ERROR_FACILITY_PKCS12 + 15;
constexpr int ZQ_PKCS12_ERROR_INVALID_PRIVATE_KEY = ERROR_FACILITY_PKCS12 + 16;
constexpr int ZQ_PKCS12_ERROR_INVALID_MAC = ERROR_FACILITY_PKCS12 + 17;
constexpr int ZQ_PKCS12_ERROR_NO_CERTIFICATES = ERROR_FACILITY_PKCS12 + 18;
constexpr int ZQ_PKCS12_ERROR_INVALID_PASSWORD = ERROR_FACILITY_PKCS12 + 19;
constexpr int ZQ_PKCS12_ERROR_BUFFER_TOO_SMALL = ERROR_FACILITY_PKCS12 + 20;
constexpr int ZQ_PKCS12_ERROR_INVALID_CRL_BAG = ERROR_FACILITY_PKCS12 + 21;
constexpr int ZQ_PKCS12_ERROR_UNSUPPORTED_CRL_TYPE = ERROR_FACILITY_PKCS12 + 22;

// OIDs of RFC 7292 §4.2 and Appendix D, as dotted text.
inline constexpr const char* ZQ_OID_KEY_BAG = "1.2.840.113549.1.12.10.1.1";
inline constexpr const char* ZQ_OID_PKCS8_SHROUDED_KEY_BAG = "1.2.840.113549.1.12.10.1.2";
inline constexpr const char* ZQ_OID_CERT_BAG = "1.2.840.113549.1.12.10.1.3";
inline constexpr const char* ZQ_OID_CRL_BAG = "1.2.840.113549.1.12.10.1.4";
inline constexpr const char* ZQ_OID_SECRET_BAG = "1.2.840.113549.1.12.10.1.5";
inline constexpr const char* ZQ_OID_SAFE_CONTENTS_BAG = "1.2.840.113549.1.12.10.1.6";
inline constexpr const char* ZQ_OID_CERT_TYPE_X509 = "1.2.840.113549.1.9.22.1";
inline constexpr const char* ZQ_OID_CRL_TYPE_X509 = "1.2.840.113549.1.9.23.1";
inline constexpr const char* ZQ_OID_LOCAL_KEY_ID = "1.2.840.113549.1.9.21";

// Raises EOmPKCS12Error with the code's message.
[[noreturn]] void RaisePKCS12Error(int ACode);

// Highest number of bags one file may carry; a file is a user's key and a few certificates.
constexpr size_t ZQ_PKCS12_MAX_BAGS = 10000;
// Default bound on the key-derivation iterations of one whole file (MAC, safes and shrouded keys
// together): room for NSS's 600,000 per derivation on a dozen derivations.
constexpr int64_t ZQ_PKCS12_DEFAULT_MAX_TOTAL_ITERATIONS = 10000000;

class TOmPKCS12Message {
public:
  TOmPKCS12Message() = default;
  ~TOmPKCS12Message();
  TOmPKCS12Message(const TOmPKCS12Message&) = delete;
  TOmPKCS12Message& operator=(const TOmPKCS12Message&) = delete;

  // UTF-8 text; kept in wiped memory.
  void SetPassword(std::string_view APassword) { FPassword.assign(APassword.begin(), APassword.end()); }
  // Bound on the key-derivation iterations of one load; past it the load fails as for an
  // iteration count out of range (ZQ_PKCS12_ERROR_INVALID_MAC_DATA or the parameters' error).
  int64_t GetMaxTotalIterations() const noexcept { return FMaxTotalIterations; }
  void SetMaxTotalIterations(int64_t AValue) noexcept { FMaxTotalIterations = AValue; }
  bool GetUseEmptyPasswordWorkaround() const noexcept { return FUseEmptyPasswordWorkaround; }
  void SetUseEmptyPasswordWorkaround(bool AValue) noexcept { FUseEmptyPasswordWorkaround = AValue; }

  // Returns 0 or a ZQ_PKCS12_ERROR_* code; only EOmNonCatchableError escapes.
  int LoadFromBuffer(TByteSpan ABuffer);
  void Clear();

  // Certificates (DER) in load order, and the CRLs.
  const std::vector<TBytes>& GetCertificates() const noexcept { return FCertificates; }
  const std::vector<TBytes>& GetCRLs() const noexcept { return FCRLs; }
  // Three parallel lists, one entry per key bag: the key octets (PKCS#1 RSAPrivateKey for RSA),
  // the key algorithm's parameters and its OID (contents octets).
  const std::vector<TSecureBytes>& GetPrivateKeys() const noexcept { return FPrivateKeys; }
  const std::vector<TBytes>& GetPrivateKeyParams() const noexcept { return FPrivateKeyParams; }
  const std::vector<TBytes>& GetPrivateKeyAlgorithms() const noexcept { return FPrivateKeyAlgorithms; }

  // The key that belongs to certificate ACertIndex (same RSA modulus and exponent, or the same
  // EC public point), or -1.
  int FindKeyForCertificate(size_t ACertIndex) const;

  // MAC data of the last load.
  const TBytes& GetDigestAlgorithm() const noexcept { return FDigestAlgorithm; }
  const TBytes& GetDigestAlgorithmParams() const noexcept { return FDigestAlgorithmParams; }
  const TBytes& GetDigest() const noexcept { return FDigest; }
  const TBytes& GetSalt() const noexcept { return FSalt; }
  int64_t GetIterations() const noexcept { return FIterations; }

private:
  class TLoader;
  friend class TLoader;

  TSecureString FPassword;
  bool FUseEmptyPasswordWorkaround = true;
  int64_t FMaxTotalIterations = ZQ_PKCS12_DEFAULT_MAX_TOTAL_ITERATIONS;
  std::vector<TBytes> FCertificates;
  std::vector<TBytes> FCRLs;
  std::vector<TSecureBytes> FPrivateKeys;
  std::vector<TBytes> FPrivateKeyParams;
  std::vector<TBytes> FPrivateKeyAlgorithms;
  TBytes FDigestAlgorithm;
  TBytes FDigestAlgorithmParams;
  TBytes FDigest;
  TBytes FSalt;
  int64_t FIterations = 0;
};

// True when the public key of a certificate (DER) and a private key (PKCS#8 algorithm OID and
// key octets) belong together: RSA modulus and exponent, or the EC public point when the key
// carries it.
bool PrivateKeyMatchesCertificate(TByteSpan ACertificate, TByteSpan AKeyAlgorithm, TByteSpan AKey);

// True when ABuffer is structurally a PFX (version 3 and an id-data or id-signedData authSafe),
// decided without a password.
bool IsPKCS12Structure(TByteSpan ABuffer);

} // namespace zq
