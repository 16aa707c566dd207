// The visible signature's widget: size, place, annotation flags, text encoding for the chosen
// font and the appearance streams.

#include "pdf/ZQPDFWidget.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include "common/ZQRandom.h"
#include "common/ZQStrUtils.h"
#include "pdf/ZQPDF.h"
#include "pdf/internal/ZQPDFDocUtils.h"
#include "pdf/internal/ZQPDFTrueType.h"

namespace zq {

using namespace pdfdoc;

namespace {

// The drawing spans roughly 1 to 96 units and the inner matrix shrinks it by about two thirds, so
// x = 96 lands at 65.5, inside the 66 unit clip. Both q operators are closed here; BuildContent
// puts the string inside its own scaled q/Q pair and relies on that balance.
constexpr const char* kDefaultBackground =
    "q\r\n1.5 1 66.001 66.001 re\r\nW* n\r\nq\r\n0.6666718 0 0 0.6666718 1.4997559 0.3330841 cm\r\n"
    "0.83 0.9 0.9 rg\r\n0 i\r\n48.0 1.0 m\r\n96.0 48.0 l\r\n48.0 96.0 l\r\n1.0 48.0 l\r\n48.0 1.0 l\r\n"
    "55.0 16.0 m\r\n87.0 48.0 l\r\n55.0 80.0 l\r\n24.0 48.0 l\r\n55.0 16.0 l\r\nh\r\nf*\r\n"
    "55.0 26.0 m\r\n77.0 48.0 l\r\n55.0 70.0 l\r\n47.0 62.0 l\r\n61.5 48.0 l\r\n47.0 34.0 l\r\n"
    "55.0 26.0 l\r\nh\r\nf\r\nQ\r\nQ\r\n\r\n";

// Code points from 0x10000 up become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives
// D83D and DE00. The argument must not exceed 0x10FFFF, which DecodeUTF8 guarantees for its
// results.
void AppendUTF16Hex(std::string& AOut, uint32_t ACodePoint) {
  char Buf[16];
  auto Put = [&](uint32_t AUnit) {
    std::snprintf(Buf, sizeof Buf, "%04X", AUnit);
    AOut += Buf;
  };
  if (ACodePoint >= 0x10000) {
    ACodePoint -= 0x10000;
    Put(0xD800 + (ACodePoint >> 10));
    Put(0xDC00 + (ACodePoint & 0x3FF));
  } else {
    Put(ACodePoint);
  }
}

// A literal string of bytes (ISO 32000-1 §7.3.4.2): backslash, parentheses and CR escaped, the
// last so that a CR in the text is not read back as a line end.
std::string LiteralString(const TBytes& ABytes) {
  std::string S = "(";
  for (uint8_t B : ABytes) {
    if (B == '\\' || B == '(' || B == ')')
      S += '\\', S += static_cast<char>(B);
    else if (B == '\r')
      S += "\\r";
    else
      S += static_cast<char>(B);
  }
  return S + ")";
}

// Text lines split at CR LF (or a bare LF).
std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> Lines;
  std::string Cur;
  for (size_t I = 0; I < AText.size(); ++I) {
    // A CR that no LF follows stays in the line as an ordinary character. For CR LF the index is
    // moved onto the LF, so the pair ends one line and not two.
    if (AText[I] == '\n' || (AText[I] == '\r' && I + 1 < AText.size() && AText[I + 1] == '\n')) {
      if (AText[I] == '\r') ++I;
      Lines.push_back(Cur);
      Cur.clear();
    } else {
      Cur += AText[I];
    }
  }
  // The last piece is added even when empty, so the result has at least one line: an empty text
  // gives one empty line, and "a\n" gives "a" and an empty line.
  Lines.push_back(Cur);
  return Lines;
}

std::string TwoDigits(int AValue) {
  char Buf[8];
  std::snprintf(Buf, sizeof Buf, "%02d", AValue);
  return Buf;
}

// yyyy, yy, mm, dd, hh, nn, ss as in the date format strings of the caption; any other character
// stands for itself. Independent of the locale.
std::string FormatDate(TDateTime ATime, const std::string& AFormat) {
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
  DecodeDateTime(ATime, Y, Mo, D, H, Mi, S);
  const std::string Fmt = AFormat.empty() ? "yyyy.mm.dd hh:nn:ss" : AFormat;
  std::string Out;
  for (size_t I = 0; I < Fmt.size();) {
    // Near the end of the format compare() sees fewer characters than the token has and reports a
    // difference, so no separate length check is needed.
    auto At = [&](const char* AToken) { return Fmt.compare(I, std::strlen(AToken), AToken) == 0; };
    // The longer token has to be tested first. If "yy" came before it, "yyyy" would match twice
    // and 2024 would print as 2424.
    if (At("yyyy")) {
      char Buf[8];
      std::snprintf(Buf, sizeof Buf, "%04d", Y);
      Out += Buf, I += 4;
    } else if (At("yy")) {
      Out += TwoDigits(Y % 100), I += 2;
    } else if (At("mm")) {
      Out += TwoDigits(Mo), I += 2;
    } else if (At("dd")) {
      Out += TwoDigits(D), I += 2;
    } else if (At("hh")) {
      Out += TwoDigits(H), I += 2;
    } else if (At("nn")) {
      Out += TwoDigits(Mi), I += 2;
    } else if (At("ss")) {
      Out += TwoDigits(S), I += 2;
    } else {
      Out += Fmt[I++];
    }
  }
  return Out;
}

TOmPDFArray* NumberArray(TOmPDFFile& AFile, std::initializer_list<double> AValues) {
  TOmPDFArray* A = NewArray(AFile);
  A->SetBetween(BytesOf(" "));
  for (double V : AValues) {
    auto* R = AFile.New<TOmPDFReal>();
    if (V == std::floor(V))
      R->SetIntValue(static_cast<int64_t>(V));
    else
      R->SetData(BytesOf(FormatFixed(V)));
    AddItem(A, R);
  }
  return A;
}

// A form XObject stream (ISO 32000-1 §8.10) with the given bounding box and matrix.
TOmPDFStream* NewForm(TOmPDFFile& AFile, TOmPDFArray* AMatrix, TOmPDFArray* ABBox,
                      TOmPDFDictionary* AResources, const std::string& AContent, bool ACompress) {
  // The stream is only assembled here. The caller must still register it as an indirect object,
  // which BuildWidget does through its Ref lambda before a resource dictionary refers to it.
  TOmPDFStream* S = CreateStream(AFile);
  TOmPDFDictionary* D = S->GetDict();
  D->SetRender(true);
  D->AddName("Subtype", "Form", false);
  D->Add("Matrix", AMatrix);
  D->AddName("Type", "XObject", false);
  D->Add("BBox", ABBox);
  D->AddInt("FormType", false, 1);
  D->Add("Resources", AResources);
  S->SetBefore(BytesOf("\r\n"));
  S->SetStream(BytesOf(AContent));
  if (ACompress) CompressStream(S, false);
  return S;
}

TOmPDFArray* ProcSet(TOmPDFFile& AFile, bool AText) {
  TOmPDFArray* A = NewArray(AFile);
  A->SetBetween(BytesOf(" "));
  AddNameObjectToArray(A, "PDF");
  if (AText) AddNameObjectToArray(A, "Text");
  CompactItems(A);
  return A;
}

} // namespace

