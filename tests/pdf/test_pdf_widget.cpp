// Font and encoding objects and the visible widget's content.

#include <gtest/gtest.h>

#include <clocale>
#include <memory>

#include "pdf/ZQPDF.h"
#include "pdf/ZQPDFFonts.h"
#include "pdf/ZQPDFWidget.h"
#include "pdf/ZQZlib.h"
#include "pdf_test_util.h"

namespace zq {
namespace {

// An open document to write objects into.
struct TDoc {
  TDoc() : Stream(BytesOf(test::BuildClassic(test::SmallDocument()))) {
    // The clock is fixed before Open, so a time the document takes from it is the same on each
    // run.
    Doc.SetClock([] { return EncodeDateTime(2024, 3, 2, 14, 30, 5); });
    Doc.Open(Stream);
  }
  // The object as written, runs of white space squeezed to one space.
  std::string Text(TOmPDFObject* AObject) {
    std::string Out;
    for (char C : StringOf(AObject->GetData())) {
      const bool Space = C == ' ' || C == '\n' || C == '\r';
      // White space at the start is dropped and a run inside becomes one space, so
      // "\r\n<<\r\n/Type" comes out as "<< /Type". A trailing run would still leave one space.
      // Tabs are not squeezed.
      if (!Space || (!Out.empty() && Out.back() != ' ')) Out += Space ? ' ' : C;
    }
    return Out;
  }
  // Declared before Doc because members are destroyed in reverse order: the stream the document
  // was opened on must outlive it.
  TMemoryStream Stream;
  TOmPDFDocument Doc;
};

TEST(PdfFonts, SimpleFontWithOnlyBaseFont) {
  TDoc D;
  TOmPDFSimpleFont F;
  // The whole dictionary is compared, so an entry written for a property left unset would fail
  // here.
  EXPECT_EQ(D.Text(F.CreateFontDict(D.Doc)), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
}

TEST(PdfFonts, DifferencesRunsAndBounds) {
  struct TCase {
    std::vector<std::pair<int, std::string>> Names;
    std::string Expected;
  };
  // A code number is written only where a run starts: 129 follows 128 and needs none, while 130
  // after 128 leaves a gap and gets its own. The last case uses both ends of the accepted range, 0
  // and 255.
  const TCase Cases[] = {
      {{{128, "a"}, {129, "b"}}, "[128 /a /b]"},
      {{{128, "a"}, {130, "b"}}, "[128 /a 130 /b]"},
      {{{0, "x"}, {255, "y"}}, "[0 /x 255 /y]"},
  };
  for (const auto& C : Cases) {
    TDoc D;
    TOmPDFEncoding E;
    E.SetBaseEncoding("WinAnsiEncoding");
    for (const auto& [Code, Name] : C.Names) E.SetDifferences(Code, Name);
    const std::string Dict = D.Text(E.CreateDict(D.Doc));
    EXPECT_NE(Dict.find("/Differences " + C.Expected), std::string::npos) << Dict;
    EXPECT_NE(Dict.find("/BaseEncoding /WinAnsiEncoding"), std::string::npos);
  }
  TOmPDFEncoding E;
  // The nearest codes outside 0 to 255 on either side. The message must name the refused code.
  for (int Bad : {-1, 256}) {
    try {
      E.SetDifferences(Bad, "a");
      ADD_FAILURE() << Bad;
    } catch (const EFerrotypeError& Ex) {
      EXPECT_EQ(Ex.GetErrorCode(), ZQ_PDF_ERROR_INDEX_OUT_OF_BOUNDS);
      EXPECT_EQ(std::string(Ex.what()), Format("Index out of bounds (%d)", Bad));
    }
  }
}

TEST(PdfFonts, WidthArrayGroupsConsecutiveSingles) {
  TDoc D;
  TOmPDFMetricW W;
  W.Add(3, 500);
  W.Add(4, 510);
  W.Add(5, 520);
  W.AddRange(10, 20, 600);
  W.Add(30, 700);
  TOmPDFArray* A = W.CreateWidthArray(D.Doc);
  // Consecutive single codes share one array after their first code, so 3, 4 and 5 become "3 [500
  // 510 520]". A range is written as first, last and width without brackets, and 30 starts a new
  // group even though it holds one width.
  EXPECT_EQ(StringOf(A->GetData()), "[3 [500 510 520] 10 20 600 30 [700]]");
  EXPECT_EQ(StringOf(TBytes(A->GetAfter().begin(), A->GetAfter().end())), D.Doc.GetPDFFile().GetNewLine());
  EXPECT_EQ(W.Find(4), 510);
  EXPECT_EQ(W.Find(15), 600);
  // Code 6 lies between the singles ending at 5 and the range starting at 10, and -1 reports that
  // no width was set. Code 15 above is found inside the range.
  EXPECT_EQ(W.Find(6), -1);
}

TEST(PdfFonts, FontBBoxOmittedOnlyWhenUnset) {
  struct TCase {
    int32_t Box[4];
    bool Written;
  };
  // A box whose corners share coordinates (X1 = Y1, X2 = Y2) is a real box.
  const TCase Cases[] = {
      {{0, 0, 0, 0}, false}, {{-100, -100, 900, 900}, true}, {{-50, -200, 1000, 900}, true}};
  for (const auto& C : Cases) {
    TDoc D;
    TOmPDFFontDescriptor Desc;
    Desc.FFontName = "X";
    Desc.FFontBBoxX1 = C.Box[0], Desc.FFontBBoxY1 = C.Box[1], Desc.FFontBBoxX2 = C.Box[2],
    Desc.FFontBBoxY2 = C.Box[3];
    const std::string Dict = D.Text(Desc.CreateDict(D.Doc));
    EXPECT_EQ(Dict.find("/FontBBox") != std::string::npos, C.Written) << Dict;
    // Nothing sets the angle, yet it is expected in each case: unlike the box, a zero angle is
    // still written.
    EXPECT_NE(Dict.find("/ItalicAngle 0"), std::string::npos) << Dict;
  }
}

TEST(PdfFonts, FontFile2CarriesLength1) {
  TDoc D;
  TOmPDFCIDFontDescriptor Desc;
  Desc.FFontName = "F";
  Desc.FFontFile2 = TBytes(1000, 7);
  const std::string Dict = D.Text(Desc.CreateDict(D.Doc));
  // CreateDict runs a second time here; the reference and the stream checked below belong to this
  // second dictionary, not to the text in Dict.
  auto* Ref = dynamic_cast<TOmPDFRef*>(
      dynamic_cast<TOmPDFDictionary*>(Desc.CreateDict(D.Doc))->GetItemByName("FontFile2"));
  ASSERT_NE(Ref, nullptr) << Dict;
  auto* Stream = dynamic_cast<TOmPDFStream*>(Ref->GetObj()->GetObj());
  ASSERT_NE(Stream, nullptr);
  EXPECT_EQ(GetIntObjectFromDictionary(Stream->GetDict(), "Length1", -1, false), 1000);
  // Length1 counts the bytes before compression, so it must agree with the 1000 bytes that come
  // back after decompressing.
  EXPECT_EQ(Stream->GetDecompressedStream(), TBytes(1000, 7));
}

TEST(PdfFonts, CIDFontWritesItsRequiredObjectsOrFails) {
  TDoc D;
  TOmPDFCIDFont F;
  F.SetSubtype("CIDFontType2");
  F.SetBaseFont("X");
  F.GetDW2() = {1, 2, 3}; // three values: not a DW2
  try {
    // The same font object is used again below, so this refusal must leave it able to be written
    // once its missing parts are set.
    F.CreateFontDict(D.Doc);
    ADD_FAILURE() << "a CID font without descriptor was written";
  } catch (const EFerrotypeError& Ex) {
    EXPECT_EQ(Ex.GetErrorCode(), ZQ_PDF_ERROR_INVALID_FONT);
  }
  TOmPDFCIDSystemInfo Info;
  TOmPDFCIDFontDescriptor Desc;
  Desc.FFontName = "X";
  F.SetCIDSystemInfo(&Info);
  F.SetFontDescriptor(&Desc);
  const std::string Dict = D.Text(F.CreateFontDict(D.Doc));
  EXPECT_TRUE(Info.Written() && Desc.Written());
  // A reference to object number 0 would mean a part was referred to before it had a number. The
  // leading space in the pattern keeps a valid "10 0 R" from matching.
  EXPECT_EQ(Dict.find(" 0 0 R"), std::string::npos) << Dict;
  EXPECT_EQ(Dict.find("/DW2"), std::string::npos) << Dict;
}

TEST(PdfFonts, StandardFontsAndGlyphs) {
  EXPECT_EQ(GetPDFStandardType1Font("Helvetica"), 1);
  EXPECT_EQ(GetPDFStandardType1Font("Courier-BoldOblique"), 12);
  EXPECT_EQ(GetPDFStandardType1Font("ZapfDingbats"), 14);
  // Names are matched with their case. The numbers start at 1, which leaves 0 to mean that the
  // name is not a standard font.
  EXPECT_EQ(GetPDFStandardType1Font("helvetica"), 0);
  // Published AFM widths (Helvetica A 667, Times-Roman A 722, euro 556/500), Courier 600.
  EXPECT_EQ(StandardFontGlyphWidth(1, 'A'), 667);
  EXPECT_EQ(StandardFontGlyphWidth(2, 'A'), 722);
  EXPECT_EQ(StandardFontGlyphWidth(1, 0x20AC), 556);
  EXPECT_EQ(StandardFontGlyphWidth(3, 0xE9), 600);
  EXPECT_EQ(StandardFontGlyphWidth(1, 0x0416), -1); // no Cyrillic in the standard Latin set
  EXPECT_EQ(StandardGlyphName(0x20AC), "Euro");
  EXPECT_EQ(StandardGlyphName(0xE9), "eacute");
  // The name lookup covers more than the width lookup: this letter has a glyph name although its
  // Helvetica width above is -1. A character without a name gives an empty string.
  EXPECT_EQ(StandardGlyphName(0x0416), "Zhecyrillic");
  EXPECT_EQ(StandardGlyphName(0xE000), "");
}

// ---- the widget ----

struct TWidget {
  TWidget() : Sig(D.Doc) { Sig.SetSigningTime(EncodeDateTime(2024, 3, 2, 14, 30, 5)); }
  TOmPDFSignatureWidgetProps& W() { return Sig.GetWidgetProps(); }
  std::string Content() { return W().BuildContent(Sig); }
  // Must stay before Sig, which is constructed from D.Doc and has to be destroyed before it.
  TDoc D;
  TOmPDFSignature Sig;
};

TEST(PdfWidget, DefaultLayout) {
  TWidget T;
  const std::string C = T.Content();
  for (const char* Part :
       {"8.77 0 0 8.77 1.00 60.00 Tm\r\n(UNKNOWN SIGNER)Tj",
        "4.89 0 0 4.89 21.10 54.01 Tm\r\n"
        "(2024.03.02 14:30:05)Tj",
        "7.00 0 0 7.00 1.00 43.00 Tm\r\n(Signer:)Tj",
        "5.00 0 0 5.00 5.00 41.00 Tm\r\n0 -1.2 TD\r\n"
        "(Not available)Tj",
        "7.00 0 0 7.00 1.00 8.00 Tm\r\n(Public key:)Tj", "5.00 0 0 5.00 5.00 1.00 Tm\r\n(Unknown)Tj",
        "0.83 0.9 0.9 rg", "1 1 66.00 66.00 re"})
    EXPECT_NE(C.find(Part), std::string::npos) << Part << "\n" << C;
  EXPECT_EQ(T.W().GetAnnotFlags(), 132);
}

TEST(PdfWidget, NumbersIgnoreTheLocale) {
  const char* Old = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string that Old points to.
  const std::string Saved = Old ? Old : "C";
  const bool Comma = std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "fr_FR.UTF-8");
  EXPECT_EQ(FormatTransformationMatrix(8.77, 8.77, 1, 60), "8.77 0 0 8.77 1.00 60.00");
  // Rounding to two decimals leaves zero, and the minus sign must go with it; plain printf
  // formatting would give "-0.00".
  EXPECT_EQ(FormatFixed(-0.001), "0.00");
  TWidget T;
  T.W().FAutoSize = false;
  T.W().FWidth = 100, T.W().FHeight = 50;
  // With automatic sizing off, the fixed 100 x 50 size appears as separate horizontal and vertical
  // scale factors, written here with decimal points whatever the locale.
  EXPECT_NE(T.Content().find("1.49 0 0 0.71 1 1 cm"), std::string::npos);
  // The locale belongs to the whole process, so it is restored before the skip below, which
  // returns from the test. The EXPECT checks above do not return early, so this line is reached
  // even when they fail.
  std::setlocale(LC_ALL, Saved.c_str());
  if (!Comma) GTEST_SKIP() << "no locale with a decimal comma installed; checked in C only";
}

TEST(PdfWidget, LiteralStringsEscapedAfterConversion) {
  TWidget T;
  T.W().FAutoText = false;
  T.W().FHeader = "a\\b(c)\rd";
  // In the content, the backslash and both parentheses each gain a backslash, and the carriage
  // return becomes the two characters \r instead of a raw control byte.
  EXPECT_NE(T.Content().find("(a\\\\b\\(c\\)\\rd)Tj"), std::string::npos);
  // Bytes from the code-page callback are escaped too: a converted "(" stays balanced.
  TWidget U;
  U.W().FAutoText = false;
  U.W().FAutoAdjustEncoding = false;
  U.W().FHeader = "x";
  // The callback ignores its argument, so the parentheses in the result can only come from
  // converted bytes. Escaping the text before conversion would miss them.
  U.W().FOnConvertStringToAnsi = [](const std::string&) { return TBytes{'(', 0x80, ')'}; };
  EXPECT_NE(U.Content().find("(\\(\x80\\))Tj"), std::string::npos);
  // Hex strings are never escaped.
  TWidget V;
  V.W().FAutoText = false;
  V.W().FSaveStringsInUnicodeEncoding = true;
  V.W().FAutoAdjustEncoding = false;
  V.W().FHeader = "(\\\u0416";
  // Each character gives four hex digits: 0028, 005C and 0416. Escaping first would have put an
  // extra 005C before the parenthesis and doubled the backslash.
  EXPECT_NE(V.Content().find("<0028005C0416>Tj"), std::string::npos);
}

TEST(PdfWidget, AutomaticEncodingUsesStandardGlyphNames) {
  struct TCase {
    bool Callback;
    std::string Caption, Content, Differences;
    int32_t Last;
  };
  // Characters that need a difference take codes from 128 up in order of appearance. In the last
  // case the first letter gets 128 and the euro 129; the Cyrillic letter between them becomes "?"
  // and uses up no code.
  const TCase Cases[] = {
      {true, "Signer (\u20AC)", "(Signer \\(\x80\\))Tj", "[128 /Euro]", 128},
      {false, "Signer (\u20AC)", "(Signer \\(\x80\\))Tj", "[128 /Euro]", 128},
      // No glyph in Helvetica: drawn as "?" rather than dropped.
      {false, "\u00E9 \u0416 \u20AC", "(\x80 ? \x81)Tj", "[128 /eacute /Euro]", 129},
  };
  for (const auto& C : Cases) {
    TWidget T;
    T.W().FSignerCaption = C.Caption;
    // The callback knows only the euro and answers with an empty name for other characters. The
    // result must match the next case, which has no callback.
    if (C.Callback)
      T.W().FOnLookupGlyphName = [](uint32_t A) { return A == 0x20AC ? std::string("Euro") : std::string(); };
    const std::string Content = T.Content();
    EXPECT_NE(Content.find(C.Content), std::string::npos) << Content;
    auto* Font = dynamic_cast<TOmPDFSimpleFont*>(T.W().GetFonts().front().get());
    ASSERT_TRUE(Font && Font->GetEncodingObject());
    EXPECT_EQ(Font->GetFirstChar(), 32);
    EXPECT_EQ(Font->GetLastChar(), C.Last);
    // Widths run from code 32 to Last inclusive: 128 - 31 = 97 entries, or 97 + 1 = 98 when Last
    // is 129. A code's index is the code minus 32, so "A" is at 33.
    ASSERT_EQ(Font->GetWidths().size(), static_cast<size_t>(C.Last - 31));
    EXPECT_EQ(Font->GetWidths()[static_cast<size_t>('A' - 32)], 667);
    const std::string Enc = T.D.Text(Font->GetEncodingObject()->CreateDict(T.D.Doc));
    EXPECT_NE(Enc.find("/Differences " + C.Differences), std::string::npos) << Enc;
  }
}

TEST(PdfWidget, RotateAndSignerLines) {
  TOmPDFSignatureWidgetProps W;
  W.SetRotate(-90);
  // Angles are brought into one turn: -90 + 360 = 270 and 450 - 360 = 90. An angle such as 45,
  // which is not a quarter turn, is refused.
  EXPECT_EQ(W.GetRotate(), 270);
  W.SetRotate(450);
  EXPECT_EQ(W.GetRotate(), 90);
  try {
    W.SetRotate(45);
    ADD_FAILURE();
  } catch (const EFerrotypeError& Ex) {
    EXPECT_EQ(Ex.GetErrorCode(), ZQ_PDF_ERROR_INVALID_ROTATION);
  }
  TWidget T;
  T.W().FAutoText = false;
  T.W().FSignerInfo = "1\r\n2\r\n3\r\n4\r\n5\r\n6";
  const std::string C = T.Content();
  // Six lines go in and four are drawn: ET follows the fourth directly, with no line move left
  // over for the fifth.
  EXPECT_NE(C.find("(1)Tj\r\nT*\r\n(2)Tj\r\nT*\r\n(3)Tj\r\nT*\r\n(4)Tj\r\nET"), std::string::npos) << C;
  EXPECT_EQ(C.find("(5)Tj"), std::string::npos);
  TWidget S;
  S.W().FShowTimestamp = false;
  // Hiding the timestamp keeps its text operator in the content, but with an all-zero matrix and
  // an empty string.
  EXPECT_NE(S.Content().find("0 0 0 0 0 0 Tm\r\n()Tj"), std::string::npos);
}

// A 2 x 1 gray PNG (filter 0), chunks without checking their CRC (the reader does not either).
TBytes TinyPNG() {
  auto Chunk = [](TBytes& AOut, const char* AType, const TBytes& AData) {
    const auto N = static_cast<uint32_t>(AData.size());
    // The length is written high byte first and counts only the data, not the type or the four
    // closing bytes.
    AOut.insert(AOut.end(), {uint8_t(N >> 24), uint8_t(N >> 16), uint8_t(N >> 8), uint8_t(N)});
    AOut.insert(AOut.end(), AType, AType + 4);
    AOut.insert(AOut.end(), AData.begin(), AData.end());
    AOut.insert(AOut.end(), 4, 0);
  };
  TBytes P = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Chunk(P, "IHDR", {0, 0, 0, 2, 0, 0, 0, 1, 8, 0, 0, 0, 0});
  // The single row is its filter byte 0 followed by the two pixels, 10 and 200.
  Chunk(P, "IDAT", ZlibCompress(TBytes{0, 10, 200}, 6));
  Chunk(P, "IEND", {});
  return P;
}

TEST(PdfWidget, ImagesPlacedByCustomData) {
  TWidget T;
  auto Img = std::make_unique<TOmPDFImage>();
  Img->LoadFromBytes(TinyPNG());
  EXPECT_EQ(Img->GetWidth(), 2);
  T.W().AddImage(std::move(Img), 1, 2, 30, 40);
  const std::string& Data = T.W().GetCustomText().TextData(0).FCustomData;
  // A search from the end limited to position 0 is a prefix test, so the rest of the resource name
  // stays open. The arguments 1, 2, 30, 40 are position then size, and the matrix puts the size
  // first.
  EXPECT_EQ(Data.rfind("q 30.00 0 0 40.00 1.00 2.00 cm /ImgRes", 0), 0u) << Data;
  EXPECT_NE(T.Content().find(Data), std::string::npos);
  TOmPDFImage Bad;
  const TBytes Png = TinyPNG();
  // The 40-byte cut ends inside the second chunk: 8 bytes of signature and 25 of IHDR make 33,
  // leaving 7 bytes, the IDAT length and three letters of its type. The same image object takes
  // all three inputs, so each refusal must also hold after an earlier one.
  for (const TBytes& Input : {TBytes{}, TBytes{0xFF, 0xD8, 0xFF}, TBytes(Png.begin(), Png.begin() + 40)}) {
    try {
      Bad.LoadFromBytes(Input);
      ADD_FAILURE() << Input.size();
    } catch (const EFerrotypeError& Ex) {
      EXPECT_EQ(Ex.GetErrorCode(), ZQ_PDF_ERROR_INVALID_IMAGE);
    }
  }
}

} // namespace
} // namespace zq
