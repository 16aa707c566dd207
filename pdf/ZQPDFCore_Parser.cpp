// The tokenizer: bytes to objects, tolerant of the deviations real files show (ISO 32000-1 §7.2,
// §7.3, §7.5).
#include "pdf/ZQPDFCore.h"

#include "common/ZQStrUtils.h"
#include "pdf/internal/ZQPDFParser.h"

namespace zq {

namespace {

// Takes an int because Peek and Get answer a negative value at the end of the data, which
// therefore counts as the end of a keyword, just like a space or a delimiter.
bool IsKeywordByte(int B) { return B >= 0 && !cndSpsDelims(static_cast<uint8_t>(B)); }
// Byte classes for TInput::SkipWhile, as function objects so that its loop inlines them.
constexpr auto IsRegular = [](uint8_t B) noexcept { return internal::kPDFCharClasses.Cls[B] == 0; };
// Bit 0 of a byte's class marks white space, and class 0 is a regular byte, so the two tests can
// never both hold.
constexpr auto IsSpace = [](uint8_t B) noexcept { return (internal::kPDFCharClasses.Cls[B] & 1) != 0; };
constexpr auto IsDigit = [](uint8_t B) noexcept { return B >= '0' && B <= '9'; };

} // namespace

// The nullptr_t result converts to whatever pointer type the caller returns, so a failure can be
// recorded and passed up in one statement. Callers that return bool call it and then return false
// themselves.
std::nullptr_t TOmPDFParser::FailBadObject() { return Fail(ZQ_PDF_ERROR_BAD_OBJECT, "Bad object"); }

std::nullptr_t TOmPDFParser::FailEOF() { return Fail(ZQ_PDF_ERROR_UNEXPECTED_EOF, "Unexpected EOF"); }

// Parsing methods record a failure and return null; this turns the recorded failure into an
// exception. A negative FErrorPos means no position is known, and a larger one is capped because
// the exception takes an int.
TOmPDFObject* TOmPDFParser::Checked(TOmPDFObject* AObj) const {
  if (!Failed()) return AObj;
  if (FErrorPos >= 0)
    throw EOmPDFParseError(FErrorCode, FErrorMessage,
                           static_cast<int>(std::min<int64_t>(FErrorPos, INT32_MAX)));
  throw EOmPDFParseError(FErrorCode, FErrorMessage);
}

// Reads digits at the current position, without skipping spaces or accepting a sign. On failure
// the position is put back and AValue stays untouched. "12 " gives 12, while "12.5" is refused
// because the "." continues the token.
bool TOmPDFParser::TryReadPlainInteger(int64_t& AValue) {
  const int64_t Start = FIn.Pos();
  int64_t Value = 0;
  size_t Digits = 0;
  const int Next = FIn.SkipWhile(IsDigit, [&](const uint8_t* ARun, size_t ACount) {
    // The run may arrive in several pieces, so Digits carries over between calls. At most 18
    // digits are accumulated, which always fits in 64 bits; further ones are only counted, so that
    // the check below refuses the number.
    for (size_t I = 0; I < ACount && Digits + I < 18; ++I) Value = Value * 10 + (ARun[I] - '0');
    Digits += ACount;
  });
  if (Digits == 0 || Digits > 18 || IsKeywordByte(Next)) {
    FIn.Seek(Start);
    return false;
  }
  AValue = Value;
  return true;
}

// Steps over one token that starts nothing useful. False means nothing was consumed: the data has
// ended, or a comment, a number or a structure keyword begins here and the caller must parse it. A
// name is skipped whole, a delimiter or space as a single byte.
bool TOmPDFParser::SkipStrayToken() {
  int B = FIn.Peek();
  if (B < 0 || B == '%' || B == '+' || B == '-' || B == '.' || (B >= '0' && B <= '9')) return false;
  int64_t Start = FIn.Pos();
  FIn.Get();
  if (B == '/') {
    FIn.SkipWhile(IsRegular);
    return true;
  }
  if (!IsKeywordByte(B)) return true;
  // Only short runs can be keywords: the first bytes are kept (within the string's own room, so
  // a long run of garbage costs no allocation) and the rest is skipped.
  constexpr size_t kKept = 15;
  FLastKeyword.assign(1, static_cast<char>(B));
  FIn.SkipWhile(IsRegular, [&](const uint8_t* ARun, size_t ACount) {
    // The first byte is already in the string, so at most 14 more are added. The cut cannot
    // produce a false match below, since the longest word compared has 7 letters.
    const size_t Room = kKept - std::min(kKept, FLastKeyword.size());
    FLastKeyword.append(reinterpret_cast<const char*>(ARun), std::min(Room, ACount));
  });
  if (FLastKeyword == "obj" || FLastKeyword == "xref" || FLastKeyword == "trailer") {
    FLastKeyword.clear();
    FIn.Seek(Start);
    return false;
  }
  return true;
}

bool TOmPDFParser::IsIntNumber(TOmPDFObject* AObj) {
  auto* R = PdfCast<TOmPDFReal>(AObj);
  return R && R->IsInt64();
}

// Records the failure at the end of the data but still returns the negative value, so callers must
// test for it before using the byte.
int TOmPDFParser::Need() {
  int B = FIn.Get();
  if (B < 0) FailEOF();
  return B;
}

TSpace TOmPDFParser::ReadSpaces() {
  TSpace Out;
  FIn.SkipWhile(IsSpace, [&](const uint8_t* ARun, size_t ACount) { Out.append(ARun, ACount); });
  return Out;
}

void TOmPDFParser::SkipSpaces() { FIn.SkipWhile(IsSpace); }

void TOmPDFParser::AppendRegularRun(std::string& AOut) {
  FIn.SkipWhile(IsRegular, [&](const uint8_t* ARun, size_t ACount) {
    AOut.append(reinterpret_cast<const char*>(ARun), ACount);
  });
}

// An empty result means either the end of the data or a delimiter, which stays unread. For " 12<<"
// it returns "12" and leaves the position at "<<".
std::string TOmPDFParser::ReadToken() {
  SkipSpaces();
  std::string Out;
  AppendRegularRun(Out);
  return Out;
}

// AFirst is the byte the caller has already consumed; the run continues from the current position
// and may be empty.
TBytes TOmPDFParser::ReadRegularRun(uint8_t AFirst) {
  TBytes Out;
  Out.reserve(16);
  Out.push_back(AFirst);
  FIn.SkipWhile(IsRegular,
                [&](const uint8_t* ARun, size_t ACount) { Out.insert(Out.end(), ARun, ARun + ACount); });
  return Out;
}

// Null has two meanings that callers separate with Failed(): an error was recorded, or the data
// simply ended before an object began. Closing brackets and endobj come back as marker objects, so
// that the caller can decide whether they fit.
TOmPDFObject* TOmPDFParser::Read1Obj(int ADepth) {
  SkipSpaces();
  int64_t Start = FIn.Pos();
  int B = FIn.Get();
  if (B < 0) return nullptr;
  TOmPDFObject* Result = nullptr;
  switch (B) {
  case '/': {
    auto* N = Make<TOmPDFName>(Start);
    N->FData = ReadRegularRun('/');
    Result = N;
    break;
  }
  case '%': {
    auto* C = Make<TOmPDFComment>(Start);
    TBytes& D = C->FData;
    D.push_back('%');
    int X;
    while ((X = FIn.Peek()) >= 0 && X != '\r' && X != '\n') D.push_back(static_cast<uint8_t>(FIn.Get()));
    // The line end belongs to the comment, with CR LF taken as a pair. X still holds the first of
    // the two bytes when the second is tested.
    if (X == '\r' || X == '\n') {
      D.push_back(static_cast<uint8_t>(FIn.Get()));
      if (X == '\r' && FIn.Peek() == '\n') D.push_back(static_cast<uint8_t>(FIn.Get()));
    }
    Result = C;
    break;
  }
  case '+':
  case '-':
  case '.':
  case '0':
  case '1':
  case '2':
  case '3':
  case '4':
  case '5':
  case '6':
  case '7':
  case '8':
  case '9': {
    auto* R = Make<TOmPDFReal>(Start);
    // The whole regular run is taken, even when it is no valid number, such as "10P1". Callers
    // that need an integer must ask IsInt64 first.
    R->AdoptData(ReadRegularRun(static_cast<uint8_t>(B)));
    Result = R;
    break;
  }
  case '(':
    Result = ReadLiteralString(Start);
    break;
  case '<': {
    if (FIn.Peek() == '<') {
      FIn.Get();
      Result = ReadContainer(Make<TOmPDFDictionary>(Start), true, ADepth);
    } else {
      Result = ReadHexString(Start);
    }
    break;
  }
  case '[':
    Result = ReadContainer(Make<TOmPDFArray>(Start), false, ADepth);
    break;
  case ']':
    // Markers return at once, skipping the common tail below, so the spaces after them stay
    // unread. After a container closes, that tail collects them as the container's own sp_after.
    return Make<TPDFEndA>(Start);
  case '>':
    if (FIn.Get() != '>') return FailBadObject();
    return Make<TPDFEndD>(Start);
  default: {
    // A lone delimiter such as ")" or "{" also lands here. It forms a one-byte key that matches no
    // keyword and ends in the error below.
    std::string Key(1, static_cast<char>(B));
    if (IsKeywordByte(B)) AppendRegularRun(Key);
    // The keywords that open file structures belong at the top level only: inside a value they
    // would start a new structure at depth 0 and let the nesting grow without bound.
    if ((Key == "obj" || Key == "xref" || Key == "trailer") && (ADepth > 0 || FInValue))
      return FailBadObject();
    if (Key == "obj") return ReadIndirect(Start, ADepth);
    if (Key == "R") {
      // The reference has no numbers yet: they came before the "R". ReadObjs fills them in from
      // the two integers it holds back.
      auto* R = Make<TOmPDFRef>(Start);
      R->FData = BytesOf("R");
      Result = R;
    } else if (Key == "null") {
      Result = Make<TOmPDFNull>(Start);
      Result->FData = BytesOf("null");
    } else if (Key == "true" || Key == "false") {
      Result = Make<TOmPDFBoolean>(Start);
      Result->FData = BytesOf(Key);
    } else if (Key == "xref" || Key == "trailer") {
      return ReadXref(Start, Key == "xref", ADepth);
    } else if (Key == "endobj") {
      return Make<TPDFEndObj>(Start);
    } else {
      FLastKeyword = Key;
      return Fail(ZQ_PDF_ERROR_UNEXPECTED_CHARACTER, "Unexpected character", Start);
    }
  }
  }
  if (!Result) return nullptr;
  Result->sp_after = ReadSpaces();
  Result->FSize = static_cast<int64_t>(Result->FData.size());
  return Result;
}

TOmPDFObject* TOmPDFParser::ReadContainer(TOmPDFArray* AContainer, bool ADictMode, int ADepth) {
  // ADepth counts the containers already open around this one. With a limit of 2, depths 0 and 1
  // pass and a third level fails, which bounds the recursion through Read1Obj and ReadObjs.
  if (ADepth >= FFile.GetLimits().MaxNestingDepth)
    return Fail(ZQ_PDF_ERROR_LIMIT_EXCEEDED, "Objects nested too deeply");
  AContainer->sp_before = ReadSpaces();
  if (!ReadObjs(*AContainer, ADictMode, ADepth + 1)) return nullptr;
  AContainer->fRender = true;
  AContainer->FStale = true;
  return AContainer;
}

TOmPDFObject* TOmPDFParser::ReadLiteralString(int64_t AStart) {
  // ISO 32000-1 §7.3.4.2: balanced parentheses need no escape. When the data ends inside the
  // string, read again counting "(" only at depth 0, so the first unescaped ")" closes it.
  for (int Mode = 0; Mode < 2; ++Mode) {
    // The second pass starts over from just after the opening parenthesis. For "(a(b) Tj" the
    // first pass ends with one parenthesis still open; the second ignores the inner "(" and yields
    // "(a(b)".
    FIn.Seek(AStart + 1);
    TBytes D{'('};
    int Depth = 1;
    bool Closed = false;
    for (int B = FIn.Get(); B >= 0; B = FIn.Get()) {
      D.push_back(static_cast<uint8_t>(B));
      if (B == '\\') {
        int E = FIn.Get();
        if (E < 0) break;
        // The byte after a backslash is copied without being examined, so an escaped parenthesis
        // does not change the depth.
        D.push_back(static_cast<uint8_t>(E));
      } else if (B == '(') {
        if (Mode == 0 || Depth == 0) ++Depth;
      } else if (B == ')') {
        if (--Depth < 1) {
          Closed = true;
          break;
        }
      }
    }
    if (Closed) {
      auto* S = Make<TOmPDFString>(AStart);
      S->FData = std::move(D);
      return S;
    }
  }
  return Fail(ZQ_PDF_ERROR_ILLEGAL_STRING, "Illegal string");
}

TOmPDFObject* TOmPDFParser::ReadHexString(int64_t AStart) {
  TBytes D{'<'};
  for (;;) {
    int B = Need();
    if (B < 0) return nullptr;
    if (B == '>') break;
    // Bytes that are not hex digits are dropped, spaces included: "<4 8 6>" is stored as "<486>".
    // An odd number of digits is kept as it is.
    if (ishex(static_cast<uint8_t>(B))) D.push_back(static_cast<uint8_t>(B));
  }
  D.push_back('>');
  auto* S = Make<TOmPDFString>(AStart);
  S->FData = std::move(D);
  S->SetEncoding(seHexadecimal);
  return S;
}

// An integer may be a value or the start of "n g R", which only shows at the "R", so up to two are
// held back. In "[1 2 3 0 R]" the 3 pushes out 1 and the 0 pushes out 2; the "R" then takes 3 and
// 0, leaving the elements 1, 2 and the reference.
bool TOmPDFParser::ReadObjs(TOmPDFArray& AContainer, bool ADictMode, int ADepth) {
  auto* Dict = ADictMode ? static_cast<TOmPDFDictionary*>(&AContainer) : nullptr;
  TOmPDFObject* Held[2] = {nullptr, nullptr};
  int HeldCount = 0;
  bool HaveKey = false;
  std::string KeyName;
  TSpace KeyAfter;
  // In a dictionary, calls alternate between key and value according to HaveKey, and false means a
  // key was due but the object is no name. Repeated keys are all appended, in file order.
  auto Store = [&](TOmPDFObject* AObj) {
    if (ADictMode) {
      if (!HaveKey) {
        auto* Name = PdfCast<TOmPDFName>(AObj);
        if (!Name) return false;
        KeyName = Name->GetName();
        KeyAfter = Name->sp_after;
        HaveKey = true;
        return true;
      }
      // The separator after the key; an array keeps its own (the one between its elements).
      if (!dynamic_cast<TOmPDFArray*>(AObj)) AObj->sp_between = KeyAfter;
      Dict->flist.push_back({std::move(KeyName), AObj});
      AObj->FParent = Dict;
      HaveKey = false;
    } else {
      AContainer.flist.push_back({std::string(), AObj});
      AObj->FParent = &AContainer;
    }
    return true;
  };
  auto Release = [&]() {
    // A key takes one value, so two integers still held in a dictionary are an error, as in "<< /A
    // 1 2 >>". An array simply takes both in order.
    if (ADictMode && HeldCount == 2) return false;
    for (int I = 0; I < HeldCount; ++I)
      if (!Store(Held[I])) return false;
    HeldCount = 0;
    return true;
  };
  for (;;) {
    // While an integer is held its key is still waiting, so this shortcut must not run. In "/A 10
    // /B" the "/B" goes through Read1Obj instead: Release first stores 10 under A, then Store
    // takes the name as the next key.
    if (ADictMode && !HaveKey && HeldCount == 0) {
      // Keys are read without making objects of them.
      SkipSpaces();
      if (FIn.Peek() == '/') {
        FIn.Get();
        TBytes Data = ReadRegularRun('/');
        DecodePDFName(Data, KeyName);
        KeyAfter = ReadSpaces();
        HaveKey = true;
        continue;
      }
    }
    TOmPDFObject* Obj = Read1Obj(ADepth);
    if (!Obj) {
      // Null without a recorded failure means the data ended before the closing bracket, which
      // inside a container is an error.
      if (!Failed()) FailEOF();
      return false;
    }
    if (PdfCast<TOmPDFComment>(Obj)) {
      FFile.DiscardRecent(Obj, nullptr);
      continue;
    }
    if (PdfCast<TPDFEndA>(Obj) || PdfCast<TPDFEndD>(Obj)) {
      bool Right = ADictMode ? PdfCast<TPDFEndD>(Obj) != nullptr : PdfCast<TPDFEndA>(Obj) != nullptr;
      if (!Right) {
        FailBadObject();
        return false;
      }
      // The closing marker is no value: nothing keeps it.
      FFile.DiscardRecent(Obj, nullptr);
      // A key without a value is dropped (ISO 32000-1 §7.3.7 treats it as null).
      if (!Release()) {
        FailBadObject();
        return false;
      }
      return true;
    }
    if (IsIntNumber(Obj)) {
      if (HeldCount == 2) {
        // A third integer proves that the oldest one starts no reference, so it is stored and the
        // other moves down.
        if (!Store(Held[0])) {
          FailBadObject();
          return false;
        }
        Held[0] = Held[1];
        HeldCount = 1;
      }
      Held[HeldCount++] = Obj;
      continue;
    }
    if (auto* R = PdfCast<TOmPDFRef>(Obj)) {
      if (HeldCount < 2) {
        Fail(ZQ_PDF_ERROR_INVALID_REFERENCE, "Invalid reference");
        return false;
      }
      auto Clamp = [](int64_t V) {
        // The number fields have 32 bits, so larger values stick at the limit instead of wrapping:
        // 5000000000 becomes 2147483647.
        return static_cast<int32_t>(std::clamp<int64_t>(V, INT32_MIN, INT32_MAX));
      };
      R->fObjN = Clamp(static_cast<TOmPDFReal*>(Held[0])->GetInt64Value());
      R->fGenN = Clamp(static_cast<TOmPDFReal*>(Held[1])->GetInt64Value());
      // The reference was made at the position of its "R"; its real start is that of the object
      // number. This and the two values must be taken before the held numbers are discarded below.
      R->FOrigOffset = Held[0]->FOrigOffset;
      R->Refresh();
      HeldCount = 0;
      FFile.DiscardRecent(Held[0], Held[1]);
      if (!Store(R)) {
        FailBadObject();
        return false;
      }
      continue;
    }
    // Release must come before Store, so that integers held back earlier keep their place ahead of
    // this object.
    if (PdfCast<TOmPDFIndirect>(Obj) || !Release() || !Store(Obj)) {
      FailBadObject();
      return false;
    }
  }
}

// Reads one value, skipping comments before it. The result may also be a closing marker or endobj,
// which the caller has to sort out, or null without a failure when the data has ended.
TOmPDFObject* TOmPDFParser::ParseValue() {
  TValueScope Scope(FInValue);
  TOmPDFObject* Obj = Read1Obj(0);
  while (PdfCast<TOmPDFComment>(Obj)) {
    FFile.DiscardRecent(Obj, nullptr);
    Obj = Read1Obj(0);
  }
  if (Failed()) return nullptr;
  if (!IsIntNumber(Obj)) return Obj;
  // "n g R" as a whole value
  int64_t After = FIn.Pos();
  // Looking ahead may throw, and then the integer stands on its own. For "12 0 R" a reference is
  // returned; for "12 endobj" the position goes back to just after the 12 and its spaces.
  try {
    std::string G = ReadToken();
    std::string R = ReadToken();
    if (!G.empty() && R == "R" && TryStrToInt(G)) {
      auto* Ref = Make<TOmPDFRef>(Obj->FOrigOffset);
      auto N = static_cast<TOmPDFReal*>(Obj)->GetInt64Value();
      Ref->fObjN = static_cast<int32_t>(std::clamp<int64_t>(N, INT32_MIN, INT32_MAX));
      Ref->fGenN = static_cast<int32_t>(std::clamp<int64_t>(*TryStrToInt(G), INT32_MIN, INT32_MAX));
      Ref->Refresh();
      Ref->sp_after = ReadSpaces();
      FFile.DiscardRecent(Obj, nullptr);
      return Ref;
    }
  } catch (const EFerrotypeError&) {
  }
  FIn.Seek(After);
  return Obj;
}

// A pure look ahead: "7 0 obj" gives true, "7 0 R" false, and the position is restored on a normal
// return. An exception skips that restoring, so the caller must seek back itself.
bool TOmPDFParser::LooksLikeObjectEnd() {
  // The next object begins ("n g obj"), or a cross-reference section or trailer follows.
  int64_t Pos = FIn.Pos();
  std::string A = ReadToken();
  bool Result = false;
  if (A == "xref" || A == "trailer" || A == "startxref") {
    Result = true;
  } else if (!A.empty() && TryStrToInt(A)) {
    std::string G = ReadToken();
    std::string K = ReadToken();
    Result = TryStrToInt(G).has_value() && K == "obj";
  }
  FIn.Seek(Pos);
  return Result;
}

// Called with the "obj" keyword already consumed and AStart pointing at it. The object and
// generation numbers before it are not set here.
TOmPDFObject* TOmPDFParser::ReadIndirect(int64_t AStart, int ADepth) {
  (void)ADepth;
  TSpace Before = ReadSpaces();
  // In "obj<<" nothing separates keyword and value, so a line break is supplied.
  if (Before.empty()) Before = BytesOf(FFile.GetNewLine());
  int64_t ContentStart = FIn.Pos();
  TOmPDFObject* Content = ParseValue();
  if (!Content) return Failed() ? nullptr : FailEOF();
  if (PdfCast<TPDFEndObj>(Content)) {
    // In an empty object, endobj was read as the value. Going back lets the check below find it
    // again, and a null object takes the place of the content.
    FIn.Seek(Content->FOrigOffset);
    FFile.DiscardRecent(Content, nullptr);
    Content = Make<TOmPDFNull>(ContentStart);
    Content->sp_after.clear();
  } else if (PdfCast<TPDFEndA>(Content) || PdfCast<TPDFEndD>(Content) || PdfCast<TOmPDFIndirect>(Content) ||
             PdfCast<TOmPDFXRef>(Content)) {
    return FailBadObject();
  }
  // The retry point if no endobj follows: just after the value and its spaces, and later just
  // after the stream if there is one.
  int64_t ContentEnd = FIn.Pos();
  std::string Key = ReadToken();
  if (Key == "stream") {
    auto* Dict = PdfCast<TOmPDFDictionary>(Content);
    if (!Dict || FInObjectStream)
      return Fail(ZQ_PDF_ERROR_ILLEGAL_STREAM_DICTIONARY, "Illegal stream dictionary");
    Content = ReadStream(*Dict);
    if (!Content) return nullptr;
    ContentEnd = FIn.Pos();
    Key = ReadToken();
  }
  if (Key.size() >= 7 && Key.compare(0, 6, "endobj") == 0) {
    // The keyword may be glued to what follows. For "endobj7 0 obj" the token is "endobj7", so the
    // position goes back one byte and the next object keeps its 7.
    FIn.Seek(FIn.Pos() - static_cast<int64_t>(Key.size() - 6));
    Key = "endobj";
  }
  if (Key == "enbobj") {
    FFile.FPromptReassemble = true;
  } else if (Key != "endobj") {
    // A missing endobj: accept the object when what follows is plainly the next structure.
    FIn.Seek(ContentEnd);
    bool Accepted = false;
    try {
      Accepted = LooksLikeObjectEnd();
      if (!Accepted) {
        int64_t P = FIn.Pos();
        SkipSpaces();
        // One surplus ">>" between the value and endobj is swallowed.
        if (FIn.Get() == '>' && FIn.Get() == '>' && ReadToken() == "endobj") {
          Accepted = true;
        } else {
          FIn.Seek(P);
        }
      }
    } catch (const EFerrotypeError&) {
      Accepted = Key == "startxref";
      FIn.Seek(ContentEnd);
    }
    if (!Accepted) return FailBadObject();
    FFile.FPromptReassemble = true;
  }
  auto* Ind = Make<TOmPDFIndirect>(AStart);
  Ind->sp_after = ReadSpaces();
  Ind->sp_before = std::move(Before);
  Ind->fObj = Content;
  Content->FParent = Ind;
  Ind->FStale = true;
  return Ind;
}

// Looks for an endstream starting between ALower and AUpper bytes after ABase, and returns the
// data length before it, or -1. With ABase 100, ALower 4000 and AUpper 6000, the scan covers 4100
// to 6109, the last 9 bytes leaving room for the keyword itself.
int64_t TOmPDFParser::SearchForEndStream(int64_t AUpper, int64_t ALower, int64_t ABase) {
  constexpr int64_t kKeyLen = 9;
  int64_t Size = FIn.Size();
  if (ALower < 0) ALower = 0;
  if (AUpper < 0) AUpper = 0;
  int64_t From = ABase + ALower;
  int64_t To = std::min<int64_t>(ABase + AUpper + kKeyLen, Size);
  if (From >= To) return -1;
  // A hit starts at or after From and ends by To.
  auto Within = [&](int64_t AMatch) { return AMatch >= From && AMatch + kKeyLen <= To; };
  // The memory holds one scanned range and its first hit, with -1 for none; a negative From means
  // nothing is remembered yet.
  auto& Memo = FIn.EndStreamScan;
  // Narrow searches (the window around a stated Length) never displace the memory of a wider
  // one that reaches further: the rebuild alternates the two for every stream.
  auto Remember = [&](int64_t AFrom, int64_t AMatch) {
    if (Memo.From < 0 || To >= Memo.To || AFrom > Memo.To) Memo = {AFrom, To, AMatch};
  };
  int64_t Match = -1;
  if (Memo.From >= 0 && From >= Memo.From && From <= Memo.To) {
    if (Memo.Match >= From) {
      // No hit lies between From and the remembered one.
      Match = Within(Memo.Match) ? Memo.Match : -1;
    } else if (Memo.Match < 0) {
      // Nothing in [Memo.From, Memo.To): only what lies beyond is left to search.
      if (To > Memo.To) {
        // A keyword cut by the old end would have been missed, so the scan backs up 8 bytes. With
        // an old end of 1000 it resumes at 992, the first start that did not fit before.
        Match = ScanForEndStream(std::max(From, Memo.To - kKeyLen + 1), To);
        Remember(From, Match);
      }
    } else {
      // The remembered hit lies before From, and nothing is known about what follows it.
      Match = ScanForEndStream(From, To);
      Remember(From, Match);
    }
  } else {
    Match = ScanForEndStream(From, To);
    Remember(From, Match);
  }
  if (Match < 0) return -1;
  int64_t Len = Match - ABase;
  uint8_t Prev[2] = {0, 0};
  if (Match - 2 >= ABase)
    FIn.ReadAt(Match - 2, Prev, 2);
  else if (Match - 1 >= ABase)
    FIn.ReadAt(Match - 1, Prev + 1, 1);
  // One line end before the keyword is not data: LF takes one byte off and CR LF two, while a lone
  // CR stays. With ABase 100 and a match at 110 after CR LF, the length is 8. Prev stays zero for
  // bytes before ABase, so they are never counted.
  if (Len > 0 && Prev[1] == '\n') {
    --Len;
    if (Len > 0 && Prev[0] == '\r') --Len;
  }
  return Len;
}

// Returns the absolute position of the first endstream that is followed by endobj, or -1. Other
// occurrences, such as the word inside the data, are passed over. The endobj itself may lie beyond
// ATo.
int64_t TOmPDFParser::ScanForEndStream(int64_t AFrom, int64_t ATo) {
  static constexpr char kKey[] = "endstream";
  constexpr size_t kKeyLen = 9;
  // The window grows from a few kilobytes to a megabyte: most streams end close to where the
  // search starts, and a rebuild searches once per stream, so a fixed large window would read
  // (and clear) a megabyte per stream.
  constexpr size_t kFirstChunk = 8 << 10;
  constexpr size_t kMaxChunk = 1 << 20;
  size_t Chunk = kFirstChunk;
  TBytes& Buf = FIn.ScanBuffer;
  int64_t Pos = AFrom;
  while (Pos < ATo) {
    const size_t Want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(Chunk + kKeyLen), ATo - Pos));
    // The buffer is kept between calls and only grows, so bytes past Got are left from earlier
    // reads and must not be examined.
    if (Buf.size() < Want) Buf.resize(Want);
    Chunk = std::min(Chunk * 2, kMaxChunk);
    const size_t Got = FIn.ReadAt(Pos, Buf.data(), Want);
    if (Got < kKeyLen) break;
    for (size_t I = 0; I + kKeyLen <= Got; ++I) {
      if (Buf[I] != 'e' || std::memcmp(Buf.data() + I, kKey, kKeyLen) != 0) continue;
      int64_t Match = Pos + static_cast<int64_t>(I);
      // The token after the keyword, from the chunk while it holds it: moving the reading
      // window for every candidate would read the file again per candidate.
      size_t J = I + kKeyLen;
      while (J < Got && cndSps(Buf[J])) ++J;
      if (J + 6 <= Got) {
        if (std::memcmp(Buf.data() + J, "endobj", 6) == 0) return Match;
        continue;
      }
      // The chunk ends too soon to decide, so the token is read through the parser, whose position
      // has to survive the search.
      int64_t Saved = FIn.Pos();
      FIn.Seek(Match + static_cast<int64_t>(kKeyLen));
      std::string After = ReadToken();
      FIn.Seek(Saved);
      if (After.compare(0, 6, "endobj") == 0) return Match;
    }
    if (Got <= kKeyLen) break;
    // Consecutive windows overlap by 8 bytes so that a keyword across the border is found. A first
    // read of 8201 bytes tests starts 0 to 8192 and moves on by 8193.
    Pos += static_cast<int64_t>(Got - kKeyLen + 1);
  }
  return -1;
}

