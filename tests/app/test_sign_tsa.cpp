// quillet-cli sign --tsa against a loopback timestamp server: the token is accepted by
// openssl ts -verify over the signature value, pdfsig accepts the signature, verify reports the
// timestamp; a failing server leaves no output file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "tests/net/loopback_tsa.h"

namespace fs = std::filesystem;

namespace {

using TResult = zq::test::TShellResult;
TResult Shell(const std::string& ACmd) { return zq::test::RunShell(ACmd); }

bool Has(const std::string& AText, const std::string& APart) {
  return AText.find(APart) != std::string::npos;
}

class SignWithTSA : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = fs::temp_directory_path() / ("qlt-sign-tsa-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
    const std::string D = Dir.string();
    Ready = Shell("cd '" + D +
                  "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj '/CN=Alice "
                  "Signer' "
                  "-days 5 && openssl pkcs12 -export -inkey k.pem -in c.pem -out s.p12 -passout pass:pw && "
                  "printf 'pw\\n' > pw.txt")
                .Status == 0;
    Server = std::make_unique<zq::test::TLoopbackTSA>();
  }
  static void TearDownTestSuite() {
    Server.reset();
    fs::remove_all(Dir);
  }

  TResult Sign(const std::string& AURL, const std::string& AOut, const std::string& AExtra = "") {
    return Shell(std::string(ZQ_QUILLET_CLI) + " sign '" + ZQ_TEST_DATA_DIR + "/pdf/objstm.pdf' '" + AOut +
                 "' --cert '" + (Dir / "s.p12").string() + "' --password-file '" + (Dir / "pw.txt").string() +
                 "' --tsa '" + AURL + "' " + AExtra);
  }

  static inline fs::path Dir;
  static inline bool Ready = false;
  static inline std::unique_ptr<zq::test::TLoopbackTSA> Server;
};

TEST_F(SignWithTSA, TokenOverTheSignatureValue) {
  ASSERT_TRUE(Ready);
  for (const char* Path : {"ok", "big"}) {
    SCOPED_TRACE(Path);
    const std::string Out = (Dir / (std::string(Path) + ".pdf")).string();
    const TResult S = Sign(Server->URL(Path), Out);
    ASSERT_EQ(S.Status, 0) << S.Out;
    EXPECT_TRUE(Has(S.Out, "(Quillet Test TSA)")) << S.Out;
    const TResult Extract =
        Shell("python3 '" ZQ_TSA_TOKEN_PY "' '" + Out + "' '" + Out + ".sig' '" + Out + ".tst'");
    ASSERT_EQ(Extract.Status, 0) << Extract.Out;
    const TResult V = Shell("openssl ts -verify -data '" + Out + ".sig' -in '" + Out +
                            ".tst' -token_in -CAfile '" + zq::test::TestPKIDir() + "/ca.pem'");
    EXPECT_TRUE(Has(V.Out, "Verification: OK")) << V.Out;
    EXPECT_TRUE(Has(Shell("pdfsig '" + Out + "'").Out, "Signature is Valid."));
    const TResult Q = Shell(std::string(ZQ_QUILLET_CLI) + " verify '" + Out + "'");
    EXPECT_EQ(Q.Status, 0) << Q.Out;
    EXPECT_TRUE(Has(Q.Out, "by Quillet Test TSA, token valid, covers the signature")) << Q.Out;
    const TResult J = Shell(std::string(ZQ_QUILLET_CLI) + " verify --json '" + Out + "'");
    EXPECT_TRUE(Has(J.Out, "\"token_valid\": true, \"covers_signature\": true")) << J.Out;
  }
}

TEST_F(SignWithTSA, FailingServerWritesNothing) {
  ASSERT_TRUE(Ready);
  // (A stalled server is cut off by the run's 60 s inactivity time-out; the client's own tests
  // bound it with a short one.)
  for (const char* Path : {"reject", "500", "html", "garbage", "other", "badsig", "huge"}) {
    SCOPED_TRACE(Path);
    const std::string Out = (Dir / (std::string(Path) + ".pdf")).string();
    const TResult S = Sign(Server->URL(Path), Out);
    EXPECT_NE(S.Status, 0) << S.Out;
    EXPECT_FALSE(fs::exists(Out));
    EXPECT_TRUE(Has(S.Out, "quillet-cli: error")) << S.Out;
  }
}

TEST_F(SignWithTSA, HttpsNeedsATrustedCertificate) {
  ASSERT_TRUE(Ready);
  zq::test::TLoopbackTSA Tls({"--tls", "CERT", "KEY"});
  const std::string Out = (Dir / "tls.pdf").string();
  TResult S = Sign(Tls.URL("ok", "https"), Out);
  EXPECT_NE(S.Status, 0);
  EXPECT_TRUE(Has(S.Out, "certificate")) << S.Out;
  EXPECT_FALSE(fs::exists(Out));
  S = Sign(Tls.URL("ok", "https"), Out, "--tsa-ca '" + zq::test::TestPKIDir() + "/ca.pem'");
  EXPECT_EQ(S.Status, 0) << S.Out;
}

} // namespace
