/*
 * Moves octets between callers and memory, borrowed spans or files behind one interface built on a
 * position. TStream makes its whole-block reads, writes and copies out of the virtual Read, Write
 * and Seek. TFileStream tracks the position itself and passes explicit offsets to the system; its
 * single buffer holds either cached file data or unwritten data, FBufferDirty tells which, and
 * work that bypasses the buffer has to flush it first. TAtomicFileWriter lays such a stream over a
 * temporary file, whose content gets the target's name in Commit, after the last write.
 */
#include "common/ZQStreams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ZQStrUtils.h"

namespace zq {

namespace {

constexpr size_t kFileBufferSize = 64 * 1024;

// A position past the end is allowed; a negative or overflowing one throws. From soEnd with size
// 100, offset -10 gives 90.
int64_t ResolveSeek(int64_t AOffset, TSeekOrigin AOrigin, int64_t ACurrent, int64_t ASize) {
  int64_t Base = AOrigin == TSeekOrigin::soBeginning ? 0 : AOrigin == TSeekOrigin::soCurrent ? ACurrent : ASize;
  int64_t Result;
  if (__builtin_add_overflow(Base, AOffset, &Result) || Result < 0)
    throw EOmStreamError("Invalid stream position");
  return Result;
}

} // namespace

// Measures by seeking to the end, then puts the position back where it was.
int64_t TStream::GetSize() {
  int64_t Position = Seek(0, TSeekOrigin::soCurrent);
  int64_t Size = Seek(0, TSeekOrigin::soEnd);
  Seek(Position, TSeekOrigin::soBeginning);
  return Size;
}

void TStream::ReadBuffer(void* ABuffer, size_t ACount) {
  // A zero count never reaches Read, so the buffer of an empty block may be null.
  if (ACount != 0 && Read(ABuffer, ACount) != ACount) throw EOmStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* ABuffer, size_t ACount) {
  if (ACount != 0 && Write(ABuffer, ACount) != ACount) throw EOmStreamError("Stream write error");
}

TBytes TStream::ReadBytes(size_t ACount) {
  int64_t Left = GetSize() - GetPosition();
  // Sized by what is left, so a large ACount does not allocate more than the stream can give. A
  // position past the end makes Left negative, which clamps to 0.
  TBytes Result(static_cast<size_t>(std::clamp<int64_t>(Left, 0, static_cast<int64_t>(ACount))));
  Result.resize(Read(Result.data(), Result.size()));
  return Result;
}

int64_t TStream::CopyFrom(TStream& ASource, int64_t ACount) {
  if (ACount < 0) throw EOmStreamError("Invalid copy count");
  if (ACount == 0) {
    ASource.SetPosition(0);
    ACount = ASource.GetSize();
  }
  // A copy runs in chunks of at most 1 MiB: 2.5 MiB takes three rounds. An empty source leaves the
  // count at 0 and the loop is skipped.
  TBytes Buffer(static_cast<size_t>(std::min<int64_t>(ACount, 1 << 20)));
  int64_t Left = ACount;
  while (Left > 0) {
    size_t Chunk = static_cast<size_t>(std::min<int64_t>(Left, static_cast<int64_t>(Buffer.size())));
    ASource.ReadBuffer(Buffer.data(), Chunk);
    WriteBuffer(Buffer.data(), Chunk);
    Left -= static_cast<int64_t>(Chunk);
  }
  return ACount;
}

// ---- TMemoryStream ----

size_t TMemoryStream::Read(void* ABuffer, size_t ACount) {
  // Seek may have put the position past the end; without this test the subtraction below would
  // wrap round.
  if (FPosition >= static_cast<int64_t>(FData.size())) return 0;
  size_t Count = std::min(ACount, FData.size() - static_cast<size_t>(FPosition));
  if (Count != 0) std::memcpy(ABuffer, FData.data() + FPosition, Count);
  FPosition += static_cast<int64_t>(Count);
  return Count;
}

size_t TMemoryStream::Write(const void* ABuffer, size_t ACount) {
  if (ACount == 0) return 0;
  size_t End = static_cast<size_t>(FPosition) + ACount;
  // Writing grows the array only as far as needed: with 4 octets held and the position at 10,
  // writing 2 makes it 12 long.
  if (End > FData.size()) FData.resize(End);
  std::memcpy(FData.data() + FPosition, ABuffer, ACount);
  FPosition = static_cast<int64_t>(End);
  return ACount;
}

int64_t TMemoryStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  FPosition = ResolveSeek(AOffset, AOrigin, FPosition, GetSize());
  return FPosition;
}