// Continues just after the "stream" keyword. The content is not copied: the object gets the source
// stream, an offset and a size. The stated Length is trusted only if endstream follows it;
// otherwise the end is searched for.
TOmPDFStream* TOmPDFParser::ReadStream(TOmPDFDictionary& ADict) {
  while (FIn.Peek() == ' ') FIn.Get();
  uint8_t EolBytes[2];
  size_t EolLen = 0;
  if (FIn.Peek() == '\r') EolBytes[EolLen++] = static_cast<uint8_t>(FIn.Get());
  if (FIn.Peek() == '\n') EolBytes[EolLen++] = static_cast<uint8_t>(FIn.Get());
  const TByteSpan Eol(EolBytes, EolLen);
  int64_t ContentStart = FIn.Pos();

  int64_t Length = -1;
  TOmPDFObject* LenObj = ADict.GetItemByName("Length");
  if (auto* Ref = PdfCast<TOmPDFRef>(LenObj)) {
    // Lengths held in other objects are loaded now; one that refers to an object being loaded
    // (itself, say) stays unknown and the content end is searched for.
    TOmPDFIndirect* Ind = nullptr;
    if (!FInObjectStream && !FMadeLog) {
      try {
        if (auto* Root = FFile.FindObj(Ref->GetObjNumber(), Ref->GetGenNumber()))
          Ind = Root->GetObj();
        else
          Ind = FFile.LoadObjByRef(FIn.Stream(), Ref->GetObjNumber(), Ref->GetGenNumber());
      } catch (const EOmPDFError&) {
        Ind = nullptr;
      }
      // Loading the other object moves this same reading position, even when it fails, so it is
      // put back.
      FIn.Seek(ContentStart);
    }
    // A held Length that is no integer (a number token such as "10P1") is as good as one that
    // cannot be loaded: the end of the data is searched for.
    auto* Held = Ind ? PdfCast<TOmPDFReal>(Ind->GetObj()) : nullptr;
    LenObj = Held && Held->IsInt64() ? Held : nullptr;
  }
  if (LenObj) {
    auto* N = PdfCast<TOmPDFReal>(LenObj);
    // A Length written directly in the dictionary must be an integer, unlike a referenced one,
    // which falls back to the search. A negative value counts as unknown.
    if (!N || !N->IsInt64()) return Fail(ZQ_PDF_ERROR_ILLEGAL_STREAM_DICTIONARY, "Illegal stream dictionary");
    Length = N->GetInt64Value();
    if (Length < 0) Length = -1;
  }

  // The end of the data is found first: a rebuild meets many streams that have none, and makes
  // no object for them.
  TBytes CR2;
  std::string Key;
  int64_t StreamSize = Length > 0 ? Length : 0;
  bool RunsIntoEndObj = false;
  int64_t Size = FIn.Size();
  // Comparing with the remaining size avoids adding a huge Length to the offset, which could
  // overflow.
  if (Length >= 0 && Length <= Size - ContentStart) {
    FIn.Seek(ContentStart + Length);
    CR2 = ReadSpaces().Bytes();
    if (CR2.empty()) CR2 = BytesOf(FFile.GetNewLine());
    Key = ReadToken();
  } else {
    Length = -1;
  }
  if (Key != "endstream") {
    int64_t Found = -1;
    if (Key.compare(0, 6, "endobj") == 0) {
      // At the stated end stands endobj, so an endstream can only lie earlier: the last 1000 bytes
      // are tried first, then the whole data. If neither has one, the stated Length is kept.
      if (Length >= 0) Found = SearchForEndStream(Length, Length - 1000, ContentStart);
      if (Found < 0) Found = SearchForEndStream(std::max<int64_t>(Length, 0), 0, ContentStart);
      RunsIntoEndObj = Found < 0;
    } else {
      // A wrong Length is usually close, so a Length of 5000 first searches offsets 4000 to 6000.
      // Only then is the rest of the file searched.
      if (Length >= 0) Found = SearchForEndStream(Length + 1000, Length - 1000, ContentStart);
      if (Found < 0) Found = SearchForEndStream(Size - ContentStart - 10, 0, ContentStart);
      if (Found < 0) return Fail(ZQ_PDF_ERROR_INVALID_STREAM_DATA, "Invalid stream data");
    }
    if (!RunsIntoEndObj) {
      StreamSize = Found;
      // The length found excludes the line end before endstream, so ReadSpaces picks that up here
      // as the separator.
      FIn.Seek(ContentStart + Found);
      CR2 = ReadSpaces().Bytes();
      Key = ReadToken();
      if (Key != "endstream") return Fail(ZQ_PDF_ERROR_INVALID_STREAM_DATA, "Invalid stream data");
    }
  }

  auto* S = Make<TOmPDFStream>(ContentStart);
  S->FOrigOffset = ContentStart;
  S->FStreamOffset = ContentStart;
  S->FStreamSize = StreamSize;
  S->svf = FIn.Stream();
  S->fDict = &ADict;
  ADict.FParent = S;
  S->FData.reserve(8);
  S->FData.assign({'s', 't', 'r', 'e', 'a', 'm'});
  S->FData.insert(S->FData.end(), Eol.begin(), Eol.end());
  if (RunsIntoEndObj) {
    // The data runs straight into endobj: keep it and close the stream properly on output.
    TBytes NL = BytesOf(FFile.GetNewLine());
    S->sp_before = NL;
    S->fCR2 = NL;
    S->FEndData = std::move(NL);
    S->FEndData.insert(S->FEndData.end(), {'e', 'n', 'd', 's', 't', 'r', 'e', 'a', 'm'});
    // Back to the end of the data, so that the caller reads endobj as its next token.
    FIn.Seek(ContentStart + StreamSize);
  } else {
    S->sp_before = Eol;
    S->fCR2 = std::move(CR2);
    // Copied from the member, because CR2 has just been moved from.
    S->FEndData = S->fCR2;
    S->FEndData.insert(S->FEndData.end(), Key.begin(), Key.end());
  }
  S->sp_after = ReadSpaces();
  // Counts the keyword with its line end, the data and the closing part, but neither the
  // dictionary nor the spaces after the stream.
  S->FSize =
      static_cast<int64_t>(S->FData.size()) + S->FStreamSize + static_cast<int64_t>(S->FEndData.size());
  return S;
}

