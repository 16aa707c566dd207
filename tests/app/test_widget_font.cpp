// The widget font of the dialog's list and the TrueType loader's metric files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/ZQWidgetFont.h"
#include "common/ZQStrUtils.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder holding T.ttf, and the process id in its name keeps test programs
// running in parallel apart. Tests add the metric files they need before calling AddTrueTypeFont.
class WidgetFont : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / Format("qlt-wfont-%d", static_cast<int>(::getpid()));
    fs::create_directories(Dir);
    // Plain text is enough here because the loader embeds the bytes as they are, which
    // MetricsFromUfm checks through FFontFile2.
    Put("T.ttf", "not really a font");
  }
  void TearDown() override { fs::remove_all(Dir); }
  void Put(const std::string& AName, const std::string& AText) { std::ofstream(Dir / AName) << AText; }
  std::string Folder() const { return Dir.string() + "/"; }

  // The CID font and descriptor the loader attached.
  static TOmPDFCIDFont& CID(TOmPDFSignatureWidgetProps& AProps) {
    // Index 0 holds the composite font and index 1 its CID font. Both at() and the reference cast
    // throw on a mismatch, so a changed layout fails the test instead of reading a wrong object.
    return dynamic_cast<TOmPDFCIDFont&>(*AProps.GetFonts().at(1));
  }
  static TOmPDFCIDFontDescriptor& Desc(TOmPDFSignatureWidgetProps& AProps) {
    return dynamic_cast<TOmPDFCIDFontDescriptor&>(*AProps.GetFontObjects().at(1));
  }
  fs::path Dir;
};

TEST_F(WidgetFont, MetricsFromUfm) {
  // The input mixes padded and CRLF lines, a key without a value and a blank line, none of which
  // may stop the parse. Of the U lines only code 65 enters the width table: -1 and 70000 lie
  // outside 0..65535, 66 has glyph 0, and 67 has no G part.
  Put("T.ufm", "FontName Test-Font\n  Weight Bold  \r\nItalicAngle -12.5\nAscender 900\nDescender -200\n"
               "IsFixedPitch true\nFontBBox -10 -20 1000\nCapHeight 700\nnospace\n\n"
               "U -1 ; WX 500 ; N .notdef ; G 0 ;\nU 65 ; WX 722 ; N A ; G 36 ;\n"
               "U 66 ; WX 600 ; N B ; G 0 ;\nU 70000 ; WX 600 ; N big ; G 5 ;\nU 67 ; WX 1 ; N C\n");
  TOmPDFSignatureWidgetProps W;
  AddTrueTypeFont("T", W, Folder());
  ASSERT_EQ(W.GetFonts().size(), 2u);
  EXPECT_TRUE(W.FSaveStringsInUnicodeEncoding);
  EXPECT_FALSE(W.FAutoAdjustEncoding);
  auto& Type0 = dynamic_cast<TOmPDFCompositeFont&>(*W.GetFonts()[0]);
  EXPECT_EQ(Type0.GetEncoding(), "Identity-H");
  EXPECT_EQ(Type0.GetResourceName(), "T1_0");
  EXPECT_EQ(Type0.GetBaseFont(), "Test-Font");
  auto& D = Desc(W);
  // Bold gives 120; the Regular weight in the next test gives 70.
  EXPECT_EQ(D.FStemV, 120);
  EXPECT_EQ(D.FItalicAngle, -12.5);
  // Nonsymbolic (32), plus italic (64) for the nonzero angle, plus fixed pitch (1), 97 in total.
  EXPECT_EQ(D.FFlags, 32 | 64 | 1);
  EXPECT_EQ(D.FAscent, 900);
  EXPECT_EQ(D.FDescent, -200);
  EXPECT_EQ(D.FFontBBoxX1, -10);
  EXPECT_EQ(D.FFontBBoxX2, 1000);
  EXPECT_EQ(D.FFontBBoxY2, 0); // only the leading parts were given
  EXPECT_EQ(D.FCapHeight, 700);
  // Taken from the width of the U -1 line; without such a line the loader uses 600.
  EXPECT_EQ(D.FMissingWidth, 500);
  EXPECT_EQ(StringOf(D.FFontFile2), "not really a font");
  auto& F = CID(W);
  // Two bytes, high byte first, for each of 65536 codes. Code 65 sits at offsets 130 and 131, so
  // glyph 36 reads as 0, 36.
  ASSERT_EQ(F.GetCIDToGIDMapData().size(), 131072u);
  EXPECT_EQ(F.GetCIDToGIDMapData()[130], 0);
  EXPECT_EQ(F.GetCIDToGIDMapData()[131], 36);
  EXPECT_EQ(F.GetW().Find(65), 722);
  EXPECT_EQ(F.GetW().Find(66), -1); // glyph 0 does not enter
  EXPECT_EQ(F.GetW().GetCount(), 1);
  EXPECT_EQ(F.GetDW(), 0);
}

