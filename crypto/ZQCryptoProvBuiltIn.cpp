/*
 * Runs public-key, digest and MAC operations in process, each through a context that owns one
 * engine. An init call builds the engine, puts it in a context and announces the context; update
 * calls feed it data, and the final call yields the result. Update and final calls find the engine
 * through PKIOf or HashOf, which accept only a context opened by the same provider object and of
 * the right kind. The provider's single options object is shared with the public-key engines by
 * address.
 */
#include "crypto/ZQCryptoProvBuiltIn.h"

#include "common/ZQStrUtils.h"
#include "crypto/ZQCryptoProvBuiltInEC.h"
#include "crypto/ZQCryptoProvBuiltInHash.h"
#include "crypto/ZQCryptoProvBuiltInPKI.h"
#include "crypto/ZQCryptoProvUtils.h"

namespace zq {

namespace {
// Elliptic-curve keys (ZQ_ALGORITHM_PK_EC) sign with ECDSA (ZQ_ALGORITHM_PK_ECDSA).
bool IsECAlgorithm(int32_t AAlgorithm) noexcept {
  return AAlgorithm == ZQ_ALGORITHM_PK_EC || AAlgorithm == ZQ_ALGORITHM_PK_ECDSA;
}
} // namespace

// ---- options ----

void TOmBuiltInCryptoProviderOptions::Init() {
  // The base resets its own settings first, then these five take the same defaults as their
  // initialisers in the class. A default changed in one place has to be changed in the other, or a
  // reset object would differ from a new one.
  TOmCustomCryptoProviderOptions::Init();
  FUsePlatformKeyGeneration = false;
  FRollbackToBuiltInKeyGeneration = true;
  FUseTimingAttackProtection = true;
  FAutoVerifyCreatedSignatures = true;
  FAlignEncryptedDataToKeyLength = true;
}

void TOmBuiltInCryptoProviderOptions::Assign(const TOmCustomCryptoProviderOptions& ASource) {
  TOmCustomCryptoProviderOptions::Assign(ASource);
  // A source of another options class still supplies the base settings above; the five flags here
  // then keep the values they had.
  if (auto* Src = dynamic_cast<const TOmBuiltInCryptoProviderOptions*>(&ASource)) {
    FUsePlatformKeyGeneration = Src->FUsePlatformKeyGeneration;
    FRollbackToBuiltInKeyGeneration = Src->FRollbackToBuiltInKeyGeneration;
    FUseTimingAttackProtection = Src->FUseTimingAttackProtection;
    FAutoVerifyCreatedSignatures = Src->FAutoVerifyCreatedSignatures;
    FAlignEncryptedDataToKeyLength = Src->FAlignEncryptedDataToKeyLength;
  }
}

// ---- MAC key ----

TOmBuiltInMACKey::TOmBuiltInMACKey(TOmCustomCryptoProvider& AProvider, int32_t AAlgorithm)
    : TOmBuiltInCryptoKey(AProvider), FAlgorithm(AAlgorithm) {}

void TOmBuiltInMACKey::Reset() {
  // Only the key value and the nonce go; algorithm, mode and IV stay. With the value empty,
  // GetIsSecret turns false.
  FValue.clear();
  FNonce.clear();
}

// The blob is taken as the raw key octets with no parsing, and the parameters are ignored.
void TOmBuiltInMACKey::ImportSecret(TByteSpan ABlob, const TOmCryptoParams*) { SetValue(ABlob); }

TSecureBytes TOmBuiltInMACKey::ExportSecret(const TOmCryptoParams*) const { return FValue; }

// Copies the fields directly instead of going through CreateKey, so no create event is fired for
// the clone. It keeps the same provider and algorithm.
std::unique_ptr<TOmCustomCryptoKey> TOmBuiltInMACKey::Clone(const TOmCryptoParams*) const {
  auto Key = std::make_unique<TOmBuiltInMACKey>(GetCryptoProvider(), FAlgorithm);
  Key->FValue = FValue;
  Key->FNonce = FNonce;
  Key->FMode = FMode;
  Key->FIV = FIV;
  return Key;
}

// A MAC key has no public half, so the result carries the algorithm and nothing else: value,
// nonce, mode and IV are left at their defaults.
std::unique_ptr<TOmCustomCryptoKey> TOmBuiltInMACKey::ClonePublic(const TOmCryptoParams*) const {
  return std::make_unique<TOmBuiltInMACKey>(GetCryptoProvider(), FAlgorithm);
}

// A key of another class makes the cast null and compares unequal. Mode, IV and nonce take no
// part, so two keys that differ only there are equal, and the public-only flag changes nothing.
bool TOmBuiltInMACKey::Equals(const TOmCustomCryptoKey& AKey, bool, const TOmCryptoParams*) const {
  auto* Other = dynamic_cast<const TOmBuiltInMACKey*>(&AKey);
  return Other && Other->FAlgorithm == FAlgorithm &&
         ConstantTimeEqual(TByteSpan(FValue.data(), FValue.size()),
                           TByteSpan(Other->FValue.data(), Other->FValue.size())) &&
         FValue.size() == Other->FValue.size();
}

// ---- context ----

TOmBuiltInCryptoContext::TOmBuiltInCryptoContext(TOmCustomCryptoProvider& AProvider,
                                                 TZQBuiltInCryptoContextType AType, int32_t AAlgorithm)
    : TOmCustomCryptoContext(AProvider), FContextType(AType), FAlgorithm(AAlgorithm) {}

// Defined here and not in the header because deleting FPKICrypto needs the complete engine type,
// which the header only forward-declares.
TOmBuiltInCryptoContext::~TOmBuiltInCryptoContext() = default;

void TOmBuiltInCryptoContext::SetPKICrypto(std::unique_ptr<TOmBuiltInPublicKeyCrypto> AValue) {
  FPKICrypto = std::move(AValue);
}

// A context opened by HashInit reports the hash class even when it computes a keyed MAC, since
// both use cctHash. An undefined type gives the "none" class.
int32_t TOmBuiltInCryptoContext::GetAlgorithmClass() const {
  switch (FContextType) {
  case cctPKICrypto:
    return ZQ_ALGCLASS_PUBLICKEY;
  case cctHash:
    return ZQ_ALGCLASS_HASH;
  case cctSymCrypto:
    return ZQ_ALGCLASS_BLOCK;
  default:
    return ZQ_ALGCLASS_NONE;
  }
}

int TOmBuiltInCryptoContext::GetDigestSize() const {
  // The hash engine answers in bits and callers get octets: 256 becomes 32. An algorithm without a
  // positive size, such as a public-key one the engine does not know, gives 0.
  const int Bits = TOmBuiltInHashFunction::GetDigestSizeBits(FAlgorithm);
  return Bits > 0 ? Bits / 8 : 0;
}

TBytes TOmBuiltInCryptoContext::GetContextProp(TByteSpan APropID, TByteSpan ADefault) const {
  // Without a public-key engine there is nothing to ask, so the caller gets a copy of its own
  // default.
  if (FPKICrypto) return FPKICrypto->GetProperty(APropID, ADefault);
  return TBytes(ADefault.begin(), ADefault.end());
}

void TOmBuiltInCryptoContext::SetContextProp(TByteSpan APropID, TByteSpan AValue) {
  // This property tells a public-key operation how to read its input, so a context without such an
  // engine rejects it loudly. Other properties set on such a context are dropped without an error.
  if (EqualBytes(APropID, ZQ_CTXPROP_INPUT_IS_HASH) && !FPKICrypto)
    throw EOmBuiltInCryptoProviderError(ERROR_CP_INVALID_CONTEXT, "Not a public key operation context");
  if (FPKICrypto) FPKICrypto->SetProperty(APropID, AValue);
}

std::unique_ptr<TOmCustomCryptoContext> TOmBuiltInCryptoContext::Clone(const TOmCryptoParams*) const {
  // Only a hash context with its engine in place can be copied; a public-key context throws. The
  // engine duplicates itself through its own Clone, so the two contexts never share one.
  if (FContextType != cctHash || !FHashFunction)
    throw EOmBuiltInCryptoProviderError(ERROR_CP_CANT_CLONE_CONTEXT, "Cannot clone a context");
  auto Copy = std::make_unique<TOmBuiltInCryptoContext>(GetProvider(), cctHash, FAlgorithm);
  Copy->FHashFunction = FHashFunction->Clone();
  Copy->FOperation = FOperation;
  return Copy;
}

// ---- provider ----

TOmBuiltInCryptoProvider::TOmBuiltInCryptoProvider() {
  // GetBuiltInOptions casts to this class without a check, so the object installed here must be of
  // it or derive from it.
  SetupOptions(std::make_unique<TOmBuiltInCryptoProviderOptions>());
  Init();
}

TOmBuiltInCryptoProviderOptions& TOmBuiltInCryptoProvider::GetBuiltInOptions() noexcept {
  return static_cast<TOmBuiltInCryptoProviderOptions&>(GetOptions());
}

TOmCustomCryptoProvider& TOmBuiltInCryptoProvider::GetDefaultInstance() {
  // Created on the first call, with initialisation that C++ makes thread-safe. The result is this
  // shared object whichever instance was asked, so a context opened by the caller's own instance
  // is not accepted by it.
  static TOmBuiltInCryptoProvider Instance;
  return Instance;
}

bool TOmBuiltInCryptoProvider::IsAlgorithmSupported(int32_t AAlgorithm, int32_t) {
  // Belonging to the hash or MAC family is not enough: the built-in hash engine must also
  // implement the algorithm. The mode plays no part in the answer.
  if (IsHashAlgorithm(AAlgorithm) || IsMACAlgorithm(AAlgorithm)) return IsBuiltInHashAlgorithm(AAlgorithm);
  // The other public-key algorithms of the constant table have no built-in keys here.
  return AAlgorithm == ZQ_ALGORITHM_PK_RSA || IsECAlgorithm(AAlgorithm);
}

bool TOmBuiltInCryptoProvider::IsOperationSupported(int32_t AOperation, int32_t AAlgorithm, int32_t AMode,
                                                    const TOmCustomCryptoKey* AKey, const TOmCryptoParams*) {
  // These operations are settled before algorithm and key are looked at; creating a key storage is
  // the one refused.
  if (IsAlgorithmIndependentOperation(AOperation)) return AOperation != ZQ_OPTYPE_KEYSTORAGE_CREATE;
  // Answered before the key is examined, so no choice of algorithm or key makes these two
  // operation types supported.
  if (AOperation == ZQ_OPTYPE_SIGN || AOperation == ZQ_OPTYPE_VERIFY) return false;
  if (!IsAlgorithmSupported(AAlgorithm, AMode)) return false;
  if (!IsKeyDrivenOperation(AOperation)) return true;
  // From here on the operation needs a key, and the checks below dereference it.
  if (!AKey) return false;
  // A key held outside the process is not exportable: such keys go to the provider that holds
  // them, never here.
  if (IsSecretKeyOperation(AOperation) && !(AKey->GetIsSecret() && AKey->GetIsExportable())) return false;
  // A key made by another provider is still usable if it derives from TOmBuiltInCryptoKey.
  if (!OwnsObject(*AKey) && !dynamic_cast<const TOmBuiltInCryptoKey*>(AKey)) return false;
  // DSA and ECDSA are signature schemes and cannot encrypt. ECDSA has to be stopped here because
  // IsAlgorithmSupported accepts it.
  if ((AOperation == ZQ_OPTYPE_ENCRYPT || AOperation == ZQ_OPTYPE_DECRYPT) &&
      (AAlgorithm == ZQ_ALGORITHM_PK_DSA || AAlgorithm == ZQ_ALGORITHM_PK_ECDSA))
    return false;
  return true;
}

TBytes TOmBuiltInCryptoProvider::GetAlgorithmProperty(int32_t AAlgorithm, int32_t AMode, TByteSpan APropID) {
  if (EqualBytes(APropID, ZQ_ALGPROP_DIGEST_SIZE) &&
      (IsHashAlgorithm(AAlgorithm) || IsMACAlgorithm(AAlgorithm))) {
    const int Bits = TOmBuiltInHashFunction::GetDigestSizeBits(AAlgorithm);
    // A 256-bit digest is reported as 32. Without a positive size the question goes on to the base
    // class.
    if (Bits > 0) return GetBufferFromInt(static_cast<uint32_t>(Bits / 8));
  }
  return TOmCustomCryptoProvider::GetAlgorithmProperty(AAlgorithm, AMode, APropID);
}

PCryptoKey TOmBuiltInCryptoProvider::CreateKey(int32_t AAlgorithm, int32_t AMode,
                                               const TOmCryptoParams* AParams) {
  // Either EC identifier gives the same key class, and the identifier is not passed to it; a MAC
  // key does receive its algorithm. Plain digests end in the exception although
  // IsAlgorithmSupported accepts them, as they have no key.
  PCryptoKey Key;
  if (AAlgorithm == ZQ_ALGORITHM_PK_RSA)
    Key = std::make_unique<TOmBuiltInRSACryptoKey>(*this);
  else if (IsECAlgorithm(AAlgorithm))
    Key = std::make_unique<TOmBuiltInECCryptoKey>(*this);
  else if (IsMACAlgorithm(AAlgorithm) && IsBuiltInHashAlgorithm(AAlgorithm))
    Key = std::make_unique<TOmBuiltInMACKey>(*this, AAlgorithm);
  else
    throw EOmBuiltInCryptoProviderError(ERROR_CP_UNSUPPORTED_ALGORITHM,
                                        Format("Unsupported algorithm (%d)", AAlgorithm));
  Key->SetMode(AMode);
  if (AParams)
    for (const auto& [ID, Value] : AParams->GetItems()) Key->SetKeyProp(ID, Value);
  // Fired last, so a handler sees the key with its mode and properties set. If a property throws,
  // the key is freed and no event is fired.
  FireCreateObject(Key.get());
  return Key;
}

std::unique_ptr<TOmBuiltInCryptoContext>
TOmBuiltInCryptoProvider::OpenPKIContext(int32_t AAlgorithm, TOmCustomCryptoKey& AKey,
                                         const TOmCryptoParams* AParams) {
  // Digest and MAC algorithms pass this test as well; the RSA comparison further down is what
  // turns them away.
  if (!IsAlgorithmSupported(AAlgorithm, 0))
    throw EOmCryptoProviderError(ERROR_CP_UNSUPPORTED_ALGORITHM,
                                 Format("Unsupported algorithm (%d)", AAlgorithm));
  auto Ctx = std::make_unique<TOmBuiltInCryptoContext>(*this, cctPKICrypto, AAlgorithm);
  if (IsECAlgorithm(AAlgorithm)) {
    // The engine gets the address of the provider's own options, not a copy made here.
    auto ECDSA = std::make_unique<TOmBuiltInECDSAPublicKeyCrypto>(&GetBuiltInOptions());
    ECDSA->SetKeyMaterial(AKey);
    Ctx->SetPKICrypto(std::move(ECDSA));
    // The parameters must follow SetPKICrypto, because SetContextProp forwards to the engine.
    // Applied earlier, they would be dropped, or would throw in the case of
    // ZQ_CTXPROP_INPUT_IS_HASH.
    if (AParams)
      for (const auto& [ID, Value] : AParams->GetItems()) Ctx->SetContextProp(ID, Value);
    return Ctx;
  }
  if (AAlgorithm != ZQ_ALGORITHM_PK_RSA)
    throw EOmBuiltInCryptoProviderError(ERROR_CP_INVALID_ALG, "Invalid algorithm");
  auto RSA = std::make_unique<TOmBuiltInRSAPublicKeyCrypto>(
      GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION), &GetBuiltInOptions());
  RSA->SetKeyMaterial(AKey);
  Ctx->SetPKICrypto(std::move(RSA));
  if (AParams)
    for (const auto& [ID, Value] : AParams->GetItems()) Ctx->SetContextProp(ID, Value);
  return Ctx;
}

