#include "crypto/ZQSHA.h"

#include "crypto/internal/ZQDigestBuffer.h"
#include "crypto/internal/ZQSHAVector.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZQ_SHA_X86 1
#endif

namespace zq {

namespace {

std::atomic<bool> GSHAExtensionsEnabled{true};
std::atomic<bool> GSHAVectorCodeEnabled{true};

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

constexpr uint32_t K1[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// The three round functions of FIPS 180-4 §4.1.1 in forms with fewer operations:
// Ch = d ^ (b & (c ^ d)), Parity, and Maj = (b & c) + (d & (b ^ c)) (the two terms are disjoint).
struct TCh {
  static uint32_t F(uint32_t B, uint32_t C, uint32_t D) noexcept { return D ^ (B & (C ^ D)); }
};
struct TParity {
  static uint32_t F(uint32_t B, uint32_t C, uint32_t D) noexcept { return B ^ C ^ D; }
};
struct TMaj {
  static uint32_t F(uint32_t B, uint32_t C, uint32_t D) noexcept { return (B & C) + (D & (B ^ C)); }
};

// One round with the working variables renamed instead of moved: e += ROTL5(a) + f(b, c, d) +
// K + W, b = ROTL30(b). The newest word a comes in last, so that only a rotation and an addition
// lie between one round's result and the next one's.
template <class TF>
__attribute__((always_inline)) inline void RoundSHA1(uint32_t A, uint32_t& B, uint32_t C, uint32_t D,
                                                     uint32_t& E, uint32_t AKW) noexcept {
  uint32_t Early = E + AKW + TF::F(B, C, D);
#if defined(__GNUC__)
  __asm__("" : "+r"(Early)); // keeps the compiler from reassociating the sum
#endif
  E = Early + Rol(A, 5);
  B = Rol(B, 30);
}

#ifdef ZQ_SHA_X86
// The same round with BMI1/2, its instructions chosen by hand: RORX writes the rotated b to a
// fresh register, so b itself serves as a scratch register for f.
template <class TF>
__attribute__((always_inline)) inline void RoundSHA1BMI2(uint32_t A, uint32_t& B, uint32_t C, uint32_t D,
                                                         uint32_t& E, const uint32_t& AKW) noexcept {
  uint32_t Scratch = B, Rotated, T0, T1;
#define ZQ_SHA1_ROUND(TEXT)                                                                                  \
  __asm__(TEXT                                                                                               \
          : [e] "+&r"(E), [b] "+&r"(Scratch), [bn] "=&r"(Rotated), [t0] "=&r"(T0), [t1] "=&r"(T1)            \
          : [a] "r"(A), [c] "r"(C), [d] "r"(D), [kw] "rm"(AKW)                                               \
          : "cc")
  // e += K + W first, off the path from a and b; then e += f, whose last term (b & c, d & (b ^ c)
  // or b ^ c ^ d) is left in b, and e += ROTL5(a) last.
#define ZQ_SHA1_LAST                                                                                         \
  "add %[b], %[e]\n\t"                                                                                       \
  "rorx $27, %[a], %[t0]\n\t"                                                                                \
  "add %[t0], %[e]"
  if constexpr (std::is_same_v<TF, TCh>)
    ZQ_SHA1_ROUND("add %[kw], %[e]\n\t"
                  "andn %[d], %[b], %[t0]\n\t" // ~b & d
                  "rorx $2, %[b], %[bn]\n\t"
                  "and %[c], %[b]\n\t"
                  "add %[t0], %[e]\n\t" ZQ_SHA1_LAST);
  else if constexpr (std::is_same_v<TF, TParity>)
    ZQ_SHA1_ROUND("add %[kw], %[e]\n\t"
                  "mov %[c], %[t0]\n\t"
                  "xor %[d], %[t0]\n\t" // c ^ d, before b is there
                  "rorx $2, %[b], %[bn]\n\t"
                  "xor %[t0], %[b]\n\t" ZQ_SHA1_LAST);
  else
    ZQ_SHA1_ROUND("add %[kw], %[e]\n\t"
                  "mov %[c], %[t0]\n\t"
                  "xor %[d], %[t0]\n\t"         // c ^ d
                  "andn %[c], %[t0], %[t1]\n\t" // c & d
                  "add %[t1], %[e]\n\t"
                  "rorx $2, %[b], %[bn]\n\t"
                  "and %[t0], %[b]\n\t" ZQ_SHA1_LAST); // b & (c ^ d)
#undef ZQ_SHA1_LAST
#undef ZQ_SHA1_ROUND
  B = Rotated;
}
#endif

// The working variables of the rounds over one block. Five(AWord, I) runs rounds I to I + 4
// (I a multiple of five); AWord(t) gives K[t] + W[t]. Five rounds bring the names back to where
// they started. ABMI2: the rounds written for BMI1/2.
template <bool ABMI2 = false> struct TRoundsSHA1 {
  uint32_t A, B, C, D, E;

  explicit TRoundsSHA1(const uint32_t* AState) noexcept
      : A(AState[0]), B(AState[1]), C(AState[2]), D(AState[3]), E(AState[4]) {}

  template <class TF, class TWordFn>
  __attribute__((always_inline)) void Five(TWordFn& AWord, size_t I) noexcept {
    Round<TF>(A, B, C, D, E, AWord(I));
    Round<TF>(E, A, B, C, D, AWord(I + 1));
    Round<TF>(D, E, A, B, C, AWord(I + 2));
    Round<TF>(C, D, E, A, B, AWord(I + 3));
    Round<TF>(B, C, D, E, A, AWord(I + 4));
  }

  template <class TF>
  __attribute__((always_inline)) static void Round(uint32_t A, uint32_t& B, uint32_t C, uint32_t D,
                                                   uint32_t& E, const uint32_t& AKW) noexcept {
#ifdef ZQ_SHA_X86
    if constexpr (ABMI2) return RoundSHA1BMI2<TF>(A, B, C, D, E, AKW);
#endif
    RoundSHA1<TF>(A, B, C, D, E, AKW);
  }

  // With I known at compile time (unrolled loops), the function of the round's range.
  template <class TWordFn> __attribute__((always_inline)) void Five(TWordFn& AWord, size_t I) noexcept {
    if (I < 20)
      Five<TCh>(AWord, I);
    else if (I < 40 || I >= 60)
      Five<TParity>(AWord, I);
    else
      Five<TMaj>(AWord, I);
  }

  // The end of a block: the chaining value at AState plus the working variables, stored there and
  // kept in the working variables as the start of the next block.
  __attribute__((always_inline)) void FeedForward(uint32_t* AState) noexcept {
    internal::FeedForward(AState, A, B, C, D, E);
  }
};

// All 80 rounds over one block, in round order.
template <bool ABMI2, class TWordFn>
__attribute__((always_inline)) inline void RoundsSHA1(TRoundsSHA1<ABMI2>& ARounds, uint32_t AState[5],
                                                      TWordFn AWord) noexcept {
  _Pragma("GCC unroll 16") for (size_t I = 0; I < 80; I += 5) ARounds.Five(AWord, I);
  ARounds.FeedForward(AState);
}

// The message schedule in a ring of sixteen words. (On processors with AVX2 too, this is faster for
// one or two blocks than the vector schedule or the rounds written for BMI1/2.)
void CompressPortable(uint32_t AState[5], const uint8_t* AData, size_t ABlocks) noexcept {
  TRoundsSHA1<> Rounds(AState);
  for (; ABlocks > 0; --ABlocks, AData += 64) {
    uint32_t W[16];
    for (size_t I = 0; I < 16; ++I) W[I] = LoadBE32(AData + 4 * I);
    RoundsSHA1<false>(Rounds, AState, [&](size_t I) {
      if (I >= 16) W[I & 15] = Rol(W[(I + 13) & 15] ^ W[(I + 8) & 15] ^ W[(I + 2) & 15] ^ W[I & 15], 1);
      return K1[I / 20] + W[I & 15];
    });
  }
}

#ifdef ZQ_SHA_X86
ZQ_SHA_AVX2_TARGET inline __m128i Rol32x4(__m128i AValue, int ABits) noexcept {
  return _mm_or_si128(_mm_slli_epi32(AValue, ABits), _mm_srli_epi32(AValue, 32 - ABits));
}

// K[t] + W[t] of one block, four words to a vector: Step(I) computes words 4I to 4I + 3 (I from 0
// to 19, in order). Words 16 to 31 follow FIPS 180-4 §6.1.2, W[t] = ROTL1(W[t-3] ^ W[t-8] ^
// W[t-14] ^ W[t-16]), where the last word of a vector depends on the first (t - 3); words 32 to 79
// the equivalent W[t] = ROTL2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]) (the recurrence applied to
// itself), whose words of a vector are independent.
struct TScheduleOneBlock {
  uint32_t* WK;
  const uint8_t* Data;
  __m128i X[20];

  ZQ_SHA_AVX2_TARGET __attribute__((always_inline)) void Step(size_t I) noexcept {
    if (I < 4) {
      const __m128i Swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
      X[I] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + 16 * I)), Swap);
    } else if (I < 8) {
      const __m128i Sum = _mm_xor_si128(_mm_xor_si128(X[I - 4], _mm_alignr_epi8(X[I - 3], X[I - 4], 8)),
                                        _mm_xor_si128(X[I - 2], _mm_srli_si128(X[I - 1], 4)));
      // Lane 3 lacks W[t]: ROTL1(Sum3 ^ W[t]) = ROTL1(Sum3) ^ ROTL2(Sum0).
      X[I] = _mm_xor_si128(Rol32x4(Sum, 1), Rol32x4(_mm_slli_si128(Sum, 12), 2));
    } else {
      X[I] = Rol32x4(_mm_xor_si128(_mm_xor_si128(X[I - 8], X[I - 7]),
                                   _mm_xor_si128(X[I - 4], _mm_alignr_epi8(X[I - 1], X[I - 2], 8))),
                     2);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(WK + 4 * I),
                    _mm_add_epi32(X[I], _mm_set1_epi32(static_cast<int>(K1[I / 5]))));
  }
};

