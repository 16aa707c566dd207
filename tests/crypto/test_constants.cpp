/*
 * Checks the lookups between numeric algorithm constants and their OIDs in both directions, along
 * with the mappings that link hashes to MACs, signature schemes, mask generation and digest sizes.
 * Expected values are partly named constants and partly plain numbers; the plain ones fix the
 * numeric values themselves, so renumbering a constant breaks a test. Several mappings are
 * many-to-one, which is why a forward and a backward lookup need not return to the same value. A
 * lookup without a match is expected to give the unknown constant, or an empty OID, rather than
 * throw.
 */
#include <gtest/gtest.h>

#include "asn1/ZQASN1.h"
#include "crypto/ZQConstants.h"

using namespace zq;

namespace {

// Gives the content octets alone, without tag and length, which is the form the lookups take and
// return.
TBytes OID(const char* ADotted) { return OIDFromString(ADotted); }

TEST(Constants, ClassTests) {
  // The plain numbers fix the ranges: 0x7101 counts as a hash, 0x7301 as a MAC and not as a hash.
  EXPECT_TRUE(IsHashAlgorithm(0x7101));
  EXPECT_FALSE(IsHashAlgorithm(0x7301));
  EXPECT_TRUE(IsMACAlgorithm(0x7301));
  EXPECT_TRUE(IsSymmetricKeyAlgorithm(ZQ_ALGORITHM_CNT_AES256));
  EXPECT_TRUE(IsPublicKeyAlgorithm(ZQ_ALGORITHM_PK_RSA));
  // The four tests have the same signature, so they fit in one list of function pointers. The
  // unknown constant must belong to none of the classes.
  for (auto ClassTest : {IsSymmetricKeyAlgorithm, IsHashAlgorithm, IsMACAlgorithm, IsPublicKeyAlgorithm})
    EXPECT_FALSE(ClassTest(ZQ_ALGORITHM_UNKNOWN));
}

TEST(Constants, DigestOIDsRoundTripWithTheirContentOctets) {
  struct TRow {
    int32_t Algorithm;
    // Content octets in upper-case hex. For SHA-1, 1.3.14.3.2.26, the first two arcs share one
    // octet, 1 * 40 + 3 = 43 = 2B, and the rest follow as 0E 03 02 1A.
    const char* Hex;
  } const Rows[] = {
      {ZQ_ALGORITHM_DGST_SHA1, "2B0E03021A"},
      {ZQ_ALGORITHM_DGST_MD5, "2A864886F70D0205"},
      {ZQ_ALGORITHM_DGST_MD2, "2A864886F70D0202"},
      {ZQ_ALGORITHM_DGST_SHA256, "608648016503040201"},
      {ZQ_ALGORITHM_DGST_SHA384, "608648016503040202"},
      {ZQ_ALGORITHM_DGST_SHA512, "608648016503040203"},
      {ZQ_ALGORITHM_DGST_SHA224, "608648016503040204"},
      {ZQ_ALGORITHM_DGST_MD4, "2A864886F70D0204"},
      {ZQ_ALGORITHM_DGST_RIPEMD160, "2B24030201"},
      {ZQ_ALGORITHM_DGST_GOST_R3411_1994, "2A8503020209"},
      {ZQ_ALGORITHM_DGST_WHIRLPOOL, "28CF06030037"},
      {ZQ_ALGORITHM_DGST_SHA3_256, "608648016503040208"},
      {ZQ_ALGORITHM_DGST_SHA3_512, "60864801650304020A"},
  };
  for (const TRow& Row : Rows) {
    EXPECT_EQ(HexEncode(GetOIDByHashAlgorithm(Row.Algorithm)), Row.Hex);
    EXPECT_EQ(GetHashAlgorithmByOID(HexDecode(Row.Hex)), Row.Algorithm);
    // The general lookup has to agree with the hash lookup on each digest OID.
    EXPECT_EQ(GetAlgorithmByOID(HexDecode(Row.Hex)), Row.Algorithm);
  }
  // A signature OID is not a hash, even though this one, RSA with SHA-256, implies one.
  EXPECT_EQ(GetHashAlgorithmByOID(OID("1.2.840.113549.1.1.11")), ZQ_ALGORITHM_UNKNOWN);
  // CRC32 is a digest constant without an OID here; callers have to expect the empty result.
  EXPECT_TRUE(GetOIDByHashAlgorithm(ZQ_ALGORITHM_DGST_CRC32).empty());
}

TEST(Constants, SignatureAndKeyLookups) {
  // Code 0 has no signature OID, while the general lookup on the next line answers with the RSA
  // key OID.
  EXPECT_TRUE(GetOIDBySigAlgorithm(0).empty());
  EXPECT_EQ(GetOIDByAlgorithm(0), OID("1.2.840.113549.1.1.1"));
  // Two OIDs read as the same code 3, so going from OID to code and back can change the OID.
  EXPECT_EQ(GetSigAlgorithmByOID(OID("1.3.14.3.2.29")), 3);
  EXPECT_EQ(GetSigAlgorithmByOID(OID("1.2.840.113549.1.1.5")), 3);
  EXPECT_EQ(GetSigAlgorithmByOID(OID("1.2.840.113549.1.1.2")), 1);
  EXPECT_EQ(GetSigAlgorithmByOID(OID("1.3.36.3.3.1.2")), 13);
  EXPECT_EQ(GetOIDBySigAlgorithm(ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION), OID("1.2.840.113549.1.1.11"));
  EXPECT_EQ(GetOIDBySigAlgorithm(ZQ_ALGORITHM_PK_ECDSA), OID("1.2.840.10045.4.2"));
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(3), ZQ_ALGORITHM_DGST_SHA1);
  // Not each signature code implies a hash; callers must handle the unknown result.
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(11), ZQ_ALGORITHM_UNKNOWN);
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(ZQ_CERT_ALGORITHM_SHA3_384_RSA_ENCRYPTION),
            ZQ_ALGORITHM_DGST_SHA3_384);
  EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(ZQ_CERT_ALGORITHM_BLAKE2B_256_ECDSA),
            ZQ_ALGORITHM_DGST_BLAKE2B_256);
  // Both arguments decide: hash 0x7104 gives nothing for 0 but 18 for 21, and 21 with SHA3-256
  // gives 53.
  EXPECT_EQ(GetSigAlgorithmByHashAlgorithm(0, 0x7104), ZQ_ALGORITHM_UNKNOWN);
  EXPECT_EQ(GetSigAlgorithmByHashAlgorithm(21, 0x7104), 18);
  EXPECT_EQ(GetSigAlgorithmByHashAlgorithm(21, ZQ_ALGORITHM_DGST_SHA3_256), 53);
  EXPECT_EQ(GetPKAlgorithmByOID(OID("1.3.14.3.2.12")), 4);
  // This older RSA OID is accepted on reading, but writing the RSA key constant below uses
  // 1.2.840.113549.1.1.1.
  EXPECT_EQ(GetPKAlgorithmByOID(OID("2.5.8.1.1")), 0);
  EXPECT_EQ(GetPKAlgorithmByOID(OID("1.2.840.113549.1.1.7")), 12);
  EXPECT_EQ(GetOIDByPKAlgorithm(ZQ_ALGORITHM_PK_RSA), OID("1.2.840.113549.1.1.1"));
  // 1.2.840.10045.2.1 marks an elliptic-curve public key in general, so it does not tell ECDH use
  // from ECDSA use.
  EXPECT_EQ(GetOIDByPKAlgorithm(ZQ_ALGORITHM_PK_ECDH), OID("1.2.840.10045.2.1"));
  // MD2 with RSA and OAEP are read only by the signature and key lookups.
  EXPECT_EQ(GetAlgorithmByOID(OID("1.2.840.113549.1.1.2")), ZQ_ALGORITHM_UNKNOWN);
  EXPECT_EQ(GetAlgorithmByOID(OID("1.2.840.113549.1.1.7")), ZQ_ALGORITHM_UNKNOWN);
  // With the flag set, a signature OID answers with the algorithm of its key: RSA with SHA-256
  // becomes plain RSA.
  EXPECT_EQ(GetAlgorithmByOID(OID("1.2.840.113549.1.1.11"), true), ZQ_ALGORITHM_PK_RSA);
  EXPECT_EQ(GetAlgorithmByOID(OID("1.2.840.113549.1.1.10")), ZQ_CERT_ALGORITHM_ID_RSAPSS);
  EXPECT_EQ(GetAlgorithmByOID(OID("1.2.840.113549.1.1.8")), ZQ_CERT_MGF1);
  EXPECT_EQ(GetAlgorithmByOID(OID("1.3.6.1.5.5.8.1.9")), ZQ_ALGORITHM_MAC_HMACSHA256);
  EXPECT_EQ(GetAlgorithmByOID(OID("1.2.840.113549.2.7")), ZQ_ALGORITHM_MAC_HMACSHA1);
  EXPECT_EQ(GetAlgorithmByOID(OID("2.16.840.1.101.3.4.1.42")), ZQ_ALGORITHM_CNT_AES256);
  // Algorithms without a registered OID have identifiers built from a text name, and the same
  // lookup resolves them.
  EXPECT_EQ(GetAlgorithmByOID(PrivateIdentifier("ssl-hash")), ZQ_ALGORITHM_DGST_SSL3);
  EXPECT_EQ(GetAlgorithmByOID(PrivateIdentifier("mgf1-sha256")), ZQ_CERT_MGF1_SHA256);
  EXPECT_EQ(GetAlgorithmByOID(OID("1.2.3.4")), ZQ_ALGORITHM_UNKNOWN);
  EXPECT_EQ(GetOIDByAlgorithm(ZQ_ALGORITHM_MAC_HMACSHA512), OID("1.3.6.1.5.5.8.1.11"));
  EXPECT_EQ(GetOIDByAlgorithm(ZQ_CERT_ALGORITHM_SHA384_RSA_ENCRYPTION), OID("1.2.840.113549.1.1.12"));
  EXPECT_EQ(GetPBEAlgorithmByOID(OID("1.2.840.113549.1.12.1.3")), ZQ_ALGORITHM_PBE_SHA1_3DES);
  EXPECT_EQ(GetOIDByPBEAlgorithm(ZQ_ALGORITHM_P5_PBES2), OID("1.2.840.113549.1.5.13"));
}