TOmBuiltInPublicKeyCrypto& TOmBuiltInCryptoProvider::PKIOf(TOmCustomCryptoContext& AContext) {
  auto* Ctx = dynamic_cast<TOmBuiltInCryptoContext*>(&AContext);
  // The provider is compared by address, so a context from a second instance of this same class is
  // refused too. The returned reference is valid only while the context keeps its engine.
  if (!Ctx || &Ctx->GetProvider() != this || Ctx->GetContextType() != cctPKICrypto || !Ctx->GetPKICrypto())
    throw EOmBuiltInCryptoProviderError(ERROR_CP_INVALID_CONTEXT, "Invalid context");
  return *Ctx->GetPKICrypto();
}

PCryptoContext TOmBuiltInCryptoProvider::SignInit(int32_t AAlgorithm, TOmCustomCryptoKey& AKey,
                                                  bool ADetached, const TOmCryptoParams* AParams) {
  // The init calls share one order: open the context, start the engine, record the operation, fire
  // the event. An exception on the way destroys the context before any handler has seen it.
  auto Ctx = OpenPKIContext(AAlgorithm, AKey, AParams);
  Ctx->GetPKICrypto()->SignInit(ADetached);
  Ctx->SetOperation(ADetached ? ccoSignDetached : ccoSign);
  FireCreateObject(Ctx.get());
  return Ctx;
}