// One block after the other: the schedule with vectors, the rounds in scalar code with RORX. The
// schedule of the next block is computed a vector at a time between the rounds of the current
// one: all at once, its chain of vector operations would fill the processor's queues and hold
// up the rounds behind it.
ZQ_SHA_AVX2_TARGET void CompressAVX2(uint32_t AState[5], const uint8_t* AData, size_t ABlocks) noexcept {
  if (ABlocks == 0) return;
  TRoundsSHA1<true> Rounds(AState);
  alignas(16) uint32_t WK[2][80];
  TScheduleOneBlock First{WK[0], AData, {}};
  _Pragma("GCC unroll 20") for (size_t I = 0; I < 20; ++I) First.Step(I);
  for (size_t Block = 0; Block < ABlocks; ++Block, AData += 64) {
    // The last block schedules itself once more instead of reading past the input.
    TScheduleOneBlock Next{WK[(Block + 1) & 1], Block + 1 < ABlocks ? AData + 64 : AData, {}};
    const uint32_t* Current = WK[Block & 1];
    const auto Word = [Current](size_t I) -> const uint32_t& { return Current[I]; };
    // Twenty steps over sixteen groups of five rounds: two after each of the first four.
    _Pragma("GCC unroll 16") for (size_t I = 0; I < 80; I += 5) {
      Rounds.Five(Word, I);
      const size_t Group = I / 5;
      if (Group < 4) {
        Next.Step(2 * Group);
        Next.Step(2 * Group + 1);
      } else {
        Next.Step(Group + 4);
      }
    }
    Rounds.FeedForward(AState);
  }
}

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
  if (UseSHAVectorCode()) {
    // The vector schedule pays from three blocks on; the first block's is not overlapped.
    if (ABlocks >= 3) return CompressAVX2(AState, AData, ABlocks);
  }
