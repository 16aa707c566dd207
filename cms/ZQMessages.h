#pragma once

// The message signer, which builds a CMS SignedData (RFC 5652) over data or over a precomputed
// digest with every certificate of a storage that has a private key, and the message verifier,
// which checks the cryptography of a SignedData that others made (trust is checked elsewhere).

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cms/ZQPKCS7.h"
#include "common/ZQUtils.h"
#include "crypto/ZQConstants.h"
#include "pki/ZQCustomCertStorage.h"

namespace zq {

class TStream;
class TOmCustomCryptoProviderManager;
class TOmRSAKeyMaterial;

ZQ_DECLARE_ERROR(EOmMessageError, EFerrotypeError);

constexpr int ERROR_FACILITY_CMSBASE = 0x2000;
constexpr int ZQ_MESSAGE_ERROR_NO_ENCRYPTED_DATA = 8193;
constexpr int ZQ_MESSAGE_ERROR_NO_CERTIFICATE = 8194;
constexpr int ZQ_MESSAGE_ERROR_KEY_DECRYPTION_FAILED = 8195;
constexpr int ZQ_MESSAGE_ERROR_BUFFER_TOO_SMALL = 8196;
constexpr int ZQ_MESSAGE_ERROR_CONTENT_DECRYPTION_FAILED = 8197;
constexpr int ZQ_MESSAGE_ERROR_INVALID_FORMAT = 8198;
constexpr int ZQ_MESSAGE_ERROR_NO_RECIPIENTS = 8199;
constexpr int ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM = 8200;
constexpr int ZQ_MESSAGE_ERROR_ENCRYPTION_FAILED = 8201;
constexpr int ZQ_MESSAGE_ERROR_INVALID_KEY_LENGTH = 8202;
constexpr int ZQ_MESSAGE_ERROR_NO_SIGNED_DATA = 8203;
constexpr int ZQ_MESSAGE_ERROR_INVALID_SIGNATURE = 8204;
constexpr int ZQ_MESSAGE_ERROR_INVALID_DIGEST = 8205;
constexpr int ZQ_MESSAGE_ERROR_SIGNING_FAILED = 8206;
constexpr int ZQ_MESSAGE_ERROR_INTERNAL_ERROR = 8207;
constexpr int ZQ_MESSAGE_ERROR_INVALID_MAC = 8208;
constexpr int ZQ_MESSAGE_ERROR_UNSUPPORTED_SIGNATURE_TYPE = 8209;
constexpr int ZQ_MESSAGE_ERROR_INVALID_COUNTERSIGNATURE = 8210;
constexpr int ZQ_MESSAGE_ERROR_DIGEST_NOT_FOUND = 8211;
constexpr int ZQ_MESSAGE_ERROR_UNSUPPORTED_DIGEST_ALGORITHM = 8212;
constexpr int ZQ_MESSAGE_ERROR_CANCELLED_BY_USER = 8213;
constexpr int ZQ_MESSAGE_ERROR_VERIFICATION_FAILED = 8214;
constexpr int ZQ_MESSAGE_ERROR_DIGEST_CALCULATION_FAILED = 8215;
constexpr int ZQ_MESSAGE_ERROR_MAC_CALCULATION_FAILED = 8216;
constexpr int ZQ_MESSAGE_ERROR_TSPCLIENT_NOT_FOUND = 8217;
constexpr int ZQ_MESSAGE_ERROR_BAD_TIMESTAMP = 8218;
constexpr int ZQ_MESSAGE_ERROR_KEYOP_FAILED_RSA = 8219;
constexpr int ZQ_MESSAGE_ERROR_KEYOP_FAILED_DSA = 8220;
constexpr int ZQ_MESSAGE_ERROR_KEYOP_FAILED_RSA_PSS = 8221;
constexpr int ZQ_MESSAGE_ERROR_NO_COMPRESSED_DATA = 8222;
constexpr int ZQ_MESSAGE_ERROR_KEYOP_FAILED_EC = 8223;
constexpr int ZQ_MESSAGE_ERROR_DC_BAD_ASYNC_STATE = 8224;
constexpr int ZQ_MESSAGE_ERROR_DC_SERVER_ERROR = 8225;
constexpr int ZQ_MESSAGE_ERROR_DC_MODULE_UNAVAILABLE = 8226;
constexpr int ZQ_MESSAGE_ERROR_KEYOP_FAILED_GOST = 8227;
constexpr int ZQ_MESSAGE_ERROR_NO_CONTENT_OR_DATA_URI = 8228;
constexpr int ZQ_MESSAGE_ERROR_TIMESTAMPING_FAILED = 8229;
constexpr int ZQ_MESSAGE_ERROR_NO_TIMESTAMPED_DATA = 8230;
constexpr int ZQ_MESSAGE_ERROR_ASN_LIMIT_EXCEEDED = 8231;
constexpr int ZQ_MESSAGE_ERROR_DATA_NOT_AVAILABLE = 8232;
constexpr int ZQ_MESSAGE_ERROR_DC_ASYNC_STATE_UNVERIFIED = 8233;
constexpr int ZQ_MESSAGE_ERROR_DC_NO_STATE_STORAGE = 8234;
constexpr int ZQ_MESSAGE_ERROR_DC_FAILED_TO_CREATE_STREAM = 8235;
constexpr int ZQ_MESSAGE_ERROR_DC_NO_PRESIGNED_DATA = 8236;

enum TZQMessageSignatureType : uint8_t { mstPublicKey = 0, mstMAC = 1 };
enum TZQSignOperationType : uint8_t { sotGeneric = 0, sotAsyncPrepare = 1, sotAsyncComplete = 2 };
enum TZQSigningOption : uint8_t {
  soInsertMessageDigests = 0,
  soIgnoreTimestampFailure = 1,
  soNoOuterContentInfo = 2,
  soRawCountersign = 3,
  soInsertSigningTime = 4,
  soUseGeneralizedTimeFormat = 5,
  soIgnoreBadCountersignatures = 6,
  soUseImplicitContent = 7
};
using TZQSigningOptions = std::set<TZQSigningOption>;

// Common error reporting and the crypto provider manager of the message classes.
class TOmMessageProcessor {
public:
  using TProgressEvent = std::function<void(int64_t ATotal, int64_t ADone, bool& ACancel)>;

