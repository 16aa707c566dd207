// Certificates with their keys from PKCS#12 and PEM files, checked by what the key signs:
// the same octets as `openssl pkeyutl -sign` with the key the file was made from.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "common/ZQStreams.h"
#include "crypto/ZQConstants.h"
#include "crypto/ZQCryptoProvManager.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/ZQPublicKeyCrypto.h"
#include "files_test_util.h"
#include "pki/ZQPEM.h"
#include "pki/ZQPKCS12.h"
#include "pki/ZQPKCS8.h"
#include "pki/ZQX509.h"

using namespace zq;
using namespace zq::test;

namespace {

// UTF-8 text with two two-byte characters and one three-byte character. The last lies outside
// Latin-1, so a password conversion that handles only single-byte characters would fail.
const char* CNonAscii = "p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac";

// The digest and openssl's PKCS#1 v1.5 signature of it with leaf.key, made once per run.
class CertFiles : public ::testing::Test {
protected:
  // Runs once before the tests of the suite. When the key is missing or a command fails,
  // FSignature stays empty, and SetUp turns that into a skip.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(FilesDir() + "leaf.key")) return;
    const auto Dir =
        std::filesystem::temp_directory_path() / ("quillet_certfiles_" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
    const std::string Digest = Dir / "digest.bin", Sig = Dir / "sig.bin";
    // The digest is made first and then signed as a digest. PKCS#1 v1.5 padding has no random
    // part, so the same key and digest give the same octets, and the tests may compare signatures
    // directly.
    const std::string Cmd = "printf 'quillet' | openssl dgst -sha256 -binary > " + Digest +
                            " && openssl pkeyutl -sign -inkey " + FilesDir() +
                            "leaf.key -pkeyopt digest:sha256 -in " + Digest + " -out " + Sig + " 2>/dev/null";
    if (std::system(Cmd.c_str()) == 0) {
      FDigest = ReadFileBytes(Digest);
      FSignature = ReadFileBytes(Sig);
    }
    // Both results are in memory by now, so the directory can go whether or not the commands
    // succeeded.
    std::filesystem::remove_all(Dir);
  }
  void SetUp() override {
    if (FSignature.empty()) GTEST_SKIP() << "openssl or the file matrix is missing";
  }

  // Signs FDigest with the certificate's RSA key. The certificate must already hold a private key,
  // because its key material is dereferenced unchecked; the tests assert PrivateKeyExists or a
  // successful key load first. Working on a copy leaves the certificate unchanged.
  static TBytes Sign(const TOmX509Certificate& ACert) {
    TOmRSAKeyMaterial Key;
    Key.Assign(*ACert.GetKeyMaterial());
    TOmRSAPublicKeyCrypto Crypto(&DefaultCryptoProviderManager());
    Crypto.SetKeyMaterial(&Key);
    // The signed block must contain the SHA-256 algorithm prefix, as openssl adds it for
    // digest:sha256; otherwise the octets would differ.
    Crypto.SetUseAlgorithmPrefix(true);
    Crypto.SetHashFuncOID(GetOIDByHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256));
    Crypto.SetHashAlgorithm(ZQ_ALGORITHM_DGST_SHA256);
    // FDigest is already the hash; hashing it again would sign something else.
    Crypto.SetInputIsHash(true);
    return Crypto.SignDetached(FDigest);
  }

  // Tells the signer's certificate from a CA certificate in the same file.
  static bool IsLeaf(const TOmX509Certificate& ACert) {
    return ACert.GetSubjectName().CommonName == "Quillet Test Signer";
  }

  static inline TBytes FDigest, FSignature;
};

} // namespace

TEST_F(CertFiles, PFXGivesTheCertificateWithItsKeyWhichSignsLikeOpenSSL) {
  // Every file holds the same leaf key, so one expected signature serves for the whole table. The
  // rows vary the protection, the password (empty and non-ASCII too) and the order of the chain.
  struct {
    const char* File;
    const char* Password;
  } const Cases[] = {
      {"default.p12", "secret"}, {"legacy.p12", "secret"},         {"nomac.p12", "secret"},
      {"sha512.p12", "secret"},  {"certpbe_none.p12", "secret"},   {"empty.p12", ""},
      {"empty_legacy.p12", ""},  {"nonascii.p12", CNonAscii},      {"nonascii_legacy.p12", CNonAscii},
      {"chain.p12", "secret"},   {"chain_reversed.p12", "secret"}, {"iter1.p12", "secret"},
      {"nss.p12", "secret"}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.File);
    TOmX509Certificate Cert;
    ASSERT_EQ(Cert.LoadFromBufferPFX(ReadFixture(Case.File), Case.Password), 0);
    EXPECT_TRUE(IsLeaf(Cert));
    ASSERT_TRUE(Cert.PrivateKeyExists());
    EXPECT_EQ(Sign(Cert), FSignature);
  }
}

TEST_F(CertFiles, PFXWithAWrongPasswordLoadsNothing) {
  for (const char* File : {"default.p12", "legacy.p12", "nss.p12", "chain.p12"}) {
    TOmX509Certificate Cert;
    // The wrong password is reported as a MAC error, and the object must stay empty: no
    // certificate without its key.
    EXPECT_EQ(Cert.LoadFromBufferPFX(ReadFixture(File), "wrong"), ZQ_PKCS12_ERROR_INVALID_MAC) << File;
    EXPECT_TRUE(Cert.IsEmpty());
    EXPECT_FALSE(Cert.PrivateKeyExists());
  }
  TOmX509Certificate Cert;
  // A bare certificate is also a DER SEQUENCE, so it is turned down by the version check and not
  // as a wrong password.
  EXPECT_EQ(Cert.LoadFromBufferPFX(ReadFixture("leaf.der"), "secret"), ZQ_PKCS12_ERROR_INVALID_VERSION);
  EXPECT_TRUE(Cert.IsEmpty());
}