std::string FormatFixed(double AValue) {
  // PDF has no notation for infinity or NaN, so both are written as zero.
  if (!std::isfinite(AValue)) AValue = 0;
  // Rounded to the two decimals first, so a negative value that rounds to zero prints as 0.00.
  double R = std::round(AValue * 100) / 100;
  // Negative zero compares equal to 0, so this assignment drops its sign: -0.001 rounds to -0 and
  // prints as 0.00, not -0.00.
  if (R == 0) R = 0;
  char Buf[64];
  // to_chars ignores the locale, and the fixed format rules out an exponent. A decimal comma or
  // "1e+06" would break the content stream.
  auto Res = std::to_chars(Buf, Buf + sizeof Buf, R, std::chars_format::fixed, 2);
  return std::string(Buf, Res.ptr);
}

// Returns the six operands of a matrix that scales and moves but does not turn or skew. The
// operator is left out because callers use the result with both cm and Tm.
std::string FormatTransformationMatrix(double AA, double AD, double AE, double AF) {
  return FormatFixed(AA) + " 0 0 " + FormatFixed(AD) + " " + FormatFixed(AE) + " " + FormatFixed(AF);
}

// Bad input does not stop decoding: each byte that starts no valid sequence yields U+FFFD and
// decoding resumes at the next byte. A text cut off after E2 82 therefore gives two replacement
// characters.
std::vector<uint32_t> DecodeUTF8(const std::string& AText) {
  std::vector<uint32_t> Out;
  for (size_t I = 0; I < AText.size();) {
    const auto B = static_cast<uint8_t>(AText[I]);
    // N is the number of continuation bytes, or -1 for a byte that cannot start a sequence. For E2
    // 82 AC it is 2, the lead byte contributes 2, and the loop shifts in 6 bits at a time to reach
    // 0x20AC.
    int N = B < 0x80 ? 0 : (B & 0xE0) == 0xC0 ? 1 : (B & 0xF0) == 0xE0 ? 2 : (B & 0xF8) == 0xF0 ? 3 : -1;
    uint32_t C = N == 0 ? B : N == 1 ? (B & 0x1Fu) : N == 2 ? (B & 0x0Fu) : (B & 0x07u);
    bool Ok = N >= 0;
    for (int K = 1; Ok && K <= N; ++K) {
      if (I + static_cast<size_t>(K) >= AText.size()) {
        Ok = false;
        break;
      }
      const auto Next = static_cast<uint8_t>(AText[I + static_cast<size_t>(K)]);
      if ((Next & 0xC0) != 0x80) Ok = false;
      C = C << 6 | (Next & 0x3Fu);
    }
    // Surrogate values and values past the Unicode range are refused here, so the encoders below
    // need no checks of their own.
    if (!Ok || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) {
      Out.push_back(0xFFFD);
      ++I;
      continue;
    }
    Out.push_back(C);
    I += static_cast<size_t>(N) + 1;
  }
  return Out;
}

// ---- custom texts ----

int TOmPDFSignatureWidgetTextList::Add() {
  FItems.emplace_back();
  return Count() - 1;
}

int TOmPDFSignatureWidgetTextList::Add(const TOmPDFSignatureWidgetText* AItem) {
  // A null item adds nothing and returns -1; otherwise the list stores a copy and the caller keeps
  // its object.
  if (!AItem) return -1;
  FItems.push_back(*AItem);
  return Count() - 1;
}

int TOmPDFSignatureWidgetTextList::Add(std::string AText, double AX, double AY, double AFontSizeX,
                                       double AFontSizeY) {
  TOmPDFSignatureWidgetText T;
  T.FText = std::move(AText);
  T.FX = AX, T.FY = AY, T.FFontSizeX = AFontSizeX, T.FFontSizeY = AFontSizeY;
  FItems.push_back(std::move(T));
  return Count() - 1;
}

TOmPDFSignatureWidgetText& TOmPDFSignatureWidgetTextList::TextData(int AIndex) {
  if (AIndex < 0 || AIndex >= Count())
    throw EOmPDFError(ZQ_PDF_ERROR_INDEX_OUT_OF_BOUNDS, Format("Index out of bounds (%d)", AIndex));
  return FItems[static_cast<size_t>(AIndex)];
}

