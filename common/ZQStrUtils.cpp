/*
 * Formats, parses and rewrites text byte by byte, with the same result in any locale. A formatting
 * request runs through FormatV, which turns each argument into text with IntToStr or IntToHex and
 * leaves the width to Pad; JsonEscape builds its escapes through the same path. The functions
 * share no state, so they can be called in any order. Trim returns a view into the caller's text,
 * which must outlive it.
 */
#include "common/ZQStrUtils.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zq {

namespace {

// Text longer than AWidth is never cut. With width 5 and fill '0', "-42" gets two zeros after its
// sign and becomes "-0042".
void Pad(std::string& AOut, std::string_view AText, size_t AWidth, bool ALeft, char AFill) {
  size_t Padding = AText.size() < AWidth ? AWidth - AText.size() : 0;
  if (!ALeft) {
    // Zero padding goes after a sign.
    if (AFill == '0' && !AText.empty() && AText[0] == '-') {
      AOut += '-';
      AText.remove_prefix(1);
    }
    AOut.append(Padding, AFill);
  }
  AOut += AText;
  // Left alignment pads with spaces whatever AFill says, since zeros after a number would change
  // its value.
  if (ALeft) AOut.append(Padding, ' ');
}

} // namespace

std::string FormatV(std::string_view AFormat, const std::vector<TFormatArg>& AArgs) {
  std::string Out;
  size_t ArgIndex = 0;
  for (size_t I = 0; I < AFormat.size(); ++I) {
    char C = AFormat[I];
    if (C != '%') {
      Out += C;
      continue;
    }
    // Start keeps the position of the '%', so that an unfinished or unknown directive can be
    // copied out as written.
    size_t Start = I++;
    bool Left = false;
    char Fill = ' ';
    for (; I < AFormat.size() && (AFormat[I] == '-' || AFormat[I] == '0'); ++I) {
      if (AFormat[I] == '-') Left = true; else Fill = '0';
    }
    size_t Width = 0;
    for (; I < AFormat.size() && AFormat[I] >= '0' && AFormat[I] <= '9'; ++I)
      Width = Width * 10 + static_cast<size_t>(AFormat[I] - '0');
    // No precision differs from precision 0: "%.0s" gives an empty text, while "%s" keeps the
    // whole of it.
    std::optional<size_t> Precision;
    if (I < AFormat.size() && AFormat[I] == '.') {
      size_t P = 0;
      for (++I; I < AFormat.size() && AFormat[I] >= '0' && AFormat[I] <= '9'; ++I)
        P = P * 10 + static_cast<size_t>(AFormat[I] - '0');
      Precision = P;
    }
    // The format ended inside a directive, as in "50%"; the piece from the '%' on is copied.
    if (I >= AFormat.size()) {
      Out.append(AFormat.substr(Start));
      break;
    }
    char Directive = AFormat[I];
    if (Directive == '%') {
      Out += '%';
      continue;
    }
    // A directive that is copied uses up no argument: "%q %d" with 7 gives "%q 7".
    if (ArgIndex >= AArgs.size() || std::string_view("sduxXc").find(Directive) == std::string_view::npos) {
      Out.append(AFormat.substr(Start, I - Start + 1));
      continue;
    }
    const TFormatArg& Arg = AArgs[ArgIndex++];
    std::string Text;
    switch (Directive) {
    case 's':
      if (Arg.IsText()) Text = std::string(Arg.GetText()); else Text = IntToStr(Arg.GetNumber());
      if (Precision && Text.size() > *Precision) Text.resize(*Precision);
      break;
    case 'd':
    case 'u':
      Text = Arg.IsText() ? std::string(Arg.GetText()) : IntToStr(Arg.GetNumber());
      break;
    case 'x':
    case 'X':
      if (Arg.IsText()) {
        Text = std::string(Arg.GetText());
      } else {
        // The number is taken as 64 unsigned bits, so an int of -1 gives sixteen F digits.
        Text = IntToHex(static_cast<uint64_t>(Arg.GetNumber()), 1);
        if (Directive == 'x') Text = LowerCase(Text);
      }
      break;
    case 'c':
      Text = Arg.IsText() ? std::string(Arg.GetText().substr(0, 1))
                          : std::string(1, static_cast<char>(Arg.GetNumber()));
      break;
    }
    Pad(Out, Text, Width, Left, Directive == 's' || Directive == 'c' ? ' ' : Fill);
  }
  return Out;
}

