#include "crypto/ZQEC.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "common/ZQRandom.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/internal/ZQECCurveOps.h"

namespace zq {

namespace {

__extension__ typedef unsigned __int128 u128;

template <size_t N> using TFe = std::array<uint64_t, N>;

// All-ones when AValue is zero, else zero; no branch.
inline uint64_t MaskIsZero(uint64_t AValue) noexcept { return ((AValue | (0 - AValue)) >> 63) - 1; }

// Big-endian bytes → limbs; false when the number needs more than N limbs.
template <size_t N> bool LoadFe(TFe<N>& R, TByteSpan ABytes) {
  R.fill(0);
  const size_t Len = ABytes.size();
  size_t Low = 0; // octets taken, from the low end
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Whole limbs at once.
  for (; Low + 8 <= Len && Low / 8 < N; Low += 8) {
    uint64_t V;
    std::memcpy(&V, ABytes.data() + Len - Low - 8, 8);
    R[Low / 8] = __builtin_bswap64(V);
  }
#endif
  for (; Low < Len; ++Low) {
    const uint8_t Octet = ABytes[Len - 1 - Low];
    if (Low / 8 >= N) {
      if (Octet != 0) return false;
      continue;
    }
    R[Low / 8] |= uint64_t(Octet) << (8 * (Low % 8));
  }
  return true;
}

template <size_t N> TBytes StoreFe(const TFe<N>& A, size_t ALen) {
  TBytes Out(ALen, 0);
  for (size_t I = 0; I < ALen; ++I) {
    size_t Bit = ALen - 1 - I;
    if (Bit / 8 < N) Out[I] = uint8_t(A[Bit / 8] >> (8 * (Bit % 8)));
  }
  return Out;
}

// A < B as unsigned numbers, computed without data-dependent branches (1 or 0).
template <size_t N> uint64_t LessThan(const TFe<N>& A, const TFe<N>& B) noexcept {
  uint64_t Borrow = 0;
  for (size_t I = 0; I < N; ++I) {
    u128 D = u128(A[I]) - B[I] - Borrow;
    Borrow = uint64_t(D >> 64) & 1;
  }
  return Borrow;
}

template <size_t N> uint64_t IsZeroFe(const TFe<N>& A) noexcept {
  uint64_t Acc = 0;
  for (auto L : A) Acc |= L;
  return MaskIsZero(Acc) & 1;
}

template <size_t N> void Select(TFe<N>& R, uint64_t AMask, const TFe<N>& AIfSet, const TFe<N>& AIfClear) {
#pragma GCC unroll 16
  for (size_t I = 0; I < N; ++I) R[I] = (AIfSet[I] & AMask) | (AIfClear[I] & ~AMask);
}

// A^E for a public exponent E (Montgomery in and out), 4-bit fixed windows, in the field AF.
template <class F, size_t N>
void WindowPow(const F& AF, TFe<N>& R, const TFe<N>& A, const TFe<N>& E) noexcept {
  TFe<N> Table[16];
  Table[0] = AF.One;
  for (int I = 1; I < 16; ++I) AF.Mul(Table[I], Table[I - 1], A);
  TFe<N> Acc = AF.One;
  for (int W = int(16 * N) - 1; W >= 0; --W) {
    for (int K = 0; K < 4; ++K) AF.Sqr(Acc, Acc);
    unsigned Digit = unsigned(E[size_t(W) / 16] >> (4 * (size_t(W) % 16))) & 15;
    AF.Mul(Acc, Acc, Table[Digit]);
  }
  R = Acc;
}

// Arithmetic modulo an odd M of at most 64·N bits, in Montgomery form (R = 2^(64·N)).
template <size_t N> struct TMontField {
  static constexpr bool kFast = false; // see TP256Field
  TFe<N> M{};
  uint64_t M0 = 0; // −M⁻¹ mod 2^64
  TFe<N> R2{};     // R² mod M
  TFe<N> One{};    // R mod M

  void Init(const TFe<N>& AModulus) {
    M = AModulus;
    uint64_t Inv = 1;
    for (int I = 0; I < 7; ++I) Inv *= 2 - M[0] * Inv; // Newton: precision doubles each step
    M0 = 0 - Inv;
    // R mod M and R² mod M by doubling 1 modulo M (one-time, public values).
    TFe<N> X{};
    X[0] = 1;
#pragma GCC unroll 16
    for (size_t I = 0; I < 64 * N; ++I) Add(X, X, X);
    One = X;
#pragma GCC unroll 16
    for (size_t I = 0; I < 64 * N; ++I) Add(X, X, X);
    R2 = X;
  }

  // Add and Sub stay out of line: inlined into the point formulas they leave too few registers
  // for the wider curves (P-384 verification 14% slower).
  [[gnu::noinline]] void Add(TFe<N>& R, const TFe<N>& A, const TFe<N>& B) const noexcept {
    TFe<N> S, D;
    uint64_t Carry = 0, Borrow = 0;
#pragma GCC unroll 16
    for (size_t I = 0; I < N; ++I) {
      u128 T = u128(A[I]) + B[I] + Carry;
      S[I] = uint64_t(T);
      Carry = uint64_t(T >> 64);
    }
#pragma GCC unroll 16
    for (size_t I = 0; I < N; ++I) {
      u128 T = u128(S[I]) - M[I] - Borrow;
      D[I] = uint64_t(T);
      Borrow = uint64_t(T >> 64) & 1;
    }
    // Take S − M when the sum carried out or did not borrow.
    Select(R, 0 - (Carry | (Borrow ^ 1)), D, S);
  }

  [[gnu::noinline]] void Sub(TFe<N>& R, const TFe<N>& A, const TFe<N>& B) const noexcept {
    TFe<N> D;
    uint64_t Borrow = 0;
#pragma GCC unroll 16
    for (size_t I = 0; I < N; ++I) {
      u128 T = u128(A[I]) - B[I] - Borrow;
      D[I] = uint64_t(T);
      Borrow = uint64_t(T >> 64) & 1;
    }
    uint64_t Mask = 0 - Borrow, Carry = 0;
#pragma GCC unroll 16
    for (size_t I = 0; I < N; ++I) {
      u128 T = u128(D[I]) + (M[I] & Mask) + Carry;
      R[I] = uint64_t(T);
      Carry = uint64_t(T >> 64);
    }
  }

  // Coarsely integrated operand scanning (Koç, Acar, Kaliski 1996); result < M for inputs < M.
  void Mul(TFe<N>& R, const TFe<N>& A, const TFe<N>& B) const noexcept {
    uint64_t T[N + 2] = {};
#pragma GCC unroll 16
    for (size_t I = 0; I < N; ++I) {
      uint64_t C = 0;
#pragma GCC unroll 16
      for (size_t J = 0; J < N; ++J) {
        u128 X = u128(A[J]) * B[I] + T[J] + C;
        T[J] = uint64_t(X);
        C = uint64_t(X >> 64);
      }
      u128 X = u128(T[N]) + C;
      T[N] = uint64_t(X);
      T[N + 1] = uint64_t(X >> 64);
      uint64_t Q = T[0] * M0;
      X = u128(Q) * M[0] + T[0];
      C = uint64_t(X >> 64);
#pragma GCC unroll 16
      for (size_t J = 1; J < N; ++J) {
        X = u128(Q) * M[J] + T[J] + C;
        T[J - 1] = uint64_t(X);
        C = uint64_t(X >> 64);
      }
      X = u128(T[N]) + C;
      T[N - 1] = uint64_t(X);
      T[N] = T[N + 1] + uint64_t(X >> 64);
    }
    TFe<N> Lo, D;
    uint64_t Borrow = 0;
#pragma GCC unroll 16
    for (size_t I = 0; I < N; ++I) {
      Lo[I] = T[I];
      u128 X = u128(T[I]) - M[I] - Borrow;
      D[I] = uint64_t(X);
      Borrow = uint64_t(X >> 64) & 1;
    }
    uint64_t Under = uint64_t((u128(T[N]) - Borrow) >> 64) & 1;
    Select(R, Under - 1, D, Lo);
  }

  void Sqr(TFe<N>& R, const TFe<N>& A) const noexcept { Mul(R, A, A); }

  void ToMont(TFe<N>& R, const TFe<N>& A) const noexcept { Mul(R, A, R2); }
  void FromMont(TFe<N>& R, const TFe<N>& A) const noexcept {
    TFe<N> Unit{};
    Unit[0] = 1;
    Mul(R, A, Unit);
  }

  void Pow(TFe<N>& R, const TFe<N>& A, const TFe<N>& E) const noexcept { WindowPow(*this, R, A, E); }

  // A^(M−2) = A⁻¹ for a prime M (zero stays zero).
  void Inv(TFe<N>& R, const TFe<N>& A) const noexcept {
    TFe<N> E = M, Two{};
    Two[0] = 2;
    uint64_t Borrow = 0;
#pragma GCC unroll 16
    for (size_t I = 0; I < N; ++I) {
      u128 X = u128(E[I]) - Two[I] - Borrow;
      E[I] = uint64_t(X);
      Borrow = uint64_t(X >> 64) & 1;
    }
    Pow(R, A, E);
  }

  // Plain (non-Montgomery) reduction of A < 2·M.
  void ReduceOnce(TFe<N>& R, const TFe<N>& A) const noexcept {
    TFe<N> D;
    uint64_t Borrow = 0;
#pragma GCC unroll 16
    for (size_t I = 0; I < N; ++I) {
      u128 X = u128(A[I]) - M[I] - Borrow;
      D[I] = uint64_t(X);
      Borrow = uint64_t(X >> 64) & 1;
    }
    Select(R, Borrow - 1, D, A);
  }
};

#if defined(__x86_64__) && defined(__GNUC__)

// CPUID leaf 7: EBX bit 8 is BMI2 (MULX), bit 19 ADX (ADCX/ADOX).
bool HasMulxAdx() noexcept {
  unsigned A = 0, B = 0, C = 0, D = 0;
  if (!__get_cpuid_count(7, 0, &A, &B, &C, &D)) return false;
  return (B & (1u << 8)) != 0 && (B & (1u << 19)) != 0;
}

bool GForceP256FastCode = false;

// Processors with MULX/ADX nearly all have AVX2 as well; the fast P-256 code takes both.
bool HasP256FastCode() noexcept {
  return GForceP256FastCode || (HasMulxAdx() && __builtin_cpu_supports("avx2"));
}

// Reads all ACount entries of 64 octets and keeps entry AIndex − 1 (zeros for AIndex 0) through
// masks from a lane-wise comparison of the index, two 32-octet lanes per entry.
[[gnu::target("avx2")]] void LookUp64Avx2(void* R, const void* ATable, size_t ACount,
                                          uint64_t AIndex) noexcept {
  const __m256i Want = _mm256_set1_epi32(int(AIndex)), One = _mm256_set1_epi32(1);
  __m256i Index = One, Acc0 = _mm256_setzero_si256(), Acc1 = Acc0;
  const auto* E = static_cast<const __m256i*>(ATable);
  for (size_t J = 0; J < ACount; ++J, E += 2) {
    const __m256i Mask = _mm256_cmpeq_epi32(Index, Want);
    Acc0 = _mm256_or_si256(Acc0, _mm256_and_si256(Mask, _mm256_loadu_si256(E)));
    Acc1 = _mm256_or_si256(Acc1, _mm256_and_si256(Mask, _mm256_loadu_si256(E + 1)));
    Index = _mm256_add_epi32(Index, One);
  }
  auto* Out = static_cast<__m256i*>(R);
  _mm256_storeu_si256(Out, Acc0);
  _mm256_storeu_si256(Out + 1, Acc1);
}

// Montgomery products of four limbs in MULX/ADX code. A row adds A·bᵢ to the accumulator T0…T4
// (T4 at most 1) in two carry chains, the low halves in CF and the high ones in OF, and the
// carry out lands in T5; a reduction step then clears T0 and the accumulator moves up a limb.
// Temporaries: RAX and R14; A at RSI, B at RDI.
#define ZQ_EC_ROW_FIRST(T0, T1, T2, T3, T4, T5)                                                              \
  "movq 0(%%rdi), %%rdx\n\t"                                                                                 \
  "xorl %%" #T5 "d, %%" #T5 "d\n\t"                                                                          \
  "mulxq 0(%%rsi), %%" #T0 ", %%" #T1 "\n\t"                                                                 \
  "mulxq 8(%%rsi), %%rax, %%" #T2 "\n\t"                                                                     \
  "addq %%rax, %%" #T1 "\n\t"                                                                                \
  "mulxq 16(%%rsi), %%rax, %%" #T3 "\n\t"                                                                    \
  "adcq %%rax, %%" #T2 "\n\t"                                                                                \
  "mulxq 24(%%rsi), %%rax, %%" #T4 "\n\t"                                                                    \
  "adcq %%rax, %%" #T3 "\n\t"                                                                                \
  "adcq $0, %%" #T4 "\n\t"
#define ZQ_EC_ROW(OFF, T0, T1, T2, T3, T4, T5)                                                               \
  "movq " #OFF "(%%rdi), %%rdx\n\t"                                                                          \
  "xorl %%" #T5 "d, %%" #T5 "d\n\t"                                                                          \
  "mulxq 0(%%rsi), %%rax, %%r14\n\t"                                                                         \
  "adcxq %%rax, %%" #T0 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T1 "\n\t"                                                                               \
  "mulxq 8(%%rsi), %%rax, %%r14\n\t"                                                                         \
  "adcxq %%rax, %%" #T1 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T2 "\n\t"                                                                               \
  "mulxq 16(%%rsi), %%rax, %%r14\n\t"                                                                        \
  "adcxq %%rax, %%" #T2 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T3 "\n\t"                                                                               \
  "mulxq 24(%%rsi), %%rax, %%r14\n\t"                                                                        \
  "adcxq %%rax, %%" #T3 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T4 "\n\t"                                                                               \
  "adcxq %%" #T5 ", %%" #T4 "\n\t"                                                                           \
  "adoxq %%" #T5 ", %%" #T5 "\n\t"                                                                           \
  "adcq $0, %%" #T5 "\n\t"
// P-256 reduction step: q = T0 and q·p = q·2^96 + q·p₃·2^192 − q (p₃ in R15); RBX is a temporary.
#define ZQ_EC_P256_REDUCE(T0, T1, T2, T3, T4, T5)                                                            \
  "movq %%" #T0 ", %%rdx\n\t"                                                                                \
  "mulxq %%r15, %%rax, %%r14\n\t"                                                                            \
  "movq %%" #T0 ", %%rbx\n\t"                                                                                \
  "shlq $32, %%rbx\n\t"                                                                                      \
  "shrq $32, %%" #T0 "\n\t"                                                                                  \
  "addq %%rbx, %%" #T1 "\n\t"                                                                                \
  "adcq %%" #T0 ", %%" #T2 "\n\t"                                                                            \
  "adcq %%rax, %%" #T3 "\n\t"                                                                                \
  "adcq %%r14, %%" #T4 "\n\t"                                                                                \
  "adcq $0, %%" #T5 "\n\t"
// Reduction step modulo the order n: q = T0·(−n⁻¹) and q·n added in two carry chains (RBX zero).
#define ZQ_EC_ORDER_REDUCE(T0, T1, T2, T3, T4, T5)                                                           \
  "movq %%" #T0 ", %%rdx\n\t"                                                                                \
  "imulq %[n0], %%rdx\n\t"                                                                                   \
  "xorl %%ebx, %%ebx\n\t"                                                                                    \
  "mulxq %[m0], %%rax, %%r14\n\t"                                                                            \
  "adcxq %%rax, %%" #T0 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T1 "\n\t"                                                                               \
  "mulxq %[m1], %%rax, %%r14\n\t"                                                                            \
  "adcxq %%rax, %%" #T1 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T2 "\n\t"                                                                               \
  "mulxq %[m2], %%rax, %%r14\n\t"                                                                            \
  "adcxq %%rax, %%" #T2 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T3 "\n\t"                                                                               \
  "mulxq %[m3], %%rax, %%r14\n\t"                                                                            \
  "adcxq %%rax, %%" #T3 "\n\t"                                                                               \
  "adoxq %%r14, %%" #T4 "\n\t"                                                                               \
  "adcxq %%rbx, %%" #T4 "\n\t"                                                                               \
  "adoxq %%rbx, %%" #T5 "\n\t"                                                                               \
  "adcxq %%rbx, %%" #T5 "\n\t"
// Four rows, each followed by a reduction step; the result (below 2m) ends in R12, R13, R8, R9
// with its top bit in R10.
#define ZQ_EC_MONT_MUL(REDUCE)                                                                               \
  ZQ_EC_ROW_FIRST(r8, r9, r10, r11, r12, r13)                                                                \
  REDUCE(r8, r9, r10, r11, r12, r13)                                                                         \
  ZQ_EC_ROW(8, r9, r10, r11, r12, r13, r8)                                                                   \
  REDUCE(r9, r10, r11, r12, r13, r8)                                                                         \
  ZQ_EC_ROW(16, r10, r11, r12, r13, r8, r9)                                                                  \
  REDUCE(r10, r11, r12, r13, r8, r9)                                                                         \
  ZQ_EC_ROW(24, r11, r12, r13, r8, r9, r10)                                                                  \
  REDUCE(r11, r12, r13, r8, r9, r10)
// Stores the result less the modulus (limbs M0…M3 as operands) unless that borrows.
#define ZQ_EC_FINAL_SUBTRACT(M0, M1, M2, M3)                                                                 \
  "movq %%r12, %%rax\n\t"                                                                                    \
  "movq %%r13, %%rdx\n\t"                                                                                    \
  "movq %%r8, %%rbx\n\t"                                                                                     \
  "movq %%r9, %%r14\n\t"                                                                                     \
  "subq " M0 ", %%rax\n\t"                                                                                   \
  "sbbq " M1 ", %%rdx\n\t"                                                                                   \
  "sbbq " M2 ", %%rbx\n\t"                                                                                   \
  "sbbq " M3 ", %%r14\n\t"                                                                                   \
  "sbbq $0, %%r10\n\t"                                                                                       \
  "cmovcq %%r12, %%rax\n\t"                                                                                  \
  "cmovcq %%r13, %%rdx\n\t"                                                                                  \
  "cmovcq %%r8, %%rbx\n\t"                                                                                   \
  "cmovcq %%r9, %%r14\n\t"                                                                                   \
  "movq %%rax, 0(%%rcx)\n\t"                                                                                 \
  "movq %%rdx, 8(%%rcx)\n\t"                                                                                 \
  "movq %%rbx, 16(%%rcx)\n\t"                                                                                \
  "movq %%r14, 24(%%rcx)\n\t"

// A·B·2^−256 mod p for the P-256 prime, result fully reduced.
void P256MulAdx(uint64_t* R, const uint64_t* A, const uint64_t* B) noexcept {
  __asm__ volatile(
      "movabsq $0xFFFFFFFF00000001, %%r15\n\t" ZQ_EC_MONT_MUL(
          ZQ_EC_P256_REDUCE) "movl $0xFFFFFFFF, %%edi\n\t" ZQ_EC_FINAL_SUBTRACT("$-1", "%%rdi", "$0", "%%r15")
      : "+S"(A), "+D"(B)
      : "c"(R)
      : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

// The 512-bit square of the four limbs at RSI into R8…R15: the six cross products once, doubled,
// then the squares on the diagonal added.
#define ZQ_EC_SQUARE                                                                                         \
  "movq 0(%%rsi), %%rdx\n\t"                                                                                 \
  "mulxq 8(%%rsi), %%r9, %%r10\n\t"                                                                          \
  "mulxq 16(%%rsi), %%rax, %%r11\n\t"                                                                        \
  "addq %%rax, %%r10\n\t"                                                                                    \
  "mulxq 24(%%rsi), %%rax, %%r12\n\t"                                                                        \
  "adcq %%rax, %%r11\n\t"                                                                                    \
  "adcq $0, %%r12\n\t"                                                                                       \
  "movq 8(%%rsi), %%rdx\n\t"                                                                                 \
  "mulxq 16(%%rsi), %%rax, %%rbx\n\t"                                                                        \
  "mulxq 24(%%rsi), %%r14, %%r13\n\t"                                                                        \
  "addq %%rax, %%r11\n\t"                                                                                    \
  "adcq %%rbx, %%r12\n\t"                                                                                    \
  "adcq $0, %%r13\n\t"                                                                                       \
  "addq %%r14, %%r12\n\t"                                                                                    \
  "adcq $0, %%r13\n\t"                                                                                       \
  "movq 16(%%rsi), %%rdx\n\t"                                                                                \
  "mulxq 24(%%rsi), %%rax, %%r14\n\t"                                                                        \
  "addq %%rax, %%r13\n\t"                                                                                    \
  "adcq $0, %%r14\n\t"                                                                                       \
  "xorl %%r15d, %%r15d\n\t"                                                                                  \
  "addq %%r9, %%r9\n\t"                                                                                      \
  "adcq %%r10, %%r10\n\t"                                                                                    \
  "adcq %%r11, %%r11\n\t"                                                                                    \
  "adcq %%r12, %%r12\n\t"                                                                                    \
  "adcq %%r13, %%r13\n\t"                                                                                    \
  "adcq %%r14, %%r14\n\t"                                                                                    \
  "adcq $0, %%r15\n\t"                                                                                       \
  "movq 0(%%rsi), %%rdx\n\t"                                                                                 \
  "mulxq %%rdx, %%r8, %%rax\n\t"                                                                             \
  "addq %%rax, %%r9\n\t"                                                                                     \
  "movq 8(%%rsi), %%rdx\n\t"                                                                                 \
  "mulxq %%rdx, %%rax, %%rbx\n\t"                                                                            \
  "adcq %%rax, %%r10\n\t"                                                                                    \
  "adcq %%rbx, %%r11\n\t"                                                                                    \
  "movq 16(%%rsi), %%rdx\n\t"                                                                                \
  "mulxq %%rdx, %%rax, %%rbx\n\t"                                                                            \
  "adcq %%rax, %%r12\n\t"                                                                                    \
  "adcq %%rbx, %%r13\n\t"                                                                                    \
  "movq 24(%%rsi), %%rdx\n\t"                                                                                \
  "mulxq %%rdx, %%rax, %%rbx\n\t"                                                                            \
  "adcq %%rax, %%r14\n\t"                                                                                    \
  "adcq %%rbx, %%r15\n\t"
// After the low half R8…R11 has been reduced (to at most m): adds the high half R12…R15 (below
// m), then stores the sum less m (limbs M0…M3, set up by SETUP) unless that borrows.
#define ZQ_EC_ADD_HIGH_SUBTRACT(SETUP, M0, M1, M2, M3)                                                       \
  "xorl %%eax, %%eax\n\t"                                                                                    \
  "addq %%r12, %%r8\n\t"                                                                                     \
  "adcq %%r13, %%r9\n\t"                                                                                     \
  "adcq %%r14, %%r10\n\t"                                                                                    \
  "adcq %%r15, %%r11\n\t"                                                                                    \
  "adcq $0, %%rax\n\t"                                                                                       \
  "movq %%r8, %%rbx\n\t"                                                                                     \
  "movq %%r9, %%rdx\n\t"                                                                                     \
  "movq %%r10, %%rsi\n\t"                                                                                    \
  "movq %%r11, %%r12\n\t" SETUP "subq " M0 ", %%rbx\n\t"                                                     \
  "sbbq " M1 ", %%rdx\n\t"                                                                                   \
  "sbbq " M2 ", %%rsi\n\t"                                                                                   \
  "sbbq " M3 ", %%r12\n\t"                                                                                   \
  "sbbq $0, %%rax\n\t"                                                                                       \
  "cmovcq %%r8, %%rbx\n\t"                                                                                   \
  "cmovcq %%r9, %%rdx\n\t"                                                                                   \
  "cmovcq %%r10, %%rsi\n\t"                                                                                  \
  "cmovcq %%r11, %%r12\n\t"                                                                                  \
  "movq %%rbx, 0(%%rcx)\n\t"                                                                                 \
  "movq %%rdx, 8(%%rcx)\n\t"                                                                                 \
  "movq %%rsi, 16(%%rcx)\n\t"                                                                                \
  "movq %%r12, 24(%%rcx)\n\t"

// A²·2^−256 mod p: the square, its low half reduced in four steps (each leaves at most four
// limbs: q = T0, and T0's register takes the new top limb, q·p₃'s high half plus the carry; p₃
// in RDI, RSI a temporary), then the high half added.
void P256SqrAdx(uint64_t* R, const uint64_t* A) noexcept {
#define ZQ_EC_P256_REDUCE_LOW(T0, T1, T2, T3)                                                                \
  "movq %%" #T0 ", %%rdx\n\t"                                                                                \
  "mulxq %%rdi, %%rax, %%rbx\n\t"                                                                            \
  "movq %%" #T0 ", %%rsi\n\t"                                                                                \
  "shlq $32, %%rsi\n\t"                                                                                      \
  "shrq $32, %%" #T0 "\n\t"                                                                                  \
  "addq %%rsi, %%" #T1 "\n\t"                                                                                \
  "adcq %%" #T0 ", %%" #T2 "\n\t"                                                                            \
  "adcq %%rax, %%" #T3 "\n\t"                                                                                \
  "adcq $0, %%rbx\n\t"                                                                                       \
  "movq %%rbx, %%" #T0 "\n\t"
  __asm__ volatile(
      ZQ_EC_SQUARE "movabsq $0xFFFFFFFF00000001, %%rdi\n\t" ZQ_EC_P256_REDUCE_LOW(r8, r9, r10, r11)
          ZQ_EC_P256_REDUCE_LOW(r9, r10, r11, r8) ZQ_EC_P256_REDUCE_LOW(r10, r11, r8, r9)
              ZQ_EC_P256_REDUCE_LOW(r11, r8, r9, r10)
                  ZQ_EC_ADD_HIGH_SUBTRACT("movl $0xFFFFFFFF, %%r13d\n\t", "$-1", "%%r13", "$0", "%%rdi")
      : "+S"(A)
      : "c"(R)
      : "rax", "rbx", "rdx", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
#undef ZQ_EC_P256_REDUCE_LOW
}

// The P-256 group order n and −n⁻¹ mod 2^64.
constexpr uint64_t kP256Order[4] = {0xF3B9CAC2FC632551, 0xBCE6FAADA7179E84, 0xFFFFFFFFFFFFFFFF,
                                    0xFFFFFFFF00000000};
constexpr uint64_t kP256OrderN0 = 0xCCD1C8AAEE00BC4F;

// A·B·2^−256 mod n, result fully reduced.
void P256OrderMulAdx(uint64_t* R, const uint64_t* A, const uint64_t* B) noexcept {
  __asm__ volatile(ZQ_EC_MONT_MUL(ZQ_EC_ORDER_REDUCE) ZQ_EC_FINAL_SUBTRACT("%[m0]", "%[m1]", "%[m2]", "%[m3]")
                   : "+S"(A), "+D"(B)
                   : "c"(R), [n0] "m"(kP256OrderN0), [m0] "m"(kP256Order[0]), [m1] "m"(kP256Order[1]),
                     [m2] "m"(kP256Order[2]), [m3] "m"(kP256Order[3])
                   : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

// A²·2^−256 mod n as for p, each reduction step q = T0·(−n⁻¹) adding q·n in two carry chains
// (RDI zero), T0's register taking the new top limb.
void P256OrderSqrAdx(uint64_t* R, const uint64_t* A) noexcept {
#define ZQ_EC_ORDER_REDUCE_LOW(T0, T1, T2, T3)                                                               \
  "movq %%" #T0 ", %%rdx\n\t"                                                                                \
  "imulq %[n0], %%rdx\n\t"                                                                                   \
  "xorl %%edi, %%edi\n\t"                                                                                    \
  "mulxq %[m0], %%rax, %%rbx\n\t"                                                                            \
  "adcxq %%rax, %%" #T0 "\n\t"                                                                               \
  "adoxq %%rbx, %%" #T1 "\n\t"                                                                               \
  "mulxq %[m1], %%rax, %%rbx\n\t"                                                                            \
  "adcxq %%rax, %%" #T1 "\n\t"                                                                               \
  "adoxq %%rbx, %%" #T2 "\n\t"                                                                               \
  "mulxq %[m2], %%rax, %%rbx\n\t"                                                                            \
  "adcxq %%rax, %%" #T2 "\n\t"                                                                               \
  "adoxq %%rbx, %%" #T3 "\n\t"                                                                               \
  "mulxq %[m3], %%rax, %%" #T0 "\n\t"                                                                        \
  "adcxq %%rax, %%" #T3 "\n\t"                                                                               \
  "adoxq %%rdi, %%" #T0 "\n\t"                                                                               \
  "adcxq %%rdi, %%" #T0 "\n\t"
  __asm__ volatile(
      ZQ_EC_SQUARE ZQ_EC_ORDER_REDUCE_LOW(r8, r9, r10, r11) ZQ_EC_ORDER_REDUCE_LOW(r9, r10, r11, r8)
          ZQ_EC_ORDER_REDUCE_LOW(r10, r11, r8, r9) ZQ_EC_ORDER_REDUCE_LOW(r11, r8, r9, r10)
              ZQ_EC_ADD_HIGH_SUBTRACT("", "%[m0]", "%[m1]", "%[m2]", "%[m3]")
      : "+S"(A)
      : "c"(R), [n0] "m"(kP256OrderN0), [m0] "m"(kP256Order[0]), [m1] "m"(kP256Order[1]),
        [m2] "m"(kP256Order[2]), [m3] "m"(kP256Order[3])
      : "rax", "rbx", "rdx", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
#undef ZQ_EC_ORDER_REDUCE_LOW
}

#undef ZQ_EC_ROW_FIRST
#undef ZQ_EC_SQUARE
#undef ZQ_EC_ADD_HIGH_SUBTRACT
#undef ZQ_EC_ROW
#undef ZQ_EC_P256_REDUCE
#undef ZQ_EC_ORDER_REDUCE
#undef ZQ_EC_MONT_MUL
#undef ZQ_EC_FINAL_SUBTRACT

#endif

// Modular inversion by the divsteps of Bernstein and Yang ("Fast constant-time gcd computation
// and modular inversion", TCHES 2019), for an odd modulus below 2^256. Numbers are held as five
// signed 62-bit limbs (the low four in [0, 2^62), the top one signed); each batch runs 59
// divsteps on the low 64 bits of f and g alone, collecting them in a 2×2 matrix, then applies
// the matrix to the full f and g (dividing by the matrix's factor 2^62 exactly) and to the
// coefficients d and e (dividing modulo m; kept in (−2m, m), with d·x ≡ f and e·x ≡ g). Ten
// batches make 590 divsteps, the bound for a modulus and an input below 2^256: g has reached 0
// and f ±1, so x⁻¹ = ±d (f = m and d = 0 when x = 0, giving 0). Every step runs on masks; the
// work and the memory touched depend on nothing but the modulus.
class TSafeGcd256 {
public:
  void Init(const TFe<4>& AModulus, uint64_t AM0) noexcept {
    FM = ToSigned62(AModulus);
    FMInv62 = (0 - AM0) & kMask62; // AM0 = −m⁻¹ mod 2^64
  }

  // A⁻¹ mod m for A below m; 0 for 0.
  void Invert(TFe<4>& R, const TFe<4>& A) const noexcept {
    TSigned62 D{}, E{}, F = FM, G = ToSigned62(A);
    E.V[0] = 1;
    int64_t Zeta = -1; // −(δ + 1/2), δ = 1/2 at the start
    for (int I = 0; I < 10; ++I) {
      TMatrix T;
      Zeta = Divsteps59(Zeta, uint64_t(F.V[0]), uint64_t(G.V[0]), T);
      UpdateDE(D, E, T);
      UpdateFG(F, G, T);
    }
    Normalize(D, F.V[4]);
    R = FromSigned62(D);
    for (auto* V : {&D, &E, &F, &G}) SecureZero(V, sizeof *V);
  }

private:
  static constexpr uint64_t kMask62 = (uint64_t(1) << 62) - 1;
  __extension__ typedef __int128 i128;
  struct TSigned62 {
    int64_t V[5];
  };
  // [f; g]·2^62 = T·[f₀; g₀] after a batch.
  struct TMatrix {
    int64_t U, V, Q, R;
  };

  TSigned62 FM{};
  uint64_t FMInv62 = 0; // m⁻¹ mod 2^62

  static TSigned62 ToSigned62(const TFe<4>& A) noexcept {
    return {{int64_t(A[0] & kMask62), int64_t(((A[0] >> 62) | (A[1] << 2)) & kMask62),
             int64_t(((A[1] >> 60) | (A[2] << 4)) & kMask62), int64_t(((A[2] >> 58) | (A[3] << 6)) & kMask62),
             int64_t(A[3] >> 56)}};
  }
  // For A in [0, 2^256) with limbs in range.
  static TFe<4> FromSigned62(const TSigned62& A) noexcept {
    const uint64_t V0 = uint64_t(A.V[0]), V1 = uint64_t(A.V[1]), V2 = uint64_t(A.V[2]), V3 = uint64_t(A.V[3]),
                   V4 = uint64_t(A.V[4]);
    return {V0 | (V1 << 62), (V1 >> 2) | (V2 << 60), (V2 >> 4) | (V3 << 58), (V3 >> 6) | (V4 << 56)};
  }

  // 59 divsteps on the low bits. With ζ = −(δ + 1/2): when δ > 0 (ζ < 0) and g is odd,
  // (δ, f, g) → (1 − δ, g, (g − f)/2); otherwise (δ + 1, f, (g + (g mod 2)·f)/2). The matrix
  // starts at 8 = 2^3 so that it ends scaled by 2^62, and its entries stay within ±2^62.
  static int64_t Divsteps59(int64_t AZeta, uint64_t AF, uint64_t AG, TMatrix& T) noexcept {
    uint64_t U = 8, V = 0, Q = 0, R = 8, F = AF, G = AG;
    int64_t Zeta = AZeta;
    for (int I = 3; I < 62; ++I) {
      uint64_t Swap = uint64_t(Zeta >> 63); // δ > 0
      const uint64_t Odd = 0 - (G & 1);     // g odd
      const uint64_t X = (F ^ Swap) - Swap; // ∓f
      const uint64_t Y = (U ^ Swap) - Swap;
      const uint64_t Z = (V ^ Swap) - Swap;
      G += X & Odd;
      Swap &= Odd;
      Zeta = (Zeta ^ int64_t(Swap)) - 1; // −ζ − 2 after a swap, ζ − 1 otherwise
      F += G & Swap;                     // f becomes the old g
      // (u, v) becomes 2·(q, r) after a swap, else 2·(u, v): a selection, which keeps the chain
      // from u through q back to u short.
      U = (U ^ ((U ^ Q) & Swap)) << 1;
      V = (V ^ ((V ^ R) & Swap)) << 1;
      Q += Y & Odd;
      R += Z & Odd;
      G >>= 1;
    }
    T = {int64_t(U), int64_t(V), int64_t(Q), int64_t(R)};
    return Zeta;
  }

  // [d; e] ← T·[d; e]/2^62 mod m: a multiple of m is added to each (m·(u or v) first when d or e
  // is negative, which keeps the results in (−2m, m)) so that the low 62 bits vanish.
  void UpdateDE(TSigned62& D, TSigned62& E, const TMatrix& T) const noexcept {
    const int64_t SD = D.V[4] >> 63, SE = E.V[4] >> 63;
    const TSigned62 NewD = Row<true>(D, E, T.U, T.V, (T.U & SD) + (T.V & SE));
    E = Row<true>(D, E, T.Q, T.R, (T.Q & SD) + (T.R & SE));
    D = NewD;
  }

  // [f; g] ← T·[f; g]/2^62, an exact division.
  void UpdateFG(TSigned62& F, TSigned62& G, const TMatrix& T) const noexcept {
    const TSigned62 NewF = Row<false>(F, G, T.U, T.V, 0);
    G = Row<false>(F, G, T.Q, T.R, 0);
    F = NewF;
  }

  // (U·A + V·B)/2^62; when AModular, with the multiple of m that makes the division exact,
  // AMul·m plus the least one that clears the low 62 bits.
  template <bool AModular>
  TSigned62 Row(const TSigned62& A, const TSigned62& B, int64_t U, int64_t V, int64_t AMul) const noexcept {
    TSigned62 Out;
    i128 C = i128(U) * A.V[0] + i128(V) * B.V[0];
    int64_t Mul = 0;
    if constexpr (AModular) {
      Mul = AMul - int64_t((FMInv62 * uint64_t(C) + uint64_t(AMul)) & kMask62);
      C += i128(FM.V[0]) * Mul;
    }
    C >>= 62;
#pragma GCC unroll 4
    for (int I = 1; I < 5; ++I) {
      C += i128(U) * A.V[I] + i128(V) * B.V[I];
      if constexpr (AModular) C += i128(FM.V[I]) * Mul;
      Out.V[I - 1] = int64_t(uint64_t(C) & kMask62);
      C >>= 62;
    }
    Out.V[4] = int64_t(C);
    return Out;
  }

  // A in (−2m, m) → A·sign(ASign) mod m in [0, m), limbs carried into range.
  void Normalize(TSigned62& A, int64_t ASign) const noexcept {
    auto AddM = [this](TSigned62& X) {
      const int64_t Negative = X.V[4] >> 63;
      for (int I = 0; I < 5; ++I) X.V[I] += FM.V[I] & Negative;
    };
    auto Carry = [](TSigned62& X) {
      for (int I = 0; I < 4; ++I) {
        X.V[I + 1] += X.V[I] >> 62;
        X.V[I] = int64_t(uint64_t(X.V[I]) & kMask62);
      }
    };
    AddM(A); // (−m, m)
    const int64_t Negate = ASign >> 63;
    for (int I = 0; I < 5; ++I) A.V[I] = (A.V[I] ^ Negate) - Negate;
    Carry(A);
    AddM(A); // [0, m)
    Carry(A);
  }
};

// Conversions for a four-limb field whose own Mul replaces TMontField's.
template <class TSelf> struct TMontField4 : TMontField<4> {
  void Init(const TFe<4>& AModulus) {
    TMontField<4>::Init(AModulus);
    FGcd.Init(AModulus, M0);
    Self().Mul(R3, R2, R2);
  }
  void ToMont(TFe<4>& R, const TFe<4>& A) const noexcept { Self().Mul(R, A, R2); }
  void FromMont(TFe<4>& R, const TFe<4>& A) const noexcept { Self().Mul(R, A, TFe<4>{1, 0, 0, 0}); }
  void SqrN(TFe<4>& R, const TFe<4>& A, int ACount) const noexcept {
    R = A;
    for (int I = 0; I < ACount; ++I) Self().Sqr(R, R);
  }
  // AOut = AIn^(2^ACount) · AMul
  void SqrNMul(TFe<4>& AOut, const TFe<4>& AIn, int ACount, const TFe<4>& AMul) const noexcept {
    SqrN(AOut, AIn, ACount);
    Self().Mul(AOut, AOut, AMul);
  }
  void Pow(TFe<4>& R, const TFe<4>& A, const TFe<4>& E) const noexcept { WindowPow(Self(), R, A, E); }

  // A⁻¹ (zero stays zero), Montgomery in and out: the plain inverse of A = a·2^256 is
  // a⁻¹·2^−256, which a Montgomery product with 2^768 brings to a⁻¹·2^256. Several times faster
  // than the exponentiations of the derived fields (InvFermat), whose chains of squarings wait
  // on each reduction in turn.
  void Inv(TFe<4>& R, const TFe<4>& A) const noexcept {
    TFe<4> Plain;
    FGcd.Invert(Plain, A);
    Self().Mul(R, Plain, R3);
    SecureZero(Plain.data(), sizeof Plain);
  }

private:
  TSafeGcd256 FGcd;
  TFe<4> R3{}; // 2^768 mod M

  const TSelf& Self() const noexcept { return static_cast<const TSelf&>(*this); }
};

// Arithmetic modulo p = 2^256 − 2^224 + 2^192 + 2^96 − 1 (FIPS 186-4 D.1.2.3), Montgomery form
// with R = 2^256 as in TMontField<4>, whose values it shares. −p⁻¹ ≡ 1 (mod 2^64), so each
// reduction step takes q = t₀ and adds q·p = q·2^96 + q·p₃·2^192 − q, which clears t₀: one
// multiplication per limb instead of four. AAdx: products in MULX/ADX code and the comb's table
// lookups in AVX2 code (chosen at run time for processors that have both).
template <bool AAdx> struct TP256Field : TMontField4<TP256Field<AAdx>> {
  static constexpr bool kFast = AAdx;
  static constexpr uint64_t kP3 = 0xFFFFFFFF00000001;
  static constexpr uint64_t kPrime[4] = {~uint64_t(0), 0x00000000FFFFFFFF, 0, kP3};

  // T (512 bits) · 2^−256 mod p, fully reduced.
  [[gnu::always_inline]] static void Reduce(TFe<4>& R, uint64_t* T) noexcept {
    uint64_t Top = 0;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      const uint64_t Q = T[I];
      u128 X = u128(T[I + 1]) + (Q << 32);
      T[I + 1] = uint64_t(X);
      X = u128(T[I + 2]) + (Q >> 32) + uint64_t(X >> 64);
      T[I + 2] = uint64_t(X);
      const u128 QP = u128(Q) * kP3;
      X = u128(T[I + 3]) + uint64_t(QP) + uint64_t(X >> 64);
      T[I + 3] = uint64_t(X);
      X = u128(T[I + 4]) + uint64_t(QP >> 64) + uint64_t(X >> 64) + Top;
      T[I + 4] = uint64_t(X);
      Top = uint64_t(X >> 64);
    }
    // The value T[4..7] + Top·2^256 is below 2p: subtract p once when it is not below p.
    TFe<4> Lo, D;
    uint64_t Borrow = 0;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      Lo[I] = T[I + 4];
      u128 X = u128(T[I + 4]) - kPrime[I] - Borrow;
      D[I] = uint64_t(X);
      Borrow = uint64_t(X >> 64) & 1;
    }
    Select(R, 0 - (Top | (Borrow ^ 1)), D, Lo);
  }

  [[gnu::always_inline]] void Add(TFe<4>& R, const TFe<4>& A, const TFe<4>& B) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    uint64_t S0 = A[0], S1 = A[1], S2 = A[2], S3 = A[3], D0, D1, D2, D3, C;
    // S = A + B with its carry C; D = S − p, kept unless that borrowed out of C.
    __asm__("xorl %k[c], %k[c]\n\t"
            "addq %[b0], %[s0]\n\tadcq %[b1], %[s1]\n\tadcq %[b2], %[s2]\n\tadcq %[b3], %[s3]\n\t"
            "adcq $0, %[c]\n\t"
            "movq %[s0], %[d0]\n\tmovq %[s1], %[d1]\n\tmovq %[s2], %[d2]\n\tmovq %[s3], %[d3]\n\t"
            "subq $-1, %[d0]\n\tsbbq %[p1], %[d1]\n\tsbbq $0, %[d2]\n\tsbbq %[p3], %[d3]\n\t"
            "sbbq $0, %[c]\n\t"
            "cmovcq %[s0], %[d0]\n\tcmovcq %[s1], %[d1]\n\tcmovcq %[s2], %[d2]\n\tcmovcq %[s3], %[d3]"
            : [s0] "+&r"(S0), [s1] "+&r"(S1), [s2] "+&r"(S2), [s3] "+&r"(S3), [d0] "=&r"(D0), [d1] "=&r"(D1),
              [d2] "=&r"(D2), [d3] "=&r"(D3), [c] "=&r"(C)
            : [b0] "rm"(B[0]), [b1] "rm"(B[1]), [b2] "rm"(B[2]), [b3] "rm"(B[3]), [p1] "rm"(kPrime[1]),
              [p3] "rm"(kP3)
            : "cc");
    R = {D0, D1, D2, D3};
#else
    uint64_t S[4], D[4], Carry = 0, Borrow = 0;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      u128 X = u128(A[I]) + B[I] + Carry;
      S[I] = uint64_t(X);
      Carry = uint64_t(X >> 64);
    }
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      u128 X = u128(S[I]) - kPrime[I] - Borrow;
      D[I] = uint64_t(X);
      Borrow = uint64_t(X >> 64) & 1;
    }
    const uint64_t Mask = 0 - (Carry | (Borrow ^ 1));
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) R[I] = (D[I] & Mask) | (S[I] & ~Mask);
#endif
  }

  [[gnu::always_inline]] void Sub(TFe<4>& R, const TFe<4>& A, const TFe<4>& B) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    uint64_t S0 = A[0], S1 = A[1], S2 = A[2], S3 = A[3], Mask, T1, T3;
    // A − B, then p masked by the borrow added back.
    __asm__("subq %[b0], %[s0]\n\tsbbq %[b1], %[s1]\n\tsbbq %[b2], %[s2]\n\tsbbq %[b3], %[s3]\n\t"
            "sbbq %[mask], %[mask]\n\t"
            "movl $0xFFFFFFFF, %k[t1]\n\tandq %[mask], %[t1]\n\t"
            "movabsq $0xFFFFFFFF00000001, %[t3]\n\tandq %[mask], %[t3]\n\t"
            "addq %[mask], %[s0]\n\tadcq %[t1], %[s1]\n\tadcq $0, %[s2]\n\tadcq %[t3], %[s3]"
            : [s0] "+&r"(S0), [s1] "+&r"(S1), [s2] "+&r"(S2), [s3] "+&r"(S3), [mask] "=&r"(Mask),
              [t1] "=&r"(T1), [t3] "=&r"(T3)
            : [b0] "rm"(B[0]), [b1] "rm"(B[1]), [b2] "rm"(B[2]), [b3] "rm"(B[3])
            : "cc");
    R = {S0, S1, S2, S3};
#else
    uint64_t D[4], Borrow = 0, Carry = 0;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      u128 X = u128(A[I]) - B[I] - Borrow;
      D[I] = uint64_t(X);
      Borrow = uint64_t(X >> 64) & 1;
    }
    const uint64_t Mask = 0 - Borrow;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      u128 X = u128(D[I]) + (kPrime[I] & Mask) + Carry;
      R[I] = uint64_t(X);
      Carry = uint64_t(X >> 64);
    }
#endif
  }

  void Mul(TFe<4>& R, const TFe<4>& A, const TFe<4>& B) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (AAdx) {
      P256MulAdx(R.data(), A.data(), B.data());
      return;
    }
    // The same steps as below in plain MUL/ADD/ADC (every x86-64 has them), one row of a·bᵢ
    // followed by one reduction step, ending in a subtraction of p kept or dropped by CMOV.
    const uint64_t* PA = A.data();
    const uint64_t* PB = B.data();
    __asm__ volatile("movabsq $0xFFFFFFFF00000001, %%r15\n\t"
                     "movq 0(%%rdi), %%rbx\n\t"
                     "movq 0(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "movq %%rax, %%r8\n\t"
                     "movq %%rdx, %%r9\n\t"
                     "movq 8(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r9\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r10\n\t"
                     "movq 16(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r10\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r11\n\t"
                     "movq 24(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r11\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r12\n\t"
                     "xorl %%r13d, %%r13d\n\t"
                     "movq %%r8, %%rax\n\t"
                     "mulq %%r15\n\t"
                     "movq %%r8, %%r14\n\t"
                     "shlq $32, %%r14\n\t"
                     "shrq $32, %%r8\n\t"
                     "addq %%r14, %%r9\n\t"
                     "adcq %%r8, %%r10\n\t"
                     "adcq %%rax, %%r11\n\t"
                     "adcq %%rdx, %%r12\n\t"
                     "adcq $0, %%r13\n\t"
                     "movq 8(%%rdi), %%rbx\n\t"
                     "xorl %%r8d, %%r8d\n\t"
                     "movq 0(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r9\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 8(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r10\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 16(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r11\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 24(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r12\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rdx, %%r13\n\t"
                     "adcq $0, %%r8\n\t"
                     "movq %%r9, %%rax\n\t"
                     "mulq %%r15\n\t"
                     "movq %%r9, %%r14\n\t"
                     "shlq $32, %%r14\n\t"
                     "shrq $32, %%r9\n\t"
                     "addq %%r14, %%r10\n\t"
                     "adcq %%r9, %%r11\n\t"
                     "adcq %%rax, %%r12\n\t"
                     "adcq %%rdx, %%r13\n\t"
                     "adcq $0, %%r8\n\t"
                     "movq 16(%%rdi), %%rbx\n\t"
                     "xorl %%r9d, %%r9d\n\t"
                     "movq 0(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r10\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 8(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r11\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 16(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r12\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 24(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r13\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rdx, %%r8\n\t"
                     "adcq $0, %%r9\n\t"
                     "movq %%r10, %%rax\n\t"
                     "mulq %%r15\n\t"
                     "movq %%r10, %%r14\n\t"
                     "shlq $32, %%r14\n\t"
                     "shrq $32, %%r10\n\t"
                     "addq %%r14, %%r11\n\t"
                     "adcq %%r10, %%r12\n\t"
                     "adcq %%rax, %%r13\n\t"
                     "adcq %%rdx, %%r8\n\t"
                     "adcq $0, %%r9\n\t"
                     "movq 24(%%rdi), %%rbx\n\t"
                     "xorl %%r10d, %%r10d\n\t"
                     "movq 0(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%rax, %%r11\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 8(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r12\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 16(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r13\n\t"
                     "adcq $0, %%rdx\n\t"
                     "movq %%rdx, %%r14\n\t"
                     "movq 24(%%rsi), %%rax\n\t"
                     "mulq %%rbx\n\t"
                     "addq %%r14, %%rax\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rax, %%r8\n\t"
                     "adcq $0, %%rdx\n\t"
                     "addq %%rdx, %%r9\n\t"
                     "adcq $0, %%r10\n\t"
                     "movq %%r11, %%rax\n\t"
                     "mulq %%r15\n\t"
                     "movq %%r11, %%r14\n\t"
                     "shlq $32, %%r14\n\t"
                     "shrq $32, %%r11\n\t"
                     "addq %%r14, %%r12\n\t"
                     "adcq %%r11, %%r13\n\t"
                     "adcq %%rax, %%r8\n\t"
                     "adcq %%rdx, %%r9\n\t"
                     "adcq $0, %%r10\n\t"
                     "movq %%r12, %%rax\n\t"
                     "movq %%r13, %%rdx\n\t"
                     "movq %%r8, %%rbx\n\t"
                     "movq %%r9, %%r14\n\t"
                     "movl $0xFFFFFFFF, %%edi\n\t"
                     "movabsq $0xFFFFFFFF00000001, %%rsi\n\t"
                     "subq $-1, %%rax\n\t"
                     "sbbq %%rdi, %%rdx\n\t"
                     "sbbq $0, %%rbx\n\t"
                     "sbbq %%rsi, %%r14\n\t"
                     "sbbq $0, %%r10\n\t"
                     "cmovcq %%r12, %%rax\n\t"
                     "cmovcq %%r13, %%rdx\n\t"
                     "cmovcq %%r8, %%rbx\n\t"
                     "cmovcq %%r9, %%r14\n\t"
                     "movq %%rax, 0(%%rcx)\n\t"
                     "movq %%rdx, 8(%%rcx)\n\t"
                     "movq %%rbx, 16(%%rcx)\n\t"
                     "movq %%r14, 24(%%rcx)\n\t"
                     : "+S"(PA), "+D"(PB)
                     : "c"(R.data())
                     : "rax", "rdx", "rbx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
                       "memory");