void TOmPDFSignatureWidgetTextList::Delete(int AIndex) {
  // Called only for its range check, which throws before erase could receive an invalid iterator.
  TextData(AIndex);
  FItems.erase(FItems.begin() + AIndex);
}

// ---- widget properties ----

TOmPDFSignatureWidgetProps::TOmPDFSignatureWidgetProps() = default;
TOmPDFSignatureWidgetProps::~TOmPDFSignatureWidgetProps() = default;

void TOmPDFSignatureWidgetProps::AddFont(std::unique_ptr<TOmPDFCustomFont> AFont) {
  // Such fonts take two-byte codes, so strings switch to hexadecimal form and the one-byte
  // automatic encoding is turned off. The switch affects the texts of all fonts, because
  // ConvertTextToPDFString is not told which font a text will use.
  if (dynamic_cast<TOmPDFCompositeFont*>(AFont.get()) || dynamic_cast<TOmPDFCIDFont*>(AFont.get())) {
    FSaveStringsInUnicodeEncoding = true;
    FAutoAdjustEncoding = false;
  }
  FFontList.push_back(std::move(AFont));
}

void TOmPDFSignatureWidgetProps::AddFontObject(std::unique_ptr<TOmPDFCustomFontObject> AObject) {
  FFontObjectList.push_back(std::move(AObject));
}

void TOmPDFSignatureWidgetProps::AddImage(std::unique_ptr<TOmPDFImage> AImage) {
  FImageList.push_back(std::move(AImage));
}

void TOmPDFSignatureWidgetProps::AddImage(std::unique_ptr<TOmPDFImage> AImage, double AX, double AY,
                                          double ASizeX, double ASizeY) {
  // The content refers to the image by resource name, so a name must exist before the drawing
  // operators are composed. A name set by the caller is kept.
  if (AImage->GetResourceName().empty())
    AImage->SetResourceName("ImgRes" + std::to_string(TOmRandom::Default().GenerateInt(999999999)));
  // The image is placed through a custom text entry with no text: BuildContent copies FCustomData
  // into the stream and skips the text block. An image fills a unit square, so the size goes into
  // the scale: position 10, 20 and size 50 by 30 give "50.00 0 0 30.00 10.00 20.00 cm".
  const int I = FCustomText.Add();
  FCustomText.TextData(I).FCustomData = "q " + FormatTransformationMatrix(ASizeX, ASizeY, AX, AY) + " cm /" +
                                        AImage->GetResourceName() + " Do Q\r\n";
  FImageList.push_back(std::move(AImage));
}

// The angle is brought into 0 to 359 before it is checked, so -90 is stored as 270 and 450 as 90.
// For 45 the method throws and the old value stays.
void TOmPDFSignatureWidgetProps::SetRotate(int32_t AValue) {
  int32_t R = AValue % 360;
  if (R < 0) R += 360;
  if (R % 90 != 0)
    throw EOmPDFError(ZQ_PDF_ERROR_INVALID_ROTATION, "The number of degrees must be a multiple of 90.");
  FRotate = R;
}

// Combines the switches into the value of the annotation's F entry, one bit each; printing and
// locked together give 4 + 128 = 132. The bits of value 1 and 2 have no switch here and stay
// clear.
int32_t TOmPDFSignatureWidgetProps::GetAnnotFlags() const noexcept {
  return (FPrint ? 4 : 0) | (FNoZoom ? 8 : 0) | (FNoRotate ? 16 : 0) | (FNoView ? 32 : 0) |
         (FReadOnly ? 64 : 0) | (FLocked ? 128 : 0) | (FToggleNoView ? 256 : 0) | (FLockedContents ? 512 : 0);
}

// Gives the size before rotation; BuildWidget swaps the sides for a quarter turn. FAutoFontSize
// matters only together with FAutoSize.
void TOmPDFSignatureWidgetProps::GetSize(double& AWidth, double& AHeight) const {
  if (FAutoSize && FAutoFontSize) {
    AWidth = AHeight = 70;
  } else if (FAutoSize) {
    // The counts 2, 2 and 6 are the line steps between F and Y4 in BuildContent, so the two must
    // change together. Font sizes 10, 8 and 6 give 20 + 16 + 36 + 8 = 80.
    AWidth = AHeight = 2 * std::ceil(FTitleFontSize) + 2 * std::ceil(FSectionTitleFontSize) +
                       6 * std::ceil(FSectionTextFontSize) + 8;
  } else {
    AWidth = FWidth, AHeight = FHeight;
  }
}

void TOmPDFSignatureWidgetProps::GetTexts(TOmPDFSignature& ASignature, std::string& ATitle,
                                          std::string& ASigner, std::string& AAlgo) {
  if (!FAutoText) {
    ATitle = FHeader, ASigner = FSignerInfo, AAlgo = FAlgoInfo;
    return;
  }
  ATitle.clear(), ASigner.clear(), AAlgo.clear();
  TOmPDFSecurityHandler* H = ASignature.GetHandler();
  // When the handler fails, all three texts are replaced, so nothing it may have filled in before
  // failing is mixed with the placeholders.
  if (!H || !H->GetSignatureInfo(ATitle, ASigner, AAlgo)) {
    ATitle = "UNKNOWN SIGNER";
    ASigner = "Not available";
    AAlgo = "Unknown";
  }
}

