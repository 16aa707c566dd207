#pragma once

// Pieces shared by the CMS structures (RFC 5652): attribute sets, signer identifiers and
// AlgorithmIdentifier helpers.

#include <cstdint>
#include <vector>

#include "asn1/ZQASN1Tree.h"
#include "common/ZQUtils.h"
#include "pki/ZQRDN.h"

namespace zq {

class TOmX509Certificate;

ZQ_DECLARE_ERROR(EOmPKCS7Error, EFerrotypeError);

constexpr int ERROR_FACILITY_PKCS7 = 0x1E00;
constexpr int ZQ_PKCS7_ERROR_INVALID_ASN_DATA = 7681;
constexpr int ZQ_PKCS7_ERROR_NO_DATA = 7682;
constexpr int ZQ_PKCS7_ERROR_INVALID_CONTENT_INFO = 7683;
constexpr int ZQ_PKCS7_ERROR_UNKNOWN_DATA_TYPE = 7684;
constexpr int ZQ_PKCS7_ERROR_INVALID_DATA = 7685;
constexpr int ZQ_PKCS7_ERROR_INVALID_ENVELOPED_DATA = 7686;
constexpr int ZQ_PKCS7_ERROR_INVALID_ENVELOPED_DATA_VERSION = 7687;
constexpr int ZQ_PKCS7_ERROR_INVALID_ENVELOPED_DATA_CONTENT = 7688;
constexpr int ZQ_PKCS7_ERROR_INVALID_RECIPIENT_INFOS = 7689;
constexpr int ZQ_PKCS7_ERROR_INVALID_RECIPIENT_INFO = 7690;
constexpr int ZQ_PKCS7_ERROR_INVALID_RECIPIENT_INFO_VERSION = 7691;
constexpr int ZQ_PKCS7_ERROR_INVALID_RECIPIENT_INFO_KEY = 7692;
constexpr int ZQ_PKCS7_ERROR_INVALID_ISSUER = 7693;
constexpr int ZQ_PKCS7_ERROR_INVALID_ALGORITHM = 7694;
constexpr int ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA = 7695;
constexpr int ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA_VERSION = 7696;
constexpr int ZQ_PKCS7_ERROR_INVALID_SIGNER_INFOS = 7697;
constexpr int ZQ_PKCS7_ERROR_INVALID_SIGNER_INFO_VERSION = 7698;
constexpr int ZQ_PKCS7_ERROR_INVALID_SIGNER_INFO = 7699;
constexpr int ZQ_PKCS7_ERROR_INTERNAL_ERROR = 7700;
constexpr int ZQ_PKCS7_ERROR_INVALID_ATTRIBUTES = 7701;
constexpr int ZQ_PKCS7_ERROR_INVALID_DIGESTED_DATA = 7702;
constexpr int ZQ_PKCS7_ERROR_INVALID_DIGESTED_DATA_VERSION = 7703;
constexpr int ZQ_PKCS7_ERROR_INVALID_ENCRYPTED_DATA = 7704;
constexpr int ZQ_PKCS7_ERROR_INVALID_ENCRYPTED_DATA_VERSION = 7705;
constexpr int ZQ_PKCS7_ERROR_INVALID_SIGNED_AND_ENVELOPED_DATA = 7706;
constexpr int ZQ_PKCS7_ERROR_INVALID_SIGNED_AND_ENVELOPED_DATA_VERSION = 7707;
constexpr int ZQ_PKCS7_ERROR_INVALID_AUTHENTICATED_DATA = 7708;
constexpr int ZQ_PKCS7_ERROR_INVALID_AUTHENTICATED_DATA_VERSION = 7709;
constexpr int ZQ_PKCS7_ERROR_INVALID_COMPRESSED_DATA = 7710;
constexpr int ZQ_PKCS7_ERROR_INVALID_COMPRESSED_DATA_CONTENT = 7711;
constexpr int ZQ_PKCS7_ERROR_INVALID_TIMESTAMPED_DATA = 7712;
constexpr int ZQ_PKCS7_ERROR_INVALID_TIMESTAMPED_DATA_VERSION = 7713;
constexpr int ZQ_PKCS7_ERROR_INVALID_TIMESTAMPED_DATA_CONTENT = 7714;
constexpr int ZQ_PKCS7_ERROR_ASN_LIMIT_EXCEEDED = 7715;

// Raises EOmPKCS7Error "PKCS#7 error #<code>" for a non-zero code.
void RaisePKCS7Error(int ACode);

// Object identifiers (DER contents octets) of the content types and attributes used here.
const TBytes& OID_PKCS7_DATA();                  // 1.2.840.113549.1.7.1
const TBytes& OID_PKCS7_SIGNED_DATA();           // 1.2.840.113549.1.7.2
const TBytes& OID_PKCS7_ENVELOPED_DATA();        // 1.2.840.113549.1.7.3
const TBytes& OID_PKCS7_SIGNED_AND_ENVELOPED();  // 1.2.840.113549.1.7.4
const TBytes& OID_PKCS7_DIGESTED_DATA();         // 1.2.840.113549.1.7.5
const TBytes& OID_PKCS7_ENCRYPTED_DATA();        // 1.2.840.113549.1.7.6
const TBytes& OID_CT_AUTH_DATA();                // 1.2.840.113549.1.9.16.1.2
const TBytes& OID_CT_COMPRESSED_DATA();          // 1.2.840.113549.1.9.16.1.9
const TBytes& OID_CT_TIMESTAMPED_DATA();         // 1.2.840.113549.1.9.16.1.31
const TBytes& OID_CT_TST_INFO();                 // 1.2.840.113549.1.9.16.1.4
const TBytes& OID_ATTR_CONTENT_TYPE();           // 1.2.840.113549.1.9.3
const TBytes& OID_ATTR_MESSAGE_DIGEST();         // 1.2.840.113549.1.9.4
const TBytes& OID_ATTR_SIGNING_TIME();           // 1.2.840.113549.1.9.5
const TBytes& OID_ATTR_SIGNING_CERTIFICATE_V2(); // 1.2.840.113549.1.9.16.2.47 (RFC 5035)
const TBytes& OID_ATTR_TIMESTAMP_TOKEN();        // 1.2.840.113549.1.9.16.2.14 (RFC 3161)

// Limits on what a CMS reader accepts from outside: nesting depth, attributes per set, values
// per attribute, signers and certificates per message.
constexpr int ZQ_PKCS7_MAX_ATTRIBUTES = 256;
constexpr int ZQ_PKCS7_MAX_ATTRIBUTE_VALUES = 256;
constexpr int ZQ_PKCS7_MAX_SIGNERS = 64;
constexpr int ZQ_PKCS7_MAX_CERTIFICATES = 256;

// A SET OF Attribute (RFC 5652 §5.3): parallel lists of types, values (each value a complete DER
// element) and each attribute's DER SEQUENCE. The DER of an attribute is computed on demand and
// cached; every change of a type or of values drops the cached encoding of that attribute.
class TOmPKCS7Attributes {
public:
  int GetCount() const noexcept { return static_cast<int>(FAttributes.size()); }
  // Grows with empty attributes or shrinks from the end.
  void SetCount(int AValue);

