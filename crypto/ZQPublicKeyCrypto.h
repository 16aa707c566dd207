#pragma once

// Public-key objects over the provider framework: RSA key materials and the RSA crypto object
// through which signatures are made and checked. Which provider computes follows from the key:
// a key that the built-in provider holds signs there; a key held by another provider (a system
// key store, a token) signs in that provider.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ZQCryptoProv.h"
#include "crypto/ZQCustomCrypto.h"

namespace zq {

enum TZQPublicKeyOperation : uint8_t {
  pkoEncrypt = 0,
  pkoDecrypt = 1,
  pkoSign = 2,
  pkoSignDetached = 3,
  pkoVerify = 4,
  pkoVerifyDetached = 5,
  pkoDecryptKey = 6
};
enum TZQPublicKeyVerificationResult : uint8_t {
  pkvrSuccess = 0,
  pkvrInvalidSignature = 1,
  pkvrKeyNotFound = 2,
  pkvrFailure = 3
};
enum TZQPublicKeyCryptoEncoding : uint8_t { pkeBinary = 0, pkeBase64 = 1 };
enum TZQKeyStoreFormat : uint8_t { ksfRaw = 0, ksfPKCS8 = 1 };

// Key containers whose formats are read and written above this layer: PEM (RFC 7468, with the
// RFC 1421 encryption headers of traditional keys) and encrypted PKCS#8 (RFC 5958). The
// certificate layer (pki/ZQPKCS8) installs them; without it key materials take DER only.
struct TOmKeyContainerCodec {
  // The first PEM block's octets, decrypted with APassphrase; raises EOmPublicKeyCryptoError
  // "Invalid passphrase" or "Invalid PEM data".
  std::function<TSecureBytes(TByteSpan AText, std::string_view APassphrase)> DecodePEM;
  // A PEM block labelled ALabel; encrypted (DES-EDE3-CBC) when APassphrase is not empty.
  std::function<std::string(TByteSpan ADer, std::string_view ALabel, std::string_view APassphrase)> EncodePEM;
  // A PrivateKeyInfo or EncryptedPrivateKeyInfo (decrypted with APassphrase) into its parts;
  // false when ADer is neither; raises EOmPublicKeyCryptoError "Invalid passphrase".
  std::function<bool(TByteSpan ADer, std::string_view APassphrase, TBytes& AAlgOID, TBytes& AAlgParams,
                     TSecureBytes& AKey)>
      DecodePKCS8;
  // A PrivateKeyInfo encrypted under APassphrase (pbeWithSHAAnd3-KeyTripleDES-CBC, RFC 7292).
  std::function<TBytes(TByteSpan AInfo, std::string_view APassphrase)> EncryptPKCS8;
};
void SetKeyContainerCodec(TOmKeyContainerCodec ACodec);
const TOmKeyContainerCodec& GetKeyContainerCodec();

// The provider operation type of a public-key operation.
int32_t ProviderOperationOf(TZQPublicKeyOperation AOperation) noexcept;

class TOmPublicKeyMaterial : public TOmKeyMaterial {
public:
  // The key lives in AProvider when given, else in the default provider of AManager (or of the
  // default manager). Neither is owned; both must outlive the key material.
  TOmPublicKeyMaterial(TOmCustomCryptoProviderManager* AManager, TOmCustomCryptoProvider* AProvider);

  virtual void LoadPublic(TByteSpan ABlob);
  virtual void LoadSecret(TByteSpan ABlob);
  virtual TBytes SavePublic() const;
  virtual TSecureBytes SaveSecret() const;
  virtual void ClearSecret();
  virtual void ClearPublic();

  bool IsPublicKey() const { return FKey && FKey->GetIsPublic(); }
  bool IsSecretKey() const { return FKey && FKey->GetIsSecret(); }
  int32_t GetMaxPublicKeySize() const;

  // Handles of keys held outside the process, as key properties (8 octets big-endian).
  uint64_t GetCertHandle() const;
  void SetCertHandle(uint64_t AValue);
  std::string GetSignaturePIN() const;
  void SetSignaturePIN(const std::string& AValue);

