// RSA primitives against independent oracles: signatures made by `openssl pkeyutl` (see
// tests/data/crypto/rsa/make.sh), Wycheproof vectors, and OpenSSL's digests.

#include "crypto/ZQRSA.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <tuple>
#include <unistd.h>
#include <variant>

#include "asn1/ZQASN1Tree.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQMath.h"
#include "tests/support/ZQTestJson.h"

namespace zq {
namespace {
using test::LoadVectors;
using test::TJson;

// The trailing slash matters, because file names are appended directly to this string.
const std::string DataDir = std::string(ZQ_TEST_DATA_DIR) + "/crypto/rsa/";

// A file that cannot be opened yields an empty vector rather than an error, so a missing fixture
// shows up only where a test checks for emptiness or where decoding fails.
TBytes ReadFile(const std::string& APath) {
  std::ifstream In(APath, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(In), {});
}

// One key as openssl wrote it: the private key, the bare public key, the SubjectPublicKeyInfo
// form, and a signature over digestinfo-sha256.bin. Parts is not read from disk but decoded from
// Blob.
struct TKeyFiles {
  TBytes Blob, RSAPublicKey, Spki, Signature;
  TOmRSAKeyParts Parts;
};

// A failed decode is reported with EXPECT_TRUE because ASSERT_TRUE needs a function returning
// void. The caller therefore still receives the struct, possibly with empty members, and has to
// guard itself, as the ASSERT_FALSE on an empty Blob does.
TKeyFiles LoadKey(int ABits) {
  TKeyFiles Files;
  const std::string Suffix = std::to_string(ABits);
  Files.Blob = ReadFile(DataDir + "key-" + Suffix + ".der");
  Files.RSAPublicKey = ReadFile(DataDir + "pub-" + Suffix + ".der");
  Files.Spki = ReadFile(DataDir + "spki-" + Suffix + ".der");
  Files.Signature = ReadFile(DataDir + "sig-" + Suffix + ".bin");
  EXPECT_TRUE(DecodePrivateKey(Files.Blob, Files.Parts));
  return Files;
}

// ---- byte identity with openssl pkeyutl over key sizes ----

// Run on the processor's Montgomery kernels and on the portable ones.
class TRsaKeySizes : public ::testing::TestWithParam<std::tuple<int, uint32_t>> {
protected:
  // The kernel choice is not held in the fixture object, so it would outlast the test. TearDown
  // puts all kernels back for whatever runs next in the process.
  void SetUp() override { SetMathKernelsEnabled(std::get<1>(GetParam())); }
  void TearDown() override { SetMathKernelsEnabled(ZQ_MATH_ALL_KERNELS); }
  static int Bits() { return std::get<0>(GetParam()); }
};

TEST_P(TRsaKeySizes, SignatureIdenticalToOpenSSLAndKeyFormsRoundTrip) {
  const TKeyFiles Key = LoadKey(Bits());
  ASSERT_FALSE(Key.Blob.empty());
  const TBytes Input = ReadFile(DataDir + "digestinfo-sha256.bin");
  // Rounds up to whole bytes: 1024 bits give 1031 / 8 = 128, while 1025 bits give 1032 / 8 = 129,
  // with a single significant bit in the leading byte.
  const size_t K = (static_cast<size_t>(Bits()) + 7) / 8;
  ASSERT_EQ(Key.Signature.size(), K);

  // Size query first, as the provider calls it.
  size_t Size = 0;
  // A null output buffer makes the call return false and still store the needed length in Size.
  // False alone therefore does not mean the key or input was bad.
  EXPECT_FALSE(Sign(Input.data(), Input.size(), Key.Blob.data(), Key.Blob.size(), nullptr, Size, nullptr));
  EXPECT_EQ(Size, K);

  TOmRSAAntiTimingParams Params;
  Params.Init(Key.Parts.N, Key.Parts.E);
  // The null entry signs without blinding parameters. Params appears twice so that the second
  // signature runs on state the first one has already advanced. All three must match, as this
  // padding has no random part and blinding has to cancel out.
  for (TOmRSAAntiTimingParams* P : {static_cast<TOmRSAAntiTimingParams*>(nullptr), &Params, &Params}) {
    // Size goes in as the capacity and comes back as the length written. Five spare bytes prove
    // that a larger buffer is accepted and that the result is K, not the capacity.
    TBytes Out(K + 5, 0xEE);
    Size = Out.size();
    ASSERT_TRUE(Sign(Input.data(), Input.size(), Key.Blob.data(), Key.Blob.size(), Out.data(), Size, P));
    ASSERT_EQ(Size, K);
    Out.resize(Size);
    EXPECT_EQ(HexEncode(Out), HexEncode(Key.Signature));
  }

  EXPECT_TRUE(ValidateSignature(Input.data(), Input.size(), Key.Parts.N.data(), Key.Parts.N.size(),
                                Key.Parts.E.data(), Key.Parts.E.size(), Key.Signature.data(),
                                Key.Signature.size()));
  EXPECT_TRUE(ValidateSignature(Input.data(), Input.size(), Key.Blob.data(), Key.Blob.size(),
                                Key.Signature.data(), Key.Signature.size()));
  EXPECT_EQ(ExtractSignedData(Key.Signature.data(), Key.Signature.size(), Key.Parts.N.data(),
                              Key.Parts.N.size(), Key.Parts.E.data(), Key.Parts.E.size()),
            Input);

  // A k − 10 byte input leaves fewer than eight padding octets.
  TBytes Long(K - 10, 0x42), Out(K);
  Size = Out.size();
  // With K = 256 the input is 246 bytes, and 256 - 3 - 246 leaves 7 padding octets, one short of
  // the minimum. Unlike the size query, this refusal sets Size to 0.
  EXPECT_FALSE(Sign(Long.data(), Long.size(), Key.Blob.data(), Key.Blob.size(), Out.data(), Size, nullptr));
  EXPECT_EQ(Size, 0u);

  // DER forms: what openssl wrote is what we write, and both decode to n and e.
  EXPECT_EQ(EncodePrivateKey(Key.Parts), Key.Blob);
  EXPECT_EQ(EncodePublicKey(Key.Parts.N, Key.Parts.E, false), Key.RSAPublicKey);
  EXPECT_EQ(EncodePublicKey(Key.Parts.N, Key.Parts.E, true), Key.Spki);
  // N and E are reused for both forms. The two refused calls come last, so nothing reads what they
  // may leave behind.
  TBytes N, E;
  ASSERT_TRUE(DecodePublicKey(Key.Spki, N, E, true));
  EXPECT_EQ(N, Key.Parts.N);
  EXPECT_EQ(E, Key.Parts.E);
  ASSERT_TRUE(DecodePublicKey(Key.RSAPublicKey, N, E, false));
  EXPECT_EQ(N, Key.Parts.N);
  // The last argument selects the expected form, and the decoder does not fall back to the other
  // one: a SubjectPublicKeyInfo is refused as a bare key and the reverse.
  EXPECT_FALSE(DecodePublicKey(Key.Spki, N, E, false));
  EXPECT_FALSE(DecodePublicKey(Key.RSAPublicKey, N, E, true));
  // The 8192-bit key is left out of the full key check; its signing and DER forms are still
  // covered above.
  if (Bits() <= 4096) {
    EXPECT_TRUE(IsValidKey(Key.Blob));
  }
}

// Seven sizes by three kernel sets make 21 cases. 1025 is the one size that is not a multiple of
// eight, so it exercises the rounding of the byte length and a nearly empty top byte.
INSTANTIATE_TEST_SUITE_P(OpenSSL, TRsaKeySizes,
                         ::testing::Combine(::testing::Values(1024, 1025, 1536, 2048, 3072, 4096, 8192),
                                            ::testing::Values(ZQ_MATH_ALL_KERNELS, uint32_t{mkADX}, 0u)),
                         [](const auto& AInfo) {
                           // Test names must be unique and alphanumeric, so the kernel mask is
                           // turned into a word, giving names such as 2048ADX or 1025Portable. A
                           // mask of 0 falls through to Portable.
                           const uint32_t Kernels = std::get<1>(AInfo.param);
                           return std::to_string(std::get<0>(AInfo.param)) +
                                  (Kernels == ZQ_MATH_ALL_KERNELS ? "Accelerated"
                                   : Kernels == mkADX             ? "ADX"
                                                                  : "Portable");
                         });

// The largest modulus with a real key (made by openssl): the signature is byte for byte
// OpenSSL's, it verifies, and the key's DER forms round-trip. One signature on the default
// kernels only: the exponentiations of 12288-bit halves are slow in unoptimised builds.
TEST(TRsa, LargestModulusSignsAsOpenSSL) {
  const TKeyFiles Key = LoadKey(ZQ_RSA_MAX_MODULUS_BITS);
  ASSERT_FALSE(Key.Blob.empty());
  const TBytes Input = ReadFile(DataDir + "digestinfo-sha256.bin");
  ASSERT_EQ(Key.Signature.size(), size_t{ZQ_RSA_MAX_MODULUS_BITS} / 8);
  TOmRSAAntiTimingParams Params;
  Params.Init(Key.Parts.N, Key.Parts.E);
  TBytes Out(Key.Signature.size());
  size_t Size = Out.size();
  ASSERT_TRUE(Sign(Input.data(), Input.size(), Key.Blob.data(), Key.Blob.size(), Out.data(), Size, &Params));
  EXPECT_EQ(HexEncode(Out), HexEncode(Key.Signature));
  EXPECT_TRUE(ValidateSignature(Input.data(), Input.size(), Key.Parts.N.data(), Key.Parts.N.size(),
                                Key.Parts.E.data(), Key.Parts.E.size(), Out.data(), Out.size()));
  EXPECT_EQ(EncodePrivateKey(Key.Parts), Key.Blob);
  EXPECT_EQ(EncodePublicKey(Key.Parts.N, Key.Parts.E, true), Key.Spki);
}

// The largest modulus: RSAVP1 with a synthetic odd modulus of 24576 bits against OpenSSL's
// modular exponentiation; one bit more is refused.
TEST(TRsa, PublicOperationAtTheLargestModulus) {
  // The second size adds a whole byte because the numbers are built as byte arrays: 3072 bytes are
  // accepted and 3073 are refused.
  for (const size_t Bits : {size_t{ZQ_RSA_MAX_MODULUS_BITS}, size_t{ZQ_RSA_MAX_MODULUS_BITS} + 8}) {
    SCOPED_TRACE(Bits);
    TBytes N(Bits / 8), S(Bits / 8);
    for (size_t I = 0; I < N.size(); ++I) {
      N[I] = static_cast<uint8_t>(I * 167 + 13);
      S[I] = static_cast<uint8_t>(I * 59 + 101);
    }
    // Setting the top bit makes the modulus exactly Bits long; without it the first byte would be
    // 0x0D and the oversized case would not be tested at its full length. The low bit makes it
    // odd. Clearing the top two bits of S keeps it below N: its first byte becomes 0x25 against
    // 0x8D.
    N.front() |= 0x80;
    N.back() |= 0x01;
    S.front() &= 0x3F;
    const TBytes E{0x01, 0x00, 0x01};
    TBytes Message;
    const bool Ok = VerifyRSAVP1(S, N, E, Message);
    if (Bits > ZQ_RSA_MAX_MODULUS_BITS) {
      EXPECT_FALSE(Ok);
      continue;
    }
    ASSERT_TRUE(Ok);
    BIGNUM *BN = BN_bin2bn(N.data(), static_cast<int>(N.size()), nullptr),
           *BS = BN_bin2bn(S.data(), static_cast<int>(S.size()), nullptr),
           *BE = BN_bin2bn(E.data(), static_cast<int>(E.size()), nullptr), *BR = BN_new();
    BN_CTX* Ctx = BN_CTX_new();
    ASSERT_EQ(BN_mod_exp(BR, BS, BE, BN, Ctx), 1);
    TBytes Expected(N.size());
    // Plain BN_bn2bin would drop leading zero bytes. Padding to the modulus length gives the
    // fixed-width form that Message is compared with.
    BN_bn2binpad(BR, Expected.data(), static_cast<int>(Expected.size()));
    EXPECT_EQ(HexEncode(Message), HexEncode(Expected));
    BN_CTX_free(Ctx);
    for (BIGNUM* B : {BN, BS, BE, BR}) BN_free(B);
  }
}

// ---- verification rejects everything but the exact block ----

class TRsa2048 : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture object for each test, so the key and input are read afresh and
  // no test sees another's changes.
  TKeyFiles FKey = LoadKey(2048);
  TBytes FInput = ReadFile(DataDir + "digestinfo-sha256.bin");

