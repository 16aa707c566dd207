/*
 * Turns font descriptions held in memory into PDF dictionaries and streams, and answers lookups on
 * the standard fonts and character codes. AddToDocument builds an object, stores it in the
 * document and remembers its number, through which other objects then refer to it. The font
 * builders start from the dictionary of their base class, add their own entries, and first store
 * any encoding, descriptor or descendant font that is not yet written. Values are read while the
 * dictionary is built, so a font must be fully set up before it is added. The lookup functions at
 * the end need no document and work from fixed tables.
 */
#include "pdf/ZQPDFFonts.h"

#include <algorithm>
#include <cstdio>

#include "common/ZQStrUtils.h"
#include "pdf/ZQPDF.h"
#include "pdf/internal/ZQPDFDocUtils.h"
#include "pdf/internal/ZQPDFFontTables.h"

namespace zq {

using namespace pdfdoc;

namespace {

TOmPDFReal* NewInt(TOmPDFFile& AFile, int64_t AValue) {
  auto* R = AFile.New<TOmPDFReal>();
  R->SetIntValue(AValue);
  return R;
}

// A new stream holding AContent, Flate-compressed, stored as its own object.
TOmPDFRef* NewCompressedStream(TOmPDFDocument& ADocument, TByteSpan AContent,
                               void (*AExtra)(TOmPDFDictionary&, size_t) = nullptr) {
  TOmPDFFile& F = ADocument.GetPDFFile();
  TOmPDFStream* S = CreateStream(F);
  S->GetDict()->SetRender(true);
  S->SetBefore(BytesOf("\r\n"));
  S->SetStream(AContent);
  // The callback receives the size before compression, which is the figure that Length1 asks for.
  if (AExtra) AExtra(*S->GetDict(), AContent.size());
  CompressStream(S, false);
  // PDF allows streams only as indirect objects, so the stream gets its own number and the caller
  // puts just the reference into its dictionary.
  return ADocument.CreateReference(*ADocument.CreateIndirectObject(S));
}

// Array items stand separated by single spaces.
TOmPDFArray* SpacedArray(TOmPDFFile& AFile) {
  TOmPDFArray* A = NewArray(AFile);
  A->SetBetween(BytesOf(" "));
  return A;
}

TOmPDFArray* IntArray(TOmPDFFile& AFile, std::initializer_list<int64_t> AValues) {
  TOmPDFArray* A = SpacedArray(AFile);
  for (int64_t V : AValues) AddItem(A, NewInt(AFile, V));
  return A;
}

} // namespace

// BuildObject runs first and may store further objects that this one refers to. The numbers are
// known only after CreateIndirectObject, so ReferenceTo gives a usable result only from then on. A
// second call would build and store the object again, which is why the font builders check
// Written() beforehand.
void TOmPDFFontObjectBase::AddToDocument(TOmPDFDocument& ADocument) {
  TOmPDFObject* Obj = BuildObject(ADocument);
  TOmPDFIndirect* Ind = ADocument.CreateIndirectObject(Obj);
  FObjNum = Ind->GetObjNumber();
  FGenNum = Ind->GetGenNumber();
}

// A null object gives a reference to object 0, which readers treat as null. An object that has not
// been added yet would pass on numbers that are not set, so callers add it first.
TOmPDFRef* ReferenceTo(TOmPDFDocument& ADocument, const TOmPDFFontObjectBase* AObject) {
  return AObject ? ADocument.CreateReference(AObject->GetObjNum(), AObject->GetGenNum())
                 : ADocument.CreateReference(0, 0);
}

// ---- encodings ----

const std::string& TOmPDFEncoding::GetDifferences(int AIndex) const {
  if (AIndex < 0 || AIndex > 255)
    throw EOmPDFError(ZQ_PDF_ERROR_INDEX_OUT_OF_BOUNDS, Format("Index out of bounds (%d)", AIndex));
  return FDifferences[static_cast<size_t>(AIndex)];
}

void TOmPDFEncoding::SetDifferences(int AIndex, std::string AName) {
  // Called only for its range check, which throws for anything outside 0 to 255 before the array
  // is touched.
  GetDifferences(AIndex);
  FDifferences[static_cast<size_t>(AIndex)] = std::move(AName);
}

TOmPDFDictionary* TOmPDFEncoding::CreateDict(TOmPDFDocument& ADocument) {
  TOmPDFFile& F = ADocument.GetPDFFile();
  TOmPDFDictionary* D = NewDict(F);
  D->AddName("Type", "Encoding", false);
  if (!FBaseEncoding.empty()) D->AddName("BaseEncoding", FBaseEncoding, false);
  TOmPDFArray* Diff = nullptr;
  // An empty name means that the code keeps its meaning from the base encoding. Names set at 65,
  // 66 and 70 give the array 65 /A /B 70 /F, if those are the names.
  for (size_t I = 0; I < FDifferences.size(); ++I) {
    if (FDifferences[I].empty()) continue;
    // Created with the first name found, so an encoding without changes gets no Differences entry
    // at all.
    if (!Diff) Diff = SpacedArray(F);
    // Each run of consecutive codes starts with its first code (ISO 32000-1 §9.6.6.1).
    if (I == 0 || FDifferences[I - 1].empty()) AddItem(Diff, NewInt(F, static_cast<int64_t>(I)));
    auto* N = F.New<TOmPDFName>();
    N->SetName(FDifferences[I]);
    AddItem(Diff, N);
  }
  if (Diff) D->Add("Differences", Diff);
  return D;
}

// ---- descriptors ----

TOmPDFDictionary* TOmPDFFontDescriptor::CreateDict(TOmPDFDocument& ADocument) {
  TOmPDFFile& F = ADocument.GetPDFFile();
  TOmPDFDictionary* D = NewDict(F);
  D->AddName("Type", "FontDescriptor", false);
  D->AddName("FontName", FFontName, false);
  if (!FFontFamily.empty())
    AddStringObjectToDictionary(D, "FontFamily", EncodeTextString(FFontFamily), seBinary);
  if (!FFontStretch.empty()) D->AddName("FontStretch", FFontStretch, false);
  if (FFontWeight > 0) D->AddInt("FontWeight", false, FFontWeight);
  D->AddInt("Flags", false, FFlags);
  // Omitted only for an unset (all-zero) box: a box whose corners merely share coordinates is a
  // real, if odd, box.
  if (FFontBBoxX1 != 0 || FFontBBoxY1 != 0 || FFontBBoxX2 != 0 || FFontBBoxY2 != 0)
    D->Add("FontBBox", IntArray(F, {FFontBBoxX1, FFontBBoxY1, FFontBBoxX2, FFontBBoxY2}));
  D->AddReal("ItalicAngle", false, FItalicAngle);
  // Compared with 0 instead of tested for being positive, because a descent is normally negative.
  if (FAscent != 0) D->AddInt("Ascent", false, FAscent);
  if (FDescent != 0) D->AddInt("Descent", false, FDescent);
  // For these entries 0 or less counts as unset and the key is left out, so readers fall back to
  // the defaults of the format.
  const std::pair<const char*, int32_t> Optional[] = {
      {"Leading", FLeading},   {"CapHeight", FCapHeight},
      {"XHeight", FXHeight},   {"StemV", FStemV},
      {"StemH", FStemH},       {"AvgWidth", FAvgWidth},
      {"MaxWidth", FMaxWidth}, {"MissingWidth", FMissingWidth}};
  for (const auto& [Key, Value] : Optional)
    if (Value > 0) D->AddInt(Key, false, Value);
  // The three kinds of font program are checked independently and each filled one is written. The
  // format allows at most one per descriptor, so the caller should fill only the one that matches
  // the font type.
  if (!FFontFile.empty()) D->Add("FontFile", NewCompressedStream(ADocument, FFontFile));
  if (!FFontFile2.empty())
    // Length1: the length of the decoded TrueType program (ISO 32000-1 Table 127).
    D->Add("FontFile2", NewCompressedStream(ADocument, FFontFile2, [](TOmPDFDictionary& ADict, size_t ASize) {
             ADict.AddInt("Length1", false, static_cast<int64_t>(ASize));
           }));
  if (!FFontFile3.empty()) D->Add("FontFile3", NewCompressedStream(ADocument, FFontFile3));
  if (!FCharSet.empty()) AddStringObjectToDictionary(D, "CharSet", EncodeTextString(FCharSet), seBinary);
  return D;
}

TOmPDFDictionary* TOmPDFCIDFontDescriptor::CreateDict(TOmPDFDocument& ADocument) {
  // The base class supplies the common entries, and only the two that are specific to CID fonts
  // are added here.
  TOmPDFDictionary* D = TOmPDFFontDescriptor::CreateDict(ADocument);
  if (!FLang.empty()) D->AddName("Lang", FLang, false);
  if (!FCIDSet.empty()) D->Add("CIDSet", NewCompressedStream(ADocument, FCIDSet));
  return D;
}

TOmPDFDictionary* TOmPDFCIDSystemInfo::CreateDict(TOmPDFDocument& ADocument) {
  TOmPDFDictionary* D = NewDict(ADocument.GetPDFFile());
  AddStringObjectToDictionary(D, "Registry", EncodeTextString(FRegistry), seBinary);
  AddStringObjectToDictionary(D, "Ordering", EncodeTextString(FOrdering), seBinary);
  D->AddInt("Supplement", false, FSupplement);
  return D;
}

// ---- CID widths ----

void TOmPDFMetricW::AddRange(int32_t AFirst, int32_t ALast, int32_t AWidth) {
  // The three vectors share one index and must grow together. A last CID of 0 marks an entry for
  // the single CID AFirst; otherwise the width holds for AFirst to ALast inclusive.
  FCIDFirst.push_back(AFirst);
  FCIDLast.push_back(ALast);
  FWidth.push_back(AWidth);
}

// Searches in the order of adding, so the first match wins where entries overlap. After adding
// (10, 20, 500) and (30, 0, 600), CID 15 gives 500, CID 30 gives 600 and CID 31 gives -1. The
// font's default width is not considered; that is left to the caller.
int32_t TOmPDFMetricW::Find(int32_t ACID) const noexcept {
  for (size_t I = 0; I < FWidth.size(); ++I) {
    if (FCIDLast[I] == 0 ? FCIDFirst[I] == ACID : (ACID >= FCIDFirst[I] && ACID <= FCIDLast[I]))
      return FWidth[I];
  }
  return -1;
}

// Writes both forms that the W array allows. Singles 5 and 6 with widths 500 and 520, followed by
// the range 10 to 20 with width 600, become 5 [500 520] 10 20 600.
TOmPDFArray* TOmPDFMetricW::CreateWidthArray(TOmPDFDocument& ADocument) const {
  TOmPDFFile& F = ADocument.GetPDFFile();
  TOmPDFArray* A = SpacedArray(F);
  for (size_t I = 0; I < FWidth.size();) {
    if (FCIDLast[I] != 0) {
      for (int64_t V : {FCIDFirst[I], FCIDLast[I], FWidth[I]}) AddItem(A, NewInt(F, V));
      ++I;
      continue;
    }
    // A single CID collects the singles that directly follow it with consecutive CIDs.
    AddItem(A, NewInt(F, FCIDFirst[I]));
    TOmPDFArray* Run = SpacedArray(F);
    AddItem(Run, NewInt(F, FWidth[I]));
    size_t J = I + 1;
    // Entries are taken in the order they were added, without sorting. Singles added as 7, 9 or as
    // 8, 7 therefore end up in separate groups, which is still valid but longer.
    while (J < FWidth.size() && FCIDLast[J] == 0 && FCIDFirst[J] == FCIDFirst[J - 1] + 1) {
      AddItem(Run, NewInt(F, FWidth[J]));
      ++J;
    }
    AddItem(A, Run);
    I = J;
  }
  A->SetAfter(BytesOf(F.GetNewLine()));
  return A;
}

void TOmPDFMetricW2::AddRange(int32_t AFirst, int32_t ALast, int32_t AWidth, int32_t AVX, int32_t AVY) {
  // Vertical metrics: five vectors under one index, where a last CID of 0 again marks a single
  // CID. AVX and AVY give the position vector that belongs to the width.
  FCIDFirst.push_back(AFirst);
  FCIDLast.push_back(ALast);
  FWidth.push_back(AWidth);
  FVX.push_back(AVX);
  FVY.push_back(AVY);
}

TOmPDFArray* TOmPDFMetricW2::CreateWidthArray(TOmPDFDocument& ADocument) const {
  TOmPDFFile& F = ADocument.GetPDFFile();
  TOmPDFArray* A = SpacedArray(F);
  // A range becomes five numbers, such as 10 20 -1000 500 880. A single CID becomes its number and
  // an array of three, such as 5 [-1000 500 880]. Singles are not merged here as they are for
  // horizontal widths.
  for (size_t I = 0; I < FWidth.size(); ++I) {
    if (FCIDLast[I] != 0) {
      for (int64_t V : {FCIDFirst[I], FCIDLast[I], FWidth[I], FVX[I], FVY[I]}) AddItem(A, NewInt(F, V));
    } else {
      AddItem(A, NewInt(F, FCIDFirst[I]));
      AddItem(A, IntArray(F, {FWidth[I], FVX[I], FVY[I]}));
    }
  }
  A->SetAfter(BytesOf(F.GetNewLine()));
  return A;
}

// ---- fonts ----

TOmPDFDictionary* TOmPDFCustomFont::CreateFontDict(TOmPDFDocument& ADocument) {
  TOmPDFDictionary* D = NewDict(ADocument.GetPDFFile());
  D->AddName("Type", "Font", false);
  D->AddName("Subtype", FSubtype, false);
  D->AddName("BaseFont", FBaseFont, false);
  if (!FToUnicode.empty()) D->Add("ToUnicode", NewCompressedStream(ADocument, FToUnicode));
  return D;
}

// The defaults describe a standard font, which readers can show without a font program, descriptor
// or widths, so an object left as it is already yields a usable font.
TOmPDFSimpleFont::TOmPDFSimpleFont() {
  FSubtype = "Type1";
  FBaseFont = "Helvetica";
}

TOmPDFDictionary* TOmPDFSimpleFont::CreateFontDict(TOmPDFDocument& ADocument) {
  TOmPDFFile& F = ADocument.GetPDFFile();
  TOmPDFDictionary* D = TOmPDFCustomFont::CreateFontDict(ADocument);
  if (!FFontName.empty()) D->AddName("Name", FFontName, false);
  // An encoding object takes precedence over an encoding name; the name is used only if there is
  // no object.
  if (FEncodingObject) {
    // The check lets several fonts share one encoding: the first font stores it and the later ones
    // only refer to it.
    if (!FEncodingObject->Written()) FEncodingObject->AddToDocument(ADocument);
    D->Add("Encoding", ReferenceTo(ADocument, FEncodingObject));
  } else if (!FEncoding.empty()) {
    D->AddName("Encoding", FEncoding, false);
  }
  if (FFontDescriptor) {
    if (!FFontDescriptor->Written()) FFontDescriptor->AddToDocument(ADocument);
    D->Add("FontDescriptor", ReferenceTo(ADocument, FFontDescriptor));
  }
  // Both values at 0 mean that no range was set. A range starting at code 0 is still written as
  // long as LastChar is above 0.
  if (FFirstChar > 0 || FLastChar > 0) {
    D->AddInt("FirstChar", false, FFirstChar);
    D->AddInt("LastChar", false, FLastChar);
  }
  // The format expects LastChar - FirstChar + 1 widths, for example 95 for codes 32 to 126. The
  // count is not checked here, so the caller has to keep the three values in step.
  if (!FWidths.empty()) {
    TOmPDFArray* W = SpacedArray(F);
    for (int32_t V : FWidths) AddItem(W, NewInt(F, V));
    W->SetAfter(BytesOf("\r\n"));
    D->Add("Widths", W);
  }
  return D;
}

TOmPDFDictionary* TOmPDFCompositeFont::CreateFontDict(TOmPDFDocument& ADocument) {
  TOmPDFFile& F = ADocument.GetPDFFile();
  TOmPDFDictionary* D = TOmPDFCustomFont::CreateFontDict(ADocument);
  // An embedded CMap takes precedence over the name of a predefined one such as Identity-H.
  if (!FEncodingData.empty())
    D->Add("Encoding", NewCompressedStream(ADocument, FEncodingData));
  else if (!FEncoding.empty())
    D->AddName("Encoding", FEncoding, false);
  if (FDescendantFonts) {
    // The descendant must be stored before the reference to it is made, since it gets its number
    // only then.
    if (!FDescendantFonts->Written()) FDescendantFonts->AddToDocument(ADocument);
    // The format wants an array here even though a composite font has just one descendant.
    TOmPDFArray* A = SpacedArray(F);
    AddItem(A, ReferenceTo(ADocument, FDescendantFonts));
    D->Add("DescendantFonts", A);
  }
  return D;
}

TOmPDFDictionary* TOmPDFCIDFont::CreateFontDict(TOmPDFDocument& ADocument) {
  TOmPDFFile& F = ADocument.GetPDFFile();
  TOmPDFDictionary* D = TOmPDFCustomFont::CreateFontDict(ADocument);
  // Both are required entries of a CIDFont (ISO 32000-1 Table 117): write them here when the
  // caller did not, rather than referring to object 0.
  if (!FCIDSystemInfo || !FFontDescriptor)
    throw EOmPDFError(ZQ_PDF_ERROR_INVALID_FONT, "A CID font needs its CIDSystemInfo and FontDescriptor");
  // Several fonts may share these objects, so each is stored only if no earlier font has done so.
  if (!FCIDSystemInfo->Written()) FCIDSystemInfo->AddToDocument(ADocument);
  if (!FFontDescriptor->Written()) FFontDescriptor->AddToDocument(ADocument);
  D->Add("CIDSystemInfo", ReferenceTo(ADocument, FCIDSystemInfo));
  D->Add("FontDescriptor", ReferenceTo(ADocument, FFontDescriptor));
  // If the entry is missing, readers assume a default width of 1000, so a value of 0 cannot be
  // expressed here.
  if (FDW > 0) D->AddInt("DW", false, FDW);
  if (FW.GetCount() > 0) D->Add("W", FW.CreateWidthArray(ADocument));
  // The default vertical metrics are a pair, the vertical origin and the advance; with any other
  // number of values the entry is left out.
  if (FDW2.size() == 2) D->Add("DW2", IntArray(F, {FDW2[0], FDW2[1]}));
  if (FW2.GetCount() > 0) D->Add("W2", FW2.CreateWidthArray(ADocument));
  // An embedded map takes precedence over a name such as Identity.
  if (!FCIDToGIDMapData.empty())
    D->Add("CIDToGIDMap", NewCompressedStream(ADocument, FCIDToGIDMapData));
  else if (!FCIDToGIDMap.empty())
    D->AddName("CIDToGIDMap", FCIDToGIDMap, false);
  return D;
}

// The map holds two bytes per CID, high byte first. CID 3 reads bytes 6 and 7, and 01 2C there
// means glyph 300. Only the embedded map is consulted: without one, or for a CID beyond its end,
// the result is 0, the glyph for missing characters.
uint16_t TOmPDFCIDFont::GlyphOf(uint16_t ACID) const noexcept {
  const size_t P = size_t{ACID} * 2;
  if (P + 1 >= FCIDToGIDMapData.size()) return 0;
  return static_cast<uint16_t>(FCIDToGIDMapData[P] << 8 | FCIDToGIDMapData[P + 1]);
}

// ---- standard fonts, glyph names, code pages ----

int GetPDFStandardType1Font(std::string_view AName) {
  // The result is the position in this list plus 1, with 0 for any other name.
  // StandardFontGlyphWidth takes the same numbers, so the order must not change without its table.
  // The comparison is exact, including case.
  static constexpr std::string_view kNames[] = {
      "Helvetica",        "Times-Roman",         "Courier",      "Helvetica-Bold",  "Times-Bold",
      "Courier-Bold",     "Helvetica-Oblique",   "Times-Italic", "Courier-Oblique", "Helvetica-BoldOblique",
      "Times-BoldItalic", "Courier-BoldOblique", "Symbol",       "ZapfDingbats"};
  for (size_t I = 0; I < std::size(kNames); ++I)
    if (kNames[I] == AName) return static_cast<int>(I) + 1;
  return 0;
}

// Returns -1 if there is no width to give: for an unknown font number, for Symbol and
// ZapfDingbats, which have no table here, and for a character that the font's table lacks.
int32_t StandardFontGlyphWidth(int AStandardFont, uint32_t ACodePoint) {
  // Standard font number to the generated tables' order.
  static constexpr int kTable[15] = {-1, 0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1};
  // The range test has to come first because it guards the index into kTable. The tables are
  // grouped by family, the font numbers by style: Helvetica-Bold is font 4 and table 1,
  // Times-Roman is font 2 and table 4.
  if (AStandardFont < 1 || AStandardFont > 14 || kTable[AStandardFont] < 0) return -1;
  const size_t T = static_cast<size_t>(kTable[AStandardFont]);
  const fonttables::TGlyphWidth* Begin = fonttables::kWidths[T];
  const fonttables::TGlyphWidth* End = Begin + fonttables::kWidthCounts[T];
  // The binary search requires each table to be sorted by code point. It stops at the first entry
  // that is not smaller, so the equality test below is needed to tell a hit from the next larger
  // character.
  auto It = std::lower_bound(Begin, End, ACodePoint, [](const fonttables::TGlyphWidth& AItem, uint32_t A) {
    return AItem.CodePoint < A;
  });
  return It != End && It->CodePoint == ACodePoint ? It->Width : -1;
}

// Uses the same kind of search as the widths, so the name table must be sorted by code point too.
// A character without an entry gives an empty string.
std::string StandardGlyphName(uint32_t ACodePoint) {
  const fonttables::TGlyphName* Begin = fonttables::kGlyphNames;
  const fonttables::TGlyphName* End = Begin + fonttables::kGlyphNameCount;
  auto It = std::lower_bound(Begin, End, ACodePoint, [](const fonttables::TGlyphName& AItem, uint32_t A) {
    return AItem.CodePoint < A;
  });
  return It != End && It->CodePoint == ACodePoint ? It->Name : std::string();
}

// Outside 0x80 to 0x9F the byte equals the code point. Within that range Windows-1252 has its own
// characters, listed by position in k80: U+20AC at index 0 becomes 0x80, U+2019 at index 18
// becomes 0x92. A zero in the table marks an unassigned byte. On false, AByte is left unchanged.
bool CodePointToWin1252(uint32_t ACodePoint, uint8_t& AByte) {
  static constexpr uint16_t k80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  if (ACodePoint < 0x80 || (ACodePoint >= 0xA0 && ACodePoint <= 0xFF)) {
    AByte = static_cast<uint8_t>(ACodePoint);
    return true;
  }
  for (uint8_t I = 0; I < 32; ++I)
    if (k80[I] != 0 && k80[I] == ACodePoint) {
      AByte = static_cast<uint8_t>(0x80 + I);
      return true;
    }
  return false;
}

// Builds a CMap that maps each code to the Unicode character of the same value, for fonts whose
// codes are already UCS-2. Surrogates are dropped because half a pair is not a character. With no
// codes left, the result is still a complete CMap, just without mappings.
TBytes IdentityUCS2ToUnicodeCMap(const std::vector<uint16_t>& ACodes) {
  std::vector<uint16_t> Codes;
  for (uint16_t C : ACodes)
    if (C < 0xD800 || C > 0xDFFF) Codes.push_back(C);
  // Sorting comes first because unique removes only neighbouring duplicates.
  std::sort(Codes.begin(), Codes.end());
  Codes.erase(std::unique(Codes.begin(), Codes.end()), Codes.end());
  std::string S = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                  "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                  "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
                  "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  // At most 100 entries per block (PostScript CMap limit).
  for (size_t I = 0; I < Codes.size(); I += 100) {
    // The last block takes whatever remains: 250 codes give blocks of 100, 100 and 50. The count
    // written before beginbfchar must match the number of lines that follow.
    const size_t N = std::min<size_t>(100, Codes.size() - I);
    S += std::to_string(N) + " beginbfchar\n";
    char Line[32];
    for (size_t J = I; J < I + N; ++J) {
      std::snprintf(Line, sizeof Line, "<%04X> <%04X>\n", Codes[J], Codes[J]);
      S += Line;
    }
    S += "endbfchar\n";
  }
  S += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return BytesOf(S);
}

} // namespace zq
