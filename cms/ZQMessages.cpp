/*
 * Creates and verifies CMS (PKCS#7) SignedData messages in memory. On the signing side each Sign
 * overload ends in DoSign, which digests the content into FDataHash and then has BuildMessage add
 * one SignerInfo for each stored certificate that has a private key. CalculateEstimatedSize runs
 * the same BuildMessage with placeholder signatures, so a change to the layout reaches both the
 * estimate and the real message. On the verifying side the entry points differ only in where the
 * content digest comes from; Run loads the message and VerifySigner judges each signer by itself.
 * Result codes are returned, and the text and codes of the last failure stay in the shared error
 * fields until the next operation clears them.
 */
#include "cms/ZQMessages.h"

#include <algorithm>
#include <chrono>

#include "asn1/ZQASN1.h"
#include "cms/internal/ZQCMSDER.h"
#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"
#include "crypto/ZQCryptoProvManager.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/ZQPublicKeyCrypto.h"
#include "pki/ZQAlgorithmIdentifier.h"
#include "pki/ZQCertSignature.h"

namespace zq {

namespace {

// Octets reserved per SignerInfo for an unsigned-attribute hook that names no size (a signature
// timestamp token with its certificates), and once per message.
constexpr int64_t CHookReservePerSigner = 4096;
constexpr int64_t CHookReserve = 2048;
// Added by Sign to the estimate (the two-call protocol's margin).
constexpr int64_t CSignMargin = 128;

// The current UTC time as a count of days, with the time of day as the fraction. The Unix epoch
// maps to 25569.0, so noon on 1 January 1970 gives 25569.5.
double NowUTC() {
  using namespace std::chrono;
  const auto Ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return 25569.0 + static_cast<double>(Ms) / 86400000.0;
}

// Octets in a digest, 32 for a 256-bit one. An algorithm without a known size gives 0, which
// callers must treat as unsupported and not as a length.
int DigestSize(int32_t AHashAlgorithm) {
  const int Bits = GetDigestSizeBits(AHashAlgorithm);
  return Bits > 0 ? Bits / 8 : 0;
}

// One list serves both directions: ComputeDataHash refuses to sign with a digest that is not here,
// and VerifySigner refuses to check one, also for the certificate hash inside
// signingCertificateV2.
bool IsSupportedDigest(int32_t AHashAlgorithm) {
  switch (AHashAlgorithm) {
  case ZQ_ALGORITHM_DGST_SHA1:
  case ZQ_ALGORITHM_DGST_SHA224:
  case ZQ_ALGORITHM_DGST_SHA256:
  case ZQ_ALGORITHM_DGST_SHA384:
  case ZQ_ALGORITHM_DGST_SHA512:
  case ZQ_ALGORITHM_DGST_MD5:
  case ZQ_ALGORITHM_DGST_MD2:
  case ZQ_ALGORITHM_DGST_RIPEMD160:
    return true;
  default:
    return false;
  }
}

// The longest DER ECDSA-Sig-Value of a key whose order has ABits bits: both integers one
// octet longer than the order (a sign octet).
size_t MaxECDSASignatureLength(int ABits) {
  // Tag, length octet, value and sign octet. For 256 bits this is 2 + 32 + 1 = 35, the body is 70
  // and the result 72. For 521 bits the value takes 66 octets, the integer 69 and the body 138,
  // which needs a second length octet, so the result is 141.
  const size_t Integer = 2 + size_t(ABits + 7) / 8 + 1;
  const size_t Body = 2 * (Integer + (Integer - 2 >= 128 ? 1 : 0));
  return 2 + Body + (Body >= 128 ? 1 : 0);
}

bool IsRSAKey(int32_t AAlgorithm) {
  return AAlgorithm == ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION || AAlgorithm == ZQ_CERT_ALGORITHM_ID_RSAPSS;
}

// Whether the certificate's SubjectPublicKeyInfo algorithm carries parameters other than NULL
// (for id-RSASSA-PSS: restrictions on the parameters the key signs with, RFC 4055 §1.2).
bool HasKeyParameters(const TOmX509Certificate& ACertificate) {
  // Field 0 of the SubjectPublicKeyInfo is the AlgorithmIdentifier, and field 1 of that holds the
  // parameters. A structure that does not parse this far counts as having none.
  const TBytes& SPKI = ACertificate.GetFullPublicKeyInfo();
  TOmASN1ConstrainedTag Root;
  if (Root.LoadFromBufferSingle(SPKI.data(), static_cast<int64_t>(SPKI.size())) < 0) return false;
  const auto* Info = cmsder::Constructed(Root.GetField(0), ZQ_ASN1_SEQUENCE);
  const auto* AlgId = Info ? cmsder::Constructed(Info->GetField(0), ZQ_ASN1_SEQUENCE) : nullptr;
  return AlgId && AlgId->Count() > 1 && AlgId->GetField(1)->GetTagId() != ZQ_ASN1_NULL;
}

// The modulus length in octets (the length of every RSA signature value of the key).
size_t ModulusLength(const TOmX509Certificate& ACertificate) {
  // The trimming drops a leading sign octet, so a 2048-bit key gives 256 and not 257. Without
  // readable RSA parameters the answer is 512, the length for a 4096-bit key; it only sizes the
  // placeholder signature.
  TBytes Modulus, Exponent;
  if (!ACertificate.GetRSAParams(Modulus, Exponent)) return 512;
  return TrimLeadingZeros(Modulus).size();
}

// SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2, policies ... OPTIONAL }
// ESSCertIDv2 ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier DEFAULT {algorithm id-sha256},
//   certHash Hash, issuerSerial IssuerSerial OPTIONAL }
// IssuerSerial ::= SEQUENCE { issuer GeneralNames, serialNumber CertificateSerialNumber }
// (RFC 5035 §3; RFC 5035 §4 recommends issuerSerial; DER leaves out the default algorithm.)
TBytes SigningCertificateV2(const TOmX509Certificate& ACertificate, int32_t AHashAlgorithm) {
  // The hash covers the whole encoded certificate. VerifySigner recomputes it in the same way, so
  // the two must change together.
  TBytes Name, Serial;
  cmsder::IssuerAndSerialOf(ACertificate, Name, Serial);
  const TBytes Hash = TOmHashFunction::Hash(AHashAlgorithm, ACertificate.GetCertificateBinary().data(),
                                            ACertificate.GetCertificateSize());
  std::vector<TBytes> CertID;
  if (AHashAlgorithm != ZQ_ALGORITHM_DGST_SHA256)
    CertID.push_back(SaveAlgorithmIdentifier(GetOIDByHashAlgorithm(AHashAlgorithm), {}, true));
  CertID.push_back(WriteOctetString(Hash));
  // Name is already a complete encoding, so the context tag is wrapped around it and does not
  // replace its own tag.
  const TBytes GeneralNames = WriteArraySequence({WritePrimitive(0xA4, Name)}); // directoryName [4]
  CertID.push_back(WriteArraySequence({GeneralNames, WritePrimitive(0x02, Serial)}));
  // From the inside out the three sequences are the ESSCertIDv2, the certs list with this one
  // entry, and SigningCertificateV2 itself, written without policies.
  return WriteArraySequence({WriteArraySequence({WriteArraySequence(CertID)})});
}

} // namespace

// ---- TOmMessageProcessor ----

void TOmMessageProcessor::ClearErrorInfo() {
  FErrorInfo.clear();
  FErrorInfoCode = 0;
  FErrorInfoSupplCode = 0;
}

// Returns ACode unchanged so that a caller can record the fault and leave in one statement. The
// two numeric codes are set only when the exception is an EFerrotypeError.
int TOmMessageProcessor::Fail(int ACode, const std::exception& AError) {
  FErrorInfo = AError.what();
  if (const auto* E = dynamic_cast<const EFerrotypeError*>(&AError)) {
    FErrorInfoCode = E->GetErrorCode();
    FErrorInfoSupplCode = E->GetSupplErrorCode();
  }
  return ACode;
}

// Sets the text alone; the numeric codes keep what the last clearing or the last exception left in
// them.
int TOmMessageProcessor::Fail(int ACode, std::string AInfo) {
  FErrorInfo = std::move(AInfo);
  return ACode;
}

TOmCustomCryptoProviderManager& TOmMessageProcessor::Manager() const {
  return FCryptoProviderManager ? *FCryptoProviderManager : DefaultCryptoProviderManager();
}

// ---- TOmMessageSigner ----

// The public key of the last signing certificate, made from its SubjectPublicKeyInfo (the
// precomputation for a modulus is kept while the certificate's key stays the same).
struct TOmMessageSigner::TSignerKey {
  // The cache key: the encoded SubjectPublicKeyInfo from which Key was made.
  TBytes Info;
  std::unique_ptr<TOmRSAKeyMaterial> Key;
};

// Holds one entry, so signers with different RSA keys replace each other's. The returned reference
// is good only until a call with another key.
TOmRSAKeyMaterial& TOmMessageSigner::VerificationKey(const TOmX509Certificate& ACertificate) {
  const TBytes& Info = ACertificate.GetFullPublicKeyInfo();
  if (!FVerificationKey || FVerificationKey->Info != Info) {
    auto Entry = std::make_unique<TSignerKey>();
    // The key is made before the entry is installed, so an exception here leaves the earlier entry
    // whole.
    Entry->Key = CertificateRSAPublicKey(ACertificate);
    Entry->Info = Info;
    FVerificationKey = std::move(Entry);
  }
  return *FVerificationKey->Key;
}

TOmMessageSigner::TOmMessageSigner() : FContentType(OID_PKCS7_DATA()) {}

TOmMessageSigner::~TOmMessageSigner() = default;

// Both buffer forms of Sign ask this first. A yes also proves that FCertStorage is not null, which
// FillCertificates and BuildMessage rely on without checking.
bool TOmMessageSigner::HasSigningCertificate() {
  if (!FCertStorage) return false;
  for (int I = 0; I < FCertStorage->GetCount(); ++I)
    if (FCertStorage->GetCertificate(I)->PrivateKeyExists()) return true;
  return false;
}

// Meant to be called twice: with a null or short buffer it puts the needed size in AOutSize and
// signs nothing, and with a large enough one it signs and sets AOutSize to the real length. The
// buffer must hold the full estimate even if the message would turn out shorter.
int TOmMessageSigner::Sign(const void* AInBuffer, size_t AInSize, void* AOutBuffer, size_t& AOutSize,
                           bool ADetached) {
  ClearErrorInfo();
  if (FSignatureType != mstPublicKey) return ZQ_MESSAGE_ERROR_UNSUPPORTED_SIGNATURE_TYPE;
  if (!HasSigningCertificate()) return ZQ_MESSAGE_ERROR_NO_CERTIFICATE;
  const int64_t Required = CalculateEstimatedSize(static_cast<int64_t>(AInSize), ADetached) + CSignMargin;
  if (!AOutBuffer || static_cast<int64_t>(AOutSize) < Required) {
    AOutSize = static_cast<size_t>(Required);
    return ZQ_MESSAGE_ERROR_BUFFER_TOO_SMALL;
  }
  TBytes Output;
  // A null input is signed as empty content, whatever AInSize says.
  const int Result =
      DoSign(TByteSpan(static_cast<const uint8_t*>(AInBuffer), AInBuffer ? AInSize : 0), ADetached, Output);
  if (Result != 0) return Result;
  // The estimate can be exceeded, for instance when the unsigned-attribute hook adds more than was
  // reserved. By now the keys have been used and the hook has run, so a retry with the larger size
  // signs again.
  if (Output.size() > AOutSize) {
    AOutSize = Output.size();
    return ZQ_MESSAGE_ERROR_BUFFER_TOO_SMALL;
  }
  std::copy(Output.begin(), Output.end(), static_cast<uint8_t*>(AOutBuffer));
  AOutSize = Output.size();
  return 0;
}

// Needs no estimate, since the vector takes the length of the result. AOutput is emptied before
// signing, so it stays empty on failure, and AInput must not be a view of it.
int TOmMessageSigner::Sign(TByteSpan AInput, TBytes& AOutput, bool ADetached) {
  ClearErrorInfo();
  if (FSignatureType != mstPublicKey) return ZQ_MESSAGE_ERROR_UNSUPPORTED_SIGNATURE_TYPE;
  if (!HasSigningCertificate()) return ZQ_MESSAGE_ERROR_NO_CERTIFICATE;
  AOutput.clear();
  return DoSign(AInput, ADetached, AOutput);
}

// A count of zero or less means the rest of the stream, and a larger count is cut to what is left.
// With 100 octets and the position at 40, counts of 0 and 80 both give 60, and 10 gives 10. The
// content is held in memory whole.
int TOmMessageSigner::Sign(TStream& AInStream, TStream& AOutStream, bool ADetached, int64_t AInCount) {
  const int64_t Left = std::max<int64_t>(0, AInStream.GetSize() - AInStream.GetPosition());
  const int64_t Count = AInCount > 0 ? std::min(AInCount, Left) : Left;
  TBytes Input(static_cast<size_t>(Count));
  // A short read shrinks the input, so the zeros that filled the vector are not signed as content.
  Input.resize(AInStream.Read(Input.data(), Input.size()));
  TBytes Output;
  const int Result = Sign(Input, Output, ADetached);
  // The output stream is written only after success, so a failure leaves no partial message in it.
  if (Result == 0) AOutStream.Write(Output.data(), Output.size());
  return Result;
}

// Sets FDataHash, which must be in place before BuildMessage runs: it becomes the messageDigest
// attribute, or is signed directly when there are no signed attributes.
int TOmMessageSigner::ComputeDataHash(TByteSpan AInput) {
  FDataHash.clear();
  const int Size = DigestSize(FAlgorithm);
  if (!IsSupportedDigest(FAlgorithm) || Size == 0)
    return Fail(ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM, Format("Unsupported algorithm: %d", FAlgorithm));
  if (FInputIsHash) {
    // The digest of the content, computed by the caller: it must be a digest of HashAlgorithm.
    if (AInput.empty()) return Fail(ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM, "No digest to sign");
    // With SHA-256 exactly 32 octets are accepted. The check catches a caller who passes the
    // content itself, or a digest of another algorithm, unless its length happens to be the same.
    if (AInput.size() != static_cast<size_t>(Size))
      return Fail(ZQ_MESSAGE_ERROR_INVALID_DIGEST,
                  Format("The digest has %d octets; the hash algorithm gives %d",
                         static_cast<int>(AInput.size()), Size));
    FDataHash.assign(AInput.begin(), AInput.end());
    return 0;
  }
  try {
    TOmHashFunction Hash(FAlgorithm, nullptr, FCryptoProviderManager, nullptr);
    Hash.Update(AInput);
    FDataHash = Hash.Finish();
  } catch (const EOmNonCatchableError&) {
    // This kind goes on to the caller as it is. Its handler stands before the one for
    // EFerrotypeError, which turns what it catches into a result code; the try blocks below keep
    // the same order.
    throw;
  } catch (const EFerrotypeError& E) {
    return Fail(ZQ_MESSAGE_ERROR_DIGEST_CALCULATION_FAILED, E);
  }
  if (FDataHash.size() != static_cast<size_t>(Size))
    return Fail(ZQ_MESSAGE_ERROR_DIGEST_CALCULATION_FAILED, "The hash function gave no digest");
  return 0;
}

// Works on one signer's own copy of the attributes, because signingCertificateV2 depends on the
// certificate. It must be finished before FillSigner, which signs the encoding of this list.
int TOmMessageSigner::PrepareAttributes(TOmPKCS7Attributes& AAttributes,
                                        const TOmX509Certificate& ACertificate) {
  if (FSigningCertificateV2) {
    // An earlier value is removed first, so that the attribute occurs once and names this signer's
    // certificate.
    const int Old = AAttributes.FindAttribute(OID_ATTR_SIGNING_CERTIFICATE_V2());
    if (Old >= 0) AAttributes.Remove(Old);
    try {
      AAttributes.Add(OID_ATTR_SIGNING_CERTIFICATE_V2(), {SigningCertificateV2(ACertificate, FAlgorithm)});
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError& E) {
      return Fail(ZQ_MESSAGE_ERROR_INTERNAL_ERROR, E);
    }
  }
  // With no attributes the content digest is signed directly. The test comes after
  // signingCertificateV2 is added, so that option alone is enough to bring in the two mandatory
  // attributes.
  if (AAttributes.GetCount() == 0) return 0;
  // RFC 5652 §5.3: signed attributes MUST include a content-type attribute with the
  // eContentType, and a message-digest attribute with the digest of the content.
  const int Type = AAttributes.FindAttribute(OID_ATTR_CONTENT_TYPE());
  // A content-type supplied by the caller is kept as it is, while a message-digest is overwritten
  // below with the digest just computed.
  if (Type < 0) AAttributes.Add(OID_ATTR_CONTENT_TYPE(), {WriteOID(FContentType)});
  const int Digest = AAttributes.FindAttribute(OID_ATTR_MESSAGE_DIGEST());
  if (Digest < 0)
    AAttributes.Add(OID_ATTR_MESSAGE_DIGEST(), {WriteOctetString(FDataHash)});
  else
    AAttributes.SetValues(Digest, {WriteOctetString(FDataHash)});
  // DER orders the members of a SET OF by their encodings. As the signature covers these octets,
  // sorting has to come after the last change to the list.
  AAttributes.SortLexicographically();
  return 0;
}

void TOmMessageSigner::FillCertificates(TOmPKCS7SignedData& ASignedData) {
  if (!FIncludeCertificates) return;
  // The certificates are written from their encodings as stored (each once, storage order);
  // nothing needs them parsed again.
  std::vector<TByteSpan> Certs;
  // Certs holds views and not copies, so the certificates must outlive the loop that appends them
  // to Field. Duplicates are found by comparing whole encodings, which lets a certificate that is
  // both in the storage and in its chain be written once.
  const auto AddOnce = [&Certs](const TOmX509Certificate& ACert) {
    const TByteSpan DER = ACert.GetCertificateBinary();
    if (DER.empty()) return;
    for (const TByteSpan& C : Certs)
      if (EqualBytes(C, DER)) return;
    Certs.push_back(DER);
  };
  for (int I = 0; I < FCertStorage->GetCount(); ++I) AddOnce(*FCertStorage->GetCertificate(I));
  // Declared at function level so that a chain built here lives until its encodings have been
  // copied into Field.
  std::unique_ptr<TOmX509CertificateChain> Built;
  // The chain is added only for a storage of exactly one certificate; with more, just the
  // storage's own contents are written.
  if (FIncludeChain && FCertStorage->GetCount() == 1) {
    // The chain the storage's certificate belongs to (a PKCS#12 file's), else the one the
    // storage can build.
    const TOmX509CertificateChain* Chain = FCertStorage->GetCertificate(0)->GetChain();
    if (!Chain) {
      Built = FCertStorage->BuildChain(0);
      Chain = Built.get();
    }
    for (int I = 0; Chain && I < Chain->GetCount(); ++I)
      if (const TOmX509Certificate* Member = Chain->GetCertificate(I)) AddOnce(*Member);
  }
  if (Certs.empty()) return;
  TBytes Field;
  for (const TByteSpan& C : Certs) Append(Field, C);
  ASignedData.SetEncodedCertificates(WritePrimitive(ZQ_ASN1_A0, Field));
  ASignedData.SetPreserveCachedElements(true);
}

// Fills one SignerInfo from start to end: identity, digest algorithm, attributes, signature
// algorithm, then the signature. With APlaceholder it stops before touching the private key. On
// failure the signer is left partly filled, and BuildMessage then gives up the whole message.
int TOmMessageSigner::FillSigner(TOmPKCS7Signer& ASigner, const TOmX509Certificate& ACertificate,
                                 const TOmPKCS7Attributes& AAttrs, bool APlaceholder) {
  ASigner.Reset();
  try {
    ASigner.GetIssuer().SetFromCertificate(ACertificate);
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError& E) {
    return Fail(ZQ_MESSAGE_ERROR_INTERNAL_ERROR, E);
  }
  ASigner.SetDigestAlgorithm(GetOIDByHashAlgorithm(FAlgorithm));
  AAttrs.Copy(ASigner.GetAuthenticatedAttributes());
  FUAttributes.Copy(ASigner.GetUnauthenticatedAttributes());
  // Has to follow the attribute copy, since the encoding read back further down is what gets
  // hashed and signed.
  ASigner.RecalculateAuthenticatedAttributes(false);

  const int32_t KeyAlgorithm = ACertificate.GetPublicKeyAlgorithm();
  const bool EC = KeyAlgorithm == ZQ_CERT_ALGORITHM_EC;
  if (!IsRSAKey(KeyAlgorithm) && !EC)
    return Fail(ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM,
                Format("Unsupported key algorithm: %d", KeyAlgorithm));
  // PSS is used when the caller asks for it, and also without being asked when the certificate's
  // key is marked for RSASSA-PSS only.
  const bool PSS = !EC && (FUsePSS || KeyAlgorithm == ZQ_CERT_ALGORITHM_ID_RSAPSS);
  // Chosen once, so that each later fault of the key operation reports the code for its kind of
  // key.
  const int Failure = EC    ? ZQ_MESSAGE_ERROR_KEYOP_FAILED_EC
                      : PSS ? ZQ_MESSAGE_ERROR_KEYOP_FAILED_RSA_PSS
                            : ZQ_MESSAGE_ERROR_KEYOP_FAILED_RSA;
  TZQSignatureScheme Scheme;
  Scheme.EC = EC;
  Scheme.PSS = PSS;
  Scheme.Hash = FAlgorithm;
  if (EC) {
    // The signature algorithm names the digest (ecdsa-with-SHA256 …), never id-ecPublicKey,
    // and has no parameters (RFC 5758 §3.2, RFC 5753 §2.1.1).
    int32_t SigAlg = GetSigAlgorithmByHashAlgorithm(ZQ_CERT_ALGORITHM_EC, FAlgorithm);
    if (!TOmECDSAPublicKeyCrypto::IsAlgorithmSupported(SigAlg)) SigAlg = ZQ_CERT_ALGORITHM_SHA1_ECDSA;
    ASigner.SetDigestEncryptionAlgorithm(GetOIDBySigAlgorithm(SigAlg));
    ASigner.SetWriteNullInDigestEncryptionAlgID(false);
  } else if (PSS) {
    // RFC 4056 §3: the PSS digest is the SignerInfo's digest, MGF1 uses the same digest, and the
    // salt is as long as the digest. A key restricted to other PSS parameters cannot sign here.
    TOmRSAPSSAlgorithmIdentifier Params;
    Params.SetForNewSignature(FAlgorithm);
    const auto* CertParams =
        dynamic_cast<const TOmRSAPSSAlgorithmIdentifier*>(ACertificate.GetPublicKeyAlgorithmIdentifier());
    // Absent or NULL parameters leave the key unrestricted, so the hashes are compared only when
    // HasKeyParameters finds some. A key bound to SHA-256 is refused here when FAlgorithm is
    // SHA-512.
    if (KeyAlgorithm == ZQ_CERT_ALGORITHM_ID_RSAPSS && CertParams && HasKeyParameters(ACertificate) &&
        CertParams->GetHashAlgorithm() != FAlgorithm)
      return Fail(Failure, "The key's RSASSA-PSS parameters name another hash algorithm");
    Scheme.SaltSize = Params.GetSaltSize();
    ASigner.SetDigestEncryptionAlgorithm(GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSAPSS));
    ASigner.SetDigestEncryptionAlgorithmParams(Params.WriteParameters());
  } else {
    // By default the plain rsaEncryption identifier is written and the digest is named only by the
    // SignerInfo; a caller can set another identifier.
    ASigner.SetDigestEncryptionAlgorithm(FDigestEncryptionAlgorithm.empty()
                                             ? GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION)
                                             : FDigestEncryptionAlgorithm);
  }

  if (APlaceholder) {
    // Only the length matters here: 256 octets for a 2048-bit RSA key and 72 for a 256-bit EC key.
    // A real ECDSA signature can be shorter, which makes the estimate an upper bound for it.
    ASigner.SetEncryptedDigest(TBytes(
        EC ? MaxECDSASignatureLength(ACertificate.GetPublicKeySize()) : ModulusLength(ACertificate), 0xFF));
    return 0;
  }

  // The octets to sign: the digest of the DER SET OF signed attributes, or the content digest
  // when there are none (RFC 5652 §5.4).
  TBytes ToSign = FDataHash;
  const TBytes& Plain = ASigner.GetAuthenticatedAttributesPlain();
  if (!Plain.empty()) {
    try {
      TOmHashFunction Hash(FAlgorithm, nullptr, FCryptoProviderManager, nullptr);
      Hash.Update(Plain);
      ToSign = Hash.Finish();
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError& E) {
      return Fail(ZQ_MESSAGE_ERROR_DIGEST_CALCULATION_FAILED, E);
    }
  }
  // Holds for both sources of ToSign, so no key is given a digest whose length disagrees with the
  // algorithm named in the message.
  if (ToSign.size() != static_cast<size_t>(DigestSize(FAlgorithm)))
    return Fail(ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM, "No digest to sign");

  TBytes Signature;
  try {
    // The certificate's own key material: the key stays in the provider that holds it (a
    // system store or a token signs there), and its precomputed values serve every signature.
    if (EC) {
      // The certificate keeps ownership of the key material. The cast gives null if there is none
      // or if it is of another kind, and that is reported as a failed key operation.
      auto* Key = dynamic_cast<TOmECKeyMaterial*>(ACertificate.GetKeyMaterial());
      if (!Key) return Fail(Failure, "The certificate has no EC key");
      TOmECDSAPublicKeyCrypto Crypto(FCryptoProviderManager, nullptr);
      Crypto.SetKeyMaterial(Key);
      // ToSign is a digest already; hashing it again would produce a signature that fails the
      // check below.
      Crypto.SetInputIsHash(true);
      Crypto.SetHashAlgorithm(FAlgorithm);
      Signature = Crypto.SignDetached(ToSign);
    } else {
      auto* Key = dynamic_cast<TOmRSAKeyMaterial*>(ACertificate.GetKeyMaterial());
      if (!Key) return Fail(Failure, "The certificate has no RSA key");
      // The same Scheme, with its hash and salt length, configures both this signature and its
      // verification below, so the two cannot drift apart.
      auto Crypto = MakeRSASignatureCrypto(Scheme, FCryptoProviderManager);
      Crypto->SetKeyMaterial(Key);
      Signature = Crypto->SignDetached(ToSign);
    }
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError& E) {
    return Fail(Failure, E);
  }
  if (Signature.empty()) return Fail(Failure, "The key produced an empty signature");
  // A signature that does not verify with the certificate's public key (a key that belongs to
  // another certificate, a faulty provider) is never embedded.
  try {
    // RSA goes through the cached VerificationKey, so repeated signing with one certificate does
    // not rebuild the public key; EC takes it from the certificate each time.
    const TZQPublicKeyVerificationResult Check =
        EC ? VerifyDigestWithCertificate(ACertificate, Scheme, ToSign, Signature)
           : VerifyRSADigest(Scheme, VerificationKey(ACertificate), ToSign, Signature);
    if (Check != pkvrSuccess)
      return Fail(Failure, "The signature does not verify with the certificate's public key");
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError& E) {
    return Fail(Failure, E);
  }
  ASigner.SetEncryptedDigest(Signature);
  return 0;
}

