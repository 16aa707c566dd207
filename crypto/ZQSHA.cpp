#include "crypto/ZQSHA.h"

#include "crypto/internal/ZQDigestBuffer.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZQ_SHA_X86 1
#endif

namespace zq {

namespace {

std::atomic<bool> GSHAExtensionsEnabled{true};

bool DetectSHAExtensions() noexcept {
#ifdef ZQ_SHA_X86
  unsigned Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
  if (!__get_cpuid(1, &Eax, &Ebx, &Ecx, &Edx)) return false;
  const bool SSE41 = (Ecx & bit_SSE4_1) != 0 && (Ecx & bit_SSSE3) != 0;
  if (!__get_cpuid_count(7, 0, &Eax, &Ebx, &Ecx, &Edx)) return false;
  return SSE41 && (Ebx & bit_SHA) != 0;
#else
  return false;
#endif
}

inline uint32_t Rol(uint32_t AValue, int ABits) noexcept {
  return (AValue << ABits) | (AValue >> (32 - ABits));
}

inline uint32_t LoadBE32(const uint8_t* AData) noexcept {
  return (uint32_t(AData[0]) << 24) | (uint32_t(AData[1]) << 16) | (uint32_t(AData[2]) << 8) | AData[3];
}

void CompressPortable(uint32_t AState[5], const uint8_t* AData, size_t ABlocks) noexcept {
  for (; ABlocks > 0; --ABlocks, AData += 64) {
    uint32_t W[80];
    for (int I = 0; I < 16; ++I) W[I] = LoadBE32(AData + 4 * I);
    for (int I = 16; I < 80; ++I) W[I] = Rol(W[I - 3] ^ W[I - 8] ^ W[I - 14] ^ W[I - 16], 1);
    uint32_t A = AState[0], B = AState[1], C = AState[2], D = AState[3], E = AState[4];
    // One loop per round function keeps the rounds free of branches.
    const auto Step = [&](uint32_t AF, uint32_t AK, uint32_t AW) {
      const uint32_t T = Rol(A, 5) + AF + E + AK + AW;
      E = D;
      D = C;
      C = Rol(B, 30);
      B = A;
      A = T;
    };
    for (int I = 0; I < 20; ++I) Step((B & C) | (~B & D), 0x5A827999, W[I]);
    for (int I = 20; I < 40; ++I) Step(B ^ C ^ D, 0x6ED9EBA1, W[I]);
    for (int I = 40; I < 60; ++I) Step((B & C) | (B & D) | (C & D), 0x8F1BBCDC, W[I]);
    for (int I = 60; I < 80; ++I) Step(B ^ C ^ D, 0xCA62C1D6, W[I]);
    AState[0] += A;
    AState[1] += B;
    AState[2] += C;
    AState[3] += D;
    AState[4] += E;
  }
}

#ifdef ZQ_SHA_X86
// Four rounds per group G; W holds the message schedule in a ring of four vectors and E0/E1
// alternate as the running E value (Intel SHA extensions reference flow).
#define ZQ_SHA1_GROUP(G, ECUR, ENEXT)                                                                        \
  do {                                                                                                       \
    if ((G) < 4)                                                                                             \
      W[(G) % 4] =                                                                                           \
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AData + 16 * (G))), Mask);       \
    if ((G) == 0)                                                                                            \
      ECUR = _mm_add_epi32(ECUR, W[0]);                                                                      \
    else                                                                                                     \
      ECUR = _mm_sha1nexte_epu32(ECUR, W[(G) % 4]);                                                          \
    ENEXT = Abcd;                                                                                            \
    if ((G) >= 3 && (G) <= 18) W[((G) + 1) % 4] = _mm_sha1msg2_epu32(W[((G) + 1) % 4], W[(G) % 4]);          \
    Abcd = _mm_sha1rnds4_epu32(Abcd, ECUR, (G) / 5);                                                         \
    if ((G) >= 1 && (G) <= 16) W[((G) + 3) % 4] = _mm_sha1msg1_epu32(W[((G) + 3) % 4], W[(G) % 4]);          \
    if ((G) >= 2 && (G) <= 17) W[((G) + 2) % 4] = _mm_xor_si128(W[((G) + 2) % 4], W[(G) % 4]);               \
  } while (0)

