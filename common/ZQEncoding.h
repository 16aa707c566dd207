#pragma once

#include <string>
#include <string_view>

namespace zq {

// Ill-formed UTF-8 sequences and unpaired surrogates become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view AText);
std::string Utf16ToUtf8(std::u16string_view AText);

// Decodes UTF-8 into code points (ill-formed sequences become U+FFFD).
std::u32string Utf8ToCodePoints(std::string_view AText);
void AppendUtf8(std::string& AOut, char32_t ACodePoint);

bool IsValidUtf8(std::string_view AText) noexcept;
bool IsAscii(std::string_view AText) noexcept;

// Windows code page 1252: 0x80-0x9F differ from Latin-1, five of them are unassigned.
// Characters with no mapping become '?'.
std::string Utf8ToWin1252(std::string_view AText);
std::string Win1252ToUtf8(std::string_view ABytes);
// The code page's byte for a code point, or -1 when it has none.
int CodePointToWin1252(char32_t ACodePoint) noexcept;
char32_t Win1252ToCodePoint(unsigned char AByte) noexcept;

// One octet per character: the low 8 bits of each code point (how byte strings travel as text).
std::string Utf8ToLow8Bits(std::string_view AText);
std::string Latin1ToUtf8(std::string_view ABytes);

} // namespace zq