#else
    MulPortable(R, A, B);
#endif
  }

  static void MulPortable(TFe<4>& R, const TFe<4>& A, const TFe<4>& B) noexcept {
    uint64_t T[8] = {};
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      uint64_t C = 0;
#pragma GCC unroll 4
      for (size_t J = 0; J < 4; ++J) {
        u128 X = u128(A[J]) * B[I] + T[I + J] + C;
        T[I + J] = uint64_t(X);
        C = uint64_t(X >> 64);
      }
      T[I + 4] = C;
    }
    Reduce(R, T);
  }

  // The six cross products once, doubled, then the squares on the diagonal.
  void Sqr(TFe<4>& R, const TFe<4>& A) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (AAdx)
      P256SqrAdx(R.data(), A.data());
    else
      Mul(R, A, A); // as fast as a dedicated squaring in C
#else
    SqrPortable(R, A);
#endif
  }

  static void SqrPortable(TFe<4>& R, const TFe<4>& A) noexcept {
    uint64_t T[8] = {};
#pragma GCC unroll 4
    for (size_t I = 0; I < 3; ++I) {
      uint64_t C = 0;
#pragma GCC unroll 4
      for (size_t J = I + 1; J < 4; ++J) {
        u128 X = u128(A[J]) * A[I] + T[I + J] + C;
        T[I + J] = uint64_t(X);
        C = uint64_t(X >> 64);
      }
      T[I + 4] = C;
    }
    uint64_t Carry = 0;
#pragma GCC unroll 8
    for (size_t I = 0; I < 8; ++I) {
      const uint64_t V = T[I];
      T[I] = (V << 1) | Carry;
      Carry = V >> 63;
    }
    Carry = 0;
#pragma GCC unroll 4
    for (size_t I = 0; I < 4; ++I) {
      const u128 Sq = u128(A[I]) * A[I];
      u128 X = u128(T[2 * I]) + uint64_t(Sq) + Carry;
      T[2 * I] = uint64_t(X);
      X = u128(T[2 * I + 1]) + uint64_t(Sq >> 64) + uint64_t(X >> 64);
      T[2 * I + 1] = uint64_t(X);
      Carry = uint64_t(X >> 64);
    }
    Reduce(R, T);
  }

  // A^(p−2) by a fixed chain: p − 2 is, from the top, 32 ones, 31 zeros, a one, 96 zeros,
  // 94 ones, 0, 1. Built from Xk = A^(2^k − 1).
  void InvFermat(TFe<4>& R, const TFe<4>& A) const noexcept {
    TFe<4> X2, X4, X8, X16, X32, X30, T;
    auto SqrMul = [this](TFe<4>& AOut, const TFe<4>& AIn, int ACount, const TFe<4>& AMul) {
      this->SqrNMul(AOut, AIn, ACount, AMul);
    };
    SqrMul(X2, A, 1, A);
    SqrMul(X4, X2, 2, X2);
    SqrMul(X8, X4, 4, X4);
    SqrMul(X16, X8, 8, X8);
    SqrMul(X32, X16, 16, X16);
    SqrMul(X30, X16, 8, X8); // 2^24 − 1
    SqrMul(X30, X30, 4, X4); // 2^28 − 1
    SqrMul(X30, X30, 2, X2); // 2^30 − 1
    SqrMul(T, X32, 32, A);   // 32 ones, 31 zeros, 1
    SqrMul(T, T, 128, X32);  // 96 zeros, 32 ones
    SqrMul(T, T, 32, X32);
    SqrMul(T, T, 30, X30);
    SqrMul(T, T, 2, A);
    R = T; // R may be A
  }
};

