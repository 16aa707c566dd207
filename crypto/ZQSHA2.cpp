/*
 * Computes SHA-224, SHA-256, SHA-384 and SHA-512 digests through one chaining state of eight words
 * and several interchangeable compression kernels. A caller initializes a context, feeds it chunks
 * and finalizes it; the feeding and padding helpers pass whole blocks to Compress256 or
 * Compress512, which pick a kernel by processor support, the two switches and the number of
 * blocks. The scalar and AVX2 kernels share TRoundsSHA2 for the rounds and differ in how they get
 * K[t] + W[t], while the SHA-extension kernel has its own flow. Between calls each kernel leaves
 * the state in AState as plain words a to h, so different kernels can process successive parts of
 * one message.
 */
#include "crypto/ZQSHA2.h"

#include "crypto/internal/ZQDigestBuffer.h"
#include "crypto/internal/ZQSHAVector.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Gates the intrinsics and inline assembly below; where it is undefined, the dispatchers and the
// kernel lists are left with the portable code alone.
#define ZQ_SHA_X86 1
#endif

namespace zq {

namespace {

// The alignment is required: the SHA-extension rounds fetch four constants at a time with
// _mm_load_si128, which faults on an address that is not a multiple of 16.
alignas(16) constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The upper halves of the first 64 entries are the K256 constants. These are read one word at a
// time, so no extra alignment is needed.
constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

template <class TWord> inline TWord LoadWordBE(const uint8_t* AData) noexcept {
  TWord Word;
  // memcpy allows AData at any alignment. The swap that follows is unconditional and so relies on
  // a little-endian host: octets 01 02 03 04 load as 0x04030201 and become 0x01020304.
  std::memcpy(&Word, AData, sizeof Word);
  if constexpr (sizeof(TWord) == 4)
    return __builtin_bswap32(Word);
  else
    return __builtin_bswap64(Word);
}

#ifdef ZQ_SHA_X86
// Four rounds per group G over a ring of four schedule vectors (Intel SHA extensions flow).
#define ZQ_SHA256_GROUP(G)                                                                                   \
  do {                                                                                                       \
    if ((G) < 4)                                                                                             \
      W[(G) % 4] =                                                                                           \
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AData + 16 * (G))), Mask);       \
    __m128i Msg =                                                                                            \
        _mm_add_epi32(W[(G) % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 4 * (G))));         \
    State1 = _mm_sha256rnds2_epu32(State1, State0, Msg);                                                     \
    if ((G) >= 3 && (G) <= 14) {                                                                             \
      W[((G) + 1) % 4] = _mm_add_epi32(W[((G) + 1) % 4], _mm_alignr_epi8(W[(G) % 4], W[((G) + 3) % 4], 4));  \
      W[((G) + 1) % 4] = _mm_sha256msg2_epu32(W[((G) + 1) % 4], W[(G) % 4]);                                 \
    }                                                                                                        \
    Msg = _mm_shuffle_epi32(Msg, 0x0E);                                                                      \
    State0 = _mm_sha256rnds2_epu32(State0, State1, Msg);                                                     \
    if ((G) >= 1 && (G) <= 12) W[((G) + 3) % 4] = _mm_sha256msg1_epu32(W[((G) + 3) % 4], W[(G) % 4]);        \
  } while (0)

