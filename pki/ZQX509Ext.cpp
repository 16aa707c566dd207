/*
 * Turns the DER value of an X.509 certificate extension into plain fields, and those fields into
 * one-line text for listings. ReadExtension picks a target by OID, either a reusable typed object
 * or a fresh raw one, and the target's Load parses the value and hands its root element to the
 * type's Decode. The decoders share the small readers in the unnamed namespace, which raise one
 * common error when an element has the wrong tag or shape. The container has to be cleared between
 * certificates, because its inclusion flags decide whether an OID counts as a repeat.
 */
#include "pki/ZQX509Ext.h"

#include "asn1/ZQASN1.h"
#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvUtils.h"
#include "pki/internal/ZQPKIUtils.h"

namespace zq {

using namespace pki_internal;

namespace {

// Structural errors found by the decoders end here with one message. Because it never returns,
// code after a failed check can rely on the checked condition, such as a non-null pointer.
[[noreturn]] void RaiseBad() { throw EOmCertificateExtensionError("Invalid extension value"); }

std::string Dotted(TByteSpan AOID) { return OIDText(AOID); }

// Turns a null from Constructed into an exception, so decoders can chain calls without testing
// pointers. AId defaults to SEQUENCE; a context tag such as ZQ_ASN1_A0 selects a tagged field
// instead. The reference points into the parsed tree and lives no longer than that tree.
const TOmASN1ConstrainedTag& Seq(const TOmASN1CustomTag* ATag, uint8_t AId = ZQ_ASN1_SEQUENCE) {
  const TOmASN1ConstrainedTag* T = Constructed(ATag, AId);
  if (!T) RaiseBad();
  return *T;
}

// Counterpart of Seq for elements that hold content octets directly, with the same error and the
// same lifetime of the result.
const TOmASN1SimpleTag& Prim(const TOmASN1CustomTag* ATag, uint8_t AId) {
  const TOmASN1SimpleTag* T = Primitive(ATag, AId);
  if (!T) RaiseBad();
  return *T;
}

int32_t SmallInt(const TOmASN1CustomTag* ATag, uint8_t AId = ZQ_ASN1_INTEGER) {
  const TBytes V = Prim(ATag, AId).GetContent();
  // Rejects empty content, negative numbers (top bit of the first octet set) and more than three
  // significant octets. The result therefore lies between 0 and 0xFFFFFF (16777215) and cannot be
  // mistaken for the -1 that marks an absent field.
  if (V.empty() || V[0] >= 0x80 || TrimLeadingZeros(V).size() > 3) RaiseBad();
  uint32_t R = 0;
  // Big-endian accumulation over V with its leading zeros: 00 01 00 runs through 0, 1 and 256.
  // Extra leading zeros leave R at 0, so they cannot overflow it.
  for (uint8_t B : V) R = (R << 8) | B;
  return static_cast<int32_t>(R);
}

// Content of a BIT STRING without its unused-bits octet, trailing bits cleared.
TBytes Bits(const TOmASN1CustomTag* ATag) {
  TBytes V = Prim(ATag, ZQ_ASN1_BITSTRING).GetContent();
  // The first octet counts the padding bits in the last one, so it cannot exceed 7, and it must be
  // 0 when no octet follows. A lone 00 is an empty bit string and gives an empty result; a lone 03
  // is rejected.
  if (V.empty() || V[0] > 7 || (V.size() == 1 && V[0] != 0)) RaiseBad();
  const uint8_t Unused = V[0];
  V.erase(V.begin());
  // Padding is cleared so that stray bits are not taken for flags: content 04 FF gives 0xFF &
  // (0xFF << 4) = 0xF0. The empty test is needed because back() on an empty vector is undefined.
  if (!V.empty()) V.back() = static_cast<uint8_t>(V.back() & (0xFF << Unused));
  return V;
}

// A GeneralName is a CHOICE told apart by its context tag number, so the tag octet alone decides
// the type and how the rest is read.
TOmGeneralName ReadGeneralName(const TOmASN1CustomTag& ATag) {
  TOmGeneralName Name;
  const uint8_t Id = ATag.GetTagId();
  // The top two bits must be 10, the context-specific class. 0x82 passes and gives number 2, a DNS
  // name; a plain IA5String tag, 0x16, is rejected.
  if ((Id & 0xC0) != 0x80) RaiseBad();
  const int Number = Id & 0x1F;
  // Keeps the cast below within the enumerators of TZQGeneralNameType, which end at 8.
  if (Number > 8) RaiseBad();
  Name.NameType = static_cast<TZQGeneralNameType>(Number);
  // These four forms are structures and the other five are primitive. The check also makes the
  // static_casts below valid, so it has to stay ahead of them.
  const bool MustBeConstructed = Number == 0 || Number == 3 || Number == 4 || Number == 5;
  if (ATag.IsConstrained() != MustBeConstructed) RaiseBad();
  // A directory name is explicitly tagged, because Name is itself a CHOICE. The [4] element
  // therefore wraps exactly one SEQUENCE, and that inner element is what DirectoryName loads.
  if (Number == 4) {
    const auto& Outer = static_cast<const TOmASN1ConstrainedTag&>(ATag);
    if (Outer.Count() != 1) RaiseBad();
    Name.DirectoryName.LoadFromTag(Seq(Outer.GetField(0)));
  }
  // Constructed forms keep their whole encoding, and a directory name gets this in addition to
  // DirectoryName. Primitive forms keep only their content octets.
  Name.Value =
      ATag.IsConstrained() ? ATag.SaveToBytes() : static_cast<const TOmASN1SimpleTag&>(ATag).GetContent();
  return Name;
}

// An empty sequence gives an empty list rather than an error, while one bad name raises for the
// whole list.
TOmGeneralNames ReadGeneralNames(const TOmASN1ConstrainedTag& ATag) {
  TOmGeneralNames Names;
  for (int I = 0; I < ATag.Count(); ++I) Names.push_back(ReadGeneralName(*ATag.GetField(I)));
  return Names;
}

std::string NamesText(const TOmGeneralNames& ANames) {
  std::string Out;
  for (const auto& N : ANames) Out += (Out.empty() ? "" : ", ") + N.ToText();
  return Out;
}

std::string IA5Text(TByteSpan ABytes) { return ASN1ReadString(ABytes, ZQ_ASN1_IA5STRING); }

// Ties one OID to the slot its extension uses in FKnown and to its display name.
struct TKnown {
  TZQCertificateExtension Kind;
  const char* Dotted;
  const char* Name;
};

constexpr TKnown CKnown[] = {
    {ceAuthorityKeyIdentifier, "2.5.29.35", "Authority Key Identifier"},
    {ceAuthorityKeyIdentifier, "2.5.29.1", "Authority Key Identifier"},
    {ceSubjectKeyIdentifier, "2.5.29.14", "Subject Key Identifier"},
    {ceKeyUsage, "2.5.29.15", "Key Usage"},
    {cePrivateKeyUsagePeriod, "2.5.29.16", "Private Key Usage Period"},
    {ceCertificatePolicies, "2.5.29.32", "Certificate Policies"},
    {cePolicyMappings, "2.5.29.33", "Policy Mappings"},
    {ceSubjectAlternativeName, "2.5.29.17", "Subject Alternative Name"},
    {ceIssuerAlternativeName, "2.5.29.18", "Issuer Alternative Name"},
    {ceBasicConstraints, "2.5.29.19", "Basic Constraints"},
    {ceBasicConstraints, "2.5.29.10", "Basic Constraints"},
    {ceNameConstraints, "2.5.29.30", "Name Constraints"},
    {cePolicyConstraints, "2.5.29.36", "Policy Constraints"},
    {ceExtendedKeyUsage, "2.5.29.37", "Extended Key Usage"},
    {ceCRLDistributionPoints, "2.5.29.31", "CRL Distribution Points"},
    {ceAuthorityInformationAccess, "1.3.6.1.5.5.7.1.1", "Authority Information Access"},
    {ceNetscapeCertType, "2.16.840.1.113730.1.1", "Netscape Cert Type"},
    {ceNetscapeBaseUrl, "2.16.840.1.113730.1.2", "Netscape Base Url"},
    {ceNetscapeRevokeUrl, "2.16.840.1.113730.1.3", "Netscape Revocation Url"},
    {ceNetscapeCARevokeUrl, "2.16.840.1.113730.1.4", "Netscape CA Revocation Url"},
    {ceNetscapeRenewalUrl, "2.16.840.1.113730.1.7", "Netscape Renewal Url"},
    {ceNetscapeCAPolicy, "2.16.840.1.113730.1.8", "Netscape CA Policy Url"},
    {ceNetscapeServerName, "2.16.840.1.113730.1.12", "Netscape SSL Server Name"},
    {ceNetscapeComment, "2.16.840.1.113730.1.13", "Netscape Comment"},
    {ceCommonName, "2.5.4.3", "Common Name"},
    {ceSubjectDirectoryAttributes, "2.5.29.9", "Subject Directory Attributes"},
};

// Returns null for an OID outside the table; ReadExtension then keeps the extension raw and
// ExtensionName falls back to the dotted form. A non-null result points into the static table and
// stays valid.
const TKnown* FindKnown(TByteSpan AOID) {
  // The dotted OIDs are encoded once, on the first call, and C++ makes this initialization
  // thread-safe. The vector is filled in table order, so OIDs[I] always belongs to CKnown[I].
  static const std::vector<TBytes> OIDs = [] {
    std::vector<TBytes> V;
    for (const auto& K : CKnown) V.push_back(OIDFromString(K.Dotted));
    return V;
  }();
  for (size_t I = 0; I < OIDs.size(); ++I)
    if (EqualBytes(OIDs[I], AOID)) return &CKnown[I];
  return nullptr;
}

// Joins the names of the flags that are on, in the order given; with none on, the result is an
// empty string.
std::string SetBits(const std::vector<std::pair<bool, const char*>>& AFlags) {
  std::string Out;
  for (const auto& [On, Name] : AFlags)
    if (On) Out += (Out.empty() ? "" : ", ") + std::string(Name);
  return Out;
}

} // namespace

std::string ExtensionName(TByteSpan AOID) {
  const TKnown* K = FindKnown(AOID);
  return K ? K->Name : Dotted(AOID);
}

std::string KeyPurposeName(TByteSpan AOID) {
  // Besides key purposes the table holds access methods and the any-policy OID, because the policy
  // and authority information ToText methods look their OIDs up here too.
  static const std::pair<const char*, const char*> Names[] = {
      {"1.3.6.1.5.5.7.3.1", "TLS Web Server Authentication"},
      {"1.3.6.1.5.5.7.3.2", "TLS Web Client Authentication"},
      {"1.3.6.1.5.5.7.3.3", "Code Signing"},
      {"1.3.6.1.5.5.7.3.4", "E-mail Protection"},
      {"1.3.6.1.5.5.7.3.8", "Time Stamping"},
      {"1.3.6.1.5.5.7.3.9", "OCSP Signing"},
      {"2.5.29.37.0", "Any Extended Key Usage"},
      {"1.3.6.1.5.5.7.48.1", "OCSP"},
      {"1.3.6.1.5.5.7.48.2", "CA Issuers"},
      {"2.5.29.32.0", "Any Policy"},
  };
  const std::string Text = Dotted(AOID);
  for (const auto& [OID, Name] : Names)
    if (Text == OID) return Name;
  return Text;
}

std::string TOmGeneralName::ToText() const {
  switch (NameType) {
  case gnRFC822Name:
    return "email:" + IA5Text(Value);
  case gnDNSName:
    return "DNS:" + IA5Text(Value);
  case gnUniformResourceIdentifier:
    return "URI:" + IA5Text(Value);
  case gnDirectoryName:
    return "DirName:" + DirectoryName.SaveToDNString();
  case gnIPAddress:
    // Four octets are an IPv4 address: 0A 00 00 01 prints as IP:10.0.0.1. Other lengths, such as a
    // 16-octet IPv6 address or the 8-octet address and mask of a name constraint, are shown in
    // hex.
    if (Value.size() == 4) return Format("IP:%d.%d.%d.%d", Value[0], Value[1], Value[2], Value[3]);
    return "IP:" + HexEncode(Value);
  case gnRegisteredID:
    return "Registered ID:" + Dotted(Value);
  default:
    // Reached by otherName, x400Address and ediPartyName, whose contents are not decoded. The
    // number shown is the tag number, so an x400Address prints othername:<3>.
    return Format("othername:<%d>", static_cast<int>(NameType));
  }
}

// ---- base ----

void TOmCustomExtension::Load(TByteSpan AOID, bool ACritical, TByteSpan AValue) {
  // Objects are reused, and the list decoders append, so without this the entries of two
  // certificates would mix. Clear is virtual, so the fields of the derived type are reset as well.
  Clear();
  // OID, flag and raw value are stored before parsing, so they can still be read when the value
  // turns out to be malformed.
  FOID.assign(AOID.begin(), AOID.end());
  FCritical = ACritical;
  FValue.assign(AValue.begin(), AValue.end());
  std::unique_ptr<TOmASN1ConstrainedTag> Root;
  try {
    Root = LoadSingle(AValue);
  } catch (const EFerrotypeError&) {
    // Parser errors are replaced by the extension error, so callers see the same type and message
    // as for a structural mismatch in Decode.
    RaiseBad();
  }
  if (!Root) RaiseBad();
  // The root is only a holder, and its field 0 is the extension value itself. The tree is
  // destroyed when Load returns, so a Decode override has to copy whatever it keeps.
  Decode(*Root->GetField(0));
}

void TOmCustomExtension::Clear() {
  FCritical = false;
  FOID.clear();
  FValue.clear();
}

// A raw extension decodes nothing, but Load has already parsed its value, so malformed DER is
// reported for it too.
void TOmCustomExtension::Decode(const TOmASN1CustomTag&) {}

std::string TOmCustomExtension::ToText() const { return HexEncode(FValue); }

// ---- known extensions ----

void TOmAuthorityKeyIdentifierExtension::Clear() {
  TOmCustomExtension::Clear();
  KeyIdentifier.clear();
  AuthorityCertIssuer.clear();
  AuthorityCertSerial.clear();
}

// AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] OPTIONAL, authorityCertIssuer [1]
// GeneralNames OPTIONAL, authorityCertSerialNumber [2] OPTIONAL }
void TOmAuthorityKeyIdentifierExtension::Decode(const TOmASN1CustomTag& AValue) {
  const auto& S = Seq(&AValue);
  // Fields are told apart by tag, so any subset may be present and an empty SEQUENCE leaves all
  // three empty. A tag outside the three raises.
  for (int I = 0; I < S.Count(); ++I) {
    const TOmASN1CustomTag* Item = S.GetField(I);
    if (Item->GetTagId() == ZQ_ASN1_A0_PRIMITIVE)
      KeyIdentifier = Prim(Item, ZQ_ASN1_A0_PRIMITIVE).GetContent();
    else if (Item->GetTagId() == ZQ_ASN1_A1)
      AuthorityCertIssuer = ReadGeneralNames(Seq(Item, ZQ_ASN1_A1));
    else if (Item->GetTagId() == ZQ_ASN1_A2_PRIMITIVE)
      AuthorityCertSerial = Prim(Item, ZQ_ASN1_A2_PRIMITIVE).GetContent();
    else
      RaiseBad();
  }
}

std::string TOmAuthorityKeyIdentifierExtension::ToText() const {
  std::string Out = KeyIdentifier.empty() ? "" : "keyid:" + HexEncode(KeyIdentifier);
  if (!AuthorityCertIssuer.empty()) Out += (Out.empty() ? "" : ", ") + NamesText(AuthorityCertIssuer);
  if (!AuthorityCertSerial.empty())
    Out += (Out.empty() ? "serial:" : ", serial:") + HexEncode(AuthorityCertSerial);
  return Out;
}

void TOmSubjectKeyIdentifierExtension::Decode(const TOmASN1CustomTag& AValue) {
  // The value is an OCTET STRING of its own: 04 02 AB CD gives the KeyIdentifier AB CD, while
  // GetValue() still returns all four octets.
  KeyIdentifier = Prim(&AValue, ZQ_ASN1_OCTETSTRING).GetContent();
}

std::string TOmSubjectKeyIdentifierExtension::ToText() const { return HexEncode(KeyIdentifier); }

void TOmKeyUsageExtension::Clear() {
  TOmCustomExtension::Clear();
  DigitalSignature = NonRepudiation = KeyEncipherment = DataEncipherment = KeyAgreement = KeyCertSign =
      CRLSign = EncipherOnly = DecipherOnly = false;
}

void TOmKeyUsageExtension::Decode(const TOmASN1CustomTag& AValue) {
  const TBytes B = Bits(&AValue);
  // DER drops trailing zero bits of a named bit list, so a missing octet means flags that are off,
  // not an error. Content 01 06, common in CA certificates, gives B0 = 0x06 and sets KeyCertSign
  // and CRLSign.
  const uint8_t B0 = B.size() > 0 ? B[0] : 0, B1 = B.size() > 1 ? B[1] : 0;
  DigitalSignature = B0 & 0x80;
  NonRepudiation = B0 & 0x40;
  KeyEncipherment = B0 & 0x20;
  DataEncipherment = B0 & 0x10;
  KeyAgreement = B0 & 0x08;
  KeyCertSign = B0 & 0x04;
  CRLSign = B0 & 0x02;
  EncipherOnly = B0 & 0x01;
  // The ninth flag is the first bit of the second octet: content 07 00 80 sets this flag and no
  // other.
  DecipherOnly = B1 & 0x80;
}

std::string TOmKeyUsageExtension::ToText() const {
  return SetBits({{DigitalSignature, "Digital Signature"},
                  {NonRepudiation, "Non Repudiation"},
                  {KeyEncipherment, "Key Encipherment"},
                  {DataEncipherment, "Data Encipherment"},
                  {KeyAgreement, "Key Agreement"},
                  {KeyCertSign, "Certificate Sign"},
                  {CRLSign, "CRL Sign"},
                  {EncipherOnly, "Encipher Only"},
                  {DecipherOnly, "Decipher Only"}});
}

void TOmPrivateKeyUsagePeriodExtension::Clear() {
  TOmCustomExtension::Clear();
  // Zero stands for a bound that is absent, since either end of the period may be left out.
  NotBefore = NotAfter = 0;
}

void TOmPrivateKeyUsagePeriodExtension::Decode(const TOmASN1CustomTag& AValue) {
  const auto& S = Seq(&AValue);
  for (int I = 0; I < S.Count(); ++I) {
    const TOmASN1CustomTag* Item = S.GetField(I);
    // Tag [0] is the start and [1] the end; this flag later chooses the field to fill.
    const bool First = Item->GetTagId() == ZQ_ASN1_A0_PRIMITIVE;
    if (!First && Item->GetTagId() != ZQ_ASN1_A1_PRIMITIVE) RaiseBad();
    // Implicitly tagged GeneralizedTime.
    TOmASN1SimpleTag Time;
    // The context tag took the place of the time's own type, so a temporary element with the type
    // restored is built for ReadASN1Time.
    Time.SetTagId(ZQ_ASN1_GENERALIZEDTIME);
    Time.SetContent(Prim(Item, Item->GetTagId()).GetContent());
    if (!ReadASN1Time(Time, First ? NotBefore : NotAfter)) RaiseBad();
  }
}

std::string TOmPrivateKeyUsagePeriodExtension::ToText() const {
  return Format("Not Before: %s, Not After: %s", FloatToFixed(NotBefore), FloatToFixed(NotAfter));
}

// certificatePolicies ::= SEQUENCE OF PolicyInformation { policyIdentifier, policyQualifiers
// SEQUENCE OF PolicyQualifierInfo OPTIONAL }
void TOmCertificatePoliciesExtension::Decode(const TOmASN1CustomTag& AValue) {
  static const TBytes CPS = OIDFromString("1.3.6.1.5.5.7.2.1");
  static const TBytes Notice = OIDFromString("1.3.6.1.5.5.7.2.2");
  const auto& S = Seq(&AValue);
  for (int I = 0; I < S.Count(); ++I) {
    const auto& Info = Seq(S.GetField(I));
    // A policy is its identifier alone or the identifier followed by one list of qualifiers.
    if (Info.Count() < 1 || Info.Count() > 2) RaiseBad();
    TOmSinglePolicyInformation Policy;
    Policy.PolicyIdentifier = Prim(Info.GetField(0), ZQ_ASN1_OBJECT).GetContent();
    if (Info.Count() == 2) {
      const auto& Qualifiers = Seq(Info.GetField(1));
      for (int Q = 0; Q < Qualifiers.Count(); ++Q) {
        const auto& Qualifier = Seq(Qualifiers.GetField(Q));
        if (Qualifier.Count() < 1) RaiseBad();
        const TBytes ID = Prim(Qualifier.GetField(0), ZQ_ASN1_OBJECT).GetContent();
        // A qualifier with another identifier, or without exactly one value, is skipped without an
        // error, so the policy itself is still recorded.
        if (EqualBytes(ID, CPS) && Qualifier.Count() == 2) {
          Policy.CPSURIs.push_back(IA5Text(Prim(Qualifier.GetField(1), ZQ_ASN1_IA5STRING).GetContent()));
        } else if (EqualBytes(ID, Notice) && Qualifier.Count() == 2) {
          // UserNotice ::= SEQUENCE { noticeRef OPTIONAL, explicitText DisplayText OPTIONAL }
          const auto& UN = Seq(Qualifier.GetField(1));
          // Only the explicit text is kept. A noticeRef is a SEQUENCE, so the IsConstrained test
          // passes over it, and the same test makes the cast valid.
          for (int K = 0; K < UN.Count(); ++K)
            if (!UN.GetField(K)->IsConstrained()) {
              const auto* Text = static_cast<const TOmASN1SimpleTag*>(UN.GetField(K));
              // DisplayText is a CHOICE of string types, so the element's own tag tells how to
              // read its octets.
              Policy.UserNotices.push_back(ASN1ReadString(Text->GetContent(), Text->GetTagId()));
            }
        }
      }
    }
    // A policy is added only after it has been read completely. If a later one raises, the
    // policies before it stay in the list.
    Policies.push_back(std::move(Policy));
  }
}

std::string TOmCertificatePoliciesExtension::ToText() const {
  std::string Out;
  for (const auto& P : Policies) {
    // KeyPurposeName prints 2.5.29.32.0 as Any Policy and other policy OIDs in dotted form. User
    // notices are left out of the text.
    Out += (Out.empty() ? "Policy: " : ", Policy: ") + KeyPurposeName(P.PolicyIdentifier);
    for (const auto& U : P.CPSURIs) Out += " CPS: " + U;
  }
  return Out;
}

void TOmPolicyMappingsExtension::Decode(const TOmASN1CustomTag& AValue) {
  const auto& S = Seq(&AValue);
  for (int I = 0; I < S.Count(); ++I) {
    const auto& Pair = Seq(S.GetField(I));
    if (Pair.Count() != 2) RaiseBad();
    Mappings.emplace_back(Prim(Pair.GetField(0), ZQ_ASN1_OBJECT).GetContent(),
                          Prim(Pair.GetField(1), ZQ_ASN1_OBJECT).GetContent());
  }
}

std::string TOmPolicyMappingsExtension::ToText() const {
  std::string Out;
  for (const auto& [A, B] : Mappings) Out += (Out.empty() ? "" : ", ") + Dotted(A) + ":" + Dotted(B);
  return Out;
}

void TOmAlternativeNameExtension::Decode(const TOmASN1CustomTag& AValue) {
  Content = ReadGeneralNames(Seq(&AValue));
}

std::string TOmAlternativeNameExtension::ToText() const { return NamesText(Content); }

void TOmBasicConstraintsExtension::Clear() {
  TOmCustomExtension::Clear();
  CA = false;
  // Absence needs a value of its own, because 0 is a real limit: no further intermediate CA
  // certificates below this one.
  PathLenConstraint = -1;
}

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL }
void TOmBasicConstraintsExtension::Decode(const TOmASN1CustomTag& AValue) {
  const auto& S = Seq(&AValue);
  if (S.Count() > 2) RaiseBad();
  int I = 0;
  if (const TOmASN1SimpleTag* B = Primitive(S.GetField(0), ZQ_ASN1_BOOLEAN)) {
    CA = ASN1ReadBoolean(*B);
    ++I;
  }
  if (S.GetField(I)) {
    PathLenConstraint = SmallInt(S.GetField(I));
    ++I;
  }
  if (I != S.Count()) RaiseBad();
}