// Serves both real signing and the size estimate. A failure is reported in AResult with an empty
// return value, and exceptions are left to the two callers. AMessage is set before anything can
// fail, so the estimate can count the signers added up to that point.
TBytes TOmMessageSigner::BuildMessage(std::unique_ptr<TOmPKCS7Message>& AMessage, TByteSpan AContent,
                                      bool ADetached, bool APlaceholder, int& AResult) {
  AResult = 0;
  AMessage = std::make_unique<TOmPKCS7Message>();
  AMessage->SetContentType(ctSignedData);
  AMessage->SetUseUndefSize(FUseUndefSize);
  AMessage->SetUseImplicitContent(FSigningOptions.count(soUseImplicitContent) != 0);
  AMessage->SetNoOuterContentInfo(FSigningOptions.count(soNoOuterContentInfo) != 0);
  TOmPKCS7SignedData& Data = AMessage->GetSignedData();
  // RFC 5652 §5.1: version 3 when eContentType is other than id-data.
  Data.SetVersion(EqualBytes(FContentType, OID_PKCS7_DATA()) ? 1 : 3);
  FillCertificates(Data);
  Data.SetContentType(FContentType);
  // For a detached signature the message carries no content, only its digest by way of the signer.
  if (!ADetached) Data.SetContent(AContent);

  // The caller's attributes with the signing time (one signingTime, RFC 5652 §11.3: a second
  // Sign replaces the value rather than adding another attribute). The encoding follows the
  // date as §11.3 requires, whatever soUseGeneralizedTimeFormat says: a GeneralizedTime before
  // 2050 is not a valid signingTime.
  if (FSigningOptions.count(soInsertSigningTime)) {
    // A signing time of 0 means now. The value goes into FAAttributes itself and so stays there
    // after signing; the estimate undoes this with its saved copy.
    const TBytes Value = WriteSigningTime(FSigningTime != 0 ? FSigningTime : NowUTC());
    const int Old = FAAttributes.FindAttribute(OID_ATTR_SIGNING_TIME());
    if (Old >= 0)
      FAAttributes.SetValues(Old, {Value});
    else
      FAAttributes.Add(OID_ATTR_SIGNING_TIME(), {Value});
  }
  // An empty list is left empty, because adding a digest would create signed attributes that were
  // not asked for. The signing time is inserted earlier, so it counts towards the list here.
  if (FSigningOptions.count(soInsertMessageDigests) && FAAttributes.GetCount() > 0) {
    const int Digest = FAAttributes.FindAttribute(OID_ATTR_MESSAGE_DIGEST());
    if (Digest >= 0)
      FAAttributes.SetValues(Digest, {WriteOctetString(FDataHash)});
    else
      FAAttributes.Add(OID_ATTR_MESSAGE_DIGEST(), {WriteOctetString(FDataHash)});
  }

  // Each certificate with a private key becomes a signer, in storage order; the others serve only
  // as certificates to include.
  for (int I = 0; I < FCertStorage->GetCount(); ++I) {
    const TOmX509Certificate& Cert = *FCertStorage->GetCertificate(I);
    if (!Cert.PrivateKeyExists()) continue;
    // A fresh copy for each signer keeps one certificate's signingCertificateV2 out of the next
    // signer's attributes.
    TOmPKCS7Attributes Attrs;
    FAAttributes.Copy(Attrs);
    if ((AResult = PrepareAttributes(Attrs, Cert)) != 0) return {};
    TOmPKCS7Signer& Signer = *Data.GetSigner(Data.AddSigner());
    if ((AResult = FillSigner(Signer, Cert, Attrs, APlaceholder)) != 0) return {};
    // The hook runs after the signature is in place, so it can work on the signature value, and
    // what it adds is not covered by that signature. The estimate does not call it and reserves
    // room instead.
    if (APlaceholder || !FOnUnsignedAttributes) continue;
    // Kept so that a hook which fails halfway can be undone when soIgnoreTimestampFailure lets
    // signing go on.
    TOmPKCS7Attributes Before;
    Signer.GetUnauthenticatedAttributes().Copy(Before);
    int HookResult = 0;
    try {
      HookResult = FOnUnsignedAttributes(Signer, Signer.GetUnauthenticatedAttributes());
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError& E) {
      HookResult = Fail(ZQ_MESSAGE_ERROR_TIMESTAMPING_FAILED, E);
    }
    if (HookResult != 0) {
      // With the option set, signing can still return 0 while the error text of a hook that threw
      // remains for the caller to read.
      if (!FSigningOptions.count(soIgnoreTimestampFailure)) {
        AResult = HookResult;
        return {};
      }
      Before.Copy(Signer.GetUnauthenticatedAttributes());
    }
  }
  if (Data.GetSignerCount() == 0) {
    AResult = ZQ_MESSAGE_ERROR_NO_CERTIFICATE;
    return {};
  }
  return AMessage->SaveToBytes();
}

