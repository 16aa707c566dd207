// quillet-cli cert, run as a program and compared with openssl's view of the same certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "common/ZQStrUtils.h"

namespace {

const std::string Cli = std::string(ZQ_BINARY_DIR) + "/app/quillet-cli";
const std::string DataDir = std::string(ZQ_TEST_DATA_DIR) + "/pki/";

int RunCli(const std::string& AArgs, std::string& AOut) {
  FILE* Pipe = popen((Cli + " " + AArgs + " 2>&1").c_str(), "r");
  if (!Pipe) return -1;
  char Buf[4096];
  AOut.clear();
  for (size_t N; (N = fread(Buf, 1, sizeof Buf, Pipe)) > 0;) AOut.append(Buf, N);
  const int Status = pclose(Pipe);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::string Expected(const std::string& AName, const std::string& AKey) {
  std::ifstream In(DataDir + AName + ".expect");
  for (std::string Line; std::getline(In, Line);)
    if (Line.rfind(AKey + "=", 0) == 0) return Line.substr(AKey.size() + 1);
  return {};
}

class PkiCli : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::filesystem::exists(Cli)) GTEST_SKIP() << "quillet-cli not built";
    if (!std::filesystem::exists(DataDir + "leaf.der")) GTEST_SKIP();
  }
};

} // namespace

TEST_F(PkiCli, DescribesDERAndPEM) {
  std::string Out;
  ASSERT_EQ(RunCli("cert " + DataDir + "leaf.der --json", Out), 0) << Out;
  EXPECT_NE(Out.find("\"sha256\": \"" + Expected("leaf", "sha256") + "\""), std::string::npos) << Out;
  EXPECT_NE(Out.find("\"sha1\": \"" + Expected("leaf", "sha1") + "\""), std::string::npos);
  EXPECT_NE(Out.find("\"serial\": \"0BADC0FFEE\""), std::string::npos);
  EXPECT_NE(Out.find("\"key_algorithm\": \"RSA\", \"key_bits\": 2048"), std::string::npos);
  EXPECT_NE(Out.find("{\"name\": \"Key Usage\", \"oid\": \"2.5.29.15\", \"critical\": true"),
            std::string::npos);
  EXPECT_NE(Out.find("\"private_key\": false"), std::string::npos);

  // The same certificate PEM-armoured by openssl, in text form.
  const std::string PEM = std::filesystem::temp_directory_path() / "quillet_cli_cert_test.pem";
  ASSERT_EQ(std::system(("openssl x509 -inform DER -in " + DataDir + "ec384.der -out " + PEM).c_str()), 0);
  ASSERT_EQ(RunCli("cert " + PEM, Out), 0) << Out;
  std::remove(PEM.c_str());
  EXPECT_NE(Out.find("subject common name: " + Expected("ec384", "subjectCN") + "\n"), std::string::npos)
      << Out;
  EXPECT_NE(Out.find("key: EC 384 bits\n"), std::string::npos);
  EXPECT_NE(Out.find("signature algorithm: ecdsa-with-SHA384\n"), std::string::npos);
  std::string Colons;
  const std::string SHA1 = Expected("ec384", "sha1");
  for (size_t I = 0; I < SHA1.size(); I += 2) Colons += (I ? ":" : "") + SHA1.substr(I, 2);
  EXPECT_NE(Out.find("sha1: " + Colons + "\n"), std::string::npos);
}

TEST_F(PkiCli, ErrorsAndUsage) {
  std::string Out;
  EXPECT_EQ(RunCli("cert", Out), 2);
  EXPECT_EQ(RunCli("cert a b", Out), 2);
  EXPECT_EQ(RunCli("cert --bogus x", Out), 2);
  EXPECT_EQ(RunCli("cert " + DataDir + "make.sh", Out), 1);
  EXPECT_NE(Out.find("error 20493"), std::string::npos) << Out;
  EXPECT_EQ(RunCli("cert /nonexistent/file.der", Out), 1);
}