  TOmMessageProcessor() = default;
  virtual ~TOmMessageProcessor() = default;
  TOmMessageProcessor(const TOmMessageProcessor&) = delete;
  TOmMessageProcessor& operator=(const TOmMessageProcessor&) = delete;

  const std::string& GetErrorInfo() const noexcept { return FErrorInfo; }
  int GetErrorInfoCode() const noexcept { return FErrorInfoCode; }
  int GetErrorInfoSupplCode() const noexcept { return FErrorInfoSupplCode; }
  // Null: the process-wide default manager. Referenced, must outlive the processor.
  TOmCustomCryptoProviderManager* GetCryptoProviderManager() const noexcept { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TOmCustomCryptoProviderManager* AValue) noexcept {
    FCryptoProviderManager = AValue;
  }
  void SetOnProgress(TProgressEvent AEvent) { FOnProgress = std::move(AEvent); }

protected:
  void ClearErrorInfo();
  // Records what a caught exception said; returns ACode.
  int Fail(int ACode, const std::exception& AError);
  int Fail(int ACode, std::string AInfo);
  TOmCustomCryptoProviderManager& Manager() const;

  TProgressEvent FOnProgress;
  std::string FErrorInfo;
  int FErrorInfoCode = 0;
  int FErrorInfoSupplCode = 0;
  TOmCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
};

// Builds SignedData. For a PDF signature: InputIsHash with the digest of the byte ranges,
// detached, UseUndefSize False; Sign first with no buffer (size), then with one.
class TOmMessageSigner : public TOmMessageProcessor {
public:
  // Called for every SignerInfo once its signature value is made and checked, before the
  // message is encoded; may append unsigned attributes (a signature timestamp token, RFC 3161
  // appendix A). A non-zero result stops signing with that code (0 with
  // soIgnoreTimestampFailure, the attributes then left as they were).
  using TUnsignedAttributesEvent =
      std::function<int(const TOmPKCS7Signer& ASigner, TOmPKCS7Attributes& AUnsignedAttributes)>;

