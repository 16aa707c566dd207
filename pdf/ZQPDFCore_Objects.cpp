// The PDF object model: values, containers, their text-preserving serialisation and the offsets
// chain that lets callers find written values again.
#include "pdf/ZQPDFCore.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <ctime>

#include "common/ZQEncoding.h"
#include "common/ZQStrUtils.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro of its own, while Clang answers through __has_feature.
// The nested #if below keeps compilers without __has_feature from having to parse that test.
#define ZQ_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_POOL_ASAN 1
#endif
#endif
#ifdef ZQ_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace zq {

// ---- the object pool ----

namespace {

// Freed blocks are unreadable under AddressSanitizer until handed out again, so a use after
// free is still caught.
inline void Poison([[maybe_unused]] void* ABlock, [[maybe_unused]] size_t ASize) noexcept {
#ifdef ZQ_POOL_ASAN
  __asan_poison_memory_region(ABlock, ASize);
#endif
}

inline void Unpoison([[maybe_unused]] void* ABlock, [[maybe_unused]] size_t ASize) noexcept {
#ifdef ZQ_POOL_ASAN
  __asan_unpoison_memory_region(ABlock, ASize);
#endif
}

} // namespace

// Frees whole chunks without running destructors for objects still living in them. The marks set
// by Poison are cleared first, so the allocator gets back memory it may touch.
TOmPDFObjectPool::~TOmPDFObjectPool() {
  for (void* C : FChunks) {
    Unpoison(C, kChunk);
    ::operator delete(C);
  }
}

// Hands out a block of AClass * kGrain bytes. A freed block of the same class is preferred;
// otherwise the block is cut from the front of the current chunk. Class 0 means "not pooled" in
// operator delete, so it must not be requested here.
void* TOmPDFObjectPool::Take(uint8_t AClass) {
  const size_t Size = AClass * kGrain;
  void* Block;
  if (std::vector<void*>& Free = FFree[AClass]; !Free.empty()) {
    Block = Free.back();
    Free.pop_back();
  } else {
    // The leftover is smaller than the request, so its class FLeft / kGrain is below AClass and
    // stays inside the FFree table. With 3 grains left and 5 wanted, the 3 grains go to the list
    // of class 3.
    if (FLeft < Size) {
      // Growing the list before allocating means the push_back below cannot throw and leave a
      // chunk that nothing owns.
      FChunks.reserve(FChunks.size() + 1);
      auto* Chunk = static_cast<std::byte*>(::operator new(kChunk));
      Poison(Chunk, kChunk);
      FChunks.push_back(Chunk);
      // The rest of the previous chunk serves smaller blocks later.
      if (FLeft >= kGrain) FFree[FLeft / kGrain].push_back(FNext);
      FNext = Chunk;
      FLeft = kChunk;
    }
    Block = FNext;
    FNext += Size;
    FLeft -= Size;
  }
  // Only the bytes handed out become readable; the rest of the chunk stays poisoned, so an overrun
  // into it is reported.
  Unpoison(Block, Size);
  return Block;
}

void TOmPDFObjectPool::Give(void* ABlock, uint8_t AClass) noexcept {
  // The poisoning stands even if the push below fails, because such a block is not handed out
  // again.
  Poison(ABlock, AClass * kGrain);
  try {
    FFree[AClass].push_back(ABlock);
  } catch (const std::bad_alloc&) {
    // Not kept for reuse: the chunk still frees it with the file.
  }
}

// With a destroying delete the destructor has not run yet on entry. The size class and the file
// are stored in the object itself, so both are read before the destructor ends its life. A pooled
// object therefore has to be deleted while its file still exists.
void TOmPDFObject::operator delete(TOmPDFObject* AObject, std::destroying_delete_t) noexcept {
  const uint8_t Class = AObject->FPoolClass;
  TOmPDFFile* File = AObject->FFile;
  AObject->~TOmPDFObject();
  if (Class)
    File->FPool.Give(AObject, Class);
  else
    ::operator delete(AObject);
}

namespace {

void AppendStr(TBytes& AOut, std::string_view AText) { AOut.insert(AOut.end(), AText.begin(), AText.end()); }
void AppendSpan(TBytes& AOut, TByteSpan AData) { AOut.insert(AOut.end(), AData.begin(), AData.end()); }

} // namespace

bool ishex(uint8_t AByte) noexcept {
  return (AByte >= '0' && AByte <= '9') || (AByte >= 'a' && AByte <= 'f') || (AByte >= 'A' && AByte <= 'F');
}

// Expects a byte that ishex accepted. Anything that is not a digit or a lowercase letter is
// treated as uppercase, so other input gives a meaningless number.
static int HexVal(uint8_t AByte) noexcept {
  if (AByte >= '0' && AByte <= '9') return AByte - '0';
  if (AByte >= 'a' && AByte <= 'f') return AByte - 'a' + 10;
  return AByte - 'A' + 10;
}

// ---- TOmPDFObject ----

TOmPDFObject::TOmPDFObject(TOmPDFFile& AOwner) : FFile(&AOwner) {
  // By default a value is followed by the file's line break. Arrays and comments clear this in
  // their own constructors.
  sp_after = TSpace(std::string_view(AOwner.GetNewLine()));
  sp_between = sp_after;
}

// Returns the stored bytes as they are. TOmPDFCpxObj overrides this to rebuild them first when
// they are stale.
const TBytes& TOmPDFObject::GetData() { return FData; }

void TOmPDFObject::SetData(TByteSpan AData) { FData.assign(AData.begin(), AData.end()); }

TOmPDFObject* TOmPDFObject::CreateCopy() {
  throw EOmPDFError(ZQ_PDF_ERROR_CLONE_OBJECT_FAILED, "Failed to clone object");
}

// Emits the bytes and records where they landed. FOffset counts from the start of AStream, which
// for a nested value is its container's temporary buffer; the container's Refresh then shifts it.
// FSize leaves out the sp_after bytes.
void TOmPDFObject::Write(TStream& AStream, bool AAssemble) {
  if (AAssemble) Refresh();
  const TBytes& Data = GetData();
  FOffset = AStream.GetPosition();
  FSize = static_cast<int64_t>(Data.size());
  AStream.WriteBuffer(Data);
  if (!sp_after.empty()) AStream.WriteBuffer(sp_after);
}

// Copies spacing, error state and tag, but neither the bytes nor the parent or offsets, since the
// copy has no place in a container yet.
void TOmPDFObject::CopyCommonTo(TOmPDFObject& ACopy) const {
  ACopy.sp_after = sp_after;
  ACopy.sp_between = sp_between;
  ACopy.ftypeerr = ftypeerr;
  ACopy.FTag = FTag;
}

// Marks the compound ancestors stale up to the root, so that their next GetData rebuilds the text.
// The object itself is not marked. The walk follows parents only, so containers that merely refer
// to the enclosing indirect object are untouched.
void TOmPDFObject::ParentChanged() {
  for (TOmPDFObject* P = FParent; P; P = P->FParent)
    if (auto* C = dynamic_cast<TOmPDFCpxObj*>(P)) C->FStale = true;
}

// ---- simple values ----

bool TOmPDFBoolean::GetBool() const noexcept { return StringOf(FData) == "true"; }
void TOmPDFBoolean::SetBool(bool AValue) { FData = BytesOf(AValue ? "true" : "false"); }
TOmPDFObject* TOmPDFBoolean::CreateCopy() {
  auto* C = FFile->New<TOmPDFBoolean>();
  CopyCommonTo(*C);
  C->SetBool(GetBool());
  return C;
}

TOmPDFObject* TOmPDFNull::CreateCopy() {
  auto* C = FFile->New<TOmPDFNull>();
  CopyCommonTo(*C);
  C->FData = BytesOf("null");
  return C;
}

// Validates "sign digits [. digits] [e sign digits]" and converts without the locale.
static bool ParseDecimal(std::string_view AText, double& AValue) {
  size_t I = 0, N = AText.size();
  if (I < N && (AText[I] == '+' || AText[I] == '-')) ++I;
  // Digits before and after the point are counted together, so "5." and ".5" pass while "." and
  // "-" are refused.
  size_t Digits = 0;
  while (I < N && AText[I] >= '0' && AText[I] <= '9') ++I, ++Digits;
  if (I < N && AText[I] == '.') {
    ++I;
    while (I < N && AText[I] >= '0' && AText[I] <= '9') ++I, ++Digits;
  }
  if (Digits == 0) return false;
  if (I < N && (AText[I] == 'e' || AText[I] == 'E')) {
    ++I;
    if (I < N && (AText[I] == '+' || AText[I] == '-')) ++I;
    // An exponent mark needs at least one digit after it: "1e5" passes and "1e" does not.
    size_t Exp = 0;
    while (I < N && AText[I] >= '0' && AText[I] <= '9') ++I, ++Exp;
    if (Exp == 0) return false;
  }
  if (I != N) return false;
  std::string_view Body = AText;
  bool Negative = false;
  // std::from_chars takes no leading plus, so the sign is cut off here and applied to the result
  // at the end.
  if (!Body.empty() && (Body[0] == '+' || Body[0] == '-')) {
    Negative = Body[0] == '-';
    Body.remove_prefix(1);
  }
  double V = 0;
  auto R = std::from_chars(Body.data(), Body.data() + Body.size(), V);
  if (R.ec == std::errc::result_out_of_range)
    V = HUGE_VAL;
  else if (R.ec != std::errc() || R.ptr != Body.data() + Body.size())
    return false;
  AValue = Negative ? -V : V;
  return true;
}