// Arithmetic modulo the P-256 group order n (the scalars of ECDSA), Montgomery form with
// R = 2^256; AAdx as for the field.
template <bool AAdx> struct TP256Order : TMontField4<TP256Order<AAdx>> {
  void Mul(TFe<4>& R, const TFe<4>& A, const TFe<4>& B) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (AAdx) {
      P256OrderMulAdx(R.data(), A.data(), B.data());
      return;
    }
#endif
    TMontField<4>::Mul(R, A, B);
  }
  void Sqr(TFe<4>& R, const TFe<4>& A) const noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (AAdx) {
      P256OrderSqrAdx(R.data(), A.data());
      return;
    }
#endif
    Mul(R, A, A);
  }

  // A^(n−2) = A⁻¹ (zero stays zero) by a fixed chain: the upper half of n − 2 is 32 ones,
  // 32 zeros and 64 ones; the lower half goes by 4-bit windows. The exponent is public, the
  // steps are the same for every A.
  void InvFermat(TFe<4>& R, const TFe<4>& A) const noexcept {
    TFe<4> Powers[16], X2, X4, X8, X16, X32, T;
    this->SqrNMul(X2, A, 1, A);
    this->SqrNMul(X4, X2, 2, X2);
    this->SqrNMul(X8, X4, 4, X4);
    this->SqrNMul(X16, X8, 8, X8);
    this->SqrNMul(X32, X16, 16, X16);
    this->SqrNMul(T, X32, 64, X32);
    this->SqrNMul(T, T, 32, X32);
    Powers[1] = A;
    for (size_t I = 2; I < 16; ++I) Mul(Powers[I], Powers[I - 1], A);
    const uint64_t Low[2] = {this->M[0] - 2, this->M[1]}; // n is odd and n₀ > 2: no borrow
    for (int W = 31; W >= 0; --W) {
      const unsigned Digit = unsigned(Low[W / 16] >> (4 * (W % 16))) & 15;
      this->SqrN(T, T, 4);
      if (Digit) Mul(T, T, Powers[Digit]);
    }
    R = T;
  }
};