int TOmMessageSigner::DoSign(TByteSpan AInput, bool ADetached, TBytes& AOutput) {
  // A digest can only give a detached signature, because there is no content to embed.
  if (FInputIsHash && !ADetached) return ZQ_MESSAGE_ERROR_DATA_NOT_AVAILABLE;
  if (int R = ComputeDataHash(AInput)) return R;
  std::unique_ptr<TOmPKCS7Message> Message;
  int Result = 0;
  TBytes Output;
  try {
    Output = BuildMessage(Message, AInput, ADetached, false, Result);
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError& E) {
    return Fail(ZQ_MESSAGE_ERROR_SIGNING_FAILED, E);
  }
  if (Result != 0) return Result;
  // The output and the last message are replaced only now, so a failed attempt leaves the earlier
  // FLastMessage as it was.
  AOutput = std::move(Output);
  FLastMessage = std::move(Message);
  return 0;
}

// Estimates the size of the finished message without using a private key. It does build a full
// message with zero-filled content of the given length, so for embedded content the cost in memory
// grows with the input.
int64_t TOmMessageSigner::CalculateEstimatedSize(int64_t AInputSize, bool ADetached) {
  if (!FCertStorage) return 0;
  // A message built like the real one, with placeholder signatures as long as the keys'; the
  // caller's attribute lists are left as they are.
  TOmPKCS7Attributes Saved;
  FAAttributes.Copy(Saved);
  // BuildMessage reads FDataHash, and the estimate may run before any digest exists. A zero digest
  // of the right length stands in, since only its size counts, and the real value is put back
  // afterwards.
  const TBytes SavedHash = FDataHash;
  const int Size = std::max(DigestSize(FAlgorithm), 1);
  if (FDataHash.size() != static_cast<size_t>(Size)) FDataHash.assign(static_cast<size_t>(Size), 0);
  const TBytes Content =
      ADetached || FInputIsHash ? TBytes() : TBytes(static_cast<size_t>(std::max<int64_t>(AInputSize, 0)), 0);
  std::unique_ptr<TOmPKCS7Message> Message;
  int Result = 0;
  int64_t Estimate = 0;
  try {
    Estimate = static_cast<int64_t>(BuildMessage(Message, Content, ADetached, true, Result).size());
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    Result = ZQ_MESSAGE_ERROR_INTERNAL_ERROR;
  }
  // Reached after success and after a caught failure alike, so the inserted signing time and
  // digest do not stay in the caller's list.
  Saved.Copy(FAAttributes);
  FDataHash = SavedHash;
  const int Signers = Message ? Message->GetSignedData().GetSignerCount() : 0;
  if (Result != 0 || Estimate == 0) Estimate = 16384; // signing will report the fault itself
  if (FOnUnsignedAttributes) {
    // A reserve named by the caller is counted per signer: 5000 with two signers adds 10000.
    // Without one, two signers add 4096 * 2 + 2048 = 10240.
    Estimate += FUnsignedAttributesReserve > 0 ? int64_t{FUnsignedAttributesReserve} * Signers
                                               : CHookReservePerSigner * Signers + CHookReserve;
  }
  return Estimate + FExtraSpace;
}