void TMemoryStream::SetSize(int64_t ASize) {
  if (ASize < 0) throw EOmStreamError("Invalid stream size");
  FData.resize(static_cast<size_t>(ASize));
  // Shrinking pulls the position back to the new end; growing leaves it alone.
  FPosition = std::min(FPosition, ASize);
}

TBytes TMemoryStream::TakeData() noexcept {
  TBytes Result = std::move(FData);
  // A moved-from container need not be empty, so it is cleared; the stream can then be filled
  // again from position 0.
  FData.clear();
  FPosition = 0;
  return Result;
}

void TMemoryStream::Clear() noexcept {
  FData.clear();
  FPosition = 0;
}

// ---- TSpanStream ----

size_t TSpanStream::Read(void* ABuffer, size_t ACount) {
  if (FPosition >= static_cast<int64_t>(FData.size())) return 0;
  size_t Count = std::min(ACount, FData.size() - static_cast<size_t>(FPosition));
  if (Count != 0) std::memcpy(ABuffer, FData.data() + FPosition, Count);
  FPosition += static_cast<int64_t>(Count);
  return Count;
}

size_t TSpanStream::Write(const void*, size_t) { throw EOmStreamError("Stream is read-only"); }

int64_t TSpanStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  FPosition = ResolveSeek(AOffset, AOrigin, FPosition, GetSize());
  return FPosition;
}

void TSpanStream::SetSize(int64_t) { throw EOmStreamError("Stream is read-only"); }

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& AFileName, TFileMode AMode) : FFileName(AFileName) {
  int Flags = O_CLOEXEC;
  switch (AMode) {
  case TFileMode::fmOpenRead: Flags |= O_RDONLY; break;
  case TFileMode::fmOpenReadWrite: Flags |= O_RDWR; break;
  case TFileMode::fmCreate: Flags |= O_RDWR | O_CREAT | O_TRUNC; break;
  }
  FHandle = ::open(AFileName.c_str(), Flags, 0666);
  if (FHandle < 0)
    throw EOmStreamError(errno, Format("Cannot open file \"%s\": %s", AFileName, std::strerror(errno)));
  struct stat St {};
  // The destructor does not run when a constructor throws, so each failure from here on closes the
  // descriptor itself, after saving errno, which close may change.
  if (::fstat(FHandle, &St) != 0) {
    int Error = errno;
    ::close(FHandle);
    throw EOmStreamError(Error, Format("Cannot open file \"%s\": %s", AFileName, std::strerror(Error)));
  }
  // Opening a directory for reading succeeds, so it has to be refused here.
  if (S_ISDIR(St.st_mode)) {
    ::close(FHandle);
    throw EOmStreamError(EISDIR, Format("Cannot open file \"%s\": %s", AFileName, std::strerror(EISDIR)));
  }
  FFileSize = St.st_size;
}

TFileStream::TFileStream(int ADescriptor, std::string AFileName)
    : FHandle(ADescriptor), FFileName(std::move(AFileName)) {
  struct stat St {};
  // On failure the descriptor stays open and still belongs to the caller, who must close it.
  if (::fstat(FHandle, &St) != 0) RaiseLastError("Cannot open file");
  FFileSize = St.st_size;
}

TFileStream::~TFileStream() {
  try {
    Flush();
  } catch (const EFerrotypeError&) {
    // Nothing can be reported from here; callers that care call Flush themselves.
  }
  ::close(FHandle);
}

void TFileStream::RaiseLastError(const char* AWhat) const {
  // Copied first, since building the message may change errno.
  int Error = errno;
  throw EOmStreamError(Error, Format("%s \"%s\": %s", AWhat, FFileName, std::strerror(Error)));
}