  // Fixes the key to the fixture's own n and e, so that only the signature and the expected data
  // vary. Tests that need a different key call ValidateSignature directly.
  bool Validate(TByteSpan ASignature, TByteSpan AExpected) {
    return ValidateSignature(AExpected.data(), AExpected.size(), FKey.Parts.N.data(), FKey.Parts.N.size(),
                             FKey.Parts.E.data(), FKey.Parts.E.size(), ASignature.data(), ASignature.size());
  }
  // A "signature" whose recovered block is exactly ABlock (made with the raw private operation).
  TBytes RawSign(TByteSpan ABlock) {
    // The block is raised to the private exponent with no padding added, so the public operation
    // gives the same block back. That holds only for a value below n; the blocks built in this
    // fixture are 256 bytes long and start with 0x00, which ensures it.
    TBytes Out(256);
    size_t Size = Out.size();
    EXPECT_TRUE(PerformExponentiation(ABlock.data(), ABlock.size(), FKey.Blob.data(), FKey.Blob.size(),
                                      Out.data(), Size, nullptr));
    return Out;
  }
};

TEST_F(TRsa2048, VerificationComparesTheWholeBlock) {
  ASSERT_TRUE(Validate(FKey.Signature, FInput));
  TBytes Bad = FKey.Signature;
  Bad[100] ^= 1;
  EXPECT_FALSE(Validate(Bad, FInput));
  // Length must be exactly k: neither a leading zero added nor one dropped.
  TBytes Longer = Concat({TBytes{0}, FKey.Signature});
  EXPECT_FALSE(Validate(Longer, FInput));
  EXPECT_FALSE(Validate(TByteSpan(FKey.Signature).subspan(1), FInput));
  // s ≥ n is refused rather than reduced.
  EXPECT_FALSE(Validate(FKey.Parts.N, FInput));

  // K is the modulus length in bytes. A block spends three bytes on 00, 01 and the 00 separator,
  // so a full padding run is K - 3 - L bytes; an input of 51 bytes gives 202.
  const size_t K = 256, L = FInput.size();
  // Builds 00 01, AFF bytes of FF, 00, the garbage and then the input. It does not check the
  // total, so the caller must choose AFF to make the block K bytes long.
  auto Block = [&](size_t AFF, TByteSpan AGarbage) {
    TBytes B{0x00, 0x01};
    B.insert(B.end(), AFF, 0xFF);
    B.push_back(0x00);
    Append(B, AGarbage);
    Append(B, FInput);
    return B;
  };
  // The genuine block, made raw, passes; the same digest behind extra bytes (a forged
  // DigestInfo-parsing attack) or behind a short padding run does not.
  EXPECT_TRUE(Validate(RawSign(Block(K - 3 - L, {})), FInput));
  const TBytes Garbage{0xAB, 0xCD, 0xEF, 0x01};
  // The padding run is shortened by the four garbage bytes, so the block is still 256 bytes long
  // and well padded. Only what follows the separator differs from the expected data.
  EXPECT_FALSE(Validate(RawSign(Block(K - 3 - L - Garbage.size(), Garbage)), FInput));
  // With a 51-byte input this is 2 + 7 + 1 + 51 = 61 bytes. The insertion at offset 10, just after
  // the separator, adds 195 zeros to reach 256, leaving the input at the very end behind only
  // seven FF bytes.
  TBytes Short = Block(7, {});
  Short.insert(Short.begin() + 2 + 7 + 1, K - Short.size(), 0x00);
  EXPECT_FALSE(Validate(RawSign(Short), FInput));
  // Extraction reports bad padding as an empty result, so the short run has to be caught here too,
  // without any expected value to compare against.
  EXPECT_TRUE(ExtractSignedData(RawSign(Short).data(), 256, FKey.Parts.N.data(), 256, FKey.Parts.E.data(), 3)
                  .empty());
  // An expected value too long for the padding can never verify.
  TBytes TooLong(K - 10, 0x11);
  // The signature itself is genuine; the refusal comes from the expected side, where 246 bytes
  // would leave only 7 padding octets.
  EXPECT_FALSE(Validate(FKey.Signature, TooLong));
}

// A signature just made is checked again by whoever holds the certificate; that check must still
// depend on the key it is given: another modulus or exponent, or an altered signature, fails.
TEST_F(TRsa2048, FreshSignatureVerifiesOnlyUnderItsOwnKey) {
  TBytes Out(256);
  size_t Size = Out.size();
  ASSERT_TRUE(
      Sign(FInput.data(), FInput.size(), FKey.Blob.data(), FKey.Blob.size(), Out.data(), Size, nullptr));
  EXPECT_EQ(Out, FKey.Signature);
  TBytes OtherN = FKey.Parts.N;
  // Changing a middle byte keeps the modulus 256 bytes long and odd, so the length and parity of n
  // cannot be what makes the check fail.
  OtherN[100] ^= 0x10;
  const TBytes OtherE{0x03};
  TBytes Bad = Out;
  Bad[5] ^= 1;
  EXPECT_FALSE(ValidateSignature(FInput.data(), FInput.size(), OtherN.data(), OtherN.size(),
                                 FKey.Parts.E.data(), FKey.Parts.E.size(), Out.data(), Out.size()));
  EXPECT_FALSE(ValidateSignature(FInput.data(), FInput.size(), FKey.Parts.N.data(), FKey.Parts.N.size(),
                                 OtherE.data(), OtherE.size(), Out.data(), Out.size()));
  EXPECT_FALSE(Validate(Bad, FInput));
  // The genuine signature is checked after refused ones, and again after a newer signature has
  // been made. An answer carried over from an earlier call would show up in one of these checks.
  EXPECT_TRUE(Validate(Out, FInput));
  TBytes Other(256);
  Size = Other.size();
  // Dropping the last input byte gives a correct signature by the same key over different data,
  // which must not pass for FInput.
  ASSERT_TRUE(Sign(FInput.data(), FInput.size() - 1, FKey.Blob.data(), FKey.Blob.size(), Other.data(), Size,
                   nullptr));
  EXPECT_FALSE(Validate(Other, FInput));
  EXPECT_TRUE(Validate(Out, FInput));
}

TEST_F(TRsa2048, FaultyCrtResultIsNeverReleased) {
  // dP altered: the half modulo p is wrong, which is what a fault attack exploits (s − s' shares
  // the factor q with n). The check s^e ≡ m must stop it.
  TOmRSAKeyParts Parts = FKey.Parts;
  // Only dP changes; n, e and d stay as they were, so the key still looks well formed and the
  // error appears in the result of the exponentiation.
  Parts.DP.back() ^= 0x02;
  const TBytes Faulty = EncodePrivateKey(Parts);
  // The 0xEE fill makes the later comparison meaningful: the zeros found there must have been
  // written by the failing call.
  TBytes Out(256, 0xEE);
  size_t Size = Out.size();
  EXPECT_FALSE(Sign(FInput.data(), FInput.size(), Faulty.data(), Faulty.size(), Out.data(), Size, nullptr));
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(Out, TBytes(256, 0));
  EXPECT_FALSE(IsValidKey(Faulty));
}

TEST_F(TRsa2048, BlindingPairsChangeAndStayConsistent) {
  // Must stay uninitialised until the try block has run, since the first request for a pair is
  // expected to throw.
  TOmRSAAntiTimingParams Params;
  TLInt VI, VF;
  try {
    Params.GetNextBlindingPair(VI, VF);
    FAIL();
  } catch (const EFerrotypeError& Error) {
    EXPECT_EQ(Error.GetErrorCode(), 514);
    EXPECT_STREQ(Error.what(), "Anti timing attack parameters are not initialized");
  }
  Params.Init(FKey.Parts.N, FKey.Parts.E);
  // One is never assigned, so the checks below rely on a default-constructed TLInt holding 1.
  // PrevVF starts the same way, which makes its first comparison equal to the one with One.
  TLInt N, E, One, Check, Prod, PrevVF;
  BytesToLInt(N, FKey.Parts.N);
  BytesToLInt(E, FKey.Parts.E);
  for (int I = 0; I < 3; ++I) {
    // VI multiplies the input and VF the result. As VI is the inverse of VF^e, (m·VI)^d equals
    // m^d·VF^-1, and multiplying by VF leaves m^d.
    Params.GetNextBlindingPair(VI, VF);
    EXPECT_FALSE(LEqual(VF, One));
    EXPECT_FALSE(LEqual(VF, PrevVF));
    // VI·VF^e ≡ 1 (mod n).
    ASSERT_TRUE(LMModPower(VF, E, N, Check));
    LMult(Check, VI, Prod);
    LMod(Prod, N, Check);
    EXPECT_TRUE(LEqual(Check, One));
    // The first pair has no predecessor to compare with. Squaring both halves keeps the relation,
    // since VI²·(VF²)^e is (VI·VF^e)² and therefore still 1.
    if (I > 0) {
      // Squared since the previous pair.
      LMult(PrevVF, PrevVF, Prod);
      LMod(Prod, N, Check);
      EXPECT_TRUE(LEqual(Check, VF));
    }
    PrevVF = VF;
  }
  // Parameters of another key are not used to blind this one (signing still succeeds).
  const TKeyFiles Other = LoadKey(1024);
  TOmRSAAntiTimingParams Wrong;
  Wrong.Init(Other.Parts.N, Other.Parts.E);
  TBytes Out(256);
  size_t Size = Out.size();
  ASSERT_TRUE(
      Sign(FInput.data(), FInput.size(), FKey.Blob.data(), FKey.Blob.size(), Out.data(), Size, &Wrong));
  EXPECT_EQ(Out, FKey.Signature);
}

// Parameters set up for a shorter modulus: the longer modulus does not fit their length, which
// must count as a mismatch however the memory it would have been written to looks (here, after
// a signature with the shorter key left that modulus behind).
TEST_F(TRsa2048, ParametersOfAShorterModulusAreNotUsed) {
  const TKeyFiles Other = LoadKey(1024);
  TOmRSAAntiTimingParams Short;
  Short.Init(Other.Parts.N, Other.Parts.E);
  // Alternating the two keys for three rounds puts a signature with the shorter key before each
  // one with the longer key, with the same parameters passed to both.
  for (int Round = 0; Round < 3; ++Round) {
    TBytes Out(256);
    size_t Size = Out.size();
    ASSERT_TRUE(
        Sign(FInput.data(), FInput.size(), Other.Blob.data(), Other.Blob.size(), Out.data(), Size, &Short));
    // The call above left 128 in Size, the length of the 1024-bit signature. The capacity has to
    // be restored before the 2048-bit key can write its 256 bytes.
    Size = Out.size();
    ASSERT_TRUE(
        Sign(FInput.data(), FInput.size(), FKey.Blob.data(), FKey.Blob.size(), Out.data(), Size, &Short));
    EXPECT_EQ(Out, FKey.Signature);
  }
}

// The provider skips its own check of a signature when the private key's check used the same
// public key; that needs an exact match of n and e.
TEST_F(TRsa2048, PrivateKeyKnowsItsPublicKey) {
  TOmRSAPrivateKey Key;
  ASSERT_TRUE(Key.Load(FKey.Blob));
  const TKeyFiles Other = LoadKey(2048 + 1024);
  TBytes Padded = FKey.Parts.N, OtherN = FKey.Parts.N;
  Padded.insert(Padded.begin(), 0x00);
  OtherN.back() ^= 0x02;
  // The values are compared as numbers, so leading zeros do not matter: 00 01 00 01 matches 01 00
  // 01. Dropping the first byte of n does change its value, and the nine-byte exponent covers one
  // wider than 64 bits.
  const struct {
    TBytes N, E;
    bool Same;
  } Cases[] = {{FKey.Parts.N, FKey.Parts.E, true},
               {Padded, TBytes{0x00, 0x01, 0x00, 0x01}, true},
               {OtherN, FKey.Parts.E, false},
               {FKey.Parts.N, TBytes{0x03}, false},
               {Other.Parts.N, Other.Parts.E, false},
               {TBytes(FKey.Parts.N.begin() + 1, FKey.Parts.N.end()), FKey.Parts.E, false},
               {FKey.Parts.N, TBytes(9, 0x01), false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(HexEncode(C.N).substr(0, 16) + " e=" + HexEncode(C.E));
    EXPECT_EQ(Key.HasPublicKey(C.N, C.E), C.Same);
  }
}

TEST_F(TRsa2048, KeyImportChecks) {
  // Each case spoils one property of an otherwise good key, so a refusal points to that one rule.
  struct TCase {
    const char* Name;
    std::function<void(TOmRSAKeyParts&)> Change;
  };
  const TCase Cases[] = {
      {"even n", [](TOmRSAKeyParts& P) { P.N.back() ^= 1; }},
      {"e = 1", [](TOmRSAKeyParts& P) { P.E = {0x01}; }},
      {"even e",
       [](TOmRSAKeyParts& P) {
         P.E = {0x01, 0x00, 0x00};
       }},
      {"e = 2^64 + 1", [](TOmRSAKeyParts& P) { P.E = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}; }},
      {"n of 24584 bits", [](TOmRSAKeyParts& P) { P.N.insert(P.N.begin(), 2817, 0x7F); }},
      {"n of 504 bits",
       [](TOmRSAKeyParts& P) {
         // Keeps the first 63 bytes, 504 bits, and then makes the last one odd, so that the size
         // is the reason for refusal and not parity.
         P.N.resize(63);
         P.N.back() |= 1;
       }},
  };
  for (const TCase& Case : Cases) {
    // Starts from a fresh copy, so changes do not add up from case to case. The encoders write out
    // the bad values without objecting, which is what lets the decoders be tested on them.
    TOmRSAKeyParts Parts = FKey.Parts;
    Case.Change(Parts);
    const TBytes Blob = EncodePrivateKey(Parts), Pub = EncodePublicKey(Parts.N, Parts.E, true);
    TOmRSAKeyParts Decoded;
    TBytes N, E;
    EXPECT_FALSE(DecodePrivateKey(Blob, Decoded)) << Case.Name;
    EXPECT_FALSE(DecodePublicKey(Pub, N, E, true)) << Case.Name;
    EXPECT_FALSE(CheckPublicKey(Parts.N, Parts.E)) << Case.Name;
    // Large enough for every case except the 3073-byte modulus, so in the others a short buffer
    // cannot explain the refusal.
    size_t Size = 600;
    TBytes Out(600);
    EXPECT_FALSE(Sign(FInput.data(), FInput.size(), Blob.data(), Blob.size(), Out.data(), Size, nullptr))
        << Case.Name;
  }
  // Version 1, and the three-member form, cannot sign.
  TBytes Blob = FKey.Blob;
  // The SEQUENCE header takes four bytes (30 82 and two length bytes), followed by 02 01 for a
  // one-byte INTEGER. Index 6 is therefore the version value, and the assertion guards that layout
  // before it is patched.
  ASSERT_EQ(Blob[6], 0x00);
  Blob[6] = 0x01;
  TOmRSAKeyParts Parts;
  EXPECT_FALSE(DecodePrivateKey(Blob, Parts));
  // P, Q, DP, DQ and QInv stay empty. Such a key decodes, with P reported empty, but signing and
  // the validity check both refuse it.
  TOmRSAKeyParts Short;
  Short.N = FKey.Parts.N;
  Short.E = FKey.Parts.E;
  Short.D = FKey.Parts.D;
  const TBytes ShortBlob = EncodePrivateKey(Short);
  EXPECT_TRUE(DecodePrivateKey(ShortBlob, Parts));
  EXPECT_TRUE(Parts.P.empty());
  size_t Size = 256;
  TBytes Out(256);
  EXPECT_FALSE(
      Sign(FInput.data(), FInput.size(), ShortBlob.data(), ShortBlob.size(), Out.data(), Size, nullptr));
  EXPECT_FALSE(IsValidKey(ShortBlob));
  // Trailing data after the SEQUENCE, or garbage, is refused.
  TBytes Trailing = Concat({FKey.Blob, TBytes{0x00}});
  EXPECT_FALSE(DecodePrivateKey(Trailing, Parts));
  // 30 80 opens a SEQUENCE of indefinite length, which DER does not allow, and nothing follows it.
  EXPECT_FALSE(DecodePrivateKey(TBytes{0x30, 0x80}, Parts));
}

TEST_F(TRsa2048, PssInteroperatesWithOpenSSL) {
  const TBytes Digest = ReadFile(DataDir + "digest-sha256.bin");
  const TBytes Theirs = ReadFile(DataDir + "pss-2048.bin");
  EXPECT_TRUE(VerifyPSS(Digest, ZQ_ALGORITHM_DGST_SHA256, 32, FKey.Parts.N, FKey.Parts.E, Theirs));
  // The salt length must match exactly: a signature made with 32 bytes is refused when 20 are
  // expected.
  EXPECT_FALSE(VerifyPSS(Digest, ZQ_ALGORITHM_DGST_SHA256, 20, FKey.Parts.N, FKey.Parts.E, Theirs));
  TBytes Out(256);
  size_t Size = Out.size();
  // PSS mixes a salt into the block, so the result is judged by verification instead of being
  // compared with the bytes openssl produced.
  ASSERT_TRUE(SignPSS(Digest, ZQ_ALGORITHM_DGST_SHA256, 32, FKey.Blob, Out.data(), Size, nullptr));
  EXPECT_TRUE(VerifyPSS(Digest, ZQ_ALGORITHM_DGST_SHA256, 32, FKey.Parts.N, FKey.Parts.E, Out));
  TBytes OtherDigest = Digest;
  OtherDigest[0] ^= 1;
  EXPECT_FALSE(VerifyPSS(OtherDigest, ZQ_ALGORITHM_DGST_SHA256, 32, FKey.Parts.N, FKey.Parts.E, Out));

  // openssl checks our signature too.
  const auto Dir = std::filesystem::temp_directory_path() / ("zq_pss_" + std::to_string(::getpid()));
  std::filesystem::create_directories(Dir);
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the command below reads it.
  std::ofstream((Dir / "sig").string(), std::ios::binary)
      .write(reinterpret_cast<const char*>(Out.data()), 256);
  const std::string Cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + DataDir +
                          "spki-2048.der -in " + DataDir + "digest-sha256.bin -sigfile " +
                          (Dir / "sig").string() +
                          " -pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_pss_saltlen:32"
                          " >/dev/null 2>&1";
  // Exit status 0 means openssl accepted the signature. An openssl binary that cannot be found
  // also gives a nonzero status and fails here, with its message hidden by the redirection.
  EXPECT_EQ(std::system(Cmd.c_str()), 0);
  std::filesystem::remove_all(Dir);
}

TEST_F(TRsa2048, OaepAndPkcs1EncryptionRoundTrip) {
  const TBytes Message = ReadFile(DataDir + "message.txt");
  const TBytes Label = BytesOf("quillet");
  TBytes Out(256);
  size_t Size = Out.size();
  ASSERT_TRUE(DecryptOAEP(ReadFile(DataDir + "oaep-2048.bin"), Label, ZQ_ALGORITHM_DGST_SHA256, FKey.Blob,
                          Out.data(), Size, nullptr));
  EXPECT_EQ(TBytes(Out.begin(), Out.begin() + static_cast<ptrdiff_t>(Size)), Message);
  // Decryption reduced Size to the message length, so the full capacity is restored before each
  // further call.
  Size = Out.size();
  // The label is bound into the OAEP padding, so the right key with a different label must still
  // fail.
  EXPECT_FALSE(DecryptOAEP(ReadFile(DataDir + "oaep-2048.bin"), BytesOf("other"), ZQ_ALGORITHM_DGST_SHA256,
                           FKey.Blob, Out.data(), Size, nullptr));

  TBytes Cipher(256);
  Size = Cipher.size();
  // OAEP encryption is randomised, so our ciphertext cannot be compared with the stored one.
  // Decrypting it checks the encoder, while the openssl file above checks the decoder
  // independently.
  ASSERT_TRUE(
      EncryptOAEP(Message, Label, ZQ_ALGORITHM_DGST_SHA256, FKey.Parts.N, FKey.Parts.E, Cipher.data(), Size));
  Size = Out.size();
  ASSERT_TRUE(DecryptOAEP(Cipher, Label, ZQ_ALGORITHM_DGST_SHA256, FKey.Blob, Out.data(), Size, nullptr));
  EXPECT_EQ(TBytes(Out.begin(), Out.begin() + static_cast<ptrdiff_t>(Size)), Message);

  Size = Cipher.size();
  ASSERT_TRUE(Encrypt(Message.data(), Message.size(), FKey.Parts.N.data(), FKey.Parts.N.size(),
                      FKey.Parts.E.data(), FKey.Parts.E.size(), Cipher.data(), Size));
  EXPECT_EQ(Size, 256u);
  Size = Out.size();
  ASSERT_TRUE(
      Decrypt(Cipher.data(), Cipher.size(), FKey.Blob.data(), FKey.Blob.size(), Out.data(), Size, nullptr));
  EXPECT_EQ(TBytes(Out.begin(), Out.begin() + static_cast<ptrdiff_t>(Size)), Message);
}

// Generated keys agree with OpenSSL's own check, and IsValidKey refuses each member spoiled.
TEST(TRsa, GeneratedKeysPassTheOracleAndSpoiledOnesFail) {
  for (int Bits : {576, 1024, 2048}) {
    SCOPED_TRACE(Bits);
    TOmRSAKeyParts Parts;
    TBytes Blob;
    ASSERT_TRUE(Generate(Bits, Parts, Blob));
    // d2i_PrivateKey moves the pointer it is given past the bytes it has read, so it gets this
    // separate variable.
    const unsigned char* P = Blob.data();
    EVP_PKEY* Key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &P, static_cast<long>(Blob.size()));
    ASSERT_NE(Key, nullptr);
    EVP_PKEY_CTX* Ctx = EVP_PKEY_CTX_new(Key, nullptr);
    EXPECT_EQ(EVP_PKEY_private_check(Ctx), 1);
    EXPECT_EQ(EVP_PKEY_pairwise_check(Ctx), 1);
    EVP_PKEY_CTX_free(Ctx);
    EVP_PKEY_free(Key);
    EXPECT_TRUE(IsValidKey(Blob));
    // Flipping bit 1 leaves the lowest bit alone: a spoiled P is still odd, for instance, so a
    // parity test would not notice. Each pass copies Parts anew, so only one member is wrong at a
    // time.
    for (TBytes TOmRSAKeyParts::*Member : {&TOmRSAKeyParts::D, &TOmRSAKeyParts::P, &TOmRSAKeyParts::DP,
                                           &TOmRSAKeyParts::DQ, &TOmRSAKeyParts::QInv}) {
      TOmRSAKeyParts Spoiled = Parts;
      (Spoiled.*Member).back() ^= 0x02;
      EXPECT_FALSE(IsValidKey(EncodePrivateKey(Spoiled)));
    }
  }
}

