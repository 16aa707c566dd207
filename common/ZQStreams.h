#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/ZQUtils.h"

namespace zq {

ZQ_DECLARE_ERROR(EOmStreamError, EFerrotypeError);

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// Random-access byte stream with 64-bit positions. Read and Write move the position and return
// how many octets they moved (Read returns fewer only at the end); the *Buffer forms throw
// EOmStreamError when they cannot move them all.
class TStream {
public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual size_t Read(void* ABuffer, size_t ACount) = 0;
  virtual size_t Write(const void* ABuffer, size_t ACount) = 0;
  virtual int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) = 0;
  virtual int64_t GetSize();
  virtual void SetSize(int64_t ASize) = 0;

  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t APosition) { Seek(APosition, TSeekOrigin::soBeginning); }

  void ReadBuffer(void* ABuffer, size_t ACount);
  void WriteBuffer(const void* ABuffer, size_t ACount);
  void WriteBuffer(TByteSpan ABytes) { WriteBuffer(ABytes.data(), ABytes.size()); }
  void WriteString(std::string_view AText) { WriteBuffer(AText.data(), AText.size()); }
  // Reads up to ACount octets (fewer at the end of the stream).
  TBytes ReadBytes(size_t ACount);

  // Copies ACount octets from ASource's position; ACount 0 copies the whole source from its
  // beginning. Returns the count copied; throws when the source ends early.
  int64_t CopyFrom(TStream& ASource, int64_t ACount);
};

// Growable in-memory stream over a byte array.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(TBytes AData) : FData(std::move(AData)) {}

  size_t Read(void* ABuffer, size_t ACount) override;
  size_t Write(const void* ABuffer, size_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t ASize) override;

  const TBytes& GetData() const noexcept { return FData; }
  TBytes TakeData() noexcept;
  void Clear() noexcept;

private:
  TBytes FData;
  int64_t FPosition = 0;
};

// Read-only stream over octets owned by someone else, who must keep them alive.
class TSpanStream : public TStream {
public:
  explicit TSpanStream(TByteSpan AData) noexcept : FData(AData) {}

  size_t Read(void* ABuffer, size_t ACount) override;
  size_t Write(const void* ABuffer, size_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t ASize) override;

private:
  TByteSpan FData;
  int64_t FPosition = 0;
};

enum class TFileMode {
  fmOpenRead,      // existing file, read only
  fmOpenReadWrite, // existing file, read and write
  fmCreate,        // create or truncate, read and write
};

// POSIX file stream. Reads and writes go through one 64 KiB buffer, so parsers that read a
// token at a time and writers that emit small pieces make few system calls. Call Flush to see
// write errors; the destructor flushes but cannot report them.
class TFileStream : public TStream {
public:
  TFileStream(const std::string& AFileName, TFileMode AMode);
  // Takes ownership of an open descriptor (as made by mkstemp).
  TFileStream(int ADescriptor, std::string AFileName);
  ~TFileStream() override;

  size_t Read(void* ABuffer, size_t ACount) override;
  size_t Write(const void* ABuffer, size_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  int64_t GetSize() override;
  void SetSize(int64_t ASize) override;

  void Flush();
  // Appends the whole content of another file at the end of this one, in the kernel where the
  // system allows (copy_file_range), and leaves the position at the new end. Returns the count.
  int64_t AppendFile(const std::string& ASourceName);
  // Flushes and asks the system to put the data on disk.
  void Sync();
  const std::string& GetFileName() const noexcept { return FFileName; }
  int GetHandle() const noexcept { return FHandle; }

private:
  [[noreturn]] void RaiseLastError(const char* AWhat) const;
  void FillBuffer();

  int FHandle = -1;
  std::string FFileName;
  int64_t FPosition = 0;
  int64_t FFileSize = 0;     // size on disk, kept in step with our own writes
  TBytes FBuffer;
  int64_t FBufferStart = 0;  // file offset of FBuffer[0]
  size_t FBufferLength = 0;  // valid octets in FBuffer
  bool FBufferDirty = false; // FBuffer holds octets not yet written
};

// Writes a file completely or not at all: the data goes to a temporary file beside the target
// (mode 0600 until committed), which Commit syncs and renames over the target. Where the file
// system allows, the temporary file has no name until Commit (O_TMPFILE), so no way out of the
// process, a crash or a kill included, leaves it behind; elsewhere it is named and destroying the
// writer without committing removes it.
class TAtomicFileWriter {
public:
  explicit TAtomicFileWriter(std::string ATargetName);
  ~TAtomicFileWriter();
  TAtomicFileWriter(const TAtomicFileWriter&) = delete;
  TAtomicFileWriter& operator=(const TAtomicFileWriter&) = delete;

  TFileStream& GetStream() { return *FStream; }
  // AMode is applied to the file before it is renamed (default: 0666 minus the umask). ASync
  // false skips the fsync before the rename: the result is still all or nothing for readers and
  // after a crash of the process, but not necessarily after a power loss.
  void Commit(int AMode = -1, bool ASync = true);

private:
  std::string FTargetName;
  std::string FTempName;
  std::unique_ptr<TFileStream> FStream;
  // The temporary file is unnamed (FTempName is then empty until Commit).
  bool FUnnamed = false;
  bool FCommitted = false;
};

TBytes ReadFileBytes(const std::string& AFileName);
void WriteFileBytes(const std::string& AFileName, TByteSpan AData);

} // namespace zq
