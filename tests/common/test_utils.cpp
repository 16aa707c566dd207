/*
 * Pins the shared helpers for errors, formatting, numbers, bytes, paths and string lists to
 * literal results. Exact text is compared, so a change in rounding, padding, letter case or line
 * endings shows up here. The tests are independent of each other, but the byte reader and string
 * list tests build up state, and there each check relies on the calls before it.
 */
#include "common/ZQStrUtils.h"
#include "common/ZQStringList.h"
#include "common/ZQUtils.h"

#include <gtest/gtest.h>

using namespace zq;

TEST(Errors, ConstructorsCarryCodes) {
  EFerrotypeError Plain("boom");
  EXPECT_STREQ(Plain.what(), "boom");
  EXPECT_EQ(Plain.GetErrorCode(), 0);
  EFerrotypeError Suppl(0xB0017, "bad", 7);
  EXPECT_EQ(Suppl.GetErrorCode(), 0xB0017);
  EXPECT_EQ(Suppl.GetSupplErrorCode(), 7);
  // The empty tag object selects the constructor that adds the code to the message in decimal.
  EFerrotypeError Appended(513, "Read error", EFerrotypeError::AppendCode{});
  EXPECT_STREQ(Appended.what(), "Read error (error code is 513)");
  EXPECT_EQ(Appended.GetErrorCode(), 513);
}

TEST(Format, Directives) {
  EXPECT_EQ(Format("Unsupported field size: %d", 9), "Unsupported field size: 9");
  EXPECT_EQ(Format("%s=%s", "a", std::string("b")), "a=b");
  EXPECT_EQ(Format("%010d|%-4s|%x|%X|%%", 42, "ab", 255, 255), "0000000042|ab  |ff|FF|%");
  // The sign counts towards the width: a minus and four digits make five, with the zero placed
  // after the sign.
  EXPECT_EQ(Format("%05d", -42), "-0042");
  EXPECT_EQ(Format("%.3s", "abcdef"), "abc");
  // Missing arguments leave the directive as written rather than reading garbage.
  EXPECT_EQ(Format("%d and %d", 1), "1 and %d");
}

TEST(Format, JsonEscapeLeavesNoControlCharacter) {
  EXPECT_EQ(JsonEscape("a\"b\\c"), "a\\\"b\\\\c");
  // Newline gets the four-digit form like the other control characters, not the short escape JSON
  // also allows.
  EXPECT_EQ(JsonEscape("\x1B]0;x\x07\n\x7F"), "\\u001b]0;x\\u0007\\u000a\\u007f");
  // C1 (here CSI, U+009B) in its UTF-8 form; U+00A0 and beyond are text.
  EXPECT_EQ(JsonEscape("\xC2\x9B"
                       "2J\xC2\xA0é"),
            "\\u009b2J\xC2\xA0é");
}

TEST(Numbers, FixedNotationNeverUsesExponents) {
  struct Case { double Value; const char* Expected; };
  // Negative zero loses its sign, and 1/3 stops after fifteen decimals. In 123456789012345678 the
  // digits beyond double precision are rounded and filled with a zero.
  const Case Cases[] = {
      {0, "0"}, {-0.0, "0"}, {1, "1"}, {0.5, "0.5"}, {-2.25, "-2.25"}, {1e-7, "0.0000001"},
      {123456789012345678.0, "123456789012345680"}, {0.1, "0.1"}, {1.0 / 3, "0.333333333333333"},
      {595.276, "595.276"}, {1e20, "100000000000000000000"},
  };
  for (const auto& C : Cases) EXPECT_EQ(FloatToFixed(C.Value), C.Expected) << C.Value;
  EXPECT_EQ(FloatToStrDecimals(1.005, 2), "1.00"); // binary value is below 1.005
  EXPECT_EQ(FloatToStrDecimals(12, 2), "12.00");
}

