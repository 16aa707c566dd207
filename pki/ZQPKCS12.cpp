/*
 * Reads a PKCS#12 file into the lists of TOmPKCS12Message and finds the private key that belongs
 * to a certificate. LoadFromBuffer clears the object and hands the buffer to a short-lived
 * TLoader, which opens the PFX, settles the password form by the MAC, then walks the safes and
 * their bags, decrypting where needed and appending to its owner's lists. Errors travel inside the
 * loader as TPKCS12Failure and become a return code in LoadFromBuffer. Without a MAC more than one
 * password form may be tried, and entries added under a wrong one are cut off again.
 */
#include "pki/ZQPKCS12.h"

#include "asn1/ZQASN1.h"
#include "common/ZQStrUtils.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQEC.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/ZQKeyDerivation.h"
#include "pki/ZQPKCS5.h"
#include "pki/ZQPKCS8.h"
#include "pki/internal/ZQPKIDER.h"

namespace zq {

using namespace pkiinternal;

namespace {

constexpr const char* COIDData = "1.2.840.113549.1.7.1";
// Accepted by IsPKCS12Structure alone: a PFX whose authSafe is signed data is recognised as
// PKCS#12, but TLoader::Run answers it with ZQ_PKCS12_ERROR_INVALID_CONTENT.
constexpr const char* COIDSignedData = "1.2.840.113549.1.7.2";
constexpr const char* COIDEncryptedData = "1.2.840.113549.1.7.6";
constexpr const char* COIDRSA = "1.2.840.113549.1.1.1";
constexpr const char* COIDRSAPSS = "1.2.840.113549.1.1.10";
constexpr const char* COIDRSAOAEP = "1.2.840.113549.1.1.7";
constexpr const char* COIDEC = "1.2.840.10045.2.1";

// A result code carried out of nested parsing.
struct TPKCS12Failure {
  // One of the ZQ_PKCS12_ERROR_* values. The struct has no base class, so handlers for
  // EOmDERFormatError or EFerrotypeError let it pass.
  int Code;
};

// Callers rely on [[noreturn]] to end a catch block or a non-void function without a return.
// Inside a try that catches only EOmDERFormatError the code given here still gets out unchanged.
[[noreturn]] void Fail(int ACode) { throw TPKCS12Failure{ACode}; }

bool IsOIDSpan(TByteSpan AOID, const char* ADotted) { return EqualBytes(AOID, OIDFromString(ADotted)); }

// ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY OPTIONAL }
struct TContentInfo {
  TDERElement Type;
  TDERElement Content; // the element inside [0]; Tag 0 when absent
};

// Throws EOmDERFormatError on a wrong shape and leaves the choice of error code to the caller,
// since the same structure serves as authSafe and as a single safe. A lone type field is accepted,
// so a caller that needs content has to check for it.
TContentInfo ReadContentInfo(const TDERElement& AElement) {
  const auto Fields = ReadSequence(AElement, 1, 2);
  if (Fields[0].Tag != CTagOID) throw EOmDERFormatError("ContentInfo type expected");
  TContentInfo Info;
  Info.Type = Fields[0];
  if (Fields.size() == 2) {
    if (Fields[1].Tag != CTagContext0) throw EOmDERFormatError("[0] expected");
    Info.Content = ReadSingle(Fields[1].Content);
  }
  return Info;
}

// Public key of a certificate: the SubjectPublicKeyInfo algorithm OID and the key bits.
struct TCertKey {
  TByteSpan Algorithm;
  TByteSpan Parameters; // the whole parameter element, or empty
  TByteSpan Bits;       // BIT STRING content after the unused-bits octet
};

// The result holds views into ACertificate, not copies, so the certificate buffer must outlive it.
TCertKey ReadCertificateKey(TByteSpan ACertificate) {
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
  //   signature, issuer, validity, subject, subjectPublicKeyInfo, ... }, ... }
  const auto Outer = ReadSequence(ReadSingle(ACertificate, true), 3, 3);
  const auto TBS = ReadSequence(Outer[0], 6, 10);
  // The optional [0] version shifts the later fields by one. With it the key is field 6 (version,
  // serial, signature, issuer, validity, subject, key); without it, field 5.
  const size_t Index = TBS[0].Tag == CTagContext0 ? 6 : 5;
  // The sequence may have as few as 6 fields, which is enough without a version but one short with
  // it, so the index is checked before use.
  if (TBS.size() <= Index) throw EOmDERFormatError("Short tbsCertificate");
  const auto SPKI = ReadSequence(TBS[Index], 2, 2);
  TCertKey Key;
  const TAlgorithmId Alg = ReadAlgorithmId(SPKI[0]);
  Key.Algorithm = Alg.OID;
  Key.Parameters = Alg.Parameters;
  // The first content octet counts unused bits. Keys are whole octets, so anything but 0 is
  // refused, and the empty check has to come before that octet is read.
  if (SPKI[1].Tag != CTagBitString || SPKI[1].Content.empty() || SPKI[1].Content[0] != 0)
    throw EOmDERFormatError("Invalid public key");
  Key.Bits = SPKI[1].Content.subspan(1);
  return Key;
}

} // namespace

// Codes run consecutively from ERROR_FACILITY_PKCS12 + 1, so the table order must follow the
// constants in the header. ZQ_PKCS12_ERROR_INVALID_PASSWORD is facility + 19, giving index 18 and
// "Invalid password". The two CRL codes (+21 and +22) lie past the 20 entries and get the numbered
// text, as does any foreign code.
void RaisePKCS12Error(int ACode) {
  static const char* const CMessages[] = {"Invalid ASN.1 sequence",
                                          "No data",
                                          "Invalid data",
                                          "Invalid version",
                                          "Invalid content",
                                          "Invalid authenticated safe data",
                                          "Invalid MAC data",
                                          "Invalid safe contents",
                                          "Invalid safe bag",
                                          "Shrowded key bag",
                                          "invalid PBE algorithm",
                                          "Internal error",
                                          "Invalid PBE algorithm",
                                          "Invalid certificate bag",
                                          "Unsupported certificate type",
                                          "Invalid private key",
                                          "Invalid MAC",
                                          "No certificates found",
                                          "Invalid password",
                                          "Buffer too small"};
  const int Index = ACode - ERROR_FACILITY_PKCS12 - 1;
  if (Index >= 0 && Index < static_cast<int>(std::size(CMessages)))
    throw EOmPKCS12Error(ACode, CMessages[Index]);
  throw EOmPKCS12Error(ACode, Format("PKCS#12 error #%d", ACode));
}

// Compares public values, taking them from the private key for RSA and computing them for EC.
// Malformed DER on either side counts as no match; exceptions of other types pass through to the
// caller.
bool PrivateKeyMatchesCertificate(TByteSpan ACertificate, TByteSpan AKeyAlgorithm, TByteSpan AKey) {
  try {
    const TCertKey Cert = ReadCertificateKey(ACertificate);
    const bool CertRSA = IsOIDSpan(Cert.Algorithm, COIDRSA) || IsOIDSpan(Cert.Algorithm, COIDRSAPSS) ||
                         IsOIDSpan(Cert.Algorithm, COIDRSAOAEP);
    if (CertRSA) {
      // The key's OID need not equal the certificate's: a key stored under plain rsaEncryption can
      // serve a certificate marked PSS or OAEP, so only the family is checked here and the numbers
      // decide.
      if (!IsOIDSpan(AKeyAlgorithm, COIDRSA) && !IsOIDSpan(AKeyAlgorithm, COIDRSAPSS)) return false;
      // RSAPublicKey ::= SEQUENCE { modulus, publicExponent }; RSAPrivateKey ::= SEQUENCE
      // { version, modulus, publicExponent, ... } (RFC 8017 A.1)
      const auto Public = ReadSequence(ReadSingle(Cert.Bits), 2, 2);
      // Nine fields are the two-prime form; the tenth is the optional list of further primes.
      // Field 0 is the version, which is why the modulus is Private[1] against Public[0].
      const auto Private = ReadSequence(ReadSingle(AKey), 9, 10);
      return Public[0].Tag == CTagInteger && Private[1].Tag == CTagInteger && Public[1].Tag == CTagInteger &&
             Private[2].Tag == CTagInteger && SameUnsigned(Public[0].Content, Private[1].Content) &&
             SameUnsigned(Public[1].Content, Private[2].Content);
    }
    if (IsOIDSpan(Cert.Algorithm, COIDEC) && IsOIDSpan(AKeyAlgorithm, COIDEC)) {
      // ECPrivateKey (RFC 5915): the key corresponds when d·G on the certificate's named curve
      // is the certificate's point. An embedded public key alone proves nothing about d.
      TOmECPrivateKey Key;
      if (!DecodeECPrivateKey(AKey, Key)) return false;
      // The curve comes from the certificate. Parameters that are not a named-curve OID give no
      // match, and a curve named inside the key must be the same one.
      const TDERElement Params = ReadSingle(Cert.Parameters);
      if (Params.Tag != CTagOID) return false;
      const TOmECCurve* Curve = TOmECCurve::ByOID(Params.Content);
      if (!Curve || (!Key.CurveOID.empty() && !EqualBytes(Key.CurveOID, Curve->GetOID()))) return false;
      const TByteSpan D(Key.D.data(), Key.D.size());
      // The range of d is checked before the multiplication, so PublicFromPrivate sees only
      // scalars the curve accepts.
      if (!Curve->IsValidPrivate(D)) return false;
      // The certificate's point is decoded first, so that the comparison is between points in the
      // form DecodePoint yields and not between raw encodings. An empty result means the point was
      // not accepted.
      const TBytes Point = Curve->DecodePoint(Cert.Bits);
      return !Point.empty() && EqualBytes(Curve->PublicFromPrivate(D), Point);
    }
    return false;
  } catch (const EOmDERFormatError&) {
    return false;
  }
}

// Looks only at the version and the authSafe type. A true result does not promise a successful
// load: the MAC, the password and the contents are not examined.
bool IsPKCS12Structure(TByteSpan ABuffer) {
  try {
    const auto Fields = ReadSequence(ReadSingle(ABuffer, true), 2, 3);
    if (Fields[0].Tag != CTagInteger || ReadInteger(Fields[0]) != 3) return false;
    const TContentInfo Safe = ReadContentInfo(Fields[1]);
    return IsOID(Safe.Type, COIDData) || IsOID(Safe.Type, COIDSignedData);
  } catch (const EOmDERFormatError&) {
    return false;
  }
}

// ---- loading ----

class TOmPKCS12Message::TLoader {
public:
  explicit TLoader(TOmPKCS12Message& AOwner) : FOwner(AOwner) {}

