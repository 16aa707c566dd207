/*
 * Reads, builds, compares and writes X.509-style AlgorithmIdentifier structures, an algorithm OID
 * followed by optional parameters. The static Create functions map an OID to a kind and the kind
 * to a subclass; LoadFromTag then checks the shape, sets the OID and hands the parameters to the
 * subclass. The OID must be set before the parameters are read, because several subclasses
 * interpret them by FAlgorithm. Saving runs the other way: SaveToBytes joins the OID with whatever
 * WriteParameters returns, and the buffer, tag and comparison methods all build on it. Malformed
 * or unsupported input is reported as EOmAlgorithmIdentifierError.
 */
#include "pki/ZQAlgorithmIdentifier.h"

#include <algorithm>

#include "asn1/ZQASN1.h"
#include "pki/internal/ZQPKIUtils.h"

namespace zq {

using namespace pki_internal;

namespace {

// The wording separates three cases: a broken structure, an OID that no class accepts, and
// well-formed parameters that this code cannot process.
[[noreturn]] void RaiseInvalid() { throw EOmAlgorithmIdentifierError("Invalid algorithm identifier"); }
[[noreturn]] void RaiseUnknown() { throw EOmAlgorithmIdentifierError("Unknown algorithm identifier"); }
[[noreturn]] void RaiseUnsupported() {
  throw EOmAlgorithmIdentifierError("Unsupported algorithm parameters");
}

// Like the other OID helpers, it converts the dotted text once, on first use, and returns a
// reference to that static value.
const TBytes& MD5DigestOID() {
  static const TBytes OID = OIDFromString("1.2.840.113549.2.5");
  return OID;
}
const TBytes& MGF1OID() {
  static const TBytes OID = OIDFromString("1.2.840.113549.1.1.8");
  return OID;
}
const TBytes& PSpecifiedOID() {
  static const TBytes OID = OIDFromString("1.2.840.113549.1.1.9");
  return OID;
}

bool InRange(int32_t A, int32_t Lo, int32_t Hi) noexcept { return A >= Lo && A <= Hi; }

int32_t SigOf(TByteSpan AOID) { return GetSigAlgorithmByOID(AOID); }
int32_t PKOf(TByteSpan AOID) { return GetPKAlgorithmByOID(AOID); }

// Accepts the rsaEncryption key OID as well as the signature OIDs that combine RSA with a digest.
// PSS and OAEP are not covered here; KindOf gives them classes of their own.
bool IsRSAOID(TByteSpan AOID) {
  if (PKOf(AOID) == ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION) return true;
  const int32_t S = SigOf(AOID);
  return InRange(S, 1, 3) || InRange(S, 7, 10) || S == ZQ_CERT_ALGORITHM_RSASIGNATURE_RIPEMD160 ||
         InRange(S, 48, 51) || InRange(S, 62, 69);
}

// The OIW identifier is compared by its bytes, apart from the two lookups, so it is accepted
// whatever constant they give for it.
bool IsDSAOID(TByteSpan AOID) {
  if (PKOf(AOID) == ZQ_CERT_ALGORITHM_ID_DSA) return true;
  static const TBytes OIWDSAWithSHA1 = OIDFromString("1.3.14.3.2.13");
  if (EqualBytes(AOID, OIWDSAWithSHA1)) return true;
  const int32_t S = SigOf(AOID);
  return S == ZQ_CERT_ALGORITHM_ID_DSA_SHA1 || S == 34 || S == 35 || S == 60 || S == 61 || S == 86 || S == 87;
}

// AWithPlain adds the constants 27 to 31. KindOf passes false when it classifies a parsed tag and
// true when a caller supplies the OID, while the ECDSA class itself accepts them in both cases.
bool IsECDSAOID(TByteSpan AOID, bool AWithPlain) {
  const int32_t S = SigOf(AOID);
  if (InRange(S, 15, 20) || S == 22 || InRange(S, 52, 55) || InRange(S, 70, 77)) return true;
  return AWithPlain && InRange(S, 27, 31);
}

enum class TKind { None, RSA, PSS, OAEP, DSA, DH, EC, ECDSA, GOST3410, GOST3411With3410 };

// The first match wins. AFromTag changes two answers: a parsed identifier may carry the bare MD5
// digest OID and still count as RSA, and the constants 27 to 31 count as ECDSA only when the OID
// did not come from a tag.
TKind KindOf(TByteSpan AOID, bool AFromTag) {
  const int32_t PK = PKOf(AOID);
  if (PK == ZQ_CERT_ALGORITHM_ID_RSAPSS) return TKind::PSS;
  if (PK == ZQ_CERT_ALGORITHM_ID_RSAOAEP) return TKind::OAEP;
  if (IsRSAOID(AOID) || (AFromTag && EqualBytes(AOID, MD5DigestOID()))) return TKind::RSA;
  if (IsDSAOID(AOID)) return TKind::DSA;
  if (PK == ZQ_CERT_ALGORITHM_DH_PUBLIC) return TKind::DH;
  if (PK == ZQ_CERT_ALGORITHM_EC) return TKind::EC;
  if (IsECDSAOID(AOID, !AFromTag)) return TKind::ECDSA;
  if (PK == ZQ_CERT_ALGORITHM_GOST_R3410_1994 || PK == ZQ_CERT_ALGORITHM_GOST_R3410_2001)
    return TKind::GOST3410;
  const int32_t S = SigOf(AOID);
  if (S == ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_1994 || S == ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_2001)
    return TKind::GOST3411With3410;
  return TKind::None;
}

// Each object starts with its constructor's default OID; the caller replaces it through
// LoadFromTag or SetAlgorithmOID. TKind::None leaves the switch and ends in the unknown-algorithm
// error, so null is never returned.
std::unique_ptr<TOmAlgorithmIdentifier> NewOfKind(TKind AKind) {
  switch (AKind) {
  case TKind::RSA:
    return std::make_unique<TOmRSAAlgorithmIdentifier>();
  case TKind::PSS:
    return std::make_unique<TOmRSAPSSAlgorithmIdentifier>();
  case TKind::OAEP:
    return std::make_unique<TOmRSAOAEPAlgorithmIdentifier>();
  case TKind::DSA:
    return std::make_unique<TOmDSAAlgorithmIdentifier>();
  case TKind::DH:
    return std::make_unique<TOmDHAlgorithmIdentifier>();
  case TKind::EC:
    return std::make_unique<TOmECAlgorithmIdentifier>();
  case TKind::ECDSA:
    return std::make_unique<TOmECDSAAlgorithmIdentifier>();
  case TKind::GOST3410:
    return std::make_unique<TOmGOST3410AlgorithmIdentifier>();
  case TKind::GOST3411With3410:
    return std::make_unique<TOmGOST3411WithGOST3410AlgorithmIdentifier>();
  case TKind::None:
    break;
  }
  RaiseUnknown();
}

// The shape of an AlgorithmIdentifier: a constructed tag of one or two children, the first a
// primitive OBJECT IDENTIFIER. Returns the OID content.
TBytes CheckShape(const TOmASN1CustomTag& ATag) {
  // The downcast below is valid only for a constructed tag, so this test must come first.
  if (!ATag.IsConstrained()) RaiseInvalid();
  const auto& Seq = static_cast<const TOmASN1ConstrainedTag&>(ATag);
  if (Seq.Count() < 1 || Seq.Count() > 2) RaiseInvalid();
  const TOmASN1SimpleTag* OID = Primitive(Seq.GetField(0), ZQ_ASN1_OBJECT);
  if (!OID) RaiseInvalid();
  return OID->GetContent();
}

// A NULL with content bytes is malformed and does not count as one.
bool IsNull(const TOmASN1CustomTag* ATag) {
  const TOmASN1SimpleTag* Null = Primitive(ATag, ZQ_ASN1_NULL);
  return Null && Null->GetDataSource().GetSize() == 0;
}

// hashAlgorithm: SEQUENCE { OID, NULL OPTIONAL }; an unknown digest gives 0x7FFF.
int32_t ReadDigestIdentifier(const TOmASN1CustomTag* ATag) {
  const TOmASN1ConstrainedTag* Seq = Constructed(ATag, ZQ_ASN1_SEQUENCE);
  if (!Seq || Seq->Count() < 1 || Seq->Count() > 2)
    throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
  const TOmASN1SimpleTag* OID = Primitive(Seq->GetField(0), ZQ_ASN1_OBJECT);
  // Both forms in use are accepted, the OID alone and the OID followed by NULL; any other second
  // element is an error.
  if (!OID || (Seq->Count() == 2 && !IsNull(Seq->GetField(1))))
    throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
  return GetHashAlgorithmByOID(OID->GetContent());
}

// maskGenAlgorithm: SEQUENCE { MGF1 OID, digest identifier }; returns the MGF digest.
int32_t ReadMGF(const TOmASN1CustomTag* ATag) {
  const TOmASN1ConstrainedTag* Seq = Constructed(ATag, ZQ_ASN1_SEQUENCE);
  if (!Seq || Seq->Count() != 2) throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
  const TOmASN1SimpleTag* OID = Primitive(Seq->GetField(0), ZQ_ASN1_OBJECT);
  if (!OID || !Constructed(Seq->GetField(1), ZQ_ASN1_SEQUENCE))
    throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
  // A well-formed mask function other than MGF1 is reported as unsupported, not as invalid.
  if (!EqualBytes(OID->GetContent(), MGF1OID())) RaiseUnsupported();
  return ReadDigestIdentifier(Seq->GetField(1));
}

// Writes the NULL after the digest OID although ReadDigestIdentifier also accepts its absence. A
// digest without a known OID cannot be encoded and throws.
TBytes DigestIdentifier(int32_t AHash) {
  const TBytes OID = GetOIDByHashAlgorithm(AHash);
  if (OID.empty()) throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
  return WriteArraySequence({WriteOID(OID), WriteNULL()});
}

TBytes MGF1Identifier(int32_t AHash) {
  return WriteArraySequence({WriteOID(MGF1OID()), DigestIdentifier(AHash)});
}

// Iterates the [n] elements of an RFC 4055 parameter SEQUENCE in ascending order, each a
// constructed context tag with exactly one child.
template <class THandler>
void ReadTaggedSequence(const TOmASN1CustomTag* ATag, int AMaxItems, THandler&& AHandler) {
  // AMaxItems bounds both the number of elements and the highest tag: 4 for PSS admits [0] to [3],
  // 3 for OAEP admits [0] to [2]. An empty SEQUENCE passes without a single call of the handler,
  // which leaves the caller's defaults in force.
  const TOmASN1ConstrainedTag* Seq = Constructed(ATag, ZQ_ASN1_SEQUENCE);
  if (!Seq || Seq->Count() > AMaxItems)
    throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
  int Last = -1;
  for (int I = 0; I < Seq->Count(); ++I) {
    const TOmASN1CustomTag* Item = Seq->GetField(I);
    const int Number = Item->GetTagId() - ZQ_ASN1_A0;
    // Comparing with Last rejects repeated and descending tags in one test: [0] then [2] passes,
    // while [2] then [1] fails because 1 <= 2. The Count check comes after IsConstrained, since
    // its cast depends on it.
    if (!Item->IsConstrained() || Number < 0 || Number >= AMaxItems || Number <= Last ||
        static_cast<const TOmASN1ConstrainedTag*>(Item)->Count() != 1)
      throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
    Last = Number;
    AHandler(Number, static_cast<const TOmASN1ConstrainedTag*>(Item)->GetField(0));
  }
}

// For fields that must fit an unsigned 32-bit value, such as a salt size or a version.
uint32_t ReadSmallInteger(const TOmASN1CustomTag* ATag) {
  const TOmASN1SimpleTag* Int = Primitive(ATag, ZQ_ASN1_INTEGER);
  if (!Int) throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
  const TBytes V = Int->GetContent();
  // A set top bit in the first byte means a negative number in DER. Leading zeros do not count
  // towards the four bytes, so 00 80 is accepted and gives 128.
  if (V.empty() || V[0] >= 0x80 || TrimLeadingZeros(V).size() > 4)
    throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
  return ASN1ReadInteger(*Int);
}

// Returns a big number as unsigned big-endian bytes, without the sign byte that DER may put in
// front; WriteNumber is the counterpart.
TBytes ReadNumber(const TOmASN1CustomTag* ATag) {
  const TOmASN1SimpleTag* Int = Primitive(ATag, ZQ_ASN1_INTEGER);
  if (!Int) throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
  TBytes V;
  ReadASN1TagData(*Int, V);
  return V;
}

TBytes WriteNumber(TByteSpan AValue) {
  TBytes V(AValue.begin(), AValue.end());
  // Without the extra zero, a value whose top bit is set would be read back as negative: C1 is
  // written as 00 C1.
  if (!V.empty() && V[0] >= 0x80) V.insert(V.begin(), 0x00);
  return WritePrimitive(ZQ_ASN1_INTEGER, V);
}

} // namespace

// Removes a single leading zero, the DER sign byte, and only from an INTEGER; the content of other
// types is copied unchanged. 00 C1 becomes C1.
void ReadASN1TagData(const TOmASN1SimpleTag& ATag, TBytes& AValue) {
  AValue = ATag.GetContent();
  if (ATag.GetTagId() == ZQ_ASN1_INTEGER && !AValue.empty() && AValue[0] == 0x00)
    AValue.erase(AValue.begin());
}

// Reverses ReadASN1TagData: an INTEGER whose first byte is 80 or higher gets its sign byte back
// before the content is stored.
void WriteASN1TagData(TOmASN1SimpleTag& ATag, TByteSpan AValue) {
  TBytes V(AValue.begin(), AValue.end());
  if (ATag.GetTagId() == ZQ_ASN1_INTEGER && !V.empty() && V[0] >= 0x80) V.insert(V.begin(), 0x00);
  ATag.SetContent(V);
}

// ---- base ----

std::unique_ptr<TOmAlgorithmIdentifier> TOmAlgorithmIdentifier::CreateFromTag(const TOmASN1CustomTag& ATag) {
  const TBytes OID = CheckShape(ATag);
  auto Result = NewOfKind(KindOf(OID, true));
  Result->LoadFromTag(ATag);
  return Result;
}

// The buffer must hold exactly one top-level element, and that a constructed one.
std::unique_ptr<TOmAlgorithmIdentifier> TOmAlgorithmIdentifier::CreateFromBuffer(TByteSpan ABuffer) {
  TOmASN1ConstrainedTag Root;
  bool Loaded = false;
  try {
    Loaded = Root.LoadFromBuffer(ABuffer);
  } catch (const EFerrotypeError&) {
    RaiseInvalid();
  }
  if (!Loaded || Root.Count() != 1 || !Root.GetField(0)->IsConstrained()) RaiseInvalid();
  return CreateFromTag(*Root.GetField(0));
}

// Gives an object with the requested OID and the default parameters of its class, since no
// parameters are read.
std::unique_ptr<TOmAlgorithmIdentifier> TOmAlgorithmIdentifier::CreateByAlgorithmOID(TByteSpan AOID) {
  auto Result = NewOfKind(KindOf(AOID, false));
  Result->SetAlgorithmOID(AOID);
  return Result;
}

std::unique_ptr<TOmAlgorithmIdentifier> TOmAlgorithmIdentifier::CreateByAlgorithm(int32_t AAlgorithm) {
  // Public key constants are looked up before signature constants. SetAlgorithm and
  // SetAlgorithmOID follow the same order, so number and OID are resolved alike.
  TBytes OID = GetOIDByPKAlgorithm(AAlgorithm);
  if (OID.empty()) OID = GetOIDBySigAlgorithm(AAlgorithm);
  return CreateByAlgorithmOID(OID);
}

// Null means that the parameters are absent, which several algorithms treat differently from an
// explicit NULL.
const TOmASN1CustomTag* TOmAlgorithmIdentifier::ParametersOf(const TOmASN1ConstrainedTag& ATag) {
  return ATag.Count() > 1 ? ATag.GetField(1) : nullptr;
}

void TOmAlgorithmIdentifier::RaiseInvalidParameters() {
  throw EOmAlgorithmIdentifierError("Invalid algorithm identifier parameters");
}

// The default rule for subclasses without their own: the parameters must be an explicit NULL.
void TOmAlgorithmIdentifier::LoadParameters(const TOmASN1ConstrainedTag& ATag) {
  if (!IsNull(ParametersOf(ATag))) RaiseInvalidParameters();
}

TBytes TOmAlgorithmIdentifier::WriteParameters() const { return WriteNULL(); }

// The base class accepts no OID, so a subclass has to override this before SetAlgorithmOID or
// LoadFromTag can have any effect.
bool TOmAlgorithmIdentifier::CheckAlgorithmOID(TByteSpan) const { return false; }

void TOmAlgorithmIdentifier::SetAlgorithm(int32_t AValue) {
  TBytes OID = GetOIDByPKAlgorithm(AValue);
  if (OID.empty()) OID = GetOIDBySigAlgorithm(AValue);
  SetAlgorithmOID(OID);
}

// An OID that the class does not accept is ignored without an error and the old one stays. Callers
// that need a failure must check first, as LoadFromTag does.
void TOmAlgorithmIdentifier::SetAlgorithmOID(TByteSpan AValue) {
  if (!CheckAlgorithmOID(AValue)) return;
  FAlgorithmOID.assign(AValue.begin(), AValue.end());
  FAlgorithm = GetPKAlgorithmByOID(AValue);
  if (FAlgorithm == ZQ_ALGORITHM_UNKNOWN) FAlgorithm = GetSigAlgorithmByOID(AValue);
}

// Runs first in every Assign, so a null source is refused before anything else looks at it.
void TOmAlgorithmIdentifier::AssignBase(const TOmAlgorithmIdentifier* ASource) {
  if (!ASource) RaiseInvalid();
  FAlgorithmOID = ASource->FAlgorithmOID;
  FAlgorithm = ASource->FAlgorithm;
}

void TOmAlgorithmIdentifier::Assign(const TOmAlgorithmIdentifier* ASource) {
  AssignBase(ASource);
  // Only an object of exactly the base type may be copied here; typeid on the dereferenced pointer
  // relies on the null check in AssignBase.
  if (typeid(*ASource) != typeid(TOmAlgorithmIdentifier)) RaiseInvalid();
}

// The OID selects the class of the copy, and Assign then brings over the parameters that the OID
// alone does not determine.
std::unique_ptr<TOmAlgorithmIdentifier> TOmAlgorithmIdentifier::Clone() const {
  auto Copy = CreateByAlgorithmOID(FAlgorithmOID);
  Copy->Assign(this);
  return Copy;
}

// Two identifiers are equal when their encodings are, so differences in fields that are not
// written do not count. Parameters that cannot be encoded make the comparison throw.
bool TOmAlgorithmIdentifier::Equals(const TOmAlgorithmIdentifier& AOther) const {
  return SaveToBytes() == AOther.SaveToBytes();
}

bool TOmAlgorithmIdentifier::IsAlgorithmSupported(int32_t AAlgorithm) const {
  // The lookup here starts with GetOIDByAlgorithm, unlike SetAlgorithm, which starts with the
  // public key table.
  TBytes OID = GetOIDByAlgorithm(AAlgorithm);
  if (OID.empty()) OID = GetOIDBySigAlgorithm(AAlgorithm);
  return CheckAlgorithmOID(OID);
}

// Uses the first top-level element and ignores later ones, whereas CreateFromBuffer insists on
// exactly one. The object keeps its class, so an OID of another family is an error.
void TOmAlgorithmIdentifier::LoadFromBuffer(TByteSpan ABuffer) {
  TOmASN1ConstrainedTag Root;
  try {
    Root.LoadFromBuffer(ABuffer);
  } catch (const EFerrotypeError&) {
    RaiseInvalid();
  }
  if (Root.Count() < 1 || !Root.GetField(0)->IsConstrained()) RaiseInvalid();
  LoadFromTag(*Root.GetField(0));
}

void TOmAlgorithmIdentifier::LoadFromTag(const TOmASN1CustomTag& ATag) {
  const TBytes OID = CheckShape(ATag);
  // This test is what turns a foreign OID into an error, as SetAlgorithmOID would skip it silently
  // and the parameters would then be read under the old algorithm.
  if (!CheckAlgorithmOID(OID)) RaiseUnknown();
  SetAlgorithmOID(OID);
  LoadParameters(static_cast<const TOmASN1ConstrainedTag&>(ATag));
}

// An empty result from WriteParameters leaves the element out altogether; a subclass that wants an
// explicit NULL must return its encoding. DSA and ECDSA signatures use the first form, RSA the
// second.
TBytes TOmAlgorithmIdentifier::SaveToBytes() const {
  std::vector<TBytes> Items{WriteOID(FAlgorithmOID)};
  TBytes Params = WriteParameters();
  if (!Params.empty()) Items.push_back(std::move(Params));
  return WriteArraySequence(Items);
}

// Supports the usual two calls: with a null or too small buffer it stores the required size and
// returns false, and the second call copies. For rsaEncryption the size is 15 bytes: 2 for the
// header, 11 for the OID and 2 for NULL.
bool TOmAlgorithmIdentifier::SaveToBuffer(void* ABuffer, size_t& ASize) const {
  const TBytes DER = SaveToBytes();
  if (!ABuffer || ASize < DER.size()) {
    ASize = DER.size();
    return false;
  }
  std::copy(DER.begin(), DER.end(), static_cast<uint8_t*>(ABuffer));
  ASize = DER.size();
  return true;
}

// Encodes and parses again rather than filling the tag by hand, so the tag and the byte form
// cannot drift apart.
void TOmAlgorithmIdentifier::SaveToTag(TOmASN1ConstrainedTag& ATag) const {
  auto Root = LoadSingle(SaveToBytes());
  if (!Root) RaiseInvalid();
  CopyTag(*Root->GetField(0), ATag);
}

// ---- RSA ----

TOmRSAAlgorithmIdentifier::TOmRSAAlgorithmIdentifier() {
  FAlgorithmOID = GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION);
  FAlgorithm = ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION;
}