// Text that is no number is kept byte for byte and only flagged in ftypeerr, so it can still be
// written out unchanged.
void TOmPDFReal::SetData(TByteSpan AData) {
  TOmPDFObject::SetData(AData);
  CheckData();
}

// Takes over the caller's buffer instead of copying it, with the same check as SetData.
void TOmPDFReal::AdoptData(TBytes&& AData) {
  FData = std::move(AData);
  CheckData();
}

void TOmPDFReal::CheckData() {
  double V;
  ftypeerr = !ParseDecimal(std::string_view(reinterpret_cast<const char*>(FData.data()), FData.size()), V);
}

// The number is not cached: each call parses FData again, and unreadable text gives 0.
double TOmPDFReal::GetRealValue() const {
  double V = 0;
  if (!ParseDecimal(std::string_view(reinterpret_cast<const char*>(FData.data()), FData.size()), V)) return 0;
  return V;
}

// Exact halves go upwards, towards positive infinity: 2.5 gives 3 and -2.5 gives -2. Under the
// default rounding mode nearbyint alone would turn 2.5 into 2. Other values go to the nearest
// integer.
double CorrectRound(double AValue) {
  double Frac = AValue - std::trunc(AValue);
  if (Frac == 0.5 || Frac == -0.5) return AValue + 0.5;
  return std::nearbyint(AValue);
}

