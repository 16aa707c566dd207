#pragma once

// The X.509 certificate (ITU-T X.509, RFC 5280, versions 1 to 3): parsed from its DER encoding,
// kept octet for octet, with its names, extensions and key material (the public key, and a
// private key or a link to a key held elsewhere when one was attached).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asn1/ZQASN1Tree.h"
#include "common/ZQUtils.h"
#include "crypto/ZQPublicKeyCrypto.h"
#include "pki/ZQAlgorithmIdentifier.h"
#include "pki/ZQRDN.h"
#include "pki/ZQX509Ext.h"

namespace zq {

class TStream;

ZQ_DECLARE_ERROR(EOmCertificateError, EFerrotypeError);
ZQ_DECLARE_ERROR(EOmX509Error, EFerrotypeError);

constexpr int ERROR_FACILITY_X509 = 0x5000;
constexpr int ZQ_X509_ERROR_INVALID_PVK_FILE = 20481;
constexpr int ZQ_X509_ERROR_INVALID_PASSWORD = 20482;
constexpr int ZQ_X509_ERROR_NO_PRIVATE_KEY = 20483;
constexpr int ZQ_X509_ERROR_UNSUPPORTED_ALGORITHM = 20484;
constexpr int ZQ_X509_ERROR_INVALID_PRIVATE_KEY = 20485;
constexpr int ZQ_X509_ERROR_INTERNAL_ERROR = 20486;
constexpr int ZQ_X509_ERROR_BUFFER_TOO_SMALL = 20487;
constexpr int ZQ_X509_ERROR_NO_CERTIFICATE = 20488;
constexpr int ZQ_X509_ERROR_UNRECOGNIZED_FORMAT = 20489;
constexpr int ZQ_X509_ERROR_EMPTY_ISSUER = 20490;
constexpr int ZQ_X509_ERROR_EMPTY_SUBJECT = 20491;
constexpr int ZQ_X509_ERROR_BLOB_SIZE_TOO_SMALL = 20492;
constexpr int ZQ_X509_ERROR_INVALID_TBS_CERTIFICATE = 20493;
constexpr int ZQ_X509_ERROR_CERTIFICATE_TOO_LONG = 20494;
constexpr int ZQ_X509_ERROR_INVALID_KEY_MATERIAL = 20495;
constexpr int ZQ_X509_ERROR_INVALID_PUBKEY_PARAMS = 20496;
constexpr int ZQ_X509_ERROR_CANT_SET_FRIENDLY_NAME = 20497;
constexpr int ZQ_X509_ERROR_UNSUPPORTED_KEY_TYPE = 20498;
constexpr int ZQ_X509_ERROR_FAILED_TO_CLONE_CONTEXT = 20499;

constexpr size_t ZQ_MAX_CERT_LENGTH = 32768;
constexpr size_t ZQ_CERT_BUFFER_SIZE = 4096;

// Where the private key lives (0: with the certificate).
constexpr uint32_t BT_WINDOWS = 1;
constexpr uint32_t BT_PKCS11 = 2;
constexpr uint32_t BT_WAB = 4;
constexpr uint32_t BT_OUTLOOK = 8;
constexpr uint32_t BT_FILE = 16;
constexpr uint32_t BT_APPLE = 32;

// A serial number whose first octet has the top bit set gets a 0x00 in front (see NegativeSerial).
extern bool NegativeSerialWorkaround;

enum TZQCertFileFormat : uint8_t { cfUnknown = 0, cfDER = 1, cfPEM = 2, cfPFX = 3, cfSPC = 4 };

// The common attributes of a name as text.
struct TName {
  std::string Country, StateOrProvince, Locality, Organization, OrganizationUnit, CommonName, EMailAddress;
};

struct TValidity {
  double NotBefore = 0;
  double NotAfter = 0;
};

struct TOmSubjectPublicKeyInfo {
  std::unique_ptr<TOmAlgorithmIdentifier> Algorithm;
  // The BIT STRING content as encoded: the unused-bits octet, then the key.
  TBytes RawData;
  // The DER of the whole SubjectPublicKeyInfo.
  TBytes FullData;
  int32_t GetPublicKeyAlgorithm() const noexcept {
    return Algorithm ? Algorithm->GetAlgorithm() : ZQ_ALGORITHM_UNKNOWN;
  }
};

struct TOmTBSCertificate {
  uint8_t Version = 1;
  TBytes SerialNumber;
  std::unique_ptr<TOmAlgorithmIdentifier> SignatureIdentifier;
  TValidity Validity;
  TOmSubjectPublicKeyInfo SubjectPublicKeyInfo;
  TBytes IssuerUniqueID;
  TBytes SubjectUniqueID;
  void Clear();
};

// Base of the certificate storages, which a certificate refers to (not owns).
class TOmBaseCertStorage {
public:
  virtual ~TOmBaseCertStorage() = default;
};

class TOmX509CertificateChain;

class TOmX509Certificate {
public:
  // The key material made for a loaded certificate lives in AProvider when given, else in the
  // default provider of AManager (or of the default manager).
  explicit TOmX509Certificate(TOmCustomCryptoProviderManager* AManager = nullptr,
                              TOmCustomCryptoProvider* AProvider = nullptr);
  ~TOmX509Certificate();
  TOmX509Certificate(const TOmX509Certificate&) = delete;
  TOmX509Certificate& operator=(const TOmX509Certificate&) = delete;

