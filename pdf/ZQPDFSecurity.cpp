// The public-key signature handler (ISO 32000-1 §12.8.3.3: adbe.pkcs7.detached and
// adbe.x509.rsa_sha1; ETSI EN 319 142-1: ETSI.CAdES.detached and ETSI.RFC3161).
#include "pdf/ZQPDFSecurity.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "cms/ZQMessages.h"
#include "cms/ZQPKCS7.h"
#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvBuiltInPKI.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/ZQPublicKeyCrypto.h"
#include "crypto/ZQRSA.h"
#include "pdf/internal/ZQPDFDocUtils.h"
#include "pki/ZQCustomCertStorage.h"
#include "pki/ZQX509.h"

namespace zq {

namespace {

// 1.2.840.113549.1.9.4 messageDigest, 1.2.840.113549.1.9.3 contentType, 1.2.840.113549.1.7.1 id-data.
const TBytes kOIDMessageDigest{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const TBytes kOIDContentType{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
const TBytes kOIDData{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

// SaveCustomSignatureProps writes these names and LoadCustomSignatureProps compares against them
// with plain equality, so the spelling and letter case must stay as they are.
constexpr std::string_view kSubFilterRSA = "adbe.x509.rsa_sha1";
constexpr std::string_view kSubFilterDetached = "adbe.pkcs7.detached";
constexpr std::string_view kSubFilterSHA1 = "adbe.pkcs7.sha1";
constexpr std::string_view kSubFilterCAdES = "ETSI.CAdES.detached";
constexpr std::string_view kSubFilterTimestamp = "ETSI.RFC3161";

// SignHashPKCS7 throws on a digest outside this list, while LoadCustomSignatureProps keeps the
// algorithm it already had. The list holds the same seven digests that RawRSAAlgorithm maps, so a
// new one belongs in both switches.
bool IsSupportedDigest(int32_t AAlgorithm) {
  switch (AAlgorithm) {
  case ZQ_ALGORITHM_DGST_SHA1:
  case ZQ_ALGORITHM_DGST_MD5:
  case ZQ_ALGORITHM_DGST_MD2:
  case ZQ_ALGORITHM_DGST_SHA256:
  case ZQ_ALGORITHM_DGST_SHA384:
  case ZQ_ALGORITHM_DGST_SHA512:
  case ZQ_ALGORITHM_DGST_RIPEMD160:
    return true;
  default:
    return false;
  }
}

// DER: a tag with a definite length around the content.
TBytes DerWrap(uint8_t ATag, TByteSpan AContent) {
  TBytes Out{ATag};
  const size_t N = AContent.size();
  // Short form: below 128 the length is the single byte itself, and empty content gives a tag
  // followed by 00.
  if (N < 0x80) {
    Out.push_back(static_cast<uint8_t>(N));
  } else {
    TBytes Len;
    // Long form: the length bytes are put in front one by one, which leaves them big-endian
    // without leading zeros. For 300 bytes of content Len becomes 01 2C and the header is the tag,
    // 82, 01, 2C.
    for (size_t V = N; V > 0; V >>= 8) Len.insert(Len.begin(), static_cast<uint8_t>(V & 0xFF));
    Out.push_back(static_cast<uint8_t>(0x80 | Len.size()));
    Append(Out, Len);
  }
  Append(Out, AContent);
  return Out;
}

// The length of the BER element at APos (definite or indefinite lengths, RFC 5652 allows both),
// or 0 when there is none. Contents is padded with zero bytes after its one element.
size_t BerElementLength(TByteSpan AData, size_t APos, int ADepth) {
  // An element needs at least a tag and one length byte. The depth limit bounds the recursion
  // through nested indefinite-length elements, so hostile or broken nesting cannot exhaust the
  // stack.
  if (ADepth > 64 || APos + 2 > AData.size()) return 0;
  size_t Pos = APos;
  const uint8_t Tag = AData[Pos++];
  // Up to five continuation digits are accepted and a sixth returns 0. If the data runs out inside
  // the tag, the bounds test after the loop catches it.
  if ((Tag & 0x1F) == 0x1F) {
    // High tag number form: base-128 digits, the last without bit 8.
    for (int I = 0; Pos < AData.size() && (AData[Pos++] & 0x80); ++I)
      if (I > 4) return 0;
  }
  if (Pos >= AData.size()) return 0;
  const uint8_t L = AData[Pos++];
  if (L == 0x80) {
    // Only a constructed element (bit 0x20) may have an indefinite length, because its end is
    // found by walking its children.
    if (!(Tag & 0x20)) return 0;
    // Children are measured one after another until the two zero bytes that close the element. For
    // 30 80 04 01 41 00 00 the child at offset 2 measures 3, the end mark is met at offset 5 and
    // the result is 7. Data that ends before the mark gives 0.
    while (Pos + 2 <= AData.size()) {
      if (AData[Pos] == 0 && AData[Pos + 1] == 0) return Pos + 2 - APos;
      const size_t Inner = BerElementLength(AData, Pos, ADepth + 1);
      if (Inner == 0) return 0;
      Pos += Inner;
    }
    return 0;
  }
  size_t Len = 0;
  if (L < 0x80) {
    Len = L;
  } else {
    const size_t Count = L & 0x7F;
    // At most four length bytes are taken, which keeps Len within 32 bits. Count cannot be 0 here,
    // since 0x80 was handled as the indefinite form above.
    if (Count > 4 || Pos + Count > AData.size()) return 0;
    for (size_t I = 0; I < Count; ++I) Len = (Len << 8) | AData[Pos++];
  }
  // The length is compared with what remains instead of adding it to Pos, so a huge value cannot
  // wrap around.
  if (Len > AData.size() - Pos) return 0;
  return Pos + Len - APos;
}

// Callers use this to cut Contents down to its one message before parsing, leaving the zero
// padding out.
size_t FirstDerElementLength(TByteSpan AData) { return BerElementLength(AData, 0, 0); }

// The raw form (adbe.x509.rsa_sha1): the RSA signature algorithm for a digest; 0 for none.
int32_t RawRSAAlgorithm(int32_t AHash) {
  // SignHash uses the result to choose the signing algorithm. LoadCustomSignatureProps uses it
  // only as a yes or no test of whether a recovered digest can be handled.
  switch (AHash) {
  case ZQ_ALGORITHM_DGST_SHA1:
    return ZQ_CERT_ALGORITHM_SHA1_RSA_ENCRYPTION;
  case ZQ_ALGORITHM_DGST_MD5:
    return ZQ_CERT_ALGORITHM_MD5_RSA_ENCRYPTION;
  case ZQ_ALGORITHM_DGST_MD2:
    return ZQ_CERT_ALGORITHM_MD2_RSA_ENCRYPTION;
  case ZQ_ALGORITHM_DGST_SHA256:
    return ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION;
  case ZQ_ALGORITHM_DGST_SHA384:
    return ZQ_CERT_ALGORITHM_SHA384_RSA_ENCRYPTION;
  case ZQ_ALGORITHM_DGST_SHA512:
    return ZQ_CERT_ALGORITHM_SHA512_RSA_ENCRYPTION;
  case ZQ_ALGORITHM_DGST_RIPEMD160:
    return ZQ_CERT_ALGORITHM_RSASIGNATURE_RIPEMD160;
  default:
    return 0;
  }
}

// The signature value of the raw form: ISO 32000-1 §12.8.3.2 puts it in Contents as a DER
// OCTET STRING. Empty when Contents holds anything else.
TBytes RawRSASignatureValue(TByteSpan AContents) {
  const size_t Len = FirstDerElementLength(AContents);
  if (Len < 2 || AContents[0] != 0x04 || AContents[1] == 0x80) return {};
  // The header is the tag, the length byte and any further length bytes. A value starting 04 82 01
  // 00 has a header of 2 + 2 = 4 bytes before its 256 bytes of content.
  const size_t Header = AContents[1] < 0x80 ? 2 : 2 + (AContents[1] & 0x7Fu);
  // An OCTET STRING without content, 04 00, has Header equal to Len and counts as no signature
  // value.
  if (Header >= Len) return {};
  return TBytes(AContents.begin() + static_cast<ptrdiff_t>(Header),
                AContents.begin() + static_cast<ptrdiff_t>(Len));
}

// The digest a raw RSA signature was made over, as its DigestInfo names it: SHA-1 by the
// subfilter's name, others since PDF 1.6. Null when the value does not open under the key.
std::optional<std::pair<int32_t, TBytes>> RecoverRawRSADigest(const TOmX509Certificate& ACert,
                                                              TByteSpan AValue) {
  // A certificate whose key is not RSA yields a null cast and so no digest, not an error.
  auto* Key = dynamic_cast<TOmRSAKeyMaterial*>(ACert.GetKeyMaterial());
  if (!Key) return std::nullopt;
  try {
    const TBytes M = Key->GetPublicModulus();
    const TBytes E = Key->GetPublicExponent();
    const TBytes Info =
        ExtractSignedData(AValue.data(), AValue.size(), M.data(), M.size(), E.data(), E.size());
    TBytes OID, Digest;
    // The opened value must split into an algorithm OID and a digest. The OID is then turned into
    // the library's algorithm number for the caller to compare.
    if (Info.empty() || !TOmBuiltInRSAPublicKeyCrypto::RemoveAlgorithmPrefix(Info, OID, Digest))
      return std::nullopt;
    return std::make_pair(GetAlgorithmByOID(OID), std::move(Digest));
  } catch (const EOmNonCatchableError&) {
    throw;
  } catch (const EFerrotypeError&) {
    // A value that cannot be opened must not stop the signature from being loaded. The empty
    // result is kept, and ValidateRawRSA later turns it into a failed check with a reason.
    return std::nullopt;
  }
}

// One DER header at APos: its tag, where its content starts and how long it is.
bool ReadHeader(TByteSpan AData, size_t APos, uint8_t& ATag, size_t& AStart, size_t& ALength) {
  const size_t Total = BerElementLength(AData, APos, 0);
  // BerElementLength has already proved that the whole element lies inside the data, so the two
  // bytes read here exist. Indefinite lengths are refused because the content length could not be
  // derived from the header.
  if (Total == 0 || AData[APos + 1] == 0x80) return false;
  ATag = AData[APos];
  const uint8_t L = AData[APos + 1];
  AStart = APos + 2 + (L < 0x80 ? 0 : (L & 0x7F));
  // The content length is the total less the header. For 04 03 and three bytes, Total is 5, AStart
  // is APos + 2 and ALength is 3.
  ALength = Total - (AStart - APos);
  return true;
}

// The message imprint of an RFC 3161 TSTInfo (its hash algorithm's OID and the hashed message):
//   TSTInfo ::= SEQUENCE { version INTEGER, policy OBJECT IDENTIFIER,
//                          messageImprint SEQUENCE { hashAlgorithm AlgorithmIdentifier,
//                                                    hashedMessage OCTET STRING }, ... }
bool ReadMessageImprint(TByteSpan ATSTInfo, TBytes& AAlgorithmOID, TBytes& AHashed) {
  uint8_t Tag = 0;
  size_t Start = 0, Len = 0;
  if (!ReadHeader(ATSTInfo, 0, Tag, Start, Len) || Tag != 0x30) return false;
  size_t Pos = Start;
  // The version and the policy are only checked for their tags and stepped over, which leaves Pos
  // at the messageImprint.
  for (uint8_t Expected : {uint8_t(0x02), uint8_t(0x06)}) {
    if (!ReadHeader(ATSTInfo, Pos, Tag, Start, Len) || Tag != Expected) return false;
    Pos = Start + Len;
  }
  if (!ReadHeader(ATSTInfo, Pos, Tag, Start, Len) || Tag != 0x30) return false;
  size_t Inner = Start;
  if (!ReadHeader(ATSTInfo, Inner, Tag, Start, Len) || Tag != 0x30) return false;
  // The end of the AlgorithmIdentifier is saved before the next call overwrites Start and Len.
  // Parameters such as NULL may follow the OID, so the hashed message has to be looked for after
  // the whole sequence and not right after the OID.
  const size_t AfterAlgorithm = Start + Len;
  // Start serves as both input and output here. That works because ReadHeader takes the position
  // by value.
  if (!ReadHeader(ATSTInfo, Start, Tag, Start, Len) || Tag != 0x06) return false;
  AAlgorithmOID.assign(ATSTInfo.begin() + static_cast<std::ptrdiff_t>(Start),
                       ATSTInfo.begin() + static_cast<std::ptrdiff_t>(Start + Len));
  if (!ReadHeader(ATSTInfo, AfterAlgorithm, Tag, Start, Len) || Tag != 0x04) return false;
  AHashed.assign(ATSTInfo.begin() + static_cast<std::ptrdiff_t>(Start),
                 ATSTInfo.begin() + static_cast<std::ptrdiff_t>(Start + Len));
  return true;
}

std::string SubjectOf(const TOmX509Certificate& ACert) { return ACert.GetSubjectRDN().SaveToDNString(); }

} // namespace

// The base class is initialised first, so the message is built from AErrorInfo before the member
// initialiser moves it away.
EOmPDFPublicKeySecurityHandlerPKCS7Error::EOmPDFPublicKeySecurityHandlerPKCS7Error(int ASignerCode,
                                                                                   std::string AErrorInfo)
    : EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_PKCS7_SIGNING_FAILED,
                                          Format("Signing failed (error %d %s)", ASignerCode,
                                                 AErrorInfo.empty() ? std::string() : ": " + AErrorInfo),
                                          ASignerCode),
      FErrorInfo(std::move(AErrorInfo)) {}

// The description is built on the first call and lives until the program ends, so the returned
// reference can be kept.
const TOmPDFSecurityHandlerClass& TOmPDFPublicKeySecurityHandler::HandlerClass() {
  static const TOmPDFSecurityHandlerClass C = [] {
    TOmPDFSecurityHandlerClass K;
    K.Name = "Velmora.Ferrotype";
    K.Description = "Adobe PKCS#7 encryption";
    K.SignatureHandler = true;
    K.EncryptionHandler = true;
    // The PAdES forms are read (and CAdES written) as well, so that documents signed by other
    // tools open with a handler for each of their signatures.
    K.SignatureFormats = {std::string(kSubFilterRSA), std::string(kSubFilterDetached),
                          std::string(kSubFilterSHA1), std::string(kSubFilterCAdES),
                          std::string(kSubFilterTimestamp)};
    K.EncryptionFormats = {"adbe.pkcs7.s3", "adbe.pkcs7.s4", "adbe.pkcs7.s5"};
    // The factory makes a fresh handler on each call, so signature state is not shared between
    // instances.
    K.Create = [] { return std::make_unique<TOmPDFPublicKeySecurityHandler>(); };
    return K;
  }();
  return C;
}

TOmPDFPublicKeySecurityHandler::TOmPDFPublicKeySecurityHandler()
    : FCertificates(std::make_unique<TOmMemoryCertStorage>()) {}

TOmPDFPublicKeySecurityHandler::~TOmPDFPublicKeySecurityHandler() = default;

// Picks the first certificate in FCertStorage that has a private key. FCertStorage holds the
// certificates to sign with, while FCertificates collects those read from an existing signature. A
// null storage and one without a private key both end in the same error.
const TOmX509Certificate& TOmPDFPublicKeySecurityHandler::SigningCertificate() {
  if (FCertStorage)
    for (int I = 0; I < FCertStorage->GetCount(); ++I)
      if (TOmX509Certificate* C = FCertStorage->GetCertificate(I); C && C->PrivateKeyExists()) return *C;
  throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_NO_SIGNING_CERTIFICATE,
                                            "No signing certificate found");
}

// Only the address is kept, so AFile must outlive its use through this handler.
void TOmPDFPublicKeySecurityHandler::LoadCustomDocumentInfo(TOmPDFFile& AFile) { FPDFFile = &AFile; }

void TOmPDFPublicKeySecurityHandler::PreInitializeSigning(TOmPDFFile& AFile) { FPDFFile = &AFile; }

// With FCalcHash set, HashBlock feeds a running hash. Without it the blocks are gathered whole in
// FHashInput.
void TOmPDFPublicKeySecurityHandler::InitializeSigning(TOmPDFFile&) { FCalcHash = true; }

void TOmPDFPublicKeySecurityHandler::InitializeVerifying(TOmPDFFile&) {
  FCalcHash = true;
  FLastCheck = TOmPDFSignatureCheck();
}

void TOmPDFPublicKeySecurityHandler::SaveCustomSignatureProps(TOmPDFDictionary& ADictionary) {
  // The tests run in order of precedence: the raw RSA type wins over both flags, and FCAdES wins
  // over FDetached. SHA-1 encapsulation is what remains when neither flag is set.
  std::string_view SubFilter = FSignatureType == pstX509RSASHA1 ? kSubFilterRSA
                               : FCAdES                         ? kSubFilterCAdES
                               : FDetached                      ? kSubFilterDetached
                                                                : kSubFilterSHA1;
  AddNameObjectToDictionary(&ADictionary, "SubFilter", SubFilter);
  // The PKCS#7 forms carry their certificates inside the message, so only the raw form needs a
  // Cert entry.
  if (FSignatureType != pstX509RSASHA1) return;
  if (!FCertStorage || FCertStorage->GetCount() == 0)
    throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_NO_SIGNING_CERTIFICATE,
                                              "No signing certificate found");
  // A lone certificate is written directly as a string. With several, Cert becomes an array, and
  // LoadCustomSignatureProps reads both shapes.
  if (FCertStorage->GetCount() == 1) {
    AddStringObjectToDictionary(&ADictionary, "Cert", FCertStorage->GetCertificate(0)->GetCertificateBinary(),
                                seBinary);
    return;
  }
  // The chain starts at the certificate with the private key, because verification takes the first
  // entry of Cert as the signer's.
  const TOmX509Certificate* Cert = nullptr;
  for (int I = 0; I < FCertStorage->GetCount() && !Cert; ++I)
    if (FCertStorage->GetCertificate(I)->PrivateKeyExists()) Cert = FCertStorage->GetCertificate(I);
  if (!Cert) return;
  TOmPDFArray* Chain = pdfdoc::NewArray(ADictionary.GetFile());
  std::vector<const TOmX509Certificate*> Seen;
  while (Cert) {
    // Each step moves to the issuer found in the storage. Meeting the same certificate object
    // again means the chain loops, and without this test the walk would never end.
    if (std::find(Seen.begin(), Seen.end(), Cert) != Seen.end())
      throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_INVALID_SIGNING_CERTIFICATE_CHAIN,
                                                "Invalid signing certificate chain");
    Seen.push_back(Cert);
    AddStringObjectToArray(Chain, Cert->GetCertificateBinary(), seBinary);
    const int Issuer = FCertStorage->GetIssuerCertificate(*Cert);
    // A negative index means the storage has no issuer, which ends the chain normally even if it
    // stops short of a root.
    Cert = Issuer >= 0 ? FCertStorage->GetCertificate(Issuer) : nullptr;
  }
  pdfdoc::CompactItems(Chain);
  ADictionary.Add("Cert", Chain);
}

