/*
 * Holds the decoded contents of a certificate's extensions as typed objects with public fields.
 * Callers pass the extensions one by one to ReadExtension, ask IsIncluded whether a known one was
 * present, and reach its fields through Get or a named accessor. The base class handles OID,
 * critical flag and raw value, while a subclass adds its fields, their reset and their decoding.
 * The enumerators double as array indexes, so the enum, the array size and the container's
 * constructor have to change together.
 */
#pragma once

// Certificate extensions (RFC 5280 §4.2 and the Netscape extensions): one object per known
// extension, reused from load to load, plus a list of the others.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asn1/ZQASN1Tree.h"
#include "common/ZQUtils.h"
#include "pki/ZQRDN.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmCertificateExtensionError, EFerrotypeError);

// The values index FKnown and FIncluded directly, so they must stay unique and without gaps from
// 0. The string extensions from ceNetscapeBaseUrl to ceNetscapeComment must also stay together,
// because the constructor fills that range in a loop.
enum TZQCertificateExtension : uint8_t {
  ceAuthorityKeyIdentifier = 0,
  ceSubjectKeyIdentifier = 1,
  ceKeyUsage = 2,
  cePrivateKeyUsagePeriod = 3,
  ceCertificatePolicies = 4,
  cePolicyMappings = 5,
  ceSubjectAlternativeName = 6,
  ceIssuerAlternativeName = 7,
  ceBasicConstraints = 8,
  ceNameConstraints = 9,
  cePolicyConstraints = 10,
  ceExtendedKeyUsage = 11,
  ceCRLDistributionPoints = 12,
  ceAuthorityInformationAccess = 13,
  ceNetscapeCertType = 14,
  ceNetscapeBaseUrl = 15,
  ceNetscapeRevokeUrl = 16,
  ceNetscapeCARevokeUrl = 17,
  ceNetscapeRenewalUrl = 18,
  ceNetscapeCAPolicy = 19,
  ceNetscapeServerName = 20,
  ceNetscapeComment = 21,
  ceCommonName = 22,
  ceSubjectDirectoryAttributes = 23
};
// One more than the largest enumerator, 23 + 1. A larger count without a matching object would
// leave a null slot for Clear to dereference.
constexpr int ZQ_CERT_EXTENSION_COUNT = 24;

// Each value equals the context tag number of the form in the encoding, since ReadGeneralName
// casts the low five bits of the tag: 0x82 gives 2, gnDNSName, and 0xA4 gives 4, gnDirectoryName.
enum TZQGeneralNameType : uint8_t {
  gnOtherName = 0,
  gnRFC822Name = 1,
  gnDNSName = 2,
  gnX400Address = 3,
  gnDirectoryName = 4,
  gnEdiPartyName = 5,
  gnUniformResourceIdentifier = 6,
  gnIPAddress = 7,
  gnRegisteredID = 8
};

// GeneralName (RFC 5280 §4.2.1.6). Value holds the content octets (the whole DER for the
// constructed forms other than a directory name).
struct TOmGeneralName {
  TZQGeneralNameType NameType = gnOtherName;
  // Which octets these are depends on NameType, so test that first; for a DNS name they are the
  // characters, for an IPv4 address four bytes.
  TBytes Value;
  // Loaded only when NameType is gnDirectoryName; for other forms it stays as constructed.
  TOmRelativeDistinguishedName DirectoryName;
  std::string ToText() const;
};
using TOmGeneralNames = std::vector<TOmGeneralName>;

// Serves both as the base of the typed extensions and, used directly, as the raw holder for
// unknown or repeated ones. Load fixes the sequence of clearing, storing, parsing and decoding,
// and subclasses take part by overriding Clear and Decode.
class TOmCustomExtension {
public:
  // Virtual because the container owns and deletes the typed objects through pointers to this
  // base.
  virtual ~TOmCustomExtension() = default;
  TOmCustomExtension() = default;
  TOmCustomExtension(const TOmCustomExtension&) = delete;
  TOmCustomExtension& operator=(const TOmCustomExtension&) = delete;

  // Keeps the raw value and decodes it; a decoding failure raises EOmCertificateExtensionError
  // (the value and critical flag stay set).
  void Load(TByteSpan AOID, bool ACritical, TByteSpan AValue);
  // An override must call the base version and reset every field it adds. Load relies on this
  // before each decoding, since absent optional fields are not written by Decode.
  virtual void Clear();
  // A one-line description of the decoded value (for listings).
  virtual std::string ToText() const;