// Hex text → limbs (curve constants).
template <size_t N> TFe<N> FeFromHex(std::string_view AHex) {
  TFe<N> R{};
  size_t Bit = 0;
  for (size_t I = AHex.size(); I-- > 0; Bit += 4) {
    char C = AHex[I];
    uint64_t V = C <= '9' ? uint64_t(C - '0') : uint64_t(C - 'A' + 10);
    R[Bit / 64] |= V << (Bit % 64);
  }
  return R;
}

} // namespace

namespace internal {

namespace {
template <class TField> const TField& P256Instance(bool AOrder) {
  static const TField Field = [] {
    TField F;
    F.Init(FeFromHex<4>("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF"));
    return F;
  }();
  static const TField Order = [] {
    TField F;
    F.Init(FeFromHex<4>("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"));
    return F;
  }();
  return AOrder ? Order : Field;
}

TFe<4> Limbs(const uint64_t* A) { return {A[0], A[1], A[2], A[3]}; }
} // namespace

void ForceP256FastCode() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  GForceP256FastCode = true;
#endif
}

bool P256KernelAvailable(int AKernel) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  return AKernel == 0 || AKernel == 1 || (AKernel == 2 && HasP256FastCode());
#else
  return AKernel == 0;
#endif
}

void P256MontMul(int AKernel, bool AOrder, uint64_t* R, const uint64_t* A, const uint64_t* B) {
  TFe<4> Out;
  if (AKernel == 2 && AOrder)
    P256Instance<TP256Order<true>>(true).Mul(Out, Limbs(A), Limbs(B));
  else if (AKernel == 2)
    P256Instance<TP256Field<true>>(false).Mul(Out, Limbs(A), Limbs(B));
  else if (AOrder)
    P256Instance<TMontField<4>>(true).Mul(Out, Limbs(A), Limbs(B));
  else if (AKernel == 1)
    P256Instance<TP256Field<false>>(false).Mul(Out, Limbs(A), Limbs(B));
  else
    TP256Field<false>::MulPortable(Out, Limbs(A), Limbs(B));
  std::copy(Out.begin(), Out.end(), R);
}