  // Parses one certificate (DER, or Base64 of DER); octets after it are ignored. On failure the
  // certificate is left empty and EOmCertificateError 20493 (structure), EOmX509Error 20494 (too
  // long) or EOmAlgorithmIdentifierError (signature algorithm) is raised.
  void LoadFromBuffer(TByteSpan ABuffer);
  void LoadFromBuffer(const void* ABuffer, size_t ASize) {
    LoadFromBuffer(TByteSpan(static_cast<const uint8_t*>(ABuffer), ASize));
  }
  // ACount octets from the stream's position, 0 = to the end.
  void LoadFromStream(TStream& AStream, int64_t ACount = 0);
  // The first block labelled CERTIFICATE (or X509 CERTIFICATE): 0, or
  // the PEM decoder's result code (PEM_DECODE_RESULT_INVALID_FORMAT when there is none).
  int LoadFromBufferPEM(TByteSpan ABuffer, std::string_view APassPhrase = {});
  // The private key of a PEM file (RSA PRIVATE KEY, DSA/DH/EC PRIVATE KEY, PRIVATE KEY or
  // ENCRYPTED PRIVATE KEY) for this certificate: 0, the PEM or PKCS#8 decoder's code, or
  // ZQ_X509_ERROR_INVALID_PRIVATE_KEY when the key does not belong to this certificate or cannot
  // be loaded. The certificate's key material is left unchanged on failure.
  int LoadKeyFromBufferPEM(TByteSpan ABuffer, std::string_view APassPhrase = {});
  // A PKCS#12 file: 0 or the ZQ_PKCS12_ERROR_* code (nothing loaded). With several certificates
  // the one whose private key is in the file is taken; EOmCertificateError 20488 when the file
  // has no certificate. A key that matches but cannot be loaded is ZQ_X509_ERROR_INVALID_PRIVATE_KEY.
  int LoadFromBufferPFX(TByteSpan ABuffer, std::string_view APassword = {});
  // Two-call output of the encoding.
  bool SaveToBuffer(void* ABuffer, size_t& ASize) const;
  static TZQCertFileFormat DetectCertFileFormat(TByteSpan ABuffer);
  // The octets from the stream's position to its end; the position is kept.
  static TZQCertFileFormat DetectCertFileFormat(TStream& AStream);
  static TZQCertFileFormat DetectCertFileFormat(const std::string& AFileName);
  // LoadFromBufferPEM / LoadFromBufferPFX over ACount octets from the stream's position (0 = to
  // its end), read into wiped memory; and over a whole file.
  int LoadFromStreamPEM(TStream& AStream, std::string_view APassPhrase = {}, int64_t ACount = 0);
  int LoadFromStreamPFX(TStream& AStream, std::string_view APassword = {}, int64_t ACount = 0);
  int LoadFromFilePEM(const std::string& AFileName, std::string_view APassPhrase = {});
  int LoadFromFilePFX(const std::string& AFileName, std::string_view APassword = {});

  // The private key as raw (PKCS#1) octets: two calls; false without an exportable secret key.
  bool SaveKeyToBuffer(void* ABuffer, size_t& ASize) const;
  // Replaces the secret part of the key material from raw key octets (PKCS#1 or PKCS#8).
  void LoadKeyFromBuffer(TByteSpan ABuffer);
  // Attaches key material made elsewhere (a PKCS#12 key, a key held by a system store).
  void SetKeyMaterial(std::unique_ptr<TOmPublicKeyMaterial> AKeyMaterial);