// Rounds, then clamps to the int32_t range. The limits are tested before the cast because
// converting an out-of-range double is undefined behaviour.
int32_t TOmPDFReal::GetIntValue() const {
  double R = CorrectRound(GetRealValue());
  if (std::isnan(R)) return 0;
  if (R >= 2147483647.0) return INT32_MAX;
  if (R <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(R);
}

// Plain integers of up to 18 digits are read from the text, as a double loses whole units above
// 2^53: 9007199254740993 would come back as 9007199254740992. Everything else is rounded from the
// double and clamped.
int64_t TOmPDFReal::GetInt64Value() const {
  if (IsInt64()) {
    std::string_view T(reinterpret_cast<const char*>(FData.data()), FData.size());
    T = Trim(T);
    // std::from_chars accepts a minus but no plus.
    if (!T.empty() && T[0] == '+') T.remove_prefix(1);
    int64_t V = 0;
    std::from_chars(T.data(), T.data() + T.size(), V);
    return V;
  }
  double R = CorrectRound(GetRealValue());
  if (std::isnan(R)) return 0;
  // The limit lies a little below 2^63, about 9.223e18, so the cast further down stays within
  // int64_t.
  if (R >= 9.2e18) return INT64_MAX;
  if (R <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(R);
}

// Counts the digits of a plain integer text (spaces around, at most one sign); -1 when it is not one.
static int IntegerDigits(TByteSpan AData) {
  // "-12 " gives 2, "12.0" gives -1 and a lone "+" gives 0, which is why callers also test for at
  // least one digit.
  size_t I = 0, N = AData.size();
  while (I < N && cndSps(AData[I])) ++I;
  if (I < N && (AData[I] == '+' || AData[I] == '-')) ++I;
  size_t Start = I;
  while (I < N && AData[I] >= '0' && AData[I] <= '9') ++I;
  size_t Digits = I - Start;
  while (I < N && cndSps(AData[I])) ++I;
  if (I != N) return -1;
  return static_cast<int>(Digits);
}

// Up to nine digits fit in 32 bits whatever they are. Ten digits need a comparison: 2147483647
// passes and 2147483648 does not. Longer texts are refused even when the extra digits are leading
// zeros.
bool TOmPDFReal::IsInt() const {
  int D = IntegerDigits(FData);
  if (D >= 1 && D <= 9) return true;
  if (D == 10) {
    auto V = TryStrToInt(Trim(StringOf(FData)));
    // A second attempt without the plus covers texts such as "+2147483647" in case the conversion
    // refuses the sign.
    if (!V) {
      std::string T(Trim(StringOf(FData)));
      if (!T.empty() && T[0] == '+') V = TryStrToInt(T.substr(1));
    }
    return V && *V >= INT32_MIN && *V <= INT32_MAX;
  }
  return false;
}

// Eighteen nines are still below 2^63, so the digit count alone decides and no overflow test is
// needed.
bool TOmPDFReal::IsInt64() const {
  int D = IntegerDigits(FData);
  return D >= 1 && D <= 18;
}

void TOmPDFReal::SetRealValue(double AValue) {
  FData = BytesOf(FloatToFixed(AValue, 15));
  ftypeerr = false;
  ParentChanged();
}

// The text is the only storage of the value. After replacing it, the ancestors are marked stale,
// or they would go on serving their old text.
void TOmPDFReal::SetIntValue(int64_t AValue) {
  FData = BytesOf(IntToStr(AValue));
  ftypeerr = false;
  ParentChanged();
}

// The copy is written anew from the value instead of byte for byte: "+007" becomes "7". Assigning
// FData directly leaves the ftypeerr taken over by CopyCommonTo as it is.
TOmPDFObject* TOmPDFReal::CreateCopy() {
  auto* C = FFile->New<TOmPDFReal>();
  CopyCommonTo(*C);
  if (IsInt())
    C->FData = BytesOf(IntToStr(GetIntValue()));
  else
    C->FData = BytesOf(FloatToFixed(GetRealValue(), 15));
  return C;
}

// ---- strings ----

void TOmPDFString::SetData(TByteSpan AData) {
  TOmPDFObject::SetData(AData);
  // The decoded text is thrown away; the call is made for its side effects, which set ftypeerr
  // and, for the <...> form, FEncoding.
  GetStr();
}

// Decodes FData on each call. ftypeerr is raised at the start and cleared only where a form was
// read to its closing mark, so each early return reports an error along with an empty string.
std::string TOmPDFString::GetStr() {
  ftypeerr = true;
  const TBytes& D = FData;
  std::string Out;
  if (D.size() < 2) return {};
  if (D[0] == '(') {
    Out.reserve(D.size());
    // Depth counts inner parentheses that are open. Unescaped ones belong to the text as long as
    // they are balanced.
    int Depth = 0;
    size_t I = 1;
    bool Closed = false;
    while (I < D.size()) {
      uint8_t B = D[I];
      if (B == '(') {
        ++Depth;
        Out += '(';
        ++I;
      } else if (B == ')') {
        // A ')' on the last byte closes the string even with inner parentheses open: "(a(b)" reads
        // as "a(b". Bytes after a closing ')' met at depth 0 are not looked at.
        if (Depth == 0 || I == D.size() - 1) {
          Closed = true;
          break;
        }
        --Depth;
        Out += ')';
        ++I;
      } else if (B == '\\') {
        // A backslash on the last byte has nothing to escape, so the string counts as
        // unterminated.
        if (I + 1 >= D.size()) return {};
        uint8_t E = D[I + 1];
        I += 2;
        switch (E) {
        case 'n':
          Out += '\n';
          break;
        case 'r':
          Out += '\r';
          break;
        case 't':
          Out += '\t';
          break;
        case 'b':
          Out += '\b';
          break;
        case 'f':
          Out += '\f';
          break;
        // A backslash before a line break joins two source lines and adds nothing to the text. CR
        // LF is skipped as one break.
        case '\r':
          if (I < D.size() && D[I] == '\n') ++I;
          break;
        case '\n':
          break;
        default:
          // Takes one to three octal digits: \053 gives 0 * 64 + 5 * 8 + 3 = 43, a plus sign,
          // while \0053 gives byte 5 followed by the character 3.
          if (E >= '0' && E <= '7') {
            int V = E - '0';
            for (int K = 0; K < 2 && I < D.size() && D[I] >= '0' && D[I] <= '7'; ++K)
              V = V * 8 + (D[I++] - '0');
            Out += static_cast<char>(V & 0xFF);
          } else {
            // For other characters the backslash is dropped and the character kept, which also
            // covers \(, \) and \\.
            Out += static_cast<char>(E);
          }
        }
      } else {
        Out += static_cast<char>(B);
        ++I;
      }
    }
    if (!Closed) return {};
    ftypeerr = false;
    return Out;
  }
  // "<<" opens a dictionary, so a second '<' rules out a hexadecimal string.
  if (D[0] == '<' && D[1] != '<') {
    size_t I = 1;
    // High holds the first digit of a pair until the second arrives; -1 means no digit is waiting.
    int High = -1;
    while (I < D.size() && ishex(D[I])) {
      int V = HexVal(D[I]);
      if (High < 0)
        High = V;
      else {
        Out += static_cast<char>(High * 16 + V);
        High = -1;
      }
      ++I;
    }
    if (I >= D.size() || D[I] != '>') return {};
    // A missing last digit counts as 0, so <415> gives the bytes 0x41 and 0x50.
    if (High >= 0) Out += static_cast<char>(High * 16);
    ftypeerr = false;
    // Remembers the form so that a later SetStr writes hexadecimal again. The parenthesised form
    // leaves FEncoding alone, because it may be either of the other encodings.
    FEncoding = seHexadecimal;
    return Out;
  }
  return {};
}

// Writes the text in the form FEncoding names, so the encoding has to be set before the call.
void TOmPDFString::SetStr(std::string_view AValue) {
  TBytes Out;
  Out.reserve(AValue.size() + 2);
  if (FEncoding == seHexadecimal) {
    Out.push_back('<');
    AppendStr(Out,
              HexEncode(TByteSpan(reinterpret_cast<const uint8_t*>(AValue.data()), AValue.size()), true));
    Out.push_back('>');
  } else {
    Out.push_back('(');
    for (char Ch : AValue) {
      auto B = static_cast<uint8_t>(Ch);
      switch (B) {
      case 0x08:
        AppendStr(Out, "\\b");
        break;
      case 0x09:
        AppendStr(Out, "\\t");
        break;
      case 0x0A:
        AppendStr(Out, "\\n");
        break;
      case 0x0C:
        AppendStr(Out, "\\f");
        break;
      case 0x0D:
        AppendStr(Out, "\\r");
        break;
      // Parentheses are escaped even when balanced, which spares counting them here; GetStr reads
      // both spellings alike.
      case '(':
        AppendStr(Out, "\\(");
        break;
      case ')':
        AppendStr(Out, "\\)");
        break;
      case '\\':
        AppendStr(Out, "\\\\");
        break;
      default:
        // Writes three digits even for small values, so that a digit following in the text is not
        // taken into the escape. Byte 0xE9 is 233 and becomes \351: 233 >> 6 is 3, (233 >> 3) & 7
        // is 5 and 233 & 7 is 1. In the other literal encodings the byte goes out raw.
        if (FEncoding == seOctal && (B < 0x20 || B > 0x7E)) {
          Out.push_back('\\');
          Out.push_back(static_cast<uint8_t>('0' + (B >> 6)));
          Out.push_back(static_cast<uint8_t>('0' + ((B >> 3) & 7)));
          Out.push_back(static_cast<uint8_t>('0' + (B & 7)));
        } else {
          Out.push_back(B);
        }
      }
    }
    Out.push_back(')');
  }
  FData = std::move(Out);
  ftypeerr = false;
  ParentChanged();
}

TOmPDFObject* TOmPDFString::CreateCopy() {
  auto* C = FFile->New<TOmPDFString>();
  CopyCommonTo(*C);
  // GetStr has to run before FEncoding is copied, as it may switch FEncoding to hexadecimal. The
  // copy is then escaped afresh from the decoded text.
  std::string V = GetStr();
  C->FEncoding = FEncoding;
  C->SetStr(V);
  C->FOrigStr = FOrigStr;
  return C;
}

// ---- comments ----

TOmPDFComment::TOmPDFComment(TOmPDFFile& AOwner) : TOmPDFObject(AOwner) { sp_after.clear(); }

void TOmPDFComment::SetData(TByteSpan AData) {
  TOmPDFObject::SetData(AData);
  ftypeerr = FData.empty() || FData[0] != '%';
}

// Strips only the percent sign. The line break that SetComment appends is part of FData and
// therefore of the result.
TBytes TOmPDFComment::GetComment() const {
  if (FData.empty() || FData[0] != '%') return {};
  return TBytes(FData.begin() + 1, FData.end());
}

void TOmPDFComment::SetComment(TByteSpan AValue) {
  FData.assign(1, '%');
  AppendSpan(FData, AValue);
  // A comment runs to the end of its line. As sp_after is empty for comments, the line break must
  // be in the data itself, or the next token would become part of the comment.
  AppendStr(FData, FFile->GetNewLine());
  ftypeerr = false;
}

TOmPDFObject* TOmPDFComment::CreateCopy() {
  auto* C = FFile->New<TOmPDFComment>();
  CopyCommonTo(*C);
  C->FData = FData;
  return C;
}

// ---- names ----

std::string FormatName(std::string_view AText) {
  std::string Out;
  Out.reserve(AText.size() + 4);
  for (char Ch : AText) {
    auto B = static_cast<uint8_t>(Ch);
    // The number sign is escaped too, since DecodePDFName reads it as the start of an escape: "A
    // B" becomes "A#20B" and "A#" becomes "A#23". The leading slash is left to the caller.
    if (cndSpsDelims(B) || B == '#') {
      Out += '#';
      Out += IntToHex(B, 2);
    } else {
      Out += Ch;
    }
  }
  return Out;
}

void TOmPDFName::SetData(TByteSpan AData) {
  TOmPDFObject::SetData(AData);
  // Called only to set ftypeerr from the new bytes; the decoded name is not kept.
  GetName();
}

// Turns "/A#20B" into "A B". On failure AName is left empty, never half decoded. A lone "/" is
// refused by the length test.
bool DecodePDFName(TByteSpan AData, std::string& AName) {
  AName.clear();
  if (AData.size() < 2 || AData[0] != '/') return false;
  AName.reserve(AData.size());
  for (size_t I = 1; I < AData.size(); ++I) {
    uint8_t B = AData[I];
    if (B == '#') {
      // Both digits must exist: in "/A#2" the number sign is at index 2, and 2 + 2 reaches the
      // size 4, so the name is refused.
      if (I + 2 >= AData.size() || !ishex(AData[I + 1]) || !ishex(AData[I + 2])) {
        AName.clear();
        return false;
      }
      AName += static_cast<char>(HexVal(AData[I + 1]) * 16 + HexVal(AData[I + 2]));
      I += 2;
    } else if (cndSpsDelims(B)) {
      // A raw space or delimiter would end the name in a file, so it cannot occur inside one.
      AName.clear();
      return false;
    } else {
      AName += static_cast<char>(B);
    }
  }
  return true;
}

std::string TOmPDFName::GetName() const {
  std::string Out;
  // Reading also refreshes the error state, hence the cast in a const method.
  const_cast<TOmPDFName&>(*this).ftypeerr = !DecodePDFName(FData, Out);
  return Out;
}

void TOmPDFName::SetName(std::string_view AValue) {
  FData = BytesOf("/" + FormatName(AValue));
  ftypeerr = false;
  ParentChanged();
}

TOmPDFObject* TOmPDFName::CreateCopy() {
  auto* C = FFile->New<TOmPDFName>();
  CopyCommonTo(*C);
  C->SetName(GetName());
  return C;
}

// ---- references ----

void TOmPDFRef::Refresh() {
  // Called for every reference read: plain digit conversion instead of a formatted print.
  char Buf[32];
  // Gives text such as "12 0 R". An int32_t takes at most 11 characters with its sign, so both
  // windows of 12 suffice and the whole is at most 25 bytes, within Buf.
  char* P = std::to_chars(Buf, Buf + 12, fObjN).ptr;
  *P++ = ' ';
  P = std::to_chars(P, P + 12, fGenN).ptr;
  *P++ = ' ';
  *P++ = 'R';
  FData.assign(reinterpret_cast<const uint8_t*>(Buf), reinterpret_cast<const uint8_t*>(P));
}

void TOmPDFRef::SetObjNumber(int32_t AValue) { SetNumbers(AValue, fGenN); }
void TOmPDFRef::SetGenNumber(int32_t AValue) { SetNumbers(fObjN, AValue); }
// The text is rebuilt at once, so FData and the two numbers agree whenever a caller looks.
void TOmPDFRef::SetNumbers(int32_t AObjNum, int32_t AGenNum) {
  fObjN = AObjNum;
  fGenN = AGenNum;
  Refresh();
  ParentChanged();
}

TOmPDFObject* TOmPDFRef::CreateCopy() {
  auto* C = FFile->New<TOmPDFRef>();
  CopyCommonTo(*C);
  C->fObjN = fObjN;
  C->fGenN = fGenN;
  // The copy points at the same target object. Copying a container therefore duplicates its direct
  // values but shares whatever it refers to.
  C->fObj = fObj;
  C->fLoaded = fLoaded;
  C->Refresh();
  return C;
}

// Uses the remembered target unless that has been released since. A null target with fLoaded set
// also counts as an answer, so a failed lookup is not repeated on each call.
TOmPDFIndirect* TOmPDFRef::GetObj() {
  if (fLoaded && !(fObj && fObj->GetReleased())) return fObj;
  return FFile->LoadObject(*this);
}

// ---- compound objects ----

TOmPDFCpxObj::TOmPDFCpxObj(TOmPDFFile& AOwner) : TOmPDFObject(AOwner) {
  sp_before = TSpace(std::string_view(AOwner.GetNewLine()));
}

// Rebuilds lazily: several edits in a row cost one Refresh at the next read. The returned
// reference is to FData itself, so its contents change with a later rebuild.
const TBytes& TOmPDFCpxObj::GetData() {
  if (FStale) Refresh();
  return FData;
}

TOmPDFArray::TOmPDFArray(TOmPDFFile& AOwner) : TOmPDFCpxObj(AOwner) {
  // Arrays are written compactly; WriteChildren adds a space only between neighbours that would
  // otherwise run together.
  sp_after.clear();
  sp_between.clear();
}

// Null is returned for a bad index and also for an entry that holds no object.
TOmPDFObject* TOmPDFArray::GetItem(int AIndex) const noexcept {
  if (AIndex < 0 || AIndex >= static_cast<int>(flist.size())) return nullptr;
  return flist[static_cast<size_t>(AIndex)].Obj;
}

// Marks this container and then its ancestors; ParentChanged alone would leave out the container
// itself.
void TOmPDFArray::Changed() {
  FStale = true;
  ParentChanged();
}

void TOmPDFArray::SetItem(int AIndex, TOmPDFObject* AObject) {
  if (AIndex < 0 || AIndex >= GetCount()) throw EOmPDFError(ZQ_PDF_ERROR_INTERNAL_ERROR, "Internal error");
  auto& Item = flist[static_cast<size_t>(AIndex)];
  // The old item is detached before the new one is attached, so setting the same object again
  // leaves its parent in place. The check on FParent spares an object that has meanwhile moved to
  // another container. Nothing is deleted here.
  if (Item.Obj && Item.Obj->FParent == this) Item.Obj->FParent = nullptr;
  Item.Obj = AObject;
  if (AObject) AObject->FParent = this;
  Changed();
}

void TOmPDFArray::Add(TOmPDFObject* AObject) {
  flist.push_back({std::string(), AObject});
  if (AObject) AObject->FParent = this;
  Changed();
}

void TOmPDFArray::Insert(TOmPDFObject* AObject, int APosition) {
  // Positions outside the list are moved to its nearest end instead of being refused.
  APosition = std::clamp(APosition, 0, GetCount());
  flist.insert(flist.begin() + APosition, TItem{std::string(), AObject});
  if (AObject) AObject->FParent = this;
  Changed();
}

// Takes out the first matching entry only and does nothing if there is none. The object is
// unlinked, not deleted.
void TOmPDFArray::Remove(TOmPDFObject* AObject) {
  auto It = std::find_if(flist.begin(), flist.end(), [&](const TItem& I) { return I.Obj == AObject; });
  if (It == flist.end()) return;
  if (AObject && AObject->FParent == this) AObject->FParent = nullptr;
  flist.erase(It);
  Changed();
}

void TOmPDFArray::Clear() {
  for (auto& I : flist)
    if (I.Obj && I.Obj->FParent == this) I.Obj->FParent = nullptr;
  flist.clear();
  Changed();
}

// Switching rendering on rebuilds FData at once from the children. With it off, Refresh leaves
// FData alone, so the text last stored there is what gets written.
void TOmPDFArray::SetRender(bool AValue) {
  fRender = AValue;
  if (AValue) Refresh();
}

static bool IsHexString(TOmPDFObject* AObj) {
  auto* S = PdfCast<TOmPDFString>(AObj);
  return S && S->GetEncoding() == seHexadecimal;
}

static bool IsContainer(TOmPDFObject* AObj) { return dynamic_cast<TOmPDFArray*>(AObj) != nullptr; }

void TOmPDFArray::WriteChildren(TStream& AStream, bool AAssemble) {
  for (size_t I = 0; I < flist.size(); ++I) {
    TOmPDFObject* Cur = flist[I].Obj;
    if (!Cur) continue;
    // Without a separator, the numbers 1 and 2 would read as 12. Names start with a slash, and
    // hexadecimal strings and containers carry their own brackets, so these need no space: 1
    // followed by /A is written 1/A, but /A followed by 1 needs one.
    if (I > 0 && sp_between.empty()) {
      TOmPDFObject* Prev = flist[I - 1].Obj;
      if (Prev && Prev->sp_after.empty() && !PdfCast<TOmPDFName>(Cur) && !IsHexString(Prev) &&
          !IsHexString(Cur) && !IsContainer(Prev) && !IsContainer(Cur))
        AStream.WriteBuffer(" ", 1);
    }
    Cur->Write(AStream, AAssemble);
    // The separator goes between entries, not after the last one.
    if (!sp_between.empty() && I + 1 < flist.size()) AStream.WriteBuffer(sp_between);
  }
}

// Writes the children into a buffer and wraps it in brackets. Assembling them with AAssemble set
// refreshes the whole subtree of direct values. The stale mark is cleared even when rendering is
// off.
void TOmPDFArray::Refresh() {
  FStale = false;
  if (!fRender) return;
  TMemoryStream Body;
  WriteChildren(Body, true);
  TBytes Out;
  Out.reserve(Body.GetData().size() + sp_before.size() + 2);
  Out.push_back('[');
  AppendSpan(Out, sp_before);
  AppendSpan(Out, Body.GetData());
  Out.push_back(']');
  FData = std::move(Out);
  // Children recorded their offsets in Body, which starts after the bracket and sp_before. With a
  // one-byte sp_before and the body "1 2", offsets 0 and 2 become 2 and 4. Each offset is thus
  // relative to the direct container, and adding them up along the parents locates a nested value.
  int64_t Shift = 1 + static_cast<int64_t>(sp_before.size());
  for (auto& I : flist)
    if (I.Obj) I.Obj->FOffset += Shift;
}

TOmPDFObject* TOmPDFArray::CreateCopy() {
  auto* C = FFile->New<TOmPDFArray>();
  CopyCommonTo(*C);
  C->sp_before = sp_before;
  // Null entries are kept, so the copy has the same indexes as the source.
  for (auto& I : flist) C->Add(I.Obj ? I.Obj->CreateCopy() : nullptr);
  // Rendering is switched on after the last Add, so the text is built from the complete list. The
  // copy has no source text to preserve.
  C->SetRender(true);
  return C;
}

// ---- dictionaries ----

TOmPDFDictionary::TOmPDFDictionary(TOmPDFFile& AOwner) : TOmPDFArray(AOwner) {}

// Appends without looking for the same key. Lookups return the first match, so an earlier entry
// with this name keeps precedence; SetItemByName is the one that replaces.
void TOmPDFDictionary::Add(std::string_view AName, TOmPDFObject* AObject) {
  flist.push_back({std::string(AName), AObject});
  if (AObject) AObject->FParent = this;
  Changed();
}

// Compares decoded names without the slash, as WriteEntries adds the slash and the escapes. The
// search is linear and the value is returned as stored, which may be a reference.
TOmPDFObject* TOmPDFDictionary::GetItemByName(std::string_view AName) const noexcept {
  for (auto& I : flist)
    if (I.Key == AName) return I.Obj;
  return nullptr;
}

// Replaces the first entry with this key in place, so the order of entries is preserved; an
// unknown key is appended.
void TOmPDFDictionary::SetItemByName(std::string_view AName, TOmPDFObject* AObject) {
  for (auto& I : flist)
    if (I.Key == AName) {
      if (I.Obj && I.Obj->FParent == this) I.Obj->FParent = nullptr;
      I.Obj = AObject;
      if (AObject) AObject->FParent = this;
      Changed();
      return;
    }
  Add(AName, AObject);
}

void TOmPDFDictionary::RemoveItemByName(std::string_view AName) {
  for (size_t I = 0; I < flist.size(); ++I)
    if (flist[I].Key == AName) {
      TOmPDFObject* Obj = flist[I].Obj;
      if (Obj && Obj->FParent == this) Obj->FParent = nullptr;
      flist.erase(flist.begin() + static_cast<std::ptrdiff_t>(I));
      Changed();
      return;
    }
}

void TOmPDFDictionary::WriteEntries(TStream& AStream, bool AAssemble) {
  for (auto& I : flist) {
    // No separator is written before the next key: the value's own sp_after supplies one, and
    // where that is empty the slash of the key is enough to end the value.
    std::string Key = "/" + FormatName(I.Key) + " ";
    AStream.WriteString(Key);
    if (I.Obj) I.Obj->Write(AStream, AAssemble);
  }
}

void TOmPDFDictionary::Refresh() {
  FStale = false;
  if (!fRender) return;
  TMemoryStream Body;
  WriteEntries(Body, true);
  TBytes Out;
  Out.reserve(Body.GetData().size() + sp_before.size() + 4);
  AppendStr(Out, "<<");
  AppendSpan(Out, sp_before);
  AppendSpan(Out, Body.GetData());
  AppendStr(Out, ">>");
  FData = std::move(Out);
  // Same shift as for arrays, but the opening mark "<<" is two bytes long.
  int64_t Shift = 2 + static_cast<int64_t>(sp_before.size());
  for (auto& I : flist)
    if (I.Obj) I.Obj->FOffset += Shift;
}

TOmPDFObject* TOmPDFDictionary::CreateCopy() {
  auto* C = FFile->New<TOmPDFDictionary>();
  CopyCommonTo(*C);
  C->sp_before = sp_before;
  for (auto& I : flist) C->Add(I.Key, I.Obj ? I.Obj->CreateCopy() : nullptr);
  C->SetRender(true);
  return C;
}

TOmPDFObject* TOmPDFDictionary::FindResolved(std::string_view AName) const {
  return Resolve(GetItemByName(AName));
}

void TOmPDFDictionary::AddString(std::string_view AName, std::string_view AText, bool AOverwrite,
                                 TPDFStringEncoding AEncoding) {
  // Overwriting edits the existing value object, following a reference if there is one. If that
  // object is shared, the other places referring to it see the new text too.
  if (AOverwrite)
    if (auto* S = PdfCast<TOmPDFString>(FindResolved(AName))) {
      // SetStr picks its output form by the encoding, so the order of these two calls matters.
      S->SetEncoding(AEncoding);
      S->SetStr(AText);
      Changed();
      return;
    }
  AddStringObjectToDictionary(
      this, AName, TByteSpan(reinterpret_cast<const uint8_t*>(AText.data()), AText.size()), AEncoding);
}

void TOmPDFDictionary::AddName(std::string_view AName, std::string_view AValue, bool AOverwrite) {
  if (AOverwrite)
    if (auto* N = PdfCast<TOmPDFName>(FindResolved(AName))) {
      N->SetName(AValue);
      Changed();
      return;
    }
  AddNameObjectToDictionary(this, AName, AValue);
}

void TOmPDFDictionary::AddInt(std::string_view AName, bool AOverwrite, int64_t AValue) {
  if (AOverwrite)
    if (auto* R = PdfCast<TOmPDFReal>(FindResolved(AName))) {
      R->SetIntValue(AValue);
      Changed();
      return;
    }
  AddIntObjectToDictionary(this, AName, AValue);
}

void TOmPDFDictionary::AddBoolean(std::string_view AName, bool AValue, bool AOverwrite) {
  if (AOverwrite)
    if (auto* B = PdfCast<TOmPDFBoolean>(FindResolved(AName))) {
      B->SetBool(AValue);
      Changed();
      return;
    }
  AddBooleanObjectToDictionary(this, AName, AValue);
}

void TOmPDFDictionary::AddReal(std::string_view AName, bool AOverwrite, double AValue) {
  if (AOverwrite)
    if (auto* R = PdfCast<TOmPDFReal>(FindResolved(AName))) {
      R->SetRealValue(AValue);
      Changed();
      return;
    }
  AddRealObjectToDictionary(this, AName, AValue);
}

void TOmPDFDictionary::AddRect(std::string_view AName, bool AOverwrite, int AX1, int AY1, int AX2, int AY2) {
  if (AOverwrite) {
    auto* A = dynamic_cast<TOmPDFArray*>(FindResolved(AName));
    // A dictionary derives from the array type and would pass the cast above, so it is excluded
    // here.
    if (A && !PdfCast<TOmPDFDictionary>(A)) {
      bool FourNumbers = A->GetCount() == 4;
      for (int I = 0; FourNumbers && I < 4; ++I) FourNumbers = PdfCast<TOmPDFReal>(A->GetItem(I)) != nullptr;
      // Anything but four direct numbers is replaced by four fresh ones, which is what allows the
      // static_cast below. An array that already fits keeps its number objects and only gets new
      // values.
      if (!FourNumbers) {
        A->Clear();
        for (int I = 0; I < 4; ++I) A->Add(FFile->New<TOmPDFReal>());
      }
      const int V[4] = {AX1, AY1, AX2, AY2};
      for (int I = 0; I < 4; ++I) static_cast<TOmPDFReal*>(A->GetItem(I))->SetIntValue(V[I]);
      A->Refresh();
      Changed();
      return;
    }
  }
  AddRectangleObjectToDictionary(this, AName, AX1, AY1, AX2, AY2);
}

// ---- sorted top-level references ----

TOmPDFRefSortedArray::TOmPDFRefSortedArray(TOmPDFFile& AOwner) : TOmPDFArray(AOwner) {}

TOmPDFObject* TOmPDFRefSortedArray::CreateCopy() {
  throw EOmPDFError(ZQ_PDF_ERROR_CLONE_OBJECT_FAILED, "Failed to clone object");
}

// The generation takes the high half, so keys sort by generation first and then by number: 5 0
// gives 5 and 3 1 gives 4294967299. Going through uint32_t keeps a negative number from spreading
// its sign bits into the high half.
uint64_t TOmPDFRefSortedArray::KeyOf(int32_t AObjNumber, int32_t AGenNumber) noexcept {
  return (static_cast<uint64_t>(static_cast<uint32_t>(AGenNumber)) << 32) | static_cast<uint32_t>(AObjNumber);
}

uint64_t TOmPDFRefSortedArray::KeyOf(const TOmPDFRef& ARef) noexcept {
  return KeyOf(ARef.GetObjNumber(), ARef.GetGenNumber());
}

// Called before the mutating methods touch their lists, so a wrong type, or null, is refused
// without leaving a trace.
TOmPDFRef* TOmPDFRefSortedArray::CheckRef(TOmPDFObject* AObject) const {
  auto* R = PdfCast<TOmPDFRef>(AObject);
  if (!R)
    throw EOmPDFTypeError(
        ZQ_PDF_ERROR_INVALID_ROOT_OBJECT_LIST_ITEM_TYPE,
        Format("Invalid type %s in Root object list", AObject ? AObject->ClassName() : "nil"));
  return R;
}

// Keeps FSortedList in key order beside flist, which keeps insertion order. Keys above FMaxValue
// are appended without a search, which makes filling in ascending order cheap.
void TOmPDFRefSortedArray::SortedInsert(TOmPDFRef* ARef) {
  uint64_t Key = KeyOf(*ARef);
  // One reference per key, made or pending.
  if (FindPending(Key) >= 0) throw EOmPDFError(ZQ_PDF_ERROR_INTERNAL_ERROR, "Internal error");
  if (!FHasMax || Key > FMaxValue) {
    FSortedList.push_back(ARef);
    FMaxValue = Key;
    FHasMax = true;
    return;
  }
  auto It = std::lower_bound(FSortedList.begin(), FSortedList.end(), Key,
                             [](const TOmPDFRef* R, uint64_t K) { return KeyOf(*R) < K; });
  if (It != FSortedList.end() && KeyOf(**It) == Key)
    throw EOmPDFError(ZQ_PDF_ERROR_INTERNAL_ERROR, "Internal error");
  FSortedList.insert(It, ARef);
}

// Finds the entry by key but erases it only if it is this very object. The binary search relies on
// the numbers of a listed reference not changing while it is in the list.
void TOmPDFRefSortedArray::SortedRemove(TOmPDFRef* ARef) {
  uint64_t Key = KeyOf(*ARef);
  auto It = std::lower_bound(FSortedList.begin(), FSortedList.end(), Key,
                             [](const TOmPDFRef* R, uint64_t K) { return KeyOf(*R) < K; });
  if (It != FSortedList.end() && *It == ARef) FSortedList.erase(It);
}

void TOmPDFRefSortedArray::SetItem(int AIndex, TOmPDFObject* AObject) {
  TOmPDFRef* R = CheckRef(AObject);
  // The old reference leaves the sorted list first, so that a replacement with the same key is not
  // refused as a duplicate.
  if (auto* Old = PdfCast<TOmPDFRef>(GetItem(AIndex))) SortedRemove(Old);
  SortedInsert(R);
  TOmPDFArray::SetItem(AIndex, R);
}

void TOmPDFRefSortedArray::Add(TOmPDFObject* AObject) {
  TOmPDFRef* R = CheckRef(AObject);
  // Must come before the push_back: if the key is refused, flist has not been changed.
  SortedInsert(R);
  flist.push_back({std::string(), R});
  R->FParent = this;
}

// Bulk form of Add. Only the new tail is sorted and then merged with the sorted front, which
// avoids shifting the list for each reference.
void TOmPDFRefSortedArray::AddMany(const std::vector<TOmPDFRef*>& ARefs) {
  if (ARefs.empty()) return;
  const auto ByKey = [](const TOmPDFRef* A, const TOmPDFRef* B) { return KeyOf(*A) < KeyOf(*B); };
  const auto Middle = static_cast<std::ptrdiff_t>(FSortedList.size());
  FSortedList.insert(FSortedList.end(), ARefs.begin(), ARefs.end());
  std::sort(FSortedList.begin() + Middle, FSortedList.end(), ByKey);
  std::inplace_merge(FSortedList.begin(), FSortedList.begin() + Middle, FSortedList.end(), ByKey);
  const auto Same = [](const TOmPDFRef* A, const TOmPDFRef* B) { return KeyOf(*A) == KeyOf(*B); };
  if (std::adjacent_find(FSortedList.begin(), FSortedList.end(), Same) != FSortedList.end() ||
      std::any_of(ARefs.begin(), ARefs.end(),
                  [&](const TOmPDFRef* R) { return FindPending(KeyOf(*R)) >= 0; })) {
    // Two references with one key: undo, as the one-by-one insertion refuses them.
    FSortedList.clear();
    // flist has not been extended yet, so it still holds exactly the earlier references and
    // FSortedList can be rebuilt from it.
    for (const TItem& I : flist) FSortedList.push_back(static_cast<TOmPDFRef*>(I.Obj));
    std::sort(FSortedList.begin(), FSortedList.end(), ByKey);
    throw EOmPDFError(ZQ_PDF_ERROR_INTERNAL_ERROR, "Internal error");
  }
  FMaxValue = std::max(FMaxValue, KeyOf(*FSortedList.back()));
  FHasMax = true;
  // Room for the objects an update adds, so the first of them does not copy the whole list.
  flist.reserve(flist.size() + ARefs.size() + 256);
  for (TOmPDFRef* R : ARefs) {
    flist.push_back({std::string(), R});
    R->FParent = this;
  }
}

// Registers numbers for which no TOmPDFRef exists yet; Find or MakeAll creates the objects later.
// FPending stays sorted and free of duplicates, with FPendingGone as a parallel list of marks.
// Numbers already made or already pending are skipped silently instead of being refused.
void TOmPDFRefSortedArray::AddPending(std::vector<std::pair<int32_t, int32_t>> ANumbers) {
  std::vector<uint64_t> Keys;
  Keys.reserve(FPendingLeft + ANumbers.size());
  // What is left of the old keys is already in order, so only the part after Old needs sorting
  // before the merge.
  for (size_t I = 0; I < FPending.size(); ++I)
    if (!FPendingGone[I]) Keys.push_back(FPending[I]);
  const auto Old = static_cast<std::ptrdiff_t>(Keys.size());
  for (auto [N, G] : ANumbers)
    if (!FindMade(KeyOf(N, G))) Keys.push_back(KeyOf(N, G));
  // Swapping with an empty vector gives the input's memory back before the sort and merge start.
  std::vector<std::pair<int32_t, int32_t>>().swap(ANumbers);
  std::sort(Keys.begin() + Old, Keys.end());
  std::inplace_merge(Keys.begin(), Keys.begin() + Old, Keys.end());
  Keys.erase(std::unique(Keys.begin(), Keys.end()), Keys.end());
  FPending = std::move(Keys);
  FPendingGone.assign(FPending.size(), false);
  FPendingLeft = FPending.size();
  if (!FPending.empty() && (!FHasMax || FPending.back() > FMaxValue)) {
    FMaxValue = FPending.back();
    FHasMax = true;
  }
}

// Returns the index in FPending, or -1. Used keys stay in the vector with a mark, as erasing each
// one would shift the rest of the list; hence the extra look at FPendingGone.
std::ptrdiff_t TOmPDFRefSortedArray::FindPending(uint64_t AKey) const noexcept {
  if (FPendingLeft == 0) return -1;
  auto It = std::lower_bound(FPending.begin(), FPending.end(), AKey);
  if (It == FPending.end() || *It != AKey) return -1;
  const auto I = It - FPending.begin();
  return FPendingGone[static_cast<size_t>(I)] ? -1 : I;
}

TOmPDFRef* TOmPDFRefSortedArray::FindMade(uint64_t AKey) const noexcept {
  auto It = std::lower_bound(FSortedList.begin(), FSortedList.end(), AKey,
                             [](const TOmPDFRef* R, uint64_t K) { return KeyOf(*R) < K; });
  return It != FSortedList.end() && KeyOf(**It) == AKey ? *It : nullptr;
}

// Creates the reference for a pending number on first demand. Null means the number is neither
// made nor pending.
TOmPDFRef* TOmPDFRefSortedArray::Find(int32_t AObjNumber, int32_t AGenNumber) {
  const uint64_t Key = KeyOf(AObjNumber, AGenNumber);
  if (TOmPDFRef* R = FindMade(Key)) return R;
  const std::ptrdiff_t I = FindPending(Key);
  if (I < 0) return nullptr;
  auto* R = FFile->New<TOmPDFRef>();
  R->fObjN = AObjNumber;
  R->fGenN = AGenNumber;
  R->sp_after.clear();
  // The key has to stop being pending before Add, because SortedInsert refuses keys that still
  // are. If Add throws, the catch block puts both the mark and the count back.
  FPendingGone[static_cast<size_t>(I)] = true;
  --FPendingLeft;
  try {
    Add(R);
  } catch (...) {
    FPendingGone[static_cast<size_t>(I)] = false;
    ++FPendingLeft;
    throw;
  }
  return R;
}

// Unlike Find, this creates no object for a pending number.
bool TOmPDFRefSortedArray::Contains(int32_t AObjNumber, int32_t AGenNumber) const noexcept {
  const uint64_t Key = KeyOf(AObjNumber, AGenNumber);
  return FindMade(Key) || FindPending(Key) >= 0;
}

// A made reference is removed from both lists; a pending one is just marked as used, so Find no
// longer creates it. Unknown numbers are ignored.
void TOmPDFRefSortedArray::Discard(int32_t AObjNumber, int32_t AGenNumber) {
  const uint64_t Key = KeyOf(AObjNumber, AGenNumber);
  if (TOmPDFRef* R = FindMade(Key)) {
    Remove(R);
  } else if (const std::ptrdiff_t I = FindPending(Key); I >= 0) {
    FPendingGone[static_cast<size_t>(I)] = true;
    --FPendingLeft;
  }
}

// Turns the remaining pending numbers into references, which join flist in key order after the
// ones already there.
void TOmPDFRefSortedArray::MakeAll() {
  if (FPendingLeft == 0) {
    FPending.clear();
    FPendingGone.clear();
    return;
  }
  std::vector<TOmPDFRef*> Refs;
  Refs.reserve(FPendingLeft);
  for (size_t I = 0; I < FPending.size(); ++I) {
    if (FPendingGone[I]) continue;
    auto* R = FFile->New<TOmPDFRef>();
    // Undoes KeyOf: the low half is the object number and the high half the generation.
    R->fObjN = static_cast<int32_t>(static_cast<uint32_t>(FPending[I]));
    R->fGenN = static_cast<int32_t>(FPending[I] >> 32);
    R->sp_after.clear();
    Refs.push_back(R);
  }
  // Must be emptied before AddMany, which refuses keys that are still pending. The swap also
  // releases the memory, which clear would keep.
  std::vector<uint64_t>().swap(FPending);
  std::vector<bool>().swap(FPendingGone);
  FPendingLeft = 0;
  AddMany(Refs);
}

void TOmPDFRefSortedArray::Insert(TOmPDFObject* AObject, int APosition) {
  TOmPDFRef* R = CheckRef(AObject);
  // The position asked for concerns flist only; the place in FSortedList follows from the key.
  SortedInsert(R);
  APosition = std::clamp(APosition, 0, GetCount());
  flist.insert(flist.begin() + APosition, TItem{std::string(), R});
  R->FParent = this;
}

void TOmPDFRefSortedArray::Remove(TOmPDFObject* AObject) {
  if (auto* R = PdfCast<TOmPDFRef>(AObject)) SortedRemove(R);
  TOmPDFArray::Remove(AObject);
}

// Pending numbers go as well, and the maximum is reset so that the next reference is again
// appended without a search.
void TOmPDFRefSortedArray::Clear() {
  FSortedList.clear();
  FPending.clear();
  FPendingGone.clear();
  FPendingLeft = 0;
  FHasMax = false;
  FMaxValue = 0;
  TOmPDFArray::Clear();
}

// ---- indirect objects ----

TOmPDFIndirect::TOmPDFIndirect(TOmPDFFile& AOwner) : TOmPDFCpxObj(AOwner) {}

TBytes TOmPDFIndirect::Head() const { return BytesOf(Format("%d %d obj", fObjN, fGenN)); }

// Builds the header, sp_before, the content and "endobj". No separator is written before "endobj";
// the content's own sp_after provides one. An empty object gives just the frame.
void TOmPDFIndirect::Refresh() {
  FStale = false;
  TMemoryStream Body;
  if (fObj) fObj->Write(Body, true);
  TBytes Out = Head();
  AppendSpan(Out, sp_before);
  int64_t ContentOffset = static_cast<int64_t>(Out.size());
  AppendSpan(Out, Body.GetData());
  AppendStr(Out, "endobj");
  FData = std::move(Out);
  // The content was written first into Body, so its offset there was 0 and can be replaced instead
  // of shifted. For "12 0 obj" and a one-byte sp_before it is 8 + 1 = 9.
  if (fObj) fObj->FOffset = ContentOffset;
}

void TOmPDFIndirect::Write(TStream& AStream, bool AAssemble) {
  auto* S = PdfCast<TOmPDFStream>(fObj);
  // The buffered path serves plain values, streams whose content is in memory, and files with an
  // OnDecryptStream handler set.
  if (!S || S->GetStreamLoaded() || FFile->GetOnDecryptStream()) {
    TOmPDFObject::Write(AStream, AAssemble);
    return;
  }
  // An unchanged stream's content goes straight from the source to the output instead of
  // through a buffer holding all of it.
  int64_t Start = AStream.GetPosition();
  TBytes Prefix = Head();
  AppendSpan(Prefix, sp_before);
  AStream.WriteBuffer(Prefix);
  S->Write(AStream, AAssemble);
  AStream.WriteString("endobj");
  int64_t End = AStream.GetPosition();
  // Writing straight to AStream left positions counted from the start of the output. They are set
  // back to be relative to this object, as Refresh would leave them. The dictionary opens the
  // stream, so both get the same offset.
  S->FOffset = static_cast<int64_t>(Prefix.size());
  if (S->fDict) S->fDict->FOffset = static_cast<int64_t>(Prefix.size());
  FOffset = Start;
  FSize = End - Start;
  FStale = true; // FData was not materialised
  if (!sp_after.empty()) AStream.WriteBuffer(sp_after);
}

void TOmPDFIndirect::SetObjNumber(int32_t AValue) {
  fObjN = AValue;
  FStale = true;
}

void TOmPDFIndirect::SetGenNumber(int32_t AValue) {
  fGenN = AValue;
  FStale = true;
}

// Also records the object as touched, so its numbers should be set first: XrefAdd ignores an
// object numbered 0 0. A replaced content object keeps its old parent pointer.
void TOmPDFIndirect::SetObj(TOmPDFObject* AValue) {
  fObj = AValue;
  if (AValue) AValue->FParent = this;
  FStale = true;
  XrefAdd();
}

TOmPDFObject* TOmPDFIndirect::CreateCopy() {
  throw EOmPDFError(ZQ_PDF_ERROR_CLONE_OBJECT_FAILED, "Failed to clone object");
}

void TOmPDFIndirect::XrefAdd() {
  if (fObjN == 0 && fGenN == 0) return;
  auto* E = FFile->NewEntry();
  E->ObjN = fObjN;
  E->GenN = fGenN;
  // Here 1 is only a mark for an object in use, as opposed to the 0 that XrefFree stores; it is
  // not a file position.
  E->Ofs = 1;
  FFile->GetTouched().push_back(E);
}

// Appends a further entry without removing earlier ones for the same object, so the touched list
// can hold several and their order matters to whoever reads it.
void TOmPDFIndirect::XrefFree() {
  if (fObjN == 0 && fGenN == 0) return;
  auto* E = FFile->NewEntry();
  E->ObjN = fObjN;
  E->GenN = fGenN;
  E->Ofs = 0;
  FFile->GetTouched().push_back(E);
}

// Scans the whole touched list, and an entry made by XrefFree counts as well. XrefAddOnce
// therefore adds nothing for an object that was freed before.
bool TOmPDFIndirect::XrefAdded() const {
  for (auto* E : FFile->GetTouched())
    if (E->ObjN == fObjN && E->GenN == fGenN) return true;
  return false;
}

void TOmPDFIndirect::XrefAddOnce() {
  if (!XrefAdded()) XrefAdd();
}

// ---- cross-reference sections and entries ----

void TOmPDFXRef::SetTrailer(TOmPDFDictionary* AValue) {
  fTrailer = AValue;
  if (AValue) AValue->SetParent(this);
}

TOmPDFXrefEntry::TOmPDFXrefEntry(TOmPDFFile& AOwner) : FOwner(&AOwner) {}

// For non-negative numbers this is the same order as KeyOf in TOmPDFRefSortedArray gives.
bool XrefSortByGen(const TOmPDFXrefEntry* A, const TOmPDFXrefEntry* B) noexcept {
  if (A->GenN != B->GenN) return A->GenN < B->GenN;
  return A->ObjN < B->ObjN;
}
bool XrefSortByObj(const TOmPDFXrefEntry* A, const TOmPDFXrefEntry* B) noexcept { return A->ObjN < B->ObjN; }
bool XrefSortByOfs(const TOmPDFXrefEntry* A, const TOmPDFXrefEntry* B) noexcept { return A->Ofs < B->Ofs; }

// ---- dictionary helpers ----

TOmPDFObject* Resolve(TOmPDFObject* AObject) {
  // Follows one reference only: if the target's content is itself a reference, that reference is
  // returned. A target that cannot be had gives null, and direct values come back unchanged.
  if (auto* R = PdfCast<TOmPDFRef>(AObject)) {
    TOmPDFIndirect* I = R->GetObj();
    return I ? I->GetObj() : nullptr;
  }
  return AObject;
}

TOmPDFObject* ResolveItem(TOmPDFDictionary* ADict, std::string_view AName) {
  return ADict ? Resolve(ADict->GetItemByName(AName)) : nullptr;
}

[[noreturn]] static void RaiseSilent() { throw EOmPDFSilentError(ZQ_PDF_ERROR_SILENT_ERROR, ""); }

// A missing key, a null dictionary and a value of another type are treated alike: the default is
// returned, or a silent error is thrown when ARaise is set. The getters below follow the same
// pattern.
std::string GetNameObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName,
                                        std::string_view ADefault, bool ARaise) {
  if (auto* N = PdfCast<TOmPDFName>(ResolveItem(ADict, AName))) return N->GetName();
  if (ARaise) RaiseSilent();
  return std::string(ADefault);
}

int32_t GetIntObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName, int32_t ADefault,
                                   bool ARaise) {
  if (auto* N = PdfCast<TOmPDFReal>(ResolveItem(ADict, AName))) return N->GetIntValue();
  if (ARaise) RaiseSilent();
  return ADefault;
}

double GetRealObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName, bool ARaise,
                                   double ADefault) {
  if (auto* N = PdfCast<TOmPDFReal>(ADict ? ADict->GetItemByName(AName) : nullptr)) return N->GetRealValue();
  if (ARaise) RaiseSilent();
  return ADefault;
}

TBytes GetStringObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName, bool ARaise) {
  // Returns the decoded bytes, not the text as written. Without ARaise, an empty result may mean
  // an empty string or no string at all.
  if (auto* S = PdfCast<TOmPDFString>(ResolveItem(ADict, AName))) return BytesOf(S->GetStr());
  if (ARaise) RaiseSilent();
  return {};
}

TOmPDFArray* GetArrayObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName, bool ARaise) {
  // A dictionary passes this cast too, since it derives from TOmPDFArray; callers that must tell
  // them apart have to test for it.
  if (auto* A = dynamic_cast<TOmPDFArray*>(ResolveItem(ADict, AName))) return A;
  if (ARaise) RaiseSilent();
  return nullptr;
}

TOmPDFDictionary* GetDictionaryObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName,
                                                    bool ARaise) {
  if (auto* D = PdfCast<TOmPDFDictionary>(ResolveItem(ADict, AName))) return D;
  if (ARaise) RaiseSilent();
  return nullptr;
}