std::string UpperCase(std::string_view AText) {
  std::string Result(AText);
  for (char& C : Result)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return Result;
}

std::string LowerCase(std::string_view AText) {
  std::string Result(AText);
  for (char& C : Result)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return Result;
}

static char AsciiUpper(char C) noexcept { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 32) : C; }

// Bytes outside a to z must match exactly, so accented letters in UTF-8 that differ in case are
// not the same.
bool SameText(std::string_view A, std::string_view B) noexcept {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AsciiUpper(A[I]) != AsciiUpper(B[I])) return false;
  return true;
}

bool StartsText(std::string_view APrefix, std::string_view AText) noexcept {
  return AText.size() >= APrefix.size() && SameText(AText.substr(0, APrefix.size()), APrefix);
}

bool EndsText(std::string_view ASuffix, std::string_view AText) noexcept {
  // The length test must come first: without it the unsigned subtraction would wrap round.
  return AText.size() >= ASuffix.size() && SameText(AText.substr(AText.size() - ASuffix.size()), ASuffix);
}

std::string_view Trim(std::string_view AText) noexcept {
  auto IsSpace = [](char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == '\f' || C == '\v'; };
  while (!AText.empty() && IsSpace(AText.front())) AText.remove_prefix(1);
  while (!AText.empty() && IsSpace(AText.back())) AText.remove_suffix(1);
  return AText;
}

// Gives one part more than there are delimiters, so empty parts are kept: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty part.
std::vector<std::string> Split(std::string_view AText, char ADelimiter) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (;;) {
    size_t End = AText.find(ADelimiter, Start);
    Parts.emplace_back(AText.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
    if (End == std::string_view::npos) break;
    Start = End + 1;
  }
  return Parts;
}

std::string ReplaceAll(std::string_view AText, std::string_view AFrom, std::string_view ATo) {
  // An empty AFrom would be found at Start again and again, and the loop would not end.
  if (AFrom.empty()) return std::string(AText);
  std::string Result;
  size_t Start = 0;
  // The search goes on in AText after the match, so inserted text is not searched again: replacing
  // "a" by "aa" in "aba" gives "aabaa".
  for (size_t Pos; (Pos = AText.find(AFrom, Start)) != std::string_view::npos; Start = Pos + AFrom.size()) {
    Result.append(AText.substr(Start, Pos - Start));
    Result.append(ATo);
  }
  Result.append(AText.substr(Start));
  return Result;
}

std::string JsonEscape(std::string_view AText) {
  std::string Out;
  for (size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    const auto B = static_cast<unsigned char>(C);
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += C;
    } else if (B < 0x20 || B == 0x7F) {
      Out += Format("\\u%04x", B);
    } else if (B == 0xC2 && I + 1 < AText.size() && static_cast<unsigned char>(AText[I + 1]) < 0xA0 &&
               static_cast<unsigned char>(AText[I + 1]) >= 0x80) {
      // U+0080 to U+009F, the C1 controls: escaped too, so that a terminal shows the output as text.
      Out += Format("\\u%04x", static_cast<unsigned char>(AText[++I]));
    } else {
      Out += C;
    }
  }
  return Out;
}

std::string IntToStr(int64_t AValue) {
  // The longest value, the smallest int64_t, takes 20 characters, so the conversion always fits.
  char Buffer[24];
  auto [End, Ec] = std::to_chars(Buffer, Buffer + sizeof Buffer, AValue);
  return std::string(Buffer, End);
}