  bool IsEmpty() const noexcept { return FAllSize == 0; }
  uint8_t GetVersion() const noexcept { return FTBS.Version; }
  const TBytes& GetSerialNumber() const noexcept { return FTBS.SerialNumber; }
  bool GetNegativeSerial() const noexcept { return FNegativeSerial; }
  double GetValidFrom() const noexcept { return FTBS.Validity.NotBefore; }
  double GetValidTo() const noexcept { return FTBS.Validity.NotAfter; }
  const TName& GetIssuerName() const noexcept { return FIssuerName; }
  const TName& GetSubjectName() const noexcept { return FSubjectName; }
  const TOmRelativeDistinguishedName& GetIssuerRDN() const noexcept { return FIssuerRDN; }
  const TOmRelativeDistinguishedName& GetSubjectRDN() const noexcept { return FSubjectRDN; }
  const TOmCertificateExtensions& GetExtensions() const noexcept { return FExtensions; }
  const TOmTBSCertificate& GetTBSCertificate() const noexcept { return FTBS; }
  // The outer signatureAlgorithm constant (0x7FFF without one) and identifier.
  int32_t GetSignatureAlgorithm() const noexcept;
  const TOmAlgorithmIdentifier* GetSignatureAlgorithmIdentifier() const noexcept {
    return FSignatureAlgorithm.get();
  }
  int32_t GetPublicKeyAlgorithm() const noexcept { return FTBS.SubjectPublicKeyInfo.GetPublicKeyAlgorithm(); }
  const TOmAlgorithmIdentifier* GetPublicKeyAlgorithmIdentifier() const noexcept {
    return FTBS.SubjectPublicKeyInfo.Algorithm.get();
  }
  int GetPublicKeySize() const;
  const TBytes& GetSignatureValue() const noexcept { return FSignatureValue; }
  TByteSpan GetCertificateBinary() const noexcept { return TByteSpan(FData.data(), FAllSize); }
  size_t GetCertificateSize() const noexcept { return FAllSize; }
  size_t GetTBSOffset() const noexcept { return FCertificateOffset; }
  size_t GetTBSSize() const noexcept { return FCertificateSize; }
  const TBytes& GetFullPublicKeyInfo() const noexcept { return FTBS.SubjectPublicKeyInfo.FullData; }
  const TBytes& GetPublicKeyBlob() const noexcept { return FPublicKeyBlob; }
  // False unless the key material is RSA.
  bool GetRSAParams(TBytes& AModulus, TBytes& APublicExponent) const;
  TOmPublicKeyMaterial* GetKeyMaterial() const noexcept { return FKeyMaterial.get(); }
  bool PrivateKeyExists() const;
  bool PrivateKeyExtractable() const;
  bool IsKeyValid() const;
  bool CanSign() const noexcept;
  bool CanEncrypt() const noexcept;
  bool SelfSigned() const;
  // The signature of this certificate verifies with AIssuer's public key: signatureAlgorithm and
  // the tbsCertificate's signature field are the same (RFC 5280 §4.1.1.2), and the signature
  // covers the tbsCertificate octets as encoded. Names and validity are not looked at.
  bool VerifySignedBy(const TOmX509Certificate& AIssuer) const;

  // Equal size, serial number, validity, SHA-1 of the encoding and names.
  bool Equals(const TOmX509Certificate& AOther) const;
  // The to-be-signed parts are the same octets.
  bool SameCertificate(const TOmX509Certificate& AOther) const;
  TBytes GetHashSHA1() const;
  TBytes GetHashMD5() const;
  TBytes GetCertificateHash(int32_t AAlgorithm) const;

  // ADest loads this certificate's encoding and gets a clone of the key material; without
  // ACopyPrivateKey the clone's secret part is cleared.
  void Clone(TOmX509Certificate& ADest, bool ACopyPrivateKey) const;
  void Clone(TOmX509Certificate& ADest, TOmCustomCryptoProvider* AProvider) const;