std::string TOmBasicConstraintsExtension::ToText() const {
  std::string Out = CA ? "CA:TRUE" : "CA:FALSE";
  // Zero is printed too, as in CA:TRUE, pathlen:0; only the absent marker -1 is left out.
  if (PathLenConstraint >= 0) Out += Format(", pathlen:%d", PathLenConstraint);
  return Out;
}

void TOmNameConstraintsExtension::Clear() {
  TOmCustomExtension::Clear();
  PermittedSubtrees.clear();
  ExcludedSubtrees.clear();
}

// NameConstraints ::= SEQUENCE { permittedSubtrees [0] GeneralSubtrees OPTIONAL,
// excludedSubtrees [1] GeneralSubtrees OPTIONAL }; GeneralSubtree ::= SEQUENCE { base
// GeneralName, minimum [0] DEFAULT 0, maximum [1] OPTIONAL }
void TOmNameConstraintsExtension::Decode(const TOmASN1CustomTag& AValue) {
  const auto& S = Seq(&AValue);
  for (int I = 0; I < S.Count(); ++I) {
    const TOmASN1CustomTag* Item = S.GetField(I);
    // Tag [0] selects the permitted list and [1] the excluded one; the same flag picks the target
    // vector for every subtree inside.
    const bool Permitted = Item->GetTagId() == ZQ_ASN1_A0;
    if (!Permitted && Item->GetTagId() != ZQ_ASN1_A1) RaiseBad();
    const auto& Trees = Seq(Item, Item->GetTagId());
    for (int T = 0; T < Trees.Count(); ++T) {
      const auto& Tree = Seq(Trees.GetField(T));
      // The base name must be there, and it is the only part of a subtree that is read; fields
      // after it are not examined.
      if (Tree.Count() < 1) RaiseBad();
      (Permitted ? PermittedSubtrees : ExcludedSubtrees).push_back(ReadGeneralName(*Tree.GetField(0)));
    }
  }
}