// Also admits the bare MD5 digest OID, matching what KindOf does for parsed tags.
bool TOmRSAAlgorithmIdentifier::CheckAlgorithmOID(TByteSpan AOID) const {
  return IsRSAOID(AOID) || EqualBytes(AOID, MD5DigestOID());
}

namespace {

// The digest of an RSA signature constant (0x7FFF for rsaEncryption and anything else).
int32_t RSAHashOf(int32_t AAlgorithm) {
  // The listed constants use the shared lookup. 62 to 69 are computed instead, so this relies on
  // the eight digest constants from ZQ_ALGORITHM_DGST_BLAKE2S_128 on being consecutive: 65 gives
  // that constant plus 3.
  switch (AAlgorithm) {
  case 1:
  case 2:
  case 3:
  case 7:
  case 8:
  case 9:
  case 10:
  case 13:
  case 48:
  case 49:
  case 50:
  case 51:
    return GetHashAlgorithmBySigAlgorithm(AAlgorithm);
  default:
    return InRange(AAlgorithm, 62, 69) ? ZQ_ALGORITHM_DGST_BLAKE2S_128 + (AAlgorithm - 62)
                                       : ZQ_ALGORITHM_UNKNOWN;
  }
}

// The candidates SetHashAlgorithm searches. They must match the cases of RSAHashOf: a constant
// missing here can never be selected by its digest.
constexpr int32_t CRSASignatureConstants[] = {1,  2,  3,  7,  8,  9,  10, 13, 48, 49,
                                              50, 51, 62, 63, 64, 65, 66, 67, 68, 69};

} // namespace