  bool GetStrictMode() const noexcept { return FStrictMode; }
  void SetStrictMode(bool AValue) noexcept { FStrictMode = AValue; }
  bool GetIgnoreVersion() const noexcept { return FIgnoreVersion; }
  void SetIgnoreVersion(bool AValue) noexcept { FIgnoreVersion = AValue; }
  bool GetReportErrorOnPartialLoad() const noexcept { return FReportErrorOnPartialLoad; }
  void SetReportErrorOnPartialLoad(bool AValue) noexcept { FReportErrorOnPartialLoad = AValue; }
  bool GetUseUTF8() const noexcept { return FUseUTF8; }
  void SetUseUTF8(bool AValue) noexcept { FUseUTF8 = AValue; }
  uint8_t GetErrorCode() const noexcept { return FErrorCode; }
  TOmCustomCryptoProvider* GetCryptoProvider() const noexcept { return FCryptoProvider; }
  void SetCryptoProvider(TOmCustomCryptoProvider* AValue) noexcept { FCryptoProvider = AValue; }
  TOmCustomCryptoProviderManager* GetCryptoProviderManager() const noexcept { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TOmCustomCryptoProviderManager* AValue) noexcept {
    FCryptoProviderManager = AValue;
  }
  uint32_t GetBelongsTo() const noexcept { return FBelongsTo; }
  void SetBelongsTo(uint32_t AValue) noexcept { FBelongsTo = AValue; }
  const std::string& GetStorageName() const noexcept { return FStorageName; }
  void SetStorageName(std::string AValue) { FStorageName = std::move(AValue); }
  TOmX509CertificateChain* GetChain() const noexcept { return FChain; }
  void SetChain(TOmX509CertificateChain* AValue) noexcept { FChain = AValue; }
  TOmBaseCertStorage* GetCertStorage() const noexcept { return FCertStorage; }
  void SetCertStorage(TOmBaseCertStorage* AValue) noexcept { FCertStorage = AValue; }
  // The system store's reference to this certificate (0 for none), held by the key material:
  // a key held by the system signs through it. SetCertHandle hands the reference over.
  uint64_t GetCertHandle() const;
  void SetCertHandle(uint64_t AValue);
  // The name the system store gives the certificate (its database nickname).
  const std::string& GetFriendlyName() const noexcept { return FFriendlyName; }
  void SetFriendlyName(std::string AValue) { FFriendlyName = std::move(AValue); }

private:
  void ClearAll();
  void Parse(TByteSpan ADER);
  void ParseTBS(const TOmASN1ConstrainedTag& ATBS);
  void SetupKeyMaterial();
  // Loads key octets (PKCS#1 or PKCS#8 contents, with the PKCS#8 algorithm OID) into the key
  // material when they belong to this certificate; false otherwise, key material unchanged.
  bool AttachPrivateKey(TByteSpan AKeyAlgorithm, TByteSpan AKey);

  TOmTBSCertificate FTBS;
  std::unique_ptr<TOmAlgorithmIdentifier> FSignatureAlgorithm;
  TOmCustomCryptoProvider* FCryptoProvider;
  TOmCustomCryptoProviderManager* FCryptoProviderManager;
  TBytes FSignatureValue;
  TName FIssuerName, FSubjectName;
  bool FNegativeSerial = false;
  uint8_t FErrorCode = 0;
  TBytes FData;
  size_t FAllSize = 0;
  size_t FCertificateSize = 0, FCertificateOffset = 0;
  TOmCertificateExtensions FExtensions;
  TOmRelativeDistinguishedName FIssuerRDN, FSubjectRDN;
  bool FStrictMode = false;
  bool FReportErrorOnPartialLoad = false;
  bool FUseUTF8 = false;
  std::unique_ptr<TOmPublicKeyMaterial> FKeyMaterial;
  TBytes FPublicKeyBlob;
  bool FIgnoreVersion = false;
  TOmBaseCertStorage* FCertStorage = nullptr;
  uint32_t FBelongsTo = 0;
  std::string FStorageName;
  std::string FFriendlyName;
  TOmX509CertificateChain* FChain = nullptr;
};

// A certificate time (days since 1899-12-30, UTC) as "YYYY-MM-DDTHH:MM:SSZ".
std::string CertificateTimeToISO(double ATime);

// The serial number as it was encoded (without a 0x00 put in front).
TBytes GetOriginalSerialNumber(const TOmX509Certificate& ACert);
// Compares a serial number as encoded elsewhere with the certificate's, allowing for that 0x00.
bool SerialNumberCorresponds(const TOmX509Certificate& ACert, TByteSpan ASerial);

// An ordered chain of certificate copies (with their private keys), each issued by the next.
class TOmX509CertificateChain {
public:
  TOmX509CertificateChain() = default;
  ~TOmX509CertificateChain();
  TOmX509CertificateChain(const TOmX509CertificateChain&) = delete;
  TOmX509CertificateChain& operator=(const TOmX509CertificateChain&) = delete;

  int GetCount() const noexcept { return static_cast<int>(FCertificates.size()); }
  TOmX509Certificate* GetCertificate(int AIndex) const noexcept;
  // False when ACert's subject is not the issuer of the last certificate, or when the chain
  // already holds the same certificate (a cycle).
  bool Add(const TOmX509Certificate& ACert);
  // The last certificate is self-signed.
  bool Complete() const;

private:
  std::vector<std::unique_ptr<TOmX509Certificate>> FCertificates;
};

} // namespace zq