  TOmMessageSigner();
  ~TOmMessageSigner() override;

  // Two calls: with no buffer or AOutSize below the estimate, AOutSize gets the size needed and
  // the result is ZQ_MESSAGE_ERROR_BUFFER_TOO_SMALL; then the SignedData is written, AOutSize
  // becomes its exact length, and the result is 0.
  int Sign(const void* AInBuffer, size_t AInSize, void* AOutBuffer, size_t& AOutSize, bool ADetached);
  // One call: the output is resized to the exact length.
  int Sign(TByteSpan AInput, TBytes& AOutput, bool ADetached);
  // The content from the stream's position (AInCount 0 = to its end).
  int Sign(TStream& AInStream, TStream& AOutStream, bool ADetached, int64_t AInCount = 0);
  // Never below the final encoding's length (the PDF handler reserves space from it).
  int64_t CalculateEstimatedSize(int64_t AInputSize, bool ADetached);

  bool GetUsePSS() const noexcept { return FUsePSS; }
  void SetUsePSS(bool AValue) noexcept { FUsePSS = AValue; }
  // Referenced; must outlive the signer (or be unset first).
  TOmCustomCertStorage* GetCertStorage() const noexcept { return FCertStorage; }
  void SetCertStorage(TOmCustomCertStorage* AValue) noexcept { FCertStorage = AValue; }
  TOmPKCS7Attributes& GetAuthenticatedAttributes() noexcept { return FAAttributes; }
  TOmPKCS7Attributes& GetUnauthenticatedAttributes() noexcept { return FUAttributes; }
  int32_t GetHashAlgorithm() const noexcept { return FAlgorithm; }
  void SetHashAlgorithm(int32_t AValue) noexcept { FAlgorithm = AValue; }
  bool GetIncludeCertificates() const noexcept { return FIncludeCertificates; }
  void SetIncludeCertificates(bool AValue) noexcept { FIncludeCertificates = AValue; }
  bool GetIncludeChain() const noexcept { return FIncludeChain; }
  void SetIncludeChain(bool AValue) noexcept { FIncludeChain = AValue; }
  TZQMessageSignatureType GetSignatureType() const noexcept { return FSignatureType; }
  void SetSignatureType(TZQMessageSignatureType AValue) noexcept { FSignatureType = AValue; }
  const TBytes& GetContentType() const noexcept { return FContentType; }
  void SetContentType(TByteSpan AValue) { FContentType.assign(AValue.begin(), AValue.end()); }
  bool GetUseUndefSize() const noexcept { return FUseUndefSize; }
  void SetUseUndefSize(bool AValue) noexcept { FUseUndefSize = AValue; }
  const TZQSigningOptions& GetSigningOptions() const noexcept { return FSigningOptions; }
  void SetSigningOptions(TZQSigningOptions AValue) { FSigningOptions = std::move(AValue); }
  const TBytes& GetDigestEncryptionAlgorithm() const noexcept { return FDigestEncryptionAlgorithm; }
  void SetDigestEncryptionAlgorithm(TByteSpan AValue) {
    FDigestEncryptionAlgorithm.assign(AValue.begin(), AValue.end());
  }
  // Days since 1899-12-30, UTC; 0 = the time of signing.
  double GetSigningTime() const noexcept { return FSigningTime; }
  void SetSigningTime(double AValue) noexcept { FSigningTime = AValue; }
  const TBytes& GetDataHash() const noexcept { return FDataHash; }
  int32_t GetExtraSpace() const noexcept { return FExtraSpace; }
  void SetExtraSpace(int32_t AValue) noexcept { FExtraSpace = AValue; }
  bool GetInputIsHash() const noexcept { return FInputIsHash; }
  void SetInputIsHash(bool AValue) noexcept { FInputIsHash = AValue; }