TEST(Constants, NormalizationMGF1AndHMACPartners) {
  struct TCase {
    int32_t In, Out;
  } const Normalized[] = {{8, 0x7401}, {0, 0x7401},      {13, 0x7401},    {50, 0x7401}, {69, 0x7401},
                          {1, 1},      {5, 0x7402},      {87, 0x7402},    {15, 0x7405}, {77, 0x7405},
                          {78, 78},    {0xFFFF, 0x7FFF}, {0x7104, 0x7104}};
  // Several older codes fold into one: 0, 8, 13, 50 and 69 all become 0x7401. Codes 1 and 78 have
  // no such partner and come back unchanged, as does 0x7104, which is already in normal form. The
  // input is printed because the loop would otherwise hide which row failed.
  for (const TCase& Case : Normalized) EXPECT_EQ(NormalizeAlgorithmConstant(Case.In), Case.Out) << Case.In;
  // The two directions are not inverses: 0x7102 maps to 0x201, but 0x201 maps back to 0x7101.
  EXPECT_EQ(MGF1AlgorithmByHash(0x7102), 0x201);
  EXPECT_EQ(MGF1AlgorithmByHash(ZQ_ALGORITHM_DGST_SHA256), 0x204);
  EXPECT_EQ(HashAlgorithmByMGF1(0x201), 0x7101);
  EXPECT_EQ(HashAlgorithmByMGF1(0x206), ZQ_ALGORITHM_DGST_SHA512);
  EXPECT_EQ(GetHMACAlgorithmByHashAlgorithm(ZQ_ALGORITHM_DGST_SHA224), 0x7302);
  // A hash without an HMAC partner gives unknown, not a neighbouring constant.
  EXPECT_EQ(GetHMACAlgorithmByHashAlgorithm(ZQ_ALGORITHM_DGST_MD2), ZQ_ALGORITHM_UNKNOWN);
  EXPECT_EQ(GetHashAlgorithmByHMACAlgorithm(ZQ_ALGORITHM_MAC_HMACRIPEMD), ZQ_ALGORITHM_DGST_RIPEMD160);
  EXPECT_EQ(GetHashAlgorithmByHMACAlgorithm(ZQ_ALGORITHM_UNKNOWN), ZQ_ALGORITHM_UNKNOWN);
}

