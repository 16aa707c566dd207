// TLInt and the Montgomery engine, checked against OpenSSL's BIGNUM as an independent oracle.

#include "crypto/ZQMath.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "common/ZQRandom.h"

namespace zq {
namespace {

struct TBnFree {
  void operator()(BIGNUM* B) const { BN_free(B); }
};
using PBn = std::unique_ptr<BIGNUM, TBnFree>;

struct TCtxFree {
  void operator()(BN_CTX* C) const { BN_CTX_free(C); }
};

PBn BnOf(const TLInt& X) {
  BIGNUM* B = nullptr;
  std::string Hex = LToStr(X);
  BN_hex2bn(&B, Hex.c_str());
  return PBn(B);
}

std::string HexOf(const BIGNUM* B) {
  char* Text = BN_bn2hex(B);
  std::string Result(Text);
  OPENSSL_free(Text);
  // BN writes an even number of digits; LToStr does not pad.
  size_t Start = Result[0] == '-' ? 1 : 0;
  if (Result.size() > Start + 1 && Result[Start] == '0') Result.erase(Start, 1);
  return Result;
}

class TMathOracle : public ::testing::Test {
protected:
  std::mt19937_64 FRng{12345};
  std::unique_ptr<BN_CTX, TCtxFree> FCtx{BN_CTX_new()};