  // Drives one load, in a fixed order: outer structure, version, authSafe, password form, safes.
  // Each stage has its own error code, so a buffer that is no ASN.1 element is told apart from one
  // that is but lacks the 2 or 3 PFX fields.
  void Run(TByteSpan ABuffer) {
    // PFX ::= SEQUENCE { version INTEGER {v3(3)}, authSafe ContentInfo, macData MacData OPTIONAL }
    TDERElement PFX;
    try {
      PFX = ReadSingle(ABuffer, true);
    } catch (const EOmDERFormatError&) {
      Fail(ZQ_PKCS12_ERROR_INVALID_ASN_DATA);
    }
    std::vector<TDERElement> Fields;
    try {
      Fields = ReadSequence(PFX, 2, 3);
    } catch (const EOmDERFormatError&) {
      Fail(ZQ_PKCS12_ERROR_INVALID_DATA);
    }
    // The version must be the single octet 3; a longer encoding of the same number is refused.
    if (Fields[0].Tag != CTagInteger || Fields[0].Content.size() != 1 || Fields[0].Content[0] != 3)
      Fail(ZQ_PKCS12_ERROR_INVALID_VERSION);
    // Unencrypted safes carry keyBags in the clear: the AuthenticatedSafe is kept in wiped memory.
    TSecureBytes AuthSafe;
    try {
      const TContentInfo Info = ReadContentInfo(Fields[1]);
      // This Fail passes the handler below, which catches only DER errors. Tag 0 means the
      // ContentInfo had no content.
      if (!IsOID(Info.Type, COIDData) || Info.Content.Tag == 0) Fail(ZQ_PKCS12_ERROR_INVALID_CONTENT);
      AuthSafe = ReadSecureOctetString(Info.Content);
    } catch (const EOmDERFormatError&) {
      Fail(ZQ_PKCS12_ERROR_INVALID_CONTENT);
    }

    // The MAC is checked before anything is decrypted, and it alone decides which password
    // form is right: decryption by padding would accept a wrong password about once in 256.
    ChoosePasswordForms(Fields.size() == 3 ? &Fields[2] : nullptr, AuthSafe);

    // AuthenticatedSafe ::= SEQUENCE OF ContentInfo
    std::vector<TDERElement> Safes;
    try {
      // The elements are views into AuthSafe, which therefore has to stay alive and unchanged
      // until the last safe is processed.
      Safes = ReadSequence(ReadSingle({AuthSafe.data(), AuthSafe.size()}), 0, ZQ_PKCS12_MAX_BAGS);
    } catch (const EOmDERFormatError&) {
      Fail(ZQ_PKCS12_ERROR_INVALID_AUTHENTICATED_SAFE_DATA);
    }
    for (const TDERElement& Safe : Safes) ProcessSafe(Safe);
  }

private:
  // Fills FBMPForms and FPBES2Password, which Decrypt depends on, so it must run before the first
  // safe. With a MAC exactly one BMP form is left or the load fails; without one every candidate
  // stays and the first bag that opens decides.
  void ChoosePasswordForms(const TDERElement* AMacData, const TSecureBytes& AAuthSafe) {
    const std::string_view Password(FOwner.FPassword.data(), FOwner.FPassword.size());
    std::vector<TSecureBytes> Candidates;
    if (!Password.empty()) {
      Candidates.push_back(PasswordBMP(Password));
    } else {
      // An empty password has two encodings in use: no octets at all, or just the two zero octets
      // of the BMP terminator. They derive different keys, so both are candidates while the
      // workaround is on.
      Candidates.emplace_back();
      if (FOwner.FUseEmptyPasswordWorkaround) Candidates.emplace_back(2, 0);
    }
    FPBES2Password = PasswordUTF8(Password);
    if (!AMacData) {
      FBMPForms = std::move(Candidates);
      return;
    }
    int32_t Hash = ZQ_ALGORITHM_UNKNOWN;
    try {
      // MacData ::= SEQUENCE { mac DigestInfo, macSalt OCTET STRING, iterations INTEGER DEFAULT 1 }
      const auto Mac = ReadSequence(*AMacData, 2, 3);
      const auto DigestInfo = ReadSequence(Mac[0], 2, 2);
      const TAlgorithmId Algorithm = ReadAlgorithmId(DigestInfo[0]);
      // The MAC fields go straight into the owner, before they are verified. If the load fails
      // later, LoadFromBuffer clears them.
      FOwner.FDigestAlgorithm.assign(Algorithm.OID.begin(), Algorithm.OID.end());
      FOwner.FDigestAlgorithmParams.assign(Algorithm.Parameters.begin(), Algorithm.Parameters.end());
      if (DigestInfo[1].Tag != CTagOctetString) Fail(ZQ_PKCS12_ERROR_INVALID_MAC_DATA);
      FOwner.FDigest.assign(DigestInfo[1].Content.begin(), DigestInfo[1].Content.end());
      if (Mac[1].Tag != CTagOctetString) Fail(ZQ_PKCS12_ERROR_INVALID_MAC_DATA);
      FOwner.FSalt.assign(Mac[1].Content.begin(), Mac[1].Content.end());
      FOwner.FIterations = Mac.size() == 3 ? ReadInteger(Mac[2]) : 1;
      Hash = GetHashAlgorithmByOID(Algorithm.OID);
    } catch (const EOmDERFormatError&) {
      Fail(ZQ_PKCS12_ERROR_INVALID_MAC_DATA);
    }
    // Checked before any derivation, because the count comes from the file and sets how much work
    // the next step does.
    if (FOwner.FIterations < 1 || FOwner.FIterations > static_cast<int64_t>(ZQ_MAX_KDF_ITERATIONS))
      Fail(ZQ_PKCS12_ERROR_INVALID_MAC_DATA);
    switch (Hash) {
    case ZQ_ALGORITHM_DGST_SHA1:
    case ZQ_ALGORITHM_DGST_SHA224:
    case ZQ_ALGORITHM_DGST_SHA256:
    case ZQ_ALGORITHM_DGST_SHA384:
    case ZQ_ALGORITHM_DGST_SHA512:
      break;
    default:
      Fail(ZQ_PKCS12_ERROR_INVALID_MAC_DATA);
    }
    // The derived MAC key has the length of the digest, 256 / 8 = 32 octets for SHA-256. A stored
    // digest of another length can't match, so it fails before a derivation is spent on it.
    const size_t Size = static_cast<size_t>(TOmHashFunction::GetDigestSizeBits(Hash) / 8);
    if (FOwner.FDigest.size() != Size) Fail(ZQ_PKCS12_ERROR_INVALID_MAC);
    // RFC 7292 B.4: HMAC over the AuthenticatedSafe octets with a key from the PKCS#12
    // derivation (ID 3) over the digest the DigestInfo names.
    for (TSecureBytes& Candidate : Candidates) {
      // Each candidate costs a full derivation and is charged for it: an empty password at 600,000
      // iterations may use 1,200,000 of the budget.
      Charge(FOwner.FIterations, ZQ_PKCS12_ERROR_INVALID_MAC_DATA);
      const TSecureBytes Key = PKCS12DeriveKey(Hash, {Candidate.data(), Candidate.size()}, FOwner.FSalt,
                                               FOwner.FIterations, kpMACKey, Size);
      TOmHMACKeyMaterial KeyMaterial({Key.data(), Key.size()});
      const TBytes Mac = TOmHashFunction::Hash(GetHMACAlgorithmByHashAlgorithm(Hash), KeyMaterial,
                                               AAuthSafe.data(), AAuthSafe.size());
      if (ConstantTimeEqual(Mac, FOwner.FDigest)) {
        FBMPForms.clear();
        // From here on the list has one entry, so Decrypt makes one attempt per bag and KeepForm
        // has nothing to do.
        FBMPForms.push_back(std::move(Candidate));
        return;
      }
    }
    // With a MAC present, a wrong password ends here and is reported as
    // ZQ_PKCS12_ERROR_INVALID_MAC, not as an invalid password.
    Fail(ZQ_PKCS12_ERROR_INVALID_MAC);
  }

