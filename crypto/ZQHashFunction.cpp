/*
 * Computes digests and HMACs in one pass over data that arrives in pieces. The built-in class
 * picks an engine from a table, feeds its context and, for an HMAC, wraps the inner and outer
 * padding around the message. The second class offers the same steps but sends them either to a
 * built-in object or to a crypto provider, a choice made at construction. The order of calls is
 * construct, Update as often as needed, then Finish; Reset comes before the next message.
 */
#include "crypto/ZQHashFunction.h"

#include <algorithm>
#include <stdexcept>

#include "asn1/ZQASN1.h"
#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"
#include "crypto/ZQCryptoProv.h"
#include "crypto/ZQCryptoProvManager.h"

namespace zq {

namespace {

// Upper limit for the buffer used to hash a stream, so memory use does not grow with the stream.
constexpr size_t CStreamChunk = 32768;

// One row of the engine table. Initialize casts a row's index to TEngine, so the rows must keep
// the order of that enum.
struct TEngineInfo {
  int32_t Hash;
  int32_t HMAC; // ZQ_ALGORITHM_UNKNOWN when the digest has no built-in HMAC
  int BlockSize;
};

// Digests the built-in engine runs, with their HMAC partners and block sizes (RFC 2104 "B").
constexpr TEngineInfo CEngines[] = {
    {ZQ_ALGORITHM_DGST_MD2, ZQ_ALGORITHM_UNKNOWN, 16},
    {ZQ_ALGORITHM_DGST_MD5, ZQ_ALGORITHM_MAC_HMACMD5, 64},
    {ZQ_ALGORITHM_DGST_SHA1, ZQ_ALGORITHM_MAC_HMACSHA1, 64},
    {ZQ_ALGORITHM_DGST_SHA224, ZQ_ALGORITHM_MAC_HMACSHA224, 64},
    {ZQ_ALGORITHM_DGST_SHA256, ZQ_ALGORITHM_MAC_HMACSHA256, 64},
    {ZQ_ALGORITHM_DGST_SHA384, ZQ_ALGORITHM_MAC_HMACSHA384, 128},
    {ZQ_ALGORITHM_DGST_SHA512, ZQ_ALGORITHM_MAC_HMACSHA512, 128},
    {ZQ_ALGORITHM_DGST_RIPEMD160, ZQ_ALGORITHM_MAC_HMACRIPEMD, 64},
    {ZQ_ALGORITHM_DGST_CRC32, ZQ_ALGORITHM_UNKNOWN, 0},
    {ZQ_ALGORITHM_DGST_SSL3, ZQ_ALGORITHM_UNKNOWN, 0},
};

// Finds a row by its digest id or its HMAC id. Rows without an HMAC store ZQ_ALGORITHM_UNKNOWN
// there, so without the extra test an unknown algorithm would match the MD2 row.
const TEngineInfo* FindEngine(int32_t AAlgorithm) noexcept {
  for (const TEngineInfo& Info : CEngines)
    if (Info.Hash == AAlgorithm || (Info.HMAC == AAlgorithm && AAlgorithm != ZQ_ALGORITHM_UNKNOWN))
      return &Info;
  return nullptr;
}

// Can be called piece by piece: the inversions on entry and exit cancel between calls, so the
// result of one call is the start value of the next. The first call starts from 0, which becomes
// FFFFFFFF inside.
uint32_t CRC32Update(uint32_t ACRC, const uint8_t* AData, size_t ASize) noexcept {
  // Built once, on first use. Each entry is the effect of shifting one byte value through the
  // reflected CRC-32 polynomial, which lets the loop below take whole bytes.
  static const auto Table = [] {
    std::array<uint32_t, 256> Result{};
    for (uint32_t I = 0; I < 256; ++I) {
      uint32_t C = I;
      for (int K = 0; K < 8; ++K) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      Result[I] = C;
    }
    return Result;
  }();
  ACRC = ~ACRC;
  for (size_t I = 0; I < ASize; ++I) ACRC = Table[(ACRC ^ AData[I]) & 0xFF] ^ (ACRC >> 8);
  return ~ACRC;
}

template <size_t N> TBytes ToBytes(const std::array<uint8_t, N>& ADigest) {
  return TBytes(ADigest.begin(), ADigest.end());
}

// The hash table is searched first and the general one second. The result may still be
// ZQ_ALGORITHM_UNKNOWN, which IsAlgorithmSupported refuses.
int32_t AlgorithmOfOID(TByteSpan AOID) {
  int32_t Algorithm = GetHashAlgorithmByOID(AOID);
  if (Algorithm == ZQ_ALGORITHM_UNKNOWN) Algorithm = GetAlgorithmByOID(AOID);
  return Algorithm;
}

// Serves the error messages: an OID that cannot be parsed is shown in hex, so that its own
// exception does not replace the one being reported.
std::string OIDText(TByteSpan AOID) {
  try {
    return OIDToString(AOID);
  } catch (const EOmOIDError&) {
    return HexEncode(AOID);
  }
}

} // namespace

// ---- TOmBuiltInHashFunction ----

TOmBuiltInHashFunction::TOmBuiltInHashFunction(int32_t AAlgorithm, const TOmHMACKeyMaterial* AKey)
    : FAlgorithm(AAlgorithm) {
  // Has to come before Initialize, which dereferences the result of FindEngine without a null
  // test.
  if (!IsAlgorithmSupported(AAlgorithm))
    throw EOmHashFunctionUnsupportedError(ERROR_CP_UNSUPPORTED_ALGORITHM,
                                          Format("Unsupported algorithm (%d)", AAlgorithm));
  FUseHMAC = IsMACAlgorithm(AAlgorithm);
  if (FUseHMAC) {
    if (AKey == nullptr) throw EOmHashFunctionError(ERROR_CP_INVALID_KEY_MATERIAL, "Invalid key material");
    const TByteSpan Key = AKey->GetKeySpan();
    // The key is copied, so this object does not need AKey after construction.
    FKey.assign(Key.begin(), Key.end());
  }
  Initialize();
}

TOmBuiltInHashFunction::TOmBuiltInHashFunction(TByteSpan AOID, const TOmHMACKeyMaterial* AKey)
    : TOmBuiltInHashFunction(
          [&] {
            // Runs before the delegated constructor, so an unsupported OID is reported as an OID
            // and not as a bare number.
            const int32_t Algorithm = AlgorithmOfOID(AOID);
            if (!IsAlgorithmSupported(Algorithm))
              throw EOmHashFunctionUnsupportedError(ERROR_CP_UNSUPPORTED_ALGORITHM,
                                                    Format("Unsupported algorithm (%s)", OIDText(AOID)));
            return Algorithm;
          }(),
          AKey) {}

TOmBuiltInHashFunction::~TOmBuiltInHashFunction() { WipeState(); }

// MD2 and CRC32 are left out because the table gives them no HMAC, so their state does not come
// from a key. FKey is kept: Reset calls this and then needs the key again.
void TOmBuiltInHashFunction::WipeState() noexcept {
  // The contexts of an HMAC hold key-derived state.
  SecureZero(&FCtxMD5, sizeof(FCtxMD5));
  SecureZero(&FCtxSHA1, sizeof(FCtxSHA1));
  SecureZero(&FCtxSHA256, sizeof(FCtxSHA256));
  SecureZero(&FCtxSHA512, sizeof(FCtxSHA512));
  SecureZero(&FCtxRMD160, sizeof(FCtxRMD160));
}

// Brings the object to the point where message data can follow. For an HMAC that means the inner
// padding block has already been hashed.
void TOmBuiltInHashFunction::Initialize() {
  const TEngineInfo& Info = *FindEngine(FAlgorithm);
  FEngine = static_cast<TEngine>(&Info - CEngines);
  FDigest.clear();
  StartEngine();
  if (!FUseHMAC) return;
  FHMACBlockSize = Info.BlockSize;
  const auto Block = static_cast<size_t>(FHMACBlockSize);
  // RFC 2104 §2: a key longer than the block is replaced by its digest — in our own copy only.
  if (FKey.size() > Block) {
    // With SHA-256, a 100-byte key exceeds the 64-byte block and shrinks to 32 bytes. The engine
    // is used up by this and must be started again. After a Reset the shortened key fits, so it is
    // not hashed twice.
    FeedEngine(FKey.data(), FKey.size());
    TBytes Short = FinishEngine();
    FKey.assign(Short.begin(), Short.end());
    SecureZero(Short);
    StartEngine();
  }
  // Bytes beyond the key keep the value 0x36, which equals padding the key with zeros before the
  // XOR.
  TSecureBytes Pad(Block, 0x36);
  for (size_t I = 0; I < FKey.size(); ++I) Pad[I] ^= FKey[I];
  FeedEngine(Pad.data(), Pad.size());
}

// SHA-224 shares a context with SHA-256, and SHA-384 with SHA-512; the start call sets them apart.
// SSL3 runs MD5 and SHA-1 side by side over the same data.
void TOmBuiltInHashFunction::StartEngine() noexcept {
  switch (FEngine) {
  case TEngine::MD2:
    InitializeMD2(FCtxMD2);
    break;
  case TEngine::MD5:
    InitializeMD5(FCtxMD5);
    break;
  case TEngine::SHA1:
    InitializeSHA1(FCtxSHA1);
    break;
  case TEngine::SHA224:
    InitializeSHA224(FCtxSHA256);
    break;
  case TEngine::SHA256:
    InitializeSHA256(FCtxSHA256);
    break;
  case TEngine::SHA384:
    InitializeSHA384(FCtxSHA512);
    break;
  case TEngine::SHA512:
    InitializeSHA512(FCtxSHA512);
    break;
  case TEngine::RMD160:
    InitializeRMD160(FCtxRMD160);
    break;
  case TEngine::CRC32:
    FCRC32 = 0;
    break;
  case TEngine::SSL3:
    InitializeMD5(FCtxMD5);
    InitializeSHA1(FCtxSHA1);
    break;
  }
}

void TOmBuiltInHashFunction::FeedEngine(const void* ABuffer, size_t ASize) noexcept {
  switch (FEngine) {
  case TEngine::MD2:
    return HashMD2(FCtxMD2, ABuffer, ASize);
  case TEngine::MD5:
    return HashMD5(FCtxMD5, ABuffer, ASize);
  case TEngine::SHA1:
    return HashSHA1(FCtxSHA1, ABuffer, ASize);
  case TEngine::SHA224:
  case TEngine::SHA256:
    return HashSHA256(FCtxSHA256, ABuffer, ASize);
  case TEngine::SHA384:
  case TEngine::SHA512:
    return HashSHA512(FCtxSHA512, ABuffer, ASize);
  case TEngine::RMD160:
    return HashRMD160(FCtxRMD160, ABuffer, ASize);
  case TEngine::CRC32:
    FCRC32 = CRC32Update(FCRC32, static_cast<const uint8_t*>(ABuffer), ASize);
    return;
  case TEngine::SSL3:
    HashMD5(FCtxMD5, ABuffer, ASize);
    HashSHA1(FCtxSHA1, ABuffer, ASize);
    return;
  }
}

// Ends the computation in the context, so StartEngine must run before anything else is fed.
TBytes TOmBuiltInHashFunction::FinishEngine() noexcept {
  switch (FEngine) {
  case TEngine::MD2:
    return ToBytes(FinalizeMD2(FCtxMD2));
  case TEngine::MD5:
    return ToBytes(FinalizeMD5(FCtxMD5));
  case TEngine::SHA1:
    return ToBytes(FinalizeSHA1(FCtxSHA1));
  case TEngine::SHA224:
    return ToBytes(FinalizeSHA224(FCtxSHA256));
  case TEngine::SHA256:
    return ToBytes(FinalizeSHA256(FCtxSHA256));
  case TEngine::SHA384:
    return ToBytes(FinalizeSHA384(FCtxSHA512));
  case TEngine::SHA512:
    return ToBytes(FinalizeSHA512(FCtxSHA512));
  case TEngine::RMD160:
    return ToBytes(FinalizeRMD160(FCtxRMD160));
  case TEngine::CRC32:
    // The checksum is returned as four bytes, lowest first.
    return UInt32ToLE(FCRC32);
  case TEngine::SSL3:
    // The MD5 digest comes first, then SHA-1: 16 + 20 = 36 bytes.
    return Concat({ToBytes(FinalizeMD5(FCtxMD5)), ToBytes(FinalizeSHA1(FCtxSHA1))});
  }
  return {};
}

// Empty input never reaches an engine, so a null buffer with size 0 is fine.
void TOmBuiltInHashFunction::Update(const void* ABuffer, size_t ASize) noexcept {
  if (ASize > 0) FeedEngine(ABuffer, ASize);
}

// Hashes from the current position. An ACount of 0 or less means up to the end, and a larger one
// is cut to what is left: at position 40 of 100 bytes, 0 and 80 both give 60, and 10 gives 10.
void TOmBuiltInHashFunction::Update(TStream& AStream, int64_t ACount) {
  const int64_t Available = std::max<int64_t>(0, AStream.GetSize() - AStream.GetPosition());
  int64_t Remaining = ACount <= 0 ? Available : std::min(ACount, Available);
  std::vector<uint8_t> Buffer(static_cast<size_t>(std::min<int64_t>(Remaining, CStreamChunk)));
  while (Remaining > 0) {
    const size_t Want = static_cast<size_t>(std::min<int64_t>(Remaining, CStreamChunk));
    const size_t Got = AStream.Read(Buffer.data(), Want);
    if (Got == 0) break; // the stream promised more than it holds: hash what it gave
    Update(Buffer.data(), Got);
    Remaining -= static_cast<int64_t>(Got);
  }
}

// For an HMAC, the digest finished first is the inner one, and a second run over the outer padding
// and that digest gives the result. The engine is finished afterwards, so call Reset before
// hashing another message.
TBytes TOmBuiltInHashFunction::Finish() {
  TBytes Digest = FinishEngine();
  if (FUseHMAC) {
    // RFC 2104: H(K XOR opad, H(K XOR ipad, text)) with a fresh state.
    const auto Block = static_cast<size_t>(FHMACBlockSize);
    TSecureBytes Pad(Block, 0x5C);
    for (size_t I = 0; I < FKey.size(); ++I) Pad[I] ^= FKey[I];
    StartEngine();
    FeedEngine(Pad.data(), Pad.size());
    FeedEngine(Digest.data(), Digest.size());
    Digest = FinishEngine();
  }
  FDigest = Digest;
  return Digest;
}

// Starts a new message with the same algorithm and the key copied at construction.
void TOmBuiltInHashFunction::Reset() {
  WipeState();
  Initialize();
}

// Copies the running state too, so a common prefix can be hashed once and continued in several
// ways.
std::unique_ptr<TOmBuiltInHashFunction> TOmBuiltInHashFunction::Clone() const {
  return std::make_unique<TOmBuiltInHashFunction>(*this);
}

bool TOmBuiltInHashFunction::IsAlgorithmSupported(int32_t AAlgorithm) noexcept {
  return FindEngine(AAlgorithm) != nullptr;
}

bool TOmBuiltInHashFunction::IsAlgorithmSupported(TByteSpan AOID) {
  return IsAlgorithmSupported(AlgorithmOfOID(AOID));
}

int TOmBuiltInHashFunction::GetDigestSizeBits(int32_t AAlgorithm) noexcept {
  // The zq:: prefix is needed: without it the name would find this member again and recurse.
  return zq::GetDigestSizeBits(AAlgorithm);
}

int TOmBuiltInHashFunction::GetDigestSizeBits(TByteSpan AOID) {
  return GetDigestSizeBits(AlgorithmOfOID(AOID));
}

// ---- TOmHashFunction ----

TOmHashFunction::TOmHashFunction(int32_t AAlgorithm)
    : FContext(std::make_unique<TOmBuiltInHashFunction>(AAlgorithm)) {}

TOmHashFunction::TOmHashFunction(TByteSpan AOID) : FContext(std::make_unique<TOmBuiltInHashFunction>(AOID)) {}

// The built-in object copies the key, but FKey still points at the caller's material, which Reset
// reads. AKey must therefore outlive this object.
TOmHashFunction::TOmHashFunction(int32_t AAlgorithm, TOmHMACKeyMaterial& AKey)
    : FContext(std::make_unique<TOmBuiltInHashFunction>(AAlgorithm, &AKey)), FKey(&AKey) {}

TOmHashFunction::TOmHashFunction(TByteSpan AOID, TOmHMACKeyMaterial& AKey)
    : FContext(std::make_unique<TOmBuiltInHashFunction>(AOID, &AKey)), FKey(&AKey) {}

TOmHashFunction::TOmHashFunction(int32_t AAlgorithm, TOmCustomCryptoProvider& AProvider)
    : FProvider(&AProvider), FProviderAlgorithm(AAlgorithm) {
  // FContext stays empty in provider mode; the other methods test FProvider to tell the two modes
  // apart.
  OpenProviderContext();
}

TOmHashFunction::TOmHashFunction(int32_t AAlgorithm, TOmHMACKeyMaterial& AKey,
                                 TOmCustomCryptoProvider& AProvider)
    : FKey(&AKey), FProvider(&AProvider), FProviderAlgorithm(AAlgorithm) {
  OpenProviderContext();
}

TOmHashFunction::TOmHashFunction(int32_t AAlgorithm, const TOmCryptoParams* AParams,
                                 TOmCustomCryptoProviderManager* AManager, TOmCustomCryptoProvider* AProvider)
    : FProvider(AProvider), FProviderAlgorithm(AAlgorithm), FCryptoProviderManager(AManager) {
  // An explicit provider wins. Otherwise the given manager chooses one, or the default manager
  // when AManager is null.
  if (!FProvider) {
    TOmCustomCryptoProviderManager& Manager = AManager ? *AManager : DefaultCryptoProviderManager();
    FProvider = &Manager.GetSuitableProvider(ZQ_OPTYPE_HASH, AAlgorithm, AParams, nullptr, 0);
  }
  OpenProviderContext(AParams);
}

TOmHashFunction::~TOmHashFunction() { ReleaseProviderObjects(); }

void TOmHashFunction::OpenProviderContext(const TOmCryptoParams* AParams) {
  // The provider key is created once and reused when Reset opens another context. Without key
  // material FProviderKey stays null, and HashInit receives a null key.
  if (FKey && !FProviderKey) {
    FProviderKey = FProvider->CreateKey(FProviderAlgorithm, 0, nullptr);
    FProviderKey->ImportSecret(FKey->GetKeySpan(), nullptr);
  }
  FProviderContext = FProvider->HashInit(FProviderAlgorithm, FProviderKey.get(), AParams);
}

// The destructor calls this, so a library error from the provider must not escape. Both pointers
// are cleared even when a release call throws. The context goes before the key it was opened with.
void TOmHashFunction::ReleaseProviderObjects() noexcept {
  if (!FProvider) return;
  try {
    FProvider->ReleaseCryptoContext(FProviderContext);
    FProvider->ReleaseKey(FProviderKey);
  } catch (const EFerrotypeError&) {
  }
  FProviderContext.reset();
  FProviderKey.reset();
}

void TOmHashFunction::Update(const void* ABuffer, size_t ASize) {
  if (FProvider) {
    FProvider->HashUpdate(*FProviderContext, TByteSpan(static_cast<const uint8_t*>(ABuffer), ASize), nullptr);
    return;
  }
  FContext->Update(ABuffer, ASize);
}

void TOmHashFunction::Update(TByteSpan ABytes, size_t AStartIndex, size_t ACount) {
  // Written as a subtraction so that a huge start or count cannot wrap around. With 10 bytes and a
  // start of 8, a count of 3 throws because 2 are left; a start of 10 with a count of 0 passes.
  if (AStartIndex > ABytes.size() || ACount > ABytes.size() - AStartIndex)
    throw std::out_of_range("TOmHashFunction::Update: range outside the array");
  Update(ABytes.data() + AStartIndex, ACount);
}

// The built-in object has its own stream loop. For a provider the loop is repeated here with the
// same meaning of ACount, and it too stops early if the stream yields nothing.
void TOmHashFunction::UpdateStream(TStream& AStream, int64_t ACount) {
  if (!FProvider) {
    FContext->Update(AStream, ACount);
    return;
  }
  const int64_t Left = AStream.GetSize() - AStream.GetPosition();
  int64_t Count = ACount > 0 ? std::min(ACount, Left) : Left;
  TBytes Chunk(32768);
  while (Count > 0) {
    const size_t Got = AStream.Read(Chunk.data(), static_cast<size_t>(std::min<int64_t>(Count, 32768)));
    if (Got == 0) break;
    Update(Chunk.data(), Got);
    Count -= static_cast<int64_t>(Got);
  }
}

TBytes TOmHashFunction::Finish() {
  if (FProvider) return FProvider->HashFinal(*FProviderContext, nullptr);
  return FContext->Finish();
}

// Starts again and reads the key material anew in both modes, so a key changed by the caller since
// construction takes effect. In provider mode the existing key object is refilled, not replaced.
void TOmHashFunction::Reset() {
  if (FProvider) {
    FProvider->ReleaseCryptoContext(FProviderContext);
    if (FProviderKey && FKey) FProviderKey->ImportSecret(FKey->GetKeySpan(), nullptr);
    OpenProviderContext();
    return;
  }
  const int32_t Algorithm = FContext->GetAlgorithm();
  // A new object is built instead of calling its Reset, which would go on using the key copied
  // earlier.
  FContext = std::make_unique<TOmBuiltInHashFunction>(Algorithm, FKey);
}

// Copies the state reached so far, so both objects can go on independently. The caller's key
// material is shared by pointer and must outlive the clone as well, while a provider's key object
// is cloned.
std::unique_ptr<TOmHashFunction> TOmHashFunction::Clone() const {
  std::unique_ptr<TOmHashFunction> Result(new TOmHashFunction());
  Result->FKey = FKey;
  if (FProvider) {
    Result->FProvider = FProvider;
    Result->FProviderAlgorithm = FProviderAlgorithm;
    if (FProviderKey) Result->FProviderKey = FProviderKey->Clone(nullptr);
    Result->FProviderContext = FProviderContext->Clone(nullptr);
    return Result;
  }
  Result->FContext = FContext->Clone();
  return Result;
}

int32_t TOmHashFunction::GetAlgorithm() const noexcept {
  return FProvider ? FProviderAlgorithm : FContext->GetAlgorithm();
}

// One-shot form for data already in memory, run on the built-in engine.
TBytes TOmHashFunction::Hash(int32_t AAlgorithm, const void* ABuffer, size_t ASize) {
  TOmHashFunction Function(AAlgorithm);
  Function.Update(ABuffer, ASize);
  return Function.Finish();
}

TBytes TOmHashFunction::Hash(int32_t AAlgorithm, TOmHMACKeyMaterial& AKey, const void* ABuffer,
                             size_t ASize) {
  TOmHashFunction Function(AAlgorithm, AKey);
  Function.Update(ABuffer, ASize);
  return Function.Finish();
}

// Answers for the built-in engine alone; a provider may handle other algorithms.
bool TOmHashFunction::IsAlgorithmSupported(int32_t AAlgorithm) noexcept {
  return TOmBuiltInHashFunction::IsAlgorithmSupported(AAlgorithm);
}

bool TOmHashFunction::IsAlgorithmSupported(TByteSpan AOID) {
  return TOmBuiltInHashFunction::IsAlgorithmSupported(AOID);
}

// Returns 0 for an algorithm the built-in engine does not run, without asking the size table.
int TOmHashFunction::GetDigestSizeBits(int32_t AAlgorithm) noexcept {
  return IsAlgorithmSupported(AAlgorithm) ? TOmBuiltInHashFunction::GetDigestSizeBits(AAlgorithm) : 0;
}

// An OID that neither table knows ends up as an unsupported algorithm and gives 0.
int TOmHashFunction::GetDigestSizeBits(TByteSpan AOID) { return GetDigestSizeBits(AlgorithmOfOID(AOID)); }

} // namespace zq
