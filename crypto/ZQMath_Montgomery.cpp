// Fixed-width Montgomery arithmetic: the kernels under every private-key operation.
//
// All loops here run over the full limb width of the modulus and branch on nothing but public
// sizes; conditional steps (final subtraction, table lookup) are done with masks. Kernels are
// instantiated for the limb counts of common RSA moduli and their CRT halves so that the compiler
// can unroll them; other sizes use the same code with a run-time width.

#include "crypto/ZQMath.h"
#include "crypto/internal/ZQMathKernels.h"

#include <algorithm>
#if defined(__x86_64__)
#include <cpuid.h>
#include <emmintrin.h>
#endif
#include <atomic>
#include <cstring>

namespace zq {

namespace {

using internal::ExponentBits;
using internal::WindowFor;

std::atomic<uint32_t> GMathKernelsEnabled{ZQ_MATH_ALL_KERNELS};

__extension__ using u128 = unsigned __int128;

constexpr size_t MaxLimbs = TOmMontgomery::MaxLimbs;

// Keeps the optimiser from turning mask arithmetic back into branches.
inline uint64_t ValueBarrier(uint64_t AValue) noexcept {
  __asm__("" : "+r"(AValue));
  return AValue;
}

// All-ones when A == B, else zero.
inline uint64_t EqMask(uint64_t A, uint64_t B) noexcept {
  uint64_t X = A ^ B;
  return ValueBarrier(((X | (0 - X)) >> 63) - 1);
}

// R = T − N when T (ALimbs limbs plus the top word AHigh, value < 2N) is at least N, else T.
// Inlined so that the kernels' fixed widths unroll it.
__attribute__((always_inline)) inline void FinalSubtract(uint64_t* R, const uint64_t* T, uint64_t AHigh,
                                                         const uint64_t* N, size_t ALimbs) noexcept {
  uint64_t D[MaxLimbs];
  uint64_t Borrow = 0;
  for (size_t I = 0; I < ALimbs; ++I) {
    const u128 Diff = static_cast<u128>(T[I]) - N[I] - Borrow;
    D[I] = static_cast<uint64_t>(Diff);
    Borrow = static_cast<uint64_t>(Diff >> 64) & 1;
  }
  uint64_t Mask = ValueBarrier(0 - ((AHigh | (Borrow ^ 1)) & 1));
  for (size_t I = 0; I < ALimbs; ++I) R[I] = (D[I] & Mask) | (T[I] & ~Mask);
}

// Clears a few words. Written as a loop the compiler cannot turn into a block fill: for the
// kernels' buffers, a string store costs more than the stores themselves.
inline void ZeroWords(uint64_t* R, size_t ACount) noexcept {
  for (size_t I = 0; I < ACount; ++I) R[I] = ValueBarrier(0);
}

// Three-word accumulator (C0, C1, C2) += A·B: the step of product scanning. On x86-64 the carry
// chain is written out, which compilers do not reliably produce from 128-bit arithmetic.
struct TAcc {
  uint64_t C0 = 0, C1 = 0, C2 = 0;

