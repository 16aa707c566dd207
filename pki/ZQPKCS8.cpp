/*
 * Reads and writes PKCS#8 private keys and installs the codec that other key code uses for them.
 * Reading goes from PEM, if present, to DER, which is tried first as a plain PrivateKeyInfo and
 * then as an encrypted one; a decryption counts only if its result parses as a plain key. Load
 * methods report failures as return codes, while the codec functions at the end turn a wrong
 * passphrase into EOmPublicKeyCryptoError. Writing derives key and IV from the passphrase,
 * encrypts with Triple-DES and wraps the result in DER or PEM.
 */
#include "pki/ZQPKCS8.h"

#include "asn1/ZQASN1.h"
#include "common/ZQRandom.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/ZQKeyDerivation.h"
#include "crypto/ZQPublicKeyCrypto.h"
#include "crypto/ZQSymCrypto.h"
#include "pki/ZQPEM.h"
#include "pki/ZQPKCS5.h"
#include "pki/internal/ZQPKIDER.h"

namespace zq {

using namespace pkiinternal;

void TOmPKCS8PrivateKeyInfo::Clear() {
  FPrivateKeyAlgorithm.clear();
  FPrivateKeyAlgorithmParams.clear();
  FPrivateKey.clear();
}

// Tells two failures apart: bytes that do not parse as DER give INVALID_ASN_DATA, and good DER of
// the wrong shape gives INVALID_FORMAT or INVALID_VERSION. The members are filled only after every
// check, so a failed load leaves the object empty.
int TOmPKCS8PrivateKeyInfo::LoadFromBuffer(TByteSpan ABuffer) {
  Clear();
  std::vector<TDERElement> Fields;
  try {
    Fields = ReadChildren(ReadSingle(ABuffer));
  } catch (const EOmDERFormatError&) {
    return ZQ_PKCS8_ERROR_INVALID_ASN_DATA;
  }
  try {
    // A fourth field is accepted but not looked at or kept.
    if (ABuffer[0] != CTagSequence || Fields.size() < 3 || Fields.size() > 4)
      return ZQ_PKCS8_ERROR_INVALID_FORMAT;
    // RFC 5958 allows version 1 (with a public key); both carry the key the same way.
    if (Fields[0].Tag != CTagInteger || Fields[0].Content.size() != 1 || Fields[0].Content[0] > 1)
      return ZQ_PKCS8_ERROR_INVALID_VERSION;
    const TAlgorithmId Algorithm = ReadAlgorithmId(Fields[1]);
    if (Fields[2].Tag != CTagOctetString) return ZQ_PKCS8_ERROR_INVALID_FORMAT;
    FPrivateKeyAlgorithm.assign(Algorithm.OID.begin(), Algorithm.OID.end());
    FPrivateKeyAlgorithmParams.assign(Algorithm.Parameters.begin(), Algorithm.Parameters.end());
    FPrivateKey.assign(Fields[2].Content.begin(), Fields[2].Content.end());
    return ZQ_PKCS8_ERROR_OK;
  } catch (const EOmDERFormatError&) {
    Clear();
    return ZQ_PKCS8_ERROR_INVALID_FORMAT;
  }
}

// Same split of error codes as the plain loader. ReadAlgorithmId and ReadOctetString can both
// raise, so they run before the OID and parameters are stored, and a format error leaves all three
// members empty.
int TOmPKCS8EncryptedPrivateKeyInfo::LoadFromBuffer(TByteSpan ABuffer) {
  FEncryptionAlgorithm.clear();
  FEncryptionAlgorithmParams.clear();
  FEncryptedData.clear();
  std::vector<TDERElement> Fields;
  try {
    Fields = ReadChildren(ReadSingle(ABuffer));
  } catch (const EOmDERFormatError&) {
    return ZQ_PKCS8_ERROR_INVALID_ASN_DATA;
  }
  try {
    // The field count separates the two containers: two fields here, three or four in a
    // PrivateKeyInfo, so no input loads as both.
    if (ABuffer[0] != CTagSequence || Fields.size() != 2) return ZQ_PKCS8_ERROR_INVALID_FORMAT;
    const TAlgorithmId Algorithm = ReadAlgorithmId(Fields[0]);
    FEncryptedData = ReadOctetString(Fields[1]);
    FEncryptionAlgorithm.assign(Algorithm.OID.begin(), Algorithm.OID.end());
    FEncryptionAlgorithmParams.assign(Algorithm.Parameters.begin(), Algorithm.Parameters.end());
    return ZQ_PKCS8_ERROR_OK;
  } catch (const EOmDERFormatError&) {
    return ZQ_PKCS8_ERROR_INVALID_FORMAT;
  }
}

// The result is forgotten first, so a failed load never shows the key of an earlier call. The same
// passphrase serves both layers: the PEM decoder for header encryption and LoadDER for an
// encrypted container.
int TOmPKCS8PrivateKey::LoadFromBuffer(TByteSpan ABuffer, std::string_view APassphrase) {
  FKeyInfo.Clear();
  FAlgorithm = ZQ_ALGORITHM_UNKNOWN;
  FUseNewFeatures = false;
  if (pem::IsPEMSequence(ABuffer) || !pem::FindBlock(ABuffer, "PRIVATE KEY").empty() ||
      !pem::FindBlock(ABuffer, "ENCRYPTED PRIVATE KEY").empty()) {
    // The PEM block carries the DER; legacy "Proc-Type" encryption is undone by the decoder.
    TByteSpan Block = pem::FindBlock(ABuffer, "ENCRYPTED PRIVATE KEY");
    // An encrypted block is preferred to a plain one when the text holds both. With neither label,
    // the whole buffer goes to the decoder, which covers PEM blocks under other labels.
    if (Block.empty()) Block = pem::FindBlock(ABuffer, "PRIVATE KEY");
    if (Block.empty()) Block = ABuffer;
    TSecureBytes Decoded;
    std::string Label;
    const int Result = pem::Decode(Block, Decoded, Label, APassphrase);
    if (Result == PEM_DECODE_RESULT_OK) return LoadDER({Decoded.data(), Decoded.size()}, APassphrase);
    // Only INVALID_FORMAT falls through to a try as raw DER. Other decoder results are returned
    // unchanged, so callers can receive PEM_DECODE_RESULT_ codes as well as ZQ_PKCS8_ERROR_ ones.
    if (Result != PEM_DECODE_RESULT_INVALID_FORMAT) return Result;
  }
  return LoadDER(ABuffer, APassphrase);
}

int TOmPKCS8PrivateKey::LoadDER(TByteSpan ABuffer, std::string_view APassphrase) {
  if (ABuffer.empty()) return ZQ_PKCS8_ERROR_INVALID_ASN_DATA;
  // The error code of this first try is dropped. A well-formed three-field key with version 2 is
  // therefore reported as INVALID_FORMAT by the encrypted loader below, not as INVALID_VERSION.
  if (FKeyInfo.LoadFromBuffer(ABuffer) == ZQ_PKCS8_ERROR_OK) {
    FAlgorithm = ZQ_ALGORITHM_CNT_IDENTITY;
    return ZQ_PKCS8_ERROR_OK;
  }
  const int Loaded = FEncryptedKeyInfo.LoadFromBuffer(ABuffer);
  if (Loaded != ZQ_PKCS8_ERROR_OK) return Loaded;
  // These references point into FEncryptedKeyInfo and stay valid through all attempts, because
  // TryDecrypted changes only FKeyInfo.
  const TBytes& OID = FEncryptedKeyInfo.GetEncryptionAlgorithm();
  const TBytes& Params = FEncryptedKeyInfo.GetEncryptionAlgorithmParams();
  const TBytes& Data = FEncryptedKeyInfo.GetEncryptedData();

  // Each candidate decryption is taken only when it parses as a PrivateKeyInfo: a wrong password
  // passes a padding check about once in 256 tries, a structure check practically never.
  auto TryDecrypted = [this](const TSecureBytes& APlain) {
    return FKeyInfo.LoadFromBuffer({APlain.data(), APlain.size()}) == ZQ_PKCS8_ERROR_OK;
  };
  try {
    if (TOmPKCS5PBE::IsAlgorithmSupported(OID)) {
      const TOmPKCS5PBE PBE(OID, Params);
      FUseNewFeatures = PBE.GetUseNewFeatures();
      // One PBE object serves each octet form of the passphrase in turn. A padding error only ends
      // the current attempt, hence the empty handler inside the loop; INVALID_PASSWORD is returned
      // once no form has worked.
      for (const TSecureBytes& Password : PasswordOctetForms(APassphrase)) {
        try {
          if (TryDecrypted(PBE.Decrypt(Data, {Password.data(), Password.size()}))) {
            FAlgorithm = PBE.GetAlgorithm();
            return ZQ_PKCS8_ERROR_OK;
          }
        } catch (const EOmPKCS5InvalidPasswordError&) {
        }
      }
      return ZQ_PKCS8_ERROR_INVALID_PASSWORD;
    }
    if (IsPKCS12PBEAlgorithm(OID)) {
      // PKCS#12 schemes get a single attempt, with the BMPString form, so there is no loop here.
      const TSecureBytes Password = PasswordBMP(APassphrase);
      try {
        if (TryDecrypted(PKCS12PBEDecrypt(OID, Params, Data, {Password.data(), Password.size()}))) {
          FAlgorithm = GetPBEAlgorithmByOID(OID);
          return ZQ_PKCS8_ERROR_OK;
        }
      } catch (const EOmPKCS5InvalidPasswordError&) {
      }
      return ZQ_PKCS8_ERROR_INVALID_PASSWORD;
    }
    // RC4 is keyed with the MD5 digest of the UTF-8 passphrase. A stream cipher has no padding to
    // check, so the parse in TryDecrypted is the only sign of a wrong passphrase.
    if (GetAlgorithmByOID(OID) == ZQ_ALGORITHM_CNT_RC4) {
      const TSecureBytes Password = PasswordUTF8(APassphrase);
      TBytes Key = TOmHashFunction::Hash(ZQ_ALGORITHM_DGST_MD5, Password.data(), Password.size());
      // Process works in place, so the data is copied first and FEncryptedKeyInfo keeps the
      // ciphertext.
      TSecureBytes Plain(Data.begin(), Data.end());
      TOmRC4(Key).Process(Plain.data(), Plain.size());
      SecureZero(Key);
      if (TryDecrypted(Plain)) {
        FAlgorithm = ZQ_ALGORITHM_CNT_RC4;
        return ZQ_PKCS8_ERROR_OK;
      }
      return ZQ_PKCS8_ERROR_INVALID_PASSWORD;
    }
    return ZQ_PKCS8_ERROR_UNSUPPORTED_ALGORITHM;
  } catch (const EOmPKCS5UnsupportedError&) {
    return ZQ_PKCS8_ERROR_UNSUPPORTED_ALGORITHM;
  } catch (const EOmPKCS5InvalidParameterError&) {
    return ZQ_PKCS8_ERROR_INVALID_PARAMETER;
  } catch (const EOmKeyDerivationError&) {
    return ZQ_PKCS8_ERROR_INVALID_PARAMETER;
  } catch (const EOmPKCS5Error&) {
    // The first matching handler wins, so this base class must come after the unsupported and
    // invalid-parameter errors derived from it; placed earlier, it would report both as a wrong
    // password.
    return ZQ_PKCS8_ERROR_INVALID_PASSWORD;
  } catch (const EOmNonCatchableError&) {
    // Must stay ahead of the general handler so that these errors leave as exceptions and not as a
    // return code.
    throw;
  } catch (const EFerrotypeError&) {
    return ZQ_PKCS8_ERROR_UNKNOWN;
  }
}

// ---- the key containers of key materials (crypto/ZQPublicKeyCrypto) ----

namespace {

// Written into the parameters of each key, and readers take the count from there, so changing it
// leaves existing files readable. It must fit in uint32_t.
constexpr int64_t kPBEIterations = 2048;

// A wrong passphrase gets its own message so that callers can tell it from damaged text. The PEM
// label is not passed on.
TSecureBytes DecodeKeyPEM(TByteSpan AText, std::string_view APassphrase) {
  TSecureBytes Out;
  std::string Label;
  const int Result = pem::Decode(AText, Out, Label, APassphrase);
  if (Result == PEM_DECODE_RESULT_INVALID_PASSPHRASE) throw EOmPublicKeyCryptoError("Invalid passphrase");
  if (Result != PEM_DECODE_RESULT_OK) throw EOmPublicKeyCryptoError("Invalid PEM data");
  return Out;
}

// RFC 7468 §2, with the RFC 1421 headers OpenSSL writes for an encrypted traditional key:
// DES-EDE3-CBC, the key from EVP_BytesToKey over the passphrase and the IV's first 8 octets.
std::string EncodeKeyPEM(TByteSpan ADer, std::string_view ALabel, std::string_view APassphrase) {
  std::string Text = "-----BEGIN " + std::string(ALabel) + "-----\n";
  // Declared outside the branch because Body is only a view and must not outlive the ciphertext it
  // points to.
  TSecureBytes Encrypted;
  TByteSpan Body = ADer;
  if (!APassphrase.empty()) {
    // The 8 random octets are both the CBC IV and the salt of the key derivation, so the DEK-Info
    // header gives a reader all it needs besides the passphrase. The blank line ends the headers.
    const TBytes IV = TOmRandom::Default().Generate(8);
    const TSecureBytes Key = PEMDeriveKey(BytesOf(APassphrase), IV, 24);
    Encrypted = CBCEncryptPadded(*CreateTripleDESCipher({Key.data(), Key.size()}), IV, ADer);
    Body = {Encrypted.data(), Encrypted.size()};
    Text += "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC," + HexEncode(IV) + "\n\n";
  }
  std::string Base64 = Base64Encode(Body);
  // Breaks the text after 64 characters: a body of 100 octets gives 136 characters, in lines of
  // 64, 64 and 8.
  for (size_t At = 0; At < Base64.size(); At += 64) Text += Base64.substr(At, 64) + "\n";
  // Without a passphrase this string is the bare key, so it is wiped; the returned text still
  // holds it, and the caller must guard that.
  SecureZero(Base64.data(), Base64.size());
  return Text + "-----END " + std::string(ALabel) + "-----\n";
}

// Returns false when the data cannot be loaded as PKCS#8 and raises only for a wrong password. The
// output arguments are touched only on success and receive copies, since Key ends with the call.
bool DecodeKeyPKCS8(TByteSpan ADer, std::string_view APassphrase, TBytes& AAlgOID, TBytes& AAlgParams,
                    TSecureBytes& AKey) {
  TOmPKCS8PrivateKey Key;
  const int Result = Key.LoadFromBuffer(ADer, APassphrase);
  if (Result == ZQ_PKCS8_ERROR_INVALID_PASSWORD) throw EOmPublicKeyCryptoError("Invalid passphrase");
  if (Result != ZQ_PKCS8_ERROR_OK) return false;
  AAlgOID = Key.GetKeyInfo().GetPrivateKeyAlgorithm();
  AAlgParams = Key.GetKeyInfo().GetPrivateKeyAlgorithmParams();
  AKey = Key.GetKeyInfo().GetPrivateKey();
  return true;
}

// EncryptedPrivateKeyInfo (RFC 5958 §3) under pbeWithSHAAnd3-KeyTripleDES-CBC with
// pkcs-12PbeParams ::= SEQUENCE { salt OCTET STRING, iterations INTEGER } (RFC 7292 App. C).
TBytes EncryptKeyPKCS8(TByteSpan AInfo, std::string_view APassphrase) {
  // Key and IV come from the same password, salt and count and differ only in the purpose
  // identifier and length: 24 octets for three DES keys, 8 for one block. The salt and count must
  // go into Params exactly as used here, or LoadDER cannot derive them again.
  const TBytes Salt = TOmRandom::Default().Generate(8);
  const TSecureBytes Password = PasswordBMP(APassphrase);
  const TByteSpan P{Password.data(), Password.size()};
  const TSecureBytes Key =
      PKCS12DeriveKey(ZQ_ALGORITHM_DGST_SHA1, P, Salt, kPBEIterations, kpEncryptionKey, 24);
  const TSecureBytes IV = PKCS12DeriveKey(ZQ_ALGORITHM_DGST_SHA1, P, Salt, kPBEIterations, kpIV, 8);
  const TSecureBytes Data =
      CBCEncryptPadded(*CreateTripleDESCipher({Key.data(), Key.size()}), {IV.data(), IV.size()}, AInfo);
  const TBytes Params =
      WriteArraySequence({WriteOctetString(Salt), WriteInteger(static_cast<uint32_t>(kPBEIterations))});
  return WriteArraySequence(
      {WriteArraySequence({WriteOID(GetOIDByPBEAlgorithm(ZQ_ALGORITHM_PBE_SHA1_3DES)), Params}),
       WriteOctetString({Data.data(), Data.size()})});
}

// Installed when this unit is linked, which every reader of certificate files brings along.
const bool kCodecInstalled = [] {
  // Runs during static initialisation, whose order between units is not fixed, so other static
  // initialisers must not count on the codec. The functions are matched by position, and the bool
  // exists only to give the lambda something to initialise.
  SetKeyContainerCodec({DecodeKeyPEM, EncodeKeyPEM, DecodeKeyPKCS8, EncryptKeyPKCS8});
  return true;
}();

} // namespace

} // namespace zq
