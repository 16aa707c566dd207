// quillet-cli cert, run as a program and compared with openssl's view of the same certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/wait.h>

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