// Callers must first know that the processor has the SHA extensions and SSE4.1, since the target
// attribute lets the compiler emit them here without a check. With ABlocks zero the state is
// packed, unpacked and stored back unchanged.
__attribute__((target("sha,sse4.1"))) void Compress256SHANI(uint32_t AState[8], const uint8_t* AData,
                                                            size_t ABlocks) noexcept {
  // Reverses the octets within each 32-bit lane, which turns big-endian message words into native
  // ones.
  const __m128i Mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // sha256rnds2 wants the state as {a, b, e, f} and {c, d, g, h}, highest lane first, not as a to
  // d and e to h. These shuffles leave the first set in State0 and the second in State1.
  __m128i Tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AState)), 0xB1);
  __m128i State1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AState + 4)), 0x1B);
  __m128i State0 = _mm_alignr_epi8(Tmp, State1, 8);
  State1 = _mm_blend_epi16(State1, Tmp, 0xF0);
  __m128i W[4];
  for (; ABlocks > 0; --ABlocks, AData += 64) {
    // The state on entry to the block has to be kept aside, because the groups overwrite both
    // registers and the block ends by adding it back.
    const __m128i Save0 = State0;
    const __m128i Save1 = State1;
    // Each group runs two rounds on the low half of Msg, moves the high half down with shuffle
    // 0x0E and runs two more. The groups must go in ascending order, as they share the ring W:
    // group 1 starts words 16 to 19 in W[0] with msg1, group 3 adds words 9 to 12 and completes
    // them with msg2, and group 4 consumes them. Group 14 completes the last four words, for group
    // 15, so the schedule steps stop there.
    ZQ_SHA256_GROUP(0);
    ZQ_SHA256_GROUP(1);
    ZQ_SHA256_GROUP(2);
    ZQ_SHA256_GROUP(3);
    ZQ_SHA256_GROUP(4);
    ZQ_SHA256_GROUP(5);
    ZQ_SHA256_GROUP(6);
    ZQ_SHA256_GROUP(7);
    ZQ_SHA256_GROUP(8);
    ZQ_SHA256_GROUP(9);
    ZQ_SHA256_GROUP(10);
    ZQ_SHA256_GROUP(11);
    ZQ_SHA256_GROUP(12);
    ZQ_SHA256_GROUP(13);
    ZQ_SHA256_GROUP(14);
    ZQ_SHA256_GROUP(15);
    // The sums are taken in the packed order, so the next block continues without repacking.
    State0 = _mm_add_epi32(State0, Save0);
    State1 = _mm_add_epi32(State1, Save1);
  }
  // Undoes the packing: the reversal gives a, b, e, f and the pair swap g, h, c, d, from which the
  // blend takes a to d and the byte shift e to h.
  Tmp = _mm_shuffle_epi32(State0, 0x1B);
  State1 = _mm_shuffle_epi32(State1, 0xB1);
  State0 = _mm_blend_epi16(Tmp, State1, 0xF0);
  State1 = _mm_alignr_epi8(State1, Tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(AState), State0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(AState + 4), State1);
}
#undef ZQ_SHA256_GROUP
#endif

// The rotation and shift counts of FIPS 180-4 §4.1.2 and §4.1.3: Σ0, Σ1, σ0, σ1 (the last of
// each σ is a shift).
template <class TWord> struct TSHA2Counts;
// The counts have to be compile-time constants, because the BMI2 round passes them to RORX as
// immediate operands.
template <> struct TSHA2Counts<uint32_t> {
  static constexpr int Rounds = 64, BigS0[3] = {2, 13, 22}, BigS1[3] = {6, 11, 25}, S0[3] = {7, 18, 3},
                       S1[3] = {17, 19, 10};
};
template <> struct TSHA2Counts<uint64_t> {
  static constexpr int Rounds = 80, BigS0[3] = {28, 34, 39}, BigS1[3] = {14, 18, 41}, S0[3] = {1, 8, 7},
                       S1[3] = {19, 61, 6};
};

// ABits must lie strictly between 0 and the word width, or one of the shifts would be by the full
// width, which is undefined. The tables keep to 1 to 61 for 64-bit and 2 to 25 for 32-bit words.
// Example: the 32-bit value 1 rotated by 7 is 1 << 25, or 0x02000000.
template <class TWord> inline TWord Ror(TWord AValue, int ABits) noexcept {
  return static_cast<TWord>((AValue >> ABits) | (AValue << (8 * sizeof(TWord) - static_cast<size_t>(ABits))));
}
template <class TWord> inline TWord BigSigma(TWord X, const int (&ACounts)[3]) noexcept {
  return Ror(X, ACounts[0]) ^ Ror(X, ACounts[1]) ^ Ror(X, ACounts[2]);
}
template <class TWord> inline TWord SmallSigma(TWord X, const int (&ACounts)[3]) noexcept {
  return Ror(X, ACounts[0]) ^ Ror(X, ACounts[1]) ^ static_cast<TWord>(X >> ACounts[2]);
}

// Returns its argument unchanged and adds no instruction. The empty asm claims to modify the
// register, so the addends gathered before it cannot be merged with those added after it; without
// it the results are the same and only the order of the additions is left open.
template <class TWord> __attribute__((always_inline)) inline TWord Opaque(TWord AValue) noexcept {
#if defined(__GNUC__)
  __asm__("" : "+r"(AValue)); // keeps the compiler from reassociating a sum
#endif
  return AValue;
}

