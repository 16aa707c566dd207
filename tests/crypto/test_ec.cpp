/*
 * Compares the elliptic-curve code with independent answers: published vectors, fixed
 * deterministic signatures, and libcrypto working on the same inputs. The tests start with whole
 * operations such as signing and verifying, go down to the four-limb P-256 arithmetic, and end
 * with the decoding of points and DER signatures. Values cross between the two libraries as
 * big-endian octets or DER, and the helper functions convert them to BIGNUM or limbs where
 * arithmetic is compared. Smart pointers with libcrypto's free functions hold its objects across
 * ASSERT lines, which leave a test early.
 */
#include "crypto/ZQEC.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/ZQRandom.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQHashFunction.h"
#include "tests/support/ZQTestJson.h"

namespace zq {
namespace {

// The curve functions take a digest and not the message, so the tests hash first.
TBytes Digest(int32_t AHash, std::string_view AText) {
  TOmBuiltInHashFunction H(AHash);
  H.Update(AText.data(), AText.size());
  return H.Finish();
}

// A name not listed gives 0, so a vector file with another hash needs a line here first.
int32_t HashByName(const std::string& AName) {
  if (AName == "SHA-1") return ZQ_ALGORITHM_DGST_SHA1;
  if (AName == "SHA-224") return ZQ_ALGORITHM_DGST_SHA224;
  if (AName == "SHA-256") return ZQ_ALGORITHM_DGST_SHA256;
  if (AName == "SHA-384") return ZQ_ALGORITHM_DGST_SHA384;
  if (AName == "SHA-512") return ZQ_ALGORITHM_DGST_SHA512;
  return 0;
}

// ---- Wycheproof: every valid signature accepted, every invalid one rejected ----

class TECWycheproof : public ::testing::TestWithParam<const char*> {};

TEST_P(TECWycheproof, VerdictsMatch) {
  test::TJson Root;
  // Missing vectors skip the test instead of failing it.
  if (!test::LoadVectors(GetParam(), Root)) GTEST_SKIP() << "Wycheproof vectors absent";
  int Count = 0;
  for (const auto& Group : Root["testGroups"].Items()) {
    const auto* Curve = TOmECCurve::ByName(Group["publicKey"]["curve"].Str());
    ASSERT_NE(Curve, nullptr);
    const TBytes Q = HexDecode(Group["publicKey"]["uncompressed"].Str());
    const int32_t Hash = HashByName(Group["sha"].Str());
    for (const auto& Vector : Group["tests"].Items()) {
      const TBytes Msg = HexDecode(Vector["msg"].Str());
      const TBytes Sig = HexDecode(Vector["sig"].Str());
      // Any verdict other than "valid" means the signature has to be refused.
      const bool Expected = Vector["result"].Str() == "valid";
      EXPECT_EQ(Curve->Verify(Q, Digest(Hash, StringOf(Msg)), Sig), Expected)
          << GetParam() << " tcId " << std::get<double>(Vector["tcId"].V) << " " << Vector["comment"].Str();
      ++Count;
    }
  }
  // Keeps an empty or cut-off vector file from passing unnoticed.
  EXPECT_GT(Count, 300);
}

INSTANTIATE_TEST_SUITE_P(Files, TECWycheproof,
                         ::testing::Values("ecdsa_secp256r1_sha256_test.json",
                                           "ecdsa_secp384r1_sha384_test.json",
                                           "ecdsa_brainpoolP256r1_sha256_test.json"));

// ---- RFC 6979 appendix A.2: deterministic nonces and signatures ----

struct TRFC6979Case {
  TZQECCurveID Curve;
  int32_t Hash;
  const char* Message;
  const char* X;
  // K, R and S are compared as text with HexEncode output, so they must be upper case and full
  // width with leading zeros kept, as in the value that begins with 019F.
  const char* K;
  const char* R;
  const char* S;
};

constexpr const char* kX256 = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr const char* kX384 = "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D8"
                              "96D5724E4C70A825F872C9EA60D2EDF5";

const TRFC6979Case kRFC6979[] = {
    // A.2.5, P-256
    {eccP256, ZQ_ALGORITHM_DGST_SHA256, "sample", kX256,
     "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
     "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {eccP256, ZQ_ALGORITHM_DGST_SHA256, "test", kX256,
     "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    // A.2.6, P-384
    {eccP384, ZQ_ALGORITHM_DGST_SHA384, "sample", kX384,
     "94ED910D1A099DAD3254E9242AE85ABDE4BA15168EAF0CA87A555FD56D10FBCA2907E3E83BA95368623B8C4686915CF9",
     "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
     "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
};

class TECRFC6979 : public ::testing::TestWithParam<TRFC6979Case> {};

TEST_P(TECRFC6979, NonceAndSignature) {
  const auto& C = GetParam();
  const auto& Curve = TOmECCurve::Get(C.Curve);
  const TBytes X = HexDecode(C.X), H = Digest(C.Hash, C.Message);
  // The empty last argument mixes no extra octets in, so the nonce follows from key and digest
  // alone and can be compared with a fixed value.
  EXPECT_EQ(HexEncode(Curve.GenerateNonce(X, H, C.Hash, {})), C.K);
  TBytes R, S;
  // Needs the same empty argument: extra octets would change the nonce, and with it R and S.
  Curve.SignRaw(X, H, C.Hash, {}, R, S);
  EXPECT_EQ(HexEncode(R), C.R);
  EXPECT_EQ(HexEncode(S), C.S);
  EXPECT_TRUE(Curve.VerifyRaw(Curve.PublicFromPrivate(X), H, R, S));
}

INSTANTIATE_TEST_SUITE_P(AppendixA2, TECRFC6979, ::testing::ValuesIn(kRFC6979));

// ---- libcrypto as the peer, on every curve ----

struct TPkeyDeleter {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
};
struct TCtxDeleter {
  void operator()(EVP_PKEY_CTX* P) const { EVP_PKEY_CTX_free(P); }
};
using TPkey = std::unique_ptr<EVP_PKEY, TPkeyDeleter>;
using TCtx = std::unique_ptr<EVP_PKEY_CTX, TCtxDeleter>;

struct TPeerKey {
  TPkey Key;
  TBytes D, Q;
};

TPeerKey MakePeerKey(const char* ACurve) {
  TPeerKey K;
  K.Key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", ACurve));
  BIGNUM* Priv = nullptr;
  EVP_PKEY_get_bn_param(K.Key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &Priv);
  // BN_num_bytes does not count leading zero octets, so D can be shorter than the group order. The
  // code under test has to accept such keys.
  K.D.resize(size_t(BN_num_bytes(Priv)));
  BN_bn2bin(Priv, K.D.data());
  // The getter allocated this number because Priv was null, so it is released here, and its
  // contents are wiped first.
  BN_clear_free(Priv);
  size_t Len = 0;
  // With a null buffer the call reports just the length; the second call fills the buffer.
  EVP_PKEY_get_octet_string_param(K.Key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &Len);
  K.Q.resize(Len);
  EVP_PKEY_get_octet_string_param(K.Key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, K.Q.data(), Len, &Len);
  return K;
}

// EVP_PKEY_verify gives 1 for a good signature, 0 for a bad one and a negative value for an error.
// Comparing with 1 turns both of the latter into false.
bool PeerVerify(EVP_PKEY* AKey, TByteSpan ADigest, TByteSpan ASig) {
  TCtx Ctx(EVP_PKEY_CTX_new(AKey, nullptr));
  return EVP_PKEY_verify_init(Ctx.get()) == 1 &&
         EVP_PKEY_verify(Ctx.get(), ASig.data(), ASig.size(), ADigest.data(), ADigest.size()) == 1;
}

TBytes PeerSign(EVP_PKEY* AKey, TByteSpan ADigest) {
  TCtx Ctx(EVP_PKEY_CTX_new(AKey, nullptr));
  size_t Len = 0;
  EVP_PKEY_sign_init(Ctx.get());
  EVP_PKEY_sign(Ctx.get(), nullptr, &Len, ADigest.data(), ADigest.size());
  TBytes Sig(Len);
  EVP_PKEY_sign(Ctx.get(), Sig.data(), &Len, ADigest.data(), ADigest.size());
  // The first call gave an upper bound. DER integers vary in length, so the second call stores the
  // real size and the rest is cut off.
  Sig.resize(Len);
  return Sig;
}

struct TPeerCase {
  TZQECCurveID Curve;
  // The name libcrypto knows the curve by; it must denote the same curve as the enum value beside
  // it.
  const char* Name;
};

class TECPeer : public ::testing::TestWithParam<TPeerCase> {};

TEST_P(TECPeer, KeysAndSignaturesInteroperate) {
  const auto& Curve = TOmECCurve::Get(GetParam().Curve);
  for (int Round = 0; Round < 4; ++Round) {
    TPeerKey K = MakePeerKey(GetParam().Name);
    ASSERT_TRUE(K.Key);
    EXPECT_EQ(Curve.PublicFromPrivate(K.D), K.Q);
    // Digests of 160, 256 and 512 bits: on P-256 the first is shorter than the group order, the
    // second equals it in length and the third has to be cut to its leftmost 256 bits.
    for (int32_t Hash : {ZQ_ALGORITHM_DGST_SHA1, ZQ_ALGORITHM_DGST_SHA256, ZQ_ALGORITHM_DGST_SHA512}) {
      const TBytes H = Digest(Hash, "message " + std::to_string(Round));
      const TBytes Ours = Curve.Sign(K.D, K.Q, H, Hash);
      EXPECT_TRUE(PeerVerify(K.Key.get(), H, Ours));
      const TBytes Theirs = PeerSign(K.Key.get(), H);
      EXPECT_TRUE(Curve.Verify(K.Q, H, Theirs));
      TBytes Wrong = H;
      // The first octet is changed because the tail of a long digest is dropped: on P-256 a change
      // after octet 32 of a SHA-512 digest would not affect the verdict.
      Wrong[0] ^= 1;
      EXPECT_FALSE(Curve.Verify(K.Q, Wrong, Theirs));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Curves, TECPeer,
                         ::testing::Values(TPeerCase{eccP256, "P-256"}, TPeerCase{eccP384, "P-384"},
                                           TPeerCase{eccP521, "P-521"},
                                           TPeerCase{eccBrainpoolP256r1, "brainpoolP256r1"},
                                           TPeerCase{eccBrainpoolP384r1, "brainpoolP384r1"},
                                           TPeerCase{eccBrainpoolP512r1, "brainpoolP512r1"}));

// ---- scalar edge cases against libcrypto's own arithmetic ----

struct TBNDeleter {
  void operator()(BIGNUM* A) const { BN_free(A); }
};
using TBN = std::unique_ptr<BIGNUM, TBNDeleter>;

// Pads with leading zeros to exactly ALen octets; the value has to fit in that length.
TBytes BNBytes(const BIGNUM* A, size_t ALen) {
  TBytes Out(ALen);
  BN_bn2binpad(A, Out.data(), int(ALen));
  return Out;
}

// d·G by libcrypto, uncompressed.
TBytes PeerPublic(const EC_GROUP* AGroup, const BIGNUM* AD, BN_CTX* ACtx) {
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> P(EC_POINT_new(AGroup), EC_POINT_free);
  // The first scalar multiplies the group's generator. The null point and null second scalar leave
  // out the other term, so the result is d·G alone.
  EC_POINT_mul(AGroup, P.get(), AD, nullptr, nullptr, ACtx);
  // The null buffer asks for the encoded size, and the call below writes the point.
  TBytes Out(EC_POINT_point2oct(AGroup, P.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ACtx));
  EC_POINT_point2oct(AGroup, P.get(), POINT_CONVERSION_UNCOMPRESSED, Out.data(), Out.size(), ACtx);
  return Out;
}

// A libcrypto key from d and Q (for its signatures and verdicts).
TPkey PeerKeyFrom(const char* AGroupName, const BIGNUM* AD, TByteSpan AQ) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> Build(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
  // Length 0 makes the builder measure the string itself.
  OSSL_PARAM_BLD_push_utf8_string(Build.get(), OSSL_PKEY_PARAM_GROUP_NAME, AGroupName, 0);
  // The builder refers to these octets, and to AD below, until OSSL_PARAM_BLD_to_param copies
  // them, so both must stay alive up to that call.
  OSSL_PARAM_BLD_push_octet_string(Build.get(), OSSL_PKEY_PARAM_PUB_KEY, AQ.data(), AQ.size());
  OSSL_PARAM_BLD_push_BN(Build.get(), OSSL_PKEY_PARAM_PRIV_KEY, AD);
  OSSL_PARAM* Params = OSSL_PARAM_BLD_to_param(Build.get());
  TCtx Ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* Key = nullptr;
  EVP_PKEY_fromdata_init(Ctx.get());
  EVP_PKEY_fromdata(Ctx.get(), &Key, EVP_PKEY_KEYPAIR, Params);
  // The new key holds its own copy of the values, so the parameter array can go.
  OSSL_PARAM_free(Params);
  // If the import fails, Key is still null and the caller's ASSERT_TRUE stops the test.
  return TPkey(Key);
}

class TECEdgeScalars : public ::testing::TestWithParam<TPeerCase> {};

// Keys at the ends of the scalar range and around window boundaries go through the fixed-base
// multiplication (d·G) and through signing and its self-check (which keeps a table of Q after
// the second signature); libcrypto computes the same d·G and judges the signatures. Then
// signatures are built for Q = ±G so that u1·G and u2·Q coincide or cancel in verification,
// where an addition turns into a doubling or reaches infinity.
TEST_P(TECEdgeScalars, MatchThePeer) {
  const auto& Curve = TOmECCurve::Get(GetParam().Curve);
  const size_t L = Curve.GetOrderBytes();
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> Group(
      EC_GROUP_new_by_curve_name(OBJ_sn2nid(std::string(Curve.GetName()).c_str())), EC_GROUP_free);
  // An unknown curve name leaves the group null, and the lines below need it.
  ASSERT_TRUE(Group);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> Ctx(BN_CTX_new(), BN_CTX_free);
  // Borrowed from Group: it must not be freed and is valid as long as Group lives.
  const BIGNUM* N = EC_GROUP_get0_order(Group.get());
  std::vector<TBN> Keys;
  // Stores a copy, so the loops below can go on changing the number they passed in.
  auto AddKey = [&](const BIGNUM* A) { Keys.emplace_back(BN_dup(A)); };
  auto AddSmall = [&](BN_ULONG V, bool AFromTop) {
    TBN A(BN_new());
    BN_set_word(A.get(), V);
    // Counts down from the order: V = 1 gives n − 1, the largest valid key.
    if (AFromTop) BN_sub(A.get(), N, A.get());
    AddKey(A.get());
  };
  // These lie at and beside powers of two, such as 15 and 16 or 63, 64 and 65, and each is used
  // from both ends of the range, which makes 22 keys.
  for (BN_ULONG V : {1, 2, 3, 15, 16, 63, 64, 65, 127, 128, 129}) {
    AddSmall(V, false);
    AddSmall(V, true);
  }
  // Bit 63 gives 2^63 and then 2^63 − 1, on either side of a 64-bit limb edge. The last entry
  // stays below n: for a 256-bit order it is bit 254, while n is above 2^255.
  for (int Bit : {63, 64, 127, 128, 191, Curve.GetOrderBits() - 2}) {
    TBN A(BN_new());
    BN_set_bit(A.get(), Bit);
    AddKey(A.get());
    BN_sub_word(A.get(), 1); // a run of ones below the bit
    AddKey(A.get());
  }
  TBN Half(BN_new());
  // n is odd, so this is (n − 1)/2 and the next key is (n + 1)/2. They add up to n, so their
  // points are negatives of each other and share one x.
  BN_rshift1(Half.get(), N);
  AddKey(Half.get());
  BN_add_word(Half.get(), 1);
  AddKey(Half.get());
  for (int I = 0; I < 4; ++I) {
    TBN A(BN_new());
    BN_rand_range(A.get(), N);
    BN_set_bit(A.get(), Curve.GetOrderBits() - 1); // the top bit set, as far as n allows
    // Setting the top bit can push the value to n or beyond. One subtraction is enough, because n
    // has that bit set too and the value is therefore below 2n.
    if (BN_cmp(A.get(), N) >= 0) BN_sub(A.get(), A.get(), N);
    AddKey(A.get());
  }
  const TBytes H = Digest(ZQ_ALGORITHM_DGST_SHA256, "edge");
  for (const auto& K : Keys) {
    const TBytes D = BNBytes(K.get(), L);
    const TBytes Q = Curve.PublicFromPrivate(D);
    // Stops the test at the first wrong point, since the signature checks that follow all build on
    // Q.
    ASSERT_EQ(Q, PeerPublic(Group.get(), K.get(), Ctx.get())) << BN_bn2hex(K.get());
    TPkey Peer = PeerKeyFrom(GetParam().Name, K.get(), Q);
    ASSERT_TRUE(Peer);
    // Three rounds cover signing both before and after the table of Q exists.
    for (int Round = 0; Round < 3; ++Round) {
      const TBytes Ours = Curve.Sign(D, Q, H, ZQ_ALGORITHM_DGST_SHA256);
      EXPECT_TRUE(PeerVerify(Peer.get(), H, Ours)) << BN_bn2hex(K.get());
    }
    // The opposite direction: libcrypto signs and the code under test verifies.
    EXPECT_TRUE(Curve.Verify(Q, H, PeerSign(Peer.get(), H))) << BN_bn2hex(K.get());
  }

  // Q = G and Q = −G with e = r: then u1 = u2, and u1·G + u2·Q is 2·u1·G (valid: s = k⁻¹·2r)
  // or the point at infinity (no s can make it valid; s = k⁻¹·r·2 is tried and must fail).
  for (bool Negated : {false, true}) {
    TBN One(BN_new()), D(BN_new());
    BN_one(One.get());
    if (Negated)
      BN_sub(D.get(), N, One.get());
    else
      BN_copy(D.get(), One.get());
    // The private key is 1 or n − 1, so Q is G or its negative.
    const TBytes Q = PeerPublic(Group.get(), D.get(), Ctx.get());
    TPkey Peer = PeerKeyFrom(GetParam().Name, D.get(), Q);
    for (int I = 0; I < 4; ++I) {
      TBN Kn(BN_new()), R(BN_new()), S(BN_new()), X(BN_new()), KInv(BN_new());
      BN_rand_range(Kn.get(), N);
      const TBytes KG = PeerPublic(Group.get(), Kn.get(), Ctx.get());
      // Skips the leading 04 octet of the uncompressed form and reads x.
      BN_bin2bn(KG.data() + 1, int(Curve.GetFieldBytes()), X.get());
      // x is a field element and can be larger than the group order, while r has to be below it.
      BN_nnmod(R.get(), X.get(), N, Ctx.get());
      BN_mod_add(S.get(), R.get(), R.get(), N, Ctx.get()); // e + r·1 = 2r
      BN_mod_inverse(KInv.get(), Kn.get(), N, Ctx.get());
      BN_mod_mul(S.get(), S.get(), KInv.get(), N, Ctx.get());
      const TBytes E = BNBytes(R.get(), L), RB = BNBytes(R.get(), L), SB = BNBytes(S.get(), L);
      const bool Peers = PeerVerify(Peer.get(), E, EncodeECDSASignature(RB, SB));
      // libcrypto's verdict is first checked against the theory, which shows that the signature
      // was built as intended. For −G, e + r·d is r − r = 0, so it must be refused.
      EXPECT_EQ(Peers, !Negated);
      EXPECT_EQ(Curve.VerifyRaw(Q, E, RB, SB), Peers) << (Negated ? "-G" : "G");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Curves, TECEdgeScalars,
                         ::testing::Values(TPeerCase{eccP256, "P-256"}, TPeerCase{eccP384, "P-384"},
                                           TPeerCase{eccBrainpoolP256r1, "brainpoolP256r1"}));

// ---- points from outside ----

// ---- the P-256 Montgomery kernels against libcrypto's modular arithmetic ----

// Each kernel the build and processor can run, on edge operands (0, 1, 2, m − 1, m − 2 and values
// of all-ones and all-zero limbs below m, near 2^256 as m is) paired with every operand, and on
// random pairs, which take the final subtraction of m both ways: A·B·2^−256 mod m as
// BN_mod_mul computes it, and A² the same way.
using TLimbs = std::array<uint64_t, 4>;

// Limb 0 is the least significant, while the octets are big-endian: octet 8 counted from the low
// end is the low octet of A[1] and goes to Be[23].
TBN ToBN(const uint64_t* A) {
  TBytes Be(32);
  for (size_t I = 0; I < 32; ++I) Be[31 - I] = uint8_t(A[I / 8] >> (8 * (I % 8)));
  return TBN(BN_bin2bn(Be.data(), 32, nullptr));
}

TLimbs ToLimbs(const BIGNUM* A) {
  TBytes Be = BNBytes(A, 32);
  // Starts at zero because the octets are OR-ed in. This is the inverse of ToBN, and A has to be
  // below 2^256.
  TLimbs L{};
  for (size_t I = 0; I < 32; ++I) L[I / 8] |= uint64_t(Be[31 - I]) << (8 * (I % 8));
  return L;
}

// The P-256 field prime or group order.
TBN P256Modulus(bool AOrder) {
  // BN_hex2bn allocates the number because M is null, and the returned pointer takes it over.
  BIGNUM* M = nullptr;
  BN_hex2bn(&M, AOrder ? "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"
                       : "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  return TBN(M);
}

// A random number below AModulus.
TLimbs RandomBelow(const BIGNUM* AModulus, BN_CTX* ACtx) {
  TLimbs L;
  TOmRandom::Default().Generate(L.data(), sizeof L);
  TBN V = ToBN(L.data());
  // Reducing 256 random bits favours small values very slightly, which does not matter for test
  // operands.
  BN_mod(V.get(), V.get(), AModulus, ACtx);
  return ToLimbs(V.get());
}

TEST(TECP256Kernels, MatchModularArithmetic) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> Ctx(BN_CTX_new(), BN_CTX_free);
  for (bool Order : {false, true}) {
    SCOPED_TRACE(Order ? "order" : "field");
    TBN Modulus = P256Modulus(Order), RInverse(BN_new()), T(BN_new());
    BN_set_bit(T.get(), 256);
    // 2^−256 mod m, the factor that Montgomery multiplication leaves in its result.
    BN_mod_inverse(RInverse.get(), T.get(), Modulus.get(), Ctx.get());
    // Multiplies in the ordinary way and then applies that factor: for A = B = 1 the expected
    // result is 2^−256 mod m, not 1.
    auto Expected = [&](const uint64_t* A, const uint64_t* B) {
      TBN Product(BN_new());
      BN_mod_mul(Product.get(), ToBN(A).get(), ToBN(B).get(), Modulus.get(), Ctx.get());
      BN_mod_mul(Product.get(), Product.get(), RInverse.get(), Modulus.get(), Ctx.get());
      return Product;
    };
    std::vector<TLimbs> Operands;
    for (int Offset : {0, 1, 2, -1, -2}) {
      // Offsets from zero upwards are the value itself, and negative ones count down from the
      // modulus: −1 gives m − 1.
      TBN V(BN_dup(Offset >= 0 ? BN_value_one() : Modulus.get()));
      if (Offset >= 0)
        BN_set_word(V.get(), static_cast<BN_ULONG>(Offset));
      else
        BN_sub_word(V.get(), static_cast<BN_ULONG>(-Offset));
      Operands.push_back(ToLimbs(V.get()));
    }
    // The top limb of the field prime is FFFFFFFF00000001, so this value is below it. The order's
    // top limb is FFFFFFFF00000000 and its third limb is not all ones, so the same value would
    // exceed it; hence the 1 taken off.
    Operands.push_back({~0ull, ~0ull, ~0ull, 0xFFFFFFFF00000000ull - (Order ? 1 : 0)});
    Operands.push_back({~0ull, 0, ~0ull, 0x8000000000000000ull});
    Operands.push_back({0, ~0ull, 0, 0xFFFFFFFEFFFFFFFFull});
    // Taken before the random values are added: the first 8 operands are edges, followed by 400
    // random ones.
    const size_t Edges = Operands.size();
    for (int I = 0; I < 400; ++I) Operands.push_back(RandomBelow(Modulus.get(), Ctx.get()));
    for (int Kernel = 0; Kernel <= 2; ++Kernel) {
      // A kernel that this build or processor cannot run is passed over without a failure.
      if (!internal::P256KernelAvailable(Kernel)) continue;
      SCOPED_TRACE(Kernel);
      // Each edge operand meets all 408 operands. A random one meets itself and its successor,
      // except the last, which has no successor; the full square of pairs would take far longer.
      for (size_t I = 0; I < Operands.size(); ++I) {
        // Edge operands against every operand; random ones against their neighbour.
        for (size_t J = I < Edges ? 0 : I;
             J < (I < Edges ? Operands.size() : std::min(I + 2, Operands.size())); ++J) {
          uint64_t R[4];
          internal::P256MontMul(Kernel, Order, R, Operands[I].data(), Operands[J].data());
          // The expected value is fully reduced, so a result that is congruent but not below m
          // fails too.
          ASSERT_EQ(BN_cmp(ToBN(R).get(), Expected(Operands[I].data(), Operands[J].data()).get()), 0)
              << I << " " << J;
        }
        uint64_t R[4];
        // Squaring has an entry point of its own, so it is compared with A·A separately.
        internal::P256MontSqr(Kernel, Order, R, Operands[I].data());
        ASSERT_EQ(BN_cmp(ToBN(R).get(), Expected(Operands[I].data(), Operands[I].data()).get()), 0) << I;
      }
    }
  }
}

// The divsteps inversion against the exponentiation it replaces and against BN_mod_inverse,
// Montgomery in and out (A⁻¹·2^512 mod m), for both moduli and both product kernels: on 0 (which
// stays 0), m − 1, m − 2, every 2^k and 2^k − 1 (long runs of zeros and of ones, 1 and 2 among
// them), m − 2^k and random values.
TEST(TECP256Kernels, InversionMatchesFermatAndPeer) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> Ctx(BN_CTX_new(), BN_CTX_free);
  for (bool Order : {false, true}) {
    SCOPED_TRACE(Order ? "order" : "field");
    TBN Modulus = P256Modulus(Order), R2(BN_new());
    BN_set_bit(R2.get(), 512);
    // The correction factor 2^512 mod m: for an input a = x·2^256 the Montgomery form of the
    // inverse is x⁻¹·2^256, which equals a⁻¹·2^512.
    BN_mod(R2.get(), R2.get(), Modulus.get(), Ctx.get());
    // Zero goes in once here, and the loop below skips it.
    std::vector<TLimbs> Operands{TLimbs{}};
    for (int K = 0; K < 256; ++K) {
      TBN Power(BN_new()), Below(BN_new()), FromTop(BN_new());
      BN_set_bit(Power.get(), K);
      // For K = 0 this is 1 − 1 = 0, the one zero the loop produces; m − 2^K stays positive
      // because both moduli are above 2^255.
      BN_sub(Below.get(), Power.get(), BN_value_one());
      BN_sub(FromTop.get(), Modulus.get(), Power.get());
      for (const TBN* V : {&Power, &Below, &FromTop})
        if (!BN_is_zero(V->get())) Operands.push_back(ToLimbs(V->get()));
    }
    for (int I = 0; I < 1000; ++I) Operands.push_back(RandomBelow(Modulus.get(), Ctx.get()));
    for (int Kernel = 1; Kernel <= 2; ++Kernel) {
      if (!internal::P256KernelAvailable(Kernel)) continue;
      SCOPED_TRACE(Kernel);
      for (size_t I = 0; I < Operands.size(); ++I) {
        TLimbs Gcd, Fermat;
        // The flag selects the method: false runs the divsteps and true the exponentiation.
        internal::P256MontInv(Kernel, Order, false, Gcd.data(), Operands[I].data());
        internal::P256MontInv(Kernel, Order, true, Fermat.data(), Operands[I].data());
        // Compares limb by limb, so both methods have to return the same reduced form.
        ASSERT_EQ(Gcd, Fermat) << I;
        // A new BIGNUM is 0. Zero has no inverse, so for that operand the block below is skipped
        // and 0 remains as the expected result.
        TBN Expected(BN_new());
        TBN A = ToBN(Operands[I].data());
        if (!BN_is_zero(A.get())) {
          ASSERT_NE(BN_mod_inverse(Expected.get(), A.get(), Modulus.get(), Ctx.get()), nullptr);
          BN_mod_mul(Expected.get(), Expected.get(), R2.get(), Modulus.get(), Ctx.get());
        }
        ASSERT_EQ(BN_cmp(ToBN(Gcd.data()).get(), Expected.get()), 0) << I;
      }
    }
  }
}

TEST(TECPoint, CompressedAndInvalidForms) {
  for (auto ID : {eccP256, eccP384, eccP521, eccBrainpoolP256r1, eccBrainpoolP384r1, eccBrainpoolP512r1}) {
    const auto& Curve = TOmECCurve::Get(ID);
    const size_t L = Curve.GetFieldBytes();
    for (int I = 0; I < 8; ++I) {
      TBytes D = TOmRandom::Default().Generate(Curve.GetOrderBytes());
      // Clearing the first octet puts the key below the order, whose top octet is not zero on
      // these curves; setting the lowest bit keeps the key from being zero.
      D[0] = 0;
      D.back() |= 1;
      const TBytes Q = Curve.PublicFromPrivate(D);
      ASSERT_EQ(Curve.DecodePoint(Q), Q);
      // One prefix octet followed by x; y is left out.
      TBytes Compressed(Q.begin(), Q.begin() + 1 + ptrdiff_t(L));
      // The prefix carries the parity of y: 02 for even and 03 for odd, read from the last octet
      // of Q.
      Compressed[0] = uint8_t(0x02 | (Q.back() & 1));
      EXPECT_EQ(Curve.DecodePoint(Compressed), Q) << Curve.GetName();
      Compressed[0] ^= 1; // the other root: −Q
      TBytes Negated = Curve.DecodePoint(Compressed);
      ASSERT_EQ(Negated.size(), Q.size());
      // The two roots y and p − y differ in parity because p is odd, so the results cannot be
      // equal.
      EXPECT_NE(Negated, Q);
    }
    TBytes Q = Curve.PublicFromPrivate(TBytes{0x05});
    TBytes OffCurve = Q;
    OffCurve.back() ^= 1;
    TBytes Hybrid = Q;
    // 06 is the hybrid prefix, which carries both coordinates; it is refused although the point
    // itself is valid.
    Hybrid[0] = 0x06;
    TBytes LongX(1 + 2 * L, 0xFF); // coordinates ≥ p
    LongX[0] = 0x04;
    // Besides the forms built above: no octets, the one-octet encoding of infinity, and a point
    // cut short by one octet. A refusal shows as an empty result, not as an exception.
    for (const TBytes& Bad :
         {TBytes{}, TBytes{0x00}, OffCurve, Hybrid, LongX, TBytes(Q.begin(), Q.end() - 1)})
      EXPECT_TRUE(Curve.DecodePoint(Bad).empty()) << Curve.GetName() << " " << HexEncode(Bad);
    // A private key has to lie from 1 to n − 1. Zero fails at the low end, and the all-ones value
    // below is above n, where deriving the public key throws.
    EXPECT_FALSE(Curve.IsValidPrivate(TBytes{0x00}));
    EXPECT_THROW(Curve.PublicFromPrivate(TBytes(Curve.GetOrderBytes(), 0xFF)), EFerrotypeError);
  }
}

TEST(TECSignature, StrictDER) {
  TBytes R, S;
  EXPECT_TRUE(DecodeECDSASignature(HexDecode("3006020101020102"), R, S));
  EXPECT_EQ(R, TBytes{1});
  // 80 has its top bit set, so DER puts 00 before it to keep the integer positive. Decoding
  // removes that octet again.
  EXPECT_TRUE(DecodeECDSASignature(HexDecode("30080202008002020080"), R, S));
  EXPECT_EQ(R, TBytes{0x80});
  // In order: a trailing octet, a sequence length one too large, an indefinite length, a negative
  // integer, a needless leading zero, a wrong tag, a second integer cut off after its tag, a
  // missing second integer, and an integer of length zero.
  for (const char* Bad : {"3006020101020102"
                          "00",
                          "3007020101020102", "308006020101020102", "3006020181020102", "300702020001020102",
                          "3006020101030102", "300402010102", "3003020101", "30060200020102"})
    EXPECT_FALSE(DecodeECDSASignature(HexDecode(Bad), R, S)) << Bad;
  // The input's leading zero is not simply copied: the encoding needs 00 before 80 because of the
  // sign bit, while 01 takes a single octet.
  EXPECT_EQ(HexEncode(EncodeECDSASignature(TBytes{0x00, 0x80}, TBytes{0x01})), "3007020200800201"
                                                                               "01");
}

} // namespace
} // namespace zq
