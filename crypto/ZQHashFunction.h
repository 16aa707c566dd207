#pragma once

// The one way every layer computes a digest or an HMAC: TOmHashFunction, created by algorithm
// constant or OID, fed with Update, ended with Finish. It drives TOmBuiltInHashFunction, the
// engine that runs every built-in digest and HMAC.

#include <cstdint>
#include <memory>

#include "common/ZQUtils.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQMD.h"
#include "crypto/ZQSHA.h"
#include "crypto/ZQSHA2.h"

namespace zq {

class TStream;
class TOmCustomCryptoProvider;
class TOmCustomCryptoContext;
class TOmCustomCryptoKey;
class TOmCustomCryptoProviderManager;
class TOmCryptoParams;

constexpr int ERROR_CP_INVALID_KEY_MATERIAL = 88070;
constexpr int ERROR_CP_INVALID_PROP_VALUE = 88077;
constexpr int ERROR_CP_UNSUPPORTED_ALGORITHM = 88081;
constexpr int ERROR_CP_NO_SUITABLE_PROV = 88088;
constexpr int ERROR_CP_UNKNOWN_ALG_PROP = 88090;

ZQ_DECLARE_ERROR(EOmCryptoProviderError, EFerrotypeError);
ZQ_DECLARE_ERROR(EOmBuiltInCryptoProviderError, EOmCryptoProviderError);
ZQ_DECLARE_ERROR(EOmHashFunctionError, EOmCryptoProviderError);
ZQ_DECLARE_ERROR(EOmHashFunctionUnsupportedError, EOmHashFunctionError);

// Key of an HMAC (algorithm ZQ_ALGORITHM_HMAC). The bytes live in memory that is wiped when
// released.
class TOmHMACKeyMaterial {
public:
  TOmHMACKeyMaterial() = default;
  explicit TOmHMACKeyMaterial(TByteSpan AKey) { SetKey(AKey); }

  TBytes GetKey() const { return TBytes(FKey.begin(), FKey.end()); }
  TByteSpan GetKeySpan() const noexcept { return {FKey.data(), FKey.size()}; }
  void SetKey(TByteSpan AKey) { FKey.assign(AKey.begin(), AKey.end()); }
  TBytes GetNonce() const { return TBytes(FNonce.begin(), FNonce.end()); }
  void SetNonce(TByteSpan ANonce) { FNonce.assign(ANonce.begin(), ANonce.end()); }

private:
  TSecureBytes FKey;
  TSecureBytes FNonce;
};

// Engine for every built-in digest and HMAC (RFC 2104). All state lives inside the object: an
// update allocates nothing. Copyable, which is how Clone works.
class TOmBuiltInHashFunction {
public:
  // AKey is required for an HMAC algorithm and ignored otherwise; the object keeps what it
  // needs of it (the caller's key object is never changed).
  explicit TOmBuiltInHashFunction(int32_t AAlgorithm, const TOmHMACKeyMaterial* AKey = nullptr);
  TOmBuiltInHashFunction(TByteSpan AOID, const TOmHMACKeyMaterial* AKey = nullptr);
  ~TOmBuiltInHashFunction();
  TOmBuiltInHashFunction(const TOmBuiltInHashFunction&) = default;
  TOmBuiltInHashFunction& operator=(const TOmBuiltInHashFunction&) = default;

  void Update(const void* ABuffer, size_t ASize) noexcept;
  // Reads ACount octets from the stream's position (0: up to the end), clipped to what the
  // stream holds, in pieces of 32768 octets.
  void Update(TStream& AStream, int64_t ACount);
  TBytes Finish();
  void Reset();
  std::unique_ptr<TOmBuiltInHashFunction> Clone() const;

  int32_t GetAlgorithm() const noexcept { return FAlgorithm; }
  const TBytes& GetDigest() const noexcept { return FDigest; }

  static bool IsAlgorithmSupported(int32_t AAlgorithm) noexcept;
  static bool IsAlgorithmSupported(TByteSpan AOID);
  static int GetDigestSizeBits(int32_t AAlgorithm) noexcept;
  static int GetDigestSizeBits(TByteSpan AOID);

private:
  enum class TEngine : uint8_t { MD2, MD5, SHA1, SHA224, SHA256, SHA384, SHA512, RMD160, CRC32, SSL3 };

  void Initialize();
  void StartEngine() noexcept;
  void FeedEngine(const void* ABuffer, size_t ASize) noexcept;
  TBytes FinishEngine() noexcept;
  void WipeState() noexcept;

