// quillet's classic command line, run without a display against a throw-away NSS database in a
// temporary HOME: the messages verbatim, the exit status, the destination written only on
// success, the source never touched, no working file left behind, and TEMP inputs moved back.
#include <gtest/gtest.h>

#include "tests/support/ZQTestShell.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/ZQSigningRun.h"
#include "common/ZQStreams.h"

using namespace zq;
using namespace zq::app;
namespace fs = std::filesystem;

using TResult = zq::test::TShellResult;

TResult Shell(const std::string& ACommand) { return zq::test::Shell(ACommand, false); }

namespace {

class Classic : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FRoot = fs::temp_directory_path() / ("quillet_classic_" + std::to_string(::getpid()));
    fs::remove_all(FRoot);
    const std::string Make = std::string(ZQ_TEST_DATA_DIR) + "/platform/make_nssdb.sh " + FRoot + "/keys";
    if (std::system("command -v certutil >/dev/null && command -v pdfsig >/dev/null") != 0 ||
        std::system(Make.c_str()) != 0)
      return;
    // A HOME whose database holds the soft-token keys only (no card: nothing asks for a PIN).
    fs::create_directories(FRoot + "/home/.pki");
    fs::copy(FRoot + "/keys/db", FRoot + "/home/.pki/nssdb");
    std::system(("echo | modutil -dbdir sql:" + FRoot +
                 "/home/.pki/nssdb -delete 'Quillet Card' -force >/dev/null 2>&1")
                    .c_str());
    fs::create_directories(FRoot + "/emptyhome");
    FReady = true;
  }
  static void TearDownTestSuite() { fs::remove_all(FRoot); }
  void SetUp() override {
    if (!FReady) GTEST_SKIP() << "certutil, pdfsig or openssl missing";
    FDir = FRoot + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(FDir);
    fs::create_directories(FDir + "/tmp");
    fs::copy_file(std::string(ZQ_TEST_DATA_DIR) + "/pdf/two_pages.pdf", FDir + "/doc.pdf");
  }

  // quillet without a display, HOME holding the database, a private TMPDIR.
  TResult Quillet(const std::string& AArgs, const std::string& AHome = "home") {
    return Shell("cd " + FDir + " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + FRoot + "/" + AHome +
                 " TMPDIR=" + FDir + "/tmp " + ZQ_QUILLET + " " + AArgs);
  }
  bool WorkingFilesLeft() const { return !fs::is_empty(FDir + "/tmp"); }
  static bool PdfsigAccepts(const std::string& AFile) {
    const TResult R = Shell("pdfsig " + AFile);
    return R.Out.find("Signature is Valid.") != std::string::npos &&
           R.Out.find("Total document signed") != std::string::npos;
  }

  static inline std::string FRoot;
  static inline bool FReady = false;
  std::string FDir;
};

} // namespace

TEST(SigningRun, DestinationNames) {
  const std::pair<std::pair<const char*, const char*>, const char*> Cases[] = {
      {{"/a/doc.pdf", ""}, "/a/doc_signed.pdf"},
      {{"/a/doc.pdf", "/a/doc.pdf"}, "/a/doc_signed.pdf"},
      {{"/a/doc.pdf", "/out/"}, "/out/temp_signed.pdf"},
      // The last four characters go, whatever they are.
      {{"/a/doc.pdfx", ""}, "/a/doc._signed.pdf"},
      {{"/a/doc.pdf", "/b/x.pdf"}, "/b/x.pdf"},
  };
  for (const auto& [In, Expected] : Cases)
    EXPECT_EQ(TSigningRun::DeriveDestination(In.first, In.second), Expected) << In.first << " " << In.second;
}

