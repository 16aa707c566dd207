#pragma once

// Fixed-width field arithmetic for the curves of crypto/ZQEC.h: limbs, branch-free helpers, the
// generic Montgomery field, the divsteps inversion and the base of the four-limb fields. Private
// to the EC sources; everything here has internal linkage, so each source that includes it gets
// its own copy of what it uses, inlined where it is used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/ZQUtils.h"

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

} // namespace zq