  int32_t FAlgorithm;
  TEngine FEngine = TEngine::SHA1;
  TMD2Context FCtxMD2{};
  TMD5Context FCtxMD5{};
  TSHA1Context FCtxSHA1{};
  TSHA256Context FCtxSHA256{};
  TSHA512Context FCtxSHA512{};
  TRMD160Context FCtxRMD160{};
  uint32_t FCRC32 = 0;
  TBytes FDigest;
  TSecureBytes FKey; // the caller's key, or its digest when longer than the block (RFC 2104 §3)
  bool FUseHMAC = false;
  int32_t FHMACBlockSize = 0;
};

// A digest or HMAC computation. By default it runs the built-in engine directly (the engine the
// built-in provider's hash contexts run); given a crypto provider, it runs that provider's hash
// context instead, so a digest can be computed where a key lives.
class TOmHashFunction {
public:
  explicit TOmHashFunction(int32_t AAlgorithm);
  explicit TOmHashFunction(TByteSpan AOID);
  // AKey must outlive the object (it is referenced, as Key, not owned).
  TOmHashFunction(int32_t AAlgorithm, TOmHMACKeyMaterial& AKey);
  TOmHashFunction(TByteSpan AOID, TOmHMACKeyMaterial& AKey);
  // Through AProvider's hash context (HashInit/HashUpdate/HashFinal); AProvider must outlive the
  // object. For an HMAC the key octets are imported into a MAC key of that provider.
  TOmHashFunction(int32_t AAlgorithm, TOmCustomCryptoProvider& AProvider);
  TOmHashFunction(int32_t AAlgorithm, TOmHMACKeyMaterial& AKey, TOmCustomCryptoProvider& AProvider);
  // Through AProvider when given, else through the provider that AManager (the default manager
  // when null) finds suitable for hashing with AAlgorithm; AParams (may be null) go to the new
  // context unchanged. The manager and the provider must outlive the object.
  TOmHashFunction(int32_t AAlgorithm, const TOmCryptoParams* AParams,
                  TOmCustomCryptoProviderManager* AManager, TOmCustomCryptoProvider* AProvider);
  ~TOmHashFunction();
  TOmHashFunction(const TOmHashFunction&) = delete;
  TOmHashFunction& operator=(const TOmHashFunction&) = delete;

  void Update(const void* ABuffer, size_t ASize);
  void Update(TByteSpan ABytes) { Update(ABytes.data(), ABytes.size()); }
  // Throws std::out_of_range when the range does not lie inside ABytes.
  void Update(TByteSpan ABytes, size_t AStartIndex, size_t ACount);
  void UpdateStream(TStream& AStream, int64_t ACount);
  // The digest (or MAC). The computation is not reset: call Reset before reusing the object.
  TBytes Finish();
  void Reset();
  std::unique_ptr<TOmHashFunction> Clone() const;

  int32_t GetAlgorithm() const noexcept;
  // The provider that computes the digest (null for the direct built-in engine) and the manager
  // given at construction (null when none was given).
  TOmCustomCryptoProvider* GetCryptoProvider() const noexcept { return FProvider; }
  TOmCustomCryptoProviderManager* GetCryptoProviderManager() const noexcept { return FCryptoProviderManager; }
  TOmHMACKeyMaterial* GetKey() const noexcept { return FKey; }
  // Takes effect at the next Reset.
  void SetKey(TOmHMACKeyMaterial* AKey) noexcept { FKey = AKey; }

  static TBytes Hash(int32_t AAlgorithm, const void* ABuffer, size_t ASize);
  static TBytes Hash(int32_t AAlgorithm, TOmHMACKeyMaterial& AKey, const void* ABuffer, size_t ASize);
  static bool IsAlgorithmSupported(int32_t AAlgorithm) noexcept;
  static bool IsAlgorithmSupported(TByteSpan AOID);
  // 0 when the algorithm has no digest size.
  static int GetDigestSizeBits(int32_t AAlgorithm) noexcept;
  static int GetDigestSizeBits(TByteSpan AOID);

private:
  TOmHashFunction() = default;

  void OpenProviderContext(const TOmCryptoParams* AParams = nullptr);
  void ReleaseProviderObjects() noexcept;

  std::unique_ptr<TOmBuiltInHashFunction> FContext;
  TOmHMACKeyMaterial* FKey = nullptr;
  // Set when a provider computes the digest.
  TOmCustomCryptoProvider* FProvider = nullptr;
  std::unique_ptr<TOmCustomCryptoContext> FProviderContext;
  std::unique_ptr<TOmCustomCryptoKey> FProviderKey;
  int32_t FProviderAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  TOmCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
};

} // namespace zq
