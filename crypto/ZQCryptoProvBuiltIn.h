/*
 * Declares the options, keys, contexts and provider through which callers reach in-process
 * cryptography. The provider makes keys and opens contexts; a context owns the engine of one
 * running operation, and the caller passes it back by reference to the update and final calls. A
 * context stays bound to the provider object that opened it, while a key may come from another
 * provider if its class fits. Keys hold their value in a common base, with the algorithm-specific
 * behaviour in derived classes.
 */
#pragma once

// The built-in provider: every digest, HMAC and RSA operation computed in process with the
// engines of ZQHashFunction and ZQRSA.

#include <cstdint>
#include <memory>

#include "crypto/ZQCryptoProv.h"
#include "crypto/ZQHashFunction.h"

namespace zq {

// Forward-declared only, so members that destroy or replace an engine of this type have to be
// defined in the source file.
class TOmBuiltInPublicKeyCrypto;

// Settings that the provider hands to its public-key engines by address. A new flag needs an
// initialiser here, a line in Init and a line in Assign; without the last, copying options would
// silently lose it.
class TOmBuiltInCryptoProviderOptions : public TOmCustomCryptoProviderOptions {
public:
  void Init() override;
  void Assign(const TOmCustomCryptoProviderOptions& ASource) override;

  bool FUsePlatformKeyGeneration = false;
  bool FRollbackToBuiltInKeyGeneration = true;
  bool FUseTimingAttackProtection = true;
  // Every new signature is checked against the public key before it leaves the provider.
  bool FAutoVerifyCreatedSignatures = true;
  bool FAlignEncryptedDataToKeyLength = true;
};

// Base of the keys the built-in provider makes.
class TOmBuiltInCryptoKey : public TOmCustomCryptoKey {
public:
  using TOmCustomCryptoKey::TOmCustomCryptoKey;

  int32_t GetMode() const override { return FMode; }
  void SetMode(int32_t AValue) override { FMode = AValue; }
  TBytes GetIV() const override { return FIV; }
  // Any length is accepted, as no cipher is known at this point to check it against.
  void SetIV(TByteSpan AValue) override { FIV.assign(AValue.begin(), AValue.end()); }
  // The result is an ordinary TBytes copy; the MAC key's ExportSecret returns the TSecureBytes
  // type instead.
  TBytes GetValue() const override { return TBytes(FValue.begin(), FValue.end()); }
  // Replaces the whole value; an empty span leaves the key without one.
  void SetValue(TByteSpan AValue) override { FValue.assign(AValue.begin(), AValue.end()); }

protected:
  int32_t FMode = 0;
  TBytes FIV;
  TSecureBytes FValue;
};

// The key (and nonce) of an HMAC.
class TOmBuiltInMACKey : public TOmBuiltInCryptoKey {
public:
  TOmBuiltInMACKey(TOmCustomCryptoProvider& AProvider, int32_t AAlgorithm);

  bool GetIsPublic() const override { return false; }
  // A newly created key has no value and so is not secret yet. Until one is set,
  // IsOperationSupported refuses it for operations that need a secret key.
  bool GetIsSecret() const override { return !FValue.empty(); }
  // The other half of that test: the value is held in this object, so it can be read out.
  bool GetIsExportable() const override { return true; }
  // Stays true even for an empty key; ask GetIsSecret whether there is a value.
  bool GetIsValid() const override { return true; }
  // A value of 32 octets gives 256, and an empty one gives 0.
  int GetBits() const override { return static_cast<int>(FValue.size() * 8); }
  int32_t GetAlgorithm() const override { return FAlgorithm; }
  void Reset() override;
  void ImportSecret(TByteSpan ABlob, const TOmCryptoParams* AParams) override;
  TSecureBytes ExportSecret(const TOmCryptoParams* AParams) const override;
  std::unique_ptr<TOmCustomCryptoKey> Clone(const TOmCryptoParams* AParams) const override;
  std::unique_ptr<TOmCustomCryptoKey> ClonePublic(const TOmCryptoParams* AParams) const override;
  void ClearPublic() override {}
  // Reset drops the nonce along with the key value.
  void ClearSecret() override { Reset(); }
  bool Equals(const TOmCustomCryptoKey& AKey, bool APublicOnly,
              const TOmCryptoParams* AParams) const override;

