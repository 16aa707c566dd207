/*
 * Converts text between UTF-8, UTF-16, Windows-1252 and single-octet forms, with Unicode code
 * points as the common middle step. Functions that convert from UTF-8 loop over one decoder, which
 * moves the position by at least one byte per call, so the loops end on any input. Bad input never
 * raises an error: it turns into U+FFFD, which the callers then keep, escape or map to their own
 * substitute.
 */
#include "common/ZQEncoding.h"

namespace zq {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code points of bytes 0x80-0x9F in Windows-1252; 0 marks an unassigned byte.
constexpr char16_t kWin1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes one code point at APos and advances; ill-formed input yields U+FFFD and skips one byte.
char32_t DecodeUtf8(std::string_view AText, size_t& APos) noexcept {
  // APos must be below the text's size on entry, as the lead byte is read without a check.
  auto Byte = [&](size_t I) { return static_cast<unsigned char>(AText[I]); };
  unsigned char Lead = Byte(APos);
  if (Lead < 0x80) {
    ++APos;
    return Lead;
  }
  size_t Count;
  char32_t Cp;
  char32_t Min;
  // Count is the number of continuation bytes after the lead, and Min the smallest code point that
  // needs this length.
  if ((Lead & 0xE0) == 0xC0) { Count = 1; Cp = Lead & 0x1Fu; Min = 0x80; }
  else if ((Lead & 0xF0) == 0xE0) { Count = 2; Cp = Lead & 0x0Fu; Min = 0x800; }
  else if ((Lead & 0xF8) == 0xF0) { Count = 3; Cp = Lead & 0x07u; Min = 0x10000; }
  else { ++APos; return kReplacement; }
  // The last continuation byte sits at APos + Count. In a cut-off sequence only the lead is
  // skipped, so E2 82 at the end of the text yields two replacements.
  if (APos + Count >= AText.size()) { ++APos; return kReplacement; }
  for (size_t I = 1; I <= Count; ++I) {
    unsigned char C = Byte(APos + I);
    if ((C & 0xC0) != 0x80) { ++APos; return kReplacement; }
    Cp = (Cp << 6) | (C & 0x3Fu);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode. C0 80 would decode to 0, below
  // its Min of 0x80. A good sequence such as E2 82 AC gives 0x20AC.
  if (Cp < Min || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF)) { ++APos; return kReplacement; }
  APos += Count + 1;
  return Cp;
}

} // namespace

void AppendUtf8(std::string& AOut, char32_t Cp) {
  // Replacing bad values first means the output is always well-formed UTF-8.
  if (Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF)) Cp = kReplacement;
  if (Cp < 0x80) {
    AOut += static_cast<char>(Cp);
  } else if (Cp < 0x800) {
    AOut += static_cast<char>(0xC0 | (Cp >> 6));
    AOut += static_cast<char>(0x80 | (Cp & 0x3F));
  } else if (Cp < 0x10000) {
    AOut += static_cast<char>(0xE0 | (Cp >> 12));
    AOut += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (Cp & 0x3F));
  } else {
    AOut += static_cast<char>(0xF0 | (Cp >> 18));
    AOut += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
    AOut += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (Cp & 0x3F));
  }
}

std::u32string Utf8ToCodePoints(std::string_view AText) {
  std::u32string Result;
  Result.reserve(AText.size());
  for (size_t Pos = 0; Pos < AText.size();) Result += DecodeUtf8(AText, Pos);
  return Result;
}

std::u16string Utf8ToUtf16(std::string_view AText) {
  std::u16string Result;
  Result.reserve(AText.size());
  for (size_t Pos = 0; Pos < AText.size();) {
    char32_t Cp = DecodeUtf8(AText, Pos);
    if (Cp >= 0x10000) {
      // The remaining 20 bits are split into two halves of 10. U+1F600 leaves 0xF600, which
      // becomes D83D DE00.
      Cp -= 0x10000;
      Result += static_cast<char16_t>(0xD800 + (Cp >> 10));
      Result += static_cast<char16_t>(0xDC00 + (Cp & 0x3FF));
    } else {
      Result += static_cast<char16_t>(Cp);
    }
  }
  return Result;
}

