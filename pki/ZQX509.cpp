/*
 * Turns an X.509 certificate given as DER, Base64, PEM or PKCS#12 into fields, names, extensions
 * and key material, and compares, verifies, copies and chains the results. The loaders end in
 * LoadFromBuffer, which clears the object and calls Parse; that keeps the octets in FData, has
 * ParseTBS read the signed part and lets SetupKeyMaterial build the public key. A load discards
 * the key material, so a private key has to be attached after it. Chains hold their own clones,
 * ordered from a certificate to its issuer.
 */
#include "pki/ZQX509.h"

#include <algorithm>
#include <cstring>

#include "asn1/ZQASN1.h"
#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"
#include "crypto/ZQHashFunction.h"
#include "pki/ZQCertSignature.h"
#include "pki/ZQPEM.h"
#include "pki/ZQPKCS12.h"
#include "pki/ZQPKCS8.h"
#include "pki/internal/ZQPKIDER.h"
#include "pki/internal/ZQPKIUtils.h"

namespace zq {

using namespace pki_internal;

// While set, ParseTBS puts a zero octet before a serial number whose first octet is 0x80 or more,
// so that 8F 01 is kept as 00 8F 01 and reads as positive. It is consulted during the parse, so
// changing it affects later loads only.
bool NegativeSerialWorkaround = true;

namespace {

[[noreturn]] void RaiseInvalid() {
  throw EOmCertificateError(ZQ_X509_ERROR_INVALID_TBS_CERTIFICATE, "Invalid certificate data");
}

// The reference belongs to the parse tree and is valid only as long as that tree is.
const TOmASN1ConstrainedTag& NeedSeq(const TOmASN1CustomTag* ATag) {
  const TOmASN1ConstrainedTag* T = Constructed(ATag, ZQ_ASN1_SEQUENCE);
  if (!T) RaiseInvalid();
  return *T;
}

bool IsBase64Char(uint8_t C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' || C == '/' ||
         C == '=' || C == ' ' || C == '\t' || C == '\r' || C == '\n';
}

// Base64 text (not DER): every octet a Base64 symbol or white space.
bool LooksLikeBase64(TByteSpan ABuffer) {
  // 0x30 opens a DER SEQUENCE but is also the Base64 digit '0', so DER has to win here. A
  // certificate in Base64 is not lost by this: the top six bits of 0x30 are 12, which is written
  // as 'M'.
  if (ABuffer.empty() || ABuffer[0] == 0x30) return false;
  return std::all_of(ABuffer.begin(), ABuffer.end(), IsBase64Char);
}

void FillName(const TOmRelativeDistinguishedName& ARDN, TName& AName) {
  AName = TName{};
  for (int I = 0; I < ARDN.GetCount(); ++I) {
    const TBytes& OID = ARDN.GetOID(I);
    std::string* Field = EqualBytes(OID, OID_RDN_COMMON_NAME())         ? &AName.CommonName
                         : EqualBytes(OID, OID_RDN_COUNTRY())           ? &AName.Country
                         : EqualBytes(OID, OID_RDN_LOCALITY())          ? &AName.Locality
                         : EqualBytes(OID, OID_RDN_STATE_OR_PROVINCE()) ? &AName.StateOrProvince
                         : EqualBytes(OID, OID_RDN_ORGANIZATION())      ? &AName.Organization
                         : EqualBytes(OID, OID_RDN_ORGANIZATION_UNIT()) ? &AName.OrganizationUnit
                         : EqualBytes(OID, OID_RDN_EMAIL())             ? &AName.EMailAddress
                                                                        : nullptr;
    // A repeated attribute overwrites the earlier one, so with two organization units the last
    // stays in AName. Types without a field here are found only in the RDN list.
    if (Field) *Field = ARDN.GetStringValue(I);
  }
}

void ReadName(const TOmASN1CustomTag* ATag, TOmRelativeDistinguishedName& ARDN, TName& AName) {
  try {
    ARDN.LoadFromTag(NeedSeq(ATag));
  } catch (const EOmRDNError&) {
    // Callers of the parser get the certificate error for a malformed name too, not the RDN one.
    RaiseInvalid();
  }
  FillName(ARDN, AName);
}

// Removes the unused-bits octet of a BIT STRING when it is zero: 00 AB CD becomes AB CD, while 04
// F0 stays as it is.
TBytes StripLeadingZero(TBytes AValue) {
  if (!AValue.empty() && AValue[0] == 0x00) AValue.erase(AValue.begin());
  return AValue;
}

} // namespace

void TOmTBSCertificate::Clear() {
  // Version 1 is the default for an absent version field, and ParseTBS writes Version only when
  // the field is present.
  Version = 1;
  SerialNumber.clear();
  SignatureIdentifier.reset();
  Validity = TValidity{};
  SubjectPublicKeyInfo.Algorithm.reset();
  SubjectPublicKeyInfo.RawData.clear();
  SubjectPublicKeyInfo.FullData.clear();
  IssuerUniqueID.clear();
  SubjectUniqueID.clear();
}

TOmX509Certificate::TOmX509Certificate(TOmCustomCryptoProviderManager* AManager,
                                       TOmCustomCryptoProvider* AProvider)
    : FCryptoProvider(AProvider), FCryptoProviderManager(AManager) {
  FData.reserve(ZQ_CERT_BUFFER_SIZE);
}

TOmX509Certificate::~TOmX509Certificate() = default;

// Resets what a parse or a key load fills in. The providers, storage name, friendly name, chain
// and parse options are left alone and so carry over to the next load.
void TOmX509Certificate::ClearAll() {
  FTBS.Clear();
  FSignatureAlgorithm.reset();
  FSignatureValue.clear();
  FIssuerName = TName{};
  FSubjectName = TName{};
  FNegativeSerial = false;
  FData.clear();
  FAllSize = FCertificateSize = FCertificateOffset = 0;
  FExtensions.Clear();
  FIssuerRDN.Clear();
  FSubjectRDN.Clear();
  FKeyMaterial.reset();
  FPublicKeyBlob.clear();
  FBelongsTo = 0;
}

void TOmX509Certificate::LoadFromBuffer(TByteSpan ABuffer) {
  // Declared outside the branch because ABuffer is pointed at it and has to stay valid until the
  // parse has copied the octets.
  TBytes Decoded;
  if (LooksLikeBase64(ABuffer)) {
    try {
      Decoded = Base64Decode(std::string_view(reinterpret_cast<const char*>(ABuffer.data()), ABuffer.size()));
      ABuffer = Decoded;
    } catch (const EFerrotypeError&) {
      // Not Base64 after all: parsed as DER below (and refused there).
    }
  }
  // FData is emptied before Parse fills it again, so ABuffer must not be a view of this object's
  // own FData.
  ClearAll();
  if (ABuffer.size() > ZQ_MAX_CERT_LENGTH) {
    // Only the first element counts: a longer buffer is fine when the certificate itself fits.
    TByteReader Reader(ABuffer);
    // Works out the size of the first element from its header. For 30 82 03 E8 the length octet 82
    // announces two more, they give 1000, the reader stands at 4 and the total is 1004. An
    // indefinite length (80) or more than four length octets leave the total at 0, which is
    // refused.
    uint8_t Id = 0, Len = 0;
    uint64_t Total = 0;
    if (Reader.ReadByte(Id) && Reader.ReadByte(Len)) {
      uint64_t L = Len;
      if (Len < 0x80)
        Total = 2 + L;
      else if (Len > 0x80 && Len <= 0x84 && Reader.ReadBE(Len & 0x7F, L))
        Total = Reader.GetPosition() + L;
    }
    if (Total == 0 || Total > ZQ_MAX_CERT_LENGTH)
      throw EOmX509Error(ZQ_X509_ERROR_CERTIFICATE_TOO_LONG, "Certificate is too long");
    // The cut stays inside the buffer, as the total is at most the limit and the buffer is longer
    // than the limit.
    ABuffer = ABuffer.first(static_cast<size_t>(Total));
  }
  // 255 stands for the whole parse and remains if it throws; only a finished parse turns it into
  // 0.
  FErrorCode = 255;
  try {
    Parse(ABuffer);
  } catch (...) {
    // A failed load leaves nothing half-set: the certificate is empty.
    ClearAll();
    throw;
  }
  FErrorCode = 0;
}

void TOmX509Certificate::LoadFromStream(TStream& AStream, int64_t ACount) {
  const int64_t Left = AStream.GetSize() - AStream.GetPosition();
  // A count of zero or less takes the rest of the stream, and a larger count than what is left is
  // capped.
  const int64_t Count = ACount > 0 ? std::min(ACount, Left) : Left;
  const TBytes Data = AStream.ReadBytes(static_cast<size_t>(std::max<int64_t>(Count, 0)));
  LoadFromBuffer(Data);
}

namespace {

// The octets a certificate file load reads: possibly a private key, so in wiped memory.
TSecureBytes ReadSecret(TStream& AStream, int64_t ACount) {
  const int64_t Left = std::max<int64_t>(AStream.GetSize() - AStream.GetPosition(), 0);
  const int64_t Count = ACount > 0 ? std::min(ACount, Left) : Left;
  TSecureBytes Data(static_cast<size_t>(Count));
  // A short read shortens the buffer, so that no zero filler reaches the parsers.
  if (!Data.empty()) Data.resize(AStream.Read(Data.data(), Data.size()));
  return Data;
}

} // namespace

TZQCertFileFormat TOmX509Certificate::DetectCertFileFormat(TStream& AStream) {
  const int64_t Start = AStream.GetPosition();
  const TSecureBytes Data = ReadSecret(AStream, 0);
  // Detection uses up the stream; going back to the start position lets the caller load from the
  // same stream next.
  AStream.SetPosition(Start);
  return DetectCertFileFormat(TByteSpan(Data.data(), Data.size()));
}

TZQCertFileFormat TOmX509Certificate::DetectCertFileFormat(const std::string& AFileName) {
  TFileStream Stream(AFileName, TFileMode::fmOpenRead);
  return DetectCertFileFormat(Stream);
}

int TOmX509Certificate::LoadFromStreamPEM(TStream& AStream, std::string_view APassPhrase, int64_t ACount) {
  const TSecureBytes Data = ReadSecret(AStream, ACount);
  return LoadFromBufferPEM(TByteSpan(Data.data(), Data.size()), APassPhrase);
}

int TOmX509Certificate::LoadFromStreamPFX(TStream& AStream, std::string_view APassword, int64_t ACount) {
  const TSecureBytes Data = ReadSecret(AStream, ACount);
  return LoadFromBufferPFX(TByteSpan(Data.data(), Data.size()), APassword);
}

int TOmX509Certificate::LoadFromFilePEM(const std::string& AFileName, std::string_view APassPhrase) {
  TFileStream Stream(AFileName, TFileMode::fmOpenRead);
  return LoadFromStreamPEM(Stream, APassPhrase);
}

int TOmX509Certificate::LoadFromFilePFX(const std::string& AFileName, std::string_view APassword) {
  TFileStream Stream(AFileName, TFileMode::fmOpenRead);
  return LoadFromStreamPFX(Stream, APassword);
}

void TOmX509Certificate::Parse(TByteSpan ADER) {
  // The tree is built over this copy, so the offsets taken from it below are offsets into FData.
  FData.assign(ADER.begin(), ADER.end());
  TOmASN1ConstrainedTag Root;
  int64_t Used = -1;
  try {
    Used = Root.LoadFromBufferSingle(FData.data(), static_cast<int64_t>(FData.size()));
  } catch (const EFerrotypeError&) {
    RaiseInvalid();
  }
  // One element is read and octets after it are tolerated; the resize below drops them, so FData
  // ends up holding exactly the certificate.
  if (Used <= 0 || Root.Count() != 1) RaiseInvalid();
  const auto& Cert = NeedSeq(Root.GetField(0));
  if (Cert.Count() != 3 || !Primitive(Cert.GetField(2), ZQ_ASN1_BITSTRING)) RaiseInvalid();
  const auto& TBS = NeedSeq(Cert.GetField(0));
  NeedSeq(Cert.GetField(1));
  FAllSize = static_cast<size_t>(Used);
  FData.resize(FAllSize);
  // The place of the signed part is remembered so that SameCertificate can compare it without
  // parsing again. The bounds check after it is what keeps that comparison within FData.
  FCertificateOffset = static_cast<size_t>(TBS.GetTagOffset());
  FCertificateSize = static_cast<size_t>(TBS.GetTagSize());
  if (FCertificateOffset + FCertificateSize > FAllSize) RaiseInvalid();
  ParseTBS(TBS);
  FSignatureAlgorithm = TOmAlgorithmIdentifier::CreateFromTag(*Cert.GetField(1));
  const TBytes Sig = static_cast<const TOmASN1SimpleTag*>(Cert.GetField(2))->GetContent();
  if (Sig.empty()) RaiseInvalid();
  // The first content octet of a BIT STRING counts its unused bits and is not part of the
  // signature: 00 12 34 gives 12 34. The emptiness test above makes skipping it possible.
  FSignatureValue.assign(Sig.begin() + 1, Sig.end());
  // Has to come last, since it works from the key algorithm and the key octets that ParseTBS
  // stored.
  SetupKeyMaterial();
}

// Walks the fields with the cursor I, which moves past an optional field only if that field is
// there. A certificate with a version and extensions ends at 8, one with just the six mandatory
// fields at 6. Whatever the cursor has not reached at the end makes the certificate invalid.
void TOmX509Certificate::ParseTBS(const TOmASN1ConstrainedTag& ATBS) {
  int I = 0;
  // version [0] EXPLICIT Version DEFAULT v1
  if (const TOmASN1ConstrainedTag* V = Constructed(ATBS.GetField(0), ZQ_ASN1_A0)) {
    const TOmASN1SimpleTag* Int = V->Count() == 1 ? Primitive(V->GetField(0), ZQ_ASN1_INTEGER) : nullptr;
    if (!Int) RaiseInvalid();
    const TBytes Content = Int->GetContent();
    // The encoded number is one less than the version: 2 means version 3.
    FTBS.Version = static_cast<uint8_t>(Content.empty() ? 1 : Content[0] + 1);
    ++I;
  }
  // serialNumber
  const TOmASN1SimpleTag* Serial = Primitive(ATBS.GetField(I++), ZQ_ASN1_INTEGER);
  if (!Serial) RaiseInvalid();
  FTBS.SerialNumber = Serial->GetContent();
  // An empty INTEGER is taken as zero, which also gives the sign test below an octet to look at.
  if (FTBS.SerialNumber.empty()) FTBS.SerialNumber.push_back(0x00);
  if (FTBS.SerialNumber[0] >= 0x80 && NegativeSerialWorkaround) {
    FTBS.SerialNumber.insert(FTBS.SerialNumber.begin(), 0x00);
    FNegativeSerial = true;
  }
  // signature
  const TOmASN1CustomTag* SigAlg = ATBS.GetField(I++);
  if (!Constructed(SigAlg, ZQ_ASN1_SEQUENCE)) RaiseInvalid();
  FTBS.SignatureIdentifier = TOmAlgorithmIdentifier::CreateFromTag(*SigAlg);
  // issuer
  ReadName(ATBS.GetField(I++), FIssuerRDN, FIssuerName);
  // validity
  const auto& Validity = NeedSeq(ATBS.GetField(I++));
  const TOmASN1CustomTag* T0 = Validity.GetField(0);
  const TOmASN1CustomTag* T1 = Validity.GetField(1);
  // Both times must be primitive before the casts to a simple tag are valid; the order of the
  // conditions ensures it.
  if (Validity.Count() != 2 || !T0 || !T1 || T0->IsConstrained() || T1->IsConstrained() ||
      !ReadASN1Time(static_cast<const TOmASN1SimpleTag&>(*T0), FTBS.Validity.NotBefore) ||
      !ReadASN1Time(static_cast<const TOmASN1SimpleTag&>(*T1), FTBS.Validity.NotAfter))
    RaiseInvalid();
  // subject
  ReadName(ATBS.GetField(I++), FSubjectRDN, FSubjectName);
  // subjectPublicKeyInfo
  const auto& SPKI = NeedSeq(ATBS.GetField(I++));
  const TOmASN1SimpleTag* Key = SPKI.Count() == 2 ? Primitive(SPKI.GetField(1), ZQ_ASN1_BITSTRING) : nullptr;
  if (!Key || !Constructed(SPKI.GetField(0), ZQ_ASN1_SEQUENCE)) RaiseInvalid();
  TBytes Raw = Key->GetContent();
  // A public key fills whole octets, so an unused-bits count other than zero is refused.
  if (Raw.empty() || Raw[0] != 0x00) RaiseInvalid();
  try {
    FTBS.SubjectPublicKeyInfo.Algorithm = TOmAlgorithmIdentifier::CreateFromTag(*SPKI.GetField(0));
  } catch (const EOmAlgorithmIdentifierError&) {
    RaiseInvalid();
  }
  // Three forms of the key are kept: FullData is the whole structure with its algorithm, RawData
  // the BIT STRING content with its leading zero octet, and FPublicKeyBlob the same without that
  // octet, as the key material loads it.
  FTBS.SubjectPublicKeyInfo.FullData = SPKI.SaveToBytes();
  FTBS.SubjectPublicKeyInfo.RawData = Raw;
  FPublicKeyBlob.assign(Raw.begin() + 1, Raw.end());
  // An EC public key is a bare curve point and not a DER structure, so it is exempt. For other
  // algorithms a key that does not load as ASN.1 makes the certificate invalid.
  if (FTBS.SubjectPublicKeyInfo.GetPublicKeyAlgorithm() != ZQ_CERT_ALGORITHM_EC) {
    bool KeyLoads = false;
    try {
      TOmASN1ConstrainedTag KeyTree;
      KeyLoads = KeyTree.LoadFromBuffer(FPublicKeyBlob);
    } catch (const EFerrotypeError&) {
    }
    if (!KeyLoads) RaiseInvalid();
  }
  // Fields left at this point need version 2 at least. After the unique identifiers the same test
  // is made for version 3, which extensions need. FIgnoreVersion turns off both tests, but not the
  // check for leftover fields at the end.
  if (!FIgnoreVersion && FTBS.Version < 2 && I < ATBS.Count()) RaiseInvalid();
  // issuerUniqueID [1] and subjectUniqueID [2], IMPLICIT BIT STRING
  if (const TOmASN1SimpleTag* U = Primitive(ATBS.GetField(I), ZQ_ASN1_A1_PRIMITIVE)) {
    FTBS.IssuerUniqueID = StripLeadingZero(U->GetContent());
    ++I;
  }
  if (const TOmASN1SimpleTag* U = Primitive(ATBS.GetField(I), ZQ_ASN1_A2_PRIMITIVE)) {
    FTBS.SubjectUniqueID = StripLeadingZero(U->GetContent());
    ++I;
  }
  if (!FIgnoreVersion && FTBS.Version <= 2 && I < ATBS.Count()) RaiseInvalid();
  // extensions [3] EXPLICIT SEQUENCE OF Extension
  if (const TOmASN1ConstrainedTag* Ext = Constructed(ATBS.GetField(I), ZQ_ASN1_A3)) {
    if (Ext->Count() != 1) RaiseInvalid();
    const auto& List = NeedSeq(Ext->GetField(0));
    for (int E = 0; E < List.Count(); ++E) {
      // Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
      const auto& Item = NeedSeq(List.GetField(E));
      const TOmASN1SimpleTag* OID = Primitive(Item.GetField(0), ZQ_ASN1_OBJECT);
      if (!OID || Item.Count() < 2 || Item.Count() > 3) RaiseInvalid();
      bool Critical = false;
      // Index of the extension value: 1 when the critical flag is left out, 2 when it is present.
      int V = 1;
      if (Item.Count() == 3) {
        const TOmASN1SimpleTag* Flag = Primitive(Item.GetField(1), ZQ_ASN1_BOOLEAN);
        if (!Flag) RaiseInvalid();
        Critical = ASN1ReadBoolean(*Flag);
        V = 2;
      }
      const TOmASN1SimpleTag* Value = Primitive(Item.GetField(V), ZQ_ASN1_OCTETSTRING);
      if (!Value) RaiseInvalid();
      try {
        FExtensions.ReadExtension(OID->GetContent(), Critical, Value->GetContent(), FStrictMode);
      } catch (const EOmCertificateExtensionError& E2) {
        // The extension's own message is kept, but the error type and code become those of an
        // invalid certificate.
        throw EOmCertificateError(ZQ_X509_ERROR_INVALID_TBS_CERTIFICATE, E2.what());
      }
    }
    ++I;
  }
  if (I != ATBS.Count()) RaiseInvalid();
}

// Builds the public key material from the parsed key and replaces any earlier one, private part
// included. A key that cannot be built leaves FKeyMaterial null and is no load error, so users of
// FKeyMaterial have to test it. AttachPrivateKey calls this again to recover from a failed private
// key load.
void TOmX509Certificate::SetupKeyMaterial() {
  FKeyMaterial.reset();
  const TOmAlgorithmIdentifier* Alg = FTBS.SubjectPublicKeyInfo.Algorithm.get();
  const bool IsRSA = dynamic_cast<const TOmRSAAlgorithmIdentifier*>(Alg) ||
                     dynamic_cast<const TOmRSAPSSAlgorithmIdentifier*>(Alg) ||
                     dynamic_cast<const TOmRSAOAEPAlgorithmIdentifier*>(Alg);
  if (auto* EC = dynamic_cast<const TOmECAlgorithmIdentifier*>(Alg)) {
    // Named curves only (RFC 5480 §2.1.1 forbids the others in certificates); a curve we do not
    // know leaves the certificate without a key, as an unknown algorithm does.
    try {
      auto Material = std::make_unique<TOmECKeyMaterial>(FCryptoProviderManager, FCryptoProvider);
      Material->SetCurveOID(EC->FCurve);
      Material->LoadPublic(FPublicKeyBlob);
      FKeyMaterial = std::move(Material);
    } catch (const EFerrotypeError&) {
      FKeyMaterial.reset();
    }
    return;
  }
  // Key materials of the other algorithms are not built; such certificates list and compare
  // without one.
  if (!IsRSA) return;
  try {
    auto Material = std::make_unique<TOmRSAKeyMaterial>(FCryptoProviderManager, FCryptoProvider);
    Material->SetRawPublicKey(true);
    // A key restricted to PSS or OAEP brings its parameters along in the certificate's key
    // algorithm; they are handed over here. Plain RSA has none to hand over.
    if (auto* PSS = dynamic_cast<const TOmRSAPSSAlgorithmIdentifier*>(Alg)) {
      Material->SetKeyFormat(rsaPSS);
      Material->SetHashAlgorithm(PSS->GetHashAlgorithm());
      Material->SetSaltSize(PSS->GetSaltSize());
      Material->SetMGFAlgorithm(MGF1AlgorithmByHash(PSS->GetMGFHashAlgorithm()));
      Material->SetTrailerField(PSS->GetTrailerField());
    } else if (auto* OAEP = dynamic_cast<const TOmRSAOAEPAlgorithmIdentifier*>(Alg)) {
      Material->SetKeyFormat(rsaOAEP);
      Material->SetHashAlgorithm(OAEP->GetHashAlgorithm());
      Material->SetStrLabel(BytesOf(OAEP->GetStrLabel()));
    }
    Material->LoadPublic(FPublicKeyBlob);
    FKeyMaterial = std::move(Material);
  } catch (const EFerrotypeError&) {
    FKeyMaterial.reset();
  }
}

namespace {

// A private key from a PEM file as the PKCS#8 algorithm OID (contents octets) and the inner key
// octets. Traditional blocks carry their algorithm in the label.
struct TPEMKey {
  TBytes Algorithm;
  TSecureBytes Key;
};

// This is also the search order, and it outranks the position in the file: if a "PRIVATE KEY"
// block stands before an "RSA PRIVATE KEY" block, the RSA one is used. Only the first label found
// is tried, and a failure there ends the search.
constexpr std::string_view CKeyLabels[] = {"RSA PRIVATE KEY", "DSA PRIVATE KEY", "DH PRIVATE KEY",
                                           "EC PRIVATE KEY",  "PRIVATE KEY",     "ENCRYPTED PRIVATE KEY"};

// PEM_DECODE_RESULT_INVALID_FORMAT when the buffer has no key block.
int DecodePEMKey(TByteSpan ABuffer, std::string_view APassPhrase, TPEMKey& AKey) {
  for (const std::string_view Label : CKeyLabels) {
    const TByteSpan Block = pem::FindBlock(ABuffer, Label);
    if (Block.empty()) continue;
    if (Label == "PRIVATE KEY" || Label == "ENCRYPTED PRIVATE KEY") {
      TOmPKCS8PrivateKey PKCS8;
      const int Result = PKCS8.LoadFromBuffer(Block, APassPhrase);
      // One code for a wrong pass phrase, whichever container held the key.
      if (Result == ZQ_PKCS8_ERROR_INVALID_PASSWORD) return PEM_DECODE_RESULT_INVALID_PASSPHRASE;
      if (Result != ZQ_PKCS8_ERROR_OK) return Result;
      // PKCS#8 names the algorithm inside the container, so the label is not needed for it.
      AKey.Algorithm = PKCS8.GetKeyInfo().GetPrivateKeyAlgorithm();
      AKey.Key = PKCS8.GetKeyInfo().GetPrivateKey();
      return PEM_DECODE_RESULT_OK;
    }
    std::string Header;
    const int Result = pem::Decode(Block, AKey.Key, Header, APassPhrase);
    if (Result != PEM_DECODE_RESULT_OK) return Result;
    // The two PKCS#8 labels have returned above, so the last choice can only be the EC label.
    const char* OID = Label == "RSA PRIVATE KEY"   ? "1.2.840.113549.1.1.1"
                      : Label == "DSA PRIVATE KEY" ? "1.2.840.10040.4.1"
                      : Label == "DH PRIVATE KEY"  ? "1.2.840.10046.2.1"
                                                   : "1.2.840.10045.2.1";
    AKey.Algorithm = OIDFromString(OID);
    return PEM_DECODE_RESULT_OK;
  }
  return PEM_DECODE_RESULT_INVALID_FORMAT;
}

} // namespace

// Adds the private key only if it belongs to the loaded certificate, and therefore needs a
// certificate whose public key material was built. A false result leaves the certificate usable
// with its public key, where it had one.
bool TOmX509Certificate::AttachPrivateKey(TByteSpan AKeyAlgorithm, TByteSpan AKey) {
  if (!FKeyMaterial || !PrivateKeyMatchesCertificate(GetCertificateBinary(), AKeyAlgorithm, AKey))
    return false;
  try {
    FKeyMaterial->LoadSecret(AKey);
  } catch (const EFerrotypeError&) {
    // The public part was reset with the secret one: rebuild it from the certificate.
    SetupKeyMaterial();
    return false;
  }
  return FKeyMaterial->IsSecretKey();
}

int TOmX509Certificate::LoadFromBufferPEM(TByteSpan ABuffer, std::string_view APassPhrase) {
  std::vector<TByteSpan> Blocks = pem::FindBlocks(ABuffer, "CERTIFICATE");
  if (Blocks.empty()) Blocks = pem::FindBlocks(ABuffer, "X509 CERTIFICATE");
  if (Blocks.empty()) return PEM_DECODE_RESULT_INVALID_FORMAT;
  // All certificate blocks are decoded before anything is loaded, so a bad block returns its code
  // while this object still holds its former content.
  std::vector<TSecureBytes> Certificates(Blocks.size());
  for (size_t I = 0; I < Blocks.size(); ++I) {
    std::string Header;
    const int Result = pem::Decode(Blocks[I], Certificates[I], Header, APassPhrase);
    if (Result != PEM_DECODE_RESULT_OK) return Result;
  }
  TPEMKey Key;
  const int KeyResult = DecodePEMKey(ABuffer, APassPhrase, Key);
  // An invalid format result is let through because it means that the file has no key, which is
  // fine for a certificate alone.
  if (KeyResult != PEM_DECODE_RESULT_OK && KeyResult != PEM_DECODE_RESULT_INVALID_FORMAT) {
    // The certificate is still there for listing; the key is what failed.
    LoadFromBuffer(TByteSpan(Certificates[0].data(), Certificates[0].size()));
    return KeyResult;
  }
  const TByteSpan KeySpan(Key.Key.data(), Key.Key.size());
  if (KeyResult == PEM_DECODE_RESULT_OK) {
    // The certificate the key belongs to, wherever it stands in the file.
    for (const TSecureBytes& DER : Certificates) {
      // Each candidate is loaded into this object for the test, so the one that matches is already
      // in place when the key is attached. If the key belongs to the third certificate, three
      // loads take place.
      LoadFromBuffer(TByteSpan(DER.data(), DER.size()));
      if (PrivateKeyMatchesCertificate(GetCertificateBinary(), Key.Algorithm, KeySpan))
        return AttachPrivateKey(Key.Algorithm, KeySpan) ? PEM_DECODE_RESULT_OK
                                                        : ZQ_X509_ERROR_INVALID_PRIVATE_KEY;
    }
  }
  LoadFromBuffer(TByteSpan(Certificates[0].data(), Certificates[0].size()));
  // Reached with a key only when it matched no certificate: the first certificate is loaded, yet
  // the result reports the key as invalid. Without a key this is the normal success.
  return KeyResult == PEM_DECODE_RESULT_OK ? ZQ_X509_ERROR_INVALID_PRIVATE_KEY : PEM_DECODE_RESULT_OK;
}

// The certificate must be loaded beforehand. Unlike in LoadFromBufferPEM, a buffer without a key
// block is an error here and returns the invalid format code.
int TOmX509Certificate::LoadKeyFromBufferPEM(TByteSpan ABuffer, std::string_view APassPhrase) {
  TPEMKey Key;
  const int Result = DecodePEMKey(ABuffer, APassPhrase, Key);
  if (Result != PEM_DECODE_RESULT_OK) return Result;
  return AttachPrivateKey(Key.Algorithm, TByteSpan(Key.Key.data(), Key.Key.size()))
             ? PEM_DECODE_RESULT_OK
             : ZQ_X509_ERROR_INVALID_PRIVATE_KEY;
}

int TOmX509Certificate::LoadFromBufferPFX(TByteSpan ABuffer, std::string_view APassword) {
  TOmPKCS12Message Message;
  Message.SetPassword(APassword);
  const int Result = Message.LoadFromBuffer(ABuffer);
  if (Result != 0) return Result;
  const std::vector<TBytes>& Certificates = Message.GetCertificates();
  if (Certificates.empty()) throw EOmCertificateError(ZQ_X509_ERROR_NO_CERTIFICATE, "No certificate found");
  // The certificate whose key is in the file; without a key, the first leaf (a certificate that
  // issued no other one here); else the first.
  size_t Chosen = 0;
  // Chosen counts certificates while KeyIndex counts keys. If certificate 0 has no key and
  // certificate 1 owns the first key, the loop stops with Chosen 1 and KeyIndex 0.
  int KeyIndex = -1;
  for (size_t I = 0; I < Certificates.size() && KeyIndex < 0; ++I)
    if ((KeyIndex = Message.FindKeyForCertificate(I)) >= 0) Chosen = I;
  if (KeyIndex < 0 && Certificates.size() > 1) {
    std::vector<std::unique_ptr<TOmX509Certificate>> Parsed;
    for (const TBytes& DER : Certificates) {
      Parsed.push_back(std::make_unique<TOmX509Certificate>(FCryptoProviderManager, FCryptoProvider));
      Parsed.back()->LoadFromBuffer(DER);
    }
    // Goes by names alone and leaves the certificate itself out, so a lone self-signed one counts
    // as a leaf. For a file with root, intermediate and leaf in that order, the root issued the
    // intermediate and the intermediate the leaf, so index 2 is chosen.
    const auto IsIssuer = [&](size_t AIndex) {
      for (size_t J = 0; J < Parsed.size(); ++J)
        if (J != AIndex && CompareRDN(Parsed[J]->GetIssuerRDN(), Parsed[AIndex]->GetSubjectRDN()))
          return true;
      return false;
    };
    for (size_t I = 0; I < Parsed.size(); ++I)
      if (!IsIssuer(I)) {
        Chosen = I;
        break;
      }
  }
  LoadFromBuffer(Certificates[Chosen]);
  if (KeyIndex >= 0) {
    const TSecureBytes& Key = Message.GetPrivateKeys()[static_cast<size_t>(KeyIndex)];
    if (!AttachPrivateKey(Message.GetPrivateKeyAlgorithms()[static_cast<size_t>(KeyIndex)],
                          TByteSpan(Key.data(), Key.size()))) {
      // A key that cannot be attached empties the certificate, whereas LoadFromBufferPEM keeps it
      // for listing.
      ClearAll();
      return ZQ_X509_ERROR_INVALID_PRIVATE_KEY;
    }
  }
  return 0;
}

bool TOmX509Certificate::SaveToBuffer(void* ABuffer, size_t& ASize) const {
  // Supports asking for the size first: a null or too small buffer returns false with the needed
  // size in ASize, and a second call with that much room copies the data.
  if (!ABuffer || ASize < FAllSize) {
    ASize = FAllSize;
    return false;
  }
  if (FAllSize > 0) std::memcpy(ABuffer, FData.data(), FAllSize);
  ASize = FAllSize;
  return true;
}

TZQCertFileFormat TOmX509Certificate::DetectCertFileFormat(TByteSpan ABuffer) {
  // The probe is used for each attempt in turn. DER comes first and also accepts bare Base64,
  // since LoadFromBuffer decodes it.
  TOmX509Certificate Probe;
  try {
    Probe.LoadFromBuffer(ABuffer);
    if (!Probe.IsEmpty()) return cfDER;
  } catch (const EFerrotypeError&) {
  }
  try {
    const int Result = Probe.LoadFromBufferPEM(ABuffer);
    // No pass phrase is given here, so a complaint about it shows that PEM blocks were found and
    // counts as recognition.
    if ((Result == 0 && !Probe.IsEmpty()) || Result == PEM_DECODE_RESULT_INVALID_PASSPHRASE) return cfPEM;
  } catch (const EFerrotypeError&) {
  }
  // By structure, not by trying a password: a file protected by one is still recognised.
  if (IsPKCS12Structure(ABuffer)) return cfPFX;
  return cfUnknown;
}

bool TOmX509Certificate::SaveKeyToBuffer(void* ABuffer, size_t& ASize) const {
  // This false leaves ASize as it was, while the one for a small buffer sets it to the needed
  // size; a caller can tell them apart by that alone.
  if (!FKeyMaterial || !FKeyMaterial->IsSecretKey() || !FKeyMaterial->GetExportable()) return false;
  const TSecureBytes Blob = FKeyMaterial->SaveSecret();
  if (!ABuffer || ASize < Blob.size()) {
    ASize = Blob.size();
    return false;
  }
  std::memcpy(ABuffer, Blob.data(), Blob.size());
  ASize = Blob.size();
  return true;
}

void TOmX509Certificate::LoadKeyFromBuffer(TByteSpan ABuffer) {
  if (!FKeyMaterial) throw EOmX509Error(ZQ_X509_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  FKeyMaterial->LoadSecret(ABuffer);
}

// Takes ownership and drops the former material; null leaves the certificate without a key. The
// next load replaces what was set.
void TOmX509Certificate::SetKeyMaterial(std::unique_ptr<TOmPublicKeyMaterial> AKeyMaterial) {
  FKeyMaterial = std::move(AKeyMaterial);
}

int32_t TOmX509Certificate::GetSignatureAlgorithm() const noexcept {
  return FSignatureAlgorithm ? FSignatureAlgorithm->GetAlgorithm() : ZQ_ALGORITHM_UNKNOWN;
}

int TOmX509Certificate::GetPublicKeySize() const { return FKeyMaterial ? FKeyMaterial->GetBits() : 0; }

bool TOmX509Certificate::GetRSAParams(TBytes& AModulus, TBytes& APublicExponent) const {
  auto* RSA = dynamic_cast<TOmRSAKeyMaterial*>(FKeyMaterial.get());
  // Both outputs keep their former content when the key is not RSA.
  if (!RSA) return false;
  AModulus = RSA->GetPublicModulus();
  APublicExponent = RSA->GetPublicExponent();
  return true;
}

bool TOmX509Certificate::PrivateKeyExists() const { return FKeyMaterial && FKeyMaterial->IsSecretKey(); }
bool TOmX509Certificate::PrivateKeyExtractable() const {
  return FKeyMaterial && FKeyMaterial->GetExportable();
}
bool TOmX509Certificate::IsKeyValid() const { return FKeyMaterial && FKeyMaterial->GetValid(); }

// Judged by the public key algorithm alone; neither the presence of a private key nor the key
// usage extension plays a part.
bool TOmX509Certificate::CanSign() const noexcept {
  const int32_t A = GetPublicKeyAlgorithm();
  return A == ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION || A == ZQ_CERT_ALGORITHM_ID_DSA ||
         A == ZQ_CERT_ALGORITHM_ID_RSAPSS || A == ZQ_CERT_ALGORITHM_EC;
}

bool TOmX509Certificate::CanEncrypt() const noexcept {
  const int32_t A = GetPublicKeyAlgorithm();
  return A == ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION || A == ZQ_CERT_ALGORITHM_ID_RSAOAEP;
}

// Decides from names and key identifiers and verifies no signature. Equal names are enough unless
// both identifiers are present: with the same name on both sides, an authority identifier of 11
// and a subject identifier of 22, the certificate was issued by another key and the result is
// false.
bool TOmX509Certificate::SelfSigned() const {
  if (IsEmpty() || !CompareRDN(FIssuerRDN, FSubjectRDN)) return false;
  if (FExtensions.IsIncluded(ceSubjectKeyIdentifier) && FExtensions.IsIncluded(ceAuthorityKeyIdentifier)) {
    const TBytes& AKI = FExtensions.AuthorityKeyIdentifier().KeyIdentifier;
    if (!AKI.empty()) return EqualBytes(AKI, FExtensions.SubjectKeyIdentifier().KeyIdentifier);
  }
  return true;
}

bool TOmX509Certificate::VerifySignedBy(const TOmX509Certificate& AIssuer) const {
  if (IsEmpty() || AIssuer.IsEmpty()) return false;
  try {
    using namespace pkiinternal;
    const auto Parts = ReadSignedParts(ReadSequence(ReadSingle(GetCertificateBinary()), 3, 3));
    // tbsCertificate: [0] version (optional), serialNumber, signature AlgorithmIdentifier, ...
    TDERReader TBS(Parts.TBS.Content);
    TDERElement Field = TBS.Read();
    // With a version present the first element was that version, so one more read is needed;
    // either way Field ends on the serial number and the next read yields the inner algorithm.
    if (Field.Tag == CTagContext0) Field = TBS.Read();
    // The algorithm stands both inside and outside the signed part, and the two must agree octet
    // for octet, parameters included. Otherwise the unsigned copy could name a different algorithm
    // than the one that was signed.
    if (!EqualBytes(TBS.Read(CTagSequence).Whole, Parts.Algorithm.Whole)) return false;
    return VerifySignatureWithCertificate(AIssuer, Parts.Algorithm.Whole, Parts.TBS.Whole, Parts.Signature);
  } catch (const EOmNonCatchableError&) {
    // Caught ahead of the general handler so that it reaches the caller and is not turned into a
    // plain false.
    throw;
  } catch (const EFerrotypeError&) {
    return false;
  }
}

bool TOmX509Certificate::Equals(const TOmX509Certificate& AOther) const {
  return FAllSize == AOther.FAllSize && EqualBytes(GetSerialNumber(), AOther.GetSerialNumber()) &&
         GetValidFrom() == AOther.GetValidFrom() && GetValidTo() == AOther.GetValidTo() &&
         EqualBytes(GetHashSHA1(), AOther.GetHashSHA1()) && CompareRDN(FIssuerRDN, AOther.FIssuerRDN) &&
         CompareRDN(FSubjectRDN, AOther.FSubjectRDN);
}

// Compares the signed part only, so two certificates that differ just in the outer algorithm or
// the signature value count as the same. Equals covers the whole encoding through its hash.
bool TOmX509Certificate::SameCertificate(const TOmX509Certificate& AOther) const {
  if (IsEmpty() || AOther.IsEmpty() || FCertificateSize != AOther.FCertificateSize) return false;
  return std::memcmp(FData.data() + FCertificateOffset, AOther.FData.data() + AOther.FCertificateOffset,
                     FCertificateSize) == 0;
}

TBytes TOmX509Certificate::GetCertificateHash(int32_t AAlgorithm) const {
  // Runs over the complete encoding, signature included, which is what certificate fingerprints
  // are taken from.
  return TOmHashFunction::Hash(AAlgorithm, FData.data(), FAllSize);
}
TBytes TOmX509Certificate::GetHashSHA1() const { return GetCertificateHash(ZQ_ALGORITHM_DGST_SHA1); }
TBytes TOmX509Certificate::GetHashMD5() const { return GetCertificateHash(ZQ_ALGORITHM_DGST_MD5); }

void TOmX509Certificate::Clone(TOmX509Certificate& ADest, bool ACopyPrivateKey) const {
  if (IsEmpty() || &ADest == this) return;
  ADest.LoadFromBuffer(GetCertificateBinary());
  ADest.FStorageName = FStorageName;
  ADest.FChain = FChain;
  if (FKeyMaterial) {
    // The load above built public key material only; a clone of the source's material takes its
    // place so that a private key can come along.
    std::unique_ptr<TOmKeyMaterial> Copy = FKeyMaterial->Clone();
    auto* Material = dynamic_cast<TOmPublicKeyMaterial*>(Copy.get());
    if (Material) {
      // Ownership moves from the base pointer to the typed one. If the cast fails, Copy still
      // deletes the clone and ADest keeps the material from its load.
      Copy.release();
      ADest.FKeyMaterial.reset(Material);
      // The clone carries the private part as well, so it is removed when the caller did not ask
      // for it.
      if (!ACopyPrivateKey) ADest.FKeyMaterial->ClearSecret();
    }
  }
  ADest.FBelongsTo = ACopyPrivateKey ? FBelongsTo : 0;
  ADest.FFriendlyName = FFriendlyName;
}

// The handle is stored in the key material, so it is 0 without one and is lost when the
// certificate is loaded again.
uint64_t TOmX509Certificate::GetCertHandle() const {
  return FKeyMaterial ? FKeyMaterial->GetCertHandle() : 0;
}

void TOmX509Certificate::SetCertHandle(uint64_t AValue) {
  if (!FKeyMaterial) throw EOmCertificateError(ZQ_X509_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
  FKeyMaterial->SetCertHandle(AValue);
}

void TOmX509Certificate::Clone(TOmX509Certificate& ADest, TOmCustomCryptoProvider* AProvider) const {
  if (IsEmpty() || &ADest == this) return;
  // Has to precede the load, which passes the provider on to the new key material. This variant
  // brings over neither the private key nor the friendly name.
  ADest.FCryptoProvider = AProvider;
  ADest.LoadFromBuffer(GetCertificateBinary());
  ADest.FStorageName = FStorageName;
}

std::string CertificateTimeToISO(double ATime) {
  int Y, M, D, H, Mi, S;
  DecodeDateTime(ATime, Y, M, D, H, Mi, S);
  // A time decoded as 5 March 2024, 07:08:09 gives "2024-03-05T07:08:09Z". The Z is appended
  // without any zone conversion here, so ATime is expected in UTC.
  return Format("%04d-%02d-%02dT%02d:%02d:%02dZ", Y, M, D, H, Mi, S);
}

TBytes GetOriginalSerialNumber(const TOmX509Certificate& ACert) {
  TBytes Serial = ACert.GetSerialNumber();
  // The flag is needed to tell the two cases apart: 00 8F 01 loses its zero if ParseTBS added it,
  // but keeps it if the certificate was encoded that way.
  if (ACert.GetNegativeSerial() && !Serial.empty()) Serial.erase(Serial.begin());
  return Serial;
}

// Accepts the serial number with or without the added zero octet, so a reference taken from the
// certificate's own encoding matches as well.
bool SerialNumberCorresponds(const TOmX509Certificate& ACert, TByteSpan ASerial) {
  return EqualBytes(ASerial, ACert.GetSerialNumber()) || EqualBytes(ASerial, GetOriginalSerialNumber(ACert));
}

// ---- chain ----

TOmX509CertificateChain::~TOmX509CertificateChain() {
  while (!FCertificates.empty()) FCertificates.pop_back();
}

TOmX509Certificate* TOmX509CertificateChain::GetCertificate(int AIndex) const noexcept {
  if (AIndex < 0 || AIndex >= GetCount()) return nullptr;
  return FCertificates[static_cast<size_t>(AIndex)].get();
}

// Grows the chain towards the root: a new certificate must be named as issuer by the last one, so
// a leaf is followed by its issuer and then by the root. Returns false and changes nothing for an
// empty, unrelated or repeated certificate.
bool TOmX509CertificateChain::Add(const TOmX509Certificate& ACert) {
  if (ACert.IsEmpty()) return false;
  if (!FCertificates.empty()) {
    if (!CompareRDN(ACert.GetSubjectRDN(), FCertificates.back()->GetIssuerRDN())) return false;
    // The name test alone would let a self-signed root be added again and again, since its subject
    // equals its own issuer.
    for (const auto& C : FCertificates)
      if (C->SameCertificate(ACert)) return false;
  }
  auto Copy =
      std::make_unique<TOmX509Certificate>(ACert.GetCryptoProviderManager(), ACert.GetCryptoProvider());
  ACert.Clone(*Copy, true);
  // Set after cloning, because Clone copies the source's chain pointer into the new certificate.
  Copy->SetChain(this);
  FCertificates.push_back(std::move(Copy));
  return true;
}

// Complete means that the last certificate is self-signed as SelfSigned judges it; an empty chain
// is not complete, and signatures are not verified here.
bool TOmX509CertificateChain::Complete() const {
  return !FCertificates.empty() && FCertificates.back()->SelfSigned();
}

} // namespace zq
