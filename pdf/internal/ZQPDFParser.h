#pragma once

// The engine's buffered reader and tokenizer; private to pdf/.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "pdf/ZQPDFCore.h"

namespace zq {

// Reads a TStream through a window of its own, so the tokenizer costs no virtual call or system
// call per byte. Positions are absolute and 64-bit.
class TOmPDFFile::TInput {
public:
  explicit TInput(TStream* AStream) : FStream(AStream) {}
  void Reset(TStream* AStream) {
    FStream = AStream;
    Invalidate();
  }
  void Invalidate() {
    FWinStart = Pos();
    FLen = FIdx = 0;
    FSize = -1;
    EndStreamScan = {};
  }
  // The last search for a closing "endstream endobj": [From, To) was searched and Match is the
  // first hit in it (-1 for none). A rebuild meets many "stream" keywords whose searches cover
  // the same tail of the file; this keeps it linear.
  struct TEndStreamScan {
    int64_t From = -1, To = -1, Match = -1;
  } EndStreamScan;
  // The window of that search, kept between searches: a rebuild searches once per stream.
  TBytes ScanBuffer;
  int64_t Size() {
    if (FSize < 0) FSize = FStream ? FStream->GetSize() : 0;
    return FSize;
  }
  int64_t Pos() const noexcept { return FWinStart + static_cast<int64_t>(FIdx); }
  void Seek(int64_t APos) {
    if (APos < 0) APos = 0;
    if (APos >= FWinStart && APos <= FWinStart + static_cast<int64_t>(FLen)) {
      FIdx = static_cast<size_t>(APos - FWinStart);
      return;
    }
    FWinStart = APos;
    FLen = FIdx = 0;
  }
  // The next byte, or -1 at the end.
  int Get() {
    if (FIdx < FLen) return FBuf[FIdx++];
    if (!Fill()) return -1;
    return FBuf[FIdx++];
  }
  int Peek() {
    if (FIdx < FLen) return FBuf[FIdx];
    if (!Fill()) return -1;
    return FBuf[FIdx];
  }
  bool AtEnd() { return Peek() < 0; }
  // Steps over the bytes for which APred holds, handing them to ASink(const uint8_t*, size_t)
  // a window's stretch at a time; returns the byte that stops the run (left unread), or -1 at
  // the end. The tokenizer's runs of spaces, names and numbers go through here rather than
  // byte by byte.
  template <class TPred, class TSink> int SkipWhile(TPred APred, TSink ASink) {
    for (;;) {
      if (FIdx >= FLen && !Fill()) return -1;
      const uint8_t* const Begin = FBuf.data() + FIdx;
      const uint8_t* const End = FBuf.data() + FLen;
      const uint8_t* P = Begin;
      while (P != End && APred(*P)) ++P;
      const auto Count = static_cast<size_t>(P - Begin);
      if (Count) ASink(Begin, Count);
      FIdx += Count;
      if (P != End) return *P;
    }
  }
  template <class TPred> int SkipWhile(TPred APred) {
    return SkipWhile(APred, [](const uint8_t*, size_t) {});
  }
  // Reads up to ACount bytes at APos without moving the reading position.
  size_t ReadAt(int64_t APos, uint8_t* AOut, size_t ACount) {
    if (!FStream || APos < 0) return 0;
    int64_t Saved = Pos();
    size_t Done = 0;
    Seek(APos);
    while (Done < ACount) {
      if (FIdx >= FLen && !Fill()) break;
      size_t N = std::min(ACount - Done, FLen - FIdx);
      std::memcpy(AOut + Done, FBuf.data() + FIdx, N);
      FIdx += N;
      Done += N;
    }
    Seek(Saved);
    return Done;
  }
  TStream* Stream() const noexcept { return FStream; }

private:
  bool Fill() {
    if (!FStream) return false;
    int64_t P = Pos();
    if (FBuf.empty()) FBuf.resize(kWindow);
    FStream->Seek(P, TSeekOrigin::soBeginning);
    FWinStart = P;
    FIdx = 0;
    FLen = FStream->Read(FBuf.data(), FBuf.size());
    return FLen > 0;
  }
  static constexpr size_t kWindow = 64 * 1024;
  TStream* FStream;
  TBytes FBuf;
  int64_t FWinStart = 0;
  size_t FLen = 0;
  size_t FIdx = 0;
  int64_t FSize = -1;
};

// Turns bytes into objects of the model.
class TOmPDFParser {
public:
  TOmPDFParser(TOmPDFFile& AFile, TOmPDFFile::TInput& AInput, bool AInObjectStream = false)
      : FFile(AFile), FIn(AInput), FInObjectStream(AInObjectStream) {}

