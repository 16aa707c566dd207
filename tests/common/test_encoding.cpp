#include "common/ZQEncoding.h"

#include <gtest/gtest.h>

using namespace zq;

TEST(Encoding, Utf8Utf16RoundTrip) {
  const std::string Texts[] = {"", "plain", "Ñandú", "€ 5", "\xF0\x9F\x98\x80 emoji", "日本語"};
  for (const auto& T : Texts) EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(T)), T);
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Encoding, IllFormedInputBecomesReplacement) {
  // Truncated sequence, overlong form, encoded surrogate, stray continuation byte.
  for (std::string Bad : {"\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\x80"}) {
    EXPECT_FALSE(IsValidUtf8(Bad));
    std::u32string Cps = Utf8ToCodePoints(Bad);
    ASSERT_FALSE(Cps.empty());
    EXPECT_EQ(Cps[0], 0xFFFDu);
  }
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'a'}), "\xEF\xBF\xBD" "a");
}

TEST(Encoding, Windows1252) {
  EXPECT_EQ(Utf8ToWin1252("€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ"),
            "\x80\x82\x83\x84\x85\x86\x87\x88\x89\x8A\x8B\x8C\x8E\x91\x92\x93\x94\x95\x96\x97"
            "\x98\x99\x9A\x9B\x9C\x9E\x9F");
  EXPECT_EQ(Utf8ToWin1252("é日"), "\xE9?");
  EXPECT_EQ(Win1252ToUtf8("\x80\xE9"), "€é");
  EXPECT_EQ(CodePointToWin1252(0x81), -1); // unassigned, and not Latin-1's C1 either
  EXPECT_EQ(Utf8ToLow8Bits("é\xC4\x81"), std::string("\xE9\x01"));
}

// Outside text on a terminal: nothing that a terminal acts on survives, all else is kept.
TEST(Encoding, ControlCharactersEscapedForDisplay) {
  const struct {
    std::string In, Out;
  } Cases[] = {
      {"Quillet Test TSA", "Quillet Test TSA"},
      {"Ñandú 日本語 \xF0\x9F\x98\x80", "Ñandú 日本語 \xF0\x9F\x98\x80"},
      // OSC window title with BEL, then erase display (what a hostile server sent).
      {"OK\x1B]0;pwned\x07\x1B[2J", "OK\\x1B]0;pwned\\x07\\x1B[2J"},
      {"line\r\nforged: valid\tx", "line\\x0D\\x0Aforged: valid\\x09x"},
      {std::string("nul\0del\x7F", 8), "nul\\x00del\\x7F"},
      // C1 CSI in its UTF-8 form, and as a lone octet (not UTF-8).
      {"\xC2\x9B"
       "2J \xC2\xA0",
       "\\u009B2J \xC2\xA0"},
      {"\x9B"
       "2J",
       "\\x9B2J"},
      // Truncated and overlong sequences: each octet shown.
      {"a\xE2\x82", "a\\xE2\\x82"},
      {"\xC0\x9B", "\\xC0\\x9B"},
      // Already escaped text stays as it is.
      {"\\x1B[2J", "\\x1B[2J"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(EscapeControlChars(C.In), C.Out) << C.In;
    EXPECT_EQ(EscapeControlChars(EscapeControlChars(C.In)), C.Out);
    EXPECT_TRUE(IsValidUtf8(EscapeControlChars(C.In)));
  }
}