// Fonts of the drawn layer; with the automatic encoding, the characters above 127 that the texts
// use get the codes 128 and up under their standard glyph names.
void TOmPDFSignatureWidgetProps::PrepareFonts(const std::vector<std::string>& ATexts) {
  // Clearing the written marks makes BuildWidget add these fonts and objects to the document
  // again, since it skips those already marked.
  for (auto& F : FFontList) F->ResetWritten();
  for (auto& O : FFontObjectList) O->ResetWritten();
  if (FFontList.empty()) FFontList.push_back(std::make_unique<TOmPDFSimpleFont>());
  FCollected.clear();
  FEncodingActive = false;
  auto* First = dynamic_cast<TOmPDFSimpleFont*>(FFontList.front().get());
  if (!FAutoAdjustEncoding) return;
  // A first font that is not a simple one, or that has its own encoding, keeps its encoding.
  // FEncodingActive stays false, and ConvertTextToPDFString takes one of its other paths.
  if (!First || First->GetEncodingObject()) {
    FAutoAdjustEncoding = false;
    return;
  }
  FEncodingActive = true;
  const int Std = GetPDFStandardType1Font(First->GetBaseFont());
  // The width of "A" serves as a probe for whether built-in metrics exist for this base font.
  const bool HasTable = StandardFontGlyphWidth(Std, 'A') > 0;
  uint32_t Smallest = 32;
  std::vector<std::string> Names;
  for (const auto& T : ATexts)
    for (uint32_t C : DecodeUTF8(T)) {
      if (C == 0xFEFF || C == 0xFFFE) continue;
      if (C <= 127) {
        // Control characters can lower the first code: a text with a line feed makes FirstChar 10,
        // and the widths then start there. Without them it stays 32.
        Smallest = std::min(Smallest, C);
        continue;
      }
      // Only the 128 codes from 128 to 255 are available in one byte. Repeated characters keep
      // their first code, and characters past the limit are drawn as "?".
      if (FCollected.size() >= 128 || std::find(FCollected.begin(), FCollected.end(), C) != FCollected.end())
        continue;
      std::string Name = FOnLookupGlyphName ? FOnLookupGlyphName(C) : std::string();
      if (Name.empty()) Name = StandardGlyphName(C);
      // Without a standard name, or without the glyph in the font, the character is drawn as
      // "?" (a uniXXXX name shows as a blank in common viewers).
      if (Name.empty() || (HasTable && StandardFontGlyphWidth(Std, C) < 0)) continue;
      // FCollected and Names must grow in step: index K stands for code 128 + K in the Differences
      // entries, in the widths and in ConvertTextToPDFString.
      FCollected.push_back(C);
      Names.push_back(std::move(Name));
    }
  if (FCollected.empty()) return;
  auto Enc = std::make_unique<TOmPDFEncoding>();
  Enc->SetBaseEncoding("WinAnsiEncoding");
  for (size_t K = 0; K < Names.size(); ++K) Enc->SetDifferences(128 + static_cast<int>(K), Names[K]);
  // The font receives a plain pointer while FFontObjectList takes ownership on the next line, so
  // the pointer has to be read before the move.
  First->SetEncodingObject(Enc.get());
  FFontObjectList.push_back(std::move(Enc));

  // Widths for FirstChar .. LastChar.
  const bool Courier = Std == 3 || Std == 6 || Std == 9 || Std == 12;
  if (!HasTable && !Courier && !FOnLookupGlyphWidth) return;
  const int32_t Fallback = HasTable ? StandardFontGlyphWidth(Std, '?') : 0;
  // Takes a Unicode character, not its byte code. A character without a glyph gets the width of
  // "?", and the callback runs last so that it can override the value found so far.
  auto WidthOf = [&](uint32_t ACode) {
    int32_t W = Courier ? 600 : HasTable ? StandardFontGlyphWidth(Std, ACode) : 0;
    if (W < 0) W = Fallback;
    if (FOnLookupGlyphWidth) FOnLookupGlyphWidth(ACode, W);
    return W;
  };
  First->SetFirstChar(static_cast<int32_t>(Smallest));
  // The widths must match this range exactly. With Smallest 32 and three collected characters the
  // codes run from 32 to 130, which is 96 + 3 = 99 widths.
  First->SetLastChar(127 + static_cast<int32_t>(FCollected.size()));
  auto& Widths = First->GetWidths();
  Widths.clear();
  for (uint32_t Code = Smallest; Code <= 127; ++Code) Widths.push_back(WidthOf(Code));
  for (uint32_t C : FCollected) Widths.push_back(WidthOf(C));
}

// Returns a complete PDF string with its delimiters, encoded according to the state PrepareFonts
// left behind, so that method has to run first. The automatic encoding has priority, then the
// Unicode form, the caller's conversion and finally Latin-1.
std::string TOmPDFSignatureWidgetProps::ConvertTextToPDFString(const std::string& AText) {
  const std::vector<uint32_t> Codes = DecodeUTF8(AText);
  if (FEncodingActive) {
    TBytes B;
    for (uint32_t C : Codes) {
      if (C == 0xFEFF || C == 0xFFFE) continue;
      if (C <= 127) {
        B.push_back(static_cast<uint8_t>(C));
        continue;
      }
      auto It = std::find(FCollected.begin(), FCollected.end(), C);
      B.push_back(It != FCollected.end() ? static_cast<uint8_t>(128 + (It - FCollected.begin())) : '?');
    }
    return LiteralString(B);
  }
  if (FSaveStringsInUnicodeEncoding) {
    // Identity-H: the two-byte codes are the UTF-16 code units.
    std::string S = "<";
    // "A€" becomes <004120AC>. Only characters of one code unit are recorded, and
    // FinishCompositeFonts builds the ToUnicode map and the font subset from that record.
    for (uint32_t C : Codes) {
      if (C == 0xFEFF) continue;
      AppendUTF16Hex(S, C);
      if (C < 0x10000) FUsedCodes.push_back(static_cast<uint16_t>(C));
    }
    return S + ">";
  }
  if (FOnConvertStringToAnsi) return LiteralString(FOnConvertStringToAnsi(AText));
  TBytes B;
  // The first 256 code points are written as the byte of the same value; the others become "?".
  for (uint32_t C : Codes) B.push_back(C < 256 ? static_cast<uint8_t>(C) : '?');
  return LiteralString(B);
}

