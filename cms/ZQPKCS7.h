#pragma once

// ContentInfo (RFC 5652 §3, PKCS#7 RFC 2315) with SignedData read and written in full. Other
// content types are recognised by their OIDs and kept as the DER of their content.

#include <cstdint>
#include <memory>
#include <vector>

#include "cms/ZQPKCS7Utils.h"
#include "common/ZQUtils.h"
#include "pki/ZQCustomCertStorage.h"

namespace zq {

class TStream;
class TOmPKCS7Message;

enum TZQPKCS7ContentType : uint8_t {
  ctData = 0,
  ctSignedData = 1,
  ctEnvelopedData = 2,
  ctSignedAndEnvelopedData = 3,
  ctDigestedData = 4,
  ctEncryptedData = 5,
  ctAuthenticatedData = 6,
  ctCompressedData = 7,
  ctTimestampedData = 8,
  ctUnknown = 9
};

// The OID of a content type (empty for ctUnknown), and the reverse (ctUnknown for any other).
TBytes ContentTypeOID(TZQPKCS7ContentType AType);
TZQPKCS7ContentType ContentTypeByOID(TByteSpan AOID);

// One SignerInfo (RFC 5652 §5.3).
class TOmPKCS7Signer {
public:
  TOmPKCS7Signer() = default;
  TOmPKCS7Signer(const TOmPKCS7Signer&) = delete;
  TOmPKCS7Signer& operator=(const TOmPKCS7Signer&) = delete;

  void Reset();
  void Assign(const TOmPKCS7Signer& ASource);
  // Sorts the signed attributes when asked, then encodes them once as the DER SET OF that the
  // signature covers (AuthenticatedAttributesPlain).
  void RecalculateAuthenticatedAttributes(bool AReorder);
  // The SignerInfo's DER from the current fields (also stored in EncodedValue).
  TBytes Recalculate();
  // Reads one SignerInfo SEQUENCE of a tree loaded from ASource: 0 or a ZQ_PKCS7_ERROR_* code.
  int LoadFromTag(const TOmASN1ConstrainedTag& ATag, TByteSpan ASource);

  int32_t GetVersion() const noexcept { return FVersion; }
  void SetVersion(int32_t AValue) noexcept { FVersion = AValue; }
  TOmPKCS7Issuer& GetIssuer() noexcept { return FIssuer; }
  const TOmPKCS7Issuer& GetIssuer() const noexcept { return FIssuer; }
  const TBytes& GetDigestAlgorithm() const noexcept { return FDigestAlgorithm; }
  void SetDigestAlgorithm(TByteSpan AValue) { FDigestAlgorithm.assign(AValue.begin(), AValue.end()); }
  const TBytes& GetDigestAlgorithmParams() const noexcept { return FDigestAlgorithmParams; }
  void SetDigestAlgorithmParams(TByteSpan AValue) {
    FDigestAlgorithmParams.assign(AValue.begin(), AValue.end());
  }
  // AuthenticatedAttributesPlain follows any change made through this reference.
  TOmPKCS7Attributes& GetAuthenticatedAttributes() noexcept { return FAuthenticatedAttributes; }
  const TOmPKCS7Attributes& GetAuthenticatedAttributes() const noexcept { return FAuthenticatedAttributes; }
  TOmPKCS7Attributes& GetUnauthenticatedAttributes() noexcept { return FUnauthenticatedAttributes; }
  const TOmPKCS7Attributes& GetUnauthenticatedAttributes() const noexcept {
    return FUnauthenticatedAttributes;
  }
  const TBytes& GetDigestEncryptionAlgorithm() const noexcept { return FDigestEncryptionAlgorithm; }
  void SetDigestEncryptionAlgorithm(TByteSpan AValue) {
    FDigestEncryptionAlgorithm.assign(AValue.begin(), AValue.end());
  }
  const TBytes& GetDigestEncryptionAlgorithmParams() const noexcept {
    return FDigestEncryptionAlgorithmParams;
  }
  void SetDigestEncryptionAlgorithmParams(TByteSpan AValue) {
    FDigestEncryptionAlgorithmParams.assign(AValue.begin(), AValue.end());
  }
  const TBytes& GetEncryptedDigest() const noexcept { return FEncryptedDigest; }
  void SetEncryptedDigest(TByteSpan AValue) { FEncryptedDigest.assign(AValue.begin(), AValue.end()); }
  // The DER SET OF (tag 0x31) of the signed attributes: exactly the octets that are hashed and
  // signed, and (with the tag [0]) exactly the octets written into the SignerInfo. Computed when
  // empty; empty when there are no signed attributes.
  const TBytes& GetAuthenticatedAttributesPlain() const;
  const TBytes& GetEncodedValue() const noexcept { return FEncodedValue; }
  bool GetWriteNullInDigestEncryptionAlgID() const noexcept { return FWriteNullInDigestEncryptionAlgID; }
  void SetWriteNullInDigestEncryptionAlgID(bool AValue) noexcept {
    FWriteNullInDigestEncryptionAlgID = AValue;
  }

private:
  int32_t FVersion = 1;
  TOmPKCS7Issuer FIssuer;
  TBytes FDigestAlgorithm;
  TBytes FDigestAlgorithmParams;
  TOmPKCS7Attributes FAuthenticatedAttributes;
  TOmPKCS7Attributes FUnauthenticatedAttributes;
  TBytes FDigestEncryptionAlgorithm;
  TBytes FDigestEncryptionAlgorithmParams;
  TBytes FEncryptedDigest;
  mutable TBytes FAuthenticatedAttributesPlain;
  // The attributes FAuthenticatedAttributesPlain was made from (or read with).
  mutable TOmPKCS7Attributes FPlainOf;
  TBytes FEncodedValue;
  bool FWriteNullInDigestEncryptionAlgID = true;
};

// SignedData (RFC 5652 §5.1).
class TOmPKCS7SignedData {
public:
  explicit TOmPKCS7SignedData(TOmPKCS7Message* AOwner = nullptr);
  ~TOmPKCS7SignedData();
  TOmPKCS7SignedData(const TOmPKCS7SignedData&) = delete;
  TOmPKCS7SignedData& operator=(const TOmPKCS7SignedData&) = delete;

