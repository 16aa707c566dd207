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

// W[I] = big-endian word I (0..15) of each of the eight 64-octet blocks at AData, lane B from
// block B.
ZQ_SHA_AVX2_TARGET inline void LoadTransposed8x32(__m256i (&W)[16], const uint8_t* AData) noexcept {
  const __m256i Swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                        6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  for (size_t Half = 0; Half < 2; ++Half) {
    __m256i R[8];
    for (size_t B = 0; B < 8; ++B)
      R[B] = _mm256_shuffle_epi8(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(AData + 64 * B + 32 * Half)), Swap);
    // 8×8 transpose: pairs of words, then pairs of pairs, then the 128-bit halves.
    const __m256i T0 = _mm256_unpacklo_epi32(R[0], R[1]), T1 = _mm256_unpackhi_epi32(R[0], R[1]);
    const __m256i T2 = _mm256_unpacklo_epi32(R[2], R[3]), T3 = _mm256_unpackhi_epi32(R[2], R[3]);
    const __m256i T4 = _mm256_unpacklo_epi32(R[4], R[5]), T5 = _mm256_unpackhi_epi32(R[4], R[5]);
    const __m256i T6 = _mm256_unpacklo_epi32(R[6], R[7]), T7 = _mm256_unpackhi_epi32(R[6], R[7]);
    const __m256i U0 = _mm256_unpacklo_epi64(T0, T2), U1 = _mm256_unpackhi_epi64(T0, T2);
    const __m256i U2 = _mm256_unpacklo_epi64(T1, T3), U3 = _mm256_unpackhi_epi64(T1, T3);
    const __m256i U4 = _mm256_unpacklo_epi64(T4, T6), U5 = _mm256_unpackhi_epi64(T4, T6);
    const __m256i U6 = _mm256_unpacklo_epi64(T5, T7), U7 = _mm256_unpackhi_epi64(T5, T7);
    __m256i* Out = W + 8 * Half;
    Out[0] = _mm256_permute2x128_si256(U0, U4, 0x20);
    Out[1] = _mm256_permute2x128_si256(U1, U5, 0x20);
    Out[2] = _mm256_permute2x128_si256(U2, U6, 0x20);
    Out[3] = _mm256_permute2x128_si256(U3, U7, 0x20);
    Out[4] = _mm256_permute2x128_si256(U0, U4, 0x31);
    Out[5] = _mm256_permute2x128_si256(U1, U5, 0x31);
    Out[6] = _mm256_permute2x128_si256(U2, U6, 0x31);
    Out[7] = _mm256_permute2x128_si256(U3, U7, 0x31);
  }
}

ZQ_SHA_AVX2_TARGET inline __m256i Rol32x8(__m256i AValue, int ABits) noexcept {
  return _mm256_or_si256(_mm256_slli_epi32(AValue, ABits), _mm256_srli_epi32(AValue, 32 - ABits));
}

// The batches of a multi-block compression: for every run of as many blocks as a vector has
// lanes, TSchedule::Load gives the sixteen message words of each block, TSchedule::Next the
// word t ≥ 16 from the ring of the last sixteen, and TSchedule::AddK adds K[t]; the sums are
// stored, then ARounds(WK, B) runs the rounds of block B over them. Advances AData and ABlocks
// past the blocks done; fewer than a batch are left to the caller.
template <class TSchedule, class TRounds>
ZQ_SHA_AVX2_TARGET __attribute__((always_inline)) inline void
CompressBatches(const uint8_t*& AData, size_t& ABlocks, TRounds ARounds) noexcept {
  using TWord = typename TSchedule::TWord;
  constexpr size_t Lanes = 32 / sizeof(TWord), BlockSize = 16 * sizeof(TWord);
  alignas(32) TWord WK[TSchedule::Rounds][Lanes];
  for (; ABlocks >= Lanes; ABlocks -= Lanes, AData += Lanes * BlockSize) {
    __m256i W[16];
    TSchedule::Load(W, AData);
    for (size_t T = 0; T < TSchedule::Rounds; ++T) {
      if (T >= 16) W[T & 15] = TSchedule::Next(W, T);
      _mm256_store_si256(reinterpret_cast<__m256i*>(WK[T]), TSchedule::AddK(W[T & 15], T));
    }
    for (size_t B = 0; B < Lanes; ++B) ARounds(WK, B);
  }
}

} // namespace zq::internal

#endif