  // Handles one ContentInfo of the AuthenticatedSafe: plain data is parsed directly, encrypted
  // data goes through Decrypt first. Any other type fails the whole load.
  void ProcessSafe(const TDERElement& ASafe) {
    TContentInfo Info;
    try {
      Info = ReadContentInfo(ASafe);
    } catch (const EOmDERFormatError&) {
      Fail(ZQ_PKCS12_ERROR_INVALID_AUTHENTICATED_SAFE_DATA);
    }
    if (IsOID(Info.Type, COIDData)) {
      TSecureBytes Contents;
      try {
        Contents = ReadSecureOctetString(Info.Content);
      } catch (const EOmDERFormatError&) {
        Fail(ZQ_PKCS12_ERROR_INVALID_SAFE_CONTENTS);
      }
      ProcessSafeContents({Contents.data(), Contents.size()}, ZQ_PKCS12_ERROR_INVALID_SAFE_CONTENTS);
      return;
    }
    if (!IsOID(Info.Type, COIDEncryptedData)) Fail(ZQ_PKCS12_ERROR_INVALID_SAFE_CONTENTS);

    // EncryptedData ::= SEQUENCE { version, encryptedContentInfo SEQUENCE { contentType,
    //   contentEncryptionAlgorithm, encryptedContent [0] IMPLICIT OCTET STRING OPTIONAL } }
    TAlgorithmId Algorithm;
    TBytes Encrypted;
    try {
      const auto Data = ReadSequence(Info.Content, 2, 3);
      const auto Content = ReadSequence(Data[1], 3, 3);
      Algorithm = ReadAlgorithmId(Content[1]);
      TDERElement Octets = Content[2];
      // IMPLICIT tagging replaces the OCTET STRING tag with [0]. The universal tag is put back,
      // primitive for 0x80 and constructed for the chunked form, so that ReadOctetString can read
      // either.
      if (Octets.Tag == 0x80)
        Octets.Tag = CTagOctetString;
      else if (Octets.Tag == CTagContext0)
        Octets.Tag = CTagConstructedOctetString;
      Encrypted = ReadOctetString(Octets);
    } catch (const EOmDERFormatError&) {
      Fail(ZQ_PKCS12_ERROR_INVALID_SAFE_CONTENTS);
    }
    // Any failure below the decryption (a wrong structure after it) marks a wrong password.
    std::vector<TDecrypted> Plains = Decrypt(Algorithm, {Encrypted.data(), Encrypted.size()},
                                             ZQ_PKCS12_ERROR_INVALID_PBE_ALGORITHM_PARAMS);
    for (const TDecrypted& Plain : Plains) {
      // List sizes are noted before each attempt, because a wrong form may yield some readable
      // bags before it fails. Only the lists are rolled back; the bag count and the spent
      // iterations stay.
      const size_t Keys = FOwner.FPrivateKeys.size(), Certs = FOwner.FCertificates.size(),
                   CRLs = FOwner.FCRLs.size();
      try {
        ProcessSafeContents({Plain.Data.data(), Plain.Data.size()}, ZQ_PKCS12_ERROR_INVALID_PASSWORD);
        KeepForm(Plain.Form);
        return;
      } catch (const TPKCS12Failure&) {
        Truncate(Keys, Certs, CRLs);
      }
    }
    Fail(ZQ_PKCS12_ERROR_INVALID_PASSWORD);
  }