std::string TOmPDFSignatureWidgetProps::BuildContent(TOmPDFSignature& ASignature) {
  // A custom appearance is used unchanged: no texts are gathered, no fonts are prepared and the
  // signing time is not touched.
  if (!FCustomAppearance.empty()) return StringOf(FCustomAppearance);
  std::string Title, Signer, Algo;
  GetTexts(ASignature, Title, Signer, Algo);
  // Under the automatic encoding a character above 127 gets a code only if it occurs in this list,
  // so a newly drawn text has to be added here or such characters come out as "?".
  std::vector<std::string> Texts = {FSignerCaption, FAlgorithmCaption, Title, Signer, Algo};
  for (int I = 0; I < FCustomText.Count(); ++I) Texts.push_back(FCustomText.TextData(I).FText);
  PrepareFonts(Texts);
  // Drops the codes of an earlier build, which would otherwise enlarge the subset. It must come
  // before the first text is converted.
  FUsedCodes.clear();

  double W = 0, H = 0;
  GetSize(W, H); // the content is drawn unrotated; the form matrix turns it
  // These values suit a box of 70 by 70. T, S, P and X are the font sizes of title, time stamp,
  // section captions and section text; CW and CH are the clip size, E the right edge for the stamp
  // and F the top.
  double T = 8.77, S = 4.89, P = 7, X = 5, SX = 1, SY = 1, BX, BY, CW = 66, CH = 66, E = 70, F = 70;
  if (FAutoFontSize) {
    // With automatic fonts a given size scales the whole 70 unit layout, so a width of 134 doubles
    // it horizontally. With fixed font sizes the scale stays 1 and the clip and edges are computed
    // from the size instead.
    if (!FAutoSize) SX = W / 67, SY = H / 70;
    BX = FAutoStretchBackground ? SX : FStretchX / 70;
    BY = FAutoStretchBackground ? SY : FStretchY / 70;
  } else {
    T = FTitleFontSize, S = FTimestampFontSize, P = FSectionTitleFontSize, X = FSectionTextFontSize;
    BX = FAutoStretchBackground ? W / 70 : FStretchX / 70;
    BY = FAutoStretchBackground ? H / 70 : FStretchY / 70;
    CW = W * 66 / 70, CH = H * 66 / 70;
    E = std::floor(W * 68 / 70), F = std::floor(H * 66 / 70);
  }
  // Baselines run from top to bottom: title, signer caption, signer details, algorithm caption,
  // algorithm. The default values give 60, 43, 41, 8 and 1.
  const double Y0 = F - std::ceil(T) - 1;
  const double Y1 = Y0 - std::ceil(T) - std::ceil(P) - 1;
  const double Y2 = Y1 - 2;
  const double Y3 = Y2 - 5 * std::ceil(X) - std::ceil(P) - 1;
  const double Y4 = Y3 - std::ceil(X) - 2;

  std::string Background;
  // Without a content stream of its own, a custom background draws the image /ZQBgImg. The name
  // must match the one BuildWidget puts into the XObject resources.
  if (FBackgroundStyle == pbsCustom)
    Background = FCustomBackgroundContentStream.empty() ? "q 66 0 0 66 0 0 cm /ZQBgImg Do Q\r\n"
                                                        : FCustomBackgroundContentStream;
  else if (FBackgroundStyle == pbsDefault)
    Background = kDefaultBackground;

  // The background is enclosed in its own q/Q. The two q operators opened after it, for scale and
  // clip, stay open for all texts and are closed by the final return.
  std::string C = "q\r\n" + FormatFixed(BX) + " 0 0 " + FormatFixed(BY) + " 1 1 cm\r\n" + Background +
                  "Q\r\nq\r\n" + FormatFixed(SX) + " 0 0 " + FormatFixed(SY) + " 1 1 cm\r\n1 1 " +
                  FormatFixed(CW) + " " + FormatFixed(CH) + " re\r\nW* n\r\nq\r\n1 0 0 1 1 1 cm\r\n0 0 " +
                  FormatFixed(CW) + " " + FormatFixed(CH) +
                  " re\r\nW n\r\n1 0 0 1 -1 -1 cm\r\n0 g\r\n1 i\r\n";
  // The font is selected at size 1 and the real size comes from the text matrix, so width and
  // height can differ. Each block restores the graphics state and leaves nothing behind for the
  // next one.
  auto Block = [&](const std::string& AFont, const std::string& AMatrix, const std::string& AText) {
    C += "q\r\nBT\r\n/" + AFont + " 1 Tf\r\n0 Tc 0 Tw 0 Ts 100 Tz 0 Tr " + AMatrix + " Tm\r\n" + AText +
         "Tj\r\nET\r\nQ\r\n";
  };
  if (!FHideDefaultText) {
    // An unset signing time means the moment of signing: fixed here, so that the signature
    // dictionary's M shows the same moment.
    if (ASignature.GetSigningTime() == 0) ASignature.SetSigningTime(ASignature.GetOwner().Now());
    // FSigningTime changes only the time that is drawn; the signature keeps its own.
    const TDateTime When = FSigningTime != 0 ? FSigningTime : ASignature.GetSigningTime();
    const std::string Stamp = FShowTimestamp ? FormatDate(When, FDateCaptionFormat) : std::string();
    Block("T1_0", FormatTransformationMatrix(T, T, 1, Y0), ConvertTextToPDFString(Title));
    // The stamp starts ten font sizes left of E, by default at 70 - 48.9 = 21.1. When it is
    // switched off the block remains, with an empty string and a zero matrix.
    Block("T1_0", FShowTimestamp ? FormatTransformationMatrix(S, S, E - 10 * S, Y0 - S - 1.1) : "0 0 0 0 0 0",
          ConvertTextToPDFString(Stamp));
    Block("T1_0", FormatTransformationMatrix(P, P, 1, Y1), ConvertTextToPDFString(FSignerCaption));
    std::vector<std::string> Lines = SplitLines(Signer);
    // Four lines are what fits: the layout reserves five text heights between Y2 and Y3, and four
    // lines at a spacing of 1.2 take 4.8.
    if (Lines.size() > 4) Lines.resize(4);
    std::string Details;
    for (size_t I = 0; I < Lines.size(); ++I) {
      if (I > 0) Details += "T*\r\n";
      Details += ConvertTextToPDFString(Lines[I]) + "Tj\r\n";
    }
    // TD moves down 1.2 and also sets the leading, so each T* in Details advances by the same
    // distance. The first of these lines therefore sits 1.2 font sizes below Y2.
    C += "q\r\nBT\r\n/T1_0 1 Tf\r\n0 Tc 0 Tw 0 Ts 100 Tz 0 Tr " + FormatTransformationMatrix(X, X, X, Y2) +
         " Tm\r\n0 -1.2 TD\r\n" + Details + "ET\r\nQ\r\n";
    Block("T1_0", FormatTransformationMatrix(P, P, 1, Y3), ConvertTextToPDFString(FAlgorithmCaption));
    Block("T1_0", FormatTransformationMatrix(X, X, X, Y4), ConvertTextToPDFString(Algo));
  }
  // Custom entries are drawn even when the default text is hidden, inside the same scale and clip.
  // The raw operators of an entry come before its text.
  for (int I = 0; I < FCustomText.Count(); ++I) {
    const TOmPDFSignatureWidgetText& Item = FCustomText.TextData(I);
    C += Item.FCustomData;
    if (!Item.FText.empty())
      Block(Item.FFontResourceName,
            FormatTransformationMatrix(Item.FFontSizeX, Item.FFontSizeY, Item.FX, Item.FY),
            ConvertTextToPDFString(Item.FText));
  }
  return C + "Q\r\nQ\r\n\r\n";
}

