#pragma once

// Elliptic-curve keys and ECDSA in the built-in provider: keys on the named curves of ZQEC,
// signatures as DER ECDSA-Sig-Value (RFC 3279 §2.2.3) over a digest.

#include <cstdint>
#include <memory>

#include "crypto/ZQCryptoProvBuiltInPKI.h"
#include "crypto/ZQEC.h"

namespace zq {

// Key properties of elliptic-curve keys: the named curve's OID and the public point.
inline const TBytes ZQ_KEYPROP_EC_CURVE = PrivateIdentifier("ec-curve");
inline const TBytes ZQ_KEYPROP_EC_Q = PrivateIdentifier("ec-q");

class TOmBuiltInECCryptoKey : public TOmBuiltInCryptoKey {
public:
  explicit TOmBuiltInECCryptoKey(TOmCustomCryptoProvider& AProvider) : TOmBuiltInCryptoKey(AProvider) {}

  bool GetIsPublic() const override { return !FQ.empty(); }
  bool GetIsSecret() const override { return !FD.empty(); }
  bool GetIsExportable() const override { return true; }
  bool GetIsValid() const override;
  int GetBits() const override { return FCurve ? FCurve->GetOrderBits() : 0; }
  int32_t GetAlgorithm() const override { return ZQ_ALGORITHM_PK_EC; }
  void Reset() override;
  // An RFC 5915 ECPrivateKey. The curve comes from its parameters, else from the curve already
  // set (a certificate's). The public point is computed from d and must equal an embedded one.
  void ImportSecret(TByteSpan ABlob, const TOmCryptoParams* AParams) override;
  // A SubjectPublicKeyInfo, or a bare SEC 1 point on the curve already set.
  void ImportPublic(TByteSpan ABlob, const TOmCryptoParams* AParams) override;
  TBytes ExportPublic(const TOmCryptoParams* AParams) const override;
  TSecureBytes ExportSecret(const TOmCryptoParams* AParams) const override;
  std::unique_ptr<TOmCustomCryptoKey> Clone(const TOmCryptoParams* AParams) const override;
  std::unique_ptr<TOmCustomCryptoKey> ClonePublic(const TOmCryptoParams* AParams) const override;
  void ClearPublic() override;
  void ClearSecret() override;
  TBytes GetKeyProp(TByteSpan APropID, TByteSpan ADefault = {}) const override;
  void SetKeyProp(TByteSpan APropID, TByteSpan AValue) override;
  bool Equals(const TOmCustomCryptoKey& AKey, bool APublicOnly,
              const TOmCryptoParams* AParams) const override;

  const TOmECCurve* GetCurve() const noexcept { return FCurve; }
  // The uncompressed public point.
  const TBytes& GetQ() const noexcept { return FQ; }
  TByteSpan GetD() const noexcept { return {FD.data(), FD.size()}; }

private:
  const TOmECCurve* FCurve = nullptr;
  TBytes FQ;
  TSecureBytes FD;
};

// ECDSA over a digest (input-is-hash) or over data hashed with hash-algorithm.
class TOmBuiltInECDSAPublicKeyCrypto : public TOmBuiltInPublicKeyCrypto {
public:
  explicit TOmBuiltInECDSAPublicKeyCrypto(const TOmBuiltInCryptoProviderOptions* AOptions);

  bool GetSupportsEncryption() const override { return false; }
  bool GetSupportsSigning() const override { return true; }
  void SetKeyMaterial(TOmCustomCryptoKey& AKey) override;
  void SetProperty(TByteSpan APropID, TByteSpan AValue) override;

  void SignInit(bool ADetached) override;
  void SignUpdate(TByteSpan AIn) override;
  void SignFinal(uint8_t* AOut, size_t& ASize) override;
  void VerifyInit(TByteSpan ASignature) override;
  void VerifyUpdate(TByteSpan AIn) override;
  int32_t VerifyFinal() override;
  void EncryptInit() override;
  void EncryptUpdate(TByteSpan AIn) override;
  void EncryptFinal(uint8_t* AOut, size_t& ASize) override;
  void DecryptInit() override;
  void DecryptUpdate(TByteSpan AIn) override;
  void DecryptFinal(uint8_t* AOut, size_t& ASize) override;

private:
  void StartInput();
  TBytes Digest();

  TOmBuiltInECCryptoKey* FKey = nullptr;
  int32_t FHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  bool FPlain = false;
  TBytes FSpool;
  TBytes FSignature;
  std::unique_ptr<TOmBuiltInHashFunction> FHashFunction;
};

} // namespace zq