  TBytes GetNonce() const { return FNonce; }
  void SetNonce(TByteSpan AValue) { FNonce.assign(AValue.begin(), AValue.end()); }

private:
  // Set once by the constructor with no setter; Equals treats keys with different algorithms as
  // different even if their octets match.
  int32_t FAlgorithm;
  TBytes FNonce;
};

// Tells which engine pointer of a context is filled: FHashFunction for cctHash, FPKICrypto for
// cctPKICrypto. PKIOf and HashOf check it before they hand out an engine.
enum TZQBuiltInCryptoContextType : uint8_t {
  cctUndefined = 0,
  cctSymCrypto = 1,
  cctPKICrypto = 2,
  cctHash = 3
};
// Recorded by the init calls once the engine is in place. SignInit chooses between ccoSign and
// ccoSignDetached by its ADetached argument, while VerifyInit records ccoVerifyDetached.
enum TZQBuiltInCryptoContextOperation : uint8_t {
  ccoUndefined = 0,
  ccoEncrypt = 1,
  ccoDecrypt = 2,
  ccoSign = 3,
  ccoVerify = 4,
  ccoSignDetached = 5,
  ccoVerifyDetached = 6,
  ccoHash = 7
};

// State of one running operation. Type and algorithm are fixed at construction; the engine and the
// operation are set afterwards by the provider. The unique_ptr members rule out plain copying, so
// Clone is the way to duplicate one, and it works for hash contexts only.
class TOmBuiltInCryptoContext : public TOmCustomCryptoContext {
public:
  TOmBuiltInCryptoContext(TOmCustomCryptoProvider& AProvider, TZQBuiltInCryptoContextType AType,
                          int32_t AAlgorithm);
  ~TOmBuiltInCryptoContext() override;

  int32_t GetAlgorithm() const override { return FAlgorithm; }
  int32_t GetAlgorithmClass() const override;
  int GetDigestSize() const override;
  // With no default given, a context without a public-key engine answers with an empty buffer.
  TBytes GetContextProp(TByteSpan APropID, TByteSpan ADefault = {}) const override;
  // Public-key contexts pass the property on to their crypto object; unknown ones are ignored.
  void SetContextProp(TByteSpan APropID, TByteSpan AValue) override;
  std::unique_ptr<TOmCustomCryptoContext> Clone(const TOmCryptoParams* AParams) const override;

  TZQBuiltInCryptoContextType GetContextType() const noexcept { return FContextType; }
  TZQBuiltInCryptoContextOperation GetOperation() const noexcept { return FOperation; }
  void SetOperation(TZQBuiltInCryptoContextOperation AValue) noexcept { FOperation = AValue; }
  // The context keeps ownership, so the pointer must not outlive it. It is null in a public-key
  // context.
  TOmBuiltInHashFunction* GetHashFunction() const noexcept { return FHashFunction.get(); }
  // Destroys any engine held before. It can be inline, unlike SetPKICrypto, because the hash
  // engine's header is included above.
  void SetHashFunction(std::unique_ptr<TOmBuiltInHashFunction> AValue) { FHashFunction = std::move(AValue); }
  TOmBuiltInPublicKeyCrypto* GetPKICrypto() const noexcept { return FPKICrypto.get(); }
  void SetPKICrypto(std::unique_ptr<TOmBuiltInPublicKeyCrypto> AValue);

private:
  TZQBuiltInCryptoContextType FContextType;
  // The provider fills one of these two pointers in a context it opens and leaves the other null.
  std::unique_ptr<TOmBuiltInHashFunction> FHashFunction;
  std::unique_ptr<TOmBuiltInPublicKeyCrypto> FPKICrypto;
  int32_t FAlgorithm;
  TZQBuiltInCryptoContextOperation FOperation = ccoUndefined;
};

// An empty layer in the hierarchy; it adds no members or behaviour.
class TOmCobaltCryptoProvider : public TOmCustomCryptoProvider {};

// Operations run as one init call, any number of updates and one final call, all on the same
// provider object. The context returned by the init call belongs to the caller and carries the
// state in between.
class TOmBuiltInCryptoProvider : public TOmCobaltCryptoProvider {
public:
  TOmBuiltInCryptoProvider();