  TOmCustomCryptoProvider* GetProvider() const noexcept { return FProvider; }
  TOmCustomCryptoProviderManager* GetProviderManager() const noexcept { return FProviderManager; }
  TZQKeyStoreFormat GetStoreFormat() const noexcept { return FStoreFormat; }
  void SetStoreFormat(TZQKeyStoreFormat AValue) noexcept { FStoreFormat = AValue; }

  // Stream forms: Count octets (all to the end when 0), the secret form tried first; Save writes
  // the secret form when there is one.
  void Load(TStream& AStream, int64_t ACount) override;
  void Save(TStream& AStream) override;

protected:
  TOmCustomCryptoProvider& ResolveProvider(TOmCustomCryptoProvider* AProvider);
  void AdoptKeyOf(const TOmPublicKeyMaterial& ASource);

  TOmCustomCryptoProvider* FProvider = nullptr;
  TOmCustomCryptoProviderManager* FProviderManager = nullptr;
  TZQKeyStoreFormat FStoreFormat = ksfRaw;
};

class TOmRSAKeyMaterial : public TOmPublicKeyMaterial {
public:
  explicit TOmRSAKeyMaterial(TOmCustomCryptoProvider* AProvider = nullptr);
  TOmRSAKeyMaterial(TOmCustomCryptoProviderManager* AManager, TOmCustomCryptoProvider* AProvider);

  void Generate(int ABits) override;
  // PKCS#1 RSAPrivateKey, or a PKCS#8 PrivateKeyInfo holding one (rsaEncryption, RSASSA-PSS or
  // RSAES-OAEP), encrypted or not; either also as PEM, encrypted or not. Encrypted forms take the
  // passphrase; a wrong one raises "Invalid passphrase".
  void LoadSecret(TByteSpan ABlob) override;
  // The PKCS#1 key; with ksfPKCS8 in a PrivateKeyInfo (encrypted when there is a passphrase);
  // with PEMEncode as PEM: "RSA PRIVATE KEY" (encrypted when there is a passphrase), "PRIVATE
  // KEY" or "ENCRYPTED PRIVATE KEY".
  TSecureBytes SaveSecret() const override;
  // SubjectPublicKeyInfo, or the bare RSAPublicKey when RawPublicKey is set.
  void LoadPublic(TByteSpan ABlob) override;
  // Takes a clone of the source's key made by the source key's own provider, and adopts that
  // provider: a key held outside the process stays where it is.
  void Assign(const TOmKeyMaterial& ASource) override;
  std::unique_ptr<TOmKeyMaterial> Clone() const override;
  void AssignCryptoKey(PCryptoKey AKey) override;

  TZQRSAKeyFormat GetKeyFormat() const;
  void SetKeyFormat(TZQRSAKeyFormat AValue);
  int32_t GetHashAlgorithm() const;
  void SetHashAlgorithm(int32_t AValue);
  int32_t GetMGFAlgorithm() const;
  void SetMGFAlgorithm(int32_t AValue);
  int32_t GetSaltSize() const;
  void SetSaltSize(int32_t AValue);
  int32_t GetTrailerField() const;
  void SetTrailerField(int32_t AValue);
  TBytes GetStrLabel() const;
  void SetStrLabel(TByteSpan AValue);
  bool GetRawPublicKey() const;
  void SetRawPublicKey(bool AValue);
  TBytes GetPublicModulus() const;
  TBytes GetPublicExponent() const;
  TBytes GetPrivateExponent() const;

  const std::string& GetPassphrase() const noexcept { return FPassphrase; }
  void SetPassphrase(std::string AValue) { FPassphrase = std::move(AValue); }
  bool GetPEMEncode() const noexcept { return FPEMEncode; }
  void SetPEMEncode(bool AValue) noexcept { FPEMEncode = AValue; }

private:
  void NewKey();

  std::string FPassphrase;
  bool FPEMEncode = false;
};

// An elliptic-curve key on a named curve (the curves of ZQEC).
class TOmECKeyMaterial : public TOmPublicKeyMaterial {
public:
  explicit TOmECKeyMaterial(TOmCustomCryptoProvider* AProvider = nullptr);
  TOmECKeyMaterial(TOmCustomCryptoProviderManager* AManager, TOmCustomCryptoProvider* AProvider);