void TOmPDFSignatureWidgetProps::FinishCompositeFonts() {
  // Must run after BuildContent, which fills FUsedCodes, and before the fonts are added to the
  // document. Sorting comes first because unique removes only neighbouring duplicates.
  std::sort(FUsedCodes.begin(), FUsedCodes.end());
  FUsedCodes.erase(std::unique(FUsedCodes.begin(), FUsedCodes.end()), FUsedCodes.end());
  for (auto& Font : FFontList) {
    auto* Type0 = dynamic_cast<TOmPDFCompositeFont*>(Font.get());
    auto* CID = Type0 ? dynamic_cast<TOmPDFCIDFont*>(Type0->GetDescendantFonts()) : nullptr;
    if (!CID) continue;
    // Text can be searched and copied (ISO 32000-1 §9.10.2).
    if (Type0->GetToUnicode().empty()) Type0->SetToUnicode(IdentityUCS2ToUnicodeCMap(FUsedCodes));
    TOmPDFCIDFontDescriptor* Desc = CID->GetFontDescriptor();
    // Fonts without an embedded TrueType file stay whole, and a "+" in the name marks a font that
    // is already a subset, so it is not cut down or tagged again.
    if (!FSubsetFonts || !Desc || Desc->FFontFile2.empty() || Desc->FFontName.find('+') != std::string::npos)
      continue;
    std::set<uint16_t> Glyphs;
    TOmPDFMetricW Widths;
    // An FNV-1a style hash over the used codes, with unsigned arithmetic that wraps. The same set
    // of characters gives the same tag.
    uint32_t Hash = 2166136261u;
    for (uint16_t C : FUsedCodes) {
      Glyphs.insert(CID->GlyphOf(C));
      // A negative result means the font lists no width for the code, so none is copied and the
      // default width applies.
      if (const int32_t W = CID->GetW().Find(C); W >= 0) Widths.Add(C, W);
      Hash = (Hash ^ C) * 16777619u;
    }
    Desc->FFontFile2 = truetype::SubsetTrueType(Desc->FFontFile2, Glyphs);
    CID->GetW() = Widths;
    // A subset is named with a six-letter tag (ISO 32000-1 §9.6.4).
    std::string Tag;
    // The letters are the base 26 digits of the hash, lowest first: a hash of 27 would give
    // BBAAAA.
    for (int K = 0; K < 6; ++K, Hash /= 26) Tag += static_cast<char>('A' + Hash % 26);
    // The descriptor, the CID font and the Type0 font must carry the same name, so the other two
    // are set from the descriptor after it has been tagged.
    Desc->FFontName = Tag + "+" + Desc->FFontName;
    CID->SetBaseFont(Desc->FFontName);
    Type0->SetBaseFont(Desc->FFontName);
  }
}

int32_t TOmPDFSignatureWidgetProps::PageRotation(const TOmPDFPageInfo& APage) noexcept {
  // The page is shown turned clockwise by its Rotate; the appearance is turned back so that it
  // reads upright on screen (ISO 32000-1 §8.3.2.3, §12.5.5).
  int32_t PageRotate = APage.FRotate % 360;
  if (PageRotate < 0) PageRotate += 360;
  // An angle that is no multiple of 90 counts as unrotated instead of raising an error: -90 gives
  // 270, 45 gives 0.
  if (PageRotate % 90 != 0) PageRotate = 0;
  return PageRotate;
}

