// quillet-cli sign --tsa against a loopback timestamp server: the token is accepted by
// openssl ts -verify over the signature value, pdfsig accepts the signature, verify reports the
// timestamp; a failing server leaves no output file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Nothing a server or a certificate says may drive the terminal of whoever reads the output:
// control characters come out escaped, on standard output and standard error alike.
TEST_F(SignWithTSA, HostileServerTextsEscaped) {
  ASSERT_TRUE(Ready);
  const std::string Shown = "\\x1B]0;pwned\\x07\\x1B[2J";
  auto Raw = [](const std::string& AText) {
    return AText.find_first_of(std::string("\x1B\x07", 2)) != std::string::npos;
  };
  const struct {
    const char* Path;
    int Status;
    std::string Says;
  } Cases[] = {
      {"evil-reason", 1, "answered HTTP 503 Busy" + Shown},
      {"evil-text", 1, "rejected the request: rejection (systemFailure): try later" + Shown},
      {"evil-tsa", 0, "(Evil" + Shown + " TSA)"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Path);
    const std::string Out = (Dir / (std::string(C.Path) + ".pdf")).string();
    const TResult S = Sign(Server->URL(C.Path), Out);
    EXPECT_EQ(S.Status, C.Status) << S.Out;
    EXPECT_TRUE(Has(S.Out, C.Says)) << S.Out;
    EXPECT_FALSE(Raw(S.Out)) << S.Out;
  }
  // The token's authority as verify reports it, in text and in JSON.
  const std::string Signed = (Dir / "evil-tsa.pdf").string();
  const TResult V = Shell(std::string(ZQ_QUILLET_CLI) + " verify '" + Signed + "'");
  EXPECT_EQ(V.Status, 0) << V.Out;
  EXPECT_TRUE(Has(V.Out, "by Evil" + Shown + " TSA, token valid")) << V.Out;
  EXPECT_FALSE(Raw(V.Out)) << V.Out;
  const TResult J = Shell(std::string(ZQ_QUILLET_CLI) + " verify --json '" + Signed + "'");
  EXPECT_TRUE(Has(J.Out, "\"tsa\": \"Evil\\u001b]0;pwned\\u0007\\u001b[2J TSA\"")) << J.Out;
  EXPECT_FALSE(Raw(J.Out)) << J.Out;
}