// One SHA-2 round (FIPS 180-4 §6.2.2, §6.4.2) with the working variables renamed instead of
// moved: the caller rotates the arguments, so the eight words stay in registers. With
// T1 = h + Σ1(e) + Ch(e, f, g) + K[t] + W[t] the new e is d + T1 and the new a is
// T1 + Σ0(a) + Maj(a, b, c) = e' + (b & c) - d + (a & (b ^ c)) + Σ0(a), as Maj's two terms
// are disjoint; so are Ch's, e & f and ~e & g. The sums are ordered so that from e to the next
// round's e lie only Σ1 and an addition (four steps), and from a to the next a only Σ0 and an
// addition; b ^ c is the a ^ b of the round before (BC carries it).
template <class TWord>
__attribute__((always_inline)) inline void RoundSHA2(TWord A, TWord B, TWord C, TWord& BC, TWord& D, TWord E,
                                                     TWord F, TWord G, TWord& H, TWord AKW) noexcept {
  using N = TSHA2Counts<TWord>;
  // Gathers the part of the new e that does not depend on E, the value produced last, so it can be
  // computed while the previous round is still finishing.
  const TWord Early = Opaque(static_cast<TWord>(D + H + AKW));
  // Must read D before it is overwritten below. D is subtracted because the new e, added later,
  // already contains it; the unsigned arithmetic wraps, so a negative intermediate cancels out.
  const TWord Rest = Opaque(static_cast<TWord>((B & C) - D + (A & BC)));
  const TWord WithCh = Opaque(static_cast<TWord>(Early + ((E & F) | (~E & G))));
  D = static_cast<TWord>(WithCh + BigSigma(E, N::BigS1));
  // D is already the new e here, so adding Rest leaves T1 plus Maj, and Σ0(a) completes the new a.
  H = static_cast<TWord>(Opaque(static_cast<TWord>(D + Rest)) + BigSigma(A, N::BigS0));
  // In the next round a becomes b and b becomes c, so this is that round's b ^ c. On entry BC must
  // equal B ^ C, or Maj comes out wrong.
  BC = A ^ B;
}

#ifdef ZQ_SHA_X86
// The same round with BMI1/2, its instructions chosen by hand (26, where the compiler takes
// about 28): RORX and ANDN write a fresh register, b & c is ~(b ^ c) & b.
template <class TWord>
__attribute__((always_inline)) inline void RoundSHA2BMI2(TWord A, TWord B, TWord& BC, TWord& D, TWord E,
                                                         TWord F, TWord G, TWord& H,
                                                         const TWord& AKW) noexcept {
  using N = TSHA2Counts<TWord>;
  // Scratch registers. They and BC, D and H are marked early-clobber because they are written
  // before the last input is read; without the mark the compiler could put an input in the same
  // register.
  TWord T0, T1, T2;
  // Operands are in AT&T order, destination last. The old d is subtracted from t0 before the first
  // LEA replaces it with the new e, and Ch is formed as ((f ^ g) & e) ^ g. LEA adds into a third
  // register; its address registers are named in 64-bit form, and for 32-bit words the 32-bit
  // destination drops whatever lies in their upper halves.
  __asm__("andn %[b], %[bc], %[t0]\n\t"
          "sub %[d], %[t0]\n\t"
          "add %[d], %[h]\n\t"
          "add %[kw], %[h]\n\t"
          "and %[a], %[bc]\n\t"
          "add %[bc], %[t0]\n\t" // (b & c) - d + (a & (b ^ c))
          "mov %[a], %[bc]\n\t"
          "xor %[b], %[bc]\n\t" // the next round's b ^ c
          "mov %[f], %[t1]\n\t"
          "xor %[g], %[t1]\n\t"
          "and %[e], %[t1]\n\t"
          "xor %[g], %[t1]\n\t" // Ch(e, f, g)
          "add %[t1], %[h]\n\t"
          "rorx %[s10], %[e], %[t1]\n\t"
          "rorx %[s11], %[e], %[t2]\n\t"
          "xor %[t2], %[t1]\n\t"
          "rorx %[s12], %[e], %[t2]\n\t"
          "xor %[t2], %[t1]\n\t" // Σ1(e)
          "lea (%q[h], %q[t1]), %[d]\n\t"
          "add %[d], %[t0]\n\t"
          "rorx %[s00], %[a], %[t1]\n\t"
          "rorx %[s01], %[a], %[t2]\n\t"
          "xor %[t2], %[t1]\n\t"
          "rorx %[s02], %[a], %[t2]\n\t"
          "xor %[t2], %[t1]\n\t" // Σ0(a)
          "lea (%q[t0], %q[t1]), %[h]"
          : [bc] "+&r"(BC), [d] "+&r"(D), [h] "+&r"(H), [t0] "=&r"(T0), [t1] "=&r"(T1), [t2] "=&r"(T2)
          : [a] "r"(A), [b] "r"(B), [e] "r"(E), [f] "r"(F), [g] "r"(G), [kw] "rm"(AKW),
            [s10] "i"(N::BigS1[0]), [s11] "i"(N::BigS1[1]), [s12] "i"(N::BigS1[2]), [s00] "i"(N::BigS0[0]),
            [s01] "i"(N::BigS0[1]), [s02] "i"(N::BigS0[2])
          : "cc");
}
#endif