TEST(Constants, DigestSizes) {
  struct TCase {
    int32_t Algorithm;
    // Size in bits; -1 means no size is known for the constant. MD4 is among those rows although
    // it is a digest, so a caller has to test for -1 before dividing by eight.
    int Bits;
  } const Cases[] = {{ZQ_ALGORITHM_DGST_SHA1, 160},
                     {ZQ_ALGORITHM_MAC_HMACRIPEMD, 160},
                     {ZQ_ALGORITHM_DGST_MD2, 128},
                     {ZQ_ALGORITHM_MAC_POLY1305, 128},
                     {ZQ_ALGORITHM_UMAC128, 128},
                     {ZQ_ALGORITHM_DGST_GOST_R3411_1994, 256},
                     {ZQ_ALGORITHM_MAC_HMACSHA3_256, 256},
                     {ZQ_ALGORITHM_DGST_SHA384, 384},
                     {ZQ_ALGORITHM_DGST_WHIRLPOOL, 512},
                     {ZQ_ALGORITHM_MAC_HMACBLAKE2S_224, 224},
                     {ZQ_ALGORITHM_DGST_CRC32, 32},
                     {ZQ_ALGORITHM_UMAC32, 32},
                     {ZQ_ALGORITHM_DGST_SSL3, 288},
                     {ZQ_ALGORITHM_UMAC64, 64},
                     {ZQ_ALGORITHM_MAC_GOST_28147_1989, 64},
                     {ZQ_ALGORITHM_UMAC96, 96},
                     {ZQ_ALGORITHM_DGST_MD4, -1},
                     {ZQ_ALGORITHM_DGST_POLY1305, -1},
                     {ZQ_ALGORITHM_HMAC, -1},
                     {ZQ_ALGORITHM_HMAC_GOST_R3411_1994, -1},
                     {ZQ_ALGORITHM_PK_RSA, -1}};
  for (const TCase& Case : Cases) EXPECT_EQ(GetDigestSizeBits(Case.Algorithm), Case.Bits) << Case.Algorithm;
}

} // namespace
