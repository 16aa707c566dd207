// AVX-512 IFMA Montgomery exponentiation for the CRT halves of common RSA keys.
//
// Values are held in K limbs of 52 bits (radix R = 2^(52K) with 4n < R), eight limbs to a vector.
// vpmadd52luq/vpmadd52huq add the low and high 52 bits of 52×52-bit products into 64-bit lanes,
// so no carry moves between lanes inside a multiplication: a lane takes fewer than 4K such terms
// (below 2^60 for K ≤ 40) and is normalised once at the end. The multiplication is Gueron's
// "almost Montgomery" form: inputs and outputs lie below 2n, which holds without a final
// subtraction because 4n < R; the one full reduction happens when leaving the 52-bit form. As in
// the portable path, nothing branches on or indexes memory by secret values.

#include "crypto/ZQMath.h"
#include "crypto/internal/ZQMathKernels.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zq::internal {

#if defined(__x86_64__)

namespace {

#define ZQ_IFMA_TARGET __attribute__((target("avx512ifma,avx512vl,avx512f")))

constexpr uint64_t Mask52 = (uint64_t{1} << 52) - 1;

// K limbs in vectors with at least one spare lane: the high half of the top product lands there
// before the shift that ends every step.
template <size_t K> struct TShape {
  static constexpr size_t Vectors = K / 8 + 1;
  static constexpr size_t Lanes = Vectors * 8;
};

// 64-bit limbs → Lanes 52-bit limbs (the spare lanes zero).
void To52(uint64_t* R, size_t ALanes, const uint64_t* A, size_t ALimbs) noexcept {
  for (size_t J = 0; J < ALanes; ++J) {
    const size_t Bit = 52 * J, Limb = Bit / 64, Shift = Bit % 64;
    uint64_t V = 0;
    if (Limb < ALimbs) {
      V = A[Limb] >> Shift;
      if (Shift > 12 && Limb + 1 < ALimbs) V |= A[Limb + 1] << (64 - Shift);
    }
    R[J] = V & Mask52;
  }
}

// K normalised 52-bit limbs → ALimbs 64-bit limbs (the value must fit).
void From52(uint64_t* R, size_t ALimbs, const uint64_t* A, size_t K) noexcept {
  for (size_t I = 0; I < ALimbs; ++I) {
    size_t J = 64 * I / 52, Have = 52 - 64 * I % 52;
    uint64_t V = J < K ? A[J] >> (52 - Have) : 0;
    while (Have < 64 && ++J < K) {
      V |= A[J] << Have;
      Have += 52;
    }
    R[I] = V;
  }
}

// For each of the P independent products, R = A·B/2^(52K) mod n, "almost" reduced (below 2n for
// inputs below 2n). Operands are normalised arrays of TShape<K>::Lanes limbs; R may alias A or B.
// AN0 = −n⁻¹ mod 2^52. The reduction digit of each step is formed in vector registers from the
// lowest limb (IFMA's low product is exact modulo 2^52, which is all the digit needs), so the
// step's critical path never crosses to the scalar unit; the high products of n·y go into a
// fresh register and are added once, so only one multiply-add waits on the digit. Running two
// products side by side fills the remaining latency.
template <size_t K, size_t P>
ZQ_IFMA_TARGET void Amm52(uint64_t* const* R, const uint64_t* const* A, const uint64_t* const* B,
                          const uint64_t* const* N, const uint64_t* AN0) noexcept {
  constexpr size_t V = TShape<K>::Vectors;
  const __m512i Zero = _mm512_setzero_si512();
  // A and n, and both moved up by one lane: the high halves of the products of a step belong one
  // limb up, which after the step's shift is the lane the shifted operand puts them in.
  __m512i Av[P][V], Ah[P][V], Nv[P][V], Nh[P][V], Acc[P][V];
  // In every lane: a₀, n₀, −n⁻¹ mod 2^52, and the carry out of the limb each step drops.
  __m512i A0v[P], N0v[P], K0v[P], Carry[P];
  _Pragma("GCC unroll 2") for (size_t J = 0; J < P; ++J) {
    _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) {
      Av[J][I] = _mm512_loadu_si512(A[J] + 8 * I);
      Nv[J][I] = _mm512_loadu_si512(N[J] + 8 * I);
      Acc[J][I] = Zero;
    }
    _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) {
      Ah[J][I] = _mm512_maskz_alignr_epi64(0xFF, Av[J][I], I ? Av[J][I - 1] : Zero, 7);
      Nh[J][I] = _mm512_maskz_alignr_epi64(0xFF, Nv[J][I], I ? Nv[J][I - 1] : Zero, 7);
    }
    A0v[J] = _mm512_set1_epi64(static_cast<long long>(A[J][0]));
    N0v[J] = _mm512_set1_epi64(static_cast<long long>(N[J][0]));
    K0v[J] = _mm512_set1_epi64(static_cast<long long>(AN0[J]));
    Carry[J] = Zero;
  }
  for (size_t S = 0; S < K; ++S) {
    _Pragma("GCC unroll 2") for (size_t J = 0; J < P; ++J) {
      const __m512i Bv = _mm512_set1_epi64(static_cast<long long>(B[J][S]));
      // t = limb 0 + carry + lo(a₀·b), y = t·k₀ mod 2^52, carry' = (t + lo(n₀·y)) >> 52.
      const __m512i Xv = _mm512_madd52lo_epu64(Carry[J], A0v[J], Bv);
      const __m512i Tv = _mm512_add_epi64(_mm512_maskz_permutexvar_epi64(0xFF, Zero, Acc[J][0]), Xv);
      const __m512i Yv = _mm512_madd52lo_epu64(Zero, Tv, K0v[J]);
      Carry[J] = _mm512_maskz_srli_epi64(0xFF, _mm512_madd52lo_epu64(Tv, N0v[J], Yv), 52);
      _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) {
        Acc[J][I] = _mm512_madd52lo_epu64(Acc[J][I], Av[J][I], Bv);
        Acc[J][I] = _mm512_madd52hi_epu64(Acc[J][I], Ah[J][I], Bv);
      }
      _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) {
        const __m512i High = _mm512_madd52hi_epu64(Zero, Nh[J][I], Yv);
        Acc[J][I] = _mm512_add_epi64(_mm512_madd52lo_epu64(Acc[J][I], Nv[J][I], Yv), High);
      }
      _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) Acc[J][I] =
          _mm512_maskz_alignr_epi64(0xFF, I + 1 < V ? Acc[J][I + 1] : Zero, Acc[J][I], 1);
    }
  }
  // Normalisation in the vector registers: one round moves every lane's bits above 52 into the
  // lane above, which leaves lanes of at most 2^52 + 2^12; the carries that remain (a lane of
  // 2^52 or more generates one, a lane of exactly 2^52 − 1 passes one on) are resolved at once
  // by adding the generate and propagate masks as integers, as in a carry-lookahead adder. The
  // value is below 2^(52K), so nothing is carried out of the top limb and the spare lanes stay
  // zero.
  const __m512i Mask52v = _mm512_set1_epi64(static_cast<long long>(Mask52));
  const __m512i Onev = _mm512_set1_epi64(1);
  _Pragma("GCC unroll 2") for (size_t J = 0; J < P; ++J) {
    Acc[J][0] = _mm512_mask_add_epi64(Acc[J][0], 1, Acc[J][0], Carry[J]);
    __m512i High[V];
    _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) High[I] =
        _mm512_maskz_srli_epi64(0xFF, Acc[J][I], 52);
    uint64_t Generate = 0, Propagate = 0;
    _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) {
      const __m512i Up = _mm512_maskz_alignr_epi64(0xFF, High[I], I ? High[I - 1] : Zero, 7);
      Acc[J][I] = _mm512_add_epi64(_mm512_and_si512(Acc[J][I], Mask52v), Up);
      Generate |= static_cast<uint64_t>(_mm512_cmpgt_epu64_mask(Acc[J][I], Mask52v)) << (8 * I);
      Propagate |= static_cast<uint64_t>(_mm512_cmpeq_epu64_mask(Acc[J][I], Mask52v)) << (8 * I);
    }
    const uint64_t CarryIn = ((Generate << 1) + Propagate) ^ Propagate;
    _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) {
      const auto In = static_cast<__mmask8>(CarryIn >> (8 * I));
      _mm512_storeu_si512(R[J] + 8 * I,
                          _mm512_and_si512(_mm512_mask_add_epi64(Acc[J][I], In, Acc[J][I], Onev), Mask52v));
    }
  }
}