TEST_F(WidgetFont, WeightAndMissingWidthDefaults) {
  Put("T.ufm", "Weight Regular\nU 32 ; WX 250 ; N space ; G 3 ;\n");
  TOmPDFSignatureWidgetProps W;
  AddTrueTypeFont("T", W, Folder());
  EXPECT_EQ(Desc(W).FStemV, 70);
  EXPECT_EQ(Desc(W).FMissingWidth, 600);
}

TEST_F(WidgetFont, FreeSerifFallbackAndFailures) {
  Put("FreeSerif.ttf", "x");
  Put("FreeSerif.w", "32 126 500\n8364 700\n");
  // The explicit length keeps the zero bytes, which would otherwise end the string at once. The
  // pairs map code 0 to glyph 1 and code 1 to glyph 2.
  Put("FreeSerif.ctg", std::string("\x00\x01\x00\x02", 4));
  TOmPDFSignatureWidgetProps W;
  AddTrueTypeFont("FreeSerif", W, Folder());
  EXPECT_EQ(CID(W).GetDW(), 700);
  EXPECT_EQ(CID(W).GetW().Find(100), 500);
  EXPECT_EQ(CID(W).GetW().Find(8364), 700);
  EXPECT_EQ(CID(W).GlyphOf(1), 2);
  // None of the files written above gives a bounding box, so this value comes from the loader
  // itself.
  EXPECT_EQ(Desc(W).FFontBBoxX1, -672);

  TOmPDFSignatureWidgetProps Missing;
  EXPECT_THROW(AddTrueTypeFont("Absent", Missing, Folder()), EFerrotypeError);
  Put("Bad.ttf", "x");
  // A metric that is not a number must throw, not pass as zero.
  Put("Bad.ufm", "Ascender high\n");
  TOmPDFSignatureWidgetProps Bad;
  EXPECT_THROW(AddTrueTypeFont("Bad", Bad, Folder()), EFerrotypeError);
}

TEST(WidgetFontList, EveryItemOfTheList) {
  // Each item as the signing run applies it.
  for (const std::string& Name : WidgetFontNames()) {
    if (Name == "Free Serif, Unicode") continue; // reads the program's Fonts folder
    TOmPDFDocument Doc;
    TOmPDFSignature Sig(Doc);
    SetupWidgetFont(Sig, Name);
    auto& W = Sig.GetWidgetProps();
    if (Name == "Helvetica") {
      EXPECT_TRUE(W.GetFonts().empty());
    } else if (Name == "Helvetica, Win-1252") {
      ASSERT_EQ(W.GetFonts().size(), 1u);
      auto& F = dynamic_cast<TOmPDFSimpleFont&>(*W.GetFonts()[0]);
      ASSERT_NE(F.GetEncodingObject(), nullptr);
      EXPECT_EQ(F.GetEncodingObject()->GetBaseEncoding(), "WinAnsiEncoding");
      EXPECT_EQ(W.FSignerCaption, "Signer (\u20AC)");
      // The euro sign maps to 0x80 and U+00E9 keeps its value, while the Cyrillic U+0416 has no
      // Windows-1252 code and becomes a question mark.
      EXPECT_EQ(W.FOnConvertStringToAnsi("\u20AC\u00E9\u0416"), (TBytes{0x80, 0xE9, '?'}));
    } else if (Name == "Helvetica, Auto Encoding") {
      EXPECT_TRUE(W.FAutoAdjustEncoding);
      EXPECT_EQ(W.FOnLookupGlyphName(0x20AC), "Euro");
      EXPECT_EQ(W.FOnLookupGlyphName(0xE9), "");
    } else {
      // Any other list entry lands here, so its name must itself be a standard Type 1 font name,
      // used unchanged as the base font.
      ASSERT_EQ(W.GetFonts().size(), 1u) << Name;
      EXPECT_EQ(W.GetFonts()[0]->GetBaseFont(), Name);
      EXPECT_GT(GetPDFStandardType1Font(Name), 0) << Name;
    }
  }
}

} // namespace
} // namespace zq
