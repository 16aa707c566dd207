/*
 * Elliptic-curve keys and ECDSA signing and verifying on top of TOmECCurve, which does the
 * arithmetic and the encoding. A key is a curve pointer, an uncompressed public point and an
 * optional private scalar, and an import replaces them only after its checks have passed. An
 * operation borrows such a key through SetKeyMaterial, takes its properties, and then runs Init,
 * Update and Final in that order. Input goes either to a hash function or, when it already is a
 * digest, to a spool, and Digest hands whichever was used to the final step. Encryption and
 * decryption calls raise an error.
 */
#include "crypto/ZQCryptoProvBuiltInEC.h"

#include <algorithm>

#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvUtils.h"

namespace zq {

namespace {

[[noreturn]] void Raise(int ACode, const std::string& AMessage) {
  throw EOmBuiltInCryptoProviderError(ACode, AMessage);
}

[[noreturn]] void RaiseKey(const std::string& AMessage) {
  throw EOmCryptoKeyError(ERROR_CP_INVALID_KEY_MATERIAL, AMessage);
}

} // namespace

// ---- key ----

bool TOmBuiltInECCryptoKey::GetIsValid() const {
  // A key without a secret is valid as soon as it has a curve and a point. With a secret, the
  // point is computed again from the scalar and must match, and a library exception during that
  // counts as invalid.
  if (!FCurve || FQ.empty()) return false;
  if (FD.empty()) return true;
  try {
    return EqualBytes(FCurve->PublicFromPrivate(GetD()), FQ);
  } catch (const EFerrotypeError&) {
    return false;
  }
}

void TOmBuiltInECCryptoKey::Reset() {
  FQ.clear();
  FD.clear();
}

// The new key is built in locals and stored at the end, so a rejected blob leaves the present
// curve, point and scalar as they were.
void TOmBuiltInECCryptoKey::ImportSecret(TByteSpan ABlob, const TOmCryptoParams*) {
  TOmECPrivateKey Key;
  if (!DecodeECPrivateKey(ABlob, Key)) RaiseKey("Invalid secret key");
  const TOmECCurve* Curve = Key.CurveOID.empty() ? FCurve : TOmECCurve::ByOID(Key.CurveOID);
  // Curves are compared by pointer. A blob that names its own curve must name the one already set,
  // if there is one; a blob without a curve needs one set beforehand.
  if (!Curve || (FCurve && !Key.CurveOID.empty() && Curve != FCurve)) RaiseKey("Invalid secret key");
  const TByteSpan D(Key.D.data(), Key.D.size());
  if (!Curve->IsValidPrivate(D)) RaiseKey("Invalid secret key");
  TBytes Q = Curve->PublicFromPrivate(D);
  // An embedded public key that is not d·G marks a damaged or forged file.
  if (!Key.PublicKey.empty() && !EqualBytes(Curve->DecodePoint(Key.PublicKey), Q))
    RaiseKey("Invalid secret key");
  FCurve = Curve;
  FQ = std::move(Q);
  // The scalar is stored at the curve's fixed length, so the size of FD does not depend on leading
  // zeros in the imported file.
  FD = Curve->FixedLengthScalar(D);
}

void TOmBuiltInECCryptoKey::ImportPublic(TByteSpan ABlob, const TOmCryptoParams*) {
  TBytes CurveOID, Point(ABlob.begin(), ABlob.end());
  const TOmECCurve* Curve = FCurve;
  // 0x30 is the DER tag of a SEQUENCE, while a SEC 1 point starts with 0x02, 0x03 or 0x04, so the
  // first byte tells the two forms apart. For a bare point, Point keeps the whole blob and the
  // curve must be set already.
  if (!ABlob.empty() && ABlob[0] == 0x30) {
    if (!DecodeECPublicKeyInfo(ABlob, CurveOID, Point)) RaiseKey("Invalid public key");
    Curve = TOmECCurve::ByOID(CurveOID);
  }
  if (!Curve) RaiseKey("Invalid public key");
  TBytes Q = Curve->DecodePoint(Point);
  if (Q.empty()) RaiseKey("Invalid public key");
  // The old scalar belongs to the old point, so it is dropped once the new point has decoded.
  FD.clear();
  FCurve = Curve;
  FQ = std::move(Q);
}

TBytes TOmBuiltInECCryptoKey::ExportPublic(const TOmCryptoParams*) const {
  if (!FCurve || FQ.empty()) return {};
  return EncodeECPublicKeyInfo(*FCurve, FQ);
}

TSecureBytes TOmBuiltInECCryptoKey::ExportSecret(const TOmCryptoParams*) const {
  if (!FCurve || FD.empty()) return {};
  return EncodeECPrivateKey(*FCurve, GetD(), FQ);
}

std::unique_ptr<TOmCustomCryptoKey> TOmBuiltInECCryptoKey::Clone(const TOmCryptoParams* AParams) const {
  // ClonePublic copies all but the scalar, so a field added to the class needs copying only there
  // unless it is secret.
  auto Copy = ClonePublic(AParams);
  static_cast<TOmBuiltInECCryptoKey&>(*Copy).FD = FD;
  return Copy;
}

std::unique_ptr<TOmCustomCryptoKey> TOmBuiltInECCryptoKey::ClonePublic(const TOmCryptoParams*) const {
  auto Copy = std::make_unique<TOmBuiltInECCryptoKey>(GetCryptoProvider());
  Copy->FCurve = FCurve;
  Copy->FQ = FQ;
  Copy->FMode = FMode;
  return Copy;
}

void TOmBuiltInECCryptoKey::ClearPublic() { FQ.clear(); }

void TOmBuiltInECCryptoKey::ClearSecret() { FD.clear(); }

TBytes TOmBuiltInECCryptoKey::GetKeyProp(TByteSpan APropID, TByteSpan ADefault) const {
  if (EqualBytes(APropID, ZQ_KEYPROP_EC_CURVE)) return FCurve ? FCurve->GetOID() : TBytes();
  if (EqualBytes(APropID, ZQ_KEYPROP_EC_Q)) return FQ;
  return TOmBuiltInCryptoKey::GetKeyProp(APropID, ADefault);
}

void TOmBuiltInECCryptoKey::SetKeyProp(TByteSpan APropID, TByteSpan AValue) {
  if (EqualBytes(APropID, ZQ_KEYPROP_EC_CURVE)) {
    const TOmECCurve* Curve = TOmECCurve::ByOID(AValue);
    if (!Curve)
      Raise(ERROR_CP_UNSUPPORTED_PROP_VALUE, Format("Unsupported property value (%s)", HexEncode(AValue)));
    // A point and a scalar mean nothing on another curve, so a change of curve empties the key,
    // while setting the same curve again keeps it. A caller that sets a bare point by property
    // therefore sets the curve first.
    if (Curve != FCurve) Reset();
    FCurve = Curve;
    return;
  }
  if (EqualBytes(APropID, ZQ_KEYPROP_EC_Q)) {
    ImportPublic(AValue, nullptr);
    return;
  }
  TOmBuiltInCryptoKey::SetKeyProp(APropID, AValue);
}

bool TOmBuiltInECCryptoKey::Equals(const TOmCustomCryptoKey& AKey, bool APublicOnly,
                                   const TOmCryptoParams*) const {
  auto* Other = dynamic_cast<const TOmBuiltInECCryptoKey*>(&AKey);
  if (!Other || Other->FCurve != FCurve || !EqualBytes(Other->FQ, FQ)) return false;
  // Sizes are compared first, then the scalars in constant time, so the running time does not show
  // where they differ.
  return APublicOnly || (FD.size() == Other->FD.size() && ConstantTimeEqual(GetD(), Other->GetD()));
}

// ---- ECDSA ----

TOmBuiltInECDSAPublicKeyCrypto::TOmBuiltInECDSAPublicKeyCrypto(const TOmBuiltInCryptoProviderOptions*) {}

void TOmBuiltInECDSAPublicKeyCrypto::SetKeyMaterial(TOmCustomCryptoKey& AKey) {
  auto* Key = dynamic_cast<TOmBuiltInECCryptoKey*>(&AKey);
  if (!Key) Raise(ERROR_CP_INVALID_KEY_MATERIAL, "Invalid key material");
  // The pointer is borrowed, so the key must outlive this operation and any change to it is seen
  // here.
  FKey = Key;
}

void TOmBuiltInECDSAPublicKeyCrypto::SetProperty(TByteSpan APropID, TByteSpan AValue) {
  if (EqualBytes(APropID, ZQ_CTXPROP_HASH_ALGORITHM)) {
    FHashAlgorithm = AValue.empty() ? ZQ_ALGORITHM_UNKNOWN : GetHashAlgorithmByOID(AValue);
    return;
  }
  if (EqualBytes(APropID, ZQ_CTXPROP_EC_PLAIN_ECDSA)) {
    FPlain = GetBoolFromBuffer(AValue);
    return;
  }
  TOmBuiltInPublicKeyCrypto::SetProperty(APropID, AValue);
}

// Both Init methods come through here, so hash-algorithm and input-is-hash must be set before
// them. The algorithm is checked only when data is hashed here; a ready digest is spooled without
// it.
void TOmBuiltInECDSAPublicKeyCrypto::StartInput() {
  Reset();
  FSpool.clear();
  FHashFunction.reset();
  if (!FInputIsHash) {
    if (!TOmBuiltInHashFunction::IsAlgorithmSupported(FHashAlgorithm))
      Raise(ERROR_CP_UNSUPPORTED_ALGORITHM, Format("Unsupported hash algorithm (%d)", FHashAlgorithm));
    FHashFunction = std::make_unique<TOmBuiltInHashFunction>(FHashAlgorithm);
  }
}

TBytes TOmBuiltInECDSAPublicKeyCrypto::Digest() { return FHashFunction ? FHashFunction->Finish() : FSpool; }

void TOmBuiltInECDSAPublicKeyCrypto::SignInit(bool ADetached) {
  if (!FKey || !FKey->GetIsSecret() || !FKey->GetCurve())
    Raise(ERROR_CP_INVALID_KEY_MATERIAL, "Bad key material");
  if (!ADetached) Raise(ERROR_CP_FEATURE_NOT_SUPPORTED, "Only detached signatures are supported");
  StartInput();
}

void TOmBuiltInECDSAPublicKeyCrypto::SignUpdate(TByteSpan AIn) {
  if (FHashFunction)
    FHashFunction->Update(AIn.data(), AIn.size());
  else
    Append(FSpool, AIn);
}

// The first call does the signing and keeps the result, even when AOut is null and only the size
// is asked for. The next call copies that result, so the hash is finished once.
void TOmBuiltInECDSAPublicKeyCrypto::SignFinal(uint8_t* AOut, size_t& ASize) {
  if (!FFinished) {
    const TBytes H = Digest();
    if (H.empty()) Raise(ERROR_CP_WRONG_INPUT_SIZE, "Signing failed");
    const TOmECCurve& Curve = *FKey->GetCurve();
    // Verified against the key's public point before it leaves (inside Sign).
    TBytes Signature = Curve.Sign(FKey->GetD(), FKey->GetQ(), H, FHashAlgorithm);
    if (FPlain) {
      TBytes R, S;
      DecodeECDSASignature(Signature, R, S);
      const size_t L = Curve.GetOrderBytes();
      // The plain form is r and s side by side, each padded on the left with zeros to the length
      // of the order. On P-256 L is 32 and the result 64 bytes: an r of 31 bytes is copied to
      // offset 32 - 31 = 1, and an s of 32 bytes to offset 32.
      Signature.assign(2 * L, 0);
      std::copy(R.begin(), R.end(), Signature.begin() + ptrdiff_t(L - R.size()));
      std::copy(S.begin(), S.end(), Signature.end() - ptrdiff_t(S.size()));
    }
    FOutput = std::move(Signature);
    FFinished = true;
  }
  WriteToOutput(AOut, ASize);
}

void TOmBuiltInECDSAPublicKeyCrypto::VerifyInit(TByteSpan ASignature) {
  if (!FKey || !FKey->GetIsPublic() || !FKey->GetCurve())
    Raise(ERROR_CP_INVALID_KEY_MATERIAL, "Bad key material");
  StartInput();
  FSignature.assign(ASignature.begin(), ASignature.end());
}

void TOmBuiltInECDSAPublicKeyCrypto::VerifyUpdate(TByteSpan AIn) { SignUpdate(AIn); }

// The verdict is not cached as a signature is, so this is called once for each VerifyInit.
int32_t TOmBuiltInECDSAPublicKeyCrypto::VerifyFinal() {
  const TBytes H = Digest();
  const TOmECCurve& Curve = *FKey->GetCurve();
  bool Ok;
  if (FPlain) {
    const size_t L = Curve.GetOrderBytes();
    // The length is checked before the split, because first(L) and subspan(L) need a buffer that
    // long. On P-256 anything but 64 bytes is reported as an invalid signature.
    Ok = FSignature.size() == 2 * L &&
         Curve.VerifyRaw(FKey->GetQ(), H, TByteSpan(FSignature).first(L), TByteSpan(FSignature).subspan(L));
  } else {
    Ok = Curve.Verify(FKey->GetQ(), H, FSignature);
  }
  return Ok ? ZQ_VR_SUCCESS : ZQ_VR_INVALID_SIGNATURE;
}

void TOmBuiltInECDSAPublicKeyCrypto::EncryptInit() {
  Raise(ERROR_CP_OPERATION_NOT_SUPPORTED, "Unsupported operation");
}
void TOmBuiltInECDSAPublicKeyCrypto::EncryptUpdate(TByteSpan) { EncryptInit(); }
void TOmBuiltInECDSAPublicKeyCrypto::EncryptFinal(uint8_t*, size_t&) { EncryptInit(); }
void TOmBuiltInECDSAPublicKeyCrypto::DecryptInit() { EncryptInit(); }
void TOmBuiltInECDSAPublicKeyCrypto::DecryptUpdate(TByteSpan) { EncryptInit(); }
void TOmBuiltInECDSAPublicKeyCrypto::DecryptFinal(uint8_t*, size_t&) { EncryptInit(); }

} // namespace zq