  // ESS signing-certificate-v2 (RFC 5035) over the signing certificate, with the signer's hash
  // algorithm and issuerSerial, as PAdES baseline signatures require (ETSI EN 319 142-1).
  bool GetSigningCertificateV2() const noexcept { return FSigningCertificateV2; }
  void SetSigningCertificateV2(bool AValue) noexcept { FSigningCertificateV2 = AValue; }
  void SetOnUnsignedAttributes(TUnsignedAttributesEvent AEvent) { FOnUnsignedAttributes = std::move(AEvent); }
  // Octets the unsigned-attribute hook may add per SignerInfo; counted in the size estimate.
  int32_t GetUnsignedAttributesReserve() const noexcept { return FUnsignedAttributesReserve; }
  void SetUnsignedAttributesReserve(int32_t AValue) noexcept { FUnsignedAttributesReserve = AValue; }

  // The message of the last successful Sign (its SignerInfos, for callers that add to them).
  const TOmPKCS7Message* GetLastMessage() const noexcept { return FLastMessage.get(); }

private:
  struct TSignerKey;
  int DoSign(TByteSpan AInput, bool ADetached, TBytes& AOutput);
  int ComputeDataHash(TByteSpan AInput);
  int PrepareAttributes(TOmPKCS7Attributes& AAttributes, const TOmX509Certificate& ACertificate);
  void FillCertificates(TOmPKCS7SignedData& ASignedData);
  int FillSigner(TOmPKCS7Signer& ASigner, const TOmX509Certificate& ACertificate,
                 const TOmPKCS7Attributes& AAttrs, bool APlaceholder);
  TBytes BuildMessage(std::unique_ptr<TOmPKCS7Message>& AMessage, TByteSpan AContent, bool ADetached,
                      bool APlaceholder, int& AResult);
  bool HasSigningCertificate();
  TOmRSAKeyMaterial& VerificationKey(const TOmX509Certificate& ACertificate);

  bool FUsePSS = false;
  TOmCustomCertStorage* FCertStorage = nullptr;
  TOmPKCS7Attributes FAAttributes;
  TOmPKCS7Attributes FUAttributes;
  int32_t FAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
  int32_t FMacAlgorithm = ZQ_ALGORITHM_MAC_HMACSHA1;
  bool FIncludeCertificates = true;
  bool FIncludeChain = false;
  TZQMessageSignatureType FSignatureType = mstPublicKey;
  TBytes FContentType;
  bool FUseUndefSize = true;
  TZQSigningOptions FSigningOptions{soInsertMessageDigests};
  TBytes FDigestEncryptionAlgorithm;
  double FSigningTime = 0;
  TBytes FDataHash;
  TZQSignOperationType FOperationType = sotGeneric;
  int32_t FExtraSpace = 0;
  bool FInputIsHash = false;
  bool FSigningCertificateV2 = false;
  TUnsignedAttributesEvent FOnUnsignedAttributes;
  int32_t FUnsignedAttributesReserve = 0;
  std::unique_ptr<TOmPKCS7Message> FLastMessage;
  std::unique_ptr<TSignerKey> FVerificationKey;
};

// What the verifier found for one SignerInfo.
struct TOmSignerVerificationResult {
  // 0, or: ZQ_MESSAGE_ERROR_NO_CERTIFICATE (no certificate of the message, nor of the known
  // certificates, matches the signer id), ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM (digest or signature
  // algorithm), ZQ_MESSAGE_ERROR_DIGEST_NOT_FOUND (signed attributes without a messageDigest, or no content
  // digest to compare with), ZQ_MESSAGE_ERROR_INVALID_DIGEST (messageDigest differs from the content's
  // digest), ZQ_MESSAGE_ERROR_INVALID_SIGNATURE (the signature value does not verify),
  // ZQ_MESSAGE_ERROR_VERIFICATION_FAILED (another signed attribute contradicts the message: contentType,
  // signing-certificate-v2), ZQ_MESSAGE_ERROR_INVALID_FORMAT (a malformed attribute).
  int Result = ZQ_MESSAGE_ERROR_VERIFICATION_FAILED;
  int SignerIndex = 0;
  // The signer's certificate among the message's certificates (owned by the verifier's
  // message; valid until the next Verify) or among the known certificates, or null.
  const TOmX509Certificate* Certificate = nullptr;
  // From the signingTime attribute (days since 1899-12-30, UTC); 0 when absent.
  double SigningTime = 0;
  int32_t HashAlgorithm = ZQ_ALGORITHM_UNKNOWN;      // ZQ_ALGORITHM_DGST_*
  int32_t SignatureAlgorithm = ZQ_ALGORITHM_UNKNOWN; // ZQ_CERT_ALGORITHM_* of signatureAlgorithm
  TBytes DigestAlgorithmOID;
  TBytes SignatureAlgorithmOID;
  TBytes SignatureAlgorithmParams;
  // The messageDigest attribute value (empty without signed attributes).
  TBytes MessageDigest;
  // The content digest the verifier compared against.
  TBytes ContentDigest;
  bool HasSignedAttributes = false;
  bool HasSigningCertificateV2 = false;
  bool SignatureValid = false;
  bool MessageDigestValid = false;
};

// Checks each SignerInfo of a SignedData: its signature over the DER SET OF its signed
// attributes (or over the content digest when it has none), that messageDigest equals the
// content digest, and that its certificate is among the message's certificates. Trust and
// chain validation are not done here.
class TOmMessageVerifier : public TOmMessageProcessor {
public:
  // Given the digest algorithm, the digest of the detached content (for example the byte
  // ranges of a PDF signature); an empty result means "not available".
  using TDigestFunc = std::function<TBytes(int32_t AHashAlgorithm)>;