void TOmRSAAlgorithmIdentifier::SetAlgorithmOID(TByteSpan AValue) {
  // The base method refuses an OID without saying so; repeating the check keeps the digest
  // untouched in that case.
  if (!CheckAlgorithmOID(AValue)) return;
  TOmAlgorithmIdentifier::SetAlgorithmOID(AValue);
  FHashAlgorithm = RSAHashOf(FAlgorithm);
}

// Searches backwards from the digest to the signature constant, the first match in the list
// winning. The test against ZQ_ALGORITHM_UNKNOWN stops an unknown digest from matching a constant
// that has none; such a request falls back to plain rsaEncryption.
void TOmRSAAlgorithmIdentifier::SetHashAlgorithm(int32_t AValue) {
  for (int32_t Sig : CRSASignatureConstants)
    if (RSAHashOf(Sig) == AValue && AValue != ZQ_ALGORITHM_UNKNOWN) {
      SetAlgorithm(Sig);
      FHashAlgorithm = AValue;
      return;
    }
  SetAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION);
  FHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
}

// Tolerates absent parameters, NULL or an INTEGER. The integer is not kept, so saving writes NULL
// in all three cases.
void TOmRSAAlgorithmIdentifier::LoadParameters(const TOmASN1ConstrainedTag& ATag) {
  const TOmASN1CustomTag* Params = ParametersOf(ATag);
  if (Params && !IsNull(Params) && !Primitive(Params, ZQ_ASN1_INTEGER)) RaiseInvalidParameters();
}