// Reads every table entry and keeps the one at AIndex.
template <size_t K>
ZQ_IFMA_TARGET void Lookup52(uint64_t* R, const uint64_t* ATable, size_t AEntries, uint64_t AIndex) noexcept {
  constexpr size_t V = TShape<K>::Vectors, Lanes = TShape<K>::Lanes;
  __m512i Out[V];
  _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) Out[I] = _mm512_setzero_si512();
  const __m512i Index = _mm512_set1_epi64(static_cast<long long>(AIndex));
  for (size_t E = 0; E < AEntries; ++E) {
    const __mmask8 Hit = _mm512_cmpeq_epi64_mask(Index, _mm512_set1_epi64(static_cast<long long>(E)));
    _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) Out[I] =
        _mm512_mask_mov_epi64(Out[I], Hit, _mm512_loadu_si512(ATable + E * Lanes + 8 * I));
  }
  _Pragma("GCC unroll 8") for (size_t I = 0; I < V; ++I) _mm512_storeu_si512(R + 8 * I, Out[I]);
}

// R (the context's limbs) = A (K normalised 52-bit limbs, at most n) reduced below n.
void Leave52(const TOmMontgomery& AMont, uint64_t* R, const uint64_t* A, size_t K) noexcept {
  const size_t L = AMont.GetLimbs();
  uint64_t Limbs[TOmMontgomery::MaxLimbs], D[TOmMontgomery::MaxLimbs];
  From52(Limbs, L, A, K);
  const uint64_t Borrow = LimbsSub(D, Limbs, AMont.GetModulus(), L);
  LimbsSelect(R, 0 - Borrow, Limbs, D, L);
  SecureZero(Limbs, L * sizeof(uint64_t));
  SecureZero(D, L * sizeof(uint64_t));
}