std::string TOmNameConstraintsExtension::ToText() const {
  std::string Out;
  if (!PermittedSubtrees.empty()) Out = "Permitted: " + NamesText(PermittedSubtrees);
  if (!ExcludedSubtrees.empty())
    Out += (Out.empty() ? "Excluded: " : "; Excluded: ") + NamesText(ExcludedSubtrees);
  return Out;
}

void TOmPolicyConstraintsExtension::Clear() {
  TOmCustomExtension::Clear();
  RequireExplicitPolicy = InhibitPolicyMapping = -1;
}

void TOmPolicyConstraintsExtension::Decode(const TOmASN1CustomTag& AValue) {
  const auto& S = Seq(&AValue);
  for (int I = 0; I < S.Count(); ++I) {
    // Both numbers are implicitly tagged, so the context tag itself is passed to SmallInt in place
    // of INTEGER. A field that is absent keeps the -1 set by Clear.
    const uint8_t Id = S.GetField(I)->GetTagId();
    if (Id == ZQ_ASN1_A0_PRIMITIVE)
      RequireExplicitPolicy = SmallInt(S.GetField(I), Id);
    else if (Id == ZQ_ASN1_A1_PRIMITIVE)
      InhibitPolicyMapping = SmallInt(S.GetField(I), Id);
    else
      RaiseBad();
  }
}

