#pragma once

// Font-side objects a visible signature's widget names in its resources (ISO 32000-1 §9.6 to
// §9.10): simple fonts, composite (Type0) fonts with their CIDFontType2 descendant, encodings with
// Differences, font descriptors with embedded programs, CID system information and CID widths.
// Each object turns itself into a dictionary and is stored as its own indirect object.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ZQUtils.h"
#include "pdf/ZQPDFCore.h"

namespace zq {

class TOmPDFDocument;

// A font that cannot be written as asked (a CID font without its required objects).
constexpr int ZQ_PDF_ERROR_INVALID_FONT = 721194;

// The writable fields of every font-side object: its object number once written (0 before).
class TOmPDFFontObjectBase {
public:
  virtual ~TOmPDFFontObjectBase() = default;
  int32_t GetObjNum() const noexcept { return FObjNum; }
  int32_t GetGenNum() const noexcept { return FGenNum; }
  // Marks the object as not yet written (the widget does so before each drawing).
  void ResetWritten() noexcept { FObjNum = FGenNum = 0; }
  bool Written() const noexcept { return FObjNum > 0; }
  // Writes the object once as its own indirect object.
  void AddToDocument(TOmPDFDocument& ADocument);

protected:
  virtual TOmPDFObject* BuildObject(TOmPDFDocument& ADocument) = 0;
  int32_t FObjNum = 0;
  int32_t FGenNum = 0;
};

// A reference to an object already written (object 0 when it was not).
TOmPDFRef* ReferenceTo(TOmPDFDocument& ADocument, const TOmPDFFontObjectBase* AObject);

class TOmPDFCustomFontObject : public TOmPDFFontObjectBase {
public:
  virtual TOmPDFDictionary* CreateDict(TOmPDFDocument& ADocument) = 0;

protected:
  TOmPDFObject* BuildObject(TOmPDFDocument& ADocument) override { return CreateDict(ADocument); }
};

class TOmPDFEncoding : public TOmPDFCustomFontObject {
public:
  TOmPDFDictionary* CreateDict(TOmPDFDocument& ADocument) override;
  const std::string& GetBaseEncoding() const noexcept { return FBaseEncoding; }
  void SetBaseEncoding(std::string AValue) { FBaseEncoding = std::move(AValue); }
  // AIndex from 0 to 255, else error 720899.
  const std::string& GetDifferences(int AIndex) const;
  void SetDifferences(int AIndex, std::string AName);

private:
  std::string FBaseEncoding;
  std::array<std::string, 256> FDifferences;
};

class TOmPDFFontDescriptor : public TOmPDFCustomFontObject {
public:
  TOmPDFDictionary* CreateDict(TOmPDFDocument& ADocument) override;

  std::string FFontName, FFontFamily, FFontStretch;
  int32_t FFontWeight = 0, FFlags = 0;
  int32_t FFontBBoxX1 = 0, FFontBBoxY1 = 0, FFontBBoxX2 = 0, FFontBBoxY2 = 0;
  double FItalicAngle = 0;
  int32_t FAscent = 0, FDescent = 0, FLeading = 0, FCapHeight = 0, FXHeight = 0, FStemV = 0, FStemH = 0;
  int32_t FAvgWidth = 0, FMaxWidth = 0, FMissingWidth = 0;
  TBytes FFontFile, FFontFile2, FFontFile3;
  std::string FCharSet;
};

class TOmPDFCIDFontDescriptor : public TOmPDFFontDescriptor {
public:
  TOmPDFDictionary* CreateDict(TOmPDFDocument& ADocument) override;
  std::string FLang;
  TBytes FCIDSet;
};

class TOmPDFCIDSystemInfo : public TOmPDFCustomFontObject {
public:
  TOmPDFDictionary* CreateDict(TOmPDFDocument& ADocument) override;
  std::string FRegistry, FOrdering;
  int32_t FSupplement = 0;
};

// CID widths (ISO 32000-1 §9.7.4.3): single CIDs (last 0) and ranges.
class TOmPDFMetricW {
public:
  void Add(int32_t ACID, int32_t AWidth) { AddRange(ACID, 0, AWidth); }
  void AddRange(int32_t AFirst, int32_t ALast, int32_t AWidth);
  int GetCount() const noexcept { return static_cast<int>(FWidth.size()); }
  void Clear() noexcept { FCIDFirst.clear(), FCIDLast.clear(), FWidth.clear(); }
  // The width of ACID, or -1 when no entry names it.
  int32_t Find(int32_t ACID) const noexcept;
  TOmPDFArray* CreateWidthArray(TOmPDFDocument& ADocument) const;