PCryptoContext TOmBuiltInCryptoProvider::VerifyInit(int32_t AAlgorithm, TOmCustomCryptoKey& AKey,
                                                    TByteSpan ASignature, const TOmCryptoParams* AParams) {
  auto Ctx = OpenPKIContext(AAlgorithm, AKey, AParams);
  // The signature is handed over before any data, which is why VerifyFinal takes none.
  Ctx->GetPKICrypto()->VerifyInit(ASignature);
  Ctx->SetOperation(ccoVerifyDetached);
  FireCreateObject(Ctx.get());
  return Ctx;
}

// The unnamed mode argument is ignored, here and in DecryptInit.
PCryptoContext TOmBuiltInCryptoProvider::EncryptInit(int32_t AAlgorithm, int32_t, TOmCustomCryptoKey& AKey,
                                                     const TOmCryptoParams* AParams) {
  auto Ctx = OpenPKIContext(AAlgorithm, AKey, AParams);
  Ctx->GetPKICrypto()->EncryptInit();
  Ctx->SetOperation(ccoEncrypt);
  FireCreateObject(Ctx.get());
  return Ctx;
}

PCryptoContext TOmBuiltInCryptoProvider::DecryptInit(int32_t AAlgorithm, int32_t, TOmCustomCryptoKey& AKey,
                                                     const TOmCryptoParams* AParams) {
  auto Ctx = OpenPKIContext(AAlgorithm, AKey, AParams);
  Ctx->GetPKICrypto()->DecryptInit();
  Ctx->SetOperation(ccoDecrypt);
  FireCreateObject(Ctx.get());
  return Ctx;
}

