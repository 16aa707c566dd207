/*
 * Building blocks shared by the CMS reader and writer: content type and attribute OIDs, attribute
 * sets, signer identifiers, AlgorithmIdentifiers and signing times. Reading takes elements of an
 * already parsed ASN.1 tree together with the octets it was parsed from, and reports malformed
 * input by returning an error code. Writing assembles DER from the fields, reusing an encoding
 * that is already held. An attribute set keeps types, values and encodings in three parallel
 * vectors, so any change has to touch all of them and drop the encoding it outdates.
 */
#include "cms/ZQPKCS7Utils.h"

#include <algorithm>
#include <cmath>

#include "asn1/ZQASN1.h"
#include "cms/internal/ZQCMSDER.h"
#include "pki/ZQX509.h"

namespace zq {

void RaisePKCS7Error(int ACode) {
  // Zero means success and returns quietly, so the result of a load function can be passed in
  // directly.
  if (ACode != 0) throw EOmPKCS7Error(ACode, "PKCS#7 error #" + std::to_string(ACode));
}

// Each OID is encoded on the first call and kept in a function-local static, so the returned
// reference stays valid and no other static initializer can see it unset.
#define ZQ_CMS_OID(Name, Dotted)                                                                             \
  const TBytes& Name() {                                                                                     \
    static const TBytes Value = OIDFromString(Dotted);                                                       \
    return Value;                                                                                            \
  }

ZQ_CMS_OID(OID_PKCS7_DATA, "1.2.840.113549.1.7.1")
ZQ_CMS_OID(OID_PKCS7_SIGNED_DATA, "1.2.840.113549.1.7.2")
ZQ_CMS_OID(OID_PKCS7_ENVELOPED_DATA, "1.2.840.113549.1.7.3")
ZQ_CMS_OID(OID_PKCS7_SIGNED_AND_ENVELOPED, "1.2.840.113549.1.7.4")
ZQ_CMS_OID(OID_PKCS7_DIGESTED_DATA, "1.2.840.113549.1.7.5")
ZQ_CMS_OID(OID_PKCS7_ENCRYPTED_DATA, "1.2.840.113549.1.7.6")
ZQ_CMS_OID(OID_CT_AUTH_DATA, "1.2.840.113549.1.9.16.1.2")
ZQ_CMS_OID(OID_CT_COMPRESSED_DATA, "1.2.840.113549.1.9.16.1.9")
ZQ_CMS_OID(OID_CT_TIMESTAMPED_DATA, "1.2.840.113549.1.9.16.1.31")
ZQ_CMS_OID(OID_CT_TST_INFO, "1.2.840.113549.1.9.16.1.4")
ZQ_CMS_OID(OID_ATTR_CONTENT_TYPE, "1.2.840.113549.1.9.3")
ZQ_CMS_OID(OID_ATTR_MESSAGE_DIGEST, "1.2.840.113549.1.9.4")
ZQ_CMS_OID(OID_ATTR_SIGNING_TIME, "1.2.840.113549.1.9.5")
ZQ_CMS_OID(OID_ATTR_SIGNING_CERTIFICATE_V2, "1.2.840.113549.1.9.16.2.47")
ZQ_CMS_OID(OID_ATTR_TIMESTAMP_TOKEN, "1.2.840.113549.1.9.16.2.14")

#undef ZQ_CMS_OID

// ---- TOmPKCS7Attributes ----

size_t TOmPKCS7Attributes::Index(int AIndex) {
  // Only negative indexes are caught here, before the cast would turn them into huge values. The
  // upper bound is left to the caller, through at() or a check of its own.
  if (AIndex < 0) throw std::out_of_range("TOmPKCS7Attributes: index out of range");
  return static_cast<size_t>(AIndex);
}

void TOmPKCS7Attributes::SetCount(int AValue) {
  // A negative count is treated as zero. Growing adds attributes with an empty type and no values;
  // shrinking drops them from the end.
  const size_t Count = static_cast<size_t>(std::max(AValue, 0));
  FAttributes.resize(Count);
  FValues.resize(Count);
  FRawAttributeSequences.resize(Count);
}

int TOmPKCS7Attributes::Add(TByteSpan AOID, std::vector<TBytes> AValues) {
  FAttributes.emplace_back(AOID.begin(), AOID.end());
  FValues.push_back(std::move(AValues));
  // An empty entry marks the encoding as not yet computed; GetRawAttributeSequence fills it on
  // first use.
  FRawAttributeSequences.emplace_back();
  return GetCount() - 1;
}

void TOmPKCS7Attributes::SetAttribute(int AIndex, TByteSpan AOID) {
  FAttributes.at(Index(AIndex)).assign(AOID.begin(), AOID.end());
  // The cached encoding contains the old type, so it must go, or the next save would still write
  // that type.
  FRawAttributeSequences.at(Index(AIndex)).clear();
}

void TOmPKCS7Attributes::SetValues(int AIndex, std::vector<TBytes> AValues) {
  FValues.at(Index(AIndex)) = std::move(AValues);
  FRawAttributeSequences.at(Index(AIndex)).clear();
}

void TOmPKCS7Attributes::AddValue(int AIndex, TByteSpan AValue) {
  FValues.at(Index(AIndex)).emplace_back(AValue.begin(), AValue.end());
  FRawAttributeSequences.at(Index(AIndex)).clear();
}

const TBytes& TOmPKCS7Attributes::GetRawAttributeSequence(int AIndex) const {
  // The cache is filled from a const method, so even readers modify the object and need a lock if
  // threads share it. The returned reference points into the vector and does not survive adding,
  // removing or sorting attributes.
  TBytes& Raw = FRawAttributeSequences.at(Index(AIndex));
  if (Raw.empty()) {
    // Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF AttributeValue }.
    // The values stay in the order given: writing never sorts (the caller sorts when it must).
    TBytes Values;
    for (const TBytes& V : FValues[static_cast<size_t>(AIndex)]) Append(Values, V);
    // Example: a message digest type takes 11 octets (06 09 and nine more) and a 32-octet OCTET
    // STRING value takes 34. The SET is then 36 octets, and the SEQUENCE holds 47, so it starts 30
    // 2F.
    Raw = WriteArraySequence(
        {WriteOID(FAttributes[static_cast<size_t>(AIndex)]), WritePrimitive(0x31, Values)});
  }
  return Raw;
}

int TOmPKCS7Attributes::FindAttribute(TByteSpan AOID) const noexcept {
  // When a type occurs more than once, the first one is found; loading does not reject duplicates.
  for (size_t I = 0; I < FAttributes.size(); ++I)
    if (EqualBytes(FAttributes[I], AOID)) return static_cast<int>(I);
  return -1;
}

void TOmPKCS7Attributes::Remove(int AIndex) {
  const size_t I = Index(AIndex);
  // An index past the end is ignored, whereas a negative one has already thrown in Index.
  if (I >= FAttributes.size()) return;
  FAttributes.erase(FAttributes.begin() + static_cast<ptrdiff_t>(I));
  FValues.erase(FValues.begin() + static_cast<ptrdiff_t>(I));
  FRawAttributeSequences.erase(FRawAttributeSequences.begin() + static_cast<ptrdiff_t>(I));
}

void TOmPKCS7Attributes::Clear() noexcept {
  FAttributes.clear();
  FValues.clear();
  FRawAttributeSequences.clear();
}

void TOmPKCS7Attributes::Copy(TOmPKCS7Attributes& ADest) const {
  ADest.FAttributes = FAttributes;
  ADest.FValues = FValues;
  ADest.FRawAttributeSequences = FRawAttributeSequences;
}

bool TOmPKCS7Attributes::Equals(const TOmPKCS7Attributes& AOther) const {
  // The cached encodings are left out, since they may be filled in one set and still empty in the
  // other. Order counts: the same attributes in another sequence compare as different.
  return FAttributes == AOther.FAttributes && FValues == AOther.FValues;
}

void TOmPKCS7Attributes::RecalculateRawAttributeSequences() const {
  for (int I = 0; I < GetCount(); ++I) (void)GetRawAttributeSequence(I);
}

void TOmPKCS7Attributes::SortLexicographically() {
  // The comparison below reads the cache directly, so every encoding has to be present before
  // sorting.
  RecalculateRawAttributeSequences();
  std::vector<size_t> Order(FAttributes.size());
  for (size_t I = 0; I < Order.size(); ++I) Order[I] = I;
  // X.690 §11.6: the encodings compared as octet strings, the shorter padded at its end with
  // zero octets. Equal encodings keep their order.
  const auto Less = [this](size_t A, size_t B) {
    const TBytes& X = FRawAttributeSequences[A];
    const TBytes& Y = FRawAttributeSequences[B];
    const size_t N = std::max(X.size(), Y.size());
    for (size_t I = 0; I < N; ++I) {
      const uint8_t XI = I < X.size() ? X[I] : 0;
      const uint8_t YI = I < Y.size() ? Y[I] : 0;
      // The length octet comes right after the tag, so among short attributes the smaller goes
      // first: 30 18 sorts before 30 2F whatever the types are.
      if (XI != YI) return XI < YI;
    }
    return false;
  };
  // Indexes are sorted instead of the attributes, so that one resulting order can be applied to
  // all three vectors.
  std::stable_sort(Order.begin(), Order.end(), Less);
  std::vector<TBytes> Attributes, Raw;
  std::vector<std::vector<TBytes>> Values;
  for (size_t I : Order) {
    // Order holds each index exactly once, so nothing is moved from twice. The encodings move
    // along and stay valid, because they do not depend on position.
    Attributes.push_back(std::move(FAttributes[I]));
    Values.push_back(std::move(FValues[I]));
    Raw.push_back(std::move(FRawAttributeSequences[I]));
  }
  FAttributes = std::move(Attributes);
  FValues = std::move(Values);
  FRawAttributeSequences = std::move(Raw);
}

TBytes TOmPKCS7Attributes::SaveToBytes(uint8_t ATag) const {
  TBytes Content;
  for (int I = 0; I < GetCount(); ++I) Append(Content, GetRawAttributeSequence(I));
  // The tag is the only part that varies: 0x31 gives the SET OF and 0xA0 the [0] form, over
  // identical contents.
  return WritePrimitive(ATag, Content);
}

bool TOmPKCS7Attributes::SaveToBuffer(void* ABuffer, size_t& ASize) const {
  const TBytes Out = SaveToBytes();
  return cmsder::CopyOut(Out, ABuffer, ASize);
}

int TOmPKCS7Attributes::LoadFromBuffer(TByteSpan ABuffer) {
  TOmASN1ConstrainedTag Root;
  // The size limit is applied before parsing, so oversized input costs no work.
  if (ABuffer.size() > static_cast<size_t>(G_MaxASN1BufferLength)) return ZQ_PKCS7_ERROR_ASN_LIMIT_EXCEEDED;
  const int64_t Used = Root.LoadFromBufferSingle(ABuffer.data(), static_cast<int64_t>(ABuffer.size()));
  if (Used < 0 || !Root.GetField(0)->GetConstrained()) return ZQ_PKCS7_ERROR_INVALID_ATTRIBUTES;
  // The parsed element is the first field of Root. Its offsets count from the start of ABuffer,
  // which is why the same span is passed on.
  return LoadFromTag(static_cast<const TOmASN1ConstrainedTag&>(*Root.GetField(0)), ABuffer);
}

// The tag of the set itself is not checked, so a SET and an implicitly tagged [0] field load
// alike. ASource must be the buffer the tree was parsed from. After an error code the set is
// empty, never partly filled.
int TOmPKCS7Attributes::LoadFromTag(const TOmASN1ConstrainedTag& ATag, TByteSpan ASource) {
  Clear();
  if (ATag.Count() > ZQ_PKCS7_MAX_ATTRIBUTES) return ZQ_PKCS7_ERROR_ASN_LIMIT_EXCEEDED;
  for (int I = 0; I < ATag.Count(); ++I) {
    // Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF AttributeValue }
    const auto* Attr = cmsder::Constructed(ATag.GetField(I), ZQ_ASN1_SEQUENCE);
    if (!Attr || Attr->Count() != 2) return Clear(), ZQ_PKCS7_ERROR_INVALID_ATTRIBUTES;
    const auto* Type = cmsder::Primitive(Attr->GetField(0), ZQ_ASN1_OBJECT);
    const auto* Set = cmsder::Constructed(Attr->GetField(1), ZQ_ASN1_SET);
    // An attribute with an empty SET of values is accepted.
    if (!Type || !Set || Set->Count() > ZQ_PKCS7_MAX_ATTRIBUTE_VALUES)
      return Clear(), ZQ_PKCS7_ERROR_INVALID_ATTRIBUTES;
    std::vector<TBytes> Values;
    for (int J = 0; J < Set->Count(); ++J) {
      // Each value is kept as its complete element, tag and length included, so it can be written
      // back unchanged.
      const TByteSpan V = TagBytes(*Set->GetField(J), ASource);
      Values.emplace_back(V.begin(), V.end());
    }
    const int Index = Add(Type->GetContent(), std::move(Values));
    const TByteSpan Raw = TagBytes(*Attr, ASource);
    // Kept only when it is what this set would write (definite lengths); otherwise it is
    // computed again on demand.
    if (EqualBytes(Raw, GetRawAttributeSequence(Index)) == false) FRawAttributeSequences.back().clear();
  }
  return 0;
}

// ---- TOmPKCS7Issuer ----

void TOmPKCS7Issuer::SetFromCertificate(const TOmX509Certificate& ACertificate) {
  // Clear has to come first, as it also resets the identifier type and would wipe the fields set
  // below.
  Clear();
  FIssuerType = itIssuerAndSerialNumber;
  ACertificate.GetIssuerRDN().CopyTo(FIssuer);
  TBytes Name, Serial;
  cmsder::IssuerAndSerialOf(ACertificate, Name, Serial);
  FEncodedIssuer = std::move(Name);
  FSerialNumber = std::move(Serial);
}

bool TOmPKCS7Issuer::SetSubjectKeyIdentifierFromCertificate(const TOmX509Certificate& ACertificate) {
  const auto& Ext = ACertificate.GetExtensions();
  // This test precedes Clear, so a certificate without the extension leaves the current identifier
  // untouched.
  if (!Ext.IsIncluded(ceSubjectKeyIdentifier) || Ext.SubjectKeyIdentifier().KeyIdentifier.empty())
    return false;
  Clear();
  FIssuerType = itSubjectKeyIdentifier;
  FSubjectKeyIdentifier = Ext.SubjectKeyIdentifier().KeyIdentifier;
  return true;
}

bool TOmPKCS7Issuer::Matches(const TOmX509Certificate& ACertificate) const {
  if (FIssuerType == itSubjectKeyIdentifier) {
    const auto& Ext = ACertificate.GetExtensions();
    return !FSubjectKeyIdentifier.empty() && Ext.IsIncluded(ceSubjectKeyIdentifier) &&
           EqualBytes(Ext.SubjectKeyIdentifier().KeyIdentifier, FSubjectKeyIdentifier);
  }
  // An empty serial number matches no certificate. The serial is tested before the names, which
  // cost more to compare.
  if (FSerialNumber.empty() || !SerialNumberCorresponds(ACertificate, FSerialNumber)) return false;
  if (!FEncodedIssuer.empty()) {
    TBytes Name, Serial;
    cmsder::IssuerAndSerialOf(ACertificate, Name, Serial);
    // Identical encodings settle the match; differing ones do not rule it out, because the same
    // name can be encoded in several ways, so the parsed names are compared next.
    if (EqualBytes(Name, FEncodedIssuer)) return true;
  }
  return CompareRDN(FIssuer, ACertificate.GetIssuerRDN());
}

void TOmPKCS7Issuer::Clear() {
  FIssuer.Clear();
  FEncodedIssuer.clear();
  FSerialNumber.clear();
  FSubjectKeyIdentifier.clear();
  FIssuerType = itIssuerAndSerialNumber;
}

void TOmPKCS7Issuer::Assign(const TOmPKCS7Issuer& ASource) {
  FIssuer.Assign(ASource.FIssuer);
  FEncodedIssuer = ASource.FEncodedIssuer;
  FSerialNumber = ASource.FSerialNumber;
  FSubjectKeyIdentifier = ASource.FSubjectKeyIdentifier;
  FIssuerType = ASource.FIssuerType;
}

void TOmPKCS7Issuer::SetEncodedIssuer(TByteSpan AValue) {
  FEncodedIssuer.assign(AValue.begin(), AValue.end());
  // An empty value only drops the stored encoding: the parsed name stays, and SaveToBytes then
  // encodes from it.
  if (!FEncodedIssuer.empty()) FIssuer.LoadFromBuffer(FEncodedIssuer);
}

TBytes TOmPKCS7Issuer::SaveToBytes() const {
  // SignerIdentifier ::= CHOICE { issuerAndSerialNumber IssuerAndSerialNumber,
  //                               subjectKeyIdentifier [0] SubjectKeyIdentifier }
  if (FIssuerType == itSubjectKeyIdentifier) return WritePrimitive(0x80, FSubjectKeyIdentifier);
  // The stored encoding wins over the parsed name, so a name that was read is written back octet
  // for octet.
  const TBytes Name = FEncodedIssuer.empty() ? FIssuer.SaveToBytes() : FEncodedIssuer;
  // The serial number's contents octets as they were encoded, never re-normalised.
  return WriteArraySequence({Name, WritePrimitive(0x02, FSerialNumber)});
}

// ---- AlgorithmIdentifier ----

TBytes SaveAlgorithmIdentifier(TByteSpan AOID, TByteSpan AParams, bool AWriteNullIfNoParams, uint8_t ATagId) {
  // AParams must be a complete element, as it is appended unchanged. With no parameters, the flag
  // chooses between an explicit NULL (05 00) and leaving the field out.
  TBytes Content = WriteOID(AOID);
  if (!AParams.empty())
    Append(Content, AParams);
  else if (AWriteNullIfNoParams)
    Append(Content, WriteNULL());
  return WritePrimitive(ATagId, Content);
}

int ProcessAlgorithmIdentifier(const TOmASN1CustomTag& ATag, TByteSpan ASource, TBytes& AOID, TBytes& AParams,
                               bool AImplicitTag) {
  // Both outputs are emptied before any check, so an error code never comes with values from an
  // earlier call.
  AOID.clear();
  AParams.clear();
  // An implicit tag replaces the SEQUENCE tag, so in that case only the constructed form can be
  // checked.
  if (!ATag.GetConstrained() || (!AImplicitTag && ATag.GetTagId() != ZQ_ASN1_SEQUENCE))
    return ZQ_PKCS7_ERROR_INVALID_ALGORITHM;
  const auto& Seq = static_cast<const TOmASN1ConstrainedTag&>(ATag);
  if (Seq.Count() < 1 || Seq.Count() > 2) return ZQ_PKCS7_ERROR_INVALID_ALGORITHM;
  const auto* OID = cmsder::Primitive(Seq.GetField(0), ZQ_ASN1_OBJECT);
  if (!OID || OID->GetTagContentSize() == 0) return ZQ_PKCS7_ERROR_INVALID_ALGORITHM;
  AOID = OID->GetContent();
  // Absent parameters leave AParams empty while an explicit NULL is kept as its two octets, so
  // callers can tell them apart.
  if (Seq.Count() == 2) {
    const TByteSpan P = TagBytes(*Seq.GetField(1), ASource);
    AParams.assign(P.begin(), P.end());
  }
  return 0;
}

TByteSpan TagBytes(const TOmASN1CustomTag& ATag, TByteSpan ASource) {
  const auto Offset = static_cast<size_t>(ATag.GetTagOffset());
  const auto Size = static_cast<size_t>(ATag.GetTagSize());
  // The offset is tested first so that the subtraction cannot wrap. With 10 octets of source,
  // offset 8 and size 4, only 2 remain and the call throws.
  if (Offset > ASource.size() || Size > ASource.size() - Offset)
    throw EOmPKCS7Error(ZQ_PKCS7_ERROR_INTERNAL_ERROR, "Element outside its source");
  // The result is a view into ASource and is valid only as long as those octets are.
  return ASource.subspan(Offset, Size);
}

// ---- times ----

TBytes WriteSigningTime(double ATime) {
  // RFC 5652 §11.3: dates between 1 January 1950 and 31 December 2049 (inclusive) MUST be
  // encoded as UTCTime; any dates with year values before 1950 or after 2049 MUST be encoded as
  // GeneralizedTime. The year is that of the time as written (rounded to whole seconds).
  const double Rounded = std::floor(ATime * 86400.0 + 0.5) / 86400.0;
  // 18264 is 1950-01-01 and 54789 is 2050-01-01, both counted from 1899-12-30.
  if (Rounded >= 18264.0 && Rounded < 54789.0) return WriteUTCTime(Rounded);
  // Example: 0.3 seconds before 2050 rounds up to 54789.0, fails the range test above and is
  // written here with a four-digit year. Testing the unrounded time would have chosen UTCTime for
  // a date in 2050.
  return WriteGeneralizedTime(Rounded);
}

bool ReadSigningTime(TByteSpan AElement, double& ATime) { return cmsder::ReadTime(AElement, ATime); }

} // namespace zq