TEST(SigningRun, WorkingFileIsPrivate) {
  const std::string Name = TSigningRun::GenerateTempFilename();
  struct stat St {};
  ASSERT_EQ(::stat(Name.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_EQ(St.st_size, 0);
  EXPECT_EQ(fs::path(Name).filename().string().rfind("qlt", 0), 0u);
  fs::remove(Name);
}

TEST_F(Classic, SignsUnattendedAndPrintsTheAlias) {
  const TBytes Before = ReadFileBytes(FDir + "/doc.pdf");
  const TResult R = Quillet(FDir + "/doc.pdf -KA alice");
  EXPECT_EQ(R.Status, 0) << R.Out;
  EXPECT_EQ(R.Out, "Finished: Signature succesfully\nALICE\n");
  EXPECT_TRUE(PdfsigAccepts(FDir + "/doc_signed.pdf"));
  EXPECT_EQ(ReadFileBytes(FDir + "/doc.pdf"), Before);
  EXPECT_FALSE(WorkingFilesLeft());
}

TEST_F(Classic, ArgumentTable) {
  struct TCase {
    const char* Args;
    const char* Out;
    int Status;
    const char* Signed; // the file that must exist and verify afterwards, or ""
  } const Cases[] = {
      // The last argument is never examined on its own.
      {"-KA alice DIR/doc.pdf", "No ingreso el nombre de archivo a firmar\n", 1, ""},
      // Lower-case keywords; -I names the source; the trailing x is only a value position.
      {"-ka bob -i DIR/doc.pdf x", "Finished: Signature succesfully\nBOB\n", 0, "DIR/doc_signed.pdf"},
      // KST skips its value; -KST is no option and its value is examined on its own.
      {"KST DIR/other.pdf DIR/doc.pdf -KA alice", "Finished: Signature succesfully\nALICE\n", 0,
       "DIR/doc_signed.pdf"},
      // A bare file name is no source.
      {"doc.pdf -X", "No ingreso el nombre de archivo a firmar\n", 1, ""},
      {"DIR/doc.pdf -KA nobody", "No se encontro el alias\n", 1, ""},
      // No alias: the first certificate; -D names the destination, -R the reason.
      {"DIR/doc.pdf -D DIR/out.pdf -R approved x", "Finished: Signature succesfully\n\n", 0, "DIR/out.pdf"},
      // A destination naming the source through another spelling is the source.
      {"DIR/doc.pdf -D DIR/./doc.pdf -KA alice", "Finished: Signature succesfully\nALICE\n", 0,
       "DIR/doc_signed.pdf"},
  };
  for (const TCase& C : Cases) {
    fs::remove(FDir + "/doc_signed.pdf");
    fs::remove(FDir + "/out.pdf");
    auto Expand = [&](std::string AText) {
      for (size_t P; (P = AText.find("DIR")) != std::string::npos;) AText.replace(P, 3, FDir);
      return AText;
    };
    const TResult R = Quillet(Expand(C.Args));
    EXPECT_EQ(R.Status, C.Status) << C.Args << "\n" << R.Out;
    EXPECT_EQ(R.Out, C.Out) << C.Args;
    if (*C.Signed)
      EXPECT_TRUE(PdfsigAccepts(Expand(C.Signed))) << C.Args;
    else
      EXPECT_FALSE(fs::exists(FDir + "/doc_signed.pdf")) << C.Args;
    EXPECT_FALSE(WorkingFilesLeft()) << C.Args;
  }
  const TResult Empty = Quillet(FDir + "/doc.pdf -KA alice", "emptyhome");
  EXPECT_EQ(Empty.Status, 1);
  EXPECT_EQ(
      Empty.Out,
      "No se encontraron certificados disponibles,\rpor favor retire la tarjeta e insertela nuevamente\n");
}

TEST_F(Classic, TempInputIsMovedBackOnEveryPath) {
  fs::copy_file(FDir + "/doc.pdf", FDir + "/TEMP");
  TResult R = Quillet(FDir + "/TEMP -KA alice");
  EXPECT_EQ(R.Status, 0) << R.Out;
  EXPECT_TRUE(PdfsigAccepts(FDir + "/TEMP_signed.pdf"));
  EXPECT_TRUE(fs::exists(FDir + "/TEMP"));
  EXPECT_FALSE(fs::exists(FDir + "/TEMP.pdf"));

  // A failed check still moves it back.
  R = Quillet(FDir + "/TEMP -KA nobody");
  EXPECT_EQ(R.Out, "No se encontro el alias\n");
  EXPECT_TRUE(fs::exists(FDir + "/TEMP"));
  EXPECT_FALSE(fs::exists(FDir + "/TEMP.pdf"));

  // A stale TEMP.pdf of an earlier call is never signed: the move fails and the run stops.
  fs::copy_file(FDir + "/doc.pdf", FDir + "/TEMP.pdf");
  const TBytes Stale = ReadFileBytes(FDir + "/TEMP.pdf");
  fs::remove(FDir + "/TEMP_signed.pdf");
  R = Quillet(FDir + "/TEMP -KA alice");
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Out.find("Cannot move"), std::string::npos) << R.Out;
  EXPECT_FALSE(fs::exists(FDir + "/TEMP_signed.pdf"));
  EXPECT_EQ(ReadFileBytes(FDir + "/TEMP.pdf"), Stale);
  EXPECT_TRUE(fs::exists(FDir + "/TEMP"));
}

TEST_F(Classic, FailuresWriteNothingAndLeaveNoWorkingFile) {
  // Encrypted (qpdf makes it), not a PDF, a missing source, an unwritable destination.
  const bool HaveQpdf =
      std::system(
          ("qpdf --encrypt u o 256 -- " + FDir + "/doc.pdf " + FDir + "/enc.pdf >/dev/null 2>&1").c_str()) ==
      0;
  std::ofstream(FDir + "/junk.pdf") << "not a pdf at all";
  fs::create_directories(FDir + "/ro");
  ::chmod((FDir + "/ro").c_str(), 0500);
  struct TCase {
    std::string Args, Out, Absent;
  } const Cases[] = {
      {FDir + "/enc.pdf -KA alice", "Cannot sign the encrypted document\n", FDir + "/enc_signed.pdf"},
      {FDir + "/junk.pdf -KA alice", "Fallo o cancelo el proceso de firmado\n", FDir + "/junk_signed.pdf"},
      {FDir + "/missing.pdf -KA alice", "Failed to create a temporary file\n", FDir + "/missing_signed.pdf"},
      {FDir + "/doc.pdf -D " + FDir + "/ro/out.pdf -KA alice", "Failed to save temporary file\n",
       FDir + "/ro/out.pdf"},
  };
  for (const TCase& C : Cases) {
    if (!HaveQpdf && C.Args.find("enc.pdf") != std::string::npos) continue;
    if (::geteuid() == 0 && C.Args.find("/ro/") != std::string::npos) continue;
    const TResult R = Quillet(C.Args);
    EXPECT_EQ(R.Status, 1) << C.Args;
    EXPECT_EQ(R.Out, C.Out) << C.Args;
    EXPECT_FALSE(fs::exists(C.Absent)) << C.Args;
    EXPECT_FALSE(WorkingFilesLeft()) << C.Args;
  }
  ::chmod((FDir + "/ro").c_str(), 0700);
}