void P256MontSqr(int AKernel, bool AOrder, uint64_t* R, const uint64_t* A) {
  TFe<4> Out;
  if (AKernel == 2 && AOrder)
    P256Instance<TP256Order<true>>(true).Sqr(Out, Limbs(A));
  else if (AOrder)
    P256Instance<TMontField<4>>(true).Sqr(Out, Limbs(A));
  else if (AKernel == 2)
    P256Instance<TP256Field<true>>(false).Sqr(Out, Limbs(A));
  else if (AKernel == 1)
    P256Instance<TP256Field<false>>(false).Sqr(Out, Limbs(A));
  else
    TP256Field<false>::SqrPortable(Out, Limbs(A));
  std::copy(Out.begin(), Out.end(), R);
}

void P256MontInv(int AKernel, bool AOrder, bool AFermat, uint64_t* R, const uint64_t* A) {
  auto Run = [&](const auto& AField) {
    TFe<4> Out;
    if (AFermat)
      AField.InvFermat(Out, Limbs(A));
    else
      AField.Inv(Out, Limbs(A));
    std::copy(Out.begin(), Out.end(), R);
  };
  if (AKernel == 2 && AOrder)
    Run(P256Instance<TP256Order<true>>(true));
  else if (AKernel == 2)
    Run(P256Instance<TP256Field<true>>(false));
  else if (AOrder)
    Run(P256Instance<TP256Order<false>>(true));
  else
    Run(P256Instance<TP256Field<false>>(false));
}

} // namespace internal

namespace {

struct TCurveParams {
  std::string_view Name, P, A, B, Gx, Gy, N;
};

// AComb: k·G from a table of affine multiples of G with signed 7-bit windows; verification from
// tables with signed 9-bit windows, of G and, for the signer's own key, of Q (see VerifyOwn);
// otherwise 4-bit windows of projective multiples. The comb needs a = −3. TScalar: the
// arithmetic modulo n.
template <size_t N, class TField = TMontField<N>, bool AComb = false, class TScalar = TMontField<N>>
class TCurveImpl final : public TOmECCurveOps {
  struct TPoint {
    TFe<N> X, Y, Z;
  };
  // For P-256 an entry is one cache line.
  struct alignas(N == 4 ? 64 : alignof(TFe<N>)) TAffine {
    TFe<N> X, Y;
  };
  using TCombTable = std::vector<TAffine>;

public:
  explicit TCurveImpl(const TCurveParams& AP) {
    FField.Init(FeFromHex<N>(AP.P));
    FScalar.Init(FeFromHex<N>(AP.N));
    FFieldBytes = (AP.P.size() + 1) / 2;
    {
      // Exact bit length of n from its leading hex digit.
      char C = AP.N[0];
      int V = C <= '9' ? C - '0' : C - 'A' + 10;
      int Lead = 0;
      while (V) {
        ++Lead;
        V >>= 1;
      }
      FOrderBits = int(4 * (AP.N.size() - 1)) + Lead;
    }
    FOrderBytes = size_t(FOrderBits + 7) / 8;
    FField.ToMont(FA, FeFromHex<N>(AP.A));
    FField.ToMont(FB, FeFromHex<N>(AP.B));
    FField.Add(FB3, FB, FB);
    FField.Add(FB3, FB3, FB);
    TFe<N> Three{}, MinusThree;
    Three[0] = 3;
    FField.ToMont(Three, Three);
    FField.Sub(MinusThree, TFe<N>{}, Three);
    FAIsMinus3 = FA == MinusThree;
    FField.ToMont(FG.X, FeFromHex<N>(AP.Gx));
    FField.ToMont(FG.Y, FeFromHex<N>(AP.Gy));
    FG.Z = FField.One;
    // Windows of the blinded scalar k + ρ·n (ρ of 64 bits).
    FWindows = (size_t(FOrderBits) + 64 + 3) / 4;
    FSecretWindows = CombWindows(size_t(FOrderBits) + 64, kCombBits);
    FPublicWindows = CombWindows(size_t(FOrderBits), kPublicCombBits);
  }

  size_t FieldBytes() const noexcept override { return FFieldBytes; }
  size_t OrderBytes() const noexcept override { return FOrderBytes; }
  int OrderBits() const noexcept override { return FOrderBits; }

  TBytes DecodePoint(TByteSpan APoint) const override {
    TPoint P;
    if (!Decode(APoint, P)) return {};
    return EncodeAffine(P.X, P.Y);
  }

  bool IsValidPrivate(TByteSpan AD) const override {
    TFe<N> D;
    if (!LoadFe(D, AD)) return false;
    return (LessThan(D, FScalar.M) & (IsZeroFe(D) ^ 1)) != 0;
  }

  TBytes PublicFromPrivate(TByteSpan AD) const override {
    TFe<N> D;
    if (!LoadFe(D, AD) || !IsValidPrivate(AD)) throw EFerrotypeError("Invalid EC private key");
    TPoint Q;
    BaseMul(Q, D);
    TFe<N> X, Y;
    ToAffine(Q, X, Y);
    SecureZero(D.data(), sizeof D);
    return EncodeAffine(X, Y);
  }

  // bits2int (RFC 6979 §2.3.2), then optionally reduced mod n: bits2octets (§2.3.4).
  TBytes Bits2Octets(TByteSpan AData, bool AReduce) const override {
    TFe<N> V;
    Bits2Int(V, AData);
    if (AReduce) FScalar.ReduceOnce(V, V);
    return StoreFe(V, FOrderBytes);
  }

  TBytes Int2Octets(TByteSpan AData) const override {
    TFe<N> V;
    LoadFe(V, AData);
    TBytes Out = StoreFe(V, FOrderBytes);
    SecureZero(V.data(), sizeof V);
    return Out;
  }

  bool SignWithNonce(TByteSpan AD, TByteSpan ADigest, TByteSpan AK, TBytes& R, TBytes& S, TBytes* AInverseS,
                     TByteSpan ABlinding) const override {
    TBytes Drawn;
    if (ABlinding.size() != BlindingBytes()) {
      Drawn = TOmRandom::Default().Generate(BlindingBytes());
      ABlinding = Drawn;
    }
    TFe<N> D, K, E;
    LoadFe(D, AD);
    LoadFe(K, AK);
    Bits2Int(E, ADigest);
    FScalar.ReduceOnce(E, E);
    // R = k·G with the scalar blinded; r = x(R) mod n.
    TPoint P;
    BaseMul(P, K, true, ABlinding.subspan(FOrderBytes));
    TFe<N> X, Y, RN;
    ToAffine(P, X, Y);
    FField.FromMont(X, X);
    FScalar.ReduceOnce(RN, X);
    // s = k⁻¹·(e + r·d) mod n. One inversion serves k⁻¹ and s⁻¹ = k·(e + r·d)⁻¹ (Montgomery's
    // trick), and what it exponentiates is k·b·(e + r·d) with a random b rather than k itself.
    TFe<N> KM, DM, RM, EM, BM, T, KB, KBT, S0, W;
    TFe<N> Blind = RandomScalar(ABlinding.first(FOrderBytes));
    FScalar.ToMont(KM, K);
    FScalar.ToMont(BM, Blind);
    FScalar.ToMont(DM, D);
    FScalar.ToMont(RM, RN);
    FScalar.ToMont(EM, E);
    FScalar.Mul(T, RM, DM);
    FScalar.Add(T, T, EM);   // e + r·d
    FScalar.Mul(KB, KM, BM); // k·b
    FScalar.Mul(KBT, KB, T);
    FScalar.Inv(KBT, KBT);    // (k·b·(e + r·d))⁻¹
    FScalar.Mul(S0, KBT, BM); // (k·(e + r·d))⁻¹
    FScalar.Mul(S0, S0, T);
    FScalar.Mul(S0, S0, T); // k⁻¹·(e + r·d)
    FScalar.FromMont(S0, S0);
    FScalar.Mul(W, KBT, KB);
    FScalar.Mul(W, W, K); // k²·b·(k·b·(e + r·d))⁻¹ = k·(e + r·d)⁻¹, plain
    bool Ok = (IsZeroFe(RN) | IsZeroFe(S0)) == 0;
    R = StoreFe(RN, FOrderBytes);
    S = StoreFe(S0, FOrderBytes);
    if (AInverseS) *AInverseS = StoreFe(W, FOrderBytes);
    for (auto* V : {&D, &K, &KM, &DM, &T, &Blind, &BM, &KB, &KBT, &W}) SecureZero(V->data(), sizeof *V);
    SecureZero(Drawn);
    return Ok;
  }

  bool VerifyRaw(TByteSpan AQ, TByteSpan ADigest, TByteSpan AR, TByteSpan AS) const override {
    return VerifyWith(AQ, ADigest, AR, AS, {}, nullptr);
  }

  // The signer checks its own signatures with the same Q again and again: after the second
  // check with a Q its table of multiples is kept, and u2·Q costs what u1·G does.
  bool VerifyOwn(TByteSpan AQ, TByteSpan ADigest, TByteSpan AR, TByteSpan AS,
                 TByteSpan AInverseS) const override {
    std::shared_ptr<const TCombTable> Table;
    if constexpr (AComb) {
      TPoint Q;
      if (!Decode(AQ, Q)) return false;
      Table = OwnTable(AQ, Q);
    }
    return VerifyWith(AQ, ADigest, AR, AS, AInverseS, Table.get());
  }

private:
  TField FField;
  TScalar FScalar;
  TFe<N> FA{}, FB{}, FB3{};
  bool FAIsMinus3 = false;
  TPoint FG{};
  size_t FFieldBytes = 0, FOrderBytes = 0, FWindows = 0;
  int FOrderBits = 0;
  mutable std::once_flag FTableOnce;
  mutable std::vector<TPoint> FTable; // FTable[16·i + j] = j·16^i·G

  // Signed w-bit windows: a row of the comb holds j·2^(w·i)·B for j = 1…2^(w−1). Secret scalars
  // take 7-bit windows, whose rows are read whole (64 entries); public ones wider windows
  // (fewer additions, each reading one entry).
  static constexpr size_t kCombBits = 7, kCombRow = 64, kPublicCombBits = 9;
  static constexpr size_t CombRow(size_t AWidth) { return size_t(1) << (AWidth - 1); }
  // Windows for a scalar of ABits bits; the top bit of the last window stays clear (see
  // CombDigit).
  static constexpr size_t CombWindows(size_t ABits, size_t AWidth) {
    return (ABits + 1 + AWidth - 1) / AWidth;
  }
  // For a blinded scalar (below 2^(bits(n)+64)) and for a public one below n.
  size_t FSecretWindows = 0, FPublicWindows = 0;
  mutable std::once_flag FCombOnce, FPublicCombOnce;
  mutable TCombTable FComb, FPublicComb;
  struct TOwnKey {
    TBytes Q;
    std::shared_ptr<const TCombTable> Table;
  };
  static constexpr size_t kOwnKeys = 4;
  mutable std::mutex FOwnMutex;
  mutable std::vector<TOwnKey> FOwnKeys; // most recently used first

  // AInverseS: s⁻¹ from the signer, checked here, or empty to compute it.
  bool VerifyWith(TByteSpan AQ, TByteSpan ADigest, TByteSpan AR, TByteSpan AS, TByteSpan AInverseS,
                  const TCombTable* AQTable) const {
    TPoint Q;
    TFe<N> R, S, E;
    if (!Decode(AQ, Q) || !LoadFe(R, AR) || !LoadFe(S, AS)) return false;
    if (IsZeroFe(R) || IsZeroFe(S) || !LessThan(R, FScalar.M) || !LessThan(S, FScalar.M)) return false;
    Bits2Int(E, ADigest);
    FScalar.ReduceOnce(E, E);
    TFe<N> W, U1, U2, T;
    FScalar.ToMont(T, S);
    if (AInverseS.empty()) {
      FScalar.Inv(W, T);
    } else {
      TFe<N> Unit{}, Product;
      Unit[0] = 1;
      if (!LoadFe(W, AInverseS) || !LessThan(W, FScalar.M)) return false;
      FScalar.Mul(Product, T, W);
      if (Product != Unit) return false;
      FScalar.ToMont(W, W);
    }
    FScalar.ToMont(T, E);
    FScalar.Mul(U1, T, W);
    FScalar.FromMont(U1, U1);
    FScalar.ToMont(T, R);
    FScalar.Mul(U2, T, W);
    FScalar.FromMont(U2, U2);
    TPoint Sum, P2;
    if constexpr (AComb) {
      Sum = TPoint{FField.One, FField.One, TFe<N>{}};
      // The tables are large and seldom all in cache: ask for every entry first, so that the
      // misses overlap instead of each stalling its addition.
      const TCombTable& GPublic = GPublicTable();
      CombPublic(GPublic, U1, nullptr);
      if (AQTable) CombPublic(*AQTable, U2, nullptr);
      CombPublic(GPublic, U1, &Sum);
      if (AQTable)
        CombPublic(*AQTable, U2, &Sum);
      else
        JMulAdd(Sum, Q, U2);
      return JXMatches(Sum, R);
    } else {
      TPoint P1;
      BaseMul(P1, U1, false);
      PointMul(P2, Q, U2);
      Add(Sum, P1, P2);
    }
    return XMatches(Sum, R);
  }

