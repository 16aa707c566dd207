#include <gtest/gtest.h>

#include "asn1/ZQASN1.h"
#include "crypto/ZQPublicKeyCrypto.h"
#include "files_test_util.h"
#include "pki/ZQPEM.h"
#include "pki/ZQPKCS8.h"
#include "tests/support/ZQTestShell.h"

#include <unistd.h>

#include <filesystem>

using namespace zq;
using namespace zq::test;
using zq::test::Shell;

namespace {

const char* const CNonAscii = "p\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC";

std::string HexOf(const TSecureBytes& ABytes) { return HexEncode({ABytes.data(), ABytes.size()}); }

struct TKeyFile {
  const char* Name;
  const char* Password;
  bool PKCS8; // else a traditional (PKCS#1) PEM key
};

// Every key file made by OpenSSL decrypts to the same RSA key, and refuses a wrong password with
// the format's own code.
TEST(PEMKeys, FileMatrixOpensAndRefusesWrongPasswords) {
  const TKeyFile Files[] = {
      {"key_pkey_aes256.pem", "secret", true},
      {"key_pkey_nonascii.pem", CNonAscii, true},
      {"key_pkcs8_sha1.pem", "secret", true},
      {"key_pkcs8_sha512.pem", "secret", true},
      {"key_pkcs8_v1_3des.pem", "secret", true},
      {"key_pkcs8_des3.der", "secret", true},
      {"key_nocrypt.pem", "", true},
      {"bagattrs.pem", "secret", true},
      {"chainkey.pem", "secret", true},
      {"key_rsa_aes128.pem", "secret", false},
      {"key_rsa_des3.pem", "secret", false},
      {"key_rsa_latin1.pem", "p\xC3\xA4ssw\xC3\xB6rd", false},
      {"certkey.pem", "secret", false},
  };
  const TBytes Expected = ReadFixture("leaf_pkcs1.der");
  for (const TKeyFile& File : Files) {
    SCOPED_TRACE(File.Name);
    TBytes Data = ReadFixture(File.Name);
    if (File.PKCS8) {
      TOmPKCS8PrivateKey Key;
      ASSERT_EQ(Key.LoadFromBuffer(Data, File.Password), ZQ_PKCS8_ERROR_OK);
      EXPECT_EQ(HexOf(Key.GetKeyInfo().GetPrivateKey()), HexEncode(Expected));
      if (std::string(File.Name) != "key_nocrypt.pem") {
        EXPECT_NE(Key.GetAlgorithm(), 0x700A);
        EXPECT_EQ(Key.LoadFromBuffer(Data, "wrong"), ZQ_PKCS8_ERROR_INVALID_PASSWORD);
        EXPECT_TRUE(Key.GetKeyInfo().GetPrivateKey().empty());
      }
    } else {
      TSecureBytes Out;
      std::string Label;
      const TByteSpan Block = pem::FindBlock(Data, "RSA PRIVATE KEY");
      ASSERT_FALSE(Block.empty());
      ASSERT_EQ(pem::Decode(Block, Out, Label, File.Password), PEM_DECODE_RESULT_OK);
      EXPECT_EQ(Label, "RSA PRIVATE KEY");
      EXPECT_EQ(HexOf(Out), HexEncode(Expected));
      EXPECT_EQ(pem::Decode(Block, Out, Label, "wrong"), PEM_DECODE_RESULT_INVALID_PASSPHRASE);
      EXPECT_TRUE(Out.empty());
    }
  }
}

TEST(PEMKeys, PlainCertificateBlock) {
  const TBytes Data = ReadFixture("certkey.pem");
  TSecureBytes Out;
  std::string Label;
  ASSERT_EQ(pem::Decode(Data, Out, Label, ""), PEM_DECODE_RESULT_OK);
  EXPECT_EQ(Label, "CERTIFICATE");
  EXPECT_EQ(HexOf(Out), HexEncode(ReadFixture("leaf.der")));
}

// Malformed legacy headers and bodies: every one a clean result code, checked before use.
TEST(PEMKeys, MalformedEncryptedBlocks) {
  const std::string Body = "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n";
  auto Block = [&](const std::string& AInfo, const std::string& ABody) {
    return BytesOf("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: " + AInfo + "\n\n" +
                   ABody + "-----END RSA PRIVATE KEY-----\n");
  };
  struct TCase {
    std::string Info;
    std::string Body;
    int Expected;
  } const Cases[] = {
      {"AES-128-CBC,00112233445566778899AABBCCDDEEFF", Body,
       PEM_DECODE_RESULT_INVALID_PASSPHRASE},                                      // 48 octets of noise
      {"AES-128-CBC,0011223344556677", Body, PEM_DECODE_RESULT_INVALID_FORMAT},    // IV one DES block long
      {"AES-128-CBC,0011223344556677889", Body, PEM_DECODE_RESULT_INVALID_FORMAT}, // odd hex
      {"AES-128-CBC,zz112233445566778899AABBCCDDEEFF", Body, PEM_DECODE_RESULT_INVALID_FORMAT},
      {"AES-128-CBC", Body, PEM_DECODE_RESULT_INVALID_FORMAT}, // no IV
      {"BF-CBC,0011223344556677", Body, PEM_DECODE_RESULT_UNKNOWN_CIPHER},
      {"DES-EDE3-CBC,0011223344556677", "AAECAwQFBgc=\n",
       PEM_DECODE_RESULT_INVALID_PASSPHRASE}, // one block, bad padding
      {"DES-EDE3-CBC,0011223344556677", "AAECAwQFBgcI\n", PEM_DECODE_RESULT_INVALID_FORMAT}, // 9 octets
      {"DES-EDE3-CBC,0011223344556677", "AAEC*wQF\n", PEM_DECODE_RESULT_INVALID_FORMAT},     // bad Base64
  };
  for (const TCase& Case : Cases) {
    TSecureBytes Out;
    std::string Label;
    const int Result = pem::Decode(Block(Case.Info, Case.Body), Out, Label, "secret");
    EXPECT_EQ(Result, Case.Expected) << Case.Info << " / " << Case.Body;
    EXPECT_TRUE(Out.empty());
  }
}

TEST(PEMKeys, SequenceTests) {
  EXPECT_FALSE(pem::IsPEMSequence(BytesOf("-----BEGIN")));
  EXPECT_TRUE(pem::IsPEMSequence(BytesOf("-----BEGIN ")));
  EXPECT_TRUE(pem::IsPEMSequence(BytesOf("-----BEGIN X")));
  EXPECT_TRUE(pem::IsBase64Sequence(BytesOf("QUJD\r\nRA==\r\n")));
  EXPECT_FALSE(pem::IsBase64Sequence(BytesOf("QUJD RA==")));
  EXPECT_FALSE(pem::IsBase64Sequence(BytesOf("QUJDRA==x")));
  EXPECT_FALSE(pem::IsBase64Sequence(BytesOf("QUJDR===")));
  EXPECT_TRUE(pem::IsBase64UnicodeSequence(TBytes{'Q', 0, 'U', 0, 'J', 0, 'D', 0}));
  EXPECT_FALSE(pem::IsBase64UnicodeSequence(TBytes{'Q', 1, 'U', 0}));

  TSecureBytes Out;
  std::string Label;
  EXPECT_EQ(pem::Decode({}, Out, Label, ""), PEM_DECODE_RESULT_INVALID_FORMAT);
  EXPECT_EQ(pem::Decode(BytesOf("-----BEGIN CERTIFICATE-----\nQUJD\n"), Out, Label, ""),
            PEM_DECODE_RESULT_INVALID_FORMAT);
  EXPECT_THROW(RaisePEMError(PEM_DECODE_RESULT_INVALID_PASSPHRASE), EOmPEMError);
}

// Both Base64 decoders (plain, and into wiped memory for key bodies) follow one set of rules;
// RFC 4648 §10 vectors and the malformed forms.
TEST(PEMKeys, Base64DecodersAgree) {
  const struct {
    const char* Text;
    const char* Decoded; // null: refused
  } Cases[] = {{"", ""},
               {"Zg==", "f"},
               {"Zm8=", "fo"},
               {"Zm9v", "foo"},
               {"Zm9vYg==", "foob"},
               {"Zm9vYmE=", "fooba"},
               {"Zm9vYmFy", "foobar"},
               {" Zm9v\r\nYmFy\t", "foobar"},
               {"Zm9", nullptr},
               {"Z===", nullptr},
               {"Zg=", nullptr},
               {"Zg==Zg==", nullptr},
               {"Zg=a", nullptr},
               {"Zm9v*", nullptr},
               {"=Zm9", nullptr},
               {"Zm9vY", nullptr}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    TSecureBytes Secure{0x55};
    const bool Ok = pem::Base64DecodeSecure(C.Text, Secure);
    ASSERT_EQ(Ok, C.Decoded != nullptr);
    if (Ok) {
      EXPECT_EQ(TBytes(Secure.begin(), Secure.end()), BytesOf(C.Decoded));
      EXPECT_EQ(Base64Decode(C.Text), BytesOf(C.Decoded));
    } else {
      EXPECT_TRUE(Secure.empty());
      EXPECT_THROW(Base64Decode(C.Text), EFerrotypeError);
    }
  }
}

TEST(PKCS8, StructureCodes) {
  TOmPKCS8PrivateKey Key;
  EXPECT_EQ(Key.LoadFromBuffer(TBytes{}, ""), ZQ_PKCS8_ERROR_INVALID_ASN_DATA);
  EXPECT_EQ(Key.LoadFromBuffer(TBytes{0x30, 0x05, 0x02}, ""), ZQ_PKCS8_ERROR_INVALID_ASN_DATA);
  // version 2 in a three-element PrivateKeyInfo
  TOmPKCS8PrivateKeyInfo Info;
  EXPECT_EQ(Info.LoadFromBuffer(HexDecode("300E020102300606022A030500040100")),
            ZQ_PKCS8_ERROR_INVALID_VERSION);
}

// EncryptedPrivateKeyInfo around PBES2 (or PBES1) parameters built here, to reach the checks on
// what a file may claim.
TBytes EncryptedKey(const TBytes& AAlgorithm, size_t ADataSize = 16) {
  return WriteArraySequence({AAlgorithm, WriteOctetString(TBytes(ADataSize, 0x5A))});
}

TBytes PBES2(const TBytes& AKDF, const TBytes& AScheme) {
  return WriteArraySequence(
      {WriteOID(OIDFromString("1.2.840.113549.1.5.13")), WriteArraySequence({AKDF, AScheme})});
}

TBytes PBKDF2Params(const TBytes& ASalt, const TBytes& AIterations) {
  return WriteArraySequence({WriteOID(OIDFromString("1.2.840.113549.1.5.12")),
                             WriteArraySequence({WriteOctetString(ASalt), AIterations})});
}

TBytes AES128() {
  return WriteArraySequence(
      {WriteOID(OIDFromString("2.16.840.1.101.3.4.1.2")), WriteOctetString(TBytes(16, 1))});
}

TEST(PKCS8, ClaimedParametersAreChecked) {
  TOmPKCS8PrivateKey Key;
  const TBytes Salt(8, 7);
  // Iteration counts that are no count at all, and one far beyond any real file.
  for (const char* Count : {"020100", "0201FF", "020480000000", "02050100000000"}) {
    EXPECT_EQ(Key.LoadFromBuffer(EncryptedKey(PBES2(PBKDF2Params(Salt, HexDecode(Count)), AES128())), "pw"),
              ZQ_PKCS8_ERROR_INVALID_PARAMETER)
        << Count;
  }
  // A key derivation other than PBKDF2 (scrypt) and an unknown cipher are unsupported.
  const TBytes Scrypt = WriteArraySequence({WriteOID(OIDFromString("1.3.6.1.4.1.11591.4.11")), WriteNULL()});
  EXPECT_EQ(Key.LoadFromBuffer(EncryptedKey(PBES2(Scrypt, AES128())), "pw"),
            ZQ_PKCS8_ERROR_UNSUPPORTED_ALGORITHM);
  const TBytes Camellia = WriteArraySequence(
      {WriteOID(OIDFromString("1.2.392.200011.61.1.1.1.2")), WriteOctetString(TBytes(16))});
  EXPECT_EQ(Key.LoadFromBuffer(EncryptedKey(PBES2(PBKDF2Params(Salt, WriteInteger(1)), Camellia)), "pw"),
            ZQ_PKCS8_ERROR_UNSUPPORTED_ALGORITHM);
  // An IV of the wrong size.
  const TBytes ShortIV =
      WriteArraySequence({WriteOID(OIDFromString("2.16.840.1.101.3.4.1.2")), WriteOctetString(TBytes(8))});
  EXPECT_EQ(Key.LoadFromBuffer(EncryptedKey(PBES2(PBKDF2Params(Salt, WriteInteger(1)), ShortIV)), "pw"),
            ZQ_PKCS8_ERROR_INVALID_PARAMETER);
  // PBES1 wants an 8-octet salt.
  const TBytes PBES1 =
      WriteArraySequence({WriteOID(OIDFromString("1.2.840.113549.1.5.10")),
                          WriteArraySequence({WriteOctetString(TBytes(7)), WriteInteger(1)})});
  EXPECT_EQ(Key.LoadFromBuffer(EncryptedKey(PBES1), "pw"), ZQ_PKCS8_ERROR_INVALID_PARAMETER);
  // Ciphertext that is not a whole number of blocks is a wrong password, never a crash.
  EXPECT_EQ(Key.LoadFromBuffer(EncryptedKey(PBES2(PBKDF2Params(Salt, WriteInteger(1)), AES128()), 15), "pw"),
            ZQ_PKCS8_ERROR_INVALID_PASSWORD);
  // An unknown scheme.
  const TBytes Unknown = WriteArraySequence({WriteOID(OIDFromString("1.2.3.4")), WriteNULL()});
  EXPECT_EQ(Key.LoadFromBuffer(EncryptedKey(Unknown), "pw"), ZQ_PKCS8_ERROR_UNSUPPORTED_ALGORITHM);
}

// An RSA key material reads every container OpenSSL writes (PEM or DER, PKCS#1 or PKCS#8,
// encrypted or not), tells a wrong passphrase apart, and writes containers OpenSSL reads back.
TEST(RSAKeyMaterialFiles, LoadsAndSavesEveryContainer) {
  const TBytes Expected = ReadFixture("leaf_pkcs1.der");
  auto RawOf = [](TOmRSAKeyMaterial& AKey) {
    AKey.SetStoreFormat(ksfRaw);
    AKey.SetPEMEncode(false);
    const TSecureBytes Raw = AKey.SaveSecret();
    return HexEncode({Raw.data(), Raw.size()});
  };
  const struct {
    const char* Name;
    const char* Password;
    bool Encrypted, PKCS8;
  } Files[] = {
      {"key_pkey_aes256.pem", "secret", true, true}, {"key_pkcs8_v1_3des.pem", "secret", true, true},
      {"key_pkcs8_des3.der", "secret", true, true},  {"key_nocrypt.pem", "", false, true},
      {"key_rsa_aes128.pem", "secret", true, false}, {"key_rsa_des3.pem", "secret", true, false},
      {"leaf_pkcs1.der", "", false, false},          {"key_pkey_nonascii.pem", CNonAscii, true, true},
  };
  for (const auto& File : Files) {
    SCOPED_TRACE(File.Name);
    TBytes Data = ReadFixture(File.Name);
    if (Data[0] == '-') Data.insert(Data.begin(), {'\n', '\r', '\n', ' ', '\t', ' '});
    TOmRSAKeyMaterial Key;
    Key.SetPassphrase(File.Password);
    ASSERT_NO_THROW(Key.LoadSecret(Data));
    EXPECT_EQ(Key.GetStoreFormat(), File.PKCS8 ? ksfPKCS8 : ksfRaw);
    EXPECT_EQ(RawOf(Key), HexEncode(Expected));
    if (File.Encrypted) {
      TOmRSAKeyMaterial Wrong;
      Wrong.SetPassphrase("wrong");
      try {
        Wrong.LoadSecret(Data);
        ADD_FAILURE() << "a wrong passphrase loaded";
      } catch (const EOmPublicKeyCryptoError& E) {
        EXPECT_STREQ(E.what(), "Invalid passphrase");
      }
    }
  }
  TOmRSAKeyMaterial Broken;
  EXPECT_THROW(
      Broken.LoadSecret(BytesOf("-----BEGIN RSA PRIVATE KEY-----\n!!\n-----END RSA PRIVATE KEY-----\n")),
      EOmPublicKeyCryptoError);

  // Written: traditional PEM encrypted under the passphrase, PKCS#8 DER encrypted, PKCS#8 PEM;
  // openssl reads each to the same key, and so do we.
  const std::string Dir = ::testing::TempDir() + "quillet-keysave-" + std::to_string(::getpid());
  std::filesystem::create_directories(Dir);
  TOmRSAKeyMaterial Key;
  Key.LoadSecret(Expected);
  const struct {
    const char* Name;
    TZQKeyStoreFormat Format;
    bool PEM;
    const char* Passphrase;
    const char* Read;
  } Saves[] = {
      {"trad.pem", ksfRaw, true, "Pa55 word", "openssl rsa -passin 'pass:Pa55 word' -in"},
      {"p8.der", ksfPKCS8, false, "Pa55 word", "openssl pkcs8 -inform DER -passin 'pass:Pa55 word' -in"},
      {"p8.pem", ksfPKCS8, true, "", "openssl pkey -in"},
      {"p8enc.pem", ksfPKCS8, true, "Pa55 word", "openssl pkey -passin 'pass:Pa55 word' -in"},
  };
  for (const auto& Save : Saves) {
    SCOPED_TRACE(Save.Name);
    Key.SetStoreFormat(Save.Format);
    Key.SetPEMEncode(Save.PEM);
    Key.SetPassphrase(Save.Passphrase);
    const TSecureBytes Out = Key.SaveSecret();
    const std::string Path = Dir + "/" + Save.Name;
    WriteFileBytes(Path, TBytes(Out.begin(), Out.end()));
    const auto R =
        Shell(std::string(Save.Read) + " " + Path + " -traditional -outform DER -out " + Path + ".der");
    ASSERT_EQ(R.Status, 0) << R.Out;
    EXPECT_EQ(HexEncode(ReadFileBytes(Path + ".der")), HexEncode(Expected));
    TOmRSAKeyMaterial Back;
    Back.SetPassphrase(Save.Passphrase);
    Back.LoadSecret({Out.data(), Out.size()});
    EXPECT_EQ(RawOf(Back), HexEncode(Expected));
  }
  std::filesystem::remove_all(Dir);
}

} // namespace