  TOmCustomCryptoProvider& GetDefaultInstance() override;
  // Returns the live object and not a copy, so a change is seen by contexts opened afterwards.
  TOmBuiltInCryptoProviderOptions& GetBuiltInOptions() noexcept;

  // Digests and MACs of the hash engine, HMAC, and RSA among the public-key algorithms.
  bool IsAlgorithmSupported(int32_t AAlgorithm, int32_t AMode) override;
  using TOmCustomCryptoProvider::IsAlgorithmSupported;
  // Answers without opening a context. The key may be null, which yields false if the operation
  // depends on one.
  bool IsOperationSupported(int32_t AOperation, int32_t AAlgorithm, int32_t AMode,
                            const TOmCustomCryptoKey* AKey, const TOmCryptoParams* AParams) override;
  using TOmCustomCryptoProvider::IsOperationSupported;
  // digest-size: the digest or MAC size in octets, as a 4-octet integer.
  TBytes GetAlgorithmProperty(int32_t AAlgorithm, int32_t AMode, TByteSpan APropID) override;

  PCryptoKey CreateKey(int32_t AAlgorithm, int32_t AMode, const TOmCryptoParams* AParams) override;
  using TOmCustomCryptoProvider::CreateKey;

  PCryptoContext EncryptInit(int32_t AAlgorithm, int32_t AMode, TOmCustomCryptoKey& AKey,
                             const TOmCryptoParams* AParams) override;
  PCryptoContext DecryptInit(int32_t AAlgorithm, int32_t AMode, TOmCustomCryptoKey& AKey,
                             const TOmCryptoParams* AParams) override;
  PCryptoContext SignInit(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, bool ADetached,
                          const TOmCryptoParams* AParams) override;
  PCryptoContext VerifyInit(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, TByteSpan ASignature,
                            const TOmCryptoParams* AParams) override;
  // A null AOut asks for the size: AOutSize becomes 1 and the input is left unread. With a buffer
  // the input is consumed and AOutSize becomes 0. DecryptUpdate and SignUpdate follow the same
  // rule.
  void EncryptUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut, size_t& AOutSize,
                     const TOmCryptoParams* AParams) override;
  void EncryptFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                    const TOmCryptoParams* AParams) override;
  void DecryptUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut, size_t& AOutSize,
                     const TOmCryptoParams* AParams) override;
  void DecryptFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                    const TOmCryptoParams* AParams) override;
  void SignUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut, size_t& AOutSize,
                  const TOmCryptoParams* AParams) override;
  void SignFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                 const TOmCryptoParams* AParams) override;
  void VerifyUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, const TOmCryptoParams* AParams) override;
  // Gives the engine's result code unchanged, not a bool.
  int32_t VerifyFinal(TOmCustomCryptoContext& AContext, const TOmCryptoParams* AParams) override;

  // The key is a pointer here, where the public-key init calls take a reference, because a digest
  // has no key.
  PCryptoContext HashInit(int32_t AAlgorithm, TOmCustomCryptoKey* AKey,
                          const TOmCryptoParams* AParams) override;
  void HashUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, const TOmCryptoParams* AParams) override;
  TBytes HashFinal(TOmCustomCryptoContext& AContext, const TOmCryptoParams* AParams) override;

private:
  // Makes the public-key context for an init call, with the parameters applied.
  std::unique_ptr<TOmBuiltInCryptoContext> OpenPKIContext(int32_t AAlgorithm, TOmCustomCryptoKey& AKey,
                                                          const TOmCryptoParams* AParams);
  // Returns the context's engine, or throws if the context is not a public-key one of this
  // provider.
  TOmBuiltInPublicKeyCrypto& PKIOf(TOmCustomCryptoContext& AContext);
};

// Adds nothing to the built-in provider here; it is the class the default manager registers.
class TOmBuiltInExtendedCryptoProvider : public TOmBuiltInCryptoProvider {};

// The process-wide instance the default manager registers and makes its default.
TOmBuiltInExtendedCryptoProvider& BuiltInCryptoProviderEx();

} // namespace zq