// PKCS#12 and PEM files from the file matrix (tests/data/pki/files/make_files.sh).
class PkiCliFiles : public PkiCli {
protected:
  void SetUp() override {
    PkiCli::SetUp();
    if (IsSkipped()) return;
    if (!std::filesystem::exists(FilesDir + "chain.p12")) GTEST_SKIP();
    Dir = std::filesystem::temp_directory_path() / ("quillet_cli_files_" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override {
    if (!Dir.empty()) std::filesystem::remove_all(Dir);
  }
  std::string PasswordFile(const std::string& AName, const std::string& AContent) {
    const std::string Path = Dir + "/" + AName;
    std::ofstream(Path, std::ios::binary) << AContent;
    return Path;
  }
  const std::string FilesDir = DataDir + "files/";
  std::string Dir;
};

TEST_F(PkiCliFiles, ListsTheCertificatesAndMarksTheOneWithTheKey) {
  const std::string Right = PasswordFile("right", "secret\n");
  struct {
    std::string Args;
    std::vector<std::string> PrivateKey; // in certificate order
  } const Cases[] = {
      {"chain.p12 --password-file " + Right, {"yes", "no"}},
      {"chain_reversed.p12 --password-file " + Right, {"no", "yes"}},
      {"nss.p12 --password-file " + Right, {"yes"}},
      {"chainkey.pem --password-file " + Right, {"no", "yes"}},
      {"bagattrs.pem --password-file " + Right, {"yes", "no"}},
      {"certkey.pem --password-file " + Right, {"yes"}},
      {"empty.p12", {"yes"}}, // an empty password needs no file
      {"nonascii.p12 --password-file " + PasswordFile("nonascii", "p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac"),
       {"yes"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Args);
    std::string Out;
    ASSERT_EQ(RunCli("cert " + FilesDir + Case.Args, Out), 0) << Out;
    std::vector<std::string> Marks;
    for (size_t At = 0; (At = Out.find("private key: ", At)) != std::string::npos; At += 13)
      Marks.push_back(Out.substr(At + 13, Out.find('\n', At) - At - 13));
    EXPECT_EQ(Marks, Case.PrivateKey) << Out;
    EXPECT_NE(Out.find("subject common name: Quillet Test Signer\n"), std::string::npos);
    // Neither the key nor the password is ever shown.
    EXPECT_EQ(Out.find("secret"), std::string::npos);
    EXPECT_EQ(Out.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(Out.find("MII"), std::string::npos);
  }
  std::string Out;
  ASSERT_EQ(RunCli("cert " + FilesDir + "chain.p12 --json --password-file " + Right, Out), 0) << Out;
  EXPECT_NE(Out.find("\"private_key\": true"), std::string::npos) << Out;
  EXPECT_NE(Out.find("\"private_key\": false"), std::string::npos);
}

TEST_F(PkiCliFiles, WrongOrMissingPassword) {
  const std::string Wrong = PasswordFile("wrong", "not the secret\n");
  struct {
    std::string Args;
    std::string Message;
  } const Cases[] = {
      {"default.p12 --password-file " + Wrong, "error 7953 (0x1F11): Invalid MAC"},
      {"legacy.p12 --password-file " + Wrong, "error 7953 (0x1F11): Invalid MAC"},
      {"nomac.p12 --password-file " + Wrong, "error 7955 (0x1F13): Invalid password"},
      {"certkey.pem --password-file " + Wrong, "error 7426 (0x1D02): "},
      {"chainkey.pem --password-file " + Wrong, "error 7426 (0x1D02): "},
      {"default.p12", "error 7955 (0x1F13): the file " + FilesDir +
                          "default.p12 is protected by a password: give it with --password-file"},
      {"chainkey.pem", "error 7426 (0x1D02): the file " + FilesDir +
                           "chainkey.pem is protected by a password: give it with --password-file"},
      {"default.p12 --password-file " + Dir + "/absent", "error"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Args);
    std::string Out;
    EXPECT_EQ(RunCli("cert " + FilesDir + Case.Args, Out), 1) << Out;
    EXPECT_NE(Out.find("quillet-cli: " + Case.Message), std::string::npos) << Out;
    EXPECT_EQ(Out.find("not the secret"), std::string::npos);
  }
  std::string Out;
  EXPECT_EQ(RunCli("cert " + FilesDir + "default.p12 --password-file", Out), 2) << Out;
}