  // A random value of ABits bits (top bit set) with an optional sign.
  PLInt Random(int ABits, bool AOdd = false, bool ANegative = false) {
    PLInt X;
    LCreate(X);
    LZero(*X);
    for (int I = 0; I < ABits; ++I) LSetBit(*X, I, (FRng() & 1) != 0);
    LSetBit(*X, ABits - 1, true);
    if (AOdd) LSetBit(*X, 0, true);
    X->Sign = !ANegative;
    return X;
  }
};

TEST_F(TMathOracle, ArithmeticMatchesBignum) {
  const int Sizes[] = {1, 31, 64, 65, 127, 500, 1024, 1025, 2048, 4095};
  for (int SA : Sizes)
    for (int SB : Sizes) {
      auto A = Random(SA, false, FRng() & 1), B = Random(SB, false, FRng() & 1);
      auto BA = BnOf(*A), BB = BnOf(*B);
      PBn R(BN_new()), Rem(BN_new());
      TLInt C, Q, Rm;

      LAdd(*A, *B, C);
      BN_add(R.get(), BA.get(), BB.get());
      EXPECT_EQ(LToStr(C), HexOf(R.get())) << "add " << SA << " " << SB;

      LSub(*A, *B, C);
      BN_sub(R.get(), BA.get(), BB.get());
      EXPECT_EQ(LToStr(C), HexOf(R.get())) << "sub " << SA << " " << SB;

      LMult(*A, *B, C);
      BN_mul(R.get(), BA.get(), BB.get(), FCtx.get());
      EXPECT_EQ(LToStr(C), HexOf(R.get())) << "mul " << SA << " " << SB;

      // BN_div truncates like LDiv, the remainder taking the dividend's sign.
      LDiv(*A, *B, Q, Rm);
      BN_div(R.get(), Rem.get(), BA.get(), BB.get(), FCtx.get());
      EXPECT_EQ(LToStr(Q), HexOf(R.get())) << "div " << SA << " " << SB;
      EXPECT_EQ(LToStr(Rm), HexOf(Rem.get())) << "rem " << SA << " " << SB;

      LMod(*A, *B, C);
      BN_nnmod(R.get(), BA.get(), BB.get(), FCtx.get());
      EXPECT_EQ(LToStr(C), HexOf(R.get())) << "mod " << SA << " " << SB;
    }
}

// The constant-time long division against BN_div, over the shapes key code uses (d mod p − 1,
// φ(n) mod e, (1 + t·φ(n)) / e) and edge divisors.
TEST_F(TMathOracle, ConstantTimeLimbDivisionMatchesBignum) {
  const int DividendBits[] = {1, 64, 65, 1023, 2048, 4160};
  const int DivisorBits[] = {1, 2, 17, 64, 65, 512, 1024, 2047};
  for (int SA : DividendBits)
    for (int SM : DivisorBits) {
      auto A = Random(SA), M = Random(SM);
      const size_t AL = (static_cast<size_t>(SA) + 63) / 64, ML = (static_cast<size_t>(SM) + 63) / 64;
      std::vector<uint64_t> Q(AL), R(ML);
      LimbsDivMod(Q.data(), R.data(), A->Digits.data(), AL, M->Digits.data(), ML);
      PLInt QL, RL;
      LCreate(QL);
      LCreate(RL);
      LZero(*QL);
      LZero(*RL);
      std::copy(Q.begin(), Q.end(), QL->Digits.begin());
      std::copy(R.begin(), R.end(), RL->Digits.begin());
      QL->Length = static_cast<int32_t>(AL);
      RL->Length = static_cast<int32_t>(ML);
      LTrim(*QL);
      LTrim(*RL);
      PBn BQ(BN_new()), BR(BN_new());
      BN_div(BQ.get(), BR.get(), BnOf(*A).get(), BnOf(*M).get(), FCtx.get());
      EXPECT_EQ(LToStr(*QL), HexOf(BQ.get())) << SA << " / " << SM;
      EXPECT_EQ(LToStr(*RL), HexOf(BR.get())) << SA << " % " << SM;
    }
}

TEST_F(TMathOracle, DivisionWithQuotientDigitCorrections) {
  // Divisors with a top limb of all ones and dividends made to force the add-back step.
  TLInt A, B, Q, R;
  LInit(A, "FFFFFFFFFFFFFFFF0000000000000000FFFFFFFFFFFFFFFF");
  LInit(B, "FFFFFFFFFFFFFFFF0000000000000001");
  LDiv(A, B, Q, R);
  TLInt Back;
  LMult(Q, B, Back);
  LAdd(Back, R, Back);
  EXPECT_TRUE(LEqual(Back, A));
  EXPECT_TRUE(LGreater(B, R));
  LInit(A, "8000000000000000000000000000000000000000000000000000000000000000");
  LInit(B, "800000000000000000000000000000000000000000000001");
  LDiv(A, B, Q, R);
  LMult(Q, B, Back);
  LAdd(Back, R, Back);
  EXPECT_TRUE(LEqual(Back, A));
}

TEST_F(TMathOracle, ModPowerAndMontgomeryMatchBignum) {
  const int ModBits[] = {64, 127, 512, 1023, 1024, 1536, 2048, 3072, 4096};
  for (int Bits : ModBits) {
    auto N = Random(Bits, true), X = Random(Bits - 1), E = Random(Bits);
    auto BN_ = BnOf(*N), BX = BnOf(*X), BE = BnOf(*E);
    PBn R(BN_new());
    TLInt C;
    ASSERT_TRUE(LMModPower(*X, *E, *N, C));
    BN_mod_exp(R.get(), BX.get(), BE.get(), BN_.get(), FCtx.get());
    EXPECT_EQ(LToStr(C), HexOf(R.get())) << "modexp " << Bits;

    // The public (variable-time) exponentiation with a short exponent.
    TOmMontgomery Ctx;
    ASSERT_TRUE(Ctx.Init(N->Digits.data(), static_cast<size_t>(N->Length)));
    uint64_t Out[TOmMontgomery::MaxLimbs];
    const uint64_t E65537 = 65537;
    Ctx.ModExpPublic(Out, X->Digits.data(), &E65537, 1);
    PBn BE2(BN_new());
    BN_set_word(BE2.get(), 65537);
    BN_mod_exp(R.get(), BX.get(), BE2.get(), BN_.get(), FCtx.get());
    TLInt Got;
    BytesToLInt(Got, [&] {
      TBytes Bytes(Ctx.GetLimbs() * 8);
      LimbsToBytes(Out, Ctx.GetLimbs(), Bytes.data(), Bytes.size());
      return Bytes;
    }());
    EXPECT_EQ(LToStr(Got), HexOf(R.get())) << "public modexp " << Bits;

    // Montgomery product of X·R and Y·R is X·Y·R.
    auto Y = Random(Bits - 2);
    uint64_t XM[TOmMontgomery::MaxLimbs] = {}, YM[TOmMontgomery::MaxLimbs] = {}, P[TOmMontgomery::MaxLimbs];
    Ctx.ToMont(XM, X->Digits.data());
    Ctx.ToMont(YM, Y->Digits.data());
    Ctx.Mul(P, XM, YM);
    Ctx.FromMont(P, P);
    uint64_t S[TOmMontgomery::MaxLimbs];
    Ctx.Sqr(S, XM);
    Ctx.FromMont(S, S);
    TLInt Expect, XY, XX;
    LMult(*X, *Y, XY);
    LMod(XY, *N, Expect);
    TBytes Bytes(Ctx.GetLimbs() * 8);
    LimbsToBytes(P, Ctx.GetLimbs(), Bytes.data(), Bytes.size());
    BytesToLInt(Got, Bytes);
    EXPECT_TRUE(LEqual(Got, Expect)) << "mont mul " << Bits;
    LMult(*X, *X, XX);
    LMod(XX, *N, Expect);
    LimbsToBytes(S, Ctx.GetLimbs(), Bytes.data(), Bytes.size());
    BytesToLInt(Got, Bytes);
    EXPECT_TRUE(LEqual(Got, Expect)) << "mont sqr " << Bits;
  }
}

TEST_F(TMathOracle, ModPowerEdgeExponentsAndModuli) {
  TLInt X, E, N, R;
  LInit(N, "F123456789ABCDEF1");
  LInit(X, "1234");
  LZero(E);
  ASSERT_TRUE(LMModPower(X, E, N, R));
  EXPECT_EQ(LToStr(R), "1");
  LInit(E, "1");
  ASSERT_TRUE(LMModPower(X, E, N, R));
  EXPECT_EQ(LToStr(R), "1234");
  // A base above the modulus is reduced first.
  LInit(X, "F123456789ABCDEF3");
  LInit(E, "2");
  ASSERT_TRUE(LMModPower(X, E, N, R));
  EXPECT_EQ(LToStr(R), "4");
  LZero(N);
  EXPECT_THROW(LMModPower(X, E, N, R), EOmMathException);
}

TEST_F(TMathOracle, ModPowerCancellation) {
  TLInt X, E, N, R;
  LInit(N, "F123456789ABCDEF1");
  LInit(X, "1234");
  LInit(E, "FFFF");
  LInit(R, "77");
  int Calls = 0;
  auto Cancel = [&](void*) { return ++Calls > 5; };
  EXPECT_FALSE(LMModPower(X, E, N, R, false, Cancel));
  EXPECT_EQ(LToStr(R), "77");
  Calls = 0;
  try {
    LMModPower(X, E, N, R, true, Cancel);
    FAIL();
  } catch (const EOmMathException& Error) {
    EXPECT_STREQ(Error.what(), "Mathematical operation canceled");
  }
}

TEST_F(TMathOracle, GcdAndInverse) {
  for (int Bits : {64, 521, 1024, 2048}) {
    auto N = Random(Bits, true), A = Random(Bits - 3);
    TLInt G, Inv;
    LGCD(*A, *N, G, Inv);
    auto BA = BnOf(*A), BN_ = BnOf(*N);
    PBn BG(BN_new());
    BN_gcd(BG.get(), BA.get(), BN_.get(), FCtx.get());
    EXPECT_EQ(LToStr(G), HexOf(BG.get()));
    if (BN_is_one(BG.get())) {
      PBn BI(BN_mod_inverse(nullptr, BA.get(), BN_.get(), FCtx.get()));
      EXPECT_EQ(LToStr(Inv), HexOf(BI.get()));
    }
  }
  TLInt A, B, G, Inv;
  LInit(A, "6");
  LInit(B, "9");
  LGCD(A, B, G, Inv);
  EXPECT_EQ(LToStr(G), "3");
  EXPECT_TRUE(LNull(Inv));
}

// The constant-time exponentiation at the widths with dedicated kernels (the CRT halves of
// RSA-1024 to RSA-8192, other multiples of four limbs and an odd width), on all the processor's
// kernels, on the MULX/ADX one alone (a processor without AVX-512 IFMA) and on the portable ones,
// against BIGNUM; extreme operands probe the lazy carries of the accelerated kernels: an all-ones
// modulus, base n − 1, all-ones and zero exponents.
class TMontKernels : public TMathOracle, public ::testing::WithParamInterface<uint32_t> {
protected:
  void SetUp() override { SetMathKernelsEnabled(GetParam()); }
  void TearDown() override { SetMathKernelsEnabled(ZQ_MATH_ALL_KERNELS); }