TEST_F(CertFiles, PEMGivesTheCertificateTheKeyBelongsTo) {
  // chainkey.pem and bagattrs.pem put the CA first; the key is the leaf's.
  for (const char* File : {"certkey.pem", "chainkey.pem", "bagattrs.pem"}) {
    // Names the file in each failure, as the checks are shared by the whole loop.
    SCOPED_TRACE(File);
    TOmX509Certificate Cert;
    ASSERT_EQ(Cert.LoadFromBufferPEM(ReadFixture(File), "secret"), 0);
    EXPECT_TRUE(IsLeaf(Cert));
    ASSERT_TRUE(Cert.PrivateKeyExists());
    EXPECT_EQ(Sign(Cert), FSignature);

    // A wrong passphrase has its own result code, and no private key may be left behind.
    TOmX509Certificate Wrong;
    EXPECT_EQ(Wrong.LoadFromBufferPEM(ReadFixture(File), "wrong"), PEM_DECODE_RESULT_INVALID_PASSPHRASE);
    EXPECT_FALSE(Wrong.PrivateKeyExists());
  }
}

TEST_F(CertFiles, KeyFromPEMOnlyForItsOwnCertificate) {
  struct {
    const char* File;
    const char* Password;
  } const Keys[] = {{"leaf.key", ""},
                    {"key_nocrypt.pem", ""},
                    {"key_pkey_aes256.pem", "secret"},
                    {"key_rsa_aes128.pem", "secret"},
                    {"key_rsa_des3.pem", "secret"},
                    {"key_pkcs8_sha1.pem", "secret"},
                    {"key_pkcs8_sha512.pem", "secret"},
                    {"key_pkcs8_v1_3des.pem", "secret"},
                    {"key_pkey_nonascii.pem", CNonAscii}};
  for (const auto& Key : Keys) {
    SCOPED_TRACE(Key.File);
    TOmX509Certificate Cert;
    Cert.LoadFromBuffer(ReadFixture("leaf.der"));
    // The key is loaded into a certificate that is already there, and must match its public key.
    ASSERT_EQ(Cert.LoadKeyFromBufferPEM(ReadFixture(Key.File), Key.Password), 0);
    EXPECT_EQ(Sign(Cert), FSignature);

    // The same file with the correct password, but another certificate: the key is readable and is
    // refused only because it does not belong. The key material object still exists afterwards,
    // without a private part.
    TOmX509Certificate Other;
    Other.LoadFromBuffer(ReadFixture("other.der"));
    EXPECT_EQ(Other.LoadKeyFromBufferPEM(ReadFixture(Key.File), Key.Password),
              ZQ_X509_ERROR_INVALID_PRIVATE_KEY);
    EXPECT_FALSE(Other.PrivateKeyExists());
    ASSERT_NE(Other.GetKeyMaterial(), nullptr);
  }
  // One object goes through three failed loads in a row; the last check shows that none of them
  // left a key. The first input is PEM but contains a certificate and no key, hence the format
  // error.
  TOmX509Certificate Cert;
  Cert.LoadFromBuffer(ReadFixture("leaf.der"));
  EXPECT_EQ(Cert.LoadKeyFromBufferPEM(ReadFixture("leaf.crt")), PEM_DECODE_RESULT_INVALID_FORMAT);
  EXPECT_EQ(Cert.LoadKeyFromBufferPEM(ReadFixture("key_pkey_aes256.pem"), "wrong"),
            PEM_DECODE_RESULT_INVALID_PASSPHRASE);
  EXPECT_EQ(Cert.LoadKeyFromBufferPEM(ReadFixture("key_rsa_des3.pem"), "wrong"),
            PEM_DECODE_RESULT_INVALID_PASSPHRASE);
  EXPECT_FALSE(Cert.PrivateKeyExists());
}

TEST_F(CertFiles, FormatIsDetectedWithoutThePassword) {
  EXPECT_EQ(TOmX509Certificate::DetectCertFileFormat(ReadFixture("leaf.der")), cfDER);
  EXPECT_EQ(TOmX509Certificate::DetectCertFileFormat(ReadFixture("leaf.crt")), cfPEM);
  for (const char* File : {"certkey.pem", "chainkey.pem", "bagattrs.pem"})
    EXPECT_EQ(TOmX509Certificate::DetectCertFileFormat(ReadFixture(File)), cfPEM) << File;
  // These files are protected with different passwords or lack a MAC, and detection gets none of
  // the passwords, so it has to go by the outer structure.
  for (const char* File : {"default.p12", "legacy.p12", "nss.p12", "nonascii.p12", "empty.p12", "nomac.p12"})
    EXPECT_EQ(TOmX509Certificate::DetectCertFileFormat(ReadFixture(File)), cfPFX) << File;
  // A PEM file with only a key is not a certificate file, so the PEM frame alone does not decide;
  // the shell script stands for arbitrary text.
  EXPECT_EQ(TOmX509Certificate::DetectCertFileFormat(ReadFixture("key_nocrypt.pem")), cfUnknown);
  EXPECT_EQ(TOmX509Certificate::DetectCertFileFormat(ReadFixture("make_files.sh")), cfUnknown);
}