// Writes the pending octets at FBufferStart, not at FPosition, so a Seek since the last Write does
// no harm. pwrite may take only part of them, hence the loop. If it throws, the buffer stays dirty
// and a later Flush writes the same octets to the same offsets.
void TFileStream::Flush() {
  if (!FBufferDirty) return;
  size_t Done = 0;
  while (Done < FBufferLength) {
    ssize_t N = ::pwrite(FHandle, FBuffer.data() + Done, FBufferLength - Done,
                         static_cast<off_t>(FBufferStart + static_cast<int64_t>(Done)));
    if (N < 0) {
      if (errno == EINTR) continue;
      RaiseLastError("Cannot write file");
    }
    Done += static_cast<size_t>(N);
  }
  FBufferDirty = false;
  FBufferLength = 0;
}

int64_t TFileStream::AppendFile(const std::string& ASourceName) {
  Flush();
  FBufferLength = 0;
  int Source = ::open(ASourceName.c_str(), O_RDONLY | O_CLOEXEC);
  if (Source < 0)
    throw EOmStreamError(errno, Format("Cannot open file \"%s\": %s", ASourceName, std::strerror(errno)));
  // Closes the source on return and on a throw alike.
  struct TCloser {
    int Fd;
    ~TCloser() { ::close(Fd); }
  } Closer{Source};
  // Copying starts at the end of this file wherever FPosition stands.
  loff_t In = 0, Out = FFileSize;
  int64_t Total = 0;
  bool Kernel = true;
  TBytes Buffer;
  for (;;) {
    ssize_t N;
    if (Kernel) {
      N = ::copy_file_range(Source, &In, FHandle, &Out, size_t(1) << 30, 0);
      // These errors mean that the kernel cannot copy between the two files. The plain loop then
      // takes over at In and Out, so nothing already copied is copied twice.
      if (N < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        Kernel = false;
        continue;
      }
    } else {
      if (Buffer.empty()) Buffer.resize(size_t(1) << 20);
      N = ::pread(Source, Buffer.data(), Buffer.size(), In);
      if (N > 0) {
        // The whole block must be written before In and Out move on, as pwrite may write less than
        // asked.
        for (ssize_t Done = 0; Done < N;) {
          ssize_t W = ::pwrite(FHandle, Buffer.data() + Done, static_cast<size_t>(N - Done), Out + Done);
          if (W < 0) {
            if (errno == EINTR) continue;
            RaiseLastError("Cannot write file");
          }
          Done += W;
        }
        In += N;
        Out += N;
      }
    }
    if (N < 0) {
      if (errno == EINTR) continue;
      RaiseLastError("Cannot write file");
    }
    if (N == 0) break;
    Total += N;
  }
  FFileSize = Out;
  FPosition = Out;
  return Total;
}

void TFileStream::Sync() {
  // fsync knows nothing of FBuffer, so pending octets must reach the system first.
  Flush();
  if (::fsync(FHandle) != 0) RaiseLastError("Cannot write file");
}

// Overwrites the buffer, so pending writes must be flushed before the call. A length of 0
// afterwards means the end of the file.
void TFileStream::FillBuffer() {
  if (FBuffer.empty()) FBuffer.resize(kFileBufferSize);
  FBufferStart = FPosition;
  FBufferLength = 0;
  for (;;) {
    ssize_t N = ::pread(FHandle, FBuffer.data(), FBuffer.size(), static_cast<off_t>(FPosition));
    if (N < 0) {
      if (errno == EINTR) continue;
      RaiseLastError("Cannot read file");
    }
    FBufferLength = static_cast<size_t>(N);
    return;
  }
}

size_t TFileStream::Read(void* ABuffer, size_t ACount) {
  // Pending writes must be in the file before pread can see them. Clean cached data survives this
  // call and is used below.
  Flush();
  auto* Out = static_cast<uint8_t*>(ABuffer);
  size_t Done = 0;
  while (Done < ACount) {
    // The buffer covers the file from FBufferStart for FBufferLength octets: with start 65536 and
    // position 65600, copying begins at offset 64.
    if (FPosition >= FBufferStart && FPosition < FBufferStart + static_cast<int64_t>(FBufferLength)) {
      size_t Offset = static_cast<size_t>(FPosition - FBufferStart);
      size_t Count = std::min(ACount - Done, FBufferLength - Offset);
      std::memcpy(Out + Done, FBuffer.data() + Offset, Count);
      Done += Count;
      FPosition += static_cast<int64_t>(Count);
      continue;
    }
    if (ACount - Done >= kFileBufferSize) {
      // Large reads bypass the buffer.
      ssize_t N = ::pread(FHandle, Out + Done, ACount - Done, static_cast<off_t>(FPosition));
      if (N < 0) {
        if (errno == EINTR) continue;
        RaiseLastError("Cannot read file");
      }
      if (N == 0) break;
      Done += static_cast<size_t>(N);
      FPosition += N;
      continue;
    }
    FillBuffer();
    if (FBufferLength == 0) break;
  }
  return Done;
}