  // Cuts the result lists back to sizes noted earlier. The three key lists are parallel and must
  // always be cut to the same length.
  void Truncate(size_t AKeys, size_t ACerts, size_t ACRLs) {
    FOwner.FPrivateKeys.resize(AKeys);
    FOwner.FPrivateKeyParams.resize(AKeys);
    FOwner.FPrivateKeyAlgorithms.resize(AKeys);
    FOwner.FCertificates.resize(ACerts);
    FOwner.FCRLs.resize(ACRLs);
  }

  // The derivations of a whole file share one budget of iterations, so a file of many bags,
  // each with its own expensive derivation, cannot keep the loader busy for hours. Going over it
  // fails like an iteration count above the limit of one derivation.
  void Charge(int64_t AIterations, int ACode) {
    // Tested before subtracting, so FWorkLeft can't go below zero. With the default 10,000,000,
    // sixteen charges of 600,000 leave 400,000 and the seventeenth fails.
    if (AIterations < 0 || AIterations > FWorkLeft) Fail(ACode);
    FWorkLeft -= AIterations;
  }

  // Once a password form has opened a bag, the others are wrong and never tried again.
  void KeepForm(size_t AForm) {
    // A shrouded key inside an encrypted safe calls this before the safe itself does, so the list
    // may already be down to one entry; AForm then no longer indexes it and the call does nothing.
    if (AForm >= FBMPForms.size() || FBMPForms.size() == 1) return;
    // Moved out first, because clear() destroys the entries.
    TSecureBytes Kept = std::move(FBMPForms[AForm]);
    FBMPForms.clear();
    FBMPForms.push_back(std::move(Kept));
  }

