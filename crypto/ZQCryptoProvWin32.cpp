/*
 * Signs detached messages with private keys reached through a system store, and leaves the
 * public-key work to the built-in provider. A key pairs a built-in public key with a store
 * certificate handle, 0 when there is none. SignInit opens a context, SignUpdate gathers the
 * input, and SignFinal hashes it, has the store sign the digest and checks the result with the
 * public half before handing it out. Verification wraps a built-in context and passes the calls
 * through. Contexts keep a plain pointer to their key, so the key must outlive them.
 */
#include "crypto/ZQCryptoProvWin32.h"

#include <cstring>
#include <mutex>

#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvUtils.h"
#include "crypto/ZQEC.h"
#include "platform/ZQSystemStore.h"

namespace zq {

namespace {

[[noreturn]] void Fail(int ACode, const std::string& AMessage) {
  throw EOmWin32CryptoProviderError(ACode, AMessage);
}

// The lookup runs on each call, so disabling the provider in the manager takes effect at once: it
// then counts as missing and this raises.
TOmBuiltInCryptoProvider& BuiltIn() {
  TOmBuiltInCryptoProvider* Provider = DefaultCryptoProviderManager().GetBuiltInCryptoProvider();
  if (!Provider) Fail(ERROR_CP_NOT_INITIALIZED, "The built-in provider is not available");
  return *Provider;
}

// The operations of the shared context-operation list that a system context runs.
using TZQWin32CryptoContextOperation = TZQBuiltInCryptoContextOperation;

// State of one signing or verifying run. Signing uses the spool, the parameters and FSignature;
// verification uses FInner and leaves those at their defaults. FOperation ties the context to its
// kind, so ContextOf can refuse a verification context passed to SignUpdate.
class TOmWin32CryptoContext : public TOmCustomCryptoContext {
public:
  TOmWin32CryptoContext(TOmCustomCryptoProvider& AProvider, TZQWin32CryptoContextOperation AOperation,
                        int32_t AAlgorithm)
      : TOmCustomCryptoContext(AProvider), FOperation(AOperation), FAlgorithm(AAlgorithm) {}

  int32_t GetAlgorithm() const override { return FAlgorithm; }
  int32_t GetAlgorithmClass() const override { return ZQ_ALGCLASS_PUBLICKEY; }