  void Clear();
  // Appends a new signer and returns its index.
  int AddSigner();
  void RemoveSigner(int AIndex);
  TOmPKCS7Signer* GetSigner(int AIndex) const noexcept;
  int GetSignerCount() const noexcept { return static_cast<int>(FSignerList.size()); }

  TOmMemoryCertStorage& GetCertificates() noexcept { return *FCertStorage; }
  const TOmMemoryCertStorage& GetCertificates() const noexcept { return *FCertStorage; }
  // CRLs and other revocation entries of the crls field, each a complete DER element.
  std::vector<TBytes>& GetCRLs() noexcept { return FCRLs; }
  const std::vector<TBytes>& GetCRLs() const noexcept { return FCRLs; }
  // The certificates [0] and crls [1] fields exactly as read (empty when absent).
  const TBytes& GetEncodedCertificates() const noexcept { return FEncodedCertificates; }
  // The certificates field as it is to be written (with PreserveCachedElements), for a writer
  // that has the certificates' encodings at hand and need not parse them again.
  void SetEncodedCertificates(TByteSpan AValue) { FEncodedCertificates.assign(AValue.begin(), AValue.end()); }
  const TBytes& GetEncodedCRLs() const noexcept { return FEncodedCRLs; }

  int32_t GetVersion() const noexcept { return FVersion; }
  void SetVersion(int32_t AValue) noexcept { FVersion = AValue; }
  // eContentType (id-data when empty).
  const TBytes& GetContentType() const noexcept { return FContentType; }
  void SetContentType(TByteSpan AValue) { FContentType.assign(AValue.begin(), AValue.end()); }
  // The encapsulated content (empty for a detached signature).
  const TBytes& GetContent() const noexcept { return FContent; }
  void SetContent(TByteSpan AValue) { FContent.assign(AValue.begin(), AValue.end()); }
  // Whether eContent was present in the message read.
  bool GetHasContent() const noexcept { return FHasContent; }

  bool GetPreserveCachedElements() const noexcept { return FPreserveCachedElements; }
  void SetPreserveCachedElements(bool AValue) noexcept { FPreserveCachedElements = AValue; }
  TOmPKCS7Message* GetOwner() const noexcept { return FOwner; }

  // Reads the SignedData SEQUENCE of a tree loaded from ASource: 0 or a ZQ_PKCS7_ERROR_* code.
  int LoadFromTag(const TOmASN1ConstrainedTag& ATag, TByteSpan ASource);
  // The SignedData element alone. AUndefSize writes the outer constructed elements with the
  // indefinite length form; AImplicitContent writes eContent as [0] directly.
  TBytes SaveToBytes(bool AUndefSize, bool AImplicitContent) const;
  // Two-call forms (definite or indefinite lengths as the owner message says).
  bool SaveToBuffer(void* ABuffer, size_t& ASize) const;
  void SaveToStream(TStream& AStream) const;

private:
  TBytes SaveAsOwnerSays() const;

