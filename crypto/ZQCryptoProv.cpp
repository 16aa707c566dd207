/*
 * Supplies the default behaviour behind keys, contexts and providers, together with the manager
 * that chooses a provider. An optional feature that a concrete class does not override either
 * throws a coded error, returns the caller's default or does nothing, depending on the method. The
 * one-call operations start a context with an init method, hold it in a guard, feed the data
 * through update and final, and release it on the way out. Provider and manager point at each
 * other, so registering, unregistering and destroying either one must keep both sides in step; the
 * manager's list and default are changed under its write lock.
 */
#include "crypto/ZQCryptoProv.h"

#include <algorithm>

#include "asn1/ZQASN1.h"
#include "common/ZQRandom.h"
#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvManager.h"
#include "crypto/ZQCryptoProvUtils.h"

namespace zq {

namespace {

// Being noreturn, this lets methods with a return type, such as ExportPublic or EncryptInit,
// consist of this call alone without a missing-return warning.
[[noreturn]] void RaiseNotSupported() {
  throw EOmCryptoProviderError(ERROR_CP_OPERATION_NOT_SUPPORTED, "Unsupported operation");
}

} // namespace

const TBytes* TOmCryptoParams::Find(TByteSpan AID) const noexcept {
  // Scans in insertion order and stops at the first match. With (A, 1) and (A, 2) added, a search
  // for A gives 1. The pointer refers into FItems, so a later Add or Clear can leave it dangling.
  for (const auto& Item : FItems)
    if (EqualBytes(Item.first, AID)) return &Item.second;
  return nullptr;
}

// ---- options ----

void TOmCustomCryptoProviderOptions::Init() {
  // These repeat the field initialisers in the class, so that Init can also reset an options
  // object already in use. Change both places together.
  FMaxPublicKeySize = 8192;
  FStoreKeys = false;
}

void TOmCustomCryptoProviderOptions::Assign(const TOmCustomCryptoProviderOptions& ASource) {
  // Copies just the fields of this base class. A derived options class that adds fields has to
  // override Assign to carry them over, and call this one for these two.
  FMaxPublicKeySize = ASource.FMaxPublicKeySize;
  FStoreKeys = ASource.FStoreKeys;
}

// ---- keys ----

TOmCustomCryptoKey::TOmCustomCryptoKey(TOmCustomCryptoProvider& AProvider)
    : FOwnerUniqueID(AProvider.GetUniqueID()), FCryptoProvider(&AProvider) {}

// Generation, both imports and the public export are optional for a key class, and one that does
// not override them fails loudly here instead of leaving an empty key.
void TOmCustomCryptoKey::Generate(int, const TOmCryptoParams*) { RaiseNotSupported(); }
void TOmCustomCryptoKey::ImportPublic(TByteSpan, const TOmCryptoParams*) { RaiseNotSupported(); }
void TOmCustomCryptoKey::ImportSecret(TByteSpan, const TOmCryptoParams*) { RaiseNotSupported(); }
TBytes TOmCustomCryptoKey::ExportPublic(const TOmCryptoParams*) const { RaiseNotSupported(); }
// Refuses with a key error of its own code, not the general unsupported-operation error, so a
// caller can tell a key that withholds its secret from a missing feature.
TSecureBytes TOmCustomCryptoKey::ExportSecret(const TOmCryptoParams*) const {
  throw EOmCryptoKeyError(ERROR_CP_KEY_NOT_EXPORTABLE, "Key is not exportable");
}
// The base knows no properties, so it ignores the identifier and returns a copy of the default.
// Overrides can end with this call for identifiers they do not recognise.
TBytes TOmCustomCryptoKey::GetKeyProp(TByteSpan, TByteSpan ADefault) const {
  return TBytes(ADefault.begin(), ADefault.end());
}
// Silently drops the value, unlike SetProviderProp, which throws. A caller that must know whether
// a key property took effect has to read it back.
void TOmCustomCryptoKey::SetKeyProp(TByteSpan, TByteSpan) {}
void TOmCustomCryptoKey::ChangeAlgorithm(int32_t) {
  throw EOmCryptoKeyError(ERROR_CP_CANT_CHANGE_ALG, "Cannot change the algorithm");
}

// ---- contexts ----

TBytes TOmCustomCryptoContext::GetContextProp(TByteSpan, TByteSpan ADefault) const {
  return TBytes(ADefault.begin(), ADefault.end());
}
void TOmCustomCryptoContext::SetContextProp(TByteSpan, TByteSpan) {}
// Copying a half-finished operation needs knowledge of its internal state, which just the concrete
// context has, so the base refuses.
std::unique_ptr<TOmCustomCryptoContext> TOmCustomCryptoContext::Clone(const TOmCryptoParams*) const {
  throw EOmCryptoProviderError(ERROR_CP_CANT_CLONE_CONTEXT, "Cannot clone a context");
}

// ---- provider ----

TOmCustomCryptoProvider::TOmCustomCryptoProvider() : FUniqueID(TOmRandom::Default().Generate(16)) {
  // Installs plain options so that GetOptions has an object to return even before a derived
  // constructor puts in its own. The 16 random bytes drawn above become the identity stamped into
  // the provider's keys.
  SetupOptions(std::make_unique<TOmCustomCryptoProviderOptions>());
}

TOmCustomCryptoProvider::~TOmCustomCryptoProvider() {
  // The derived part is already destroyed at this point, so ForgetProvider must not call the
  // provider's virtual methods; it uses just the address and the back pointer.
  if (FCryptoProviderManager) FCryptoProviderManager->ForgetProvider(*this);
}

void TOmCustomCryptoProvider::SetupOptions(std::unique_ptr<TOmCustomCryptoProviderOptions> AOptions) {
  // Takes ownership and destroys any options set before, so references obtained earlier from
  // GetOptions end here.
  FOptions = std::move(AOptions);
  // Init is virtual and the options object is complete by now, so a derived class's defaults are
  // applied, not just those of the base. AOptions must not be null.
  FOptions->Init();
}

void TOmCustomCryptoProvider::SetAsDefault() {
  DefaultCryptoProviderManager().SetDefaultCryptoProvider(*this);
}

TOmCustomCryptoProvider& TOmCustomCryptoProvider::GetDefaultInstance() {
  // The base is abstract and has no instance to offer; a concrete provider overrides this to
  // return its own.
  throw EOmCryptoProviderError(ERROR_CP_INSTANTIATION_FAILED, "Failed to instantiate the type");
}

bool TOmCustomCryptoProvider::IsAlgorithmSupported(TByteSpan AAlgOID, TByteSpan, int32_t AMode) {
  // Translates the OID to the numeric identifier and asks the numeric overload, which the concrete
  // provider implements. The algorithm parameters are not considered; a provider that depends on
  // them overrides this form.
  return IsAlgorithmSupported(GetAlgorithmByOID(AAlgOID, true), AMode);
}

bool TOmCustomCryptoProvider::IsOperationSupported(int32_t AOperation, TByteSpan AAlgOID, TByteSpan,
                                                   int32_t AMode, const TOmCustomCryptoKey* AKey,
                                                   const TOmCryptoParams* AParams) {
  return IsOperationSupported(AOperation, GetAlgorithmByOID(AAlgOID, true), AMode, AKey, AParams);
}

TBytes TOmCustomCryptoProvider::GetAlgorithmProperty(int32_t, int32_t, TByteSpan APropID) {
  throw EOmCryptoProviderError(ERROR_CP_UNKNOWN_ALG_PROP,
                               Format("Unknown algorithm property (%s)", HexEncode(APropID)));
}

int32_t TOmCustomCryptoProvider::GetAlgorithmClass(int32_t AAlgorithm) {
  // Digests and MACs share one class. Ciphers are not recognised here and come out as
  // ZQ_ALGCLASS_NONE, so a provider that offers block or stream ciphers has to override this to
  // report them.
  if (IsHashAlgorithm(AAlgorithm) || IsMACAlgorithm(AAlgorithm)) return ZQ_ALGCLASS_HASH;
  if (IsPublicKeyAlgorithm(AAlgorithm)) return ZQ_ALGCLASS_PUBLICKEY;
  return ZQ_ALGCLASS_NONE;
}

TBytes TOmCustomCryptoProvider::GetProviderProp(TByteSpan, TByteSpan ADefault) {
  return TBytes(ADefault.begin(), ADefault.end());
}

// No property is writable in the base, so setting one is an error that carries the identifier in
// hex, while reading an unknown one just gives the default.
void TOmCustomCryptoProvider::SetProviderProp(TByteSpan APropID, TByteSpan) {
  throw EOmCryptoProviderError(ERROR_CP_UNSUPPORTED_PROPERTY,
                               Format("Unsupported property (%s)", HexEncode(APropID)));
}

PCryptoKey TOmCustomCryptoProvider::CreateKey(TByteSpan AAlgOID, TByteSpan, const TOmCryptoParams* AParams) {
  // Mode 0 is passed because an OID overload has no mode argument, and the algorithm parameters
  // are dropped. AParams goes through unchanged.
  return CreateKey(GetAlgorithmByOID(AAlgOID, true), 0, AParams);
}

PCryptoKey TOmCustomCryptoProvider::CloneKey(const TOmCustomCryptoKey& AKey) {
  // Only keys stamped with this provider's identity are cloned, since the create event below is
  // raised in this provider's name.
  if (!OwnsObject(AKey)) throw EOmCryptoProviderError(ERROR_CP_INVALID_KEY_MATERIAL, "Invalid key material");
  auto Clone = AKey.Clone(nullptr);
  FireCreateObject(Clone.get());
  return Clone;
}

void TOmCustomCryptoProvider::ReleaseKey(PCryptoKey& AKey) {
  // A null or foreign key is left untouched without an error, so AKey still being set after the
  // call means that nothing was released.
  if (!AKey || !OwnsObject(*AKey)) return;
  // The event comes before the reset so that handlers receive the address of a key that still
  // exists.
  FireDestroyObject(AKey.get());
  AKey.reset();
}

PCryptoContext TOmCustomCryptoProvider::EncryptInit(int32_t, int32_t, TOmCustomCryptoKey&,
                                                    const TOmCryptoParams*) {
  // Encryption and decryption are optional, unlike signing, verifying and hashing, which are pure
  // virtual. With this default, the one-call Encrypt throws before it has a context to release.
  RaiseNotSupported();
}
PCryptoContext TOmCustomCryptoProvider::DecryptInit(int32_t, int32_t, TOmCustomCryptoKey&,
                                                    const TOmCryptoParams*) {
  RaiseNotSupported();
}
void TOmCustomCryptoProvider::EncryptUpdate(TOmCustomCryptoContext&, TByteSpan, uint8_t*, size_t&,
                                            const TOmCryptoParams*) {
  RaiseNotSupported();
}
void TOmCustomCryptoProvider::EncryptFinal(TOmCustomCryptoContext&, uint8_t*, size_t&,
                                           const TOmCryptoParams*) {
  RaiseNotSupported();
}
void TOmCustomCryptoProvider::DecryptUpdate(TOmCustomCryptoContext&, TByteSpan, uint8_t*, size_t&,
                                            const TOmCryptoParams*) {
  RaiseNotSupported();
}
void TOmCustomCryptoProvider::DecryptFinal(TOmCustomCryptoContext&, uint8_t*, size_t&,
                                           const TOmCryptoParams*) {
  RaiseNotSupported();
}

void TOmCustomCryptoProvider::ReleaseCryptoContext(PCryptoContext& AContext) {
  if (!AContext) return;
  // A foreign context is an error here, whereas ReleaseKey passes over a foreign key. The test
  // compares provider addresses, not unique identifiers, and on failure AContext keeps its object.
  if (&AContext->GetProvider() != this)
    throw EOmCryptoProviderError(ERROR_CP_INVALID_CONTEXT, "Invalid context");
  FireDestroyObject(AContext.get());
  AContext.reset();
}

// The base draws from the shared default generator, so initial data and seeds are ignored; a
// provider with a generator of its own overrides these together with RandomGenerate.
void TOmCustomCryptoProvider::RandomInit(TByteSpan, const TOmCryptoParams*) {}
void TOmCustomCryptoProvider::RandomSeed(TByteSpan) {}
void TOmCustomCryptoProvider::RandomGenerate(void* ABuffer, size_t ASize) {
  TOmRandom::Default().Generate(ABuffer, ASize);
}
uint32_t TOmCustomCryptoProvider::RandomGenerate(uint32_t AMaxValue) {
  return TOmRandom::Default().GenerateInt(AMaxValue);
}

bool TOmCustomCryptoProvider::OwnsObject(const TOmCustomCryptoKey& AKey) const noexcept {
  // Compares the copied identity bytes rather than the key's provider pointer, so the test never
  // follows that pointer.
  return EqualBytes(AKey.GetOwnerUniqueID(), FUniqueID);
}

void TOmCustomCryptoProvider::FireCreateObject(const void* AObject) {
  if (FOnCreateObject) FOnCreateObject(*this, AObject);
}
void TOmCustomCryptoProvider::FireDestroyObject(const void* AObject) {
  if (FOnDestroyObject) FOnDestroyObject(*this, AObject);
}

namespace {

// Releases a context on every path out of a one-call operation.
class TContextGuard {
public:
  TContextGuard(TOmCustomCryptoProvider& AProvider, PCryptoContext AContext)
      : FProvider(AProvider), FContext(std::move(AContext)) {}
  // An exception leaving a destructor would end the process, and might hide the one already
  // unwinding, so a failed release is swallowed. The FContext member then still deletes the
  // context itself.
  ~TContextGuard() {
    try {
      FProvider.ReleaseCryptoContext(FContext);
    } catch (const EFerrotypeError&) {
    }
  }
  TContextGuard(const TContextGuard&) = delete;
  TContextGuard& operator=(const TContextGuard&) = delete;
  // There is no null check, so the provider's init method must either return a context or throw.
  TOmCustomCryptoContext& operator*() const { return *FContext; }

private:
  TOmCustomCryptoProvider& FProvider;
  PCryptoContext FContext;
};

} // namespace

TBytes TOmCustomCryptoProvider::SignDetached(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, TByteSpan AData,
                                             const TOmCryptoParams* AParams) {
  // The guard is built before any data is processed, so a throwing update or final still releases
  // the context. The true argument asks for a detached signature.
  TContextGuard Ctx(*this, SignInit(AAlgorithm, AKey, true, AParams));
  TBytes Out = CollectProviderOutput([&](uint8_t* B, size_t& S) { SignUpdate(*Ctx, AData, B, S, AParams); });
  // Output of the final step is appended to whatever the update gave: an update yielding 0 bytes
  // and a final yielding 256 make a 256-byte result.
  Append(Out, CollectProviderOutput([&](uint8_t* B, size_t& S) { SignFinal(*Ctx, B, S, AParams); }));
  return Out;
}

int32_t TOmCustomCryptoProvider::VerifyDetached(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, TByteSpan AData,
                                                TByteSpan ASignature, const TOmCryptoParams* AParams) {
  // The signature goes in at init, before the data, and the verdict comes from the final step as a
  // result code. A bad signature may therefore come back as a value, so callers must check it.
  TContextGuard Ctx(*this, VerifyInit(AAlgorithm, AKey, ASignature, AParams));
  VerifyUpdate(*Ctx, AData, AParams);
  return VerifyFinal(*Ctx, AParams);
}

TBytes TOmCustomCryptoProvider::Encrypt(int32_t AAlgorithm, int32_t AMode, TOmCustomCryptoKey& AKey,
                                        TByteSpan AData, const TOmCryptoParams* AParams) {
  TContextGuard Ctx(*this, EncryptInit(AAlgorithm, AMode, AKey, AParams));
  TBytes Out =
      CollectProviderOutput([&](uint8_t* B, size_t& S) { EncryptUpdate(*Ctx, AData, B, S, AParams); });
  // The final step can add bytes beyond those of the update, such as a last padded block, so both
  // parts are joined in this order.
  Append(Out, CollectProviderOutput([&](uint8_t* B, size_t& S) { EncryptFinal(*Ctx, B, S, AParams); }));
  return Out;
}

TBytes TOmCustomCryptoProvider::Decrypt(int32_t AAlgorithm, int32_t AMode, TOmCustomCryptoKey& AKey,
                                        TByteSpan AData, const TOmCryptoParams* AParams) {
  TContextGuard Ctx(*this, DecryptInit(AAlgorithm, AMode, AKey, AParams));
  TBytes Out =
      CollectProviderOutput([&](uint8_t* B, size_t& S) { DecryptUpdate(*Ctx, AData, B, S, AParams); });
  // The plaintext is handed over only after the final step succeeds. If that step throws, the
  // bytes gathered from the update are discarded with Out.
  Append(Out, CollectProviderOutput([&](uint8_t* B, size_t& S) { DecryptFinal(*Ctx, B, S, AParams); }));
  return Out;
}

TBytes TOmCustomCryptoProvider::Hash(int32_t AAlgorithm, TOmCustomCryptoKey* AKey, TByteSpan AData,
                                     const TOmCryptoParams* AParams) {
  // AKey is passed on as a pointer and may be null for an unkeyed digest. HashFinal returns its
  // bytes directly, so no size query is needed.
  TContextGuard Ctx(*this, HashInit(AAlgorithm, AKey, AParams));
  HashUpdate(*Ctx, AData, AParams);
  return HashFinal(*Ctx, AParams);
}

// ---- manager ----

TOmCustomCryptoProviderManager::~TOmCustomCryptoProviderManager() {
  // Without this, a provider that outlives the manager would call ForgetProvider on a destroyed
  // object from its own destructor.
  for (auto* P : FProviders) P->FCryptoProviderManager = nullptr;
}

int TOmCustomCryptoProviderManager::RegisterCryptoProvider(TOmCustomCryptoProvider& AProvider) {
  TOmWriteLock Lock(FLock);
  auto It = std::find(FProviders.begin(), FProviders.end(), &AProvider);
  // Registering twice changes nothing and returns the existing position, which is why
  // SetDefaultCryptoProvider can register unconditionally.
  if (It != FProviders.end()) return static_cast<int>(It - FProviders.begin());
  // A provider belongs to at most one manager. Leaving the old one must come before the assignment
  // below, because ForgetProvider sets the back pointer to null.
  if (AProvider.FCryptoProviderManager && AProvider.FCryptoProviderManager != this)
    AProvider.FCryptoProviderManager->ForgetProvider(AProvider);
  AProvider.FCryptoProviderManager = this;
  FProviders.push_back(&AProvider);
  // The first provider registered becomes the default, so a non-empty list has one.
  if (!FDefaultProvider) FDefaultProvider = &AProvider;
  return static_cast<int>(FProviders.size() - 1);
}

void TOmCustomCryptoProviderManager::UnregisterCryptoProvider(TOmCustomCryptoProvider& AProvider) {
  TOmWriteLock Lock(FLock);
  // Checked first, so the default stays until another is chosen. A sole registered provider is the
  // default and thus cannot be unregistered this way, though destroying it still removes it.
  if (&AProvider == FDefaultProvider)
    throw EOmCryptoProviderManagerError(ERROR_CP_CANT_UNREG_DEFAULT,
                                        "Cannot unregister the default cryptographic provider");
  auto It = std::find(FProviders.begin(), FProviders.end(), &AProvider);
  if (It == FProviders.end()) return;
  FProviders.erase(It);
  AProvider.FCryptoProviderManager = nullptr;
}

void TOmCustomCryptoProviderManager::UnregisterCryptoProvider(int AIndex) {
  // An index out of range gives null and is ignored. Removing an entry moves the later ones down,
  // so indexes held from before may name other providers.
  TOmCustomCryptoProvider* Provider = GetCryptoProvider(AIndex);
  if (Provider) UnregisterCryptoProvider(*Provider);
}

void TOmCustomCryptoProviderManager::SetDefaultCryptoProvider(TOmCustomCryptoProvider& AProvider) {
  // Registration takes the write lock itself and releases it on return, so it has to happen before
  // the lock below is taken.
  RegisterCryptoProvider(AProvider);
  TOmWriteLock Lock(FLock);
  FDefaultProvider = &AProvider;
}

void TOmCustomCryptoProviderManager::ForgetProvider(TOmCustomCryptoProvider& AProvider) noexcept {
  TOmWriteLock Lock(FLock);
  std::erase(FProviders, &AProvider);
  // Runs after the erase so that front() cannot be the departing provider. With A, B, C registered
  // and A the default, destroying A makes B the default; destroying the last one leaves null.
  if (FDefaultProvider == &AProvider) FDefaultProvider = FProviders.empty() ? nullptr : FProviders.front();
  AProvider.FCryptoProviderManager = nullptr;
}

TOmCustomCryptoProvider& TOmCustomCryptoProviderManager::GetSuitableProvider(int32_t AOperation,
                                                                             int32_t AAlgorithm,
                                                                             const TOmCryptoParams* AParams,
                                                                             const TOmCustomCryptoKey* AKey,
                                                                             int32_t AMode) {
  {
    TOmReadLock Lock(FLock);
    // The default comes first whatever its place in the list, and its enabled flag is not
    // consulted.
    if (FDefaultProvider &&
        FDefaultProvider->IsOperationSupported(AOperation, AAlgorithm, AMode, AKey, AParams))
      return *FDefaultProvider;
    // The rest are tried in registration order. The returned reference carries no ownership, so
    // the provider has to stay alive while the caller uses it.
    for (auto* P : FProviders)
      if (P->GetEnabled() && P->IsOperationSupported(AOperation, AAlgorithm, AMode, AKey, AParams)) return *P;
  }
  throw EOmCryptoProviderManagerError(
      ERROR_CP_NO_SUITABLE_PROV,
      Format("Unsupported cryptographic operation. Operation: %d, Algorithm: %d, Mode: %d.", AOperation,
             AAlgorithm, AMode));
}

TOmCustomCryptoProvider&
TOmCustomCryptoProviderManager::GetSuitableProvider(int32_t AOperation, TByteSpan AAlgOID,
                                                    TByteSpan AAlgParams, const TOmCryptoParams* AParams,
                                                    const TOmCustomCryptoKey* AKey, int32_t AMode) {
  {
    TOmReadLock Lock(FLock);
    if (FDefaultProvider &&
        FDefaultProvider->IsOperationSupported(AOperation, AAlgOID, AAlgParams, AMode, AKey, AParams))
      return *FDefaultProvider;
    // Same choice as the numeric overload, but asking the OID form, which lets a provider take the
    // algorithm parameters into account.
    for (auto* P : FProviders)
      if (P->GetEnabled() && P->IsOperationSupported(AOperation, AAlgOID, AAlgParams, AMode, AKey, AParams))
        return *P;
  }
  const std::string Dotted = OIDText(AAlgOID);
  throw EOmCryptoProviderManagerError(
      ERROR_CP_NO_SUITABLE_PROV,
      Format("Unsupported cryptographic operation. Operation: %d, Algorithm: %s, Params: %s, Mode: %d.",
             AOperation, Dotted, HexEncode(AAlgParams), AMode));
}

bool TOmCustomCryptoProviderManager::IsOperationSupported(int32_t AOperation, int32_t AAlgorithm,
                                                          int32_t AMode, const TOmCustomCryptoKey* AKey,
                                                          const TOmCryptoParams* AParams) {
  TOmReadLock Lock(FLock);
  // Counts enabled providers only, so a disabled default that GetSuitableProvider would still pick
  // does not make this true.
  for (auto* P : FProviders)
    if (P->GetEnabled() && P->IsOperationSupported(AOperation, AAlgorithm, AMode, AKey, AParams)) return true;
  return false;
}

bool TOmCustomCryptoProviderManager::IsAlgorithmSupported(int32_t AAlgorithm, int32_t AMode) {
  TOmReadLock Lock(FLock);
  for (auto* P : FProviders)
    if (P->GetEnabled() && P->IsAlgorithmSupported(AAlgorithm, AMode)) return true;
  return false;
}

TBytes TOmCustomCryptoProviderManager::GetAlgorithmProperty(int32_t AAlgorithm, int32_t AMode,
                                                            TByteSpan APropID) {
  TOmReadLock Lock(FLock);
  // The first enabled provider that supports the algorithm answers, in list order with no
  // preference for the default. If it throws for an unknown property, no other provider is tried.
  for (auto* P : FProviders)
    if (P->GetEnabled() && P->IsAlgorithmSupported(AAlgorithm, AMode))
      return P->GetAlgorithmProperty(AAlgorithm, AMode, APropID);
  throw EOmCryptoProviderManagerError(ERROR_CP_UNSUPPORTED_ALGORITHM,
                                      Format("Unsupported algorithm (%d)", AAlgorithm));
}

int32_t TOmCustomCryptoProviderManager::GetAlgorithmClass(int32_t AAlgorithm) {
  TOmReadLock Lock(FLock);
  // Support is asked with mode 0, and an algorithm nobody supports gives ZQ_ALGCLASS_NONE instead
  // of an exception.
  for (auto* P : FProviders)
    if (P->GetEnabled() && P->IsAlgorithmSupported(AAlgorithm, 0)) return P->GetAlgorithmClass(AAlgorithm);
  return ZQ_ALGCLASS_NONE;
}

TOmCustomCryptoProvider* TOmCustomCryptoProviderManager::GetDefaultCryptoProvider() {
  TOmReadLock Lock(FLock);
  return FDefaultProvider;
}

TOmCustomCryptoProvider* TOmCustomCryptoProviderManager::GetCryptoProvider(int AIndex) {
  TOmReadLock Lock(FLock);
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // one.
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FProviders.size()) return nullptr;
  return FProviders[static_cast<size_t>(AIndex)];
}

int TOmCustomCryptoProviderManager::GetCount() {
  TOmReadLock Lock(FLock);
  return static_cast<int>(FProviders.size());
}

} // namespace zq