// W[t] of the message schedule in a ring of sixteen words.
template <class TWord> __attribute__((always_inline)) inline TWord ScheduleSHA2(TWord* W, size_t J) noexcept {
  using C = TSHA2Counts<TWord>;
  // J is t mod 16, and the slot still holds W[t - 16]; offsets 14, 9 and 1 reach W[t - 2], W[t -
  // 7] and W[t - 15] modulo 16. For t = 16 that is slot 0 updated from slots 14, 9 and 1. Each
  // call overwrites its slot, so it must be made exactly once per t, in ascending order from 16.
  W[J] = static_cast<TWord>(W[J] + SmallSigma(W[(J + 14) & 15], C::S1) + W[(J + 9) & 15] +
                            SmallSigma(W[(J + 1) & 15], C::S0));
  return W[J];
}

// The working variables of the rounds over one block. Eight(AWord, I) runs rounds I to I + 7;
// AWord(t) gives K[t] + W[t]. Eight rounds bring the names back to where they started. ABMI2:
// the rounds written for BMI1/2.
template <class TWord, bool ABMI2 = false> struct TRoundsSHA2 {
  static constexpr size_t Rounds = TSHA2Counts<TWord>::Rounds;
  // BC equals B ^ C whenever Eight starts or returns. It is declared last because members are
  // initialized in declaration order and it reads B and C.
  TWord A, B, C, D, E, F, G, H, BC;

  explicit TRoundsSHA2(const TWord* AState) noexcept
      : A(AState[0]), B(AState[1]), C(AState[2]), D(AState[3]), E(AState[4]), F(AState[5]), G(AState[6]),
        H(AState[7]), BC(B ^ C) {}

  // AWord is called once per round in ascending order, which a schedule that updates itself in
  // place depends on.
  template <class TWordFn> __attribute__((always_inline)) void Eight(TWordFn& AWord, size_t I) noexcept {
    Round(A, B, C, BC, D, E, F, G, H, AWord(I + 0));
    // The round before left the new a in H and the new e in D, so H is now passed as a, A as b, B
    // as c and D as e. Each line shifts the names one place further, and after eight the new a is
    // in A again.
    Round(H, A, B, BC, C, D, E, F, G, AWord(I + 1));
    Round(G, H, A, BC, B, C, D, E, F, AWord(I + 2));
    Round(F, G, H, BC, A, B, C, D, E, AWord(I + 3));
    Round(E, F, G, BC, H, A, B, C, D, AWord(I + 4));
    Round(D, E, F, BC, G, H, A, B, C, AWord(I + 5));
    Round(C, D, E, BC, F, G, H, A, B, AWord(I + 6));
    Round(B, C, D, BC, E, F, G, H, A, AWord(I + 7));
  }

  __attribute__((always_inline)) static void Round(TWord A, TWord B, TWord C, TWord& BC, TWord& D, TWord E,
                                                   TWord F, TWord G, TWord& H, const TWord& AKW) noexcept {
#ifdef ZQ_SHA_X86
    // C is not passed on: the assembly derives b & c from B and BC. AKW stays a reference down to
    // here, so it can be used as a memory operand.
    if constexpr (ABMI2) return RoundSHA2BMI2(A, B, BC, D, E, F, G, H, AKW);
#endif
    RoundSHA2(A, B, C, BC, D, E, F, G, H, AKW);
  }

  // The end of a block: the chaining value at AState plus the working variables, stored there and
  // kept in the working variables as the start of the next block.
  __attribute__((always_inline)) void FeedForward(TWord* AState) noexcept {
    internal::FeedForward(AState, A, B, C, D, E, F, G, H);
    // B and C have just changed, so the XOR carried over from the last round no longer matches
    // them and would spoil the first round of the next block.
    BC = B ^ C;
  }
};

// All rounds over one block, in round order.
template <bool ABMI2, class TWord, class TWordFn>
__attribute__((always_inline)) inline void RoundsSHA2(TRoundsSHA2<TWord, ABMI2>& ARounds, TWord AState[8],
                                                      TWordFn AWord) noexcept {
  // Unrolled twice, one pass covers sixteen rounds, the length of the schedule ring, so a given
  // place in the pass meets the same ring slot each time.
  _Pragma("GCC unroll 2") for (size_t I = 0; I < ARounds.Rounds; I += 8) ARounds.Eight(AWord, I);
  ARounds.FeedForward(AState);
}

// Big-endian message words; the first sixteen rounds take them as they are.
template <bool ABMI2 = false, class TWord>
__attribute__((always_inline)) inline void CompressSHA2(TWord AState[8], const uint8_t* AData, size_t ABlocks,
                                                        const TWord* AK) noexcept {
  // Built once for all blocks, so the state stays in the working variables from block to block,
  // while AState is also updated after each one. With ABlocks zero, AState is left untouched.
  TRoundsSHA2<TWord, ABMI2> Rounds(AState);
  for (; ABlocks > 0; --ABlocks, AData += 16 * sizeof(TWord)) {
    TWord W[16];
    for (size_t I = 0; I < 16; ++I) W[I] = LoadWordBE<TWord>(AData + sizeof(TWord) * I);
    // The lambda changes W by reference from round 16 on, replacing the oldest word of the ring:
    // round 16 rewrites slot 0 and round 63 slot 15. It therefore gives right values only when
    // called once for each round in order.
    RoundsSHA2<ABMI2>(Rounds, AState, [&](size_t I) {
      return static_cast<TWord>(AK[I] + (I < 16 ? W[I] : ScheduleSHA2(W, I & 15)));
    });
  }
}