// Both the size estimate and the real signing go through here, so they work with the same
// certificates, digest and options. A setting applied to only one of them could make the signature
// outgrow the space estimated for it.
void TOmPDFPublicKeySecurityHandler::ConfigureSigner(TOmMessageSigner& ASigner) {
  ASigner.SetUseUndefSize(false);
  ASigner.SetCertStorage(FCertStorage);
  ASigner.SetIncludeCertificates(true);
  ASigner.SetHashAlgorithm(FHashAlgorithm);
  TZQSigningOptions Options;
  if (FIgnoreTimestampFailure) Options.insert(soIgnoreTimestampFailure);
  ASigner.SetSigningOptions(Options);
  ASigner.SetSigningCertificateV2(FCAdES);
  if (FOnUnsignedAttributes) {
    ASigner.SetOnUnsignedAttributes(FOnUnsignedAttributes);
    // The callback's attributes are not known until the signature exists, so room for them is set
    // aside in advance.
    ASigner.SetUnsignedAttributesReserve(ZQ_PDF_TIMESTAMP_RESERVE);
  }
}

int32_t TOmPDFPublicKeySecurityHandler::GetEstimatedSignatureSize(bool AAsynchronous) {
  // Called for its exception alone: a missing key is reported now. Asynchronous signing skips
  // this, since the key need not be in this storage.
  if (!AAsynchronous) SigningCertificate();
  if (FSignatureType == pstX509RSASHA1) {
    // A 2048-bit key gives 2048 / 8 + 1 = 257 bytes, the same figure assumed for asynchronous
    // signing. Wrapped as an OCTET STRING with a four-byte header that makes 261.
    const int64_t N = AAsynchronous ? 257 : SigningCertificate().GetPublicKeySize() / 8 + 1;
    return static_cast<int32_t>(DerWrap(0x04, TBytes(static_cast<size_t>(N), 0)).size());
  }
  // 0 means that no estimate is made for this signature type.
  if (FSignatureType != pstPKCS7SHA1) return 0;
  TOmMessageSigner Signer;
  ConfigureSigner(Signer);
  // The estimate is made with the largest digest, so any algorithm fits.
  Signer.GetAuthenticatedAttributes().Add(kOIDMessageDigest, {DerWrap(0x04, TBytes(64, 0))});
  // The estimate carries the same two attributes that detached signing adds, so that their encoded
  // size is counted.
  Signer.GetAuthenticatedAttributes().Add(kOIDContentType, {DerWrap(0x06, kOIDData)});
  const int64_t S = Signer.CalculateEstimatedSize(64, FDetached);
  if (S <= 0)
    throw EOmPDFPublicKeySecurityHandlerPKCS7Error(Signer.GetErrorInfoCode(), Signer.GetErrorInfo());
  // A signature timestamp's token with its chain is added after signing (RFC 3161 appendix A).
  const int64_t Timestamp = FOnUnsignedAttributes ? ZQ_PDF_TIMESTAMP_RESERVE : 0;
  // A margin of 256 bytes is added, and the sum is capped in 64 bits so that the cast to int32_t
  // cannot overflow.
  return static_cast<int32_t>(std::min<int64_t>(S + 256 + Timestamp, INT32_MAX));
}

