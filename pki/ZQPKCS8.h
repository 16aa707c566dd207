#pragma once

// PKCS#8 private-key containers (RFC 5958 / RFC 5208): PrivateKeyInfo and
// EncryptedPrivateKeyInfo, in DER or PEM ("PRIVATE KEY", "ENCRYPTED PRIVATE KEY").

#include <cstdint>
#include <string_view>

#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmPKCS8Error, EFerrotypeError);

constexpr int ERROR_FACILITY_PKCS8 = 0x2300;
constexpr int ZQ_PKCS8_ERROR_OK = 0;
constexpr int ZQ_PKCS8_ERROR_INVALID_ASN_DATA = ERROR_FACILITY_PKCS8 + 1;
constexpr int ZQ_PKCS8_ERROR_INVALID_FORMAT = ERROR_FACILITY_PKCS8 + 2;
constexpr int ZQ_PKCS8_ERROR_UNSUPPORTED_ALGORITHM = ERROR_FACILITY_PKCS8 + 3;
constexpr int ZQ_PKCS8_ERROR_INVALID_PASSWORD = ERROR_FACILITY_PKCS8 + 4;
constexpr int ZQ_PKCS8_ERROR_INVALID_VERSION = ERROR_FACILITY_PKCS8 + 5;
constexpr int ZQ_PKCS8_ERROR_INVALID_PARAMETER = ERROR_FACILITY_PKCS8 + 6;
constexpr int ZQ_PKCS8_ERROR_UNKNOWN = ERROR_FACILITY_PKCS8 + 7;
constexpr int ZQ_PKCS8_ERROR_BUFFER_TOO_SMALL = ERROR_FACILITY_PKCS8 + 8;
constexpr int ZQ_PKCS8_ERROR_NO_PRIVATE_KEY = ERROR_FACILITY_PKCS8 + 9;

// PrivateKeyInfo ::= SEQUENCE { version INTEGER, privateKeyAlgorithm AlgorithmIdentifier,
//   privateKey OCTET STRING, attributes [0] IMPLICIT Attributes OPTIONAL }
class TOmPKCS8PrivateKeyInfo {
public:
  // ZQ_PKCS8_ERROR_OK, _INVALID_ASN_DATA, _INVALID_FORMAT or _INVALID_VERSION.
  int LoadFromBuffer(TByteSpan ABuffer);
  void Clear();

  const TBytes& GetPrivateKeyAlgorithm() const noexcept { return FPrivateKeyAlgorithm; }
  const TBytes& GetPrivateKeyAlgorithmParams() const noexcept { return FPrivateKeyAlgorithmParams; }
  const TSecureBytes& GetPrivateKey() const noexcept { return FPrivateKey; }

private:
  TBytes FPrivateKeyAlgorithm;
  TBytes FPrivateKeyAlgorithmParams;
  TSecureBytes FPrivateKey;
};

// EncryptedPrivateKeyInfo ::= SEQUENCE { encryptionAlgorithm AlgorithmIdentifier, encryptedData OCTET STRING
// }
class TOmPKCS8EncryptedPrivateKeyInfo {
public:
  int LoadFromBuffer(TByteSpan ABuffer);

  const TBytes& GetEncryptionAlgorithm() const noexcept { return FEncryptionAlgorithm; }
  // The whole parameter element (empty when absent).
  const TBytes& GetEncryptionAlgorithmParams() const noexcept { return FEncryptionAlgorithmParams; }
  const TBytes& GetEncryptedData() const noexcept { return FEncryptedData; }

private:
  TBytes FEncryptionAlgorithm;
  TBytes FEncryptionAlgorithmParams;
  TBytes FEncryptedData;
};

class TOmPKCS8PrivateKey {
public:
  // DER or PEM input; APassphrase (UTF-8) decrypts an EncryptedPrivateKeyInfo: PKCS#5 schemes
  // take its UTF-8 octets, then the low 8 bits of each character; PKCS#12 schemes its BMPString.
  int LoadFromBuffer(TByteSpan ABuffer, std::string_view APassphrase);

  const TOmPKCS8PrivateKeyInfo& GetKeyInfo() const noexcept { return FKeyInfo; }
  const TOmPKCS8EncryptedPrivateKeyInfo& GetEncryptedKeyInfo() const noexcept { return FEncryptedKeyInfo; }
  // The PBE algorithm constant that protected the key, ZQ_ALGORITHM_CNT_IDENTITY for a plain one.
  int32_t GetAlgorithm() const noexcept { return FAlgorithm; }
  bool GetUseNewFeatures() const noexcept { return FUseNewFeatures; }

private:
  int LoadDER(TByteSpan ABuffer, std::string_view APassphrase);

  TOmPKCS8PrivateKeyInfo FKeyInfo;
  TOmPKCS8EncryptedPrivateKeyInfo FEncryptedKeyInfo;
  int32_t FAlgorithm = 0;
  bool FUseNewFeatures = false;
};

} // namespace zq
