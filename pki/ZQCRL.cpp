/*
 * Turns an encoded CRL into searchable entries and checks who signed it. LoadFromBuffer stores the
 * DER, decoded from PEM if need be, in FData, and Parse then walks it front to back, copying out
 * the fields and noting the signed parts as offsets into FData. Parse ends by sorting FIndex,
 * through which FindEntry does a binary search on the serial number. VerifySignature cuts the
 * noted ranges out of FData again, so offsets, entries and index belong to one load and are reset
 * together by Clear. A load that fails with a library error leaves the object empty, and the
 * lookups and checks then answer null or false.
 */
#include "pki/ZQCRL.h"

#include <algorithm>

#include "asn1/ZQASN1.h"
#include "pki/ZQCertSignature.h"
#include "pki/ZQPEM.h"
#include "pki/ZQX509.h"
#include "pki/internal/ZQPKIDER.h"

namespace zq {

using namespace pkiinternal;

namespace {

[[noreturn]] void RaiseInvalid(const std::string& AWhat) {
  throw EOmCRLError(ZQ_CRL_ERROR_INVALID_FORMAT, "Invalid CRL data: " + AWhat);
}

// Extension OIDs of RFC 5280 §5.2 and §5.3 (id-ce 2.5.29.x).
const TBytes kOIDAuthorityKeyIdentifier = OIDFromString("2.5.29.35");
const TBytes kOIDCRLNumber = OIDFromString("2.5.29.20");
const TBytes kOIDDeltaCRLIndicator = OIDFromString("2.5.29.27");
const TBytes kOIDIssuingDistributionPoint = OIDFromString("2.5.29.28");
const TBytes kOIDReasonCode = OIDFromString("2.5.29.21");
const TBytes kOIDInvalidityDate = OIDFromString("2.5.29.24");

// Orders by length first and by octets second, which is numeric order provided that leading zeros
// are gone; callers therefore pass both sides through MinimalUnsigned. For example 80 sorts before
// 01 00, although a plain octet comparison would put 01 00 first.
bool SerialLess(TByteSpan A, TByteSpan B) noexcept {
  if (A.size() != B.size()) return A.size() < B.size();
  return std::lexicographical_compare(A.begin(), A.end(), B.begin(), B.end());
}

// Hands over the whole element, tag included, because the tag tells UTCTime from GeneralizedTime.
double ReadTime(const TDERElement& AElement, const char* AWhat) {
  double Time = 0;
  if (!ReadASN1Time(AElement.Whole, Time)) RaiseInvalid(AWhat);
  return Time;
}

// CertificateSerialNumber / CRLNumber: a non-empty INTEGER of at most 20 content octets plus a sign
// octet (RFC 5280 §4.1.2.2, §5.2.3).
TBytes ReadSerial(const TDERElement& AElement, const char* AWhat) {
  if (AElement.Tag != CTagInteger || AElement.Content.empty() || AElement.Content.size() > 21)
    RaiseInvalid(AWhat);
  // The octets are kept as encoded, with any leading zero; it is the comparisons that reduce them
  // with MinimalUnsigned.
  return TBytes(AElement.Content.begin(), AElement.Content.end());
}

// AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] IMPLICIT OCTET STRING OPTIONAL, ... }
TBytes ReadAuthorityKeyId(TByteSpan AValue) {
  const TDERElement Seq = ReadSingle(AValue);
  for (const TDERElement& Field : ReadSequence(Seq, 0, 3))
    if (Field.Tag == 0x80) return TBytes(Field.Content.begin(), Field.Content.end());
  // A missing keyIdentifier gives the same empty result as a missing extension, and IsIssuedBy
  // then skips the key identifier comparison.
  return {};
}

// IssuingDistributionPoint ::= SEQUENCE {
//   distributionPoint [0] DistributionPointName OPTIONAL,
//   onlyContainsUserCerts [1] BOOLEAN DEFAULT FALSE, onlyContainsCACerts [2] BOOLEAN DEFAULT FALSE,
//   onlySomeReasons [3] ReasonFlags OPTIONAL, indirectCRL [4] BOOLEAN DEFAULT FALSE,
//   onlyContainsAttributeCerts [5] BOOLEAN DEFAULT FALSE }
TOmIssuingDistributionPoint ReadIDP(TByteSpan AValue) {
  TOmIssuingDistributionPoint IDP;
  // Set before any field is read, so an extension with an empty SEQUENCE still counts as present.
  IDP.Present = true;
  // Accepts any non-zero octet as true, where DER itself writes FF.
  const auto Flag = [](const TDERElement& AField) {
    if (AField.Content.size() != 1) throw EOmDERFormatError("BOOLEAN expected");
    return AField.Content[0] != 0;
  };
  // Starts below 0 so that field [0] passes the ascending check in the loop.
  int Last = -1;
  for (const TDERElement& Field : ReadSequence(ReadSingle(AValue), 0, 6)) {
    const int Number = Field.Tag & 0x1F;
    // The top two bits must say context-specific and the numbers must rise strictly, which rejects
    // both repeated and misordered fields. The constructed bit 0x20 is not looked at: A0 gives
    // class 0x80 and number 0, 81 gives class 0x80 and number 1.
    if ((Field.Tag & 0xC0) != 0x80 || Number <= Last || Number > 5)
      throw EOmDERFormatError("Unexpected field");
    Last = Number;
    switch (Number) {
    case 0:
      IDP.DistributionPoint.assign(Field.Whole.begin(), Field.Whole.end());
      break;
    case 1:
      IDP.OnlyContainsUserCerts = Flag(Field);
      break;
    case 2:
      IDP.OnlyContainsCACerts = Flag(Field);
      break;
    case 3:
      IDP.OnlySomeReasons.assign(Field.Content.begin(), Field.Content.end());
      break;
    case 4:
      IDP.IndirectCRL = Flag(Field);
      break;
    default:
      IDP.OnlyContainsAttributeCerts = Flag(Field);
      break;
    }
  }
  return IDP;
}

// Fills in the optional fields of one entry. An unknown extension that is not critical is skipped,
// while a critical one raises and so fails the load of the whole CRL, not just of this entry.
void ReadEntryExtensions(const TDERElement& AElement, TOmCRLEntry& AEntry) {
  for (const TExtensionParts& Ext : ReadExtensions(AElement)) {
    if (EqualBytes(Ext.OID, kOIDReasonCode)) {
      // reasonCode ::= ENUMERATED (RFC 5280 §5.3.1)
      if (!CRLReasonFromValue(ReadEnumerated(ReadSingle(Ext.Value)), AEntry.Reason))
        RaiseInvalid("reasonCode");
    } else if (EqualBytes(Ext.OID, kOIDInvalidityDate)) {
      // invalidityDate ::= GeneralizedTime (RFC 5280 §5.3.2)
      const TDERElement Value = ReadSingle(Ext.Value);
      // Checked here because ReadTime also serves fields that may be UTCTime (tag 0x17), which is
      // not allowed for invalidityDate.
      if (Value.Tag != 0x18) RaiseInvalid("invalidityDate");
      AEntry.InvalidityDate = ReadTime(Value, "invalidityDate");
    } else if (Ext.Critical) {
      // certificateIssuer (indirect CRLs) and anything else: the entry cannot be judged.
      throw EOmCRLError(ZQ_CRL_ERROR_UNSUPPORTED_CRITICAL_EXTENSION,
                        "Unsupported critical CRL entry extension " + OIDToString(Ext.OID));
    }
  }
}

} // namespace

// AReason is written only on success, so after false the caller still holds its earlier value. The
// range test comes before the cast, which keeps undefined numbers out of the enumeration.
bool CRLReasonFromValue(int64_t AValue, TZQCRLReason& AReason) noexcept {
  // 7 is not used (RFC 5280 §5.3.1).
  if (AValue < 0 || AValue > 10 || AValue == 7) return false;
  AReason = static_cast<TZQCRLReason>(AValue);
  return true;
}

// The default branch answers for crlrNone and for any number outside the enumeration.
std::string CRLReasonName(TZQCRLReason AReason) {
  switch (AReason) {
  case crlrUnspecified:
    return "unspecified";
  case crlrKeyCompromise:
    return "keyCompromise";
  case crlrCACompromise:
    return "cACompromise";
  case crlrAffiliationChanged:
    return "affiliationChanged";
  case crlrSuperseded:
    return "superseded";
  case crlrCessationOfOperation:
    return "cessationOfOperation";
  case crlrCertificateHold:
    return "certificateHold";
  case crlrRemoveFromCRL:
    return "removeFromCRL";
  case crlrPrivilegeWithdrawn:
    return "privilegeWithdrawn";
  case crlrAACompromise:
    return "aACompromise";
  default:
    return "none";
  }
}

// Returns everything that Parse fills to its initial state but keeps FMaxSize and FMaxEntries, so
// limits set by the caller survive a reload. A field added to Parse must be reset here too, or its
// value would leak from one CRL into the next.
void TOmX509CRL::Clear() noexcept {
  FData.clear();
  FTBSOffset = FTBSSize = FAlgorithmOffset = FAlgorithmSize = FInnerAlgorithmOffset = FInnerAlgorithmSize = 0;
  FSignatureOffset = FSignatureSize = FIssuerOffset = FIssuerSize = 0;
  // Parse assigns the version only when the field is present, so version 1 has to be restored
  // here.
  FVersion = 1;
  FIssuerRDN.Clear();
  FThisUpdate = FNextUpdate = 0;
  FCRLNumber.clear();
  FBaseCRLNumber.clear();
  FAuthorityKeyIdentifier.clear();
  FIsDelta = false;
  FIDP = TOmIssuingDistributionPoint{};
  FEntries.clear();
  FIndex.clear();
}

void TOmX509CRL::LoadFromBuffer(TByteSpan ABuffer) {
  Clear();
  // The limit applies to the input as passed. For PEM that is the Base64 text, about 4/3 of the
  // DER, so a limit of 64 MiB admits somewhat less than 48 MiB of DER. Clear has already run, so
  // an oversized input also leaves the CRL empty.
  if (ABuffer.size() > FMaxSize) throw EOmCRLError(ZQ_CRL_ERROR_TOO_LONG, "CRL is too long");
  // A DER CertificateList starts with the SEQUENCE tag 0x30; input with any other first octet is
  // searched for a PEM block.
  if (!ABuffer.empty() && ABuffer[0] == 0x30) {
    FData.assign(ABuffer.begin(), ABuffer.end());
  } else {
    const TByteSpan Block = pem::FindBlock(ABuffer, "X509 CRL");
    TSecureBytes Decoded;
    std::string Label;
    if (Block.empty() || pem::Decode(Block, Decoded, Label, {}) != PEM_DECODE_RESULT_OK)
      RaiseInvalid("neither DER nor a PEM X509 CRL block");
    FData.assign(Decoded.begin(), Decoded.end());
  }
  // The order of the handlers matters: EOmCRLError derives from EFerrotypeError and must be caught
  // first to keep its specific error code. Non-catchable errors pass on unchanged, and the
  // remaining library errors from the DER readers become ZQ_CRL_ERROR_INVALID_FORMAT with their
  // text kept. Each handler clears the half-filled object first.
  try {
    Parse();
  } catch (const EOmCRLError&) {
    Clear();
    throw;
  } catch (const EOmNonCatchableError&) {
    Clear();
    throw;
  } catch (const EFerrotypeError& E) {
    Clear();
    RaiseInvalid(E.what());
  }
}

// Expects FData to be set and the other fields to be freshly cleared, since absent optional fields
// are simply left alone. It does not clean up when it throws; LoadFromBuffer does that.
void TOmX509CRL::Parse() {
  const TByteSpan Data(FData);
  // Works by pointer difference, so it is valid only for spans that lie inside FData; the elements
  // read below are views into it.
  const auto Offset = [&Data](TByteSpan APart) { return static_cast<size_t>(APart.data() - Data.data()); };
  // CertificateList ::= SEQUENCE { tbsCertList TBSCertList, signatureAlgorithm AlgorithmIdentifier,
  //   signatureValue BIT STRING }
  const auto Parts = ReadSignedParts(ReadSequence(ReadSingle(Data), 3, 3));
  FTBSOffset = Offset(Parts.TBS.Whole);
  FTBSSize = Parts.TBS.Whole.size();
  FAlgorithmOffset = Offset(Parts.Algorithm.Whole);
  FAlgorithmSize = Parts.Algorithm.Whole.size();
  FSignatureOffset = Offset(Parts.Signature);
  FSignatureSize = Parts.Signature.size();

  // TBSCertList ::= SEQUENCE { version Version OPTIONAL (v2), signature AlgorithmIdentifier,
  //   issuer Name, thisUpdate Time, nextUpdate Time OPTIONAL,
  //   revokedCertificates SEQUENCE OF SEQUENCE { userCertificate CertificateSerialNumber,
  //     revocationDate Time, crlEntryExtensions Extensions OPTIONAL } OPTIONAL,
  //   crlExtensions [0] EXPLICIT Extensions OPTIONAL }
  TDERReader TBS(Parts.TBS.Content);
  TDERElement Field;
  // An absent version leaves FVersion at 1. When present it must be the INTEGER 1, meaning v2, so
  // an explicitly encoded 0 is refused.
  if (TBS.ReadOptional(CTagInteger, Field)) {
    if (ReadInteger(Field) != 1) RaiseInvalid("version");
    FVersion = 2;
  }
  const TDERElement Inner = TBS.Read(CTagSequence);
  // The result is dropped here; whether this algorithm equals the outer one is decided later, in
  // VerifySignature.
  ReadAlgorithmId(Inner);
  FInnerAlgorithmOffset = Offset(Inner.Whole);
  FInnerAlgorithmSize = Inner.Whole.size();
  const TDERElement Issuer = TBS.Read(CTagSequence);
  FIssuerOffset = Offset(Issuer.Whole);
  FIssuerSize = Issuer.Whole.size();
  try {
    FIssuerRDN.LoadFromBuffer(Issuer.Whole);
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    RaiseInvalid("issuer");
  }
  FThisUpdate = ReadTime(TBS.Read(), "thisUpdate");
  // The short-circuit reads at most one element, tagged UTCTime (0x17) or GeneralizedTime (0x18).
  // With neither, FNextUpdate stays 0, which IsCurrentAt treats as not current.
  if (TBS.ReadOptional(0x17, Field) || TBS.ReadOptional(0x18, Field))
    FNextUpdate = ReadTime(Field, "nextUpdate");

  // A SEQUENCE at this position can only be the revoked list, because the extensions carry the [0]
  // tag. A CRL that revokes nothing may omit it, and FEntries then stays empty.
  if (TBS.ReadOptional(CTagSequence, Field)) {
    TDERReader Revoked(Field.Content);
    while (!Revoked.AtEnd()) {
      // Tested before the next entry is read, so exactly FMaxEntries entries are accepted: with a
      // limit of 2, the third one raises.
      if (FEntries.size() >= FMaxEntries)
        throw EOmCRLError(ZQ_CRL_ERROR_TOO_MANY_ENTRIES, "CRL has too many entries");
      const auto Item = ReadSequence(Revoked.Read(), 2, 3);
      TOmCRLEntry Entry;
      Entry.SerialNumber = ReadSerial(Item[0], "userCertificate");
      Entry.RevocationDate = ReadTime(Item[1], "revocationDate");
      if (Item.size() == 3) {
        if (FVersion != 2) RaiseInvalid("entry extensions in a version 1 CRL");
        ReadEntryExtensions(Item[2], Entry);
      }
      FEntries.push_back(std::move(Entry));
    }
  }

  if (TBS.ReadOptional(CTagContext0, Field)) {
    if (FVersion != 2) RaiseInvalid("extensions in a version 1 CRL");
    // The [0] tag is EXPLICIT, so it wraps exactly one element, the Extensions SEQUENCE itself.
    const auto Ext = ReadSequence(Field, 1, 1, CTagContext0);
    // The delta indicator and the distribution point are only recorded. Neither FindEntry nor
    // IsIssuedBy consults them, so a caller must look at GetIsDelta and
    // GetIssuingDistributionPoint before taking a missing entry to mean that a certificate is not
    // revoked.
    for (const TExtensionParts& E : ReadExtensions(Ext[0])) {
      if (EqualBytes(E.OID, kOIDAuthorityKeyIdentifier)) {
        FAuthorityKeyIdentifier = ReadAuthorityKeyId(E.Value);
      } else if (EqualBytes(E.OID, kOIDCRLNumber)) {
        FCRLNumber = ReadSerial(ReadSingle(E.Value), "cRLNumber");
      } else if (EqualBytes(E.OID, kOIDDeltaCRLIndicator)) {
        FIsDelta = true;
        FBaseCRLNumber = ReadSerial(ReadSingle(E.Value), "deltaCRLIndicator");
      } else if (EqualBytes(E.OID, kOIDIssuingDistributionPoint)) {
        FIDP = ReadIDP(E.Value);
      } else if (E.Critical) {
        throw EOmCRLError(ZQ_CRL_ERROR_UNSUPPORTED_CRITICAL_EXTENSION,
                          "Unsupported critical CRL extension " + OIDToString(E.OID));
      }
    }
  }
  // Each optional field is tried once, in its fixed place, so an unknown, repeated or misplaced
  // element is still unread here and is refused.
  if (!TBS.AtEnd()) RaiseInvalid("data after the extensions");

  FIndex.resize(FEntries.size());
  for (size_t I = 0; I < FIndex.size(); ++I) FIndex[I] = static_cast<uint32_t>(I);
  // Sorts positions and leaves FEntries in CRL order. Being stable, it keeps equal serials in that
  // order, so FindEntry returns the first of them: serials 00 9A, 05, 9A give the index 1, 0, 2,
  // and a search for 9A finds entry 0.
  std::stable_sort(FIndex.begin(), FIndex.end(), [this](uint32_t A, uint32_t B) {
    return SerialLess(MinimalUnsigned(FEntries[A].SerialNumber), MinimalUnsigned(FEntries[B].SerialNumber));
  });
}

TBytes TOmX509CRL::GetIssuerDER() const { return SubArray(FData, FIssuerOffset, FIssuerSize); }

TBytes TOmX509CRL::GetSignatureAlgorithm() const { return SubArray(FData, FAlgorithmOffset, FAlgorithmSize); }

// The pointer returned refers into FEntries and is valid until the next load or the end of this
// object.
const TOmCRLEntry* TOmX509CRL::FindEntry(TByteSpan ASerialNumber) const {
  if (ASerialNumber.empty()) return nullptr;
  const TByteSpan Key = MinimalUnsigned(ASerialNumber);
  const auto It =
      std::lower_bound(FIndex.begin(), FIndex.end(), Key, [this](uint32_t AEntry, TByteSpan AKey) {
        return SerialLess(MinimalUnsigned(FEntries[AEntry].SerialNumber), AKey);
      });
  // lower_bound gives the first serial not less than the key, which may be a larger one, so
  // equality still has to be checked.
  if (It == FIndex.end() || !EqualBytes(MinimalUnsigned(FEntries[*It].SerialNumber), Key)) return nullptr;
  return &FEntries[*It];
}

// Matches the serial number alone. Serials are unique only per issuer, so the caller must
// establish separately that this CRL covers the certificate's issuer.
const TOmCRLEntry* TOmX509CRL::FindEntry(const TOmX509Certificate& ACertificate) const {
  if (ACertificate.IsEmpty()) return nullptr;
  return FindEntry(GetOriginalSerialNumber(ACertificate));
}

bool TOmX509CRL::IsCurrentAt(double ATime) const noexcept {
  return !IsEmpty() && FNextUpdate != 0 && FThisUpdate <= ATime && ATime < FNextUpdate;
}

bool TOmX509CRL::VerifySignature(const TOmX509Certificate& AIssuer) const {
  if (IsEmpty()) return false;
  const TByteSpan Data(FData);
  const TByteSpan Algorithm = Data.subspan(FAlgorithmOffset, FAlgorithmSize);
  // The outer algorithm lies outside the signed data, while the inner copy is covered by the
  // signature. The comparison is octet for octet, so NULL parameters on one side and absent ones
  // on the other count as different.
  if (!EqualBytes(Algorithm, Data.subspan(FInnerAlgorithmOffset, FInnerAlgorithmSize))) return false;
  return VerifySignatureWithCertificate(AIssuer, Algorithm, Data.subspan(FTBSOffset, FTBSSize),
                                        Data.subspan(FSignatureOffset, FSignatureSize));
}

// Runs the cheap comparisons first and the public key operation last. A certificate without key
// usage passes that check, and the key identifiers are compared only when both sides have one; the
// signature is required in any case.
bool TOmX509CRL::IsIssuedBy(const TOmX509Certificate& ACertificate) const {
  if (IsEmpty() || ACertificate.IsEmpty() || !CompareRDN(FIssuerRDN, ACertificate.GetSubjectRDN()))
    return false;
  const TOmCertificateExtensions& Ext = ACertificate.GetExtensions();
  if (Ext.IsIncluded(ceKeyUsage) && !Ext.KeyUsage().CRLSign) return false;
  if (!FAuthorityKeyIdentifier.empty() && Ext.IsIncluded(ceSubjectKeyIdentifier) &&
      !EqualBytes(FAuthorityKeyIdentifier, Ext.SubjectKeyIdentifier().KeyIdentifier))
    return false;
  return VerifySignature(ACertificate);
}

} // namespace zq