std::string TOmPolicyConstraintsExtension::ToText() const {
  std::string Out;
  if (RequireExplicitPolicy >= 0) Out = Format("Require Explicit Policy:%d", RequireExplicitPolicy);
  if (InhibitPolicyMapping >= 0)
    Out += (Out.empty() ? "" : ", ") + Format("Inhibit Policy Mapping:%d", InhibitPolicyMapping);
  return Out;
}

void TOmExtendedKeyUsageExtension::Decode(const TOmASN1CustomTag& AValue) {
  const auto& S = Seq(&AValue);
  // An element that is not an OID raises; the purposes read before it stay in the list.
  for (int I = 0; I < S.Count(); ++I) KeyPurposes.push_back(Prim(S.GetField(I), ZQ_ASN1_OBJECT).GetContent());
}

std::string TOmExtendedKeyUsageExtension::ToText() const {
  std::string Out;
  for (const auto& P : KeyPurposes) Out += (Out.empty() ? "" : ", ") + KeyPurposeName(P);
  return Out;
}

// DistributionPoint ::= SEQUENCE { distributionPoint [0] DistributionPointName OPTIONAL, reasons
// [1] ReasonFlags OPTIONAL, cRLIssuer [2] GeneralNames OPTIONAL }
void TOmCRLDistributionPointsExtension::Decode(const TOmASN1CustomTag& AValue) {
  const auto& S = Seq(&AValue);
  for (int I = 0; I < S.Count(); ++I) {
    const auto& DP = Seq(S.GetField(I));
    // A fresh Point for each entry keeps fields from leaking between distribution points. Its
    // fields are all optional, so an empty entry still adds an element.
    TOmDistributionPoint Point;
    for (int K = 0; K < DP.Count(); ++K) {
      const TOmASN1CustomTag* Item = DP.GetField(K);
      if (Item->GetTagId() == ZQ_ASN1_A0) {
        const auto& Name = Seq(Item, ZQ_ASN1_A0);
        // DistributionPointName is a CHOICE, so the outer [0] wraps exactly one element, and the
        // tag of that inner element selects the form.
        if (Name.Count() != 1) RaiseBad();
        // fullName [0] GeneralNames; nameRelativeToCRLIssuer [1] is kept only as raw value.
        if (Name.GetField(0)->GetTagId() == ZQ_ASN1_A0)
          Point.FullName = ReadGeneralNames(Seq(Name.GetField(0), ZQ_ASN1_A0));
      } else if (Item->GetTagId() == ZQ_ASN1_A1_PRIMITIVE) {
        // These octets are the BIT STRING content as encoded, with the leading count of unused
        // bits, unlike the output of Bits. The flags start at Reasons[1].
        Point.Reasons = Prim(Item, ZQ_ASN1_A1_PRIMITIVE).GetContent();
      } else if (Item->GetTagId() == ZQ_ASN1_A2) {
        Point.CRLIssuer = ReadGeneralNames(Seq(Item, ZQ_ASN1_A2));
      } else {
        RaiseBad();
      }
    }
    DistributionPoints.push_back(std::move(Point));
  }
}

