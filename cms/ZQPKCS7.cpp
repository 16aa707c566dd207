/*
 * Reads CMS messages from DER or BER octets into objects and writes the objects back as octets.
 * Loading goes inward: a message undoes base64 if needed, parses the ASN.1 tree, picks the content
 * type from the ContentInfo and hands a SignedData to its own loader, which does the same for each
 * SignerInfo. Saving goes the other way, each level building its content first and then wrapping
 * it in tag and length. Loaders return 0 or an error code, and a failed load empties the message.
 * A signer keeps the exact octets its signature covers, with a snapshot of the attributes they
 * came from, so that reading and writing a message leaves the signed octets unchanged.
 */
#include "cms/ZQPKCS7.h"

#include <algorithm>

#include "asn1/ZQASN1.h"
#include "cms/internal/ZQCMSDER.h"
#include "common/ZQStreams.h"

namespace zq {

using cmsder::Constructed;
using cmsder::Primitive;

namespace {

// A constructed element, with a definite length or (X.690 §8.1.3.6) the indefinite form ended
// by two zero octets.
TBytes WriteConstructed(uint8_t ATag, TByteSpan AContent, bool AUndefSize) {
  if (!AUndefSize) return WritePrimitive(ATag, AContent);
  // 0x80 in the place of the length octet announces the indefinite form. With tag 0x30 and content
  // 02 01 05 the result is 30 80 02 01 05 00 00, against 30 03 02 01 05 in the definite form.
  TBytes Out{ATag, 0x80};
  Append(Out, AContent);
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

// The OID is held as a function to call and not as a value, so that the table below can be
// constexpr.
struct TContentTypeEntry {
  TZQPKCS7ContentType Type;
  const TBytes& (*OID)();
};

// ctUnknown has no row on purpose: a lookup by type then gives an empty OID, and a lookup by an
// OID that is not listed gives ctUnknown.
constexpr TContentTypeEntry CContentTypes[] = {
    {ctData, OID_PKCS7_DATA},
    {ctSignedData, OID_PKCS7_SIGNED_DATA},
    {ctEnvelopedData, OID_PKCS7_ENVELOPED_DATA},
    {ctSignedAndEnvelopedData, OID_PKCS7_SIGNED_AND_ENVELOPED},
    {ctDigestedData, OID_PKCS7_DIGESTED_DATA},
    {ctEncryptedData, OID_PKCS7_ENCRYPTED_DATA},
    {ctAuthenticatedData, OID_CT_AUTH_DATA},
    {ctCompressedData, OID_CT_COMPRESSED_DATA},
    {ctTimestampedData, OID_CT_TIMESTAMPED_DATA},
};

// The content of an OCTET STRING, primitive or constructed from parts (X.690 §8.7.3).
bool ReadOctetString(const TOmASN1CustomTag& ATag, TByteSpan ASource, TBytes& AOut) {
  if (!ATag.GetConstrained()) {
    if (ATag.GetTagId() != ZQ_ASN1_OCTETSTRING) return false;
    Append(AOut, cmsder::ContentBytes(ATag, ASource));
    return true;
  }
  // A constructed OCTET STRING has the constructed flag in its tag. Its parts may themselves be
  // constructed, hence the recursion; parts 04 02 AA BB and 04 01 CC append AA BB CC. On a false
  // result AOut may already hold the parts read so far.
  if (ATag.GetTagId() != (ZQ_ASN1_OCTETSTRING | ZQ_ASN1_CONSTRAINED_FLAG)) return false;
  const auto& Parts = static_cast<const TOmASN1ConstrainedTag&>(ATag);
  for (int I = 0; I < Parts.Count(); ++I)
    if (!ReadOctetString(*Parts.GetField(I), ASource, AOut)) return false;
  return true;
}

bool LooksLikeBase64(TByteSpan ABuffer) {
  // 0x30 is both the SEQUENCE tag and the character '0', so a buffer that starts with it is taken
  // as binary. No base64 message is lost by this: the first six bits of 0x30 are 001100, or 12,
  // which base64 writes as 'M'.
  if (ABuffer.empty() || ABuffer[0] == 0x30) return false;
  return std::all_of(ABuffer.begin(), ABuffer.end(), [](uint8_t C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' ||
           C == '/' || C == '=' || C == '\r' || C == '\n' || C == ' ' || C == '\t';
  });
}

} // namespace

// Gives an empty result for a type without a table row; SaveToBytes uses FCustomContentType for
// ctUnknown instead of calling this.
TBytes ContentTypeOID(TZQPKCS7ContentType AType) {
  for (const auto& E : CContentTypes)
    if (E.Type == AType) return E.OID();
  return {};
}

TZQPKCS7ContentType ContentTypeByOID(TByteSpan AOID) {
  for (const auto& E : CContentTypes)
    if (EqualBytes(E.OID(), AOID)) return E.Type;
  return ctUnknown;
}

// ---- TOmPKCS7Signer ----

void TOmPKCS7Signer::Reset() {
  FVersion = 1;
  FIssuer.Clear();
  FDigestAlgorithm.clear();
  FDigestAlgorithmParams.clear();
  FAuthenticatedAttributes.Clear();
  FUnauthenticatedAttributes.Clear();
  FDigestEncryptionAlgorithm.clear();
  FDigestEncryptionAlgorithmParams.clear();
  FEncryptedDigest.clear();
  FAuthenticatedAttributesPlain.clear();
  FPlainOf.Clear();
  FEncodedValue.clear();
  FWriteNullInDigestEncryptionAlgID = true;
}

void TOmPKCS7Signer::Assign(const TOmPKCS7Signer& ASource) {
  // Without this return, the Copy calls below would read from and write to the same lists.
  if (&ASource == this) return;
  FVersion = ASource.FVersion;
  FIssuer.Assign(ASource.FIssuer);
  FDigestAlgorithm = ASource.FDigestAlgorithm;
  FDigestAlgorithmParams = ASource.FDigestAlgorithmParams;
  ASource.FAuthenticatedAttributes.Copy(FAuthenticatedAttributes);
  ASource.FUnauthenticatedAttributes.Copy(FUnauthenticatedAttributes);
  FDigestEncryptionAlgorithm = ASource.FDigestEncryptionAlgorithm;
  FDigestEncryptionAlgorithmParams = ASource.FDigestEncryptionAlgorithmParams;
  FEncryptedDigest = ASource.FEncryptedDigest;
  // The cached octets and their snapshot FPlainOf must be copied as a pair. With a snapshot that
  // doesn't match, the next GetAuthenticatedAttributesPlain would drop the octets as received and
  // encode the attributes again.
  FAuthenticatedAttributesPlain = ASource.FAuthenticatedAttributesPlain;
  ASource.FPlainOf.Copy(FPlainOf);
  FEncodedValue = ASource.FEncodedValue;
  FWriteNullInDigestEncryptionAlgID = ASource.FWriteNullInDigestEncryptionAlgID;
}

// Call this after the attributes are final and before hashing them. DER wants the elements of a
// SET OF in ascending order of their encodings, which AReorder brings about in the list itself;
// without it the current order is encoded.
void TOmPKCS7Signer::RecalculateAuthenticatedAttributes(bool AReorder) {
  if (AReorder) FAuthenticatedAttributes.SortLexicographically();
  // The getter keeps octets whose snapshot still matches the attributes, so the cache has to be
  // emptied to force a new encoding.
  FAuthenticatedAttributesPlain.clear();
  (void)GetAuthenticatedAttributesPlain();
}

// Returns the octets to be hashed for the signature, under the SET tag, or an empty value when
// there are no signed attributes. The reference points into the signer's cache, so a later call
// may change what it shows after the attributes were edited.
const TBytes& TOmPKCS7Signer::GetAuthenticatedAttributesPlain() const {
  // The cached octets serve only while the attributes are the ones they were made from.
  if (!FAuthenticatedAttributesPlain.empty() && !FAuthenticatedAttributes.Equals(FPlainOf))
    FAuthenticatedAttributesPlain.clear();
  if (FAuthenticatedAttributesPlain.empty() && FAuthenticatedAttributes.GetCount() > 0) {
    FAuthenticatedAttributesPlain = FAuthenticatedAttributes.SaveToBytes(ZQ_ASN1_SET);
    // The snapshot is taken together with the encoding; comparing against it is how a later call
    // notices that the attributes were changed in between.
    FAuthenticatedAttributes.Copy(FPlainOf);
  }
  return FAuthenticatedAttributesPlain;
}

// Encodes the SignerInfo from its fields and stores the result in FEncodedValue. The version
// follows from the kind of signer identifier, so a version that was loaded is replaced.
TBytes TOmPKCS7Signer::Recalculate() {
  // SignerInfo ::= SEQUENCE { version CMSVersion, sid SignerIdentifier,
  //   digestAlgorithm DigestAlgorithmIdentifier, signedAttrs [0] IMPLICIT SignedAttributes OPTIONAL,
  //   signatureAlgorithm SignatureAlgorithmIdentifier, signature SignatureValue,
  //   unsignedAttrs [1] IMPLICIT UnsignedAttributes OPTIONAL }
  FVersion = FIssuer.GetIssuerType() == itSubjectKeyIdentifier ? 3 : 1;
  std::vector<TBytes> Parts;
  Parts.push_back(WriteInteger(static_cast<uint32_t>(FVersion)));
  Parts.push_back(FIssuer.SaveToBytes());
  Parts.push_back(SaveAlgorithmIdentifier(FDigestAlgorithm, FDigestAlgorithmParams, true));
  const TBytes& Plain = GetAuthenticatedAttributesPlain();
  if (!Plain.empty()) {
    // RFC 5652 §5.4: the signature covers the DER of the SET OF; the field carries the same
    // octets under the [0] IMPLICIT tag.
    TBytes Field = Plain;
    // Works on a copy, because the cache must keep the SET tag for hashing. Both tags are one
    // octet long, so 0x31 becomes 0xA0 while the length and the content stay as they are.
    Field[0] = ZQ_ASN1_A0;
    Parts.push_back(std::move(Field));
  }
  Parts.push_back(SaveAlgorithmIdentifier(FDigestEncryptionAlgorithm, FDigestEncryptionAlgorithmParams,
                                          FWriteNullInDigestEncryptionAlgID));
  Parts.push_back(WriteOctetString(FEncryptedDigest));
  // The field is left out when there are no attributes, since the standard doesn't allow an empty
  // set here.
  if (FUnauthenticatedAttributes.GetCount() > 0)
    Parts.push_back(FUnauthenticatedAttributes.SaveToBytes(ZQ_ASN1_A1));
  FEncodedValue = WriteArraySequence(Parts);
  return FEncodedValue;
}

int TOmPKCS7Signer::LoadFromTag(const TOmASN1ConstrainedTag& ATag, TByteSpan ASource) {
  Reset();
  // Five fields are mandatory and two, the signed and the unsigned attributes, are optional, hence
  // 5 to 7.
  if (ATag.GetTagId() != ZQ_ASN1_SEQUENCE || ATag.Count() < 5 || ATag.Count() > 7)
    return ZQ_PKCS7_ERROR_INVALID_SIGNER_INFO;
  uint32_t Version = 0;
  if (!cmsder::ReadSmallInteger(ATag.GetField(0), Version) || (Version != 0 && Version != 1 && Version != 3))
    return ZQ_PKCS7_ERROR_INVALID_SIGNER_INFO_VERSION;
  FVersion = static_cast<int32_t>(Version);

  const TOmASN1CustomTag* Sid = ATag.GetField(1);
  // The identifier is a CHOICE without a label of its own, so the tag decides: a SEQUENCE is
  // issuer and serial number, a primitive [0] is a subject key identifier.
  if (const auto* IAS = Constructed(Sid, ZQ_ASN1_SEQUENCE)) {
    // IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber CertificateSerialNumber }
    const auto* Name = IAS->Count() == 2 ? Constructed(IAS->GetField(0), ZQ_ASN1_SEQUENCE) : nullptr;
    const auto* Serial = IAS->Count() == 2 ? Primitive(IAS->GetField(1), ZQ_ASN1_INTEGER) : nullptr;
    if (!Name || !Serial || Serial->GetTagContentSize() == 0) return ZQ_PKCS7_ERROR_INVALID_ISSUER;
    try {
      FIssuer.SetEncodedIssuer(TagBytes(*Name, ASource));
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
      return ZQ_PKCS7_ERROR_INVALID_ISSUER;
    }
    FIssuer.SetSerialNumber(cmsder::ContentBytes(*Serial, ASource));
    FIssuer.SetIssuerType(itIssuerAndSerialNumber);
  } else if (const auto* SKI = Primitive(Sid, ZQ_ASN1_A0_PRIMITIVE)) {
    FIssuer.SetSubjectKeyIdentifier(SKI->GetContent());
    FIssuer.SetIssuerType(itSubjectKeyIdentifier);
  } else {
    return ZQ_PKCS7_ERROR_INVALID_ISSUER;
  }

  if (int R =
          ProcessAlgorithmIdentifier(*ATag.GetField(2), ASource, FDigestAlgorithm, FDigestAlgorithmParams))
    return R;
  // From here on positions depend on which optional fields are present. With neither, the
  // signature algorithm and the signature are fields 3 and 4 of 5; with both, they are fields 4
  // and 5 of 7.
  int Index = 3;
  if (const auto* Signed = Constructed(ATag.GetField(Index), ZQ_ASN1_A0)) {
    if (int R = FAuthenticatedAttributes.LoadFromTag(*Signed, ASource)) return R;
    // An empty set is refused because empty plain octets mean "no signed attributes" to the rest
    // of this class, and the signature would then be taken to cover something else.
    if (FAuthenticatedAttributes.GetCount() == 0) return ZQ_PKCS7_ERROR_INVALID_ATTRIBUTES;
    // The signature covers the field's octets under the SET OF tag. A BER (indefinite length)
    // field is taken in its DER form, which is what a signer had to hash (RFC 5652 §5.4).
    if (!Signed->GetUndefSize()) {
      // The octets are taken as they stand, even if the signer did not sort the attributes;
      // encoding them again could change the order and with it the hash. Only the tag is replaced.
      const TByteSpan Raw = TagBytes(*Signed, ASource);
      FAuthenticatedAttributesPlain.assign(Raw.begin(), Raw.end());
      FAuthenticatedAttributesPlain[0] = ZQ_ASN1_SET;
    } else {
      // The sorting is done on a copy, so FAuthenticatedAttributes keeps the order of the message.
      TOmPKCS7Attributes Sorted;
      FAuthenticatedAttributes.Copy(Sorted);
      Sorted.SortLexicographically();
      FAuthenticatedAttributesPlain = Sorted.SaveToBytes(ZQ_ASN1_SET);
    }
    // Without this snapshot the first call of GetAuthenticatedAttributesPlain would find a
    // difference and throw away the octets just stored.
    FAuthenticatedAttributes.Copy(FPlainOf);
    ++Index;
  }
  // Two more mandatory fields must follow. Five fields with signed attributes among them give
  // Index 4, and 4 + 2 > 5 is refused before the fields are used.
  if (Index + 2 > ATag.Count()) return ZQ_PKCS7_ERROR_INVALID_SIGNER_INFO;
  const TOmASN1CustomTag& SigAlg = *ATag.GetField(Index);
  if (int R = ProcessAlgorithmIdentifier(SigAlg, ASource, FDigestEncryptionAlgorithm,
                                         FDigestEncryptionAlgorithmParams))
    return R;
  // Remembers whether a parameters element was present, so that Recalculate writes the algorithm
  // identifier in the same form, with or without NULL.
  FWriteNullInDigestEncryptionAlgID = static_cast<const TOmASN1ConstrainedTag&>(SigAlg).Count() > 1;
  const auto* Signature = Primitive(ATag.GetField(Index + 1), ZQ_ASN1_OCTETSTRING);
  if (!Signature) return ZQ_PKCS7_ERROR_INVALID_SIGNER_INFO;
  FEncryptedDigest = Signature->GetContent();
  Index += 2;
  if (Index < ATag.Count()) {
    const auto* Unsigned = Constructed(ATag.GetField(Index), ZQ_ASN1_A1);
    if (!Unsigned) return ZQ_PKCS7_ERROR_INVALID_SIGNER_INFO;
    if (int R = FUnauthenticatedAttributes.LoadFromTag(*Unsigned, ASource)) return R;
    ++Index;
  }
  // Catches surplus fields that the count check lets through: seven fields without signed
  // attributes end with Index 6.
  if (Index != ATag.Count()) return ZQ_PKCS7_ERROR_INVALID_SIGNER_INFO;
  const TByteSpan Encoded = TagBytes(ATag, ASource);
  FEncodedValue.assign(Encoded.begin(), Encoded.end());
  return 0;
}

// ---- TOmPKCS7SignedData ----

TOmPKCS7SignedData::TOmPKCS7SignedData(TOmPKCS7Message* AOwner)
    : FOwner(AOwner), FCertStorage(std::make_unique<TOmMemoryCertStorage>()) {}

TOmPKCS7SignedData::~TOmPKCS7SignedData() = default;

void TOmPKCS7SignedData::Clear() {
  FVersion = 1;
  FSignerList.clear();
  FCertStorage->Clear();
  FCRLs.clear();
  // The raw fields must go together with the lists. Left behind, they would be written into the
  // next message by SaveToBytes when FPreserveCachedElements is set.
  FEncodedCertificates.clear();
  FEncodedCRLs.clear();
  FContentType.clear();
  FContent.clear();
  FHasContent = false;
}

// Returns the index of the new, empty signer. Each signer is a separate heap object, so pointers
// from GetSigner stay valid when others are added.
int TOmPKCS7SignedData::AddSigner() {
  FSignerList.push_back(std::make_unique<TOmPKCS7Signer>());
  return GetSignerCount() - 1;
}

// Destroys the signer, which ends the life of pointers to it, and moves the later ones down by one
// index. An index out of range is ignored.
void TOmPKCS7SignedData::RemoveSigner(int AIndex) {
  if (AIndex < 0 || AIndex >= GetSignerCount()) return;
  FSignerList.erase(FSignerList.begin() + AIndex);
}

TOmPKCS7Signer* TOmPKCS7SignedData::GetSigner(int AIndex) const noexcept {
  if (AIndex < 0 || AIndex >= GetSignerCount()) return nullptr;
  return FSignerList[static_cast<size_t>(AIndex)].get();
}

int TOmPKCS7SignedData::LoadFromTag(const TOmASN1ConstrainedTag& ATag, TByteSpan ASource) {
  // SignedData ::= SEQUENCE { version CMSVersion, digestAlgorithms DigestAlgorithmIdentifiers,
  //   encapContentInfo EncapsulatedContentInfo, certificates [0] IMPLICIT CertificateSet OPTIONAL,
  //   crls [1] IMPLICIT RevocationInfoChoices OPTIONAL, signerInfos SignerInfos }
  Clear();
  // Four fields are mandatory; certificates and CRLs are optional, which gives 4 to 6.
  if (ATag.GetTagId() != ZQ_ASN1_SEQUENCE || ATag.Count() < 4 || ATag.Count() > 6)
    return ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA;
  uint32_t Version = 0;
  // CMS knows versions 1, 3, 4 and 5 (RFC 5652 §5.1); anything above is a structure we cannot
  // vouch for.
  if (!cmsder::ReadSmallInteger(ATag.GetField(0), Version) || Version > 5)
    return ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA_VERSION;
  FVersion = static_cast<int32_t>(Version);
  // Only the tag of digestAlgorithms is checked. Its entries are not kept, as SaveToBytes builds
  // the set again from the signers.
  if (!Constructed(ATag.GetField(1), ZQ_ASN1_SET)) return ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA;

  // EncapsulatedContentInfo ::= SEQUENCE { eContentType ContentType,
  //   eContent [0] EXPLICIT OCTET STRING OPTIONAL }
  const auto* Encap = Constructed(ATag.GetField(2), ZQ_ASN1_SEQUENCE);
  if (!Encap || Encap->Count() < 1 || Encap->Count() > 2) return ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA;
  const auto* EType = Primitive(Encap->GetField(0), ZQ_ASN1_OBJECT);
  if (!EType || EType->GetTagContentSize() == 0) return ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA;
  FContentType = EType->GetContent();
  if (Encap->Count() == 2) {
    const auto* Explicit = Constructed(Encap->GetField(1), ZQ_ASN1_A0);
    if (!Explicit || Explicit->Count() != 1 || !ReadOctetString(*Explicit->GetField(0), ASource, FContent))
      return ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA;
    // Tells content that is present but has zero length from content that is absent, as in a
    // detached signature; FContent is empty in both cases.
    FHasContent = true;
  }

  int Index = 3;
  if (const auto* Certs = Constructed(ATag.GetField(Index), ZQ_ASN1_A0)) {
    // The limit is tested before any certificate is parsed, so an oversized set costs no further
    // work.
    if (Certs->Count() > ZQ_PKCS7_MAX_CERTIFICATES) return ZQ_PKCS7_ERROR_ASN_LIMIT_EXCEEDED;
    // The whole field is kept, its [0] tag included, so that it can be written back octet for
    // octet.
    const TByteSpan Raw = TagBytes(*Certs, ASource);
    FEncodedCertificates.assign(Raw.begin(), Raw.end());
    for (int I = 0; I < Certs->Count(); ++I) {
      const TOmASN1CustomTag& Choice = *Certs->GetField(I);
      // CertificateChoices: only the plain certificate (a SEQUENCE) is loaded; attribute
      // certificates and other formats stay in the field as read.
      if (!Constructed(&Choice, ZQ_ASN1_SEQUENCE)) continue;
      try {
        TOmX509Certificate Cert;
        Cert.LoadFromBuffer(TagBytes(Choice, ASource));
        FCertStorage->Add(&Cert, false);
      } catch (const EOmNonCatchableError&) {
        throw;
      } catch (const EFerrotypeError&) {
        return ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA;
      }
    }
    ++Index;
  }
  if (const auto* CRLs = Constructed(ATag.GetField(Index), ZQ_ASN1_A1)) {
    if (CRLs->Count() > ZQ_PKCS7_MAX_CERTIFICATES) return ZQ_PKCS7_ERROR_ASN_LIMIT_EXCEEDED;
    const TByteSpan Raw = TagBytes(*CRLs, ASource);
    FEncodedCRLs.assign(Raw.begin(), Raw.end());
    for (int I = 0; I < CRLs->Count(); ++I) {
      // CRLs are not parsed; each entry is stored in its encoded form.
      const TByteSpan Entry = TagBytes(*CRLs->GetField(I), ASource);
      FCRLs.emplace_back(Entry.begin(), Entry.end());
    }
    ++Index;
  }
  const auto* Infos = Constructed(ATag.GetField(Index), ZQ_ASN1_SET);
  // signerInfos must be the last field. With certificates but no CRLs, Index is 4 and the count
  // has to be 5.
  if (!Infos || Index + 1 != ATag.Count()) return ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA;
  if (Infos->Count() > ZQ_PKCS7_MAX_SIGNERS) return ZQ_PKCS7_ERROR_ASN_LIMIT_EXCEEDED;
  for (int I = 0; I < Infos->Count(); ++I) {
    const auto* Info = Constructed(Infos->GetField(I), ZQ_ASN1_SEQUENCE);
    if (!Info) return ZQ_PKCS7_ERROR_INVALID_SIGNER_INFO;
    if (int R = GetSigner(AddSigner())->LoadFromTag(*Info, ASource)) return R;
  }
  return 0;
}

// FVersion is written as it was set or read and is not derived from the contents. Although the
// method is const, it refreshes the stored encoding of each signer through Recalculate.
TBytes TOmPKCS7SignedData::SaveToBytes(bool AUndefSize, bool AImplicitContent) const {
  TBytes Body = WriteInteger(static_cast<uint32_t>(FVersion));

  // One DigestAlgorithmIdentifier per distinct digest OID, in order of first appearance.
  std::vector<TBytes> DigestOIDs;
  TBytes Digests;
  for (const auto& S : FSignerList) {
    // Two signers with one digest OID and a third with another give two entries.
    if (std::find(DigestOIDs.begin(), DigestOIDs.end(), S->GetDigestAlgorithm()) != DigestOIDs.end())
      continue;
    DigestOIDs.push_back(S->GetDigestAlgorithm());
    Append(Digests, SaveAlgorithmIdentifier(S->GetDigestAlgorithm(), {}, true));
  }
  Append(Body, WritePrimitive(ZQ_ASN1_SET, Digests));

  TBytes Encap = WriteOID(FContentType.empty() ? OID_PKCS7_DATA() : FContentType);
  // Without content the eContent field is left out, which is the detached form.
  if (!FContent.empty()) {
    // The implicit form puts the content straight under a primitive [0] with no OCTET STRING
    // inside: AA BB becomes 80 02 AA BB, while the explicit form with definite lengths is A0 04 04
    // 02 AA BB.
    if (AImplicitContent)
      Append(Encap, WritePrimitive(ZQ_ASN1_A0_PRIMITIVE, FContent));
    else
      Append(Encap, WriteConstructed(ZQ_ASN1_A0, WriteOctetString(FContent), AUndefSize));
  }
  Append(Body, WriteConstructed(ZQ_ASN1_SEQUENCE, Encap, AUndefSize));

  auto& Storage = *FCertStorage;
  // The raw field also holds the certificate formats that were not loaded into the storage, and it
  // wins over the storage: certificates added after loading are not written while it is in use.
  if (FPreserveCachedElements && !FEncodedCertificates.empty()) {
    Append(Body, FEncodedCertificates);
  } else if (Storage.GetCount() > 0) {
    TBytes Certs;
    for (int I = 0; I < Storage.GetCount(); ++I)
      Append(Certs, Storage.GetCertificate(I)->GetCertificateBinary());
    Append(Body, WritePrimitive(ZQ_ASN1_A0, Certs));
  }
  if (FPreserveCachedElements && !FEncodedCRLs.empty()) {
    Append(Body, FEncodedCRLs);
  } else if (!FCRLs.empty()) {
    TBytes CRLs;
    for (const TBytes& C : FCRLs) Append(CRLs, C);
    Append(Body, WritePrimitive(ZQ_ASN1_A1, CRLs));
  }

  TBytes Infos;
  // Signers are encoded again, but the signed attributes come from the cache, so an existing
  // signature still covers the same octets.
  for (const auto& S : FSignerList) Append(Infos, S->Recalculate());
  Append(Body, WritePrimitive(ZQ_ASN1_SET, Infos));
  // AUndefSize reaches this SEQUENCE, the encapsulated content info and its explicit [0]; the sets
  // and the other fields have definite lengths either way.
  return WriteConstructed(ZQ_ASN1_SEQUENCE, Body, AUndefSize);
}

// The owning message decides the form. Without an owner the encoding uses indefinite lengths and
// explicit content.
TBytes TOmPKCS7SignedData::SaveAsOwnerSays() const {
  return SaveToBytes(FOwner ? FOwner->GetUseUndefSize() : true,
                     FOwner ? FOwner->GetUseImplicitContent() : false);
}

bool TOmPKCS7SignedData::SaveToBuffer(void* ABuffer, size_t& ASize) const {
  const TBytes Out = SaveAsOwnerSays();
  return cmsder::CopyOut(Out, ABuffer, ASize);
}

void TOmPKCS7SignedData::SaveToStream(TStream& AStream) const {
  const TBytes Out = SaveAsOwnerSays();
  AStream.Write(Out.data(), Out.size());
}

// ---- TOmPKCS7Message ----

TOmPKCS7Message::TOmPKCS7Message() : FSignedData(std::make_unique<TOmPKCS7SignedData>(this)) {}

TOmPKCS7Message::~TOmPKCS7Message() = default;

// Leaves FContentType and the option flags alone, so settings survive from one load to the next.
void TOmPKCS7Message::Clear() {
  FMessage.reset();
  FData.clear();
  FCustomContentType.clear();
  FSignedData->Clear();
}

int TOmPKCS7Message::LoadFromBuffer(TByteSpan ABuffer) {
  // Saved because the type is reset two lines on. Without an outer ContentInfo there is no OID to
  // read it from, so the caller must have set the content type beforehand.
  const TZQPKCS7ContentType Preset = FContentType;
  Clear();
  FContentType = ctData;
  TBytes Decoded;
  if (LooksLikeBase64(ABuffer)) {
    try {
      Decoded = Base64Decode(std::string_view(reinterpret_cast<const char*>(ABuffer.data()), ABuffer.size()));
      // ABuffer now views Decoded, which is declared outside this block because the parsing below
      // still reads from it.
      ABuffer = Decoded;
    } catch (const std::exception&) {
      return ZQ_PKCS7_ERROR_INVALID_ASN_DATA;
    }
  }
  // Tested after decoding, so base64 text that decodes to nothing is caught too; the size limit
  // likewise applies to the decoded octets.
  if (ABuffer.empty()) return ZQ_PKCS7_ERROR_NO_DATA;
  if (ABuffer.size() > static_cast<size_t>(G_MaxASN1BufferLength)) return ZQ_PKCS7_ERROR_ASN_LIMIT_EXCEEDED;

  auto Root = std::make_unique<TOmASN1ConstrainedTag>();
  if (Root->LoadFromBufferSingle(ABuffer.data(), static_cast<int64_t>(ABuffer.size())) < 0)
    return ZQ_PKCS7_ERROR_INVALID_ASN_DATA;
  if (Root->Count() == 0) return ZQ_PKCS7_ERROR_NO_DATA;

  int Result = 0;
  try {
    if (FNoOuterContentInfo) {
      FContentType = Preset;
      Result = LoadContent(Root->GetField(0), ABuffer);
    } else {
      // ContentInfo ::= SEQUENCE { contentType ContentType, content [0] EXPLICIT ANY OPTIONAL }
      const auto* Info = Constructed(Root->GetField(0), ZQ_ASN1_SEQUENCE);
      const auto* Type = Info && Info->Count() >= 1 ? Primitive(Info->GetField(0), ZQ_ASN1_OBJECT) : nullptr;
      if (!Type || Info->Count() > 2 || Type->GetTagContentSize() == 0) {
        Result = ZQ_PKCS7_ERROR_INVALID_CONTENT_INFO;
      } else {
        const TBytes OID = Type->GetContent();
        FContentType = ContentTypeByOID(OID);
        if (FContentType == ctUnknown) {
          if (!FAllowUnknownContentTypes) Result = ZQ_PKCS7_ERROR_UNKNOWN_DATA_TYPE;
          // Kept so that SaveToBytes can write an unknown type under its own OID. If unknown types
          // are not allowed, the Clear below removes it again.
          FCustomContentType = OID;
        }
        const TOmASN1CustomTag* Content = nullptr;
        if (Result == 0 && Info->Count() == 2) {
          const auto* Explicit = Constructed(Info->GetField(1), ZQ_ASN1_A0);
          if (!Explicit || Explicit->Count() != 1)
            Result = ZQ_PKCS7_ERROR_INVALID_CONTENT_INFO;
          else
            Content = Explicit->GetField(0);
        }
        if (Result == 0 && Content) Result = LoadContent(Content, ABuffer);
        // The standard makes content optional, and other types load without it, but a SignedData
        // with no body is refused.
        if (Result == 0 && !Content && FContentType == ctSignedData)
          Result = ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA;
      }
    }
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    Result = ZQ_PKCS7_ERROR_INVALID_ASN_DATA;
  }
  if (Result != 0) {
    // Drops whatever was read before the error, so callers don't see half a message; FContentType
    // keeps the value reached.
    Clear();
    return Result;
  }
  FMessage = std::move(Root);
  return 0;
}

// FContentType must be set before the call, as it selects the reader. It also decides what FData
// holds: the bare content for ctData, but a complete element with tag and length for the types
// handled by default. SaveToBytes relies on this difference.
int TOmPKCS7Message::LoadContent(const TOmASN1CustomTag* AContent, TByteSpan ASource) {
  switch (FContentType) {
  case ctData:
    if (!ReadOctetString(*AContent, ASource, FData)) return ZQ_PKCS7_ERROR_INVALID_DATA;
    return 0;
  case ctSignedData: {
    const auto* Seq = Constructed(AContent, ZQ_ASN1_SEQUENCE);
    if (!Seq) return ZQ_PKCS7_ERROR_INVALID_SIGNED_DATA;
    return FSignedData->LoadFromTag(*Seq, ASource);
  }
  default: {
    // Other content types are kept as the DER of their content element.
    const TByteSpan Raw = TagBytes(*AContent, ASource);
    FData.assign(Raw.begin(), Raw.end());
    return 0;
  }
  }
}

int TOmPKCS7Message::LoadFromStream(TStream& AStream, int64_t ACount) {
  const int64_t Left = std::max<int64_t>(0, AStream.GetSize() - AStream.GetPosition());
  // A count of 0 or less means the rest of the stream, and a larger one is cut to what is left: at
  // position 40 of 100, a count of 80 reads 60 octets.
  const int64_t Count = ACount > 0 ? std::min(ACount, Left) : Left;
  // Checked before the buffer is allocated, so a huge stream costs no memory.
  if (Count > G_MaxASN1BufferLength) return ZQ_PKCS7_ERROR_ASN_LIMIT_EXCEEDED;
  TBytes Data(static_cast<size_t>(Count));
  // Shrinks the buffer to what was actually read, or a short read would leave zero octets at the
  // end to be parsed.
  Data.resize(AStream.Read(Data.data(), Data.size()));
  return LoadFromBuffer(Data);
}

TBytes TOmPKCS7Message::SaveToBytes() const {
  TBytes Content;
  switch (FContentType) {
  case ctData:
    // Adds the OCTET STRING header that loading removed; the default branch writes FData as it is
    // because the header is still in it.
    Content = WriteOctetString(FData);
    break;
  case ctSignedData:
    Content = FSignedData->SaveToBytes(FUseUndefSize, FUseImplicitContent);
    break;
  default:
    Content = FData;
    break;
  }
  if (FNoOuterContentInfo) return Content;
  const TBytes OID = FContentType == ctUnknown ? FCustomContentType : ContentTypeOID(FContentType);
  TBytes Body = WriteOID(OID);
  // The content field is left out when there is nothing to wrap. Empty ctData still gets one,
  // since its OCTET STRING is encoded as 04 00.
  if (!Content.empty()) Append(Body, WriteConstructed(ZQ_ASN1_A0, Content, FUseUndefSize));
  return WriteConstructed(ZQ_ASN1_SEQUENCE, Body, FUseUndefSize);
}

bool TOmPKCS7Message::SaveToBuffer(void* ABuffer, size_t& ASize) const {
  const TBytes Out = SaveToBytes();
  return cmsder::CopyOut(Out, ABuffer, ASize);
}

void TOmPKCS7Message::SaveToStream(TStream& AStream) const {
  const TBytes Out = SaveToBytes();
  AStream.Write(Out.data(), Out.size());
}

} // namespace zq