  TZQWin32CryptoContextOperation FOperation;
  int32_t FAlgorithm;
  // Not owned: the caller's key has to stay alive until the final call, because SignFinal reads
  // its certificate handle and PIN only then.
  TOmWin32CryptoKey* FKey = nullptr;
  TSecureBytes FSpool;
  int32_t FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
  bool FInputIsHash = false;
  bool FUsePSS = false;
  bool FPlainECDSA = false;
  // 0 stands for no explicit salt size; SignFinal then uses the digest length.
  int32_t FSaltSize = 0;
  int32_t FMGFHashAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  // Set once FSignature is checked and stored; later SignFinal calls then copy it out without
  // signing again.
  bool FOperationDone = false;
  TBytes FSignature;
  // Verification runs in the built-in provider over the certificate's public key.
  PCryptoContext FInner;
};

bool IsECAlgorithm(int32_t AAlgorithm) noexcept {
  return AAlgorithm == ZQ_ALGORITHM_PK_EC || AAlgorithm == ZQ_ALGORITHM_PK_ECDSA;
}

TOmWin32CryptoContext& ContextOf(TOmCustomCryptoContext& AContext, const TOmCustomCryptoProvider& AProvider,
                                 TZQWin32CryptoContextOperation AOperation) {
  auto* Ctx = dynamic_cast<TOmWin32CryptoContext*>(&AContext);
  // Type, owning provider and operation are all checked, so a context from another provider
  // instance or of the other operation raises before it is used.
  if (!Ctx || &Ctx->GetProvider() != &AProvider || Ctx->FOperation != AOperation)
    Fail(ERROR_CP_INVALID_CONTEXT, "Invalid context");
  return *Ctx;
}

// The parameters a signing context understands, applied in order (a later scheme overrides the
// PKCS#1 choice a hash-algorithm entry implies, as in the built-in provider).
void ApplySignParams(TOmWin32CryptoContext& ACtx, const TOmCryptoParams* AParams) {
  if (!AParams) return;
  for (const auto& [ID, Value] : AParams->GetItems()) {
    if (EqualBytes(ID, ZQ_CTXPROP_HASH_ALGORITHM)) {
      // An empty value keeps the algorithm chosen so far; an unknown OID raises, so signing does
      // not silently fall back to the default digest.
      if (Value.empty()) continue;
      const int32_t Alg = GetHashAlgorithmByOID(Value);
      if (Alg == ZQ_ALGORITHM_UNKNOWN)
        Fail(ERROR_CP_UNSUPPORTED_ALGORITHM, Format("Unsupported hash algorithm (%d)", Alg));
      ACtx.FHashAlgorithm = Alg;
    } else if (EqualBytes(ID, ZQ_CTXPROP_INPUT_IS_HASH)) {
      ACtx.FInputIsHash = GetBoolFromBuffer(Value);
    } else if (EqualBytes(ID, ZQ_CTXPROP_ALGORITHM_SCHEME)) {
      if (EqualBytes(Value, ZQ_ALGSCHEME_PKCS1))
        ACtx.FUsePSS = false;
      else if (EqualBytes(Value, ZQ_ALGSCHEME_PSS))
        ACtx.FUsePSS = true;
      else
        Fail(ERROR_CP_UNSUPPORTED_PROP_VALUE, Format("Unsupported property value (%s)", StringOf(Value)));
    } else if (EqualBytes(ID, ZQ_CTXPROP_EC_PLAIN_ECDSA)) {
      ACtx.FPlainECDSA = GetBoolFromBuffer(Value);
    } else if (EqualBytes(ID, ZQ_CTXPROP_SALT_SIZE)) {
      ACtx.FSaltSize = static_cast<int32_t>(GetIntFromBuffer(Value));
    } else if (EqualBytes(ID, ZQ_CTXPROP_MGF_ALGORITHM)) {
      // MGF1 over the named digest; MGF1 itself (or nothing) means the signature's digest.
      ACtx.FMGFHashAlgorithm = Value.empty() ? ZQ_ALGORITHM_UNKNOWN : GetHashAlgorithmByOID(Value);
    }
  }
}

// The parameters under which the built-in provider checks what the store signed.
TOmCryptoParams VerifyParams(const TOmWin32CryptoContext& ACtx, int32_t ASaltSize) {
  TOmCryptoParams Params;
  // SignFinal hands over the digest it had signed, so the built-in provider must not hash it a
  // second time.
  Params.Add(ZQ_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true));
  Params.Add(ZQ_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(ACtx.FHashAlgorithm));
  if (IsECAlgorithm(ACtx.FAlgorithm)) {
    Params.Add(ZQ_CTXPROP_EC_PLAIN_ECDSA, GetBufferFromBool(ACtx.FPlainECDSA));
  } else if (ACtx.FUsePSS) {
    Params.Add(ZQ_CTXPROP_ALGORITHM_SCHEME, ZQ_ALGSCHEME_PSS);
    // The salt length is the one the store was given, not FSaltSize, which may be 0 for the
    // default.
    Params.Add(ZQ_CTXPROP_SALT_SIZE, GetBufferFromInt(static_cast<uint32_t>(ASaltSize)));
  } else {
    Params.Add(ZQ_CTXPROP_ALGORITHM_SCHEME, ZQ_ALGSCHEME_PKCS1);
  }
  return Params;
}

} // namespace

// ---- options ----

void TOmWin32CryptoProviderOptions::Init() {
  TOmCustomCryptoProviderOptions::Init();
  FUseForPublicKeyOperations = true;
  FUseForSymmetricKeyOperations = false;
  FUseForHashingOperations = false;
  FUseForNonPrivateOperations = false;
  FThreadSafe = false;
  FFIPSMode = false;
  FCacheKeyContexts = false;
}