std::string TOmCRLDistributionPointsExtension::ToText() const {
  std::string Out;
  for (const auto& P : DistributionPoints) Out += (Out.empty() ? "" : ", ") + NamesText(P.FullName);
  return Out;
}

void TOmAuthorityInformationAccessExtension::Decode(const TOmASN1CustomTag& AValue) {
  const auto& S = Seq(&AValue);
  for (int I = 0; I < S.Count(); ++I) {
    const auto& AD = Seq(S.GetField(I));
    // Both the method and the location are mandatory, and the location may take any form that
    // ReadGeneralName accepts.
    if (AD.Count() != 2) RaiseBad();
    AccessDescriptions.push_back(
        {Prim(AD.GetField(0), ZQ_ASN1_OBJECT).GetContent(), ReadGeneralName(*AD.GetField(1))});
  }
}

std::string TOmAuthorityInformationAccessExtension::ToText() const {
  std::string Out;
  for (const auto& D : AccessDescriptions)
    Out += (Out.empty() ? "" : ", ") + KeyPurposeName(D.AccessMethod) + " - " + D.AccessLocation.ToText();
  return Out;
}

void TOmNetscapeCertType::Decode(const TOmASN1CustomTag& AValue) {
  const TBytes B = Bits(&AValue);
  // The named flags all fit in the first octet, so later octets are dropped. Content 06 40 gives
  // 0x40, an SSL server.
  CertType = B.empty() ? 0 : B[0];
}

