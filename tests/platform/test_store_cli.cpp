// quillet-cli with the user's store: certs, sign --store with the soft token and with a SoftHSM2
// card, each result accepted by pdfsig and openssl cms; an unattended run without a PIN fails
// at once and writes nothing; a wrong PIN reaches the card once.
#include <gtest/gtest.h>

#include "tests/support/ZQTestShell.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ZQStrUtils.h"

using namespace zq;

using zq::test::Shell;
using TResult = zq::test::TShellResult;

namespace {

// A missing file gives an empty text, so counting words in a log not yet written gives 0.
std::string ReadText(const std::string& AFile) {
  std::ifstream In(AFile);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// The text goes into a shell command line, where a line end would cut the command in two.
std::string Trimmed(std::string AText) {
  while (!AText.empty() && (AText.back() == '\n' || AText.back() == '\r')) AText.pop_back();
  return AText;
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa". Longer words that begin with the search word are counted as well.
int Count(const std::string& AText, const std::string& AWord) {
  int N = 0;
  for (size_t P = AText.find(AWord); P != std::string::npos; P = AText.find(AWord, P + 1)) ++N;
  return N;
}

// The database, cards and environment are built once and shared by the tests through static
// members. Files and the call log thus persist from test to test, so each test writes its own
// output names and compares log counts with a starting value where others may have logged in.
class StoreCli : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The process number keeps runs at the same time apart; the removal below clears what an
    // earlier process with that number left.
    FDir = std::filesystem::temp_directory_path() / ("quillet_store_cli_" + std::to_string(::getpid()));
    std::filesystem::remove_all(FDir);
    const std::string Cmd = std::string(ZQ_TEST_DATA_DIR) + "/platform/make_nssdb.sh " + FDir;
    // If a tool is missing or the script fails, the return leaves FReady false and SetUp skips
    // each test instead of failing it.
    if (std::system("command -v certutil >/dev/null && command -v pdfsig >/dev/null") != 0 ||
        std::system(Cmd.c_str()) != 0)
      return;
    // This file is present just when the card part was set up, so the soft-token tests can run
    // without it.
    FHaveCard = std::filesystem::exists(FDir + "/spy.txt");
    // No display: a run never opens a window and never waits for a PIN.
    FEnv = "env -u DISPLAY -u WAYLAND_DISPLAY NSS_DISABLE_UNLOAD=1 LSAN_OPTIONS=suppressions=" +
           std::string(ZQ_TEST_DATA_DIR) + "/platform/lsan.supp SOFTHSM2_CONF=" + FDir + "/softhsm2.conf";
    // The spy module passes calls on to the real module named here and writes them to the log,
    // which is how the tests count logins.
    if (FHaveCard)
      FEnv +=
          " PKCS11SPY=" + Trimmed(ReadText(FDir + "/module.txt")) + " PKCS11SPY_OUTPUT=" + FDir + "/spy.log";
    std::ofstream(FDir + "/good.pin") << "1234\n";
    std::ofstream(FDir + "/bad.pin") << "0000\n";
    FReady = true;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(FDir); }
  void SetUp() override {
    if (!FReady) GTEST_SKIP() << "certutil, pdfsig or openssl missing";
  }

  // Adds the prepared environment in front and the shared database at the end, so callers give
  // just the command and its own options.
  static TResult Cli(const std::string& AArgs) {
    return Shell(FEnv + " " + ZQ_QUILLET_CLI + " " + AArgs + " --nssdb sql:" + FDir + "/db");
  }
  static std::string Sample() { return std::string(ZQ_TEST_DATA_DIR) + "/pdf/two_pages.pdf"; }

  // pdfsig accepts the whole document, and openssl cms verifies the CMS over the signed bytes.
  static void ExpectValid(const std::string& APdf, const std::string& ASigner) {
    // Three separate statements are looked for: the signature verifies, it covers the whole
    // document, and the expected person signed. The program's own verify command then has to agree
    // through its exit status.
    const TResult Sig = Shell("pdfsig " + APdf);
    EXPECT_NE(Sig.Out.find("Signature is Valid."), std::string::npos) << Sig.Out;
    EXPECT_NE(Sig.Out.find("Total document signed"), std::string::npos) << Sig.Out;
    EXPECT_NE(Sig.Out.find("Common Name: " + ASigner), std::string::npos) << Sig.Out;
    const TResult Verify = Shell(std::string(ZQ_QUILLET_CLI) + " verify " + APdf);
    EXPECT_EQ(Verify.Status, 0) << Verify.Out;
  }

  static inline std::string FDir, FEnv;
  static inline bool FReady = false, FHaveCard = false;
};

} // namespace