bool GetBooleanObjectFromDictionary(TOmPDFDictionary* ADict, std::string_view AName, bool ADefault,
                                    bool ARaise) {
  if (auto* B = PdfCast<TOmPDFBoolean>(ADict ? ADict->GetItemByName(AName) : nullptr)) return B->GetBool();
  if (ARaise) RaiseSilent();
  return ADefault;
}

TOmPDFReal* AddRealObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName, double AValue) {
  auto* R = ADict->GetFile().New<TOmPDFReal>();
  // The value is set while the object has no parent, so it is Add that marks the dictionary stale.
  // The helpers below work in the same order.
  R->SetRealValue(AValue);
  ADict->Add(AName, R);
  return R;
}

TOmPDFReal* AddIntObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName, int64_t AValue) {
  auto* R = ADict->GetFile().New<TOmPDFReal>();
  R->SetIntValue(AValue);
  ADict->Add(AName, R);
  return R;
}

TOmPDFBoolean* AddBooleanObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName, bool AValue) {
  auto* B = ADict->GetFile().New<TOmPDFBoolean>();
  B->SetBool(AValue);
  ADict->Add(AName, B);
  return B;
}

TOmPDFString* AddStringObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName, TByteSpan AValue,
                                          TPDFStringEncoding AEncoding) {
  auto* S = ADict->GetFile().New<TOmPDFString>();
  S->SetEncoding(AEncoding);
  S->SetStr(StringOf(AValue));
  ADict->Add(AName, S);
  return S;
}