__attribute__((target("sha,sse4.1"))) void CompressSHANI(uint32_t AState[5], const uint8_t* AData,
                                                         size_t ABlocks) noexcept {
  const __m128i Mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i Abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AState)), 0x1B);
  __m128i E0 = _mm_set_epi32(static_cast<int>(AState[4]), 0, 0, 0);
  __m128i E1;
  __m128i W[4];
  for (; ABlocks > 0; --ABlocks, AData += 64) {
    const __m128i AbcdSave = Abcd;
    const __m128i E0Save = E0;
    ZQ_SHA1_GROUP(0, E0, E1);
    ZQ_SHA1_GROUP(1, E1, E0);
    ZQ_SHA1_GROUP(2, E0, E1);
    ZQ_SHA1_GROUP(3, E1, E0);
    ZQ_SHA1_GROUP(4, E0, E1);
    ZQ_SHA1_GROUP(5, E1, E0);
    ZQ_SHA1_GROUP(6, E0, E1);
    ZQ_SHA1_GROUP(7, E1, E0);
    ZQ_SHA1_GROUP(8, E0, E1);
    ZQ_SHA1_GROUP(9, E1, E0);
    ZQ_SHA1_GROUP(10, E0, E1);
    ZQ_SHA1_GROUP(11, E1, E0);
    ZQ_SHA1_GROUP(12, E0, E1);
    ZQ_SHA1_GROUP(13, E1, E0);
    ZQ_SHA1_GROUP(14, E0, E1);
    ZQ_SHA1_GROUP(15, E1, E0);
    ZQ_SHA1_GROUP(16, E0, E1);
    ZQ_SHA1_GROUP(17, E1, E0);
    ZQ_SHA1_GROUP(18, E0, E1);
    ZQ_SHA1_GROUP(19, E1, E0);
    E0 = _mm_sha1nexte_epu32(E0, E0Save);
    Abcd = _mm_add_epi32(Abcd, AbcdSave);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(AState), _mm_shuffle_epi32(Abcd, 0x1B));
  AState[4] = static_cast<uint32_t>(_mm_extract_epi32(E0, 3));
}
#undef ZQ_SHA1_GROUP
#endif

void Compress(uint32_t AState[5], const uint8_t* AData, size_t ABlocks) noexcept {
#ifdef ZQ_SHA_X86
  if (UseSHAExtensions()) return CompressSHANI(AState, AData, ABlocks);
#endif
  CompressPortable(AState, AData, ABlocks);
}

} // namespace

bool UseSHAExtensions() noexcept {
  static const bool Available = DetectSHAExtensions();
  return Available && GSHAExtensionsEnabled.load(std::memory_order_relaxed);
}

void SetSHAExtensionsEnabled(bool AEnabled) noexcept { GSHAExtensionsEnabled.store(AEnabled); }

bool SHAExtensionsEnabled() noexcept { return GSHAExtensionsEnabled.load(std::memory_order_relaxed); }

void InitializeSHA1(TSHA1Context& AContext) noexcept {
  static constexpr uint32_t CInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::memcpy(AContext.State, CInit, sizeof(CInit));
  AContext.Length = 0;
  AContext.BufferSize = 0;
}

void HashSHA1(TSHA1Context& AContext, const void* AChunk, size_t ASize) noexcept {
  internal::DigestAbsorb<64>(AContext, AChunk, ASize, Compress);
}

TMessageDigest160 FinalizeSHA1(TSHA1Context& AContext) noexcept {
  internal::DigestPad<64, 8, true>(AContext, Compress);
  TMessageDigest160 Digest;
  for (int I = 0; I < 5; ++I)
    for (int J = 0; J < 4; ++J)
      Digest[static_cast<size_t>(4 * I + J)] = static_cast<uint8_t>(AContext.State[I] >> (24 - 8 * J));
  return Digest;
}

TMessageDigest160 HashSHA1(const void* ABuffer, size_t ASize) noexcept {
  TSHA1Context Context;
  InitializeSHA1(Context);
  HashSHA1(Context, ABuffer, ASize);
  return FinalizeSHA1(Context);
}

} // namespace zq
