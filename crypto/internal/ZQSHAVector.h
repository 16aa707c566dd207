#pragma once

// Message schedules of eight SHA-256 (or four SHA-512) blocks at once with AVX2, one block to a
// lane. The schedule depends on the message only, so the blocks of one message can have theirs
// computed together and their rounds then run one block after the other in scalar code.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zq::internal {

// A compression function of SHA-1, SHA-256 or SHA-512 over whole blocks, for tests that run
// each one the dispatch can choose on its own; the first listed is the portable one.
template <class TWord> struct TSHAKernel {
  const char* Name;
  void (*Compress)(TWord* AState, const uint8_t* AData, size_t ABlocks) noexcept;
  bool Available; // the processor runs it
};

std::vector<TSHAKernel<uint32_t>> SHA1Kernels();
std::vector<TSHAKernel<uint32_t>> SHA256Kernels();
std::vector<TSHAKernel<uint64_t>> SHA512Kernels();

// Word I of the end of a block: AValue += AState[I], stored back to AState[I]. The rounds keep
// AValue as the start of the next block, in a register: a round trip through memory would put a
// store and a load between one block's last round and the next one's first. AState[I] is read
// from memory, where it has long been, rather than kept in a register that the rounds need, and
// the addition stays scalar (not packed into a vector).
template <size_t I, size_t AStateWords, class TWord>
__attribute__((always_inline)) inline void FeedForwardWord(TWord& AValue, TWord* AState) noexcept {
#if defined(__x86_64__)
  __asm__ volatile("add %c[at](%[state]), %[value]\n\t"
                   "mov %[value], %c[at](%[state])"
                   : [value] "+r"(AValue), "+m"(*reinterpret_cast<TWord(*)[AStateWords]>(AState))
                   : [state] "r"(AState), [at] "i"(I * sizeof(TWord)));
#else
  AValue += AState[I];
  AState[I] = AValue;
#endif
}

template <class TWord, size_t... I, class... TValues>
__attribute__((always_inline)) inline void FeedForwardWords(TWord* AState, std::index_sequence<I...>,
                                                            TValues&... AValues) noexcept {
  (FeedForwardWord<I, sizeof...(I)>(AValues, AState), ...);
}

// The end of a block: AValues += AState, word by word, stored back to AState.
template <class TWord, class... TValues>
__attribute__((always_inline)) inline void FeedForward(TWord* AState, TValues&... AValues) noexcept {
  FeedForwardWords(AState, std::index_sequence_for<TValues...>{}, AValues...);
}

} // namespace zq::internal

#if defined(__x86_64__)

#include <immintrin.h>

#include <utility>

#define ZQ_SHA_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2")))

namespace zq::internal {

// Whether the processor offers AVX2 and BMI1/2 (RORX and ANDN for the scalar rounds).
bool HasSHAVectorCode() noexcept;
// Whether it offers the SHA extensions with SSE4.1.
bool HasSHAExtensions() noexcept;

// Out[I] = big-endian word I (0..7) of the 32 octets at AData + 64B, lane B of block B.
ZQ_SHA_AVX2_TARGET inline void LoadTransposedHalf8x32(__m256i* Out, const uint8_t* AData) noexcept {
  const __m256i Swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                        6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m256i R[8];
  for (size_t B = 0; B < 8; ++B)
    R[B] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(AData + 64 * B)), Swap);
  // 8×8 transpose: pairs of words, then pairs of pairs, then the 128-bit halves.
  const __m256i T0 = _mm256_unpacklo_epi32(R[0], R[1]), T1 = _mm256_unpackhi_epi32(R[0], R[1]);
  const __m256i T2 = _mm256_unpacklo_epi32(R[2], R[3]), T3 = _mm256_unpackhi_epi32(R[2], R[3]);
  const __m256i T4 = _mm256_unpacklo_epi32(R[4], R[5]), T5 = _mm256_unpackhi_epi32(R[4], R[5]);
  const __m256i T6 = _mm256_unpacklo_epi32(R[6], R[7]), T7 = _mm256_unpackhi_epi32(R[6], R[7]);
  const __m256i U0 = _mm256_unpacklo_epi64(T0, T2), U1 = _mm256_unpackhi_epi64(T0, T2);
  const __m256i U2 = _mm256_unpacklo_epi64(T1, T3), U3 = _mm256_unpackhi_epi64(T1, T3);
  const __m256i U4 = _mm256_unpacklo_epi64(T4, T6), U5 = _mm256_unpackhi_epi64(T4, T6);
  const __m256i U6 = _mm256_unpacklo_epi64(T5, T7), U7 = _mm256_unpackhi_epi64(T5, T7);
  Out[0] = _mm256_permute2x128_si256(U0, U4, 0x20);
  Out[1] = _mm256_permute2x128_si256(U1, U5, 0x20);
  Out[2] = _mm256_permute2x128_si256(U2, U6, 0x20);
  Out[3] = _mm256_permute2x128_si256(U3, U7, 0x20);
  Out[4] = _mm256_permute2x128_si256(U0, U4, 0x31);
  Out[5] = _mm256_permute2x128_si256(U1, U5, 0x31);
  Out[6] = _mm256_permute2x128_si256(U2, U6, 0x31);
  Out[7] = _mm256_permute2x128_si256(U3, U7, 0x31);
}