TEST(TRsa, GeneratedKeyIsValidAndSigns) {
  TOmRSAKeyParts Parts;
  TBytes Blob;
  ASSERT_TRUE(Generate(1024, Parts, Blob));
  EXPECT_TRUE(IsValidKey(Blob));
  // These 35 bytes are not a DigestInfo; signing pads whatever it is given. In a 128-byte block
  // they leave 128 - 3 - 35 = 90 padding octets.
  const TBytes Input(35, 0x5A);
  TBytes Out(128);
  size_t Size = Out.size();
  ASSERT_TRUE(Sign(Input.data(), Input.size(), Blob.data(), Blob.size(), Out.data(), Size, nullptr));
  EXPECT_TRUE(ValidateSignature(Input.data(), Input.size(), Blob.data(), Blob.size(), Out.data(), Size));
  // The size is refused although it lies between 576 and 1024, which are both accepted.
  EXPECT_FALSE(Generate(1000, Parts, Blob));
}

// ---- Wycheproof ----

// DigestInfo of a message with OpenSSL's digest under the DER prefix (RFC 8017 §9.2 note 1).
TBytes DigestInfo(const std::string& AHash, TByteSpan AMessage) {
  // The last byte of each prefix is the digest length, such as 0x20 for 32 bytes, and the second
  // byte counts all that follows it: 0x31 is 49, made of 17 prefix bytes and 32 of digest. A
  // prefix paired with the wrong digest would give inconsistent DER.
  static const std::map<std::string, std::pair<const EVP_MD*, const char*>> Hashes = {
      {"SHA-1", {EVP_sha1(), "3021300906052b0e03021a05000414"}},
      {"SHA-224", {EVP_sha224(), "302d300d06096086480165030402040500041c"}},
      {"SHA-256", {EVP_sha256(), "3031300d060960864801650304020105000420"}},
      {"SHA-384", {EVP_sha384(), "3041300d060960864801650304020205000430"}},
      {"SHA-512", {EVP_sha512(), "3051300d060960864801650304020305000440"}},
  };
  auto It = Hashes.find(AHash);
  // An unknown hash name gives an empty result, which the generation test turns into a failure
  // that names the hash.
  if (It == Hashes.end()) return {};
  TBytes Digest(EVP_MAX_MD_SIZE);
  unsigned int Len = 0;
  EVP_Digest(AMessage.data(), AMessage.size(), Digest.data(), &Len, It->second.first, nullptr);
  Digest.resize(Len);
  return Concat({HexDecode(It->second.second), Digest});
}