// Must run before the first HashBlock. It either empties the collected input or starts a new hash,
// so nothing from an earlier pass is mixed in.
void TOmPDFPublicKeySecurityHandler::BeginHashCalculation() {
  if (!FCalcHash) {
    FHashInput.clear();
    return;
  }
  FHashFunction.reset();
  // adbe.pkcs7.sha1 fixes SHA-1 for the byte ranges, whatever FHashAlgorithm says. FHashAlgorithm
  // then applies only to the message's own signature.
  const int32_t Algorithm =
      FSignatureType == pstPKCS7SHA1 && !FDetached && !FCAdES ? ZQ_ALGORITHM_DGST_SHA1 : FHashAlgorithm;
  FHashFunction = std::make_unique<TOmHashFunction>(Algorithm);
}

bool TOmPDFPublicKeySecurityHandler::HashBlock(TByteSpan ABlock) {
  if (FCalcHash) {
    // Returns false when a hash is expected but BeginHashCalculation has not started one, or
    // EndHashCalculation has already closed it.
    if (!FHashFunction) return false;
    FHashFunction->Update(ABlock);
  } else {
    Append(FHashInput, ABlock);
  }
  return true;
}

void TOmPDFPublicKeySecurityHandler::EndHashCalculation(TBytes& ADigest) {
  // The digest stays empty when the input was only collected or no hash is running. Finishing also
  // drops the hash object, so a second call gives an empty digest.
  ADigest.clear();
  if (FCalcHash && FHashFunction) {
    ADigest = FHashFunction->Finish();
    FHashFunction.reset();
  }
}