// ---- TOmMessageVerifier ----

TOmMessageVerifier::TOmMessageVerifier() : FMessage(std::make_unique<TOmPKCS7Message>()) {}

TOmMessageVerifier::~TOmMessageVerifier() = default;

// Empty detached content counts as none given, and the message must then carry its own content or
// the result is ZQ_MESSAGE_ERROR_DATA_NOT_AVAILABLE.
int TOmMessageVerifier::Verify(TByteSpan AMessage, TByteSpan ADetachedContent) {
  const TBytes Detached(ADetachedContent.begin(), ADetachedContent.end());
  const bool HaveDetached = !ADetachedContent.empty();
  // Called back from VerifySigner once Run has loaded the message, with the algorithm of the
  // signer in hand, so signers with different digests each get their own.
  const TDigestFunc DigestOf = [this, Detached, HaveDetached](int32_t AHash) -> TBytes {
    const TOmPKCS7SignedData& Data = FMessage->GetSignedData();
    if (!Data.GetHasContent() && !HaveDetached) return {};
    TOmHashFunction Hash(AHash, nullptr, FCryptoProviderManager, nullptr);
    // Embedded content takes precedence: detached content passed along with such a message is not
    // hashed and not compared.
    Hash.Update(Data.GetHasContent() ? TByteSpan(Data.GetContent()) : TByteSpan(Detached));
    return Hash.Finish();
  };
  return Run(AMessage, DigestOf, !HaveDetached);
}

