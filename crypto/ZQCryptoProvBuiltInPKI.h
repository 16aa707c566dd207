#pragma once

// Public-key keys and operations of the built-in provider. RSA is complete: PKCS#1 v1.5
// signatures over a DigestInfo (RFC 8017 §9.2), RSASSA-PSS, PKCS#1 v1.5 and OAEP encryption.

#include <cstdint>
#include <memory>

#include "crypto/ZQCryptoProvBuiltIn.h"
#include "crypto/ZQRSA.h"

namespace zq {

using TZQBuiltInRSACryptoKeyFormat = TZQRSAKeyFormat;
using TZQBuiltInRSAPublicKeyCryptoType = TZQRSAPublicKeyCryptoType;

class TOmBuiltInRSACryptoKey : public TOmBuiltInCryptoKey {
public:
  explicit TOmBuiltInRSACryptoKey(TOmCustomCryptoProvider& AProvider);

  bool GetIsPublic() const override { return FPublicKey; }
  bool GetIsSecret() const override { return FSecretKey; }
  bool GetIsExportable() const override { return true; }
  bool GetIsValid() const override;
  int GetBits() const override;
  int32_t GetAlgorithm() const override { return ZQ_ALGORITHM_PK_RSA; }
  void Reset() override;
  void Generate(int ABits, const TOmCryptoParams* AParams) override;
  // A PKCS#1 RSAPrivateKey with at least n, e and d.
  void ImportSecret(TByteSpan ABlob, const TOmCryptoParams* AParams) override;
  // The bare RSAPublicKey when rsa-raw-key is set, the SubjectPublicKeyInfo otherwise.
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

  const TBytes& GetM() const noexcept { return FM; }
  const TBytes& GetE() const noexcept { return FE; }
  TZQBuiltInRSACryptoKeyFormat GetKeyFormat() const noexcept { return FKeyFormat; }
  int32_t GetHashAlgorithm() const noexcept { return FHashAlgorithm; }
  int32_t GetMGFAlgorithm() const noexcept { return FMGFAlgorithm; }
  int32_t GetSaltSize() const noexcept { return FSaltSize; }
  int32_t GetTrailerField() const noexcept { return FTrailerField; }
  const TBytes& GetStrLabel() const noexcept { return FStrLabel; }
  // Blinding state shared by every signature made with this key, set up with the public part.
  TOmRSAAntiTimingParams* GetAntiTimingParams() const noexcept { return FAntiTimingParams.get(); }

private:
  void CopyParametersTo(TOmBuiltInRSACryptoKey& ADest) const;
  void RebuildPublicParts();

  TSecureBytes FKeyBlob;
  TBytes FPublicKeyBlob;
  TBytes FM, FE;
  TSecureBytes FD;
  TBytes FStrLabel;
  int32_t FSaltSize = 0;
  int32_t FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
  int32_t FMGFAlgorithm = ZQ_CERT_MGF1;
  int32_t FTrailerField = 1;
  bool FSecretKey = false;
  bool FPublicKey = false;
  TZQBuiltInRSACryptoKeyFormat FKeyFormat = rsaPKCS1;
  bool FRawPublicKey = false;
  std::unique_ptr<TOmRSAAntiTimingParams> FAntiTimingParams;
};

// One public-key operation inside a built-in context.
class TOmBuiltInPublicKeyCrypto {
public:
  virtual ~TOmBuiltInPublicKeyCrypto() = default;
  TOmBuiltInPublicKeyCrypto() = default;
  TOmBuiltInPublicKeyCrypto(const TOmBuiltInPublicKeyCrypto&) = delete;
  TOmBuiltInPublicKeyCrypto& operator=(const TOmBuiltInPublicKeyCrypto&) = delete;

  virtual bool GetSupportsEncryption() const = 0;
  virtual bool GetSupportsSigning() const = 0;
  virtual void SetKeyMaterial(TOmCustomCryptoKey& AKey) = 0;
  virtual void Reset();
  virtual void SetProperty(TByteSpan APropID, TByteSpan AValue);
  virtual TBytes GetProperty(TByteSpan APropID, TByteSpan ADefault) const;