std::string TOmNetscapeCertType::ToText() const {
  // Bit 0x08 has no name here, so a value with only that bit set gives empty text.
  return SetBits({{(CertType & 0x80) != 0, "SSL Client"},
                  {(CertType & 0x40) != 0, "SSL Server"},
                  {(CertType & 0x20) != 0, "S/MIME"},
                  {(CertType & 0x10) != 0, "Object Signing"},
                  {(CertType & 0x04) != 0, "SSL CA"},
                  {(CertType & 0x02) != 0, "S/MIME CA"},
                  {(CertType & 0x01) != 0, "Object Signing CA"}});
}

void TOmNetscapeString::Decode(const TOmASN1CustomTag& AValue) {
  Content = IA5Text(Prim(&AValue, ZQ_ASN1_IA5STRING).GetContent());
}

void TOmCommonName::Decode(const TOmASN1CustomTag& AValue) {
  // Has to come before the static_cast below, which is valid only for a primitive element.
  if (AValue.IsConstrained()) RaiseBad();
  // The element's own tag selects the string type, so the name is not limited to one encoding.
  Content = ASN1ReadString(static_cast<const TOmASN1SimpleTag&>(AValue).GetContent(), AValue.GetTagId());
}

void TOmSubjectDirectoryAttributesExtension::Decode(const TOmASN1CustomTag& AValue) {
  const auto& S = Seq(&AValue);
  for (int I = 0; I < S.Count(); ++I) {
    const auto& Attr = Seq(S.GetField(I));
    if (Attr.Count() != 2) RaiseBad();
    // The values stay encoded as a whole SET, because their type depends on the attribute type; a
    // reader of Attributes parses them as needed.
    Attributes.emplace_back(Prim(Attr.GetField(0), ZQ_ASN1_OBJECT).GetContent(),
                            Seq(Attr.GetField(1), ZQ_ASN1_SET).SaveToBytes());
  }
}