  static std::string HexOfLimbs(const uint64_t* A, size_t ALimbs) {
    TLInt X;
    LZero(X);
    std::copy(A, A + ALimbs, X.Digits.begin());
    X.Length = static_cast<int32_t>(ALimbs);
    LTrim(X);
    return LToStr(X);
  }

  std::string Expected(const uint64_t* A, const uint64_t* E, const uint64_t* N, size_t ALimbs) {
    auto BA = Bn(A, ALimbs), BE = Bn(E, ALimbs), BM = Bn(N, ALimbs);
    PBn R(BN_new());
    BN_mod_exp(R.get(), BA.get(), BE.get(), BM.get(), FCtx.get());
    return BN_is_zero(R.get()) ? "0" : HexOf(R.get());
  }

  static PBn Bn(const uint64_t* A, size_t ALimbs) {
    TBytes Bytes(ALimbs * 8);
    LimbsToBytes(A, ALimbs, Bytes.data(), Bytes.size());
    return PBn(BN_bin2bn(Bytes.data(), static_cast<int>(Bytes.size()), nullptr));
  }

  std::vector<uint64_t> RandomLimbs(size_t ALimbs) {
    std::vector<uint64_t> V(ALimbs);
    for (auto& Limb : V) Limb = FRng();
    return V;
  }