// The working state of one exponentiation in 52-bit form.
template <size_t K, size_t AEntries = 32> struct TExp52 {
  static constexpr size_t Lanes = TShape<K>::Lanes;
  alignas(64) uint64_t N[Lanes], RR[Lanes], Acc[Lanes], Tmp[Lanes];
  alignas(64) uint64_t Table[AEntries * Lanes];
  uint64_t N0 = 0;

  ~TExp52() { SecureZero(this, sizeof *this); }

  // n, −n⁻¹ mod 2^52 and (2^(52K))² mod n, the factor into the 52-bit Montgomery form.
  void SetUp(const TOmMontgomery& AMont) noexcept {
    const size_t L = AMont.GetLimbs();
    To52(N, Lanes, AMont.GetModulus(), L);
    N0 = AMont.GetN0() & Mask52;
    To52(RR, Lanes, AMont.GetRR52(), L);
  }
};

// P exponentiations side by side, all with moduli of the same width and exponents of AExpLimbs
// limbs: R[j] = A[j]^E[j] mod n_j.
template <size_t K, size_t P>
bool ModExp52(const TOmMontgomery* const* AMont, uint64_t* const* R, const uint64_t* const* A,
              const uint64_t* const* E, size_t AExpLimbs, const std::function<bool()>& ACancel) {
  constexpr size_t Lanes = TShape<K>::Lanes;
  const size_t L = AMont[0]->GetLimbs();
  alignas(64) static constexpr uint64_t One[Lanes] = {1};
  TExp52<K> X[P];
  uint64_t *Rp[P], *Ap[P], *Bp[P];
  const uint64_t* Np[P];
  uint64_t N0[P];

  // Runs one Montgomery step on every stream; AOperands picks the output and inputs of each.
  auto Step = [&](auto AOperands) {
    for (size_t J = 0; J < P; ++J) {
      AOperands(X[J], Rp[J], Ap[J], Bp[J]);
      Np[J] = X[J].N;
      N0[J] = X[J].N0;
    }
    const uint64_t* const* Ac = Ap;
    const uint64_t* const* Bc = Bp;
    Amm52<K, P>(Rp, Ac, Bc, Np, N0);
  };

  const size_t Bits = AExpLimbs * 64;
  const size_t W = WindowFor(Bits);
  const size_t Entries = size_t{1} << W;
  for (size_t J = 0; J < P; ++J) {
    TExp52<K>& S = X[J];
    S.SetUp(*AMont[J]);
    To52(S.Tmp, Lanes, A[J], L);
  }
  Step([&](TExp52<K>& S, uint64_t*& Out, uint64_t*& In1, uint64_t*& In2) {
    Out = S.Table, In1 = const_cast<uint64_t*>(One), In2 = S.RR;
  });
  Step([&](TExp52<K>& S, uint64_t*& Out, uint64_t*& In1, uint64_t*& In2) {
    Out = S.Table + Lanes, In1 = S.Tmp, In2 = S.RR;
  });
  for (size_t I = 2; I < Entries; ++I)
    Step([&](TExp52<K>& S, uint64_t*& Out, uint64_t*& In1, uint64_t*& In2) {
      Out = S.Table + I * Lanes;
      In1 = S.Table + (I % 2 == 0 ? I / 2 : I - 1) * Lanes;
      In2 = S.Table + (I % 2 == 0 ? I / 2 : 1) * Lanes;
    });

  bool Cancelled = false;
  size_t Pos = Bits;
  const size_t First = Bits % W ? Bits % W : W;
  Pos -= First;
  for (size_t J = 0; J < P; ++J)
    Lookup52<K>(X[J].Acc, X[J].Table, Entries, ExponentBits(E[J], AExpLimbs, Pos, First));
  while (Pos > 0 && !Cancelled) {
    for (size_t I = 0; I < W; ++I) {
      if (ACancel && ACancel()) {
        Cancelled = true;
        break;
      }
      Step([&](TExp52<K>& S, uint64_t*& Out, uint64_t*& In1, uint64_t*& In2) { Out = In1 = In2 = S.Acc; });
    }
    if (Cancelled) break;
    Pos -= W;
    for (size_t J = 0; J < P; ++J)
      Lookup52<K>(X[J].Tmp, X[J].Table, Entries, ExponentBits(E[J], AExpLimbs, Pos, W));
    Step([&](TExp52<K>& S, uint64_t*& Out, uint64_t*& In1, uint64_t*& In2) {
      Out = In1 = S.Acc, In2 = S.Tmp;
    });
  }
  if (!Cancelled) {
    // Multiplying by 1 leaves the Montgomery form with a value of at most n (n itself only for
    // a zero result), which one masked subtraction brings below n.
    Step([&](TExp52<K>& S, uint64_t*& Out, uint64_t*& In1, uint64_t*& In2) {
      Out = In1 = S.Acc, In2 = const_cast<uint64_t*>(One);
    });
    for (size_t J = 0; J < P; ++J) Leave52(*AMont[J], R[J], X[J].Acc, K);
  }
  return !Cancelled;
}

