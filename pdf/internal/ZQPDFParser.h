#pragma once

// The engine's buffered reader and tokenizer; private to pdf/.

#include <algorithm>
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
  }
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

  // One object or keyword at the reading position; null at the end of the data.
  TOmPDFObject* Read1Obj() { return Read1Obj(0); }
  // The content of an indirect object, where a whole reference "n g R" counts as one value.
  TOmPDFObject* ReadValue();
  // Skips spaces and returns the run of regular bytes that follows (a keyword or number).
  std::string ReadToken();
  TSpace ReadSpaces();
  void SkipSpaces();
  // The keyword whose reading failed with "Unexpected character", for the rebuild.
  const std::string& LastKeyword() const noexcept { return FLastKeyword; }

  static bool IsIntNumber(TOmPDFObject* AObj);

private:
  TOmPDFObject* Read1Obj(int ADepth);
  template <class T> T* Make(int64_t AStart) {
    T* Obj = FFile.New<T>();
    Obj->FOrigOffset = AStart;
    return Obj;
  }
  int Need();
  TBytes ReadRegularRun(uint8_t AFirst);
  TOmPDFObject* ReadLiteralString(int64_t AStart);
  TOmPDFObject* ReadHexString(int64_t AStart);
  void ReadObjs(TOmPDFArray& AContainer, bool ADictMode, int ADepth);
  TOmPDFObject* ReadContainer(TOmPDFArray* AContainer, bool ADictMode, int ADepth);
  TOmPDFObject* ReadIndirect(int64_t AStart, int ADepth);
  TOmPDFStream* ReadStream(TOmPDFDictionary& ADict);
  TOmPDFObject* ReadXref(int64_t AStart, bool AWithTable, int ADepth);
  int64_t SearchForEndStream(int64_t AUpper, int64_t ALower, int64_t ABase);
  bool LooksLikeObjectEnd();

  TOmPDFFile& FFile;
  TOmPDFFile::TInput& FIn;
  bool FInObjectStream;
  std::string FLastKeyword;
};

// Decodes a stream's raw content for the reader: FlateDecode (optionally with PNG predictors),
// other filters raw. Throws EOmPDFError 0xB001C on inflate errors.
TBytes DecodeStreamContent(TOmPDFStream& AStream, bool AApplyPredictor);

} // namespace zq