// W[I] = big-endian word I (0..15) of each of the eight 64-octet blocks at AData, lane B from
// block B.
ZQ_SHA_AVX2_TARGET inline void LoadTransposed8x32(__m256i (&W)[16], const uint8_t* AData) noexcept {
  LoadTransposedHalf8x32(W, AData);
  LoadTransposedHalf8x32(W + 8, AData + 32);
}

ZQ_SHA_AVX2_TARGET inline __m256i Rol32x8(__m256i AValue, int ABits) noexcept {
  return _mm256_or_si256(_mm256_slli_epi32(AValue, ABits), _mm256_srli_epi32(AValue, 32 - ABits));
}

// The message schedules of a batch of blocks, as many as a vector has lanes, one block to a
// lane. TSchedule::Load gives the sixteen message words of each block, TSchedule::Next(AEntry) the
// word t ≥ 16 from the entries before AEntry, (AEntry − k)->W = W[t − k], and TSchedule::AddK adds K[t]. An
// entry keeps W[t] for the words after it and K[t] + W[t] for the rounds.
struct TScheduleEntry {
  __m256i W, WK;
};

template <class TSchedule> struct TScheduleBatch {
  using TWord = typename TSchedule::TWord;
  static constexpr size_t Lanes = 32 / sizeof(TWord), Rounds = TSchedule::Rounds;
  // Steps (words t ≥ 16) to compute during the rounds of each block of the batch before.
  static constexpr size_t StepsPerBlock = (Rounds - 16) / Lanes;
  static_assert(StepsPerBlock * Lanes == Rounds - 16);

  TScheduleEntry* Entries;

  ZQ_SHA_AVX2_TARGET __attribute__((always_inline)) void Load(const uint8_t* ABatch) const noexcept {
    __m256i W[16];
    TSchedule::Load(W, ABatch);
    for (size_t T = 0; T < 16; ++T) Entries[T] = {W[T], TSchedule::AddK(W[T], T)};
  }

  ZQ_SHA_AVX2_TARGET __attribute__((always_inline)) static void Step(TScheduleEntry* AEntry,
                                                                     size_t T) noexcept {
    const __m256i W = TSchedule::Next(AEntry);
    *AEntry = {W, TSchedule::AddK(W, T)};
  }

  // K[t] + W[t] of block B of the batch, entry by entry.
  const TWord* Column(size_t B) const noexcept { return reinterpret_cast<const TWord*>(&Entries[0].WK) + B; }
  static constexpr size_t ColumnStride = sizeof(TScheduleEntry) / sizeof(TWord);
};

// Steps J = 0 .. StepsPerBlock − 1 of the schedule of the next batch, due during the rounds of
// block B of the current one.
template <class TSchedule> struct TScheduleAhead {
  TScheduleEntry* First; // the entry of step 0
  size_t FirstWord;      // its t

  ZQ_SHA_AVX2_TARGET __attribute__((always_inline)) void operator()(size_t J) const noexcept {
    TScheduleBatch<TSchedule>::Step(First + J, FirstWord + J);
  }
};

// The batches of a multi-block compression: ARounds(AWord, AStep) runs the rounds of one block
// with K[t] + W[t] = AWord[t · ColumnStride], and calls AStep(J) for J = 0 .. StepsPerBlock − 1
// at fixed places between them. The steps compute the schedule of the next batch meanwhile, so
// that the vector units work while the scalar units run the rounds (the processor overlaps
// independent work within its window); the places are fixed, so the rounds are unrolled without
// tests. Advances AData and ABlocks past the blocks done; fewer than a batch are left to the
// caller.
template <class TSchedule, class TRounds>
ZQ_SHA_AVX2_TARGET __attribute__((always_inline)) inline void
CompressBatches(const uint8_t*& AData, size_t& ABlocks, TRounds ARounds) noexcept {
  using TBatch = TScheduleBatch<TSchedule>;
  constexpr size_t Lanes = TBatch::Lanes, BatchSize = Lanes * 16 * sizeof(typename TBatch::TWord);
  if (ABlocks < Lanes) return;
  TScheduleEntry Entries[2][TBatch::Rounds];
  TBatch Current{Entries[0]}, Next{Entries[1]};
  Current.Load(AData);
  for (size_t T = 16; T < TBatch::Rounds; ++T) TBatch::Step(Current.Entries + T, T);
  for (; ABlocks >= Lanes; ABlocks -= Lanes, AData += BatchSize) {
    // The last batch schedules itself once more instead of reading past the input.
    Next.Load(ABlocks >= 2 * Lanes ? AData + BatchSize : AData);
    for (size_t B = 0; B < Lanes; ++B) {
      const size_t First = 16 + B * TBatch::StepsPerBlock;
      ARounds(Current.Column(B), TScheduleAhead<TSchedule>{Next.Entries + First, First});
    }
    std::swap(Current, Next);
  }
}

} // namespace zq::internal

#endif