  TOmPKCS7Message* FOwner;
  int32_t FVersion = 1;
  std::vector<std::unique_ptr<TOmPKCS7Signer>> FSignerList;
  std::unique_ptr<TOmMemoryCertStorage> FCertStorage;
  std::vector<TBytes> FCRLs;
  TBytes FEncodedCertificates;
  TBytes FEncodedCRLs;
  TBytes FContentType;
  TBytes FContent;
  bool FHasContent = false;
  bool FPreserveCachedElements = false;
};

// A ContentInfo. Loading clears everything first; saving builds the encoding from the content
// objects. Bounds: the input is at most G_MaxASN1BufferLength octets and nests at most
// G_MaxASN1TreeDepth levels; counts are bounded by the ZQ_PKCS7_MAX_* limits.
class TOmPKCS7Message {
public:
  TOmPKCS7Message();
  ~TOmPKCS7Message();
  TOmPKCS7Message(const TOmPKCS7Message&) = delete;
  TOmPKCS7Message& operator=(const TOmPKCS7Message&) = delete;

  // 0 or a ZQ_PKCS7_ERROR_* code; on failure the message is left empty. Bare Base64 input is
  // decoded first. One element is read, with definite or indefinite lengths (BER, RFC 5652
  // §1.1); octets after its end (a PDF Contents' zero padding) are not part of the message.
  int LoadFromBuffer(TByteSpan ABuffer);
  int LoadFromBuffer(const void* ABuffer, size_t ASize) {
    return LoadFromBuffer(TByteSpan(static_cast<const uint8_t*>(ABuffer), ASize));
  }
  // ACount octets from the stream's position (0 = to its end).
  int LoadFromStream(TStream& AStream, int64_t ACount = 0);
  TBytes SaveToBytes() const;
  // Two calls: with no buffer or too small a size, ASize gets the size needed and false.
  bool SaveToBuffer(void* ABuffer, size_t& ASize) const;
  void SaveToStream(TStream& AStream) const;
  void Clear();
  void Reset() { Clear(); }

  // The root element of the last load (null before).
  const TOmASN1ConstrainedTag* GetMessage() const noexcept { return FMessage.get(); }
  TZQPKCS7ContentType GetContentType() const noexcept { return FContentType; }
  void SetContentType(TZQPKCS7ContentType AValue) noexcept { FContentType = AValue; }
  // ctData: the octets; any type other than SignedData: the DER of the content element.
  const TBytes& GetData() const noexcept { return FData; }
  void SetData(TByteSpan AValue) { FData.assign(AValue.begin(), AValue.end()); }
  TOmPKCS7SignedData& GetSignedData() noexcept { return *FSignedData; }
  const TOmPKCS7SignedData& GetSignedData() const noexcept { return *FSignedData; }
  const TBytes& GetCustomContentType() const noexcept { return FCustomContentType; }
  void SetCustomContentType(TByteSpan AValue) { FCustomContentType.assign(AValue.begin(), AValue.end()); }

  bool GetUseImplicitContent() const noexcept { return FUseImplicitContent; }
  void SetUseImplicitContent(bool AValue) noexcept { FUseImplicitContent = AValue; }
  bool GetUseUndefSize() const noexcept { return FUseUndefSize; }
  void SetUseUndefSize(bool AValue) noexcept { FUseUndefSize = AValue; }
  bool GetNoOuterContentInfo() const noexcept { return FNoOuterContentInfo; }
  void SetNoOuterContentInfo(bool AValue) noexcept { FNoOuterContentInfo = AValue; }
  bool GetAllowUnknownContentTypes() const noexcept { return FAllowUnknownContentTypes; }
  void SetAllowUnknownContentTypes(bool AValue) noexcept { FAllowUnknownContentTypes = AValue; }

private:
  int LoadContent(const TOmASN1CustomTag* AContent, TByteSpan ASource);

  std::unique_ptr<TOmASN1ConstrainedTag> FMessage;
  TZQPKCS7ContentType FContentType = ctData;
  TBytes FData;
  bool FUseImplicitContent = false;
  bool FUseUndefSize = true;
  std::unique_ptr<TOmPKCS7SignedData> FSignedData;
  bool FNoOuterContentInfo = false;
  bool FAllowUnknownContentTypes = true;
  TBytes FCustomContentType;
};

} // namespace zq