std::string Utf16ToUtf8(std::u16string_view AText) {
  std::string Result;
  Result.reserve(AText.size());
  for (size_t I = 0; I < AText.size(); ++I) {
    char32_t Unit = AText[I];
    // A high surrogate takes the next unit only if that is a low one; otherwise the next unit is
    // handled by itself in the following round.
    if (Unit >= 0xD800 && Unit <= 0xDBFF && I + 1 < AText.size() && AText[I + 1] >= 0xDC00 &&
        AText[I + 1] <= 0xDFFF) {
      AppendUtf8(Result, 0x10000 + ((Unit - 0xD800) << 10) + (AText[I + 1] - 0xDC00u));
      ++I;
    } else {
      AppendUtf8(Result, Unit); // lone surrogates become U+FFFD there
    }
  }
  return Result;
}

bool IsValidUtf8(std::string_view AText) noexcept {
  for (size_t Pos = 0; Pos < AText.size();) {
    size_t Before = Pos;
    char32_t Cp = DecodeUtf8(AText, Pos);
    // A literal U+FFFD is three bytes; a replacement for bad input advances one.
    if (Cp == kReplacement && Pos - Before == 1) return false;
  }
  return true;
}

std::string EscapeControlChars(std::string_view AText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(AText.size());
  for (size_t Pos = 0; Pos < AText.size();) {
    const size_t Start = Pos;
    const char32_t Cp = DecodeUtf8(AText, Pos);
    const auto Lead = static_cast<unsigned char>(AText[Start]);
    // The raw lead byte is printed, not Cp, because a failed decode no longer holds the original
    // octet. A stray C3 becomes \xC3, while a genuine U+FFFD spans three bytes and is kept.
    if ((Cp == kReplacement && Pos - Start == 1) || Cp < 0x20 || Cp == 0x7F) {
      Out += "\\x";
      Out += kHex[Lead >> 4];
      Out += kHex[Lead & 0x0F];
    } else if (Cp >= 0x80 && Cp <= 0x9F) {
      // ECMA-48 C1 controls (CSI, OSC, ...) that terminals also take in their UTF-8 form.
      Out += "\\u00";
      Out += kHex[Cp >> 4];
      Out += kHex[Cp & 0x0F];
    } else {
      Out.append(AText.substr(Start, Pos - Start));
    }
  }
  return Out;
}

bool IsAscii(std::string_view AText) noexcept {
  for (char C : AText)
    if (static_cast<unsigned char>(C) >= 0x80) return false;
  return true;
}

int CodePointToWin1252(char32_t Cp) noexcept {
  if (Cp < 0x80 || (Cp >= 0xA0 && Cp <= 0xFF)) return static_cast<int>(Cp);
  // The index in the table is the byte's offset from 0x80, so U+20AC at index 0 gives 0x80. Code
  // points 0x80 to 0x9F are not in the table and end up as -1.
  for (int I = 0; I < 32; ++I)
    if (kWin1252High[I] != 0 && kWin1252High[I] == Cp) return 0x80 + I;
  return -1;
}

char32_t Win1252ToCodePoint(unsigned char AByte) noexcept {
  if (AByte >= 0x80 && AByte <= 0x9F) {
    char16_t Cp = kWin1252High[AByte - 0x80];
    // Unassigned bytes do not survive a round trip: 0x81 becomes U+FFFD, which converts back to
    // '?'.
    return Cp != 0 ? Cp : kReplacement;
  }
  return AByte;
}

std::string Utf8ToWin1252(std::string_view AText) {
  std::string Result;
  Result.reserve(AText.size());
  for (size_t Pos = 0; Pos < AText.size();) {
    int B = CodePointToWin1252(DecodeUtf8(AText, Pos));
    Result += B < 0 ? '?' : static_cast<char>(B);
  }
  return Result;
}

std::string Win1252ToUtf8(std::string_view ABytes) {
  std::string Result;
  Result.reserve(ABytes.size());
  for (char C : ABytes) AppendUtf8(Result, Win1252ToCodePoint(static_cast<unsigned char>(C)));
  return Result;
}

std::string Utf8ToLow8Bits(std::string_view AText) {
  std::string Result;
  Result.reserve(AText.size());
  // Lossless only up to U+00FF, where Latin1ToUtf8 reverses it. Higher code points are cut: U+0141
  // becomes 0x41.
  for (size_t Pos = 0; Pos < AText.size();) Result += static_cast<char>(DecodeUtf8(AText, Pos) & 0xFF);
  return Result;
}

std::string Latin1ToUtf8(std::string_view ABytes) {
  std::string Result;
  Result.reserve(ABytes.size());
  for (char C : ABytes) AppendUtf8(Result, static_cast<unsigned char>(C));
  return Result;
}

} // namespace zq