// Update calls of the public-key operations produce no output: the result comes at the final
// call. Asked without a buffer they report 1, so a caller never sizes a zero-length buffer.
namespace {
void NoOutput(uint8_t* AOut, size_t& AOutSize) { AOutSize = AOut ? 0 : 1; }
} // namespace

void TOmBuiltInCryptoProvider::EncryptUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut,
                                             size_t& AOutSize, const TOmCryptoParams*) {
  auto& PKI = PKIOf(AContext);
  // Input is consumed only when a buffer is given. A caller that first asks for the size and then
  // repeats the call with the same data therefore feeds it once; without this test the data would
  // be processed twice.
  if (AOut) PKI.EncryptUpdate(AIn);
  NoOutput(AOut, AOutSize);
}

void TOmBuiltInCryptoProvider::EncryptFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                                            const TOmCryptoParams*) {
  // Buffer and size go straight to the engine; the fixed answers of NoOutput apply to update calls
  // only.
  PKIOf(AContext).EncryptFinal(AOut, AOutSize);
}

void TOmBuiltInCryptoProvider::DecryptUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut,
                                             size_t& AOutSize, const TOmCryptoParams*) {
  auto& PKI = PKIOf(AContext);
  // The sizing call must not feed the ciphertext, as in EncryptUpdate.
  if (AOut) PKI.DecryptUpdate(AIn);
  NoOutput(AOut, AOutSize);
}