#endif
  CompressPortable(AState, AData, ABlocks);
}

} // namespace

bool UseSHAExtensions() noexcept {
#ifdef ZQ_SHA_X86
  static const bool Available = internal::HasSHAExtensions();
#else
  static const bool Available = false;
#endif
  return Available && GSHAExtensionsEnabled.load(std::memory_order_relaxed);
}

void SetSHAExtensionsEnabled(bool AEnabled) noexcept { GSHAExtensionsEnabled.store(AEnabled); }

bool SHAExtensionsEnabled() noexcept { return GSHAExtensionsEnabled.load(std::memory_order_relaxed); }

bool UseSHAVectorCode() noexcept {
#ifdef ZQ_SHA_X86
  static const bool Available = internal::HasSHAVectorCode();
  return Available && GSHAVectorCodeEnabled.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void SetSHAVectorCodeEnabled(bool AEnabled) noexcept { GSHAVectorCodeEnabled.store(AEnabled); }

#ifdef ZQ_SHA_X86
bool internal::HasSHAExtensions() noexcept { return DetectSHAExtensions(); }

bool internal::HasSHAVectorCode() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}
#endif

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

std::vector<internal::TSHAKernel<uint32_t>> internal::SHA1Kernels() {
  std::vector<TSHAKernel<uint32_t>> Kernels = {{"portable", CompressPortable, true}};
#ifdef ZQ_SHA_X86
  Kernels.push_back({"SHA extensions", CompressSHANI, HasSHAExtensions()});
  Kernels.push_back({"AVX2", CompressAVX2, HasSHAVectorCode()});
#endif
  return Kernels;
}

} // namespace zq
