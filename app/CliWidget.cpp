/*
 * Turns the widget arguments of a command line into a TWidgetOptions and later applies that to a
 * signature. ParseWidgetOption handles one option per call and moves AIndex only onto the value it
 * takes, so the caller's own loop step leads to the next argument. Files are not touched while
 * parsing: a picture that cannot be opened shows up as an exception from ApplyWidgetOptions.
 */
#include "app/CliWidget.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

#include "app/ZQWidgetFont.h"

namespace zq::cli {

namespace {

// The whole text must be one number: "12pt", " 5" and the empty text fail. from_chars also accepts
// "inf" and "nan", which isfinite then refuses.
bool ParseNumber(std::string_view AText, double& AValue) {
  const char* End = AText.data() + AText.size();
  auto [P, Ec] = std::from_chars(AText.data(), End, AValue);
  return Ec == std::errc() && P == End && std::isfinite(AValue);
}

} // namespace

int ParseWidgetOption(const std::vector<std::string>& AArgs, size_t& AIndex, TWidgetOptions& AOptions,
                      std::string& AProblem) {
  const std::string& A = AArgs[AIndex];
  if (A == "--no-subset") {
    // Given stays as it was, since this switch alone asks for no visible widget.
    AOptions.Subset = false;
    return 1;
  }
  if (A != "--page" && A != "--rect" && A != "--font" && A != "--text" && A != "--image") return 0;
  if (AIndex + 1 >= AArgs.size()) {
    AProblem = A + " needs a value";
    return -1;
  }
  const std::string& V = AArgs[++AIndex];
  AOptions.Given = true;
  if (A == "--page") {
    double P = 0;
    // Page numbers are parsed as doubles, so the cast back is what refuses "2.5". "3" is stored as
    // 2.
    if (!ParseNumber(V, P) || P < 1 || P != static_cast<int>(P)) {
      AProblem = "--page is a page number from 1";
      return -1;
    }
    AOptions.Page = static_cast<int>(P) - 1;
  } else if (A == "--rect") {
    // For "10,20,110,60" three commas move Start along; the last part has none, so N is raised to
    // 4 by hand before the loop ends. "10,20,30" stops with N at 3 and is refused. Parts are
    // written to Rect as they are read, but HasRect is set only after the check, so a refused
    // rectangle is not used.
    size_t Start = 0;
    int N = 0;
    for (; N < 4; ++N) {
      const size_t Comma = V.find(',', Start);
      const std::string Part =
          V.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
      if (!ParseNumber(Part, AOptions.Rect[N])) break;
      if (Comma == std::string::npos) {
        ++N;
        break;
      }
      Start = Comma + 1;
    }
    if (N != 4 || V.find(',', Start) != std::string::npos || AOptions.Rect[2] - AOptions.Rect[0] < 10 ||
        AOptions.Rect[3] - AOptions.Rect[1] < 10) {
      AProblem = "--rect is x1,y1,x2,y2 with x2 > x1 + 10 and y2 > y1 + 10";
      return -1;
    }
    AOptions.HasRect = true;
  } else if (A == "--font") {
    const auto& Names = WidgetFontNames();
    if (std::find(Names.begin(), Names.end(), V) == Names.end()) {
      AProblem = "--font is one of:";
      for (const auto& N : Names) AProblem += " \"" + N + "\"";
      return -1;
    }
    AOptions.Font = V;
  } else if (A == "--text") {
    if (AOptions.Texts.size() >= 4) {
      AProblem = "--text may be given at most four times";
      return -1;
    }
    AOptions.Texts.push_back(V);
  } else {
    AOptions.Image = V;
  }
  return 1;
}

void ApplyWidgetOptions(TOmPDFSignature& ASignature, const TWidgetOptions& AOptions) {
  TOmPDFSignatureWidgetProps& W = ASignature.GetWidgetProps();
  ASignature.SetPage(AOptions.Page);
  SetupWidgetFont(ASignature, AOptions.Font);
  W.FSubsetFonts = AOptions.Subset;
  if (AOptions.HasRect) {
    W.FAutoPos = false;
    W.FAutoSize = false;
    W.FOffsetX = static_cast<int32_t>(std::lround(AOptions.Rect[0]));
    W.FOffsetY = static_cast<int32_t>(std::lround(AOptions.Rect[1]));
    // Position and size are rounded separately: x from 10.4 to 110.6 gives offset 10 and width
    // 100, so the right edge lands on 110.
    W.FWidth = static_cast<int32_t>(std::lround(AOptions.Rect[2] - AOptions.Rect[0]));
    W.FHeight = static_cast<int32_t>(std::lround(AOptions.Rect[3] - AOptions.Rect[1]));
  }
  if (!AOptions.Texts.empty()) {
    // The lines take the place of the signer details (same size and spacing); title and key
    // algorithm still come from the certificate.
    std::string Title, Signer, Algo;
    W.GetTexts(ASignature, Title, Signer, Algo);
    W.FAutoText = false;
    W.FHeader = Title;
    W.FAlgoInfo = Algo;
    W.FSignerInfo.clear();
    // The third argument falls by 6 a line: 35, 29, 23 and 17 for the four lines ParseWidgetOption
    // allows.
    for (size_t I = 0; I < AOptions.Texts.size(); ++I)
      W.GetCustomText().Add(AOptions.Texts[I], 5, 35 - 6.0 * static_cast<double>(I), 5);
  }
  if (!AOptions.Image.empty()) {
    std::ifstream In(AOptions.Image, std::ios::binary);
    if (!In) throw EFerrotypeError(ZQ_PDF_ERROR_INVALID_IMAGE, "Cannot open image " + AOptions.Image);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const TBytes Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    W.GetBackground().LoadFromBytes(Data);
    W.FBackgroundStyle = pbsCustom;
  }
}

} // namespace zq::cli