  // Appends an attribute and returns its index.
  int Add(TByteSpan AOID, std::vector<TBytes> AValues = {});
  const TBytes& GetAttribute(int AIndex) const { return FAttributes.at(Index(AIndex)); }
  void SetAttribute(int AIndex, TByteSpan AOID);
  const std::vector<TBytes>& GetValues(int AIndex) const { return FValues.at(Index(AIndex)); }
  void SetValues(int AIndex, std::vector<TBytes> AValues);
  void AddValue(int AIndex, TByteSpan AValue);
  // The attribute's complete DER SEQUENCE (computed when not cached).
  const TBytes& GetRawAttributeSequence(int AIndex) const;
  // -1 when absent.
  int FindAttribute(TByteSpan AOID) const noexcept;
  void Remove(int AIndex);
  void Clear() noexcept;
  void Copy(TOmPKCS7Attributes& ADest) const;
  bool Equals(const TOmPKCS7Attributes& AOther) const;

  // Sorts into DER SET OF order (X.690 §11.6): attribute encodings compared as octet strings,
  // the shorter padded with zero octets.
  void SortLexicographically();
  void RecalculateRawAttributeSequences() const;

  // The SET OF encoding (tag 0x31, definite length) in the current order; ATag replaces the
  // identifier octet (0xA0 or 0xA1 for the implicit fields of a SignerInfo).
  TBytes SaveToBytes(uint8_t ATag = 0x31) const;
  // Two-call form of SaveToBytes(0x31).
  bool SaveToBuffer(void* ABuffer, size_t& ASize) const;
  // Reads a SET OF (or an [n] IMPLICIT SET OF) Attribute: 0 or ZQ_PKCS7_ERROR_INVALID_ATTRIBUTES.
  int LoadFromBuffer(TByteSpan ABuffer);
  // The same from a constructed tag of a loaded tree; ASource is the buffer the tree was
  // loaded from (tag offsets point into it).
  int LoadFromTag(const TOmASN1ConstrainedTag& ATag, TByteSpan ASource);

private:
  static size_t Index(int AIndex);