  // Whether x(P) mod n = r, without leaving projective coordinates: x(P) = X/Z is below p < 2n,
  // so it is r or r + n, and X = r·Z or X = (r + n)·Z tells which.
  bool XMatches(const TPoint& P, const TFe<N>& R) const {
    if (IsZeroFe(P.Z)) return false;
    TFe<N> RM, T;
    FField.ToMont(RM, R);
    FField.Mul(T, RM, P.Z);
    if (T == P.X) return true;
    TFe<N> RN;
    uint64_t Carry = 0;
    for (size_t I = 0; I < N; ++I) {
      u128 X = u128(R[I]) + FScalar.M[I] + Carry;
      RN[I] = uint64_t(X);
      Carry = uint64_t(X >> 64);
    }
    if (Carry || !LessThan(RN, FField.M)) return false;
    FField.ToMont(RM, RN);
    FField.Mul(T, RM, P.Z);
    return T == P.X;
  }

  // The comb table of the public point Q once it has been seen twice; null before.
  std::shared_ptr<const TCombTable> OwnTable(TByteSpan AQ, const TPoint& Q) const {
    std::lock_guard<std::mutex> Lock(FOwnMutex);
    auto It =
        std::find_if(FOwnKeys.begin(), FOwnKeys.end(), [&](const TOwnKey& K) { return EqualBytes(K.Q, AQ); });
    if (It == FOwnKeys.end()) {
      FOwnKeys.insert(FOwnKeys.begin(), TOwnKey{TBytes(AQ.begin(), AQ.end()), nullptr});
      if (FOwnKeys.size() > kOwnKeys) FOwnKeys.pop_back();
      return nullptr;
    }
    if (!It->Table)
      It->Table = std::make_shared<const TCombTable>(BuildComb(Q, FPublicWindows, kPublicCombBits));
    std::rotate(FOwnKeys.begin(), It, It + 1);
    return FOwnKeys.front().Table;
  }

  // Rows of j·2^(7w)·B, made affine with one inversion for the whole table (Montgomery's trick).
  TCombTable BuildComb(const TPoint& B, size_t AWindows, size_t AWidth) const {
    const size_t RowSize = CombRow(AWidth), Count = RowSize * AWindows;
    std::vector<TPoint> Points(Count);
    TPoint Base = B;
    for (size_t W = 0; W < AWindows; ++W) {
      TPoint* Row = &Points[RowSize * W];
      Row[0] = Base;
      for (size_t J = 1; J < RowSize; ++J) Add(Row[J], Row[J - 1], Base);
      Double(Base, Row[RowSize - 1]);
    }
    std::vector<TFe<N>> Prefix(Count);
    TFe<N> Acc = FField.One, ZInv;
    for (size_t I = 0; I < Count; ++I) {
      Prefix[I] = Acc;
      FField.Mul(Acc, Acc, Points[I].Z);
    }
    FField.Inv(Acc, Acc);
    TCombTable Out(Count);
    for (size_t I = Count; I-- > 0;) {
      FField.Mul(ZInv, Acc, Prefix[I]);
      FField.Mul(Acc, Acc, Points[I].Z);
      FField.Mul(Out[I].X, Points[I].X, ZInv);
      FField.Mul(Out[I].Y, Points[I].Y, ZInv);
    }
    return Out;
  }

  const TCombTable& GTable() const {
    std::call_once(FCombOnce, [this] { FComb = BuildComb(FG, FSecretWindows, kCombBits); });
    return FComb;
  }

  const TCombTable& GPublicTable() const {
    std::call_once(FPublicCombOnce, [this] { FPublicComb = BuildComb(FG, FPublicWindows, kPublicCombBits); });
    return FPublicComb;
  }

  // Window W of the scalar K (ALimbs limbs) as a signed digit (Booth recoding): the w bits from
  // w·W, less 2^w when the top one is set, plus the top bit of the window below. The digits lie
  // in [−2^(w−1), 2^(w−1)] and Σ d_W·2^(w·W) = K while the top bit of the last window is clear.
  static int64_t CombDigit(const uint64_t* K, size_t ALimbs, size_t W, size_t AWidth = kCombBits) {
    auto BitsAt = [&](size_t ABit) {
      const size_t L = ABit / 64, S = ABit % 64;
      uint64_t V = L < ALimbs ? K[L] >> S : 0;
      if (S > 64 - AWidth && L + 1 < ALimbs) V |= K[L + 1] << (64 - S);
      return V;
    };
    const uint64_t V = BitsAt(AWidth * W) & ((uint64_t(1) << AWidth) - 1);
    const uint64_t Below = W ? BitsAt(AWidth * W - 1) & 1 : 0;
    return int64_t(V + Below) - int64_t((V >> (AWidth - 1)) << AWidth);
  }

  // Reads all 64 entries of a row and keeps entry AIndex − 1 through masks; zeros for AIndex 0.
  static void LookUpAffine(TAffine& R, const TAffine* ARow, uint64_t AIndex) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (TField::kFast) {
      LookUp64Avx2(&R, ARow, kCombRow, AIndex);
      return;
    }
#endif
#if defined(__SSE2__)
    if constexpr (N == 4) {
      // Four 16-octet lanes per entry; the mask comes from a lane-wise comparison of the index.
      static_assert(sizeof(TAffine) == 64);
      const __m128i Want = _mm_set1_epi32(int(AIndex));
      __m128i Index = _mm_set1_epi32(1), Acc0 = _mm_setzero_si128(), Acc1 = Acc0, Acc2 = Acc0, Acc3 = Acc0;
      for (size_t J = 0; J < kCombRow; ++J) {
        const __m128i Mask = _mm_cmpeq_epi32(Index, Want);
        const auto* E = reinterpret_cast<const __m128i*>(&ARow[J]);
        Acc0 = _mm_or_si128(Acc0, _mm_and_si128(Mask, _mm_loadu_si128(E)));
        Acc1 = _mm_or_si128(Acc1, _mm_and_si128(Mask, _mm_loadu_si128(E + 1)));
        Acc2 = _mm_or_si128(Acc2, _mm_and_si128(Mask, _mm_loadu_si128(E + 2)));
        Acc3 = _mm_or_si128(Acc3, _mm_and_si128(Mask, _mm_loadu_si128(E + 3)));
        Index = _mm_add_epi32(Index, _mm_set1_epi32(1));
      }
      auto* Out = reinterpret_cast<__m128i*>(&R);
      _mm_storeu_si128(Out, Acc0);
      _mm_storeu_si128(Out + 1, Acc1);
      _mm_storeu_si128(Out + 2, Acc2);
      _mm_storeu_si128(Out + 3, Acc3);
      return;
    }
#endif
    R = TAffine{};
    for (uint64_t J = 0; J < kCombRow; ++J) {
      const uint64_t Mask = MaskIsZero((J + 1) ^ AIndex);
#pragma GCC unroll 16
      for (size_t I = 0; I < N; ++I) {
        R.X[I] |= ARow[J].X[I] & Mask;
        R.Y[I] |= ARow[J].Y[I] & Mask;
      }
    }
  }

  // k·G for a secret k of ALimbs limbs below 2^(bits(n)+64), in projective coordinates: one
  // lookup over a whole row and one branch-free Jacobian mixed addition per window, the sign
  // applied and a zero digit skipped by masks.
  void CombMulSecret(TPoint& R, const uint64_t* K, size_t ALimbs) const {
    const TAffine* Table = GTable().data();
    TPoint Acc = Infinity(), Sum;
    TAffine Entry;
    TFe<N> NegY;
    for (size_t W = 0; W < FSecretWindows; ++W) {
      const int64_t D = CombDigit(K, ALimbs, W);
      const uint64_t Negative = uint64_t(D >> 63);
      const uint64_t Index = (uint64_t(D) ^ Negative) - Negative;
      LookUpAffine(Entry, Table + kCombRow * W, Index);
      FField.Sub(NegY, TFe<N>{}, Entry.Y);
      Select(Entry.Y, Negative, NegY, Entry.Y);
      JAddAffineSecret(Sum, Acc, Entry);
      const uint64_t Keep = MaskIsZero(Index);
      Select(Acc.X, Keep, Acc.X, Sum.X);
      Select(Acc.Y, Keep, Acc.Y, Sum.Y);
      Select(Acc.Z, Keep, Acc.Z, Sum.Z);
    }
    // Jacobian (X/Z², Y/Z³) to the projective form of the other paths: (X·Z, Y, Z³).
    TFe<N> ZZ;
    FField.Sqr(ZZ, Acc.Z);
    FField.Mul(R.X, Acc.X, Acc.Z);
    R.Y = Acc.Y;
    FField.Mul(R.Z, ZZ, Acc.Z);
    SecureZero(&Entry, sizeof Entry);
    SecureZero(&Sum, sizeof Sum);
    SecureZero(&Acc, sizeof Acc);
  }

  // R = P + Q for a Jacobian P and an affine Q, branch-free (madd-2007-bl: 7M + 4S). P at infinity
  // (Z = 0) gives Q through a mask, and P = −Q gives Z = 0, infinity. P = Q, which would need a
  // doubling, does not arise in the comb: the partial sum and the next entry are multiples of G
  // whose scalars differ by less than n while the windows stay below bit 252, and beyond it (the
  // blinded scalar's top windows) only a coincidence modulo n of probability about 2^−240 makes
  // them equal, a result that the signature's own check would then refuse.
  void JAddAffineSecret(TPoint& R, const TPoint& P, const TAffine& Q) const {
    const auto& F = FField;
    TFe<N> Z1Z1, U2, S2, H, HH, I, J, Rr, V, T;
    TPoint Out;
    F.Sqr(Z1Z1, P.Z);
    F.Mul(U2, Q.X, Z1Z1);
    F.Mul(S2, Q.Y, P.Z);
    F.Mul(S2, S2, Z1Z1);
    F.Sub(H, U2, P.X);
    F.Sqr(HH, H);
    F.Add(I, HH, HH);
    F.Add(I, I, I);
    F.Mul(J, H, I);
    F.Sub(Rr, S2, P.Y);
    F.Add(Rr, Rr, Rr);
    F.Mul(V, P.X, I);
    F.Mul(T, P.Y, J);
    F.Add(T, T, T);
    JAddTail(Out.X, Out.Y, Rr, J, V, T);
    F.Add(T, P.Z, H);
    F.Sqr(T, T);
    F.Sub(T, T, Z1Z1);
    F.Sub(Out.Z, T, HH);
    const uint64_t AtInfinity = 0 - IsZeroFe(P.Z);
    Select(R.X, AtInfinity, Q.X, Out.X);
    Select(R.Y, AtInfinity, Q.Y, Out.Y);
    Select(R.Z, AtInfinity, F.One, Out.Z);
  }

  // *AAcc += k·B (Jacobian) for a public k below n and the comb table of B, variable time; without
  // AAcc, only a prefetch of the entries that this will read.
  void CombPublic(const TCombTable& ATable, const TFe<N>& K, TPoint* AAcc) const {
    for (size_t W = 0; W < FPublicWindows; ++W) {
      const int64_t D = CombDigit(K.data(), N, W, kPublicCombBits);
      if (D == 0) continue;
      const TAffine* Entry = &ATable[CombRow(kPublicCombBits) * W + size_t(D < 0 ? -D : D) - 1];
      if (!AAcc) {
        __builtin_prefetch(Entry);
        continue;
      }
      TAffine Signed = *Entry;
      if (D < 0) FField.Sub(Signed.Y, TFe<N>{}, Signed.Y);
      JAddAffine(*AAcc, *AAcc, Signed);
    }
  }

  // Verification handles public values only, so it may take the faster Jacobian formulas
  // (x = X/Z², y = Y/Z³, Z = 0 for infinity) and settle their exceptional cases by branches.

  // dbl-2001-b (a = −3): 3M + 5S.
  void JDouble(TPoint& R, const TPoint& P) const {
    const auto& F = FField;
    TFe<N> Delta, Gamma, Beta, Alpha, T, U;
    F.Sqr(Delta, P.Z);
    F.Sqr(Gamma, P.Y);
    F.Mul(Beta, P.X, Gamma);
    F.Sub(T, P.X, Delta);
    F.Add(U, P.X, Delta);
    F.Mul(T, T, U);
    F.Add(Alpha, T, T);
    F.Add(Alpha, Alpha, T);
    F.Add(T, P.Y, P.Z);
    F.Sqr(T, T);
    F.Sub(T, T, Gamma);
    F.Sub(R.Z, T, Delta);
    F.Add(Beta, Beta, Beta);
    F.Add(Beta, Beta, Beta);
    F.Sqr(T, Alpha);
    F.Add(U, Beta, Beta);
    F.Sub(R.X, T, U);
    F.Sub(T, Beta, R.X);
    F.Mul(T, Alpha, T);
    F.Sqr(U, Gamma);
    F.Add(U, U, U);
    F.Add(U, U, U);
    F.Add(U, U, U);
    F.Sub(R.Y, T, U);
  }

  // R = P + Q from U1 = X1·Z2², U2 = X2·Z1², S1 = Y1·Z2³, S2 = Y2·Z1³ and AZ = Z1·Z2
  // (add-2007-bl); P doubled when it equals Q.
  void JAddFinish(TPoint& R, const TPoint& P, const TFe<N>& U1, const TFe<N>& U2, const TFe<N>& S1,
                  const TFe<N>& S2, const TFe<N>& AZ) const {
    const auto& F = FField;
    TFe<N> H, Rr, HH, HHH, V, T;
    F.Sub(H, U2, U1);
    F.Sub(Rr, S2, S1);
    if (IsZeroFe(H)) {
      if (IsZeroFe(Rr))
        JDouble(R, P);
      else
        R = TPoint{FField.One, FField.One, TFe<N>{}};
      return;
    }
    F.Sqr(HH, H);
    F.Mul(HHH, H, HH);
    F.Mul(V, U1, HH);
    F.Mul(R.Z, AZ, H);
    F.Mul(T, S1, HHH);
    JAddTail(R.X, R.Y, Rr, HHH, V, T);
  }

