// quillet-cli end to end: exit codes, messages, info output, rewrites that never touch the input
// and write the output completely or not at all.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/ZQStrUtils.h"
#include "common/ZQStreams.h"

using namespace zq;

namespace {

// Status is the exit code, or 128 plus the signal number; Out holds standard output and standard
// error together, in the order they were written.
struct TResult {
  int Status;
  std::string Out;
};

// The command line goes through the shell, so AArgs is split at spaces and the paths in it must
// need no quoting.
TResult RunCli(const std::string& AArgs) {
  std::string Cmd = std::string(ZQ_QUILLET_CLI) + " " + AArgs + " 2>&1";
  FILE* P = ::popen(Cmd.c_str(), "r");
  std::string Out;
  char Buf[4096];
  size_t N;
  while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
  int Rc = ::pclose(P);
  // A child ended by signal 11 gives 128 + 11 = 139, so a crash cannot pass for the 0, 1 or 2 the
  // tests expect.
  return {WIFEXITED(Rc) ? WEXITSTATUS(Rc) : 128 + WTERMSIG(Rc), Out};
}

std::string Data(const std::string& AName) { return std::string(ZQ_TEST_DATA_DIR) + "/pdf/" + AName; }

class Cli : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; within one process
    // TearDown empties the folder for the next test, which lets a test count its files.
    Dir = std::filesystem::temp_directory_path() / Format("qlt-cli-%d", static_cast<int>(::getpid()));
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  std::string Dir;
};

TEST_F(Cli, HelpAndUsage) {
  auto H = RunCli("--help");
  EXPECT_EQ(H.Status, 0);
  EXPECT_NE(H.Out.find("rewrite IN OUT"), std::string::npos);
  EXPECT_EQ(RunCli("").Status, 2);
  EXPECT_EQ(RunCli("frobnicate").Status, 2);
  // Neither file exists, yet the status is 2 and not the 1 of a failed run: the absent mode option
  // is noticed before any file is opened.
  EXPECT_EQ(RunCli("rewrite a b").Status, 2);
}

TEST_F(Cli, Info) {
  auto R = RunCli("info " + Data("two_pages.pdf"));
  EXPECT_EQ(R.Status, 0);
  for (const char* Line : {"version: 1.7", "xref: classic", "objects: 7", "root: 1 0 R", "encrypted: no",
                           "rebuilt: no", "prompt reassemble: no", "pages: 2"})
    EXPECT_NE(R.Out.find(Line), std::string::npos) << Line << "\n" << R.Out;
  auto J = RunCli("info --json " + Data("objstm.pdf"));
  EXPECT_EQ(J.Status, 0);
  EXPECT_NE(J.Out.find("\"xref\": \"stream\""), std::string::npos) << J.Out;
  EXPECT_NE(J.Out.find("\"pages\": 2"), std::string::npos) << J.Out;
  auto B = RunCli("info " + Data("bad_startxref.pdf"));
  EXPECT_NE(B.Out.find("rebuilt: yes"), std::string::npos);
}

TEST_F(Cli, ErrorsCarryCodeAndMessage) {
  std::string Junk = Dir + "/junk.pdf";
  WriteFileBytes(Junk, BytesOf("not a pdf at all"));
  auto R = RunCli("info " + Junk);
  EXPECT_EQ(R.Status, 1);
  // The code is printed in both bases: 0xB000E is 11 * 65536 + 14 = 720910.
  EXPECT_NE(R.Out.find("error 720910 (0xB000E): Bad document trailer"), std::string::npos) << R.Out;
  auto M = RunCli("info " + Dir + "/missing.pdf");
  EXPECT_EQ(M.Status, 1);
  EXPECT_NE(M.Out.find("Cannot open file"), std::string::npos) << M.Out;
}

// A field name is text from the file: it is listed with its control characters escaped (the
// name keeps its length, so the file's offsets hold).
TEST_F(Cli, FieldNamesFromTheFileEscaped) {
  std::string PDF = StringOf(ReadFileBytes(Data("form_fields.pdf")));
  const size_t At = PDF.find("/T (Manager)");
  ASSERT_NE(At, std::string::npos);
  // Both strings are 12 bytes: ESC, "[2J", BEL and "r" take the place of the six letters after
  // "M".
  PDF.replace(At, 12, "/T (M\x1B[2J\x07r)");
  const std::string Evil = Dir + "/evil_name.pdf";
  WriteFileBytes(Evil, BytesOf(PDF));
  const auto T = RunCli("fields " + Evil);
  EXPECT_EQ(T.Status, 0) << T.Out;
  EXPECT_NE(T.Out.find("M\\x1B[2J\\x07r: empty"), std::string::npos) << T.Out;
  const auto J = RunCli("fields --json " + Evil);
  EXPECT_NE(J.Out.find("\"name\": \"M\\u001b[2J\\u0007r\""), std::string::npos) << J.Out;
  for (const auto* R : {&T, &J}) EXPECT_EQ(R->Out.find_first_of("\x1B\x07"), std::string::npos) << R->Out;
}

TEST_F(Cli, RewritesKeepInputAndWriteAllOrNothing) {
  std::string In = Dir + "/in.pdf";
  TBytes Original = ReadFileBytes(Data("two_pages.pdf"));
  WriteFileBytes(In, Original);
  std::string Inc = Dir + "/inc.pdf", Full = Dir + "/full.pdf";
  EXPECT_EQ(RunCli("rewrite " + In + " " + Inc + " --incremental").Status, 0);
  EXPECT_EQ(RunCli("rewrite " + In + " " + Full + " --full").Status, 0);
  EXPECT_EQ(ReadFileBytes(In), Original);
  TBytes IncData = ReadFileBytes(Inc);
  // This must hold before the comparison below, which would otherwise read past the end of
  // IncData.
  ASSERT_GT(IncData.size(), Original.size());
  // An incremental update only appends, so the input has to be an exact prefix of the output.
  EXPECT_TRUE(std::equal(Original.begin(), Original.end(), IncData.begin()));
  EXPECT_EQ(RunCli("info " + Full).Status, 0);
  if (std::system("qpdf --version >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("qpdf --check " + Inc + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(std::system(("qpdf --check " + Full + " >/dev/null 2>&1").c_str()), 0);
  }

  // A failing rewrite leaves an existing OUT as it was and no temporary file behind.
  std::string Junk = Dir + "/junk.pdf";
  // A header with no objects or trailer behind it, so the rewrite fails after the input has been
  // read.
  WriteFileBytes(Junk, BytesOf("%PDF-1.4\nnothing here\n"));
  // The good output of the earlier rewrite is replaced by a marker, so that any write to OUT
  // shows.
  WriteFileBytes(Full, BytesOf("keep"));
  EXPECT_EQ(RunCli("rewrite " + Junk + " " + Full + " --full").Status, 1);
  EXPECT_EQ(StringOf(ReadFileBytes(Full)), "keep");
  int Files = 0;
  for (auto& E : std::filesystem::directory_iterator(Dir)) Files += E.is_regular_file();
  EXPECT_EQ(Files, 4); // in, inc, full, junk: no temporary left
}

} // namespace