  virtual void SignInit(bool ADetached) = 0;
  virtual void SignUpdate(TByteSpan AIn) = 0;
  // Two calls: the first (no buffer) computes the signature and reports its size, never 0.
  virtual void SignFinal(uint8_t* AOut, size_t& ASize) = 0;
  virtual void VerifyInit(TByteSpan ASignature) = 0;
  virtual void VerifyUpdate(TByteSpan AIn) = 0;
  virtual int32_t VerifyFinal() = 0;
  virtual void EncryptInit() = 0;
  virtual void EncryptUpdate(TByteSpan AIn) = 0;
  virtual void EncryptFinal(uint8_t* AOut, size_t& ASize) = 0;
  virtual void DecryptInit() = 0;
  virtual void DecryptUpdate(TByteSpan AIn) = 0;
  virtual void DecryptFinal(uint8_t* AOut, size_t& ASize) = 0;

  bool GetInputIsHash() const noexcept { return FInputIsHash; }
  void SetInputIsHash(bool AValue) noexcept { FInputIsHash = AValue; }

protected:
  // Hands out FOutput under the two-call convention.
  void WriteToOutput(uint8_t* AOut, size_t& ASize) const;

  bool FInputIsHash = false;
  TBytes FOutput;
  bool FFinished = false;
};

class TOmBuiltInRSAPublicKeyCrypto : public TOmBuiltInPublicKeyCrypto {
public:
  // AAlgOID names rsaEncryption, an RSA signature algorithm, RSASSA-PSS or RSAES-OAEP.
  TOmBuiltInRSAPublicKeyCrypto(TByteSpan AAlgOID, const TOmBuiltInCryptoProviderOptions* AOptions);

  bool GetSupportsEncryption() const override { return FSupportsEncryption; }
  bool GetSupportsSigning() const override { return FSupportsSigning; }
  void SetKeyMaterial(TOmCustomCryptoKey& AKey) override;
  void SetProperty(TByteSpan APropID, TByteSpan AValue) override;
  TBytes GetProperty(TByteSpan APropID, TByteSpan ADefault) const override;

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

  TZQBuiltInRSAPublicKeyCryptoType GetCryptoType() const noexcept { return FCryptoType; }
  bool GetUseAlgorithmPrefix() const noexcept { return FUseAlgorithmPrefix; }
  // The digest the operation uses (see the rules in the source).
  int32_t GetHashAlgorithmInUse() const;

  // RFC 8017 §9.2 step 2: DigestInfo ::= SEQUENCE { AlgorithmIdentifier (with NULL), OCTET
  // STRING }, in DER. Refuses a digest whose length does not match the algorithm the OID names.
  static TBytes AddAlgorithmPrefix(TByteSpan ADigest, TByteSpan AHashOID);
  // Takes a DigestInfo apart; false for anything else (trailing octets included).
  static bool RemoveAlgorithmPrefix(TByteSpan AInfo, TBytes& AHashOID, TBytes& ADigest);

private:
  TBytes Digest();
  TBytes PrefixedDigest(TByteSpan ADigest) const;
  int32_t PSSSaltSize(int32_t AHashAlgorithm) const;
  void CheckPSSParameters(int32_t AHashAlgorithm) const;
  void StartInput();
  void StartCipher(bool ANeedSecret);
  void Feed(TByteSpan AIn);

  TBytes FAlgOID;
  bool FSupportsEncryption = true;
  bool FSupportsSigning = true;
  TZQBuiltInRSAPublicKeyCryptoType FCryptoType = rsapktPKCS1;
  bool FUseAlgorithmPrefix = true;
  TSecureBytes FSpool;
  std::unique_ptr<TOmBuiltInHashFunction> FHashFunction;
  TBytes FSignature;
  TBytes FHashFuncOID;
  int32_t FHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  TBytes FMGFAlgorithm;
  int32_t FSaltSize = 0;
  int32_t FTrailerField = 0;
  TBytes FStrLabel;
  bool FAutoVerifyCreatedSignatures = true;
  bool FUseTimingAttackProtection = true;
  bool FAlignToKeyLength = true;
  TOmBuiltInRSACryptoKey* FKey = nullptr;
};

} // namespace zq