size_t TFileStream::Write(const void* ABuffer, size_t ACount) {
  if (ACount == 0) return 0;
  const auto* In = static_cast<const uint8_t*>(ABuffer);
  // True only when the new octets directly follow the unwritten ones, so that one pwrite can later
  // write both.
  bool Appends = FBufferDirty && FPosition == FBufferStart + static_cast<int64_t>(FBufferLength);
  if (!Appends) {
    Flush();
    FBufferLength = 0; // drop cached read data: it may overlap what we write
  }
  // With 60000 octets pending and 10000 more to come, the sum passes 65536: the 60000 are written
  // and the 10000 start a new buffer at FPosition.
  if (FBufferDirty && FBufferLength + ACount > kFileBufferSize) Flush();
  // Nothing is pending here any more, as a block this large added to any pending octet has forced
  // the flush above.
  if (ACount >= kFileBufferSize) {
    size_t Done = 0;
    while (Done < ACount) {
      ssize_t N = ::pwrite(FHandle, In + Done, ACount - Done, static_cast<off_t>(FPosition));
      if (N < 0) {
        if (errno == EINTR) continue;
        RaiseLastError("Cannot write file");
      }
      Done += static_cast<size_t>(N);
      FPosition += N;
    }
  } else {
    if (FBuffer.empty()) FBuffer.resize(kFileBufferSize);
    if (!FBufferDirty) {
      FBufferStart = FPosition;
      FBufferLength = 0;
      FBufferDirty = true;
    }
    std::memcpy(FBuffer.data() + FBufferLength, In, ACount);
    FBufferLength += ACount;
    FPosition += static_cast<int64_t>(ACount);
  }
  // Overwriting inside the file leaves its size alone. Octets still in the buffer are counted too,
  // so seeking from the end works before a flush.
  FFileSize = std::max(FFileSize, FPosition);
  return ACount;
}

int64_t TFileStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  FPosition = ResolveSeek(AOffset, AOrigin, FPosition, FFileSize);
  return FPosition;
}

int64_t TFileStream::GetSize() { return FFileSize; }

void TFileStream::SetSize(int64_t ASize) {
  if (ASize < 0) throw EOmStreamError("Invalid stream size");
  // Octets left pending would be written after the cut and could lengthen the file again. Cached
  // data is dropped next, since it may lie beyond the new end.
  Flush();
  FBufferLength = 0;
  if (::ftruncate(FHandle, static_cast<off_t>(ASize)) != 0) RaiseLastError("Cannot resize file");
  FFileSize = ASize;
  FPosition = std::min(FPosition, ASize);
}

// ---- TAtomicFileWriter ----