void TOmWin32CryptoProviderOptions::Assign(const TOmCustomCryptoProviderOptions& ASource) {
  TOmCustomCryptoProviderOptions::Assign(ASource);
  if (const auto* Source = dynamic_cast<const TOmWin32CryptoProviderOptions*>(&ASource)) *this = *Source;
}

// ---- keys ----

TOmWin32CryptoKey::TOmWin32CryptoKey(TOmCustomCryptoProvider& AProvider, int32_t AAlgorithm)
    : TOmCustomCryptoKey(AProvider), FPublicKey(BuiltIn().CreateKey(AAlgorithm, 0, nullptr)),
      FAlgorithm(AAlgorithm) {}

TOmWin32CryptoKey::~TOmWin32CryptoKey() { FreeCertContext(); }

// Gives the handle back to the store once and zeroes it, so a repeated call does nothing. Without
// a store the handle is just forgotten. The static cast requires that the key was made for a
// TOmWin32CryptoProvider.
void TOmWin32CryptoKey::FreeCertContext() noexcept {
  if (FCertContext == 0) return;
  auto& Provider = static_cast<TOmWin32CryptoProvider&>(GetCryptoProvider());
  if (TZQSystemStore* Store = Provider.GetStore()) Store->FreeCertificate(FCertContext);
  FCertContext = 0;
}

bool TOmWin32CryptoKey::GetIsPublic() const { return FPublicKey->GetIsPublic(); }

// True only when the store confirms a private key behind the certificate. A missing handle, a
// missing store and a store error all count as no secret, so the caller gets an answer and not a
// store exception.
bool TOmWin32CryptoKey::GetIsSecret() const {
  if (FCertContext == 0) return false;
  TZQSystemStore* Store = static_cast<TOmWin32CryptoProvider&>(GetCryptoProvider()).GetStore();
  if (!Store) return false;
  try {
    return Store->HasPrivateKey(FCertContext);
  } catch (const EOmSystemStoreError&) {
    return false;
  }
}

bool TOmWin32CryptoKey::GetIsValid() const { return FPublicKey->GetIsValid(); }
int TOmWin32CryptoKey::GetBits() const { return FPublicKey->GetBits(); }

void TOmWin32CryptoKey::Reset() {
  FreeCertContext();
  FPublicKey->Reset();
  FSignaturePIN.clear();
}

// Replaces the public half only; the certificate handle and PIN stay. SignFinal raises if the two
// no longer match, since it checks the signature with this half.
void TOmWin32CryptoKey::ImportPublic(TByteSpan ABlob, const TOmCryptoParams* AParams) {
  FPublicKey->ImportPublic(ABlob, AParams);
}

TBytes TOmWin32CryptoKey::ExportPublic(const TOmCryptoParams* AParams) const {
  return FPublicKey->ExportPublic(AParams);
}

// The copy gets its own duplicated handle because each key frees its handle when destroyed;
// sharing one would release it twice. The PIN is copied as well, so the clone can sign.
std::unique_ptr<TOmCustomCryptoKey> TOmWin32CryptoKey::Clone(const TOmCryptoParams* AParams) const {
  auto Copy = std::make_unique<TOmWin32CryptoKey>(GetCryptoProvider(), FAlgorithm);
  Copy->FPublicKey = FPublicKey->Clone(AParams);
  if (FCertContext != 0)
    if (TZQSystemStore* Store = static_cast<TOmWin32CryptoProvider&>(GetCryptoProvider()).GetStore())
      Copy->FCertContext = Store->DuplicateCertificate(FCertContext);
  Copy->FSignaturePIN = FSignaturePIN;
  return Copy;
}

// Neither handle nor PIN goes along, so GetIsSecret is false for the copy and SignFinal refuses
// it.
std::unique_ptr<TOmCustomCryptoKey> TOmWin32CryptoKey::ClonePublic(const TOmCryptoParams* AParams) const {
  auto Copy = std::make_unique<TOmWin32CryptoKey>(GetCryptoProvider(), FAlgorithm);
  Copy->FPublicKey = FPublicKey->ClonePublic(AParams);
  return Copy;
}

