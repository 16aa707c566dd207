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
#include "crypto/internal/ZQECField.h"
#include "crypto/internal/ZQECP256Field.h"

namespace zq {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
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

#endif

} // namespace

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
    if (internal::HasP256FastCode())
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
