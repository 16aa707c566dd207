#pragma once

// The visible signature's widget: its settings, size and place on the page, annotation flags,
// the text encoding for the chosen font, and the nested form XObjects of its normal appearance
// (ISO 32000-1 §12.5.5, §12.7.4.5, §8.10).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ZQUtils.h"
#include "pdf/ZQPDFCore.h"
#include "pdf/ZQPDFFonts.h"

namespace zq {

class TOmPDFDocument;
class TOmPDFSignature;
struct TOmPDFPageInfo;

constexpr int ZQ_PDF_ERROR_INVALID_ROTATION = 720900;
// A visible signature needs a page: none in the document, or an index outside it.
constexpr int ZQ_PDF_ERROR_INVALID_PAGE = 721193;
constexpr int ZQ_PDF_ERROR_INVALID_IMAGE = 721195;

enum TZQPDFWidgetBackgroundStyle { pbsDefault = 0, pbsNoBackground = 1, pbsCustom = 2 };

// Text in the widget is UTF-8 here; the callbacks get UTF-8 and code points.
using TZQPDFConvertStringToAnsiEvent = std::function<TBytes(const std::string& AText)>;
using TZQPDFLookupGlyphNameEvent = std::function<std::string(uint32_t ACodePoint)>;
using TZQPDFLookupGlyphWidthEvent = std::function<void(uint32_t ACodePoint, int32_t& AWidth)>;

// A picture drawn in the widget: JPEG kept as is (DCTDecode), PNG decoded to its samples.
class TOmPDFImage {
public:
  // Reads a PNG or JPEG file's bytes; an unsupported or damaged picture is an error.
  void LoadFromBytes(TByteSpan AData);
  bool Empty() const noexcept { return FWidth == 0; }
  const std::string& GetResourceName() const noexcept { return FResourceName; }
  void SetResourceName(std::string AValue) { FResourceName = std::move(AValue); }
  int32_t GetWidth() const noexcept { return FWidth; }
  int32_t GetHeight() const noexcept { return FHeight; }
  // The image XObject (with its soft mask) as its own object.
  TOmPDFRef* AddToDocument(TOmPDFDocument& ADocument) const;

private:
  std::string FResourceName;
  int32_t FWidth = 0, FHeight = 0;
  int FComponents = 0; // 1 gray, 3 RGB
  bool FJPEG = false;
  TBytes FData;  // JPEG file, or the raw samples
  TBytes FAlpha; // raw alpha samples, empty when opaque
};

struct TOmPDFSignatureWidgetText {
  std::string FText;
  std::string FCustomData; // content inserted before the text
  std::string FFontResourceName = "T1_0";
  double FFontSizeX = 0, FFontSizeY = 0, FX = 0, FY = 0;
};

class TOmPDFSignatureWidgetTextList {
public:
  int Add();
  int Add(const TOmPDFSignatureWidgetText* AItem);
  int Add(std::string AText, double AX, double AY, double AFontSize) {
    return Add(std::move(AText), AX, AY, AFontSize, AFontSize);
  }
  int Add(std::string AText, double AX, double AY, double AFontSizeX, double AFontSizeY);
  void Delete(int AIndex);
  void Clear() noexcept { FItems.clear(); }
  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  TOmPDFSignatureWidgetText& TextData(int AIndex);

private:
  std::vector<TOmPDFSignatureWidgetText> FItems;
};

class TOmPDFSignatureWidgetProps {
public:
  TOmPDFSignatureWidgetProps();
  ~TOmPDFSignatureWidgetProps();
  TOmPDFSignatureWidgetProps(const TOmPDFSignatureWidgetProps&) = delete;
  TOmPDFSignatureWidgetProps& operator=(const TOmPDFSignatureWidgetProps&) = delete;

  // Fonts and font objects are owned from here on. Adding a composite font switches the text
  // to two-byte codes.
  void AddFont(std::unique_ptr<TOmPDFCustomFont> AFont);
  void AddFontObject(std::unique_ptr<TOmPDFCustomFontObject> AObject);
  void AddImage(std::unique_ptr<TOmPDFImage> AImage);
  // Draws the image at (AX, AY) with the size given, under a generated resource name when it
  // has none.
  void AddImage(std::unique_ptr<TOmPDFImage> AImage, double AX, double AY, double ASizeX, double ASizeY);
  void ClearFonts() noexcept { FFontList.clear(); }
  void ClearFontObjects() noexcept { FFontObjectList.clear(); }
  void ClearImages() noexcept { FImageList.clear(); }
  const std::vector<std::unique_ptr<TOmPDFCustomFont>>& GetFonts() const noexcept { return FFontList; }
  const std::vector<std::unique_ptr<TOmPDFCustomFontObject>>& GetFontObjects() const noexcept {
    return FFontObjectList;
  }
  TOmPDFSignatureWidgetTextList& GetCustomText() noexcept { return FCustomText; }
  TOmPDFImage& GetBackground() noexcept { return FBackground; }

