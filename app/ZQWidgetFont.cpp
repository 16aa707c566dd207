/*
 * Turns an item of the font list into the font settings of a signature widget, and can build an
 * embedded Unicode font from files on disk. SetupWidgetFont compares the item's text and either
 * leaves the widget alone, adds a simple font with or without encoding help, or calls
 * AddTrueTypeFont. That function reads the font program, lets one of two loaders fill the
 * descriptor, widths and glyph map, then links the font objects and hands them over. The loaders
 * share one line reader and one strict number parser, so an unreadable file or a malformed number
 * ends the setup with an exception.
 */
#include "app/ZQWidgetFont.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/ZQStrUtils.h"

namespace zq {

namespace {

[[noreturn]] void FileError(const std::string& AName) {
  throw EFerrotypeError(ZQ_PDF_ERROR_INVALID_FONT, "Cannot open font file " + AName);
}

// Only a failed open throws; an empty file gives an empty buffer.
TBytes ReadWhole(const std::string& AName) {
  std::ifstream In(AName, std::ios::binary);
  if (!In) FileError(AName);
  return TBytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The whole text has to be the number: "12 ", "+5", an empty text and a value too large for T all
// throw. With an integer T a decimal such as "905.5" throws too, because parsing stops at the
// point.
template <class T> T Number(std::string_view AText) {
  T V{};
  const char* End = AText.data() + AText.size();
  auto [P, Ec] = std::from_chars(AText.data(), End, V);
  if (Ec != std::errc() || P != End)
    throw EFerrotypeError(ZQ_PDF_ERROR_INVALID_FONT, "'" + std::string(AText) + "' is not a valid number");
  return V;
}

// Text of nothing but blanks returns early, since substr would throw on a start of npos. Stripping
// "\r" lets files with CRLF line ends parse like the others.
std::string Trim(const std::string& AText) {
  const size_t B = AText.find_first_not_of(" \t\r\n");
  if (B == std::string::npos) return {};
  return AText.substr(B, AText.find_last_not_of(" \t\r\n") - B + 1);
}

// Spaces are not merged: "1  2" gives "1", "" and "2", and an empty text gives one empty part.
// Number then throws on such an empty part.
std::vector<std::string> SplitSpaces(const std::string& AText) {
  std::vector<std::string> Parts;
  size_t P = 0;
  while (true) {
    const size_t Q = AText.find(' ', P);
    Parts.push_back(AText.substr(P, Q == std::string::npos ? std::string::npos : Q - P));
    if (Q == std::string::npos) break;
    P = Q + 1;
  }
  return Parts;
}

// Lines that are not empty and hold a space, trimmed, split into key and value.
template <class TVisit> void ForEachKeyLine(const std::string& AName, TVisit AVisit) {
  std::ifstream In(AName, std::ios::binary);
  if (!In) FileError(AName);
  std::string Line;
  while (std::getline(In, Line)) {
    Line = Trim(Line);
    const size_t Sp = Line.find(' ');
    if (Line.empty() || Sp == std::string::npos) continue;
    // The key ends at the first space and the value keeps everything after it. The whole trimmed
    // line goes along for callers whose lines are plain columns without a key.
    AVisit(Line.substr(0, Sp), Line.substr(Sp + 1), Line);
  }
}

void LoadUFM(const std::string& AName, TOmPDFCIDFontDescriptor& ADesc, TOmPDFCIDFont& AFont) {
  // Two bytes for each of the 65536 possible CIDs, high byte first, as a CIDToGIDMap stream
  // requires. Entries left at zero select glyph 0.
  TBytes Map(131072, 0);
  ADesc.FFlags = 32;
  ForEachKeyLine(AName, [&](const std::string& AKey, const std::string& AValue, const std::string&) {
    // For "U 65 ; WX 722 ; N A ; G 36 ;" the value starts at "65": WX is 2, N is 11 and G is 17,
    // which gives code 65, width 722, glyph "A" and index 36. Map[130] becomes 0 and Map[131]
    // becomes 36. A line lacking one of the three markers is skipped.
    if (AKey == "U") {
      const size_t WX = AValue.find(" ; WX "), N = AValue.find(" ; N "), G = AValue.find(" ; G ");
      if (WX == std::string::npos || N == std::string::npos || G == std::string::npos) return;
      const auto Code = Number<int32_t>(AValue.substr(0, WX));
      const auto Width = Number<int32_t>(AValue.substr(WX + 6, N - WX - 6));
      const std::string Glyph = AValue.substr(N + 5, G - N - 5);
      // A negative code has no place in the map, but its line can still supply the .notdef width
      // below.
      if (Code >= 0) {
        const size_t Sp = AValue.find(' ', G + 5);
        if (Sp == std::string::npos) return;
        const auto Index = Number<int32_t>(AValue.substr(G + 5, Sp - G - 5));
        if (Code < 65535 && Index > 0 && Index <= 0xFFFF) {
          Map[static_cast<size_t>(Code) * 2] = static_cast<uint8_t>(Index >> 8);
          Map[static_cast<size_t>(Code) * 2 + 1] = static_cast<uint8_t>(Index);
          AFont.GetW().Add(Code, Width);
        }
      }
      if (ADesc.FMissingWidth == 0 && Glyph == ".notdef") ADesc.FMissingWidth = Width;
    } else if (AKey == "FontName") {
      ADesc.FFontName = AValue;
    } else if (AKey == "Weight") {
      // Weight is only an estimate of the stem width and never replaces a value already set,
      // whereas StdVW always overwrites. The measured width therefore wins whichever line comes
      // first.
      if (ADesc.FStemV == 0) {
        const std::string W = LowerCase(AValue);
        ADesc.FStemV = W == "bold" || W == "black" ? 120 : 70;
      }
    } else if (AKey == "ItalicAngle") {
      ADesc.FItalicAngle = Number<double>(AValue);
      if (ADesc.FItalicAngle != 0) ADesc.FFlags |= 64;
    } else if (AKey == "Ascender") {
      ADesc.FAscent = Number<int32_t>(AValue);
    } else if (AKey == "Descender") {
      ADesc.FDescent = Number<int32_t>(AValue);
    } else if (AKey == "IsFixedPitch") {
      if (AValue == "true") ADesc.FFlags |= 1;
    } else if (AKey == "FontBBox") {
      const auto Parts = SplitSpaces(AValue);
      int32_t* Box[4] = {&ADesc.FFontBBoxX1, &ADesc.FFontBBoxY1, &ADesc.FFontBBoxX2, &ADesc.FFontBBoxY2};
      for (size_t I = 0; I < Parts.size() && I < 4; ++I) *Box[I] = Number<int32_t>(Parts[I]);
    } else if (AKey == "CapHeight") {
      ADesc.FCapHeight = Number<int32_t>(AValue);
    } else if (AKey == "StdVW") {
      ADesc.FStemV = Number<int32_t>(AValue);
    }
  });
  // Catches both a file without a .notdef line and one whose .notdef width is 0.
  if (ADesc.FMissingWidth == 0) ADesc.FMissingWidth = 600;
  AFont.SetCIDToGIDMapData(std::move(Map));
}

void LoadFreeSerifFallback(const std::string& ABase, TOmPDFCIDFontDescriptor& ADesc, TOmPDFCIDFont& AFont) {
  ADesc.FFontName = "FreeSerif";
  ADesc.FAscent = 1166, ADesc.FDescent = -446, ADesc.FCapHeight = 1166, ADesc.FFlags = 32;
  ADesc.FFontBBoxX1 = -672, ADesc.FFontBBoxY1 = -446, ADesc.FFontBBoxX2 = 1588, ADesc.FFontBBoxY2 = 1166;
  ADesc.FItalicAngle = 0, ADesc.FStemV = 70, ADesc.FMissingWidth = 700;
  AFont.SetDW(700);
  // Two columns are a code and its width, three go to AddRange, and lines with another number of
  // columns are ignored. Columns must be parted by exactly one space: "32  250" splits into three
  // parts, and the empty one throws.
  ForEachKeyLine(ABase + ".w", [&](const std::string&, const std::string&, const std::string& ALine) {
    const auto Parts = SplitSpaces(ALine);
    if (Parts.size() == 2)
      AFont.GetW().Add(Number<int32_t>(Parts[0]), Number<int32_t>(Parts[1]));
    else if (Parts.size() == 3)
      AFont.GetW().AddRange(Number<int32_t>(Parts[0]), Number<int32_t>(Parts[1]), Number<int32_t>(Parts[2]));
  });
  AFont.SetCIDToGIDMapData(ReadWhole(ABase + ".ctg"));
}

} // namespace

const std::vector<std::string>& WidgetFontNames() {
  // SetupWidgetFont compares against these exact texts. An item renamed here alone would fall
  // through to its last branch and be used as a base font name.
  static const std::vector<std::string> kNames = {"Helvetica",
                                                  "Helvetica, Win-1252",
                                                  "Helvetica, Auto Encoding",
                                                  "Helvetica-Bold",
                                                  "Helvetica-Oblique",
                                                  "Helvetica-BoldOblique",
                                                  "Times-Roman",
                                                  "Times-Bold",
                                                  "Times-Italic",
                                                  "Times-BoldItalic",
                                                  "Courier",
                                                  "Courier-Bold",
                                                  "Courier-Oblique",
                                                  "Courier-BoldOblique",
                                                  "Symbol",
                                                  "ZapfDingbats",
                                                  "Free Serif, Unicode"};
  return kNames;
}

std::string ProgramFontsFolder() {
  char Buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. If the
  // link cannot be read, the result is "./Fonts/", relative to the working directory; otherwise
  // "/opt/app/bin/tool" gives "/opt/app/bin/Fonts/".
  const ssize_t N = readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  std::string Exe = N > 0 ? std::string(Buf, static_cast<size_t>(N)) : std::string();
  const size_t Slash = Exe.rfind('/');
  return (Slash == std::string::npos ? std::string(".") : Exe.substr(0, Slash)) + "/Fonts/";
}

// Everything that reads files comes before the first AddFont call, so a missing or malformed file
// leaves AProps unchanged.
void AddTrueTypeFont(const std::string& AName, TOmPDFSignatureWidgetProps& AProps,
                     const std::string& AFolder) {
  const std::string Base = AFolder + AName;
  auto Desc = std::make_unique<TOmPDFCIDFontDescriptor>();
  auto CID = std::make_unique<TOmPDFCIDFont>();
  auto Info = std::make_unique<TOmPDFCIDSystemInfo>();
  auto Type0 = std::make_unique<TOmPDFCompositeFont>();
  Desc->FFontFile2 = ReadWhole(Base + ".ttf");
  if (std::ifstream(Base + ".ufm").good())
    LoadUFM(Base + ".ufm", *Desc, *CID);
  else if (AName == "FreeSerif")
    LoadFreeSerifFallback(Base, *Desc, *CID);
  Info->FRegistry = "Adobe";
  Info->FOrdering = "UCS";
  Info->FSupplement = 0;
  CID->SetSubtype("CIDFontType2");
  // Has to follow the loaders, because they fill in FFontName.
  CID->SetBaseFont(Desc->FFontName);
  CID->SetCIDSystemInfo(Info.get());
  CID->SetFontDescriptor(Desc.get());
  Type0->SetBaseFont(Desc->FFontName);
  // With Identity-H each two-byte character code is itself the CID, so a code indexes the loaded
  // widths and glyph map directly.
  Type0->SetEncoding("Identity-H");
  Type0->SetResourceName("T1_0");
  Type0->SetDescendantFonts(CID.get());
  // The objects point at each other through raw pointers taken above. Moving a unique_ptr does not
  // move its object, so those links stay valid after ownership passes on.
  AProps.AddFont(std::move(Type0));
  AProps.AddFont(std::move(CID));
  AProps.AddFontObject(std::move(Info));
  AProps.AddFontObject(std::move(Desc));
}

TBytes UTF8ToWin1252(const std::string& AText) {
  TBytes Out;
  for (uint32_t C : DecodeUTF8(AText)) {
    // The preset is what gets written when CodePointToWin1252 stores nothing. Each decoded code
    // point yields exactly one byte.
    uint8_t B = '?';
    CodePointToWin1252(C, B);
    Out.push_back(B);
  }
  return Out;
}

void SetupWidgetFont(TOmPDFSignature& ASignature, const std::string& AFont) {
  TOmPDFSignatureWidgetProps& W = ASignature.GetWidgetProps();
  if (AFont.empty() || AFont == "Helvetica") return;
  if (AFont == "Free Serif, Unicode") {
    AddTrueTypeFont("FreeSerif", W);
  } else if (AFont == "Helvetica, Win-1252") {
    auto Font = std::make_unique<TOmPDFSimpleFont>();
    Font->SetBaseFont("Helvetica");
    auto Enc = std::make_unique<TOmPDFEncoding>();
    Enc->SetBaseEncoding("WinAnsiEncoding");
    Font->SetEncodingObject(Enc.get());
    W.AddFont(std::move(Font));
    W.AddFontObject(std::move(Enc));
    W.FSignerCaption = "Signer (\u20AC)";
    // The converted bytes have to agree with the WinAnsiEncoding set on the font above; change one
    // and the other must follow.
    W.FOnConvertStringToAnsi = UTF8ToWin1252;
  } else if (AFont == "Helvetica, Auto Encoding") {
    W.FAutoAdjustEncoding = true;
    // Supplies a glyph name for the euro sign only and answers every other code with an empty
    // string.
    W.FOnLookupGlyphName = [](uint32_t ACode) {
      return ACode == 0x20AC ? std::string("Euro") : std::string();
    };
    W.FSignerCaption = "Signer (\u20AC)";
  } else {
    // The name is not checked against WidgetFontNames, so any other text becomes the base font as
    // it stands.
    auto Font = std::make_unique<TOmPDFSimpleFont>();
    Font->SetBaseFont(AFont);
    W.AddFont(std::move(Font));
  }
}

} // namespace zq