  // An RFC 5915 ECPrivateKey, or an unencrypted PKCS#8 PrivateKeyInfo holding one under
  // id-ecPublicKey (its named curve then sets the curve).
  void LoadSecret(TByteSpan ABlob) override;
  // A SubjectPublicKeyInfo, or a bare SEC 1 point on the curve already set.
  void LoadPublic(TByteSpan ABlob) override;
  void Assign(const TOmKeyMaterial& ASource) override;
  std::unique_ptr<TOmKeyMaterial> Clone() const override;
  void AssignCryptoKey(PCryptoKey AKey) override;

  // The named curve's OID (contents octets); setting it empties the key.
  TBytes GetCurveOID() const;
  void SetCurveOID(TByteSpan AValue);
  // The public point, uncompressed.
  TBytes GetPublicPoint() const;

private:
  void NewKey();
};

class TOmPublicKeyCrypto {
public:
  TOmPublicKeyCrypto(TOmCustomCryptoProviderManager* AManager, TOmCustomCryptoProvider* AProvider)
      : FCryptoProvider(AProvider), FCryptoProviderManager(AManager) {}
  virtual ~TOmPublicKeyCrypto();
  TOmPublicKeyCrypto(const TOmPublicKeyCrypto&) = delete;
  TOmPublicKeyCrypto& operator=(const TOmPublicKeyCrypto&) = delete;

  virtual std::string GetName() const = 0;
  virtual std::string GetDescription() const = 0;
  virtual bool GetSupportsEncryption() const = 0;
  virtual bool GetSupportsSigning() const = 0;
  virtual void SetKeyMaterial(TOmPublicKeyMaterial* AMaterial);
  TOmPublicKeyMaterial* GetKeyMaterial() const noexcept { return FKeyMaterial; }

  // Signs the data (or, with InputIsHash, a finished digest): two calls, (null, 0) for the size.
  void SignDetached(const void* AInput, size_t AInputSize, void* AOutput, size_t& AOutputSize);
  TBytes SignDetached(TByteSpan AInput);
  TZQPublicKeyVerificationResult VerifyDetached(TByteSpan AData, TByteSpan ASignature);
  TBytes Encrypt(TByteSpan AInput);
  TBytes Decrypt(TByteSpan AInput);

  bool GetInputIsHash() const noexcept { return FInputIsHash; }
  void SetInputIsHash(bool AValue);
  int32_t GetHashAlgorithm() const noexcept { return FHashAlg; }
  void SetHashAlgorithm(int32_t AValue);
  TZQPublicKeyCryptoEncoding GetInputEncoding() const noexcept { return FInputEncoding; }
  void SetInputEncoding(TZQPublicKeyCryptoEncoding AValue) noexcept { FInputEncoding = AValue; }
  TZQPublicKeyCryptoEncoding GetOutputEncoding() const noexcept { return FOutputEncoding; }
  void SetOutputEncoding(TZQPublicKeyCryptoEncoding AValue) noexcept { FOutputEncoding = AValue; }
  TOmCustomCryptoProvider* GetCryptoProvider() const noexcept { return FCryptoProvider; }
  void SetCryptoProvider(TOmCustomCryptoProvider* AValue) noexcept { FCryptoProvider = AValue; }
  TOmCustomCryptoProviderManager* GetCryptoProviderManager() const noexcept { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TOmCustomCryptoProviderManager* AValue) noexcept {
    FCryptoProviderManager = AValue;
  }
  bool GetBusy() const noexcept { return FBusy; }

  // The provider that runs AOperation with the key material's key (see the rules in the source).
  TOmCustomCryptoProvider& GetSuitableCryptoProvider(TZQPublicKeyOperation AOperation, int32_t AAlgorithm,
                                                     const TOmCryptoParams& AParams);

protected:
  virtual void AdjustContextProps(TOmCryptoParams& AParams) const = 0;
  virtual int64_t EstimateOutputSize(size_t AInputSize, TZQPublicKeyOperation AOperation) const = 0;
  virtual int32_t ProviderAlgorithm() const = 0;
  // Decodes Base64 input when so set.
  TBytes TakeInput(TByteSpan AInput) const;
  TBytes EncodeOutput(TByteSpan AOutput) const;
  void ReleaseContext() noexcept;
  TBytes RunCipher(TZQPublicKeyOperation AOperation, TByteSpan AInput);