TBytes TOmRSAAlgorithmIdentifier::WriteParameters() const { return WriteNULL(); }

void TOmRSAAlgorithmIdentifier::Assign(const TOmAlgorithmIdentifier* ASource) {
  AssignBase(ASource);
  auto* Src = dynamic_cast<const TOmRSAAlgorithmIdentifier*>(ASource);
  if (!Src) RaiseInvalid();
  FHashAlgorithm = Src->FHashAlgorithm;
}

// ---- RSA-PSS ----

TOmRSAPSSAlgorithmIdentifier::TOmRSAPSSAlgorithmIdentifier() {
  FAlgorithmOID = GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSAPSS);
  FAlgorithm = ZQ_CERT_ALGORITHM_ID_RSAPSS;
}

// These are the RFC 4055 values that an omitted element stands for. The salt of 20 bytes is the
// length of a SHA-1 digest.
void TOmRSAPSSAlgorithmIdentifier::SetDefaults() noexcept {
  FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
  FSaltSize = 20;
  FTrailerField = 1;
  FMGF = ZQ_CERT_MGF1;
  FMGFHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
}

bool TOmRSAPSSAlgorithmIdentifier::CheckAlgorithmOID(TByteSpan AOID) const {
  return PKOf(AOID) == ZQ_CERT_ALGORITHM_ID_RSAPSS;
}

// Uses one digest for both the message and the mask and makes the salt as long as the digest: 256
// bits give 32 bytes. The digest is checked before any field changes, so a refused one leaves the
// object as it was.
void TOmRSAPSSAlgorithmIdentifier::SetForNewSignature(int32_t AHashAlgorithm) {
  const int Bits = GetDigestSizeBits(AHashAlgorithm);
  if (Bits <= 0 || GetOIDByHashAlgorithm(AHashAlgorithm).empty()) RaiseInvalidParameters();
  FHashAlgorithm = AHashAlgorithm;
  FMGF = ZQ_CERT_MGF1;
  FMGFHashAlgorithm = AHashAlgorithm;
  FSaltSize = Bits / 8;
  FTrailerField = 1;
}

void TOmRSAPSSAlgorithmIdentifier::LoadParameters(const TOmASN1ConstrainedTag& ATag) {
  // Defaults must be in place before reading, because each tagged element is optional and only
  // those present overwrite a field. It also clears the values of an earlier load.
  SetDefaults();
  const TOmASN1CustomTag* Params = ParametersOf(ATag);
  // An identifier without parameters takes the RFC 4055 defaults, as a NULL does.
  if (!Params || IsNull(Params)) return;
  ReadTaggedSequence(Params, 4, [&](int ANumber, const TOmASN1CustomTag* AItem) {
    switch (ANumber) {
    case 0:
      FHashAlgorithm = ReadDigestIdentifier(AItem);
      break;
    case 1:
      FMGFHashAlgorithm = ReadMGF(AItem);
      break;
    case 2:
      FSaltSize = static_cast<int32_t>(ReadSmallInteger(AItem));
      break;
    default:
      FTrailerField = static_cast<int32_t>(ReadSmallInteger(AItem));
      // Trailer field 1 is the only one RFC 4055 defines, so another number is refused as
      // unsupported.
      if (FTrailerField != 1) RaiseUnsupported();
    }
  });
}