TOmPDFObject* TOmPDFParser::ReadXref(int64_t AStart, bool AWithTable, int ADepth) {
  auto* X = Make<TOmPDFXRef>(AStart);
  if (AWithTable) {
    // The table text is kept verbatim and interpreted later, line by line.
    for (;;) {
      int64_t HeadPos = FIn.Pos();
      std::string First = ReadToken();
      auto FirstNum = TryStrToInt(First);
      if (First.empty() || !FirstNum) {
        // The first token that is no number ends the table. It is given back because it should be
        // the "trailer" checked below.
        FIn.Seek(HeadPos);
        break;
      }
      std::string Count = ReadToken();
      auto CountNum = TryStrToInt(Count);
      if (!CountNum || *CountNum < 0)
        return Fail(ZQ_PDF_ERROR_INVALID_REFERENCE_TABLE, "Invalid reference table");
      for (int64_t I = 0; I < *CountNum; ++I) {
        // Blank lines are skipped so that they do not count as entries. A count far above the real
        // number of lines stops at the end of the data.
        SkipSpaces();
        if (FIn.AtEnd()) break;
        int B;
        while ((B = FIn.Peek()) >= 0 && B != '\r' && B != '\n') FIn.Get();
        if (FIn.Peek() == '\r') FIn.Get();
        if (FIn.Peek() == '\n') FIn.Get();
      }
    }
    int64_t End = FIn.Pos();
    X->FData.resize(static_cast<size_t>(End - AStart));
    // The second resize cuts the text to the bytes actually read.
    X->FData.resize(FIn.ReadAt(AStart, X->FData.data(), X->FData.size()));
    if (ReadToken() != "trailer")
      return Fail(ZQ_PDF_ERROR_INVALID_REFERENCE_TABLE, "Invalid reference table");
  } else {
    X->FData = BytesOf("trailer");
  }
  TOmPDFDictionary* Trailer = nullptr;
  {
    // Marks the dictionary as a value, so that "obj", "xref" or "trailer" at its own level is
    // refused even when ADepth is 0.
    TValueScope Scope(FInValue);
    Trailer = PdfCast<TOmPDFDictionary>(Read1Obj(ADepth));
  }
  if (!Trailer)
    return Failed() ? nullptr : Fail(ZQ_PDF_ERROR_INVALID_REFERENCE_TABLE, "Invalid reference table");
  X->SetTrailer(Trailer);
  int64_t P = FIn.Pos();
  if (ReadToken() == "startxref") {
    // The offset after startxref is read and dropped, as is a following comment line such as the
    // end-of-file mark. Without startxref the position goes back to just after the trailer.
    ReadToken();
    SkipSpaces();
    if (FIn.Peek() == '%') {
      while (FIn.Peek() >= 0 && FIn.Peek() != '\r' && FIn.Peek() != '\n') FIn.Get();
    }
    X->sp_after = ReadSpaces();
  } else {
    FIn.Seek(P);
  }
  return X;
}

} // namespace zq