TEST(TRsaWycheproof, GenerationVectorsMatchExactly) {
  TJson Root;
  if (!LoadVectors("rsa_pkcs1_2048_sig_gen_test.json", Root)) GTEST_SKIP() << "Wycheproof vectors absent";
  int Checked = 0;
  for (const TJson& Group : Root["testGroups"].Items()) {
    // PKCS#8 PrivateKeyInfo (RFC 5208): the RSAPrivateKey is the OCTET STRING's content.
    TOmASN1ConstrainedTag Pkcs8;
    ASSERT_TRUE(Pkcs8.LoadFromBuffer(HexDecode(Group["privateKeyPkcs8"].Str())));
    // Field 0 of the loaded object is the outer SEQUENCE. Within it, field 0 is the version, field
    // 1 the algorithm and field 2 the OCTET STRING. The casts give null on any other structure,
    // and the assertions stop the test before such a pointer is used.
    auto* Info = dynamic_cast<TOmASN1ConstrainedTag*>(Pkcs8.GetField(0));
    ASSERT_NE(Info, nullptr);
    auto* Octets = dynamic_cast<TOmASN1SimpleTag*>(Info->GetField(2));
    ASSERT_NE(Octets, nullptr);
    const TBytes Blob = Octets->GetContent();
    TOmRSAKeyParts Parts;
    ASSERT_TRUE(DecodePrivateKey(Blob, Parts));
    // One set of parameters serves the whole group, as its vectors share a key, so the blinding
    // pair moves on between signatures while the expected bytes stay fixed.
    TOmRSAAntiTimingParams Params;
    Params.Init(Parts.N, Parts.E);
    for (const TJson& Vector : Group["tests"].Items()) {
      const TBytes Input = DigestInfo(Group["sha"].Str(), HexDecode(Vector["msg"].Str()));
      ASSERT_FALSE(Input.empty()) << Group["sha"].Str();
      TBytes Out(Parts.N.size());
      size_t Size = Out.size();
      ASSERT_TRUE(Sign(Input.data(), Input.size(), Blob.data(), Blob.size(), Out.data(), Size, &Params));
      // The comparison is on hex text, so the letter case has to match the vector file; the false
      // argument selects it.
      EXPECT_EQ(HexEncode(Out, false), Vector["sig"].Str()) << "tcId " << std::get<double>(Vector["tcId"].V);
      ++Checked;
    }
  }
  // Guards against passing without testing anything, for example if the file parsed but its groups
  // were empty.
  EXPECT_GT(Checked, 40);
}