  // Holds the flag as it was read, also for an unknown extension. ReadExtension does not reject an
  // unknown critical one whose value parses, so a caller that must refuse it has to look here.
  bool GetCritical() const noexcept { return FCritical; }
  const TBytes& GetOID() const noexcept { return FOID; }
  // The undecoded DER of the value, available for typed and raw extensions alike, even after a
  // failed decoding.
  const TBytes& GetValue() const noexcept { return FValue; }
  bool GetSaveDefaultASN1Tags() const noexcept { return FSaveDefaultASN1Tags; }
  void SetSaveDefaultASN1Tags(bool AValue) noexcept { FSaveDefaultASN1Tags = AValue; }

protected:
  // Called by Load on an already cleared object, with an element that lives only during the call.
  // An override reports a wrong structure by throwing; the base version accepts whatever parsed.
  virtual void Decode(const TOmASN1CustomTag& AValue);

  bool FCritical = false;
  TBytes FOID;
  TBytes FValue;
  bool FSaveDefaultASN1Tags = false;
};

// Empty fields mean absent parts, since the three are optional in the encoding.
class TOmAuthorityKeyIdentifierExtension : public TOmCustomExtension {
public:
  void Clear() override;
  std::string ToText() const override;
  TBytes KeyIdentifier;
  TOmGeneralNames AuthorityCertIssuer;
  TBytes AuthorityCertSerial;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmSubjectKeyIdentifierExtension : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), KeyIdentifier.clear(); }
  std::string ToText() const override;
  // Content octets only, without the OCTET STRING header that GetValue() includes.
  TBytes KeyIdentifier;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmKeyUsageExtension : public TOmCustomExtension {
public:
  void Clear() override;
  std::string ToText() const override;
  // All flags are false both when the extension is absent and when no bit is set; IsIncluded on
  // the container tells the two apart.
  bool DigitalSignature = false, NonRepudiation = false, KeyEncipherment = false, DataEncipherment = false,
       KeyAgreement = false, KeyCertSign = false, CRLSign = false, EncipherOnly = false, DecipherOnly = false;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmPrivateKeyUsagePeriodExtension : public TOmCustomExtension {
public:
  void Clear() override;
  std::string ToText() const override;
  // Zero means that the bound was not given.
  double NotBefore = 0, NotAfter = 0;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

// One policy with its qualifiers sorted by kind. Both lists may be empty, and UserNotices holds
// only explicit texts, not notice references.
struct TOmSinglePolicyInformation {
  TBytes PolicyIdentifier;
  std::vector<std::string> CPSURIs;
  std::vector<std::string> UserNotices;
};

class TOmCertificatePoliciesExtension : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), Policies.clear(); }
  std::string ToText() const override;
  std::vector<TOmSinglePolicyInformation> Policies;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmPolicyMappingsExtension : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), Mappings.clear(); }
  std::string ToText() const override;
  // (issuerDomainPolicy, subjectDomainPolicy)
  std::vector<std::pair<TBytes, TBytes>> Mappings;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

// Serves both the subject and the issuer alternative name, which have the same encoding.
class TOmAlternativeNameExtension : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), Content.clear(); }
  std::string ToText() const override;
  TOmGeneralNames Content;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmBasicConstraintsExtension : public TOmCustomExtension {
public:
  void Clear() override;
  std::string ToText() const override;
  bool CA = false;
  // -1 when absent.
  int32_t PathLenConstraint = -1;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmNameConstraintsExtension : public TOmCustomExtension {
public:
  void Clear() override;
  std::string ToText() const override;
  // An empty list does not show whether the field was missing or held no subtrees.
  TOmGeneralNames PermittedSubtrees, ExcludedSubtrees;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmPolicyConstraintsExtension : public TOmCustomExtension {
public:
  void Clear() override;
  std::string ToText() const override;
  // -1 means absent, because 0 is a valid count that takes effect at once.
  int32_t RequireExplicitPolicy = -1, InhibitPolicyMapping = -1;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmExtendedKeyUsageExtension : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), KeyPurposes.clear(); }
  std::string ToText() const override;
  // Content octets of the purpose OIDs in certificate order; KeyPurposeName turns one into text.
  std::vector<TBytes> KeyPurposes;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

// FullName is empty when the point is given relative to the CRL issuer or has no name. Reasons
// keeps the leading unused-bits octet of its BIT STRING.
struct TOmDistributionPoint {
  TOmGeneralNames FullName;
  TBytes Reasons;
  TOmGeneralNames CRLIssuer;
};

class TOmCRLDistributionPointsExtension : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), DistributionPoints.clear(); }
  std::string ToText() const override;
  std::vector<TOmDistributionPoint> DistributionPoints;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

// AccessMethod is an OID's content octets and tells what AccessLocation leads to, such as an OCSP
// responder or the issuer's certificate.
struct TOmAccessDescription {
  TBytes AccessMethod;
  TOmGeneralName AccessLocation;
};

class TOmAuthorityInformationAccessExtension : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), AccessDescriptions.clear(); }
  std::string ToText() const override;
  std::vector<TOmAccessDescription> AccessDescriptions;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmNetscapeCertType : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), CertType = 0; }
  std::string ToText() const override;
  // Bit 0x80 SSL client … 0x01 object signing CA, as in the BIT STRING's first octet.
  uint8_t CertType = 0;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