  struct TDecrypted {
    size_t Form; // index into FBMPForms (0 for PBES2)
    TSecureBytes Data;
  };

  // The decryptions of AData under every password form still in question (one once the MAC or
  // an earlier bag has decided). Forms that fail the padding check are dropped; none left is a
  // wrong password.
  std::vector<TDecrypted> Decrypt(const TAlgorithmId& AAlgorithm, TByteSpan AData, int AParamsCode) {
    std::vector<TDecrypted> Results;
    try {
      if (IsPKCS12PBEAlgorithm(AAlgorithm.OID)) {
        const int64_t Iterations = PKCS12PBEIterations(AAlgorithm.Parameters);
        // Every form is tried, even after one succeeds: a wrong one can pass the padding check by
        // chance, and the RC4 schemes have no padding to check. The caller finds the right result
        // by parsing each. With two forms at 2,000 iterations this charges 4 x 2,000 = 8,000.
        for (size_t I = 0; I < FBMPForms.size(); ++I) {
          // The key and the IV are derived separately.
          Charge(Iterations, AParamsCode);
          Charge(Iterations, AParamsCode);
          const TSecureBytes& Form = FBMPForms[I];
          try {
            Results.push_back({I, PKCS12PBEDecrypt(AAlgorithm.OID, AAlgorithm.Parameters, AData,
                                                   {Form.data(), Form.size()})});
          } catch (const EOmPKCS5InvalidPasswordError&) {
          }
        }
      } else if (GetPBEAlgorithmByOID(AAlgorithm.OID) == ZQ_ALGORITHM_P5_PBES2) {
        // For PBES2 inside PKCS#12 the password is its UTF-8 octets (RFC 9579 §4 and what OpenSSL
        // and NSS write).
        const TOmPKCS5PBE PBE(AAlgorithm.OID, AAlgorithm.Parameters);
        Charge(PBE.GetIterations(), AParamsCode);
        try {
          Results.push_back({0, PBE.Decrypt(AData, {FPBES2Password.data(), FPBES2Password.size()})});
        } catch (const EOmPKCS5InvalidPasswordError&) {
        }
      } else {
        // The PBES1 schemes of PKCS#5 end here too, although TOmPKCS5PBE could handle them.
        Fail(ZQ_PKCS12_ERROR_UNKNOWN_PBE_ALGORITHM);
      }
    } catch (const EOmPKCS5UnsupportedError&) {
      Fail(ZQ_PKCS12_ERROR_UNKNOWN_PBE_ALGORITHM);
    } catch (const EOmPKCS5InvalidParameterError&) {
      Fail(AParamsCode);
    } catch (const EOmKeyDerivationError&) {
      Fail(AParamsCode);
    }
    if (Results.empty()) Fail(ZQ_PKCS12_ERROR_INVALID_PASSWORD);
    return Results;
  }

