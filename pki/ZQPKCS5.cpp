/*
 * Decrypts password-based encryption as used in PKCS#8 and PKCS#12. TOmPKCS5PBE covers PBES1 and
 * PBES2: its constructor parses and checks the algorithm parameters, and Decrypt then derives the
 * key and runs the cipher with no further parsing. The free functions at the end do the same for
 * the PKCS#12 schemes, with the lengths taken from a table and key and IV derived separately.
 * Malformed DER is reported as an invalid parameter, and a failed padding check as an invalid
 * password.
 */
#include "pki/ZQPKCS5.h"

#include "asn1/ZQASN1.h"
#include "common/ZQStrUtils.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQKeyDerivation.h"
#include "crypto/ZQSymCrypto.h"
#include "pki/internal/ZQPKIDER.h"

namespace zq {

using namespace pkiinternal;

namespace {

// One PBES1 scheme: the PBKDF1 hash and the block cipher that its identifier fixes. PBES2 is not
// listed because it names both in its parameters.
struct TPBES1Scheme {
  int32_t Algorithm;
  int32_t Hash;
  int32_t Cipher;
};

constexpr TPBES1Scheme CPBES1[] = {
    {ZQ_ALGORITHM_P5_PBE_MD2_DES, ZQ_ALGORITHM_DGST_MD2, ZQ_ALGORITHM_CNT_DES},
    {ZQ_ALGORITHM_P5_PBE_MD5_DES, ZQ_ALGORITHM_DGST_MD5, ZQ_ALGORITHM_CNT_DES},
    {ZQ_ALGORITHM_P5_PBE_SHA1_DES, ZQ_ALGORITHM_DGST_SHA1, ZQ_ALGORITHM_CNT_DES},
    {ZQ_ALGORITHM_P5_PBE_MD2_RC2, ZQ_ALGORITHM_DGST_MD2, ZQ_ALGORITHM_CNT_RC2},
    {ZQ_ALGORITHM_P5_PBE_MD5_RC2, ZQ_ALGORITHM_DGST_MD5, ZQ_ALGORITHM_CNT_RC2},
    {ZQ_ALGORITHM_P5_PBE_SHA1_RC2, ZQ_ALGORITHM_DGST_SHA1, ZQ_ALGORITHM_CNT_RC2},
};

// Used for error messages only. An OID that can't be decoded is shown in hex, so the
// unsupported-algorithm error is still raised instead of a decoding error.
std::string OIDText(TByteSpan AOID) {
  try {
    return OIDToString(AOID);
  } catch (const EOmOIDError&) {
    return HexEncode(AOID);
  }
}

// RFC 2268 §6: the RC2 "version" stands for an effective key length.
int RC2EffectiveBits(int64_t AVersion) {
  switch (AVersion) {
  case 160:
    return 40;
  case 120:
    return 64;
  case 58:
    return 128;
  default:
    // From 256 up the version is the bit count itself, so 256 means 256 bits. Values below that
    // other than the three listed, such as 100, are refused.
    if (AVersion >= 256 && AVersion <= 1024) return static_cast<int>(AVersion);
    throw EOmPKCS5InvalidParameterError("Invalid parameters");
  }
}

// Keeps the count within 1 to ZQ_MAX_KDF_ITERATIONS before it reaches a derivation. A non-integer
// element raises a DER error, which the callers turn into the same invalid-parameter error.
int64_t CheckedIterations(const TDERElement& AElement) {
  const int64_t Count = ReadInteger(AElement);
  if (Count < 1 || Count > static_cast<int64_t>(ZQ_MAX_KDF_ITERATIONS))
    throw EOmPKCS5InvalidParameterError("Invalid parameters");
  return Count;
}

// The PRFs of RFC 8018 B.1: hmacWithSHA1 (1.2.840.113549.2.7) to hmacWithSHA512 (.2.11).
int32_t PRFHashAlgorithm(TByteSpan AOID) {
  static const struct {
    const char* OID;
    int32_t Hash;
  } CPRFs[] = {{"1.2.840.113549.2.7", ZQ_ALGORITHM_DGST_SHA1},
               {"1.2.840.113549.2.8", ZQ_ALGORITHM_DGST_SHA224},
               {"1.2.840.113549.2.9", ZQ_ALGORITHM_DGST_SHA256},
               {"1.2.840.113549.2.10", ZQ_ALGORITHM_DGST_SHA384},
               {"1.2.840.113549.2.11", ZQ_ALGORITHM_DGST_SHA512}};
  for (const auto& PRF : CPRFs)
    if (EqualBytes(AOID, OIDFromString(PRF.OID))) return PRF.Hash;
  return ZQ_ALGORITHM_UNKNOWN;
}

// Lengths are in octets: 5 is a 40-bit key, 24 a three-key 3DES key. An IVLength of 0 marks the
// RC4 schemes, and PKCS12PBEDecrypt branches on it.
struct TPKCS12Scheme {
  int32_t Algorithm;
  size_t KeyLength;
  size_t IVLength;
};

constexpr TPKCS12Scheme CPKCS12Schemes[] = {
    {ZQ_ALGORITHM_PBE_SHA1_RC4_128, 16, 0}, {ZQ_ALGORITHM_PBE_SHA1_RC4_40, 5, 0},
    {ZQ_ALGORITHM_PBE_SHA1_3DES, 24, 8},    {ZQ_ALGORITHM_PBE_SHA1_RC2_128, 16, 8},
    {ZQ_ALGORITHM_PBE_SHA1_RC2_40, 5, 8},
};

// The result points into the static table, so it stays valid and must not be freed; nullptr means
// the OID is not one of these schemes.
const TPKCS12Scheme* FindPKCS12Scheme(TByteSpan AOID) {
  const int32_t Algorithm = GetPBEAlgorithmByOID(AOID);
  for (const TPKCS12Scheme& Scheme : CPKCS12Schemes)
    if (Scheme.Algorithm == Algorithm) return &Scheme;
  return nullptr;
}

} // namespace

// GetPBEAlgorithmByOID also knows identifiers this class can't run by itself, such as PBKDF2 or
// the PKCS#12 schemes. Those become ZQ_ALGORITHM_UNKNOWN here.
int32_t TOmPKCS5PBE::GetAlgorithmByOID(TByteSpan AOID) {
  const int32_t Algorithm = GetPBEAlgorithmByOID(AOID);
  return IsAlgorithmSupported(Algorithm) ? Algorithm : ZQ_ALGORITHM_UNKNOWN;
}

bool TOmPKCS5PBE::IsAlgorithmSupported(int32_t AAlgorithm) noexcept {
  if (AAlgorithm == ZQ_ALGORITHM_P5_PBES2) return true;
  for (const TPBES1Scheme& Scheme : CPBES1)
    if (Scheme.Algorithm == AAlgorithm) return true;
  return false;
}

bool TOmPKCS5PBE::IsAlgorithmSupported(TByteSpan AOID) {
  return GetAlgorithmByOID(AOID) != ZQ_ALGORITHM_UNKNOWN;
}

// After construction the object is fully checked and ready for Decrypt; any problem throws.
// Unsupported algorithms and bad parameters have separate exception types, which PKCS#12 loading
// maps to different codes.
TOmPKCS5PBE::TOmPKCS5PBE(TByteSpan AAlgorithmOID, TByteSpan AParams) {
  FAlgorithm = GetAlgorithmByOID(AAlgorithmOID);
  if (FAlgorithm == ZQ_ALGORITHM_UNKNOWN)
    throw EOmPKCS5UnsupportedError(ZQ_PKCS5_ERROR_UNSUPPORTED_ALGORITHM,
                                   Format("Unsupported algorithm: %s", OIDText(AAlgorithmOID)));
  try {
    const TDERElement Params = ReadSingle(AParams);
    if (FAlgorithm != ZQ_ALGORITHM_P5_PBES2) {
      // PBEParameter ::= SEQUENCE { salt OCTET STRING (SIZE(8)), iterationCount INTEGER }
      for (const TPBES1Scheme& Scheme : CPBES1)
        if (Scheme.Algorithm == FAlgorithm) {
          FHashAlgorithm = Scheme.Hash;
          FCipherAlgorithm = Scheme.Cipher;
        }
      const auto Fields = ReadSequence(Params, 2, 2);
      FSalt = ReadOctetString(Fields[0]);
      if (FSalt.size() != 8) throw EOmPKCS5InvalidParameterError("Invalid parameters");
      FIterations = CheckedIterations(Fields[1]);
      // PBES1 always uses an 8-octet key. For the RC2 variants the effective length is 64 bits,
      // the same 8 octets.
      FKeyLength = 8;
      FRC2EffectiveBits = 64;
      return;
    }
    // PBES2-params ::= SEQUENCE { keyDerivationFunc AlgorithmIdentifier, encryptionScheme AlgorithmIdentifier
    // }
    const auto Fields = ReadSequence(Params, 2, 2);
    const TAlgorithmId KDF = ReadAlgorithmId(Fields[0]);
    const TAlgorithmId Scheme = ReadAlgorithmId(Fields[1]);
    if (GetPBEAlgorithmByOID(KDF.OID) != ZQ_ALGORITHM_P5_PBKDF2)
      throw EOmPKCS5UnsupportedError(ZQ_PKCS5_ERROR_UNSUPPORTED_ALGORITHM,
                                     Format("Unsupported algorithm: %s", OIDText(KDF.OID)));
    // PBKDF2-params ::= SEQUENCE { salt CHOICE { specified OCTET STRING, ... }, iterationCount INTEGER,
    //   keyLength INTEGER OPTIONAL, prf AlgorithmIdentifier DEFAULT algid-hmacWithSHA1 }
    if (KDF.Parameters.empty()) throw EOmPKCS5InvalidParameterError("Invalid parameters");
    TDERReader KDFReader(ReadSingle(KDF.Parameters).Content);
    if (ReadSingle(KDF.Parameters).Tag != CTagSequence)
      throw EOmPKCS5InvalidParameterError("Invalid parameters");
    FSalt = ReadOctetString(KDFReader.Read());
    FIterations = CheckedIterations(KDFReader.Read(CTagInteger));
    // -1 marks an absent keyLength. The cipher is not known yet at this point, so a given value is
    // kept and compared further down.
    int64_t KeyLength = -1;
    TDERElement Element;
    if (KDFReader.ReadOptional(CTagInteger, Element)) {
      KeyLength = ReadInteger(Element);
      if (KeyLength < 1 || KeyLength > static_cast<int64_t>(ZQ_MAX_PBKDF2_KEY_LENGTH))
        throw EOmPKCS5InvalidParameterError("Invalid parameters");
    }
    // The default PRF, which stays in force when the optional field is missing.
    FHashAlgorithm = ZQ_ALGORITHM_DGST_SHA1;
    if (KDFReader.ReadOptional(CTagSequence, Element)) {
      const TAlgorithmId PRF = ReadAlgorithmId(Element);
      FHashAlgorithm = PRFHashAlgorithm(PRF.OID);
      if (FHashAlgorithm == ZQ_ALGORITHM_UNKNOWN)
        throw EOmPKCS5UnsupportedError(ZQ_PKCS5_ERROR_UNSUPPORTED_ALGORITHM,
                                       Format("Unsupported pseudorandom function: %s", OIDText(PRF.OID)));
    }
    // Both optional fields have been tried in order, so anything left is an unknown or misplaced
    // field.
    if (!KDFReader.AtEnd()) throw EOmPKCS5InvalidParameterError("Invalid parameters");

    // The zq:: prefix is needed: the static member of the same name would hide the general lookup,
    // and it accepts only password-based schemes.
    FCipherAlgorithm = zq::GetAlgorithmByOID(Scheme.OID);
    switch (FCipherAlgorithm) {
    case ZQ_ALGORITHM_CNT_DES:
    case ZQ_ALGORITHM_CNT_3DES:
    case ZQ_ALGORITHM_CNT_AES128:
    case ZQ_ALGORITHM_CNT_AES192:
    case ZQ_ALGORITHM_CNT_AES256:
      if (Scheme.Parameters.empty()) throw EOmPKCS5InvalidParameterError("Invalid parameters");
      FIV = ReadOctetString(ReadSingle(Scheme.Parameters));
      FKeyLength = GetCipherKeySize(FCipherAlgorithm);
      break;
    case ZQ_ALGORITHM_CNT_RC2: {
      // RC2-CBC-Parameter ::= SEQUENCE { rc2ParameterVersion INTEGER OPTIONAL, iv OCTET STRING }
      if (Scheme.Parameters.empty()) throw EOmPKCS5InvalidParameterError("Invalid parameters");
      const auto RC2 = ReadSequence(ReadSingle(Scheme.Parameters), 1, 2);
      // Without a version the effective length is 32 bits. Version 58 gives 128 bits, hence a
      // 16-octet key when the KDF names no length.
      FRC2EffectiveBits = RC2.size() == 2 ? RC2EffectiveBits(ReadInteger(RC2[0])) : 32;
      FIV = ReadOctetString(RC2.back());
      FKeyLength = static_cast<size_t>(KeyLength > 0 ? KeyLength : FRC2EffectiveBits / 8);
      // RC2 keys have 1 to 128 octets. The effective length never exceeds 1024 / 8 = 128, so only
      // an explicit keyLength can break the upper limit.
      if (FKeyLength == 0 || FKeyLength > 128) throw EOmPKCS5InvalidParameterError("Invalid parameters");
      break;
    }
    default:
      throw EOmPKCS5UnsupportedError(ZQ_PKCS5_ERROR_UNSUPPORTED_ALGORITHM,
                                     Format("Unsupported algorithm: %s", OIDText(Scheme.OID)));
    }
    // The IV must fill one cipher block: 16 octets for AES, 8 for DES, 3DES and RC2. The range
    // test relies on the AES constants being adjacent, with none of the other accepted ciphers
    // between them.
    if (FIV.size() !=
        (FCipherAlgorithm >= ZQ_ALGORITHM_CNT_AES128 && FCipherAlgorithm <= ZQ_ALGORITHM_CNT_AES256 ? 16u
                                                                                                    : 8u))
      throw EOmPKCS5InvalidParameterError("Invalid parameters");
    // For ciphers with a fixed key size a stated keyLength has to agree, so AES-256 with a length
    // of 16 is refused. For RC2 the value was already adopted above.
    if (KeyLength > 0 && static_cast<size_t>(KeyLength) != FKeyLength)
      throw EOmPKCS5InvalidParameterError("Invalid parameters");
  } catch (const EOmDERFormatError&) {
    throw EOmPKCS5InvalidParameterError("Invalid parameters");
  }
}

// PBES2 derives only the key, as its IV comes from the parameters; PBES1 derives both. The object
// is not changed, so one instance can try several passwords.
TSecureBytes TOmPKCS5PBE::Decrypt(TByteSpan AData, TByteSpan APassword) const {
  TSecureBytes Key, IV;
  if (FAlgorithm == ZQ_ALGORITHM_P5_PBES2) {
    Key = PBKDF2(FHashAlgorithm, APassword, FSalt, FIterations, FKeyLength);
    IV.assign(FIV.begin(), FIV.end());
  } else {
    // RFC 8018 §6.1.2: DK = PBKDF1(P, S, c, 16); key = DK<0..7>, IV = DK<8..15>.
    const TSecureBytes DK = PBKDF1(FHashAlgorithm, APassword, FSalt, FIterations, 16);
    Key.assign(DK.begin(), DK.begin() + 8);
    IV.assign(DK.begin() + 8, DK.end());
  }
  const auto Cipher = CreateBlockCipher(FCipherAlgorithm, {Key.data(), Key.size()}, FRC2EffectiveBits);
  try {
    return CBCDecryptPadded(*Cipher, {IV.data(), IV.size()}, AData);
  } catch (const EOmSymmetricPaddingError&) {
    // Wrong padding is the usual sign of a wrong key. The reverse does not hold: a wrong password
    // sometimes leaves valid padding, so callers still have to check the structure of the result.
    throw EOmPKCS5InvalidPasswordError("Invalid password");
  }
}

bool IsPKCS12PBEAlgorithm(TByteSpan AOID) { return FindPKCS12Scheme(AOID) != nullptr; }

// Lets a caller learn the cost of a derivation before paying for it. Only the count is read; the
// salt is left to PKCS12PBEDecrypt.
int64_t PKCS12PBEIterations(TByteSpan AParams) {
  try {
    return CheckedIterations(ReadSequence(ReadSingle(AParams), 2, 2)[1]);
  } catch (const EOmDERFormatError&) {
    throw EOmPKCS5InvalidParameterError("Invalid parameters");
  }
}

// ABMPPassword must already be in its BMP form, terminator included. It is used as given, so an
// empty span and two zero octets derive different keys.
TSecureBytes PKCS12PBEDecrypt(TByteSpan AAlgorithmOID, TByteSpan AParams, TByteSpan AData,
                              TByteSpan ABMPPassword) {
  const TPKCS12Scheme* Scheme = FindPKCS12Scheme(AAlgorithmOID);
  if (!Scheme)
    throw EOmPKCS5UnsupportedError(ZQ_PKCS5_ERROR_UNSUPPORTED_ALGORITHM,
                                   Format("Unsupported algorithm: %s", OIDText(AAlgorithmOID)));
  TBytes Salt;
  int64_t Iterations = 0;
  try {
    // pkcs-12PbeParams ::= SEQUENCE { salt OCTET STRING, iterations INTEGER }
    const auto Fields = ReadSequence(ReadSingle(AParams), 2, 2);
    Salt = ReadOctetString(Fields[0]);
    Iterations = CheckedIterations(Fields[1]);
  } catch (const EOmDERFormatError&) {
    throw EOmPKCS5InvalidParameterError("Invalid parameters");
  }
  const TSecureBytes Key = PKCS12DeriveKey(ZQ_ALGORITHM_DGST_SHA1, ABMPPassword, Salt, Iterations,
                                           kpEncryptionKey, Scheme->KeyLength);
  // RC4 is a stream cipher without padding, so a wrong password can't be noticed here: the call
  // returns garbage of the same length as the input, and the caller has to judge it by parsing.
  if (Scheme->IVLength == 0) {
    TSecureBytes Out(AData.begin(), AData.end());
    TOmRC4({Key.data(), Key.size()}).Process(Out.data(), Out.size());
    return Out;
  }
  const TSecureBytes IV =
      PKCS12DeriveKey(ZQ_ALGORITHM_DGST_SHA1, ABMPPassword, Salt, Iterations, kpIV, Scheme->IVLength);
  // The RC4 schemes have already returned, so what is not 3DES is one of the two RC2 schemes.
  const int32_t CipherAlgorithm =
      Scheme->Algorithm == ZQ_ALGORITHM_PBE_SHA1_3DES ? ZQ_ALGORITHM_CNT_3DES : ZQ_ALGORITHM_CNT_RC2;
  const auto Cipher = CreateBlockCipher(CipherAlgorithm, {Key.data(), Key.size()});
  try {
    return CBCDecryptPadded(*Cipher, {IV.data(), IV.size()}, AData);
  } catch (const EOmSymmetricPaddingError&) {
    throw EOmPKCS5InvalidPasswordError("Invalid password");
  }
}

} // namespace zq
