/*
 * Checks the block ciphers and RC4 against vector files, then checks rules that need no vectors. A
 * vector row names its cipher, and the row's key builds an engine that the free CBC and CFB
 * functions run with the row's IV; RC4 has its own class and works without an engine or IV. The
 * later tests cover two-key 3DES, padding removal, padded round trips and the arguments that must
 * be refused.
 */
#include <gtest/gtest.h>

#include <map>

#include "crypto/ZQConstants.h"
#include "crypto/ZQSymCrypto.h"
#include "sym_test_util.h"

using namespace zq;
using namespace zq::test;

namespace {

// Maps a row's first field to an algorithm id. The id says nothing of the mode: both 3DES names
// share one, and the test body picks CBC or CFB by the name. The lookup uses at(), which throws
// for an unlisted name, so a new cipher in a vector file needs an entry here.
const std::map<std::string, int32_t> CCiphers = {
    {"DES-CBC", ZQ_ALGORITHM_CNT_DES},       {"3DES-CBC", ZQ_ALGORITHM_CNT_3DES},
    {"3DES-CFB", ZQ_ALGORITHM_CNT_3DES},     {"RC2-CBC", ZQ_ALGORITHM_CNT_RC2},
    {"AES128-CBC", ZQ_ALGORITHM_CNT_AES128}, {"AES192-CBC", ZQ_ALGORITHM_CNT_AES192},
    {"AES256-CBC", ZQ_ALGORITHM_CNT_AES256},
};

class TSymVectorTest : public ::testing::TestWithParam<const char*> {};

// Every vector decrypts to its plaintext and, in CBC, encrypts back to its ciphertext.
TEST_P(TSymVectorTest, MatchesVectors) {
  const auto Rows = ReadSymVectors(GetParam());
  // Without this, a file that yields no rows would pass with nothing checked.
  ASSERT_FALSE(Rows.empty());
  for (const auto& Row : Rows) {
    ASSERT_EQ(Row.size(), 6u);
    const std::string Where = Row[0] + " key " + Row[2];
    const TBytes Key = HexField(Row[2]), IV = HexField(Row[3]), Plain = HexField(Row[4]),
                 Cipher = HexField(Row[5]);
    if (Row[0] == "RC4") {
      // Process works in place, hence the copy. RC4 XORs a keystream, so one direction proves
      // both.
      TBytes Data = Cipher;
      TOmRC4(Key).Process(Data.data(), Data.size());
      EXPECT_EQ(Hex(Data), Row[4]) << Where;
      continue;
    }
    auto Engine = CreateBlockCipher(CCiphers.at(Row[0]), Key, std::stoi(Row[1]));
    if (Row[0] == "3DES-CFB") {
      EXPECT_EQ(Hex(CFBDecrypt(*Engine, IV, Cipher)), Row[4]) << Where;
      continue;
    }
    EXPECT_EQ(Hex(CBCDecrypt(*Engine, IV, Cipher)), Row[4]) << Where;
    EXPECT_EQ(Hex(CBCEncrypt(*Engine, IV, Plain)), Row[5]) << Where;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TSymVectorTest, ::testing::Values("sym_published.txt", "sym_openssl.txt"));

TEST(SymCrypto, TwoKeyTripleDESIsKeyingOption2) {
  const TBytes K1K2 = HexDecode("0123456789abcdeffedcba9876543210");
  TBytes K1K2K1 = K1K2;
  // The source range is K1K2, not K1K2K1 itself, because inserting a vector's own elements could
  // read through iterators that the growth has invalidated.
  K1K2K1.insert(K1K2K1.end(), K1K2.begin(), K1K2.begin() + 8);
  const TBytes IV(8, 0x11), Data = HexDecode("00112233445566778899aabbccddeeff");
  EXPECT_EQ(Hex(CBCEncrypt(*CreateTripleDESCipher(K1K2), IV, Data)),
            Hex(CBCEncrypt(*CreateTripleDESCipher(K1K2K1), IV, Data)));
}

TEST(SymCrypto, PaddingIsCheckedStrictly) {
  struct TCase {
    const char* Tail; // last block, hex
    bool Valid;
  } const Cases[] = {
      {"4142434445464701", true},  {"4142434445460202", true},  {"0808080808080808", true},
      {"4142434445464700", false}, {"4142434445460102", false}, {"0909090909090909", false},
      {"41424344454647ff", false}, {"4142434403030203", false},
  };
  // The last octet n must be 1 to 8 and the last n octets must all equal n. 0202 at the end leaves
  // 6 octets, while 0102 fails on its second-last octet.
  for (const TCase& Case : Cases) {
    TBytes Tail = HexDecode(Case.Tail);
    TSecureBytes Data(Tail.begin(), Tail.end());
    if (Case.Valid) {
      EXPECT_NO_THROW(RemovePadding(Data, 8)) << Case.Tail;
      EXPECT_EQ(Data.size(), 8u - Tail.back()) << Case.Tail;
    } else {
      EXPECT_THROW(RemovePadding(Data, 8), EOmSymmetricPaddingError) << Case.Tail;
    }
  }
  TSecureBytes Empty;
  EXPECT_THROW(RemovePadding(Empty, 8), EOmSymmetricPaddingError);
}

TEST(SymCrypto, PaddedRoundTripForEveryLength) {
  const auto AES = CreateAESCipher(TBytes(32, 7));
  const TBytes IV(16, 3);
  for (size_t Length = 0; Length <= 33; ++Length) {
    TBytes Data(Length);
    for (size_t I = 0; I < Length; ++I) Data[I] = static_cast<uint8_t>(I * 7);
    const TSecureBytes Cipher = CBCEncryptPadded(*AES, IV, Data);
    // Padding adds at least one octet: 15 octets give 16, but 16 give 32.
    EXPECT_EQ(Cipher.size(), (Length / 16 + 1) * 16);
    const TSecureBytes Plain = CBCDecryptPadded(*AES, IV, {Cipher.data(), Cipher.size()});
    EXPECT_EQ(TBytes(Plain.begin(), Plain.end()), Data);
  }
}

TEST(SymCrypto, RefusesBadKeysIVsAndPartialBlocks) {
  EXPECT_THROW(CreateDESCipher(TBytes(7)), EOmSymmetricCryptoError);
  EXPECT_THROW(CreateTripleDESCipher(TBytes(8)), EOmSymmetricCryptoError);
  EXPECT_THROW(CreateAESCipher(TBytes(20)), EOmSymmetricCryptoError);
  // 32 octets suit AES in general, but not the id asked for.
  EXPECT_THROW(CreateBlockCipher(ZQ_ALGORITHM_CNT_AES128, TBytes(32)), EOmSymmetricCryptoError);
  EXPECT_THROW(CreateRC2Cipher(TBytes{}, 40), EOmSymmetricCryptoError);
  EXPECT_THROW(CreateRC2Cipher(TBytes(5), 0), EOmSymmetricCryptoError);
  EXPECT_THROW(CreateRC2Cipher(TBytes(5), 1025), EOmSymmetricCryptoError);
  EXPECT_THROW(TOmRC4(TBytes{}), EOmSymmetricCryptoError);
  EXPECT_THROW(CreateBlockCipher(ZQ_ALGORITHM_DGST_SHA1, TBytes(16)), EOmSymmetricCryptoError);

  const auto DES = CreateDESCipher(TBytes(8, 1));
  EXPECT_THROW(CBCDecrypt(*DES, TBytes(7), TBytes(8)), EOmSymmetricCryptoError);
  EXPECT_THROW(CBCDecrypt(*DES, TBytes(8), TBytes(12)), EOmSymmetricPaddingError);
  // Padded ciphertext holds at least one block, so empty input is an error here, unlike in CFB
  // below.
  EXPECT_THROW(CBCDecryptPadded(*DES, TBytes(8), TBytes{}), EOmSymmetricPaddingError);
  EXPECT_TRUE(CFBDecrypt(*DES, TBytes(8), TBytes{}).empty());
}

} // namespace