void TOmWin32CryptoKey::ClearPublic() { FPublicKey->ClearPublic(); }

void TOmWin32CryptoKey::ClearSecret() {
  FreeCertContext();
  FSignaturePIN.clear();
}

TBytes TOmWin32CryptoKey::GetKeyProp(TByteSpan APropID, TByteSpan ADefault) const {
  // Lends the handle without duplicating it: the key still frees it, so a caller must not release
  // it.
  if (EqualBytes(APropID, ZQ_KEYPROP_WIN32_CERTCONTEXT)) return GetBufferFromInt64(FCertContext);
  if (EqualBytes(APropID, ZQ_KEYPROP_WIN32_SIGNATUREPIN))
    return TBytes(FSignaturePIN.begin(), FSignaturePIN.end());
  return FPublicKey->GetKeyProp(APropID, ADefault);
}

void TOmWin32CryptoKey::SetKeyProp(TByteSpan APropID, TByteSpan AValue) {
  if (EqualBytes(APropID, ZQ_KEYPROP_WIN32_CERTCONTEXT)) {
    // The key takes over the handle and frees it later. A value that is empty or longer than 8
    // octets reads as 0 and so just clears the current certificate.
    const uint64_t Handle = GetInt64FromBuffer(AValue);
    // Setting the handle already held must stop here, or the next line would free it and the key
    // would keep a dead one.
    if (Handle == FCertContext) return;
    FreeCertContext();
    FCertContext = Handle;
  } else if (EqualBytes(APropID, ZQ_KEYPROP_WIN32_SIGNATUREPIN) ||
             EqualBytes(APropID, ZQ_KEYPROP_WIN32_KEYEXCHANGEPIN)) {
    FSignaturePIN.assign(AValue.begin(), AValue.end());
  } else {
    FPublicKey->SetKeyProp(APropID, AValue);
  }
}

// Compares public halves whatever the second argument says, since no secret part is held here. For
// a key of another class, the built-in key does the comparison.
bool TOmWin32CryptoKey::Equals(const TOmCustomCryptoKey& AKey, bool, const TOmCryptoParams* AParams) const {
  if (const auto* Other = dynamic_cast<const TOmWin32CryptoKey*>(&AKey))
    return FPublicKey->Equals(*Other->FPublicKey, true, AParams);
  return FPublicKey->Equals(AKey, true, AParams);
}

// ---- provider ----

TOmWin32CryptoProvider::TOmWin32CryptoProvider() {
  SetupOptions(std::make_unique<TOmWin32CryptoProviderOptions>());
}

TOmWin32CryptoProvider::~TOmWin32CryptoProvider() = default;

TOmCustomCryptoProvider& TOmWin32CryptoProvider::GetDefaultInstance() { return Win32CryptoProvider(); }

TOmWin32CryptoProviderOptions& TOmWin32CryptoProvider::GetWin32Options() noexcept {
  return static_cast<TOmWin32CryptoProviderOptions&>(GetOptions());
}

// A store set on this provider takes precedence over the system one; the result can be null, which
// callers test.
TZQSystemStore* TOmWin32CryptoProvider::GetStore() const noexcept {
  return FStore ? FStore : GetSystemStore();
}

bool TOmWin32CryptoProvider::IsAlgorithmSupported(int32_t AAlgorithm, int32_t) {
  return AAlgorithm == ZQ_ALGORITHM_PK_RSA || IsECAlgorithm(AAlgorithm);
}