  std::vector<TBytes> FAttributes;
  std::vector<std::vector<TBytes>> FValues;
  mutable std::vector<TBytes> FRawAttributeSequences;
};

enum TZQPKCS7IssuerType : uint8_t { itIssuerAndSerialNumber = 0, itSubjectKeyIdentifier = 1 };

// The signer identifier of a SignerInfo (RFC 5652 §5.3). The issuer Name and the serial number
// keep their encodings as they came (from a certificate or from a message), so they are
// written back octet for octet.
class TOmPKCS7Issuer {
public:
  // Issuer and serial number exactly as encoded in the certificate's tbsCertificate.
  void SetFromCertificate(const TOmX509Certificate& ACertificate);
  // The subjectKeyIdentifier of the certificate's extension (false when it has none).
  bool SetSubjectKeyIdentifierFromCertificate(const TOmX509Certificate& ACertificate);
  // Whether ACertificate is the one this identifier names (issuer Name compared as DER, then
  // as attributes; serial numbers compared allowing a leading 0x00; or the SKI).
  bool Matches(const TOmX509Certificate& ACertificate) const;
  void Clear();
  void Assign(const TOmPKCS7Issuer& ASource);

  TOmRelativeDistinguishedName& GetIssuer() noexcept { return FIssuer; }
  const TOmRelativeDistinguishedName& GetIssuer() const noexcept { return FIssuer; }
  // The Name SEQUENCE as encoded; empty when the name was built attribute by attribute.
  const TBytes& GetEncodedIssuer() const noexcept { return FEncodedIssuer; }
  void SetEncodedIssuer(TByteSpan AValue);
  // INTEGER contents octets as encoded.
  const TBytes& GetSerialNumber() const noexcept { return FSerialNumber; }
  void SetSerialNumber(TByteSpan AValue) { FSerialNumber.assign(AValue.begin(), AValue.end()); }
  const TBytes& GetSubjectKeyIdentifier() const noexcept { return FSubjectKeyIdentifier; }
  void SetSubjectKeyIdentifier(TByteSpan AValue) {
    FSubjectKeyIdentifier.assign(AValue.begin(), AValue.end());
  }
  TZQPKCS7IssuerType GetIssuerType() const noexcept { return FIssuerType; }
  void SetIssuerType(TZQPKCS7IssuerType AValue) noexcept { FIssuerType = AValue; }

  // IssuerAndSerialNumber SEQUENCE, or the [0] subjectKeyIdentifier.
  TBytes SaveToBytes() const;

private:
  TOmRelativeDistinguishedName FIssuer;
  TBytes FEncodedIssuer;
  TBytes FSerialNumber;
  TBytes FSubjectKeyIdentifier;
  TZQPKCS7IssuerType FIssuerType = itIssuerAndSerialNumber;
};

// An AlgorithmIdentifier SEQUENCE (or ATagId): the OID, then AParams as given, or NULL when
// there are none and AWriteNullIfNoParams is set.
TBytes SaveAlgorithmIdentifier(TByteSpan AOID, TByteSpan AParams, bool AWriteNullIfNoParams,
                               uint8_t ATagId = 0x30);
// A SEQUENCE of one or two elements, the first a primitive OID: 0 or
// ZQ_PKCS7_ERROR_INVALID_ALGORITHM. AParams is the second element's DER or empty.
int ProcessAlgorithmIdentifier(const TOmASN1CustomTag& ATag, TByteSpan ASource, TBytes& AOID, TBytes& AParams,
                               bool AImplicitTag = false);

// The complete DER of a tag of a tree loaded from ASource.
TByteSpan TagBytes(const TOmASN1CustomTag& ATag, TByteSpan ASource);

// A UTCTime for 1950 to 2049 and a GeneralizedTime otherwise (RFC 5652 §11.3). ATime is days
// since 1899-12-30, UTC.
TBytes WriteSigningTime(double ATime);
// Reads a UTCTime or GeneralizedTime element; false for anything else.
bool ReadSigningTime(TByteSpan AElement, double& ATime);

} // namespace zq