TOmPDFName* AddNameObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName,
                                      std::string_view AValue) {
  auto* N = ADict->GetFile().New<TOmPDFName>();
  N->SetName(AValue);
  ADict->Add(AName, N);
  return N;
}

TOmPDFArray* AddRectangleObjectToDictionary(TOmPDFDictionary* ADict, std::string_view AName, int AX1, int AY1,
                                            int AX2, int AY2) {
  auto* A = ADict->GetFile().New<TOmPDFArray>();
  for (int V : {AX1, AY1, AX2, AY2}) AddIntObjectToArray(A, V);
  A->SetRender(true);
  ADict->Add(AName, A);
  return A;
}

// With AReplace an entry of the same name is exchanged in place; without it a further entry is
// appended.
TOmPDFRef* AddReferenceToDictionary(TOmPDFDictionary* ADict, std::string_view AName, TOmPDFRef* ARef,
                                    bool AReplace) {
  if (AReplace)
    ADict->SetItemByName(AName, ARef);
  else
    ADict->Add(AName, ARef);
  return ARef;
}

TOmPDFReal* AddRealObjectToArray(TOmPDFArray* AArray, double AValue) {
  auto* R = AArray->GetFile().New<TOmPDFReal>();
  R->SetRealValue(AValue);
  AArray->Add(R);
  // Rebuilds the array's text after each append, so filling a long array this way costs more and
  // more per item.
  AArray->SetRender(true);
  return R;
}

