// ECDSA signers and verifiers against openssl: PKCS#12 files with EC keys (made by openssl and by
// NSS's pk12util) sign CMS that `openssl cms -verify` accepts, and what `openssl cms -sign` makes
// with an EC key verifies here.

#include <gtest/gtest.h>

#include "asn1/ZQASN1.h"
#include "cms/ZQMessages.h"
#include "cms_test_util.h"
#include "crypto/ZQEC.h"
#include "crypto/ZQHashFunction.h"
#include "crypto/ZQPublicKeyCrypto.h"
#include "pki/ZQPEM.h"

using namespace zq;
using namespace zq::cmstest;

namespace {

const TBytes& Content() {
  static const TBytes Value = BytesOf("%PDF-1.7 byte ranges signed with an elliptic-curve key\n");
  return Value;
}

struct TECCase {
  const char* File;  // under cms/ec/
  const char* Curve; // as the certificate's CN names it
  int32_t Hash;
  const char* SigAlg; // as `openssl cms -cmsout -print` names the signature algorithm
};

const TECCase CECCases[] = {
    {"p256.p12", "P-256", ZQ_ALGORITHM_DGST_SHA256, "ecdsa-with-SHA256"},
    {"p256-nss.p12", "P-256", ZQ_ALGORITHM_DGST_SHA1, "ecdsa-with-SHA1"},
    {"p384.p12", "P-384", ZQ_ALGORITHM_DGST_SHA384, "ecdsa-with-SHA384"},
    {"p521.p12", "P-521", ZQ_ALGORITHM_DGST_SHA512, "ecdsa-with-SHA512"},
    {"bp256.p12", "brainpoolP256r1", ZQ_ALGORITHM_DGST_SHA256, "ecdsa-with-SHA256"},
    {"bp384.p12", "brainpoolP384r1", ZQ_ALGORITHM_DGST_SHA224, "ecdsa-with-SHA224"},
    {"bp512.p12", "brainpoolP512r1", ZQ_ALGORITHM_DGST_SHA512, "ecdsa-with-SHA512"},
};

class CmsECSigner : public ::testing::TestWithParam<TECCase> {};

TEST_P(CmsECSigner, OpenSSLVerifiesAndSoDoWe) {
  const TECCase& Case = GetParam();
  auto Storage = StorageFromPFX(std::string("ec/") + Case.File);
  ASSERT_TRUE(Storage->GetCertificate(0)->PrivateKeyExists());
  TOmMessageSigner Signer;
  Signer.SetCertStorage(Storage.get());
  Signer.SetUseUndefSize(false);
  Signer.SetIncludeCertificates(true);
  Signer.SetHashAlgorithm(Case.Hash);
  Signer.SetInputIsHash(true);
  Signer.SetSigningOptions({soInsertSigningTime});
  Signer.SetSigningCertificateV2(true);
  const TBytes Digest = TOmHashFunction::Hash(Case.Hash, Content().data(), Content().size());
  size_t Size = 0;
  ASSERT_EQ(Signer.Sign(Digest.data(), Digest.size(), nullptr, Size, true),
            ZQ_MESSAGE_ERROR_BUFFER_TOO_SMALL);
  const size_t Estimate = Size;
  TBytes Sig(Size);
  ASSERT_EQ(Signer.Sign(Digest.data(), Digest.size(), Sig.data(), Size, true), 0) << Signer.GetErrorInfo();
  EXPECT_LE(Size, Estimate);
  Sig.resize(Size);

  TScratch Dir;
  WriteFile(Dir / "sig.der", Sig);
  WriteFile(Dir / "content.bin", Content());
  std::string Out;
  EXPECT_EQ(RunShell("openssl cms -verify -binary -inform DER -in " + (Dir / "sig.der") + " -content " +
                         (Dir / "content.bin") + " -out /dev/null -purpose any -CAfile " +
                         DataPath("ec/root.pem"),
                     &Out),
            0)
      << Out;
  ASSERT_EQ(RunShell("openssl cms -cmsout -print -inform DER -in " + (Dir / "sig.der"), &Out), 0) << Out;
  // The signature algorithm names the digest, and carries no parameters (RFC 5758 §3.2).
  const size_t At = Out.find("signatureAlgorithm:");
  ASSERT_NE(At, std::string::npos) << Out;
  EXPECT_NE(Out.find(std::string("algorithm: ") + Case.SigAlg, At), std::string::npos) << Out;
  EXPECT_EQ(Out.find("id-ecPublicKey", At), std::string::npos) << Out;
  EXPECT_NE(Out.find("parameter: <ABSENT>", At), std::string::npos) << Out;

  TOmMessageVerifier Verifier;
  EXPECT_EQ(Verifier.VerifyDigest(Sig, Digest), 0) << Verifier.GetErrorInfo();
  const auto& R = Verifier.GetSignerResult(0);
  EXPECT_TRUE(R.SignatureValid && R.MessageDigestValid);
  ASSERT_NE(R.Certificate, nullptr);
  EXPECT_EQ(R.Certificate->GetSubjectName().CommonName, std::string("Quillet Test EC Signer ") + Case.Curve);

  // A changed signature value is refused.
  TOmPKCS7Message M;
  ASSERT_EQ(M.LoadFromBuffer(Sig), 0);
  TBytes Value = M.GetSignedData().GetSigner(0)->GetEncryptedDigest();
  const auto Pos = std::search(Sig.begin(), Sig.end(), Value.begin(), Value.end());
  ASSERT_NE(Pos, Sig.end());
  Pos[static_cast<ptrdiff_t>(Value.size()) - 3] ^= 0x01;
  EXPECT_EQ(Verifier.VerifyDigest(Sig, Digest), ZQ_MESSAGE_ERROR_INVALID_SIGNATURE);
}

INSTANTIATE_TEST_SUITE_P(Curves, CmsECSigner, ::testing::ValuesIn(CECCases), [](const auto& AInfo) {
  std::string Name = AInfo.param.File;
  for (char& C : Name)
    if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
  return Name;
});

TEST(CmsECVerifier, AcceptsWhatOpenSSLSigns) {
  TScratch Dir;
  WriteFile(Dir / "content.bin", Content());
  for (const char* Curve : {"p256", "p521", "bp384"}) {
    // openssl's own key file for the certificate: the traditional EC PRIVATE KEY of p256, else
    // the key unpacked from the PKCS#12 file.
    std::string Out;
    ASSERT_EQ(RunShell("openssl pkcs12 -in " + DataPath(std::string("ec/") + Curve + ".p12") +
                           " -passin pass:test -nocerts -nodes -out " + (Dir / "key.pem"),
                       &Out),
              0)
        << Out;
    for (const char* Digest : {"sha256", "sha384"}) {
      ASSERT_EQ(RunShell("openssl cms -sign -binary -md " + std::string(Digest) + " -in " +
                             (Dir / "content.bin") + " -signer " +
                             DataPath(std::string("ec/") + Curve + ".pem") + " -inkey " + (Dir / "key.pem") +
                             " -outform DER -out " + (Dir / "sig.der"),
                         &Out),
                0)
          << Out;
      TOmMessageVerifier Verifier;
      EXPECT_EQ(Verifier.Verify(ReadFile(Dir / "sig.der"), Content()), 0)
          << Curve << " " << Digest << ": " << Verifier.GetErrorInfo();
      EXPECT_TRUE(Verifier.GetSignerResult(0).SignatureValid);
    }
  }
}

TEST(CmsECKeys, PEMFilesLoadAndMatch) {
  // A certificate with its key in the traditional EC PRIVATE KEY block, and in an encrypted
  // PKCS#8 block; a key of another curve does not attach.
  const TBytes Cert = ReadFile(DataPath("ec/p256.pem"));
  for (const char* KeyFile : {"ec/p256.key", "ec/p256-pkcs8.key"}) {
    TBytes Both = Cert;
    Append(Both, ReadFile(DataPath(KeyFile)));
    TOmX509Certificate X;
    ASSERT_EQ(X.LoadFromBufferPEM(Both, "test"), 0) << KeyFile;
    EXPECT_TRUE(X.PrivateKeyExists()) << KeyFile;
    EXPECT_TRUE(X.IsKeyValid()) << KeyFile;
    EXPECT_EQ(X.GetPublicKeySize(), 256);
  }
  TOmX509Certificate Other;
  TBytes Mixed = ReadFile(DataPath("ec/p384.pem"));
  Append(Mixed, ReadFile(DataPath("ec/p256.key")));
  EXPECT_NE(Other.LoadFromBufferPEM(Mixed, "test"), 0);
  EXPECT_FALSE(Other.PrivateKeyExists());
}

} // namespace