  // SafeContents ::= SEQUENCE OF SafeBag
  void ProcessSafeContents(TByteSpan AContents, int AStructureCode) {
    std::vector<TDERElement> Bags;
    try {
      Bags = ReadSequence(ReadSingle(AContents), 0, ZQ_PKCS12_MAX_BAGS);
    } catch (const EOmDERFormatError&) {
      Fail(AStructureCode);
    }
    for (const TDERElement& Bag : Bags) {
      // ReadSequence limits one safe; this counter limits the sum over all safes of the file, so
      // many safes of moderate size can't get past the cap.
      if (++FBagCount > ZQ_PKCS12_MAX_BAGS) Fail(ZQ_PKCS12_ERROR_INVALID_SAFE_CONTENTS);
      ProcessBag(Bag);
    }
  }

  // SafeBag ::= SEQUENCE { bagId OBJECT IDENTIFIER, bagValue [0] EXPLICIT ANY, bagAttributes SET OF OPTIONAL
  // }
  void ProcessBag(const TDERElement& ABag) {
    TDERElement Id, Value;
    try {
      const auto Fields = ReadSequence(ABag, 2, 3);
      if (Fields[0].Tag != CTagOID || Fields[1].Tag != CTagContext0) Fail(ZQ_PKCS12_ERROR_INVALID_SAFE_BAG);
      Id = Fields[0];
      Value = ReadSingle(Fields[1].Content);
    } catch (const EOmDERFormatError&) {
      Fail(ZQ_PKCS12_ERROR_INVALID_SAFE_BAG);
    }
    if (IsOID(Id, ZQ_OID_KEY_BAG)) {
      // The PKCS#8 parsers take a complete element with its tag and length, hence Whole and not
      // Content.
      AddPrivateKeyInfo(Value.Whole);
    } else if (IsOID(Id, ZQ_OID_PKCS8_SHROUDED_KEY_BAG)) {
      TOmPKCS8EncryptedPrivateKeyInfo Shrouded;
      if (Shrouded.LoadFromBuffer(Value.Whole) != ZQ_PKCS8_ERROR_OK)
        Fail(ZQ_PKCS12_ERROR_INVALID_SHROUDED_KEY_BAG);
      TAlgorithmId Algorithm;
      Algorithm.OID = Shrouded.GetEncryptionAlgorithm();
      Algorithm.Parameters = Shrouded.GetEncryptionAlgorithmParams();
      const auto Plains =
          Decrypt(Algorithm, Shrouded.GetEncryptedData(), ZQ_PKCS12_ERROR_INVALID_SHROUDED_KEY_BAG);
      for (const TDecrypted& Plain : Plains) {
        // Works like the attempt loop in ProcessSafe: add, keep the form on success, otherwise
        // roll back and try the next result.
        const size_t Keys = FOwner.FPrivateKeys.size();
        try {
          AddPrivateKeyInfo({Plain.Data.data(), Plain.Data.size()});
          KeepForm(Plain.Form);
          return;
        } catch (const TPKCS12Failure&) {
          Truncate(Keys, FOwner.FCertificates.size(), FOwner.FCRLs.size());
        }
      }
      Fail(ZQ_PKCS12_ERROR_INVALID_PASSWORD);
    } else if (IsOID(Id, ZQ_OID_CERT_BAG)) {
      // The bag is read completely before push_back, so a failure adds nothing to the list.
      FOwner.FCertificates.push_back(ReadTypedBag(Value, ZQ_OID_CERT_TYPE_X509,
                                                  ZQ_PKCS12_ERROR_INVALID_CERT_BAG,
                                                  ZQ_PKCS12_ERROR_UNSUPPORTED_CERTIFICATE_TYPE));
    } else if (IsOID(Id, ZQ_OID_CRL_BAG)) {
      FOwner.FCRLs.push_back(ReadTypedBag(Value, ZQ_OID_CRL_TYPE_X509, ZQ_PKCS12_ERROR_INVALID_CRL_BAG,
                                          ZQ_PKCS12_ERROR_UNSUPPORTED_CRL_TYPE));
    }
    // secretBag, safeContentsBag and unknown bags are skipped.
  }