void TOmPDFSignatureWidgetProps::BuildWidgetInRect(TOmPDFDocument& ADocument, TOmPDFSignature& ASignature,
                                                   const TOmPDFPageInfo& APage, TOmPDFDictionary& AWidget,
                                                   const double ARect[4]) {
  // The same rotation sum as in BuildWidget, which swaps the sides for a quarter turn; they are
  // swapped here beforehand so that they come out right. A 200 by 50 rectangle is laid out as 50
  // by 200 and ends up 200 by 50 again.
  const bool Turned = ((FRotate + 360 - PageRotation(APage)) % 360) % 180 == 90;
  const double W = ARect[2] - ARect[0], H = ARect[3] - ARect[1];
  // The drawing is laid out for the rectangle's size; the viewer maps its box onto the
  // rectangle (ISO 32000-1 §12.5.5).
  struct TSaved {
    // The members copy the settings when Saved is created, so it has to be declared before the
    // assignments below. The destructor puts them back even when BuildWidget throws.
    TOmPDFSignatureWidgetProps& P;
    bool AutoSize = P.FAutoSize, AutoPos = P.FAutoPos;
    int32_t Width = P.FWidth, Height = P.FHeight, X = P.FOffsetX, Y = P.FOffsetY;
    ~TSaved() {
      P.FAutoSize = AutoSize, P.FAutoPos = AutoPos, P.FWidth = Width, P.FHeight = Height;
      P.FOffsetX = X, P.FOffsetY = Y;
    }
  } Saved{*this};
  FAutoSize = false;
  FAutoPos = false;
  // At least 2 units, because the drawn layer's box runs from 1 to the size less 1 and would be
  // inverted below that.
  FWidth = static_cast<int32_t>(std::max(2.0, std::round(Turned ? H : W)));
  FHeight = static_cast<int32_t>(std::max(2.0, std::round(Turned ? W : H)));
  FOffsetX = 0;
  FOffsetY = 0;
  // Taken before BuildWidget replaces the entry, and put back afterwards. This depends on
  // RemoveItemByName detaching the object without destroying it. If there was no Rect, the one
  // BuildWidget wrote remains.
  TOmPDFObject* Rect = AWidget.GetItemByName("Rect");
  BuildWidget(ADocument, ASignature, APage, AWidget);
  // The rectangle stays exactly as the form's author placed it.
  if (Rect) {
    AWidget.RemoveItemByName("Rect");
    AWidget.Add("Rect", Rect);
  }
}

