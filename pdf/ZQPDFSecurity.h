#pragma once

// The public-key signature handler: signs a PDF signature with a certificate and its private key
// as a detached CMS SignedData (adbe.pkcs7.detached, or ETSI.CAdES.detached for PAdES), and
// checks signatures of that kind found in a file. The handler classes are registered by
// InitializeSecurityHandlers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ZQConstants.h"
#include "pdf/ZQPDF.h"

namespace zq {

class TOmCustomCertStorage;
class TOmMemoryCertStorage;
class TOmHashFunction;
class TOmPKCS7Attributes;
class TOmPKCS7Issuer;
class TOmPKCS7Signer;
class TOmX509Certificate;

constexpr int ZQ_PDF_ERROR_INVALID_SIGNING_CERTIFICATE_CHAIN = 721198;
constexpr int ZQ_PDF_ERROR_INVALID_PKCS7_DATA = 721199;
constexpr int ZQ_PDF_ERROR_PKCS7_SIGNING_FAILED = 721200;
constexpr int ZQ_PDF_ERROR_NO_SIGNING_CERTIFICATE = 721201;
constexpr int ZQ_PDF_ERROR_UNSUPPORTED_FEATURE = 721203;
constexpr int ZQ_PDF_ERROR_UNSUPPORTED_SIGNATURE_TYPE = 721204;
constexpr int ZQ_PDF_ERROR_NO_TSP_CLIENT = 721205;

// Room kept in Contents for a signature timestamp token with its certificate chain.
constexpr int32_t ZQ_PDF_TIMESTAMP_RESERVE = 8192;
constexpr int32_t ZQ_PDF_DEF_TOMSIGNER_EXTRA_SPACE = 131072;

// The message signer failed; ErrorInfo is its description.
class EOmPDFPublicKeySecurityHandlerPKCS7Error : public EOmPDFPublicKeySecurityHandlerError {
public:
  EOmPDFPublicKeySecurityHandlerPKCS7Error(int ASignerCode, std::string AErrorInfo);
  const std::string& GetErrorInfo() const noexcept { return FErrorInfo; }

private:
  std::string FErrorInfo;
};

enum TZQPDFPublicKeySignatureType { pstX509RSASHA1 = 0, pstPKCS7SHA1 = 1 };

// What checking a read signature found.
struct TOmPDFSignatureCheck {
  int Result = -1;          // 0 when the digest and the CMS signature are valid
  bool DigestValid = false; // messageDigest (or the timestamp's imprint) equals the byte ranges' digest
  bool SignatureValid = false;
  std::string SignerSubject;
  double SigningTime = 0; // from the CMS signingTime attribute, 0 when absent
  int32_t HashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  std::string Detail; // why it failed

  // Every check of the CMS held: any failure of the verifier (a signing-certificate attribute
  // that names another certificate, a missing content type, ...) fails the signature too.
  bool Passed() const noexcept { return Result == 0 && DigestValid && SignatureValid; }
};

class TOmPDFPublicKeySecurityHandler : public TOmPDFSecurityHandler {
public:
  // Adds unsigned attributes to each SignerInfo (a signature timestamp token, RFC 3161
  // appendix A); 0 or a message-signer error code.
  using TUnsignedAttributesEvent =
      std::function<int(const TOmPKCS7Signer& ASigner, TOmPKCS7Attributes& AUnsignedAttributes)>;

  TOmPDFPublicKeySecurityHandler();
  ~TOmPDFPublicKeySecurityHandler() override;

  static const TOmPDFSecurityHandlerClass& HandlerClass();
  const TOmPDFSecurityHandlerClass& GetHandlerClass() const override { return HandlerClass(); }

  void LoadCustomSignatureProps(TOmPDFDictionary& ADictionary, TZQPDFSignatureType AType) override;
  void LoadCustomDocumentInfo(TOmPDFFile& AFile) override;
  void SaveCustomSignatureProps(TOmPDFDictionary& ADictionary) override;
  void PreInitializeSigning(TOmPDFFile& AFile) override;
  void InitializeSigning(TOmPDFFile& AFile) override;
  void InitializeVerifying(TOmPDFFile& AFile) override;
  void BeginHashCalculation() override;
  bool HashBlock(TByteSpan ABlock) override;
  void EndHashCalculation(TBytes& ADigest) override;
  void SignHash(TByteSpan ADigest, TBytes& ASignature) override;
  bool ValidateHash(TByteSpan ADigest) override;
  int32_t GetEstimatedSignatureSize(bool AAsynchronous) override;
  void Reset() override;
  // The signing certificate (else the signer of a read signature): its common name, organisation
  // or e-mail as the title; CN=, C=, O=, E= and further name parts as lines; the key algorithm.
  bool GetSignatureInfo(std::string& ATitle, std::string& ASignerInfo, std::string& AAlgoInfo) override;
  // The signer's certificate of a read signature, or null.
  const TOmX509Certificate* GetSignerCertificate() const;