void TOmPDFPublicKeySecurityHandler::SignHash(TByteSpan ADigest, TBytes& ASignature) {
  ASignature.clear();
  if (FSignatureType == pstPKCS7SHA1) return SignHashPKCS7(ADigest, ASignature);
  if (FSignatureType != pstX509RSASHA1)
    throw EOmPDFSecurityHandlerError(ZQ_PDF_ERROR_UNSUPPORTED_SIGNATURE_TYPE, "Unsupported signature type");
  const TOmX509Certificate& Cert = SigningCertificate();
  // The algorithm is settled before the key is touched, and 0 from the mapping means the raw form
  // has no RSA algorithm for this digest.
  const int32_t Algorithm = RawRSAAlgorithm(FHashAlgorithm);
  if (!Algorithm)
    throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_UNSUPPORTED_DIGEST_ALGORITHM,
                                              "Hash algorithm not supported");
  auto* Key = dynamic_cast<TOmRSAKeyMaterial*>(Cert.GetKeyMaterial());
  if (!Key)
    throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_NO_SIGNING_CERTIFICATE,
                                              "No signing certificate found");
  // The crypto object works on a local copy of the key material, which is declared first so that
  // it outlives the object pointing to it.
  TOmRSAKeyMaterial Material;
  Material.Assign(*Key);
  TOmRSAPublicKeyCrypto Crypto(Algorithm);
  Crypto.SetKeyMaterial(&Material);
  // ADigest is already hashed, so it is not hashed again. The algorithm prefix wraps it in the
  // DigestInfo that RecoverRawRSADigest later reads back.
  Crypto.SetInputIsHash(true);
  Crypto.SetHashAlgorithm(FHashAlgorithm);
  Crypto.SetUseAlgorithmPrefix(true);
  Crypto.SetCryptoType(rsapktPKCS1);
  // The wrapper is what RawRSASignatureValue strips again when the signature is read.
  ASignature = DerWrap(0x04, Crypto.SignDetached(ADigest));
}

