/*
 * Reads an RFC 3161 timestamp token, verifies it and keeps what it said. ParseCMS stores the
 * token, lets VerifySignature check the CMS signature, the TSA certificate's key usage and its ESS
 * binding, then hands the signed content to ParseTSTInfo. Both steps walk DER trees through small
 * helpers that turn a missing or wrongly typed element into null, so a malformed token ends in an
 * error code and a text. Fields are written only when the token carries them, so Reset has to run
 * between two tokens or an absent optional member keeps its former value. ValidateImprint needs no
 * object and compares a MessageImprint with a digest.
 */
#include "net/ZQTSPCommon.h"

#include <chrono>

#include "asn1/ZQASN1.h"
#include "asn1/ZQASN1Tree.h"
#include "cms/ZQMessages.h"
#include "cms/ZQPKCS7Utils.h"
#include "crypto/ZQHashFunction.h"
#include "pki/ZQX509.h"
#include "pki/ZQX509Ext.h"

namespace zq {

namespace {

// Accepts null, so lookups can be chained and tested once at the end. The constructed flag is
// checked before the downcast, which would be wrong for a primitive tag. AId also lets callers ask
// for the context tags [0] and [1].
const TOmASN1ConstrainedTag* Seq(const TOmASN1CustomTag* ATag, uint8_t AId = ZQ_ASN1_SEQUENCE) {
  if (!ATag || !ATag->GetConstrained() || ATag->GetTagId() != AId) return nullptr;
  return static_cast<const TOmASN1ConstrainedTag*>(ATag);
}

// Counterpart of Seq for primitive elements, with the same tolerance of null and the same check
// before the downcast.
const TOmASN1SimpleTag* Prim(const TOmASN1CustomTag* ATag, uint8_t AId) {
  if (!ATag || ATag->GetConstrained() || ATag->GetTagId() != AId) return nullptr;
  return static_cast<const TOmASN1SimpleTag*>(ATag);
}

// Exactly one DER element; null for anything else (trailing octets included).
std::unique_ptr<TOmASN1ConstrainedTag> LoadOne(TByteSpan ADER) {
  // The root is a container around the parsed element, which is why callers begin with
  // GetField(0).
  auto Root = std::make_unique<TOmASN1ConstrainedTag>();
  try {
    if (ADER.empty() || Root->LoadFromBufferSingle(ADER.data(), static_cast<int64_t>(ADER.size())) !=
                            static_cast<int64_t>(ADER.size()))
      return nullptr;
  } catch (const EFerrotypeError&) {
    // A parse exception becomes null here, so callers have a single failure path for bad input.
    return nullptr;
  }
  return Root->Count() == 1 ? std::move(Root) : nullptr;
}

// Reads a non-negative INTEGER of at most four content octets, most significant first: 01 2C gives
// 1 * 256 + 44 = 300. A set top bit in the first octet means a negative number in DER and is
// refused. AValue is untouched on failure.
bool SmallInt(const TOmASN1CustomTag* ATag, int32_t& AValue) {
  const auto* Int = Prim(ATag, ZQ_ASN1_INTEGER);
  if (!Int) return false;
  const TBytes V = Int->GetContent();
  if (V.empty() || V.size() > 4 || (V[0] & 0x80)) return false;
  uint32_t R = 0;
  for (uint8_t B : V) R = (R << 8) | B;
  if (R > 0x7FFFFFFF) return false;
  AValue = static_cast<int32_t>(R);
  return true;
}

// Indexed by bit number, so the position of each entry matters and the empty strings hold the
// places of bits without a name.
const char* const kFailureNames[] = {"badAlg",
                                     "",
                                     "badRequest",
                                     "",
                                     "",
                                     "badDataFormat",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "timeNotAvailable",
                                     "unacceptedPolicy",
                                     "unacceptedExtension",
                                     "addInfoNotAvailable",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "systemFailure"};

const TBytes kOIDTSTInfo = OIDFromString("1.2.840.113549.1.9.16.1.4");
const TBytes kOIDSigningCertificate = OIDFromString("1.2.840.113549.1.9.16.2.12");
const TBytes kOIDSigningCertificateV2 = OIDFromString("1.2.840.113549.1.9.16.2.47");
const TBytes kOIDTimeStamping = OIDFromString("1.3.6.1.5.5.7.3.8");

} // namespace

TBytes TimeStampTokenAttributeOID() { return OIDFromString("1.2.840.113549.1.9.16.2.14"); }

// Lists names from the lowest bit up: 0x24 has bits 2 and 5 set and gives "badRequest,
// badDataFormat". A bit with an empty entry or beyond the table is still reported by number, so
// 0x2 gives "bit 1". Zero gives an empty string.
std::string FailureInfoText(uint32_t ABits) {
  std::string Result;
  for (unsigned Bit = 0; Bit < 32; ++Bit) {
    if (!(ABits & (1u << Bit))) continue;
    std::string Name = Bit < std::size(kFailureNames) && *kFailureNames[Bit] ? kFailureNames[Bit]
                                                                             : "bit " + std::to_string(Bit);
    Result += (Result.empty() ? "" : ", ") + Name;
  }
  return Result;
}

void TOmTSPInfo::Reset() {
  FNonce.clear();
  FSerialNumber.clear();
  FTime = 0;
  FAccuracySet = false;
  FAccuracySec = FAccuracyMilli = FAccuracyMicro = 0;
  FTSAName.clear();
  FTSANameSet = false;
}

TOmClientTSPInfo::TOmClientTSPInfo() : FVerifier(std::make_unique<TOmMessageVerifier>()) {}
TOmClientTSPInfo::~TOmClientTSPInfo() = default;

// Replacing the verifier destroys the parsed message, so certificate pointers handed out earlier
// must not be used afterwards. FIgnoreBadSignature is a setting rather than a result and survives.
void TOmClientTSPInfo::Reset() {
  TOmTSPInfo::Reset();
  FVerifier = std::make_unique<TOmMessageVerifier>();
  FMessageImprint.clear();
  FResponseNonce.clear();
  FToken.clear();
  FPolicy.clear();
  FSignatureValid = false;
  FLastValidationResult = 0;
  FHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  FHashedData.clear();
  FErrorText.clear();
}

// The pointers refer to certificates held by the verifier's message. An empty FToken means nothing
// has been parsed, and the message is then not consulted.
std::vector<const TOmX509Certificate*> TOmClientTSPInfo::GetCertificates() const {
  std::vector<const TOmX509Certificate*> Result;
  if (FToken.empty()) return Result;
  // The storage counts under its lock, hence not const.
  auto& Storage =
      const_cast<TOmMemoryCertStorage&>(FVerifier->GetMessage().GetSignedData().GetCertificates());
  for (int I = 0; I < Storage.GetCount(); ++I) Result.push_back(Storage.GetCertificate(I));
  return Result;
}

// Looks at signer 0 only, which is enough because VerifySignature refuses a token that has any
// other number of signers.
const TOmX509Certificate* TOmClientTSPInfo::GetSignerCertificate() const {
  if (FToken.empty() || FVerifier->GetSignerCount() == 0) return nullptr;
  return FVerifier->GetSignerResult(0).Certificate;
}

std::string TOmClientTSPInfo::GetTSADisplayName() const {
  const TOmX509Certificate* Cert = GetSignerCertificate();
  if (!Cert) return {};
  const auto& Name = Cert->GetSubjectName();
  return !Name.CommonName.empty() ? Name.CommonName : Name.Organization;
}

// FToken is filled before verification because VerifySignature reads it, and because
// GetSignerCertificate returns null while it is empty.
int TOmClientTSPInfo::ParseCMS(TByteSpan AToken, TOmCustomCertStorage* ATSACertificates) {
  FToken.assign(AToken.begin(), AToken.end());
  FLastValidationResult = 0;
  FSignatureValid = false;
  const int Signature = VerifySignature(ATSACertificates);
  FLastValidationResult = Signature;
  FSignatureValid = Signature == 0;
  // With FIgnoreBadSignature set, parsing goes on and the method can return 0 although the
  // signature failed. The failure then remains visible in FLastValidationResult, FSignatureValid
  // and FErrorText, so a caller that relies on the signature must look there and not just at the
  // return value.
  if (Signature != 0 && !FIgnoreBadSignature) return Signature;
  // The verifier may not have got as far as the content when the message is malformed.
  const auto* Root = FVerifier->GetMessage().GetMessage();
  if (!Root || FVerifier->GetMessage().GetContentType() != ctSignedData) {
    FErrorText = "The timestamp token is not a CMS SignedData";
    return ZQ_TSP_ERROR_UNRECOGNIZED_FORMAT;
  }
  const auto& SD = FVerifier->GetMessage().GetSignedData();
  // RFC 3161 §2.4.2: eContentType id-ct-TSTInfo.
  if (!EqualBytes(SD.GetContentType(), kOIDTSTInfo)) {
    FErrorText = "The timestamp token does not hold a TSTInfo";
    return ZQ_TSP_ERROR_UNRECOGNIZED_FORMAT;
  }
  return ParseTSTInfo(SD.GetContent());
}

// Runs from the general to the specific: CMS signature, number of signers, key usage, then ESS
// binding. The first failure decides the code, and 0 means that all of them held.
int TOmClientTSPInfo::VerifySignature(TOmCustomCertStorage* ATSACertificates) {
  // The known certificates must be set before Verify, which needs them to find the signer when the
  // token carries no certificate.
  FVerifier->SetKnownCertificates(ATSACertificates);
  const int Result = FVerifier->Verify(FToken);
  if (Result == ZQ_MESSAGE_ERROR_NO_CERTIFICATE) {
    // A token requested without certificates (certReq FALSE) names its signer only; unless the
    // caller has the TSA's certificate, nothing vouches for it.
    FErrorText = "The timestamp token does not carry its authority's certificate and none was supplied: its "
                 "signature cannot be verified";
    return Result;
  }
  if (Result != 0) {
    FErrorText = "The timestamp token's signature does not verify (" + std::to_string(Result) + ")";
    return Result;
  }
  // The checks below use index 0 for both the signer's result and its attributes, so there must be
  // no second signer left unexamined.
  if (FVerifier->GetSignerCount() != 1) {
    FErrorText = "A timestamp token has exactly one signer";
    return ZQ_MESSAGE_ERROR_BAD_TIMESTAMP;
  }
  const TOmX509Certificate* Cert = GetSignerCertificate();
  const TOmPKCS7Signer* Signer = FVerifier->GetMessage().GetSignedData().GetSigner(0);
  if (!Cert || !Signer) return ZQ_MESSAGE_ERROR_NO_CERTIFICATE;
  // RFC 3161 §2.3: the TSA's certificate has exactly the extended key usage timeStamping,
  // marked critical.
  const auto& Ext = Cert->GetExtensions();
  const auto& EKU = Ext.ExtendedKeyUsage();
  // The size test comes before KeyPurposes[0] and also refuses a certificate that lists
  // timeStamping beside other purposes.
  if (!Ext.IsIncluded(ceExtendedKeyUsage) || !EKU.GetCritical() || EKU.KeyPurposes.size() != 1 ||
      !EqualBytes(EKU.KeyPurposes[0], kOIDTimeStamping)) {
    FErrorText = "The TSA certificate lacks the critical extended key usage timeStamping";
    return ZQ_MESSAGE_ERROR_BAD_TIMESTAMP;
  }
  // RFC 3161 §2.4.1 / RFC 5816: a signing-certificate (ESSCertID, SHA-1) or
  // signing-certificate-v2 (ESSCertIDv2) attribute binds the TSA's certificate.
  const TOmPKCS7Attributes& Attrs = Signer->GetAuthenticatedAttributes();
  const TByteSpan CertDER = Cert->GetCertificateBinary();
  bool Bound = false, Found = false;
  // Version 2 is tried first and the SHA-1 form is used only if version 2 is absent or does not
  // have exactly one value.
  for (const bool V2 : {true, false}) {
    const int Index = Attrs.FindAttribute(V2 ? kOIDSigningCertificateV2 : kOIDSigningCertificate);
    if (Index < 0 || Attrs.GetValues(Index).size() != 1) continue;
    Found = true;
    // SigningCertificate(V2) ::= SEQUENCE { certs SEQUENCE OF ESSCertID(v2), policies ... }
    const auto Root = LoadOne(Attrs.GetValues(Index)[0]);
    const auto* Outer = Root ? Seq(Root->GetField(0)) : nullptr;
    const auto* Certs = Outer ? Seq(Outer->GetField(0)) : nullptr;
    // Only the first identifier counts: ESS reserves that place for the certificate that verifies
    // the signature, and later entries may name other certificates.
    const auto* First = Certs ? Seq(Certs->GetField(0)) : nullptr;
    // Once an attribute has been found, a malformed one ends the search with Bound still false; it
    // does not fall back to the older attribute.
    if (!First) break;
    int32_t Algorithm = ZQ_ALGORITHM_DGST_SHA1;
    int HashIndex = 0;
    if (V2) {
      // ESSCertIDv2 ::= SEQUENCE { hashAlgorithm DEFAULT sha256, certHash, issuerSerial OPTIONAL }
      Algorithm = ZQ_ALGORITHM_DGST_SHA256;
      // The algorithm is left out when it is SHA-256, so the hash sits at index 0. If a SEQUENCE
      // comes first, it names the algorithm and the hash moves to index 1.
      if (const auto* AlgId = Seq(First->GetField(0))) {
        const auto* OID = Prim(AlgId->GetField(0), ZQ_ASN1_OBJECT);
        Algorithm = OID ? GetAlgorithmByOID(OID->GetContent()) : ZQ_ALGORITHM_UNKNOWN;
        HashIndex = 1;
      }
    }
    const auto* Hash = Prim(First->GetField(HashIndex), ZQ_ASN1_OCTETSTRING);
    if (!Hash || !TOmHashFunction::IsAlgorithmSupported(Algorithm)) break;
    // The hash covers the whole DER certificate, so another certificate with the same key or
    // subject does not match.
    Bound = EqualBytes(Hash->GetContent(), TOmHashFunction::Hash(Algorithm, CertDER.data(), CertDER.size()));
    break;
  }
  if (!Bound) {
    FErrorText = Found ? "The token's ESS certificate identifier does not match the TSA certificate"
                       : "The token has no ESS signing-certificate attribute";
    return ZQ_MESSAGE_ERROR_BAD_TIMESTAMP;
  }
  return 0;
}

// Members are stored as they are read, so an error half way leaves the earlier ones set: a bad
// genTime still leaves policy, imprint and serial number filled. The results are complete only
// when 0 is returned.
int TOmClientTSPInfo::ParseTSTInfo(TByteSpan AContent) {
  // TSTInfo ::= SEQUENCE { version INTEGER { v1(1) }, policy TSAPolicyId, messageImprint,
  //   serialNumber INTEGER, genTime GeneralizedTime, accuracy Accuracy OPTIONAL,
  //   ordering BOOLEAN DEFAULT FALSE, nonce INTEGER OPTIONAL, tsa [0] GeneralName OPTIONAL,
  //   extensions [1] IMPLICIT Extensions OPTIONAL }
  const auto Unrecognised = [this](const char* AWhy) {
    FErrorText = std::string("Malformed TSTInfo: ") + AWhy;
    return ZQ_TSP_ERROR_UNRECOGNIZED_FORMAT;
  };
  const auto Root = LoadOne(AContent);
  const auto* TST = Root ? Seq(Root->GetField(0)) : nullptr;
  if (!TST || TST->Count() < 5) return Unrecognised("not a SEQUENCE of five or more members");
  int32_t Version = 0;
  if (!SmallInt(TST->GetField(0), Version) || Version != 1) return Unrecognised("version");
  const auto* Policy = Prim(TST->GetField(1), ZQ_ASN1_OBJECT);
  const auto* Imprint = Seq(TST->GetField(2));
  if (!Policy || !Imprint) return Unrecognised("policy or messageImprint");
  FPolicy = Policy->GetContent();
  // The imprint is kept with its tag and length, since ValidateImprint parses it again as a
  // complete element. TagBytes must be given the same buffer the tree was loaded from.
  const TByteSpan ImprintDER = TagBytes(*Imprint, AContent);
  FMessageImprint.assign(ImprintDER.begin(), ImprintDER.end());
  const auto* AlgId = Seq(Imprint->GetField(0));
  const auto* AlgOID = AlgId ? Prim(AlgId->GetField(0), ZQ_ASN1_OBJECT) : nullptr;
  const auto* Hashed = Prim(Imprint->GetField(1), ZQ_ASN1_OCTETSTRING);
  if (!AlgOID || !Hashed || Imprint->Count() != 2) return Unrecognised("messageImprint");
  FHashAlgorithm = GetAlgorithmByOID(AlgOID->GetContent());
  FHashedData = Hashed->GetContent();
  const auto* Serial = Prim(TST->GetField(3), ZQ_ASN1_INTEGER);
  const auto* Time = Prim(TST->GetField(4), ZQ_ASN1_GENERALIZEDTIME);
  if (!Serial || !Time) return Unrecognised("serialNumber or genTime");
  FSerialNumber = Serial->GetContent();
  if (!ReadASN1Time(TagBytes(*Time, AContent), FTime)) return Unrecognised("genTime");
  // Index is a cursor over the optional members. Each test below moves it only if the member is
  // present, so the tests must stay in the order of the SEQUENCE. They also rely on GetField
  // giving null past the last member.
  int Index = 5;
  if (const auto* Accuracy = Seq(TST->GetField(Index))) {
    // Accuracy ::= SEQUENCE { seconds INTEGER OPTIONAL, millis [0] 1..999, micros [1] 1..999 }
    for (int I = 0; I < Accuracy->Count(); ++I) {
      const TOmASN1CustomTag* F = Accuracy->GetField(I);
      int32_t Value = 0;
      const uint8_t Id = F->GetTagId();
      // Seconds use the universal INTEGER tag, while millis and micros are implicitly tagged and
      // appear as the primitive context tags 0x80 and 0x81.
      if (F->GetConstrained() || (Id != ZQ_ASN1_INTEGER && Id != 0x80 && Id != 0x81))
        return Unrecognised("accuracy");
      const TBytes V = static_cast<const TOmASN1SimpleTag*>(F)->GetContent();
      // The same limits as in SmallInt, which cannot be used here because it insists on the
      // INTEGER tag.
      if (V.empty() || V.size() > 4 || (V[0] & 0x80)) return Unrecognised("accuracy");
      // For [0] with the octets 01 F4 this gives 1 * 256 + 244 = 500 milliseconds. The shift is
      // done unsigned to keep it well defined.
      for (uint8_t B : V) Value = static_cast<int32_t>((static_cast<uint32_t>(Value) << 8) | B);
      (Id == ZQ_ASN1_INTEGER ? FAccuracySec : Id == 0x80 ? FAccuracyMilli : FAccuracyMicro) = Value;
    }
    FAccuracySet = true;
    ++Index;
  }
  // The ordering flag is stepped over and its value is not kept.
  if (Prim(TST->GetField(Index), ZQ_ASN1_BOOLEAN)) ++Index;
  if (const auto* Nonce = Prim(TST->GetField(Index), ZQ_ASN1_INTEGER)) {
    FResponseNonce = Nonce->GetContent();
    ++Index;
  }
  // GeneralName is a CHOICE, so its [0] tag is explicit and wraps exactly one element; that inner
  // element is stored with its own tag.
  if (const auto* TSA = Seq(TST->GetField(Index), ZQ_ASN1_A0)) {
    if (TSA->Count() != 1) return Unrecognised("tsa");
    const TByteSpan Name = TagBytes(*TSA->GetField(0), AContent);
    FTSAName.assign(Name.begin(), Name.end());
    FTSANameSet = true;
    ++Index;
  }
  if (Seq(TST->GetField(Index), ZQ_ASN1_A1)) ++Index;
  // Catches unknown, repeated and misplaced members. With accuracy and nonce there are 7 members
  // and Index goes 5, 6, 7, which matches. With the nonce before the ordering flag Index stops at
  // 6 of 7 and the token is refused.
  if (Index != TST->Count()) return Unrecognised("unexpected member");
  return 0;
}

// Compares the parsed parts rather than the raw DER, because absent and NULL algorithm parameters
// are different encodings of the same imprint. Any parse failure counts as a mismatch.
bool ValidateImprint(int32_t AAlgorithm, TByteSpan AHashedData, TByteSpan AImprint) {
  const auto Root = LoadOne(AImprint);
  const auto* Imprint = Root ? Seq(Root->GetField(0)) : nullptr;
  if (!Imprint || Imprint->Count() != 2) return false;
  const auto* AlgId = Seq(Imprint->GetField(0));
  if (!AlgId || AlgId->Count() < 1 || AlgId->Count() > 2) return false;
  const auto* OID = Prim(AlgId->GetField(0), ZQ_ASN1_OBJECT);
  if (!OID || !EqualBytes(OID->GetContent(), GetOIDByHashAlgorithm(AAlgorithm))) return false;
  // A second member of the algorithm identifier may only be NULL; other parameters are refused.
  if (AlgId->Count() == 2 && !Prim(AlgId->GetField(1), ZQ_ASN1_NULL)) return false;
  const auto* Hashed = Prim(Imprint->GetField(1), ZQ_ASN1_OCTETSTRING);
  return Hashed && EqualBytes(Hashed->GetContent(), AHashedData);
}

} // namespace zq