  std::vector<int32_t> FCIDFirst, FCIDLast, FWidth;
};

class TOmPDFMetricW2 {
public:
  void Add(int32_t ACID, int32_t AWidth, int32_t AVX, int32_t AVY) { AddRange(ACID, 0, AWidth, AVX, AVY); }
  void AddRange(int32_t AFirst, int32_t ALast, int32_t AWidth, int32_t AVX, int32_t AVY);
  int GetCount() const noexcept { return static_cast<int>(FWidth.size()); }
  TOmPDFArray* CreateWidthArray(TOmPDFDocument& ADocument) const;

  std::vector<int32_t> FCIDFirst, FCIDLast, FWidth, FVX, FVY;
};

class TOmPDFCustomFont : public TOmPDFFontObjectBase {
public:
  virtual TOmPDFDictionary* CreateFontDict(TOmPDFDocument& ADocument);
  const std::string& GetSubtype() const noexcept { return FSubtype; }
  void SetSubtype(std::string AValue) { FSubtype = std::move(AValue); }
  const std::string& GetBaseFont() const noexcept { return FBaseFont; }
  void SetBaseFont(std::string AValue) { FBaseFont = std::move(AValue); }
  const std::string& GetResourceName() const noexcept { return FResourceName; }
  void SetResourceName(std::string AValue) { FResourceName = std::move(AValue); }
  const TBytes& GetToUnicode() const noexcept { return FToUnicode; }
  void SetToUnicode(TBytes AValue) { FToUnicode = std::move(AValue); }

protected:
  TOmPDFObject* BuildObject(TOmPDFDocument& ADocument) override { return CreateFontDict(ADocument); }
  std::string FSubtype;
  std::string FBaseFont;
  std::string FResourceName;
  TBytes FToUnicode;
};

class TOmPDFSimpleFont : public TOmPDFCustomFont {
public:
  TOmPDFSimpleFont();
  TOmPDFDictionary* CreateFontDict(TOmPDFDocument& ADocument) override;
  const std::string& GetEncoding() const noexcept { return FEncoding; }
  void SetEncoding(std::string AValue) { FEncoding = std::move(AValue); }
  // Not owned: the widget owns its font objects.
  TOmPDFEncoding* GetEncodingObject() const noexcept { return FEncodingObject; }
  void SetEncodingObject(TOmPDFEncoding* AValue) noexcept { FEncodingObject = AValue; }
  TOmPDFFontDescriptor* GetFontDescriptor() const noexcept { return FFontDescriptor; }
  void SetFontDescriptor(TOmPDFFontDescriptor* AValue) noexcept { FFontDescriptor = AValue; }
  const std::string& GetFontName() const noexcept { return FFontName; }
  void SetFontName(std::string AValue) { FFontName = std::move(AValue); }
  int32_t GetFirstChar() const noexcept { return FFirstChar; }
  void SetFirstChar(int32_t AValue) noexcept { FFirstChar = AValue; }
  int32_t GetLastChar() const noexcept { return FLastChar; }
  void SetLastChar(int32_t AValue) noexcept { FLastChar = AValue; }
  std::vector<int32_t>& GetWidths() noexcept { return FWidths; }

private:
  std::string FEncoding;
  TOmPDFEncoding* FEncodingObject = nullptr;
  std::string FFontName;
  TOmPDFFontDescriptor* FFontDescriptor = nullptr;
  int32_t FFirstChar = 0;
  int32_t FLastChar = 0;
  std::vector<int32_t> FWidths;
};

class TOmPDFCompositeFont : public TOmPDFCustomFont {
public:
  TOmPDFCompositeFont() { FSubtype = "Type0"; }
  TOmPDFDictionary* CreateFontDict(TOmPDFDocument& ADocument) override;
  TOmPDFCustomFont* GetDescendantFonts() const noexcept { return FDescendantFonts; }
  void SetDescendantFonts(TOmPDFCustomFont* AValue) noexcept { FDescendantFonts = AValue; }
  const std::string& GetEncoding() const noexcept { return FEncoding; }
  void SetEncoding(std::string AValue) { FEncoding = std::move(AValue); }
  const TBytes& GetEncodingData() const noexcept { return FEncodingData; }
  void SetEncodingData(TBytes AValue) { FEncodingData = std::move(AValue); }

private:
  TOmPDFCustomFont* FDescendantFonts = nullptr;
  std::string FEncoding;
  TBytes FEncodingData;
};

class TOmPDFCIDFont : public TOmPDFCustomFont {
public:
  TOmPDFDictionary* CreateFontDict(TOmPDFDocument& ADocument) override;
  TOmPDFCIDSystemInfo* GetCIDSystemInfo() const noexcept { return FCIDSystemInfo; }
  void SetCIDSystemInfo(TOmPDFCIDSystemInfo* AValue) noexcept { FCIDSystemInfo = AValue; }
  TOmPDFCIDFontDescriptor* GetFontDescriptor() const noexcept { return FFontDescriptor; }
  void SetFontDescriptor(TOmPDFCIDFontDescriptor* AValue) noexcept { FFontDescriptor = AValue; }
  int32_t GetDW() const noexcept { return FDW; }
  void SetDW(int32_t AValue) noexcept { FDW = AValue; }
  TOmPDFMetricW& GetW() noexcept { return FW; }
  std::vector<int32_t>& GetDW2() noexcept { return FDW2; }
  TOmPDFMetricW2& GetW2() noexcept { return FW2; }
  const std::string& GetCIDToGIDMap() const noexcept { return FCIDToGIDMap; }
  void SetCIDToGIDMap(std::string AValue) { FCIDToGIDMap = std::move(AValue); }
  TBytes& GetCIDToGIDMapData() noexcept { return FCIDToGIDMapData; }
  void SetCIDToGIDMapData(TBytes AValue) { FCIDToGIDMapData = std::move(AValue); }
  // The glyph index of a CID through CIDToGIDMapData (0 when the map does not name it).
  uint16_t GlyphOf(uint16_t ACID) const noexcept;

private:
  TOmPDFCIDSystemInfo* FCIDSystemInfo = nullptr;
  TOmPDFCIDFontDescriptor* FFontDescriptor = nullptr;
  int32_t FDW = 0;
  TOmPDFMetricW FW;
  std::vector<int32_t> FDW2;
  TOmPDFMetricW2 FW2;
  std::string FCIDToGIDMap;
  TBytes FCIDToGIDMapData;
};

// The number of a standard 14 font by exact name (Helvetica 1 ... ZapfDingbats 14), 0 otherwise.
int GetPDFStandardType1Font(std::string_view AName);

// Width in 1/1000 em of a code point in a standard font (from the fonts' AFM metrics), or -1
// when the font has no glyph for it. Courier fonts are 600 throughout; Symbol and ZapfDingbats
// have no table (-1).
int32_t StandardFontGlyphWidth(int AStandardFont, uint32_t ACodePoint);
// The standard glyph name of a code point (Adobe Glyph List), empty when there is none.
std::string StandardGlyphName(uint32_t ACodePoint);
// Windows-1252 byte of a code point; false when the code page cannot hold it.
bool CodePointToWin1252(uint32_t ACodePoint, uint8_t& AByte);

// A ToUnicode CMap (ISO 32000-1 §9.10.3) for two-byte codes equal to UTF-16 code units: every
// code maps to itself as a bfrange, surrogate halves excluded.
TBytes IdentityUCS2ToUnicodeCMap(const std::vector<uint16_t>& ACodes);

} // namespace zq