bool TOmWin32CryptoProvider::IsOperationSupported(int32_t AOperation, int32_t AAlgorithm, int32_t AMode,
                                                  const TOmCustomCryptoKey* AKey, const TOmCryptoParams*) {
  const auto& Options = GetWin32Options();
  if (!Options.FUseForPublicKeyOperations || !IsAlgorithmSupported(AAlgorithm, AMode)) return false;
  // Own means made by this very instance, not just of this class; SignInit and VerifyInit rely on
  // it for their unchecked casts.
  const bool OwnKey =
      AKey && dynamic_cast<const TOmWin32CryptoKey*>(AKey) && &AKey->GetCryptoProvider() == this;
  switch (AOperation) {
  case ZQ_OPTYPE_KEY_CREATE:
    return true;
  case ZQ_OPTYPE_SIGN_DETACHED:
    return !AKey || OwnKey;
  case ZQ_OPTYPE_VERIFY_DETACHED:
    // Only this provider can read its keys, so it verifies with them whatever the options say.
    return OwnKey || (!AKey && Options.FUseForNonPrivateOperations);
  default:
    return false;
  }
}

PCryptoKey TOmWin32CryptoProvider::CreateKey(int32_t AAlgorithm, int32_t AMode, const TOmCryptoParams*) {
  if (!IsAlgorithmSupported(AAlgorithm, AMode))
    Fail(ERROR_CP_UNSUPPORTED_ALGORITHM, Format("Unsupported algorithm (%d)", AAlgorithm));
  auto Key = std::make_unique<TOmWin32CryptoKey>(*this, AAlgorithm);
  FireCreateObject(Key.get());
  return Key;
}

PCryptoKey TOmWin32CryptoProvider::CloneKey(const TOmCustomCryptoKey& AKey) {
  const auto* Key = dynamic_cast<const TOmWin32CryptoKey*>(&AKey);
  if (!Key || &Key->GetCryptoProvider() != this) Fail(ERROR_CP_INVALID_KEY_MATERIAL, "Invalid key material");
  return Key->Clone(nullptr);
}

PCryptoContext TOmWin32CryptoProvider::SignInit(int32_t AAlgorithm, TOmCustomCryptoKey& AKey, bool ADetached,
                                                const TOmCryptoParams* AParams) {
  if (!IsOperationSupported(ZQ_OPTYPE_SIGN_DETACHED, AAlgorithm, 0, &AKey, AParams))
    Fail(ERROR_CP_OPERATION_NOT_SUPPORTED, "Unsupported operation");
  if (!ADetached) Fail(ERROR_CP_FEATURE_NOT_SUPPORTED, "Feature not available");
  auto Ctx = std::make_unique<TOmWin32CryptoContext>(*this, ccoSignDetached, AAlgorithm);
  Ctx->FKey = static_cast<TOmWin32CryptoKey*>(&AKey);
  ApplySignParams(*Ctx, AParams);
  FireCreateObject(Ctx.get());
  return Ctx;
}

// Two-call convention with no output: the sizing call (no buffer) answers 1 and takes nothing;
// the call with a buffer takes the input and answers 0.
void TOmWin32CryptoProvider::SignUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut,
                                        size_t& AOutSize, const TOmCryptoParams*) {
  auto& Ctx = ContextOf(AContext, *this, ccoSignDetached);
  if (!AOut) {
    AOutSize = 1;
    return;
  }
  // The input is gathered whole, because the digest is not computed until SignFinal; with
  // FInputIsHash, several calls can pass the digest in pieces.
  Ctx.FSpool.insert(Ctx.FSpool.end(), AIn.begin(), AIn.end());
  AOutSize = 0;
}

