#pragma once

// The system crypto provider: signatures made by keys that the system's key service holds
// (the user's certificate database and the smart cards registered in it). A key here is the
// link to a certificate of the system store plus that certificate's public key; the private key
// never enters the process. A finished digest goes to the store (platform/ZQSystemStore), which
// signs it with PKCS#1 v1.5 or PSS; the result is checked against the certificate's public key
// before it is handed back, so a wrong key or a faulty token never yields a bad signature.
//
// Digests, verification and everything that needs no private key are left to the built-in
// provider, except verification with this provider's own keys (no other provider can take
// them).

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/ZQCryptoProvManager.h"

namespace zq {

class TZQSystemStore;

ZQ_DECLARE_ERROR(EOmWin32CryptoProviderError, EOmCryptoProviderError);

// The size a signature is estimated at before it is made.
constexpr size_t ZQ_MAX_OPRESULT_SIZE = 16384;

class TOmWin32CryptoProviderOptions : public TOmCustomCryptoProviderOptions {
public:
  void Init() override;
  void Assign(const TOmCustomCryptoProviderOptions& ASource) override;

  bool FUseForPublicKeyOperations = true;
  bool FUseForSymmetricKeyOperations = false;
  bool FUseForHashingOperations = false;
  bool FUseForNonPrivateOperations = false;
  bool FThreadSafe = false;
  bool FFIPSMode = false;
  bool FCacheKeyContexts = false;
};

// A certificate's key held by the system. ZQ_KEYPROP_WIN32_CERTCONTEXT hands the key a
// certificate handle of the system store, which the key then owns (freed on Reset, ClearSecret
// and destruction); clones hold duplicates.
class TOmWin32CryptoKey : public TOmCustomCryptoKey {
public:
  TOmWin32CryptoKey(TOmCustomCryptoProvider& AProvider, int32_t AAlgorithm);
  ~TOmWin32CryptoKey() override;

  bool GetIsPublic() const override;
  // True when the certificate has a private key in the store; answered without a login.
  bool GetIsSecret() const override;
  bool GetIsExportable() const override { return false; }
  bool GetIsValid() const override;
  int GetBits() const override;
  int32_t GetAlgorithm() const override { return FAlgorithm; }
  void Reset() override;
  // The SubjectPublicKeyInfo (or the bare RSAPublicKey with rsa-raw-key).
  void ImportPublic(TByteSpan ABlob, const TOmCryptoParams* AParams) override;
  TBytes ExportPublic(const TOmCryptoParams* AParams) const override;
  std::unique_ptr<TOmCustomCryptoKey> Clone(const TOmCryptoParams* AParams) const override;
  std::unique_ptr<TOmCustomCryptoKey> ClonePublic(const TOmCryptoParams* AParams) const override;
  void ClearPublic() override;
  void ClearSecret() override;
  TBytes GetKeyProp(TByteSpan APropID, TByteSpan ADefault = {}) const override;
  void SetKeyProp(TByteSpan APropID, TByteSpan AValue) override;
  bool Equals(const TOmCustomCryptoKey& AKey, bool APublicOnly,
              const TOmCryptoParams* AParams) const override;

  uint64_t GetCertContext() const noexcept { return FCertContext; }
  const TSecureBytes& GetSignaturePIN() const noexcept { return FSignaturePIN; }
  // The public key as a built-in key, for verification.
  TOmCustomCryptoKey* GetPublicKey() const noexcept { return FPublicKey.get(); }

private:
  void FreeCertContext() noexcept;

  uint64_t FCertContext = 0;
  PCryptoKey FPublicKey;
  TSecureBytes FSignaturePIN;
  int32_t FAlgorithm;
};

class TOmWin32CryptoProvider : public TOmExternalCryptoProvider {
public:
  TOmWin32CryptoProvider();
  ~TOmWin32CryptoProvider() override;

  TOmCustomCryptoProvider& GetDefaultInstance() override;
  TOmWin32CryptoProviderOptions& GetWin32Options() noexcept;

  // The system store the keys live in: the one given, else the process's (GetSystemStore).
  TZQSystemStore* GetStore() const noexcept;
  void SetStore(TZQSystemStore* AStore) noexcept { FStore = AStore; }

  bool IsAlgorithmSupported(int32_t AAlgorithm, int32_t AMode) override;
  using TOmCustomCryptoProvider::IsAlgorithmSupported;
  bool IsOperationSupported(int32_t AOperation, int32_t AAlgorithm, int32_t AMode,
                            const TOmCustomCryptoKey* AKey, const TOmCryptoParams* AParams) override;
  using TOmCustomCryptoProvider::IsOperationSupported;

  PCryptoKey CreateKey(int32_t AAlgorithm, int32_t AMode, const TOmCryptoParams* AParams) override;
  using TOmCustomCryptoProvider::CreateKey;
  PCryptoKey CloneKey(const TOmCustomCryptoKey& AKey) override;

  PCryptoContext SignInit(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, bool ADetached,
                          const TOmCryptoParams* AParams) override;
  PCryptoContext VerifyInit(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, TByteSpan ASignature,
                            const TOmCryptoParams* AParams) override;
  void SignUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut, size_t& AOutSize,
                  const TOmCryptoParams* AParams) override;
  // Two calls: without a buffer the size answered is ZQ_MAX_OPRESULT_SIZE (the token is not
  // asked); with one, the signature is made once.
  void SignFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                 const TOmCryptoParams* AParams) override;
  void VerifyUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, const TOmCryptoParams* AParams) override;
  int32_t VerifyFinal(TOmCustomCryptoContext& AContext, const TOmCryptoParams* AParams) override;
  PCryptoContext HashInit(int32_t AAlgorithm, TOmCustomCryptoKey* AKey,
                          const TOmCryptoParams* AParams) override;
  void HashUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, const TOmCryptoParams* AParams) override;
  TBytes HashFinal(TOmCustomCryptoContext& AContext, const TOmCryptoParams* AParams) override;
  void ReleaseCryptoContext(PCryptoContext& AContext) override;

  const std::string& GetLastSigningError() const noexcept { return FLastSigningError; }
  int GetLastSigningErrorCode() const noexcept { return FLastSigningErrorCode; }

private:
  TZQSystemStore* FStore = nullptr;
  std::string FLastSigningError;
  int FLastSigningErrorCode = 0;
};

// The process-wide instance, created on first use; not registered anywhere until
// RegisterWin32CryptoProvider is called (where a system store was opened).
TOmWin32CryptoProvider& Win32CryptoProvider();
// Registers the instance with the default provider manager (once).
void RegisterWin32CryptoProvider();

} // namespace zq
