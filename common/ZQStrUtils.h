#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

// printf-style formatting, independent of the locale. Supports %s, %d, %u, %x, %X, %c and %%
// with the flags '0' and '-', a width and, for %s, a precision; any other directive is copied.
class TFormatArg {
public:
  TFormatArg(std::string_view AValue) : FIsText(true), FText(AValue) {}
  TFormatArg(const std::string& AValue) : FIsText(true), FText(AValue) {}
  TFormatArg(const char* AValue) : FIsText(true), FText(AValue ? AValue : "") {}
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  TFormatArg(T AValue) : FIsText(false), FNumber(static_cast<int64_t>(AValue)) {}

  bool IsText() const noexcept { return FIsText; }
  std::string_view GetText() const noexcept { return FText; }
  int64_t GetNumber() const noexcept { return FNumber; }

private:
  bool FIsText;
  std::string_view FText;
  int64_t FNumber = 0;
};

std::string FormatV(std::string_view AFormat, const std::vector<TFormatArg>& AArgs);

template <class... TArgs> std::string Format(std::string_view AFormat, const TArgs&... AArgs) {
  return FormatV(AFormat, std::vector<TFormatArg>{TFormatArg(AArgs)...});
}

// ASCII-only case mapping: keywords and PDF syntax are ASCII, paths must stay as given.
std::string UpperCase(std::string_view AText);
std::string LowerCase(std::string_view AText);
bool SameText(std::string_view A, std::string_view B) noexcept;
bool StartsText(std::string_view APrefix, std::string_view AText) noexcept;
bool EndsText(std::string_view ASuffix, std::string_view AText) noexcept;

std::string_view Trim(std::string_view AText) noexcept;
std::vector<std::string> Split(std::string_view AText, char ADelimiter);
std::string ReplaceAll(std::string_view AText, std::string_view AFrom, std::string_view ATo);

// The text with '"', '\\' and control characters (C0, DEL and C1) escaped for a JSON string
// (RFC 8259 §7); no quotes around it.
std::string JsonEscape(std::string_view AText);

std::string IntToStr(int64_t AValue);
std::string IntToHex(uint64_t AValue, int ADigits);
// Whole-text decimal parse; nullopt on anything else or on overflow.
std::optional<int64_t> TryStrToInt(std::string_view AText) noexcept;
int64_t StrToIntDef(std::string_view AText, int64_t ADefault) noexcept;

// Fixed notation with at most ASignificant significant digits and trailing zeros removed; never
// exponent notation. "-0" is written as "0".
std::string FloatToFixed(double AValue, int ASignificant = 15);
// Fixed notation with exactly ADecimals decimals and a point.
std::string FloatToStrDecimals(double AValue, int ADecimals);

// Paths use '/'. The directory part is the text up to and including the last '/'.
std::string ExtractFilePath(std::string_view APath);
std::string ExtractFileName(std::string_view APath);
// The extension with its dot, or empty; a dot in a directory name does not count.
std::string ExtractFileExt(std::string_view APath);
std::string ChangeFileExt(std::string_view APath, std::string_view AExt);

} // namespace zq