// Digest, mask function and salt size are written even when they equal the defaults, so a loaded
// identifier that omitted them is saved in a longer form. The trailer field is left out at its
// default of 1.
TBytes TOmRSAPSSAlgorithmIdentifier::WriteParameters() const {
  if (FMGF != ZQ_CERT_MGF1) RaiseInvalidParameters();
  // Each context tag wraps one complete encoded element, the explicit tagging that
  // ReadTaggedSequence expects with its single child.
  std::vector<TBytes> Items{WritePrimitive(ZQ_ASN1_A0, DigestIdentifier(FHashAlgorithm)),
                            WritePrimitive(ZQ_ASN1_A1, MGF1Identifier(FMGFHashAlgorithm)),
                            WritePrimitive(ZQ_ASN1_A2, WriteInteger(static_cast<uint32_t>(FSaltSize)))};
  if (FTrailerField != 1)
    Items.push_back(WritePrimitive(ZQ_ASN1_A3, WriteInteger(static_cast<uint32_t>(FTrailerField))));
  return WriteArraySequence(Items);
}

void TOmRSAPSSAlgorithmIdentifier::Assign(const TOmAlgorithmIdentifier* ASource) {
  AssignBase(ASource);
  if (auto* Src = dynamic_cast<const TOmRSAPSSAlgorithmIdentifier*>(ASource)) {
    FHashAlgorithm = Src->FHashAlgorithm;
    FSaltSize = Src->FSaltSize;
    FTrailerField = Src->FTrailerField;
    FMGF = Src->FMGF;
    FMGFHashAlgorithm = Src->FMGFHashAlgorithm;
  } else if (dynamic_cast<const TOmRSAAlgorithmIdentifier*>(ASource)) {
    // A plain RSA source has no PSS parameters to copy, so the standard ones are used.
    SetDefaults();
  } else {
    RaiseInvalid();
  }
}

// ---- RSA-OAEP ----

TOmRSAOAEPAlgorithmIdentifier::TOmRSAOAEPAlgorithmIdentifier() {
  FAlgorithmOID = GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSAOAEP);
  FAlgorithm = ZQ_CERT_ALGORITHM_ID_RSAOAEP;
}

bool TOmRSAOAEPAlgorithmIdentifier::CheckAlgorithmOID(TByteSpan AOID) const {
  return PKOf(AOID) == ZQ_CERT_ALGORITHM_ID_RSAOAEP;
}

void TOmRSAOAEPAlgorithmIdentifier::LoadParameters(const TOmASN1ConstrainedTag& ATag) {
  // As with PSS, omitted elements keep these defaults, and a label from an earlier load must not
  // survive.
  FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
  FMGF = ZQ_CERT_MGF1;
  FMGFHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
  FStrLabel.clear();
  const TOmASN1CustomTag* Params = ParametersOf(ATag);
  if (!Params || IsNull(Params)) return;
  ReadTaggedSequence(Params, 3, [&](int ANumber, const TOmASN1CustomTag* AItem) {
    if (ANumber == 0) {
      FHashAlgorithm = ReadDigestIdentifier(AItem);
    } else if (ANumber == 1) {
      FMGFHashAlgorithm = ReadMGF(AItem);
    } else {
      // Element [2] names the source of the label: a SEQUENCE of the pSpecified OID and an OCTET
      // STRING with the label itself.
      const TOmASN1ConstrainedTag* Seq = Constructed(AItem, ZQ_ASN1_SEQUENCE);
      const TOmASN1SimpleTag* OID =
          Seq && Seq->Count() == 2 ? Primitive(Seq->GetField(0), ZQ_ASN1_OBJECT) : nullptr;
      // Label can be set only when OID is, so testing Label first makes the use of OID in the next
      // condition valid.
      const TOmASN1SimpleTag* Label = OID ? Primitive(Seq->GetField(1), ZQ_ASN1_OCTETSTRING) : nullptr;
      if (!Label || !EqualBytes(OID->GetContent(), PSpecifiedOID())) RaiseInvalidParameters();
      FStrLabel = StringOf(Label->GetContent());
    }
  });
}

// FWriteDefaults chooses between spelling out the digests and leaving default values away. Without
// it, SHA-256 with a SHA-1 mask gives only element [0], and all defaults with an empty label give
// a plain NULL.
TBytes TOmRSAOAEPAlgorithmIdentifier::WriteParameters() const {
  if (FMGF != ZQ_CERT_MGF1) RaiseInvalidParameters();
  const bool Defaults = FHashAlgorithm == ZQ_ALGORITHM_DGST_SHA1 &&
                        FMGFHashAlgorithm == ZQ_ALGORITHM_DGST_SHA1 && FStrLabel.empty();
  if (!FWriteDefaults && Defaults) return WriteNULL();
  std::vector<TBytes> Items;
  if (FWriteDefaults || FHashAlgorithm != ZQ_ALGORITHM_DGST_SHA1)
    Items.push_back(WritePrimitive(ZQ_ASN1_A0, DigestIdentifier(FHashAlgorithm)));
  if (FWriteDefaults || FMGFHashAlgorithm != ZQ_ALGORITHM_DGST_SHA1)
    Items.push_back(WritePrimitive(ZQ_ASN1_A1, MGF1Identifier(FMGFHashAlgorithm)));
  // An empty label is itself the default and is omitted even when FWriteDefaults is set.
  if (!FStrLabel.empty())
    Items.push_back(WritePrimitive(
        ZQ_ASN1_A2, WriteArraySequence({WriteOID(PSpecifiedOID()), WriteOctetString(BytesOf(FStrLabel))})));
  return WriteArraySequence(Items);
}

void TOmRSAOAEPAlgorithmIdentifier::Assign(const TOmAlgorithmIdentifier* ASource) {
  AssignBase(ASource);
  if (auto* Src = dynamic_cast<const TOmRSAOAEPAlgorithmIdentifier*>(ASource)) {
    FHashAlgorithm = Src->FHashAlgorithm;
    FStrLabel = Src->FStrLabel;
    FMGF = Src->FMGF;
    // A plain RSA source brings no OAEP settings, so the SHA-1 defaults and an empty label apply.
    FMGFHashAlgorithm = Src->FMGFHashAlgorithm;
  } else if (dynamic_cast<const TOmRSAAlgorithmIdentifier*>(ASource)) {
    FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
    FMGF = ZQ_CERT_MGF1;
    FMGFHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
    FStrLabel.clear();
  } else {
    RaiseInvalid();
  }
}

// ---- DSA ----

TOmDSAAlgorithmIdentifier::TOmDSAAlgorithmIdentifier() {
  FAlgorithmOID = GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_DSA);
  FAlgorithm = ZQ_CERT_ALGORITHM_ID_DSA;
}

bool TOmDSAAlgorithmIdentifier::CheckAlgorithmOID(TByteSpan AOID) const { return IsDSAOID(AOID); }

// Separates the signature constants, which include a digest, from the plain DSA key algorithm.
bool TOmDSAAlgorithmIdentifier::GetIsSignatureAlgorithm() const {
  const int32_t A = FAlgorithm;
  return A == 5 || A == 34 || A == 35 || A == 60 || A == 61 || A == 86 || A == 87;
}