  inline void MulAdd(uint64_t A, uint64_t B) noexcept {
#if defined(__x86_64__)
    uint64_t Lo, Hi;
    __asm__("mulq %3" : "=a"(Lo), "=d"(Hi) : "a"(A), "rm"(B) : "cc");
    __asm__("addq %3, %0\n\tadcq %4, %1\n\tadcq $0, %2"
            : "+r"(C0), "+r"(C1), "+r"(C2)
            : "r"(Lo), "r"(Hi)
            : "cc");
#else
    const u128 P = static_cast<u128>(A) * B;
    const u128 T = ((static_cast<u128>(C1) << 64) | C0) + P;
    C2 += T < P;
    C0 = static_cast<uint64_t>(T);
    C1 = static_cast<uint64_t>(T >> 64);
#endif
  }
  inline void Add(uint64_t A) noexcept {
    const u128 T = static_cast<u128>(C0) + A;
    C0 = static_cast<uint64_t>(T);
    const u128 U = static_cast<u128>(C1) + static_cast<uint64_t>(T >> 64);
    C1 = static_cast<uint64_t>(U);
    C2 += static_cast<uint64_t>(U >> 64);
  }
  // Doubles the accumulator (for the symmetric products of a square).
  inline void Double() noexcept {
    C2 = (C2 << 1) | (C1 >> 63);
    C1 = (C1 << 1) | (C0 >> 63);
    C0 <<= 1;
  }
  // Emits the low word and shifts right by one word.
  inline uint64_t Shift() noexcept {
    const uint64_t Out = C0;
    C0 = C1;
    C1 = C2;
    C2 = 0;
    return Out;
  }
};

// Finely integrated product scanning (FIPS) Montgomery multiplication: column by column, the
// products of A·B and of the reduction multiples M·N go into one accumulator.
template <size_t NF>
void MontMulKernel(uint64_t* R, const uint64_t* A, const uint64_t* B, const uint64_t* N, uint64_t N0,
                   size_t ALimbs) {
  const size_t L = NF ? NF : ALimbs;
  uint64_t M[NF ? NF : MaxLimbs], T[NF ? NF : MaxLimbs];
  TAcc Acc;
  for (size_t I = 0; I < L; ++I) {
    for (size_t J = 0; J < I; ++J) {
      Acc.MulAdd(A[J], B[I - J]);
      Acc.MulAdd(M[J], N[I - J]);
    }
    Acc.MulAdd(A[I], B[0]);
    M[I] = Acc.C0 * N0;
    Acc.MulAdd(M[I], N[0]);
    Acc.Shift();
  }
  for (size_t I = L; I < 2 * L - 1; ++I) {
    for (size_t J = I - L + 1; J < L; ++J) {
      Acc.MulAdd(A[J], B[I - J]);
      Acc.MulAdd(M[J], N[I - J]);
    }
    T[I - L] = Acc.Shift();
  }
  T[L - 1] = Acc.Shift();
  FinalSubtract(R, T, Acc.C0, N, L);
}

// Montgomery reduction of a double-width value by product scanning: R = T·R⁻¹ mod N for T < N·R.
template <size_t NF>
void MontRedKernel(uint64_t* R, uint64_t* T, const uint64_t* N, uint64_t N0, size_t ALimbs) {
  const size_t L = NF ? NF : ALimbs;
  uint64_t M[NF ? NF : MaxLimbs];
  TAcc Acc;
  for (size_t I = 0; I < L; ++I) {
    Acc.Add(T[I]);
    for (size_t J = 0; J < I; ++J) Acc.MulAdd(M[J], N[I - J]);
    M[I] = Acc.C0 * N0;
    Acc.MulAdd(M[I], N[0]);
    Acc.Shift();
  }
  for (size_t I = L; I < 2 * L - 1; ++I) {
    Acc.Add(T[I]);
    for (size_t J = I - L + 1; J < L; ++J) Acc.MulAdd(M[J], N[I - J]);
    T[I - L] = Acc.Shift();
  }
  Acc.Add(T[2 * L - 1]);
  T[L - 1] = Acc.Shift();
  FinalSubtract(R, T, Acc.C0, N, L);
}

#if defined(__x86_64__)
#define ZQ_ADX_TARGET __attribute__((target("bmi2,adx")))

// The loop of a row T[0..L−1] += X[0..L−1] · Y for L a multiple of four: MULX forms the
// products, ADCX adds the words of T to their low words and ADOX the high words of the limb below,
// so the two carry chains run side by side. The high words alternate between two registers, so
// that no move is needed. Nothing in the loop touches the flags but those two (LEA and JRCXZ keep
// them). On exit the last high word (in [high]) and both carries are still pending.
#define ZQ_ADX_LIMB(OFS, NEW, OLD)                                                                           \
  "mulxq " OFS "(%[x]), %[lo], %[" NEW "]\n\t"                                                               \
  "adcxq " OFS "(%[t]), %[lo]\n\t"                                                                           \
  "adoxq %[" OLD "], %[lo]\n\t"                                                                              \
  "movq %[lo], " OFS "(%[t])\n\t"
#define ZQ_ADX_ROW_LOOP                                                                                      \
  "xorl %k[lo], %k[lo]\n\t" /* CF = OF = 0 */                                                                \
  "1:\n\t" ZQ_ADX_LIMB("0", "hi", "high") ZQ_ADX_LIMB("8", "high", "hi") ZQ_ADX_LIMB("16", "hi", "high")     \
      ZQ_ADX_LIMB("24", "high", "hi") "leaq 32(%[x]), %[x]\n\t"                                              \
                                      "leaq 32(%[t]), %[t]\n\t"                                              \
                                      "leaq -1(%[n]), %[n]\n\t"                                              \
                                      "jrcxz 2f\n\t"                                                         \
                                      "jmp 1b\n\t"                                                           \
                                      "2:\n\t"

// The same row unrolled for G groups of four limbs, the offsets counted by the assembler: no loop
// counter, pointer updates or branches.
#define ZQ_ADX_ROW_UNROLLED                                                                                  \
  "xorl %k[lo], %k[lo]\n\t" /* CF = OF = 0 */                                                                \
  ".set .Lzq_ofs, 0\n\t"                                                                                     \
  ".rept %c[groups]\n\t" ZQ_ADX_LIMB(".Lzq_ofs", "hi", "high") ZQ_ADX_LIMB(".Lzq_ofs+8", "high", "hi")       \
      ZQ_ADX_LIMB(".Lzq_ofs+16", "hi", "high")                                                               \
          ZQ_ADX_LIMB(".Lzq_ofs+24", "high", "hi") ".set .Lzq_ofs, .Lzq_ofs+32\n\t"                          \
                                                   ".endr\n\t"
// T[L] takes the last high word and both carries, T[L+1] what that carries out (AT is the
// offset of T[L] from [t]).
#define ZQ_ADX_ROW_TAIL(AT)                                                                                  \
  "movq " AT "(%[t]), %[tmp]\n\t"                                                                            \
  "adcxq %[high], %[tmp]\n\t"                                                                                \
  "adoxq %[zero], %[tmp]\n\t"                                                                                \
  "movq %[tmp], " AT "(%[t])\n\t"                                                                            \
  "movq 8+" AT "(%[t]), %[tmp]\n\t"                                                                          \
  "adcxq %[zero], %[tmp]\n\t"                                                                                \
  "adoxq %[zero], %[tmp]\n\t"                                                                                \
  "movq %[tmp], 8+" AT "(%[t])\n\t"
// The top word of a row: the last high word and both carries.
#define ZQ_ADX_ROW_TOP                                                                                       \
  "adcxq %[zero], %[high]\n\t"                                                                               \
  "adoxq %[zero], %[high]\n\t"

// T[0..L+1] += X[0..L−1] · Y: T[L] takes the last high word and both carries, T[L+1] what that
// carries out. G groups of four limbs, unrolled; G = 0 for a loop over L.
template <size_t G = 0>
ZQ_ADX_TARGET inline void MulAddRowADX(uint64_t* T, const uint64_t* X, uint64_t Y,
                                       size_t L = 4 * G) noexcept {
  uint64_t Lo, Hi, Tmp, High = 0, Count = L / 4;
  const uint64_t Zero = 0;
  if constexpr (G == 0)
    __asm__ volatile(ZQ_ADX_ROW_LOOP ZQ_ADX_ROW_TAIL("0")
                     : [x] "+&r"(X), [t] "+&r"(T), [n] "+&c"(Count), [lo] "=&r"(Lo), [hi] "=&r"(Hi),
                       [tmp] "=&r"(Tmp), [high] "+&r"(High)
                     : "d"(Y), [zero] "r"(Zero)
                     : "cc", "memory");
  else
    __asm__ volatile(ZQ_ADX_ROW_UNROLLED ZQ_ADX_ROW_TAIL(".Lzq_ofs")
                     : [lo] "=&r"(Lo), [hi] "=&r"(Hi), [tmp] "=&r"(Tmp), [high] "+&r"(High)
                     : [x] "r"(X), [t] "r"(T), "d"(Y), [zero] "r"(Zero), [groups] "i"(G)
                     : "cc", "memory");
}

// T[0..L−1] += X[0..L−1] · Y, returning the word above (T + X·Y < 2^(64(L+1)), so it fits).
template <size_t G = 0>
ZQ_ADX_TARGET inline uint64_t MulAddRowTopADX(uint64_t* T, const uint64_t* X, uint64_t Y,
                                              size_t L = 4 * G) noexcept {
  uint64_t Lo, Hi, High = 0, Count = L / 4;
  const uint64_t Zero = 0;
  if constexpr (G == 0)
    __asm__ volatile(
        ZQ_ADX_ROW_LOOP ZQ_ADX_ROW_TOP
        : [x] "+&r"(X), [t] "+&r"(T), [n] "+&c"(Count), [lo] "=&r"(Lo), [hi] "=&r"(Hi), [high] "+&r"(High)
        : "d"(Y), [zero] "r"(Zero)
        : "cc", "memory");
  else
    __asm__ volatile(ZQ_ADX_ROW_UNROLLED ZQ_ADX_ROW_TOP
                     : [lo] "=&r"(Lo), [hi] "=&r"(Hi), [high] "+&r"(High)
                     : [x] "r"(X), [t] "r"(T), "d"(Y), [zero] "r"(Zero), [groups] "i"(G)
                     : "cc", "memory");
  return High;
}

// MulAddRowADX for AGroups groups of four limbs, unrolled for up to G groups (G = 0: the loop).
template <size_t G>
ZQ_ADX_TARGET inline void MulAddRowUpTo(uint64_t* T, const uint64_t* X, uint64_t Y, size_t AGroups) noexcept {
  if constexpr (G == 0)
    MulAddRowADX(T, X, Y, 4 * AGroups);
  else if (AGroups == G)
    MulAddRowADX<G>(T, X, Y);
  else
    MulAddRowUpTo<G - 1>(T, X, Y, AGroups);
}
#undef ZQ_ADX_ROW_LOOP
#undef ZQ_ADX_ROW_UNROLLED
#undef ZQ_ADX_ROW_TAIL
#undef ZQ_ADX_ROW_TOP
#undef ZQ_ADX_LIMB

// Coarsely integrated operand scanning (CIOS) over rows of MulAddRowADX: per limb of B, T += A·b
// then T += N·m with m making the low word zero, which is dropped by moving the window up one
// limb instead of shifting T.
template <size_t NF>
ZQ_ADX_TARGET void MontMulADX(uint64_t* R, const uint64_t* A, const uint64_t* B, const uint64_t* N,
                              uint64_t N0, size_t ALimbs) {
  const size_t L = NF ? NF : ALimbs;
  uint64_t T[2 * (NF ? NF : MaxLimbs) + 2];
  ZeroWords(T, 2 * L + 2);
  for (size_t I = 0; I < L; ++I) {
    uint64_t* Window = T + I;
    MulAddRowADX<NF / 4>(Window, A, B[I], L);
    MulAddRowADX<NF / 4>(Window, N, Window[0] * N0, L);
  }
  FinalSubtract(R, T + L, T[2 * L], N, L);
}

// T[0..2L−1] = 2·T + Σ a_i²·2^(128i): ADOX doubles each word (its carry is the bit shifted out
// of the word below), ADCX adds the words of the squares, so both run in one pass.
ZQ_ADX_TARGET inline void DoubleAddSquaresADX(uint64_t* T, const uint64_t* A, size_t L) noexcept {
  uint64_t Lo, Hi, V, Count = L;
  __asm__ volatile(
      "xorl %k[lo], %k[lo]\n\t" // CF = OF = 0
      "1:\n\t"
      "movq (%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq (%[t]), %[v]\n\t"
      "adoxq %[v], %[v]\n\t"
      "adcxq %[lo], %[v]\n\t"
      "movq %[v], (%[t])\n\t"
      "movq 8(%[t]), %[v]\n\t"
      "adoxq %[v], %[v]\n\t"
      "adcxq %[hi], %[v]\n\t"
      "movq %[v], 8(%[t])\n\t"
      "leaq 8(%[a]), %[a]\n\t"
      "leaq 16(%[t]), %[t]\n\t"
      "leaq -1(%[n]), %[n]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      : [a] "+&r"(A), [t] "+&r"(T), [n] "+&c"(Count), [lo] "=&r"(Lo), [hi] "=&r"(Hi), [v] "=&r"(V)
      :
      : "rdx", "cc", "memory");
}

// Montgomery squaring: the square first, then its reduction. The products a_i·a_j with i < j go
// in one row per i over the limbs from i's block of four on (from the next block for the
// block's last limb), a multiple of four limbs for
// MulAddRowADX; the limbs of the block up to i itself are zeros in a copy of A, which costs a few
// products against the multiplication's full rows but leaves no odd-length pieces. The doubling
// and the squares a_i² then take one pass. Against the multiplication this leaves out nearly
// half of the products of the first half.
template <size_t NF>
ZQ_ADX_TARGET void MontSqrADX(uint64_t* R, const uint64_t* A, const uint64_t*, const uint64_t* N, uint64_t N0,
                              size_t ALimbs) {
  constexpr size_t Cap = NF ? NF : MaxLimbs;
  const size_t L = NF ? NF : ALimbs;
  uint64_t T[2 * Cap + 2], Z[Cap];
  ZeroWords(T, 2 * L + 2);
  std::memcpy(Z, A, L * sizeof(uint64_t));
  // Row I covers T[I + Start .. I + L + 1]; the rows before it reach T[I + L] at most, so the
  // top word it writes is still zero and takes its carries without overflow. The last limb of a
  // block starts at the next block (its own block is all zeros by then).
  for (size_t I = 0; I + 1 < L; ++I) {
    const size_t Start = (I + 1) / 4 * 4;
    Z[I] = 0;
    MulAddRowUpTo<NF / 4>(T + I + Start, Z + Start, A[I], (L - Start) / 4);
  }
  DoubleAddSquaresADX(T, A, L);
  // Reduction in place: each row clears T[I] and hands its top word to T[I + L], whose carry is
  // kept aside for the next row's. The result, T[L..2L−1] and that carry, is below 2n.
  uint64_t High = 0;
  for (size_t I = 0; I < L; ++I) {
    const uint64_t RowTop = MulAddRowTopADX<NF / 4>(T + I, N, T[I] * N0, L);
    const u128 Sum = static_cast<u128>(T[I + L]) + RowTop + High;
    T[I + L] = static_cast<uint64_t>(Sum);
    High = static_cast<uint64_t>(Sum >> 64);
  }
  FinalSubtract(R, T + L, High, N, L);
}

bool HasADX() noexcept {
  // CPUID leaf 7: EBX bit 8 is BMI2 (MULX), bit 19 ADX (ADCX/ADOX). Read directly: not every
  // compiler's __builtin_cpu_supports knows "adx".
  unsigned A = 0, B = 0, C = 0, D = 0;
  if (!__get_cpuid_count(7, 0, &A, &B, &C, &D)) return false;
  return (B & (1u << 8)) != 0 && (B & (1u << 19)) != 0;
}
#endif

// Reads every table entry and keeps the one at AIndex, so the access pattern is the same for all
// indices. On x86-64 four limbs at a time, each group gathered over all entries in two SSE2
// registers.
inline void TableLookup(uint64_t* R, const uint64_t* ATable, size_t AEntries, size_t ALimbs,
                        uint64_t AIndex) noexcept {
  uint64_t Masks[32];
  for (size_t I = 0; I < AEntries; ++I) Masks[I] = EqMask(I, AIndex);
  size_t K = 0;
#if defined(__x86_64__)
  for (; K + 4 <= ALimbs; K += 4) {
    __m128i Lo = _mm_setzero_si128(), Hi = _mm_setzero_si128();
    for (size_t I = 0; I < AEntries; ++I) {
      const uint64_t* Entry = ATable + I * ALimbs + K;
      const __m128i Mask = _mm_set1_epi64x(static_cast<long long>(Masks[I]));
      Lo = _mm_or_si128(Lo, _mm_and_si128(Mask, _mm_loadu_si128(reinterpret_cast<const __m128i*>(Entry))));
      Hi =
          _mm_or_si128(Hi, _mm_and_si128(Mask, _mm_loadu_si128(reinterpret_cast<const __m128i*>(Entry + 2))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(R + K), Lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(R + K + 2), Hi);
  }
#endif
  for (; K < ALimbs; ++K) {
    uint64_t Out = 0;
    for (size_t I = 0; I < AEntries; ++I) Out |= ATable[I * ALimbs + K] & Masks[I];
    R[K] = Out;
  }
}

} // namespace

// ---- limb helpers ----

bool LimbsFromBytes(uint64_t* R, size_t ALimbs, TByteSpan ABytes) noexcept {
  size_t Len = ABytes.size();
  size_t Start = 0;
  // Leading zero bytes beyond the width are allowed (a DER INTEGER's sign byte, a padded input).
  while (Len - Start > ALimbs * 8) {
    if (ABytes[Start] != 0) return false;
    ++Start;
  }
  for (size_t I = 0; I < ALimbs; ++I) R[I] = 0;
  for (size_t I = 0; I < Len - Start; ++I) {
    const size_t Pos = I; // byte index from the least significant end
    R[Pos / 8] |= static_cast<uint64_t>(ABytes[Len - 1 - I]) << (8 * (Pos % 8));
  }
  return true;
}

bool LimbsToBytes(const uint64_t* A, size_t ALimbs, uint8_t* AOut, size_t ASize) noexcept {
  // Every limb byte above ASize must be zero; checked without branching on the value.
  uint64_t Excess = 0;
  for (size_t I = ASize; I < ALimbs * 8; ++I) Excess |= (A[I / 8] >> (8 * (I % 8))) & 0xFF;
  if (Excess != 0) return false;
  for (size_t I = 0; I < ASize; ++I)
    AOut[ASize - 1 - I] = I < ALimbs * 8 ? static_cast<uint8_t>(A[I / 8] >> (8 * (I % 8))) : uint8_t{0};
  return true;
}

uint64_t LimbsSub(uint64_t* R, const uint64_t* A, const uint64_t* B, size_t ALimbs) noexcept {
  uint64_t Borrow = 0;
  for (size_t I = 0; I < ALimbs; ++I) {
    u128 D = static_cast<u128>(A[I]) - B[I] - Borrow;
    R[I] = static_cast<uint64_t>(D);
    Borrow = static_cast<uint64_t>(D >> 64) & 1;
  }
  return Borrow;
}

uint64_t LimbsAdd(uint64_t* R, const uint64_t* A, const uint64_t* B, size_t ALimbs) noexcept {
  uint64_t Carry = 0;
  for (size_t I = 0; I < ALimbs; ++I) {
    u128 S = static_cast<u128>(A[I]) + B[I] + Carry;
    R[I] = static_cast<uint64_t>(S);
    Carry = static_cast<uint64_t>(S >> 64);
  }
  return Carry;
}

uint64_t LimbsLessMask(const uint64_t* A, const uint64_t* B, size_t ALimbs) noexcept {
  uint64_t Borrow = 0;
  for (size_t I = 0; I < ALimbs; ++I) {
    u128 D = static_cast<u128>(A[I]) - B[I] - Borrow;
    Borrow = static_cast<uint64_t>(D >> 64) & 1;
  }
  return ValueBarrier(0 - Borrow);
}

uint64_t LimbsEqualMask(const uint64_t* A, const uint64_t* B, size_t ALimbs) noexcept {
  uint64_t Diff = 0;
  for (size_t I = 0; I < ALimbs; ++I) Diff |= A[I] ^ B[I];
  return EqMask(Diff, 0);
}

void LimbsSelect(uint64_t* R, uint64_t AMask, const uint64_t* A, const uint64_t* B, size_t ALimbs) noexcept {
  for (size_t I = 0; I < ALimbs; ++I) R[I] = (A[I] & AMask) | (B[I] & ~AMask);
}

void LimbsDivMod(uint64_t* AQ, uint64_t* AR, const uint64_t* A, size_t ALimbs, const uint64_t* M,
                 size_t AMLimbs) noexcept {
  // R < M throughout, so 2R + 1 < 2M fits one limb more than M.
  uint64_t R[TOmMontgomery::MaxLimbs + 1] = {}, T[TOmMontgomery::MaxLimbs + 1],
                                       MX[TOmMontgomery::MaxLimbs + 1] = {};
  const size_t W = AMLimbs + 1;
  std::memcpy(MX, M, AMLimbs * sizeof(uint64_t));
  if (AQ != nullptr)
    for (size_t I = 0; I < ALimbs; ++I) AQ[I] = 0;
  for (size_t I = ALimbs * 64; I-- > 0;) {
    uint64_t Carry = (A[I / 64] >> (I % 64)) & 1;
    for (size_t J = 0; J < W; ++J) {
      const uint64_t Top = R[J] >> 63;
      R[J] = (R[J] << 1) | Carry;
      Carry = Top;
    }
    const uint64_t Take = LimbsSub(T, R, MX, W) - 1; // all ones when R ≥ M
    LimbsSelect(R, Take, T, R, W);
    if (AQ != nullptr) AQ[I / 64] |= (Take & 1) << (I % 64);
  }
  std::memcpy(AR, R, AMLimbs * sizeof(uint64_t));
  SecureZero(R, sizeof R);
  SecureZero(T, sizeof T);
}

void LimbsMul(uint64_t* R, const uint64_t* A, size_t ALimbs, const uint64_t* B, size_t BLimbs) noexcept {
  for (size_t I = 0; I < ALimbs + BLimbs; ++I) R[I] = 0;
  for (size_t I = 0; I < BLimbs; ++I) {
    uint64_t C = 0;
    for (size_t J = 0; J < ALimbs; ++J) {
      u128 P = static_cast<u128>(A[J]) * B[I] + R[I + J] + C;
      R[I + J] = static_cast<uint64_t>(P);
      C = static_cast<uint64_t>(P >> 64);
    }
    R[I + ALimbs] = C;
  }
}

// ---- TOmMontgomery ----

uint32_t GetMathKernels() noexcept {
  const uint32_t Enabled = GMathKernelsEnabled.load(std::memory_order_relaxed);
  uint32_t Available = 0;
  if (internal::IFMASupports(16)) Available |= mkIFMA;
#if defined(__x86_64__)
  static const bool ADX = HasADX();
  if (ADX) Available |= mkADX;
#endif
  return Enabled & Available;
}

void SetMathKernelsEnabled(uint32_t AKernels) noexcept { GMathKernelsEnabled.store(AKernels); }

void TOmMontgomery::SelectKernels() noexcept {
  FIFMA = (GetMathKernels() & mkIFMA) != 0 && internal::IFMASupports(FLimbs);
  // Each kernel is instantiated for the common widths (unrolled), and with a run-time width.
#define ZQ_KERNEL_CASE(K, AFirst, AFirstKernel, ASecond, ASecondKernel)                                      \
  case K:                                                                                                    \
    AFirst = AFirstKernel<K>;                                                                                \
    ASecond = ASecondKernel<K>;                                                                              \
    break;
#define ZQ_KERNEL_SWITCH(AWidths, AFirst, AFirstKernel, ASecond, ASecondKernel)                              \
  switch (FLimbs) {                                                                                          \
    AWidths(ZQ_KERNEL_CASE, AFirst, AFirstKernel, ASecond, ASecondKernel) default : AFirst =                 \
                                                                                        AFirstKernel<0>;     \
    ASecond = ASecondKernel<0>;                                                                              \
    break;                                                                                                   \
  }
#define ZQ_ADX_WIDTHS(C, ...)                                                                                \
  C(16, __VA_ARGS__) C(24, __VA_ARGS__) C(32, __VA_ARGS__) C(48, __VA_ARGS__) C(64, __VA_ARGS__)
#define ZQ_PORTABLE_WIDTHS(C, ...)                                                                           \
  C(4, __VA_ARGS__) C(8, __VA_ARGS__) C(12, __VA_ARGS__) ZQ_ADX_WIDTHS(C, __VA_ARGS__)
  ZQ_KERNEL_SWITCH(ZQ_PORTABLE_WIDTHS, FMul, MontMulKernel, FRed, MontRedKernel)
  FSqr = FMul;
#if defined(__x86_64__)
  if ((GetMathKernels() & mkADX) != 0 && FLimbs % 4 == 0) {
    ZQ_KERNEL_SWITCH(ZQ_ADX_WIDTHS, FMul, MontMulADX, FSqr, MontSqrADX)
  }
#endif
#undef ZQ_KERNEL_CASE
#undef ZQ_KERNEL_SWITCH
#undef ZQ_PORTABLE_WIDTHS
#undef ZQ_ADX_WIDTHS
}

bool TOmMontgomery::Init(TByteSpan AModulus) {
  size_t Start = 0;
  while (Start < AModulus.size() && AModulus[Start] == 0) ++Start;
  const size_t Len = AModulus.size() - Start;
  if (Len == 0 || Len > MaxLimbs * 8) return false;
  uint64_t N[MaxLimbs];
  const size_t Limbs = (Len + 7) / 8;
  LimbsFromBytes(N, Limbs, AModulus.subspan(Start));
  return Init(N, Limbs);
}

bool TOmMontgomery::Init(const uint64_t* AModulus, size_t ALimbs) {
  while (ALimbs > 0 && AModulus[ALimbs - 1] == 0) --ALimbs;
  if (ALimbs == 0 || ALimbs > MaxLimbs || (AModulus[0] & 1) == 0) return false;
  FLimbs = ALimbs;
  FN.fill(0);
  std::memcpy(FN.data(), AModulus, ALimbs * sizeof(uint64_t));

  // −n⁻¹ mod 2^64 by Newton's iteration: each step doubles the correct low bits.
  uint64_t Inv = FN[0];
  for (int I = 0; I < 6; ++I) Inv *= 2 - FN[0] * Inv;
  FN0 = 0 - Inv;
  SelectKernels();

  // R mod n: start from the top bit of n (below n) and double up to 2^(64·limbs).
  const uint64_t Top = FN[ALimbs - 1];
  const size_t TopBit = 63 - static_cast<size_t>(__builtin_clzll(Top));
  const size_t Bits = (ALimbs - 1) * 64 + TopBit + 1;
  uint64_t X[MaxLimbs] = {};
  X[(Bits - 1) / 64] = uint64_t{1} << ((Bits - 1) % 64);
  auto Double = [&](uint64_t* V) {
    uint64_t Carry = V[ALimbs - 1] >> 63;
    for (size_t J = ALimbs - 1; J > 0; --J) V[J] = (V[J] << 1) | (V[J - 1] >> 63);
    V[0] <<= 1;
    FinalSubtract(V, V, Carry, FN.data(), ALimbs);
  };
  for (size_t I = Bits - 1; I < ALimbs * 64; ++I) Double(X);
  FOne.fill(0);
  std::memcpy(FOne.data(), X, ALimbs * sizeof(uint64_t));

  // R² mod n = Montgomery form of 2^(64·limbs): write 64·limbs = s·2^j, form 2^s·R by doubling
  // and square j times in Montgomery form.
  size_t S = ALimbs * 64, J = 0;
  while ((S & 1) == 0) {
    S >>= 1;
    ++J;
  }
  for (size_t I = 0; I < S; ++I) Double(X);
  for (size_t I = 0; I < J; ++I) Sqr(X, X);
  FRR.fill(0);
  std::memcpy(FRR.data(), X, ALimbs * sizeof(uint64_t));
  SecureZero(X, sizeof X);
  FRR52.fill(0);
  if (FIFMA) internal::IFMAPrepare(*this, FRR52.data());
  return true;
}

void TOmMontgomery::Mul(uint64_t* R, const uint64_t* A, const uint64_t* B) const noexcept {
  FMul(R, A, B, FN.data(), FN0, FLimbs);
}

// The portable kernels square with the product-scanning multiplication (a dedicated portable
// squaring measured slower: the column-wise multiplication keeps the multiplier busier); the
// MULX/ADX kernels have one of their own.
void TOmMontgomery::Sqr(uint64_t* R, const uint64_t* A) const noexcept {
  FSqr(R, A, A, FN.data(), FN0, FLimbs);
}

void TOmMontgomery::Reduce(uint64_t* R, uint64_t* T) const noexcept { FRed(R, T, FN.data(), FN0, FLimbs); }

void TOmMontgomery::FromMont(uint64_t* R, const uint64_t* A) const noexcept {
  uint64_t T[2 * MaxLimbs] = {};
  std::memcpy(T, A, FLimbs * sizeof(uint64_t));
  Reduce(R, T);
}

void TOmMontgomery::ModReduce(uint64_t* R, const uint64_t* A, size_t ALimbs) const noexcept {
  // Horner over chunks of one width from the top: acc = acc·R + chunk (mod n). A chunk c < R is
  // reduced as (c·R⁻¹)·R² ·R⁻¹, which is valid for any c < n·R; the chunk count depends only on
  // the (public) width of A.
  const size_t L = FLimbs;
  uint64_t Acc[MaxLimbs] = {}, C[MaxLimbs], Sum[MaxLimbs];
  uint64_t T[2 * MaxLimbs] = {};
  const size_t Chunks = (ALimbs + L - 1) / L;
  for (size_t Chunk = Chunks; Chunk-- > 0;) {
    const size_t Start = Chunk * L, Count = std::min(L, ALimbs - Start);
    std::memset(T, 0, 2 * L * sizeof(uint64_t));
    std::memcpy(T, A + Start, Count * sizeof(uint64_t));
    Reduce(C, T);
    Mul(C, C, FRR.data());
    Mul(Acc, Acc, FRR.data());
    const uint64_t Carry = LimbsAdd(Sum, Acc, C, L);
    FinalSubtract(Acc, Sum, Carry, FN.data(), L);
  }
  std::memcpy(R, Acc, L * sizeof(uint64_t));
  SecureZero(T, sizeof T);
  SecureZero(Acc, sizeof Acc);
  SecureZero(C, sizeof C);
  SecureZero(Sum, sizeof Sum);
}

void TOmMontgomery::ModExpConstTime(uint64_t* R, const uint64_t* A, const uint64_t* E,
                                    size_t AExpLimbs) const noexcept {
  ModExpConstTime(R, A, E, AExpLimbs, {});
}

bool TOmMontgomery::ModExpConstTime(uint64_t* R, const uint64_t* A, const uint64_t* E, size_t AExpLimbs,
                                    const std::function<bool()>& ACancel) const {
  if (FIFMA) return internal::ModExpIFMA(*this, R, A, E, AExpLimbs, ACancel);
  const size_t L = FLimbs;
  const size_t Bits = AExpLimbs * 64;
  const size_t W = WindowFor(Bits);
  const size_t Entries = size_t{1} << W;
  // 32 entries at most; sized for the largest modulus and used only up to Entries·L.
  uint64_t Table[32 * MaxLimbs];
  uint64_t Acc[MaxLimbs], Tmp[MaxLimbs];

  std::memcpy(Table, FOne.data(), L * sizeof(uint64_t));
  ToMont(Table + L, A);
  for (size_t I = 2; I < Entries; ++I) {
    if (I % 2 == 0)
      Sqr(Table + I * L, Table + (I / 2) * L);
    else
      Mul(Table + I * L, Table + (I - 1) * L, Table + L);
  }

  bool Cancelled = false;
  size_t Pos = Bits;
  size_t First = Bits % W ? Bits % W : W;
  Pos -= First;
  TableLookup(Acc, Table, Entries, L, ExponentBits(E, AExpLimbs, Pos, First));
  while (Pos > 0 && !Cancelled) {
    for (size_t I = 0; I < W; ++I) {
      if (ACancel && ACancel()) {
        Cancelled = true;
        break;
      }
      Sqr(Acc, Acc);
    }
    if (Cancelled) break;
    Pos -= W;
    TableLookup(Tmp, Table, Entries, L, ExponentBits(E, AExpLimbs, Pos, W));
    Mul(Acc, Acc, Tmp);
  }
  if (!Cancelled) FromMont(R, Acc);
  SecureZero(Table, Entries * L * sizeof(uint64_t));
  SecureZero(Acc, sizeof Acc);
  SecureZero(Tmp, sizeof Tmp);
  return !Cancelled;
}

void TOmMontgomery::ModExpConstTime2(const TOmMontgomery& AMont1, uint64_t* R1, const uint64_t* A1,
                                     const uint64_t* E1, const TOmMontgomery& AMont2, uint64_t* R2,
                                     const uint64_t* A2, const uint64_t* E2, size_t AExpLimbs) noexcept {
  if (AMont1.FIFMA && AMont2.FIFMA && AMont1.FLimbs == AMont2.FLimbs) {
    internal::ModExpIFMA2(AMont1, R1, A1, E1, AMont2, R2, A2, E2, AExpLimbs);
    return;
  }
  AMont1.ModExpConstTime(R1, A1, E1, AExpLimbs);
  AMont2.ModExpConstTime(R2, A2, E2, AExpLimbs);
}

void TOmMontgomery::ModExpPublic(uint64_t* R, const uint64_t* A, const uint64_t* E,
                                 size_t AExpLimbs) const noexcept {
  if (FIFMA) {
    internal::ModExpPublicIFMA(*this, R, A, E, AExpLimbs);
    return;
  }
  const size_t L = FLimbs;
  uint64_t Base[MaxLimbs], Acc[MaxLimbs];
  ToMont(Base, A);
  std::memcpy(Acc, FOne.data(), L * sizeof(uint64_t));
  bool Started = false;
  for (size_t Bit = AExpLimbs * 64; Bit-- > 0;) {
    const bool Set = (E[Bit / 64] >> (Bit % 64)) & 1;
    if (Started) Sqr(Acc, Acc);
    if (Set) {
      if (Started)
        Mul(Acc, Acc, Base);
      else
        std::memcpy(Acc, Base, L * sizeof(uint64_t));
      Started = true;
    }
  }
  FromMont(R, Acc);
}

} // namespace zq