void TOmPDFPublicKeySecurityHandler::SignHashPKCS7(TByteSpan ADigest, TBytes& ASignature) {
  // The returned certificate is not needed; the call throws early when there is no private key to
  // sign with.
  SigningCertificate();
  if (!IsSupportedDigest(FHashAlgorithm))
    throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_UNSUPPORTED_DIGEST_ALGORITHM,
                                              "Hash algorithm not supported");
  // An empty digest is legitimate only when the bytes were collected instead of hashed. Otherwise
  // it would produce a signature that covers nothing of the document.
  if (FCalcHash && ADigest.empty())
    throw EOmPDFSignatureError(ZQ_PDF_ERROR_EMPTY_SIGNATURE,
                               "The handler produced no digest of the signed bytes");
  TOmMessageSigner Signer;
  ConfigureSigner(Signer);
  Signer.SetExtraSpace(ZQ_PDF_DEF_TOMSIGNER_EXTRA_SPACE);
  TByteSpan Input = ADigest;
  if (!FCalcHash) {
    // Without a calculated hash, the message signer gets the collected bytes themselves and works
    // out the digest on its own.
    Input = FHashInput;
  } else if (FDetached || FCAdES) {
    // RFC 5652 §5.3: the content digest is given, the message signer signs the attributes.
    Signer.SetInputIsHash(true);
    Signer.GetAuthenticatedAttributes().Add(kOIDMessageDigest, {DerWrap(0x04, ADigest)});
    Signer.GetAuthenticatedAttributes().Add(kOIDContentType, {DerWrap(0x06, kOIDData)});
  } else {
    // adbe.pkcs7.sha1: the SHA-1 digest is the encapsulated content.
    TZQSigningOptions Options = Signer.GetSigningOptions();
    Options.insert(soInsertMessageDigests);
    Signer.SetSigningOptions(Options);
    Signer.GetAuthenticatedAttributes().Add(kOIDContentType, {DerWrap(0x06, kOIDData)});
  }
  // Only adbe.pkcs7.sha1 with a calculated hash embeds its content. Collected document bytes are
  // always signed as detached, so they are not copied into Contents.
  const bool Detached = FDetached || FCAdES || !FCalcHash;
  size_t Size = 0;
  // The first call has no buffer and only asks for the size, so the buffer-too-small code is the
  // expected answer and not a failure.
  int R = Signer.Sign(Input.data(), Input.size(), nullptr, Size, Detached);
  if (R != 0 && R != ZQ_MESSAGE_ERROR_BUFFER_TOO_SMALL)
    throw EOmPDFPublicKeySecurityHandlerPKCS7Error(R, Signer.GetErrorInfo());
  ASignature.assign(Size, 0);
  R = Signer.Sign(Input.data(), Input.size(), ASignature.data(), Size, Detached);
  if (R != 0) throw EOmPDFPublicKeySecurityHandlerPKCS7Error(R, Signer.GetErrorInfo());
  // Size is both input and output: the first call gives the room needed, the second the bytes
  // really used, and the surplus is cut off.
  ASignature.resize(Size);
}