std::string TOmSubjectDirectoryAttributesExtension::ToText() const {
  std::string Out;
  for (const auto& A : Attributes) Out += (Out.empty() ? "" : ", ") + Dotted(A.first);
  return Out;
}

// ---- container ----

TOmCertificateExtensions::TOmCertificateExtensions() {
  // Every slot has to be filled, because Clear and Get dereference entries without a test. The
  // class created here must also match the type that GetAs is asked for. Subject and issuer
  // alternative names share a class but have separate objects.
  FKnown[ceAuthorityKeyIdentifier] = std::make_unique<TOmAuthorityKeyIdentifierExtension>();
  FKnown[ceSubjectKeyIdentifier] = std::make_unique<TOmSubjectKeyIdentifierExtension>();
  FKnown[ceKeyUsage] = std::make_unique<TOmKeyUsageExtension>();
  FKnown[cePrivateKeyUsagePeriod] = std::make_unique<TOmPrivateKeyUsagePeriodExtension>();
  FKnown[ceCertificatePolicies] = std::make_unique<TOmCertificatePoliciesExtension>();
  FKnown[cePolicyMappings] = std::make_unique<TOmPolicyMappingsExtension>();
  FKnown[ceSubjectAlternativeName] = std::make_unique<TOmAlternativeNameExtension>();
  FKnown[ceIssuerAlternativeName] = std::make_unique<TOmAlternativeNameExtension>();
  FKnown[ceBasicConstraints] = std::make_unique<TOmBasicConstraintsExtension>();
  FKnown[ceNameConstraints] = std::make_unique<TOmNameConstraintsExtension>();
  FKnown[cePolicyConstraints] = std::make_unique<TOmPolicyConstraintsExtension>();
  FKnown[ceExtendedKeyUsage] = std::make_unique<TOmExtendedKeyUsageExtension>();
  FKnown[ceCRLDistributionPoints] = std::make_unique<TOmCRLDistributionPointsExtension>();
  FKnown[ceAuthorityInformationAccess] = std::make_unique<TOmAuthorityInformationAccessExtension>();
  FKnown[ceNetscapeCertType] = std::make_unique<TOmNetscapeCertType>();
  // Relies on the enumerators from 15 to 21 being contiguous, which gives seven string objects. A
  // new value inserted in that range would get a TOmNetscapeString too.
  for (int I = ceNetscapeBaseUrl; I <= ceNetscapeComment; ++I)
    FKnown[static_cast<size_t>(I)] = std::make_unique<TOmNetscapeString>();
  FKnown[ceCommonName] = std::make_unique<TOmCommonName>();
  FKnown[ceSubjectDirectoryAttributes] = std::make_unique<TOmSubjectDirectoryAttributesExtension>();
}