// R = A^E mod n for a public exponent: left to right over the bits of E, skipping the zero bits'
// multiplications (variable time, for public values only).
template <size_t K>
void ModExpPublic52(const TOmMontgomery& AMont, uint64_t* R, const uint64_t* A, const uint64_t* E,
                    size_t AExpLimbs) noexcept {
  constexpr size_t Lanes = TShape<K>::Lanes;
  const size_t L = AMont.GetLimbs();
  alignas(64) static constexpr uint64_t One[Lanes] = {1};
  TExp52<K, 1> S;
  S.SetUp(AMont);
  To52(S.Tmp, Lanes, A, L);
  const uint64_t* Np[1] = {S.N};
  auto Mul = [&](uint64_t* AOut, const uint64_t* A1, const uint64_t* A2) {
    uint64_t* Out[1] = {AOut};
    const uint64_t* In1[1] = {A1};
    const uint64_t* In2[1] = {A2};
    Amm52<K, 1>(Out, In1, In2, Np, &S.N0);
  };
  Mul(S.Table, S.Tmp, S.RR); // the base in Montgomery form
  size_t Bit = AExpLimbs * 64;
  while (Bit > 0 && ((E[(Bit - 1) / 64] >> ((Bit - 1) % 64)) & 1) == 0) --Bit;
  if (Bit == 0) {
    std::memcpy(S.Acc, S.RR, sizeof S.Acc); // A⁰ = 1: R·R/R
    Mul(S.Acc, S.Acc, One);
    Mul(S.Acc, S.Acc, One);
  } else {
    std::memcpy(S.Acc, S.Table, sizeof S.Acc);
    while (--Bit > 0) {
      Mul(S.Acc, S.Acc, S.Acc);
      if ((E[(Bit - 1) / 64] >> ((Bit - 1) % 64)) & 1) Mul(S.Acc, S.Acc, S.Table);
    }
    Mul(S.Acc, S.Acc, One);
  }
  Leave52(AMont, R, S.Acc, K);
}