// The same digest is handed to each signer whatever algorithm it names, and a wrong length is
// rejected later. For signers with different algorithms use the overload that takes a function.
int TOmMessageVerifier::VerifyDigest(TByteSpan AMessage, TByteSpan ADigest) {
  const TBytes Digest(ADigest.begin(), ADigest.end());
  return Run(
      AMessage, [Digest](int32_t) { return Digest; }, false);
}

int TOmMessageVerifier::VerifyDigest(TByteSpan AMessage, const TDigestFunc& ADigestOf) {
  return Run(AMessage, ADigestOf, false);
}

// Checks all signers even after one fails and keeps one entry for each in FResults. The return
// value is the first fault in signer order, so 0 means that each of them passed.
int TOmMessageVerifier::Run(TByteSpan AMessage, const TDigestFunc& ADigestOf, bool ANeedContent) {
  ClearErrorInfo();
  FResults.clear();
  const int Load = FMessage->LoadFromBuffer(AMessage);
  if (Load == ZQ_PKCS7_ERROR_ASN_LIMIT_EXCEEDED)
    return Fail(ZQ_MESSAGE_ERROR_ASN_LIMIT_EXCEEDED, "Limits exceeded");
  if (Load != 0) return Fail(ZQ_MESSAGE_ERROR_INVALID_FORMAT, "PKCS#7 error #" + std::to_string(Load));
  if (FMessage->GetContentType() != ctSignedData) return ZQ_MESSAGE_ERROR_NO_SIGNED_DATA;
  const TOmPKCS7SignedData& Data = FMessage->GetSignedData();
  if (ANeedContent && !Data.GetHasContent()) return ZQ_MESSAGE_ERROR_DATA_NOT_AVAILABLE;
  // Without this test the loop would not run and a message that nobody signed would return 0.
  if (Data.GetSignerCount() == 0)
    return Fail(ZQ_MESSAGE_ERROR_VERIFICATION_FAILED, "The message has no signer");
  int First = 0;
  for (int I = 0; I < Data.GetSignerCount(); ++I) {
    TOmSignerVerificationResult R;
    R.SignerIndex = I;
    try {
      VerifySigner(*Data.GetSigner(I), R, ADigestOf);
    } catch (const EOmNonCatchableError&) {
      throw;
    } catch (const EFerrotypeError& E) {
      // The fault is stored for this signer only, and the loop goes on with the next.
      R.Result = Fail(ZQ_MESSAGE_ERROR_VERIFICATION_FAILED, E);
    }
    if (First == 0) First = R.Result;
    FResults.push_back(std::move(R));
  }
  return First;
}