// Needs no processor feature beyond the build's baseline, which makes it the fallback of
// Compress256.
void Compress256Portable(uint32_t AState[8], const uint8_t* AData, size_t ABlocks) noexcept {
  CompressSHA2(AState, AData, ABlocks, K256);
}

#ifdef ZQ_SHA_X86
// The templates it calls are forced inline, so their code is generated under this function's
// target. It must be reached only after a check for BMI1/2 and AVX2.
ZQ_SHA_AVX2_TARGET void Compress256BMI2(uint32_t AState[8], const uint8_t* AData, size_t ABlocks) noexcept {
  CompressSHA2<true>(AState, AData, ABlocks, K256);
}

ZQ_SHA_AVX2_TARGET inline __m256i Ror32x8(__m256i AValue, int ABits) noexcept {
  // Rotating right by n equals rotating left by 32 - n: a count of 7 becomes a left rotation by
  // 25.
  return internal::Rol32x8(AValue, 32 - ABits);
}

ZQ_SHA_AVX2_TARGET inline __m256i Ror64x4(__m256i AValue, int ABits) noexcept {
  // AVX2 has no 64-bit rotate instruction, so the rotation is built from two shifts; ABits must be
  // 1 to 63.
  return _mm256_or_si256(_mm256_srli_epi64(AValue, ABits), _mm256_slli_epi64(AValue, 64 - ABits));
}

// σ0 and σ1 of FIPS 180-4 §4.1.2 and §4.1.3 on every lane.
template <class TWord>
ZQ_SHA_AVX2_TARGET inline __m256i SmallSigmaLanes(__m256i X, const int (&ACounts)[3]) noexcept {
  if constexpr (sizeof(TWord) == 4)
    return _mm256_xor_si256(_mm256_xor_si256(Ror32x8(X, ACounts[0]), Ror32x8(X, ACounts[1])),
                            _mm256_srli_epi32(X, ACounts[2]));
  else
    return _mm256_xor_si256(_mm256_xor_si256(Ror64x4(X, ACounts[0]), Ror64x4(X, ACounts[1])),
                            _mm256_srli_epi64(X, ACounts[2]));
}

// The SHA-2 message schedule on vectors of eight (SHA-256) or four (SHA-512) blocks.
template <class TWord> struct TScheduleSHA2 {
  using C = TSHA2Counts<TWord>;
  static constexpr size_t Rounds = C::Rounds;

  // AT points at the entry for word t, and the sixteen entries before it must already hold their
  // words: word 16 comes from words 0, 1, 9 and 14. The result is the word without its round
  // constant, because later words are derived from it.
  ZQ_SHA_AVX2_TARGET static __m256i Next(const internal::TScheduleEntry* AT) noexcept {
    return Add(Add(AT[-16].W, AT[-7].W),
               Add(SmallSigmaLanes<TWord>(AT[-15].W, C::S0), SmallSigmaLanes<TWord>(AT[-2].W, C::S1)));
  }
  // The lane width must match the word, since a 64-bit addition would carry from one 32-bit word
  // into its neighbour.
  ZQ_SHA_AVX2_TARGET static __m256i Add(__m256i A, __m256i B) noexcept {
    if constexpr (sizeof(TWord) == 4)
      return _mm256_add_epi32(A, B);
    else
      return _mm256_add_epi64(A, B);
  }
};

struct TSchedule256 : TScheduleSHA2<uint32_t> {
  using TWord = uint32_t;
  ZQ_SHA_AVX2_TARGET static void Load(__m256i (&W)[16], const uint8_t* AData) noexcept {
    internal::LoadTransposed8x32(W, AData);
  }
  // A lane belongs to one block and all lanes are at the same round T, so one constant is
  // broadcast to all of them.
  ZQ_SHA_AVX2_TARGET static __m256i AddK(__m256i X, size_t T) noexcept {
    return _mm256_add_epi32(X, _mm256_set1_epi32(static_cast<int>(K256[T])));
  }
};