// Some signers write the CMS with indefinite lengths (BER). Its timestamp token is found and
// checked as in DER: a good one is valid, a broken one makes the signature invalid.
TEST_F(SignWithTSA, TimestampOfABERSignature) {
  ASSERT_TRUE(Ready);
  const std::string Signed = (Dir / "ber-source.pdf").string();
  const TResult S = Sign(Server->URL("ok"), Signed);
  ASSERT_EQ(S.Status, 0) << S.Out;
  const struct {
    const char* Name;
    const char* Option;
    int Status;
    const char* Says;
  } Cases[] = {
      {"ber.pdf", "", 0, "by Quillet Test TSA, token valid, covers the signature"},
      {"ber-broken.pdf", "--break-token", 1, "by Quillet Test TSA, token INVALID"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Out = (Dir / C.Name).string();
    const TResult R = Shell("python3 '" ZQ_BER_REENCODE_PY "' '" + Signed + "' '" + Out + "' " + C.Option);
    ASSERT_EQ(R.Status, 0) << R.Out;
    // The CMS now opens with an indefinite length, and openssl still accepts the signature (the
    // token is an unsigned attribute). (pdfsig 22.12 reports BER signatures as failures.)
    std::ifstream In(Out, std::ios::binary);
    const std::string PDF((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Has(PDF, "<3080")) << "not re-encoded";
    const TResult O = Shell("openssl cms -verify -inform DER -binary -noverify -in '" + Out +
                            ".p7' -content '" + Out + ".data' -out /dev/null");
    EXPECT_TRUE(Has(O.Out, "CMS Verification successful")) << O.Out;
    const TResult V = Shell(std::string(ZQ_QUILLET_CLI) + " verify '" + Out + "'");
    EXPECT_EQ(V.Status, C.Status) << V.Out;
    EXPECT_TRUE(Has(V.Out, C.Says)) << V.Out;
  }
}

// A server that wants an account, reached directly or through a proxy with its own account.
TEST_F(SignWithTSA, AccountsAndProxies) {
  ASSERT_TRUE(Ready);
  zq::test::TLoopbackTSA Account({"--auth", "alice:s3cret"});
  const std::string Log = (Dir / "proxy.log").string();
  zq::test::TLoopbackProxy Proxy(Log, "bob:pr0xy");
  ASSERT_EQ(
      Shell("cd '" + Dir.string() + "' && printf 's3cret\\n' > tsa.txt && printf 'nope\\n' > bad.txt").Status,
      0);
  const std::string Right = " --tsa-user alice --tsa-password-file '" + (Dir / "tsa.txt").string() + "'";
  const std::string Wrong = " --tsa-user alice --tsa-password-file '" + (Dir / "bad.txt").string() + "'";
  const std::string Where = "127.0.0.1:" + std::to_string(Account.Port());
  struct TCase {
    std::string Extra;
    int Status;
    std::string Says;
  };
  const TCase Cases[] = {
      {"", 1,
       "The timestamp server http://" + Where + " refused the request (HTTP 401): it needs a user name"},
      {Wrong, 1,
       "The timestamp server http://" + Where + " refused the request (HTTP 401): the user name or"},
      {Right, 0, "warning: the timestamp server's password travels unencrypted over http"},
      // The proxy would read the server's account: refused before anything is sent.
      {Right + " --tsa-proxy '" + Proxy.URL("bob:pr0xy") + "'", 1,
       "Refused to send credentials over http through a proxy"},
      {" --tsa-proxy '" + Proxy.URL("bob:nope") + "'", 1, "(HTTP 407)"},
      {" --tsa-user alice", 2, "--tsa-user and --tsa-password-file go together"},
      {Right + " --tsa-proxy 'socks5://127.0.0.1:1'", 2, "only http:// proxies are supported"},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Extra);
    const std::string Out = (Dir / ("account" + std::to_string(N++) + ".pdf")).string();
    const TResult S = Sign(Account.URL("ok"), Out, C.Extra);
    EXPECT_EQ(S.Status, C.Status) << S.Out;
    EXPECT_TRUE(Has(S.Out, C.Says)) << S.Out;
    EXPECT_EQ(fs::exists(Out), C.Status == 0);
    EXPECT_FALSE(Has(S.Out, "s3cret") || Has(S.Out, "pr0xy")) << S.Out;
  }
  std::ifstream In(Log);
  const std::string Seen((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(Has(Seen, "server-auth=True")) << Seen;
  // Through the environment's proxy, unless no_proxy exempts the server.
  const std::string Out = (Dir / "env.pdf").string();
  const TResult S =
      Shell("https_proxy=http://127.0.0.1:1 http_proxy='" + Proxy.URL("bob:pr0xy") +
            "' no_proxy=example.com " + std::string(ZQ_QUILLET_CLI) + " sign '" + ZQ_TEST_DATA_DIR +
            "/pdf/objstm.pdf' '" + Out + "' --cert '" + (Dir / "s.p12").string() + "' --password-file '" +
            (Dir / "pw.txt").string() + "' --tsa '" + Server->URL("ok") + "'");
  EXPECT_EQ(S.Status, 0) << S.Out;
  std::ifstream Again(Log);
  const std::string After((std::istreambuf_iterator<char>(Again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(After.begin(), After.end(), '\n'), std::count(Seen.begin(), Seen.end(), '\n') + 1)
      << After;
}

// The proxy's password from a file, never on the command line.
TEST_F(SignWithTSA, ProxyPasswordFromAFile) {
  ASSERT_TRUE(Ready);
  const std::string Log = (Dir / "proxy-file.log").string();
  zq::test::TLoopbackProxy Proxy(Log, "bob:pr0xy");
  ASSERT_EQ(Shell("cd '" + Dir.string() + "' && printf 'pr0xy\\n' > proxy.txt && printf 'nope\\r\\n' > " +
                  "proxy-bad.txt")
                .Status,
            0);
  const std::string File = " --tsa-proxy-password-file '" + (Dir / "proxy.txt").string() + "'";
  const std::string BadFile = " --tsa-proxy-password-file '" + (Dir / "proxy-bad.txt").string() + "'";
  struct TCase {
    std::string Extra;
    int Status;
    std::string Says;
  };
  const TCase Cases[] = {
      {" --tsa-proxy '" + Proxy.URL("bob") + "'" + File, 0, "timestamp: "},
      {" --tsa-proxy '" + Proxy.URL("bob") + "'" + BadFile, 1, "(HTTP 407)"},
      {" --tsa-proxy '" + Proxy.URL("bob") + "'", 1, "(HTTP 407)"},
      {File, 2, "--tsa-proxy-password-file needs --tsa-proxy"},
      {" --tsa-proxy '" + Proxy.URL() + "'" + File, 2, "needs a user name in --tsa-proxy"},
      {" --tsa-proxy '" + Proxy.URL("bob:pr0xy") + "'" + File, 2, "already holds a password"},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Extra);
    const std::string Out = (Dir / ("proxyfile" + std::to_string(N++) + ".pdf")).string();
    const TResult S = Sign(Server->URL("ok"), Out, C.Extra);
    EXPECT_EQ(S.Status, C.Status) << S.Out;
    EXPECT_TRUE(Has(S.Out, C.Says)) << S.Out;
    EXPECT_EQ(fs::exists(Out), C.Status == 0);
    EXPECT_FALSE(Has(S.Out, "pr0xy")) << S.Out;
  }
  const TResult Help = Shell(std::string(ZQ_QUILLET_CLI) + " --help");
  EXPECT_TRUE(Has(Help.Out, "--tsa-proxy-password-file F")) << Help.Out;
}

// Replies that stack or expand content codings end the run with an error, never a crash, and
// leave nothing beside OUT.
TEST_F(SignWithTSA, HostileCodingsFailCleanly) {
  ASSERT_TRUE(Ready);
  const fs::path Beside = Dir / "hostile";
  fs::create_directories(Beside);
  for (const char* Path : {"stacked", "bomb/deflate,gzip", "bomb/deflate,deflate,gzip"}) {
    SCOPED_TRACE(Path);
    const std::string Out = (Beside / "out.pdf").string();
    const TResult S = Sign(Server->URL(Path), Out);
    EXPECT_EQ(S.Status, 1) << S.Out;
    EXPECT_TRUE(Has(S.Out, "quillet-cli: error")) << S.Out;
    EXPECT_EQ(std::distance(fs::directory_iterator(Beside), fs::directory_iterator()), 0);
  }
  // Codings listed in the order applied are removed in reverse.
  const std::string Out = (Beside / "coded.pdf").string();
  const TResult S = Sign(Server->URL("coded/deflate,gzip+ts"), Out);
  EXPECT_EQ(S.Status, 0) << S.Out;
  EXPECT_TRUE(Has(S.Out, "(Quillet Test TSA)")) << S.Out;
}

// A run killed while it waits for the timestamp server (here: one that never answers, reached
// through the logging proxy so that the test knows the request is out) leaves nothing beside OUT.
TEST_F(SignWithTSA, KilledRunLeavesNoFile) {
  ASSERT_TRUE(Ready);
  const fs::path Beside = Dir / "killed";
  fs::create_directories(Beside);
  const std::string Log = (Dir / "killed-proxy.log").string();
  zq::test::TLoopbackProxy Proxy(Log);
  const TResult Started =
      Shell("(" + std::string(ZQ_QUILLET_CLI) + " sign '" + ZQ_TEST_DATA_DIR + "/pdf/objstm.pdf' '" +
            (Beside / "out.pdf").string() + "' --cert '" + (Dir / "s.p12").string() + "' --password-file '" +
            (Dir / "pw.txt").string() + "' --tsa '" + Server->URL("stall") + "' --tsa-proxy '" + Proxy.URL() +
            "' > /dev/null 2>&1 & echo $!)");
  const pid_t Pid = std::atoi(Started.Out.c_str());
  ASSERT_GT(Pid, 0) << Started.Out;
  bool Waiting = false;
  for (int I = 0; I < 600 && !Waiting; ++I) {
    std::ifstream In(Log);
    const std::string Seen((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Waiting = Has(Seen, "POST ");
    if (!Waiting) ::usleep(100000);
  }
  EXPECT_TRUE(Waiting);
  ASSERT_EQ(::kill(Pid, SIGKILL), 0);
  // Gone, or a zombie its new parent has not reaped yet.
  auto Alive = [Pid] {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Line;
    std::getline(Stat, Line);
    const size_t Close = Line.rfind(')');
    return Stat && Close != std::string::npos && Close + 2 < Line.size() && Line[Close + 2] != 'Z';
  };
  for (int I = 0; I < 500 && Alive(); ++I) ::usleep(20000);
  EXPECT_FALSE(Alive());
  EXPECT_EQ(std::distance(fs::directory_iterator(Beside), fs::directory_iterator()), 0);
}

} // namespace