  class TOperationGuard;

  TOmPublicKeyMaterial* FKeyMaterial = nullptr;
  bool FInputIsHash = false;
  TZQPublicKeyCryptoEncoding FInputEncoding = pkeBinary;
  TZQPublicKeyCryptoEncoding FOutputEncoding = pkeBinary;
  bool FBusy = false;
  TOmCustomCryptoProvider* FCryptoProvider;
  TOmCustomCryptoProviderManager* FCryptoProviderManager;
  PCryptoContext FContext;
  TOmCustomCryptoProvider* FContextProvider = nullptr;
  int32_t FHashAlg = ZQ_ALGORITHM_UNKNOWN;
};

class TOmRSAPublicKeyCrypto : public TOmPublicKeyCrypto {
public:
  // rsaEncryption and the RSA signature OIDs give PKCS#1 (signing and encryption), RSASSA-PSS
  // signing only, RSAES-OAEP encryption only; any other OID raises "Unsupported algorithm: %s".
  explicit TOmRSAPublicKeyCrypto(TOmCustomCryptoProviderManager* AManager = nullptr,
                                 TOmCustomCryptoProvider* AProvider = nullptr);
  TOmRSAPublicKeyCrypto(TByteSpan AOID, TOmCustomCryptoProviderManager* AManager = nullptr,
                        TOmCustomCryptoProvider* AProvider = nullptr);
  TOmRSAPublicKeyCrypto(int32_t AAlgorithm, TOmCustomCryptoProviderManager* AManager = nullptr,
                        TOmCustomCryptoProvider* AProvider = nullptr);

  std::string GetName() const override { return "RSA"; }
  std::string GetDescription() const override {
    return "Implements base RSA encrypting and signing functionality";
  }
  bool GetSupportsEncryption() const override { return FSupportsEncryption; }
  bool GetSupportsSigning() const override { return FSupportsSigning; }
  void SetKeyMaterial(TOmPublicKeyMaterial* AMaterial) override;

  static bool IsAlgorithmSupported(int32_t AAlgorithm) noexcept;

  TZQRSAPublicKeyCryptoType GetCryptoType() const noexcept { return FCryptoType; }
  void SetCryptoType(TZQRSAPublicKeyCryptoType AValue) noexcept {
    if (!FBusy) FCryptoType = AValue;
  }
  bool GetUseAlgorithmPrefix() const noexcept { return FUseAlgorithmPrefix; }
  void SetUseAlgorithmPrefix(bool AValue) noexcept {
    if (!FBusy) FUseAlgorithmPrefix = AValue;
  }
  const TBytes& GetHashFuncOID() const noexcept { return FHashFuncOID; }
  void SetHashFuncOID(TByteSpan AValue) {
    if (!FBusy) FHashFuncOID.assign(AValue.begin(), AValue.end());
  }
  int32_t GetSaltSize() const noexcept { return FSaltSize; }
  void SetSaltSize(int32_t AValue) noexcept {
    if (!FBusy) FSaltSize = AValue;
  }
  int32_t GetTrailerField() const noexcept { return FTrailerField; }
  void SetTrailerField(int32_t AValue) noexcept {
    if (!FBusy) FTrailerField = AValue;
  }
  int32_t GetMGFAlgorithm() const noexcept { return FMGFAlgorithm; }
  void SetMGFAlgorithm(int32_t AValue) noexcept {
    if (!FBusy) FMGFAlgorithm = AValue;
  }
  const TBytes& GetStrLabel() const noexcept { return FStrLabel; }
  void SetStrLabel(TByteSpan AValue) {
    if (!FBusy) FStrLabel.assign(AValue.begin(), AValue.end());
  }

protected:
  void AdjustContextProps(TOmCryptoParams& AParams) const override;
  int64_t EstimateOutputSize(size_t AInputSize, TZQPublicKeyOperation AOperation) const override;
  int32_t ProviderAlgorithm() const override { return ZQ_ALGORITHM_PK_RSA; }

private:
  void SetupByOID(TByteSpan AOID);