  TOmMessageVerifier();
  ~TOmMessageVerifier() override;

  // The content is the encapsulated one, or ADetachedContent for a detached signature.
  // Returns 0 when every signer verified, else the first failing signer's code, or a message
  // level code: ZQ_MESSAGE_ERROR_INVALID_FORMAT (not a readable ContentInfo),
  // ZQ_MESSAGE_ERROR_NO_SIGNED_DATA, ZQ_MESSAGE_ERROR_ASN_LIMIT_EXCEEDED,
  // ZQ_MESSAGE_ERROR_DATA_NOT_AVAILABLE (detached without content),
  // ZQ_MESSAGE_ERROR_VERIFICATION_FAILED when there is no SignerInfo at all.
  int Verify(TByteSpan AMessage, TByteSpan ADetachedContent = {});
  // Detached, with the content digest computed by the caller: ADigest must be of the digest
  // algorithm of every signer (its length is checked).
  int VerifyDigest(TByteSpan AMessage, TByteSpan ADigest);
  // Detached, with the digest computed by the caller for each signer's digest algorithm.
  int VerifyDigest(TByteSpan AMessage, const TDigestFunc& ADigestOf);

  int GetSignerCount() const noexcept { return static_cast<int>(FResults.size()); }
  const TOmSignerVerificationResult& GetSignerResult(int AIndex) const {
    return FResults.at(static_cast<size_t>(AIndex));
  }
  const std::vector<TOmSignerVerificationResult>& GetResults() const noexcept { return FResults; }
  // The message of the last Verify.
  const TOmPKCS7Message& GetMessage() const noexcept { return *FMessage; }
  // Certificates the caller knows, where a signer's certificate is looked up when the message
  // does not carry it (RFC 5652 §5.1: the certificates field is optional). Referenced, not owned:
  // must outlive the verifier's results; null for none.
  TOmCustomCertStorage* GetKnownCertificates() const noexcept { return FKnownCertificates; }
  void SetKnownCertificates(TOmCustomCertStorage* AValue) noexcept { FKnownCertificates = AValue; }

private:
  int Run(TByteSpan AMessage, const TDigestFunc& ADigestOf, bool ANeedDetached);
  void VerifySigner(const TOmPKCS7Signer& ASigner, TOmSignerVerificationResult& AResult,
                    const TDigestFunc& ADigestOf);

  std::unique_ptr<TOmPKCS7Message> FMessage;
  std::vector<TOmSignerVerificationResult> FResults;
  TOmCustomCertStorage* FKnownCertificates = nullptr;
};

} // namespace zq