TEST(TRsaWycheproof, VerificationVectors) {
  TJson Root;
  if (!LoadVectors("rsa_signature_2048_sha256_test.json", Root)) GTEST_SKIP() << "Wycheproof vectors absent";
  int Valid = 0, Invalid = 0;
  for (const TJson& Group : Root["testGroups"].Items()) {
    TBytes N, E;
    ASSERT_TRUE(DecodePublicKey(HexDecode(Group["publicKeyDer"].Str()), N, E, true));
    for (const TJson& Vector : Group["tests"].Items()) {
      const TBytes Input = DigestInfo(Group["sha"].Str(), HexDecode(Vector["msg"].Str()));
      const TBytes Sig = HexDecode(Vector["sig"].Str());
      const bool Ok = ValidateSignature(Input.data(), Input.size(), N.data(), N.size(), E.data(), E.size(),
                                        Sig.data(), Sig.size());
      const std::string& Result = Vector["result"].Str();
      // The JSON number is held as a double; converting it to int first prints 12 instead of
      // 12.000000.
      const std::string What = "tcId " +
                               std::to_string(static_cast<int>(std::get<double>(Vector["tcId"].V))) + " " +
                               Vector["comment"].Str();
      // Only these two verdicts are asserted and counted. A vector with any other result is still
      // run, but its outcome is ignored.
      if (Result == "valid") {
        EXPECT_TRUE(Ok) << What;
        ++Valid;
      } else if (Result == "invalid") {
        EXPECT_FALSE(Ok) << What;
        ++Invalid;
      }
    }
  }
  // Both counts are needed: a verifier that refused everything would satisfy the invalid vectors,
  // and one that accepted everything would satisfy the valid ones.
  EXPECT_GT(Valid, 0);
  EXPECT_GT(Invalid, 100);
}

} // namespace
} // namespace zq