  TBytes FAlgOID;
  bool FSupportsEncryption = true;
  bool FSupportsSigning = true;
  TZQRSAPublicKeyCryptoType FCryptoType = rsapktPKCS1;
  bool FUseAlgorithmPrefix = true;
  TBytes FHashFuncOID;
  int32_t FSaltSize = 0;
  int32_t FTrailerField = 0;
  int32_t FMGFAlgorithm = 0;
  TBytes FStrLabel;
};

// ECDSA signatures (DER ECDSA-Sig-Value, or r‖s with PlainECDSA) with an elliptic-curve key.
class TOmECDSAPublicKeyCrypto : public TOmPublicKeyCrypto {
public:
  explicit TOmECDSAPublicKeyCrypto(TOmCustomCryptoProviderManager* AManager = nullptr,
                                   TOmCustomCryptoProvider* AProvider = nullptr);
  // id-ecPublicKey or an ECDSA signature OID; any other OID raises "Unsupported algorithm: %s".
  TOmECDSAPublicKeyCrypto(TByteSpan AOID, TOmCustomCryptoProviderManager* AManager = nullptr,
                          TOmCustomCryptoProvider* AProvider = nullptr);

  std::string GetName() const override { return "ECDSA"; }
  std::string GetDescription() const override { return "Implements ECDSA signing functionality"; }
  bool GetSupportsEncryption() const override { return false; }
  bool GetSupportsSigning() const override { return true; }
  void SetKeyMaterial(TOmPublicKeyMaterial* AMaterial) override;

  static bool IsAlgorithmSupported(int32_t AAlgorithm) noexcept;

  bool GetPlainECDSA() const noexcept { return FPlainECDSA; }
  void SetPlainECDSA(bool AValue) noexcept {
    if (!FBusy) FPlainECDSA = AValue;
  }

protected:
  void AdjustContextProps(TOmCryptoParams& AParams) const override;
  int64_t EstimateOutputSize(size_t AInputSize, TZQPublicKeyOperation AOperation) const override;
  int32_t ProviderAlgorithm() const override { return ZQ_ALGORITHM_PK_ECDSA; }

private:
  bool FPlainECDSA = false;
};

// Makes crypto objects and key materials by algorithm for callers that only know an OID or a
// key blob. The classes registered here are the RSA ones; others register beside them.
class TOmPublicKeyCryptoFactory {
public:
  using TCreateFunc = std::function<std::unique_ptr<TOmPublicKeyCrypto>(
      TByteSpan AOID, TOmCustomCryptoProviderManager* AManager, TOmCustomCryptoProvider* AProvider)>;
  using TSupportsFunc = std::function<bool(TByteSpan AOID)>;

  TOmPublicKeyCryptoFactory(TOmCustomCryptoProviderManager* AManager = nullptr,
                            TOmCustomCryptoProvider* AProvider = nullptr)
      : FCryptoProvider(AProvider), FCryptoProviderManager(AManager) {}

  void RegisterDefaultClasses();
  void RegisterClass(TSupportsFunc ASupports, TCreateFunc ACreate);
  bool IsAlgorithmSupported(TByteSpan AOID) const;
  bool IsAlgorithmSupported(int32_t AAlgorithm) const;
  // A new object of the first registered class that supports the algorithm, or null.
  std::unique_ptr<TOmPublicKeyCrypto> CreateInstance(TByteSpan AOID) const;
  std::unique_ptr<TOmPublicKeyCrypto> CreateInstance(int32_t AAlgorithm) const;
  // The first key material that loads ABlob as a secret key, then as a public key, or null.
  std::unique_ptr<TOmPublicKeyMaterial> CreateKeyInstance(TByteSpan ABlob,
                                                          const std::string& APassphrase = {}) const;

private:
  struct TEntry {
    TSupportsFunc Supports;
    TCreateFunc Create;
  };
  static TBytes OIDOf(int32_t AAlgorithm);

  std::vector<TEntry> FRegisteredClasses;
  TOmCustomCryptoProvider* FCryptoProvider;
  TOmCustomCryptoProviderManager* FCryptoProviderManager;
};

} // namespace zq