TOmCertificateExtensions::~TOmCertificateExtensions() = default;

void TOmCertificateExtensions::Clear() {
  // Known objects are emptied but not freed, so references from Get stay valid. The raw objects
  // are destroyed, so FInOrder, which may point to them, has to be emptied as well.
  for (auto& E : FKnown) E->Clear();
  FIncluded.fill(false);
  FOtherList.clear();
  FInOrder.clear();
}

void TOmCertificateExtensions::ReadExtension(TByteSpan AOID, bool ACritical, TByteSpan AValue,
                                             bool AStrictMode) {
  const TKnown* Known = FindKnown(AOID);
  TOmCustomExtension* Target;
  // Only the first occurrence gets the typed object. Without the FIncluded test a repeat would
  // overwrite the first one, and FInOrder would hold the same pointer twice.
  if (Known && !FIncluded[Known->Kind]) {
    FIncluded[Known->Kind] = true;
    Target = FKnown[Known->Kind].get();
    // Depends on the flag and the kind alone, so it throws even for a well-formed value, before
    // the extension is loaded or listed in FInOrder.
    if (AStrictMode && ACritical &&
        (Known->Kind == ceAuthorityKeyIdentifier || Known->Kind == ceSubjectKeyIdentifier ||
         Known->Kind == cePolicyMappings || Known->Kind == ceAuthorityInformationAccess))
      throw EOmCertificateExtensionError("Non-critical extension is marked as critical");
  } else {
    // Unknown extensions, and a repeated known one (RFC 5280 §4.2 forbids it), are kept as raw.
    FOtherList.push_back(std::make_unique<TOmCustomExtension>());
    // The list owns its objects through unique_ptr, so this pointer stays valid when the vector
    // grows.
    Target = FOtherList.back().get();
  }
  // Listed before Load, so an extension whose value fails to decode still appears in the order
  // read.
  FInOrder.push_back(Target);
  try {
    Target->Load(AOID, ACritical, AValue);
  } catch (const EFerrotypeError&) {
    // In other cases the error is dropped. The object stays listed with its OID, flag and raw
    // value, plus any fields decoded before the failure.
    if (ACritical && AStrictMode) throw;
  }
}

} // namespace zq