TOmPDFReal* AddIntObjectToArray(TOmPDFArray* AArray, int64_t AValue) {
  auto* R = AArray->GetFile().New<TOmPDFReal>();
  R->SetIntValue(AValue);
  AArray->Add(R);
  AArray->SetRender(true);
  return R;
}

TOmPDFName* AddNameObjectToArray(TOmPDFArray* AArray, std::string_view AValue) {
  auto* N = AArray->GetFile().New<TOmPDFName>();
  N->SetName(AValue);
  AArray->Add(N);
  AArray->SetRender(true);
  return N;
}

TOmPDFString* AddStringObjectToArray(TOmPDFArray* AArray, TByteSpan AValue, TPDFStringEncoding AEncoding) {
  auto* S = AArray->GetFile().New<TOmPDFString>();
  S->SetEncoding(AEncoding);
  S->SetStr(StringOf(AValue));
  AArray->Add(S);
  return S;
}

// ---- dates and text strings ----

// Days from 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
static int64_t DaysFromCivil(int64_t Y, int64_t M, int64_t D) {
  // January and February count as months of the previous year, which puts the leap day at the very
  // end of the shifted year.
  Y -= M <= 2;
  // Division truncates towards zero, so negative years are moved down first to get the era that
  // contains them.
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const int64_t Yoe = Y - Era * 400;
  // Days before the month, with March as month 0: April gives (153 * 1 + 2) / 5 = 31. For
  // 2000-03-01 the era is 5 and the remaining terms are 0, so the result is 5 * 146097 - 719468 =
  // 11017.
  const int64_t Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int64_t Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + Doe - 719468;
}

