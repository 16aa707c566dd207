#pragma once

// Message schedules of eight SHA-1 or SHA-256 blocks at once with AVX2, one block to a 32-bit
// lane. The schedule depends on the message only, so the blocks of one message can have theirs
// computed together and their rounds then run one block after the other in scalar code.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#define ZQ_SHA_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2")))

namespace zq::internal {

// Whether the processor offers AVX2 and BMI1/2 (RORX and ANDN for the scalar rounds).
bool HasSHAVectorCode() noexcept;

// W[8G + I] = big-endian word 8G + I (I = 0..7) of each of the eight 64-octet blocks at AData,
// lane B from block B: half G (0 or 1) of their message words.
ZQ_SHA_AVX2_TARGET inline void LoadTransposed8x32(__m256i* W, const uint8_t* AData, size_t AHalf) noexcept {
  const __m256i Swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                        6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m256i R[8];
  for (size_t B = 0; B < 8; ++B)
    R[B] = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(AData + 64 * B + 32 * AHalf)), Swap);
  // 8×8 transpose: pairs of words, then pairs of pairs, then the 128-bit halves.
  const __m256i T0 = _mm256_unpacklo_epi32(R[0], R[1]), T1 = _mm256_unpackhi_epi32(R[0], R[1]);
  const __m256i T2 = _mm256_unpacklo_epi32(R[2], R[3]), T3 = _mm256_unpackhi_epi32(R[2], R[3]);
  const __m256i T4 = _mm256_unpacklo_epi32(R[4], R[5]), T5 = _mm256_unpackhi_epi32(R[4], R[5]);
  const __m256i T6 = _mm256_unpacklo_epi32(R[6], R[7]), T7 = _mm256_unpackhi_epi32(R[6], R[7]);
  const __m256i U0 = _mm256_unpacklo_epi64(T0, T2), U1 = _mm256_unpackhi_epi64(T0, T2);
  const __m256i U2 = _mm256_unpacklo_epi64(T1, T3), U3 = _mm256_unpackhi_epi64(T1, T3);
  const __m256i U4 = _mm256_unpacklo_epi64(T4, T6), U5 = _mm256_unpackhi_epi64(T4, T6);
  const __m256i U6 = _mm256_unpacklo_epi64(T5, T7), U7 = _mm256_unpackhi_epi64(T5, T7);
  __m256i* Out = W + 8 * AHalf;
  Out[0] = _mm256_permute2x128_si256(U0, U4, 0x20);
  Out[1] = _mm256_permute2x128_si256(U1, U5, 0x20);
  Out[2] = _mm256_permute2x128_si256(U2, U6, 0x20);
  Out[3] = _mm256_permute2x128_si256(U3, U7, 0x20);
  Out[4] = _mm256_permute2x128_si256(U0, U4, 0x31);
  Out[5] = _mm256_permute2x128_si256(U1, U5, 0x31);
  Out[6] = _mm256_permute2x128_si256(U2, U6, 0x31);
  Out[7] = _mm256_permute2x128_si256(U3, U7, 0x31);
}

ZQ_SHA_AVX2_TARGET inline __m256i Rol32x8(__m256i AValue, int ABits) noexcept {
  return _mm256_or_si256(_mm256_slli_epi32(AValue, ABits), _mm256_srli_epi32(AValue, 32 - ABits));
}

// The message schedule of a batch (as many blocks as a vector has lanes) computed in steps:
// TSchedule::LoadGroups steps of TSchedule::Load(W, AData, G), which give a group of the sixteen
// message words of each block, then one step per word t ≥ 16, TSchedule::Next from the ring of
// the last sixteen. Every word gets K[t] added (TSchedule::AddK) and is stored in WK[t].
template <class TSchedule> struct TScheduleSteps {
  using TWord = typename TSchedule::TWord;
  static constexpr size_t Lanes = 32 / sizeof(TWord), Groups = TSchedule::LoadGroups,
                          GroupWords = 16 / Groups, Count = Groups + TSchedule::Rounds - 16;
  __m256i W[16];

  ZQ_SHA_AVX2_TARGET __attribute__((always_inline)) void Run(TWord (*AWK)[Lanes], const uint8_t* ABatch,
                                                             size_t AStep) noexcept {
    if (AStep < Groups) {
      TSchedule::Load(W, ABatch, AStep);
      for (size_t T = AStep * GroupWords; T < (AStep + 1) * GroupWords; ++T)
        _mm256_store_si256(reinterpret_cast<__m256i*>(AWK[T]), TSchedule::AddK(W[T], T));
    } else {
      const size_t T = AStep - Groups + 16;
      W[T & 15] = TSchedule::Next(W, T);
      _mm256_store_si256(reinterpret_cast<__m256i*>(AWK[T]), TSchedule::AddK(W[T & 15], T));
    }
  }
};

// The steps of the next batch's schedule, run one at a call between the rounds of the current
// batch.
template <class TSchedule> struct TScheduleAhead {
  using TSteps = TScheduleSteps<TSchedule>;
  TSteps& Steps;
  typename TSteps::TWord (*WK)[TSteps::Lanes];
  const uint8_t* Batch;
  size_t Next;

  ZQ_SHA_AVX2_TARGET __attribute__((always_inline)) void operator()() noexcept {
    if (Next < TSteps::Count) Steps.Run(WK, Batch, Next++);
  }
};

// The batches of a multi-block compression: ARounds(WK, B, AStep) runs the rounds of block B of
// a batch over its K[t] + W[t] and calls AStep() between them; the steps compute the schedule
// of the next batch meanwhile, so that the vector units work while the scalar units run the
// rounds (the processor overlaps independent work within its window). Advances AData and
// ABlocks past the blocks done; fewer than a batch are left to the caller.
template <class TSchedule, class TRounds>
ZQ_SHA_AVX2_TARGET __attribute__((always_inline)) inline void
CompressBatches(const uint8_t*& AData, size_t& ABlocks, TRounds ARounds) noexcept {
  using TSteps = TScheduleSteps<TSchedule>;
  constexpr size_t Lanes = TSteps::Lanes, BatchSize = Lanes * 16 * sizeof(typename TSteps::TWord);
  if (ABlocks < Lanes) return;
  alignas(32) typename TSteps::TWord WK[2][TSchedule::Rounds][Lanes];
  TSteps Steps;
  for (size_t S = 0; S < TSteps::Count; ++S) Steps.Run(WK[0], AData, S);
  for (size_t Current = 0; ABlocks >= Lanes; ABlocks -= Lanes, AData += BatchSize, Current ^= 1) {
    TScheduleAhead<TSchedule> Ahead{Steps, WK[Current ^ 1], AData + BatchSize,
                                    ABlocks >= 2 * Lanes ? 0 : TSteps::Count};
    for (size_t B = 0; B < Lanes; ++B) ARounds(WK[Current], B, Ahead);
    while (Ahead.Next < TSteps::Count) Ahead();
  }
}

} // namespace zq::internal

#endif
