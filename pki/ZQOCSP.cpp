/*
 * Writes and reads OCSP requests, and reads OCSP responses and checks them against the issuing CA.
 * A CertID ties the two together: it names a certificate by hashes of its issuer's name and key
 * plus the serial number. LoadFromBuffer copies a response into FData, and Parse and ParseBasic
 * fill the fields and record where the signed parts lie in that copy. Verify later cuts those
 * parts out of FData again to check the signature, so it needs a loaded response. A failed load
 * leaves a request or response cleared.
 */
#include "pki/ZQOCSP.h"

#include "asn1/ZQASN1.h"
#include "common/ZQRandom.h"
#include "crypto/ZQHashFunction.h"
#include "pki/ZQCertSignature.h"
#include "pki/ZQX509.h"
#include "pki/internal/ZQPKIDER.h"

namespace zq {

using namespace pkiinternal;

namespace {

// Being noreturn, it lets callers use it as the last branch of a choice, as ParseBasic does for an
// unknown responderID, without a return after it.
[[noreturn]] void RaiseInvalid(const std::string& AWhat) {
  throw EOmOCSPError(ZQ_OCSP_ERROR_INVALID_FORMAT, "Invalid OCSP data: " + AWhat);
}

// id-pkix-ocsp (RFC 6960 §4.4) and id-kp-OCSPSigning (RFC 5280 §4.2.1.12).
const TBytes kOIDBasicResponse = OIDFromString("1.3.6.1.5.5.7.48.1.1");
// These constants hold the content octets alone, without tag and length: they are compared with
// element contents, and WriteOID adds the header.
const TBytes kOIDNonce = OIDFromString("1.3.6.1.5.5.7.48.1.2");
// Found in a delegated responder's certificate, it makes Verify set FResponderNoCheck.
const TBytes kOIDNoCheck = OIDFromString("1.3.6.1.5.5.7.48.1.5");
const TBytes kOIDOCSPSigning = OIDFromString("1.3.6.1.5.5.7.3.9");

// A CertID may use the same digests as certificate signatures, SHA-1 and SHA-2. Callers test this
// before hashing, because the algorithm may come from parsed data.
bool IsCertIDDigest(int32_t AHash) noexcept { return IsCertSignatureDigest(AHash); }

TBytes Digest(int32_t AHash, TByteSpan AData) {
  return TOmHashFunction::Hash(AHash, AData.data(), AData.size());
}

// The digest algorithm is not judged here, so a CertID with an unsupported one still loads;
// Matches, IssuedBy and SaveToBytes deal with it later. The serial number is kept as its raw
// INTEGER octets, which SaveToBytes writes back unchanged.
TOmOCSPCertID ReadCertID(const TDERElement& AElement) {
  const auto Fields = ReadSequence(AElement, 4, 4);
  TOmOCSPCertID ID;
  const TAlgorithmId Algorithm = ReadAlgorithmId(Fields[0]);
  ID.HashAlgorithm = GetHashAlgorithmByOID(Algorithm.OID);
  if (Fields[1].Tag != CTagOctetString || Fields[2].Tag != CTagOctetString) RaiseInvalid("CertID");
  ID.IssuerNameHash.assign(Fields[1].Content.begin(), Fields[1].Content.end());
  ID.IssuerKeyHash.assign(Fields[2].Content.begin(), Fields[2].Content.end());
  // 21 octets hold a 20-octet number whose top bit is set plus the leading zero octet that keeps
  // it positive.
  if (Fields[3].Tag != CTagInteger || Fields[3].Content.empty() || Fields[3].Content.size() > 21)
    RaiseInvalid("CertID serialNumber");
  ID.SerialNumber.assign(Fields[3].Content.begin(), Fields[3].Content.end());
  return ID;
}

// Nonce ::= OCTET STRING (RFC 6960 §4.4.1), the extnValue's contents.
TBytes ReadNonce(TByteSpan AValue) {
  const TDERElement Nonce = ReadSingle(AValue);
  if (Nonce.Tag != CTagOctetString) RaiseInvalid("nonce");
  return TBytes(Nonce.Content.begin(), Nonce.Content.end());
}

// Reads Extensions where only the nonce is understood; true (and the value) when it is present.
bool ReadExtensionsWithNonce(const TDERElement& AExplicit, TBytes& ANonce, const char* AWhere) {
  bool Found = false;
  // Passing the element's own tag as the expected one lets this serve the [0], [1] and [2]
  // wrappers alike; callers have already checked the tag. If the nonce is repeated, the last one
  // is kept.
  for (const TExtensionParts& Ext : ReadExtensions(ReadSequence(AExplicit, 1, 1, AExplicit.Tag)[0])) {
    if (EqualBytes(Ext.OID, kOIDNonce)) {
      ANonce = ReadNonce(Ext.Value);
      Found = true;
    } else if (Ext.Critical) {
      // A critical extension must not be skipped by a reader that does not understand it, so it
      // stops the load. Other unknown extensions are passed over.
      throw EOmOCSPError(ZQ_OCSP_ERROR_UNSUPPORTED_CRITICAL_EXTENSION,
                         std::string("Unsupported critical OCSP ") + AWhere + " extension " +
                             OIDToString(Ext.OID));
    }
  }
  return Found;
}

// Tag 0x18 is GeneralizedTime. The tag is tested first so that a UTCTime (0x17) is refused
// whatever ReadASN1Time accepts.
double ReadGeneralizedTime(const TDERElement& AElement, const char* AWhat) {
  double Time = 0;
  if (AElement.Tag != 0x18 || !ReadASN1Time(AElement.Whole, Time)) RaiseInvalid(AWhat);
  return Time;
}

// Runs AParse; everything but out-of-memory style errors becomes ZQ_OCSP_ERROR_INVALID_FORMAT.
template <class TParse> void Guarded(TParse AParse) {
  // The order of the handlers matters: an EOmOCSPError leaves with its own code, such as
  // ZQ_OCSP_ERROR_TOO_MANY_ENTRIES, instead of being rewritten as a format error. Exceptions
  // outside these types, such as std::bad_alloc, pass through.
  try {
    AParse();
  } catch (const EOmOCSPError&) {
    throw;
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError& E) {
    RaiseInvalid(E.what());
  }
}

} // namespace

// ---- TOmOCSPCertID ----

TOmOCSPCertID TOmOCSPCertID::Make(const TOmX509Certificate& ACertificate, const TOmX509Certificate& AIssuer,
                                  int32_t AHashAlgorithm) {
  if (!IsCertIDDigest(AHashAlgorithm))
    throw EOmOCSPError(ZQ_OCSP_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported CertID hash algorithm");
  if (ACertificate.IsEmpty() || AIssuer.IsEmpty()) RaiseInvalid("no certificate");
  TOmOCSPCertID ID;
  ID.HashAlgorithm = AHashAlgorithm;
  // Both hashes describe the issuer; only the serial number comes from ACertificate. The name is
  // taken from the issuer's own encoding, so the hash covers the octets as they stand in the
  // certificate. With SHA-1 each hash is 20 octets.
  Guarded([&] {
    ID.IssuerNameHash = Digest(AHashAlgorithm, CertificateSubjectName(AIssuer.GetCertificateBinary()));
    ID.IssuerKeyHash = Digest(AHashAlgorithm, AIssuer.GetPublicKeyBlob());
  });
  ID.SerialNumber = GetOriginalSerialNumber(ACertificate);
  return ID;
}

// Two unknown algorithms do not match, even though they compare equal, since nothing then shows
// that the hashes were made the same way.
bool TOmOCSPCertID::Matches(const TOmOCSPCertID& AOther) const {
  return HashAlgorithm == AOther.HashAlgorithm && HashAlgorithm != ZQ_ALGORITHM_UNKNOWN &&
         EqualBytes(IssuerNameHash, AOther.IssuerNameHash) &&
         EqualBytes(IssuerKeyHash, AOther.IssuerKeyHash) && SameUnsigned(SerialNumber, AOther.SerialNumber);
}

// Recomputes the issuer hashes with this ID's own algorithm and leaves the serial number out, so
// it tells whether the ID belongs to AIssuer, not which certificate it names. An issuer that
// cannot be read gives false instead of an exception.
bool TOmOCSPCertID::IssuedBy(const TOmX509Certificate& AIssuer) const {
  if (!IsCertIDDigest(HashAlgorithm) || AIssuer.IsEmpty()) return false;
  try {
    return EqualBytes(IssuerNameHash,
                      Digest(HashAlgorithm, CertificateSubjectName(AIssuer.GetCertificateBinary()))) &&
           EqualBytes(IssuerKeyHash, Digest(HashAlgorithm, AIssuer.GetPublicKeyBlob()));
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    return false;
  }
}

// Raises for an algorithm outside the accepted digests, which a CertID loaded by ReadCertID can
// have.
TBytes TOmOCSPCertID::SaveToBytes() const {
  if (!IsCertIDDigest(HashAlgorithm))
    throw EOmOCSPError(ZQ_OCSP_ERROR_UNSUPPORTED_ALGORITHM, "Unsupported CertID hash algorithm");
  // The digest's AlgorithmIdentifier with NULL parameters, as RFC 6960 implementations write it.
  return WriteArraySequence(
      {WriteArraySequence({WriteOID(GetOIDByHashAlgorithm(HashAlgorithm)), WriteNULL()}),
       WriteOctetString(IssuerNameHash), WriteOctetString(IssuerKeyHash),
       WritePrimitive(CTagInteger, SerialNumber)});
}

// ---- TOmOCSPRequest ----

void TOmOCSPRequest::AddCertificate(const TOmX509Certificate& ACertificate, const TOmX509Certificate& AIssuer,
                                    int32_t AHashAlgorithm) {
  // Make raises before anything is appended, so a failing call leaves the list as it was.
  FCertIDs.push_back(TOmOCSPCertID::Make(ACertificate, AIssuer, AHashAlgorithm));
}

// Replaces any earlier nonce. SaveToBytes does not call this, so it must run before encoding, and
// the same value must be given to Verify to have the echo checked.
void TOmOCSPRequest::GenerateNonce() { FNonce = TOmRandom::Default().Generate(ZQ_OCSP_NONCE_SIZE); }

void TOmOCSPRequest::Clear() {
  FCertIDs.clear();
  FNonce.clear();
  FSigned = false;
}

// Writes the certificate list and the nonce only. A request that was loaded with a requestorName
// or a signature is written without them.
TBytes TOmOCSPRequest::SaveToBytes() const {
  if (FCertIDs.empty())
    throw EOmOCSPError(ZQ_OCSP_ERROR_INVALID_FORMAT, "An OCSP request needs a certificate");
  // OCSPRequest ::= SEQUENCE { tbsRequest TBSRequest, optionalSignature [0] EXPLICIT Signature OPTIONAL }
  // TBSRequest ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1,
  //   requestorName [1] EXPLICIT GeneralName OPTIONAL, requestList SEQUENCE OF Request,
  //   requestExtensions [2] EXPLICIT Extensions OPTIONAL }
  // Request ::= SEQUENCE { reqCert CertID, singleRequestExtensions [0] EXPLICIT Extensions OPTIONAL }
  std::vector<TBytes> Requests;
  for (const TOmOCSPCertID& ID : FCertIDs) Requests.push_back(WriteArraySequence({ID.SaveToBytes()}));
  // The version is left out because DER omits a field that has its default value, here v1.
  std::vector<TBytes> TBS{WriteArraySequence(Requests)};
  if (!FNonce.empty()) {
    // The two OCTET STRINGs are both needed: the inner one is the Nonce type, the outer one the
    // extnValue that wraps any extension. A nonce AB CD becomes 04 04 04 02 AB CD.
    const TBytes Extension =
        WriteArraySequence({WriteOID(kOIDNonce), WriteOctetString(WriteOctetString(FNonce))});
    TBS.push_back(WritePrimitive(0xA2, WriteArraySequence({Extension})));
  }
  return WriteArraySequence({WriteArraySequence(TBS)});
}

// Clears first, so an oversized buffer also leaves an empty request and not the previous one.
void TOmOCSPRequest::LoadFromBuffer(TByteSpan ABuffer) {
  Clear();
  if (ABuffer.size() > ZQ_OCSP_DEFAULT_MAX_SIZE)
    throw EOmOCSPError(ZQ_OCSP_ERROR_TOO_LONG, "OCSP request is too long");
  try {
    Guarded([&] {
      const auto Outer = ReadSequence(ReadSingle(ABuffer), 1, 2);
      if (Outer.size() == 2) {
        if (Outer[1].Tag != CTagContext0) RaiseInvalid("optionalSignature");
        // Only the presence of a signature is recorded; its contents are not read.
        FSigned = true;
      }
      if (Outer[0].Tag != CTagSequence) RaiseInvalid("tbsRequest");
      TDERReader TBS(Outer[0].Content);
      TDERElement Field;
      if (TBS.ReadOptional(CTagContext0, Field)) {
        const auto Version = ReadSequence(Field, 1, 1, CTagContext0);
        // The INTEGER 0 stands for v1, the only version accepted.
        if (ReadInteger(Version[0]) != 0) RaiseInvalid("version");
      }
      // The fields come in a fixed order, so the name has to be consumed, though it is not kept,
      // before the requestList can be read.
      TBS.ReadOptional(0xA1, Field); // requestorName
      TDERReader List(TBS.Read(CTagSequence).Content);
      while (!List.AtEnd()) {
        // Tested before the next entry is read, so the list never grows beyond the limit.
        if (FCertIDs.size() >= ZQ_OCSP_DEFAULT_MAX_ENTRIES)
          throw EOmOCSPError(ZQ_OCSP_ERROR_TOO_MANY_ENTRIES, "OCSP request has too many entries");
        const auto Request = ReadSequence(List.Read(), 1, 2);
        FCertIDs.push_back(ReadCertID(Request[0]));
        if (Request.size() == 2) {
          if (Request[1].Tag != CTagContext0) RaiseInvalid("singleRequestExtensions");
          // A nonce inside a single request is dropped. The call is still needed because it
          // refuses unknown critical extensions.
          TBytes Ignored;
          ReadExtensionsWithNonce(Request[1], Ignored, "request");
        }
      }
      if (FCertIDs.empty()) RaiseInvalid("empty requestList");
      if (TBS.ReadOptional(0xA2, Field)) ReadExtensionsWithNonce(Field, FNonce, "request");
      if (!TBS.AtEnd()) RaiseInvalid("data after requestExtensions");
    });
  } catch (...) {
    Clear();
    throw;
  }
}

// ---- TOmOCSPResponse ----

std::string OCSPVerificationResultText(TZQOCSPVerificationResult AResult) {
  switch (AResult) {
  case ocspvValid:
    return "The OCSP response is valid";
  case ocspvNotSuccessful:
    return "The OCSP responder did not answer successfully";
  case ocspvResponderNotFound:
    return "The OCSP responder's certificate was not found";
  case ocspvInvalidSignature:
    return "The OCSP response's signature is invalid";
  case ocspvResponderNotAuthorised:
    return "The OCSP responder is not authorised by the certificate's issuer";
  case ocspvWrongIssuer:
    return "The OCSP response is about a certificate of another issuer";
  case ocspvNonceMissing:
    return "The OCSP response does not echo the request's nonce";
  case ocspvNonceMismatch:
    return "The OCSP response carries another nonce";
  }
  // Reached only for a value that is none of the enumerators above.
  return "Unknown OCSP verification result";
}

TOmOCSPResponse::TOmOCSPResponse() = default;
TOmOCSPResponse::~TOmOCSPResponse() = default;

void TOmOCSPResponse::Clear() {
  FData.clear();
  // A cleared object must not look successful, so the status falls back to an error value and
  // Verify answers ocspvNotSuccessful.
  FStatus = ocsprsInternalError;
  FTBSOffset = FTBSSize = FAlgorithmOffset = FAlgorithmSize = FSignatureOffset = FSignatureSize = 0;
  FResponderName.Clear();
  FResponderByKey = false;
  FResponderKeyHash.clear();
  FProducedAt = 0;
  FResponses.clear();
  FNonce.clear();
  FHasNonce = false;
  FCertificates.clear();
  // FResponder may point into FCertificates, whose objects were just destroyed.
  FResponder = nullptr;
  FResponderNoCheck = false;
}

// The caller gets a reference to the response's own object, valid until the next Clear or load. A
// bad index raises std::out_of_range; a negative one turns into a huge size_t and fails the same
// way.
const TOmX509Certificate& TOmOCSPResponse::GetCertificate(int AIndex) const {
  return *FCertificates.at(static_cast<size_t>(AIndex));
}

void TOmOCSPResponse::LoadFromBuffer(TByteSpan ABuffer) {
  Clear();
  if (ABuffer.size() > FMaxSize) throw EOmOCSPError(ZQ_OCSP_ERROR_TOO_LONG, "OCSP response is too long");
  // The copy must be made before Parse, which reads FData and not ABuffer. It also frees the
  // caller to drop the buffer once the load is done.
  FData.assign(ABuffer.begin(), ABuffer.end());
  try {
    Guarded([this] { Parse(); });
  } catch (...) {
    Clear();
    throw;
  }
}

void TOmOCSPResponse::Parse() {
  // OCSPResponse ::= SEQUENCE { responseStatus OCSPResponseStatus,
  //   responseBytes [0] EXPLICIT ResponseBytes OPTIONAL }
  // ResponseBytes ::= SEQUENCE { responseType OBJECT IDENTIFIER, response OCTET STRING }
  const auto Outer = ReadSequence(ReadSingle(FData), 1, 2);
  const int64_t Value = ReadEnumerated(Outer[0]);
  // RFC 6960 leaves the value 4 unused, so 0 to 3, 5 and 6 remain.
  if (Value < 0 || Value > 6 || Value == 4) RaiseInvalid("responseStatus");
  FStatus = static_cast<TZQOCSPResponseStatus>(Value);
  if (FStatus != ocsprsSuccessful) {
    // An error status stands alone; the load then succeeds with no responses, and the caller sees
    // the reason in the status.
    if (Outer.size() != 1) RaiseInvalid("responseBytes without success");
    return;
  }
  if (Outer.size() != 2) RaiseInvalid("successful response without responseBytes");
  const auto Bytes = ReadSequence(ReadSequence(Outer[1], 1, 1, CTagContext0)[0], 2, 2);
  if (Bytes[0].Tag != CTagOID || Bytes[1].Tag != CTagOctetString) RaiseInvalid("ResponseBytes");
  if (!EqualBytes(Bytes[0].Content, kOIDBasicResponse))
    throw EOmOCSPError(ZQ_OCSP_ERROR_UNSUPPORTED_RESPONSE_TYPE,
                       "Unsupported OCSP response type " + OIDToString(Bytes[0].Content));
  // The span passed on still points into FData, which ParseBasic needs to compute its offsets.
  ParseBasic(Bytes[1].Content);
}

void TOmOCSPResponse::ParseBasic(TByteSpan ABasic) {
  const TByteSpan Data(FData);
  // Valid only for spans that lie inside FData. Handing ParseBasic a copy of the octets would make
  // this subtraction meaningless.
  const auto Offset = [&Data](TByteSpan APart) { return static_cast<size_t>(APart.data() - Data.data()); };
  // BasicOCSPResponse ::= SEQUENCE { tbsResponseData ResponseData, signatureAlgorithm
  //   AlgorithmIdentifier, signature BIT STRING, certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }
  const auto Fields = ReadSequence(ReadSingle(ABasic), 3, 4);
  const auto Parts = ReadSignedParts(Fields);
  // The whole element is recorded, tag and length included, because the signature covers the
  // complete encoding of tbsResponseData.
  FTBSOffset = Offset(Parts.TBS.Whole);
  FTBSSize = Parts.TBS.Whole.size();
  FAlgorithmOffset = Offset(Parts.Algorithm.Whole);
  FAlgorithmSize = Parts.Algorithm.Whole.size();
  FSignatureOffset = Offset(Parts.Signature);
  FSignatureSize = Parts.Signature.size();
  if (Fields.size() == 4) {
    const TDERElement CertList = ReadSequence(Fields[3], 1, 1, CTagContext0)[0];
    if (CertList.Tag != CTagSequence) RaiseInvalid("certs");
    TDERReader Certs(CertList.Content);
    while (!Certs.AtEnd()) {
      // The 65th certificate raises an error. One malformed certificate also fails the whole load.
      if (FCertificates.size() >= 64)
        throw EOmOCSPError(ZQ_OCSP_ERROR_TOO_MANY_ENTRIES, "Too many certificates");
      const TDERElement Cert = Certs.Read(CTagSequence);
      auto Loaded = std::make_unique<TOmX509Certificate>();
      Loaded->LoadFromBuffer(Cert.Whole);
      FCertificates.push_back(std::move(Loaded));
    }
  }

  // ResponseData ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1, responderID ResponderID,
  //   producedAt GeneralizedTime, responses SEQUENCE OF SingleResponse,
  //   responseExtensions [1] EXPLICIT Extensions OPTIONAL }
  // ResponderID ::= CHOICE { byName [1] Name, byKey [2] KeyHash }
  TDERReader TBS(Parts.TBS.Content);
  TDERElement Field;
  if (TBS.ReadOptional(CTagContext0, Field) && ReadInteger(ReadSequence(Field, 1, 1, CTagContext0)[0]) != 0)
    RaiseInvalid("version");
  Field = TBS.Read();
  // 0xA1 and 0xA2 are the explicit tags [1] and [2]: the responder is given either by name or by
  // key hash, and FResponderByKey tells FindResponder which one to compare.
  if (Field.Tag == 0xA1) {
    FResponderName.LoadFromBuffer(ReadSequence(Field, 1, 1, 0xA1)[0].Whole);
  } else if (Field.Tag == 0xA2) {
    const auto Hash = ReadSequence(Field, 1, 1, 0xA2);
    // A KeyHash is a SHA-1 value, hence 20 octets; FindResponder hashes candidate keys with SHA-1
    // to match.
    if (Hash[0].Tag != CTagOctetString || Hash[0].Content.size() != 20) RaiseInvalid("responderID byKey");
    FResponderByKey = true;
    FResponderKeyHash.assign(Hash[0].Content.begin(), Hash[0].Content.end());
  } else {
    RaiseInvalid("responderID");
  }
  FProducedAt = ReadGeneralizedTime(TBS.Read(), "producedAt");

  // SingleResponse ::= SEQUENCE { certID CertID, certStatus CertStatus, thisUpdate GeneralizedTime,
  //   nextUpdate [0] EXPLICIT GeneralizedTime OPTIONAL, singleExtensions [1] EXPLICIT Extensions OPTIONAL }
  // CertStatus ::= CHOICE { good [0] IMPLICIT NULL, revoked [1] IMPLICIT RevokedInfo, unknown [2] IMPLICIT
  // NULL } RevokedInfo ::= SEQUENCE { revocationTime GeneralizedTime, revocationReason [0] EXPLICIT CRLReason
  // OPTIONAL }
  TDERReader List(TBS.Read(CTagSequence).Content);
  while (!List.AtEnd()) {
    if (FResponses.size() >= FMaxEntries)
      throw EOmOCSPError(ZQ_OCSP_ERROR_TOO_MANY_ENTRIES, "OCSP response has too many entries");
    TDERReader Single(List.Read(CTagSequence).Content);
    TOmOCSPSingleResponse R;
    R.CertID = ReadCertID(Single.Read());
    const TDERElement Status = Single.Read();
    // An implicitly tagged NULL is just the tag 0x80 with no contents, so any content octet makes
    // the status invalid.
    if (Status.Tag == 0x80 && Status.Content.empty()) {
      R.Status = ocspcsGood;
    } else if (Status.Tag == 0xA1) {
      R.Status = ocspcsRevoked;
      // The implicit tag replaces the SEQUENCE tag of RevokedInfo, so its fields are read straight
      // from the contents with no inner sequence to open.
      TDERReader Info(Status.Content);
      R.RevocationTime = ReadGeneralizedTime(Info.Read(), "revocationTime");
      // Without a reason, RevocationReason keeps its initial value; a reason that
      // CRLReasonFromValue refuses fails the load.
      if (Info.ReadOptional(CTagContext0, Field)) {
        if (!CRLReasonFromValue(ReadEnumerated(ReadSequence(Field, 1, 1, CTagContext0)[0]),
                                R.RevocationReason))
          RaiseInvalid("revocationReason");
      }
      if (!Info.AtEnd()) RaiseInvalid("RevokedInfo");
    } else if (Status.Tag == 0x82 && Status.Content.empty()) {
      R.Status = ocspcsUnknown;
    } else {
      RaiseInvalid("certStatus");
    }
    R.ThisUpdate = ReadGeneralizedTime(Single.Read(), "thisUpdate");
    if (Single.ReadOptional(CTagContext0, Field))
      R.NextUpdate = ReadGeneralizedTime(ReadSequence(Field, 1, 1, CTagContext0)[0], "nextUpdate");
    if (Single.ReadOptional(0xA1, Field)) {
      TBytes Ignored;
      ReadExtensionsWithNonce(Field, Ignored, "single response");
    }
    if (!Single.AtEnd()) RaiseInvalid("SingleResponse");
    FResponses.push_back(std::move(R));
  }
  // FHasNonce is kept apart from FNonce because a nonce of zero octets is still present.
  if (TBS.ReadOptional(0xA1, Field)) FHasNonce = ReadExtensionsWithNonce(Field, FNonce, "response");
  if (!TBS.AtEnd()) RaiseInvalid("data after responseExtensions");
}

// Rebuilds the CertID with each entry's own digest, since the responder may have chosen another
// algorithm than the request. The first match wins, and null means no entry answers for this
// certificate. No signature is checked here; that is Verify's part. The pointer is valid until the
// response is cleared or loaded again.
const TOmOCSPSingleResponse* TOmOCSPResponse::FindResponse(const TOmX509Certificate& ACertificate,
                                                           const TOmX509Certificate& AIssuer) const {
  for (const TOmOCSPSingleResponse& R : FResponses) {
    if (!IsCertIDDigest(R.CertID.HashAlgorithm)) continue;
    try {
      if (R.CertID.Matches(TOmOCSPCertID::Make(ACertificate, AIssuer, R.CertID.HashAlgorithm))) return &R;
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError&) {
      return nullptr;
    }
  }
  return nullptr;
}

// Embedded certificates are tried first and AIssuer last. Matching the responderID only selects a
// candidate; Verify decides whether it may answer. The result points to an object owned by this
// response or to AIssuer itself.
const TOmX509Certificate* TOmOCSPResponse::FindResponder(const TOmX509Certificate& AIssuer) const {
  const auto IsResponder = [this](const TOmX509Certificate& ACert) {
    if (ACert.IsEmpty()) return false;
    if (FResponderByKey)
      return EqualBytes(FResponderKeyHash, Digest(ZQ_ALGORITHM_DGST_SHA1, ACert.GetPublicKeyBlob()));
    return CompareRDN(FResponderName, ACert.GetSubjectRDN());
  };
  for (const auto& Cert : FCertificates)
    if (IsResponder(*Cert)) return Cert.get();
  return IsResponder(AIssuer) ? &AIssuer : nullptr;
}

// Checks run in order and the first failure is returned: status, responder, signature, authority,
// issuer, nonce. The update times and the certificate statuses play no part in the result. Though
// const, it rewrites FResponder and FResponderNoCheck on each call.
TZQOCSPVerificationResult TOmOCSPResponse::Verify(const TOmX509Certificate& AIssuer, TByteSpan ANonce) const {
  FResponder = nullptr;
  FResponderNoCheck = false;
  if (IsEmpty() || FStatus != ocsprsSuccessful) return ocspvNotSuccessful;
  try {
    const TOmX509Certificate* Responder = FindResponder(AIssuer);
    if (!Responder) return ocspvResponderNotFound;
    // Set before the signature is checked, so the responder is also known after a failure from
    // here on. It may be AIssuer, which must then outlive its use.
    FResponder = Responder;
    const TByteSpan Data(FData);
    if (!VerifySignatureWithCertificate(*Responder, Data.subspan(FAlgorithmOffset, FAlgorithmSize),
                                        Data.subspan(FTBSOffset, FTBSSize),
                                        Data.subspan(FSignatureOffset, FSignatureSize)))
      return ocspvInvalidSignature;

    // RFC 6960 §4.2.2.2: the CA itself, or a certificate the CA issued that carries
    // id-kp-OCSPSigning in its extended key usage.
    const bool IsCA = EqualBytes(Responder->GetCertificateBinary(), AIssuer.GetCertificateBinary()) ||
                      (CompareRDN(Responder->GetSubjectRDN(), AIssuer.GetSubjectRDN()) &&
                       EqualBytes(Responder->GetFullPublicKeyInfo(), AIssuer.GetFullPublicKeyInfo()));
    // The CA is recognised by an identical certificate, or by the same name and key, as when its
    // certificate was reissued. Any other responder has to prove delegation.
    if (!IsCA) {
      const TOmCertificateExtensions& Ext = Responder->GetExtensions();
      // Stays false when the certificate has no extended key usage, so a missing extension does
      // not grant the right to sign responses.
      bool Delegated = false;
      if (Ext.IsIncluded(ceExtendedKeyUsage))
        for (const TBytes& Purpose : Ext.ExtendedKeyUsage().KeyPurposes)
          Delegated = Delegated || EqualBytes(Purpose, kOIDOCSPSigning);
      // Naming the CA as issuer is not enough, as anyone can write that name; the CA's signature
      // on the responder's certificate has to verify too.
      if (!Delegated || !CompareRDN(Responder->GetIssuerRDN(), AIssuer.GetSubjectRDN()) ||
          !Responder->VerifySignedBy(AIssuer))
        return ocspvResponderNotAuthorised;
      // Only recorded for the caller; it does not change the result.
      for (const TOmCustomExtension* E : Ext.GetInOrder())
        if (E && EqualBytes(E->GetOID(), kOIDNoCheck)) FResponderNoCheck = true;
    }

    // A single entry about another issuer rejects the whole response, even if the entry of
    // interest is in order.
    for (const TOmOCSPSingleResponse& R : FResponses)
      if (!R.CertID.IssuedBy(AIssuer)) return ocspvWrongIssuer;

    // An empty ANonce skips the comparison, for requests sent without one. A missing nonce and a
    // different one give separate results, so a caller can tolerate responders that do not echo
    // it.
    if (!ANonce.empty()) {
      if (!FHasNonce) return ocspvNonceMissing;
      if (!EqualBytes(FNonce, ANonce)) return ocspvNonceMismatch;
    }
    return ocspvValid;
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    // A malformed key or certificate met during the checks counts as a failed signature instead of
    // reaching the caller as an exception.
    return ocspvInvalidSignature;
  }
}

} // namespace zq