// Fills AResult step by step. A structural fault or an unsupported algorithm ends it early, with
// the validity flags not yet set, while a digest mismatch is held back until the signature has
// been checked too.
void TOmMessageVerifier::VerifySigner(const TOmPKCS7Signer& ASigner, TOmSignerVerificationResult& AResult,
                                      const TDigestFunc& ADigestOf) {
  const TOmPKCS7SignedData& Data = FMessage->GetSignedData();
  // Recorded before any check, so that a failed result still tells which algorithms the signer
  // named.
  AResult.DigestAlgorithmOID = ASigner.GetDigestAlgorithm();
  AResult.SignatureAlgorithmOID = ASigner.GetDigestEncryptionAlgorithm();
  AResult.SignatureAlgorithmParams = ASigner.GetDigestEncryptionAlgorithmParams();
  AResult.HashAlgorithm = GetHashAlgorithmByOID(ASigner.GetDigestAlgorithm());
  AResult.SignatureAlgorithm = GetSigAlgorithmByOID(ASigner.GetDigestEncryptionAlgorithm());

  // The signer's certificate, by issuer and serial number or by subject key identifier.
  auto& Certs = const_cast<TOmMemoryCertStorage&>(Data.GetCertificates());
  // The certificates in the message are searched first, the known ones only if none of those
  // matches. The result borrows the certificate from the storage where it was found and must not
  // outlive it.
  for (int I = 0; I < Certs.GetCount() && !AResult.Certificate; ++I)
    if (ASigner.GetIssuer().Matches(*Certs.GetCertificate(I))) AResult.Certificate = Certs.GetCertificate(I);
  for (int I = 0; FKnownCertificates && I < FKnownCertificates->GetCount() && !AResult.Certificate; ++I)
    if (const TOmX509Certificate* Known = FKnownCertificates->GetCertificate(I);
        Known && ASigner.GetIssuer().Matches(*Known))
      AResult.Certificate = Known;

  const TOmPKCS7Attributes& Attrs = ASigner.GetAuthenticatedAttributes();
  AResult.HasSignedAttributes = Attrs.GetCount() > 0;
  // Returns 0 with a null value when the attribute is absent, leaving it to the caller whether
  // that is a fault. A repeated attribute, or one with no value or several, is a format error.
  const auto SingleValue = [&Attrs](TByteSpan AOID, const TBytes*& AValue) -> int {
    AValue = nullptr;
    int Found = -1;
    for (int I = 0; I < Attrs.GetCount(); ++I) {
      if (!EqualBytes(Attrs.GetAttribute(I), AOID)) continue;
      // RFC 5652 §11: one instance, one value.
      if (Found >= 0 || Attrs.GetValues(I).size() != 1) return ZQ_MESSAGE_ERROR_INVALID_FORMAT;
      Found = I;
    }
    if (Found >= 0) AValue = &Attrs.GetValues(Found)[0];
    return 0;
  };
  const TBytes* Time = nullptr;
  if (int R = SingleValue(OID_ATTR_SIGNING_TIME(), Time)) {
    AResult.Result = R;
    return;
  }
  // The signing time is optional, but one that is present and unreadable rejects the signer.
  if (Time && !ReadSigningTime(*Time, AResult.SigningTime)) {
    AResult.Result = ZQ_MESSAGE_ERROR_INVALID_FORMAT;
    return;
  }

  if (!AResult.Certificate) {
    AResult.Result = ZQ_MESSAGE_ERROR_NO_CERTIFICATE;
    return;
  }
  const int Size = DigestSize(AResult.HashAlgorithm);
  if (!IsSupportedDigest(AResult.HashAlgorithm) || Size == 0) {
    AResult.Result = ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM;
    return;
  }

  // The signature scheme: rsaEncryption or an RSA signature OID with the same digest gives
  // PKCS#1 v1.5; id-RSASSA-PSS with parameters naming the same digest (RFC 4056 §3).
  TZQSignatureScheme Scheme;
  Scheme.Hash = AResult.HashAlgorithm;
  const int32_t SigAlg = AResult.SignatureAlgorithm;
  const bool EC = AResult.Certificate->GetPublicKeyAlgorithm() == ZQ_CERT_ALGORITHM_EC;
  if (EC) {
    // ecdsa-with-<digest> naming the signer's digest; id-ecPublicKey (written by some signers)
    // leaves the digest to the SignerInfo.
    if (SigAlg != ZQ_CERT_ALGORITHM_EC && (!TOmECDSAPublicKeyCrypto::IsAlgorithmSupported(SigAlg) ||
                                           GetHashAlgorithmBySigAlgorithm(SigAlg) != AResult.HashAlgorithm)) {
      AResult.Result = ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM;
      return;
    }
  } else if (SigAlg == ZQ_CERT_ALGORITHM_ID_RSAPSS) {
    Scheme.PSS = true;
    TOmRSAPSSAlgorithmIdentifier Params;
    // The parser takes a complete AlgorithmIdentifier, so one is put together again from the
    // identifier and parameters that the signer keeps apart.
    Params.LoadFromBuffer(SaveAlgorithmIdentifier(ASigner.GetDigestEncryptionAlgorithm(),
                                                  ASigner.GetDigestEncryptionAlgorithmParams(), false));
    if (!PSSParametersUsable(Params, AResult.HashAlgorithm)) {
      AResult.Result = ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM;
      return;
    }
    // The salt length is taken from the message and not assumed equal to the digest length, as it
    // is when signing.
    Scheme.SaltSize = Params.GetSaltSize();
  } else if (SigAlg != ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION &&
             GetHashAlgorithmBySigAlgorithm(SigAlg) != AResult.HashAlgorithm) {
    AResult.Result = ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM;
    return;
  }
  if (!EC && !IsRSAKey(AResult.Certificate->GetPublicKeyAlgorithm())) {
    AResult.Result = ZQ_MESSAGE_ERROR_UNSUPPORTED_ALGORITHM;
    return;
  }

  // Asked for only after the algorithm checks, so the callback sees supported digests alone. An
  // empty answer means that the content digest is not available.
  AResult.ContentDigest = ADigestOf(AResult.HashAlgorithm);
  TBytes Signed;
  // Holds a fault in the digest or the attributes while the signature is still checked, so that
  // the result reports both.
  int DigestResult = 0;
  if (AResult.HasSignedAttributes) {
    const TBytes* Digest = nullptr;
    const TBytes* Type = nullptr;
    if (int R = SingleValue(OID_ATTR_MESSAGE_DIGEST(), Digest)) {
      AResult.Result = R;
      return;
    }
    if (int R = SingleValue(OID_ATTR_CONTENT_TYPE(), Type)) {
      AResult.Result = R;
      return;
    }
    if (!Digest) {
      AResult.Result = ZQ_MESSAGE_ERROR_DIGEST_NOT_FOUND;
      return;
    }
    // The value must be one OCTET STRING with a single length octet and nothing after it. That is
    // enough, as the longest supported digest has 64 octets; a SHA-256 value is 34 octets, 0x04
    // 0x20 and then the digest.
    if (Digest->size() < 2 || (*Digest)[0] != ZQ_ASN1_OCTETSTRING || (*Digest)[1] >= 0x80 ||
        Digest->size() != size_t{(*Digest)[1]} + 2) {
      AResult.Result = ZQ_MESSAGE_ERROR_INVALID_FORMAT;
      return;
    }
    AResult.MessageDigest.assign(Digest->begin() + 2, Digest->end());
    // A messageDigest that cannot be a digest of the signer's algorithm names no content.
    if (AResult.MessageDigest.size() != static_cast<size_t>(Size) || AResult.ContentDigest.empty())
      DigestResult = ZQ_MESSAGE_ERROR_DIGEST_NOT_FOUND;
    else if (!ConstantTimeEqual(AResult.MessageDigest, AResult.ContentDigest) ||
             AResult.MessageDigest.size() != AResult.ContentDigest.size())
      DigestResult = ZQ_MESSAGE_ERROR_INVALID_DIGEST;
    else
      AResult.MessageDigestValid = true;
    // RFC 5652 §11.1: the content-type attribute must be present and name eContentType.
    const TBytes EType = Data.GetContentType();
    // Attribute values are kept as full encodings, so the content type is encoded before it is
    // compared.
    if (DigestResult == 0 && (!Type || !EqualBytes(*Type, WriteOID(EType))))
      DigestResult = ZQ_MESSAGE_ERROR_VERIFICATION_FAILED;
    const int Ess = Attrs.FindAttribute(OID_ATTR_SIGNING_CERTIFICATE_V2());
    // The attribute is optional, but when present it must match the certificate found above. This
    // ties the signature to that exact certificate and not just to its issuer and serial number or
    // key identifier.
    if (Ess >= 0) {
      AResult.HasSigningCertificateV2 = true;
      if (DigestResult == 0 && !Attrs.GetValues(Ess).empty()) {
        // The first ESSCertIDv2 names the signing certificate (RFC 5035 §3).
        TOmASN1ConstrainedTag Root;
        const TBytes& V = Attrs.GetValues(Ess)[0];
        // Stays false unless each level parses and the hash matches, so a malformed attribute
        // fails like a wrong one.
        bool OK = false;
        if (Root.LoadFromBufferSingle(V.data(), static_cast<int64_t>(V.size())) >= 0) {
          const auto* SCV2 = cmsder::Constructed(Root.GetField(0), ZQ_ASN1_SEQUENCE);
          const auto* CertIDs = SCV2 ? cmsder::Constructed(SCV2->GetField(0), ZQ_ASN1_SEQUENCE) : nullptr;
          const auto* CertID =
              CertIDs ? cmsder::Constructed(CertIDs->GetField(0), ZQ_ASN1_SEQUENCE) : nullptr;
          if (CertID && CertID->Count() >= 1) {
            int32_t EssHash = ZQ_ALGORITHM_DGST_SHA256;
            // The position of certHash depends on the optional algorithm: it is field 0 when the
            // algorithm is left out and SHA-256 applies, and field 1 when a SEQUENCE comes first.
            int Next = 0;
            TBytes OID, Params;
            if (CertID->GetField(0)->GetTagId() == ZQ_ASN1_SEQUENCE) {
              if (ProcessAlgorithmIdentifier(*CertID->GetField(0), V, OID, Params) == 0)
                EssHash = GetHashAlgorithmByOID(OID);
              Next = 1;
            }
            const auto* Hash = cmsder::Primitive(CertID->GetField(Next), ZQ_ASN1_OCTETSTRING);
            if (Hash && IsSupportedDigest(EssHash)) {
              const TByteSpan Cert = AResult.Certificate->GetCertificateBinary();
              OK = EqualBytes(Hash->GetContent(), TOmHashFunction::Hash(EssHash, Cert.data(), Cert.size()));
            }
          }
        }
        if (!OK) DigestResult = ZQ_MESSAGE_ERROR_VERIFICATION_FAILED;
      }
    }
    TOmHashFunction Hash(AResult.HashAlgorithm, nullptr, FCryptoProviderManager, nullptr);
    // The signature covers the attributes and reaches the content only through messageDigest,
    // which is why both this check and the comparison above have to succeed.
    Hash.Update(ASigner.GetAuthenticatedAttributesPlain());
    Signed = Hash.Finish();
  } else {
    // Without signed attributes the signature covers the content digest itself.
    if (AResult.ContentDigest.size() != static_cast<size_t>(Size)) {
      // An empty digest means that there was nothing to hash, while another length means a digest
      // that does not belong to the signer's algorithm.
      AResult.Result =
          AResult.ContentDigest.empty() ? ZQ_MESSAGE_ERROR_DIGEST_NOT_FOUND : ZQ_MESSAGE_ERROR_INVALID_DIGEST;
      return;
    }
    Signed = AResult.ContentDigest;
  }

  Scheme.EC = EC;
  // This proves only that the certificate's key made the signature. No chain is built here and no
  // validity dates are compared, so trust in the certificate is for the caller to establish.
  AResult.SignatureValid = VerifyDigestWithCertificate(*AResult.Certificate, Scheme, Signed,
                                                       ASigner.GetEncryptedDigest()) == pkvrSuccess;
  // Without signed attributes the signature itself vouches for the content digest.
  if (!AResult.HasSignedAttributes) AResult.MessageDigestValid = AResult.SignatureValid;
  // An invalid signature outranks a digest fault, since attributes that are not authentic say
  // nothing reliable about the content. SignatureValid and MessageDigestValid still show the two
  // outcomes separately.
  if (!AResult.SignatureValid)
    AResult.Result = ZQ_MESSAGE_ERROR_INVALID_SIGNATURE;
  else
    AResult.Result = DigestResult;
}

} // namespace zq