template <size_t P>
bool ModExpIFMAFor(const TOmMontgomery* const* AMont, uint64_t* const* R, const uint64_t* const* A,
                   const uint64_t* const* E, size_t AExpLimbs, const std::function<bool()>& ACancel) {
  // K = the fewest 52-bit limbs with 4n < 2^(52K).
  switch (AMont[0]->GetLimbs()) {
  case 8:
    return ModExp52<10, P>(AMont, R, A, E, AExpLimbs, ACancel);
  case 16:
    return ModExp52<20, P>(AMont, R, A, E, AExpLimbs, ACancel);
  case 24:
    return ModExp52<30, P>(AMont, R, A, E, AExpLimbs, ACancel);
  default:
    return ModExp52<40, P>(AMont, R, A, E, AExpLimbs, ACancel);
  }
}

bool DetectIFMA() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512ifma") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512f");
}

} // namespace

void IFMAPrepare(const TOmMontgomery& AMont, uint64_t* ARR) noexcept {
  // The context's R² mod n = 2^(128L) mod n doubled up to 2^(104K), K the fewest 52-bit limbs with
  // 4n < 2^(52K) (always the larger power for these widths), one masked subtraction per doubling.
  const size_t L = AMont.GetLimbs(), K = (64 * L + 2 + 51) / 52;
  const uint64_t* M = AMont.GetModulus();
  uint64_t D[TOmMontgomery::MaxLimbs];
  std::memcpy(ARR, AMont.GetRR(), L * sizeof(uint64_t));
  for (size_t I = 128 * L; I < 104 * K; ++I) {
    const uint64_t Top = ARR[L - 1] >> 63;
    for (size_t J = L - 1; J > 0; --J) ARR[J] = (ARR[J] << 1) | (ARR[J - 1] >> 63);
    ARR[0] <<= 1;
    const uint64_t Borrow = LimbsSub(D, ARR, M, L);
    // Keep the doubled value only when it was below n: no carry out and a borrow.
    LimbsSelect(ARR, 0 - (Borrow & (Top ^ 1)), ARR, D, L);
  }
}

bool IFMASupports(size_t ALimbs) noexcept {
  static const bool Available = DetectIFMA();
  return Available && (ALimbs == 8 || ALimbs == 16 || ALimbs == 24 || ALimbs == 32);
}

bool ModExpIFMA(const TOmMontgomery& AMont, uint64_t* R, const uint64_t* A, const uint64_t* E,
                size_t AExpLimbs, const std::function<bool()>& ACancel) {
  const TOmMontgomery* M[1] = {&AMont};
  uint64_t* Rs[1] = {R};
  const uint64_t* As[1] = {A};
  const uint64_t* Es[1] = {E};
  return ModExpIFMAFor<1>(M, Rs, As, Es, AExpLimbs, ACancel);
}

void ModExpPublicIFMA(const TOmMontgomery& AMont, uint64_t* R, const uint64_t* A, const uint64_t* E,
                      size_t AExpLimbs) noexcept {
  switch (AMont.GetLimbs()) {
  case 8:
    return ModExpPublic52<10>(AMont, R, A, E, AExpLimbs);
  case 16:
    return ModExpPublic52<20>(AMont, R, A, E, AExpLimbs);
  case 24:
    return ModExpPublic52<30>(AMont, R, A, E, AExpLimbs);
  default:
    return ModExpPublic52<40>(AMont, R, A, E, AExpLimbs);
  }
}

void ModExpIFMA2(const TOmMontgomery& AMont1, uint64_t* R1, const uint64_t* A1, const uint64_t* E1,
                 const TOmMontgomery& AMont2, uint64_t* R2, const uint64_t* A2, const uint64_t* E2,
                 size_t AExpLimbs) {
  const TOmMontgomery* M[2] = {&AMont1, &AMont2};
  uint64_t* Rs[2] = {R1, R2};
  const uint64_t* As[2] = {A1, A2};
  const uint64_t* Es[2] = {E1, E2};
  ModExpIFMAFor<2>(M, Rs, As, Es, AExpLimbs, {});
}

#else

bool IFMASupports(size_t) noexcept { return false; }
bool ModExpIFMA(const TOmMontgomery&, uint64_t*, const uint64_t*, const uint64_t*, size_t,
                const std::function<bool()>&) {
  return false;
}
void ModExpIFMA2(const TOmMontgomery&, uint64_t*, const uint64_t*, const uint64_t*, const TOmMontgomery&,
                 uint64_t*, const uint64_t*, const uint64_t*, size_t) {}
void ModExpPublicIFMA(const TOmMontgomery&, uint64_t*, const uint64_t*, const uint64_t*, size_t) noexcept {}
void IFMAPrepare(const TOmMontgomery&, uint64_t*) noexcept {}

#endif

} // namespace zq::internal
