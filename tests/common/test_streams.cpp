/*
 * Drives the file, memory and atomic-writer streams and checks what they leave in memory and on
 * disk. The memory stream acts as the reference for the file stream: both receive the same calls
 * and must agree after each one. The atomic writer is judged from outside, by reading the target
 * back and counting the entries of its directory. Tests that create files work below one directory
 * named after the process id, so they keep apart through distinct file and subdirectory names.
 */
#include "common/ZQStreams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

using namespace zq;
namespace fs = std::filesystem;

namespace {

// Can be called repeatedly: create_directories accepts a directory that is already there. Since
// the tests share it, those that count entries first make a subdirectory of their own.
fs::path TempDir() {
  fs::path Dir = fs::temp_directory_path() / ("zqtest_" + std::to_string(::getpid()));
  fs::create_directories(Dir);
  return Dir;
}

} // namespace

// The buffered file stream must behave exactly like the memory stream under any interleaving of
// seeks, reads and writes of every size.
TEST(FileStream, MatchesMemoryStreamUnderRandomOperations) {
  std::string Name = (TempDir() / "random.bin").string();
  TFileStream File(Name, TFileMode::fmCreate);
  TMemoryStream Memory;
  // The fixed seed replays the same operations on each run, so a failing step number can be
  // reproduced.
  std::mt19937 Rng(12345);
  for (int Step = 0; Step < 3000; ++Step) {
    int Op = static_cast<int>(Rng() % 3);
    if (Op == 0) {
      // Positions reach up to 99 bytes past the end. The added 100 also keeps the divisor above
      // zero while the stream is empty.
      int64_t Pos = static_cast<int64_t>(Rng() % static_cast<uint32_t>(Memory.GetSize() + 100));
      ASSERT_EQ(File.Seek(Pos, TSeekOrigin::soBeginning), Memory.Seek(Pos, TSeekOrigin::soBeginning));
    } else if (Op == 1) {
      // About one write in eight has 70000 to 139999 bytes, the others 0 to 299, so empty writes
      // occur too.
      size_t Count = Rng() % 8 == 0 ? 70000 + Rng() % 70000 : Rng() % 300;
      TBytes Data(Count);
      for (auto& B : Data) B = static_cast<uint8_t>(Rng());
      // Writing past the end leaves a gap; both streams must zero-fill it.
      ASSERT_EQ(File.Write(Data.data(), Count), Memory.Write(Data.data(), Count));
    } else {
      size_t Count = Rng() % 8 == 0 ? 70000 + Rng() % 70000 : Rng() % 300;
      TBytes A(Count), B(Count);
      size_t NA = File.Read(A.data(), Count);
      size_t NB = Memory.Read(B.data(), Count);
      ASSERT_EQ(NA, NB) << "step " << Step;
      // A read near the end delivers fewer bytes than asked, so both buffers are cut to what
      // arrived before they are compared.
      A.resize(NA);
      B.resize(NB);
      ASSERT_EQ(A, B) << "step " << Step;
    }
    ASSERT_EQ(File.GetSize(), Memory.GetSize());
    ASSERT_EQ(File.GetPosition(), Memory.GetPosition());
  }
  // The file is read back by name while File is still open, so buffered bytes have to reach it
  // first.
  File.Flush();
  EXPECT_EQ(ReadFileBytes(Name), Memory.GetData());
}

TEST(FileStream, ErrorsNameTheFile) {
  try {
    TFileStream S("/nonexistent/dir/x.pdf", TFileMode::fmOpenRead);
    FAIL();
  } catch (const EOmStreamError& E) {
    EXPECT_NE(std::string(E.what()).find("/nonexistent/dir/x.pdf"), std::string::npos);
  }
  // A plain read-only open of a directory succeeds on Linux, yet the constructor is expected to
  // refuse it.
  EXPECT_THROW(TFileStream(TempDir().string(), TFileMode::fmOpenRead), EOmStreamError);
}

TEST(Stream, CopyFromAndShortReads) {
  TMemoryStream Source(BytesOf("0123456789"));
  TMemoryStream Dest;
  Source.SetPosition(3);
  EXPECT_EQ(Dest.CopyFrom(Source, 4), 4);
  EXPECT_EQ(StringOf(Dest.GetData()), "3456");
  EXPECT_EQ(Dest.CopyFrom(Source, 0), 10); // whole source from its start
  EXPECT_EQ(StringOf(Dest.GetData()), "34560123456789");
  Source.SetPosition(8);
  // At position 8 two of the ten bytes are left; asking for five must throw rather than copy
  // short.
  EXPECT_THROW(Dest.CopyFrom(Source, 5), EOmStreamError);
  EXPECT_THROW(Source.Seek(-1, TSeekOrigin::soBeginning), EOmStreamError);
}

// A process that dies while writing (a crash, a kill) leaves neither the target changed nor a
// temporary file beside it.
TEST(AtomicFileWriter, NothingLeftByADeadProcess) {
  fs::path Dir = TempDir() / "atomic-crash";
  fs::create_directories(Dir);
  // O_TMPFILE takes a directory and creates a file without a name, so closing the probe leaves no
  // entry behind.
  const int Probe = ::open(Dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (Probe < 0) GTEST_SKIP() << "no O_TMPFILE on " << Dir << ": the writer names its file there";
  ::close(Probe);
  const std::string Target = (Dir / "out.pdf").string();
  WriteFileBytes(Target, BytesOf("old"));
  for (const int Signal : {SIGSEGV, SIGKILL}) {
    SCOPED_TRACE(Signal);
    const pid_t Child = ::fork();
    if (Child == 0) {
      TAtomicFileWriter W(Target);
      W.GetStream().WriteString(std::string(100000, 'x'));
      // Hands the data to the file before the process dies. Restoring the default action then lets
      // the signal itself end the child, even if the parent had installed a handler.
      W.GetStream().Flush();
      ::signal(Signal, SIG_DFL);
      ::raise(Signal);
      ::_exit(0);
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFSIGNALED(Status));
    EXPECT_EQ(StringOf(ReadFileBytes(Target)), "old");
    // One entry means out.pdf alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir), fs::directory_iterator()), 1);
  }
  // A new target gets the file's first name; an existing one is replaced.
  const std::string Fresh = (Dir / "fresh.pdf").string();
  for (const std::string& Name : {Fresh, Target}) {
    TAtomicFileWriter W(Name);
    W.GetStream().WriteString("new");
    W.Commit(0600, false);
    EXPECT_EQ(StringOf(ReadFileBytes(Name)), "new");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir), fs::directory_iterator()), 2);
}

TEST(AtomicFileWriter, WritesAllOrNothing) {
  fs::path Dir = TempDir() / "atomic";
  fs::create_directories(Dir);
  std::string Target = (Dir / "out.pdf").string();
  WriteFileBytes(Target, BytesOf("old"));
  {
    TAtomicFileWriter W(Target);
    W.GetStream().WriteString("half written");
    // Abandoned: the target keeps its old content and no temporary file remains.
  }
  EXPECT_EQ(StringOf(ReadFileBytes(Target)), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir), fs::directory_iterator()), 1);
  {
    TAtomicFileWriter W(Target);
    W.GetStream().WriteString("new");
    W.Commit(0644);
  }
  EXPECT_EQ(StringOf(ReadFileBytes(Target)), "new");
  // 0644 as single bits: 6 is read and write for the owner, each 4 is read for group and others.
  EXPECT_EQ(fs::status(Target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir), fs::directory_iterator()), 1);
}