void TOmWin32CryptoProvider::SignFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                                       const TOmCryptoParams*) {
  auto& Ctx = ContextOf(AContext, *this, ccoSignDetached);
  // Signing happens on the first call with a buffer. If a step fails, the flag stays false and the
  // spool is intact, so a repeated call starts over.
  if (!Ctx.FOperationDone) {
    if (!AOut) {
      AOutSize = ZQ_MAX_OPRESULT_SIZE;
      return;
    }
    // The first buffer has to hold the full bound even if the signature turns out shorter; the
    // check comes before any private-key operation.
    if (AOutSize < ZQ_MAX_OPRESULT_SIZE) Fail(ERROR_CP_BUFFER_TOO_SMALL, "Buffer too small");
    TZQSystemStore* Store = GetStore();
    if (!Store || Ctx.FKey->GetCertContext() == 0) Fail(ERROR_CP_KEY_NOT_FOUND, "Secret key not found");

    TBytes Digest = Ctx.FInputIsHash ? TBytes(Ctx.FSpool.begin(), Ctx.FSpool.end())
                                     : BuiltIn().Hash(Ctx.FHashAlgorithm, nullptr, Ctx.FSpool, nullptr);
    const TBytes DigestSize = BuiltIn().GetAlgorithmProperty(Ctx.FHashAlgorithm, 0, ZQ_ALGPROP_DIGEST_SIZE);
    // Guards a digest passed in by the caller: 32 octets with the default SHA-1, which needs 20,
    // raise here and never reach the store.
    if (DigestSize.empty() || Digest.size() != GetIntFromBuffer(DigestSize))
      Fail(ERROR_CP_WRONG_INPUT_SIZE, "The digest does not match the hash algorithm");

    TZQSystemSignParams Params;
    Params.HashOID = GetOIDByHashAlgorithm(Ctx.FHashAlgorithm);
    Params.PSS = Ctx.FUsePSS;
    // RFC 4055 §3.1: by default the salt is as long as the digest.
    const int32_t Salt = Ctx.FSaltSize > 0 ? Ctx.FSaltSize : static_cast<int32_t>(Digest.size());
    // With FSaltSize 0 and SHA-256 the salt is 32 octets; the same value goes to VerifyParams
    // below, so the check expects what was signed.
    Params.SaltLength = static_cast<uint32_t>(Salt);
    Params.MGFHashOID = GetOIDByHashAlgorithm(
        Ctx.FMGFHashAlgorithm != ZQ_ALGORITHM_UNKNOWN ? Ctx.FMGFHashAlgorithm : Ctx.FHashAlgorithm);
    const TSecureBytes& PIN = Ctx.FKey->GetSignaturePIN();
    FLastSigningError.clear();
    FLastSigningErrorCode = 0;
    TBytes Signature;
    try {
      Signature = Store->SignDigest(Ctx.FKey->GetCertContext(), Digest, Params, PIN.empty() ? nullptr : &PIN);
    } catch (const EOmSystemStoreError& E) {
      FLastSigningError = E.what();
      FLastSigningErrorCode = E.GetErrorCode();
      throw EOmWin32CryptoProviderError(
          ERROR_CP_SIGNING_FAILED, Format("Signing failed: %s", FLastSigningError), FLastSigningErrorCode);
    }
    if (IsECAlgorithm(Ctx.FAlgorithm)) {
      // The token's r‖s becomes the DER ECDSA-Sig-Value (RFC 3279 §2.2.3) unless plain is asked.
      if (Signature.size() % 2 != 0)
        Fail(ERROR_CP_SIGNING_FAILED, "Signing failed: malformed ECDSA signature");
      if (!Ctx.FPlainECDSA) {
        // r and s have equal length: a 64-octet P-256 signature splits into 32 and 32, and each
        // half becomes one INTEGER.
        const size_t Half = Signature.size() / 2;
        Signature =
            EncodeECDSASignature(TByteSpan(Signature).first(Half), TByteSpan(Signature).subspan(Half));
      }
    }
    // A certificate whose key does not match, or a faulty result from the store, raises here and
    // FSignature stays empty. The check must follow the DER step, as VerifyParams tells the
    // built-in provider which ECDSA form to expect.
    const TOmCryptoParams Check = VerifyParams(Ctx, Salt);
    if (BuiltIn().VerifyDetached(Ctx.FAlgorithm, *Ctx.FKey->GetPublicKey(), Digest, Signature, &Check) !=
        ZQ_VR_SUCCESS) {
      FLastSigningError = "the signature does not verify with the certificate's public key";
      Fail(ERROR_CP_SIGNING_FAILED, Format("Signing failed: %s", FLastSigningError));
    }
    Ctx.FSignature = std::move(Signature);
    Ctx.FOperationDone = true;
  }
  if (!AOut) {
    AOutSize = Ctx.FSignature.size();
    return;
  }
  if (AOutSize < Ctx.FSignature.size()) Fail(ERROR_CP_BUFFER_TOO_SMALL, "Buffer too small");
  std::memcpy(AOut, Ctx.FSignature.data(), Ctx.FSignature.size());
  AOutSize = Ctx.FSignature.size();
}