TEST_F(StoreCli, CertsListsTheKeyedCertificatesWithTheirEntries) {
  const TResult R = Cli("certs --json");
  ASSERT_EQ(R.Status, 0) << R.Out;
  const size_t Alice = R.Out.find("\"entry\": \"Subject: Alice Signer, Issuer: Quillet Test CA\"");
  const size_t Bob = R.Out.find("\"entry\": \"Subject: Bob Signer, Issuer: Bob Signer\"");
  EXPECT_NE(Alice, std::string::npos) << R.Out;
  EXPECT_NE(Bob, std::string::npos);
  // The positions in the output also check the order, Alice before Bob.
  EXPECT_LT(Alice, Bob);
  EXPECT_NE(R.Out.find("\"key_bits\": 4096"), std::string::npos);
  EXPECT_EQ(R.Out.find("\"Quillet Test CA\", \"issuer\""), std::string::npos) << "the CA has no key";
  if (FHaveCard) {
    EXPECT_NE(R.Out.find("\"token\": \"Quillet Card\""), std::string::npos);
    // Listing needs the public objects alone and must not cause a login on the card.
    EXPECT_EQ(Count(ReadText(FDir + "/spy.log"), "C_Login"), 0);
  }
  const TResult Empty = Shell(std::string(ZQ_QUILLET_CLI) + " certs --nssdb sql:" + FDir + "/missing");
  // A database that does not exist is an empty list and not an error.
  EXPECT_EQ(Empty.Status, 0);
  EXPECT_NE(Empty.Out.find("no certificates"), std::string::npos);
}

TEST_F(StoreCli, SignsWithASoftTokenKeyAndCarriesTheChain) {
  const std::string Out = FDir + "/alice.pdf";
  // The name is given in lower case and still finds Alice Signer.
  const TResult R = Cli("sign " + Sample() + " " + Out + " --store 'alice signer'");
  ASSERT_EQ(R.Status, 0) << R.Out;
  ExpectValid(Out, "Alice Signer");
  // The CMS carries the CA from the database.
  Shell("cd " + FDir + " && pdfsig -dump alice.pdf");
  // pdfsig writes the dump into the working directory under the PDF's name plus .sig0, hence the
  // change of directory above.
  const TResult Certs = Shell("openssl pkcs7 -inform DER -in " + Out + ".sig0 -print_certs -noout");
  EXPECT_NE(Certs.Out.find("Quillet Test CA"), std::string::npos) << Certs.Out;

  const TResult None = Cli("sign " + Sample() + " " + FDir + "/none.pdf --store 'no such signer'");
  // Status 1 marks a run that failed, and no output file may remain. The call below mixes a store
  // signer with a password file, which is a usage error and gives 2.
  EXPECT_EQ(None.Status, 1) << None.Out;
  EXPECT_FALSE(std::filesystem::exists(FDir + "/none.pdf"));
  EXPECT_EQ(
      Cli("sign " + Sample() + " " + FDir + "/x.pdf --store alice --password-file " + FDir + "/good.pin")
          .Status,
      2);
}

TEST_F(StoreCli, APasswordProtectedDatabaseTakesItsPasswordLikeAPIN) {
  const std::string Db = " --nssdb sql:" + FDir + "/pwdb";
  const std::string Out = FDir + "/pwdb.pdf";
  // Certificates can be listed without the password; it is needed once the private key is used.
  const TResult Listed = Shell(FEnv + " " + ZQ_QUILLET_CLI + " certs" + Db);
  EXPECT_NE(Listed.Out.find("Alice Signer"), std::string::npos) << Listed.Out;
  const TResult NoPassword =
      Shell(FEnv + " " + ZQ_QUILLET_CLI + " sign " + Sample() + " " + Out + " --store alice" + Db);
  EXPECT_EQ(NoPassword.Status, 1) << NoPassword.Out;
  EXPECT_FALSE(std::filesystem::exists(Out));
  const TResult Signed = Shell(FEnv + " " + ZQ_QUILLET_CLI + " sign " + Sample() + " " + Out +
                               " --store alice --pin-file " + FDir + "/pwdb.pass" + Db);
  ASSERT_EQ(Signed.Status, 0) << Signed.Out;
  ExpectValid(Out, "Alice Signer");
}

TEST_F(StoreCli, CardNeedsItsPINUnattendedAndAWrongOneIsSentOnce) {
  if (!FHaveCard) GTEST_SKIP() << "SoftHSM2 or OpenSC missing";
  const std::string Out = FDir + "/card.pdf";
  const std::string Log = FDir + "/spy.log";
  const auto Start = std::chrono::steady_clock::now();
  const TResult NoPin = Cli("sign " + Sample() + " " + Out + " --store carol");
  EXPECT_EQ(NoPin.Status, 1) << NoPin.Out;
  // A generous limit: a run that waited for someone to type the PIN would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20));
  EXPECT_NE(NoPin.Out.find("No PIN"), std::string::npos) << NoPin.Out;
  EXPECT_FALSE(std::filesystem::exists(Out));
  // Taken just before the wrong PIN is tried, since earlier runs share this log.
  const int Before = Count(ReadText(Log), "C_Login");

  const TResult Bad = Cli("sign " + Sample() + " " + Out + " --store carol --pin-file " + FDir + "/bad.pin");
  EXPECT_EQ(Bad.Status, 1);
  EXPECT_NE(Bad.Out.find("incorrect"), std::string::npos) << Bad.Out;
  // Exactly one more login. Repeating a wrong PIN would use up the card's limited tries.
  EXPECT_EQ(Count(ReadText(Log), "C_Login"), Before + 1);
  EXPECT_FALSE(std::filesystem::exists(Out));

  const TResult Good =
      Cli("sign " + Sample() + " " + Out + " --store carol --pin-file " + FDir + "/good.pin");
  ASSERT_EQ(Good.Status, 0) << Good.Out;
  ExpectValid(Out, "Carol Card");
}