  // CertBag ::= SEQUENCE { certId OBJECT IDENTIFIER, certValue [0] EXPLICIT OCTET STRING } (and CRLBag alike)
  static TBytes ReadTypedBag(const TDERElement& AValue, const char* AType, int AInvalidCode, int ATypeCode) {
    try {
      const auto Fields = ReadSequence(AValue, 2, 2);
      if (Fields[0].Tag != CTagOID || Fields[1].Tag != CTagContext0) Fail(AInvalidCode);
      if (!IsOID(Fields[0], AType)) Fail(ATypeCode);
      TBytes Octets = ReadOctetString(ReadSingle(Fields[1].Content));
      if (Octets.empty()) Fail(AInvalidCode);
      return Octets;
    } catch (const EOmDERFormatError&) {
      Fail(AInvalidCode);
    }
  }

  void AddPrivateKeyInfo(TByteSpan AData) {
    TOmPKCS8PrivateKeyInfo Info;
    const int Result = Info.LoadFromBuffer(AData);
    // These two codes reach the user only for a key bag in an unencrypted safe. After a decryption
    // the attempt loops catch the failure and report an invalid password once no form is left.
    if (Result == ZQ_PKCS8_ERROR_INVALID_ASN_DATA) Fail(ZQ_PKCS12_ERROR_INVALID_PASSWORD);
    if (Result != ZQ_PKCS8_ERROR_OK) Fail(ZQ_PKCS12_ERROR_INVALID_PRIVATE_KEY);
    FOwner.FPrivateKeys.push_back(Info.GetPrivateKey());
    FOwner.FPrivateKeyParams.push_back(Info.GetPrivateKeyAlgorithmParams());
    FOwner.FPrivateKeyAlgorithms.push_back(Info.GetPrivateKeyAlgorithm());
  }