TEST(Numbers, StrictIntegerParse) {
  EXPECT_EQ(TryStrToInt("123"), 123);
  EXPECT_EQ(TryStrToInt("+7"), 7);
  // The magnitude of INT64_MIN is one more than INT64_MAX, so the same digits are valid with a
  // minus and out of range without it.
  EXPECT_EQ(TryStrToInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(TryStrToInt("9223372036854775808"));
  EXPECT_FALSE(TryStrToInt("12a"));
  EXPECT_FALSE(TryStrToInt(""));
  EXPECT_EQ(IntToHex(0xB0017, 8), "000B0017");
}

TEST(Bytes, HelpersAndHex) {
  // Whitespace between digits is skipped on decoding; encoding gives upper case by default.
  EXPECT_EQ(HexEncode(HexDecode("00 ff\n7a")), "00FF7A");
  EXPECT_THROW(HexDecode("abc"), EFerrotypeError);
  EXPECT_THROW(HexDecode("zz"), EFerrotypeError);
  // Zeros after the first nonzero octet belong to the value and stay.
  EXPECT_EQ(TrimLeadingZeros(TBytes{0, 0, 1, 0}), (TBytes{1, 0}));
  EXPECT_EQ(UIntToMinimalBE(0), (TBytes{0}));
  EXPECT_EQ(UIntToMinimalBE(0x10000), (TBytes{1, 0, 0}));
  // Eleven octets are accepted because the leading zeros carry no value; nine nonzero octets
  // exceed 64 bits and throw.
  EXPECT_EQ(BEToUInt64(TBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}), 0x102u);
  EXPECT_THROW(BEToUInt64(TBytes(9, 1)), EFerrotypeError);
  // A prefix sorts before the longer array, but the first differing octet decides before length
  // does.
  EXPECT_LT(CompareBytes(TBytes{1, 2}, TBytes{1, 2, 0}), 0);
  EXPECT_GT(CompareBytes(TBytes{2}, TBytes{1, 9}), 0);
  EXPECT_TRUE(ConstantTimeEqual(TBytes{1, 2}, TBytes{1, 2}));
  EXPECT_FALSE(ConstantTimeEqual(TBytes{1, 2}, TBytes{1, 3}));
}

TEST(Bytes, ReaderStopsAtTheEnd) {
  TBytes Data{1, 2, 3};
  TByteReader R(Data);
  uint64_t V;
  // A failed read must not move the position, or the two-octet read below would not start at 1.
  EXPECT_FALSE(R.ReadBE(4, V));
  EXPECT_EQ(R.GetPosition(), 0u);
  EXPECT_TRUE(R.ReadBE(2, V));
  EXPECT_EQ(V, 0x102u);
  TByteSpan S;
  EXPECT_FALSE(R.ReadSpan(2, S));
  EXPECT_TRUE(R.ReadSpan(1, S));
  EXPECT_TRUE(R.AtEnd());
}

TEST(Paths, PartsOfAPath) {
  EXPECT_EQ(ExtractFilePath("/in/doc.pdf"), "/in/");
  EXPECT_EQ(ExtractFileName("/in/doc.pdf"), "doc.pdf");
  EXPECT_EQ(ExtractFileExt("/in.d/doc"), "");
  EXPECT_EQ(ExtractFileExt("/in/Doc.PDF"), ".PDF");
  // The new ending replaces ".pdf" as given and need not begin with a dot.
  EXPECT_EQ(ChangeFileExt("/in/doc.pdf", "_signed.pdf"), "/in/doc_signed.pdf");
  EXPECT_TRUE(SameText("Temp", "TEMP"));
  EXPECT_FALSE(SameText("Temp", "TEMPO"));
}

TEST(StringList, NameValueAccessAndText) {
  TOmStringList L;
  // CRLF, LF and a lone CR each end a line, and the last one adds no empty fourth line.
  L.SetText("HTTP/1.0 200 OK\r\nContent-Type=a\nx\r");
  ASSERT_EQ(L.GetCount(), 3u);
  EXPECT_EQ(L.GetValue("content-type"), "a");
  L.SetValue("Content-Type", "b");
  EXPECT_EQ(L[1], "Content-Type=b");
  L.SetValue("New", "1");
  EXPECT_EQ(L.IndexOfName("new"), 3);
  // An empty value removes the entry, taking the count from four back to three.
  L.SetValue("new", "");
  EXPECT_EQ(L.GetCount(), 3u);
  EXPECT_EQ(L.GetText(), "HTTP/1.0 200 OK\r\nContent-Type=b\r\nx\r\n");
}