void TOmPDFPublicKeySecurityHandler::LoadCustomSignatureProps(TOmPDFDictionary& ADictionary,
                                                              TZQPDFSignatureType) {
  try {
    FSignature = GetStringObjectFromDictionary(&ADictionary, "Contents", true);
    FSubfilter = GetNameObjectFromDictionary(&ADictionary, "SubFilter", "", false);
    // Certificates and signer identifiers of a previously loaded signature are dropped first,
    // since GetSignerCertificate searches both lists.
    FCertificates->Clear();
    FCertIDs.clear();
    auto AddCert = [&](const TBytes& ADer) {
      TOmX509Certificate C;
      C.LoadFromBuffer(ADer);
      FCertificates->Add(&C);
    };
    // Entries of Cert go in before any certificates carried by the message. The first of them
    // therefore stays at index 0, where the raw RSA check looks for the signer.
    if (TBytes Cert = GetStringObjectFromDictionary(&ADictionary, "Cert", false); !Cert.empty())
      AddCert(Cert);
    else if (auto* A = dynamic_cast<TOmPDFArray*>(ResolveItem(&ADictionary, "Cert")))
      for (int I = 0; I < A->GetCount(); ++I)
        if (auto* S = PdfCast<TOmPDFString>(Resolve(A->GetItem(I)))) AddCert(BytesOf(S->GetStr()));
    if (FSubfilter == kSubFilterDetached || FSubfilter == kSubFilterSHA1 || FSubfilter == kSubFilterCAdES ||
        FSubfilter == kSubFilterTimestamp) {
      FSignatureType = pstPKCS7SHA1;
      // Everything but adbe.pkcs7.sha1 counts as detached here, document timestamps included. That
      // makes BeginHashCalculation use FHashAlgorithm for them.
      FDetached = FSubfilter != kSubFilterSHA1;
      FCAdES = FSubfilter == kSubFilterCAdES;
      const size_t Len = FirstDerElementLength(FSignature);
      if (Len == 0)
        throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_INVALID_PKCS7_DATA, "Invalid PKCS#7 data");
      TOmPKCS7Message Message;
      // Only the measured element is parsed, because the padding behind it is not part of the
      // message.
      const int R = Message.LoadFromBuffer(TByteSpan(FSignature.data(), Len));
      if (R != 0 || Message.GetContentType() != ctSignedData)
        throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_INVALID_PKCS7_DATA,
                                                  Format("Invalid PKCS#7 data (error %d)", R));
      const TOmPKCS7SignedData& SD = Message.GetSignedData();
      // The certificates and signer identifiers, to name the signer (RFC 5652 §5.3).
      TOmMemoryCertStorage& Carried = Message.GetSignedData().GetCertificates();
      for (int I = 0; I < Carried.GetCount(); ++I) FCertificates->Add(Carried.GetCertificate(I));
      // The identifiers are copied, as Message and its signers are gone once this block ends.
      for (int I = 0; I < SD.GetSignerCount(); ++I) {
        FCertIDs.push_back(std::make_unique<TOmPKCS7Issuer>());
        FCertIDs.back()->Assign(SD.GetSigner(I)->GetIssuer());
      }
      // SHA-1 is the fallback when there is no signer or its digest is not supported. Only the
      // first signer decides, because one digest is computed over the byte ranges.
      FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
      if (SD.GetSignerCount() > 0) {
        const int32_t A = GetAlgorithmByOID(SD.GetSigner(0)->GetDigestAlgorithm());
        if (IsSupportedDigest(A)) FHashAlgorithm = A;
      }
      if (FSubfilter == kSubFilterTimestamp) {
        // A document timestamp covers the byte ranges through its token's message imprint.
        TBytes OID;
        if (!ReadMessageImprint(SD.GetContent(), OID, FTimestampImprint))
          throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_INVALID_PKCS7_DATA, "Invalid PKCS#7 data");
        // The imprint's algorithm replaces the signer's, since the two may differ: a token signed
        // with SHA-512 can still carry a SHA-256 imprint of the document.
        const int32_t A = GetAlgorithmByOID(OID);
        if (IsSupportedDigest(A)) FHashAlgorithm = A;
      }
    } else if (FSubfilter == kSubFilterRSA) {
      FSignatureType = pstX509RSASHA1;
      // The value is opened once, here: its DigestInfo names the digest to compute.
      FRawDigest.reset();
      if (FCertificates->GetCount() > 0)
        FRawDigest = RecoverRawRSADigest(*FCertificates->GetCertificate(0), RawRSASignatureValue(FSignature));
      // An unsupported or unreadable digest falls back to SHA-1 so that hashing can go on.
      // ValidateRawRSA then sees that the recovered algorithm differs from FHashAlgorithm, or that
      // none was recovered, and fails the check.
      FHashAlgorithm =
          FRawDigest && RawRSAAlgorithm(FRawDigest->first) ? FRawDigest->first : ZQ_ALGORITHM_DGST_SHA1;
    }
  } catch (const EOmNonCatchableError&) {
    // Handlers are tried in order, so this one stands before the broader one and lets its
    // exception through unchanged.
    throw;
  } catch (const EFerrotypeError&) {
    throw EOmPDFPublicKeySecurityHandlerError(ZQ_PDF_ERROR_INVALID_SECURITY_HANDLER_INFORMATION,
                                              "Invalid security handler information");
  }
}