void TOmPDFSignatureWidgetProps::BuildWidget(TOmPDFDocument& ADocument, TOmPDFSignature& ASignature,
                                             const TOmPDFPageInfo& APage, TOmPDFDictionary& AWidget) {
  TOmPDFFile& F = ADocument.GetPDFFile();
  const int32_t PageRotate = PageRotation(APage);
  // The page's own turn is subtracted: on a page rotated by 90 with FRotate 0 the drawing is
  // turned by 270.
  const int32_t Rot = (FRotate + 360 - PageRotate) % 360;
  double W0 = 0, H0 = 0;
  GetSize(W0, H0);
  const bool Turned = Rot % 180 == 90;
  const double W = Turned ? H0 : W0, H = Turned ? W0 : H0; // size on the page

  // Place: 55 units from the right and 45 from the top edge as the page is shown, inside the
  // crop box (else the media box), whatever its origin.
  double X1, Y1;
  if (FAutoPos) {
    const bool Crop = !APage.CropBoxEmpty();
    double LLX = Crop ? APage.FCropLLX : APage.FMediaLLX, LLY = Crop ? APage.FCropLLY : APage.FMediaLLY;
    double URX = Crop ? APage.FCropURX : APage.FMediaURX, URY = Crop ? APage.FCropURY : APage.FMediaURY;
    // The corners of a page box may be given in either order, while the placement below needs the
    // lower left one first.
    if (LLX > URX) std::swap(LLX, URX);
    if (LLY > URY) std::swap(LLY, URY);
    LLX = std::round(LLX), LLY = std::round(LLY), URX = std::round(URX), URY = std::round(URY);
    // The shown top and right edges are different page edges for each rotation. At 90 the shown
    // top is the page's left edge and the shown right its top edge. Unrotated, a 70 unit widget on
    // a 612 by 792 page lands at 487, 677.
    switch (PageRotate) {
    case 90:
      X1 = LLX + 45, Y1 = URY - 55 - H;
      break;
    case 180:
      X1 = LLX + 55, Y1 = LLY + 45;
      break;
    case 270:
      X1 = URX - 45 - W, Y1 = LLY + 55;
      break;
    default:
      X1 = URX - 55 - W, Y1 = URY - 45 - H;
      break;
    }
    // Keeps the widget inside the box. If it is larger than the box, the lower left corner takes
    // precedence and it extends past the right or top edge.
    X1 = std::max(LLX, std::min(X1, URX - W));
    Y1 = std::max(LLY, std::min(Y1, URY - H));
  } else {
    X1 = FOffsetX, Y1 = FOffsetY;
  }
  AWidget.RemoveItemByName("Rect");
  AWidget.Add("Rect", NumberArray(F, {X1, Y1, X1 + W, Y1 + H}));

  // D: the drawn layer.
  const std::string Content = BuildContent(ASignature);
  FinishCompositeFonts();
  TOmPDFDictionary* DRes = NewDict(F);
  TOmPDFDictionary* Fonts = NewDict(F);
  // Helper objects such as encodings are added ahead of the fonts that use them.
  for (auto& O : FFontObjectList)
    if (!O->Written()) O->AddToDocument(ADocument);
  bool Named = false;
  for (auto& Font : FFontList) {
    if (!Font->Written()) Font->AddToDocument(ADocument);
    // Type0 fonts need PDF 1.3. An update cannot rewrite the header: an older file gets the
    // catalog's Version entry instead (ISO 32000-1 §7.7.2), the catalog being part of the update.
    if (dynamic_cast<TOmPDFCompositeFont*>(Font.get()) && F.GetVersion() > 0 && F.GetVersion() < 130)
      if (TOmPDFDictionary* Catalog = ADocument.GetDocumentCatalog();
          Catalog && !Catalog->GetItemByName("Version"))
        Catalog->AddName("Version", "1.3", false);
    if (!Font->GetResourceName().empty()) {
      Fonts->Add(Font->GetResourceName(), ReferenceTo(ADocument, Font.get()));
      Named = true;
    }
  }
  // If no font has a resource name, the first one gets T1_0, the name the default text blocks
  // select.
  if (!Named) {
    FFontList.front()->SetResourceName("T1_0");
    Fonts->Add("T1_0", ReferenceTo(ADocument, FFontList.front().get()));
  }
  DRes->Add("Font", Fonts);
  DRes->Add("ProcSet", ProcSet(F, true));
  if (!FImageList.empty() || FBackgroundStyle == pbsCustom) {
    TOmPDFDictionary* XO = NewDict(F);
    if (FBackgroundStyle == pbsCustom && !FBackground.Empty())
      XO->Add("ZQBgImg", FBackground.AddToDocument(ADocument));
    for (auto& Img : FImageList) XO->Add(Img->GetResourceName(), Img->AddToDocument(ADocument));
    DRes->Add("XObject", XO);
  }
  // Each matrix turns the W0 by H0 drawing and moves it back to the origin. At 90 a point (x, y)
  // goes to (y, H - x), so the corner (W0, 0) lands on (0, 0), since H equals W0 there.
  TOmPDFArray* DMatrix = Rot == 90    ? NumberArray(F, {0, -1, 1, 0, 0, H})
                         : Rot == 180 ? NumberArray(F, {-1, 0, 0, -1, W, H})
                         : Rot == 270 ? NumberArray(F, {0, 1, -1, 0, W, 0})
                                      : NumberArray(F, {1, 0, 0, 1, 0, 0});
  // The box is given in the unrotated coordinates of the drawing, hence W0 and H0 and not W and H;
  // the matrix is applied to it as well.
  TOmPDFArray* DBox = NumberArray(F, {1, 1, W0 - 1, H0 - 1});

  // A, B and the status layers C0 to C3 (ISO 32000-1 §12.7.4.5, the layered appearance).
  auto Ref = [&](TOmPDFObject* AObject) {
    return ADocument.CreateReference(*ADocument.CreateIndirectObject(AObject));
  };
  auto Identity = [&] { return NumberArray(F, {1, 0, 0, 1, 0, 0}); };
  auto Simple = [&] {
    TOmPDFDictionary* R = NewDict(F);
    R->Add("ProcSet", ProcSet(F, false));
    return R;
  };
  TOmPDFDictionary* ARes = Simple();
  // AXO, like BXO below, is attached first and filled later, so the dictionaries must be shared by
  // pointer and not written out before this method ends.
  TOmPDFDictionary* AXO = NewDict(F);
  ARes->Add("XObject", AXO);
  TOmPDFStream* A =
      NewForm(F, Identity(), NumberArray(F, {0, 0, W, H}), ARes, "q 1 0 0 1 0 0 cm /FRM Do Q\r\n", false);
  TOmPDFRef* ARef = Ref(A);
  AWidget.RemoveItemByName("AP");
  TOmPDFDictionary* AP = NewDict(F);
  AP->Add("N", ARef);
  AWidget.Add("AP", AP);

  TOmPDFDictionary* BRes = Simple();
  TOmPDFDictionary* BXO = NewDict(F);
  BRes->Add("XObject", BXO);
  std::string BContent = "q 1 0 0 1 0 0 cm /n0 Do Q\r\nq 1 0 0 1 0 0 cm /n2 Do Q\r\n\r\n";
  // The status layers n1 and n3 are drawn only on request. Their names here must match the keys
  // added to BXO below. The default matrix shrinks their 100 unit box to 25 units.
  if (FShowVisualStatus) {
    const std::string M = FCustomVisualStatusMatrix.empty() ? "0.25 0 0 0.25 0 0" : FCustomVisualStatusMatrix;
    BContent = "q 1 0 0 1 0 0 cm /n0 Do Q\r\nq " + M + " cm /n1 Do Q\r\nq 1 0 0 1 0 0 cm /n2 Do Q\r\nq " + M +
               " cm /n3 Do Q\r\n\r\n";
  }
  TOmPDFStream* B = NewForm(F, Identity(), NumberArray(F, {0, 0, W, H}), BRes, BContent, false);
  AXO->Add("FRM", Ref(B));
  auto Layer = [&](const char* AText) {
    return Ref(NewForm(F, Identity(), NumberArray(F, {0, 0, 100, 100}), Simple(), AText, false));
  };
  // The content is a PDF comment, so this layer paints nothing.
  BXO->Add("n0", Layer("% DSBlank\r\n\r\n"));
  if (FShowVisualStatus) BXO->Add("n1", Layer("% DSBlank\r\n\r\n"));
  // Only this layer carries the rotation, the fonts and the visible drawing, and only it follows
  // the compression setting; the layers around it use the identity matrix.
  BXO->Add("n2", Ref(NewForm(F, DMatrix, DBox, DRes, Content, FCompressWidgetData)));
  if (FShowVisualStatus) BXO->Add("n3", Layer("% DSUnknown\r\n\r\n"));
}

} // namespace zq