  // The common end of the Jacobian additions: X3 = r² − A − 2V, Y3 = r·(V − X3) − AB.
  void JAddTail(TFe<N>& X3, TFe<N>& Y3, const TFe<N>& Rr, const TFe<N>& A, const TFe<N>& V,
                const TFe<N>& AB) const {
    const auto& F = FField;
    TFe<N> T;
    F.Sqr(T, Rr);
    F.Sub(T, T, A);
    F.Sub(T, T, V);
    F.Sub(X3, T, V);
    F.Sub(T, V, X3);
    F.Mul(T, Rr, T);
    F.Sub(Y3, T, AB);
  }

  // R = P + Q, Q affine (madd): 8M + 3S.
  void JAddAffine(TPoint& R, const TPoint& P, const TAffine& Q) const {
    if (IsZeroFe(P.Z)) {
      R = TPoint{Q.X, Q.Y, FField.One};
      return;
    }
    const auto& F = FField;
    TFe<N> Z1Z1, U2, S2;
    F.Sqr(Z1Z1, P.Z);
    F.Mul(U2, Q.X, Z1Z1);
    F.Mul(S2, Q.Y, P.Z);
    F.Mul(S2, S2, Z1Z1);
    const TPoint Old = P;
    JAddFinish(R, Old, Old.X, U2, Old.Y, S2, Old.Z);
  }

  // R = P + Q, both Jacobian: 12M + 4S.
  void JAdd(TPoint& R, const TPoint& P, const TPoint& Q) const {
    if (IsZeroFe(P.Z)) {
      R = Q;
      return;
    }
    if (IsZeroFe(Q.Z)) {
      R = P;
      return;
    }
    const auto& F = FField;
    TFe<N> Z1Z1, Z2Z2, U1, U2, S1, S2, Z;
    F.Sqr(Z1Z1, P.Z);
    F.Sqr(Z2Z2, Q.Z);
    F.Mul(U1, P.X, Z2Z2);
    F.Mul(U2, Q.X, Z1Z1);
    F.Mul(S1, P.Y, Q.Z);
    F.Mul(S1, S1, Z2Z2);
    F.Mul(S2, Q.Y, P.Z);
    F.Mul(S2, S2, Z1Z1);
    F.Mul(Z, P.Z, Q.Z);
    const TPoint Old = P;
    JAddFinish(R, Old, U1, U2, S1, S2, Z);
  }

  // Width-5 NAF of a public K: digits odd in [−15, 15] or zero, least significant first.
  static void WidthFiveNAF(std::array<int8_t, 64 * N + 1>& ADigits, const TFe<N>& K) {
    std::array<uint64_t, N + 1> V{};
    std::copy(K.begin(), K.end(), V.begin());
    for (auto& D : ADigits) {
      int Digit = 0;
      if (V[0] & 1) {
        Digit = int(V[0] & 31);
        if (Digit >= 16) Digit -= 32;
        // V −= Digit, which clears the low five bits.
        uint64_t Carry = Digit < 0 ? uint64_t(-Digit) : 0, Borrow = Digit > 0 ? uint64_t(Digit) : 0;
        for (auto& L : V) {
          const uint64_t Old = L;
          L = Old + Carry - Borrow;
          Carry = Carry && L < Old ? 1 : 0;
          Borrow = Borrow && L > Old ? 1 : 0;
        }
      }
      D = int8_t(Digit);
      for (size_t I = 0; I < N; ++I) V[I] = (V[I] >> 1) | (V[I + 1] << 63);
      V[N] >>= 1;
    }
  }

  // Acc += k·Q for a public k (Q with Z = 1): width-5 NAF over the odd multiples Q … 15Q.
  void JMulAdd(TPoint& Acc, const TPoint& Q, const TFe<N>& K) const {
    std::array<int8_t, 64 * N + 1> Digits;
    WidthFiveNAF(Digits, K);
    TPoint Odd[8], Twice;
    Odd[0] = Q;
    JDouble(Twice, Q);
    for (size_t I = 1; I < 8; ++I) JAdd(Odd[I], Odd[I - 1], Twice);
    TPoint Sum{FField.One, FField.One, TFe<N>{}}, Entry;
    for (size_t I = Digits.size(); I-- > 0;) {
      if (!IsZeroFe(Sum.Z)) JDouble(Sum, Sum);
      const int D = Digits[I];
      if (D == 0) continue;
      Entry = Odd[size_t(D < 0 ? -D : D) / 2];
      if (D < 0) FField.Sub(Entry.Y, TFe<N>{}, Entry.Y);
      JAdd(Sum, Sum, Entry);
    }
    JAdd(Acc, Acc, Sum);
  }

  // Whether x(P) mod n = r for a Jacobian P: x(P) = X/Z² is below p < 2n, so it is r or r + n,
  // and X = r·Z² or X = (r + n)·Z² tells which.
  bool JXMatches(const TPoint& P, const TFe<N>& R) const {
    if (IsZeroFe(P.Z)) return false;
    TFe<N> ZZ;
    FField.Sqr(ZZ, P.Z);
    return XMatches(TPoint{P.X, P.Y, ZZ}, R);
  }

  // The end of the complete a = −3 addition, from T0 = X1·X2, T1 = Y1·Y2, T2 = Z1·Z2,
  // T3 = X1·Y2 + X2·Y1, T4 = Y1·Z2 + Y2·Z1 and AXZ = X1·Z2 + X2·Z1.
  void AddTailMinus3(TPoint& R, TFe<N>& T0, TFe<N>& T1, TFe<N>& T2, const TFe<N>& T3, const TFe<N>& T4,
                     TFe<N>& AXZ) const {
    const auto& F = FField;
    TFe<N> X3, Z3;
    TFe<N>& Y3 = AXZ;
    F.Mul(Z3, FB, T2);
    F.Sub(X3, Y3, Z3);
    F.Add(Z3, X3, X3);
    F.Add(X3, X3, Z3);
    F.Sub(Z3, T1, X3);
    F.Add(X3, T1, X3);
    F.Mul(Y3, FB, Y3);
    F.Add(T1, T2, T2);
    F.Add(T2, T1, T2);
    F.Sub(Y3, Y3, T2);
    F.Sub(Y3, Y3, T0);
    F.Add(T1, Y3, Y3);
    F.Add(Y3, T1, Y3);
    F.Add(T1, T0, T0);
    F.Add(T0, T1, T0);
    F.Sub(T0, T0, T2);
    F.Mul(T1, T4, Y3);
    F.Mul(T2, T0, Y3);
    F.Mul(Y3, X3, Z3);
    F.Add(Y3, Y3, T2);
    F.Mul(X3, T3, X3);
    F.Sub(X3, X3, T1);
    F.Mul(Z3, T4, Z3);
    F.Mul(T1, T3, T0);
    F.Add(Z3, Z3, T1);
    R.X = X3;
    R.Y = Y3;
    R.Z = Z3;
  }

  void Bits2Int(TFe<N>& R, TByteSpan AData) const {
    // Keep the leftmost qlen bits (RFC 6979 §2.3.2).
    TBytes Buf(AData.begin(), AData.begin() + std::min(AData.size(), FOrderBytes));
    size_t Shift = Buf.size() * 8 > size_t(FOrderBits) ? Buf.size() * 8 - size_t(FOrderBits) : 0;
    if (Shift) {
      for (size_t I = Buf.size(); I-- > 0;) {
        unsigned V = unsigned(Buf[I]) >> Shift;
        if (I > 0) V |= unsigned(Buf[I - 1]) << (8 - Shift);
        Buf[I] = uint8_t(V);
      }
    }
    LoadFe(R, Buf);
    SecureZero(Buf);
  }

  // Kept out of line so that a constant-time check under memcheck can name its rejection loop.
  // A random nonzero blinding factor below n, by rejection: from ARandom (FOrderBytes random
  // octets) when it falls in range, else drawn again.
  [[gnu::noinline]] TFe<N> RandomScalar(TByteSpan ARandom) const {
    TFe<N> R;
    for (TBytes Rand(ARandom.begin(), ARandom.end());; Rand = TOmRandom::Default().Generate(FOrderBytes)) {
      LoadFe(R, Rand);
      SecureZero(Rand);
      if (FOrderBits % 64 != 0) R[size_t(FOrderBits) / 64] &= (uint64_t(1) << (size_t(FOrderBits) % 64)) - 1;
      if (LessThan(R, FScalar.M) && !IsZeroFe(R)) return R;
    }
  }

  TBytes EncodeAffine(const TFe<N>& AX, const TFe<N>& AY) const {
    TFe<N> X, Y;
    FField.FromMont(X, AX);
    FField.FromMont(Y, AY);
    TBytes Out{0x04};
    Append(Out, StoreFe(X, FFieldBytes));
    Append(Out, StoreFe(Y, FFieldBytes));
    return Out;
  }

  // y² for a given x (Montgomery form).
  void CurveRHS(TFe<N>& R, const TFe<N>& X) const {
    TFe<N> T;
    FField.Mul(T, X, X);
    FField.Add(T, T, FA);
    FField.Mul(T, T, X);
    FField.Add(R, T, FB);
  }

  bool Decode(TByteSpan AIn, TPoint& P) const {
    if (AIn.empty()) return false;
    uint8_t Form = AIn[0];
    TFe<N> X, Y;
    if (Form == 0x04 && AIn.size() == 1 + 2 * FFieldBytes) {
      if (!LoadFe(X, AIn.subspan(1, FFieldBytes)) || !LoadFe(Y, AIn.subspan(1 + FFieldBytes))) return false;
      if (!LessThan(X, FField.M) || !LessThan(Y, FField.M)) return false;
      FField.ToMont(P.X, X);
      FField.ToMont(P.Y, Y);
      TFe<N> L, Rhs;
      FField.Mul(L, P.Y, P.Y);
      CurveRHS(Rhs, P.X);
      if (L != Rhs) return false;
    } else if ((Form == 0x02 || Form == 0x03) && AIn.size() == 1 + FFieldBytes) {
      if (!LoadFe(X, AIn.subspan(1)) || !LessThan(X, FField.M)) return false;
      FField.ToMont(P.X, X);
      TFe<N> Rhs, Root, Check;
      CurveRHS(Rhs, P.X);
      // Every curve here has p ≡ 3 (mod 4): a square root is rhs^((p+1)/4).
      TFe<N> E = FField.M;
      uint64_t Carry = 1;
      for (size_t I = 0; I < N; ++I) {
        u128 T = u128(E[I]) + Carry;
        E[I] = uint64_t(T);
        Carry = uint64_t(T >> 64);
      }
      for (size_t I = 0; I < N; ++I) E[I] = (E[I] >> 2) | (I + 1 < N ? E[I + 1] << 62 : Carry << 62);
      FField.Pow(Root, Rhs, E);
      FField.Mul(Check, Root, Root);
      if (Check != Rhs) return false;
      FField.FromMont(Y, Root);
      if ((Y[0] & 1) != (Form & 1u)) {
        if (IsZeroFe(Y)) return false;
        FField.Sub(Root, TFe<N>{}, Root);
      }
      P.Y = Root;
    } else {
      return false;
    }
    P.Z = FField.One;
    return true;
  }

  void ToAffine(const TPoint& P, TFe<N>& X, TFe<N>& Y) const {
    TFe<N> ZInv;
    FField.Inv(ZInv, P.Z);
    FField.Mul(X, P.X, ZInv);
    FField.Mul(Y, P.Y, ZInv);
  }

  // Complete addition: Renes–Costello–Batina, algorithm 4 (a = −3) and algorithm 1 (any a).
  void Add(TPoint& R, const TPoint& P, const TPoint& Q) const {
    const auto& F = FField;
    TFe<N> T0, T1, T2, T3, T4, T5, X3, Y3, Z3;
    F.Mul(T0, P.X, Q.X);
    F.Mul(T1, P.Y, Q.Y);
    F.Mul(T2, P.Z, Q.Z);
    F.Add(T3, P.X, P.Y);
    F.Add(T4, Q.X, Q.Y);
    F.Mul(T3, T3, T4);
    F.Add(T4, T0, T1);
    F.Sub(T3, T3, T4);
    if (FAIsMinus3) {
      F.Add(T4, P.Y, P.Z);
      F.Add(X3, Q.Y, Q.Z);
      F.Mul(T4, T4, X3);
      F.Add(X3, T1, T2);
      F.Sub(T4, T4, X3);
      F.Add(X3, P.X, P.Z);
      F.Add(Y3, Q.X, Q.Z);
      F.Mul(X3, X3, Y3);
      F.Add(Y3, T0, T2);
      F.Sub(Y3, X3, Y3);
      AddTailMinus3(R, T0, T1, T2, T3, T4, Y3);
      return;
    } else {
      F.Add(T4, P.X, P.Z);
      F.Add(T5, Q.X, Q.Z);
      F.Mul(T4, T4, T5);
      F.Add(T5, T0, T2);
      F.Sub(T4, T4, T5);
      F.Add(T5, P.Y, P.Z);
      F.Add(X3, Q.Y, Q.Z);
      F.Mul(T5, T5, X3);
      F.Add(X3, T1, T2);
      F.Sub(T5, T5, X3);
      F.Mul(Z3, FA, T4);
      F.Mul(X3, FB3, T2);
      F.Add(Z3, X3, Z3);
      F.Sub(X3, T1, Z3);
      F.Add(Z3, T1, Z3);
      F.Mul(Y3, X3, Z3);
      F.Add(T1, T0, T0);
      F.Add(T1, T1, T0);
      F.Mul(T2, FA, T2);
      F.Mul(T4, FB3, T4);
      F.Add(T1, T1, T2);
      F.Sub(T2, T0, T2);
      F.Mul(T2, FA, T2);
      F.Add(T4, T4, T2);
      F.Mul(T0, T1, T4);
      F.Add(Y3, Y3, T0);
      F.Mul(T0, T5, T4);
      F.Mul(X3, T3, X3);
      F.Sub(X3, X3, T0);
      F.Mul(T0, T3, T1);
      F.Mul(Z3, T5, Z3);
      F.Add(Z3, Z3, T0);
    }
    R.X = X3;
    R.Y = Y3;
    R.Z = Z3;
  }

