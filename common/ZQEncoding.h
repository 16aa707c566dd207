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

// Text from outside (server replies, certificate names, strings read from a file) as it may be
// written to a terminal or shown in a dialog: control characters (C0 and DEL as \xHH, C1 as
// \u0080 to \u009F) and octets that are not UTF-8 (\xHH) are escaped, so that no escape
// sequence, line break or bell reaches the screen; everything else is kept as it is.
std::string EscapeControlChars(std::string_view AText);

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