struct TSchedule512 : TScheduleSHA2<uint64_t> {
  using TWord = uint64_t;
  ZQ_SHA_AVX2_TARGET static void Load(__m256i (&W)[16], const uint8_t* AData) noexcept {
    // The octet shuffle works within each 128-bit half, so the index pattern restarts at 0 for the
    // upper half instead of running on to 31.
    const __m256i Swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                          2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    // Each pass reads words J to J + 3 of four consecutive 128-octet blocks. With J = 4 and B = 1
    // the load starts at octet 160, which is word 4 of the second block.
    for (size_t J = 0; J < 16; J += 4) {
      __m256i R[4];
      for (size_t B = 0; B < 4; ++B)
        R[B] = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(AData + B * 128 + J * 8)), Swap);
      // 4×4 transpose: lane B of W[J + I] is word J + I of block B.
      const __m256i T0 = _mm256_unpacklo_epi64(R[0], R[1]), T1 = _mm256_unpackhi_epi64(R[0], R[1]);
      const __m256i T2 = _mm256_unpacklo_epi64(R[2], R[3]), T3 = _mm256_unpackhi_epi64(R[2], R[3]);
      // The unpacks pair blocks 0 with 1 and 2 with 3 inside each 128-bit half: T0 and T2 hold
      // words J and J + 2, T1 and T3 words J + 1 and J + 3. Selector 0x20 joins the low halves,
      // giving J and J + 1, and 0x31 the high halves, giving J + 2 and J + 3.
      W[J] = _mm256_permute2x128_si256(T0, T2, 0x20);
      W[J + 1] = _mm256_permute2x128_si256(T1, T3, 0x20);
      W[J + 2] = _mm256_permute2x128_si256(T0, T2, 0x31);
      W[J + 3] = _mm256_permute2x128_si256(T1, T3, 0x31);
    }
  }
  ZQ_SHA_AVX2_TARGET static __m256i AddK(__m256i X, size_t T) noexcept {
    return _mm256_add_epi64(X, _mm256_set1_epi64x(static_cast<long long>(K512[T])));
  }
};

// Eight SHA-256 or four SHA-512 blocks at a time: their schedules with AVX2 (a third of the
// scalar work of a block), then the rounds of each block in scalar code with RORX. Fewer blocks
// left go through the scalar code.
template <class TSchedule, class TWord>
ZQ_SHA_AVX2_TARGET __attribute__((always_inline)) inline void
CompressSHA2AVX2(TWord AState[8], const uint8_t* AData, size_t ABlocks, const TWord* AK) noexcept {
  using TBatch = internal::TScheduleBatch<TSchedule>;
  // One set of working variables serves all the batches; the blocks are chained, so only their
  // schedules can be computed side by side while the rounds go block after block.
  TRoundsSHA2<TWord, true> Rounds(AState);
  internal::CompressBatches<TSchedule>(
      AData,
      ABlocks, [&](const TWord* AWord, const auto& AStep) __attribute__((always_inline)) ZQ_SHA_AVX2_TARGET {
        // The words of one block lie ColumnStride apart, as neighbouring lanes belong to other
        // blocks. They are used directly as K[t] + W[t], and returning a reference lets the
        // round's assembly read them from memory.
        const auto Word = [AWord](size_t I) -> const TWord& { return AWord[I * TBatch::ColumnStride]; };
        // Sixteen rounds to an iteration, the steps spread over all but the last sixteen; the
        // loop keeps the code small enough for the processor's decoded-instruction cache.
        constexpr size_t Groups = Rounds.Rounds / 16, Steps = TBatch::StepsPerBlock / (Groups - 1);
        // The division above must be exact, or the remaining steps would never be run.
        static_assert(Steps * (Groups - 1) == TBatch::StepsPerBlock);
        // SHA-256 has four groups of sixteen rounds, so this loop covers rounds 0 to 47; SHA-512
        // has five, and it covers 0 to 63. The last sixteen follow the loop without steps.
        _Pragma("GCC unroll 1") for (size_t G = 0; G + 1 < Groups; ++G) {
          Rounds.Eight(Word, 16 * G);
          // The two inner loops together call AStep with each index from 0 to StepsPerBlock - 1
          // exactly once and in ascending order; the second starts at Steps / 2, so an odd Steps
          // would lose none.
          _Pragma("GCC unroll 4") for (size_t J = 0; J < Steps / 2; ++J) AStep(Steps * G + J);
          Rounds.Eight(Word, 16 * G + 8);
          _Pragma("GCC unroll 4") for (size_t J = Steps / 2; J < Steps; ++J) AStep(Steps * G + J);
        }
        Rounds.Eight(Word, Rounds.Rounds - 16);
        Rounds.Eight(Word, Rounds.Rounds - 8);
        Rounds.FeedForward(AState);
      });
  // This builds new working variables from AState, which is current because FeedForward stores
  // into it after each block, so the chain continues where the batches ended.
  if (ABlocks > 0) CompressSHA2<true>(AState, AData, ABlocks, AK);
}