// A key that needs the PIN for each signature (CKA_ALWAYS_AUTHENTICATE): the per-signature login
// gets the PIN already accepted; a wrong PIN still reaches the card once and nothing is written.
TEST_F(StoreCli, AKeyThatAsksThePINForEverySignatureSigns) {
  if (!std::filesystem::exists(FDir + "/piv.txt")) GTEST_SKIP() << "SoftHSM2 or OpenSC missing";
  // A log of its own, so the counts below start from zero and can be given as absolute numbers.
  const std::string Log = FDir + "/spy-piv.log";
  const std::string Env =
      "env -u DISPLAY -u WAYLAND_DISPLAY NSS_DISABLE_UNLOAD=1 LSAN_OPTIONS=suppressions=" +
      std::string(ZQ_TEST_DATA_DIR) + "/platform/lsan.supp SOFTHSM2_CONF=" + FDir +
      "/softhsm2-piv.conf PKCS11SPY=" + Trimmed(ReadText(FDir + "/module.txt")) + " PKCS11SPY_OUTPUT=" + Log +
      " ";
  // Same role as Cli, but with this test's token configuration and database.
  const auto Run = [&](const std::string& AArgs) {
    return Shell(Env + ZQ_QUILLET_CLI + " " + AArgs + " --nssdb sql:" + FDir + "/pivdb");
  };
  const std::string Out = FDir + "/piv.pdf";
  const TResult Bad = Run("sign " + Sample() + " " + Out + " --store paula --pin-file " + FDir + "/bad.pin");
  EXPECT_EQ(Bad.Status, 1) << Bad.Out;
  EXPECT_FALSE(std::filesystem::exists(Out));
  EXPECT_EQ(Count(ReadText(Log), "C_Login"), 1) << Bad.Out;

  const TResult Good =
      Run("sign " + Sample() + " " + Out + " --store paula --pin-file " + FDir + "/good.pin");
  ASSERT_EQ(Good.Status, 0) << Good.Out;
  ExpectValid(Out, "Paula PIV");
  // The user's login, then the signature's own (CKU_CONTEXT_SPECIFIC).
  EXPECT_EQ(Count(ReadText(Log), "C_Login"), 3);
}

// Elliptic-curve keys held by NSS: one in the database's own soft token, one on a SoftHSM2
// token (CKM_ECDSA answers r‖s, which the signature carries as a DER ECDSA-Sig-Value).
TEST_F(StoreCli, ECKeysSignInTheDatabaseAndOnAToken) {
  const std::string Env =
      "env -u DISPLAY -u WAYLAND_DISPLAY NSS_DISABLE_UNLOAD=1 LSAN_OPTIONS=suppressions=" +
      std::string(ZQ_TEST_DATA_DIR) + "/platform/lsan.supp SOFTHSM2_CONF=" + FDir + "/softhsm2-ec.conf ";
  const auto Run = [&](const std::string& AArgs) {
    return Shell(Env + ZQ_QUILLET_CLI + " " + AArgs + " --nssdb sql:" + FDir + "/ecdb");
  };
  const std::string Soft = FDir + "/erin.pdf";
  // Needs no PIN, as the key lies in the database's own token, and picks a hash explicitly to take
  // that path with an EC key.
  const TResult R = Run("sign " + Sample() + " " + Soft + " --store erin --hash sha384");
  ASSERT_EQ(R.Status, 0) << R.Out;
  ExpectValid(Soft, "Erin EC Signer");

  // Placed after the database part, so that part is tested even where no token is available.
  if (!std::filesystem::exists(FDir + "/ecard.txt")) GTEST_SKIP() << "SoftHSM2 or OpenSC missing";
  const std::string Card = FDir + "/ecard.pdf";
  const TResult C =
      Run("sign " + Sample() + " " + Card + " --store 'eve ec card' --pin-file " + FDir + "/good.pin");
  ASSERT_EQ(C.Status, 0) << C.Out;
  // The verification inside is what proves the conversion: a signature left as the bare pair of
  // numbers would not be accepted.
  ExpectValid(Card, "Eve EC Card");
}
