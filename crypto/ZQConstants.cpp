/*
 * Translates between numeric algorithm constants and encoded object identifiers, and relates
 * signatures, digests, HMACs and mask generation functions to one another. Identifier lookups scan
 * vectors that are built on first use from readable text, so row order decides which duplicate
 * wins. The relations between algorithms come from constant arrays, switches and arithmetic on
 * consecutive constants. A failed identifier lookup gives ZQ_ALGORITHM_UNKNOWN or an empty array,
 * not an exception. The general lookups chain the specialised tables, and the order of that chain
 * settles identifiers found in several of them.
 */
#include "crypto/ZQConstants.h"

#include <string>
#include <utility>
#include <vector>

#include "asn1/ZQASN1.h"

namespace zq {

namespace {

// Arc and domain under which algorithms without a public identifier are named.
constexpr const char* CPrivateArc = "1.3.6.1.4.1.61995.1";
// Begins with its own '@', so callers pass just the local part.
constexpr const char* CPrivateDomain = "@quillet.invalid";

struct TOIDSource {
  int32_t Algorithm;
  // Dotted OID; "~N" is arc N below the private arc; "@name" is a private identifier.
  const char* Text;
};

using TOIDTable = std::vector<std::pair<int32_t, TBytes>>;

// Turns a row's text into the bytes that lookups compare. "~48" becomes CPrivateArc followed by
// ".48" and is encoded as an OID, while "@identity" becomes the plain characters of "identity"
// plus CPrivateDomain, with no OID encoding.
TBytes EncodeSource(const char* AText) {
  std::string_view Text(AText);
  if (Text.starts_with('@')) return PrivateIdentifier(Text.substr(1));
  if (Text.starts_with('~'))
    return OIDFromString(std::string(CPrivateArc) + "." + std::string(Text.substr(1)));
  return OIDFromString(Text);
}

// Encodes all rows up front, so later lookups need only byte comparisons. Row order and duplicates
// are preserved, which both find functions depend on.
TOIDTable MakeTable(std::initializer_list<TOIDSource> ASources) {
  TOIDTable Table;
  Table.reserve(ASources.size());
  for (const TOIDSource& Source : ASources) Table.emplace_back(Source.Algorithm, EncodeSource(Source.Text));
  return Table;
}

// Compares whole identifiers, so a prefix does not match: 1.2.840.10045.4.3 and
// 1.2.840.10045.4.3.2 stay distinct. Several rows may lead to the same constant, which lets
// alternative identifiers be read.
int32_t FindByOID(const TOIDTable& ATable, TByteSpan AOID) {
  for (const auto& [Algorithm, OID] : ATable)
    if (EqualBytes(OID, AOID)) return Algorithm;
  return ZQ_ALGORITHM_UNKNOWN;
}

// Returns a copy of the first row's identifier for the constant. When an algorithm has several
// rows, the first is the one written out and the others are only recognised on reading.
TBytes FindByAlgorithm(const TOIDTable& ATable, int32_t AAlgorithm) {
  for (const auto& [Algorithm, OID] : ATable)
    if (Algorithm == AAlgorithm) return OID;
  return {};
}

// Order is the lookup order: the first match wins.
const TOIDTable& HashTable() {
  // The function-local static is built once, on the first call, and concurrent first callers wait
  // for it; the other tables work the same way. CRC32 and SSL3 appear in CHashRelations but have
  // no row here, so GetOIDByHashAlgorithm returns an empty array for them.
  static const TOIDTable Table = MakeTable({
      {ZQ_ALGORITHM_DGST_SHA1, "1.3.14.3.2.26"},
      {ZQ_ALGORITHM_DGST_MD2, "1.2.840.113549.2.2"},
      {ZQ_ALGORITHM_DGST_MD4, "1.2.840.113549.2.4"},
      {ZQ_ALGORITHM_DGST_MD5, "1.2.840.113549.2.5"},
      {ZQ_ALGORITHM_DGST_SHA224, "2.16.840.1.101.3.4.2.4"},
      {ZQ_ALGORITHM_DGST_SHA256, "2.16.840.1.101.3.4.2.1"},
      {ZQ_ALGORITHM_DGST_SHA384, "2.16.840.1.101.3.4.2.2"},
      {ZQ_ALGORITHM_DGST_SHA512, "2.16.840.1.101.3.4.2.3"},
      {ZQ_ALGORITHM_DGST_SHA3_224, "2.16.840.1.101.3.4.2.7"},
      {ZQ_ALGORITHM_DGST_SHA3_256, "2.16.840.1.101.3.4.2.8"},
      {ZQ_ALGORITHM_DGST_SHA3_384, "2.16.840.1.101.3.4.2.9"},
      {ZQ_ALGORITHM_DGST_SHA3_512, "2.16.840.1.101.3.4.2.10"},
      {ZQ_ALGORITHM_DGST_BLAKE2S_128, "1.3.6.1.4.1.1722.12.2.2.4"},
      {ZQ_ALGORITHM_DGST_BLAKE2S_160, "1.3.6.1.4.1.1722.12.2.2.5"},
      {ZQ_ALGORITHM_DGST_BLAKE2S_224, "1.3.6.1.4.1.1722.12.2.2.7"},
      {ZQ_ALGORITHM_DGST_BLAKE2S_256, "1.3.6.1.4.1.1722.12.2.2.8"},
      {ZQ_ALGORITHM_DGST_BLAKE2B_160, "1.3.6.1.4.1.1722.12.2.1.5"},
      {ZQ_ALGORITHM_DGST_BLAKE2B_256, "1.3.6.1.4.1.1722.12.2.1.8"},
      {ZQ_ALGORITHM_DGST_BLAKE2B_384, "1.3.6.1.4.1.1722.12.2.1.12"},
      {ZQ_ALGORITHM_DGST_BLAKE2B_512, "1.3.6.1.4.1.1722.12.2.1.16"},
      {ZQ_ALGORITHM_DGST_RIPEMD160, "1.3.36.3.2.1"},
      {ZQ_ALGORITHM_DGST_GOST_R3411_1994, "1.2.643.2.2.9"},
      {ZQ_ALGORITHM_DGST_WHIRLPOOL, "1.0.10118.3.0.55"},
      {ZQ_ALGORITHM_DGST_POLY1305, "~1"},
  });
  return Table;
}

// SHA-1 and RIPEMD-160 each have two identifiers; the upper row is the one GetOIDBySigAlgorithm
// returns. Whirlpool with RSA is in OtherSigTable instead, so a miss here does not rule out an RSA
// signature.
const TOIDTable& RSASigTable() {
  static const TOIDTable Table = MakeTable({
      {ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION, "1.2.840.113549.1.1.1"},
      {ZQ_CERT_ALGORITHM_MD2_RSA_ENCRYPTION, "1.2.840.113549.1.1.2"},
      {ZQ_CERT_ALGORITHM_MD5_RSA_ENCRYPTION, "1.2.840.113549.1.1.4"},
      {ZQ_CERT_ALGORITHM_SHA1_RSA_ENCRYPTION, "1.2.840.113549.1.1.5"},
      {ZQ_CERT_ALGORITHM_SHA1_RSA_ENCRYPTION, "1.3.14.3.2.29"},
      {ZQ_CERT_ALGORITHM_SHA224_RSA_ENCRYPTION, "1.2.840.113549.1.1.14"},
      {ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION, "1.2.840.113549.1.1.11"},
      {ZQ_CERT_ALGORITHM_SHA384_RSA_ENCRYPTION, "1.2.840.113549.1.1.12"},
      {ZQ_CERT_ALGORITHM_SHA512_RSA_ENCRYPTION, "1.2.840.113549.1.1.13"},
      {ZQ_CERT_ALGORITHM_SHA3_224_RSA_ENCRYPTION, "~48"},
      {ZQ_CERT_ALGORITHM_SHA3_256_RSA_ENCRYPTION, "~49"},
      {ZQ_CERT_ALGORITHM_SHA3_384_RSA_ENCRYPTION, "~50"},
      {ZQ_CERT_ALGORITHM_SHA3_512_RSA_ENCRYPTION, "~51"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_128_RSA_ENCRYPTION, "~62"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_160_RSA_ENCRYPTION, "~63"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_224_RSA_ENCRYPTION, "~64"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_256_RSA_ENCRYPTION, "~65"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_160_RSA_ENCRYPTION, "~66"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_256_RSA_ENCRYPTION, "~67"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_384_RSA_ENCRYPTION, "~68"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_512_RSA_ENCRYPTION, "~69"},
      {ZQ_CERT_ALGORITHM_RSASIGNATURE_RIPEMD160, "1.3.36.3.3.1.2"},
      {ZQ_CERT_ALGORITHM_RSASIGNATURE_RIPEMD160, "1.3.36.3.4.3.2.2"},
  });
  return Table;
}

// The ID_DSA row serves reading only, because GetOIDBySigAlgorithm returns early for that
// constant.
const TOIDTable& OtherSigTable() {
  static const TOIDTable Table = MakeTable({
      {ZQ_CERT_ALGORITHM_ID_DSA, "1.2.840.10040.4.1"},
      {ZQ_CERT_ALGORITHM_ID_DSA_SHA1, "1.2.840.10040.4.3"},
      {ZQ_CERT_ALGORITHM_ID_DSA_SHA224, "2.16.840.1.101.3.4.3.1"},
      {ZQ_CERT_ALGORITHM_ID_DSA_SHA256, "2.16.840.1.101.3.4.3.2"},
      {ZQ_CERT_ALGORITHM_ID_DSA_SHA3_224, "2.16.840.1.101.3.4.3.5"},
      {ZQ_CERT_ALGORITHM_ID_DSA_SHA3_256, "2.16.840.1.101.3.4.3.6"},
      {ZQ_CERT_ALGORITHM_ID_DSA_BLAKE2S_224, "~86"},
      {ZQ_CERT_ALGORITHM_ID_DSA_BLAKE2S_256, "~87"},
      {ZQ_CERT_ALGORITHM_SHA1_ECDSA, "1.2.840.10045.4.1"},
      {ZQ_CERT_ALGORITHM_RECOMMENDED_ECDSA, "1.2.840.10045.4.2"},
      {ZQ_CERT_ALGORITHM_SHA224_ECDSA, "1.2.840.10045.4.3.1"},
      {ZQ_CERT_ALGORITHM_SHA256_ECDSA, "1.2.840.10045.4.3.2"},
      {ZQ_CERT_ALGORITHM_SHA384_ECDSA, "1.2.840.10045.4.3.3"},
      {ZQ_CERT_ALGORITHM_SHA512_ECDSA, "1.2.840.10045.4.3.4"},
      {ZQ_CERT_ALGORITHM_SPECIFIED_ECDSA, "1.2.840.10045.4.3"},
      {ZQ_CERT_ALGORITHM_SHA3_224_ECDSA, "2.16.840.1.101.3.4.3.9"},
      {ZQ_CERT_ALGORITHM_SHA3_256_ECDSA, "2.16.840.1.101.3.4.3.10"},
      {ZQ_CERT_ALGORITHM_SHA3_384_ECDSA, "2.16.840.1.101.3.4.3.11"},
      {ZQ_CERT_ALGORITHM_SHA3_512_ECDSA, "2.16.840.1.101.3.4.3.12"},
      {ZQ_CERT_ALGORITHM_SHA1_ECDSA_PLAIN, "0.4.0.127.0.7.1.1.4.1.1"},
      {ZQ_CERT_ALGORITHM_SHA224_ECDSA_PLAIN, "0.4.0.127.0.7.1.1.4.1.2"},
      {ZQ_CERT_ALGORITHM_SHA256_ECDSA_PLAIN, "0.4.0.127.0.7.1.1.4.1.3"},
      {ZQ_CERT_ALGORITHM_SHA384_ECDSA_PLAIN, "0.4.0.127.0.7.1.1.4.1.4"},
      {ZQ_CERT_ALGORITHM_SHA512_ECDSA_PLAIN, "0.4.0.127.0.7.1.1.4.1.5"},
      {ZQ_CERT_ALGORITHM_RIPEMD160_ECDSA_PLAIN, "0.4.0.127.0.7.1.1.4.1.6"},
      {ZQ_CERT_ALGORITHM_SHA3_224_ECDSA_PLAIN, "~56"},
      {ZQ_CERT_ALGORITHM_SHA3_256_ECDSA_PLAIN, "~57"},
      {ZQ_CERT_ALGORITHM_SHA3_384_ECDSA_PLAIN, "~58"},
      {ZQ_CERT_ALGORITHM_SHA3_512_ECDSA_PLAIN, "~59"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_128_ECDSA, "~70"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_160_ECDSA, "~71"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_224_ECDSA, "~72"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_256_ECDSA, "~73"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_160_ECDSA, "~74"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_256_ECDSA, "~75"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_384_ECDSA, "~76"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_512_ECDSA, "~77"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_128_ECDSA_PLAIN, "~78"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_160_ECDSA_PLAIN, "~79"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_224_ECDSA_PLAIN, "~80"},
      {ZQ_CERT_ALGORITHM_BLAKE2S_256_ECDSA_PLAIN, "~81"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_160_ECDSA_PLAIN, "~82"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_256_ECDSA_PLAIN, "~83"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_384_ECDSA_PLAIN, "~84"},
      {ZQ_CERT_ALGORITHM_BLAKE2B_512_ECDSA_PLAIN, "~85"},
      {ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_1994, "1.2.643.2.2.4"},
      {ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_2001, "1.2.643.2.2.3"},
      {ZQ_CERT_ALGORITHM_WHIRLPOOL_RSA_ENCRYPTION, "~33"},
  });
  return Table;
}

// Recognises three identifiers for RSA and two for DSA, with the first of each used for writing.
// One of the RSA identifiers, 1.3.36.3.4.3.2.2, also stands in RSASigTable as a RIPEMD-160
// signature, so the answer depends on which lookup is asked.
const TOIDTable& PKTable() {
  static const TOIDTable Table = MakeTable({
      {ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION, "1.2.840.113549.1.1.1"},
      {ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION, "2.5.8.1.1"},
      {ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION, "1.3.36.3.4.3.2.2"},
      {ZQ_CERT_ALGORITHM_ID_DSA, "1.2.840.10040.4.1"},
      {ZQ_CERT_ALGORITHM_ID_DSA, "1.3.14.3.2.12"},
      {ZQ_CERT_ALGORITHM_DH_PUBLIC, "1.2.840.10046.2.1"},
      {ZQ_CERT_ALGORITHM_ID_RSAPSS, "1.2.840.113549.1.1.10"},
      {ZQ_CERT_ALGORITHM_ID_RSAOAEP, "1.2.840.113549.1.1.7"},
      {ZQ_CERT_ALGORITHM_EC, "1.2.840.10045.2.1"},
      {ZQ_CERT_ALGORITHM_GOST_R3410_1994, "1.2.643.2.2.20"},
      {ZQ_CERT_ALGORITHM_GOST_R3410_2001, "1.2.643.2.2.19"},
  });
  return Table;
}

const TOIDTable& MGF1Table() {
  static const TOIDTable Table = MakeTable({
      {ZQ_CERT_MGF1, "1.2.840.113549.1.1.8"},
      {ZQ_CERT_MGF1_SHA1, "@mgf1-sha1"},
      {ZQ_CERT_MGF1_SHA224, "@mgf1-sha224"},
      {ZQ_CERT_MGF1_SHA256, "@mgf1-sha256"},
      {ZQ_CERT_MGF1_SHA384, "@mgf1-sha384"},
      {ZQ_CERT_MGF1_SHA512, "@mgf1-sha512"},
      {ZQ_CERT_MGF1_RIPEMD160, "@mgf1-ripemd160"},
      {ZQ_CERT_MGF1_WHIRLPOOL, "@mgf1-whirlpool"},
  });
  return Table;
}

const TOIDTable& CipherTable() {
  static const TOIDTable Table = MakeTable({
      {ZQ_ALGORITHM_CNT_RC4, "1.2.840.113549.3.4"},
      {ZQ_ALGORITHM_CNT_DES, "1.3.14.3.2.7"},
      {ZQ_ALGORITHM_CNT_3DES, "1.2.840.113549.3.7"},
      {ZQ_ALGORITHM_CNT_RC2, "1.2.840.113549.3.2"},
      {ZQ_ALGORITHM_CNT_AES128, "2.16.840.1.101.3.4.1.2"},
      {ZQ_ALGORITHM_CNT_AES192, "2.16.840.1.101.3.4.1.22"},
      {ZQ_ALGORITHM_CNT_AES256, "2.16.840.1.101.3.4.1.42"},
      {ZQ_ALGORITHM_CNT_IDENTITY, "@identity"},
      {ZQ_ALGORITHM_CNT_GOST_28147_1989, "1.2.643.2.2.21"},
  });
  return Table;
}

// HMAC with SHA-1 is read from two identifiers and written with the first. SSL3 is a digest
// constant placed here, so GetHashAlgorithmByOID does not recognise its identifier while
// GetAlgorithmByOID does.
const TOIDTable& MACTable() {
  static const TOIDTable Table = MakeTable({
      {ZQ_ALGORITHM_MAC_HMACSHA1, "1.3.6.1.5.5.8.1.2"},
      {ZQ_ALGORITHM_MAC_HMACSHA1, "1.2.840.113549.2.7"},
      {ZQ_ALGORITHM_MAC_HMACSHA224, "1.3.6.1.5.5.8.1.8"},
      {ZQ_ALGORITHM_MAC_HMACSHA256, "1.3.6.1.5.5.8.1.9"},
      {ZQ_ALGORITHM_MAC_HMACSHA384, "1.3.6.1.5.5.8.1.10"},
      {ZQ_ALGORITHM_MAC_HMACSHA512, "1.3.6.1.5.5.8.1.11"},
      {ZQ_ALGORITHM_MAC_HMACSHA3_224, "@hmac-sha3-224"},
      {ZQ_ALGORITHM_MAC_HMACSHA3_256, "@hmac-sha3-256"},
      {ZQ_ALGORITHM_MAC_HMACSHA3_384, "@hmac-sha3-384"},
      {ZQ_ALGORITHM_MAC_HMACSHA3_512, "@hmac-sha3-512"},
      {ZQ_ALGORITHM_DGST_SSL3, "@ssl-hash"},
      {ZQ_ALGORITHM_UMAC32, "@umac32"},
      {ZQ_ALGORITHM_UMAC64, "@umac64"},
      {ZQ_ALGORITHM_UMAC96, "@umac96"},
      {ZQ_ALGORITHM_UMAC128, "@umac128"},
  });
  return Table;
}

// Used only by GetAlgorithmByOID. The signature, cipher and digest rows are found earlier in that
// chain, so in practice this table supplies the two public-key rows, which the filter on PKTable
// results leaves out.
const TOIDTable& GOSTTable() {
  static const TOIDTable Table = MakeTable({
      {ZQ_CERT_ALGORITHM_GOST_R3410_1994, "1.2.643.2.2.20"},
      {ZQ_CERT_ALGORITHM_GOST_R3410_2001, "1.2.643.2.2.19"},
      {ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_1994, "1.2.643.2.2.4"},
      {ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_2001, "1.2.643.2.2.3"},
      {ZQ_ALGORITHM_CNT_GOST_28147_1989, "1.2.643.2.2.21"},
      {ZQ_ALGORITHM_DGST_GOST_R3411_1994, "1.2.643.2.2.9"},
  });
  return Table;
}

const TOIDTable& AEADTable() {
  static const TOIDTable Table = MakeTable({
      {ZQ_ALGORITHM_AEAD_CHACHA20_POLY1305, "1.2.840.113549.1.9.16.3.18"},
  });
  return Table;
}

// Reached only through the two PBE functions. GetAlgorithmByOID does not scan this table and so
// reports these password-based schemes as unknown.
const TOIDTable& PBETable() {
  static const TOIDTable Table = MakeTable({
      {ZQ_ALGORITHM_PBE_SHA1_RC4_128, "1.2.840.113549.1.12.1.1"},
      {ZQ_ALGORITHM_PBE_SHA1_RC4_40, "1.2.840.113549.1.12.1.2"},
      {ZQ_ALGORITHM_PBE_SHA1_3DES, "1.2.840.113549.1.12.1.3"},
      {ZQ_ALGORITHM_PBE_SHA1_RC2_128, "1.2.840.113549.1.12.1.5"},
      {ZQ_ALGORITHM_PBE_SHA1_RC2_40, "1.2.840.113549.1.12.1.6"},
      {ZQ_ALGORITHM_P5_PBE_MD2_DES, "1.2.840.113549.1.5.1"},
      {ZQ_ALGORITHM_P5_PBE_MD2_RC2, "1.2.840.113549.1.5.4"},
      {ZQ_ALGORITHM_P5_PBE_MD5_DES, "1.2.840.113549.1.5.3"},
      {ZQ_ALGORITHM_P5_PBE_MD5_RC2, "1.2.840.113549.1.5.6"},
      {ZQ_ALGORITHM_P5_PBE_SHA1_DES, "1.2.840.113549.1.5.10"},
      {ZQ_ALGORITHM_P5_PBE_SHA1_RC2, "1.2.840.113549.1.5.11"},
      {ZQ_ALGORITHM_P5_PBKDF2, "1.2.840.113549.1.5.12"},
      {ZQ_ALGORITHM_P5_PBES2, "1.2.840.113549.1.5.13"},
      {ZQ_ALGORITHM_P5_PBMAC1, "1.2.840.113549.1.5.14"},
  });
  return Table;
}

// One digest with its partners. Lookups start from Hash, HMAC or MGF1, but just Hash is unique
// across the rows; the other two repeat where a digest has no constant of its own.
struct THashRelation {
  int32_t Hash;
  int32_t HMAC;
  int32_t MGF1;
  // Digest size in bits, or -1 for Poly1305, whose size GetDigestSizeBits reports only through the
  // MAC constant.
  int Bits;
};

// Digest ↔ HMAC ↔ MGF1 partners and sizes of the digests.
constexpr THashRelation CHashRelations[] = {
    {ZQ_ALGORITHM_DGST_SHA1, ZQ_ALGORITHM_MAC_HMACSHA1, ZQ_CERT_MGF1_SHA1, 160},
    {ZQ_ALGORITHM_DGST_MD5, ZQ_ALGORITHM_MAC_HMACMD5, ZQ_CERT_MGF1, 128},
    {ZQ_ALGORITHM_DGST_MD2, ZQ_ALGORITHM_UNKNOWN, ZQ_CERT_MGF1, 128},
    {ZQ_ALGORITHM_DGST_SHA256, ZQ_ALGORITHM_MAC_HMACSHA256, ZQ_CERT_MGF1_SHA256, 256},
    {ZQ_ALGORITHM_DGST_SHA384, ZQ_ALGORITHM_MAC_HMACSHA384, ZQ_CERT_MGF1_SHA384, 384},
    {ZQ_ALGORITHM_DGST_SHA512, ZQ_ALGORITHM_MAC_HMACSHA512, ZQ_CERT_MGF1_SHA512, 512},
    {ZQ_ALGORITHM_DGST_SHA224, ZQ_ALGORITHM_MAC_HMACSHA224, ZQ_CERT_MGF1_SHA224, 224},
    {ZQ_ALGORITHM_DGST_RIPEMD160, ZQ_ALGORITHM_MAC_HMACRIPEMD, ZQ_CERT_MGF1_RIPEMD160, 160},
    {ZQ_ALGORITHM_DGST_CRC32, ZQ_ALGORITHM_UNKNOWN, ZQ_CERT_MGF1, 32},
    {ZQ_ALGORITHM_DGST_SSL3, ZQ_ALGORITHM_UNKNOWN, ZQ_CERT_MGF1, 288},
    {ZQ_ALGORITHM_DGST_GOST_R3411_1994, ZQ_ALGORITHM_UNKNOWN, ZQ_CERT_MGF1, 256},
    {ZQ_ALGORITHM_DGST_WHIRLPOOL, ZQ_ALGORITHM_UNKNOWN, ZQ_CERT_MGF1_WHIRLPOOL, 512},
    {ZQ_ALGORITHM_DGST_POLY1305, ZQ_ALGORITHM_MAC_POLY1305, ZQ_CERT_MGF1, -1},
    {ZQ_ALGORITHM_DGST_SHA3_224, ZQ_ALGORITHM_MAC_HMACSHA3_224, ZQ_CERT_MGF1, 224},
    {ZQ_ALGORITHM_DGST_SHA3_384, ZQ_ALGORITHM_MAC_HMACSHA3_384, ZQ_CERT_MGF1, 384},
    {ZQ_ALGORITHM_DGST_SHA3_512, ZQ_ALGORITHM_MAC_HMACSHA3_512, ZQ_CERT_MGF1, 512},
    {ZQ_ALGORITHM_DGST_SHA3_256, ZQ_ALGORITHM_MAC_HMACSHA3_256, ZQ_CERT_MGF1, 256},
    {ZQ_ALGORITHM_DGST_BLAKE2S_128, ZQ_ALGORITHM_MAC_HMACBLAKE2S_128, ZQ_CERT_MGF1, 128},
    {ZQ_ALGORITHM_DGST_BLAKE2S_160, ZQ_ALGORITHM_MAC_HMACBLAKE2S_160, ZQ_CERT_MGF1, 160},
    {ZQ_ALGORITHM_DGST_BLAKE2S_224, ZQ_ALGORITHM_MAC_HMACBLAKE2S_224, ZQ_CERT_MGF1, 224},
    {ZQ_ALGORITHM_DGST_BLAKE2S_256, ZQ_ALGORITHM_MAC_HMACBLAKE2S_256, ZQ_CERT_MGF1, 256},
    {ZQ_ALGORITHM_DGST_BLAKE2B_160, ZQ_ALGORITHM_MAC_HMACBLAKE2B_160, ZQ_CERT_MGF1, 160},
    {ZQ_ALGORITHM_DGST_BLAKE2B_256, ZQ_ALGORITHM_MAC_HMACBLAKE2B_256, ZQ_CERT_MGF1, 256},
    {ZQ_ALGORITHM_DGST_BLAKE2B_384, ZQ_ALGORITHM_MAC_HMACBLAKE2B_384, ZQ_CERT_MGF1, 384},
    {ZQ_ALGORITHM_DGST_BLAKE2B_512, ZQ_ALGORITHM_MAC_HMACBLAKE2B_512, ZQ_CERT_MGF1, 512},
};

// Signature constant → its digest.
constexpr std::pair<int32_t, int32_t> CSigHashes[] = {
    {ZQ_CERT_ALGORITHM_MD2_RSA_ENCRYPTION, ZQ_ALGORITHM_DGST_MD2},
    {ZQ_CERT_ALGORITHM_MD5_RSA_ENCRYPTION, ZQ_ALGORITHM_DGST_MD5},
    {ZQ_CERT_ALGORITHM_SHA1_RSA_ENCRYPTION, ZQ_ALGORITHM_DGST_SHA1},
    {ZQ_CERT_ALGORITHM_SHA224_RSA_ENCRYPTION, ZQ_ALGORITHM_DGST_SHA224},
    {ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION, ZQ_ALGORITHM_DGST_SHA256},
    {ZQ_CERT_ALGORITHM_SHA384_RSA_ENCRYPTION, ZQ_ALGORITHM_DGST_SHA384},
    {ZQ_CERT_ALGORITHM_SHA512_RSA_ENCRYPTION, ZQ_ALGORITHM_DGST_SHA512},
    {ZQ_CERT_ALGORITHM_RSASIGNATURE_RIPEMD160, ZQ_ALGORITHM_DGST_RIPEMD160},
    {ZQ_CERT_ALGORITHM_WHIRLPOOL_RSA_ENCRYPTION, ZQ_ALGORITHM_DGST_WHIRLPOOL},
    {ZQ_CERT_ALGORITHM_ID_DSA_SHA1, ZQ_ALGORITHM_DGST_SHA1},
    {ZQ_CERT_ALGORITHM_ID_DSA_SHA224, ZQ_ALGORITHM_DGST_SHA224},
    {ZQ_CERT_ALGORITHM_ID_DSA_SHA256, ZQ_ALGORITHM_DGST_SHA256},
    {ZQ_CERT_ALGORITHM_ID_DSA_SHA3_224, ZQ_ALGORITHM_DGST_SHA3_224},
    {ZQ_CERT_ALGORITHM_ID_DSA_SHA3_256, ZQ_ALGORITHM_DGST_SHA3_256},
    {ZQ_CERT_ALGORITHM_ID_DSA_BLAKE2S_224, ZQ_ALGORITHM_DGST_BLAKE2S_224},
    {ZQ_CERT_ALGORITHM_ID_DSA_BLAKE2S_256, ZQ_ALGORITHM_DGST_BLAKE2S_256},
    {ZQ_CERT_ALGORITHM_SHA1_ECDSA, ZQ_ALGORITHM_DGST_SHA1},
    {ZQ_CERT_ALGORITHM_SHA224_ECDSA, ZQ_ALGORITHM_DGST_SHA224},
    {ZQ_CERT_ALGORITHM_SHA256_ECDSA, ZQ_ALGORITHM_DGST_SHA256},
    {ZQ_CERT_ALGORITHM_SHA384_ECDSA, ZQ_ALGORITHM_DGST_SHA384},
    {ZQ_CERT_ALGORITHM_SHA512_ECDSA, ZQ_ALGORITHM_DGST_SHA512},
    {ZQ_CERT_ALGORITHM_SHA1_ECDSA_PLAIN, ZQ_ALGORITHM_DGST_SHA1},
    {ZQ_CERT_ALGORITHM_SHA224_ECDSA_PLAIN, ZQ_ALGORITHM_DGST_SHA224},
    {ZQ_CERT_ALGORITHM_SHA256_ECDSA_PLAIN, ZQ_ALGORITHM_DGST_SHA256},
    {ZQ_CERT_ALGORITHM_SHA384_ECDSA_PLAIN, ZQ_ALGORITHM_DGST_SHA384},
    {ZQ_CERT_ALGORITHM_SHA512_ECDSA_PLAIN, ZQ_ALGORITHM_DGST_SHA512},
    {ZQ_CERT_ALGORITHM_RIPEMD160_ECDSA_PLAIN, ZQ_ALGORITHM_DGST_RIPEMD160},
    {ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_1994, ZQ_ALGORITHM_DGST_GOST_R3411_1994},
    {ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_2001, ZQ_ALGORITHM_DGST_GOST_R3411_1994},
};

// The SHA-3 and BLAKE2 families run in parallel blocks of four and eight constants.
constexpr int32_t CSHA3Hashes[] = {ZQ_ALGORITHM_DGST_SHA3_224, ZQ_ALGORITHM_DGST_SHA3_256,
                                   ZQ_ALGORITHM_DGST_SHA3_384, ZQ_ALGORITHM_DGST_SHA3_512};

// Maps a position in a block of signature constants to the digest at the same position. With ASHA3
// set, ACount may not exceed the four entries of CSHA3Hashes; offset 2 gives SHA3-384. Otherwise
// the BLAKE2 digest constants must be consecutive and in the block's order: offset 5 gives
// ZQ_ALGORITHM_DGST_BLAKE2S_128 + 5. Reordering the constants would silently return wrong digests.
int32_t HashOfFamilyBlock(int32_t AAlgorithm, int32_t AFirst, int ACount, bool ASHA3) {
  if (AAlgorithm < AFirst || AAlgorithm >= AFirst + ACount) return ZQ_ALGORITHM_UNKNOWN;
  const int Index = AAlgorithm - AFirst;
  return ASHA3 ? CSHA3Hashes[Index] : ZQ_ALGORITHM_DGST_BLAKE2S_128 + Index;
}

// Drops the low byte and the sign bit before comparing, so the low byte numbers the members of a
// class and the base's own low byte must be zero. A base of 0x7200, for instance, would accept
// 0x7200 to 0x72FF. The second test keeps the unknown marker out even where its masked bits equal
// the base.
bool InClass(int32_t AAlgorithm, int32_t ABase) noexcept {
  return (AAlgorithm & 0x7FFFFF00) == ABase && AAlgorithm != ZQ_ALGORITHM_UNKNOWN;
}

} // namespace

// The result is the characters themselves, not an encoded OID, so it must not be parsed as one.
TBytes PrivateIdentifier(std::string_view ALocalPart) {
  return BytesOf(std::string(ALocalPart) + CPrivateDomain);
}

bool IsSymmetricKeyAlgorithm(int32_t AAlgorithm) noexcept {
  return InClass(AAlgorithm, ZQ_ALGORITHM_CNT_BASE);
}
bool IsHashAlgorithm(int32_t AAlgorithm) noexcept { return InClass(AAlgorithm, ZQ_ALGORITHM_DGST_BASE); }
bool IsMACAlgorithm(int32_t AAlgorithm) noexcept { return InClass(AAlgorithm, ZQ_ALGORITHM_MAC_BASE); }
bool IsPublicKeyAlgorithm(int32_t AAlgorithm) noexcept { return InClass(AAlgorithm, ZQ_ALGORITHM_PK_BASE); }

int32_t GetHashAlgorithmByOID(TByteSpan AOID) { return FindByOID(HashTable(), AOID); }
TBytes GetOIDByHashAlgorithm(int32_t AAlgorithm) { return FindByAlgorithm(HashTable(), AAlgorithm); }

// The order matters for 1.3.36.3.4.3.2.2: RSASigTable answers first with the RIPEMD-160 signature,
// where GetPKAlgorithmByOID would answer plain RSA. PKTable comes last, so the result can also be
// a key algorithm; 1.2.840.10045.2.1 gives ZQ_CERT_ALGORITHM_EC.
int32_t GetSigAlgorithmByOID(TByteSpan AOID) {
  int32_t Result = FindByOID(RSASigTable(), AOID);
  if (Result == ZQ_ALGORITHM_UNKNOWN) Result = FindByOID(OtherSigTable(), AOID);
  if (Result == ZQ_ALGORITHM_UNKNOWN) Result = FindByOID(PKTable(), AOID);
  return Result;
}

TBytes GetOIDBySigAlgorithm(int32_t AAlgorithm) {
  switch (AAlgorithm) {
  // Constants that name a key algorithm alone get no signature identifier. RSA encryption and DSA
  // do have rows in the signature tables, so without these cases their key identifiers would be
  // returned as if they named a signature.
  case ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION:
  case ZQ_CERT_ALGORITHM_ID_DSA:
  case ZQ_CERT_ALGORITHM_ID_ELGAMAL:
  case ZQ_CERT_ALGORITHM_EC:
  case ZQ_CERT_ALGORITHM_GOST_R3410_1994:
  case ZQ_CERT_ALGORITHM_GOST_R3410_2001:
    return {};
  // The general ECDSA constant has no row of its own and borrows the recommended ECDSA one,
  // 1.2.840.10045.4.2.
  case ZQ_ALGORITHM_PK_ECDSA:
    return FindByAlgorithm(OtherSigTable(), ZQ_CERT_ALGORITHM_RECOMMENDED_ECDSA);
  default:
    break;
  }
  TBytes Result = FindByAlgorithm(RSASigTable(), AAlgorithm);
  if (Result.empty()) Result = FindByAlgorithm(OtherSigTable(), AAlgorithm);
  return Result;
}

int32_t GetPKAlgorithmByOID(TByteSpan AOID) { return FindByOID(PKTable(), AOID); }

// PKTable is keyed by certificate constants, so the PK_ constants are first translated to them. EC
// and ECDH share one identifier, which means reading it back gives ZQ_CERT_ALGORITHM_EC for both.
// Constants not listed are looked up unchanged.
TBytes GetOIDByPKAlgorithm(int32_t AAlgorithm) {
  switch (AAlgorithm) {
  case ZQ_ALGORITHM_PK_RSA:
    AAlgorithm = ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION;
    break;
  case ZQ_ALGORITHM_PK_DSA:
    AAlgorithm = ZQ_CERT_ALGORITHM_ID_DSA;
    break;
  case ZQ_ALGORITHM_PK_DH:
    AAlgorithm = ZQ_CERT_ALGORITHM_DH_PUBLIC;
    break;
  case ZQ_ALGORITHM_PK_EC:
  case ZQ_ALGORITHM_PK_ECDH:
    AAlgorithm = ZQ_CERT_ALGORITHM_EC;
    break;
  default:
    break;
  }
  return FindByAlgorithm(PKTable(), AAlgorithm);
}

// The first table in the chain that knows the identifier decides. With AUseCryptoProvConstants
// set, the result passes through NormalizeAlgorithmConstant, which folds many signature constants
// into one key family and so loses the digest.
int32_t GetAlgorithmByOID(TByteSpan AOID, bool AUseCryptoProvConstants) {
  int32_t Result = ZQ_ALGORITHM_UNKNOWN;
  // MD2 with RSA and RSA-OAEP are deliberately absent: their readers are the sig/PK lookups.
  if (EqualBytes(AOID, GetOIDByPKAlgorithm(ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION)))
    Result = ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION;
  else if ((Result = FindByOID(RSASigTable(), AOID)) == ZQ_CERT_ALGORITHM_MD2_RSA_ENCRYPTION)
    Result = ZQ_ALGORITHM_UNKNOWN;
  if (Result == ZQ_ALGORITHM_UNKNOWN) Result = FindByOID(OtherSigTable(), AOID);
  if (Result == ZQ_ALGORITHM_UNKNOWN) {
    const int32_t PK = GetPKAlgorithmByOID(AOID);
    // Only these three key algorithms pass. RSA-OAEP and the alternative identifiers 2.5.8.1.1 for
    // RSA and 1.3.14.3.2.12 for DSA end as unknown, while the GOST keys are picked up again from
    // GOSTTable.
    if (PK == ZQ_CERT_ALGORITHM_ID_RSAPSS || PK == ZQ_CERT_ALGORITHM_DH_PUBLIC || PK == ZQ_CERT_ALGORITHM_EC)
      Result = PK;
  }
  for (const TOIDTable* Table :
       {&MGF1Table(), &CipherTable(), &HashTable(), &MACTable(), &GOSTTable(), &AEADTable()}) {
    // Testing before each lookup keeps an earlier answer from being overwritten by a later miss.
    if (Result != ZQ_ALGORITHM_UNKNOWN) break;
    Result = FindByOID(*Table, AOID);
  }
  return AUseCryptoProvConstants ? NormalizeAlgorithmConstant(Result) : Result;
}

// Public-key identifiers come first, which is why plain RSA and DSA get an identifier here
// although GetOIDBySigAlgorithm returns none for them. GOSTTable is not needed, since each of its
// constants has a row in one of the tables reached here.
TBytes GetOIDByAlgorithm(int32_t AAlgorithm) {
  TBytes Result = GetOIDByPKAlgorithm(AAlgorithm);
  for (const TOIDTable* Table : {&MGF1Table(), &CipherTable(), &HashTable(), &MACTable(), &AEADTable()}) {
    if (!Result.empty()) return Result;
    Result = FindByAlgorithm(*Table, AAlgorithm);
  }
  // The loop tests at its head, so the last table's result is examined here.
  if (Result.empty()) Result = GetOIDBySigAlgorithm(AAlgorithm);
  return Result;
}

// Looks for an explicit pair first and then for the position in a SHA-3 or BLAKE2 block. Constants
// that fix no digest, such as the recommended and specified ECDSA ones, have no entry in either
// and give unknown.
int32_t GetHashAlgorithmBySigAlgorithm(int32_t AAlgorithm) noexcept {
  for (const auto& [Sig, Hash] : CSigHashes)
    if (Sig == AAlgorithm) return Hash;
  struct TBlock {
    int32_t First;
    int Count;
    bool SHA3;
  };
  // The DSA signatures with SHA-3 and BLAKE2 are absent because CSigHashes covers them pair by
  // pair.
  constexpr TBlock Blocks[] = {
      {ZQ_CERT_ALGORITHM_SHA3_224_RSA_ENCRYPTION, 4, true},
      {ZQ_CERT_ALGORITHM_SHA3_224_ECDSA, 4, true},
      {ZQ_CERT_ALGORITHM_SHA3_224_ECDSA_PLAIN, 4, true},
      {ZQ_CERT_ALGORITHM_BLAKE2S_128_RSA_ENCRYPTION, 8, false},
      {ZQ_CERT_ALGORITHM_BLAKE2S_128_ECDSA, 8, false},
      {ZQ_CERT_ALGORITHM_BLAKE2S_128_ECDSA_PLAIN, 8, false},
  };
  for (const TBlock& Block : Blocks) {
    const int32_t Hash = HashOfFamilyBlock(AAlgorithm, Block.First, Block.Count, Block.SHA3);
    if (Hash != ZQ_ALGORITHM_UNKNOWN) return Hash;
  }
  return ZQ_ALGORITHM_UNKNOWN;
}

// Works for ECDSA only: any other key algorithm, RSA included, gives unknown. The plain ECDSA
// variants are never the result, so SHA256_ECDSA_PLAIN, mapped to its digest and back, comes out
// as SHA256_ECDSA.
int32_t GetSigAlgorithmByHashAlgorithm(int32_t ABasePKAlg, int32_t AHashAlg) noexcept {
  if (ABasePKAlg != ZQ_CERT_ALGORITHM_EC) return ZQ_ALGORITHM_UNKNOWN;
  switch (AHashAlg) {
  case ZQ_ALGORITHM_DGST_SHA1:
    return ZQ_CERT_ALGORITHM_SHA1_ECDSA;
  case ZQ_ALGORITHM_DGST_SHA224:
    return ZQ_CERT_ALGORITHM_SHA224_ECDSA;
  case ZQ_ALGORITHM_DGST_SHA256:
    return ZQ_CERT_ALGORITHM_SHA256_ECDSA;
  case ZQ_ALGORITHM_DGST_SHA384:
    return ZQ_CERT_ALGORITHM_SHA384_ECDSA;
  case ZQ_ALGORITHM_DGST_SHA512:
    return ZQ_CERT_ALGORITHM_SHA512_ECDSA;
  default:
    break;
  }
  // CSHA3Hashes and the ECDSA constants must share one order; SHA3-384 at index 2 gives the
  // constant two above SHA3-224's.
  for (int I = 0; I < 4; ++I)
    if (CSHA3Hashes[I] == AHashAlg) return ZQ_CERT_ALGORITHM_SHA3_224_ECDSA + I;
  // Relies on both BLAKE2 blocks being consecutive and equally ordered, because the offset within
  // one is added to the start of the other.
  if (AHashAlg >= ZQ_ALGORITHM_DGST_BLAKE2S_128 && AHashAlg <= ZQ_ALGORITHM_DGST_BLAKE2B_512)
    return ZQ_CERT_ALGORITHM_BLAKE2S_128_ECDSA + (AHashAlg - ZQ_ALGORITHM_DGST_BLAKE2S_128);
  return ZQ_ALGORITHM_UNKNOWN;
}

// Unknown has two meanings: the digest has no row, or its row lists no HMAC, as for MD2, CRC32,
// SSL3, GOST and Whirlpool.
int32_t GetHMACAlgorithmByHashAlgorithm(int32_t AAlgorithm) noexcept {
  for (const THashRelation& Relation : CHashRelations)
    if (Relation.Hash == AAlgorithm) return Relation.HMAC;
  return ZQ_ALGORITHM_UNKNOWN;
}

int32_t GetHashAlgorithmByHMACAlgorithm(int32_t AAlgorithm) noexcept {
  // Five rows hold unknown as their HMAC, so without this test the search would stop at the first
  // of them and answer MD2.
  if (AAlgorithm == ZQ_ALGORITHM_UNKNOWN) return ZQ_ALGORITHM_UNKNOWN;
  for (const THashRelation& Relation : CHashRelations)
    if (Relation.HMAC == AAlgorithm) return Relation.Hash;
  return ZQ_ALGORITHM_UNKNOWN;
}

// Folds certificate constants into the PK_ constant of their RSA, DSA or EC family, dropping which
// digest was used. The cases are written as numbers, so they must be kept in step with the
// constants when those change. A value in no case or range comes back unchanged.
int32_t NormalizeAlgorithmConstant(int32_t AAlgorithm) noexcept {
  // Both ends are included: In(48, 51) accepts four values.
  const auto In = [AAlgorithm](int32_t ALow, int32_t AHigh) {
    return AAlgorithm >= ALow && AAlgorithm <= AHigh;
  };
  switch (AAlgorithm) {
  case 0:
  case 2:
  case 3:
  case 7:
  case 8:
  case 9:
  case 10:
  case 11:
  case 12:
  case 13:
  case 33:
    return ZQ_ALGORITHM_PK_RSA;
  case 4:
  case 5:
  case 34:
  case 35:
  case 60:
  case 61:
  case 86:
  case 87:
    return ZQ_ALGORITHM_PK_DSA;
  case ZQ_CERT_ALGORITHM_UNKNOWN:
    return ZQ_ALGORITHM_UNKNOWN;
  default:
    break;
  }
  if (In(48, 51) || In(62, 69)) return ZQ_ALGORITHM_PK_RSA;
  if (In(15, 22) || In(52, 55) || In(70, 77)) return ZQ_ALGORITHM_PK_EC;
  return AAlgorithm;
}

// Falls back to the general ZQ_CERT_MGF1 for a digest without a row. SHA-3 and BLAKE2 rows also
// hold that value, so the digest cannot be recovered from the result: SHA3-256 goes to
// ZQ_CERT_MGF1, and HashAlgorithmByMGF1 turns that into SHA-1.
int32_t MGF1AlgorithmByHash(int32_t AHashAlgorithm) noexcept {
  for (const THashRelation& Relation : CHashRelations)
    if (Relation.Hash == AHashAlgorithm) return Relation.MGF1;
  return ZQ_CERT_MGF1;
}

int32_t HashAlgorithmByMGF1(int32_t AMGFAlgorithm) noexcept {
  // Many rows share the general constant, and the first is MD5, so the search would answer MD5
  // without this early return.
  if (AMGFAlgorithm == ZQ_CERT_MGF1) return ZQ_ALGORITHM_DGST_SHA1;
  for (const THashRelation& Relation : CHashRelations)
    if (Relation.MGF1 == AMGFAlgorithm) return Relation.Hash;
  // An unlisted mask function also gets SHA-1, so callers cannot tell it from a real SHA-1 match.
  return ZQ_ALGORITHM_DGST_SHA1;
}

int32_t GetPBEAlgorithmByOID(TByteSpan AOID) { return FindByOID(PBETable(), AOID); }
TBytes GetOIDByPBEAlgorithm(int32_t AAlgorithm) { return FindByAlgorithm(PBETable(), AAlgorithm); }

// Accepts a digest, HMAC or other MAC constant. A digest or HMAC is sized from its row in
// CHashRelations, so SHA-384 and its HMAC both give 384; the switch sizes MACs without a row. The
// result is -1 for an unknown constant and for the Poly1305 digest constant.
int GetDigestSizeBits(int32_t AAlgorithm) noexcept {
  for (const THashRelation& Relation : CHashRelations) {
    if (Relation.Hash == AAlgorithm) return Relation.Bits;
    // The HMAC of a digest has the digest's size; GOST R 34.11 has no HMAC size of its own.
    if (Relation.HMAC == AAlgorithm && Relation.HMAC != ZQ_ALGORITHM_UNKNOWN) {
      // The row's own size is -1, so the MAC needs this explicit value.
      if (AAlgorithm == ZQ_ALGORITHM_MAC_POLY1305) return 128;
      return Relation.Bits;
    }
  }
  switch (AAlgorithm) {
  case ZQ_ALGORITHM_UMAC32:
    return 32;
  case ZQ_ALGORITHM_UMAC64:
  case ZQ_ALGORITHM_MAC_GOST_28147_1989:
    return 64;
  case ZQ_ALGORITHM_UMAC96:
    return 96;
  case ZQ_ALGORITHM_UMAC128:
    return 128;
  default:
    return -1;
  }
}

} // namespace zq