bool TOmPDFPublicKeySecurityHandler::ValidateHash(TByteSpan ADigest) {
  // Starts from a blank result, so that no subject, time or detail of an earlier check survives an
  // early return.
  FLastCheck = TOmPDFSignatureCheck();
  FLastCheck.HashAlgorithm = FHashAlgorithm;
  if (FSignatureType == pstX509RSASHA1) return ValidateRawRSA(ADigest);
  if (FSignatureType != pstPKCS7SHA1) {
    FLastCheck.Detail = "signatures of this kind are not checked";
    return false;
  }
  const size_t Len = FirstDerElementLength(FSignature);
  if (Len == 0) {
    FLastCheck.Detail = "Contents is not a DER message";
    return false;
  }
  // A timestamp token encapsulates its own content, so the detached path below, which supplies the
  // digest from outside, does not fit it.
  if (FSubfilter == kSubFilterTimestamp) return ValidateTimestamp(ADigest);
  TOmMessageVerifier Verifier;
  const TByteSpan Message(FSignature.data(), Len);
  int R = 0;
  if (FDetached) {
    // The verifier asks for the content digest by algorithm. Only the one computed over the byte
    // ranges can be given, and a request for any other gets an empty answer.
    R = Verifier.VerifyDigest(Message, [&](int32_t AAlgorithm) -> TBytes {
      return AAlgorithm == FHashAlgorithm ? TBytes(ADigest.begin(), ADigest.end()) : TBytes();
    });
  } else {
    R = Verifier.Verify(Message);
  }
  FLastCheck.Result = R;
  // The details come from the first signer only, while R is the verifier's verdict on the message.
  if (Verifier.GetSignerCount() > 0) {
    const TOmSignerVerificationResult& S = Verifier.GetSignerResult(0);
    FLastCheck.SignatureValid = S.SignatureValid;
    FLastCheck.DigestValid = S.MessageDigestValid;
    FLastCheck.SigningTime = S.SigningTime;
    if (S.HashAlgorithm != ZQ_ALGORITHM_UNKNOWN) FLastCheck.HashAlgorithm = S.HashAlgorithm;
    if (S.Certificate) FLastCheck.SignerSubject = SubjectOf(*S.Certificate);
  }
  // A correct message proves only that its embedded content was signed. The content must also
  // equal the digest of the document, or R turns into an invalid-digest error.
  if (!FDetached && R == 0) {
    // adbe.pkcs7.sha1: the encapsulated content is the SHA-1 digest of the byte ranges.
    FLastCheck.DigestValid = EqualBytes(Verifier.GetMessage().GetSignedData().GetContent(), ADigest);
    if (!FLastCheck.DigestValid) R = ZQ_MESSAGE_ERROR_INVALID_DIGEST;
  }
  if (R != 0) FLastCheck.Detail = Format("CMS verification failed (error %d)", R);
  // Stored a second time because the comparison above may have changed R.
  FLastCheck.Result = R;
  return R == 0;
}

