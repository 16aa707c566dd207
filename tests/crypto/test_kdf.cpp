/*
 * Derives keys from passwords with PBKDF1, PBKDF2, the PKCS#12 scheme and the PEM scheme, and
 * compares them with rows of two vector files. The file name is the test parameter, and the first
 * column of a row picks the function. The remaining tests pin down the limits: out-of-range
 * counts, lengths and digests must throw EOmKeyDerivationError, while the largest permitted values
 * must be accepted.
 */
#include <gtest/gtest.h>

#include <map>

#include "crypto/ZQConstants.h"
#include "crypto/ZQKeyDerivation.h"
#include "sym_test_util.h"

using namespace zq;
using namespace zq::test;

namespace {

// The digest is looked up for every row before the function is chosen, so even PEM rows, whose
// derivation takes no digest argument, need a name from this map.
const std::map<std::string, int32_t> CHashes = {
    {"MD2", ZQ_ALGORITHM_DGST_MD2},       {"MD5", ZQ_ALGORITHM_DGST_MD5},
    {"SHA1", ZQ_ALGORITHM_DGST_SHA1},     {"SHA224", ZQ_ALGORITHM_DGST_SHA224},
    {"SHA256", ZQ_ALGORITHM_DGST_SHA256}, {"SHA384", ZQ_ALGORITHM_DGST_SHA384},
    {"SHA512", ZQ_ALGORITHM_DGST_SHA512},
};

class TKDFVectorTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TKDFVectorTest, MatchesVectors) {
  const auto Rows = ReadSymVectors(GetParam());
  ASSERT_FALSE(Rows.empty());
  for (const auto& Row : Rows) {
    // Fields: function, digest, password, salt, iterations, PKCS#12 purpose, key length, expected
    // key. Iterations and length are parsed for every row and must be numbers; the purpose is
    // parsed for PKCS12 rows only.
    ASSERT_EQ(Row.size(), 8u);
    const int32_t Hash = CHashes.at(Row[1]);
    const TBytes Password = HexField(Row[2]), Salt = HexField(Row[3]);
    const int64_t Iterations = std::stoll(Row[4]);
    const size_t Length = std::stoul(Row[6]);
    TSecureBytes Out;
    if (Row[0] == "PBKDF2")
      Out = PBKDF2(Hash, Password, Salt, Iterations, Length);
    else if (Row[0] == "PBKDF1")
      Out = PBKDF1(Hash, Password, Salt, Iterations, Length);
    else if (Row[0] == "PKCS12")
      Out = PKCS12DeriveKey(Hash, Password, Salt, Iterations,
                            static_cast<TZQPKCS12KeyPurpose>(std::stoi(Row[5])), Length);
    else if (Row[0] == "PEM")
      Out = PEMDeriveKey(Password, Salt, Length);
    else
      FAIL() << Row[0];
    EXPECT_EQ(Hex(Out), Row[7]) << Row[0] << " " << Row[1] << " iterations " << Row[4] << " id " << Row[5];
  }
}

INSTANTIATE_TEST_SUITE_P(Files, TKDFVectorTest, ::testing::Values("kdf_published.txt", "kdf_openssl.txt"));

// A count read from a file is bounded: 0, negative, 2^31 and anything over the cap are errors
// before any work is done, never a hang or a key that ignores the password.
TEST(KeyDerivation, IterationCountsAreBounded) {
  const TBytes Password = BytesOf("pw"), Salt(8, 1);
  // Some values target narrowing to 32 bits: 2^31 would turn negative and INT64_MIN would become
  // 0.
  for (int64_t Bad :
       {int64_t{0}, int64_t{-1}, int64_t{1} << 31, int64_t{ZQ_MAX_KDF_ITERATIONS} + 1, INT64_MIN}) {
    EXPECT_THROW(PBKDF2(ZQ_ALGORITHM_DGST_SHA256, Password, Salt, Bad, 32), EOmKeyDerivationError) << Bad;
    EXPECT_THROW(PBKDF1(ZQ_ALGORITHM_DGST_SHA1, Password, Salt, Bad, 16), EOmKeyDerivationError) << Bad;
    EXPECT_THROW(PKCS12DeriveKey(ZQ_ALGORITHM_DGST_SHA1, Password, Salt, Bad, kpMACKey, 20),
                 EOmKeyDerivationError)
        << Bad;
  }
  // The cap itself is allowed. Only the check is called, since a real derivation would have to run
  // that many iterations.
  EXPECT_NO_THROW(CheckIterationCount(ZQ_MAX_KDF_ITERATIONS));
}

TEST(KeyDerivation, LengthsAndDigestsAreBounded) {
  const TBytes Password = BytesOf("pw"), Salt(8, 1);
  EXPECT_THROW(PBKDF2(ZQ_ALGORITHM_DGST_SHA1, Password, Salt, 1, 0), EOmKeyDerivationError);
  EXPECT_THROW(PBKDF2(ZQ_ALGORITHM_DGST_SHA1, Password, Salt, 1, ZQ_MAX_PBKDF2_KEY_LENGTH + 1),
               EOmKeyDerivationError);
  EXPECT_EQ(PBKDF2(ZQ_ALGORITHM_DGST_SHA1, Password, Salt, 1, ZQ_MAX_PBKDF2_KEY_LENGTH).size(),
            ZQ_MAX_PBKDF2_KEY_LENGTH);
  // PBKDF1 cannot give more than one digest, and MD5 has 16 bytes, so 17 is the first length
  // refused.
  EXPECT_THROW(PBKDF1(ZQ_ALGORITHM_DGST_MD5, Password, Salt, 1, 17), EOmKeyDerivationError);
  EXPECT_THROW(PBKDF2(ZQ_ALGORITHM_DGST_CRC32, Password, Salt, 1, 16), EOmKeyDerivationError);
  // A cipher constant in place of a digest must be refused as well.
  EXPECT_THROW(PKCS12DeriveKey(ZQ_ALGORITHM_CNT_AES128, Password, Salt, 1, kpIV, 8), EOmKeyDerivationError);
}

// An empty password (no octets at all) and an empty salt leave P and S empty (RFC 7292 B.2 step
// 2-3); the derivation still runs and differs from the two-octet-terminator form.
TEST(KeyDerivation, PKCS12EmptyPasswordForms) {
  const TBytes Salt(8, 9);
  const TSecureBytes None = PKCS12DeriveKey(ZQ_ALGORITHM_DGST_SHA1, {}, Salt, 3, kpMACKey, 20);
  // Two zero octets are the terminator of an empty UTF-16 password. The parentheses matter: braces
  // would make the octets 2 and 0.
  const TSecureBytes Terminator =
      PKCS12DeriveKey(ZQ_ALGORITHM_DGST_SHA1, TBytes(2, 0), Salt, 3, kpMACKey, 20);
  EXPECT_EQ(None.size(), 20u);
  EXPECT_NE(Hex(None), Hex(Terminator));
  EXPECT_EQ(PKCS12DeriveKey(ZQ_ALGORITHM_DGST_SHA1, TBytes(2, 0), {}, 3, kpMACKey, 20).size(), 20u);
}

} // namespace
