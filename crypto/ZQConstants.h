/*
 * Gives crypto algorithms their integer numbers and declares the functions that translate between
 * those numbers and object identifiers. There are two number families: one packs a class byte
 * above a member number, so a class can be tested with a mask, and the other counts certificate
 * algorithms up from 0. An OID taken from encoded data goes through a by-OID lookup to a number,
 * and further functions lead from that number to a related digest, HMAC, signature or mask
 * function, or back to OID bytes. The same algorithm can have a number in both families, so a bare
 * integer means little until its family is known.
 */
#pragma once

// Algorithm constants of both families, their object identifiers and the conversions between
// them. OIDs are held as DER contents octets (no tag, no length).

#include <cstdint>

#include "common/ZQUtils.h"

namespace zq {

// ---- ZQ_ALGORITHM_… family: class byte in bits 8-15, number in bits 0-7 ----

constexpr int32_t ZQ_ALGORITHM_UNKNOWN = 0x7FFF;

// Marks the class and names no cipher. Masking a member gives this value back, as 0x7005 becomes
// 0x7000, so a new cipher has to stay within 0x7001 to 0x70FF to be recognised.
// ZQ_ALGORITHM_UNKNOWN masks to 0x7F00, which equals none of the class bases.
constexpr int32_t ZQ_ALGORITHM_CNT_BASE = 0x7000;
constexpr int32_t ZQ_ALGORITHM_CNT_RC4 = 0x7001;
constexpr int32_t ZQ_ALGORITHM_CNT_DES = 0x7002;
constexpr int32_t ZQ_ALGORITHM_CNT_3DES = 0x7003;
constexpr int32_t ZQ_ALGORITHM_CNT_RC2 = 0x7004;
constexpr int32_t ZQ_ALGORITHM_CNT_AES128 = 0x7005;
constexpr int32_t ZQ_ALGORITHM_CNT_AES192 = 0x7006;
constexpr int32_t ZQ_ALGORITHM_CNT_AES256 = 0x7007;
// Numbering jumps here from 0x7007 to 0x700A and again to 0x7010, so looping from the first to the
// last cipher would meet values without a name.
constexpr int32_t ZQ_ALGORITHM_CNT_IDENTITY = 0x700A;
constexpr int32_t ZQ_ALGORITHM_CNT_BLOWFISH = 0x7010;
constexpr int32_t ZQ_ALGORITHM_CNT_TWOFISH = 0x7011;
constexpr int32_t ZQ_ALGORITHM_CNT_CAMELLIA = 0x7012;
constexpr int32_t ZQ_ALGORITHM_CNT_CAST128 = 0x7013;
constexpr int32_t ZQ_ALGORITHM_CNT_IDEA = 0x7014;
constexpr int32_t ZQ_ALGORITHM_CNT_SERPENT = 0x7015;
// The sized variants have their own numbers beside the plain 0x7011, so comparing with
// ZQ_ALGORITHM_CNT_TWOFISH does not match a value that states the key length. Camellia and Serpent
// follow the same pattern.
constexpr int32_t ZQ_ALGORITHM_CNT_TWOFISH128 = 0x7016;
constexpr int32_t ZQ_ALGORITHM_CNT_TWOFISH192 = 0x7017;
constexpr int32_t ZQ_ALGORITHM_CNT_TWOFISH256 = 0x7018;
constexpr int32_t ZQ_ALGORITHM_CNT_CAMELLIA128 = 0x7019;
constexpr int32_t ZQ_ALGORITHM_CNT_CAMELLIA192 = 0x701A;
constexpr int32_t ZQ_ALGORITHM_CNT_CAMELLIA256 = 0x701B;
constexpr int32_t ZQ_ALGORITHM_CNT_SERPENT128 = 0x701C;
constexpr int32_t ZQ_ALGORITHM_CNT_SERPENT192 = 0x701D;
constexpr int32_t ZQ_ALGORITHM_CNT_SERPENT256 = 0x701E;
constexpr int32_t ZQ_ALGORITHM_CNT_SEED = 0x7020;
constexpr int32_t ZQ_ALGORITHM_CNT_RABBIT = 0x7021;
constexpr int32_t ZQ_ALGORITHM_CNT_SYMMETRIC = 0x7022;
constexpr int32_t ZQ_ALGORITHM_CNT_GOST_28147_1989 = 0x7023;
constexpr int32_t ZQ_ALGORITHM_CNT_CHACHA20 = 0x7024;

constexpr int32_t ZQ_ALGORITHM_DGST_BASE = 0x7100;
constexpr int32_t ZQ_ALGORITHM_DGST_SHA1 = 0x7101;
constexpr int32_t ZQ_ALGORITHM_DGST_MD5 = 0x7102;
constexpr int32_t ZQ_ALGORITHM_DGST_MD2 = 0x7103;
constexpr int32_t ZQ_ALGORITHM_DGST_SHA256 = 0x7104;
constexpr int32_t ZQ_ALGORITHM_DGST_SHA384 = 0x7105;
constexpr int32_t ZQ_ALGORITHM_DGST_SHA512 = 0x7106;
constexpr int32_t ZQ_ALGORITHM_DGST_SHA224 = 0x7107;
constexpr int32_t ZQ_ALGORITHM_DGST_MD4 = 0x7108;
constexpr int32_t ZQ_ALGORITHM_DGST_RIPEMD160 = 0x7109;
constexpr int32_t ZQ_ALGORITHM_DGST_CRC32 = 0x710A;
constexpr int32_t ZQ_ALGORITHM_DGST_SSL3 = 0x710B;
constexpr int32_t ZQ_ALGORITHM_DGST_GOST_R3411_1994 = 0x710C;
constexpr int32_t ZQ_ALGORITHM_DGST_WHIRLPOOL = 0x710D;
constexpr int32_t ZQ_ALGORITHM_DGST_POLY1305 = 0x710E;
// The SHA-3 digests are numbered 224, 384, 512, 256, not by size. Code that steps through them by
// adding one must not assume growing output.
constexpr int32_t ZQ_ALGORITHM_DGST_SHA3_224 = 0x710F;
constexpr int32_t ZQ_ALGORITHM_DGST_SHA3_384 = 0x7110;
constexpr int32_t ZQ_ALGORITHM_DGST_SHA3_512 = 0x7111;
constexpr int32_t ZQ_ALGORITHM_DGST_SHA3_256 = 0x7112;
constexpr int32_t ZQ_ALGORITHM_DGST_BLAKE2S_128 = 0x7113;
constexpr int32_t ZQ_ALGORITHM_DGST_BLAKE2S_160 = 0x7114;
constexpr int32_t ZQ_ALGORITHM_DGST_BLAKE2S_224 = 0x7115;
constexpr int32_t ZQ_ALGORITHM_DGST_BLAKE2S_256 = 0x7116;
constexpr int32_t ZQ_ALGORITHM_DGST_BLAKE2B_160 = 0x7117;
constexpr int32_t ZQ_ALGORITHM_DGST_BLAKE2B_256 = 0x7118;
constexpr int32_t ZQ_ALGORITHM_DGST_BLAKE2B_384 = 0x7119;
constexpr int32_t ZQ_ALGORITHM_DGST_BLAKE2B_512 = 0x711A;

// Password-based schemes leave room between their groups: 0x7201, 0x7221, 0x7241, 0x7251 and
// 0x7261 each start one. The whole class still shares the 0x72 byte.
constexpr int32_t ZQ_ALGORITHM_PBE_BASE = 0x7200;
constexpr int32_t ZQ_ALGORITHM_PBE_SHA1_RC4_128 = 0x7201;
constexpr int32_t ZQ_ALGORITHM_PBE_SHA1_RC4_40 = 0x7202;
constexpr int32_t ZQ_ALGORITHM_PBE_SHA1_3DES = 0x7203;
constexpr int32_t ZQ_ALGORITHM_PBE_SHA1_RC2_128 = 0x7204;
constexpr int32_t ZQ_ALGORITHM_PBE_SHA1_RC2_40 = 0x7205;
constexpr int32_t ZQ_ALGORITHM_P5_PBE_MD2_DES = 0x7221;
constexpr int32_t ZQ_ALGORITHM_P5_PBE_MD2_RC2 = 0x7222;
constexpr int32_t ZQ_ALGORITHM_P5_PBE_MD5_DES = 0x7223;
constexpr int32_t ZQ_ALGORITHM_P5_PBE_MD5_RC2 = 0x7224;
constexpr int32_t ZQ_ALGORITHM_P5_PBE_SHA1_DES = 0x7225;
constexpr int32_t ZQ_ALGORITHM_P5_PBE_SHA1_RC2 = 0x7226;
constexpr int32_t ZQ_ALGORITHM_P5_PBES1 = 0x7241;
constexpr int32_t ZQ_ALGORITHM_P5_PBES2 = 0x7242;
constexpr int32_t ZQ_ALGORITHM_P5_PBKDF1 = 0x7251;
constexpr int32_t ZQ_ALGORITHM_P5_PBKDF2 = 0x7252;
constexpr int32_t ZQ_ALGORITHM_P5_PBMAC1 = 0x7261;

constexpr int32_t ZQ_ALGORITHM_MAC_BASE = 0x7300;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACSHA1 = 0x7301;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACSHA224 = 0x7302;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACSHA256 = 0x7303;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACSHA384 = 0x7304;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACSHA512 = 0x7305;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACMD5 = 0x7306;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACRIPEMD = 0x7307;
// The names from here to UMAC128 lack the MAC_ part, yet their class byte is 0x73, so the mask
// counts them as MACs. This one names HMAC without saying which digest it runs on.
constexpr int32_t ZQ_ALGORITHM_HMAC = 0x7308;
constexpr int32_t ZQ_ALGORITHM_UMAC32 = 0x7310;
constexpr int32_t ZQ_ALGORITHM_UMAC64 = 0x7311;
constexpr int32_t ZQ_ALGORITHM_UMAC96 = 0x7312;
constexpr int32_t ZQ_ALGORITHM_UMAC128 = 0x7313;
constexpr int32_t ZQ_ALGORITHM_MAC_GOST_28147_1989 = 0x7314;
constexpr int32_t ZQ_ALGORITHM_HMAC_GOST_R3411_1994 = 0x7315;
// Poly1305 has a number in the digest class too, 0x710E. The two are not interchangeable, because
// the class byte decides which class test accepts them.
constexpr int32_t ZQ_ALGORITHM_MAC_POLY1305 = 0x7316;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACSHA3_224 = 0x7317;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACSHA3_256 = 0x7318;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACSHA3_384 = 0x7319;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACSHA3_512 = 0x731A;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACBLAKE2S_128 = 0x731B;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACBLAKE2S_160 = 0x731C;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACBLAKE2S_224 = 0x731D;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACBLAKE2S_256 = 0x731E;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACBLAKE2B_160 = 0x731F;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACBLAKE2B_256 = 0x7320;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACBLAKE2B_384 = 0x7321;
constexpr int32_t ZQ_ALGORITHM_MAC_HMACBLAKE2B_512 = 0x7322;

constexpr int32_t ZQ_ALGORITHM_PK_BASE = 0x7400;
constexpr int32_t ZQ_ALGORITHM_PK_RSA = 0x7401;
constexpr int32_t ZQ_ALGORITHM_PK_DSA = 0x7402;
constexpr int32_t ZQ_ALGORITHM_PK_ELGAMAL = 0x7403;
constexpr int32_t ZQ_ALGORITHM_PK_GOST_R3410_1994 = 0x7404;
constexpr int32_t ZQ_ALGORITHM_PK_EC = 0x7405;
constexpr int32_t ZQ_ALGORITHM_PK_ECDSA = 0x7406;
constexpr int32_t ZQ_ALGORITHM_PK_DH = 0x7407;
constexpr int32_t ZQ_ALGORITHM_PK_SRP = 0x7408;
constexpr int32_t ZQ_ALGORITHM_PK_ECDH = 0x7409;
constexpr int32_t ZQ_ALGORITHM_PK_GOST_R3410_2001 = 0x740A;

// ChaCha20 with Poly1305 masks to 0x7500, not 0x7000, so it does not count as a symmetric key
// algorithm in the class test, while plain ChaCha20 at 0x7024 does.
constexpr int32_t ZQ_ALGORITHM_AEAD_BASE = 0x7500;
constexpr int32_t ZQ_ALGORITHM_AEAD_CHACHA20_POLY1305 = 0x7501;

// ---- ZQ_CERT_ALGORITHM_… family: public-key and signature algorithms of certificates ----

constexpr int32_t ZQ_CERT_ALGORITHM_ID_RSA_ENCRYPTION = 0;
// Numbers in this family are plain counts and 0 is a real entry, RSA encryption, so zero cannot
// serve as "not set".
constexpr int32_t ZQ_CERT_ALGORITHM_MD2_RSA_ENCRYPTION = 1;
constexpr int32_t ZQ_CERT_ALGORITHM_MD5_RSA_ENCRYPTION = 2;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA1_RSA_ENCRYPTION = 3;
constexpr int32_t ZQ_CERT_ALGORITHM_ID_DSA = 4;
constexpr int32_t ZQ_CERT_ALGORITHM_ID_DSA_SHA1 = 5;
constexpr int32_t ZQ_CERT_ALGORITHM_DH_PUBLIC = 6;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA224_RSA_ENCRYPTION = 7;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA256_RSA_ENCRYPTION = 8;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA384_RSA_ENCRYPTION = 9;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA512_RSA_ENCRYPTION = 10;
// With PSS the digest travels in the algorithm parameters, not in the OID, so this number alone
// does not tell which digest a signature uses.
constexpr int32_t ZQ_CERT_ALGORITHM_ID_RSAPSS = 11;
constexpr int32_t ZQ_CERT_ALGORITHM_ID_RSAOAEP = 12;
constexpr int32_t ZQ_CERT_ALGORITHM_RSASIGNATURE_RIPEMD160 = 13;
constexpr int32_t ZQ_CERT_ALGORITHM_ID_ELGAMAL = 14;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA1_ECDSA = 15;
// In X9.62 this identifier leaves the digest to be derived from the size of the key, whereas the
// "specified" form, 22, names it in the parameters.
constexpr int32_t ZQ_CERT_ALGORITHM_RECOMMENDED_ECDSA = 16;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA224_ECDSA = 17;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA256_ECDSA = 18;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA384_ECDSA = 19;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA512_ECDSA = 20;
constexpr int32_t ZQ_CERT_ALGORITHM_EC = 21;
constexpr int32_t ZQ_CERT_ALGORITHM_SPECIFIED_ECDSA = 22;
constexpr int32_t ZQ_CERT_ALGORITHM_GOST_R3410_1994 = 23;
constexpr int32_t ZQ_CERT_ALGORITHM_GOST_R3410_2001 = 24;
constexpr int32_t ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_1994 = 25;
constexpr int32_t ZQ_CERT_ALGORITHM_GOST_R3411_WITH_R3410_2001 = 26;
// Plain ECDSA signatures are r and s joined at fixed length instead of a DER sequence. They need
// separate numbers although key type and digest match the ordinary entries: SHA-256 is 18 there
// and 29 here.
constexpr int32_t ZQ_CERT_ALGORITHM_SHA1_ECDSA_PLAIN = 27;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA224_ECDSA_PLAIN = 28;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA256_ECDSA_PLAIN = 29;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA384_ECDSA_PLAIN = 30;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA512_ECDSA_PLAIN = 31;
constexpr int32_t ZQ_CERT_ALGORITHM_RIPEMD160_ECDSA_PLAIN = 32;
constexpr int32_t ZQ_CERT_ALGORITHM_WHIRLPOOL_RSA_ENCRYPTION = 33;
constexpr int32_t ZQ_CERT_ALGORITHM_ID_DSA_SHA224 = 34;
constexpr int32_t ZQ_CERT_ALGORITHM_ID_DSA_SHA256 = 35;
// The count skips from 35 to 48. SHA-3 then runs 224, 256, 384, 512 in each block, unlike the
// digest class, so SHA3-256 is 49 for RSA, 53 for ECDSA and 57 for plain ECDSA.
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_224_RSA_ENCRYPTION = 48;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_256_RSA_ENCRYPTION = 49;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_384_RSA_ENCRYPTION = 50;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_512_RSA_ENCRYPTION = 51;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_224_ECDSA = 52;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_256_ECDSA = 53;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_384_ECDSA = 54;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_512_ECDSA = 55;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_224_ECDSA_PLAIN = 56;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_256_ECDSA_PLAIN = 57;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_384_ECDSA_PLAIN = 58;
constexpr int32_t ZQ_CERT_ALGORITHM_SHA3_512_ECDSA_PLAIN = 59;
constexpr int32_t ZQ_CERT_ALGORITHM_ID_DSA_SHA3_224 = 60;
constexpr int32_t ZQ_CERT_ALGORITHM_ID_DSA_SHA3_256 = 61;
// The three BLAKE2 blocks keep the order of the digest class and lie 8 apart: BLAKE2s-256 is 65
// for RSA, 73 for ECDSA and 81 for plain ECDSA.
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_128_RSA_ENCRYPTION = 62;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_160_RSA_ENCRYPTION = 63;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_224_RSA_ENCRYPTION = 64;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_256_RSA_ENCRYPTION = 65;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_160_RSA_ENCRYPTION = 66;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_256_RSA_ENCRYPTION = 67;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_384_RSA_ENCRYPTION = 68;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_512_RSA_ENCRYPTION = 69;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_128_ECDSA = 70;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_160_ECDSA = 71;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_224_ECDSA = 72;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_256_ECDSA = 73;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_160_ECDSA = 74;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_256_ECDSA = 75;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_384_ECDSA = 76;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_512_ECDSA = 77;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_128_ECDSA_PLAIN = 78;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_160_ECDSA_PLAIN = 79;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_224_ECDSA_PLAIN = 80;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2S_256_ECDSA_PLAIN = 81;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_160_ECDSA_PLAIN = 82;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_256_ECDSA_PLAIN = 83;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_384_ECDSA_PLAIN = 84;
constexpr int32_t ZQ_CERT_ALGORITHM_BLAKE2B_512_ECDSA_PLAIN = 85;
// DSA gets just the 224 and 256 bit BLAKE2s digests, as it does with SHA-3 at 60 and 61.
constexpr int32_t ZQ_CERT_ALGORITHM_ID_DSA_BLAKE2S_224 = 86;
constexpr int32_t ZQ_CERT_ALGORITHM_ID_DSA_BLAKE2S_256 = 87;
// Mask generation functions start at 0x201, clear of the signature numbers that end at 87. This
// first one names no digest; the seven after it do.
constexpr int32_t ZQ_CERT_MGF1 = 0x201;
constexpr int32_t ZQ_CERT_MGF1_SHA1 = 0x202;
constexpr int32_t ZQ_CERT_MGF1_SHA224 = 0x203;
constexpr int32_t ZQ_CERT_MGF1_SHA256 = 0x204;
constexpr int32_t ZQ_CERT_MGF1_SHA384 = 0x205;
constexpr int32_t ZQ_CERT_MGF1_SHA512 = 0x206;
constexpr int32_t ZQ_CERT_MGF1_RIPEMD160 = 0x207;
constexpr int32_t ZQ_CERT_MGF1_WHIRLPOOL = 0x208;
// Differs from ZQ_ALGORITHM_UNKNOWN, 0x7FFF, so a check against one marker does not catch the
// other.
constexpr int32_t ZQ_CERT_ALGORITHM_UNKNOWN = 0xFFFF;

// ---- class tests: (value AND 0x7FFFFF00) compared with the class base ----

bool IsSymmetricKeyAlgorithm(int32_t AAlgorithm) noexcept;
// Tests the class and not membership: 0x7104 masks to 0x7100 and passes, but so do the base itself
// and unassigned numbers such as 0x71FF.
bool IsHashAlgorithm(int32_t AAlgorithm) noexcept;
bool IsMACAlgorithm(int32_t AAlgorithm) noexcept;
// Certificate numbers do not pass: ZQ_CERT_ALGORITHM_EC, 21, masks to 0 and not to 0x7400.
bool IsPublicKeyAlgorithm(int32_t AAlgorithm) noexcept;

// ---- conversions (every lookup that finds nothing answers ZQ_ALGORITHM_UNKNOWN or empty) ----

int32_t GetHashAlgorithmByOID(TByteSpan AOID);
// For SHA-1, OID 1.3.14.3.2.26, the contents octets are 2B 0E 03 02 1A. A caller writing DER still
// has to put the header 06 05 in front, and one reading DER has to strip it before a lookup.
TBytes GetOIDByHashAlgorithm(int32_t AAlgorithm);
int32_t GetSigAlgorithmByOID(TByteSpan AOID);
TBytes GetOIDBySigAlgorithm(int32_t AAlgorithm);
int32_t GetPKAlgorithmByOID(TByteSpan AOID);
TBytes GetOIDByPKAlgorithm(int32_t AAlgorithm);
// Leaving out the second argument means false. RSA, for one, is 0x7401 in one family and 0 in the
// other, so compare the result with constants of the right family.
int32_t GetAlgorithmByOID(TByteSpan AOID, bool AUseCryptoProvConstants = false);
TBytes GetOIDByAlgorithm(int32_t AAlgorithm);
// Several signature numbers share one digest: 8, 18, 29 and 35 are all built on SHA-256. Going to
// the digest therefore loses the key type.
int32_t GetHashAlgorithmBySigAlgorithm(int32_t AAlgorithm) noexcept;
// Takes the key algorithm as well, since a digest alone does not pick a signature: SHA-256 fits
// RSA, DSA and ECDSA entries.
int32_t GetSigAlgorithmByHashAlgorithm(int32_t ABasePKAlg, int32_t AHashAlg) noexcept;
// No fixed offset links the two classes: SHA-1 goes from 0x7101 to 0x7301, but SHA-256 from 0x7104
// to 0x7303. Some digests, such as MD2 and Whirlpool, have no HMAC constant.
int32_t GetHMACAlgorithmByHashAlgorithm(int32_t AAlgorithm) noexcept;
int32_t GetHashAlgorithmByHMACAlgorithm(int32_t AAlgorithm) noexcept;
int32_t NormalizeAlgorithmConstant(int32_t AAlgorithm) noexcept;
// Only SHA-1, the four SHA-2 sizes, RIPEMD-160 and Whirlpool have an MGF1 constant to map to, for
// example 0x7104 to 0x204.
int32_t MGF1AlgorithmByHash(int32_t AHashAlgorithm) noexcept;
int32_t HashAlgorithmByMGF1(int32_t AMGFAlgorithm) noexcept;
int32_t GetPBEAlgorithmByOID(TByteSpan AOID);
TBytes GetOIDByPBEAlgorithm(int32_t AAlgorithm);
// Digest or MAC size in bits; -1 for anything without one.
int GetDigestSizeBits(int32_t AAlgorithm) noexcept;

// Private identifiers stand where no public OID exists: "<local>@<domain>" in ASCII, compared
// byte for byte like OIDs.
TBytes PrivateIdentifier(std::string_view ALocalPart);

} // namespace zq
