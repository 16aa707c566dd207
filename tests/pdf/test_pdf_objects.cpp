// Object model: text-preserving round trips, numbers, strings, names, dates, sorted references.
#include <gtest/gtest.h>

#include <cmath>

#include "pdf/ZQPDFCore.h"
#include "pdf_test_util.h"

using namespace zq;

namespace {

// Parses one object from text and returns it with its file.
struct TParsed {
  // Members are initialised in the order they are declared, so Text is filled before the body
  // parses it, and it stays alive as long as the file and the parsed object. The file gets no
  // stream, since ParseValue takes its input from the span.
  explicit TParsed(const std::string& AText) : Text(BytesOf(AText)), File(nullptr) {
    Obj = File.ParseValue(Text);
  }
  TBytes Text;
  TOmPDFFile File;
  TOmPDFObject* Obj = nullptr;
  std::string Written() {
    // A fresh stream for each call makes the result start at offset 0 and hold this object alone.
    TMemoryStream Out;
    Obj->Write(Out, true);
    return StringOf(Out.GetData());
  }
};

TEST(PdfObjects, ParsedObjectsWriteBackAsRead) {
  // Whitespace, comments aside, is kept; between a key and its value exactly one space.
  const char* kCases[] = {
      "<< /Type /Page /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<<\n/A 1\n/B [1 2 3]\n/C << /D (x) >>\n>>\n",
      "[/A/B]",
      "[<61><62>]",
      "[1 2.5 -3 +4 .5 true false null (s\\)) <41> /N#20x]",
      "(a(b)c)",
      "[[1] [2] <<>>]",
  };
  for (const char* C : kCases) {
    TParsed P(C);
    // Stops the test before Written would dereference a null object.
    ASSERT_NE(P.Obj, nullptr) << C;
    EXPECT_EQ(P.Written(), C);
  }
}

TEST(PdfObjects, RegeneratedForms) {
  // Cases where the text is not kept. Four spaces between a key and its value shrink to one, a
  // line break there becomes a space, and a comment is dropped with its line end. Adjacent literal
  // strings gain a space, while the adjacent names and hex strings of the previous test stay
  // joined.
  struct {
    const char* In;
    const char* Out;
  } kCases[] = {
      {"[(a)(b)]", "[(a) (b)]"},
      {"<</A    1/B%comment\n2>>", "<</A 1/B 2>>"},
      {"<< /A\n[1 2] >>", "<< /A [1 2] >>"},
      {"<</A/B>>", "<</A /B>>"},
  };
  for (auto& C : kCases) {
    TParsed P(C.In);
    EXPECT_EQ(P.Written(), C.Out) << C.In;
  }
}

TEST(PdfObjects, NewArraySeparators) {
  TMemoryStream S;
  TOmPDFFile F(&S);
  auto* A = F.New<TOmPDFArray>();
  for (int I = 0; I < 4; ++I) AddIntObjectToArray(A, I);
  TMemoryStream Out;
  A->Write(Out, true);
  // An array built in code puts a line break after the opening bracket and after each item, unlike
  // a parsed one, which keeps the separators it was read with.
  EXPECT_EQ(StringOf(Out.GetData()), "[\n0\n1\n2\n3\n]");
  // Both steps are needed for a one-line array: clearing the text after each item removes the line
  // breaks, and the separator set next keeps 0 and 1 from running together as 01. The break after
  // the bracket belongs to neither and stays.
  for (int I = 0; I < 4; ++I) A->GetItem(I)->SetAfter({});
  A->SetBetween(BytesOf(" "));
  TMemoryStream Out2;
  A->Write(Out2, true);
  EXPECT_EQ(StringOf(Out2.GetData()), "[\n0 1 2 3]");
}

TEST(PdfObjects, NumbersAreNeverWrittenInExponentForm) {
  TMemoryStream S;
  TOmPDFFile F(&S);
  auto* R = F.New<TOmPDFReal>();
  // PDF number syntax has no exponent, so very small and very large values must be spelled out;
  // 1e20 is beyond 64-bit integers and still gets its full digits. A third is cut to fifteen
  // digits, and at that precision 0.1 is written without stray digits.
  struct {
    double V;
    const char* Text;
  } kCases[] = {{0.5, "0.5"},
                {0.0001, "0.0001"},
                {0.00001, "0.00001"},
                {1500, "1500"},
                {2.5, "2.5"},
                {0.1, "0.1"},
                {1000000, "1000000"},
                {1e15, "1000000000000000"},
                {1e20, "100000000000000000000"},
                {-0.25, "-0.25"},
                {0, "0"},
                {1.0 / 3, "0.333333333333333"}};
  for (auto& C : kCases) {
    // One object serves all cases, so each call must fully replace the text and error state left
    // by the one before.
    R->SetRealValue(C.V);
    EXPECT_EQ(R->DataString(), C.Text) << C.V;
    EXPECT_FALSE(R->GetTypeErr());
  }
}

TEST(PdfObjects, IntValueRoundsHalvesUpAndClamps) {
  TMemoryStream S;
  TOmPDFFile F(&S);
  auto* R = F.New<TOmPDFReal>();
  // The rounding matches floor(x + 0.5): 2.5 gives floor(3.0) = 3 but -2.5 gives floor(-2.0) = -2,
  // not -3. Values outside 32 bits stop at the nearest limit instead of wrapping. An exponent is
  // accepted on reading although it is not written, and text that is no number yields 0.
  struct {
    const char* Text;
    int32_t Int;
  } kCases[] = {{"2.5", 3},           {"-2.5", -2}, {"2.4", 2}, {"1e3", 1000}, {"99999999999", INT32_MAX},
                {"-1e40", INT32_MIN}, {"abc", 0}};
  for (auto& C : kCases) {
    R->SetData(BytesOf(C.Text));
    EXPECT_EQ(R->GetIntValue(), C.Int) << C.Text;
  }
  R->SetData(BytesOf("--1"));
  EXPECT_TRUE(R->GetTypeErr());
  // 5000000000 exceeds 2147483647, so callers that need large offsets must use the 64-bit getter;
  // the 32-bit one would clamp.
  R->SetData(BytesOf("5000000000"));
  EXPECT_EQ(R->GetInt64Value(), 5000000000LL);
  EXPECT_TRUE(R->IsInt64());
  EXPECT_FALSE(R->IsInt());
}

TEST(PdfObjects, IsInt) {
  TMemoryStream S;
  TOmPDFFile F(&S);
  auto* R = F.New<TOmPDFReal>();
  // The decision rests on the text as well as the value: 12.0 is a whole number yet no integer
  // because of its point. The 32-bit limits themselves pass, one above the upper limit does not.
  struct {
    const char* Text;
    bool Int;
  } kCases[] = {{"12", true},          {"-12", true},  {"12.0", false},       {"2147483647", true},
                {"2147483648", false}, {"+-1", false}, {"-2147483648", true}, {"", false}};
  for (auto& C : kCases) {
    R->SetData(BytesOf(C.Text));
    EXPECT_EQ(R->IsInt(), C.Int) << C.Text;
  }
}

TEST(PdfObjects, LiteralAndHexStrings) {
  TMemoryStream S;
  TOmPDFFile F(&S);
  auto* Str = F.New<TOmPDFString>();
  // An octal escape takes at most three digits, so \1012 is the byte 65 (A) followed by a plain 2.
  // A backslash before a line end joins the lines, and before an unknown letter it is dropped. An
  // odd hex digit is completed with 0: <616> gives 0x61 0x60. Whitespace inside hex and an
  // unterminated string set the type error and leave the value empty.
  struct {
    const char* Data;
    std::string Value;
    bool TypeErr;
  } kCases[] = {
      {"(a(b)c)", "a(b)c", false},     {"(a\\)b)", "a)b", false},   {"(\\101)", "A", false},
      {"(\\1012)", "A2", false},       {"(a\\\r\nb)", "ab", false}, {"(abc", "", true},
      {"<616>", "a`", false},          {"<>", "", false},           {"<61 62>", "", true},
      {"(\\n\\t\\q)", "\n\tq", false}, {"(x\\", "", true},
  };
  for (auto& C : kCases) {
    Str->SetData(BytesOf(C.Data));
    EXPECT_EQ(Str->GetStr(), C.Value) << C.Data;
    EXPECT_EQ(Str->GetTypeErr(), C.TypeErr) << C.Data;
  }
  Str->SetEncoding(seBinary);
  // The length is given explicitly, as it is for the expected text. Brackets, backslash and line
  // feed are escaped in this encoding, but the byte 1 goes out raw; the octal encoding below
  // escapes it as \001.
  Str->SetStr(std::string("a(b)\\\n\x01", 7));
  EXPECT_EQ(Str->DataString(), std::string("(a\\(b\\)\\\\\\n\x01)", 13));
  Str->SetEncoding(seOctal);
  Str->SetStr("\x01\xFF");
  EXPECT_EQ(Str->DataString(), "(\\001\\377)");
  Str->SetEncoding(seHexadecimal);
  Str->SetStr("\xAB\x01");
  EXPECT_EQ(Str->DataString(), "<AB01>");
}

TEST(PdfObjects, Names) {
  TMemoryStream S;
  TOmPDFFile F(&S);
  auto* N = F.New<TOmPDFName>();
  // A # must be followed by two hex digits. One digit, or a digit and an x, makes the whole name
  // invalid with an empty value instead of a literal #, and so does a lone slash.
  struct {
    const char* Data;
    const char* Value;
    bool TypeErr;
  } kCases[] = {{"/A#20B", "A B", false},
                {"/A#2", "", true},
                {"/", "", true},
                {"/Type", "Type", false},
                {"/A#2x", "", true}};
  for (auto& C : kCases) {
    N->SetData(BytesOf(C.Data));
    EXPECT_EQ(N->GetName(), C.Value) << C.Data;
    EXPECT_EQ(N->GetTypeErr(), C.TypeErr) << C.Data;
  }
  // The # itself must be escaped, or the written name would be read back as an escape sequence.
  N->SetName("A B#");
  EXPECT_EQ(N->DataString(), "/A#20B#23");
  // FormatName returns the name without its leading slash, and the byte 0x7F passes through
  // unescaped.
  EXPECT_EQ(FormatName("a/(x)\x7F"), "a#2F#28x#29\x7F");
}

TEST(PdfObjects, CommentsAndCopies) {
  TMemoryStream S;
  TOmPDFFile F(&S);
  auto* C = F.New<TOmPDFComment>();
  C->SetComment(BytesOf("abc"));
  EXPECT_EQ(C->DataString(), "%abc\n");
  TParsed P("<< /A [1 (x) /N] /B 2.5 >>");
  auto* Copy = P.Obj->CreateCopy();
  TMemoryStream Out;
  Copy->Write(Out, true);
  // Nested items and separators are copied too, since the text comes out identical.
  EXPECT_EQ(StringOf(Out.GetData()), "<< /A [1 (x) /N] /B 2.5 >>");
  auto* Ind = P.File.New<TOmPDFIndirect>();
  EXPECT_THROW(Ind->CreateCopy(), EOmPDFError);
}

TEST(PdfObjects, OffsetsChainLocatesValues) {
  TParsed P("<< /A 1 /B [(x) (target)] >>");
  auto* Ind = P.File.New<TOmPDFIndirect>();
  Ind->SetObj(P.Obj);
  Ind->SetObjNumber(7);
  TMemoryStream Out;
  // Six bytes ahead of the object give it an offset other than 0, so the sum below would be wrong
  // if the object's own position were left out.
  Out.WriteString("prefix");
  Ind->Write(Out, true);
  auto* Dict = static_cast<TOmPDFDictionary*>(P.Obj);
  auto* Arr = static_cast<TOmPDFArray*>(Dict->GetItemByName("B"));
  auto* Target = Arr->GetItem(1);
  // Offsets are relative to the enclosing object, so the position in the output is the sum along
  // the chain from the indirect object down to the string. Taking Target's offset alone would
  // point near the start of the output.
  int64_t Abs = Ind->GetOffset() + Dict->GetOffset() + Arr->GetOffset() + Target->GetOffset();
  EXPECT_EQ(StringOf(Out.GetData()).substr(static_cast<size_t>(Abs), static_cast<size_t>(Target->GetSize())),
            "(target)");
}

TEST(PdfObjects, SortedReferencesKeepOrderAndRejectDuplicates) {
  TMemoryStream S;
  TOmPDFFile F(&S);
  auto& Root = F.GetRoot();
  for (auto [N, G] : std::vector<std::pair<int, int>>{{5, 0}, {1, 0}, {3, 1}, {2, 0}}) {
    auto* R = F.New<TOmPDFRef>();
    R->SetNumbers(N, G);
    Root.Add(R);
  }
  std::vector<int> Order;
  for (auto* R : Root.Sorted()) Order.push_back(R->GetObjNumber());
  // Sorted by generation first and number second, so 3 1 comes after 5 0.
  EXPECT_EQ(Order, (std::vector<int>{1, 2, 5, 3}));
  EXPECT_NE(Root.Find(3, 1), nullptr);
  // Number and generation must both match; 3 0 is not found although 3 1 exists.
  EXPECT_EQ(Root.Find(3, 0), nullptr);
  auto* Dup = F.New<TOmPDFRef>();
  Dup->SetNumbers(2, 0);
  EXPECT_THROW(Root.Add(Dup), EOmPDFError);
  EXPECT_THROW(Root.Add(F.New<TOmPDFName>()), EOmPDFTypeError);

  // References of a table are made when asked for, once; the others stay pending until the
  // whole list is wanted, and a pending key is as taken as a made one.
  Root.AddPending({{9, 0}, {4, 0}, {7, 0}, {3, 1}, {8, 2}});
  // Five keys were added but 3 1 was already there, so the size grows from 4 to 8. Size counts
  // pending keys, GetCount only the references already made.
  EXPECT_EQ(Root.Size(), 8u);
  EXPECT_EQ(Root.GetCount(), 4);
  TOmPDFRef* Seven = Root.Find(7, 0);
  ASSERT_NE(Seven, nullptr);
  // Asking again must return the same pointer, so that holders of a reference share one object.
  EXPECT_EQ(Root.Find(7, 0), Seven);
  EXPECT_EQ(Root.GetCount(), 5);
  EXPECT_TRUE(Root.Contains(9, 0));
  // Contains answers from the key alone and makes nothing, so the count stays at 5.
  EXPECT_EQ(Root.GetCount(), 5);
  auto* Taken = F.New<TOmPDFRef>();
  Taken->SetNumbers(9, 0);
  EXPECT_THROW(Root.Add(Taken), EOmPDFError);
  // Discarding a pending key removes it for good: the later MakeAll does not bring it back.
  Root.Discard(4, 0);
  EXPECT_FALSE(Root.Contains(4, 0));
  EXPECT_EQ(Root.Find(4, 0), nullptr);
  Root.MakeAll();
  Order.clear();
  for (auto* R : Root.Sorted()) Order.push_back(R->GetObjNumber());
  EXPECT_EQ(Order, (std::vector<int>{1, 2, 5, 7, 9, 3, 8}));
  EXPECT_EQ(Root.Size(), 7u);
  // Making the remaining references leaves the earlier pointer valid.
  EXPECT_EQ(Root.Find(7, 0), Seven);
}

TEST(PdfObjects, DictionaryHelpers) {
  TParsed P("<< /Rect [1 2 3] /N 5 /S (a) >>");
  auto* D = static_cast<TOmPDFDictionary*>(P.Obj);
  D->AddRect("Rect", true, 10, 20, 30, 40);
  D->AddInt("N", true, 6);
  D->AddString("S", "b", true, seHexadecimal);
  D->AddName("T", "Sig", false);
  EXPECT_EQ(GetIntObjectFromDictionary(D, "N", 0, false), 6);
  EXPECT_EQ(StringOf(GetStringObjectFromDictionary(D, "S", false)), "b");
  // The names passed with true are already in the dictionary, whereas T is new. The string was
  // stored as hex but is read back decoded.
  EXPECT_EQ(GetNameObjectFromDictionary(D, "T", "", false), "Sig");
  // With the last argument true a key that is not there raises an error; the other calls pass
  // false and supply a default instead.
  EXPECT_THROW(GetNameObjectFromDictionary(D, "Missing", "", true), EOmPDFSilentError);
  auto* Rect = GetArrayObjectFromDictionary(D, "Rect", true);
  // The three-item array was replaced, not extended; appending would have left seven items.
  ASSERT_EQ(Rect->GetCount(), 4);
  EXPECT_EQ(static_cast<TOmPDFReal*>(Rect->GetItem(3))->GetIntValue(), 40);
}

TEST(PdfObjects, Dates) {
  TDateTime T = EncodeDateTime(2016, 5, 4, 3, 2, 1);
  EXPECT_EQ(EncodePDFDate(false, T), "D:20160504030201Z");
  // The offset is in minutes with the sign reversed: -120 is written as +02'00'. The clock digits
  // are not shifted, so the caller must pass local time.
  EXPECT_EQ(EncodePDFDate(true, T, -120), "D:20160504030201+02'00'");
  EXPECT_EQ(EncodePDFDate(true, T, 330), "D:20160504030201-05'30'");
  EXPECT_EQ(EncodePDFDate(true, T, 0), "D:20160504030201Z00'00'");
  EXPECT_DOUBLE_EQ(DecodePDFDate("D:2016"), EncodeDateTime(2016, 1, 1, 0, 0, 0));
  // Decoding converts to UTC: 05:02:01 at +02'00' is 03:02:01, the value of T.
  EXPECT_NEAR(DecodePDFDate("D:20160504050201+02'00'"), T, 1e-9);
  // Month 13 cannot be a date, and the result is 0, the same as for an empty string, not an
  // exception.
  EXPECT_EQ(DecodePDFDate("D:20161340"), 0);
  EXPECT_EQ(DecodePDFDate(""), 0);
}

TEST(PdfObjects, TextStrings) {
  EXPECT_EQ(EncodeTextString("Ab"), (TBytes{0x41, 0x62}));
  // A character outside ASCII switches the whole string to UTF-16 with the FE FF mark, high octet
  // first.
  EXPECT_EQ(EncodeTextString("\xC3\x84"), (TBytes{0xFE, 0xFF, 0x00, 0xC4}));
  EXPECT_EQ(DecodeTextString(TBytes{0xFE, 0xFF, 0x00, 0xC4}), "\xC3\x84");
  // Without that mark each byte is one character, so 0xE9 becomes two octets of UTF-8.
  EXPECT_EQ(DecodeTextString(TBytes{0x41, 0xE9}), "A\xC3\xA9");
}

} // namespace