PCryptoContext TOmWin32CryptoProvider::VerifyInit(int32_t AAlgorithm, TOmCustomCryptoKey& AKey,
                                                  TByteSpan ASignature, const TOmCryptoParams* AParams) {
  if (!IsOperationSupported(ZQ_OPTYPE_VERIFY_DETACHED, AAlgorithm, 0, &AKey, AParams))
    Fail(ERROR_CP_OPERATION_NOT_SUPPORTED, "Unsupported operation");
  auto Ctx = std::make_unique<TOmWin32CryptoContext>(*this, ccoVerifyDetached, AAlgorithm);
  Ctx->FKey = static_cast<TOmWin32CryptoKey*>(&AKey);
  // The parameters go through unparsed, and the inner context works on the public half held inside
  // the key, so no certificate handle is needed to verify.
  Ctx->FInner = BuiltIn().VerifyInit(AAlgorithm, *Ctx->FKey->GetPublicKey(), ASignature, AParams);
  FireCreateObject(Ctx.get());
  return Ctx;
}

void TOmWin32CryptoProvider::VerifyUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn,
                                          const TOmCryptoParams* AParams) {
  auto& Ctx = ContextOf(AContext, *this, ccoVerifyDetached);
  BuiltIn().VerifyUpdate(*Ctx.FInner, AIn, AParams);
}

int32_t TOmWin32CryptoProvider::VerifyFinal(TOmCustomCryptoContext& AContext,
                                            const TOmCryptoParams* AParams) {
  auto& Ctx = ContextOf(AContext, *this, ccoVerifyDetached);
  return BuiltIn().VerifyFinal(*Ctx.FInner, AParams);
}

PCryptoContext TOmWin32CryptoProvider::HashInit(int32_t, TOmCustomCryptoKey*, const TOmCryptoParams*) {
  Fail(ERROR_CP_OPERATION_NOT_SUPPORTED, "Unsupported operation");
}

void TOmWin32CryptoProvider::HashUpdate(TOmCustomCryptoContext&, TByteSpan, const TOmCryptoParams*) {
  // HashInit always raises, so no context of this provider can belong here.
  Fail(ERROR_CP_INVALID_CONTEXT, "Invalid context");
}

TBytes TOmWin32CryptoProvider::HashFinal(TOmCustomCryptoContext&, const TOmCryptoParams*) {
  Fail(ERROR_CP_INVALID_CONTEXT, "Invalid context");
}

void TOmWin32CryptoProvider::ReleaseCryptoContext(PCryptoContext& AContext) {
  // The inner context came from the built-in provider, so it goes back there before the outer one
  // that owns it is released. A signing context has no inner one and skips this.
  if (auto* Ctx = dynamic_cast<TOmWin32CryptoContext*>(AContext.get()); Ctx && Ctx->FInner)
    BuiltIn().ReleaseCryptoContext(Ctx->FInner);
  TOmCustomCryptoProvider::ReleaseCryptoContext(AContext);
}

TOmWin32CryptoProvider& Win32CryptoProvider() {
  // Made after the manager, so destroyed before it: the instance leaves the manager's list.
  DefaultCryptoProviderManager();
  static TOmWin32CryptoProvider Instance;
  return Instance;
}

void RegisterWin32CryptoProvider() {
  static std::once_flag Once;
  // Repeated and concurrent calls register the instance once; if registration throws, the next
  // call tries again.
  std::call_once(Once, [] { DefaultCryptoProviderManager().RegisterCryptoProvider(Win32CryptoProvider()); });
}

} // namespace zq