ZQ_SHA_AVX2_TARGET void Compress256AVX2(uint32_t AState[8], const uint8_t* AData, size_t ABlocks) noexcept {
  CompressSHA2AVX2<TSchedule256>(AState, AData, ABlocks, K256);
}

ZQ_SHA_AVX2_TARGET void Compress512AVX2(uint64_t AState[8], const uint8_t* AData, size_t ABlocks) noexcept {
  CompressSHA2AVX2<TSchedule512>(AState, AData, ABlocks, K512);
}
#endif

// The checks are repeated on each call, so a change of a switch takes effect from the next call,
// even within a message.
void Compress256(uint32_t AState[8], const uint8_t* AData, size_t ABlocks) noexcept {
#ifdef ZQ_SHA_X86
  if (UseSHAExtensions()) return Compress256SHANI(AState, AData, ABlocks);
  if (UseSHAVectorCode()) {
    // A vector holds eight 32-bit lanes, so fewer than eight blocks cannot fill a batch. Of 20
    // blocks, 16 go through two batches and the other four through the scalar rounds.
    if (ABlocks >= 8) return Compress256AVX2(AState, AData, ABlocks);
    return Compress256BMI2(AState, AData, ABlocks);
  }
#endif
  Compress256Portable(AState, AData, ABlocks);
}

void Compress512Portable(uint64_t AState[8], const uint8_t* AData, size_t ABlocks) noexcept {
  CompressSHA2(AState, AData, ABlocks, K512);
}

#ifdef ZQ_SHA_X86
// The same code with BMI2: RORX rotates into a fresh register without touching the flags, which
// removes most of the register copies of the rounds.
ZQ_SHA_AVX2_TARGET void Compress512BMI2(uint64_t AState[8], const uint8_t* AData, size_t ABlocks) noexcept {
  CompressSHA2<true>(AState, AData, ABlocks, K512);
}

#endif

// There is no SHA-extension kernel for the 64-bit words. The batch threshold is four, because a
// 256-bit vector holds four of them.
void Compress512(uint64_t AState[8], const uint8_t* AData, size_t ABlocks) noexcept {
#ifdef ZQ_SHA_X86
  if (UseSHAVectorCode()) {
    if (ABlocks >= 4) return Compress512AVX2(AState, AData, ABlocks);
    return Compress512BMI2(AState, AData, ABlocks);
  }
#endif
  Compress512Portable(AState, AData, ABlocks);
}

// Writes the words most significant octet first by shifting, which does not depend on the host's
// byte order. For 32-bit words, octet 5 is AState[1] >> 16. N may be less than the whole state,
// and the remaining words are then dropped; it must not exceed eight words.
template <size_t N, class TWord> std::array<uint8_t, N> Output(const TWord* AState) noexcept {
  std::array<uint8_t, N> Digest;
  for (size_t I = 0; I < N; ++I)
    Digest[I] =
        static_cast<uint8_t>(AState[I / sizeof(TWord)] >> (8 * (sizeof(TWord) - 1 - I % sizeof(TWord))));
  return Digest;
}

// AInit is a reference to an array so that sizeof gives all 32 octets and not the size of a
// pointer. Buffer is left as it is, since BufferSize zero marks it as empty.
void Init256(TSHA256Context& AContext, const uint32_t (&AInit)[8]) noexcept {
  std::memcpy(AContext.State, AInit, sizeof(AInit));
  AContext.Length = 0;
  AContext.BufferSize = 0;
}

void Init512(TSHA512Context& AContext, const uint64_t (&AInit)[8]) noexcept {
  std::memcpy(AContext.State, AInit, sizeof(AInit));
  AContext.Length = 0;
  AContext.BufferSize = 0;
}

} // namespace