// Inverse of DaysFromCivil: 11017 gives day 730485, which is the first day of era 5 and so
// 2000-03-01.
static void CivilFromDays(int64_t Z, int& Y, int& M, int& D) {
  Z += 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t Doe = Z - Era * 146097;
  // The three corrections take out the leap days gathered so far in the era, so that dividing by
  // 365 gives whole years.
  const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const int64_t Mp = (5 * Doy + 2) / 153;
  D = static_cast<int>(Doy - (153 * Mp + 2) / 5 + 1);
  M = static_cast<int>(Mp < 10 ? Mp + 3 : Mp - 9);
  // January and February were counted to the previous year, so they get that year back here.
  Y = static_cast<int>(Yoe + Era * 400 + (M <= 2));
}

constexpr int64_t kUnixEpochInDelphiDays = 25569; // 1970-01-01 counted from 1899-12-30

static bool ValidDate(int Y, int M, int D, int H, int Mi, int S) {
  // The month is checked before it indexes the table of month lengths below.
  if (Y < 1 || Y > 9999 || M < 1 || M > 12 || D < 1 || H < 0 || H > 23 || Mi < 0 || Mi > 59 || S < 0 ||
      S > 59)
    return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool Leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  return D <= kDays[M - 1] + (M == 2 && Leap ? 1 : 0);
}

// Counts days, with the time of day as a fraction: 1970-01-01 12:00 gives 25569.5. An invalid date
// gives 0, the same value as midnight of 1899-12-30.
TDateTime EncodeDateTime(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond) {
  if (!ValidDate(AYear, AMonth, ADay, AHour, AMinute, ASecond)) return 0;
  double Days = static_cast<double>(DaysFromCivil(AYear, AMonth, ADay) + kUnixEpochInDelphiDays);
  return Days + (AHour * 3600.0 + AMinute * 60.0 + ASecond) / 86400.0;
}

bool DecodeDateTime(TDateTime ATime, int& AYear, int& AMonth, int& ADay, int& AHour, int& AMinute,
                    int& ASecond) {
  // Rounding down keeps the time of day positive for dates before the epoch, which matches
  // EncodeDateTime: -0.25 is day -1 at 18:00.
  double Days = std::floor(ATime);
  int64_t Secs = std::llround((ATime - Days) * 86400.0);
  int64_t DayNum = static_cast<int64_t>(Days);
  // Rounding to whole seconds can reach a full day: a fraction of 0.999999 is 86399.91 seconds,
  // rounds to 86400 and becomes midnight of the next day.
  if (Secs >= 86400) {
    Secs -= 86400;
    ++DayNum;
  }
  CivilFromDays(DayNum - kUnixEpochInDelphiDays, AYear, AMonth, ADay);
  AHour = static_cast<int>(Secs / 3600);
  AMinute = static_cast<int>(Secs / 60 % 60);
  ASecond = static_cast<int>(Secs % 60);
  return true;
}

int SystemTimeZoneBias() {
  std::time_t Now = std::time(nullptr);
  std::tm Local{};
  localtime_r(&Now, &Local);
  // Positive west of UTC, the opposite sign of tm_gmtoff: two hours east give 7200 seconds and so
  // -120 minutes. It is the offset in force now, including daylight saving time.
  return static_cast<int>(-Local.tm_gmtoff / 60);
}

// The time is printed as passed; the offset only labels it and does not shift it. A bias of -330
// minutes gives +05'30', as the sign in the text is the reverse of the bias.
std::string EncodePDFDate(bool AUseLocalTimeZone, TDateTime ATime, int ABiasMinutes) {
  int Y, M, D, H, Mi, S;
  DecodeDateTime(ATime, Y, M, D, H, Mi, S);
  std::string Out = Format("D:%04d%02d%02d%02d%02d%02d", Y, M, D, H, Mi, S);
  if (!AUseLocalTimeZone) return Out + "Z";
  int Bias = ABiasMinutes == kPDFSystemBias ? SystemTimeZoneBias() : ABiasMinutes;
  if (Bias == 0) return Out + "Z00'00'";
  int Abs = Bias < 0 ? -Bias : Bias;
  return Out + Format("%s%02d'%02d'", Bias < 0 ? "+" : "-", Abs / 60, Abs % 60);
}

TDateTime DecodePDFDate(std::string_view AText) {
  if (AText.empty()) return 0;
  if (AText.substr(0, 2) == "D:") AText.remove_prefix(2);
  // Reads a fixed number of characters and moves past them. If too few are left, it returns 0 and
  // consumes nothing, so shortened dates are accepted: "D:2024" becomes 2024-01-01 00:00.
  auto Take = [&](size_t AWidth) -> int {
    if (AText.size() < AWidth) return 0;
    auto V = TryStrToInt(AText.substr(0, AWidth));
    AText.remove_prefix(AWidth);
    return V && *V >= 0 ? static_cast<int>(*V) : 0;
  };
  int Y = Take(4), M = Take(2), D = Take(2), H = Take(2), Mi = Take(2), S = Take(2);
  if (M == 0) M = 1;
  if (D == 0) D = 1;
  if (!ValidDate(Y, M, D, H, Mi, S)) return 0;
  TDateTime Result = EncodeDateTime(Y, M, D, H, Mi, S);
  if (!AText.empty() && (AText[0] == '+' || AText[0] == '-')) {
    char Sign = AText[0];
    AText.remove_prefix(1);
    int OH = Take(2);
    if (!AText.empty()) AText.remove_prefix(1);
    int OM = Take(2);
    double Offset = (OH * 60.0 + OM) / 1440.0;
    // Converts to UTC: 12:00 with +02'00' becomes 10:00. A text with Z or without an offset is
    // returned as it stands.
    Result += Sign == '+' ? -Offset : Offset;
  }
  return Result;
}

// ASCII text stays one byte per character. Other text becomes UTF-16 with the byte order mark FE
// FF, high byte first on each platform: "é" gives FE FF 00 E9.
TBytes EncodeTextString(std::string_view AText) {
  if (IsAscii(AText)) return BytesOf(AText);
  std::u16string U = Utf8ToUtf16(AText);
  TBytes Out{0xFE, 0xFF};
  Out.reserve(2 + U.size() * 2);
  for (char16_t C : U) {
    Out.push_back(static_cast<uint8_t>(C >> 8));
    Out.push_back(static_cast<uint8_t>(C & 0xFF));
  }
  return Out;
}

std::string DecodeTextString(TByteSpan ABytes) {
  // The mark counts only if the length is even, as UTF-16 units take two bytes. Anything else is
  // read as Latin-1, which leaves ASCII unchanged.
  if (ABytes.size() >= 2 && ABytes.size() % 2 == 0 && ABytes[0] == 0xFE && ABytes[1] == 0xFF) {
    std::u16string U;
    for (size_t I = 2; I + 1 < ABytes.size(); I += 2)
      U += static_cast<char16_t>((ABytes[I] << 8) | ABytes[I + 1]);
    return Utf16ToUtf8(U);
  }
  return Latin1ToUtf8(StringOf(ABytes));
}

TOmPDFStream* CreateStream(TOmPDFFile& AFile) {
  auto* S = AFile.New<TOmPDFStream>();
  // The dictionary comes from the same file and starts without entries, so the caller has to add
  // those the stream needs.
  S->SetDict(AFile.New<TOmPDFDictionary>());
  S->SetCR2(BytesOf(AFile.GetNewLine()));
  return S;
}

} // namespace zq