TAtomicFileWriter::TAtomicFileWriter(std::string ATargetName) : FTargetName(std::move(ATargetName)) {
  const std::string Dir = ExtractFilePath(FTargetName);
  // An unnamed file in the target's directory (same file system, so Commit can link it there).
  int Fd = ::open(Dir.empty() ? "." : Dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (Fd >= 0) {
    FUnnamed = true;
  } else {
    // File systems without O_TMPFILE: a named file, removed by the destructor.
    std::string Template = Dir + "." + ExtractFileName(FTargetName) + ".XXXXXX";
    // Replaces the six X with characters that make the name unique and creates the file with mode
    // 0600.
    Fd = ::mkostemp(Template.data(), O_CLOEXEC);
    if (Fd < 0)
      throw EOmStreamError(errno, Format("Cannot create file \"%s\": %s", FTargetName, std::strerror(errno)));
    FTempName = Template;
  }
  // A stream that fails to take over the descriptor leaves it open, and this object's destructor
  // will not run, so both descriptor and name are cleaned up here.
  try {
    FStream = std::make_unique<TFileStream>(Fd, FUnnamed ? FTargetName : FTempName);
  } catch (...) {
    ::close(Fd);
    if (!FUnnamed) ::unlink(FTempName.c_str());
    throw;
  }
}

TAtomicFileWriter::~TAtomicFileWriter() {
  if (!FCommitted) {
    // Closing is enough to make an unnamed file vanish; a named one must also be unlinked.
    FStream.reset();
    if (!FTempName.empty()) ::unlink(FTempName.c_str());
  }
}

namespace {

// Gives the open unnamed file ADescriptor the name AName; false with errno when AName exists or
// the link fails.
bool LinkUnnamed(int ADescriptor, const std::string& AName) {
  // AT_SYMLINK_FOLLOW makes linkat follow this /proc entry to the open file itself. linkat never
  // replaces an existing name but fails with EEXIST, which Commit relies on.
  const std::string Self = "/proc/self/fd/" + std::to_string(ADescriptor);
  if (::linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, AName.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  // Without /proc mounted (AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH).
  return ::linkat(ADescriptor, "", AT_FDCWD, AName.c_str(), AT_EMPTY_PATH) == 0;
}

} // namespace

// Flushes the data before the file gets its final name. If a step throws, FCommitted stays false
// and the destructor discards the temporary file. After success the stream is gone, so GetStream
// must not be used again.
void TAtomicFileWriter::Commit(int AMode, bool ASync) {
  if (ASync)
    FStream->Sync();
  else
    FStream->Flush();
  if (AMode < 0) {
    // umask returns the mask only while setting one, so it is set and put straight back. A mask of
    // 022 gives mode 0644.
    mode_t Mask = ::umask(0);
    ::umask(Mask);
    AMode = static_cast<int>(0666 & ~Mask);
  }
  // Reports errno as it stands, so nothing that may change it can come between the failed call and
  // Fail.
  auto Fail = [this] {
    throw EOmStreamError(errno, Format("Cannot write file \"%s\": %s", FTargetName, std::strerror(errno)));
  };
  // Done before the file is linked or renamed, so the target never appears with the temporary
  // mode.
  if (::fchmod(FStream->GetHandle(), static_cast<mode_t>(AMode)) != 0) Fail();
  if (FUnnamed) {
    // A new target is the file's first name; an existing one is replaced by a rename from a
    // name beside it, which lives only between the two calls.
    if (!LinkUnnamed(FStream->GetHandle(), FTargetName)) {
      if (errno != EEXIST) Fail();
      // For "out/a.pdf" in process 4321 the first name tried is "out/.a.pdf.4321.0"; the last
      // number rises while names are taken.
      const std::string Base = ExtractFilePath(FTargetName) + "." + ExtractFileName(FTargetName) + ".";
      for (int Attempt = 0;; ++Attempt) {
        FTempName = Base + std::to_string(::getpid()) + "." + std::to_string(Attempt);
        if (LinkUnnamed(FStream->GetHandle(), FTempName)) break;
        if (errno != EEXIST || Attempt == 100) {
          // The name may belong to another file, so it is forgotten before the destructor could
          // unlink it.
          FTempName.clear();
          Fail();
        }
      }
      if (::rename(FTempName.c_str(), FTargetName.c_str()) != 0) {
        // unlink may change errno, so the reason rename failed is kept and restored for Fail.
        const int Error = errno;
        ::unlink(FTempName.c_str());
        FTempName.clear();
        errno = Error;
        Fail();
      }
    }
  } else if (::rename(FTempName.c_str(), FTargetName.c_str()) != 0) {
    Fail();
  }
  FCommitted = true;
  FStream.reset();
}

TBytes ReadFileBytes(const std::string& AFileName) {
  TFileStream Stream(AFileName, TFileMode::fmOpenRead);
  TBytes Data(static_cast<size_t>(Stream.GetSize()));
  // Throws if the file has become shorter since its size was taken.
  Stream.ReadBuffer(Data.data(), Data.size());
  return Data;
}

void WriteFileBytes(const std::string& AFileName, TByteSpan AData) {
  TFileStream Stream(AFileName, TFileMode::fmCreate);
  Stream.WriteBuffer(AData);
  // Called here so that a write error throws; the destructor would swallow it. The target was
  // truncated on opening, so a failure can leave it partly written.
  Stream.Flush();
}

} // namespace zq