// The Netscape extensions whose value is one IA5String.
class TOmNetscapeString : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), Content.clear(); }
  std::string ToText() const override { return Content; }
  std::string Content;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmCommonName : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), Content.clear(); }
  std::string ToText() const override { return Content; }
  // Decoded by the string type found in the certificate, whereas TOmNetscapeString accepts an
  // IA5String only.
  std::string Content;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

class TOmSubjectDirectoryAttributesExtension : public TOmCustomExtension {
public:
  void Clear() override { TOmCustomExtension::Clear(), Attributes.clear(); }
  std::string ToText() const override;
  // (type, DER of the SET of values)
  std::vector<std::pair<TBytes, TBytes>> Attributes;

protected:
  void Decode(const TOmASN1CustomTag& AValue) override;
};

// Owns all extension objects. References from Get last as long as the container, but objects in
// the other list die at Clear, so pointers taken from GetInOrder must not be kept across it.
class TOmCertificateExtensions {
public:
  TOmCertificateExtensions();
  ~TOmCertificateExtensions();
  TOmCertificateExtensions(const TOmCertificateExtensions&) = delete;
  TOmCertificateExtensions& operator=(const TOmCertificateExtensions&) = delete;

  void Clear();
  // Tells that the OID was met since the last Clear, not that the value decoded: a failure ignored
  // by ReadExtension leaves this true.
  bool IsIncluded(TZQCertificateExtension AExtension) const noexcept { return FIncluded[AExtension]; }
  // The object of a known extension (present or not).
  TOmCustomExtension& Get(TZQCertificateExtension AExtension) const { return *FKnown[AExtension]; }
  // The cast is unchecked, so T must be the class the constructor created for that slot, for
  // example TOmNetscapeString for ceNetscapeComment. Another type is undefined behaviour.
  template <class T> T& GetAs(TZQCertificateExtension AExtension) const {
    return static_cast<T&>(Get(AExtension));
  }
  const std::vector<std::unique_ptr<TOmCustomExtension>>& GetOtherList() const noexcept { return FOtherList; }
  // Every extension the certificate carries, in the order read.
  const std::vector<TOmCustomExtension*>& GetInOrder() const noexcept { return FInOrder; }

  // This and the accessors below also work for an absent extension and then show cleared fields,
  // such as CA false and a path length of -1.
  TOmAuthorityKeyIdentifierExtension& AuthorityKeyIdentifier() const {
    return GetAs<TOmAuthorityKeyIdentifierExtension>(ceAuthorityKeyIdentifier);
  }
  TOmSubjectKeyIdentifierExtension& SubjectKeyIdentifier() const {
    return GetAs<TOmSubjectKeyIdentifierExtension>(ceSubjectKeyIdentifier);
  }
  TOmKeyUsageExtension& KeyUsage() const { return GetAs<TOmKeyUsageExtension>(ceKeyUsage); }
  TOmBasicConstraintsExtension& BasicConstraints() const {
    return GetAs<TOmBasicConstraintsExtension>(ceBasicConstraints);
  }
  TOmAlternativeNameExtension& SubjectAlternativeName() const {
    return GetAs<TOmAlternativeNameExtension>(ceSubjectAlternativeName);
  }
  TOmExtendedKeyUsageExtension& ExtendedKeyUsage() const {
    return GetAs<TOmExtendedKeyUsageExtension>(ceExtendedKeyUsage);
  }

  // Reads one Extension. A decoding failure is ignored unless the extension is critical and
  // AStrictMode is set; with AStrictMode, extensions that RFC 5280 requires to be non-critical
  // raise "Non-critical extension is marked as critical" when marked critical.
  void ReadExtension(TByteSpan AOID, bool ACritical, TByteSpan AValue, bool AStrictMode);

private:
  // Filled once by the constructor and never null afterwards; only the contents of the objects
  // change.
  std::array<std::unique_ptr<TOmCustomExtension>, ZQ_CERT_EXTENSION_COUNT> FKnown;
  std::array<bool, ZQ_CERT_EXTENSION_COUNT> FIncluded{};
  std::vector<std::unique_ptr<TOmCustomExtension>> FOtherList;
  // Does not own its elements: they point into FKnown or FOtherList, so it has to be cleared
  // together with the latter.
  std::vector<TOmCustomExtension*> FInOrder;
};

// The extension's common name ("Basic Constraints"), or its OID in dotted form.
std::string ExtensionName(TByteSpan AOID);
// The name of a key purpose or policy OID known to RFC 5280 ("TLS Web Server Authentication"),
// or the dotted form.
std::string KeyPurposeName(TByteSpan AOID);

} // namespace zq