  // Referenced, not owned: must outlive the signing.
  TOmCustomCertStorage* GetCertStorage() const noexcept { return FCertStorage; }
  void SetCertStorage(TOmCustomCertStorage* AValue) noexcept { FCertStorage = AValue; }
  TOmMemoryCertStorage& GetCertificates() noexcept { return *FCertificates; }
  TZQPDFPublicKeySignatureType GetSignatureType() const noexcept { return FSignatureType; }
  void SetSignatureType(TZQPDFPublicKeySignatureType AValue) noexcept { FSignatureType = AValue; }
  int32_t GetHashAlgorithm() const noexcept { return FHashAlgorithm; }
  void SetHashAlgorithm(int32_t AValue) noexcept { FHashAlgorithm = AValue; }
  bool GetDetached() const noexcept { return FDetached; }
  void SetDetached(bool AValue) noexcept { FDetached = AValue; }
  bool GetIgnoreTimestampFailure() const noexcept { return FIgnoreTimestampFailure; }
  void SetIgnoreTimestampFailure(bool AValue) noexcept { FIgnoreTimestampFailure = AValue; }
  // PAdES baseline (ETSI EN 319 142-1): SubFilter ETSI.CAdES.detached, the signing-certificate-v2
  // attribute, and no signingTime attribute.
  bool GetCAdES() const noexcept { return FCAdES; }
  void SetCAdES(bool AValue) noexcept { FCAdES = AValue; }
  // The timestamp hook; when set, Contents keeps room for a token chain.
  void SetOnUnsignedAttributes(TUnsignedAttributesEvent AEvent) { FOnUnsignedAttributes = std::move(AEvent); }
  const std::string& GetSubfilter() const noexcept { return FSubfilter; }
  const TBytes& GetSignatureContents() const noexcept { return FSignature; }
  int GetLastValidationResult() const noexcept { return FLastCheck.Result; }
  const TOmPDFSignatureCheck& GetLastCheck() const noexcept { return FLastCheck; }

private:
  const TOmX509Certificate& SigningCertificate();
  void SignHashPKCS7(TByteSpan ADigest, TBytes& ASignature);
  void ConfigureSigner(class TOmMessageSigner& ASigner);
  bool ValidateTimestamp(TByteSpan ADigest);
  bool ValidateRawRSA(TByteSpan ADigest);

  std::string FSubfilter;
  TOmCustomCertStorage* FCertStorage = nullptr;
  std::unique_ptr<TOmHashFunction> FHashFunction;
  TBytes FSignature;
  TBytes FTimestampImprint; // the hashed message of a document timestamp's token
  std::unique_ptr<TOmMemoryCertStorage> FCertificates;
  // The signer identifiers of a read CMS, in order.
  std::vector<std::unique_ptr<TOmPKCS7Issuer>> FCertIDs;
  TZQPDFPublicKeySignatureType FSignatureType = pstX509RSASHA1;
  TOmPDFFile* FPDFFile = nullptr;
  bool FCalcHash = false;
  TBytes FHashInput;
  // SHA-256: current validators reject SHA-1 signatures; SHA-1 stays selectable.
  int32_t FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA256;
  bool FDetached = true;
  bool FIgnoreTimestampFailure = false;
  bool FCAdES = false;
  TUnsignedAttributesEvent FOnUnsignedAttributes;
  TOmPDFSignatureCheck FLastCheck;
  // Of a read raw RSA signature: the digest algorithm and digest its value opens to.
  std::optional<std::pair<int32_t, TBytes>> FRawDigest;
};

// Registers the password encryption handler ("Standard", recognised so that encrypted files are
// named correctly) and the public-key handler. Safe to call more than once.
void InitializeSecurityHandlers();

} // namespace zq