  // Complete doubling: algorithm 6 (a = −3) and algorithm 3 (any a).
  void Double(TPoint& R, const TPoint& P) const {
    const auto& F = FField;
    TFe<N> T0, T1, T2, T3, X3, Y3, Z3;
    F.Sqr(T0, P.X);
    F.Sqr(T1, P.Y);
    F.Sqr(T2, P.Z);
    F.Mul(T3, P.X, P.Y);
    F.Add(T3, T3, T3);
    F.Mul(Z3, P.X, P.Z);
    F.Add(Z3, Z3, Z3);
    if (FAIsMinus3) {
      F.Mul(Y3, FB, T2);
      F.Sub(Y3, Y3, Z3);
      F.Add(X3, Y3, Y3);
      F.Add(Y3, X3, Y3);
      F.Sub(X3, T1, Y3);
      F.Add(Y3, T1, Y3);
      F.Mul(Y3, X3, Y3);
      F.Mul(X3, X3, T3);
      F.Add(T3, T2, T2);
      F.Add(T2, T2, T3);
      F.Mul(Z3, FB, Z3);
      F.Sub(Z3, Z3, T2);
      F.Sub(Z3, Z3, T0);
      F.Add(T3, Z3, Z3);
      F.Add(Z3, Z3, T3);
      F.Add(T3, T0, T0);
      F.Add(T0, T3, T0);
      F.Sub(T0, T0, T2);
      F.Mul(T0, T0, Z3);
      F.Add(Y3, Y3, T0);
      F.Mul(T0, P.Y, P.Z);
      F.Add(T0, T0, T0);
      F.Mul(Z3, T0, Z3);
      F.Sub(X3, X3, Z3);
      F.Mul(Z3, T0, T1);
      F.Add(Z3, Z3, Z3);
      F.Add(Z3, Z3, Z3);
    } else {
      F.Mul(X3, FA, Z3);
      F.Mul(Y3, FB3, T2);
      F.Add(Y3, X3, Y3);
      F.Sub(X3, T1, Y3);
      F.Add(Y3, T1, Y3);
      F.Mul(Y3, X3, Y3);
      F.Mul(X3, T3, X3);
      F.Mul(Z3, FB3, Z3);
      F.Mul(T2, FA, T2);
      F.Sub(T3, T0, T2);
      F.Mul(T3, FA, T3);
      F.Add(T3, T3, Z3);
      F.Add(Z3, T0, T0);
      F.Add(T0, Z3, T0);
      F.Add(T0, T0, T2);
      F.Mul(T0, T0, T3);
      F.Add(Y3, Y3, T0);
      F.Mul(T2, P.Y, P.Z);
      F.Add(T2, T2, T2);
      F.Mul(T0, T2, T3);
      F.Sub(X3, X3, T0);
      F.Mul(Z3, T2, T1);
      F.Add(Z3, Z3, Z3);
      F.Add(Z3, Z3, Z3);
    }
    R.X = X3;
    R.Y = Y3;
    R.Z = Z3;
  }

  TPoint Infinity() const { return TPoint{TFe<N>{}, FField.One, TFe<N>{}}; }

  // Reads all 16 entries and keeps the one at AIndex through masks.
  static void LookUp(TPoint& R, const TPoint* ATable, uint64_t AIndex) {
    R = TPoint{};
    for (uint64_t J = 0; J < 16; ++J) {
      uint64_t Mask = MaskIsZero(J ^ AIndex);
      for (size_t I = 0; I < N; ++I) {
        R.X[I] |= ATable[J].X[I] & Mask;
        R.Y[I] |= ATable[J].Y[I] & Mask;
        R.Z[I] |= ATable[J].Z[I] & Mask;
      }
    }
  }

  const TPoint* BaseTable() const {
    std::call_once(FTableOnce, [this] {
      FTable.resize(16 * FWindows);
      TPoint B = FG;
      for (size_t W = 0; W < FWindows; ++W) {
        TPoint* Row = &FTable[16 * W];
        Row[0] = Infinity();
        Row[1] = B;
        for (int J = 2; J < 16; ++J) Add(Row[J], Row[J - 1], B);
        for (int K = 0; K < 4; ++K) Double(B, B);
      }
    });
    return FTable.data();
  }

  // R = k·G for k < n, taken in windows from the precomputed table (4-bit windows of projective
  // points with one complete addition per window, or the signed 7-bit comb, see CombMulSecret). A secret
  // scalar is first blinded to k + ρ·n with a random 64-bit ρ (from ARho when it holds 8 random octets); a
  // public one (verification) is used as it is, over fewer windows.
  void BaseMul(TPoint& R, const TFe<N>& K, bool ASecret = true, TByteSpan ARho = {}) const {
    uint64_t Rho = 0;
    if (ASecret && ARho.size() == sizeof Rho)
      std::copy(ARho.begin(), ARho.end(), reinterpret_cast<uint8_t*>(&Rho));
    else if (ASecret)
      TOmRandom::Default().Generate(&Rho, sizeof Rho);
    std::array<uint64_t, N + 1> Blinded{};
    uint64_t Carry = 0;
#pragma GCC unroll 16
    for (size_t I = 0; I < N; ++I) {
      u128 X = u128(FScalar.M[I]) * Rho + K[I] + Carry;
      Blinded[I] = uint64_t(X);
      Carry = uint64_t(X >> 64);
    }
    Blinded[N] = Carry;
    if constexpr (AComb) {
      CombMulSecret(R, Blinded.data(), Blinded.size());
    } else {
      const TPoint* Table = BaseTable();
      const size_t Windows = ASecret ? FWindows : (size_t(FOrderBits) + 3) / 4;
      TPoint Acc = Infinity(), Entry;
      for (size_t W = 0; W < Windows; ++W) {
        size_t Bit = 4 * W;
        uint64_t Digit = (Blinded[Bit / 64] >> (Bit % 64)) & 15;
        LookUp(Entry, Table + 16 * W, Digit);
        Add(Acc, Acc, Entry);
      }
      R = Acc;
    }
    SecureZero(Blinded.data(), sizeof Blinded);
    SecureZero(&Rho, sizeof Rho);
  }

  // R = k·P for a public k (verification), 4-bit fixed windows.
  void PointMul(TPoint& R, const TPoint& P, const TFe<N>& K) const {
    TPoint Table[16];
    Table[0] = Infinity();
    Table[1] = P;
    for (int J = 2; J < 16; ++J) Add(Table[J], Table[J - 1], P);
    TPoint Acc = Infinity();
    for (int W = int(16 * N) - 1; W >= 0; --W) {
      for (int I = 0; I < 4; ++I) Double(Acc, Acc);
      size_t Bit = 4 * size_t(W);
      uint64_t Digit = (K[Bit / 64] >> (Bit % 64)) & 15;
      if (Digit) Add(Acc, Acc, Table[Digit]);
    }
    R = Acc;
  }
};

// Curve constants as OpenSSL prints them (openssl ecparam -param_enc explicit -text).
constexpr TCurveParams kCurves[] = {
    {"prime256v1", "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"},
    {"secp384r1",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973"},
    {"secp521r1",
     "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
     "51953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF0735"
     "73DF883D2C34F1EF451FD46B503F00",
     "C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE33"
     "48B3C1856A429BF97E7E31C2E5BD66",
     "11839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD07613"
     "53C7086A272C24088BE94769FD16650",
     "1FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03"
     "BB5C9B8899C47AEBB6FB71E91386409"},
    {"brainpoolP256r1", "A9FB57DBA1EEA9BC3E660A909D838D726E3BF623D52620282013481D1F6E5377",
     "7D5A0975FC2C3057EEF67530417AFFE7FB8055C126DC5C6CE94A4B44F330B5D9",
     "26DC5C6CE94A4B44F330B5D9BBD77CBF958416295CF7E1CE6BCCDC18FF8C07B6",
     "8BD2AEB9CB7E57CB2C4B482FFC81B7AFB9DE27E1E3BD23C23A4453BD9ACE3262",
     "547EF835C3DAC4FD97F8461A14611DC9C27745132DED8E545C1D54C72F046997",
     "A9FB57DBA1EEA9BC3E660A909D838D718C397AA3B561A6F7901E0E82974856A7"},
    {"brainpoolP384r1",
     "8CB91E82A3386D280F5D6F7E50E641DF152F7109ED5456B412B1DA197FB71123ACD3A729901D1A71874700133107EC53",
     "7BC382C63D8C150C3C72080ACE05AFA0C2BEA28E4FB22787139165EFBA91F90F8AA5814A503AD4EB04A8C7DD22CE2826",
     "4A8C7DD22CE28268B39B55416F0447C2FB77DE107DCD2A62E880EA53EEB62D57CB4390295DBC9943AB78696FA504C11",
     "1D1C64F068CF45FFA2A63A81B7C13F6B8847A3E77EF14FE3DB7FCAFE0CBD10E8E826E03436D646AAEF87B2E247D4AF1E",
     "8ABE1D7520F9C2A45CB1EB8E95CFD55262B70B29FEEC5864E19C054FF99129280E4646217791811142820341263C5315",
     "8CB91E82A3386D280F5D6F7E50E641DF152F7109ED5456B31F166E6CAC0425A7CF3AB6AF6B7FC3103B883202E9046565"},
    {"brainpoolP512r1",
     "AADD9DB8DBE9C48B3FD4E6AE33C9FC07CB308DB3B3C9D20ED6639CCA703308717D4D9B009BC66842AECDA12AE6A380E62881FF2"
     "F"
     "2D82C68528AA6056583A48F3",
     "7830A3318B603B89E2327145AC234CC594CBDD8D3DF91610A83441CAEA9863BC2DED5D5AA8253AA10A2EF1C98B9AC8B57F1117A"
     "7"
     "2BF2C7B9E7C1AC4D77FC94CA",
     "3DF91610A83441CAEA9863BC2DED5D5AA8253AA10A2EF1C98B9AC8B57F1117A72BF2C7B9E7C1AC4D77FC94CADC083E67984050B"
     "7"
     "5EBAE5DD2809BD638016F723",
     "81AEE4BDD82ED9645A21322E9C4C6A9385ED9F70B5D916C1B43B62EEF4D0098EFF3B1F78E2D0D48D50D1687B93B97D5F7C6D504"
     "7"
     "406A5E688B352209BCB9F822",
     "7DDE385D566332ECC0EABFA9CF7822FDF209F70024A57B1AA000C55B881F8111B2DCDE494A5F485E5BCA4BD88A2763AED1CA2B2"
     "F"
     "A8F0540678CD1E0F3AD80892",
     "AADD9DB8DBE9C48B3FD4E6AE33C9FC07CB308DB3B3C9D20ED6639CCA70330870553E5C414CA92619418661197FAC10471DB1D38"
     "1"
     "085DDADDB58796829CA90069"},
};

struct TCurveEntry {
  TZQECCurveID ID;
  size_t Limbs;
  TBytes OID;
  std::vector<std::string_view> Aliases;
};

const std::vector<TCurveEntry>& Entries() {
  static const std::vector<TCurveEntry> Table = {
      {eccP256, 4, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, {"prime256v1", "secp256r1", "P-256"}},
      {eccP384, 6, {0x2B, 0x81, 0x04, 0x00, 0x22}, {"secp384r1", "P-384"}},
      {eccP521, 9, {0x2B, 0x81, 0x04, 0x00, 0x23}, {"secp521r1", "P-521"}},
      {eccBrainpoolP256r1, 4, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, {"brainpoolP256r1"}},
      {eccBrainpoolP384r1, 6, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, {"brainpoolP384r1"}},
      {eccBrainpoolP512r1, 8, {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, {"brainpoolP512r1"}},
  };
  return Table;
}

std::unique_ptr<TOmECCurveOps> MakeOps(TZQECCurveID AID, size_t ALimbs, const TCurveParams& AP) {
  if (AID == eccP256) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (HasP256FastCode())
      return std::make_unique<TCurveImpl<4, TP256Field<true>, true, TP256Order<true>>>(AP);
#endif
    return std::make_unique<TCurveImpl<4, TP256Field<false>, true, TP256Order<false>>>(AP);
  }
  switch (ALimbs) {
  case 4:
    return std::make_unique<TCurveImpl<4>>(AP);
  case 6:
    return std::make_unique<TCurveImpl<6>>(AP);
  case 8:
    return std::make_unique<TCurveImpl<8>>(AP);
  default:
    return std::make_unique<TCurveImpl<9>>(AP);
  }
}

const std::vector<std::unique_ptr<TOmECCurve>>& Curves() {
  static const std::vector<std::unique_ptr<TOmECCurve>> List = [] {
    std::vector<std::unique_ptr<TOmECCurve>> L;
    for (const auto& E : Entries())
      L.push_back(std::make_unique<TOmECCurve>(E.ID, kCurves[E.ID].Name, E.OID,
                                               MakeOps(E.ID, E.Limbs, kCurves[E.ID])));
    return L;
  }();
  return List;
}

} // namespace

TOmECCurve::TOmECCurve(TZQECCurveID AID, std::string_view AName, TBytes AOID,
                       std::unique_ptr<TOmECCurveOps> AOps)
    : FID(AID), FName(AName), FOID(std::move(AOID)), FOps(std::move(AOps)) {}

TOmECCurve::~TOmECCurve() = default;

const TOmECCurve* TOmECCurve::ByOID(TByteSpan AOID) {
  for (const auto& C : Curves())
    if (EqualBytes(C->FOID, AOID)) return C.get();
  return nullptr;
}

const TOmECCurve* TOmECCurve::ByName(std::string_view AName) {
  for (const auto& E : Entries())
    for (auto Alias : E.Aliases)
      if (Alias == AName) return Curves()[E.ID].get();
  return nullptr;
}

const TOmECCurve& TOmECCurve::Get(TZQECCurveID AID) { return *Curves().at(size_t(AID)); }

size_t TOmECCurve::GetFieldBytes() const noexcept { return FOps->FieldBytes(); }
size_t TOmECCurve::GetOrderBytes() const noexcept { return FOps->OrderBytes(); }
int TOmECCurve::GetOrderBits() const noexcept { return FOps->OrderBits(); }
TBytes TOmECCurve::DecodePoint(TByteSpan APoint) const { return FOps->DecodePoint(APoint); }
bool TOmECCurve::IsValidPrivate(TByteSpan AD) const { return FOps->IsValidPrivate(AD); }

TSecureBytes TOmECCurve::FixedLengthScalar(TByteSpan AD) const {
  const size_t Len = GetOrderBytes();
  TSecureBytes Out(Len, 0);
  const size_t Take = std::min(Len, AD.size());
  std::copy(AD.end() - static_cast<ptrdiff_t>(Take), AD.end(), Out.end() - static_cast<ptrdiff_t>(Take));
  return Out;
}
TBytes TOmECCurve::PublicFromPrivate(TByteSpan AD) const { return FOps->PublicFromPrivate(AD); }

} // namespace zq