  int32_t GetRotate() const noexcept { return FRotate; }
  // 0, 90, 180 or 270 after reduction modulo 360; anything else is error 720900.
  void SetRotate(int32_t AValue);
  // Annotation flags F (ISO 32000-1 §12.5.3).
  int32_t GetAnnotFlags() const noexcept;
  // The widget's size before rotation is applied (w, h).
  void GetSize(double& AWidth, double& AHeight) const;

  // Sets Rect and the normal appearance of the widget dictionary of ASignature on APage.
  void BuildWidget(TOmPDFDocument& ADocument, TOmPDFSignature& ASignature, const TOmPDFPageInfo& APage,
                   TOmPDFDictionary& AWidget);
  // Draws the normal appearance of an existing widget into its rectangle ARect (normalised),
  // leaving its Rect, flags and page as they are.
  void BuildWidgetInRect(TOmPDFDocument& ADocument, TOmPDFSignature& ASignature, const TOmPDFPageInfo& APage,
                         TOmPDFDictionary& AWidget, const double ARect[4]);
  // The page's Rotate reduced to 0, 90, 180 or 270 (0 for other values).
  static int32_t PageRotation(const TOmPDFPageInfo& APage) noexcept;
  // The drawn layer's content and the text conversion, for callers that inspect them.
  std::string BuildContent(TOmPDFSignature& ASignature);
  // The widget's texts as they are drawn (title, signer details, algorithm details).
  void GetTexts(TOmPDFSignature& ASignature, std::string& ATitle, std::string& ASigner, std::string& AAlgo);

  // Annotation flags.
  bool FPrint = true, FNoZoom = false, FNoRotate = false, FNoView = false, FReadOnly = false, FLocked = true,
       FToggleNoView = false, FLockedContents = false;
  bool FShowTimestamp = true;
  std::string FHeader, FSignerInfo, FAlgoInfo;
  bool FAutoAdjustEncoding = true;
  bool FAutoText = true;
  bool FAutoFontSize = true;
  bool FAutoSize = true;
  bool FAutoPos = true;
  bool FAutoStretchBackground = true;
  int32_t FWidth = 70, FHeight = 70;
  int32_t FOffsetX = 0, FOffsetY = 0;
  double FTitleFontSize = 8.77, FTimestampFontSize = 4.89, FSectionTitleFontSize = 7.0,
         FSectionTextFontSize = 5.0;
  TZQPDFWidgetBackgroundStyle FBackgroundStyle = pbsDefault;
  double FStretchX = 66.0, FStretchY = 66.0;
  std::string FSignerCaption = "Signer:";
  std::string FAlgorithmCaption = "Public key:";
  std::string FDateCaptionFormat; // strftime-style; empty = "YYYY.MM.DD hh:mm:ss"
  TBytes FCustomAppearance;
  bool FIgnoreExistingAppearance = false;
  bool FShowOnAllPages = false;
  bool FSaveStringsInUnicodeEncoding = false;
  bool FHideDefaultText = false;
  // Embed only the glyphs the texts use of a composite font's TrueType program, and give it a
  // ToUnicode CMap; off embeds the program whole.
  bool FSubsetFonts = true;
  bool FCompressWidgetData = false;
  std::string FCustomBackgroundContentStream;
  bool FShowVisualStatus = false;
  std::string FCustomVisualStatusMatrix;
  TDateTime FSigningTime = 0;
  TZQPDFConvertStringToAnsiEvent FOnConvertStringToAnsi;
  TZQPDFLookupGlyphNameEvent FOnLookupGlyphName;
  TZQPDFLookupGlyphWidthEvent FOnLookupGlyphWidth;

private:
  struct TAutoEncoding;
  void PrepareFonts(const std::vector<std::string>& ATexts);
  std::string ConvertTextToPDFString(const std::string& AText);
  // Subsets the TrueType programs of composite fonts to the codes drawn and gives them ToUnicode.
  void FinishCompositeFonts();

  int32_t FRotate = 0;
  TOmPDFImage FBackground;
  std::vector<std::unique_ptr<TOmPDFCustomFont>> FFontList;
  std::vector<std::unique_ptr<TOmPDFCustomFontObject>> FFontObjectList;
  std::vector<std::unique_ptr<TOmPDFImage>> FImageList;
  TOmPDFSignatureWidgetTextList FCustomText;
  // Collected code points of the automatic encoding (code 128 + index), while drawing.
  std::vector<uint32_t> FCollected;
  bool FEncodingActive = false;
  // Two-byte codes drawn, while drawing.
  std::vector<uint16_t> FUsedCodes;
};

// Formats "a 0 0 d e f" with two decimals and a point, whatever the locale.
std::string FormatTransformationMatrix(double AA, double AD, double AE, double AF);
// A number in the writer's fixed notation (two decimals, point).
std::string FormatFixed(double AValue);
// Code points of UTF-8 text; invalid sequences become U+FFFD.
std::vector<uint32_t> DecodeUTF8(const std::string& AText);

} // namespace zq