// The context type is the same as for SHA-256 and does not record the variant, so the caller must
// pair this with FinalizeSHA224; mixing them compiles but gives neither digest.
void InitializeSHA224(TSHA256Context& AContext) noexcept {
  // These words are the lower halves of the SHA-384 initial values, while those of SHA-256 are the
  // upper halves of the SHA-512 ones.
  static constexpr uint32_t CInit[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                        0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
  Init256(AContext, CInit);
}

void InitializeSHA256(TSHA256Context& AContext) noexcept {
  static constexpr uint32_t CInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  Init256(AContext, CInit);
}

void HashSHA256(TSHA256Context& AContext, const void* AChunk, size_t ASize) noexcept {
  // The template argument is the block size in octets and has to match what Compress256 consumes
  // per block.
  internal::DigestAbsorb<64>(AContext, AChunk, ASize, Compress256);
}
void HashSHA224(TSHA256Context& AContext, const void* AChunk, size_t ASize) noexcept {
  // SHA-224 and SHA-256 share the compression and differ only in the initial state and the digest
  // length.
  HashSHA256(AContext, AChunk, ASize);
}

// Padding runs the compression on the context itself, so State then holds the final value. The
// context must be initialized again before it can hash another message.
TMessageDigest256 FinalizeSHA256(TSHA256Context& AContext) noexcept {
  internal::DigestPad<64, 8, true>(AContext, Compress256);
  return Output<32>(AContext.State);
}

TMessageDigest224 FinalizeSHA224(TSHA256Context& AContext) noexcept {
  internal::DigestPad<64, 8, true>(AContext, Compress256);
  // Takes the first seven state words and leaves out State[7].
  return Output<28>(AContext.State);
}

TMessageDigest224 HashSHA224(const void* ABuffer, size_t ASize) noexcept {
  TSHA256Context Context;
  InitializeSHA224(Context);
  HashSHA256(Context, ABuffer, ASize);
  return FinalizeSHA224(Context);
}

// The context lives on the stack with indeterminate contents until InitializeSHA256 sets it, so
// that call has to come first.
TMessageDigest256 HashSHA256(const void* ABuffer, size_t ASize) noexcept {
  TSHA256Context Context;
  InitializeSHA256(Context);
  HashSHA256(Context, ABuffer, ASize);
  return FinalizeSHA256(Context);
}

// SHA-384 and SHA-512 share a context type as well, so the same pairing of initialization and
// finalization is left to the caller.
void InitializeSHA384(TSHA512Context& AContext) noexcept {
  static constexpr uint64_t CInit[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                        0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                        0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
  Init512(AContext, CInit);
}

void InitializeSHA512(TSHA512Context& AContext) noexcept {
  static constexpr uint64_t CInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                        0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                        0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  Init512(AContext, CInit);
}

void HashSHA512(TSHA512Context& AContext, const void* AChunk, size_t ASize) noexcept {
  internal::DigestAbsorb<128>(AContext, AChunk, ASize, Compress512);
}
void HashSHA384(TSHA512Context& AContext, const void* AChunk, size_t ASize) noexcept {
  HashSHA512(AContext, AChunk, ASize);
}

TMessageDigest512 FinalizeSHA512(TSHA512Context& AContext) noexcept {
  // SHA-512 works on 128-octet blocks and ends its padding with a 16-octet message length, where
  // SHA-256 has 64 and 8.
  internal::DigestPad<128, 16, true>(AContext, Compress512);
  return Output<64>(AContext.State);
}

TMessageDigest384 FinalizeSHA384(TSHA512Context& AContext) noexcept {
  internal::DigestPad<128, 16, true>(AContext, Compress512);
  // Takes six of the eight 64-bit state words, leaving out State[6] and State[7].
  return Output<48>(AContext.State);
}

TMessageDigest384 HashSHA384(const void* ABuffer, size_t ASize) noexcept {
  TSHA512Context Context;
  InitializeSHA384(Context);
  HashSHA512(Context, ABuffer, ASize);
  return FinalizeSHA384(Context);
}

TMessageDigest512 HashSHA512(const void* ABuffer, size_t ASize) noexcept {
  TSHA512Context Context;
  InitializeSHA512(Context);
  HashSHA512(Context, ABuffer, ASize);
  return FinalizeSHA512(Context);
}

// Lists the kernels one by one, so that each can be run directly, past the choice made in
// Compress256. The last field tells whether this processor can run the kernel; one marked false
// must not be called, as its instructions could fault.
std::vector<internal::TSHAKernel<uint32_t>> internal::SHA256Kernels() {
  std::vector<TSHAKernel<uint32_t>> Kernels = {{"portable", Compress256Portable, true}};
#ifdef ZQ_SHA_X86
  // The flag comes from HasSHAExtensions and not from UseSHAExtensions, which the dispatcher asks.
  Kernels.push_back({"SHA extensions", Compress256SHANI, HasSHAExtensions()});
  Kernels.push_back({"BMI2", Compress256BMI2, HasSHAVectorCode()});
  Kernels.push_back({"AVX2", Compress256AVX2, HasSHAVectorCode()});
#endif
  return Kernels;
}

std::vector<internal::TSHAKernel<uint64_t>> internal::SHA512Kernels() {
  std::vector<TSHAKernel<uint64_t>> Kernels = {{"portable", Compress512Portable, true}};
#ifdef ZQ_SHA_X86
  Kernels.push_back({"BMI2", Compress512BMI2, HasSHAVectorCode()});
  // Can be called with fewer than four blocks too, since CompressSHA2AVX2 hands what does not fill
  // a batch to the scalar rounds.
  Kernels.push_back({"AVX2", Compress512AVX2, HasSHAVectorCode()});
#endif
  return Kernels;
}

} // namespace zq