// ADigits is a minimum: 255 with 4 digits gives "00FF", while 0x12345 keeps its five.
std::string IntToHex(uint64_t AValue, int ADigits) {
  char Buffer[20];
  auto [End, Ec] = std::to_chars(Buffer, Buffer + sizeof Buffer, AValue, 16);
  std::string Text = UpperCase(std::string_view(Buffer, static_cast<size_t>(End - Buffer)));
  if (static_cast<int>(Text.size()) < ADigits) Text.insert(0, static_cast<size_t>(ADigits) - Text.size(), '0');
  return Text;
}

std::optional<int64_t> TryStrToInt(std::string_view AText) noexcept {
  // std::from_chars takes a leading '-' but no '+'.
  if (!AText.empty() && AText.front() == '+') AText.remove_prefix(1);
  int64_t Value = 0;
  auto [Ptr, Ec] = std::from_chars(AText.data(), AText.data() + AText.size(), Value);
  // The end pointer must reach the end of the text, which rejects "12a"; leading spaces are not
  // skipped, so " 12" fails too.
  if (AText.empty() || Ec != std::errc() || Ptr != AText.data() + AText.size()) return std::nullopt;
  return Value;
}

int64_t StrToIntDef(std::string_view AText, int64_t ADefault) noexcept {
  return TryStrToInt(AText).value_or(ADefault);
}

std::string FloatToFixed(double AValue, int ASignificant) {
  if (!std::isfinite(AValue)) return "0";
  // Zero has no finite logarithm, so it must not reach the exponent below.
  if (AValue == 0) return "0";
  // Digits after the point so that ASignificant significant digits remain.
  int Exponent = static_cast<int>(std::floor(std::log10(std::fabs(AValue))));
  // For 0.00012 with 3 significant digits the exponent is -4, which gives 3 - 1 + 4 = 6 decimals:
  // "0.000120", trimmed to "0.00012".
  int Decimals = ASignificant - 1 - Exponent;
  if (Decimals < 0) Decimals = 0;
  if (Decimals > 340) Decimals = 340;
  std::string Buffer(400 + 20, '\0');
  auto [End, Ec] = std::to_chars(Buffer.data(), Buffer.data() + Buffer.size(), AValue, std::chars_format::fixed, Decimals);
  std::string Text(Buffer.data(), End);
  // Without a point the zeros belong to the value, as in "100", and must stay.
  if (Text.find('.') != std::string::npos) {
    while (Text.back() == '0') Text.pop_back();
    if (Text.back() == '.') Text.pop_back();
  }
  if (Text == "-0") Text = "0";
  return Text;
}

std::string FloatToStrDecimals(double AValue, int ADecimals) {
  char Buffer[400];
  // A value that is not finite is written as zero with the decimals asked for: NaN with 2 gives
  // "0.00".
  if (!std::isfinite(AValue)) AValue = 0;
  auto [End, Ec] = std::to_chars(Buffer, Buffer + sizeof Buffer, AValue, std::chars_format::fixed, ADecimals);
  if (Ec != std::errc()) return "0";
  return std::string(Buffer, End);
}

std::string ExtractFilePath(std::string_view APath) {
  size_t Slash = APath.rfind('/');
  return Slash == std::string_view::npos ? std::string() : std::string(APath.substr(0, Slash + 1));
}

std::string ExtractFileName(std::string_view APath) {
  size_t Slash = APath.rfind('/');
  return std::string(Slash == std::string_view::npos ? APath : APath.substr(Slash + 1));
}

// For "x.tar.gz" this is ".gz"; a name that starts with its only dot, such as ".profile", counts
// as all extension.
std::string ExtractFileExt(std::string_view APath) {
  std::string Name = ExtractFileName(APath);
  size_t Dot = Name.rfind('.');
  return Dot == std::string::npos ? std::string() : Name.substr(Dot);
}

// The extension is always the tail of the path, so cutting its length is enough. A path without
// one just gets AExt added.
std::string ChangeFileExt(std::string_view APath, std::string_view AExt) {
  std::string Ext = ExtractFileExt(APath);
  return std::string(APath.substr(0, APath.size() - Ext.size())) + std::string(AExt);
}

} // namespace zq