  // A random odd modulus of full length and the all-ones one.
  std::vector<std::vector<uint64_t>> TestModuli(size_t ALimbs) {
    std::vector<uint64_t> Random = RandomLimbs(ALimbs);
    Random[0] |= 1;
    Random[ALimbs - 1] |= uint64_t{1} << 63;
    return {Random, std::vector<uint64_t>(ALimbs, ~uint64_t{0})};
  }
};

TEST_P(TMontKernels, ConstTimeExponentiationMatchesBignum) {
  for (size_t L : {4, 8, 12, 16, 24, 32, 64, 15}) {
    std::vector<uint64_t> Random = RandomLimbs(L), Ones(L, ~uint64_t{0});
    Random[0] |= 1;
    Random[L - 1] |= uint64_t{1} << 63;
    TOmMontgomery Moduli[2];
    ASSERT_TRUE(Moduli[0].Init(Random.data(), L));
    ASSERT_TRUE(Moduli[1].Init(Ones.data(), L));
    for (const TOmMontgomery& M : Moduli) {
      const uint64_t* N = M.GetModulus();
      std::vector<uint64_t> Below = RandomLimbs(L), Top(N, N + L), Zero(L, 0), One(L, 0);
      Below[L - 1] >>= 1;
      Top[0] -= 1;
      One[0] = 1;
      const std::vector<uint64_t> Exponent = RandomLimbs(L);
      const std::pair<const std::vector<uint64_t>*, const std::vector<uint64_t>*> Cases[] = {
          {&Below, &Exponent}, {&Top, &Ones},     {&Top, &Exponent},
          {&Zero, &Exponent},  {&One, &Exponent}, {&Below, &Zero}};
      for (const auto& [A, E] : Cases) {
        uint64_t Out[TOmMontgomery::MaxLimbs];
        M.ModExpConstTime(Out, A->data(), E->data(), L);
        EXPECT_EQ(HexOfLimbs(Out, L), Expected(A->data(), E->data(), N, L)) << L << " limbs";
      }
    }

    // Both CRT halves at once, as RSA signing runs them.
    std::vector<uint64_t> A1 = RandomLimbs(L), A2(Moduli[1].GetModulus(), Moduli[1].GetModulus() + L);
    A1[L - 1] >>= 1;
    A2[0] -= 2;
    const std::vector<uint64_t> E1 = RandomLimbs(L), E2 = RandomLimbs(L);
    uint64_t R1[TOmMontgomery::MaxLimbs], R2[TOmMontgomery::MaxLimbs];
    TOmMontgomery::ModExpConstTime2(Moduli[0], R1, A1.data(), E1.data(), Moduli[1], R2, A2.data(), E2.data(),
                                    L);
    EXPECT_EQ(HexOfLimbs(R1, L), Expected(A1.data(), E1.data(), Moduli[0].GetModulus(), L)) << L;
    EXPECT_EQ(HexOfLimbs(R2, L), Expected(A2.data(), E2.data(), Moduli[1].GetModulus(), L)) << L;

    // Cancellation reaches the accelerated loops too.
    int Calls = 0;
    std::fill(R1, R1 + L, 0x77);
    EXPECT_FALSE(Moduli[0].ModExpConstTime(R1, A1.data(), E1.data(), L, [&] { return ++Calls > 9; }));
    EXPECT_EQ(Calls, 10);
    EXPECT_EQ(R1[0], 0x77u);
  }
}

// The variable-time exponentiation for public exponents at the widths of RSA moduli and their
// halves (the accelerated kernels have their own) and others: small, zero, one, multi-limb and
// all-ones exponents, bases 0, 1, n − 1 and random.
TEST_P(TMontKernels, PublicExponentiationMatchesBignum) {
  for (size_t L : {8, 16, 24, 32, 64, 15}) {
    for (const std::vector<uint64_t>& Mod : TestModuli(L)) {
      const std::vector<uint64_t>* Modulus = &Mod;
      TOmMontgomery M;
      ASSERT_TRUE(M.Init(Modulus->data(), L));
      std::vector<uint64_t> Top(Modulus->begin(), Modulus->end()), Below = RandomLimbs(L), Zero(L, 0),
                                                                   One(L, 0);
      Top[0] -= 1;
      Below[L - 1] >>= 1;
      One[0] = 1;
      std::vector<std::vector<uint64_t>> Exponents{
          {65537}, {3}, {0}, {1}, RandomLimbs(2), std::vector<uint64_t>(4, ~uint64_t{0})};
      for (auto& E : Exponents) E.resize(L, 0);
      for (const std::vector<uint64_t>* A : {&Below, &Top, &Zero, &One})
        for (const auto& E : Exponents) {
          const size_t ELimbs =
              std::max<size_t>(1, L - static_cast<size_t>(std::count(E.begin(), E.end(), 0)));
          uint64_t Out[TOmMontgomery::MaxLimbs];
          M.ModExpPublic(Out, A->data(), E.data(), ELimbs);
          EXPECT_EQ(HexOfLimbs(Out, L), Expected(A->data(), E.data(), Modulus->data(), L)) << L << " limbs";
        }
    }
  }
}

// Montgomery squaring against BIGNUM (a²·R⁻¹ mod n, with R = 2^(64·limbs)) at every width with a
// kernel of its own, on operands whose products carry through every word: all-ones limbs below an
// all-ones modulus, n − 1, and random values.
TEST_P(TMontKernels, SquareMatchesBignum) {
  for (size_t L : {4, 8, 12, 16, 20, 24, 32, 48, 64}) {
    for (const std::vector<uint64_t>& Mod : TestModuli(L)) {
      const std::vector<uint64_t>* Modulus = &Mod;
      TOmMontgomery M;
      ASSERT_TRUE(M.Init(Modulus->data(), L));
      std::vector<uint64_t> Top(Modulus->begin(), Modulus->end()), Below = RandomLimbs(L),
                                                                   High(L, ~uint64_t{0});
      Top[0] -= 1;
      Below[L - 1] >>= 1;
      High[L - 1] = (*Modulus)[L - 1] - 1;
      std::vector<uint64_t> RInv(L + 1, 0);
      RInv[L] = 1;
      for (const std::vector<uint64_t>* A : {&Top, &Below, &High}) {
        uint64_t Out[TOmMontgomery::MaxLimbs];
        M.Sqr(Out, A->data());
        auto BA = Bn(A->data(), L), BN = Bn(Modulus->data(), L), BR = Bn(RInv.data(), L + 1);
        PBn Expected(BN_new()), Inv(BN_new());
        BN_mod_sqr(Expected.get(), BA.get(), BN.get(), FCtx.get());
        ASSERT_NE(BN_mod_inverse(Inv.get(), BR.get(), BN.get(), FCtx.get()), nullptr);
        BN_mod_mul(Expected.get(), Expected.get(), Inv.get(), BN.get(), FCtx.get());
        EXPECT_EQ(HexOfLimbs(Out, L), BN_is_zero(Expected.get()) ? "0" : HexOf(Expected.get()))
            << L << " limbs";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, TMontKernels, ::testing::Values(ZQ_MATH_ALL_KERNELS, uint32_t{mkADX}, 0u),
                         [](const auto& AInfo) {
                           return AInfo.param == ZQ_MATH_ALL_KERNELS ? "Accelerated"
                                  : AInfo.param == mkADX             ? "ADX"
                                                                     : "Portable";
                         });

TEST(TMath, ByteConversionsAndLimits) {
  TLInt X;
  TBytes Max(ZQ_LINT_MAX_BYTES, 0xAB);
  EXPECT_NO_THROW(PointerToLInt(X, Max.data(), Max.size()));
  EXPECT_EQ(LBitCount(X), 24576);
  TBytes Over(ZQ_LINT_MAX_BYTES + 1, 0x01);
  try {
    PointerToLInt(X, Over.data(), Over.size());
    FAIL();
  } catch (const EOmMathException& Error) {
    EXPECT_STREQ(Error.what(), "Number too large");
  }
  EXPECT_THROW(PointerToLInt(X, nullptr, 1), EOmMathException);

  // LIntToPointer writes whole 32-bit digits; the truncating form drops the zero bytes.
  const uint8_t Small[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  PointerToLInt(X, Small, sizeof Small);
  EXPECT_EQ(LLength32(X), 2);
  uint8_t Out[16];
  size_t Size = sizeof Out;
  LIntToPointer(X, Out, Size);
  EXPECT_EQ(HexEncode(TByteSpan(Out, Size)), "0000000102030405");
  Size = 7;
  EXPECT_THROW(LIntToPointer(X, Out, Size), EOmMathException);
  Size = 8;
  EXPECT_THROW(LIntToPointer(X, nullptr, Size), EFerrotypeError);
  Size = sizeof Out;
  LIntToPointerTrunc(X, Out, Size);
  EXPECT_EQ(HexEncode(TByteSpan(Out, Size)), "0102030405");
  LZero(X);
  Size = sizeof Out;
  LIntToPointerTrunc(X, Out, Size);
  EXPECT_EQ(Size, 0u);
  Size = sizeof Out;
  LIntToPointer(X, Out, Size);
  EXPECT_EQ(Size, 4u);

  // Products past the capacity are refused rather than truncated.
  TLInt Big;
  PointerToLInt(Big, Max.data(), 2000);
  TLInt C;
  EXPECT_THROW(LMult(Big, Big, C), EOmMathException);
}

TEST(TMath, LifecycleShiftsAndBits) {
  PLInt X;
  LCreate(X);
  EXPECT_EQ(LToStr(*X), "1");
  LShiftLeft(*X, 100);
  EXPECT_EQ(LBitCount(*X), 101);
  EXPECT_TRUE(LGetBit(*X, 100));
  LShrNum(*X, 3);
  EXPECT_EQ(LBitCount(*X), 5);
  LShlNum(*X, 1);
  EXPECT_EQ(LToStr(*X), "1000000000");
  LShr(*X);
  LShl(*X);
  LShl(*X);
  EXPECT_EQ(LToStr(*X), "2000000000");
  uint32_t Rem = 0;
  TLInt Y, Orig;
  LInit(Y, "-123456789ABCDEF0123");
  Orig = Y;
  LModSh(Y, 1000, Rem);
  EXPECT_FALSE(Y.Sign);
  // Checked by rebuilding the magnitude.
  TLInt Back, RemL;
  LMultSh(Y, 1000, Back);
  Back.Sign = true;
  LInit(RemL, HexEncode(UIntToMinimalBE(Rem)));
  LAdd(Back, RemL, Back);
  Orig.Sign = true;
  EXPECT_TRUE(LEqual(Back, Orig));
  EXPECT_LT(Rem, 1000u);
  LDestroy(X);
  EXPECT_EQ(X, nullptr);
  LDestroy(X);
}

TEST(TMath, PrimalityAndPrimeGeneration) {
  TLInt P;
  LInit(P, "FFFFFFFFFFFFFFC5"); // 2^64 − 59, prime
  EXPECT_TRUE(LIsPrime(P));
  LInit(P, "FFFFFFFFFFFFFFC7");
  EXPECT_FALSE(LIsPrime(P));
  // Carmichael number 561, and a product of two Mersenne primes that trial division cannot see.
  LInit(P, "231");
  EXPECT_FALSE(LIsPrime(P));
  LInit(P, "FFFFFFFDFFFFFFF80000001");
  EXPECT_FALSE(LIsPrime(P));
  LInit(P, "2");
  EXPECT_TRUE(LIsPrime(P));
  LInit(P, "3");
  EXPECT_TRUE(LIsPrime(P));
  LInit(P, "269"); // 617, below the trial primes' square
  EXPECT_TRUE(LIsPrime(P));

  // Strong pseudoprimes to several small bases, Carmichael numbers beyond the trial primes, a
  // prime square, and primes and composites around the width of a limb, judged by OpenSSL.
  for (const char* Hex : {"7FF",              // 2047 = 23·89, strong pseudoprime to base 2
                          "BFA17DC7",         // 3215031751, strong pseudoprime to bases 2, 3, 5, 7
                          "351591274F9AF9FB", // 3825123056546413051, to every base up to 23
                          "6C0BAC3D09",       // Carmichael 4261·8521·12781
                          "7AD2A00AB1",       // Carmichael 4447·8893·13339
                          "CDDAF1",           // 3673², the first prime past the trial primes, squared
                          "FFFFFFFFFFFFFFC5", "1000000000000000D", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61", "1FFFFFFFFFFFFFFFFFFFFFF",
                          "1000000000000000000000000000000000000000000000001"}) {
    SCOPED_TRACE(Hex);
    LInit(P, Hex);
    BIGNUM* Raw = nullptr;
    BN_hex2bn(&Raw, Hex);
    PBn B(Raw);
    EXPECT_EQ(LIsPrime(P), BN_check_prime(B.get(), nullptr, nullptr) == 1);
  }
  // Random odd numbers of one and three limbs, and products of two primes above the trial primes.
  for (int I = 0; I < 300; ++I) {
    LGenerate(P, I % 2 ? 2 : 6);
    LSetBit(P, 0, true);
    BIGNUM* Raw = nullptr;
    BN_hex2bn(&Raw, LToStr(P).c_str());
    PBn B(Raw);
    ASSERT_EQ(LIsPrime(P), BN_check_prime(B.get(), nullptr, nullptr) == 1) << LToStr(P);
  }
  TLInt Q, PQ;
  LGenPrime(P, 4);
  LGenPrime(Q, 4);
  LMult(P, Q, PQ);
  EXPECT_FALSE(LIsPrime(PQ));
  EXPECT_FALSE(LRabinMillerPrimeTest(PQ));
  EXPECT_TRUE(LRabinMillerPrimeTest(P));

  TLInt E;
  LInit(E, "10001");
  LGenPrimeEx(P, 8, E);
  EXPECT_EQ(LBitCount(P), 256);
  PBn B(nullptr);
  BIGNUM* Raw = nullptr;
  BN_hex2bn(&Raw, LToStr(P).c_str());
  B.reset(Raw);
  EXPECT_EQ(BN_check_prime(B.get(), nullptr, nullptr), 1);
}

} // namespace
} // namespace zq