int32_t TOmDSAAlgorithmIdentifier::GetSignatureHashAlgorithm() const {
  switch (FAlgorithm) {
  case 34:
    return ZQ_ALGORITHM_DGST_SHA224;
  case 35:
    return ZQ_ALGORITHM_DGST_SHA256;
  case 60:
    return ZQ_ALGORITHM_DGST_SHA3_224;
  case 61:
    return ZQ_ALGORITHM_DGST_SHA3_256;
  case 86:
    return ZQ_ALGORITHM_DGST_BLAKE2S_224;
  case 87:
    return ZQ_ALGORITHM_DGST_BLAKE2S_256;
  // SHA-1 is also the answer for the plain key algorithm, so GetIsSignatureAlgorithm has to be
  // asked first where that matters.
  default:
    return ZQ_ALGORITHM_DGST_SHA1;
  }
}

void TOmDSAAlgorithmIdentifier::LoadParameters(const TOmASN1ConstrainedTag& ATag) {
  const TOmASN1CustomTag* Params = ParametersOf(ATag);
  // Absent or NULL parameters are legal and leave FP, FQ and FG as they were.
  if (!Params || IsNull(Params)) return;
  const TOmASN1ConstrainedTag* Seq = Constructed(Params, ZQ_ASN1_SEQUENCE);
  // Only the key algorithm may carry numbers; a signature OID followed by a SEQUENCE is refused.
  // The count is exact, unlike for DH.
  if (FAlgorithm != ZQ_CERT_ALGORITHM_ID_DSA || !Seq || Seq->Count() != 3) RaiseInvalidParameters();
  FP = ReadNumber(Seq->GetField(0));
  FQ = ReadNumber(Seq->GetField(1));
  FG = ReadNumber(Seq->GetField(2));
}

TBytes TOmDSAAlgorithmIdentifier::WriteParameters() const {
  // All three numbers are needed. If one is missing, or the OID is a signature, the empty result
  // makes SaveToBytes omit the parameters.
  if (FAlgorithm == ZQ_CERT_ALGORITHM_ID_DSA && !FP.empty() && !FQ.empty() && !FG.empty())
    return WriteArraySequence({WriteNumber(FP), WriteNumber(FQ), WriteNumber(FG)});
  return {};
}

void TOmDSAAlgorithmIdentifier::Assign(const TOmAlgorithmIdentifier* ASource) {
  AssignBase(ASource);
  // Unlike PSS and OAEP, this class takes parameters only from its own kind.
  auto* Src = dynamic_cast<const TOmDSAAlgorithmIdentifier*>(ASource);
  if (!Src) RaiseInvalid();
  FP = Src->FP;
  FQ = Src->FQ;
  FG = Src->FG;
}

// ---- DH ----

TOmDHAlgorithmIdentifier::TOmDHAlgorithmIdentifier() {
  FAlgorithmOID = GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_DH_PUBLIC);
  FAlgorithm = ZQ_CERT_ALGORITHM_DH_PUBLIC;
}

bool TOmDHAlgorithmIdentifier::CheckAlgorithmOID(TByteSpan AOID) const {
  return PKOf(AOID) == ZQ_CERT_ALGORITHM_DH_PUBLIC;
}

void TOmDHAlgorithmIdentifier::LoadParameters(const TOmASN1ConstrainedTag& ATag) {
  // Parameters are mandatory here: neither absence nor NULL is accepted.
  const TOmASN1ConstrainedTag* Seq = Constructed(ParametersOf(ATag), ZQ_ASN1_SEQUENCE);
  if (!Seq || Seq->Count() < 3) RaiseInvalidParameters();
  // The order is FP, FG, FQ, whereas DSA uses FP, FQ, FG; WriteParameters must keep to the same
  // order. Elements after the third are accepted but not stored, so saving drops them.
  FP = ReadNumber(Seq->GetField(0));
  FG = ReadNumber(Seq->GetField(1));
  FQ = ReadNumber(Seq->GetField(2));
}

TBytes TOmDHAlgorithmIdentifier::WriteParameters() const {
  return WriteArraySequence({WriteNumber(FP), WriteNumber(FG), WriteNumber(FQ)});
}

void TOmDHAlgorithmIdentifier::Assign(const TOmAlgorithmIdentifier* ASource) {
  AssignBase(ASource);
  auto* Src = dynamic_cast<const TOmDHAlgorithmIdentifier*>(ASource);
  if (!Src) RaiseInvalid();
  FP = Src->FP;
  FQ = Src->FQ;
  FG = Src->FG;
}

// ---- EC ----

TOmECAlgorithmIdentifier::TOmECAlgorithmIdentifier() {
  FAlgorithmOID = GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_EC);
  FAlgorithm = ZQ_CERT_ALGORITHM_EC;
}

bool TOmECAlgorithmIdentifier::CheckAlgorithmOID(TByteSpan AOID) const {
  return PKOf(AOID) == ZQ_CERT_ALGORITHM_EC;
}

