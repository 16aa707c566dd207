/*
 * Checks digests and HMACs against three references: fixed answers read from text files, OpenSSL
 * run over the same input, and the portable compression kernel run beside the others.
 * THashPathTest bodies run once per processor path, which the fixture selects through two global
 * switches before the body and turns back on afterwards; the plain tests run with both switches
 * on. Random input comes from generators with fixed seeds, so a failing case comes back on the
 * next run. The later tests cover the life of a hash object: streams, cloning, reset, failing
 * construction and the choice of provider.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "asn1/ZQASN1.h"
#include "common/ZQStreams.h"
#include "crypto/ZQCryptoProvManager.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/internal/ZQSHAVector.h"

using namespace zq;

namespace {

// Translates the first column of the vector files. The tests look names up with at(), which throws
// for an unknown name, so an algorithm added to a vector file needs an entry here as well.
const std::map<std::string, int32_t>& AlgorithmNames() {
  static const std::map<std::string, int32_t> Names = {
      {"SHA1", ZQ_ALGORITHM_DGST_SHA1},
      {"SHA224", ZQ_ALGORITHM_DGST_SHA224},
      {"SHA256", ZQ_ALGORITHM_DGST_SHA256},
      {"SHA384", ZQ_ALGORITHM_DGST_SHA384},
      {"SHA512", ZQ_ALGORITHM_DGST_SHA512},
      {"MD5", ZQ_ALGORITHM_DGST_MD5},
      {"MD2", ZQ_ALGORITHM_DGST_MD2},
      {"RIPEMD160", ZQ_ALGORITHM_DGST_RIPEMD160},
      {"CRC32", ZQ_ALGORITHM_DGST_CRC32},
      {"HMACSHA1", ZQ_ALGORITHM_MAC_HMACSHA1},
      {"HMACSHA224", ZQ_ALGORITHM_MAC_HMACSHA224},
      {"HMACSHA256", ZQ_ALGORITHM_MAC_HMACSHA256},
      {"HMACSHA384", ZQ_ALGORITHM_MAC_HMACSHA384},
      {"HMACSHA512", ZQ_ALGORITHM_MAC_HMACSHA512},
      {"HMACMD5", ZQ_ALGORITHM_MAC_HMACMD5},
      {"HMACRIPEMD", ZQ_ALGORITHM_MAC_HMACRIPEMD},
  };
  return Names;
}

// Splits each line at whitespace, so a row cannot hold an empty field; hash_kat.txt writes "-" for
// an empty message instead. A missing file only records a failure here and yields no rows, and the
// row count asserted by the callers then ends the test. A line holding nothing but spaces is not
// skipped: it becomes an empty row and fails the callers' field count.
std::vector<std::vector<std::string>> ReadVectorFile(const std::string& AName) {
  std::ifstream In(std::string(ZQ_TEST_DATA_DIR) + "/crypto/" + AName);
  EXPECT_TRUE(In.good()) << AName;
  std::vector<std::vector<std::string>> Rows;
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.empty() || Line[0] == '#') continue;
    std::istringstream Fields(Line);
    std::vector<std::string> Row;
    for (std::string Field; Fields >> Field;) Row.push_back(Field);
    Rows.push_back(Row);
  }
  return Rows;
}

// Runs every test body over each code path the processor has: the SHA extensions, the AVX2
// code (vector message schedules, as on a processor without the SHA extensions), and the
// portable code.
enum class THashPath { Extensions, Vector, Portable };

class THashPathTest : public ::testing::TestWithParam<THashPath> {
protected:
  // Extensions leaves both switches on, Vector turns off just the SHA extensions, and Portable
  // turns off both.
  void SetUp() override {
    SetSHAExtensionsEnabled(GetParam() == THashPath::Extensions);
    SetSHAVectorCodeEnabled(GetParam() != THashPath::Portable);
  }
  // The switches outlive the test object. Without this, the plain tests later in the same process
  // would run on whichever path was tested last.
  void TearDown() override {
    SetSHAExtensionsEnabled(true);
    SetSHAVectorCodeEnabled(true);
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, THashPathTest,
                         ::testing::Values(THashPath::Extensions, THashPath::Vector, THashPath::Portable),
                         [](const auto& AInfo) {
                           // GoogleTest appends this text to the test name, so it must be unique
                           // per value and made of letters, digits or underscores.
                           return AInfo.param == THashPath::Extensions ? "Extensions"
                                  : AInfo.param == THashPath::Vector   ? "Vector"
                                                                       : "Portable";
                         });

TEST_P(THashPathTest, KnownAnswers) {
  const auto Rows = ReadVectorFile("hash_kat.txt");
  // A loop over no rows would pass, so a lost or shortened file has to fail here.
  ASSERT_GE(Rows.size(), 30u);
  for (const auto& Row : Rows) {
    // Fields: algorithm, repeat count, message in hex, expected digest in hex.
    ASSERT_EQ(Row.size(), 4u);
    const int32_t Algorithm = AlgorithmNames().at(Row[0]);
    const TBytes Message = Row[2] == "-" ? TBytes{} : HexDecode(Row[2]);
    TOmHashFunction Function(Algorithm);
    // The repeat count lets a short row describe a long message: count 3 with message 6162 hashes
    // "ababab". It also carries state across several updates.
    for (int I = std::stoi(Row[1]); I > 0; --I) Function.Update(Message);
    EXPECT_EQ(HexEncode(Function.Finish(), false), Row[3]) << Row[0] << " " << Row[2];
  }
}

TEST(HashFunction, HMACKnownAnswers) {
  const auto Rows = ReadVectorFile("hmac_kat.txt");
  ASSERT_GE(Rows.size(), 15u);
  for (const auto& Row : Rows) {
    // Fields: algorithm, key in hex, data in hex, expected MAC in hex.
    ASSERT_EQ(Row.size(), 4u);
    TOmHMACKeyMaterial Key(HexDecode(Row[1]));
    const TBytes Data = HexDecode(Row[2]);
    const TBytes Mac = TOmHashFunction::Hash(AlgorithmNames().at(Row[0]), Key, Data.data(), Data.size());
    EXPECT_EQ(HexEncode(Mac, false), Row[3]) << Row[0];
  }
}

// Whatever is not listed falls through to RIPEMD-160, so pass only the digests in
// CDifferentialAlgorithms. An HMAC constant would pick RIPEMD-160 too, instead of its own digest.
const EVP_MD* PeerDigest(int32_t AAlgorithm) {
  switch (AAlgorithm) {
  case ZQ_ALGORITHM_DGST_SHA1:
    return EVP_sha1();
  case ZQ_ALGORITHM_DGST_SHA224:
    return EVP_sha224();
  case ZQ_ALGORITHM_DGST_SHA256:
    return EVP_sha256();
  case ZQ_ALGORITHM_DGST_SHA384:
    return EVP_sha384();
  case ZQ_ALGORITHM_DGST_SHA512:
    return EVP_sha512();
  case ZQ_ALGORITHM_DGST_MD5:
    return EVP_md5();
  default:
    return EVP_ripemd160();
  }
}

// The buffer starts at OpenSSL's largest digest size and is cut to the size reported, for example
// 20 bytes for SHA-1, so that comparing vectors compares lengths too.
TBytes PeerHash(int32_t AAlgorithm, const TBytes& AData) {
  TBytes Out(EVP_MAX_MD_SIZE);
  unsigned Size = 0;
  EXPECT_EQ(EVP_Digest(AData.data(), AData.size(), Out.data(), &Size, PeerDigest(AAlgorithm), nullptr), 1);
  Out.resize(Size);
  return Out;
}

// AHash is the constant of the underlying digest, not that of the HMAC algorithm.
TBytes PeerHMAC(int32_t AHash, const TBytes& AKey, const TBytes& AData) {
  TBytes Out(EVP_MAX_MD_SIZE);
  unsigned Size = 0;
  HMAC(PeerDigest(AHash), AKey.data(), static_cast<int>(AKey.size()), AData.data(), AData.size(), Out.data(),
       &Size);
  Out.resize(Size);
  return Out;
}

// Keep this list in step with the cases of PeerDigest, since each entry is compared with what that
// function returns.
constexpr int32_t CDifferentialAlgorithms[] = {
    ZQ_ALGORITHM_DGST_SHA1,   ZQ_ALGORITHM_DGST_SHA224, ZQ_ALGORITHM_DGST_SHA256,   ZQ_ALGORITHM_DGST_SHA384,
    ZQ_ALGORITHM_DGST_SHA512, ZQ_ALGORITHM_DGST_MD5,    ZQ_ALGORITHM_DGST_RIPEMD160};

// Uses one draw per byte and keeps its low eight bits. Adding or removing a call therefore changes
// the data of all later calls on the same generator.
TBytes RandomBytes(std::mt19937& AGen, size_t ASize) {
  TBytes Data(ASize);
  for (auto& Octet : Data) Octet = static_cast<uint8_t>(AGen());
  return Data;
}

TEST_P(THashPathTest, MatchesOpenSSLOverRandomLengths) {
  std::mt19937 Gen(20240601);
  // Random lengths run from 0 to 10000. In the fixed ones, a rest of 55 is the longest tail whose
  // padding still fits a 64-byte block (55 + 1 + 8 = 64), while 63 forces a second one. With
  // 128-byte blocks an odd count ends half way: 64 * 9 = 576 is four and a half blocks.
  std::vector<size_t> Lengths;
  for (int Round = 0; Round < 60; ++Round) Lengths.push_back(Gen() % 10001);
  // Around the batches of four and eight blocks the vector code takes, in both block sizes.
  for (size_t Blocks : {3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 33})
    for (size_t Rest : {0, 1, 55, 63}) Lengths.push_back(64 * Blocks + Rest);
  for (size_t Length : Lengths) {
    const TBytes Data = RandomBytes(Gen, Length);
    for (int32_t Algorithm : CDifferentialAlgorithms)
      ASSERT_EQ(TOmHashFunction::Hash(Algorithm, Data.data(), Data.size()), PeerHash(Algorithm, Data))
          << Algorithm << " length " << Data.size();
  }
}

// Splits the input at every offset around the block boundaries, so that the buffered and the
// direct paths of the update meet in every combination.
TEST_P(THashPathTest, SplitUpdatesAtEveryBlockBoundary) {
  std::mt19937 Gen(7);
  // 401 bytes: three blocks of 128 or six of 64, with 17 bytes left over for the final padding.
  const TBytes Data = RandomBytes(Gen, 3 * 128 + 17);
  for (int32_t Algorithm : CDifferentialAlgorithms) {
    const TBytes Expected = PeerHash(Algorithm, Data);
    // Both ends are included, so the first and last rounds pass an empty range to one of the two
    // updates, which must change nothing.
    for (size_t Split = 0; Split <= Data.size(); ++Split) {
      TOmHashFunction Function(Algorithm);
      Function.Update(Data, 0, Split);
      Function.Update(Data, Split, Data.size() - Split);
      ASSERT_EQ(Function.Finish(), Expected) << Algorithm << " split " << Split;
    }
    // No call brings a whole block here, so each block has to be gathered over many updates.
    TOmHashFunction ByteWise(Algorithm);
    for (uint8_t Octet : Data) ByteWise.Update(&Octet, 1);
    ASSERT_EQ(ByteWise.Finish(), Expected);
  }
}

// Every compression kernel the dispatch can choose, called on its own, against the portable
// one: from random chaining values, over block counts around the batches the vector kernels
// take (four SHA-512 or eight SHA-1/SHA-256 blocks) and many batches, in one call and split in
// two calls.
template <class TWord>
void CheckKernels(const std::vector<internal::TSHAKernel<TWord>>& AKernels, size_t ABlockSize,
                  std::mt19937& AGen) {
  ASSERT_GE(AKernels.size(), 1u);
  // The first entry is the reference, so the kernel lists must keep the portable one in front. It
  // is also compared with itself, which still checks that splitting a call makes no difference.
  const auto& Portable = AKernels.front();
  // 41 is the largest block count below; raise both together, or the kernels would read past the
  // buffer.
  const TBytes Data = RandomBytes(AGen, 41 * ABlockSize);
  for (const auto& Kernel : AKernels) {
    // Running instructions the processor lacks would kill the process. The printed line shows
    // which kernels this run did not cover.
    if (!Kernel.Available) {
      std::printf("kernel %s: not offered by this processor\n", Kernel.Name);
      continue;
    }
    for (size_t Blocks : {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 41}) {
      // SHA-1 keeps only five state words, so for its kernels the last three are filler. The
      // comparisons cover all eight words, so a kernel that writes beyond its state fails too.
      TWord Start[8];
      for (auto& Word : Start) Word = static_cast<TWord>((uint64_t(AGen()) << 32) | AGen());
      TWord Expected[8], Whole[8], Split[8];
      std::memcpy(Expected, Start, sizeof Start);
      std::memcpy(Whole, Start, sizeof Start);
      std::memcpy(Split, Start, sizeof Start);
      Portable.Compress(Expected, Data.data(), Blocks);
      Kernel.Compress(Whole, Data.data(), Blocks);
      // 9 blocks split into 5 + 4 and 41 into 21 + 20. For 1 and 2 blocks the second call gets
      // zero blocks and must leave the state as it is.
      const size_t First = Blocks / 2 + 1;
      Kernel.Compress(Split, Data.data(), First);
      Kernel.Compress(Split, Data.data() + First * ABlockSize, Blocks - First);
      ASSERT_EQ(std::memcmp(Whole, Expected, sizeof Expected), 0) << Kernel.Name << ", blocks " << Blocks;
      ASSERT_EQ(std::memcmp(Split, Expected, sizeof Expected), 0)
          << Kernel.Name << ", blocks " << First << " + " << Blocks - First;
    }
  }
}

TEST(HashKernels, EveryKernelMatchesThePortableOne) {
  std::mt19937 Gen(515);
  // The generator runs on between rounds, so each round brings new data and new chaining values.
  for (int Round = 0; Round < 4; ++Round) {
    CheckKernels(internal::SHA1Kernels(), 64, Gen);
    CheckKernels(internal::SHA256Kernels(), 64, Gen);
    CheckKernels(internal::SHA512Kernels(), 128, Gen);
  }
}

TEST(HashFunction, HMACMatchesOpenSSLForEveryKeyLengthAroundTheBlock) {
  std::mt19937 Gen(99);
  const TBytes Data = RandomBytes(Gen, 1000);
  // Pairs each HMAC with its digest, because PeerHMAC selects the OpenSSL side by digest.
  const std::pair<int32_t, int32_t> Pairs[] = {{ZQ_ALGORITHM_MAC_HMACSHA1, ZQ_ALGORITHM_DGST_SHA1},
                                               {ZQ_ALGORITHM_MAC_HMACSHA224, ZQ_ALGORITHM_DGST_SHA224},
                                               {ZQ_ALGORITHM_MAC_HMACSHA256, ZQ_ALGORITHM_DGST_SHA256},
                                               {ZQ_ALGORITHM_MAC_HMACSHA384, ZQ_ALGORITHM_DGST_SHA384},
                                               {ZQ_ALGORITHM_MAC_HMACSHA512, ZQ_ALGORITHM_DGST_SHA512},
                                               {ZQ_ALGORITHM_MAC_HMACMD5, ZQ_ALGORITHM_DGST_MD5},
                                               {ZQ_ALGORITHM_MAC_HMACRIPEMD, ZQ_ALGORITHM_DGST_RIPEMD160}};
  for (const auto& [Mac, Hash] : Pairs)
    for (size_t KeySize : {0, 1, 63, 64, 65, 127, 128, 129, 300}) {
      const TBytes KeyBytes = RandomBytes(Gen, KeySize);
      TOmHMACKeyMaterial Key(KeyBytes);
      EXPECT_EQ(TOmHashFunction::Hash(Mac, Key, Data.data(), Data.size()), PeerHMAC(Hash, KeyBytes, Data))
          << Mac << " key " << KeySize;
      // The caller's key is never replaced by its digest.
      EXPECT_EQ(Key.GetKey(), KeyBytes);
    }
}

TEST(HashFunction, StreamCloneAndReset) {
  std::mt19937 Gen(3);
  const TBytes Data = RandomBytes(Gen, 100000);
  const TBytes Expected = PeerHash(ZQ_ALGORITHM_DGST_SHA256, Data);

  TMemoryStream Stream(Data);
  TOmHashFunction ByStream(ZQ_ALGORITHM_DGST_SHA256);
  // A count of 0 means the whole stream, not an empty input.
  ByStream.UpdateStream(Stream, 0);
  EXPECT_EQ(ByStream.Finish(), Expected);

  // A count beyond the stream's end hashes only what remains.
  Stream.SetPosition(40000);
  ByStream.Reset();
  ByStream.UpdateStream(Stream, 1000000);
  EXPECT_EQ(ByStream.Finish(), PeerHash(ZQ_ALGORITHM_DGST_SHA256, TBytes(Data.begin() + 40000, Data.end())));

  TOmHashFunction Original(ZQ_ALGORITHM_DGST_SHA256);
  // 12345 = 192 * 64 + 57, so the clone is taken with 57 bytes of an unfinished block, which it
  // must carry over. Both objects get the tail before either finishes; if they shared state, the
  // tail would be hashed twice.
  Original.Update(Data.data(), 12345);
  auto Copy = Original.Clone();
  Original.Update(Data.data() + 12345, Data.size() - 12345);
  Copy->Update(Data.data() + 12345, Data.size() - 12345);
  EXPECT_EQ(Original.Finish(), Expected);
  EXPECT_EQ(Copy->Finish(), Expected);

  // At 65 bytes the key is one over SHA-256's block and is hashed first. Reset must bring back the
  // keyed state, not that of a plain SHA-256.
  TOmHMACKeyMaterial Key(TBytes(65, 0x42));
  TOmHashFunction Mac(ZQ_ALGORITHM_MAC_HMACSHA256, Key);
  Mac.Update(Data);
  const TBytes First = Mac.Finish();
  Mac.Reset();
  Mac.Update(Data);
  EXPECT_EQ(Mac.Finish(), First);
  EXPECT_EQ(First, PeerHMAC(ZQ_ALGORITHM_DGST_SHA256, TBytes(65, 0x42), Data));
}

TEST(HashFunction, CreationByOIDAndUnsupportedAlgorithms) {
  TOmHashFunction ByOID(GetOIDByHashAlgorithm(ZQ_ALGORITHM_DGST_SHA384));
  EXPECT_EQ(ByOID.GetAlgorithm(), ZQ_ALGORITHM_DGST_SHA384);
  EXPECT_EQ(TOmHashFunction::GetDigestSizeBits(ZQ_ALGORITHM_DGST_SHA384), 384);
  EXPECT_EQ(TOmHashFunction::GetDigestSizeBits(GetOIDByHashAlgorithm(ZQ_ALGORITHM_DGST_MD5)), 128);
  EXPECT_TRUE(TOmHashFunction::IsAlgorithmSupported(ZQ_ALGORITHM_MAC_HMACRIPEMD));
  EXPECT_FALSE(TOmHashFunction::IsAlgorithmSupported(ZQ_ALGORITHM_DGST_MD4));

  // The exception is caught by hand because its code and text are checked as well. FAIL is reached
  // only if the constructor returns; it does not throw, so the handler cannot hide it.
  try {
    TOmHashFunction Unsupported(ZQ_ALGORITHM_DGST_MD4);
    FAIL() << "MD4 is not built in";
  } catch (const EOmHashFunctionUnsupportedError& E) {
    EXPECT_EQ(E.GetErrorCode(), ERROR_CP_UNSUPPORTED_ALGORITHM);
    EXPECT_STREQ(E.what(), "Unsupported algorithm (28936)");
  }
  try {
    TOmHashFunction Unsupported(OIDFromString("1.2.3.4"));
    FAIL();
  } catch (const EOmHashFunctionUnsupportedError& E) {
    EXPECT_STREQ(E.what(), "Unsupported algorithm (1.2.3.4)");
  }
  // A keyed algorithm without a key must be refused on construction, before data is accepted.
  try {
    TOmBuiltInHashFunction NoKey(ZQ_ALGORITHM_MAC_HMACSHA1);
    FAIL();
  } catch (const EOmHashFunctionError& E) {
    EXPECT_EQ(E.GetErrorCode(), ERROR_CP_INVALID_KEY_MATERIAL);
  }
}

TEST(HashFunction, SSL3DigestIsMD5ThenSHA1) {
  const TBytes Data = BytesOf("abc");
  const TBytes Digest = TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_SSL3, Data.data(), Data.size());
  // 16 bytes of MD5 followed by 20 of SHA-1, hence 288 bits; the first 32 hex digits below are the
  // MD5 part.
  ASSERT_EQ(Digest.size(), 36u);
  EXPECT_EQ(GetDigestSizeBits(ZQ_ALGORITHM_DGST_SSL3), 288);
  EXPECT_EQ(HexEncode(Digest, false),
            "900150983cd24fb0d6963f7d28e17f72a9993e364706816aba3e25717850c26c9cd0d89d");
}

} // namespace

TEST(HashFunction, OverAProviderManager) {
  // The manager's suitable provider computes the digest; a given provider is used as it is.
  TOmBuiltInCryptoProviderManager& Manager = DefaultCryptoProviderManager();
  const TBytes Data = BytesOf("abc");
  for (int32_t Alg : {ZQ_ALGORITHM_DGST_SHA1, ZQ_ALGORITHM_DGST_SHA256, ZQ_ALGORITHM_DGST_SHA512}) {
    TOmHashFunction ByManager(Alg, nullptr, &Manager, nullptr);
    EXPECT_EQ(ByManager.GetCryptoProviderManager(), &Manager);
    EXPECT_EQ(ByManager.GetCryptoProvider(), Manager.GetBuiltInCryptoProvider());
    ByManager.Update(Data);
    const TBytes Expected = TOmHashFunction::Hash(Alg, Data.data(), Data.size());
    EXPECT_EQ(ByManager.Finish(), Expected);
    // Reset after Finish must make the object usable again with the same provider and give the
    // same digest.
    ByManager.Reset();
    ByManager.Update(Data);
    EXPECT_EQ(ByManager.Finish(), Expected);

    // With neither manager nor provider the digest still has to work, and no manager is reported.
    TOmHashFunction ByDefault(Alg, nullptr, nullptr, nullptr);
    EXPECT_EQ(ByDefault.GetCryptoProviderManager(), nullptr);
    ByDefault.Update(Data);
    EXPECT_EQ(ByDefault.Finish(), Expected);
  }
  EXPECT_THROW(TOmHashFunction(ZQ_ALGORITHM_UNKNOWN, nullptr, &Manager, nullptr), EFerrotypeError);
}