  // One object or keyword at the reading position; null at the end of the data. Throws
  // EOmPDFParseError when the data is broken.
  TOmPDFObject* Read1Obj() {
    ClearError();
    return Checked(Read1Obj(0));
  }
  // As Read1Obj, but a broken object gives null and its error code instead of an exception.
  TOmPDFObject* TryRead1Obj(int& AErrorCode) {
    ClearError();
    TOmPDFObject* Obj = Read1Obj(0);
    AErrorCode = FErrorCode;
    return Failed() ? nullptr : Obj;
  }
  // The content of an indirect object, where a whole reference "n g R" counts as one value.
  TOmPDFObject* ReadValue() {
    ClearError();
    return Checked(ParseValue());
  }
  // For the rebuild: steps over the token at the reading position when it cannot begin what a
  // rebuild looks for (a number, a comment, "obj", "xref" or "trailer") and returns true; a
  // keyword stepped over is then LastKeyword. Makes no objects.
  bool SkipStrayToken();
  // A token of plain decimal digits (at most 18) is read and its value given, without making an
  // object; anything else is left unread and false returned.
  bool TryReadPlainInteger(int64_t& AValue);
  // For the rebuild: records every object this parser makes into ALog, and resolves no
  // indirect Length (the table being rebuilt cannot be trusted to find it; the end of the data
  // is searched for instead), so that the objects of a failed parse are exactly those logged.
  void LogObjects(TOmPDFFile::TMadeLog* ALog) noexcept { FMadeLog = ALog; }
  // Skips spaces and returns the run of regular bytes that follows (a keyword or number).
  std::string ReadToken();
  TSpace ReadSpaces();
  void SkipSpaces();
  // The keyword whose reading failed with "Unexpected character", for the rebuild.
  const std::string& LastKeyword() const noexcept { return FLastKeyword; }

  static bool IsIntNumber(TOmPDFObject* AObj);

private:
  // Failures inside the tokenizer are recorded, not thrown: a rebuild meets one per broken
  // object, and unwinding for each would cost more than the scan. The first failure stands;
  // every reading function returns null (or false) once it is set.
  bool Failed() const noexcept { return FErrorCode != 0; }
  void ClearError() noexcept { FErrorCode = 0; }
  std::nullptr_t Fail(int ACode, const char* AMessage, int64_t APos = -1) {
    if (!FErrorCode) {
      FErrorCode = ACode;
      FErrorMessage = AMessage;
      FErrorPos = APos;
    }
    return nullptr;
  }
  std::nullptr_t FailBadObject();
  std::nullptr_t FailEOF();
  TOmPDFObject* Checked(TOmPDFObject* AObj) const;
  TOmPDFObject* Read1Obj(int ADepth);
  TOmPDFObject* ParseValue();
  template <class T> T* Make(int64_t AStart) {
    T* Obj = FFile.New<T>();
    Obj->FOrigOffset = AStart;
    if (FMadeLog) FMadeLog->emplace_back(Obj->FOwnIndex, Obj);
    return Obj;
  }
  int Need();
  TBytes ReadRegularRun(uint8_t AFirst);
  void AppendRegularRun(std::string& AOut);
  TOmPDFObject* ReadLiteralString(int64_t AStart);
  TOmPDFObject* ReadHexString(int64_t AStart);
  bool ReadObjs(TOmPDFArray& AContainer, bool ADictMode, int ADepth);
  TOmPDFObject* ReadContainer(TOmPDFArray* AContainer, bool ADictMode, int ADepth);
  TOmPDFObject* ReadIndirect(int64_t AStart, int ADepth);
  TOmPDFStream* ReadStream(TOmPDFDictionary& ADict);
  TOmPDFObject* ReadXref(int64_t AStart, bool AWithTable, int ADepth);
  int64_t SearchForEndStream(int64_t AUpper, int64_t ALower, int64_t ABase);
  // The first "endstream" followed by "endobj" that starts at or after AFrom and ends by ATo.
  int64_t ScanForEndStream(int64_t AFrom, int64_t ATo);
  bool LooksLikeObjectEnd();

  // Marks the reading of a value (an object's content or a trailer) for its duration.
  struct TValueScope {
    explicit TValueScope(bool& AFlag) : FFlag(AFlag), FSaved(AFlag) { FFlag = true; }
    ~TValueScope() { FFlag = FSaved; }
    TValueScope(const TValueScope&) = delete;
    TValueScope& operator=(const TValueScope&) = delete;
    bool& FFlag;
    bool FSaved;
  };

  TOmPDFFile& FFile;
  TOmPDFFile::TInput& FIn;
  bool FInObjectStream;
  bool FInValue = false;
  std::string FLastKeyword;
  int FErrorCode = 0;
  const char* FErrorMessage = "";
  int64_t FErrorPos = -1;
  TOmPDFFile::TMadeLog* FMadeLog = nullptr;
};

// Decodes a stream's raw content for the reader: FlateDecode (optionally with PNG predictors),
// other filters raw. Throws EOmPDFError 0xB001C on inflate errors.
TBytes DecodeStreamContent(TOmPDFStream& AStream, bool AApplyPredictor);

} // namespace zq