  TOmPKCS12Message& FOwner;
  std::vector<TSecureBytes> FBMPForms;
  TSecureBytes FPBES2Password;
  size_t FBagCount = 0;
  // Reads FOwner in its initialiser, so FOwner has to stay declared above it: members are
  // initialised in declaration order.
  int64_t FWorkLeft = FOwner.FMaxTotalIterations;
};

TOmPKCS12Message::~TOmPKCS12Message() = default;

// Drops the results of a load only. The password, the iteration limit and the workaround flag
// stay, so the same object can load another file.
void TOmPKCS12Message::Clear() {
  FCertificates.clear();
  FCRLs.clear();
  FPrivateKeys.clear();
  FPrivateKeyParams.clear();
  FPrivateKeyAlgorithms.clear();
  FDigestAlgorithm.clear();
  FDigestAlgorithmParams.clear();
  FDigest.clear();
  FSalt.clear();
  FIterations = 0;
}

int TOmPKCS12Message::LoadFromBuffer(TByteSpan ABuffer) {
  Clear();
  if (ABuffer.empty()) return ZQ_PKCS12_ERROR_INVALID_ASN_DATA;
  try {
    // The loader is a temporary, so its password forms are gone as soon as this statement ends.
    TLoader(*this).Run(ABuffer);
    return 0;
  } catch (const TPKCS12Failure& AFailure) {
    Clear();
    return AFailure.Code;
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    Clear();
    return ZQ_PKCS12_ERROR_INTERNAL_ERROR;
  }
}

// Returns the first match in load order; the index is valid in all three key lists. An index past
// the certificates gives -1, the same as no match.
int TOmPKCS12Message::FindKeyForCertificate(size_t ACertIndex) const {
  if (ACertIndex >= FCertificates.size()) return -1;
  for (size_t I = 0; I < FPrivateKeys.size(); ++I)
    if (PrivateKeyMatchesCertificate(FCertificates[ACertIndex], FPrivateKeyAlgorithms[I],
                                     {FPrivateKeys[I].data(), FPrivateKeys[I].size()}))
      return static_cast<int>(I);
  return -1;
}

} // namespace zq