// Recognises three forms: an OID naming a curve, NULL for a curve implied from elsewhere, and a
// SEQUENCE that spells out the whole domain. The two flags and FCurve record which one was found,
// and WriteParameters relies on them.
void TOmECAlgorithmIdentifier::LoadParameters(const TOmASN1ConstrainedTag& ATag) {
  static const TBytes PrimeField = OIDFromString("1.2.840.10045.1.1");
  const TOmASN1CustomTag* Params = ParametersOf(ATag);
  // Reset before the form is known, so a former named or implicit curve cannot decide how the new
  // one is saved.
  FSpecifiedCurve = FImplicitCurve = false;
  FCurve.clear();
  if (const TOmASN1SimpleTag* Named = Primitive(Params, ZQ_ASN1_OBJECT)) {
    FCurve = Named->GetContent();
    return;
  }
  if (IsNull(Params)) {
    FImplicitCurve = true;
    return;
  }
  // SpecifiedECDomain ::= SEQUENCE { version, fieldID, curve, base, order, cofactor OPTIONAL,
  // hash OPTIONAL, ... } (RFC 3279 §2.3.5, SEC 1 C.2).
  const TOmASN1ConstrainedTag* Seq = Constructed(Params, ZQ_ASN1_SEQUENCE);
  if (!Seq || Seq->Count() < 5) RaiseInvalidParameters();
  FVersion = static_cast<int32_t>(ReadSmallInteger(Seq->GetField(0)));
  if (FVersion < 1 || FVersion > 3) RaiseInvalidParameters();
  const TOmASN1ConstrainedTag* Field = Constructed(Seq->GetField(1), ZQ_ASN1_SEQUENCE);
  const TOmASN1SimpleTag* FieldType =
      Field && Field->Count() == 2 ? Primitive(Field->GetField(0), ZQ_ASN1_OBJECT) : nullptr;
  if (!FieldType) RaiseInvalidParameters();
  FFieldID = FieldType->GetContent();
  // Only prime fields are handled; another field type is well formed but reported as unsupported.
  if (!EqualBytes(FFieldID, PrimeField)) RaiseUnsupported();
  FFieldType = 1;
  FP = ReadNumber(Field->GetField(1));
  const TOmASN1ConstrainedTag* Curve = Constructed(Seq->GetField(2), ZQ_ASN1_SEQUENCE);
  if (!Curve || Curve->Count() < 2 || Curve->Count() > 3) RaiseInvalidParameters();
  // The coefficients are OCTET STRINGs, not INTEGERs, so leading zeros belong to them and
  // GetContent is used in place of ReadNumber.
  const TOmASN1SimpleTag* A = Primitive(Curve->GetField(0), ZQ_ASN1_OCTETSTRING);
  const TOmASN1SimpleTag* B = Primitive(Curve->GetField(1), ZQ_ASN1_OCTETSTRING);
  if (!A || !B) RaiseInvalidParameters();
  FA = A->GetContent();
  FB = B->GetContent();
  FSeed.clear();
  if (Curve->Count() == 3) {
    const TOmASN1SimpleTag* Seed = Primitive(Curve->GetField(2), ZQ_ASN1_BITSTRING);
    if (!Seed) RaiseInvalidParameters();
    FSeed = Seed->GetContent();
    // The first content byte of a BIT STRING counts its unused bits and is not part of the seed.
    if (!FSeed.empty()) FSeed.erase(FSeed.begin());
  }
  const TOmASN1SimpleTag* Base = Primitive(Seq->GetField(3), ZQ_ASN1_OCTETSTRING);
  if (!Base) RaiseInvalidParameters();
  // The base point stays in its encoded form; FX and FY are not filled from it here.
  FBase = Base->GetContent();
  FN = ReadNumber(Seq->GetField(4));
  FH = 0;
  // The elements from index 5 on are optional. If an INTEGER stands there it is the cofactor and
  // the digest is looked for at 6; otherwise the digest is looked for at 5.
  int Next = 5;
  if (const TOmASN1SimpleTag* H = Primitive(Seq->GetField(Next), ZQ_ASN1_INTEGER)) {
    FH = static_cast<int32_t>(ReadSmallInteger(H));
    ++Next;
  }
  if (Seq->GetField(Next)) FHashAlgorithm = ReadDigestIdentifier(Seq->GetField(Next));
  // Set last, so the flag is true only after the whole domain has been read.
  FSpecifiedCurve = true;
}

// The order of the tests matters: implicit comes before named, and a named curve is written only
// if no specified one was loaded. Everything else is written out in full from the fields.
TBytes TOmECAlgorithmIdentifier::WriteParameters() const {
  static const TBytes PrimeField = OIDFromString("1.2.840.10045.1.1");
  if (FImplicitCurve) return WriteNULL();
  if (!FSpecifiedCurve && !FCurve.empty()) return WriteOID(FCurve);
  std::vector<TBytes> Curve{WriteOctetString(FA), WriteOctetString(FB)};
  if (!FSeed.empty()) Curve.push_back(WriteBitString(FSeed));
  std::vector<TBytes> Items{WriteInteger(static_cast<uint32_t>(FVersion)),
                            WriteArraySequence({WriteOID(PrimeField), WriteNumber(FP)}),
                            WriteArraySequence(Curve), WriteOctetString(FBase), WriteNumber(FN)};
  // Zero stands for an absent cofactor, as in LoadParameters.
  if (FH != 0) Items.push_back(WriteInteger(static_cast<uint32_t>(FH)));
  return WriteArraySequence(Items);
}

void TOmECAlgorithmIdentifier::Assign(const TOmAlgorithmIdentifier* ASource) {
  AssignBase(ASource);
  auto* Src = dynamic_cast<const TOmECAlgorithmIdentifier*>(ASource);
  if (!Src) RaiseInvalid();
  FVersion = Src->FVersion;
  FCurve = Src->FCurve;
  FFieldID = Src->FFieldID;
  FFieldType = Src->FFieldType;
  FBasis = Src->FBasis;
  FM = Src->FM;
  FK1 = Src->FK1;
  FK2 = Src->FK2;
  FK3 = Src->FK3;
  FHashAlgorithm = Src->FHashAlgorithm;
  FSpecifiedCurve = Src->FSpecifiedCurve;
  FCompressPoints = Src->FCompressPoints;
  FHybridPoints = Src->FHybridPoints;
  FImplicitCurve = Src->FImplicitCurve;
  FSeed = Src->FSeed;
  FP = Src->FP;
  FN = Src->FN;
  FH = Src->FH;
  FA = Src->FA;
  FB = Src->FB;
  FX = Src->FX;
  FY = Src->FY;
  FBase = Src->FBase;
}

// ---- ECDSA ----

TOmECDSAAlgorithmIdentifier::TOmECDSAAlgorithmIdentifier() {
  // ECDSA is identified by a signature OID, so the default comes from the signature table and not
  // the public key table.
  FAlgorithmOID = GetOIDBySigAlgorithm(ZQ_CERT_ALGORITHM_SHA1_ECDSA);
  FAlgorithm = ZQ_CERT_ALGORITHM_SHA1_ECDSA;
  FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
}

bool TOmECDSAAlgorithmIdentifier::CheckAlgorithmOID(TByteSpan AOID) const { return IsECDSAOID(AOID, true); }

void TOmECDSAAlgorithmIdentifier::SetAlgorithmOID(TByteSpan AValue) {
  // Repeated because the base method refuses silently; otherwise the digest would be worked out
  // again from the unchanged algorithm, and one read from the parameters could be lost.
  if (!CheckAlgorithmOID(AValue)) return;
  TOmAlgorithmIdentifier::SetAlgorithmOID(AValue);
  const int32_t A = FAlgorithm;
  // The constants 27 to 31 give the same digests as their counterparts among 15 to 22, so 18 and
  // 29 both mean SHA-256. An algorithm that fixes no digest ends as unknown until its parameters
  // supply one.
  if (A == 15 || A == 22 || A == 27)
    FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
  else if (A == 17 || A == 28)
    FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA224;
  else if (A == 18 || A == 29)
    FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA256;
  else if (A == 19 || A == 30)
    FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA384;
  else if (A == 20 || A == 31)
    FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA512;
  else if (InRange(A, 52, 55) || InRange(A, 70, 77))
    FHashAlgorithm = GetHashAlgorithmBySigAlgorithm(A);
  else
    FHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
}

// Covers the SHA-1 and SHA-2 digests in the table and picks the ordinary ECDSA constant for each,
// never one from 27 to 31. Any other digest selects the recommended form, whose OID names no
// digest, so the digest is recorded as unknown.
void TOmECDSAAlgorithmIdentifier::SetHashAlgorithm(int32_t AValue) {
  static constexpr std::pair<int32_t, int32_t> Table[] = {
      {ZQ_ALGORITHM_DGST_SHA1, ZQ_CERT_ALGORITHM_SHA1_ECDSA},
      {ZQ_ALGORITHM_DGST_SHA224, ZQ_CERT_ALGORITHM_SHA224_ECDSA},
      {ZQ_ALGORITHM_DGST_SHA256, ZQ_CERT_ALGORITHM_SHA256_ECDSA},
      {ZQ_ALGORITHM_DGST_SHA384, ZQ_CERT_ALGORITHM_SHA384_ECDSA},
      {ZQ_ALGORITHM_DGST_SHA512, ZQ_CERT_ALGORITHM_SHA512_ECDSA}};
  for (const auto& [Hash, Sig] : Table)
    if (Hash == AValue) {
      SetAlgorithm(Sig);
      return;
    }
  SetAlgorithm(ZQ_CERT_ALGORITHM_RECOMMENDED_ECDSA);
  FHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
}