bool TOmPDFPublicKeySecurityHandler::ValidateRawRSA(TByteSpan ADigest) {
  // The signing certificate is the first of Cert; the value opened under its key when the
  // signature was read (RFC 8017 §8.2.2: RSAVP1, then the padding and the DigestInfo checked).
  FLastCheck.Result = ZQ_MESSAGE_ERROR_INVALID_SIGNATURE;
  // The result was set to an invalid signature beforehand, so each early return below already
  // reports failure.
  const TOmX509Certificate* Cert = GetSignerCertificate();
  if (!Cert) {
    FLastCheck.Detail = "the signature has no certificate (Cert)";
    return false;
  }
  FLastCheck.SignerSubject = SubjectOf(*Cert);
  // Two cases share this exit: nothing could be recovered, or the recovered algorithm is not the
  // one used to hash the byte ranges. Comparing digests would be meaningless in both.
  if (!FRawDigest || FRawDigest->first != FHashAlgorithm) {
    FLastCheck.Detail = FRawDigest ? "Hash algorithm not supported"
                                   : "the value is no RSA signature of the signing certificate's key";
    return false;
  }
  // A value that opens to a well-formed DigestInfo was made with the key; a digest that differs
  // means the signed bytes changed since.
  FLastCheck.SignatureValid = true;
  // Lengths are compared first, and the bytes are looked at only when they match.
  FLastCheck.DigestValid =
      FRawDigest->second.size() == ADigest.size() && ConstantTimeEqual(FRawDigest->second, ADigest);
  FLastCheck.Result = FLastCheck.DigestValid ? 0 : ZQ_MESSAGE_ERROR_INVALID_DIGEST;
  if (!FLastCheck.DigestValid)
    FLastCheck.Detail = Format("RSA signature verification failed (error %d)", FLastCheck.Result);
  return FLastCheck.DigestValid;
}

bool TOmPDFPublicKeySecurityHandler::ValidateTimestamp(TByteSpan ADigest) {
  TOmMessageVerifier Verifier;
  const int R = Verifier.Verify(TByteSpan(FSignature.data(), FirstDerElementLength(FSignature)));
  if (Verifier.GetSignerCount() > 0) {
    const TOmSignerVerificationResult& S = Verifier.GetSignerResult(0);
    // For a token both the signature and its own message digest must hold. DigestValid is kept for
    // the link to the document, set below from the imprint.
    FLastCheck.SignatureValid = S.SignatureValid && S.MessageDigestValid;
    if (S.Certificate) FLastCheck.SignerSubject = SubjectOf(*S.Certificate);
  }
  // The test for an empty imprint matters because two empty values would otherwise compare as
  // equal.
  FLastCheck.DigestValid = !FTimestampImprint.empty() && EqualBytes(FTimestampImprint, ADigest);
  // A verifier error takes precedence. The imprint decides only when the token itself verified
  // with 0.
  FLastCheck.Result = R != 0 ? R : FLastCheck.DigestValid ? 0 : ZQ_MESSAGE_ERROR_INVALID_DIGEST;
  if (FLastCheck.Result != 0)
    FLastCheck.Detail = Format("timestamp verification failed (error %d)", FLastCheck.Result);
  return FLastCheck.Result == 0;
}

const TOmX509Certificate* TOmPDFPublicKeySecurityHandler::GetSignerCertificate() const {
  if (FSignatureType == pstX509RSASHA1)
    return FCertificates->GetCount() > 0 ? FCertificates->GetCertificate(0) : nullptr;
  // Identifiers form the outer loop, so the first signer with a matching certificate wins
  // regardless of the order in which certificates were stored. Null means that no carried
  // certificate matches any signer.
  for (const auto& ID : FCertIDs)
    for (int I = 0; I < FCertificates->GetCount(); ++I)
      if (ID->Matches(*FCertificates->GetCertificate(I))) return FCertificates->GetCertificate(I);
  return nullptr;
}

void TOmPDFPublicKeySecurityHandler::Reset() {
  TOmPDFSecurityHandler::Reset();
  FSignature.clear();
  FHashInput.clear();
  // The defaults are the raw RSA type with SHA-256, so a caller that wants a PKCS#7 form has to
  // select it again after a reset.
  FSignatureType = pstX509RSASHA1;
  FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA256;
  FRawDigest.reset();
  FHashFunction.reset();
  FLastCheck = TOmPDFSignatureCheck();
}

void InitializeSecurityHandlers() {
  static std::once_flag Once;
  // Repeated or concurrent calls register both classes once; later callers wait until the first
  // has finished.
  std::call_once(Once, [] {
    TOmPDFSecurityHandlerClass Standard;
    Standard.Name = "Standard";
    Standard.Description = "Adobe password-based encryption";
    Standard.EncryptionHandler = true;
    // Encrypted documents are recognised, never decrypted: the class makes no instance.
    RegisterSecurityHandler(Standard);
    RegisterSecurityHandler(TOmPDFPublicKeySecurityHandler::HandlerClass());
  });
}

} // namespace zq
