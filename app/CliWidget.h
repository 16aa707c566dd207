#pragma once

// The visible-widget options of `quillet-cli sign`.

#include <string>
#include <vector>

#include "pdf/ZQPDF.h"

namespace zq::cli {

struct TWidgetOptions {
  bool Given = false; // any widget option was given
  int Page = 0;       // 0-based
  bool HasRect = false;
  double Rect[4] = {0, 0, 0, 0};
  std::string Font;
  std::vector<std::string> Texts;
  std::string Image;
  bool Subset = true;
};

// Takes the option at AArgs[AIndex] (and its value) when it is a widget option: 1 taken, 0 not a
// widget option, -1 a bad value (AProblem says why).
int ParseWidgetOption(const std::vector<std::string>& AArgs, size_t& AIndex, TWidgetOptions& AOptions,
                      std::string& AProblem);

// Sets up the widget of a visible signature (font, texts, place, picture).
void ApplyWidgetOptions(TOmPDFSignature& ASignature, const TWidgetOptions& AOptions);

} // namespace zq::cli