void TOmECDSAAlgorithmIdentifier::LoadParameters(const TOmASN1ConstrainedTag& ATag) {
  const TOmASN1CustomTag* Params = ParametersOf(ATag);
  // Depends on FAlgorithm being set already, which LoadFromTag ensures by calling SetAlgorithmOID
  // first.
  if (FAlgorithm == ZQ_CERT_ALGORITHM_SPECIFIED_ECDSA) {
    // ecdsa-with-Specified: the digest, as a bare OID or inside a SEQUENCE.
    const TOmASN1SimpleTag* OID = Primitive(Params, ZQ_ASN1_OBJECT);
    if (!OID) {
      const TOmASN1ConstrainedTag* Seq = Constructed(Params, ZQ_ASN1_SEQUENCE);
      OID = Seq && Seq->Count() >= 1 ? Primitive(Seq->GetField(0), ZQ_ASN1_OBJECT) : nullptr;
    }
    if (!OID) RaiseInvalidParameters();
    FHashAlgorithm = GetHashAlgorithmByOID(OID->GetContent());
    return;
  }
  // For all other ECDSA algorithms the OID already fixes everything, so only absence or NULL is
  // allowed.
  if (Params && !IsNull(Params)) RaiseInvalidParameters();
}

// The specified form is saved with a bare digest OID, even when it was loaded from a SEQUENCE. The
// other forms return nothing, so no NULL is written, although one is accepted on reading.
TBytes TOmECDSAAlgorithmIdentifier::WriteParameters() const {
  if (FAlgorithm == ZQ_CERT_ALGORITHM_SPECIFIED_ECDSA) {
    const TBytes OID = GetOIDByHashAlgorithm(FHashAlgorithm);
    if (OID.empty()) RaiseInvalidParameters();
    return WriteOID(OID);
  }
  return {};
}

void TOmECDSAAlgorithmIdentifier::Assign(const TOmAlgorithmIdentifier* ASource) {
  AssignBase(ASource);
  if (auto* Src = dynamic_cast<const TOmECDSAAlgorithmIdentifier*>(ASource))
    FHashAlgorithm = Src->FHashAlgorithm;
  else if (auto* EC = dynamic_cast<const TOmECAlgorithmIdentifier*>(ASource))
    FHashAlgorithm = EC->FHashAlgorithm;
  else
    RaiseInvalid();
}

// ---- GOST ----

TOmGOST3410AlgorithmIdentifier::TOmGOST3410AlgorithmIdentifier()
    : FPublicKeyParamSet(OIDFromString("1.2.643.2.2.32.2")),
      FDigestParamSet(OIDFromString("1.2.643.2.2.30.1")),
      FEncryptionParamSet(OIDFromString("1.2.643.2.2.31.1")) {
  FAlgorithmOID = GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_GOST_R3410_1994);
  FAlgorithm = ZQ_CERT_ALGORITHM_GOST_R3410_1994;
}

// Accepts the 1994 and the 2001 public key algorithms, as both share this parameter layout.
bool TOmGOST3410AlgorithmIdentifier::CheckAlgorithmOID(TByteSpan AOID) const {
  const int32_t PK = PKOf(AOID);
  return PK == ZQ_CERT_ALGORITHM_GOST_R3410_1994 || PK == ZQ_CERT_ALGORITHM_GOST_R3410_2001;
}

void TOmGOST3410AlgorithmIdentifier::LoadParameters(const TOmASN1ConstrainedTag& ATag) {
  const TOmASN1CustomTag* Params = ParametersOf(ATag);
  // Absent or NULL parameters keep the sets already in the object, which for a new one are those
  // of the constructor.
  if (!Params || IsNull(Params)) return;
  const TOmASN1ConstrainedTag* Seq = Constructed(Params, ZQ_ASN1_SEQUENCE);
  if (!Seq || Seq->Count() < 2 || Seq->Count() > 3) RaiseInvalidParameters();
  // The OIDs are gathered here first, so an element of the wrong type throws before any field has
  // changed.
  TBytes Sets[3];
  for (int I = 0; I < Seq->Count(); ++I) {
    const TOmASN1SimpleTag* OID = Primitive(Seq->GetField(I), ZQ_ASN1_OBJECT);
    if (!OID) RaiseInvalidParameters();
    Sets[I] = OID->GetContent();
  }
  FPublicKeyParamSet = Sets[0];
  FDigestParamSet = Sets[1];
  // The third set is optional. When it is missing the default is put back, so one from an earlier
  // load does not linger.
  FEncryptionParamSet = Seq->Count() == 3 ? Sets[2] : OIDFromString("1.2.643.2.2.31.1");
}

TBytes TOmGOST3410AlgorithmIdentifier::WriteParameters() const {
  // The first two sets are required, so without either the parameters are omitted as a whole; an
  // empty third set drops only its own element.
  if (FPublicKeyParamSet.empty() || FDigestParamSet.empty()) return {};
  std::vector<TBytes> Items{WriteOID(FPublicKeyParamSet), WriteOID(FDigestParamSet)};
  if (!FEncryptionParamSet.empty()) Items.push_back(WriteOID(FEncryptionParamSet));
  return WriteArraySequence(Items);
}

void TOmGOST3410AlgorithmIdentifier::Assign(const TOmAlgorithmIdentifier* ASource) {
  AssignBase(ASource);
  auto* Src = dynamic_cast<const TOmGOST3410AlgorithmIdentifier*>(ASource);
  if (!Src) RaiseInvalid();
  FPublicKeyParamSet = Src->FPublicKeyParamSet;
  FDigestParamSet = Src->FDigestParamSet;
  FEncryptionParamSet = Src->FEncryptionParamSet;
}

TOmGOST3411WithGOST3410AlgorithmIdentifier::TOmGOST3411WithGOST3410AlgorithmIdentifier() {
  FAlgorithmOID = GetOIDBySigAlgorithm(ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_1994);
  FAlgorithm = ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_1994;
}

// These are combined digest and signature OIDs, hence the signature table, where the GOST key
// class uses the public key table.
bool TOmGOST3411WithGOST3410AlgorithmIdentifier::CheckAlgorithmOID(TByteSpan AOID) const {
  const int32_t S = SigOf(AOID);
  return S == ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_1994 ||
         S == ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_2001;
}

void TOmGOST3411WithGOST3410AlgorithmIdentifier::LoadParameters(const TOmASN1ConstrainedTag& ATag) {
  const TOmASN1CustomTag* Params = ParametersOf(ATag);
  // The OID says everything here, so the parameters may only be absent or NULL.
  if (Params && !IsNull(Params)) RaiseInvalidParameters();
}

void TOmGOST3411WithGOST3410AlgorithmIdentifier::Assign(const TOmAlgorithmIdentifier* ASource) {
  AssignBase(ASource);
}

} // namespace zq