void TOmBuiltInCryptoProvider::DecryptFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                                            const TOmCryptoParams*) {
  PKIOf(AContext).DecryptFinal(AOut, AOutSize);
}

void TOmBuiltInCryptoProvider::SignUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn, uint8_t* AOut,
                                          size_t& AOutSize, const TOmCryptoParams*) {
  auto& PKI = PKIOf(AContext);
  // Feeding data during the sizing call would sign it twice over.
  if (AOut) PKI.SignUpdate(AIn);
  NoOutput(AOut, AOutSize);
}

void TOmBuiltInCryptoProvider::SignFinal(TOmCustomCryptoContext& AContext, uint8_t* AOut, size_t& AOutSize,
                                         const TOmCryptoParams*) {
  PKIOf(AContext).SignFinal(AOut, AOutSize);
}

void TOmBuiltInCryptoProvider::VerifyUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn,
                                            const TOmCryptoParams*) {
  // There is no output buffer and so no sizing call: each call feeds its data.
  PKIOf(AContext).VerifyUpdate(AIn);
}

int32_t TOmBuiltInCryptoProvider::VerifyFinal(TOmCustomCryptoContext& AContext, const TOmCryptoParams*) {
  return PKIOf(AContext).VerifyFinal();
}

PCryptoContext TOmBuiltInCryptoProvider::HashInit(int32_t AAlgorithm, TOmCustomCryptoKey* AKey,
                                                  const TOmCryptoParams*) {
  auto Ctx = std::make_unique<TOmBuiltInCryptoContext>(*this, cctHash, AAlgorithm);
  // The key pointer is passed on as it is, null included, so a plain digest and a keyed MAC open
  // the same way. The call's parameters are not used.
  Ctx->SetHashFunction(CreateBuiltInHashFunction(AAlgorithm, AKey));
  Ctx->SetOperation(ccoHash);
  FireCreateObject(Ctx.get());
  return Ctx;
}

