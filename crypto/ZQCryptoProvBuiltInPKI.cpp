/*
 * RSA keys, and the signing, verifying, encrypting and decrypting that use them. A key holds its
 * modulus and exponents as numbers beside an encoded private blob; the public blob and the
 * anti-timing state are derived from the modulus and public exponent and rebuilt when those
 * change. An operation borrows a key, takes properties that select the padding scheme and its
 * parameters, and then runs Init, Update and Final. Update hashes or spools the input, and the
 * first Final call does the RSA work. Signing, encrypting and decrypting cache their result in
 * FOutput, so a caller can ask for the size first and fetch the bytes with a second call.
 */
#include "crypto/ZQCryptoProvBuiltInPKI.h"

#include "asn1/ZQASN1.h"
#include "asn1/ZQASN1Tree.h"
#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvBuiltInHash.h"
#include "crypto/ZQCryptoProvUtils.h"

namespace zq {

namespace {

TByteSpan SpanOf(const TSecureBytes& ABytes) noexcept { return {ABytes.data(), ABytes.size()}; }

[[noreturn]] void Raise(int ACode, const std::string& AMessage) {
  throw EOmBuiltInCryptoProviderError(ACode, AMessage);
}

} // namespace

// ---- RSA key ----

TOmBuiltInRSACryptoKey::TOmBuiltInRSACryptoKey(TOmCustomCryptoProvider& AProvider)
    : TOmBuiltInCryptoKey(AProvider), FAntiTimingParams(std::make_unique<TOmRSAAntiTimingParams>()) {}

// With a secret, the stored blob itself is checked; a public key counts as valid once its public
// blob could be encoded.
bool TOmBuiltInRSACryptoKey::GetIsValid() const {
  if (FSecretKey) return IsValidKey(SpanOf(FKeyBlob));
  return FPublicKey;
}

// FM has no leading zero bytes, so this is the modulus length rounded up to whole bytes: 256 bytes
// give 2048, and a modulus of 1023 bits fills 128 bytes and gives 1024.
int TOmBuiltInRSACryptoKey::GetBits() const { return static_cast<int>(FM.size() * 8); }

// Only key material goes. The format, hash, salt size, label and the other scheme parameters stay
// for the next import.
void TOmBuiltInRSACryptoKey::Reset() {
  FKeyBlob.clear();
  FPublicKeyBlob.clear();
  FM.clear();
  FE.clear();
  FD.clear();
  FSecretKey = false;
  FPublicKey = false;
  FAntiTimingParams->Reset();
}

// Must run after any change to FM or FE, because FPublicKeyBlob, FPublicKey and the anti-timing
// state all follow from them. While either number is missing, the key has no public blob and the
// anti-timing state stays reset.
void TOmBuiltInRSACryptoKey::RebuildPublicParts() {
  FPublicKeyBlob = FM.empty() || FE.empty() ? TBytes{} : EncodePublicKey(FM, FE, false);
  FPublicKey = !FPublicKeyBlob.empty();
  FAntiTimingParams->Reset();
  if (FPublicKey) FAntiTimingParams->Init(FM, FE);
}

void TOmBuiltInRSACryptoKey::Generate(int ABits, const TOmCryptoParams* AParams) {
  TOmRSAKeyParts Parts;
  TBytes Blob;
  // The zq:: prefix is needed, since a plain Generate would find this member function. The result
  // goes through ImportSecret, so a generated key is set up just like a loaded one.
  if (!zq::Generate(ABits, Parts, Blob)) Raise(ERROR_CP_KEY_GENERATION_FAILED, "Key generation failed");
  ImportSecret(Blob, AParams);
  // Blob holds the private key in ordinary memory, and the key has its own copy by now, so this
  // one is wiped.
  SecureZero(Blob);
}

void TOmBuiltInRSACryptoKey::ImportSecret(TByteSpan ABlob, const TOmCryptoParams*) {
  // Resetting comes first here, so a blob that is refused leaves the key empty, unlike in
  // ImportPublic.
  Reset();
  TOmRSAKeyParts Parts;
  // The decoded parts are already without leading zeros; d is copied only into wiped memory.
  if (!DecodePrivateKey(ABlob, Parts) || Parts.N.empty() || Parts.E.empty() || Parts.D.empty())
    throw EOmCryptoKeyError(ERROR_CP_INVALID_KEY_MATERIAL, "Invalid secret key");
  FKeyBlob.assign(ABlob.begin(), ABlob.end());
  FM = Parts.N;
  FE = Parts.E;
  FD.assign(Parts.D.begin(), Parts.D.end());
  FSecretKey = true;
  RebuildPublicParts();
}

void TOmBuiltInRSACryptoKey::ImportPublic(TByteSpan ABlob, const TOmCryptoParams*) {
  TBytes M, E;
  // FRawPublicKey decides how the blob is decoded, so that property is set before the import.
  // Trimming turns a modulus or exponent of nothing but zeros into an empty one, which is refused.
  if (!DecodePublicKey(ABlob, M, E, !FRawPublicKey) || TrimLeadingZeros(M).empty() ||
      TrimLeadingZeros(E).empty())
    throw EOmCryptoKeyError(ERROR_CP_INVALID_KEY_MATERIAL, "Invalid public key");
  // The old key, with any secret, is dropped only now that the new one has decoded.
  Reset();
  FM = TrimLeadingZeros(M);
  FE = TrimLeadingZeros(E);
  RebuildPublicParts();
}

TBytes TOmBuiltInRSACryptoKey::ExportPublic(const TOmCryptoParams*) const { return FPublicKeyBlob; }

TSecureBytes TOmBuiltInRSACryptoKey::ExportSecret(const TOmCryptoParams*) const { return FKeyBlob; }

// Both clone methods rely on this for everything that is not key material; a new parameter field
// has to be added here or the copies lose it.
void TOmBuiltInRSACryptoKey::CopyParametersTo(TOmBuiltInRSACryptoKey& ADest) const {
  ADest.FStrLabel = FStrLabel;
  ADest.FSaltSize = FSaltSize;
  ADest.FHashAlgorithm = FHashAlgorithm;
  ADest.FMGFAlgorithm = FMGFAlgorithm;
  ADest.FTrailerField = FTrailerField;
  ADest.FKeyFormat = FKeyFormat;
  ADest.FRawPublicKey = FRawPublicKey;
  ADest.FMode = FMode;
}

std::unique_ptr<TOmCustomCryptoKey> TOmBuiltInRSACryptoKey::Clone(const TOmCryptoParams*) const {
  auto Key = std::make_unique<TOmBuiltInRSACryptoKey>(GetCryptoProvider());
  CopyParametersTo(*Key);
  Key->FKeyBlob = FKeyBlob;
  Key->FD = FD;
  Key->FSecretKey = FSecretKey;
  Key->FM = FM;
  Key->FE = FE;
  // The public blob and the anti-timing state are rebuilt instead of copied, so each clone has a
  // state object of its own.
  Key->RebuildPublicParts();
  return Key;
}

// The secret blob, FD and FSecretKey are left as the constructor set them, so the copy can verify
// and encrypt but not sign or decrypt.
std::unique_ptr<TOmCustomCryptoKey> TOmBuiltInRSACryptoKey::ClonePublic(const TOmCryptoParams*) const {
  auto Key = std::make_unique<TOmBuiltInRSACryptoKey>(GetCryptoProvider());
  CopyParametersTo(*Key);
  Key->FM = FM;
  Key->FE = FE;
  Key->RebuildPublicParts();
  return Key;
}

void TOmBuiltInRSACryptoKey::ClearPublic() {
  // The secret goes too, as the private blob contains the modulus and public exponent that are
  // being removed.
  ClearSecret();
  FM.clear();
  FE.clear();
  RebuildPublicParts();
}

// The modulus and public exponent stay, so the key still works as a public key.
void TOmBuiltInRSACryptoKey::ClearSecret() {
  FKeyBlob.clear();
  FD.clear();
  FSecretKey = false;
}

TBytes TOmBuiltInRSACryptoKey::GetKeyProp(TByteSpan APropID, TByteSpan ADefault) const {
  if (EqualBytes(APropID, ZQ_KEYPROP_KEYFORMAT))
    return FKeyFormat == rsaOAEP  ? ZQ_KEYPROP_RSA_KEYFORMAT_OAEP
           : FKeyFormat == rsaPSS ? ZQ_KEYPROP_RSA_KEYFORMAT_PSS
                                  : ZQ_KEYPROP_RSA_KEYFORMAT_PKCS1;
  if (EqualBytes(APropID, ZQ_KEYPROP_HASH_ALGORITHM)) return GetOIDByAlgorithm(FHashAlgorithm);
  if (EqualBytes(APropID, ZQ_KEYPROP_MGF_ALGORITHM)) return GetOIDByAlgorithm(FMGFAlgorithm);
  if (EqualBytes(APropID, ZQ_KEYPROP_TRAILER_FIELD))
    return GetBufferFromInt(static_cast<uint32_t>(FTrailerField));
  if (EqualBytes(APropID, ZQ_KEYPROP_SALT_SIZE)) return GetBufferFromInt(static_cast<uint32_t>(FSaltSize));
  if (EqualBytes(APropID, ZQ_KEYPROP_STRLABEL)) return FStrLabel;
  if (EqualBytes(APropID, ZQ_KEYPROP_RSA_RAWKEY)) return GetBufferFromBool(FRawPublicKey);
  if (EqualBytes(APropID, ZQ_KEYPROP_RSA_M)) return FM;
  if (EqualBytes(APropID, ZQ_KEYPROP_RSA_E)) return FE;
  if (EqualBytes(APropID, ZQ_KEYPROP_RSA_D)) return TBytes(FD.begin(), FD.end());
  // An identifier not known here gives the caller's default back and no error.
  return TBytes(ADefault.begin(), ADefault.end());
}

// A key format that is neither OAEP nor PSS becomes PKCS1, and an unknown identifier is ignored.
void TOmBuiltInRSACryptoKey::SetKeyProp(TByteSpan APropID, TByteSpan AValue) {
  if (EqualBytes(APropID, ZQ_KEYPROP_KEYFORMAT)) {
    FKeyFormat = EqualBytes(AValue, ZQ_KEYPROP_RSA_KEYFORMAT_OAEP)  ? rsaOAEP
                 : EqualBytes(AValue, ZQ_KEYPROP_RSA_KEYFORMAT_PSS) ? rsaPSS
                                                                    : rsaPKCS1;
  } else if (EqualBytes(APropID, ZQ_KEYPROP_HASH_ALGORITHM)) {
    FHashAlgorithm = GetHashAlgorithmByOID(AValue);
  } else if (EqualBytes(APropID, ZQ_KEYPROP_MGF_ALGORITHM)) {
    FMGFAlgorithm = GetAlgorithmByOID(AValue);
  } else if (EqualBytes(APropID, ZQ_KEYPROP_TRAILER_FIELD)) {
    FTrailerField = static_cast<int32_t>(GetIntFromBuffer(AValue, 1));
  } else if (EqualBytes(APropID, ZQ_KEYPROP_SALT_SIZE)) {
    FSaltSize = static_cast<int32_t>(GetIntFromBuffer(AValue, 0));
  } else if (EqualBytes(APropID, ZQ_KEYPROP_STRLABEL)) {
    FStrLabel.assign(AValue.begin(), AValue.end());
  } else if (EqualBytes(APropID, ZQ_KEYPROP_RSA_RAWKEY)) {
    FRawPublicKey = GetBoolFromBuffer(AValue);
  } else if (EqualBytes(APropID, ZQ_KEYPROP_RSA_M) || EqualBytes(APropID, ZQ_KEYPROP_RSA_E)) {
    (EqualBytes(APropID, ZQ_KEYPROP_RSA_M) ? FM : FE) = TrimLeadingZeros(AValue);
    // Until both numbers are set this leaves the public blob empty; the second one set completes
    // the public key.
    RebuildPublicParts();
  } else if (EqualBytes(APropID, ZQ_KEYPROP_RSA_D)) {
    TBytes D = TrimLeadingZeros(AValue);
    FD.assign(D.begin(), D.end());
    SecureZero(D);
    // The private blob is built only if the modulus and public exponent are already there, so a
    // caller sets those two first and the private exponent last. Otherwise FD is stored, but the
    // key does not count as secret.
    if (!FM.empty() && !FE.empty() && !FD.empty()) {
      // A key given as bare numbers signs without CRT: the blob carries n, e and d only.
      TOmRSAKeyParts Parts;
      Parts.N = FM;
      Parts.E = FE;
      Parts.D.assign(FD.begin(), FD.end());
      TBytes Blob = EncodePrivateKey(Parts);
      FKeyBlob.assign(Blob.begin(), Blob.end());
      SecureZero(Blob);
      FSecretKey = true;
    }
  }
}

bool TOmBuiltInRSACryptoKey::Equals(const TOmCustomCryptoKey& AKey, bool APublicOnly,
                                    const TOmCryptoParams*) const {
  auto* Other = dynamic_cast<const TOmBuiltInRSACryptoKey*>(&AKey);
  // The numbers are compared and not the blobs, so a key loaded with CRT values equals the same
  // key built from n, e and d. Scheme parameters such as format or salt size play no part.
  if (!Other || !EqualBytes(FM, Other->FM) || !EqualBytes(FE, Other->FE)) return false;
  return APublicOnly || EqualBytes(SpanOf(FD), SpanOf(Other->FD));
}

// ---- public-key operation base ----

void TOmBuiltInPublicKeyCrypto::Reset() {
  // Drops the cached result of the previous operation; without this the next Final call would
  // return the old output.
  FOutput.clear();
  FFinished = false;
}

void TOmBuiltInPublicKeyCrypto::SetProperty(TByteSpan APropID, TByteSpan AValue) {
  // The flag is read when an operation starts, so it must be set before the Init call.
  if (EqualBytes(APropID, ZQ_CTXPROP_INPUT_IS_HASH)) FInputIsHash = GetBoolFromBuffer(AValue);
}

TBytes TOmBuiltInPublicKeyCrypto::GetProperty(TByteSpan APropID, TByteSpan ADefault) const {
  if (EqualBytes(APropID, ZQ_CTXPROP_INPUT_IS_HASH)) return GetBufferFromBool(FInputIsHash);
  return TBytes(ADefault.begin(), ADefault.end());
}

void TOmBuiltInPublicKeyCrypto::WriteToOutput(uint8_t* AOut, size_t& ASize) const {
  if (!AOut) {
    // A null AOut only asks for the size. An empty result, such as an empty decrypted message, is
    // reported as 1 here, and the call with a buffer then sets ASize to 0.
    ASize = FOutput.empty() ? 1 : FOutput.size();
    return;
  }
  // The result stays cached when this raises, so the caller can come back with a larger buffer
  // without repeating the RSA work.
  if (ASize < FOutput.size()) Raise(ERROR_CP_BUFFER_TOO_SMALL, "Buffer too small");
  std::copy(FOutput.begin(), FOutput.end(), AOut);
  ASize = FOutput.size();
}

// ---- RSA operations ----

TOmBuiltInRSAPublicKeyCrypto::TOmBuiltInRSAPublicKeyCrypto(TByteSpan AAlgOID,
                                                           const TOmBuiltInCryptoProviderOptions* AOptions)
    : FAlgOID(AAlgOID.begin(), AAlgOID.end()) {
  // A PSS identifier limits the object to signing and an OAEP one to encryption. With any other
  // identifier the defaults stand, and the scheme can still be chosen by property.
  const int32_t Alg = GetAlgorithmByOID(AAlgOID);
  if (Alg == ZQ_CERT_ALGORITHM_ID_RSAPSS) {
    FCryptoType = rsapktPSS;
    FSupportsEncryption = false;
  } else if (Alg == ZQ_CERT_ALGORITHM_ID_RSAOAEP) {
    FCryptoType = rsapktOAEP;
    FSupportsSigning = false;
  }
  // Without options the three switches keep their default values.
  if (AOptions) {
    FAutoVerifyCreatedSignatures = AOptions->FAutoVerifyCreatedSignatures;
    FUseTimingAttackProtection = AOptions->FUseTimingAttackProtection;
    FAlignToKeyLength = AOptions->FAlignEncryptedDataToKeyLength;
  }
}

void TOmBuiltInRSAPublicKeyCrypto::SetKeyMaterial(TOmCustomCryptoKey& AKey) {
  auto* Key = dynamic_cast<TOmBuiltInRSACryptoKey*>(&AKey);
  if (!Key) Raise(ERROR_CP_INVALID_KEY_MATERIAL, "Invalid key material");
  // Only the pointer is kept, so the key must live as long as the operations that use it.
  FKey = Key;
}

void TOmBuiltInRSAPublicKeyCrypto::SetProperty(TByteSpan APropID, TByteSpan AValue) {
  if (EqualBytes(APropID, ZQ_CTXPROP_USE_ALGORITHM_PREFIX)) {
    FUseAlgorithmPrefix = GetBoolFromBuffer(AValue);
  } else if (EqualBytes(APropID, ZQ_CTXPROP_HASH_ALGORITHM)) {
    if (EqualBytes(AValue, ZQ_CTXPROP_SSL_HASH)) {
      FCryptoType = rsapktSSL3;
    } else {
      // Setting the hash algorithm also selects PKCS1, so a caller who wants PSS or OAEP sets the
      // scheme after it.
      FCryptoType = rsapktPKCS1;
      FHashAlgorithm = GetHashAlgorithmByOID(AValue);
    }
  } else if (EqualBytes(APropID, ZQ_CTXPROP_HASH_FUNC_OID)) {
    FHashFuncOID.assign(AValue.begin(), AValue.end());
  } else if (EqualBytes(APropID, ZQ_CTXPROP_ALGORITHM_SCHEME)) {
    if (EqualBytes(AValue, ZQ_ALGSCHEME_PKCS1))
      FCryptoType = rsapktPKCS1;
    else if (EqualBytes(AValue, ZQ_ALGSCHEME_OAEP))
      FCryptoType = rsapktOAEP;
    else if (EqualBytes(AValue, ZQ_ALGSCHEME_PSS))
      FCryptoType = rsapktPSS;
    else
      Raise(ERROR_CP_UNSUPPORTED_PROPERTY, Format("Unsupported property value (%s)", HexEncode(AValue)));
  } else if (EqualBytes(APropID, ZQ_CTXPROP_SALT_SIZE)) {
    FSaltSize = static_cast<int32_t>(GetIntFromBuffer(AValue));
  } else if (EqualBytes(APropID, ZQ_CTXPROP_TRAILER_FIELD)) {
    FTrailerField = static_cast<int32_t>(GetIntFromBuffer(AValue));
  } else if (EqualBytes(APropID, ZQ_CTXPROP_MGF_ALGORITHM)) {
    FMGFAlgorithm.assign(AValue.begin(), AValue.end());
  } else if (EqualBytes(APropID, ZQ_CTXPROP_STR_LABEL)) {
    FStrLabel.assign(AValue.begin(), AValue.end());
  } else {
    TOmBuiltInPublicKeyCrypto::SetProperty(APropID, AValue);
  }
}

TBytes TOmBuiltInRSAPublicKeyCrypto::GetProperty(TByteSpan APropID, TByteSpan ADefault) const {
  if (EqualBytes(APropID, ZQ_CTXPROP_USE_ALGORITHM_PREFIX)) return GetBufferFromBool(FUseAlgorithmPrefix);
  if (EqualBytes(APropID, ZQ_CTXPROP_HASH_ALGORITHM)) return GetOIDByHashAlgorithm(FHashAlgorithm);
  if (EqualBytes(APropID, ZQ_CTXPROP_HASH_FUNC_OID)) return FHashFuncOID;
  return TOmBuiltInPublicKeyCrypto::GetProperty(APropID, ADefault);
}

// The hash is looked for in order: the one set by property, then for PSS and OAEP the one of the
// key (SHA-1 without a key), and else the one implied by the signature algorithm identifier. A
// plain RSA encryption identifier names no hash and gives SHA-1.
int32_t TOmBuiltInRSAPublicKeyCrypto::GetHashAlgorithmInUse() const {
  if (FHashAlgorithm != ZQ_ALGORITHM_UNKNOWN) return FHashAlgorithm;
  if (FCryptoType == rsapktPSS || FCryptoType == rsapktOAEP)
    return FKey ? FKey->GetHashAlgorithm() : ZQ_ALGORITHM_DGST_SHA1;
  const int32_t Alg = GetSigAlgorithmByOID(FAlgOID);
  switch (Alg) {
  case ZQ_CERT_ALGORITHM_SHA1_RSA_ENCRYPTION:
    return ZQ_ALGORITHM_DGST_SHA1;
  case ZQ_CERT_ALGORITHM_MD2_RSA_ENCRYPTION:
  case ZQ_CERT_ALGORITHM_MD5_RSA_ENCRYPTION:
  case ZQ_CERT_ALGORITHM_SHA224_RSA_ENCRYPTION:
  case ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION:
  case ZQ_CERT_ALGORITHM_SHA384_RSA_ENCRYPTION:
  case ZQ_CERT_ALGORITHM_SHA512_RSA_ENCRYPTION:
    return GetHashAlgorithmBySigAlgorithm(Alg);
  default:
    break;
  }
  if (GetPKAlgorithmByOID(FAlgOID) == ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION) return ZQ_ALGORITHM_DGST_SHA1;
  return ZQ_ALGORITHM_UNKNOWN;
}

TBytes TOmBuiltInRSAPublicKeyCrypto::AddAlgorithmPrefix(TByteSpan ADigest, TByteSpan AHashOID) {
  if (AHashOID.empty()) Raise(ERROR_CP_UNSUPPORTED_ALGORITHM, "Unsupported hash algorithm (32767)");
  const int32_t Alg = GetHashAlgorithmByOID(AHashOID);
  // A hash unknown to the library gives -1, which skips the length check, so a digest with a
  // foreign identifier is still wrapped. For SHA-256 the digest must have 32 bytes, as 32 * 8 =
  // 256.
  const int Bits = Alg == ZQ_ALGORITHM_UNKNOWN ? -1 : TOmBuiltInHashFunction::GetDigestSizeBits(Alg);
  if (Bits > 0 && ADigest.size() * 8 != static_cast<size_t>(Bits))
    Raise(ERROR_CP_WRONG_INPUT_SIZE,
          Format("Digest size %d does not match the hash algorithm", ADigest.size()));
  // This is the DigestInfo of PKCS #1: a sequence of the algorithm with NULL parameters and the
  // digest as an octet string. For SHA-256 it comes to 51 bytes: 15 for the algorithm, 34 for the
  // octet string and 2 for the outer header.
  return WriteArraySequence(
      {WriteArraySequence({WriteOID(AHashOID), WriteNULL()}), WriteOctetString(ADigest)});
}

// Accepts one DigestInfo and nothing beside it: another element at the top, a wrong tag or
// parameters other than an empty NULL make it fail. The NULL may be left out, as some signers do.
// Parser exceptions become false, and the two outputs are assigned only after the checks have
// passed.
bool TOmBuiltInRSAPublicKeyCrypto::RemoveAlgorithmPrefix(TByteSpan AInfo, TBytes& AHashOID, TBytes& ADigest) {
  try {
    TOmASN1ConstrainedTag Root;
    if (!Root.LoadFromBuffer(AInfo) || Root.Count() != 1) return false;
    auto* Seq = dynamic_cast<TOmASN1ConstrainedTag*>(Root.GetField(0));
    if (!Seq || Seq->GetTagId() != ZQ_ASN1_SEQUENCE || Seq->Count() != 2) return false;
    auto* Alg = dynamic_cast<TOmASN1ConstrainedTag*>(Seq->GetField(0));
    auto* Digest = dynamic_cast<TOmASN1SimpleTag*>(Seq->GetField(1));
    if (!Alg || Alg->GetTagId() != ZQ_ASN1_SEQUENCE || Alg->Count() < 1 || Alg->Count() > 2) return false;
    if (!Digest || Digest->GetTagId() != ZQ_ASN1_OCTETSTRING) return false;
    auto* OID = dynamic_cast<TOmASN1SimpleTag*>(Alg->GetField(0));
    if (!OID || OID->GetTagId() != ZQ_ASN1_OBJECT) return false;
    if (Alg->Count() == 2) {
      auto* Null = dynamic_cast<TOmASN1SimpleTag*>(Alg->GetField(1));
      if (!Null || Null->GetTagId() != ZQ_ASN1_NULL || Null->GetDataSource().GetSize() != 0) return false;
    }
    AHashOID = OID->GetContent();
    ADigest = Digest->GetContent();
    return true;
  } catch (const EFerrotypeError&) {
    return false;
  }
}

// Signing and verifying both start here, so the scheme, the hash and input-is-hash must be set
// before Init. No key is passed on, so the engine has to be an unkeyed hash.
void TOmBuiltInRSAPublicKeyCrypto::StartInput() {
  Reset();
  FSpool.clear();
  FHashFunction.reset();
  if (!FInputIsHash) FHashFunction = CreateBuiltInHashFunction(GetHashAlgorithmInUse(), nullptr);
}

void TOmBuiltInRSAPublicKeyCrypto::Feed(TByteSpan AIn) {
  if (FHashFunction)
    FHashFunction->Update(AIn.data(), AIn.size());
  else
    FSpool.insert(FSpool.end(), AIn.begin(), AIn.end());
}

TBytes TOmBuiltInRSAPublicKeyCrypto::Digest() {
  // Finishing ends the hash, so this is called once per operation; SignFinal ensures that by
  // caching its result.
  if (FHashFunction) return FHashFunction->Finish();
  return TBytes(FSpool.begin(), FSpool.end());
}

// What PKCS1 signing pads: the bare digest for SSL3 or when the prefix is switched off, else the
// DigestInfo. An identifier set through FHashFuncOID goes before the one of the hash in use, which
// lets a digest computed elsewhere carry its own identifier.
TBytes TOmBuiltInRSAPublicKeyCrypto::PrefixedDigest(TByteSpan ADigest) const {
  if (FCryptoType == rsapktSSL3 || !FUseAlgorithmPrefix) return TBytes(ADigest.begin(), ADigest.end());
  const TBytes OID = !FHashFuncOID.empty() ? FHashFuncOID : GetOIDByHashAlgorithm(GetHashAlgorithmInUse());
  return AddAlgorithmPrefix(ADigest, OID);
}

int32_t TOmBuiltInRSAPublicKeyCrypto::PSSSaltSize(int32_t AHashAlgorithm) const {
  // A positive size set on the operation wins, then a positive one from the key, then the digest
  // length. With neither set, SHA-256 gives 256 / 8 = 32, and a hash of unknown size falls back to
  // 20.
  if (FSaltSize > 0) return FSaltSize;
  if (FKey && FKey->GetSaltSize() > 0) return FKey->GetSaltSize();
  // RFC 4055 §3.1: the salt is as long as the digest.
  const int Bits = TOmBuiltInHashFunction::GetDigestSizeBits(AHashAlgorithm);
  return Bits > 0 ? Bits / 8 : 20;
}

void TOmBuiltInRSAPublicKeyCrypto::CheckPSSParameters(int32_t AHashAlgorithm) const {
  // Zero means that the operation has no trailer field of its own, so the key's value is used, or
  // 1 without a key. Only 1 is supported.
  const int32_t Trailer = FTrailerField != 0 ? FTrailerField : (FKey ? FKey->GetTrailerField() : 1);
  if (Trailer != 1)
    Raise(ERROR_CP_UNSUPPORTED_PROP_VALUE, Format("Unsupported property value (%d)", Trailer));
  if (!FMGFAlgorithm.empty()) {
    const int32_t MGF = GetAlgorithmByOID(FMGFAlgorithm);
    // The general MGF1 identifier goes with any hash, while one that names a hash must name the
    // hash used for the digest.
    const bool SameHash = MGF == ZQ_CERT_MGF1 || HashAlgorithmByMGF1(MGF) == AHashAlgorithm;
    if (!SameHash)
      Raise(ERROR_CP_UNSUPPORTED_PROP_VALUE,
            Format("Unsupported property value (%s)", HexEncode(FMGFAlgorithm)));
  }
}

// The detached flag is ignored, as the output is the signature alone in either case.
void TOmBuiltInRSAPublicKeyCrypto::SignInit(bool) {
  if (!FSupportsSigning) Raise(ERROR_CP_OPERATION_NOT_SUPPORTED, "Unsupported operation");
  if (!FKey || !FKey->GetIsSecret()) Raise(ERROR_CP_INVALID_KEY_MATERIAL, "Bad key material");
  StartInput();
}

void TOmBuiltInRSAPublicKeyCrypto::SignUpdate(TByteSpan AIn) { Feed(AIn); }

void TOmBuiltInRSAPublicKeyCrypto::SignFinal(uint8_t* AOut, size_t& ASize) {
  if (!FFinished) {
    if (!FKey) Raise(ERROR_CP_INVALID_KEY_MATERIAL, "Bad key material");
    const TBytes DigestBytes = Digest();
    const TSecureBytes Blob = FKey->ExportSecret(nullptr);
    if (Blob.empty()) Raise(ERROR_CP_KEY_NOT_FOUND, "Secret key not found");
    TOmRSAAntiTimingParams* Params = FUseTimingAttackProtection ? FKey->GetAntiTimingParams() : nullptr;
    // A null Params makes the primitives run without the anti-timing state, which is also what
    // happens while the key has not initialised it.
    if (Params && !Params->GetInitialized()) Params = nullptr;
    // The private operation checks its result with the key's own public key; when that is this
    // key's M and E, checking again here would repeat the same exponentiation.
    bool Checked = false;
    if (FAutoVerifyCreatedSignatures && Params) {
      const auto Private = Params->GetKey(SpanOf(Blob));
      Checked = Private && Private->HasPublicKey(FKey->GetM(), FKey->GetE());
    }
    const bool Verify = FAutoVerifyCreatedSignatures && !Checked;
    size_t Size = 0;
    TBytes Signature;
    if (FCryptoType == rsapktPSS) {
      // A key marked for OAEP may not sign, but a plain PKCS1 key may be used with PSS. The other
      // branch is stricter and takes PKCS1 keys only.
      if (FKey->GetKeyFormat() == rsaOAEP) Raise(ERROR_CP_INVALID_KEY_MATERIAL, "Invalid key material type");
      const int32_t Hash = GetHashAlgorithmInUse();
      CheckPSSParameters(Hash);
      const auto Salt = static_cast<size_t>(PSSSaltSize(Hash));
      // The first call has no buffer and serves to learn the size, so its return value is not
      // looked at. The second one writes the signature and may change Size, hence the second
      // resize.
      SignPSS(DigestBytes, Hash, Salt, SpanOf(Blob), nullptr, Size, Params);
      Signature.resize(Size);
      if (Size == 0 || !SignPSS(DigestBytes, Hash, Salt, SpanOf(Blob), Signature.data(), Size, Params))
        Raise(ERROR_CP_SIGNING_FAILED, "Signing failed");
      Signature.resize(Size);
      if (Verify && !VerifyPSS(DigestBytes, Hash, Salt, FKey->GetM(), FKey->GetE(), Signature))
        Raise(ERROR_CP_SIGNING_FAILED, "Signing failed");
    } else {
      if (FKey->GetKeyFormat() != rsaPKCS1) Raise(ERROR_CP_INVALID_KEY_MATERIAL, "Invalid key material type");
      const TBytes Input = PrefixedDigest(DigestBytes);
      Sign(Input.data(), Input.size(), Blob.data(), Blob.size(), nullptr, Size, Params);
      Signature.resize(Size);
      if (Size == 0 ||
          !Sign(Input.data(), Input.size(), Blob.data(), Blob.size(), Signature.data(), Size, Params))
        Raise(ERROR_CP_SIGNING_FAILED, "Signing failed");
      Signature.resize(Size);
      if (Verify &&
          !ValidateSignature(Input.data(), Input.size(), FKey->GetM().data(), FKey->GetM().size(),
                             FKey->GetE().data(), FKey->GetE().size(), Signature.data(), Signature.size()))
        Raise(ERROR_CP_SIGNING_FAILED, "Signing failed");
    }
    // Zeros in front do not change the number: with a modulus of 256 bytes, a signature of 255
    // bytes gets one zero. VerifyFinal accepts PKCS1 signatures of exactly the modulus length
    // only, so a shorter one would fail there.
    const size_t K = FKey->GetM().size();
    if (FAlignToKeyLength && Signature.size() < K)
      Signature.insert(Signature.begin(), K - Signature.size(), 0);
    FOutput = std::move(Signature);
    FFinished = true;
  }
  WriteToOutput(AOut, ASize);
}

void TOmBuiltInRSAPublicKeyCrypto::VerifyInit(TByteSpan ASignature) {
  if (!FSupportsSigning) Raise(ERROR_CP_OPERATION_NOT_SUPPORTED, "Unsupported operation");
  if (!FKey || !FKey->GetIsPublic()) Raise(ERROR_CP_INVALID_KEY_MATERIAL, "Bad key material");
  // The signature is copied, so the caller's buffer need not last until VerifyFinal.
  StartInput();
  FSignature.assign(ASignature.begin(), ASignature.end());
}

void TOmBuiltInRSAPublicKeyCrypto::VerifyUpdate(TByteSpan AIn) { Feed(AIn); }

// There is no cached verdict, so this is called once for each VerifyInit. PSS is left to
// VerifyPSS; the other schemes recover the signed block with the public key and compare it with
// the digest of the input.
int32_t TOmBuiltInRSAPublicKeyCrypto::VerifyFinal() {
  const TBytes DigestBytes = Digest();
  const TBytes& M = FKey->GetM();
  const TBytes& E = FKey->GetE();
  if (FCryptoType == rsapktPSS) {
    const int32_t Hash = GetHashAlgorithmInUse();
    const auto Salt = static_cast<size_t>(PSSSaltSize(Hash));
    return VerifyPSS(DigestBytes, Hash, Salt, M, E, FSignature) ? ZQ_VR_SUCCESS : ZQ_VR_INVALID_SIGNATURE;
  }
  // RFC 8017 §8.2.2: the signature is exactly k octets.
  if (FSignature.size() != M.size()) return ZQ_VR_INVALID_SIGNATURE;
  const TBytes Recovered =
      ExtractSignedData(FSignature.data(), FSignature.size(), M.data(), M.size(), E.data(), E.size());
  if (Recovered.empty()) return ZQ_VR_INVALID_SIGNATURE;
  // Without a prefix the recovered block is the digest itself, matching what PrefixedDigest gave
  // the signer.
  if (FCryptoType == rsapktSSL3 || !FUseAlgorithmPrefix)
    return ConstantTimeEqual(Recovered, DigestBytes) && Recovered.size() == DigestBytes.size()
               ? ZQ_VR_SUCCESS
               : ZQ_VR_INVALID_SIGNATURE;
  TBytes OID, Signed;
  // A block that is no DigestInfo raises an error instead of returning a verdict, so callers have
  // to expect both.
  if (!RemoveAlgorithmPrefix(Recovered, OID, Signed))
    throw EOmBuiltInCryptoProviderError(ERROR_CP_BAD_DATA_FORMAT, "Bad signature formatting");
  const TBytes Expected =
      !FHashFuncOID.empty() ? FHashFuncOID : GetOIDByHashAlgorithm(GetHashAlgorithmInUse());
  if (!Expected.empty() && !EqualBytes(OID, Expected)) return ZQ_VR_INVALID_SIGNATURE;
  return Signed.size() == DigestBytes.size() && ConstantTimeEqual(Signed, DigestBytes)
             ? ZQ_VR_SUCCESS
             : ZQ_VR_INVALID_SIGNATURE;
}

// Encryption needs the public part of the key and decryption the secret. Both gather input in
// FSpool, which is emptied here so that nothing is left over from an earlier operation.
void TOmBuiltInRSAPublicKeyCrypto::StartCipher(bool ANeedSecret) {
  if (!FSupportsEncryption) Raise(ERROR_CP_OPERATION_NOT_SUPPORTED, "Unsupported operation");
  if (!FKey || !(ANeedSecret ? FKey->GetIsSecret() : FKey->GetIsPublic()))
    Raise(ERROR_CP_INVALID_KEY_MATERIAL, "Bad key material");
  Reset();
  FSpool.clear();
}

void TOmBuiltInRSAPublicKeyCrypto::EncryptInit() { StartCipher(false); }

void TOmBuiltInRSAPublicKeyCrypto::EncryptUpdate(TByteSpan AIn) {
  // RSA works on the message as one block, so input is only collected here and a message too long
  // for the key is noticed in EncryptFinal.
  FSpool.insert(FSpool.end(), AIn.begin(), AIn.end());
}

void TOmBuiltInRSAPublicKeyCrypto::EncryptFinal(uint8_t* AOut, size_t& ASize) {
  if (!FFinished) {
    const TBytes& M = FKey->GetM();
    const TBytes& E = FKey->GetE();
    // RSA output is never longer than the modulus, so its length is room enough; Size then tells
    // how much was written.
    TBytes Out(M.size());
    size_t Size = Out.size();
    bool Ok;
    if (FCryptoType == rsapktOAEP) {
      const int32_t Hash = GetHashAlgorithmInUse();
      // The label set on the operation goes before the one of the key, and an unknown hash becomes
      // SHA-1, the OAEP default. DecryptFinal makes the same choices, as OAEP decrypts only with
      // the label and hash used to encrypt.
      Ok = EncryptOAEP(SpanOf(FSpool), FStrLabel.empty() && FKey ? FKey->GetStrLabel() : FStrLabel,
                       Hash == ZQ_ALGORITHM_UNKNOWN ? ZQ_ALGORITHM_DGST_SHA1 : Hash, M, E, Out.data(), Size);
    } else {
      Ok =
          zq::Encrypt(FSpool.data(), FSpool.size(), M.data(), M.size(), E.data(), E.size(), Out.data(), Size);
    }
    if (!Ok) Raise(ERROR_CP_PRIMITIVE_OP_FAILED, "Encryption failed");
    Out.resize(Size);
    FOutput = std::move(Out);
    FFinished = true;
  }
  WriteToOutput(AOut, ASize);
}

void TOmBuiltInRSAPublicKeyCrypto::DecryptInit() { StartCipher(true); }

void TOmBuiltInRSAPublicKeyCrypto::DecryptUpdate(TByteSpan AIn) { EncryptUpdate(AIn); }

void TOmBuiltInRSAPublicKeyCrypto::DecryptFinal(uint8_t* AOut, size_t& ASize) {
  if (!FFinished) {
    const TSecureBytes Blob = FKey->ExportSecret(nullptr);
    if (Blob.empty()) Raise(ERROR_CP_KEY_NOT_FOUND, "Secret key not found");
    TOmRSAAntiTimingParams* Params = FUseTimingAttackProtection ? FKey->GetAntiTimingParams() : nullptr;
    if (Params && !Params->GetInitialized()) Params = nullptr;
    // The plaintext is shorter than the modulus because padding takes part of it. With 256 bytes,
    // PKCS1 leaves at most 256 - 11 = 245, and OAEP with SHA-256 at most 256 - 2 * 32 - 2 = 190.
    TBytes Out(FKey->GetM().size());
    size_t Size = Out.size();
    bool Ok;
    if (FCryptoType == rsapktOAEP) {
      const int32_t Hash = GetHashAlgorithmInUse();
      Ok = DecryptOAEP(SpanOf(FSpool), FStrLabel.empty() ? FKey->GetStrLabel() : FStrLabel,
                       Hash == ZQ_ALGORITHM_UNKNOWN ? ZQ_ALGORITHM_DGST_SHA1 : Hash, SpanOf(Blob), Out.data(),
                       Size, Params);
    } else {
      Ok = zq::Decrypt(FSpool.data(), FSpool.size(), Blob.data(), Blob.size(), Out.data(), Size, Params);
    }
    // When the primitive returns false, one error is raised whatever the cause, so bad padding
    // looks the same as any other failure reported that way.
    if (!Ok) Raise(ERROR_CP_DECRYPTION_FAILED, "Decryption failed");
    Out.resize(Size);
    FOutput = std::move(Out);
    FFinished = true;
  }
  WriteToOutput(AOut, ASize);
}

} // namespace zq