namespace {
TOmBuiltInHashFunction& HashOf(TOmCustomCryptoContext& AContext, const TOmCustomCryptoProvider& AProvider) {
  auto* Ctx = dynamic_cast<TOmBuiltInCryptoContext*>(&AContext);
  // The same test as in PKIOf, but for a hash context. As a free function it has no provider of
  // its own, so the caller passes one in.
  if (!Ctx || &Ctx->GetProvider() != &AProvider || Ctx->GetContextType() != cctHash ||
      !Ctx->GetHashFunction())
    throw EOmBuiltInCryptoProviderError(ERROR_CP_INVALID_CONTEXT, "Invalid context");
  return *Ctx->GetHashFunction();
}
} // namespace

void TOmBuiltInCryptoProvider::HashUpdate(TOmCustomCryptoContext& AContext, TByteSpan AIn,
                                          const TOmCryptoParams*) {
  HashOf(AContext, *this).Update(AIn.data(), AIn.size());
}

TBytes TOmBuiltInCryptoProvider::HashFinal(TOmCustomCryptoContext& AContext, const TOmCryptoParams*) {
  // The digest is returned by value, so no size has to be asked for first.
  return HashOf(AContext, *this).Finish();
}

TOmBuiltInExtendedCryptoProvider& BuiltInCryptoProviderEx() {
  // A different object from the one GetDefaultInstance returns. Contexts are tied to the
  // provider's address, so one opened here must be updated and finished here.
  static TOmBuiltInExtendedCryptoProvider Instance;
  return Instance;
}

} // namespace zq
